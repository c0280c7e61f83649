// Logging on, reading tokens, looking accounts up, impersonating and reverting, duplicating, and carrying
// a token as a credential.
#include <atomic>
#include <thread>

#include "kernel/sync.h"
#include "kernel/thread.h"
#include "security/names.h"
#include "base/text.h"
#include "security_fixture.h"

namespace trellis::security::testing {
namespace {

using TokenTest = SecurityTest;

// These tests drive the Win32 logon, token, lookup and impersonation calls against a small account
// store, and compare both results and last-error codes. A typical test adds accounts, logs one on
// to get a handle, and then asks who the token or the calling thread is. sidOfToken turns a handle
// into "DOMAIN\name" by reading the SID and looking it up. On failure it returns the error as
// text, so a failed comparison shows the cause. Impersonation belongs to the thread, so a test
// that reverts must do so before it expects the interactive name again.
std::string sidOfToken(HANDLE token) {
    alignas(8) BYTE buffer[200];
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return "error " + std::to_string(GetLastError());
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    char name[200], domain[200];
    DWORD cchName = sizeof name, cchDomain = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountSidA(nullptr, sid, name, &cchName, domain, &cchDomain, &use))
        return "lookup error " + std::to_string(GetLastError());
    return std::string(domain) + "\\" + name;
}

// bob and carol have different passwords, so the row that gives bob carol's password shows that a
// password opens only its own account. Account names match in any case ("BOB"), passwords do not
// ("Right"). An unknown user, a wrong password, a foreign domain, a group and the interactive
// account with an empty password all end in the same ERROR_LOGON_FAILURE, so the error does not
// tell which part was wrong.
TEST_F(TokenTest, LogonChecksTheAccountAndPassword) {
    add("bob", "right");
    add("carol", "other");
    std::string m = machine();
    // nullDomain separates a null domain pointer from a domain string. The rows that put the
    // machine into the user name, as "machine\bob" or "bob@machine", pass null.
    struct Case {
        std::string user, domain;
        bool nullDomain;
        std::string password;
        DWORD type, error;
    } cases[] = {
        {"bob", "", true, "right", LOGON32_LOGON_INTERACTIVE, ERROR_SUCCESS},
        {"BOB", ".", false, "right", LOGON32_LOGON_BATCH, ERROR_SUCCESS},
        {"bob", m, false, "right", LOGON32_LOGON_SERVICE, ERROR_SUCCESS},
        {m + "\\bob", "", true, "right", LOGON32_LOGON_INTERACTIVE, ERROR_SUCCESS},
        {"bob@" + m, "", true, "right", LOGON32_LOGON_NETWORK, ERROR_SUCCESS},
        {"bob", "", true, "wrong", LOGON32_LOGON_INTERACTIVE, ERROR_LOGON_FAILURE},
        {"bob", "", true, "Right", LOGON32_LOGON_INTERACTIVE, ERROR_LOGON_FAILURE},
        {"bob", "", true, "", LOGON32_LOGON_INTERACTIVE, ERROR_LOGON_FAILURE},
        {"bob", "", true, "other", LOGON32_LOGON_INTERACTIVE, ERROR_LOGON_FAILURE},
        {"nobody", "", true, "right", LOGON32_LOGON_INTERACTIVE, ERROR_LOGON_FAILURE},
        {"bob", "ELSEWHERE", false, "right", LOGON32_LOGON_INTERACTIVE, ERROR_LOGON_FAILURE},
        {"Administrators", "", true, "", LOGON32_LOGON_INTERACTIVE, ERROR_LOGON_FAILURE},
        {interactiveAccount()->name, "", true, "", LOGON32_LOGON_INTERACTIVE, ERROR_LOGON_FAILURE},
        {"bob", "", true, "right", 7, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        HANDLE token = nullptr;
        BOOL ok = LogonUserA(c.user.c_str(), c.nullDomain ? nullptr : c.domain.c_str(), c.password.c_str(), c.type,
                             LOGON32_PROVIDER_DEFAULT, &token);
        // Success is mapped to ERROR_SUCCESS, so one comparison serves both kinds of row.
        // GetLastError is read only after a failure and before another call can replace the code.
        EXPECT_EQ(ok ? DWORD(ERROR_SUCCESS) : GetLastError(), c.error) << c.user << " in '" << c.domain << "'";
        if (ok) {
            // Whatever spelling was used to log on, the token carries the stored account, so "BOB"
            // also gives "bob" here.
            EXPECT_EQ(sidOfToken(token), m + "\\bob") << c.user;
            CloseHandle(token);
        }
    }
    // The wide entry point takes UTF-16 text and must reach the same account and password as the
    // narrow one.
    HANDLE wide = nullptr;
    ASSERT_TRUE(LogonUserW(u"bob", nullptr, u"right", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &wide));
    CloseHandle(wide);
}

TEST_F(TokenTest, TokenInformationDescribesTheLogon) {
    add("alice", "pw", {"Administrators"});
    HANDLE token = logon("alice", "pw");

    DWORD size = 0;
    // A size query passes no buffer. It fails, but the needed size is written all the same.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // With 8-byte pointers this is 16 bytes for TOKEN_USER, 8 for the fixed part of the SID and 20
    // for its sub-authorities: 44 in all.
    EXPECT_EQ(size, sizeof(TOKEN_USER) + 8 + 4 * 5);  // S-1-5-21-a-b-c-rid: five sub-authorities

    // The assignment inside the constructor makes a one-byte vector and sets size to 1. The first
    // call therefore has a real buffer that is too short, and it replaces size with the length
    // used for the second call.
    std::vector<BYTE> groups(size = 1);
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, groups.data(), size, &size));
    groups.resize(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, groups.data(), size, &size));
    // The group entries hold pointers into this same vector, so it must not be resized or
    // destroyed while the list is read.
    auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
    std::vector<std::string> names;
    for (DWORD i = 0; i < list->GroupCount; ++i) {
        char name[100], domain[100];
        DWORD n = sizeof name, d = sizeof domain;
        SID_NAME_USE use;
        ASSERT_TRUE(LookupAccountSidA(nullptr, list->Groups[i].Sid, name, &n, domain, &d, &use));
        // Everyone has an empty domain, and the backslash is left out for it.
        names.push_back(std::string(domain) + (*domain ? "\\" : "") + name);
        EXPECT_TRUE(list->Groups[i].Attributes & SE_GROUP_ENABLED);
    }
    // The order is part of the check: Everyone, the account's groups from the store, the group of
    // the logon type, then Authenticated Users. Users appears although add was asked only for
    // Administrators.
    EXPECT_EQ(names, (std::vector<std::string>{"Everyone", "BUILTIN\\Administrators", "BUILTIN\\Users",
                                               "NT AUTHORITY\\INTERACTIVE", "NT AUTHORITY\\Authenticated Users"}));

    TOKEN_TYPE type{};
    ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof type, &size));
    EXPECT_EQ(type, TokenPrimary);
    SECURITY_IMPERSONATION_LEVEL level{};
    // A primary token has no impersonation level to report, so the class is refused as an invalid
    // parameter and level is not filled in.
    EXPECT_FALSE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // A network logon gives an impersonation token; its copy keeps the logon session.
    HANDLE network = logon("alice", "pw", LOGON32_LOGON_NETWORK);
    ASSERT_TRUE(GetTokenInformation(network, TokenImpersonationLevel, &level, sizeof level, &size));
    EXPECT_EQ(level, SecurityImpersonation);
    HANDLE copy = nullptr;
    // Going from SecurityImpersonation down to SecurityIdentification is allowed. The new handle
    // can be queried because DuplicateToken opens it with TOKEN_QUERY.
    ASSERT_TRUE(DuplicateToken(network, SecurityIdentification, &copy));
    TOKEN_STATISTICS original{}, copied{};
    ASSERT_TRUE(GetTokenInformation(network, TokenStatistics, &original, sizeof original, &size));
    ASSERT_TRUE(GetTokenInformation(copy, TokenStatistics, &copied, sizeof copied, &size));
    EXPECT_EQ(copied.AuthenticationId.LowPart, original.AuthenticationId.LowPart);
    EXPECT_EQ(copied.AuthenticationId.HighPart, original.AuthenticationId.HighPart);
    // The copy gets a token id of its own, while the two halves of the logon id above stay equal.
    // The first tells tokens apart, the second tells logon sessions apart.
    EXPECT_NE(copied.TokenId.LowPart, original.TokenId.LowPart);
    EXPECT_EQ(copied.ImpersonationLevel, SecurityIdentification);

    for (HANDLE h : {token, network, copy}) EXPECT_TRUE(CloseHandle(h));
    // Once closed, the handle finds no token, so the call fails before the information class
    // matters.
    EXPECT_FALSE(GetTokenInformation(token, TokenType, &type, sizeof type, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// Rights belong to the handle, not to the token: both handles here are opened on the process
// token, yet each permits only what it was asked for. Lack of a right gives ERROR_ACCESS_DENIED,
// and a handle of the wrong kind gives ERROR_INVALID_HANDLE.
TEST_F(TokenTest, HandlesAllowOnlyWhatTheyWereOpenedFor) {
    HANDLE queryOnly = nullptr, duplicateOnly = nullptr, copy = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly));
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &duplicateOnly));
    TOKEN_TYPE type{};
    DWORD size = 0;
    EXPECT_FALSE(GetTokenInformation(duplicateOnly, TokenType, &type, sizeof type, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DuplicateToken(queryOnly, SecurityImpersonation, &copy));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(ImpersonateLoggedOnUser(queryOnly));  // a primary token is copied: needs TOKEN_DUPLICATE
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // The source handle has no TOKEN_QUERY, but the copy does, because DuplicateToken chooses the
    // new handle's rights itself instead of inheriting them.
    ASSERT_TRUE(DuplicateToken(duplicateOnly, SecurityImpersonation, &copy));
    EXPECT_TRUE(GetTokenInformation(copy, TokenType, &type, sizeof type, &size));
    EXPECT_EQ(type, TokenImpersonation);

    // An event is a live handle of another object type, which shows that the token functions check
    // the type and not merely that the handle exists.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(GetTokenInformation(event, TokenType, &type, sizeof type, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    HANDLE other = nullptr;
    EXPECT_FALSE(OpenProcessToken(event, TOKEN_QUERY, &other));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    for (HANDLE h : {queryOnly, duplicateOnly, copy, event}) CloseHandle(h);
}

// A bare name is searched for across the domains, while a qualified one is looked up only in its
// own, so "BUILTIN\bob" fails although bob exists. An empty domain before the backslash does not
// count as a bare name. The machine name itself resolves to a domain, whose SID is bob's without
// the last part: S-1-5-21-a-b-c-rid becomes S-1-5-21-a-b-c.
TEST_F(TokenTest, LookupsByNameAndSid) {
    AccountInfo bob = add("bob", "pw");
    std::string m = machine();
    std::string me = interactiveAccount()->name;
    // The domain, use and sid of a row are compared only when the lookup succeeds, so the values
    // in the failing rows have no effect.
    struct Case {
        std::string name;
        DWORD error;
        std::string domain;
        SID_NAME_USE use;
        std::string sid;  // empty: not checked
    } cases[] = {
        {"bob", ERROR_SUCCESS, m, SidTypeUser, bob.sid},
        {"BOB", ERROR_SUCCESS, m, SidTypeUser, bob.sid},
        {m + "\\bob", ERROR_SUCCESS, m, SidTypeUser, bob.sid},
        {me, ERROR_SUCCESS, m, SidTypeUser, ""},
        {"Everyone", ERROR_SUCCESS, "", SidTypeWellKnownGroup, "S-1-1-0"},
        {"NT AUTHORITY\\SYSTEM", ERROR_SUCCESS, "NT AUTHORITY", SidTypeWellKnownGroup, "S-1-5-18"},
        {"Administrators", ERROR_SUCCESS, "BUILTIN", SidTypeAlias, "S-1-5-32-544"},
        {"BUILTIN\\users", ERROR_SUCCESS, "BUILTIN", SidTypeAlias, "S-1-5-32-545"},
        {m, ERROR_SUCCESS, m, SidTypeDomain, bob.sid.substr(0, bob.sid.rfind('-'))},
        {"nobody", ERROR_NONE_MAPPED, "", SidTypeUser, ""},
        {"ELSEWHERE\\bob", ERROR_NONE_MAPPED, "", SidTypeUser, ""},
        {"BUILTIN\\bob", ERROR_NONE_MAPPED, "", SidTypeUser, ""},
        {"\\bob", ERROR_NONE_MAPPED, "", SidTypeUser, ""},
    };
    for (const Case& c : cases) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        char domain[100];
        DWORD cbSid = sizeof sid, cchDomain = sizeof domain;
        SID_NAME_USE use{};
        BOOL ok = LookupAccountNameA(nullptr, c.name.c_str(), sid, &cbSid, domain, &cchDomain, &use);
        // The assertion stops the whole test at the first unexpected result, because the checks
        // below would read buffers that were never filled.
        ASSERT_EQ(ok ? DWORD(ERROR_SUCCESS) : GetLastError(), c.error) << c.name;
        if (!ok) continue;
        EXPECT_EQ(domain, c.domain) << c.name;
        // On success the count leaves out the terminator, so it is 0 for Everyone, whose domain is
        // empty.
        EXPECT_EQ(cchDomain, c.domain.size()) << c.name;
        EXPECT_EQ(use, c.use) << c.name;
        // The size is cut down from the whole buffer to the bytes the SID really takes.
        EXPECT_EQ(cbSid, GetLengthSid(sid)) << c.name;
        // And back: the SID names the same account.
        char name[100], back[100];
        DWORD cchName = sizeof name, cchBack = sizeof back;
        // The reverse lookup writes to use again, so the value from the forward lookup has to be
        // checked before this call.
        ASSERT_TRUE(LookupAccountSidA(nullptr, sid, name, &cchName, back, &cchBack, &use)) << c.name;
        EXPECT_EQ(back, c.domain) << c.name;
        // A SID that cannot be turned into text compares as "?", which gives a readable mismatch
        // instead of an exception.
        if (!c.sid.empty()) { EXPECT_EQ(detail::sidText(sid).value_or("?"), c.sid) << c.name; }
    }
}

// Covers the buffer counts, the system name, a malformed SID and an account removed after its SID
// was taken. The sid pointer leads into info, so that buffer must live until the last lookup.
TEST_F(TokenTest, LookupBuffersAndOtherMachines) {
    AccountInfo bob = add("bob", "pw");
    HANDLE token = logon("bob", "pw");
    alignas(8) BYTE info[200];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &size));
    PSID sid = reinterpret_cast<TOKEN_USER*>(info)->User.Sid;
    std::string m = machine();

    char name[100], domain[100];
    // Two characters cannot hold "bob" with its terminator. The domain buffer is large enough, yet
    // both counts are rewritten with the needed sizes.
    DWORD cchName = 2, cchDomain = sizeof domain;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountSidA(nullptr, sid, name, &cchName, domain, &cchDomain, &use));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(cchName, 4u);  // "bob" and its terminator
    EXPECT_EQ(cchDomain, m.size() + 1);
    // The counts left by the failed call are passed back unchanged, which shows that a buffer of
    // exactly the reported size is enough. The machine's own name with leading backslashes is
    // accepted as the system to ask.
    ASSERT_TRUE(LookupAccountSidA(("\\\\" + m).c_str(), sid, name, &cchName, domain, &cchDomain, &use));
    EXPECT_EQ(cchName, 3u);
    EXPECT_STREQ(name, "bob");

    char16_t wideName[100], wideDomain[100];
    // The wide counts are in characters, not bytes: sizeof would claim 200 for an array of 100.
    DWORD cchWideName = 100, cchWideDomain = 100;
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid, wideName, &cchWideName, wideDomain, &cchWideDomain, &use));
    EXPECT_EQ(std::u16string(wideName), u"bob");

    // The earlier success left the bare lengths here, 3 for the name, which are too small for
    // another call. Resetting them leaves the system name as the only thing wrong.
    cchName = cchDomain = 100;
    EXPECT_FALSE(LookupAccountSidA("OTHERBOX", sid, name, &cchName, domain, &cchDomain, &use));
    EXPECT_EQ(GetLastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));

    // One sub-authority needs 8 + 4 = 12 bytes, so the length fits the count, and it is the
    // revision 2 that makes this SID invalid.
    BYTE bad[12] = {2, 1};
    EXPECT_FALSE(LookupAccountSidA(nullptr, bad, name, &cchName, domain, &cchDomain, &use));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SID));

    // A removed account's SID names nobody any more.
    ASSERT_TRUE(removeUser("bob").ok());
    // The SID bytes are still well formed, so the error is that nothing maps to them, not that the
    // SID is invalid.
    EXPECT_FALSE(LookupAccountSidA(nullptr, sid, name, &cchName, domain, &cchDomain, &use));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NONE_MAPPED));

    DWORD cbSid = 0;
    cchDomain = 0;
    EXPECT_FALSE(LookupAccountNameA(nullptr, "Everyone", nullptr, &cbSid, nullptr, &cchDomain, &use));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // S-1-1-0 has one sub-authority, so it needs 8 + 4 = 12 bytes. The empty domain still needs
    // one character for its terminator.
    EXPECT_EQ(cbSid, 12u);
    EXPECT_EQ(cchDomain, 1u);
    CloseHandle(token);
}

TEST_F(TokenTest, ImpersonationChangesOnlyTheCallingThread) {
    add("bob", "pw");
    std::string me = interactiveName(), bob = machine() + "\\bob";
    HANDLE token = logon("bob", "pw");

    HANDLE thread = nullptr;
    // Without impersonation the thread has no token of its own. OpenThreadToken reports that and
    // does not fall back to the process token, while whoAmI does see the process identity.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &thread));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_TOKEN));
    EXPECT_EQ(whoAmI(), me);

    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    EXPECT_EQ(whoAmI(), bob);
    // Opening as the impersonated user works because ImpersonateLoggedOnUser copies a primary
    // token at SecurityImpersonation level.
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &thread));
    EXPECT_EQ(sidOfToken(thread), bob);
    CloseHandle(thread);
    HANDLE process = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process));
    EXPECT_EQ(sidOfToken(process), me) << "the process keeps its own identity";
    CloseHandle(process);

    // Another thread, started while this one impersonates, runs as the process; and its own
    // impersonation does not reach back here.
    std::string seenThere, seenThereAfter;
    DWORD thereError = 0;
    // The lambda writes to locals of this test by reference. They may be read only after the join
    // below, which also keeps them alive for as long as the thread runs.
    std::thread other([&] {
        seenThere = whoAmI();
        HANDLE t = nullptr;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t)) thereError = GetLastError();
        // The result is not needed: the pair starts and ends an impersonation on this thread while
        // the first thread is still impersonating bob.
        ImpersonateSelf(SecurityImpersonation);
        RevertToSelf();
        HANDLE bobs = logon("bob", "pw");
        ImpersonateLoggedOnUser(bobs);
        seenThereAfter = whoAmI();
        CloseHandle(bobs);
    });
    other.join();
    EXPECT_EQ(seenThere, me);
    EXPECT_EQ(thereError, DWORD(ERROR_NO_TOKEN));
    EXPECT_EQ(seenThereAfter, bob);

    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(whoAmI(), me);
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_TOKEN));

    // Closing the handle does not end an impersonation made with it.
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    CloseHandle(token);
    // The thread holds its own reference to the impersonation token, so its identity does not
    // depend on the handle.
    EXPECT_EQ(whoAmI(), bob);
}

// An anonymous token cannot be opened at all. An identification token can be opened only as the
// process itself, and the higher levels can be opened either way.
TEST_F(TokenTest, OpenThreadTokenHonoursTheLevelAndOpenAsSelf) {
    struct Case {
        SECURITY_IMPERSONATION_LEVEL level;
        BOOL asSelf;
        DWORD error;
    } cases[] = {
        {SecurityAnonymous, TRUE, ERROR_CANT_OPEN_ANONYMOUS},
        {SecurityAnonymous, FALSE, ERROR_CANT_OPEN_ANONYMOUS},
        {SecurityIdentification, FALSE, ERROR_BAD_IMPERSONATION_LEVEL},
        {SecurityIdentification, TRUE, ERROR_SUCCESS},
        {SecurityImpersonation, FALSE, ERROR_SUCCESS},
        {SecurityDelegation, FALSE, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        // The process token is primary, so a copy at any of the four levels may be made from it.
        // The limit on raising a level applies only to impersonation tokens.
        ASSERT_TRUE(ImpersonateSelf(c.level));
        HANDLE t = nullptr;
        BOOL ok = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, c.asSelf, &t);
        EXPECT_EQ(ok ? DWORD(ERROR_SUCCESS) : GetLastError(), c.error) << c.level << " as self " << c.asSelf;
        if (ok) {
            SECURITY_IMPERSONATION_LEVEL level{};
            DWORD size = 0;
            EXPECT_TRUE(GetTokenInformation(t, TokenImpersonationLevel, &level, sizeof level, &size));
            EXPECT_EQ(level, c.level);
            CloseHandle(t);
        }
        // Reverting in each round, also after a refused open, keeps the last row's impersonation
        // from outliving the loop.
        RevertToSelf();
    }
}

TEST_F(TokenTest, SetThreadTokenAndDuplicationRules) {
    add("bob", "pw");
    HANDLE primary = logon("bob", "pw");
    // A thread can carry only an impersonation token. A primary one must be duplicated first, as
    // is done further down.
    EXPECT_FALSE(SetThreadToken(nullptr, primary));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_TOKEN_TYPE));

    HANDLE identify = nullptr, raised = nullptr, made = nullptr;
    // An access of 0 asks for the same rights as the source handle, so identify can itself be
    // duplicated in the loop below.
    ASSERT_TRUE(DuplicateTokenEx(primary, 0, nullptr, SecurityIdentification, TokenImpersonation, &identify));
    // The level in the row for a primary token plays no part in its refusal. What counts is the
    // source's level, which must be at least SecurityImpersonation before a primary token can be
    // made from it.
    struct Case {
        const char* what;
        SECURITY_IMPERSONATION_LEVEL level;
        TOKEN_TYPE type;
        DWORD error;
    } cases[] = {
        {"raise the level", SecurityImpersonation, TokenImpersonation, ERROR_BAD_IMPERSONATION_LEVEL},
        {"a primary token of an identification", SecurityAnonymous, TokenPrimary, ERROR_BAD_IMPERSONATION_LEVEL},
        {"the same level", SecurityIdentification, TokenImpersonation, ERROR_SUCCESS},
        {"a lower level", SecurityAnonymous, TokenImpersonation, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        BOOL ok = DuplicateTokenEx(identify, TOKEN_ALL_ACCESS, nullptr, c.level, c.type, &raised);
        EXPECT_EQ(ok ? DWORD(ERROR_SUCCESS) : GetLastError(), c.error) << c.what;
        // A refused call gives no new handle, so only a successful row has one to close.
        if (ok) CloseHandle(raised);
    }

    ASSERT_TRUE(DuplicateTokenEx(primary, TOKEN_QUERY, nullptr, SecurityImpersonation, TokenImpersonation, &made));
    EXPECT_FALSE(SetThreadToken(nullptr, made)) << "opened without TOKEN_IMPERSONATE";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseHandle(made);
    ASSERT_TRUE(DuplicateToken(primary, SecurityImpersonation, &made));
    HANDLE me = GetCurrentThread();
    // The thread is passed as a pointer to a handle, so the pseudo handle needs a variable. A null
    // pointer, as used above, also means the calling thread.
    ASSERT_TRUE(SetThreadToken(&me, made));
    EXPECT_EQ(whoAmI(), machine() + "\\bob");
    // A null token ends the impersonation, just as RevertToSelf does.
    ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
    EXPECT_EQ(whoAmI(), interactiveName());
    for (HANDLE h : {primary, identify, made}) CloseHandle(h);
}

// The two families count differently. For a user ann on a machine BOX, GetUserName reports 4 on
// failure and on success. GetUserNameEx reports 8 for "BOX\ann" when the buffer is too short, but
// 7 once it has succeeded.
TEST_F(TokenTest, UserNameBuffers) {
    std::string me = interactiveAccount()->name;
    char small[2];
    DWORD size = sizeof small;
    EXPECT_FALSE(GetUserNameA(small, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, me.size() + 1);
    // The vector has exactly the size the failed narrow call reported. The wide call can use the
    // same number because both count characters.
    std::vector<char16_t> wide(size);
    ASSERT_TRUE(GetUserNameW(wide.data(), &size));
    EXPECT_EQ(size, me.size() + 1) << "with the terminator";
    EXPECT_EQ(toUtf8(wide.data()), me);

    ULONG exSize = 3;
    char exSmall[3];
    EXPECT_FALSE(GetUserNameExA(NameSamCompatible, exSmall, &exSize));
    // A short buffer gives ERROR_MORE_DATA here, where GetUserNameA gives
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    std::string full = machine() + "\\" + me;
    EXPECT_EQ(exSize, full.size() + 1);
    std::vector<char> ex(exSize);
    ASSERT_TRUE(GetUserNameExA(NameSamCompatible, ex.data(), &exSize));
    EXPECT_EQ(exSize, full.size()) << "without the terminator";
    EXPECT_EQ(std::string(ex.data()), full);
    // These accounts have no user principal name, so the format is refused as unmapped.
    EXPECT_FALSE(GetUserNameExA(NameUserPrincipal, ex.data(), &exSize));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NONE_MAPPED));
}

TEST_F(TokenTest, CredentialsCarryATokenAndCannotBeForged) {
    add("bob", "pw");
    AccountInfo carol = add("carol", "pw2");
    HANDLE handle = logon("bob", "pw");
    TokenPtr bob = tokenFromHandle(handle, TOKEN_QUERY).value();
    std::string text = credential(*bob).value();
    EXPECT_EQ(text.find("pw"), std::string::npos);

    // The text carries only the SID, the logon id and the logon type. The name comes from the
    // account store again, and the token type and level are chosen by whoever reads the
    // credential.
    auto carried = fromCredential(text, TokenImpersonation, SecurityIdentification);
    ASSERT_TRUE(carried.ok());
    EXPECT_EQ((*carried)->accountName(), machine() + "\\bob");
    EXPECT_EQ((*carried)->logonId, bob->logonId);
    EXPECT_EQ((*carried)->level, SecurityIdentification);

    // Each field changed, in turn: another account, another session, another logon type, another digest.
    auto fields = [&] {
        std::vector<std::string> out;
        size_t start = 0, colon;
        while ((colon = text.find(':', start)) != std::string::npos) out.push_back(text.substr(start, colon - start)), start = colon + 1;
        out.push_back(text.substr(start));
        return out;
    }();
    // The five fields are a leading "1", the SID, the logon id, the logon type and the digest. The
    // replacements below go by these positions.
    ASSERT_EQ(fields.size(), 5u);
    auto join = [](std::vector<std::string> f) {
        std::string out;
        for (auto& x : f) out += (out.empty() ? "" : ":") + x;
        return out;
    };
    std::vector<std::string> forged;
    for (size_t i = 0; i < fields.size(); ++i) {
        auto f = fields;
        // Each replacement keeps the form of its field: a real SID, 16 hex digits, a number, 64
        // hex digits. Apart from the leading "2", a refusal therefore has to come from the digest
        // and not from the layout.
        f[i] = i == 1 ? carol.sid : i == 4 ? std::string(64, '0') : i == 3 ? "4" : i == 2 ? std::string(16, 'a') : "2";
        forged.push_back(join(f));
    }
    // The extra colon adds a sixth, empty field. The next three are a digest one character short,
    // a text above the length limit, and no text at all.
    forged.push_back(text + ":");
    forged.push_back(text.substr(0, text.size() - 1));
    forged.push_back(std::string(4000, 'x'));
    forged.push_back("");
    for (const std::string& f : forged)
        EXPECT_EQ(fromCredential(f, TokenPrimary, SecurityAnonymous).hr(), HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE)) << f;

    // Valid on its own machine only, and only while the account exists.
    {
        trellis::testing::ScopedMachine other;
        EXPECT_FALSE(fromCredential(text, TokenPrimary, SecurityAnonymous).ok());
    }
    // The digest still matches after this, so the refusal comes from looking the account up again.
    // A credential does not outlive its account.
    ASSERT_TRUE(removeUser("bob").ok());
    EXPECT_EQ(fromCredential(text, TokenPrimary, SecurityAnonymous).hr(), HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE));
    CloseHandle(handle);
}

// The interactive token is cached for one machine directory at a time. Entering the other machine
// replaces it, and leaving makes it again from the first store, so the SID is the same as before.
TEST_F(TokenTest, EffectiveTokenFollowsTheMachineDirectory) {
    std::string first = processToken().value()->sid;
    {
        trellis::testing::ScopedMachine other;
        EXPECT_NE(processToken().value()->sid, first) << "each machine has its own interactive account";
    }
    EXPECT_EQ(effectiveToken().value()->sid, first);
}

}  // namespace
}  // namespace trellis::security::testing
