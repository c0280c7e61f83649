// The script's tokens, after the preprocessor: comments dropped, #include / #define / #undef /
// #if / #ifdef / #ifndef / #elif / #else / #endif / #pragma handled. No macro expansion: the parser looks
// symbols up in the defines. A header (.h, .hh, .hpp) contributes its directives only, as with the
// original resource compiler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler.h"

namespace trellis::rc {

enum class TokenKind { End, Identifier, Number, String, Punct };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;       // identifier or punctuation as written
    int64_t number = 0;
    bool isLong = false;    // a number with an L suffix (a 32-bit value in raw data)
    std::u16string string;  // a string's value, escapes applied
    bool wide = false;      // L"..."
    Location at;

    bool is(std::string_view punct) const { return kind == TokenKind::Punct && text == punct; }
    // Keywords compare without regard to case, as the original compiler's do.
    bool isKeyword(std::string_view word) const;
};

// For messages: "'BEGIN'", "a string", "the end of the file".
std::string describe(const Token& t);

// A #define: its replacement, kept as tokens and evaluated where the name is used (so a define may
// name one defined after it, as in C).
struct Define {
    std::vector<Token> tokens;
    bool number = true;  // false: a function-like macro, or text that is no expression of ours
};
using Defines = std::map<std::string, Define>;

// The number a define stands for, if its replacement is a number expression.
std::optional<int64_t> defineValue(const Defines& defines, const std::string& name);

// Reads tokens with a one-token look-ahead from a stack of files.
class Lexer {
public:
    Lexer(const std::vector<std::string>& searchDirs, std::vector<std::string>& inputs, Defines& defines);
    ~Lexer();
    void open(const std::string& path, const Location* includedFrom);

    const Token& peek();
    Token next();

    // A file named by the script (a data file or an include): search dirs, then the naming file's folder.
    std::optional<std::string> findFile(const std::string& name, const Location& at) const;

private:
    struct Source;
    Token scan();
    Token scanIn(Source& s);
    void skipBlanks(Source& s);
    void skipRestOfLine(Source& s);
    void skipBlockComment(Source& s);
    void directive(Source& s);
    bool active(const Source& s) const;

    std::vector<std::string> searchDirs_;
    std::vector<std::string>& inputs_;
    Defines& defines_;
    std::vector<std::unique_ptr<Source>> sources_;
    std::optional<Token> ahead_;
};

// Expressions of numbers and defined symbols: | ^ & + - * / % << >> and unary - ~ !, parentheses; in a
// preprocessor condition also && || == != < > <= >= and defined(NAME). Reads tokens from `next` and
// `peek` until a token that cannot continue the expression.
class Expression {
public:
    struct Stream {
        virtual const Token& peek() = 0;
        virtual Token next() = 0;
        virtual ~Stream() = default;
    };
    Expression(Stream& in, const Defines& defines, bool condition, int depth = 0)
        : in_(in), defines_(defines), condition_(condition), depth_(depth) {}
    // The value and whether any operand was a long number.
    std::pair<int64_t, bool> evaluate();

private:
    int64_t binary(int precedence);
    int64_t unary();
    Stream& in_;
    const Defines& defines_;
    bool condition_;
    int depth_;  // defines being expanded around this expression
    bool isLong_ = false;
};

}  // namespace trellis::rc
