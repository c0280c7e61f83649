// idlc's lexer: IDL text to tokens with their line and column. Comments (C and C++), preprocessor lines
// (#include, #define, #pragma, ...) and midl_pragma lines are skipped; `#define NAME number` is remembered
// so that attributes may name it. The argument of uuid(...) is one token (the text up to ')').
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace idlc {

struct Location {
    int line = 0, column = 0;
};

// A diagnostic: file:line:column: message. Thrown by the lexer and parser, caught by the driver.
struct CompileError : std::runtime_error {
    CompileError(std::string file, Location where, const std::string& message)
        : std::runtime_error(message), file(std::move(file)), where(where) {}
    std::string file;
    Location where;
    std::string text() const {
        return file + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": " + what();
    }
};

enum class Tok { Ident, Number, String, Char, Uuid, Punct, End };

struct Token {
    Tok kind = Tok::End;
    std::string text;  // identifier, number text, string contents (unescaped), uuid text, punctuation
    Location where;
    Location end;  // just after the token's last character
    bool is(const char* punct) const { return kind == Tok::Punct && text == punct; }
    bool isIdent(const char* name) const { return kind == Tok::Ident && text == name; }
};

struct LexResult {
    std::vector<Token> tokens;  // ends with one Tok::End
    std::map<std::string, std::string> defines;  // #define NAME value (value as written)
};

LexResult lex(const std::string& file, const std::string& text);

}  // namespace idlc
