// CMimicor2's operation. The log is written through CreateFile so that it is created under the identity
// the thread has at that moment, as the file check is.
#include "Mimicor2Obj.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "com/call_security.h"
#include "security/file.h"
#include "security/security.h"

namespace {

// Each working area holds a text of at most 199 characters and its terminating zero.
constexpr size_t kAreaSize = 200;

// Converts the argument into its area; false when it does not fit (a cut path would name another file).
bool toArea(BSTR text, char* area) {
    std::string s = trellis::toUtf8(text);
    if (s.size() >= kAreaSize) return false;
    std::memcpy(area, s.c_str(), s.size() + 1);
    return true;
}

// The open log file; each line's \n is written as CR LF, as a text-mode file writes it.
class Log {
public:
    explicit Log(HANDLE h) : h_(h) {}
    ~Log() { CloseHandle(h_); }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[1024];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (n < 0) return;
        size_t len = std::min(size_t(n), sizeof line - 1);
        std::string out;
        for (size_t i = 0; i < len; ++i) {
            if (line[i] == '\n') out += '\r';
            out += line[i];
        }
        DWORD written = 0;
        WriteFile(h_, out.data(), DWORD(out.size()), &written, nullptr);
    }

private:
    HANDLE h_;
};

}  // namespace

STDMETHODIMP CMimicor2::InterfaceSupportsErrorInfo(REFIID riid) {
    static const IID* arr[] = {&IID_IMimicor2};
    for (const IID* iid : arr) {
        if (InlineIsEqualGUID(*iid, riid)) return S_OK;
    }
    return S_FALSE;
}

STDMETHODIMP CMimicor2::Mimicorcall(BSTR protectedfile, BSTR logfile) {
    char logPath[kAreaSize];
    char protectedPath[kAreaSize];
    char account[kAreaSize];
    if (!toArea(logfile, logPath) || !toArea(protectedfile, protectedPath)) return E_INVALIDARG;

    HANDLE h = CreateFileA(logPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    Log log(h);

    if (!GetTokenAccountName(account)) {
        log.print("Mimicor2: could not get access token\n");
        return E_FAIL;
    }
    log.print("Mimicro2: Account credentials BEFORE Impersonation: %s\n", account);
    log.print("Mimicor2: Trying to open %s\n", protectedPath);
    if (CanOpenFile(protectedPath))
        log.print("Mimicor2: Successfully opened %s\n", protectedPath);
    else
        log.print("Mimicor2: Could not open %s\n", protectedPath);

    HRESULT hr = CoImpersonateClient();
    if (FAILED(hr)) {
        log.print("\nMimicor2: Mimicrovex failed.: %x\n", unsigned(hr));
        return hr;
    }
    log.print("\n\nMimicor2: Successfully Impersonated Caller.\n\n");

    if (!GetTokenAccountName(account)) {
        log.print("Mimicor2: could not get access token\n");
        return E_FAIL;
    }
    log.print("Mimicro2: Account credentials AFTER impersonation: %s\n", account);
    log.print("Mimicor2: Trying to open %s\n", protectedPath);
    if (CanOpenFile(protectedPath))
        log.print("Mimicor2: Successfully opened %s\n", protectedPath);
    else
        log.print("Mimicor2: Could not open %s\n", protectedPath);
    // No revert: the impersonation ends when the call returns.
    return S_OK;
}

BOOL CMimicor2::GetTokenAccountName(char* account) {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) {
        if (GetLastError() != ERROR_NO_TOKEN) return FALSE;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
    }

    alignas(TOKEN_USER) unsigned char info[kAreaSize];
    DWORD length = 0;
    char domain[kAreaSize];
    char user[kAreaSize];
    DWORD domainSize = kAreaSize;
    DWORD userSize = kAreaSize;
    SID_NAME_USE use;
    BOOL ok = GetTokenInformation(token, TokenUser, info, sizeof info, &length) &&
              LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_USER*>(info)->User.Sid, user, &userSize, domain,
                                &domainSize, &use);
    CloseHandle(token);
    if (!ok) return FALSE;
    // DOMAIN\user must fit the account area with its terminating zero.
    int n = std::snprintf(account, kAreaSize, "%s\\%s", domain, user);
    return n >= 0 && size_t(n) < kAreaSize;
}

BOOL CMimicor2::CanOpenFile(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    CloseHandle(h);
    return TRUE;
}
