// The script's tokens and its preprocessor.
#include "lexer.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/text.h"

namespace trellis::rc {

bool Token::isKeyword(std::string_view word) const {
    return kind == TokenKind::Identifier && equalsNoCase(std::string_view(text), word);
}

// One open file on the lexer's stack, with its own cursor and its own conditional groups; since
// the groups belong to the file, an #if has to be closed in the file that opens it, and scan()
// checks this at each file's end.
struct Lexer::Source {
    struct Condition {
        // Copied from the enclosing state when the #if is met, so a group nested in a skipped one
        // stays off whatever its own conditions say.
        bool parentActive;  // the enclosing group is being read
        // Once true, the later #elif and #else branches of the chain stay inactive.
        bool taken;         // one branch of this #if chain was chosen
        bool active;        // the current branch is being read
        bool seenElse;
        Location at;
    };
    std::string path;  // as named, for messages
    std::string text;
    size_t pos = 0;
    int line = 1;
    // Offset in text of the current line's first byte; columns are counted in bytes from here, so
    // a two-byte UTF-8 character moves the column by two.
    size_t lineStart = 0;
    // True until a token is scanned on the line. A '#' starts a directive only while this holds,
    // that is, with nothing but blanks and comments before it.
    bool atLineStart = true;
    bool directivesOnly = false;
    std::vector<Condition> conditions;

    Location here() const { return {path, line, int(pos - lineStart) + 1}; }
    bool atEnd() const { return pos >= text.size(); }
    // Past the end this gives '\0', so callers can look ahead without a bounds check; a loop that
    // waits for some other character still has to test atEnd().
    char at(size_t offset = 0) const { return pos + offset < text.size() ? text[pos + offset] : '\0'; }
    // Call with pos on the '\n' itself; code that handles a backslash continuation first steps
    // over the backslash and any '\r'.
    void newline() {
        ++pos;
        ++line;
        lineStart = pos;
    }
};

namespace {

bool isHeader(const std::string& path) {
    size_t dot = path.rfind('.');
    // The dot has to be in the last path component: in "inc.d/app" a '/' follows it, so the name
    // has no extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = lowerAscii(path.substr(dot));
    return ext == ".h" || ext == ".hh" || ext == ".hpp" || ext == ".hxx";
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    // "res/app.rc" gives "res", "app.rc" gives "." and "/app.rc" gives "/", so the caller can
    // append "/" and a name in all three cases.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Headers of the original platform that scripts include for its constants; the compiler knows the
// constants itself (see predefined() in compiler.cpp).
bool isSystemHeader(const std::string& name) {
    static const char* names[] = {"windows.h", "winres.h", "winresrc.h", "afxres.h", "winver.h",
                                  "verrsrc.h", "atlres.h",  "ntverp.h",   "commctrl.h", "winuser.h"};
    std::string base = lowerAscii(name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1));
    for (const char* n : names)
        if (base == n) return true;
    return false;
}

bool isIdentifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentifierChar(char c) { return isIdentifierStart(c) || isDigit(c); }
// Returns -1 for anything that is no hex digit, including the '\0' that at() gives past the end,
// which is what stops the digit loops.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One UTF-8 sequence at text[pos], appended as UTF-16; returns the bytes it took.
size_t appendUtf8(const std::string& text, size_t pos, std::u16string& out) {
    size_t n = 1;
    unsigned char c = text[pos];
    // The lead byte alone tells the length: 0xC3 starts a sequence of two bytes, 0xE2 one of
    // three. A stray continuation byte counts as one, so the caller advances in every case.
    if (c >= 0xF0 && c < 0xF8) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    // A sequence cut off by the end of the text is shortened, which keeps the caller's position
    // within the text.
    if (pos + n > text.size()) n = text.size() - pos;
    out += toUtf16(std::string_view(text).substr(pos, n));
    return n;
}

// Tried before the single characters in scanIn(), or "<<" would come out as two "<" tokens.
const char* const kPunct2[] = {"<<", ">>", "<=", ">=", "==", "!=", "&&", "||"};
const char kPunct1[] = ",{}()|&^+-*/%~!<>";

// A token stream over the rest of one directive line.
class LineStream : public Expression::Stream {
public:
    explicit LineStream(std::function<Token()> scan) : scan_(std::move(scan)) {}
    const Token& peek() override {
        // Nothing is scanned until a token is asked for. directive() relies on this when it looks
        // at the source's own position between tokens, for the '(' of a macro or the '<' of an
        // include; an early read would have moved past them.
        if (!ahead_) ahead_ = scan_();
        return *ahead_;
    }
    Token next() override {
        Token t = peek();
        ahead_.reset();
        return t;
    }

private:
    std::function<Token()> scan_;
    std::optional<Token> ahead_;
};

// A token stream over a define's replacement.
class TokenList : public Expression::Stream {
public:
    TokenList(const std::vector<Token>& tokens, const Location& end) : tokens_(tokens) {
        // The end token carries the place where the define is used, so an error about a
        // replacement that stops short points there.
        end_.at = end;
        end_.text = "the end of the definition";
    }
    const Token& peek() override { return next_ < tokens_.size() ? tokens_[next_] : end_; }
    Token next() override { return next_ < tokens_.size() ? tokens_[next_++] : end_; }
    bool atEnd() const { return next_ >= tokens_.size(); }

private:
    // Held by reference: the define must stay in place and unchanged while the stream is in use.
    const std::vector<Token>& tokens_;
    size_t next_ = 0;
    Token end_;
};

}  // namespace

// The search directories are copied, but inputs and defines belong to the caller, must outlive the
// lexer and are filled as reading goes on.
Lexer::Lexer(const std::vector<std::string>& searchDirs, std::vector<std::string>& inputs, Defines& defines)
    : searchDirs_(searchDirs), inputs_(inputs), defines_(defines) {}

// Defined here, where Source is complete, because destroying the unique_ptrs in sources_ needs the
// full type; the header only declares it.
Lexer::~Lexer() = default;

// Pushes the file on the stack, so the next scan reads from it and returns to the including file
// at its end. includedFrom is null when no #include names the file, as for the script itself.
void Lexer::open(const std::string& path, const Location* includedFrom) {
    // At most 33 files can be open at once, which also ends a file that includes itself.
    // includedFrom is read here unchecked, so it must be set once the stack is this deep.
    if (sources_.size() > 32) throw CompileError(*includedFrom, "includes nested too deeply");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // The test is on the input, not on the string stream: copying an empty file sets the fail bit
    // of the latter alone, so an empty header still opens.
    if (!in) {
        if (includedFrom) throw CompileError(*includedFrom, "cannot read '" + path + "'");
        throw std::runtime_error(path + ": cannot read the file");
    }
    auto s = std::make_unique<Source>();
    s->path = path;
    s->text = text.str();
    if (s->text.size() >= 2 && uint8_t(s->text[0]) == 0xFF && uint8_t(s->text[1]) == 0xFE) {
        // Saved as UTF-16 (little-endian with a byte-order mark), as some editors save scripts.
        std::u16string wide;
        // Low byte first, starting after the mark: 41 00 becomes 0x0041. An odd last byte is
        // dropped. From here on the text is UTF-8 like any other, so positions count its bytes.
        for (size_t i = 2; i + 1 < s->text.size(); i += 2) wide.push_back(char16_t(uint8_t(s->text[i]) | uint8_t(s->text[i + 1]) << 8));
        s->text = toUtf8(wide);
    } else if (s->text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        // Left in place, the mark's first byte would be refused as an unexpected character.
        s->text.erase(0, 3);
    }
    s->directivesOnly = isHeader(path);
    // Added on each open, so a header included twice is listed twice.
    inputs_.push_back(path);
    sources_.push_back(std::move(s));
}

std::optional<std::string> Lexer::findFile(const std::string& named, const Location& at) const {
    std::string name = named;
    for (char& c : name)
        if (c == '\\') c = '/';
    if (name.empty()) return std::nullopt;
    // An absolute name is taken as it is or not at all; the search directories are not tried.
    if (name[0] == '/') return isRegularFile(name) ? std::optional(name) : std::nullopt;
    for (const std::string& dir : searchDirs_)
        if (std::string p = dir + "/" + name; isRegularFile(p)) return p;
    // The folder is that of the file containing the reference, which inside a nested include
    // differs from the script's.
    if (std::string p = folderOf(at.file) + "/" + name; isRegularFile(p)) return p;
    return std::nullopt;
}

// A /* comment */ at s.pos, newlines inside it counted.
void Lexer::skipBlockComment(Source& s) {
    // Kept so that an unterminated comment is reported where it opens, not at the end of the file.
    Location start = s.here();
    s.pos += 2;
    while (!(s.at() == '*' && s.at(1) == '/')) {
        if (s.atEnd()) throw CompileError(start, "unterminated comment");
        if (s.at() == '\n')
            s.newline();
        else
            ++s.pos;
    }
    s.pos += 2;
}

// The innermost group is enough to look at, because the state of the groups around it was folded
// into its flag.
bool Lexer::active(const Source& s) const { return s.conditions.empty() || s.conditions.back().active; }

// Blanks, newlines and comments, up to the next token or directive.
void Lexer::skipBlanks(Source& s) {
    for (;;) {
        char c = s.at();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++s.pos;
        } else if (c == '\n') {
            s.newline();
            s.atLineStart = true;
        } else if (c == '/' && s.at(1) == '/') {
            while (!s.atEnd() && s.at() != '\n') ++s.pos;
        } else if (c == '/' && s.at(1) == '*') {
            // A comment spanning lines leaves atLineStart as it was: after a token and such a
            // comment, a '#' does not start a directive.
            skipBlockComment(s);
        } else {
            return;
        }
    }
}

// What is left of a line (a directive's tail, a line of a skipped group or of a header), up to its newline.
void Lexer::skipRestOfLine(Source& s) {
    // Stops on the newline without taking it, so that skipBlanks() counts it and marks the start
    // of a line; otherwise a directive on the next line would be missed.
    while (!s.atEnd() && s.at() != '\n') {
        if (s.at() == '/' && s.at(1) == '*') {
            skipBlockComment(s);
        } else if (s.at() == '/' && s.at(1) == '/') {
            while (!s.atEnd() && s.at() != '\n') ++s.pos;
        } else if (s.at() == '\\' && (s.at(1) == '\n' || (s.at(1) == '\r' && s.at(2) == '\n'))) {
            // Moves to the '\n' that newline() expects. The loop then goes on, so a continued
            // directive is skipped with all its lines.
            s.pos += s.at(1) == '\r' ? 2 : 1;
            s.newline();
        } else {
            ++s.pos;
        }
    }
}

// The next token of `s`; in a directive, End at the end of the line.
Token Lexer::scanIn(Source& s) {
    // Inside a directive: blanks, continuations and comments, but not the newline.
    for (;;) {
        char c = s.at();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++s.pos;
        } else if (c == '\\' && (s.at(1) == '\n' || (s.at(1) == '\r' && s.at(2) == '\n'))) {
            s.pos += s.at(1) == '\r' ? 2 : 1;
            s.newline();
        } else if (c == '/' && s.at(1) == '/') {
            while (!s.atEnd() && s.at() != '\n') ++s.pos;
        } else if (c == '/' && s.at(1) == '*') {
            skipBlockComment(s);
        } else {
            break;
        }
    }
    Token t;
    // Taken before a string's L prefix is stepped over, so messages point at the prefix.
    t.at = s.here();
    t.text = "the end of the line";
    if (s.atEnd() || s.at() == '\n') return t;
    t.text.clear();
    s.atLineStart = false;
    char c = s.at();
    // The prefix counts only directly before a quote; in LTEXT the L is simply the first letter of
    // an identifier.
    if ((c == 'L' || c == 'l') && s.at(1) == '"') {
        t.wide = true;
        ++s.pos;
        c = '"';
    }
    if (isIdentifierStart(c)) {
        size_t start = s.pos;
        while (isIdentifierChar(s.at())) ++s.pos;
        t.kind = TokenKind::Identifier;
        t.text = s.text.substr(start, s.pos - start);
        return t;
    }
    if (isDigit(c)) {
        size_t start = s.pos;
        uint64_t value = 0;
        // Numbers are decimal or hexadecimal; a leading zero does not mean octal, so 010 is ten.
        bool hex = c == '0' && (s.at(1) == 'x' || s.at(1) == 'X');
        if (hex) {
            s.pos += 2;
            if (hexValue(s.at()) < 0) throw CompileError(t.at, "invalid number");
            while (hexValue(s.at()) >= 0) {
                value = value * 16 + uint64_t(hexValue(s.at()));
                // Tested after each digit, so the 64-bit value cannot overflow: 0xFFFFFFFF is
                // accepted and one more digit is refused.
                if (value > 0xFFFFFFFFu) throw CompileError(t.at, "number too large");
                ++s.pos;
            }
        } else {
            while (isDigit(s.at())) {
                value = value * 10 + uint64_t(s.at() - '0');
                if (value > 0xFFFFFFFFu) throw CompileError(t.at, "number too large");
                ++s.pos;
            }
        }
        // L and U may come in any number and order; U is accepted but leaves no trace in the
        // token.
        while (s.at() == 'L' || s.at() == 'l' || s.at() == 'U' || s.at() == 'u') {
            if (s.at() == 'L' || s.at() == 'l') t.isLong = true;
            ++s.pos;
        }
        // Refuses "12abc" as a whole instead of splitting it into a number and an identifier.
        if (isIdentifierChar(s.at())) throw CompileError(t.at, "invalid number");
        t.kind = TokenKind::Number;
        t.number = int64_t(value);
        t.text = s.text.substr(start, s.pos - start);
        return t;
    }
    if (c == '"') {
        ++s.pos;
        t.kind = TokenKind::String;
        for (;;) {
            // A string has to close on the line it starts on; a backslash before the newline does
            // not continue it.
            if (s.atEnd() || s.at() == '\n') throw CompileError(t.at, "unterminated string");
            char d = s.at();
            if (d == '"') {
                if (s.at(1) == '"') {  // "" stands for one quote
                    t.string.push_back(u'"');
                    s.pos += 2;
                    continue;
                }
                ++s.pos;
                break;
            }
            if (d != '\\') {
                s.pos += appendUtf8(s.text, s.pos, t.string);
                continue;
            }
            Location escape = s.here();
            char e = s.at(1);
            s.pos += 2;
            switch (e) {
            case 'n': t.string.push_back(u'\n'); break;
            case 'r': t.string.push_back(u'\r'); break;
            case 't': t.string.push_back(u'\t'); break;
            case 'a': t.string.push_back(u'\a'); break;
            case 'b': t.string.push_back(u'\b'); break;
            case 'f': t.string.push_back(u'\f'); break;
            case 'v': t.string.push_back(u'\v'); break;
            case '\\': t.string.push_back(u'\\'); break;
            case '"': t.string.push_back(u'"'); break;
            case '\'': t.string.push_back(u'\''); break;
            case '?': t.string.push_back(u'?'); break;
            case 'x':
            case 'X': {
                unsigned v = 0;
                // The digit limit decides where the escape ends: \x41BC is one unit, 0x41BC, in a
                // wide string, but 0x41 followed by the text "BC" in a plain one.
                int digits = 0, most = t.wide ? 4 : 2;
                while (digits < most && hexValue(s.at()) >= 0) v = v * 16 + unsigned(hexValue(s.at())), ++s.pos, ++digits;
                if (digits == 0) throw CompileError(escape, "invalid escape \\x without digits");
                t.string.push_back(char16_t(v));
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    unsigned v = unsigned(e - '0');
                    // Up to three octal digits: \101 gives 1*64 + 0*8 + 1 = 65, and in \1234 the 4
                    // is ordinary text. \0 puts a null character into the string.
                    for (int digits = 1; digits < 3 && s.at() >= '0' && s.at() <= '7'; ++digits) v = v * 8 + unsigned(s.at() - '0'), ++s.pos;
                    t.string.push_back(char16_t(v));
                    break;
                }
                throw CompileError(escape, std::string("invalid escape \\") + (e == '\n' || e == '\0' ? std::string("at end of line") : std::string(1, e)));
            }
        }
        return t;
    }
    for (const char* p : kPunct2)
        if (c == p[0] && s.at(1) == p[1]) {
            s.pos += 2;
            t.kind = TokenKind::Punct;
            t.text = p;
            return t;
        }
    if (std::string_view(kPunct1).find(c) != std::string_view::npos) {
        ++s.pos;
        t.kind = TokenKind::Punct;
        t.text = std::string(1, c);
        return t;
    }
    std::string shown = uint8_t(c) >= 0x20 && uint8_t(c) < 0x7F ? std::string(1, c) : "\\x" + std::to_string(uint8_t(c));
    throw CompileError(t.at, "unexpected character '" + shown + "'");
}

// Handles one directive, with pos on its '#'. It leaves pos at the end of the line, or, after an
// #include, a new file on top of the stack.
void Lexer::directive(Source& s) {
    Location at = s.here();
    ++s.pos;  // '#'
    auto scanLine = [this, &s] { return scanIn(s); };
    LineStream line(scanLine);
    Token name = line.next();
    if (name.kind == TokenKind::End) return;  // a lone '#'
    if (name.kind != TokenKind::Identifier) throw CompileError(name.at, "expected a directive name after '#'");
    const std::string& d = name.text;
    auto condition = [&]() -> bool {
        Token first = line.peek();
        if (first.kind == TokenKind::End) throw CompileError(first.at, "#" + d + " without a condition");
        // Evaluated as a condition, so unknown names count as 0. The expression must use up the
        // line; a token left over is an error.
        int64_t value = Expression(line, defines_, true).evaluate().first;
        if (Token rest = line.peek(); rest.kind != TokenKind::End)
            throw CompileError(rest.at, "unexpected '" + rest.text + "' in #" + d);
        return value != 0;
    };
    auto definedName = [&]() -> bool {
        Token n = line.next();
        if (n.kind != TokenKind::Identifier) throw CompileError(n.at, "expected a name after #" + d);
        return defines_.count(n.text) > 0;
    };
    // Conditionals come before the test for a skipped group, since nested #if and #endif have to
    // be paired there too. Other directives in such a group, even unknown ones, are passed over.
    if (d == "if" || d == "ifdef" || d == "ifndef") {
        bool parent = active(s), value = false;
        // In a skipped group the condition is not evaluated, so its text cannot raise an error;
        // the group is still pushed for its #endif to pop.
        if (parent) value = d == "if" ? condition() : d == "ifdef" ? definedName() : !definedName();
        s.conditions.push_back({parent, value, parent && value, false, at});
    } else if (d == "elif") {
        if (s.conditions.empty()) throw CompileError(at, "#elif without #if");
        auto& c = s.conditions.back();
        if (c.seenElse) throw CompileError(at, "#elif after #else");
        // condition() runs only if no earlier branch was chosen. For #if 0, #elif 1, #elif 1 the
        // branches are off, on and off, and the last condition is not read.
        c.active = c.parentActive && !c.taken && condition();
        c.taken = c.taken || c.active;
    } else if (d == "else") {
        if (s.conditions.empty()) throw CompileError(at, "#else without #if");
        auto& c = s.conditions.back();
        if (c.seenElse) throw CompileError(at, "#else after #else");
        c.active = c.parentActive && !c.taken;
        c.taken = true;
        c.seenElse = true;
    } else if (d == "endif") {
        if (s.conditions.empty()) throw CompileError(at, "#endif without #if");
        s.conditions.pop_back();
    } else if (!active(s)) {
        // another directive in a group that is skipped
    } else if (d == "define") {
        Token n = line.next();
        if (n.kind != TokenKind::Identifier) throw CompileError(n.at, "expected a name after #define");
        Define def;
        // Looks at the character right after the name, so NAME(x) is a macro while NAME (1), with
        // a blank, is an ordinary define with the value 1.
        def.number = s.at() != '(';  // NAME(args): a function-like macro
        try {
            while (def.number && line.peek().kind != TokenKind::End) def.tokens.push_back(line.next());
        } catch (const CompileError&) {
            // The name is still stored below, so #ifdef and defined() see it; only its use as a
            // number is ruled out.
            def.number = false;  // text that is not made of our tokens (a character literal, ...)
        }
        // An empty define, such as an include guard, exists but has no value.
        if (def.number && def.tokens.empty()) def.number = false;
        // A later define of the same name replaces the earlier one without a message.
        defines_[n.text] = std::move(def);
    } else if (d == "undef") {
        Token n = line.next();
        if (n.kind != TokenKind::Identifier) throw CompileError(n.at, "expected a name after #undef");
        defines_.erase(n.text);
    } else if (d == "include") {
        while (s.at() == ' ' || s.at() == '\t') ++s.pos;
        Location fileAt = s.here();
        std::string file;
        bool angled = s.at() == '<';
        if (angled) {
            // The name is taken from the raw text, as its characters need not form tokens; the
            // search stops at a newline so that a missing '>' does not run on into later lines.
            size_t close = s.text.find_first_of(">\n", s.pos);
            if (close == std::string::npos || s.text[close] != '>') throw CompileError(fileAt, "expected '>' after the file name");
            file = s.text.substr(s.pos + 1, close - s.pos - 1);
            s.pos = close + 1;
        } else {
            Token f = line.next();
            if (f.kind != TokenKind::String) throw CompileError(f.at, "expected \"file\" or <file> after #include");
            file = toUtf8(f.string);
        }
        // Finishes this line before the included file goes on the stack; reading resumes here, at
        // the newline, when that file ends.
        skipRestOfLine(s);
        std::optional<std::string> found = findFile(file, fileAt);
        if (!found) {
            // Reached only if the lookup failed, so a project's own file named windows.h is read
            // like any other. An angled name that is not found is passed over whatever it is; a
            // quoted one must be a known header.
            if (angled || isSystemHeader(file)) return;  // the original platform's headers: constants known
            throw CompileError(fileAt, "cannot find include file '" + file + "'");
        }
        open(*found, &fileAt);
        return;
    } else if (d == "pragma" || d == "line" || d == "warning" || d == "ident") {
        // code_page and the like: nothing to do
    } else if (d == "error") {
        skipBlanks(s);
        size_t end = s.text.find('\n', s.pos);
        std::string text = s.text.substr(s.pos, end == std::string::npos ? std::string::npos : end - s.pos);
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
        throw CompileError(at, "#error " + text);
    } else {
        throw CompileError(name.at, "unknown directive #" + d);
    }
    // Drops whatever the branches left unread, such as text after #endif or the body of a macro.
    skipRestOfLine(s);
}

// Runs directives and drops skipped lines until a token turns up, moving between files as they
// open and end; the caller sees one continuous stream.
Token Lexer::scan() {
    while (!sources_.empty()) {
        Source& s = *sources_.back();
        skipBlanks(s);
        if (s.atEnd()) {
            if (!s.conditions.empty()) throw CompileError(s.conditions.back().at, "#if without #endif");
            // Taken before the pop, which destroys the source that s refers to.
            Location end = s.here();
            sources_.pop_back();
            if (sources_.empty()) {
                Token t;
                t.at = end;
                t.text = "the end of the file";
                return t;
            }
            continue;
        }
        if (s.atLineStart && s.at() == '#') {
            directive(s);
            continue;
        }
        // Lines of a skipped group or a header are dropped whole, without being split into tokens,
        // so C declarations in a header cannot cause token errors.
        if (!active(s) || s.directivesOnly) {
            skipRestOfLine(s);
            continue;
        }
        return scanIn(s);
    }
    Token t;
    t.text = "the end of the file";
    return t;
}

const Token& Lexer::peek() {
    // Looking ahead can run directives: defines_ and inputs_ may already reflect everything up to
    // the token returned.
    if (!ahead_) ahead_ = scan();
    return *ahead_;
}

Token Lexer::next() {
    Token t = peek();
    // The end token stays in place, so further calls return it again with its location.
    if (t.kind != TokenKind::End) ahead_.reset();
    return t;
}

// Expressions.

namespace {

// A higher number binds tighter, and 0 means that the token does not continue the expression.
// Outside a condition the comparison and logical operators give 0 too, so they are left for the
// caller.
int precedence(const Token& t, bool condition) {
    if (t.kind != TokenKind::Punct) return 0;
    static const struct {
        const char* op;
        int precedence;
        bool conditionOnly;
    } table[] = {{"||", 1, true}, {"&&", 2, true}, {"|", 3, false},  {"^", 4, false},  {"&", 5, false},
                 {"==", 6, true}, {"!=", 6, true}, {"<", 7, true},   {">", 7, true},   {"<=", 7, true},
                 {">=", 7, true}, {"<<", 8, false}, {">>", 8, false}, {"+", 9, false},  {"-", 9, false},
                 {"*", 10, false}, {"/", 10, false}, {"%", 10, false}};
    for (const auto& row : table)
        if (t.text == row.op) return row.conditionOnly && !condition ? 0 : row.precedence;
    return 0;
}

}  // namespace

std::string describe(const Token& t) {
    switch (t.kind) {
    case TokenKind::End: return t.text;
    case TokenKind::String: return "a string";
    default: return "'" + t.text + "'";
    }
}

std::optional<int64_t> defineValue(const Defines& defines, const std::string& name) {
    auto it = defines.find(name);
    if (it == defines.end() || !it->second.number) return std::nullopt;
    // No location is needed, since errors are caught below and turned into an empty result.
    TokenList replacement(it->second.tokens, Location{});
    try {
        int64_t v = Expression(replacement, defines, false, 1).evaluate().first;
        // The whole replacement has to be one expression: "1 + 2" gives 3, while "1, 2" stops at
        // the comma and gives nothing.
        if (replacement.atEnd()) return v;
    } catch (const CompileError&) {
    }
    return std::nullopt;
}

std::pair<int64_t, bool> Expression::evaluate() {
    isLong_ = false;
    int64_t v = binary(1);
    return {v, isLong_};
}

// Precedence climbing: reads an operand, then takes operators as long as they bind at least as
// tightly as `least`.
int64_t Expression::binary(int least) {
    int64_t left = unary();
    for (;;) {
        const Token& op = in_.peek();
        int p = precedence(op, condition_);
        if (p == 0 || p < least) return left;
        // Copied, because the reference from peek() does not outlast the next read.
        Token t = in_.next();
        // Asking for p + 1 makes operators of equal rank group from the left: in 10 - 4 - 3 the
        // right side of the first minus is just 4, which gives 6 and then 3.
        int64_t right = binary(p + 1);
        const std::string& o = t.text;
        if ((o == "/" || o == "%") && right == 0) throw CompileError(t.at, "division by zero");
        // Comparisons and logical operators give 1 or 0. Shift counts outside 0 to 31 give 0, and
        // a right shift keeps the sign.
        if (o == "||") left = left || right;
        else if (o == "&&") left = left && right;
        else if (o == "|") left |= right;
        else if (o == "^") left ^= right;
        else if (o == "&") left &= right;
        else if (o == "==") left = left == right;
        else if (o == "!=") left = left != right;
        else if (o == "<") left = left < right;
        else if (o == ">") left = left > right;
        else if (o == "<=") left = left <= right;
        else if (o == ">=") left = left >= right;
        else if (o == "<<") left = right >= 0 && right < 32 ? int64_t(uint64_t(left) << right) : 0;
        else if (o == ">>") left = right >= 0 && right < 32 ? left >> right : 0;
        else if (o == "+") left += right;
        else if (o == "-") left -= right;
        else if (o == "*") left *= right;
        else if (o == "/") left /= right;
        else left %= right;
        // Applied after each operator, so 0x7FFFFFFF + 1 wraps to -2147483648. A number with no
        // operator is not narrowed: 0xFFFFFFFF alone is 4294967295, but 0xFFFFFFFF + 0 is -1.
        left = int64_t(int32_t(uint32_t(uint64_t(left))));  // 32-bit arithmetic, as the original's
    }
}

int64_t Expression::unary() {
    Token t = in_.next();
    // The sign takes just the next operand, so -1 + 2 is 1.
    if (t.is("-")) return -unary();
    if (t.is("~")) return int64_t(int32_t(~uint32_t(unary())));
    if (t.is("!")) return !unary();
    if (t.is("+")) return unary();
    if (t.is("(")) {
        int64_t v = binary(1);
        Token close = in_.next();
        if (!close.is(")")) throw CompileError(close.at, "expected ')', found " + describe(close));
        return v;
    }
    if (t.kind == TokenKind::Number) {
        isLong_ = isLong_ || t.isLong;
        return t.number;
    }
    if (t.kind == TokenKind::Identifier) {
        // Handled before the lookup, because the name after it is tested for existence and must
        // not be evaluated.
        if (condition_ && t.text == "defined") {
            bool paren = in_.peek().is("(");
            if (paren) in_.next();
            Token n = in_.next();
            if (n.kind != TokenKind::Identifier) throw CompileError(n.at, "expected a name after 'defined'");
            if (paren) {
                Token close = in_.next();
                if (!close.is(")")) throw CompileError(close.at, "expected ')', found " + describe(close));
            }
            return defines_.count(n.text) ? 1 : 0;
        }
        auto it = defines_.find(t.text);
        if (it != defines_.end() && it->second.number) {
            if (depth_ > 32) throw CompileError(t.at, "'" + t.text + "' is defined in terms of itself");
            // The replacement is evaluated by itself and its value used as a unit: with A defined
            // as 1 + 2, A * 2 is 6.
            TokenList replacement(it->second.tokens, t.at);
            Expression inner(replacement, defines_, condition_, depth_ + 1);
            std::optional<int64_t> value;
            // At the outermost level a failed replacement falls through to the tests below, giving
            // 0 in a condition and otherwise an error at the place of use. The same happens if
            // tokens are left over.
            try {
                auto [v, isLong] = inner.evaluate();
                if (replacement.atEnd()) value = v, isLong_ = isLong_ || isLong;
            } catch (const CompileError&) {
                if (depth_ > 0) throw;  // keep the innermost reason (undefined, recursive)
            }
            if (value) return *value;
        }
        // As in C, a name without a numeric value counts as 0 in a condition, so #if NAME is false
        // when NAME is unknown.
        if (condition_) return 0;
        if (it != defines_.end()) throw CompileError(t.at, "'" + t.text + "' is not defined as a number");
        throw CompileError(t.at, "undefined symbol '" + t.text + "'");
    }
    throw CompileError(t.at, "expected a number, found " + describe(t));
}

}  // namespace trellis::rc
