// Path names: parsing, the folded form names compare by, and the machine's workgroup setting.
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <fstream>
#include <string>

#include "base/text.h"
#include "kernel/machine.h"
#include "msmq/queue.h"

namespace trellis::msmq {

namespace {

constexpr std::u16string_view kPrivate = u"private$";

// Unpaired surrogates would not survive the store's UTF-8; control characters have no place in a name.
bool validName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxQueueName) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c < 0x20 || c == 0x7F) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate needs a low one after it, and the pair is stepped over together.
            // D83D DE00 passes; D83D alone fails here and DE00 alone fails below.
            if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool isThisComputer(std::u16string_view computer) {
    if (computer == u".") return true;
    // The last byte stays zero, so the name is terminated even if gethostname cuts it short.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return false;
    return equalsNoCase(computer, toUtf16(host));
}

locale_t unicodeLocale() {
    // Made once and kept; it can still be null if both calls fail, which foldName checks for.
    static locale_t l = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        return made ? made : newlocale(LC_CTYPE_MASK, "C", locale_t(0));
    }();
    return l;
}

}  // namespace

std::u16string PathName::text() const { return (isPrivate ? u".\\private$\\" : u".\\") + name; }

// Folds unit by unit, so the length stays the same, and with a locale of its own, so the result
// does not depend on the process's setting.
std::u16string foldName(std::u16string_view name) {
    std::u16string out(name);
    locale_t l = unicodeLocale();
    for (char16_t& c : out) {
        if (c < 0x80) {
            if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
        } else if (l && (c < 0xD800 || c > 0xDFFF)) {
            wint_t lower = towlower_l(wint_t(c), l);
            // A lower-case form that does not fit one UTF-16 unit is dropped and the character
            // kept.
            if (lower < 0x10000 && (lower < 0xD800 || lower > 0xDFFF)) c = char16_t(lower);
        }
    }
    return out;
}

// ".\private$\orders" splits into ".", "private$" and "orders"; ".\orders" has two parts and is
// public.
Result<PathName> parsePathName(std::u16string_view text) {
    std::u16string_view parts[4];
    size_t count = 0;
    for (size_t start = 0;;) {
        size_t slash = text.find(u'\\', start);
        // Tested before the write, so a fifth part cannot run past the array. Three backslashes
        // give four parts, which the count test below refuses.
        if (count == 4) return Error{MQ_ERROR_ILLEGAL_QUEUE_PATHNAME};
        parts[count++] =
            text.substr(start, slash == std::u16string_view::npos ? std::u16string_view::npos : slash - start);
        if (slash == std::u16string_view::npos) break;
        start = slash + 1;
    }
    if (count < 2 || count > 3 || parts[0].empty()) return Error{MQ_ERROR_ILLEGAL_QUEUE_PATHNAME};
    PathName path;
    if (count == 3) {
        if (!equalsNoCase(parts[1], kPrivate)) return Error{MQ_ERROR_ILLEGAL_QUEUE_PATHNAME};
        path.isPrivate = true;
    } else if (equalsNoCase(parts[1], kPrivate)) {
        // Without this, ".\private$" would pass as a public queue of that name.
        return Error{MQ_ERROR_ILLEGAL_QUEUE_PATHNAME};
    }
    std::u16string_view name = parts[count - 1];
    if (!validName(name)) return Error{MQ_ERROR_ILLEGAL_QUEUE_PATHNAME};
    // Comes last, so a malformed path is reported as illegal even when it also names another
    // computer.
    if (!isThisComputer(parts[0])) return Error{MQ_ERROR_MACHINE_NOT_FOUND};
    path.name = std::u16string(name);
    return path;
}

bool workgroupMode() {
    // settings/msmq: lines of key=value, blanks around them and lines starting with # ignored.
    // "mode=domain" allows public queues; anything else (or no file) is workgroup mode.
    std::ifstream in(machine::path("settings/msmq"));
    std::string line;
    // Stands when the file cannot be opened, for then the loop reads nothing.
    bool workgroup = true;
    auto trim = [](std::string s) {
        size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = lowerAscii(trim(line.substr(0, eq))), value = lowerAscii(trim(line.substr(eq + 1)));
        if (key == "mode") {
            // A later line with either value overrides an earlier one.
            if (value == "domain")
                workgroup = false;
            else if (value == "workgroup")
                workgroup = true;
        }
    }
    return workgroup;
}

}  // namespace trellis::msmq
