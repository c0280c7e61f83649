// The compensator called directly, as the CRM calls it, on account files of the test's: what each phase
// does to the file, what it answers, and the boxes it shows.
#include "Redressa.h"
#include "crm_topic.h"
#include "forms/errors.h"
#include "forms/variant.h"

using namespace crm_topic;
using trellis::ComPtr;
using trellis::forms::Variant;

namespace {

// Each test drives the compensator in the test's own process, with no transaction around it. A
// test writes an account file, packs a record of command, account number, balance and file path
// into a VARIANT, and hands it to one of the phases. It then compares the file, the forget flag
// and the boxes with what it expects. Boxes come from the desktop journal, so the journal's length
// has to be noted before the call. The text here is the box for run-time error 91, shown when a
// looked-for element is not there.
const std::string kNotSet = "XMLWorker, AbortRecordVariant error: " + trellis::forms::errorDescription(91).utf8();

// Registers the library on the test's machine before each test and creates the compensator on
// first use. A test that wants an instance without earlier state resets compensator_, and the next
// call to compensator() makes a new one.
class CompensatorTest : public CrmTopicTest {
protected:
    void SetUp() override {
        // The base comes first: it initializes COM, which CoCreateInstance needs later.
        CrmTopicTest::SetUp();
        ChildResult r = trellis::testing::runChild(
            {trellis::testing::binPath("regsvr"), trellis::testing::stagePath("Chapter9/CRMComponent/Redressa.dll")},
            machine_.dir(), "regsvr");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    void TearDown() override {
        // The interface has to be released while COM is still initialized. The base's TearDown
        // calls CoUninitialize, and the member's own destructor would run only after that.
        compensator_.reset();
        CrmTopicTest::TearDown();
    }

    ICrmCompensatorVariants* compensator() {
        if (!compensator_) {
            // EXPECT rather than ASSERT, because a fatal assertion can stand only in a function
            // returning void. After a failed creation the caller gets null.
            EXPECT_EQ(CoCreateInstance(CLSID_XMLCompensatorVB, nullptr, CLSCTX_INPROC_SERVER, IID_ICrmCompensatorVariants,
                                       compensator_.putVoid()),
                      S_OK);
        }
        return compensator_.get();
    }

    // The record as the CRM hands it over: a VARIANT holding an array of the values.
    static VARIANT record(const std::vector<Variant>& values) {
        // The upper bound is inclusive: four values give an array from 0 to 3.
        Variant a = Variant::array(trellis::forms::vbVariant, 0, int32_t(values.size()) - 1);
        for (size_t i = 0; i < values.size(); ++i) a(int32_t(i)) = values[i];
        VARIANT v;
        VariantInit(&v);
        a.toVARIANT(&v);
        return v;
    }
    // The well-formed record. Order and types both matter: a 16-bit command, a 32-bit account
    // number, a double and the path, so record(1, 7, 50) fills positions 0 to 3. The caller owns
    // the result and frees it with VariantClear.
    VARIANT record(int16_t command, int32_t account, double balance) {
        return record({Variant(command), Variant(account), Variant(balance), Variant(accountPath())});
    }

    ComPtr<ICrmCompensatorVariants> compensator_;
};

// One row of the abort table; the account number in the record is 7 in each of them. Command 1
// undoes an add by removing the account, 2 undoes a removal by putting it back, and 3 undoes a
// change by restoring the recorded balance.
struct AbortCase {
    const char* name;
    std::string before;  // empty: no file
    int16_t command;
    double balance;
    std::string after;  // empty: the file as it was
    // The expected answer, which does not follow from the boxes: a change whose account is gone
    // shows an error and still answers true, while an add whose account is gone shows nothing and
    // answers false.
    bool forget;
    std::vector<std::string> boxes;
};

TEST_F(CompensatorTest, AbortUndoesEachRecord) {
    // Account 7 stands in the middle, so that taking it out shows whether its neighbours keep
    // their order.
    const std::string three = accountFile({{"1", "100"}, {"7", "50"}, {"3", "5"}});
    const std::string one = accountFile({{"1", "100"}});
    const std::string none = accountFile({});
    const AbortCase cases[] = {
        {"add: the first account of the number goes, the others keep their order", three, 1, 50,
         accountFile({{"1", "100"}, {"3", "5"}}), true, {}},
        {"add: two of the number, the first goes",
         accountFile({{"7", "1"}, {"2", "2"}, {"7", "3"}}), 1, 1, accountFile({{"2", "2"}, {"7", "3"}}), true, {}},
        {"add: the account is no longer there", one, 1, 50, "", false, {}},
        {"add: no account at all", none, 1, 50, "", false, {kNotSet}},
        {"add: numbers match by text only", accountFile({{"007", "20"}}), 1, 20, "", false, {}},
        {"remove: put back at the end with its balance", one, 2, 50, accountFile({{"1", "100"}, {"7", "50"}}), true, {}},
        {"remove: into an empty root", none, 2, 50, accountFile({{"7", "50"}}), true, {}},
        {"remove: already back", accountFile({{"7", "20"}}), 2, 50, "", true, {}},
        {"remove: 007 is not 7", accountFile({{"007", "20"}}), 2, 50, accountFile({{"007", "20"}, {"7", "50"}}), true,
         {}},
        {"change: the balance from before, whatever the file shows", accountFile({{"1", "100"}, {"7", "99"}}), 3, 10,
         accountFile({{"1", "100"}, {"7", "10"}}), true, {}},
        {"change: a fraction", accountFile({{"7", "10"}}), 3, 12.5, accountFile({{"7", "12.5"}}), true, {}},
        {"change: the account is gone", one, 3, 10, "", true, {kNotSet}},
        {"change: no account at all", none, 3, 10, "", false, {kNotSet}},
        {"another command", three, 4, 10, "", true, {}},
        {"add: no file", "", 1, 50, "", false, {kNotSet}},
        {"remove: no file", "", 2, 50, "", false, {kNotSet}},
        {"add: a file that begins with a declaration shows no accounts",
         "<?xml version=\"1.0\"?>\n" + accountFile({{"7", "50"}}), 1, 50, "", false, {kNotSet}},
    };
    for (const AbortCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one path; without this, a row that starts with no file would find the
        // previous row's.
        fs::remove(accountPath());
        if (!c.before.empty()) writeAccounts(c.before);
        size_t from = journalLength();
        // A new instance for each row, so that nothing kept from the last abort can affect this
        // one.
        compensator_.reset();
        ASSERT_EQ(compensator()->BeginAbortVariants(VARIANT_FALSE), S_OK);
        VARIANT r = record(c.command, 7, c.balance);
        // Neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a flag the call left unwritten fails
        // the comparison below.
        VARIANT_BOOL forget = 2;
        EXPECT_EQ(compensator()->AbortRecordVariants(&r, &forget), S_OK);
        VariantClear(&r);
        EXPECT_EQ(compensator()->EndAbortVariants(), S_OK);
        EXPECT_EQ(forget, c.forget ? VARIANT_TRUE : VARIANT_FALSE);
        // A failed undo must not create the file either.
        if (c.before.empty())
            EXPECT_FALSE(fs::exists(accountPath()));
        else
            EXPECT_EQ(accounts(), c.after.empty() ? c.before : c.after);
        EXPECT_EQ(boxesSince(from), c.boxes);
    }
}

// Positions count from 0 in a 16-bit integer. With 32,767 accounts the last position is 32,766 and
// the step past it still fits. With 32,768 the last is 32,767, and the next step overflows with
// run-time error 6.
TEST_F(CompensatorTest, AccountPositionsAreBasicIntegers) {
    struct Case {
        int32_t accounts;
        bool overflow;  // a walk past position 32,767 that finds nothing
    };
    for (const Case& c : {Case{32767, false}, Case{32768, true}, Case{32769, true}}) {
        SCOPED_TRACE(c.accounts);
        // No account has the number 7, so the search cannot stop early and walks the whole list.
        std::vector<Account> many(size_t(c.accounts), Account{"1", "1"});
        writeAccounts(accountFile(many));
        size_t from = journalLength();
        compensator_.reset();
        VARIANT r = record(1, 7, 1);
        VARIANT_BOOL forget = VARIANT_TRUE;
        EXPECT_EQ(compensator()->AbortRecordVariants(&r, &forget), S_OK);
        VariantClear(&r);
        EXPECT_EQ(forget, VARIANT_FALSE);
        std::vector<std::string> boxes;
        if (c.overflow)
            boxes.push_back("XMLWorker, AbortRecordVariant error: " + trellis::forms::errorDescription(6).utf8());
        EXPECT_EQ(boxesSince(from), boxes);
    }
}

// An add undone on an empty root is a simple way to get an error box; the test looks at the box's
// title and buttons, not its text.
TEST_F(CompensatorTest, TheErrorBoxHasTheComponentsTitle) {
    writeAccounts(accountFile({}));
    size_t from = journalLength();
    VARIANT r = record(1, 7, 1);
    VARIANT_BOOL forget = VARIANT_TRUE;
    EXPECT_EQ(compensator()->AbortRecordVariants(&r, &forget), S_OK);
    VariantClear(&r);
    auto records = journal::read(journalFile(), from);
    // Wraps the records with an empty run result, since no program was run, to use the box
    // helpers.
    Shown s{{{}, records}};
    ASSERT_NE(s.firstBox(), nullptr);
    EXPECT_EQ(s.firstBox()->get("title"), "Redressa");
    EXPECT_EQ(s.firstBox()->get("buttons"), "OK");
}

TEST_F(CompensatorTest, PrepareAndCommitLeaveTheFileAndForgetNothing) {
    // The balance differs from the 10 in the records, so undoing or repeating any of the three
    // commands would show in the file.
    const std::string file = accountFile({{"7", "12.5"}});
    writeAccounts(file);
    ICrmCompensatorVariants* c = compensator();
    EXPECT_EQ(c->SetLogControlVariants(nullptr), S_OK);
    EXPECT_EQ(c->BeginPrepareVariants(), S_OK);
    for (int16_t command : {1, 2, 3}) {
        VARIANT r = record(command, 7, 10);
        // Starts as true, so the false expected below has to be written by the call.
        VARIANT_BOOL forget = VARIANT_TRUE;
        EXPECT_EQ(c->PrepareRecordVariants(&r, &forget), S_OK);
        EXPECT_EQ(forget, VARIANT_FALSE);
        VariantClear(&r);
    }
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(c->EndPrepareVariants(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // VARIANT_FALSE tells the compensator that this commit is not part of a recovery.
    EXPECT_EQ(c->BeginCommitVariants(VARIANT_FALSE), S_OK);
    for (int16_t command : {1, 2, 3}) {
        VARIANT r = record(command, 7, 10);
        VARIANT_BOOL forget = VARIANT_TRUE;
        EXPECT_EQ(c->CommitRecordVariants(&r, &forget), S_OK);
        EXPECT_EQ(forget, VARIANT_FALSE);
        VariantClear(&r);
    }
    EXPECT_EQ(c->EndCommitVariants(), S_OK);
    EXPECT_EQ(accounts(), file);
}

TEST_F(CompensatorTest, ARecordOfAnotherShapeFailsTheCallAndTouchesNothing) {
    const std::string file = accountFile({{"7", "50"}});
    struct Case {
        const char* name;
        // A function rather than a value, so that each row builds its own VARIANT, which the loop
        // then clears.
        std::function<VARIANT()> make;
    };
    auto path = Variant(accountPath());
    const Case cases[] = {
        {"not an array", [] { VARIANT v; VariantInit(&v); v.vt = VT_I4; v.lVal = 1; return v; }},
        {"empty", [] { VARIANT v; VariantInit(&v); return v; }},
        {"three values", [&] { return record({Variant(int16_t(1)), Variant(7), Variant(1.0)}); }},
        {"an account that is no number",
         [&] { return record({Variant(int16_t(1)), Variant("seven"), Variant(1.0), path}); }},
        {"a command out of range", [&] { return record({Variant(70000), Variant(7), Variant(1.0), path}); }},
        {"two dimensions", [] {
             // Two dimensions of two elements, both from 0. The type tag below is that of a good
             // record, so only the number of dimensions can give it away.
             SAFEARRAYBOUND b[2] = {{2, 0}, {2, 0}};
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_ARRAY | VT_VARIANT;
             v.parray = SafeArrayCreate(VT_VARIANT, 2, b);
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAccounts(file);
        size_t from = journalLength();
        VARIANT r = c.make();
        // A refused call must leave the caller's flag as it was, so 2 has to survive.
        VARIANT_BOOL forget = 2;
        EXPECT_TRUE(FAILED(compensator()->AbortRecordVariants(&r, &forget)));
        EXPECT_EQ(forget, 2);
        EXPECT_TRUE(FAILED(compensator()->PrepareRecordVariants(&r, &forget)));
        EXPECT_TRUE(FAILED(compensator()->CommitRecordVariants(&r, &forget)));
        VariantClear(&r);
        EXPECT_EQ(accounts(), file);
        EXPECT_TRUE(boxesSince(from).empty());
    }
}

TEST_F(CompensatorTest, ARecordByReferenceReadsTheSame) {
    writeAccounts(accountFile({{"7", "50"}}));
    VARIANT inner = record(1, 7, 50);
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_ARRAY | VT_VARIANT | VT_BYREF;
    // The outer VARIANT only borrows the array. The inner one stays its owner, must outlive the
    // call, and is the only one cleared at the end.
    r.pparray = &inner.parray;
    VARIANT_BOOL forget = VARIANT_FALSE;
    EXPECT_EQ(compensator()->AbortRecordVariants(&r, &forget), S_OK);
    EXPECT_EQ(forget, VARIANT_TRUE);
    EXPECT_EQ(accounts(), accountFile({}));
    VariantClear(&inner);
}

// COM's identity rule: whichever interface one starts from, asking for IUnknown must give the same
// pointer. The worker's interface belongs to another class and is refused.
TEST_F(CompensatorTest, AnsweredInterfaces) {
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(compensator()->QueryInterface(IID_IUnknown, unknown.putVoid()), S_OK);
    for (const IID& iid : {IID_IDispatch, IID__XMLCompensatorVB, IID_ICrmCompensatorVariants, IID_ISupportErrorInfo}) {
        ComPtr<IUnknown> other;
        EXPECT_EQ(unknown->QueryInterface(iid, other.putVoid()), S_OK);
        ComPtr<IUnknown> identity;
        ASSERT_EQ(other->QueryInterface(IID_IUnknown, identity.putVoid()), S_OK);
        EXPECT_EQ(identity.get(), unknown.get());
    }
    ComPtr<IUnknown> none;
    EXPECT_EQ(unknown->QueryInterface(IID__XMLWorkerVB, none.putVoid()), E_NOINTERFACE);
}

}  // namespace
