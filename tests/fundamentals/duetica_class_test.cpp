// Duetica's class, class factory and class-object lookup (fundamentals/Duetica/tallyon.cpp, compiled
// into this test), call by call: the result, the out-pointer and the text each call writes.
#include <gtest/gtest.h>

#include <string>

#include "tallyon.h"

using namespace duetica;

namespace {

// An interface that neither the class nor its factory offers, used for the E_NOINTERFACE cases.
inline constexpr IID IID_IDispatchForTest{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr CLSID CLSID_Other{0x61305039, 0x396F, 0x11D2, {0x80, 0x10, 0x00, 0xE0, 0x81, 0x10, 0x08, 0xED}};

// A non-null marker put in out-pointers before a call: if the pointer is null afterwards, the call
// itself cleared it.
void* const kPoison = reinterpret_cast<void*>(uintptr_t{0xBAD});

// Runs f with standard output captured; returns what it wrote.
template <class F>
std::string written(F&& f) {
    ::testing::internal::CaptureStdout();
    // googletest allows one capture of standard output at a time, so f must not call written
    // again.
    f();
    return ::testing::internal::GetCapturedStdout();
}

// One object for the whole suite, as the program has: Tallyon objects live until the program ends.
class DueticaClass : public ::testing::Test {
protected:
    // Creates the object through the factory and then asks it for its second table. Running inside
    // written keeps the two AddRef lines out of the test output. An ASSERT in the lambda leaves
    // just the lambda, so the assignments below run even after a failure and may store null.
    static void SetUpTestSuite() {
        void* p = nullptr;
        void* q = nullptr;
        written([&] {
            ASSERT_EQ(g_calcFactory.CreateInstance(nullptr, IID_ICalc, &p), S_OK);
            ASSERT_EQ(static_cast<ICalc*>(p)->QueryInterface(IID_IFinancial, &q), S_OK);
        });
        calc_ = static_cast<ICalc*>(p);
        financial_ = static_cast<IFinancial*>(q);
    }
    // Both pointers lead to the same object through different tables. They are static because
    // SetUpTestSuite runs once, before any fixture instance exists.
    static ICalc* calc_;
    static IFinancial* financial_;
};
ICalc* DueticaClass::calc_ = nullptr;
IFinancial* DueticaClass::financial_ = nullptr;

// ---- GetCalcClassObject

struct LookupCase {
    const char* name;
    // Points at namespace-scope constants, which outlive the parameter table.
    const CLSID* clsid;
    const IID* iid;
    HRESULT hr;
    bool gives;  // a non-null pointer
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LookupCase; without it a failing case would be printed as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class Lookup : public ::testing::TestWithParam<LookupCase> {};

// On success the answer must be the address of g_calcFactory itself, so a lookup creates no
// factory. On failure the poisoned pointer must come back null.
TEST_P(Lookup, Answers) {
    const LookupCase& c = GetParam();
    void* p = kPoison;
    EXPECT_EQ(GetCalcClassObject(*c.clsid, 7, nullptr, *c.iid, &p), c.hr) << c.name;
    if (c.gives)
        EXPECT_EQ(p, static_cast<IClassFactory*>(&g_calcFactory)) << c.name;
    else
        EXPECT_EQ(p, nullptr) << c.name;
}

// The last argument builds the test names from the name field. googletest accepts only letters,
// digits and underscores there, and names must not repeat, so a new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(
    GetCalcClassObject, Lookup,
    ::testing::Values(LookupCase{"TallyonFactory", &CLSID_Tallyon, &IID_IClassFactory, S_OK, true},
                      LookupCase{"TallyonUnknown", &CLSID_Tallyon, &IID_IUnknown, S_OK, true},
                      LookupCase{"TallyonICalc", &CLSID_Tallyon, &IID_ICalc, E_NOINTERFACE, false},
                      LookupCase{"TallyonIDispatch", &CLSID_Tallyon, &IID_IDispatchForTest, E_NOINTERFACE, false},
                      LookupCase{"OtherClass", &CLSID_Other, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE, false},
                      LookupCase{"NullClass", &GUID_NULL, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The null pointer is reported ahead of the class: CLSID_Other gives E_POINTER here, not the
// CLASS_E_CLASSNOTAVAILABLE it gets with a valid pointer.
TEST(GetCalcClassObject, NullOutPointerIsEPointer) {
    EXPECT_EQ(GetCalcClassObject(CLSID_Tallyon, 7, nullptr, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(GetCalcClassObject(CLSID_Other, 7, nullptr, IID_IClassFactory, nullptr), E_POINTER);
}

// ---- CalcClassFactory

TEST(CalcClassFactory, CountsNothingAndLocksNothing) {
    // AddRef and Release both answer a constant 1, so a caller cannot read a real count from them
    // or bring the factory to an end.
    EXPECT_EQ(g_calcFactory.AddRef(), 1u);
    EXPECT_EQ(g_calcFactory.Release(), 1u);
    EXPECT_EQ(g_calcFactory.LockServer(TRUE), S_OK);
    EXPECT_EQ(g_calcFactory.LockServer(FALSE), S_OK);
}

TEST(CalcClassFactory, QueryInterface) {
    void* p = kPoison;
    EXPECT_EQ(g_calcFactory.QueryInterface(IID_ICalc, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_calcFactory.QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
}

// The captured text holds one AddRef line, so the reference comes from a single QueryInterface on
// the new object. The live count is compared with its earlier value because objects from other
// tests in this process remain.
TEST(CalcClassFactory, CreateInstanceGivesTheTableAskedForAndAddRefsOnce) {
    std::size_t before = liveTallyonCount();
    void* p = nullptr;
    std::string text = written([&] { EXPECT_EQ(g_calcFactory.CreateInstance(nullptr, IID_IFinancial, &p), S_OK); });
    EXPECT_EQ(text, "TALLYON AddRef \n");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(liveTallyonCount(), before + 1);
    // The IFinancial table is the object's second word; asking it for ICalc gives the first.
    void* c = nullptr;
    written([&] { static_cast<IFinancial*>(p)->QueryInterface(IID_ICalc, &c); });
    // The two tables are adjacent with ICalc first, so the distance is one pointer, 8 bytes on a
    // 64-bit platform. Changing the order of the base classes would break this.
    EXPECT_EQ(static_cast<char*>(p) - static_cast<char*>(c), static_cast<ptrdiff_t>(sizeof(void*)));
}

// Any non-null outer object will do, so the factory stands in for one. The empty text shows that
// no reference was taken on a new object before the refusal.
TEST(CalcClassFactory, AnOuterObjectIsRefused) {
    void* p = kPoison;
    std::string text = written([&] {
        EXPECT_EQ(g_calcFactory.CreateInstance(static_cast<IClassFactory*>(&g_calcFactory), IID_IUnknown, &p),
                  CLASS_E_NOAGGREGATION);
    });
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(text, "");
}

// The object made for an interface it does not have is freed at once, and nothing is written.
TEST(CalcClassFactory, AnUnknownInterfaceGivesENoInterfaceAndKeepsNoObject) {
    // An unchanged count shows that the failed request left no object behind, which the error code
    // alone would not reveal.
    std::size_t before = liveTallyonCount();
    void* p = kPoison;
    std::string text = written([&] { EXPECT_EQ(g_calcFactory.CreateInstance(nullptr, IID_IDispatchForTest, &p), E_NOINTERFACE); });
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(text, "");
    EXPECT_EQ(liveTallyonCount(), before);
}

TEST(CalcClassFactory, NullOutPointerIsEPointer) {
    EXPECT_EQ(g_calcFactory.CreateInstance(nullptr, IID_ICalc, nullptr), E_POINTER);
}

// ---- Tallyon

TEST_F(DueticaClass, QueryInterfaceForIUnknownGivesTheICalcTableThroughEitherTable) {
    void* a = nullptr;
    void* b = nullptr;
    // financial_ holds a different address from calc_, yet both requests must end at the ICalc
    // table: this is COM's identity rule. The comparisons are made on void* so that raw addresses
    // are compared, with no pointer adjustment in between.
    std::string text = written([&] {
        EXPECT_EQ(calc_->QueryInterface(IID_IUnknown, &a), S_OK);
        EXPECT_EQ(financial_->QueryInterface(IID_IUnknown, &b), S_OK);
    });
    EXPECT_EQ(a, static_cast<void*>(calc_));
    EXPECT_EQ(b, static_cast<void*>(calc_));
    EXPECT_EQ(text, "TALLYON AddRef \nTALLYON AddRef \n");
}

TEST_F(DueticaClass, QueryInterfaceMatrix) {
    struct Row {
        const char* name;
        const IID* iid;
        HRESULT hr;
        void* expected;
        const char* text;
    } rows[] = {
        {"ICalc via ICalc", &IID_ICalc, S_OK, calc_, "TALLYON AddRef \n"},
        {"IFinancial via ICalc", &IID_IFinancial, S_OK, financial_, "TALLYON AddRef \n"},
        {"IDispatch via ICalc", &IID_IDispatchForTest, E_NOINTERFACE, nullptr, ""},
        {"IClassFactory via ICalc", &IID_IClassFactory, E_NOINTERFACE, nullptr, ""},
    };
    // Each row is asked through both tables and must give the same pointer, code and text, so the
    // answer cannot depend on the interface the caller happens to hold. A refused request prints
    // nothing, because no reference was added.
    for (const Row& row : rows) {
        for (IUnknown* through : {static_cast<IUnknown*>(calc_), static_cast<IUnknown*>(financial_)}) {
            void* p = kPoison;
            std::string text = written([&] { EXPECT_EQ(through->QueryInterface(*row.iid, &p), row.hr) << row.name; });
            EXPECT_EQ(p, row.expected) << row.name;
            EXPECT_EQ(text, row.text) << row.name;
        }
    }
}

TEST_F(DueticaClass, QueryInterfaceWithNullOutPointerIsEPointer) {
    std::string text = written([&] {
        EXPECT_EQ(calc_->QueryInterface(IID_ICalc, nullptr), E_POINTER);
        EXPECT_EQ(financial_->QueryInterface(IID_ICalc, nullptr), E_POINTER);
    });
    EXPECT_EQ(text, "");
}

TEST_F(DueticaClass, AddRefAndReleaseOnlyPrintThroughEitherTable) {
    // Filled with 1 so that the zeros below must come from the calls. A returned 0 does not mean
    // that the object is gone: calc_ is used again after financial_->Release() has answered 0.
    ULONG counts[4] = {1, 1, 1, 1};
    std::string text = written([&] {
        counts[0] = calc_->AddRef();
        counts[1] = financial_->AddRef();
        counts[2] = financial_->Release();
        counts[3] = calc_->Release();
    });
    for (ULONG c : counts) EXPECT_EQ(c, 0u);
    // The release text ends in a space after its line break, so that space comes before whatever
    // is printed next.
    EXPECT_EQ(text, "TALLYON AddRef \nTALLYON AddRef \nTALLYON release \n TALLYON release \n ");
}

TEST_F(DueticaClass, Operations) {
    struct Row {
        const char* name;
        // Takes both interfaces so that one table can hold calls to either; lambdas without
        // captures convert to this plain function pointer.
        HRESULT (*call)(ICalc*, IFinancial*, int32_t*);
        int32_t result;
        const char* text;
    } rows[] = {
        {"Add(1, 2)", [](ICalc* c, IFinancial*, int32_t* r) { return c->Add(1, 2, r); }, 3, "add \n "},
        {"Subtract(1, 2)", [](ICalc* c, IFinancial*, int32_t* r) { return c->Subtract(1, 2, r); }, -1, "Subtract \n "},
        {"Add wraps", [](ICalc* c, IFinancial*, int32_t* r) { return c->Add(INT32_MAX, 1, r); }, INT32_MIN, "add \n "},
        {"Mortgage(0, 0, 0)", [](ICalc*, IFinancial* f, int32_t* r) { return f->Mortgage(0, 0, 0, r); }, -22,
         "mortage \n 0\n"},
        {"Mortgage(7, -5, 9)", [](ICalc*, IFinancial* f, int32_t* r) { return f->Mortgage(7, -5, 9, r); }, -22,
         "mortage \n -5\n"},
    };
    // Add wraps to -2147483648 and still returns S_OK, where Tallyvex reports an overflow.
    // Mortgage gives -22 for both sets of arguments and prints the second one: Mortgage(7, -5, 9)
    // writes -5.
    for (const Row& row : rows) {
        int32_t result = 12345;
        std::string text = written([&] { EXPECT_EQ(row.call(calc_, financial_, &result), S_OK) << row.name; });
        EXPECT_EQ(result, row.result) << row.name;
        EXPECT_EQ(text, row.text) << row.name;
    }
}

// The order is part of the contract: each operation prints before it checks the pointer, so the
// text appears even when E_POINTER is returned. The closing 3 is Mortgage's second argument.
TEST_F(DueticaClass, NullResultPointersAreEPointerAfterTheText) {
    std::string text = written([&] {
        EXPECT_EQ(calc_->Add(1, 2, nullptr), E_POINTER);
        EXPECT_EQ(calc_->Subtract(1, 2, nullptr), E_POINTER);
        EXPECT_EQ(financial_->Mortgage(0, 3, 0, nullptr), E_POINTER);
    });
    EXPECT_EQ(text, "add \n Subtract \n mortage \n 3\n");
}

}  // namespace
