// The texts of Ambiscope's reports, apart from the calls that gather what they show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ambiscope {

// A byte as lower-case hexadecimal without leading zeros: 0x00 is "0", 0x0A is "a".
inline std::string byteHex(uint8_t b) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%x", unsigned(b));
    return buf;
}

// The context report, formatted into a text area of 1024 bytes as the server does (a longer text is cut
// there; identifiers are 36 characters, so it never is).
inline std::string contextReport(const std::string& context, const std::string& activity,
                                 const std::string& transaction, bool security) {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "Context Information\n\nContextID: %s\nActivityID: %s\nTransactionID: %s\nRole based security on: %s",
                  context.c_str(), activity.c_str(), transaction.c_str(), security ? "YES" : "NO");
    return buf;
}

// The fields of the running transaction's information that the report reads.
struct TransactionFacts {
    uint8_t uow[16];
    int32_t isoLevel;
    uint32_t grfTCSupported;
};

inline std::string transactionReport(const TransactionFacts& t) {
    std::string s = "Transaction Information: \n\n";
    s += "Unit of Work: ";
    for (uint8_t b : t.uow) s += byteHex(b);
    s += "\n\nIsolation Levels of the transaction: \n";
    if (t.isoLevel == -1) {
        s += "\tISOLATIONLEVEL_UNSPECIFIED\n";
    } else {
        const uint32_t level = uint32_t(t.isoLevel);
        if (level & 0x10) s += "\tISOLATIONLEVEL_CHAOS\n";
        if (level & 0x100) s += "\tISOLATIONLEVEL_READUNCOMMITTED\n\tISOLATIONLEVEL_BROWSE\n";
        if (level & 0x1000) s += "\tISOLATIONLEVEL_CURSORSTABILITY\n\tISOLATIONLEVEL_READCOMMITTED\n";
        if (level & 0x10000) s += "\tISOLATIONLEVEL_REPEATABLEREAD\n";
        if (level & 0x100000) s += "\tISOLATIONLEVEL_SERIALIZABLE\n\tISOLATIONLEVEL_ISOLATED\n";
    }
    s += "\nTransaction Capabilities: \n";
    s += "\tSynchronous Committs allowed: ";
    s += (t.grfTCSupported & 0x3) ? "YES\n" : "NO\n";
    s += "\tAsynchronous Committs allowed: ";
    s += (t.grfTCSupported & 0x4) ? "YES\n" : "NO\n";
    return s;
}

// The apartment report from the first bytes of a marshaled reference (`size` of them were read): the
// exporting apartment's identifier (bytes 32 to 39) when the signature is there. A reference too short to
// hold the identifier is not what the report expects either.
inline std::string apartmentReport(const uint8_t* bytes, size_t size) {
    if (size < 40 || bytes[0] != 'M' || bytes[1] != 'E' || bytes[2] != 'O' || bytes[3] != 'W')
        return "ApartmentInformation: Unexpected Stream Contents.";
    std::string s = "APARTMENT GUID (OXID) = ";
    for (size_t i = 32; i < 40; ++i) {
        if (i > 32) s += "-";
        s += byteHex(bytes[i]);
    }
    return s;
}

}  // namespace ambiscope
