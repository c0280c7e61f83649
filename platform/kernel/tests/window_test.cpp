// Windows: classes, creation and destruction, procedures and text, and the machine-wide table that
// other processes read (message-only window enumeration, owners that die, vanishing windows).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "kernel/module.h"
#include "messaging_fixture.h"

// Creates windows through the fixture and checks them from two sides: the messages their
// procedures receive, and what a lister sees by walking the machine-wide table. The log window
// classes record each message in windowLog, whose answer hook lets a test choose the result of a
// message. The log is shared with window procedures that may run on other threads, hence its
// mutex. The table is the SQLite file windows.db in the fixture's machine directory, which some
// tests damage or edit directly. A spawned child process supplies windows that this process does
// not own, and killing it shows how its entries go away.
extern char** environ;

namespace trellis::testing {
namespace {

using KernelWindows = MessagingTest;

// The message-only windows of the machine, walked one FindWindowEx after the other as a lister does.
std::vector<HWND> messageOnlyWindows() {
    std::vector<HWND> found;
    // Each call passes the window found before as the one to continue after. Null starts the walk,
    // and a null result ends it.
    for (HWND h = FindWindowExA(HWND_MESSAGE, nullptr, nullptr, nullptr); h; h = FindWindowExA(HWND_MESSAGE, h, nullptr, nullptr))
        found.push_back(h);
    return found;
}

TEST_F(KernelWindows, ClassesAreRegisteredOnceByNameWithoutCase) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.lpszClassName = u"Trellis.Case.Class";
    ATOM atom = RegisterClassW(&cls);
    ASSERT_NE(atom, 0);
    WNDCLASSA again{};
    again.lpfnWndProc = DefWindowProcA;
    again.lpszClassName = "TRELLIS.CASE.CLASS";
    EXPECT_EQ(RegisterClassA(&again), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));

    // A class atom stands in for the class name by being passed as a small integer in the pointer
    // argument.
    HWND byAtom = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(uintptr_t(atom)), u"x", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(byAtom, nullptr);
    char name[64];
    // The name comes back in the spelling used at registration, 18 characters long, although
    // lookups ignore case.
    EXPECT_EQ(GetClassNameA(byAtom, name, 64), 18);
    EXPECT_STREQ(name, "Trellis.Case.Class");
    EXPECT_EQ(FindWindowExA(HWND_MESSAGE, nullptr, "trellis.case.CLASS", nullptr), byAtom);
    // A class with a live window cannot be unregistered, so the window has to be destroyed before
    // the second attempt, which succeeds under yet another spelling.
    EXPECT_FALSE(UnregisterClassW(u"Trellis.Case.Class", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_HAS_WINDOWS));
    DestroyWindow(byAtom);
    EXPECT_TRUE(UnregisterClassA("trellis.case.class", nullptr));
    EXPECT_EQ(CreateWindowExA(0, "Trellis.Case.Class", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST_F(KernelWindows, CreationAndDestructionMessages) {
    registerLogClasses();
    int param = 0;
    HWND parent = CreateWindowExW(0, u"TrellisTestLog", u"parent", 0, 1, 2, 3, 4, nullptr, nullptr, nullptr, &param);
    ASSERT_NE(parent, nullptr);
    {
        std::lock_guard lock(windowLog().mutex);
        // The log must hold exactly these two messages once creation returns: anything further
        // sent to the procedure during creation would fail the test.
        ASSERT_EQ(windowLog().entries.size(), 2u);
        EXPECT_EQ(windowLog().entries[0].message, UINT(WM_NCCREATE));
        EXPECT_EQ(windowLog().entries[1].message, UINT(WM_CREATE));
    }
    // For a WS_CHILD window the menu argument carries the child id, which is read back through
    // GWLP_ID.
    HWND child = CreateWindowExW(0, u"TrellisTestLog", u"child", WS_CHILD, 0, 0, 0, 0, parent, reinterpret_cast<HMENU>(7), nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(GetWindowLongPtrW(child, GWLP_ID), 7);
    EXPECT_EQ(GetWindowLongPtrW(child, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(parent));
    EXPECT_EQ(FindWindowExW(parent, nullptr, nullptr, u"child"), child);
    // A null parent searches the top-level windows, and the class name matches without regard to
    // case.
    EXPECT_EQ(FindWindowExW(nullptr, nullptr, u"trellistestlog", u"parent"), parent);
    EXPECT_EQ(FindWindowW(u"TrellisTestLog", u"parent"), parent);
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, u"parent"), nullptr);  // not message-only

    // Dropping the creation messages leaves only those of the destruction in the log.
    windowLog().clear();
    EXPECT_TRUE(DestroyWindow(parent));
    std::vector<std::pair<HWND, UINT>> order;
    for (auto& e : windowLog().entries) order.push_back({e.hwnd, e.message});
    // The parent hears WM_DESTROY before its child, but its WM_NCDESTROY comes last, after the
    // child is completely gone. Code that cleans up in WM_NCDESTROY can rely on that order.
    EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{
                         {parent, WM_DESTROY}, {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}}));
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(DestroyWindow(parent));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(KernelWindows, CreateStructAndFailedCreation) {
    registerLogClasses();
    std::u16string seenName, seenClass;
    LPVOID seenParam = nullptr;
    int param = 0;
    {
        std::lock_guard lock(windowLog().mutex);
        // Returning nullopt leaves a message to the procedure's usual handling; a value becomes
        // the message's result. The strings are copied into the test's own objects so that they
        // can be checked after creation has returned.
        windowLog().answer = [&](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
            if (m != WM_CREATE) return std::nullopt;
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
            seenName = cs->lpszName, seenClass = cs->lpszClass, seenParam = cs->lpCreateParams;
            // A result of -1 from WM_CREATE makes CreateWindowEx destroy the window and return
            // null.
            return cs->x == 99 ? -1 : 0;  // x 99: refuse
        };
    }
    HWND ok = CreateWindowExA(0, "TrellisTestLog", "Grüße", 0, 1, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, &param);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(seenName, u"Grüße");  // an A caller, a W class: converted
    EXPECT_EQ(seenClass, u"TrellisTestLog");
    EXPECT_EQ(seenParam, &param);
    HWND refused = CreateWindowExW(0, u"TrellisTestLog", u"no", 0, 99, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    EXPECT_EQ(refused, nullptr);
    // The refused window must leave no trace in the table, so the walk finds only the first one.
    EXPECT_EQ(messageOnlyWindows(), std::vector<HWND>{ok});
    // A child style without a parent and a child style with a parent that does not exist are both
    // refused, but with different errors.
    EXPECT_EQ(CreateWindowExW(0, u"TrellisTestLog", u"", WS_CHILD, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TLW_WITH_WSCHILD));
    EXPECT_EQ(CreateWindowExW(0, u"TrellisTestLog", u"", WS_CHILD, 0, 0, 0, 0, reinterpret_cast<HWND>(uintptr_t(0x7FFFFFF0)),
                              nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    DestroyWindow(ok);
}

TEST_F(KernelWindows, TextInBothFormsAndCutBuffers) {
    HWND w = makeWindow(u"Grüße aus Köln");  // 14 characters, 17 bytes of UTF-8
    HWND a = nullptr;
    {
        registerLogClasses();
        a = CreateWindowExA(0, "TrellisTestLogA", "Grüße aus Köln", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    ASSERT_NE(a, nullptr);
    // One window belongs to a W class and the other to an A class, and both must give the same
    // answers through both forms of the calls.
    for (HWND h : {w, a}) {
        // The W length counts characters, the A length bytes: ü, ß and ö take two bytes each in
        // UTF-8, so 14 becomes 17.
        EXPECT_EQ(GetWindowTextLengthW(h), 14);
        EXPECT_EQ(GetWindowTextLengthA(h), 17);
        // Each row: buffer size (characters of the form), what is copied.
        struct RowA {
            int size;
            const char* text;
        } rowsA[] = {{100, "Grüße aus Köln"}, {4, "Gr"}, {5, "Grü"}, {1, ""}};
        for (const RowA& row : rowsA) {
            char buffer[100];
            // Filling the buffer with blanks shows that the terminating zero was written by the
            // call.
            std::memset(buffer, ' ', sizeof buffer);
            EXPECT_EQ(GetWindowTextA(h, buffer, row.size), int(std::strlen(row.text))) << row.size;
            EXPECT_STREQ(buffer, row.text) << row.size;
        }
        struct RowW {
            int size;
            const char16_t* text;
        } rowsW[] = {{100, u"Grüße aus Köln"}, {4, u"Grü"}, {1, u""}};
        // Here the size counts UTF-16 units, so a buffer of 4 holds "Grü" and the zero, where the
        // A form needs 5 bytes.
        for (const RowW& row : rowsW) {
            char16_t buffer[100];
            std::fill(std::begin(buffer), std::end(buffer), u' ');
            EXPECT_EQ(GetWindowTextW(h, buffer, row.size), int(std::u16string(row.text).size())) << row.size;
            EXPECT_EQ(std::u16string(buffer), row.text) << row.size;
        }
    }
    EXPECT_TRUE(SetWindowTextA(w, "neu"));
    char16_t buffer[16];
    EXPECT_EQ(GetWindowTextW(w, buffer, 16), 3);
    EXPECT_EQ(std::u16string(buffer), u"neu");
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, u"neu"), w);  // the table has it too
    // Unlike class names, window texts are matched with regard to case.
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, u"Neu"), nullptr);
    DestroyWindow(w);
    DestroyWindow(a);
}

TEST_F(KernelWindows, LongValuesAndSubclassing) {
    HWND w = makeWindow();
    EXPECT_EQ(SetWindowLongPtrW(w, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 1234);
    // Offset 8 is the last that fits a pointer-sized value, filling bytes 8 to 15 of the 16.
    EXPECT_EQ(SetWindowLongPtrW(w, 8, 0x1122334455667788), 0);  // the class has 16 extra bytes
    EXPECT_EQ(GetWindowLongPtrW(w, 8), 0x1122334455667788);
    // Zero is also a valid stored value, so only the last error tells a failure apart, and it has
    // to be cleared first.
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(w, 9), 0);  // 9..16 is past the end
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_INDEX));
    // The 32-bit read at offset 12 gets the upper half of the value stored at 8, since the low
    // half comes first in memory.
    EXPECT_EQ(GetWindowLongW(w, 12), 0x11223344);

    // A lambda that becomes a WNDPROC cannot capture, so the previous procedure has to live in
    // static storage. It must be set before the new procedure is installed.
    static WNDPROC previous;
    previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(w, GWLP_WNDPROC));
    EXPECT_EQ(previous, &logProcW);
    WNDPROC sub = [](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER) return 77;
        return CallWindowProcW(previous, h, m, wp, lp);
    };
    EXPECT_EQ(SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub)), reinterpret_cast<LONG_PTR>(previous));
    EXPECT_EQ(SendMessageW(w, WM_USER, 0, 0), 77);
    // The subclass answers only WM_USER; this message goes on to the previous procedure, and the
    // log entry checked next shows that it arrived there.
    EXPECT_EQ(SendMessageW(w, WM_USER + 1, 0, 0), 0);
    EXPECT_EQ(windowLog().messages(w).back(), UINT(WM_USER + 1));
    DestroyWindow(w);
    // A destroyed window's handle gives 0 and an error, not the 1234 stored earlier.
    EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(KernelWindows, EditMessagesAreDeliveredAsSent) {
    HWND box = makeWindow(u"", nullptr, 0);
    {
        std::lock_guard lock(windowLog().mutex);
        // The hook's TRUE must come back as the result of SendMessageA, which shows that the
        // answer reaches the sender.
        windowLog().answer = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (m == EM_LINESCROLL) return TRUE;
            return std::nullopt;
        };
    }
    EXPECT_EQ(SendMessageA(box, EM_LINESCROLL, 0, 5), TRUE);
    {
        std::lock_guard lock(windowLog().mutex);
        const Logged& last = windowLog().entries.back();
        // The number is written out to pin the value that a window procedure sees, independent of
        // the constant's definition.
        EXPECT_EQ(last.message, UINT(0x00B6));
        EXPECT_EQ(last.wParam, 0u);
        EXPECT_EQ(last.lParam, 5);
    }
    DestroyWindow(box);
}

TEST_F(KernelWindows, CloseDestroysThroughDefWindowProc) {
    HWND w = makeWindow();
    // The answer hook is not set in this test, so WM_CLOSE gets its default handling, which
    // destroys the window.
    SendMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w));
}

TEST_F(KernelWindows, OnlyTheOwnerThreadDestroysAndTheThreadsEndDestroysItsWindows) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr), release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND theirs = nullptr;
    DWORD owner = 0;
    HANDLE t = startThread(
        [&] {
            // A window belongs to the thread that creates it, so it has to be made inside the
            // lambda.
            theirs = makeWindow(u"left behind");
            SetEvent(ready);
            WaitForSingleObject(release, kBound);
            return DWORD(0);
        },
        &owner);
    // This wait must come before theirs is read: the other thread writes the handle and then sets
    // the event.
    ASSERT_EQ(WaitForSingleObject(ready, kBound), DWORD(WAIT_OBJECT_0));
    EXPECT_FALSE(DestroyWindow(theirs));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(theirs, &pid), owner);
    EXPECT_EQ(pid, GetCurrentProcessId());
    // Ownership limits destruction, not visibility: the window shows up in a walk made from this
    // thread.
    EXPECT_EQ(messageOnlyWindows(), std::vector<HWND>{theirs});
    char text[32];
    EXPECT_EQ(GetWindowTextA(theirs, text, 32), 11);  // its owner does not pump: the text is read, not asked
    EXPECT_STREQ(text, "left behind");
    // The thread now returns without destroying its window. After the join the handle must be dead
    // and the walk empty.
    SetEvent(release);
    joinThread(t);
    EXPECT_FALSE(IsWindow(theirs));
    EXPECT_TRUE(messageOnlyWindows().empty());
    CloseHandle(ready);
    CloseHandle(release);
}

// A walk goes on past a window that vanished between two calls, and a text query of a
// vanished window gives an empty text, not the buffer's old contents.
TEST_F(KernelWindows, VanishingWindowsNeitherCutTheWalkNorLeaveGarbage) {
    HWND a = makeWindow(u"a"), b = makeWindow(u"b"), c = makeWindow(u"c"), d = makeWindow(u"d");
    EXPECT_EQ(messageOnlyWindows(), (std::vector<HWND>{a, b, c, d}));
    HWND current = FindWindowExA(HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_EQ(current, a);
    DestroyWindow(a);  // the current window goes
    // The handle passed in is already destroyed, yet the search has to continue from its position
    // and reach b, neither starting over nor ending.
    current = FindWindowExA(HWND_MESSAGE, current, nullptr, nullptr);
    EXPECT_EQ(current, b);
    // This time the walk stands on b while its successor goes away, so the next step must land on
    // d.
    DestroyWindow(c);  // the next one goes
    current = FindWindowExA(HWND_MESSAGE, current, nullptr, nullptr);
    EXPECT_EQ(current, d);
    DestroyWindow(b);
    DestroyWindow(d);
    // A vanished window that was the last one gives null: there is nothing after it.
    EXPECT_EQ(FindWindowExA(HWND_MESSAGE, d, nullptr, nullptr), nullptr);

    char text[100], cls[100];
    std::memset(text, ' ', sizeof text);
    std::memset(cls, ' ', sizeof cls);
    EXPECT_EQ(GetWindowTextA(b, text, 100), 0);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(GetClassNameA(b, cls, 100), 0);
    EXPECT_EQ(cls[0], 0);
    EXPECT_EQ(GetWindowTextLengthA(b), 0);
    // The 99 must be replaced by 0, so that a caller who ignores the return value does not keep a
    // stale process id.
    DWORD pid = 99;
    EXPECT_EQ(GetWindowThreadProcessId(b, &pid), 0u);
    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(GetWindowTextA(reinterpret_cast<HWND>(uintptr_t(0xFFFFFFFD)), text, 100), 0);  // HWND_MESSAGE itself
}

TEST_F(KernelWindows, HandlesThroughA32BitValueAreTheSameWindow) {
    HWND w = makeWindow(u"narrow");
    // Only the low 32 bits survive here, and the way back through intptr_t extends the sign. The
    // handle must still name the same window after that.
    int32_t asLong = int32_t(uintptr_t(w));  // what a Basic Long keeps
    HWND back = reinterpret_cast<HWND>(intptr_t(asLong));
    EXPECT_TRUE(IsWindow(back));
    char text[16];
    EXPECT_EQ(GetWindowTextA(back, text, 16), 6);
    // HWND_MESSAGE is -3 in pointer width. Zero-extended from 32 bits it is 0xFFFFFFFD, a
    // different 64-bit value that must still be taken as the message-only parent.
    HWND messageParent = reinterpret_cast<HWND>(uintptr_t(uint32_t(-3)));  // -3 zero-extended
    EXPECT_EQ(FindWindowExA(messageParent, nullptr, nullptr, nullptr), w);
    DestroyWindow(w);
}

TEST_F(KernelWindows, EnumWindowsListsTopLevelWindows) {
    // A null parent makes a top-level window; the default is a message-only one, which EnumWindows
    // must leave out.
    HWND top1 = makeWindow(u"1", nullptr), top2 = makeWindow(u"2", nullptr), message = makeWindow(u"m");
    std::vector<HWND> seen;
    auto collect = [](HWND h, LPARAM l) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
        return TRUE;
    };
    EXPECT_TRUE(EnumWindows(collect, reinterpret_cast<LPARAM>(&seen)));
    EXPECT_EQ(seen, (std::vector<HWND>{top1, top2}));
    seen.clear();
    // A callback that returns FALSE stops the enumeration after the first window, and EnumWindows
    // passes that FALSE on.
    EXPECT_FALSE(EnumWindows([](HWND h, LPARAM l) -> BOOL { reinterpret_cast<std::vector<HWND>*>(l)->push_back(h); return FALSE; },
                             reinterpret_cast<LPARAM>(&seen)));
    EXPECT_EQ(seen.size(), 1u);
    for (HWND h : {top1, top2, message}) DestroyWindow(h);
}

TEST_F(KernelWindows, UnusableTableFailsCreationAndFindsNothing) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the next call opens the table.
    std::ofstream(machine_.dir() + "/windows.db") << "not a database, just bytes\n";
    SetLastError(0);
    EXPECT_EQ(makeWindow(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANTWRITE));
    // Lookups treat the unreadable table as empty: they return null or FALSE.
    EXPECT_EQ(FindWindowExA(HWND_MESSAGE, nullptr, nullptr, nullptr), nullptr);
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(uintptr_t(0x10000))));
}

// A row left by a process whose pid now belongs to another process (here: this one, under another start
// time) is no window, and is removed when seen.
TEST_F(KernelWindows, RowOfAReusedPidIsNoWindow) {
    HWND w = makeWindow(u"real");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((machine_.dir() + "/windows.db").c_str(), &db), SQLITE_OK);
    // The row carries this process's pid but a start time of 1, and the pair of both identifies an
    // owner. Its parent of -3 would place it among the message-only windows if it were accepted.
    std::string insert = "INSERT INTO windows (parent, pid, started, tid, class, text) VALUES (-3, " +
                         std::to_string(getpid()) + ", 1, 1, 'Ghost', 'ghost')";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The row id of the table is the window handle, so the inserted row can be addressed as a
    // window.
    HWND ghost = reinterpret_cast<HWND>(uintptr_t(sqlite3_last_insert_rowid(db)));
    EXPECT_FALSE(IsWindow(ghost));
    EXPECT_EQ(messageOnlyWindows(), std::vector<HWND>{w});
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM windows", -1, &count, nullptr);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // One row is left, that of the real window: the checks above did not just skip the ghost, they
    // deleted its row.
    EXPECT_EQ(sqlite3_column_int(count, 0), 1);
    sqlite3_finalize(count);
    sqlite3_close(db);
    DestroyWindow(w);
}

// Another process's message-only window: found with its class, text, process and thread, read without
// messaging its owner, and gone once the owner is killed.
class WindowOwner {
public:
    WindowOwner(const char* cls, const char* text) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, so whatever it prints can
        // be read through line().
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const char* argv[] = {KERNEL_WINDOW_OWNER, cls, text, nullptr};
        // After a failed spawn pid_ is set to 0, so kill() does nothing and the test's check of
        // pid() reports the failure.
        if (posix_spawn(&pid_, KERNEL_WINDOW_OWNER, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its copy of the write end; otherwise the pipe would stay open
        // after the child's death and a read would never see its end.
        close(fds[1]);
        out_ = fds[0];
    }
    ~WindowOwner() {
        kill();
        if (out_ >= 0) close(out_);
    }
    // The child's first line, waiting at most kBound ms.
    std::string line() {
        std::string text;
        pollfd p{out_, POLLIN, 0};
        // Reading one byte at a time stops exactly at the newline and leaves later output in the
        // pipe.
        char c;
        while (poll(&p, 1, int(kBound)) == 1 && read(out_, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    void kill() {
        // The guard makes repeated calls harmless, such as the destructor's after an explicit
        // kill. It also matters because signalling pid 0 would hit the caller's whole process
        // group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status;
        // Waiting reaps the child, so its pid does not linger as a zombie when the test looks for
        // its windows.
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    int out_ = -1;
};

TEST_F(KernelWindows, AnotherProcessesWindowIsListedUntilItsOwnerDies) {
    HWND mine = makeWindow(u"mine");
    WindowOwner child("TrellisProbeClass", "Probe text");
    ASSERT_GT(child.pid(), 0);
    unsigned long handle = 0, tid = 0;
    // The child prints its window handle and thread id in decimal. Having read them, the test
    // knows that the window exists, so the checks below do not race with its creation.
    ASSERT_EQ(std::sscanf(child.line().c_str(), "%lu %lu", &handle, &tid), 2);
    HWND theirs = reinterpret_cast<HWND>(uintptr_t(handle));

    EXPECT_EQ(messageOnlyWindows(), (std::vector<HWND>{mine, theirs}));
    EXPECT_EQ(FindWindowExA(HWND_MESSAGE, nullptr, "trellisprobeclass", nullptr), theirs);
    EXPECT_EQ(FindWindowExA(HWND_MESSAGE, nullptr, nullptr, "Probe text"), theirs);
    char cls[100], text[100];
    EXPECT_EQ(GetClassNameA(theirs, cls, 100), 17);
    EXPECT_STREQ(cls, "TrellisProbeClass");
    EXPECT_EQ(GetWindowTextA(theirs, text, 100), 10);
    EXPECT_STREQ(text, "Probe text");
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(theirs, &pid), DWORD(tid));
    EXPECT_EQ(pid, DWORD(child.pid()));
    EXPECT_TRUE(IsWindow(theirs));
    // Reading another process's window works, but messages to it, changes of its text and access
    // to its long values are all refused.
    EXPECT_EQ(SendMessageA(theirs, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(PostMessageA(theirs, WM_USER, 0, 0));
    EXPECT_FALSE(SetWindowTextA(theirs, "no"));
    EXPECT_EQ(GetWindowLongPtrA(theirs, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // SIGKILL gives the owner no chance to remove its row, so the window can only disappear
    // because the lookups notice that its owner is dead.
    child.kill();
    EXPECT_EQ(messageOnlyWindows(), std::vector<HWND>{mine});
    EXPECT_FALSE(IsWindow(theirs));
    std::memset(text, ' ', sizeof text);
    EXPECT_EQ(GetWindowTextA(theirs, text, 100), 0);
    EXPECT_EQ(text[0], 0);
    DestroyWindow(mine);
}

}  // namespace
}  // namespace trellis::testing
