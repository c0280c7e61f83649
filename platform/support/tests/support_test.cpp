// The client support library: _bstr_t, _variant_t, _com_error, the error functions and _com_ptr_t.
#include <gtest/gtest.h>

#include "base/object.h"
#include "machine_fixture.h"
#include "support/comdef.h"

namespace {

// These identifiers only have to differ from one another; nothing outside this test needs to know
// them.
inline constexpr IID IID_IThing{0x5C0A0001, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x01}};
inline constexpr IID IID_IOther{0x5C0A0002, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x02}};
// No class is registered under this identifier, so creating it must fail with REGDB_E_CLASSNOTREG.
// The braced text in CreateInstanceFailures spells the same value and has to change with it.
inline constexpr CLSID CLSID_Nowhere{0x5C0A0101, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x11}};

}  // namespace

struct IThing : IUnknown {
    virtual HRESULT Value(int32_t* v) = 0;
};
struct IOther : IUnknown {
    virtual HRESULT Nothing() = 0;
};
TRELLIS_DECLARE_IID(IThing, IID_IThing);
TRELLIS_DECLARE_IID(IOther, IID_IOther);

using IThingPtr = _com_ptr_t<IThing>;
// Defines IOtherPtr, the counterpart of the IThingPtr alias written by hand above.
_COM_SMARTPTR_TYPEDEF(IOther, IID_IOther);

namespace {

// supportsFor: the IID for which InterfaceSupportsErrorInfo answers S_OK.
class Thing final : public trellis::Object<IThing, IOther, ISupportErrorInfo> {
public:
    explicit Thing(const IID& supportsFor = IID_IThing) : supportsFor_(supportsFor) {}
    HRESULT Value(int32_t* v) override {
        *v = 5;
        return S_OK;
    }
    HRESULT Nothing() override { return S_OK; }
    // S_FALSE is a success code, so a caller has to compare with S_OK; a SUCCEEDED test would take
    // "not supported" for support.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return IsEqualIID(riid, supportsFor_) ? S_OK : S_FALSE; }

private:
    IID supportsFor_;
};

// Leaves an error object in the calling thread's slot, where _com_issue_errorex looks for it. A
// failed ASSERT here returns from this helper only; the calling test goes on.
void setErrorInfo(const char16_t* description) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    // Local copies, because SetDescription and SetSource take pointers to non-const text.
    std::u16string d = description, s = u"Test.Source";
    create->SetDescription(d.data());
    create->SetSource(s.data());
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    // The thread's slot holds its own reference by now, so both local ones are given up.
    info->Release();
    create->Release();
}

TEST(BstrT, TextLengthSharingAndOwnership) {
    _bstr_t empty;
    EXPECT_TRUE(!empty);
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(static_cast<const char*>(empty), nullptr);
    _bstr_t a("Grüße");
    // Length counts UTF-16 units: five here, although the UTF-8 form takes seven bytes.
    EXPECT_EQ(a.length(), 5u);
    EXPECT_STREQ(static_cast<const char*>(a), "Grüße");
    _bstr_t b = a;  // shared
    // Equal addresses prove that the copy shares the buffer; equal text alone would not.
    EXPECT_EQ(static_cast<const char16_t*>(b), static_cast<const char16_t*>(a));
    EXPECT_TRUE(a == b);
    _bstr_t c = a + _bstr_t(u"!");
    EXPECT_EQ(c.utf8(), "Grüße!");
    // The shorter string is a prefix of the longer one and sorts before it.
    EXPECT_TRUE(a < c);
    EXPECT_TRUE(a != c);
    BSTR copy = c.copy();
    EXPECT_EQ(SysStringLen(copy), 6u);
    // Ownership of one BSTR goes from copy to taken and back out through Detach, with the address
    // unchanged throughout. It must therefore be freed exactly once, by the SysFreeString below.
    _bstr_t taken(copy, false);
    EXPECT_EQ(static_cast<const char16_t*>(taken), copy);
    BSTR detached = taken.Detach();
    EXPECT_EQ(detached, copy);
    SysFreeString(detached);
    _bstr_t out;
    *out.GetAddress() = SysAllocString(u"filled");
    EXPECT_EQ(out.utf8(), "filled");
    // b still shares its data with a here, so appending has to give b its own data first, or a
    // would change too.
    b += "+";
    EXPECT_EQ(b.utf8(), "Grüße+");
    EXPECT_EQ(a.utf8(), "Grüße");  // copy on write
}

TEST(VariantT, ConversionsAndFailures) {
    _variant_t i(int32_t{42});
    EXPECT_EQ(i.vt, VT_I4);
    EXPECT_EQ(static_cast<int32_t>(i), 42);
    // The stored type is VT_I4, so this and the string conversion go through VariantChangeType,
    // while the int32_t read above takes the field directly.
    EXPECT_EQ(static_cast<double>(i), 42.0);
    EXPECT_EQ(static_cast<_bstr_t>(i).utf8(), "42");
    _variant_t s("17");
    EXPECT_EQ(s.vt, VT_BSTR);
    EXPECT_EQ(static_cast<int32_t>(s), 17);
    _variant_t bad("abc");
    try {
        (void)static_cast<int32_t>(bad);
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        FAIL() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), DISP_E_TYPEMISMATCH);
    }
    _variant_t f(600.0f);
    EXPECT_EQ(f.vt, VT_R4);
    _variant_t copy = f;
    // 600 is exactly representable as a float, so comparing for equality is sound.
    EXPECT_EQ(copy.fltVal, 600.0f);
    _variant_t b(true);
    EXPECT_EQ(b.boolVal, VARIANT_TRUE);
    // Without a source argument the variant is converted in place; f keeps its own float.
    copy.ChangeType(VT_I4);
    EXPECT_EQ(copy.lVal, 600);
    copy.Clear();
    EXPECT_EQ(copy.vt, VT_EMPTY);
}

TEST(ComError, MessagesTable) {
    struct Row {
        HRESULT hr;
        const char* message;
    };
    // The last two rows cover codes without a system text. 0x80040205 lies 5 above 0x80040200, the
    // start of the IDispatch range, and gives "#5"; 0x80001234 lies outside that range and is
    // printed in hexadecimal.
    const Row rows[] = {
        {E_NOINTERFACE, "No such interface supported"},
        {REGDB_E_CLASSNOTREG, "Class not registered"},
        {DISP_E_UNKNOWNNAME, "Unknown name."},
        {E_POINTER, "Invalid pointer"},
        {TRELLIS_HR(0x80001234), "Unknown error 0x80001234"},
        {TRELLIS_HR(0x80040205), "IDispatch error #5"},
    };
    // The temporary _com_error lives until the comparison is done, so the message pointer it
    // returns is still valid there.
    for (const Row& row : rows) EXPECT_STREQ(_com_error(row.hr).ErrorMessage(), row.message);
    _com_error e(E_FAIL);
    EXPECT_EQ(e.Error(), E_FAIL);
    EXPECT_EQ(e.Description().length(), 0u);
    EXPECT_EQ(e.ErrorInfo(), nullptr);
    EXPECT_EQ(_com_error(TRELLIS_HR(0x80040205)).WCode(), 5);
}

TEST(ComError, IssueErrorExTakesTheErrorInfoOnlyWhenSupported) {
    // makeObject returns the object with one reference; adopt takes that one over without adding
    // another.
    trellis::ComPtr<IThing> thing = trellis::ComPtr<IThing>::adopt(trellis::makeObject<Thing>());
    setErrorInfo(u"it broke");
    try {
        _com_issue_errorex(E_FAIL, thing.get(), IID_IThing);
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_FAIL);
        EXPECT_EQ(e.Description().utf8(), "it broke");
        EXPECT_EQ(e.Source().utf8(), "Test.Source");
        // The copy must carry the error information along, not just the HRESULT.
        _com_error copy = e;
        EXPECT_EQ(copy.Description().utf8(), "it broke");
    }
    IErrorInfo* left = nullptr;
    // Reading the error information empties the thread's slot, so S_FALSE here shows that the
    // throw consumed it.
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);  // taken
    // Not supported for that IID: the thread's error information is not taken.
    setErrorInfo(u"not mine");
    try {
        _com_issue_errorex(E_FAIL, thing.get(), IID_IOther);
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Description().length(), 0u);
    }
    // Besides proving that the information stayed, this empties the slot so that later tests do
    // not find it.
    ASSERT_EQ(GetErrorInfo(0, &left), S_OK);
    left->Release();
    EXPECT_THROW(_com_issue_error(E_OUTOFMEMORY), _com_error);
}

TEST(ComPtrT, OwnershipQueryAndComparisons) {
    Thing* raw = trellis::makeObject<Thing>();
    {
        IThingPtr p(static_cast<IThing*>(raw));  // AddRef
        // The count goes from 1 at creation to 2 with p and back to 1 here; from now on raw is
        // valid only while a smart pointer holds the object.
        EXPECT_EQ(raw->Release(), 1u);           // our reference gone, p holds one
        int32_t v = 0;
        EXPECT_EQ(p->Value(&v), S_OK);
        EXPECT_EQ(v, 5);
        IOtherPtr other = p;  // QueryInterface
        ASSERT_TRUE(other);
        // The IThing and IOther parts of one object have different addresses, so equality has to
        // rest on COM identity, not on the raw pointers.
        EXPECT_TRUE(other == p.GetInterfacePtr());  // the same object
        EXPECT_TRUE(p == other);
        IOther* o = nullptr;
        EXPECT_EQ(p.QueryInterface(IID_IOther, &o), S_OK);
        o->Release();
        IThingPtr copy = p;
        // Detach gives up the pointer without Release and Attach takes it back without AddRef, so
        // the count stays balanced.
        IThing* detached = copy.Detach();
        EXPECT_FALSE(copy);
        copy.Attach(detached);
        EXPECT_TRUE(copy);
        copy = nullptr;
        EXPECT_TRUE(copy == nullptr);
        // An empty pointer reports misuse by throwing _com_error, both for Release and for member
        // access.
        EXPECT_THROW(copy.Release(), _com_error);
        EXPECT_THROW(copy->Value(&v), _com_error);
        IThing** out = &copy;
        *out = p;
        // The assignment through out stored a bare pointer without counting it. This AddRef pays
        // for the Release that copy makes when it is destroyed.
        p->AddRef();
        EXPECT_TRUE(copy == p);
    }
}

class ComPtrCreate : public trellis::testing::MachineTest {
protected:
    // SUCCEEDED also accepts S_FALSE, returned when COM is already initialized on this thread;
    // that case needs its CoUninitialize as well.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ComPtrCreate, CreateInstanceFailures) {
    IThingPtr p;
    EXPECT_EQ(p.CreateInstance(CLSID_Nowhere), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(p);
    // Text without braces is looked up as a ProgID, so an unknown name fails in the lookup, before
    // any class is searched for.
    EXPECT_EQ(p.CreateInstance(u"No.Such.ProgID"), CO_E_CLASSSTRING);
    EXPECT_EQ(p.CreateInstance("{5C0A0101-2222-4333-8444-555566667711}"), REGDB_E_CLASSNOTREG);
    try {
        // The constructor has no return value to report through, so it throws the HRESULT that
        // CreateInstance returns.
        IThingPtr thrown(CLSID_Nowhere);
        FAIL() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), REGDB_E_CLASSNOTREG);
    }
}

}  // namespace
