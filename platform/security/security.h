// Accounts, SIDs and access tokens of the machine, and what a thread does with them: log on, open the
// process's and the thread's token, read a token, impersonate, revert; name and SID lookups. Token handles
// live in the kernel's handle table (CloseHandle closes them). The A forms take and give UTF-8.
// docs/security.md describes the accounts, the tokens and how a process comes to run under an account.
#pragma once

#include "base/types.h"
#include "kernel/sync.h"

using PSID = void*;
using PULONG = ULONG*;
using PDWORD = DWORD*;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
// A SID as the system lays it out: revision 1, up to 15 sub-authorities.
struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE 68

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};
struct TOKEN_OWNER {
    PSID Owner;
};
using PTOKEN_USER = TOKEN_USER*;
using PTOKEN_GROUPS = TOKEN_GROUPS*;

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
};
using PSID_NAME_USE = SID_NAME_USE*;

enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation };
enum SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation,
};
enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
    TokenPrimaryGroup,
    TokenDefaultDacl,
    TokenSource,
    TokenType,
    TokenImpersonationLevel,
    TokenStatistics,
};
struct TOKEN_STATISTICS {
    LUID TokenId;
    LUID AuthenticationId;  // the logon session
    LARGE_INTEGER ExpirationTime;
    TOKEN_TYPE TokenType;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    DWORD DynamicCharged;
    DWORD DynamicAvailable;
    DWORD GroupCount;
    DWORD PrivilegeCount;
    LUID ModifiedId;
};

enum EXTENDED_NAME_FORMAT {
    NameUnknown = 0,
    NameFullyQualifiedDN = 1,
    NameSamCompatible = 2,  // DOMAIN\user
    NameDisplay = 3,
    NameUniqueId = 6,
    NameCanonical = 7,
    NameUserPrincipal = 8,
};

// Access to a token (what the handle was opened for).
#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_QUERY_SOURCE 0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS 0x0040
#define TOKEN_ADJUST_DEFAULT 0x0080
#define TOKEN_ADJUST_SESSIONID 0x0100
#define TOKEN_READ 0x00020008
#define TOKEN_ALL_ACCESS 0x000F01FF
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000
#endif
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#endif

#define SE_GROUP_MANDATORY 0x00000001
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002
#define SE_GROUP_ENABLED 0x00000004

#define LOGON32_LOGON_INTERACTIVE 2
#define LOGON32_LOGON_NETWORK 3
#define LOGON32_LOGON_BATCH 4
#define LOGON32_LOGON_SERVICE 5
#define LOGON32_LOGON_NETWORK_CLEARTEXT 8
#define LOGON32_PROVIDER_DEFAULT 0
#define LOGON32_PROVIDER_WINNT40 2
#define LOGON32_PROVIDER_WINNT50 3

#ifndef ERROR_NOT_SUPPORTED
#define ERROR_NOT_SUPPORTED 50L
#endif
#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122L
#endif
#ifndef ERROR_NOACCESS
#define ERROR_NOACCESS 998L
#endif
#define ERROR_NO_TOKEN 1008L
#ifndef ERROR_CANTOPEN
#define ERROR_CANTOPEN 1011L
#endif
#ifndef ERROR_CANTREAD
#define ERROR_CANTREAD 1012L
#endif
#ifndef ERROR_CANTWRITE
#define ERROR_CANTWRITE 1013L
#endif
#define ERROR_INVALID_ACCOUNT_NAME 1315L
#define ERROR_USER_EXISTS 1316L
#define ERROR_NO_SUCH_USER 1317L
#define ERROR_NO_SUCH_GROUP 1319L
#define ERROR_LOGON_FAILURE 1326L
#define ERROR_NONE_MAPPED 1332L
#define ERROR_INVALID_SID 1337L
#define ERROR_BAD_IMPERSONATION_LEVEL 1346L
#define ERROR_CANT_OPEN_ANONYMOUS 1347L
#define ERROR_BAD_TOKEN_TYPE 1349L
#define ERROR_SPECIAL_ACCOUNT 1371L
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif

extern "C" {
// Pseudo handles of the calling process and thread (not in the handle table; CloseHandle is not needed).
TRELLIS_EXPORT HANDLE GetCurrentProcess();
TRELLIS_EXPORT HANDLE GetCurrentThread();

// Checks the account's password against the store and makes a token for it: a primary token, or an
// impersonation token for LOGON32_LOGON_NETWORK. lpszDomain null, "" or "." is this machine; the user may
// also be written "DOMAIN\user". ERROR_LOGON_FAILURE for an unknown account, a wrong password, another
// domain, a group or an account without a password; ERROR_INVALID_PARAMETER for an unknown logon type.
TRELLIS_EXPORT BOOL LogonUserA(LPCSTR lpszUsername, LPCSTR lpszDomain, LPCSTR lpszPassword, DWORD dwLogonType,
                               DWORD dwLogonProvider, PHANDLE phToken);
TRELLIS_EXPORT BOOL LogonUserW(LPCWSTR lpszUsername, LPCWSTR lpszDomain, LPCWSTR lpszPassword, DWORD dwLogonType,
                               DWORD dwLogonProvider, PHANDLE phToken);

// ProcessHandle must be GetCurrentProcess() (ERROR_INVALID_HANDLE otherwise).
TRELLIS_EXPORT BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// ThreadHandle: GetCurrentThread() or a handle of the calling thread. ERROR_NO_TOKEN when the thread is
// not impersonating; ERROR_CANT_OPEN_ANONYMOUS for an anonymous impersonation; with OpenAsSelf FALSE the
// open is checked as the impersonated identity, which an identification-level impersonation may not do
// (ERROR_BAD_IMPERSONATION_LEVEL); with TRUE as the process.
TRELLIS_EXPORT BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle);
// TokenUser, TokenGroups, TokenOwner, TokenType, TokenImpersonationLevel (impersonation tokens only) and
// TokenStatistics. Needs TOKEN_QUERY. A short buffer: ERROR_INSUFFICIENT_BUFFER, *ReturnLength the size.
TRELLIS_EXPORT BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                        LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength);

// Impersonation: the calling thread only, until RevertToSelf (or another impersonation).
TRELLIS_EXPORT BOOL ImpersonateLoggedOnUser(HANDLE hToken);
TRELLIS_EXPORT BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL ImpersonationLevel);
// Thread null or GetCurrentThread(); Token null stops the impersonation; a primary token is
// ERROR_BAD_TOKEN_TYPE. Needs TOKEN_IMPERSONATE.
TRELLIS_EXPORT BOOL SetThreadToken(PHANDLE Thread, HANDLE Token);
TRELLIS_EXPORT BOOL RevertToSelf();
TRELLIS_EXPORT BOOL DuplicateToken(HANDLE ExistingTokenHandle, SECURITY_IMPERSONATION_LEVEL ImpersonationLevel,
                                   PHANDLE DuplicateTokenHandle);
TRELLIS_EXPORT BOOL DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess, LPSECURITY_ATTRIBUTES lpTokenAttributes,
                                     SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType,
                                     PHANDLE phNewToken);

// Lookups on this machine (lpSystemName null, "" or the machine's name; RPC_S_SERVER_UNAVAILABLE for
// another). Sizes are in characters with the terminator when too small (ERROR_INSUFFICIENT_BUFFER), without
// it on success. ERROR_NONE_MAPPED for a SID or name that names no account.
TRELLIS_EXPORT BOOL LookupAccountSidA(LPCSTR lpSystemName, PSID Sid, LPSTR Name, LPDWORD cchName,
                                      LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);
TRELLIS_EXPORT BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, LPDWORD cchName,
                                      LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);
// lpAccountName: "name" or "DOMAIN\name" (names compare without regard to ASCII case).
TRELLIS_EXPORT BOOL LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                                       LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);
TRELLIS_EXPORT BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                                       LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);

// The user name of the calling thread's effective identity (its impersonation, else the process's).
// *pcbBuffer: characters with the terminator, on success and (as needed) with ERROR_INSUFFICIENT_BUFFER.
TRELLIS_EXPORT BOOL GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer);
TRELLIS_EXPORT BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);
// NameSamCompatible ("DOMAIN\user") only; other formats ERROR_NONE_MAPPED. *nSize: characters without the
// terminator on success, with it when too small (ERROR_MORE_DATA).
TRELLIS_EXPORT BOOLEAN GetUserNameExA(EXTENDED_NAME_FORMAT NameFormat, LPSTR lpNameBuffer, PULONG nSize);
TRELLIS_EXPORT BOOLEAN GetUserNameExW(EXTENDED_NAME_FORMAT NameFormat, LPWSTR lpNameBuffer, PULONG nSize);

// SIDs in the system's binary layout.
TRELLIS_EXPORT BOOL IsValidSid(PSID pSid);
TRELLIS_EXPORT DWORD GetLengthSid(PSID pSid);
TRELLIS_EXPORT BOOL EqualSid(PSID pSid1, PSID pSid2);
TRELLIS_EXPORT BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);
}

#ifdef UNICODE
#define LogonUser LogonUserW
#define LookupAccountSid LookupAccountSidW
#define LookupAccountName LookupAccountNameW
#define GetUserName GetUserNameW
#define GetUserNameEx GetUserNameExW
#else
#define LogonUser LogonUserA
#define LookupAccountSid LookupAccountSidA
#define LookupAccountName LookupAccountNameA
#define GetUserName GetUserNameA
#define GetUserNameEx GetUserNameExA
#endif
