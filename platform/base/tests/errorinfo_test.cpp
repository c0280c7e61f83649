/*
 * Tests error objects and the slot in which each thread keeps its current one. An object is filled
 * through ICreateErrorInfo and read through IErrorInfo, two interfaces of the same object.
 * SetErrorInfo stores a counted reference in the calling thread's slot, and GetErrorInfo moves it
 * out and leaves the slot empty, so the tests follow reference counts to show who owns the object
 * at each step.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/object.h"
#include "base/oleauto.h"
#include "test_objects.h"

using basetest::refCount;
using trellis::ComPtr;

namespace {

// The creating pointer lets go on return, so the caller's pointer holds the only reference and the
// counts below start from 1.
ComPtr<IErrorInfo> makeError(const char16_t* description) {
    ComPtr<ICreateErrorInfo> create;
    EXPECT_EQ(CreateErrorInfo(create.put()), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(description));
    return create.as<IErrorInfo>();
}

void clearThreadError() { SetErrorInfo(0, nullptr); }

}  // namespace

TEST(ErrorInfo, ObjectCarriesFields) {
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
    ComPtr<IErrorInfo> info = create.as<IErrorInfo>();
    ASSERT_TRUE(info);
    EXPECT_TRUE(trellis::sameObject(info.get(), create.get()));
    EXPECT_TRUE(info.as<ICreateErrorInfo>());
    EXPECT_FALSE(info.as<IDispatch>());

    BSTR text = nullptr;
    EXPECT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(text, nullptr);  // never set
    // Starts with a non-null GUID, so finding GUID_NULL afterwards proves that the getter wrote to
    // it.
    GUID g = IID_IDispatch;
    EXPECT_EQ(info->GetGUID(&g), S_OK);
    EXPECT_EQ(g, GUID_NULL);

    create->SetGUID(IID_IDispatch);
    create->SetSource(const_cast<LPOLESTR>(u"Tallyon.Counter"));
    create->SetDescription(const_cast<LPOLESTR>(u"The count is too large"));
    create->SetHelpFile(const_cast<LPOLESTR>(u"tallyon.hlp"));
    create->SetHelpContext(42);
    EXPECT_EQ(info->GetGUID(&g), S_OK);
    EXPECT_EQ(g, IID_IDispatch);
    struct Row {
        // A pointer to member lets the three string getters share one loop. Each call hands out a
        // BSTR that the caller must free.
        HRESULT (IErrorInfo::*get)(BSTR*);
        const char16_t* want;
    } rows[] = {{&IErrorInfo::GetSource, u"Tallyon.Counter"},
                {&IErrorInfo::GetDescription, u"The count is too large"},
                {&IErrorInfo::GetHelpFile, u"tallyon.hlp"}};
    for (const Row& r : rows) {
        BSTR s = nullptr;
        EXPECT_EQ((info.get()->*r.get)(&s), S_OK);
        EXPECT_EQ(std::u16string(s), r.want);
        SysFreeString(s);
    }
    DWORD ctx = 0;
    EXPECT_EQ(info->GetHelpContext(&ctx), S_OK);
    EXPECT_EQ(ctx, 42u);
    // Setting null removes the description, and the getter goes back to returning a null BSTR.
    create->SetDescription(nullptr);
    info->GetDescription(&text);
    EXPECT_EQ(text, nullptr);
}

TEST(ErrorInfo, PerThreadCurrentObject) {
    clearThreadError();
    // The junk pointer shows that an empty slot makes GetErrorInfo write null and not leave the
    // output alone.
    IErrorInfo* got = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
    EXPECT_EQ(got, nullptr);

    ComPtr<IErrorInfo> info = makeError(u"first");
    EXPECT_EQ(refCount(info.get()), 1u);
    EXPECT_EQ(SetErrorInfo(0, info.get()), S_OK);
    EXPECT_EQ(refCount(info.get()), 2u);  // AddRef

    // Another thread sees none, and its own error does not reach this one.
    std::thread([] {
        IErrorInfo* other = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);
        EXPECT_EQ(other, nullptr);
        ComPtr<IErrorInfo> mine = makeError(u"other thread");
        SetErrorInfo(0, mine.get());
    }).join();

    ComPtr<IErrorInfo> taken;
    EXPECT_EQ(GetErrorInfo(0, taken.put()), S_OK);  // hands over the reference and clears
    EXPECT_EQ(taken.get(), info.get());
    // Still 2, now held by info and taken: the slot's reference was moved, not added to.
    EXPECT_EQ(refCount(info.get()), 2u);
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
    EXPECT_EQ(got, nullptr);
    taken.reset();
    EXPECT_EQ(refCount(info.get()), 1u);

    // Replacing releases the previous one; null clears.
    ComPtr<IErrorInfo> second = makeError(u"second");
    // info goes to 2 and drops back to 1 when second takes its place in the slot.
    SetErrorInfo(0, info.get());
    SetErrorInfo(0, second.get());
    EXPECT_EQ(refCount(info.get()), 1u);
    EXPECT_EQ(refCount(second.get()), 2u);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(refCount(second.get()), 1u);
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);

    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
}
