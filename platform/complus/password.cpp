// Application passwords are kept as salted hashes (the account store's kind), never as written: the
// catalog can tell whether a password is the one set, and nobody can read it back from catalog.db. An application
// that runs under an account also keeps the credential of a logon of that account made at SaveChanges,
// which is what its host is started with.
#include <string>

#include "admin_objects.h"
#include "base/guid.h"
#include "base/text.h"
#include "complus/comadmin_errors.h"
#include "kernel/sync.h"
#include "security/accounts.h"
#include "security/identity.h"

namespace trellis::complus {

std::u16string protectSecret(std::u16string_view secret) {
    if (secret.empty()) return {};
    return toUtf16(security::hashPassword(toUtf8(secret)).value_or("*"));  // "*" matches no secret
}

bool secretMatches(std::u16string_view stored, std::u16string_view secret) {
    if (stored.empty()) return secret.empty();
    return security::passwordMatches(toUtf8(secret), toUtf8(stored));
}

HRESULT identityCredential(std::u16string_view identity, std::u16string_view password, std::u16string& out) {
    out.clear();
    std::u16string account(identity), secret(password);
    HANDLE handle = nullptr;
    const BOOL ok = LogonUserW(account.c_str(), nullptr, secret.c_str(), LOGON32_LOGON_BATCH,
                               LOGON32_PROVIDER_DEFAULT, &handle);
    // The copy of the password goes before anything else can fail.
    volatile char16_t* wipe = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) wipe[i] = 0;
    if (!ok) return COMADMIN_E_USERPASSWDNOTVALID;
    auto token = security::tokenFromHandle(handle, TOKEN_QUERY);
    CloseHandle(handle);
    if (!token) return COMADMIN_E_USERPASSWDNOTVALID;
    auto text = security::credential(**token);
    if (!text) return COMADMIN_E_USERPASSWDNOTVALID;
    out = toUtf16(*text);
    return S_OK;
}

HRESULT addIdentityCredential(const CollectionDef& def, const ObjectState& o, ValueMap& writes,
                              const std::map<std::string, std::u16string>& secrets) {
    if (std::string_view(def.name) != "Applications") return S_OK;
    if (!writes.count("Identity") && !writes.count("Password")) return S_OK;
    std::u16string identity = u"Interactive User";
    if (auto it = writes.find("Identity"); it != writes.end())
        identity = it->second.text;
    else if (auto stored = o.values.find("Identity"); stored != o.values.end())
        identity = stored->second.text;
    std::u16string credential;
    if (!equalsNoCase(identity, u"Interactive User")) {
        auto password = secrets.find("Password");
        if (password == secrets.end()) return COMADMIN_E_USERPASSWDNOTVALID;
        if (HRESULT hr = identityCredential(identity, password->second, credential); FAILED(hr)) return hr;
    }
    writes[kIdentityCredential] = Value::ofText(std::move(credential));
    return S_OK;
}

}  // namespace trellis::complus
