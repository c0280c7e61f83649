// Numerelle's NumberClass, registered with regsvr on a fresh machine: its arithmetic in single precision,
// the 10000-number limit, the 40008-byte stream in both directions (also into streams that end early or
// refuse bytes), its interface map and its names through IDispatch.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "Numerelle.h"
#include "com/com.h"
#include "com/persist.h"
#include "queued_support.h"
#include "registry/registry.h"

using namespace trellis;
using namespace trellis::testing;

namespace {

// 10000 slots of 4 bytes, then the count at offset 40000 and the sum at 40004, 4 bytes each: 40000
// + 4 + 4 = 40008.
constexpr size_t kStreamSize = 40008;

// memcpy reads the value without alignment or aliasing trouble. The caller must leave at least 4
// bytes after the offset, since nothing is checked here.
float floatAt(const std::vector<uint8_t>& bytes, size_t offset) {
    float f;
    std::memcpy(&f, bytes.data() + offset, 4);
    return f;
}
int32_t intAt(const std::vector<uint8_t>& bytes, size_t offset) {
    int32_t i;
    std::memcpy(&i, bytes.data() + offset, 4);
    return i;
}

// Registration comes first because CoCreateInstance finds the class through the registry. Tests
// hold their objects in local ComPtr variables, which release them at the end of the test body,
// before TearDown closes COM.
class NumerelleTest : public MachineTest {
protected:
    void SetUp() override {
        ChildResult r = regsvr(machine_.dir(), kNumerelle);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override { CoUninitialize(); }

    ComPtr<INumberClass> make() {
        ComPtr<INumberClass> p;
        EXPECT_EQ(CoCreateInstance(CLSID_NumberClass, nullptr, CLSCTX_INPROC_SERVER, IID_INumberClass, p.putVoid()), S_OK);
        return p;
    }
    // Adds 1 to n in order, so the exact sum is n(n+1)/2: filled(3) holds 1, 2, 3 with sum 6.
    ComPtr<INumberClass> filled(int n) {
        auto p = make();
        for (int i = 1; i <= n; ++i) EXPECT_EQ(p->AddNumber(i), S_OK) << i;
        return p;
    }
    // The saved bytes hold slots, count and sum, so comparing two results compares the whole
    // stored state of two objects, or of one object at two moments.
    static std::vector<uint8_t> saved(INumberClass* p) {
        auto stream = makeStream();
        EXPECT_EQ(ComPtr<INumberClass>(p).as<IPersistStream>()->Save(stream.get(), TRUE), S_OK);
        return stream->bytes_;
    }
    static double average(INumberClass* p) {
        // Starts at a value that no test expects, so a method that returns S_OK without writing
        // its result is noticed.
        double a = -1;
        EXPECT_EQ(p->Average(&a), S_OK);
        return a;
    }
    static double sum(INumberClass* p) {
        double s = -1;
        EXPECT_EQ(p->Sum(&s), S_OK);
        return s;
    }
};

TEST_F(NumerelleTest, RegistersBothProgIdsAndThreadingModelBoth) {
    const std::string clsid = "HKCR\\CLSID\\{1AECBF3D-66BA-473F-8B67-7216E1BE237D}";
    struct Row {
        std::string key, name, value;
    } rows[] = {
        {"HKCR\\Numerelle.NumberClass.1", "", "NumberClass Class"},
        {"HKCR\\Numerelle.NumberClass.1\\CLSID", "", "{1AECBF3D-66BA-473F-8B67-7216E1BE237D}"},
        {"HKCR\\Numerelle.NumberClass", "", "NumberClass Class"},
        {clsid, "", "NumberClass Class"},
        {clsid + "\\ProgID", "", "Numerelle.NumberClass.1"},
        {clsid + "\\VersionIndependentProgID", "", "Numerelle.NumberClass"},
        {clsid + "\\InprocServer32", "ThreadingModel", "both"},
    };
    for (const Row& row : rows) {
        // An empty name asks for the key's default value.
        auto value = registry::getValue(row.key, row.name);
        ASSERT_TRUE(value.has_value()) << row.key;
        EXPECT_EQ(*value, row.value) << row.key;
    }
}

TEST_F(NumerelleTest, SumsAndAveragesInSinglePrecision) {
    struct Row {
        int n;
        double average, sum;
    } rows[] = {
        {5, 3, 15},
        {500, 250.5, 125250},
        {5792, 16776528.0 / 5792, 16776528},  // the last exact total below 2^24
        {5793, 16782320.0 / 5793, 16782320},  // 16782321 is not a single
        {10000, 5000.2896, 50002896},
    };
    // Singles hold every whole number up to 2^24 = 16777216. The sum of 1 to 5793 is 16782321;
    // above 2^24 only even numbers fit, and the tie goes to 16782320. Such roundings add up, so
    // 10000 numbers give 50002896 instead of 50005000. The averages are that rounded sum divided
    // in double precision.
    for (const Row& row : rows) {
        auto p = filled(row.n);
        EXPECT_EQ(sum(p.get()), row.sum) << row.n;
        EXPECT_DOUBLE_EQ(average(p.get()), row.average) << row.n;
    }
}

TEST_F(NumerelleTest, NewObjectAndTheLimitOfTenThousand) {
    auto empty = make();
    EXPECT_EQ(sum(empty.get()), 0);
    // No numbers give zero divided by zero, which is reported as NaN with S_OK and not as an
    // error.
    EXPECT_TRUE(std::isnan(average(empty.get())));
    auto persist = empty.as<IPersistStream>();
    // S_OK from IsDirty means that there are changes to save, even on an object that was just
    // made.
    EXPECT_EQ(persist->IsDirty(), S_OK);
    ULARGE_INTEGER size{};
    EXPECT_EQ(persist->GetSizeMax(&size), S_OK);
    EXPECT_EQ(size.QuadPart, 40008u);

    auto full = filled(10000);
    std::vector<uint8_t> before = saved(full.get());
    EXPECT_EQ(intAt(before, 40000), 10000);
    EXPECT_EQ(full->AddNumber(1), E_OUTOFMEMORY);
    EXPECT_EQ(full->AddNumber(1), E_OUTOFMEMORY);
    // A refused number must change neither the slots, the count nor the sum, however often it is
    // tried.
    EXPECT_EQ(saved(full.get()), before);
}

TEST_F(NumerelleTest, StreamLayoutAndRoundTrip) {
    EXPECT_EQ(saved(make().get()), std::vector<uint8_t>(kStreamSize, 0));

    auto p = filled(3);
    auto stream = makeStream();
    ASSERT_EQ(p.as<IPersistStream>()->Save(stream.get(), FALSE), S_OK);
    const std::vector<uint8_t>& bytes = stream->bytes_;
    ASSERT_EQ(bytes.size(), kStreamSize);
    EXPECT_EQ(floatAt(bytes, 0), 1.0f);
    EXPECT_EQ(floatAt(bytes, 4), 2.0f);
    EXPECT_EQ(floatAt(bytes, 8), 3.0f);
    // The unused slots are written too, as zeros, so the stream has the same size for any count.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 40000), std::vector<uint8_t>(40000 - 12, 0));
    EXPECT_EQ(intAt(bytes, 40000), 3);
    EXPECT_EQ(floatAt(bytes, 40004), 6.0f);
    // One request of 4 bytes per field.
    EXPECT_EQ(stream->writes_, std::vector<ULONG>(10002, 4));

    auto copy = make();
    auto reader = makeStream(bytes);
    ASSERT_EQ(copy.as<IPersistStream>()->Load(reader.get()), S_OK);
    EXPECT_EQ(reader->reads_, std::vector<ULONG>(10002, 4));
    EXPECT_EQ(average(copy.get()), 2);
    EXPECT_EQ(sum(copy.get()), 6);
    EXPECT_EQ(saved(copy.get()), bytes);
    for (auto* object : {p.get(), copy.get()}) {
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(ComPtr<INumberClass>(object).as<IPersistStream>()->GetClassID(&clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_NumberClass);
    }
    // The restored object goes on from the restored state.
    EXPECT_EQ(copy->AddNumber(4), S_OK);
    // The loaded sum 6 plus 4. A Load that restored the slots but not the sum would give 4 here.
    EXPECT_EQ(sum(copy.get()), 10);
}

TEST_F(NumerelleTest, StreamThatEndsEarlyOrRefusesBytes) {
    // 40004 bytes: every slot and the count come from the stream, the sum stays.
    std::vector<uint8_t> source = saved(filled(7).get());
    auto target = filled(2);  // sum 3
    auto shortStream = makeStream(std::vector<uint8_t>(source.begin(), source.begin() + 40004));
    EXPECT_EQ(target.as<IPersistStream>()->Load(shortStream.get()), E_FAIL);
    std::vector<uint8_t> now = saved(target.get());
    EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + 40004),
              std::vector<uint8_t>(source.begin(), source.begin() + 40004));
    // The source's sum is 28 (1 to 7), but the stream ended before it, so the target keeps its own
    // 3. A failed Load is not undone: fields already read stay replaced.
    EXPECT_EQ(floatAt(now, 40004), 3.0f);

    struct Cut {
        size_t bytes;
        HRESULT hr;
    } cuts[] = {{0, E_FAIL}, {3, E_FAIL}, {40000, E_FAIL}, {40007, E_FAIL}, {40008, S_OK}};
    for (const Cut& cut : cuts) {
        auto s = makeStream(std::vector<uint8_t>(source.begin(), source.begin() + cut.bytes));
        EXPECT_EQ(make().as<IPersistStream>()->Load(s.get()), cut.hr) << cut.bytes;
    }

    // A stream that takes only 40000 bytes: the slots are written, then the save fails.
    auto full = makeStream({}, 40000);
    EXPECT_EQ(filled(3).as<IPersistStream>()->Save(full.get(), TRUE), STG_E_CANTSAVE);
    EXPECT_EQ(full->bytes_.size(), 40000u);
    EXPECT_EQ(floatAt(full->bytes_, 8), 3.0f);
}

TEST_F(NumerelleTest, LoadedCountOutsideTheSlotsTakesNoNumber) {
    // Load accepts any count, so AddNumber has to guard the index: -1 would point before the first
    // slot, and 10000 is the first index past the last one.
    for (int32_t count : {-1, -100000, 10000, 10001, 0x7FFFFFFF}) {
        std::vector<uint8_t> bytes(kStreamSize, 0);
        std::memcpy(bytes.data() + 40000, &count, 4);
        auto p = make();
        auto s = makeStream(bytes);
        ASSERT_EQ(p.as<IPersistStream>()->Load(s.get()), S_OK) << count;
        EXPECT_EQ(p->AddNumber(5), E_OUTOFMEMORY) << count;
        // The odd count is saved back as it was loaded; neither Load nor the refused AddNumber
        // corrects it.
        EXPECT_EQ(saved(p.get()), bytes) << count;
    }
}

TEST_F(NumerelleTest, InterfaceMapErrorInfoAndNames) {
    auto p = make();
    struct Row {
        const char* name;
        IID iid;
        HRESULT hr;
    } rows[] = {
        {"IUnknown", IID_IUnknown, S_OK},       {"IDispatch", IID_IDispatch, S_OK},
        {"INumberClass", IID_INumberClass, S_OK}, {"ISupportErrorInfo", IID_ISupportErrorInfo, S_OK},
        {"IPersistStream", IID_IPersistStream, S_OK}, {"IPersist", IID_IPersist, E_NOINTERFACE},
        {"IPersistStreamInit", IID_IPersistStreamInit, E_NOINTERFACE},
    };
    for (const Row& row : rows) {
        ComPtr<IUnknown> q;
        // IPersistStream derives from IPersist, yet asking for IPersist fails: a base interface is
        // not found through the derived one, so a client must ask for IPersistStream by its own
        // identifier.
        EXPECT_EQ(p->QueryInterface(row.iid, q.putVoid()), row.hr) << row.name;
    }
    auto support = p.as<ISupportErrorInfo>();
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_INumberClass), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IPersistStream), S_FALSE);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

    struct Name {
        const char16_t* name;
        DISPID id;
    } names[] = {{u"AddNumber", 0x60020000}, {u"Average", 0x60020001}, {u"Sum", 0x60020002}};
    // The identifiers rise by one in the order of the methods. Invoke below uses the same numbers
    // directly, so a change in the order would break late-bound callers that stored them.
    for (const Name& n : names) {
        DISPID id = 0;
        LPOLESTR text = const_cast<LPOLESTR>(n.name);
        EXPECT_EQ(p->GetIDsOfNames(IID_NULL, &text, 1, 0, &id), S_OK);
        EXPECT_EQ(id, n.id);
    }
    // A late-bound AddNumber(4) and Sum.
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_R8;
    arg.dblVal = 4;
    // One positional argument and no named ones; the counts come after the two pointers.
    DISPPARAMS params{&arg, nullptr, 1, 0};
    EXPECT_EQ(p->Invoke(0x60020000, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Both flags are passed together, as late-bound clients do when they cannot tell a method call
    // from a property read.
    EXPECT_EQ(p->Invoke(0x60020002, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    // The object was new, so 4 can only come from the late-bound AddNumber above.
    EXPECT_EQ(result.dblVal, 4);
}

}  // namespace
