/*
 * Cuts IDL text into tokens in a single forward pass. The loop in run skips blanks and comments,
 * looks at the next character and lets a helper consume the whole token, which push then records
 * with its start and end. Preprocessor lines yield no tokens, though their object-like defines are
 * kept beside the token list. The helpers share one cursor, so each must leave it just past what
 * it consumed. The list ends with an End token, and malformed input leaves by a CompileError.
 */
#include "lexer.h"

#include <cctype>

namespace idlc {

namespace {

class Lexer {
public:
    Lexer(const std::string& file, const std::string& text) : file_(file), s_(text) {}

    LexResult run() {
        LexResult out;
        // True at the start of the text too, so a directive on the very first line is recognised.
        // Skipping blanks only ever sets the flag; the loop clears it once a token begins, which
        // makes a later # on that line ordinary punctuation.
        bool lineStart = true;
        while (true) {
            skipBlanksAndComments(lineStart);
            if (pos_ >= s_.size()) break;
            Location at = here();
            char c = s_[pos_];
            if (lineStart && c == '#') {
                directive(out);
                continue;
            }
            lineStart = false;
            if (std::isalpha(uc(c)) || c == '_') {
                std::string id = identifier();
                if (id == "midl_pragma") {
                    skipLine();
                    lineStart = true;
                    continue;
                }
                push(out, Tok::Ident, id, at);
                // The argument has to be taken right here, before the loop sees it: 6B29FC40-CA47
                // would otherwise split into a number, a minus sign and an identifier.
                if (id == "uuid") uuidArgument(out);
                continue;
            }
            if (std::isdigit(uc(c)) || (c == '.' && pos_ + 1 < s_.size() && std::isdigit(uc(s_[pos_ + 1])))) {
                push(out, Tok::Number, number(), at);
                continue;
            }
            if (c == '"') {
                push(out, Tok::String, quoted('"'), at);
                continue;
            }
            if (c == 'L' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
                advance();
                push(out, Tok::String, quoted('"'), at);
                continue;
            }
            if (c == '\'') {
                push(out, Tok::Char, quoted('\''), at);
                continue;
            }
            // Pairs missing from this table come out as two tokens: << is one, but <= gives < and
            // then =. At the last character the comparison sees a shorter string and simply fails
            // to match.
            static const char* twoChar[] = {"<<", ">>", "::", "==", "!=", "&&", "||"};
            std::string punct(1, c);
            for (const char* t : twoChar) {
                if (s_.compare(pos_, 2, t) == 0) punct = t;
            }
            if (!std::ispunct(uc(c))) fail(at, std::string("unexpected character '") + c + "'");
            for (size_t i = 0; i < punct.size(); ++i) advance();
            push(out, Tok::Punct, punct, at);
        }
        push(out, Tok::End, "", here());
        return out;
    }

private:
    // The ctype functions are undefined for negative values, which a plain char holding a
    // non-ASCII byte can have.
    static unsigned char uc(char c) { return static_cast<unsigned char>(c); }
    Location here() const { return {line_, col_}; }
    // The end position is wherever the cursor stands now, so the token's text must be consumed
    // before this call; the start has to be saved beforehand.
    void push(LexResult& out, Tok kind, std::string text, Location at) {
        Token t;
        t.kind = kind;
        t.text = std::move(text);
        t.where = at;
        t.end = here();
        out.tokens.push_back(std::move(t));
    }
    [[noreturn]] void fail(Location at, const std::string& message) { throw CompileError(file_, at, message); }

    // Every move of the cursor goes through here, one byte at a time, to keep line and column in
    // step with it. It reads the current character unchecked, so callers first make sure that one
    // is left.
    void advance() {
        if (s_[pos_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++pos_;
    }

    void skipBlanksAndComments(bool& lineStart) {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '\n') {
                lineStart = true;
                advance();
            } else if (std::isspace(uc(c))) {
                advance();
            } else if (s_.compare(pos_, 2, "//") == 0) {
                while (pos_ < s_.size() && s_[pos_] != '\n') advance();
            } else if (s_.compare(pos_, 2, "/*") == 0) {
                Location at = here();
                advance();
                advance();
                while (pos_ < s_.size() && s_.compare(pos_, 2, "*/") != 0) advance();
                if (pos_ >= s_.size()) fail(at, "unterminated comment");
                advance();
                advance();
            } else {
                return;
            }
        }
    }

    // Stops on the newline without consuming it, so that skipBlanksAndComments sees it and marks a
    // new line. A backslash right before a newline carries the skip on to the next line.
    void skipLine() {
        while (pos_ < s_.size() && s_[pos_] != '\n') {
            if (s_[pos_] == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') advance();
            advance();
        }
    }

    // A preprocessor line: skipped, except that `#define NAME value` is remembered.
    void directive(LexResult& out) {
        size_t start = pos_;
        skipLine();
        std::string line = s_.substr(start + 1, pos_ - start - 1);
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line.compare(i, 6, "define") != 0) return;
        i = line.find_first_not_of(" \t", i + 6);
        if (i == std::string::npos) return;
        size_t j = i;
        while (j < line.size() && (std::isalnum(uc(line[j])) || line[j] == '_')) ++j;
        std::string name = line.substr(i, j - i);
        size_t k = line.find_first_not_of(" \t", j);
        std::string value = k == std::string::npos ? "" : line.substr(k);
        // For "MAX 10 // ten" the value starts as "10 // ten", is cut to "10 " and then trimmed to
        // "10". A name without a value is stored with an empty one, and a repeated define replaces
        // the earlier one.
        size_t comment = value.find("//");
        if (comment != std::string::npos) value.erase(comment);
        while (!value.empty() && std::isspace(uc(value.back()))) value.pop_back();
        if (!name.empty()) out.defines[name] = value;
    }

    std::string identifier() {
        size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(uc(s_[pos_])) || s_[pos_] == '_')) advance();
        return s_.substr(start, pos_ - start);
    }

    // Takes letters as well, so hex digits and suffixes stay in the token; nothing is validated or
    // converted. 1.5e+3 is one token, whereas 0x1E+2 stops after 0x1E because E is a digit there.
    std::string number() {
        size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(uc(s_[pos_])) || s_[pos_] == '.' || s_[pos_] == '_')) {
            // An exponent's sign belongs to the number.
            char c = s_[pos_];
            advance();
            if ((c == 'e' || c == 'E') && pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-') &&
                s_.compare(start, 2, "0x") != 0 && s_.compare(start, 2, "0X") != 0)
                advance();
        }
        return s_.substr(start, pos_ - start);
    }

    // Returns the contents with escapes decoded and the quotes dropped. Errors point at the
    // opening quote, not at the place where the text ran out.
    std::string quoted(char quote) {
        Location at = here();
        advance();
        std::string out;
        while (true) {
            if (pos_ >= s_.size() || s_[pos_] == '\n')
                fail(at, quote == '"' ? "unterminated string" : "unterminated character constant");
            char c = s_[pos_];
            if (c == quote) {
                advance();
                return out;
            }
            if (c == '\\' && pos_ + 1 < s_.size()) {
                advance();
                char e = s_[pos_];
                advance();
                switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '0': out += '\0'; break;
                case 'a': out += '\a'; break;
                case '\\': out += '\\'; break;
                case '"': out += '"'; break;
                case '\'': out += '\''; break;
                // At most two hex digits are read: \x41 gives 4 * 16 + 1 = 65, and a third digit
                // would be ordinary text.
                case 'x': {
                    int v = 0, n = 0;
                    while (n < 2 && pos_ < s_.size() && std::isxdigit(uc(s_[pos_]))) {
                        v = v * 16 + (std::isdigit(uc(s_[pos_])) ? s_[pos_] - '0' : (std::tolower(uc(s_[pos_])) - 'a' + 10));
                        advance();
                        ++n;
                    }
                    out += char(v);
                    break;
                }
                default: out += '\\'; out += e; break;
                }
                continue;
            }
            out += c;
            advance();
        }
    }

    // uuid( TEXT ): the text between the parentheses is one token, quoted or not.
    void uuidArgument(LexResult& out) {
        // The main loop's line-start flag is left alone, since newlines inside the argument do not
        // matter to it. Without an opening parenthesis nothing is pushed and normal scanning
        // resumes; the closing one is also left for the main loop.
        bool dummy = false;
        skipBlanksAndComments(dummy);
        if (pos_ >= s_.size() || s_[pos_] != '(') return;
        Location open = here();
        advance();
        push(out, Tok::Punct, "(", open);
        skipBlanksAndComments(dummy);
        Location at = here();
        std::string text;
        if (pos_ < s_.size() && s_[pos_] == '"') {
            text = quoted('"');
        } else {
            while (pos_ < s_.size() && s_[pos_] != ')' && !std::isspace(uc(s_[pos_])) && s_[pos_] != '\n') {
                text += s_[pos_];
                advance();
            }
        }
        push(out, Tok::Uuid, text, at);
    }

    std::string file_;
    // A reference, not a copy: the text must outlive the lexer, which holds in lex because the
    // lexer is a temporary there.
    const std::string& s_;
    size_t pos_ = 0;
    int line_ = 1, col_ = 1;
};

}  // namespace

LexResult lex(const std::string& file, const std::string& text) {
    return Lexer(file, text).run();
}

}  // namespace idlc
