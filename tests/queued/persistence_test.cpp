// Retentia's VBPersistantClass and Tarryhold's Tarryholde, registered with regsvr on a fresh machine: the
// property-bag entries in order and type, loads from bags (also bags that fail or claim too much), the
// run time's stream form in both directions and against damaged bytes, and the receiver's boxes for both
// accumulators, also when passed as a copy rebuilt from a stream, as a queued call passes them.
#include <cmath>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "Numerelle.h"
#include "Retentia.h"
#include "Tarryhold.h"
#include "base/text.h"
#include "com/com.h"
#include "com/persist.h"
#include "forms/variant.h"
#include "queued_support.h"
#include "registry/registry.h"

using namespace trellis;
using namespace trellis::testing;
using trellis::forms::Variant;

namespace {

// A container's bag: its entries in the order written; Read of a missing name is E_INVALIDARG, and one
// name can be made to fail.
class RecordingBag final : public Object<IPropertyBag> {
public:
    // Writes append and nothing is replaced, so a second save into the same bag would leave two
    // entries under one name; Read returns the first.
    std::vector<std::pair<std::string, Variant>> entries;
    std::string failOn;
    // Differs from the E_INVALIDARG of a missing name, so a test can tell a bag that refuses from
    // a bag that lacks the entry.
    HRESULT failure = E_ACCESSDENIED;

    HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        std::string key = toUtf8(name);
        // Checked before the search, so a name fails even when the bag holds an entry for it.
        if (key == failOn) return failure;
        for (auto& [k, v] : entries) {
            if (k == key) {
                v.toVARIANT(value);
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }
    HRESULT Write(LPCOLESTR name, VARIANT* value) override {
        std::string key = toUtf8(name);
        // A refused entry is not recorded, so after a failed save the list shows exactly what was
        // accepted up to then.
        if (key == failOn) return failure;
        entries.emplace_back(key, Variant::fromVARIANT(*value));
        return S_OK;
    }
};
// The entries go straight into the list without passing through Write, so a test can set up
// counts, types and gaps that a save by the class would not produce.
ComPtr<RecordingBag> makeBag(std::vector<std::pair<std::string, Variant>> entries = {}) {
    auto bag = ComPtr<RecordingBag>::adopt(makeObject<RecordingBag>());
    bag->entries = std::move(entries);
    return bag;
}

// A value's text for comparisons (CStr, which refuses Null).
std::string text(const Variant& v) { return v.isNull() ? "Null" : v.isArray() ? "array" : v.toString().utf8(); }

// "name=VarType:text" for each entry, for comparisons that show type and value.
std::vector<std::string> described(const RecordingBag& bag) {
    // The number is the Variant's VarType: 0 Empty, 2 Integer, 3 Long, 5 Double. An Integer count
    // of 3 reads "Numbers=2:3", and an Empty slot reads "Number0=0:" because its text is empty.
    std::vector<std::string> out;
    for (const auto& [k, v] : bag.entries) {
        out.push_back(k + "=" + std::to_string(v.varType()) + ":" + text(v));
    }
    return out;
}

// Each test gets its own machine with the three components registered, and COM is initialised on
// the test's thread for as long as its body runs.
class PersistenceTest : public MachineTest {
protected:
    void SetUp() override {
        useHeadlessDesktop(machine_.dir());
        for (const std::string& component : {kNumerelle, kRetentia, kTarryhold}) {
            // Registration runs in a child process; its error output goes into the failure
            // message, as the exit code alone would not say what went wrong.
            ChildResult r = regsvr(machine_.dir(), component);
            ASSERT_EQ(r.exitCode, 0) << component << ": " << r.err;
        }
        // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialised on this
        // thread; that result needs a matching CoUninitialize too.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    // The test body's local pointers have been released by now, so no object outlives COM.
    void TearDown() override { CoUninitialize(); }

    template <class I>
    static ComPtr<I> create(REFCLSID clsid) {
        ComPtr<I> p;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iidOf<I>(), p.putVoid()), S_OK);
        return p;
    }
    // Adds 1 to n, so the expected sum is n(n+1)/2 and the average (n+1)/2: for 3 they are 6 and
    // 2. With n of 0 the object stays as created.
    static ComPtr<_VBPersistantClass> accumulator(int n = 0) {
        auto p = create<_VBPersistantClass>(CLSID_VBPersistantClass);
        for (int i = 1; i <= n; ++i) EXPECT_EQ(p->AddNumber(i), S_OK);
        return p;
    }
    // The bag comes back even when the save is expected to fail, so the caller can check how far
    // the save got before the error.
    static ComPtr<RecordingBag> savedBag(_VBPersistantClass* p, HRESULT expected = S_OK) {
        auto bag = makeBag();
        EXPECT_EQ(ComPtr<_VBPersistantClass>(p).as<IPersistPropertyBag>()->Save(bag.get(), TRUE, TRUE), expected);
        return bag;
    }
    static double sum(_VBPersistantClass* p) {
        // Starts at -1, which none of the sums expected here equals, so a call that succeeds
        // without writing its result is noticed.
        double s = -1;
        EXPECT_EQ(p->Sum(&s), S_OK);
        return s;
    }
    static double average(_VBPersistantClass* p) {
        double a = -1;
        EXPECT_EQ(p->Average(&a), S_OK);
        return a;
    }
    // The copy a by-value pass makes: a new object of the saved object's class, loaded from its stream.
    template <class I>
    static ComPtr<I> restoredCopy(IUnknown* original) {
        ComPtr<IPersistStream> persist;
        EXPECT_EQ(original->QueryInterface(IID_IPersistStream, persist.putVoid()), S_OK);
        auto stream = makeStream();
        EXPECT_EQ(persist->Save(stream.get(), TRUE), S_OK);
        // The class comes from the saved object itself, so the template argument names only the
        // interface wanted back and the same helper serves both accumulators.
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
        auto copy = create<IPersistStream>(clsid);
        // Saving left the stream's position behind the last byte; without going back to the start,
        // Load would find nothing to read.
        stream->at_ = 0;
        EXPECT_EQ(copy->Load(stream.get()), S_OK);
        return copy.template as<I>();
    }
};

// The identifiers and ProgIDs are spelled out here instead of being taken from the headers'
// constants, so a changed identity fails this test even if headers and components change together.
TEST_F(PersistenceTest, RegistrationOfBothComponents) {
    struct Row {
        std::string key, name, value;
    } rows[] = {
        {"HKCR\\Retentia.VBPersistantClass\\Clsid", "", "{56C5F30A-59F1-4204-8136-8676EDD2E523}"},
        {"HKCR\\CLSID\\{56C5F30A-59F1-4204-8136-8676EDD2E523}\\InprocServer32", "ThreadingModel", "Apartment"},
        {"HKCR\\Tarryhal.Tarryholde\\Clsid", "", "{984BDB96-8FDE-49D7-9362-C847CA2CAFD0}"},
        {"HKCR\\CLSID\\{984BDB96-8FDE-49D7-9362-C847CA2CAFD0}\\InprocServer32", "ThreadingModel", "Apartment"},
    };
    for (const Row& row : rows) {
        auto value = registry::getValue(row.key, row.name);
        // Must stop the test, since the next line dereferences the value.
        ASSERT_TRUE(value.has_value()) << row.key;
        EXPECT_EQ(*value, row.value) << row.key;
    }
}

TEST_F(PersistenceTest, BagEntriesInOrderWithTheirTypes) {
    // The entry names count from 0 while the numbers added count from 1, so Number0 holds 1. The
    // row for 0 fixes that an empty accumulator still writes its count and sum.
    struct Row {
        int n;
        std::vector<std::string> entries;
    } rows[] = {
        {0, {"Numbers=2:0", "Sum=5:0"}},
        {3, {"Numbers=2:3", "Sum=5:6", "Number0=5:1", "Number1=5:2", "Number2=5:3"}},
    };
    for (const Row& row : rows) {
        auto p = accumulator(row.n);
        auto bag = savedBag(p.get());
        EXPECT_EQ(described(*bag), row.entries) << row.n;
        // Loaded into a new object, the bag gives the same numbers and saves the same entries again.
        auto copy = accumulator();
        ASSERT_EQ(copy.as<IPersistPropertyBag>()->Load(bag.get(), nullptr), S_OK);
        // Comparing the second save with the first covers order, names and types as well as
        // values; a count that came back as a Long would show here, though the sum would still be
        // right.
        EXPECT_EQ(described(*savedBag(copy.get())), row.entries) << row.n;
        EXPECT_EQ(sum(copy.get()), row.n * (row.n + 1) / 2.0);
    }
    auto three = accumulator(3);
    EXPECT_EQ(average(three.get()), 2);
    // 10000 * 10001 / 2 is 50005000. Whole numbers of this size are exact in a double, so the
    // comparison needs no tolerance.
    auto many = accumulator(10000);
    EXPECT_EQ(sum(many.get()), 50005000);
    EXPECT_EQ(average(many.get()), 5000.5);
}

TEST_F(PersistenceTest, RuntimeErrorsLeaveTheObjectUsable) {
    // Average of nothing: 0 / 0.
    auto empty = accumulator();
    double a = 0;
    // Visual Basic's run-time errors arrive as 0x800A0000 plus the error number; 6 is Overflow.
    EXPECT_EQ(empty->Average(&a), HRESULT(0x800A0006));
    EXPECT_EQ(a, 0);
    // A sum beyond a double: the number is stored and counted, the sum stays.
    auto big = accumulator();
    EXPECT_EQ(big->AddNumber(1.7e308), S_OK);
    // The largest double is about 1.8e308, so the second addition would give 3.4e308.
    EXPECT_EQ(big->AddNumber(1.7e308), HRESULT(0x800A0006));
    EXPECT_EQ(sum(big.get()), 1.7e308);
    // The count is the first entry written, hence index 0. It says 2 although the sum holds only
    // the first number.
    EXPECT_EQ(described(*savedBag(big.get()))[0], "Numbers=2:2");
}

TEST_F(PersistenceTest, TheBagHoldsAtMost32767Numbers) {
    // The count turns Long at 32768; the Integer loop index then overflows: with 32768 numbers after all
    // of them are written, with more before the first.
    struct Row {
        int n;
        // Two entries, the count and the sum, come before the numbers. With 32768 numbers the last
        // index is 32767, which still fits an Integer, so all 32770 entries are written and only
        // the step past the last one fails. With 32769 the last index is 32768, which does not
        // fit, so just the first two entries appear.
        size_t written;
    } rows[] = {{32767, 32769}, {32768, 32770}, {32769, 2}};
    for (const Row& row : rows) {
        auto p = accumulator(row.n);
        auto bag = savedBag(p.get(), row.n > 32767 ? HRESULT(0x800A0006) : S_OK);
        EXPECT_EQ(bag->entries.size(), row.written) << row.n;
        EXPECT_EQ(bag->entries[0].second.varType(), row.n > 32767 ? 3 : 2) << row.n;
        EXPECT_EQ(p->AddNumber(1), S_OK) << row.n;
        // The failed save must not have disturbed the object, so one more number still counts. The
        // product is taken in int before the division: 32769 * 32770 is 1073840130 and fits, but a
        // row with n above 46340 would overflow.
        EXPECT_EQ(sum(p.get()), row.n * (row.n + 1) / 2.0 + 1) << row.n;
    }
}

TEST_F(PersistenceTest, LoadsThatFailKeepTheObjectAsItWas) {
    // The bad value sits at a different stage in different rows: the count, the sum, or a number
    // after both were read. The later it comes, the more a load could already have replaced. With
    // 32768 missing entries each read gives Empty, so the load goes through all of them before its
    // index overflows.
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, Variant>> entries;
        std::string failOn;
        // The low word is the run-time error number: 6 is Overflow, 9 is Subscript out of range
        // and 13 (0x0D) is Type mismatch. An error of the bag itself is passed on unchanged.
        HRESULT hr;
    } rows[] = {
        {"count beyond the loop index", {{"Numbers", Variant(int32_t(40000))}, {"Sum", Variant(1.0)}}, "", HRESULT(0x800A0006)},
        {"count 32768 with every entry missing", {{"Numbers", Variant(int32_t(32768))}, {"Sum", Variant(1.0)}}, "", HRESULT(0x800A0006)},
        {"negative count", {{"Numbers", Variant(int16_t(-1))}, {"Sum", Variant(0.0)}}, "", HRESULT(0x800A0009)},
        {"count that is no number", {{"Numbers", Variant("many")}, {"Sum", Variant(0.0)}}, "", HRESULT(0x800A000D)},
        {"sum that is no number", {{"Numbers", Variant(int16_t(0))}, {"Sum", Variant("x")}}, "", HRESULT(0x800A000D)},
        {"the bag fails", {{"Numbers", Variant(int16_t(1))}, {"Sum", Variant(1.0)}, {"Number0", Variant(1.0)}},
         "Number0", E_ACCESSDENIED},
    };
    for (const Row& row : rows) {
        // A new object for each row, so that damage done by one load cannot hide or cause a
        // failure in the next.
        auto p = accumulator(2);
        auto bag = makeBag(row.entries);
        bag->failOn = row.failOn;
        EXPECT_EQ(p.as<IPersistPropertyBag>()->Load(bag.get(), nullptr), row.hr) << row.name;
        EXPECT_EQ(sum(p.get()), 3) << row.name;
        // The sum alone would miss a load that had replaced the count or a slot before failing, so
        // the whole saved form is compared.
        EXPECT_EQ(described(*savedBag(p.get())), (std::vector<std::string>{"Numbers=2:2", "Sum=5:3", "Number0=5:1", "Number1=5:2"}))
            << row.name;
    }
    // A bag that refuses an entry fails the save with its error.
    auto refusing = makeBag();
    refusing->failOn = "Sum";
    EXPECT_EQ(accumulator(1).as<IPersistPropertyBag>()->Save(refusing.get(), TRUE, TRUE), E_ACCESSDENIED);
    // The count is written before the sum, so it is the only entry accepted, and the save does not
    // go on to Number0 after the refusal.
    EXPECT_EQ(described(*refusing), std::vector<std::string>{"Numbers=2:1"});
    // An entry the bag lacks reads as Empty.
    auto gap = makeBag({{"Numbers", Variant(int16_t(2))}, {"Sum", Variant(5.0)}, {"Number1", Variant(5.0)}});
    auto p = accumulator();
    ASSERT_EQ(p.as<IPersistPropertyBag>()->Load(gap.get(), nullptr), S_OK);
    // The missing Number0 does not fail the load; its slot becomes Empty and is saved again as
    // such, while the count stays 2.
    EXPECT_EQ(described(*savedBag(p.get())), (std::vector<std::string>{"Numbers=2:2", "Sum=5:5", "Number0=0:", "Number1=5:5"}));
}

TEST_F(PersistenceTest, StreamFormKeepsEveryValueType) {
    // The accumulator writes back whatever values its slots were loaded with, so the slots carry each
    // type through the stream form.
    forms::VariantArray bytes{forms::vbByte, {{3, 0}}, {Variant(uint8_t(0)), Variant(uint8_t(0xFF)), Variant(uint8_t(7))}};
    // Each bound is an element count followed by a lower bound: two dimensions of two elements,
    // starting at 1 and at 0, so four elements. The differing lower bounds make lost or swapped
    // dimensions visible.
    forms::VariantArray mixed{forms::vbVariant, {{2, 1}, {2, 0}}, {Variant(1.5), Variant("a"), Variant::null(), Variant()}};
    // The count must match the slots below, 13 for Number0 to Number12; a slot beyond it would not
    // be read. The sum does not follow from the slots, so 2.5 coming back also shows that a load
    // takes the stored sum and does not add up again.
    std::vector<std::pair<std::string, Variant>> entries = {
        {"Numbers", Variant(int16_t(13))},
        {"Sum", Variant(2.5)},
        {"Number0", Variant()},
        {"Number1", Variant::null()},
        {"Number2", Variant(int16_t(-2))},
        {"Number3", Variant(int32_t(-70000))},
        {"Number4", Variant(0.1f)},
        {"Number5", Variant(1e300)},
        {"Number6", Variant(forms::Currency{123456789})},
        {"Number7", Variant(forms::Date{45000.25})},
        {"Number8", Variant(forms::String(u"text \u00e9\U0001F600 "))},
        {"Number9", Variant(true)},
        {"Number10", Variant::error(int32_t(0x800A0006))},
        {"Number11", Variant(bytes)},
        {"Number12", Variant(mixed)},
    };
    auto source = accumulator();
    ASSERT_EQ(source.as<IPersistPropertyBag>()->Load(makeBag(entries).get(), nullptr), S_OK);
    // The values pass from the bag into the source, through the stream into the copy and out into
    // a second bag, so a type lost at either form shows up in the comparison.
    auto copy = restoredCopy<_VBPersistantClass>(source.get());
    ASSERT_TRUE(copy);
    auto bag = savedBag(copy.get());
    ASSERT_EQ(bag->entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Variant& want = entries[i].second;
        const Variant& got = bag->entries[i].second;
        EXPECT_EQ(bag->entries[i].first, entries[i].first);
        // Text alone is not enough, since an Integer 2 and a Double 2 both read "2".
        EXPECT_EQ(got.varType(), want.varType()) << entries[i].first;
        // An array's text is just "array", so arrays are compared further down by their bounds and
        // elements.
        if (!want.isArray()) {
            EXPECT_EQ(text(got), text(want)) << entries[i].first;
            continue;
        }
        const auto& wa = want.arrayData();
        const auto& ga = got.arrayData();
        // The sizes are asserted first because the loops index both arrays by the expected one's
        // size.
        ASSERT_EQ(ga.bounds.size(), wa.bounds.size()) << entries[i].first;
        for (size_t d = 0; d < wa.bounds.size(); ++d) {
            EXPECT_EQ(ga.bounds[d].cElements, wa.bounds[d].cElements);
            EXPECT_EQ(ga.bounds[d].lLbound, wa.bounds[d].lLbound);
        }
        ASSERT_EQ(ga.elements.size(), wa.elements.size());
        for (size_t e = 0; e < wa.elements.size(); ++e) {
            EXPECT_EQ(ga.elements[e].varType(), wa.elements[e].varType());
            EXPECT_EQ(text(ga.elements[e]), text(wa.elements[e]));
        }
    }
}

TEST_F(PersistenceTest, DamagedStreamsFailAndChangeNothing) {
    auto stream = makeStream();
    ASSERT_EQ(accumulator(3).as<IPersistStream>()->Save(stream.get(), TRUE), S_OK);
    // A copy of the intact form, from which the cuts and patches are made; it is loaded whole at
    // the end.
    const std::vector<uint8_t> good = stream->bytes_;

    auto loadInto = [](_VBPersistantClass* target, std::vector<uint8_t> bytes) {
        auto s = makeStream(std::move(bytes));
        return ComPtr<_VBPersistantClass>(target).as<IPersistStream>()->Load(s.get());
    };
    // One object takes every damaged load in turn, so a change made by any of them stays until the
    // sum is checked at the end.
    auto target = accumulator(2);
    // Every cut of the form.
    for (size_t n = 0; n < good.size(); ++n) {
        EXPECT_EQ(loadInto(target.get(), std::vector<uint8_t>(good.begin(), good.begin() + n)), E_FAIL) << n;
    }
    // Bytes the run time never writes: each field made to claim too much or what no value is.
    auto patched = [&](size_t offset, std::vector<uint8_t> with) {
        // Overwrites without changing the length. The offsets used are 0 for the magic, 4 for the
        // number of entries and 8 for the length of the first name; the patch must end within the
        // form.
        std::vector<uint8_t> b = good;
        std::copy(with.begin(), with.end(), b.begin() + offset);
        return b;
    };
    auto withTail = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> b(good.begin(), good.begin() + 8);
        // The count is little-endian and small enough that its other three bytes are already zero,
        // so setting the lowest byte is sufficient.
        b[4] = 1;  // one entry
        // The entry's name: a length of one UTF-16 unit in four bytes, then X in two. The tail
        // then starts at the value's type.
        b.insert(b.end(), {1, 0, 0, 0, 'X', 0});
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct Row {
        const char* name;
        // A tail starts with a two-byte type, little-endian: 0x0C, 0x20 is 0x200C, the array flag
        // 0x2000 with 12 for Variant. An array goes on with a two-byte number of dimensions, then
        // four bytes of element count and four of lower bound for each. Two dimensions of
        // 0xFFFFFFFF elements multiply to 1 in 32 bits, so a reader must not take the product at
        // that width.
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"another magic", patched(0, {'X'})},
        {"more entries than held", patched(4, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"an empty name", patched(8, {0, 0, 0, 0})},
        {"a name of two billion units", patched(8, {0, 0, 0, 0x80})},
        {"an unknown type", withTail({0x09, 0x00})},
        {"a string of four billion units", withTail({0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0})},
        {"an array of no dimensions", withTail({0x0C, 0x20, 0x00, 0x00})},
        {"an array of two billion Variants", withTail({0x0C, 0x20, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0})},
        {"dimensions whose product is too large", withTail({0x11, 0x20, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                                                            0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
        {"an array inside an array", withTail({0x0C, 0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x20, 0x01,
                                               0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x05})},
        {"an array of Empty", withTail({0x00, 0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(loadInto(target.get(), row.bytes), E_FAIL) << row.name;
    }
    EXPECT_EQ(sum(target.get()), 3);
    // Shows that the undamaged bytes do load, so the failures above came from the damage. The sum
    // is then 6 and not 9: a load replaces the numbers held and does not add to them.
    EXPECT_EQ(loadInto(target.get(), good), S_OK);
    EXPECT_EQ(sum(target.get()), 6);
}

TEST_F(PersistenceTest, PersistenceInterfacesOfTheClass) {
    auto p = accumulator(1);
    for (IID iid : {IID_IPersist, IID_IPersistStream, IID_IPersistStreamInit, IID_IPersistPropertyBag}) {
        // One pointer type serves all four interfaces, because each derives from IPersist and so
        // has GetClassID in the same place of its method table.
        ComPtr<IPersist> persist;
        ASSERT_EQ(p->QueryInterface(iid, persist.putVoid()), S_OK);
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_VBPersistantClass);
    }
    auto init = p.as<IPersistStreamInit>();
    ULARGE_INTEGER size{};
    ASSERT_EQ(init->GetSizeMax(&size), S_OK);
    auto stream = makeStream();
    ASSERT_EQ(init->Save(stream.get(), TRUE), S_OK);
    // The interface only asks for an upper bound; here the size is held to be exact.
    EXPECT_EQ(size.QuadPart, stream->bytes_.size());
    // A stream that takes fewer bytes than the form needs.
    auto small = makeStream({}, 10);
    EXPECT_NE(init->Save(small.get(), TRUE), S_OK);
    // InitNew on an object that already holds a number must not clear it, as the sum of 1 shows.
    EXPECT_EQ(init->InitNew(), S_OK);
    EXPECT_EQ(sum(p.get()), 1);
}

TEST_F(PersistenceTest, ReceiverShowsAverageThenSumOfEitherAccumulator) {
    auto vb = accumulator(500);
    // Gets the same numbers 1 to 10000 that gave the VB class 50005000, yet the expected box says
    // 50002896. The texts fix this class's own result, and its average is that sum divided by
    // 10000.
    auto cpp = create<INumberClass>(CLSID_NumberClass);
    for (int i = 1; i <= 10000; ++i) ASSERT_EQ(cpp->AddNumber(i), S_OK);
    // 500 * 501 / 2 is 125250, and divided by 500 that is 250.5.
    const std::vector<std::string> vbBoxes = {"VB Info: The average of the numbers is: 250.5",
                                              "VB Info: The sum of the numbers is: 125250"};
    const std::vector<std::string> cppBoxes = {"C++ Info: The average of the numbers is: 5000.2896",
                                               "C++ Info: The sum of the numbers is: 50002896"};
    struct Row {
        const char* name;
        std::function<HRESULT(_Tarryholde*)> call;
        std::vector<std::string> boxes;
    } rows[] = {
        {"GetInfoVB", [&](_Tarryholde* t) { return t->GetInfoVB(vb.get()); }, vbBoxes},
        {"GetInfoVB on a restored copy",
         [&](_Tarryholde* t) { return t->GetInfoVB(restoredCopy<_VBPersistantClass>(vb.get()).get()); }, vbBoxes},
        {"GetInfoCplus", [&](_Tarryholde* t) { return t->GetInfoCplus(cpp.get()); }, cppBoxes},
        {"GetInfoCplus late-bound, by name",
         [&](_Tarryholde* t) {
             // Spelled in lower case on purpose: names are looked up without regard to case.
             LPOLESTR name = const_cast<LPOLESTR>(u"getinfocplus");
             DISPID id = 0;
             EXPECT_EQ(t->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
             EXPECT_EQ(id, 0x60030001);
             VARIANT arg;
             VariantInit(&arg);
             arg.vt = VT_DISPATCH;
             // The pointer is lent without a reference of its own, so the VARIANT must not be
             // cleared afterwards; cpp keeps the object alive during the call.
             arg.pdispVal = cpp.get();
             DISPPARAMS params{&arg, nullptr, 1, 0};
             return t->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
         },
         cppBoxes},
        {"GetInfoCplus on a restored copy",
         [&](_Tarryholde* t) { return t->GetInfoCplus(restoredCopy<INumberClass>(cpp.get()).get()); }, cppBoxes},
        {"GetInfoVB on an empty accumulator",
         [&](_Tarryholde* t) {
             // The average is asked for first and fails, so no box appears at all. The expected
             // error is checked here and S_OK returned, which lets the row pass the common check
             // in the loop.
             EXPECT_EQ(t->GetInfoVB(accumulator().get()), HRESULT(0x800A0006));
             return S_OK;
         },
         {}},
        {"GetInfoVB on Nothing", [&](_Tarryholde* t) {
             // 0x5B is 91, Object variable not set.
             EXPECT_EQ(t->GetInfoVB(nullptr), HRESULT(0x800A005B));
             return S_OK;
         },
         {}},
    };
    // The rows share one machine and its list of boxes keeps growing, so each row looks only at
    // those added since the row before.
    size_t seen = 0;
    for (const Row& row : rows) {
        auto receiver = create<_Tarryholde>(CLSID_Tarryholde);
        EXPECT_EQ(row.call(receiver.get()), S_OK) << row.name;
        std::vector<Box> all = boxes(machine_.dir());
        std::vector<std::string> shown;
        for (size_t i = seen; i < all.size(); ++i) {
            shown.push_back(all[i].text);
            EXPECT_EQ(all[i].title, "Tarryhold") << row.name;
        }
        seen = all.size();
        EXPECT_EQ(shown, row.boxes) << row.name;
    }
}

// An INumberClass whose Sum fails: the average is shown, the sum is not, and the call fails with it.
class FailingSum final : public Object<INumberClass> {
public:
    // The late-bound methods all refuse, so the test passes only if the receiver calls Average and
    // Sum directly through the interface.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT AddNumber(double) override { return S_OK; }
    HRESULT Average(double* a) override {
        *a = 2;
        return S_OK;
    }
    // Leaves the output unwritten, so a receiver that ignored the result would show a sum nobody
    // supplied.
    HRESULT Sum(double*) override { return E_UNEXPECTED; }
};

TEST_F(PersistenceTest, ReceiverStopsAtTheFirstFailingCall) {
    auto receiver = create<_Tarryholde>(CLSID_Tarryholde);
    auto failing = ComPtr<FailingSum>::adopt(makeObject<FailingSum>());
    // The error must arrive unchanged, not turned into a general failure code.
    EXPECT_EQ(receiver->GetInfoCplus(failing.get()), E_UNEXPECTED);
    EXPECT_EQ(boxTexts(machine_.dir()), std::vector<std::string>{"C++ Info: The average of the numbers is: 2"});
}

}  // namespace
