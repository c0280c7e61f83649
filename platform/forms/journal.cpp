/*
 * Builds, appends and reads back a log of JSON objects, one to a line, and turns its records into
 * readable text. Writing assembles the complete line in memory, escaping strings on the way, and
 * only then opens the file, so no descriptor stays open between calls. Reading goes line by line
 * through a small parser that undoes the escapes and keeps values as text, so numbers and strings
 * look alike afterwards. The describing step works on those text fields alone and touches no file.
 * The one state kept in memory is the cached program name.
 */
#include "forms/journal.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "kernel/machine.h"

namespace trellis::forms::journal {
namespace {

// Quotes a string for JSON. The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not
// turn negative and pass for control characters; they are copied unchanged.
void appendEscaped(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    out += b;
                } else {
                    out += char(c);
                }
        }
    }
    out += '"';
}

// Encodes one code unit in one to three bytes. Three are enough because parse passes at most four
// hex digits, 0xFFFF. For example 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string readProgramName() {
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "unknown";
    std::string p(buf, size_t(n));
    size_t slash = p.rfind('/');
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    size_t dot = base.rfind('.');
    // Only the last extension goes, so "a.b.exe" gives "a.b"; a name whose only dot comes first,
    // such as ".tool", stays whole.
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    return base;
}

}  // namespace

std::string path() { return machine::path("desktop.journal"); }

const std::string& programName() {
    // The link is read on the first call only; the static's initialisation is thread-safe and
    // later calls return the same string.
    static const std::string name = readProgramName();
    return name;
}

void write(const char* kind, std::initializer_list<std::pair<const char*, Value>> fields) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    char t[32];
    // Microseconds are cut to milliseconds and padded to three digits: 42000 becomes ".042", where
    // an unpadded ".42" would mean 420 ms.
    std::snprintf(t, sizeof t, "%lld.%03d", (long long)tv.tv_sec, int(tv.tv_usec / 1000));
    std::string line = "{\"t\":";
    line += t;
    line += ",\"pid\":" + std::to_string(getpid()) + ",\"program\":";
    appendEscaped(line, programName());
    line += ",\"kind\":";
    appendEscaped(line, kind);
    for (const auto& [key, value] : fields) {
        line += ',';
        appendEscaped(line, key);
        line += ':';
        // Numbers go in bare, as their decimal text; everything else is quoted and escaped.
        if (value.number) line += value.text;
        else appendEscaped(line, value.text);
    }
    // The newline belongs to the same buffer, so the single write below carries the line together
    // with its end.
    line += "}\n";
    std::string file;
    try {
        file = path();
    } catch (...) {
        return;  // no machine directory: nothing to record into
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // Recording is best effort: a journal that cannot be opened drops the line without telling the
    // caller.
    if (fd < 0) return;
    // One write per line: O_APPEND makes each write land whole at the end, whoever else appends.
    ssize_t done = ::write(fd, line.data(), line.size());
    (void)done;
    ::close(fd);
}

// A single cursor i moves forward through the text, shared by the two lambdas. Flat objects are
// what it understands: string values are unescaped, other values are kept as their raw text.
std::optional<Record> parse(std::string_view s) {
    Record r;
    size_t i = 0;
    auto ws = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    };
    // Reads a quoted string at the cursor and leaves the cursor after the closing quote. It
    // returns false for a missing quote, an unknown escape or text that ends too early; out may
    // then hold a partial string.
    auto str = [&](std::string& out) -> bool {
        if (i >= s.size() || s[i] != '"') return false;
        ++i;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'u': {
                    if (i + 4 > s.size()) return false;
                    uint32_t c4 = uint32_t(std::stoul(std::string(s.substr(i, 4)), nullptr, 16));
                    i += 4;
                    appendUtf8(out, c4);
                    break;
                }
                default: return false;
            }
        }
        if (i >= s.size()) return false;
        ++i;
        return true;
    };
    ws();
    if (i >= s.size() || s[i] != '{') return std::nullopt;
    ++i;
    ws();
    // An empty object is a valid record without fields.
    if (i < s.size() && s[i] == '}') return r;
    for (;;) {
        ws();
        std::string key, value;
        // A key is required on each pass, so a comma directly before the closing brace makes the
        // line fail.
        if (!str(key)) return std::nullopt;
        ws();
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        ++i;
        ws();
        if (i < s.size() && s[i] == '"') {
            if (!str(value)) return std::nullopt;
        } else {
            // A bare value runs to the next comma or brace and loses its trailing spaces: "12 }"
            // gives "12".
            size_t b = i;
            while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
            value = std::string(s.substr(b, i - b));
            while (!value.empty() && value.back() == ' ') value.pop_back();
        }
        // When a key repeats, the last value wins.
        r.fields[key] = value;
        ws();
        if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
        }
        // Parsing stops at the closing brace; text after it is not looked at.
        if (i < s.size() && s[i] == '}') return r;
        return std::nullopt;
    }
}

std::vector<Record> read(const std::string& file, size_t from) {
    std::vector<Record> out;
    std::ifstream in(file.empty() ? path() : file);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        // The count covers lines that do not parse as well, so from is a position in the file and
        // not an index into earlier results.
        if (n++ < from) continue;
        if (auto r = parse(line)) out.push_back(std::move(*r));
    }
    return out;
}

// A field the record lacks reads as an empty string, so an incomplete record still gives a line.
std::string describe(const Record& r) {
    std::string who = r.get("program") + "[" + r.get("pid") + "] ";
    std::string k = r.kind();
    // Escaping again keeps a caption or text with line breaks on one output line.
    auto quoted = [](const std::string& s) {
        std::string q;
        appendEscaped(q, s);
        return q;
    };
    if (k == "window-open")
        return who + "window " + r.get("window") + " opens: " + quoted(r.get("caption")) + " at " + r.get("left") +
               "," + r.get("top") + " " + r.get("width") + "x" + r.get("height");
    if (k == "window-close") return who + "window " + r.get("window") + " closes";
    if (k == "control-set")
        return who + r.get("window") + "." + r.get("control") + "." + r.get("property") + " = " + quoted(r.get("value"));
    if (k == "box") {
        std::string buttons = r.get("buttons");
        // A plain OK box is the ordinary case and its buttons are left out; "YesNo" shows as "
        // [YesNo]".
        std::string extra = buttons.empty() || buttons == "OK" ? "" : " [" + buttons + "]";
        if (!r.get("icon").empty()) extra += " [" + r.get("icon") + "]";
        return who + "box " + quoted(r.get("title")) + extra + ": " + quoted(r.get("text"));
    }
    if (k == "box-answer") return who + "box answered " + r.get("answer") + " (" + r.get("by") + ")";
    if (k == "script")
        return who + "script: " + r.get("step") + (r.get("note").empty() ? "" : " (" + r.get("note") + ")");
    if (k == "end") return who + "ends (" + r.get("reason") + "), exit code " + r.get("code");
    // Kinds without a wording of their own list their remaining fields as key="value", in the
    // map's key order rather than the order written.
    std::string out = who + k;
    for (const auto& [key, value] : r.fields)
        if (key != "t" && key != "pid" && key != "program" && key != "kind") out += " " + key + "=" + quoted(value);
    return out;
}

}  // namespace trellis::forms::journal
