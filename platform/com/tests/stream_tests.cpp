// The memory stream over a global-memory block, and the blocks themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/object.h"
#include "com/stream.h"

using trellis::ComPtr;

namespace {

// Writes, seeks, reads and resizes memory streams and compares bytes and positions with expected
// values, then tests the global-memory handles underneath. A stream has one position that reads,
// writes and the helpers all move: readAll rewinds to 0 and leaves it after the last byte read, so
// a test seeks again before a step that depends on it. newStream passes no block and TRUE, so the
// stream makes its own block and frees it at the end. TheBlockUnderneath covers the other
// ownership, where the caller supplies the block and frees it after the stream.
ComPtr<IStream> newStream() {
    ComPtr<IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
    return s;
}

// Returns the position Seek reports. A move of 0 from STREAM_SEEK_CUR asks for the position
// without changing it, which the tests use to look at it.
ULONGLONG seek(IStream* s, LONGLONG to, DWORD origin = STREAM_SEEK_SET, HRESULT expected = S_OK) {
    LARGE_INTEGER move;
    move.QuadPart = to;
    ULARGE_INTEGER at{};
    EXPECT_EQ(s->Seek(move, origin, &at), expected);
    return at.QuadPart;
}

// Reads at most 256 bytes, enough for the short texts here. A short read still gives S_OK, so the
// length comes from the count.
std::string readAll(IStream* s) {
    seek(s, 0);
    std::string out(256, '\0');
    ULONG got = 0;
    EXPECT_EQ(s->Read(out.data(), ULONG(out.size()), &got), S_OK);
    out.resize(got);
    return out;
}

ULONGLONG sizeOf(IStream* s) {
    // STATFLAG_NONAME leaves out the name, which the caller would otherwise have to free.
    STATSTG stat{};
    EXPECT_EQ(s->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.type, DWORD(STGTY_STREAM));
    return stat.cbSize.QuadPart;
}

}  // namespace

TEST(MemoryStream, WriteSeekReadAndSize) {
    auto s = newStream();
    ULONG n = 0;
    ASSERT_EQ(s->Write("hello", 5, &n), S_OK);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(sizeOf(s.get()), 5u);
    EXPECT_EQ(readAll(s.get()), "hello");

    // Reading at the end gives nothing, and S_OK.
    char c = 0;
    // readAll left the position at 5, the end of the stream.
    EXPECT_EQ(s->Read(&c, 1, &n), S_OK);
    EXPECT_EQ(n, 0u);

    // Writing past the end leaves zeros in the gap.
    EXPECT_EQ(seek(s.get(), 2, STREAM_SEEK_END), 7u);
    ASSERT_EQ(s->Write("!", 1, nullptr), S_OK);
    // The explicit length is needed because the text holds zeros, at which a plain literal would
    // end.
    EXPECT_EQ(readAll(s.get()), std::string("hello\0\0!", 8));

    // Overwriting in the middle.
    seek(s.get(), 1);
    ASSERT_EQ(s->Write("EL", 2, nullptr), S_OK);
    // Two bytes written from position 1 leave it at 3.
    EXPECT_EQ(seek(s.get(), 0, STREAM_SEEK_CUR), 3u);
    EXPECT_EQ(readAll(s.get()).substr(0, 5), "hELlo");
}

TEST(MemoryStream, SeekTable) {
    auto s = newStream();
    s->Write("0123456789", 10, nullptr);
    // Rows start at position 5 in a stream of 10 bytes: -2 from the end gives 8, and 20 is
    // accepted although past the end. 5 - 6 would be negative and 3 is no known origin, so both
    // are refused.
    struct Row {
        LONGLONG from;  // position before
        LONGLONG move;
        DWORD origin;
        HRESULT expected;
        ULONGLONG at;  // position after (unchanged on failure)
    } rows[] = {
        {5, 2, STREAM_SEEK_SET, S_OK, 2},        {5, 2, STREAM_SEEK_CUR, S_OK, 7},
        {5, -2, STREAM_SEEK_END, S_OK, 8},       {5, 20, STREAM_SEEK_SET, S_OK, 20},
        {5, -6, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 5}, {5, 0, 3, STG_E_INVALIDFUNCTION, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.move) + " from origin " + std::to_string(row.origin));
        seek(s.get(), row.from);
        seek(s.get(), row.move, row.origin, row.expected);
        // Asks for the position afresh, so a failed seek is judged by where the stream really is
        // and not by the value the failed call returned.
        EXPECT_EQ(seek(s.get(), 0, STREAM_SEEK_CUR), row.at);
    }
}

TEST(MemoryStream, SetSizeCopyToAndClone) {
    auto s = newStream();
    s->Write("abcdef", 6, nullptr);
    ULARGE_INTEGER size;
    size.QuadPart = 3;
    ASSERT_EQ(s->SetSize(size), S_OK);
    EXPECT_EQ(readAll(s.get()), "abc");
    size.QuadPart = 5;
    // Growing back from 3 to 5 must give zeros; the "de" cut off before may not reappear.
    ASSERT_EQ(s->SetSize(size), S_OK);
    EXPECT_EQ(readAll(s.get()), std::string("abc\0\0", 5));

    // A clone shares the bytes, not the position.
    seek(s.get(), 1);
    ComPtr<IStream> clone;
    ASSERT_EQ(s->Clone(clone.put()), S_OK);
    // The clone starts where the original stood, at 1. Its write then moves the clone alone, while
    // the changed byte shows in both.
    EXPECT_EQ(seek(clone.get(), 0, STREAM_SEEK_CUR), 1u);
    clone->Write("Z", 1, nullptr);
    EXPECT_EQ(seek(s.get(), 0, STREAM_SEEK_CUR), 1u);
    EXPECT_EQ(readAll(s.get()).substr(0, 3), "aZc");

    auto target = newStream();
    // readAll left the position at 5, so this goes back to 1. Of the 100 bytes asked for, 5 - 1 =
    // 4 are left, and both counts say so.
    seek(s.get(), 1);
    ULARGE_INTEGER count, read, written;
    count.QuadPart = 100;
    ASSERT_EQ(s->CopyTo(target.get(), count, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 4u);
    EXPECT_EQ(written.QuadPart, 4u);
    EXPECT_EQ(readAll(target.get()), std::string("Zc\0\0", 4));
}

TEST(MemoryStream, TheBlockUnderneath) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 4);
    ASSERT_NE(block, nullptr);
    // The pointer from GlobalLock holds while the block is locked, so the bytes go in before the
    // unlock.
    std::memcpy(GlobalLock(block), "wxyz", 4);
    GlobalUnlock(block);
    ComPtr<IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(block, FALSE, s.put()), S_OK);
    EXPECT_EQ(sizeOf(s.get()), 4u) << "the stream starts as large as its block";
    EXPECT_EQ(readAll(s.get()), "wxyz");
    HGLOBAL under = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(s.get(), &under), S_OK);
    EXPECT_EQ(under, block);
    // The stream has to go before its block is freed, as it still uses it.
    s.reset();
    EXPECT_EQ(GlobalFree(block), nullptr) << "fDeleteOnRelease FALSE leaves the block to its owner";

    // Another kind of stream has no block.
    struct Other final : trellis::Object<IStream> {
        // The methods are bare stubs: what counts is that the object is an IStream of a different
        // class.
        HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
        HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
        HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
        HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
        HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
        HRESULT Commit(DWORD) override { return E_NOTIMPL; }
        HRESULT Revert() override { return E_NOTIMPL; }
        HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
        HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
        HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
        HRESULT Clone(IStream**) override { return E_NOTIMPL; }
    };
    auto other = ComPtr<IStream>::adopt(trellis::makeObject<Other>());
    EXPECT_EQ(GetHGlobalFromStream(other.get(), &under), E_INVALIDARG);
    // The variable still held the earlier block, so null shows that the failing call cleared it.
    EXPECT_EQ(under, nullptr);
}

TEST(GlobalMemory, HandlesAreChecked) {
    HGLOBAL fixed = GlobalAlloc(GPTR, 8);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(GlobalLock(fixed), fixed) << "a fixed block's handle is its address";
    EXPECT_EQ(static_cast<char*>(fixed)[7], 0) << "GMEM_ZEROINIT";
    EXPECT_EQ(GlobalSize(fixed), 8u);

    HGLOBAL moveable = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(moveable, nullptr);
    void* p = GlobalLock(moveable);
    ASSERT_NE(p, nullptr);
    // A moveable block's handle is not its address; the bytes are reached through GlobalLock.
    EXPECT_NE(p, moveable);
    EXPECT_EQ(GlobalReAlloc(moveable, 1024, GMEM_MOVEABLE), nullptr) << "a locked block does not move";
    // FALSE is the good result: it says that the lock count has dropped to zero.
    EXPECT_FALSE(GlobalUnlock(moveable));
    // The handle survives the reallocation, but p may not, since the bytes can have moved.
    EXPECT_EQ(GlobalReAlloc(moveable, 1024, GMEM_MOVEABLE), moveable);
    EXPECT_EQ(GlobalSize(moveable), 1024u);

    EXPECT_EQ(GlobalFree(moveable), nullptr);
    EXPECT_EQ(GlobalFree(fixed), nullptr);
    // Stale and made-up handles are refused, not followed.
    int local = 0;
    // Two handles freed just above, and the address of a stack variable that no allocation
    // returned.
    for (HGLOBAL bad : {moveable, fixed, static_cast<HGLOBAL>(&local)}) {
        EXPECT_EQ(GlobalLock(bad), nullptr);
        EXPECT_EQ(GlobalSize(bad), 0u);
        // GlobalFree returns null on success and the handle itself on failure.
        EXPECT_EQ(GlobalFree(bad), bad);
    }
    ComPtr<IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(moveable, TRUE, s.put()), E_INVALIDARG);
}
