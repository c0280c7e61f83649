// Files: CreateFile's dispositions and errors, reading and writing through handles, and the protection
// table answering for the thread's effective identity.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "child_process.h"
#include "security/file.h"
#include "base/text.h"
#include "security_fixture.h"

namespace trellis::security::testing {
namespace {

class FileTest : public SecurityTest {
protected:
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // contents are on disk before the path is returned.
    std::string file(const std::string& name, const std::string& contents = "data") {
        std::string path = machine_.dir() + "/" + name;
        std::ofstream(path) << contents;
        return path;
    }
    // 0 when the file opens for reading, else the error.
    static DWORD openForReading(const std::string& path) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        // The error is taken at once, before another call on this thread can replace it.
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(h);
        return 0;
    }
};

TEST_F(FileTest, DispositionsAndErrors) {
    std::string existing = file("existing", "old contents");
    std::string missing = machine_.dir() + "/missing";
    // Truncating needs write access, which is why TRUNCATE_EXISTING with GENERIC_READ alone counts
    // as an invalid parameter. A directory opens only with FILE_FLAG_BACKUP_SEMANTICS.
    struct Case {
        std::string path;
        DWORD access, disposition, flags;
        DWORD error;       // of CreateFile; ERROR_ALREADY_EXISTS and 0 are successes
        // Kept apart from the error because ERROR_ALREADY_EXISTS comes with a valid handle.
        bool opened;
    } cases[] = {
        {existing, GENERIC_READ, OPEN_EXISTING, 0, ERROR_SUCCESS, true},
        {missing, GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND, false},
        {machine_.dir() + "/no/such", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND, false},
        {existing + "/below", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND, false},
        {"", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND, false},
        {existing, GENERIC_WRITE, CREATE_NEW, 0, ERROR_FILE_EXISTS, false},
        {existing, GENERIC_READ, 9, 0, ERROR_INVALID_PARAMETER, false},
        {existing, GENERIC_READ, TRUNCATE_EXISTING, 0, ERROR_INVALID_PARAMETER, false},
        {machine_.dir(), GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED, false},
        {machine_.dir(), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_SUCCESS, true},
        {existing, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0, ERROR_ALREADY_EXISTS, true},
        {missing, GENERIC_WRITE, OPEN_ALWAYS, 0, ERROR_SUCCESS, true},
        {existing, GENERIC_WRITE, CREATE_ALWAYS, 0, ERROR_ALREADY_EXISTS, true},
    };
    // The rows share their files, so their order matters: "missing" must stay absent until the
    // OPEN_ALWAYS row creates it, and the CREATE_ALWAYS row, which empties "existing", comes last.
    for (const Case& c : cases) {
        // A marker value no row expects. A successful open must itself set the last error to 0; if
        // it left the old value alone, the ERROR_SUCCESS rows would see 12345.
        SetLastError(12345);
        HANDLE h = CreateFileA(c.path.c_str(), c.access, 0, nullptr, c.disposition, c.flags, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opened) << c.path << " disposition " << c.disposition;
        EXPECT_EQ(GetLastError(), c.error) << c.path << " disposition " << c.disposition;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    // The file held "old contents" when the table began, and no row writes any bytes, so the
    // emptiness comes from the disposition alone.
    EXPECT_EQ(trellis::testing::slurp(existing), "") << "CREATE_ALWAYS empties an existing file";
    struct stat st;
    EXPECT_EQ(stat(missing.c_str(), &st), 0) << "OPEN_ALWAYS made the file";
}

TEST_F(FileTest, ReadAndWriteThroughHandles) {
    std::string path = machine_.dir() + "/notes";
    // The wide entry point is used here and the narrow one for reading below, so both must arrive
    // at the same file.
    HANDLE w = CreateFileW(toUtf16(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(w, "hello", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    char buffer[16];
    EXPECT_FALSE(ReadFile(w, buffer, sizeof buffer, &n, nullptr)) << "opened for writing only";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(CloseHandle(w));

    HANDLE r = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "hello");
    // The first read asked for 16 bytes and got the 5 there were. Reading again at the end of the
    // file is a success with a count of 0, not an error, and callers must tell the end by the
    // count.
    ASSERT_TRUE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 0u) << "at the end";
    EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(CloseHandle(r));
    // The closed handle is used again on purpose. Nothing may open a handle between the close and
    // this read, or the old value could name a live object.
    EXPECT_FALSE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(FileTest, ProtectionAnswersForTheEffectiveIdentity) {
    add("bob", "pw");
    // alice is the only added user in Administrators; bob and carol get no group from the test, so
    // they pass only where an entry names them or Everyone, or where there is no entry.
    add("alice", "pw", {"Administrators"});
    add("carol", "pw");
    std::string open = file("open"), forBob = file("bob-only"), forAdmins = file("admins"), forAll = file("everyone");
    ASSERT_TRUE(protect(forBob, {"bob"}).ok());
    ASSERT_TRUE(protect(forAdmins, {"Administrators"}).ok());
    ASSERT_TRUE(protect(forAll, {"Everyone"}).ok());
    HANDLE bob = logon("bob", "pw"), alice = logon("alice", "pw"), carol = logon("carol", "pw");

    // The second row is the telling one: being an administrator does not get past an entry that
    // names only bob. The same holds for alice, while "open" has no entry and lets carol in.
    struct Case {
        const char* who;
        HANDLE token;  // null: the process's own identity (the interactive account, an administrator)
        std::string path;
        DWORD error;
    } cases[] = {
        {"self", nullptr, open, 0},
        {"self", nullptr, forBob, ERROR_ACCESS_DENIED},
        {"self", nullptr, forAdmins, 0},
        {"bob", bob, forBob, 0},
        {"bob", bob, forAdmins, ERROR_ACCESS_DENIED},
        {"bob", bob, forAll, 0},
        {"alice", alice, forBob, ERROR_ACCESS_DENIED},
        {"alice", alice, forAdmins, 0},
        {"carol", carol, forAdmins, ERROR_ACCESS_DENIED},
        {"carol", carol, open, 0},
    };
    for (const Case& c : cases) {
        // A null token skips the impersonation, so the row runs as the process itself.
        if (c.token) { ASSERT_TRUE(ImpersonateLoggedOnUser(c.token)); }
        EXPECT_EQ(openForReading(c.path), c.error) << c.who << " opening " << c.path;
        // Writing and creating are refused alike: the entry names who may open the file at all.
        HANDLE h = CreateFileA(c.path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        // OPEN_ALWAYS on a file that exists succeeds with ERROR_ALREADY_EXISTS, so the last error
        // counts only when the handle is invalid; a success is compared as 0.
        EXPECT_EQ(h == INVALID_HANDLE_VALUE ? GetLastError() : 0u, c.error) << c.who << " writing " << c.path;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // Without this the next row with a null token would still run as the previous user.
        RevertToSelf();
    }

    // Another spelling of the path, or a link to it, is the same file.
    std::string link = machine_.dir() + "/link";
    ASSERT_EQ(symlink(forBob.c_str(), link.c_str()), 0);
    EXPECT_EQ(openForReading(link), DWORD(ERROR_ACCESS_DENIED));
    // "sub" does not exist yet, so the path fails as it would in the file system: ".." is not
    // simply struck out of the text. Once the directory is made, the same detour reaches bob-only
    // and meets its entry.
    EXPECT_EQ(openForReading(machine_.dir() + "/./sub/../bob-only"), DWORD(ERROR_PATH_NOT_FOUND));
    mkdir((machine_.dir() + "/sub").c_str(), 0700);
    EXPECT_EQ(openForReading(machine_.dir() + "/sub/../bob-only"), DWORD(ERROR_ACCESS_DENIED));
    for (HANDLE h : {bob, alice, carol}) CloseHandle(h);
}

TEST_F(FileTest, ProtectionEntriesChangeAndOutliveTheirAccounts) {
    add("bob", "pw");
    std::string path = file("secret");
    HANDLE bob = logon("bob", "pw");
    // Opens the file as bob. The error is saved before the thread reverts, and the thread is back
    // to its own identity when the next check runs.
    auto asBob = [&] {
        ImpersonateLoggedOnUser(bob);
        DWORD e = openForReading(path);
        RevertToSelf();
        return e;
    };
    ASSERT_TRUE(protect(path, {"bob"}).ok());
    EXPECT_EQ(asBob(), 0u);
    EXPECT_EQ(openForReading(path), DWORD(ERROR_ACCESS_DENIED));

    // A list that names an unknown account changes nothing.
    EXPECT_EQ(protect(path, {interactiveName(), "nobody"}).hr(), HRESULT_FROM_WIN32(ERROR_NONE_MAPPED));
    // The refused list also named the interactive account. Had the valid half been stored, this
    // open would now succeed.
    EXPECT_EQ(openForReading(path), DWORD(ERROR_ACCESS_DENIED));
    // A new list replaces the old one.
    ASSERT_TRUE(protect(path, {interactiveName()}).ok());
    EXPECT_EQ(openForReading(path), 0u);
    // bob was allowed until now, so his refusal shows that lists are replaced and not merged.
    EXPECT_EQ(asBob(), DWORD(ERROR_ACCESS_DENIED));

    // The file stays closed when the one account that could open it goes.
    ASSERT_TRUE(protect(path, {"bob"}).ok());
    ASSERT_TRUE(removeUser("bob").ok());
    EXPECT_EQ(openForReading(path), DWORD(ERROR_ACCESS_DENIED));
    auto listed = listProtections();
    ASSERT_TRUE(listed.ok());
    // Removing bob takes him out of the entry but leaves the entry itself. An entry with nobody in
    // it shuts everyone out, whereas having no entry would open the file to all.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].allowed.empty());

    EXPECT_EQ(unprotect(path).hr(), S_OK);
    EXPECT_EQ(openForReading(path), 0u);
    // S_FALSE is a success code that tells the caller there was no entry left to remove.
    EXPECT_EQ(unprotect(path).hr(), S_FALSE);
    EXPECT_EQ(protect(machine_.dir() + "/missing", {"Everyone"}).hr(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // An empty list is rejected as an argument, although an entry can become empty through the
    // removal of an account, as above.
    EXPECT_EQ(protect(path, {}).hr(), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    CloseHandle(bob);
}

TEST_F(FileTest, AnIdentificationImpersonationOpensNothing) {
    std::string path = file("plain");
    // At this level a token may be asked who it is but may not be used to act, so even a file
    // without an entry is refused, and with an error of its own.
    ASSERT_TRUE(ImpersonateSelf(SecurityIdentification));
    EXPECT_EQ(openForReading(path), DWORD(ERROR_BAD_IMPERSONATION_LEVEL));
    // Drops the weaker token before the same open is tried at the higher level; the fixture's
    // TearDown drops the second one.
    RevertToSelf();
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    EXPECT_EQ(openForReading(path), 0u);
}

TEST_F(FileTest, AnUnreadableStoreProtectsEverything) {
    std::string path = file("plain");
    {
        // While this object lives, the store is looked for in its empty directory. The file itself
        // belongs to the outer machine and stays where it is.
        trellis::testing::ScopedMachine bare;
        EXPECT_EQ(checkFileAccess(path), DWORD(ERROR_SUCCESS)) << "no store: nothing is protected";
        struct stat st;
        EXPECT_NE(stat((bare.dir() + "/accounts.db").c_str(), &st), 0) << "and none is made for the question";
        // A store that exists but cannot be read must not be taken for one that is absent. With
        // 4096 bytes of "x" in its place, the open fails even though the file was never protected.
        std::ofstream(bare.dir() + "/accounts.db") << std::string(4096, 'x');
        EXPECT_EQ(openForReading(path), DWORD(ERROR_CANTREAD));
    }
    // The outer machine is in effect again, and the same file opens.
    EXPECT_EQ(openForReading(path), 0u);
}

}  // namespace
}  // namespace trellis::security::testing
