// The self-contained programs of topic 2, run as the staged programs on a fresh machine: Duetica,
// Feignor and Overlune byte for byte against their golden files; Slotwise, whose words are addresses,
// against a template of its lines and the relations between the words that must hold.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "machine_fixture.h"

using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string golden(const std::string& name) { return readFile(std::string(FUNDAMENTALS_GOLDEN_DIR) + "/" + name); }

// Shows blanks and line breaks, so that a difference in either can be seen in a failure message.
std::string visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n\n";
        else if (c == ' ') out += "\xc2\xb7";  // a middle dot for each blank
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

ChildResult runStaged(const std::string& name) {
    std::string program = stagePath("Chapter2/" + name + "/" + name);
    return runChild(program, {}, stagePath("Chapter2/" + name));
}

struct GoldenCase {
    const char* program;
    const char* goldenFile;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.program; }

class GoldenOutput : public trellis::testing::MachineTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenOutput, MatchesByteForByte) {
    const GoldenCase& c = GetParam();
    ChildResult r = runStaged(c.program);
    ASSERT_FALSE(r.timedOut) << c.program;
    std::string expected = golden(c.goldenFile);
    EXPECT_EQ(r.out, expected) << c.program << " wrote:\n" << visible(r.out) << "\nexpected:\n" << visible(expected);
    EXPECT_EQ(r.exitCode, 0) << c.program << " stderr: " << r.err;
    EXPECT_EQ(r.err, "") << c.program;
}

INSTANTIATE_TEST_SUITE_P(Fundamentals, GoldenOutput,
                         ::testing::Values(GoldenCase{"Duetica", "Duetica.txt"}, GoldenCase{"Feignor", "Feignor.txt"},
                                           GoldenCase{"Overlune", "Overlune.txt"}),
                         [](const auto& info) { return std::string(info.param.program); });

// ---- Slotwise

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Matches the output line by line against the template, where "{word}" stands for an unsigned decimal
// number (no sign, no leading zero); returns the numbers in the order they appear.
std::vector<unsigned long long> matchTemplate(const std::string& output, const std::string& tmpl) {
    std::vector<unsigned long long> words;
    std::vector<std::string> got = splitLines(output), want = splitLines(tmpl);
    EXPECT_EQ(got.size(), want.size()) << "lines of output:\n" << visible(output);
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        const std::string& line = got[i];
        const std::string& pattern = want[i];
        auto hole = pattern.find("{word}");
        if (hole == std::string::npos) {
            EXPECT_EQ(line, pattern) << "line " << i + 1;
            continue;
        }
        std::string before = pattern.substr(0, hole), after = pattern.substr(hole + 6);
        bool framed = line.size() > before.size() + after.size() && line.compare(0, before.size(), before) == 0 &&
                      line.compare(line.size() - after.size(), after.size(), after) == 0;
        EXPECT_TRUE(framed) << "line " << i + 1 << ": \"" << visible(line) << "\" does not fit \"" << visible(pattern)
                            << "\"";
        if (!framed) continue;
        std::string digits = line.substr(before.size(), line.size() - before.size() - after.size());
        bool number = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                      (digits == "0" || digits[0] != '0') && digits.size() <= 20;
        EXPECT_TRUE(number) << "line " << i + 1 << ": \"" << digits << "\" is not an unsigned decimal word";
        if (number) words.push_back(std::stoull(digits));
    }
    // Every line ends with a line break, the last one too.
    EXPECT_TRUE(!output.empty() && output.back() == '\n');
    return words;
}

class Slotwise : public trellis::testing::MachineTest {};

// Indexes of the words in the output, in the order of the program's steps.
enum : size_t {
    kCalcObjectWord = 0,      // step 6
    kCalcTable = 1,           // step 8
    kCalcEntries = 2,         // steps 9-9d: 2..6
    kTallyonFirstWord = 7,    // step 17
    kTallyonSecondWord = 8,   // step 18
    kTallyonCalcTable = 9,    // step 20
    kTallyonCalcEntries = 10, // step 21: 10..14
    kFinancialEntries = 15,   // step 25: 15..19
    kWordCount = 20,
};

TEST_F(Slotwise, PrintsItsLinesAndTheRelationsOfTheWords) {
    ChildResult r = runStaged("Slotwise");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<unsigned long long> w = matchTemplate(r.out, golden("Slotwise.template"));
    ASSERT_EQ(w.size(), kWordCount);

    for (size_t i = 0; i < kWordCount; ++i) EXPECT_NE(w[i], 0u) << "word " << i;
    // The object's word is the address of its table.
    EXPECT_EQ(w[kCalcObjectWord], w[kCalcTable]);
    EXPECT_EQ(w[kTallyonFirstWord], w[kTallyonCalcTable]);
    // Two tables of Tallyon, and Calc's is neither.
    EXPECT_NE(w[kTallyonFirstWord], w[kTallyonSecondWord]);
    EXPECT_NE(w[kCalcTable], w[kTallyonCalcTable]);
    EXPECT_NE(w[kCalcTable], w[kTallyonSecondWord]);

    auto entries = [&](size_t first) { return std::vector<unsigned long long>(w.begin() + first, w.begin() + first + 5); };
    auto distinct = [](const std::vector<unsigned long long>& v) { return std::set<unsigned long long>(v.begin(), v.end()).size(); };
    // Five different operations in each table.
    EXPECT_EQ(distinct(entries(kCalcEntries)), 5u);
    EXPECT_EQ(distinct(entries(kTallyonCalcEntries)), 5u);
    EXPECT_EQ(distinct(entries(kFinancialEntries)), 5u);
    // Calc's operations are not Tallyon's.
    for (unsigned long long c : entries(kCalcEntries))
        for (unsigned long long t : entries(kTallyonCalcEntries)) EXPECT_NE(c, t);
    // Entries 1-3 of the IFinancial table lead to the same operations as those of the ICalc table, through
    // a pointer adjustment: they are other addresses (the thunks), none equal to an ICalc entry.
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 5; ++j)
            EXPECT_NE(w[kFinancialEntries + i], w[kTallyonCalcEntries + j]) << "IFinancial entry " << i + 1
                                                                             << " vs ICalc entry " << j + 1;
}

// The proof lines name the class whose table was read (step 12 names Tallyon in its text but reaches
// Calc's operation), and the IFinancial table's fourth entry reaches Tallyon's Mortgage.
TEST_F(Slotwise, DirectCallsReachTheOperationsOfTheTableTheyCameFrom) {
    ChildResult r = runStaged("Slotwise");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Calling Tallyon's AddRef: Calc: AddRef.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Calling Tallyon's Subtract: Calc: Subtract.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Calling Tallyon's release: Tallyon: Release.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Calling Tallyon's Mortagage: Tallyon: Mortgage.\n"), std::string::npos);
}

}  // namespace
