// Apartia, Ferrypoint and Strandel as child processes on a fresh machine. SyncCalc's test build records
// the process and thread of every Power call; the main thread's id is the process id.
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "machine_fixture.h"

using trellis::testing::binPath;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::slurp;
using trellis::testing::stagePath;

namespace {

// Splits on newlines and drops them. A final newline adds no empty element, so back() is the last
// line printed, while an empty line in the middle is kept: "a\n\nb\n" gives "a", "" and "b". Empty
// text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// One record of synccalc.trace: four numbers in this order, separated by white space.
struct Call {
    unsigned pid, tid;
    int base, exponent;
};

class ApartmentsTest : public trellis::testing::MachineTest {
protected:
    // The counter gives each child of a test its own name: run0, run1 and so on.
    ChildResult run(const std::vector<std::string>& argv) { return runChild(argv, machine_.dir(), "run" + std::to_string(n_++)); }
    // Returns void because ASSERT_EQ can only be used in a function that does.
    void registerServer(const std::string& staged) {
        ChildResult r = run({binPath("regsvr"), stagePath(staged)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // A record is kept only if all four numbers could be read, so reading ends at the end of the
    // file or at an incomplete record.
    std::vector<Call> calls() {
        std::vector<Call> out;
        std::istringstream in(slurp(machine_.dir() + "/synccalc.trace"));
        for (Call c; in >> c.pid >> c.tid >> c.base >> c.exponent;) out.push_back(c);
        return out;
    }
    int n_ = 0;
};

// Finds the first line equal to the given one as a whole. A missing line is recorded as a failure
// without ending the test, and the returned ls.size() is larger than every real index, so it can
// still be compared but must not be used to index.
size_t indexOf(const std::vector<std::string>& ls, const std::string& line) {
    for (size_t i = 0; i < ls.size(); ++i)
        if (ls[i] == line) return i;
    ADD_FAILURE() << "missing line: " << line;
    return ls.size();
}

// Looks for the five powers of base as one thread prints them. With "Main Thread: " and 2, r runs
// through 2, 4, 8, 16, 32 and the lines sought go from "Main Thread: 2^1=2" to "Main Thread:
// 2^5=32". Only their presence is checked, not their order, since two threads print at once.
void expectResults(const std::vector<std::string>& ls, const std::string& who, int base) {
    int r = 1;
    for (int i = 1; i <= 5; ++i) {
        r *= base;
        indexOf(ls, who + std::to_string(base) + "^" + std::to_string(i) + "=" + std::to_string(r));
    }
}

// Both programs must print the same results. The sta flag changes only what is expected of the
// thread each call ran on and of the order of the output.
TEST_F(ApartmentsTest, ApartiaBothModes) {
    registerServer("Outside/SyncCalcTrace/SyncCalc.dll");
    struct Row {
        const char* program;
        const char* title;
        bool sta;
    } rows[] = {{"Chapter4/Apartia/Apartia", "Syncronization MTA demo ", false},
                {"Tests/ApartiaSTA/Apartia", "Syncronization STA demo ", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program);
        // Both rows use the same trace file, so it is removed first; the ten calls counted below
        // must be this program's alone.
        std::remove((machine_.dir() + "/synccalc.trace").c_str());
        ChildResult r = run({stagePath(row.program)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> ls = lines(r.out);
        ASSERT_GE(ls.size(), 3u);
        EXPECT_EQ(ls[0], row.title);
        EXPECT_EQ(ls[1], "------------------------");
        EXPECT_EQ(ls[2], "");
        expectResults(ls, "Main Thread: ", 2);
        expectResults(ls, "Second Thread: ", 3);
        EXPECT_EQ(ls.back(), "MainThread: Done ");
        indexOf(ls, "SecondThread: Finished, signal to Thread 1 we are done.");

        std::vector<Call> cs = calls();
        // Five calls with base 2 from the main thread and five with base 3 from the second.
        ASSERT_EQ(cs.size(), 10u);
        for (const Call& c : cs) {
            // A thread id equal to the process id means the main thread. Base 2 is called there in
            // both modes. Base 3 is called from the second thread: in the STA program the call is
            // carried over to the main thread, in the MTA program it must not be.
            if (c.base == 2 || row.sta) {
                EXPECT_EQ(c.tid, c.pid) << "the call " << c.base << "^" << c.exponent << " ran off the main thread";
            } else {
                EXPECT_NE(c.tid, c.pid) << "the call " << c.base << "^" << c.exponent << " ran on the main thread";
            }
        }
        if (row.sta) {
            // The proxy's calls wait for the main thread's loop, which starts after its own five calls.
            size_t lastMain = indexOf(ls, "Main Thread: 2^5=32");
            for (size_t i = 0; i < ls.size(); ++i)
                if (ls[i].rfind("Second Thread: 3^", 0) == 0) {
                    EXPECT_GT(i, lastMain) << ls[i];
                }
        }
    }
}

// Nothing is registered here, so creation fails. The program still exits with 0, which leaves its
// output as the only sign, and it must stop before it announces a stream.
TEST_F(ApartmentsTest, ApartiaWithoutSyncCalc) {
    ChildResult r = run({stagePath("Chapter4/Apartia/Apartia")});
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> ls = lines(r.out);
    indexOf(ls, "MainThread: Could not create component, quitting");
    EXPECT_EQ(r.out.find("Stream ready"), std::string::npos);
}

// The three indexes prove the order: the main thread uses the object, then offers the stream, and
// only then does the second thread get its result. If one of the lines is missing, indexOf has
// already recorded that.
TEST_F(ApartmentsTest, FerrypointCallsThroughTheMainThread) {
    registerServer("Chapter1/Tallyon/Cpp/Tallyon.dll");
    ChildResult r = run({stagePath("Chapter4/Ferrypoint/Ferrypoint")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> ls = lines(r.out);
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(ls.front(), "Main Thread: Spawning second thread. ");
    size_t main = indexOf(ls, "Main Thread:  Using ICalc,  1+2 = 3");
    size_t ready = indexOf(ls, "MainThread: Stream ready for Thread 2.");
    size_t second = indexOf(ls, "Second Thread: Using ICalc, 3+4=7");
    EXPECT_LT(main, ready);
    EXPECT_LT(ready, second);
    // Only its presence is checked; its place among the other lines is left open.
    indexOf(ls, "Second Thread: Successfully obtained interface pointer from stream.");
    EXPECT_EQ(ls.back(), "MainThread: Done, cleaning up");
}

TEST_F(ApartmentsTest, FerrypointWithoutTallyon) {
    ChildResult r = run({stagePath("Chapter4/Ferrypoint/Ferrypoint")});
    EXPECT_EQ(r.exitCode, 0);
    indexOf(lines(r.out), "MainThread: Could not create component, quitting");
}

// Group 1 is the role, 2 the counter and 3 the thread id. The space before the comma belongs to
// the message, as in the strings given to pieces() below.
const std::regex kLine(R"(I am the (primary|worker) thread ,i=(\d+) and my thread id is (\d+))");

TEST_F(ApartmentsTest, StrandelWithTheLockPrintsTwoBlocks) {
    ChildResult r = run({stagePath("Tests/StrandelLocked/Strandel")});
    ASSERT_EQ(r.exitCode, 0);
    std::vector<std::string> ls = lines(r.out);
    ASSERT_EQ(ls.size(), 200u);
    std::map<std::string, std::string> tidOf;
    for (size_t block = 0; block < 2; ++block) {
        std::smatch first;
        ASSERT_TRUE(std::regex_match(ls[block * 100], first, kLine)) << ls[block * 100];
        for (int i = 0; i < 100; ++i) {
            std::smatch m;
            const std::string& l = ls[block * 100 + i];
            ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
            EXPECT_EQ(m[1], first[1]) << l;
            EXPECT_EQ(m[2], std::to_string(i)) << l;
            EXPECT_EQ(m[3], first[3]) << l;
        }
        tidOf[first[1]] = first[3];
    }
    // Two blocks of the same role would share one key and leave a single entry.
    ASSERT_EQ(tidOf.size(), 2u);
    EXPECT_NE(tidOf["primary"], tidOf["worker"]);
}

// The pieces one thread writes: every output operation of PrintMessages.
std::vector<std::string> pieces(const std::string& msg, const std::string& tid) {
    // Six pieces for each of the 100 values of i, so 600 in all. They have to match the program's
    // separate output operations exactly, because output may switch threads between any two of
    // them.
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i)
        for (std::string p : {msg, std::string(",i="), std::to_string(i), std::string(" and my thread id is "), tid, std::string("\n")})
            out.push_back(p);
    return out;
}

// Whether text is the two piece sequences interleaved, each in its own order.
bool interleaves(const std::string& text, const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // ta[i] is the length of the first i pieces of a, and tb likewise for b. Pieces "ab" and "c"
    // give 0, 2, 3.
    std::vector<size_t> ta(a.size() + 1), tb(b.size() + 1);
    for (size_t i = 0; i < a.size(); ++i) ta[i + 1] = ta[i] + a[i].size();
    for (size_t j = 0; j < b.size(); ++j) tb[j + 1] = tb[j] + b[j].size();
    // Besides rejecting lost or extra text, this keeps every offset computed below within text;
    // compare() throws for a start beyond the end.
    if (ta.back() + tb.back() != text.size()) return false;
    // reach[i][j] says that the first i pieces of a and the first j of b can together form the
    // first ta[i] + tb[j] characters.
    std::vector<std::vector<char>> reach(a.size() + 1, std::vector<char>(b.size() + 1, 0));
    reach[0][0] = 1;
    // Both sequences contain equal pieces, such as ",i=", so at one position either may fit and a
    // wrong choice may fail only later. The table follows both choices. Steps lead only to i + 1
    // or j + 1, so a cell is final by the time the loops come to it.
    for (size_t i = 0; i <= a.size(); ++i)
        for (size_t j = 0; j <= b.size(); ++j) {
            if (!reach[i][j]) continue;
            size_t at = ta[i] + tb[j];
            if (i < a.size() && text.compare(at, a[i].size(), a[i]) == 0) reach[i + 1][j] = 1;
            if (j < b.size() && text.compare(at, b[j].size(), b[j]) == 0) reach[i][j + 1] = 1;
        }
    return reach[a.size()][b.size()];
}

// Where the thread ids come from matters here: they are taken from the output itself, because
// mixed lines cannot be parsed one by one.
TEST_F(ApartmentsTest, StrandelWithoutTheLockKeepsEachThreadsOrder) {
    ChildResult r = run({stagePath("Chapter4/Strandel/Strandel")});
    ASSERT_EQ(r.exitCode, 0);
    // The two thread ids: the numbers that most often end a line.
    std::map<std::string, int> enders;
    // Mixing can put two ids side by side before a newline, which reads as one long number that is
    // no thread's id. Such strays are counted too, which is why the candidates are ranked by
    // frequency.
    const std::regex ender(R"(is (\d+)\n)");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), ender); it != std::sregex_iterator(); ++it)
        ++enders[(*it)[1]];
    // The count comes first in the pair so that sorting goes by it; sorting through reverse
    // iterators puts the largest first.
    std::vector<std::pair<int, std::string>> ranked;
    for (const auto& [tid, n] : enders) ranked.push_back({n, tid});
    std::sort(ranked.rbegin(), ranked.rend());
    ASSERT_GE(ranked.size(), 2u) << r.out;
    // The ranking does not tell which id is the primary thread's, so both assignments are tried
    // and one must fit.
    const std::string& x = ranked[0].second;
    const std::string& y = ranked[1].second;
    // Lines may mix, but every output operation comes out whole and each thread's in its own order.
    bool ok = interleaves(r.out, pieces("I am the primary thread ", x), pieces("I am the worker thread ", y)) ||
              interleaves(r.out, pieces("I am the primary thread ", y), pieces("I am the worker thread ", x));
    EXPECT_TRUE(ok) << r.out;
}

}  // namespace
