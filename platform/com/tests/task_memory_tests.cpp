// The task allocator.
#include <cstring>

#include "com_test_support.h"

// Exercises the task allocator through its free functions and through its IMalloc object,
// including sizes of 0 and null blocks, and shows that a block from one side can be freed by the
// other.
TEST(TaskMemory, AllocReallocFree) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(16));
    ASSERT_NE(p, nullptr);
    // Fifteen characters and the terminator make 16 bytes, so the block can be compared as a
    // string later.
    std::memcpy(p, "0123456789abcde", 16);
    p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "0123456789abcde");  // kept across the move
    CoTaskMemFree(p);
    CoTaskMemFree(nullptr);  // allowed
}

TEST(TaskMemory, EdgeSizes) {
    void* empty = CoTaskMemAlloc(0);
    EXPECT_NE(empty, nullptr) << "a block of 0 bytes is a block";
    // Null means freed here, not out of memory, so the block must not be freed again.
    EXPECT_EQ(CoTaskMemRealloc(empty, 0), nullptr) << "reallocating to 0 frees";
    void* fresh = CoTaskMemRealloc(nullptr, 8);  // from nothing: an allocation
    EXPECT_NE(fresh, nullptr);
    CoTaskMemFree(fresh);
}

TEST(TaskMemory, TheAllocatorObjectIsTheSameMemory) {
    LPMALLOC allocator = nullptr;
    ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &allocator), S_OK);
    ASSERT_NE(allocator, nullptr);
    void* p = allocator->Alloc(10);
    ASSERT_NE(p, nullptr);
    // An allocator may round a size up, so the test asks for at least 10.
    EXPECT_GE(allocator->GetSize(p), 10u);
    CoTaskMemFree(p);  // either side frees the other's blocks
    p = CoTaskMemAlloc(3);
    allocator->Free(p);
    LPMALLOC again = nullptr;
    ASSERT_EQ(allocator->QueryInterface(IID_IMalloc, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, allocator);
    // QueryInterface added a reference of its own to the same object, hence two releases.
    again->Release();
    allocator->Release();
    EXPECT_EQ(CoGetMalloc(0, &allocator), E_INVALIDARG);
    EXPECT_EQ(CoGetMalloc(MEMCTX_TASK, nullptr), E_INVALIDARG);
}
