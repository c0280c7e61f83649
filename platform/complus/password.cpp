// Application passwords are kept as salted PBKDF2-HMAC-SHA-256 digests, never as written: the catalog can
// tell whether a password is the one set, and nobody can read it back from catalog.db. An application
// that runs under an account also keeps the credential of a logon of that account made at SaveChanges,
// which is what its host is started with.
#include <sys/random.h>

#include <array>
#include <cstring>
#include <string>

#include "admin_objects.h"
#include "base/guid.h"
#include "base/text.h"
#include "complus/comadmin_errors.h"
#include "kernel/sync.h"
#include "security/identity.h"

namespace trellis::complus {

namespace {

constexpr int kIterations = 10000;

using Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256() { reset(); }
    void reset() {
        static constexpr uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        std::memcpy(h_, init, sizeof h_);
        length_ = 0;
        used_ = 0;
    }
    void update(const uint8_t* p, size_t n) {
        length_ += n;
        while (n) {
            size_t take = std::min(n, size_t(64) - used_);
            std::memcpy(block_ + used_, p, take);
            used_ += take, p += take, n -= take;
            if (used_ == 64) compress(), used_ = 0;
        }
    }
    Digest finish() {
        uint64_t bits = length_ * 8;
        uint8_t pad = 0x80;
        update(&pad, 1);
        uint8_t zero = 0;
        while (used_ != 56) update(&zero, 1);
        uint8_t len[8];
        for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
        update(len, 8);
        Digest d;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j) d[size_t(4 * i + j)] = uint8_t(h_[i] >> (24 - 8 * j));
        return d;
    }

private:
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void compress() {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16 | uint32_t(block_[4 * i + 2]) << 8 |
                   uint32_t(block_[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
    }

    uint32_t h_[8];
    uint8_t block_[64];
    uint64_t length_;
    size_t used_;
};

Digest hmac(const std::string& key, const uint8_t* msg, size_t n) {
    uint8_t k[64] = {};
    if (key.size() > 64) {
        Sha256 s;
        s.update(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        Digest d = s.finish();
        std::memcpy(k, d.data(), d.size());
    } else {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) ipad[i] = k[i] ^ 0x36, opad[i] = k[i] ^ 0x5c;
    Sha256 inner;
    inner.update(ipad, 64);
    inner.update(msg, n);
    Digest d = inner.finish();
    Sha256 outer;
    outer.update(opad, 64);
    outer.update(d.data(), d.size());
    return outer.finish();
}

// PBKDF2 with one output block (32 bytes).
Digest pbkdf2(const std::string& password, const std::string& salt, int iterations) {
    std::string first = salt + std::string("\0\0\0\1", 4);
    Digest u = hmac(password, reinterpret_cast<const uint8_t*>(first.data()), first.size());
    Digest out = u;
    for (int i = 1; i < iterations; ++i) {
        u = hmac(password, u.data(), u.size());
        for (size_t j = 0; j < out.size(); ++j) out[j] ^= u[j];
    }
    return out;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += digits[p[i] >> 4], s += digits[p[i] & 15];
    return s;
}

std::string unhex(std::string_view s) {
    std::string out;
    auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < s.size(); i += 2) out += char(val(s[i]) << 4 | val(s[i + 1]));
    return out;
}

std::string format(const std::string& salt, const Digest& d) {
    return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" +
           hex(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()) + "$" + hex(d.data(), d.size());
}

}  // namespace

std::u16string protectSecret(std::u16string_view secret) {
    if (secret.empty()) return {};
    uint8_t salt[16];
    if (getrandom(salt, sizeof salt, 0) != ssize_t(sizeof salt)) {
        GUID g = newGuid();
        std::memcpy(salt, &g, sizeof salt);
    }
    std::string s(reinterpret_cast<const char*>(salt), sizeof salt);
    return toUtf16(format(s, pbkdf2(toUtf8(secret), s, kIterations)));
}

bool secretMatches(std::u16string_view stored, std::u16string_view secret) {
    std::string text = toUtf8(stored);
    if (text.empty()) return secret.empty();
    // pbkdf2-sha256$<iterations>$<salt>$<digest>
    size_t a = text.find('$'), b = text.find('$', a + 1), c = text.find('$', b + 1);
    if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return false;
    if (text.substr(0, a) != "pbkdf2-sha256" || text.substr(a + 1, b - a - 1) != std::to_string(kIterations))
        return false;
    std::string salt = unhex(std::string_view(text).substr(b + 1, c - b - 1));
    Digest d = pbkdf2(toUtf8(secret), salt, kIterations);
    return hex(d.data(), d.size()) == text.substr(c + 1);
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
