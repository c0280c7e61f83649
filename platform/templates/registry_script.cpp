// Registry scripts: tokenizer, parser, and the register/unregister walk. See registry_script.h.
#include "templates/registry_script.h"

#include "base/text.h"
#include "registry/registry.h"

namespace trellis::templates::script {

// Turns script text into registry changes in separate stages. The Lexer cuts the text into tokens
// and fills in replacements, the Parser builds a tree of roots and nodes from them, and apply
// walks that tree against a Target. The run function joins the stages and opens the registry
// transaction only once the whole text has parsed, so a malformed script touches nothing. It
// commits only if each step of the walk succeeded. Lexer and Parser share one ParseError, which
// holds the position and message of the fault that stopped them.
std::string ParseError::text() const {
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message;
}

// Names are compared without regard to case, so adding "module" after "Module" changes the value
// of the existing item instead of adding a second one.
void Replacements::add(std::string_view name, std::string_view value) {
    for (auto& [n, v] : items_) {
        if (equalsNoCase(n, name)) {
            v = std::string(value);
            return;
        }
    }
    items_.emplace_back(std::string(name), std::string(value));
}

// The result points into the stored items and is valid only until the set changes. Null means the
// name is unknown, which differs from a known name with an empty value.
const std::string* Replacements::find(std::string_view name) const {
    for (const auto& [n, v] : items_)
        if (equalsNoCase(n, name)) return &v;
    return nullptr;
}

namespace {

// The quoted mark decides whether a token can have a special meaning: '{' or 'Delete' in quotes is
// plain text and can serve as a name. Line and column give the token's start in the original text,
// before replacement.
struct Token {
    std::string text;  // after replacement
    bool quoted = false;
    int line = 0, column = 0;
    // Both tests fail for quoted tokens. This one compares exactly and serves punctuation; isWord
    // ignores case and serves keywords.
    bool is(std::string_view word) const { return !quoted && text == word; }
    bool isWord(std::string_view word) const { return !quoted && equalsNoCase(text, word); }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Holds only a view and references, so the text, the replacements and the error must outlive it.
class Lexer {
public:
    Lexer(std::string_view text, const Replacements& replacements, ParseError& error)
        : text_(text), replacements_(replacements), error_(error) {}

    // Returns false at the first fault, with error_ filled; the tokens gathered so far are then of
    // no use.
    bool run(std::vector<Token>& out) {
        while (true) {
            skipBlanks();
            if (pos_ >= text_.size()) break;
            Token t;
            // The position is taken before anything is consumed, so later errors point at the
            // start of the token.
            t.line = line_;
            t.column = column();
            std::string raw;
            if (text_[pos_] == '\'') {
                t.quoted = true;
                advance();
                bool closed = false;
                while (pos_ < text_.size()) {
                    char c = text_[pos_];
                    if (c == '\'') {
                        // A doubled quote stands for one quote inside the text: 'it''s' gives
                        // it's. The closing quote needs no blank after it.
                        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                            raw += '\'';
                            advance();
                            advance();
                            continue;
                        }
                        advance();
                        closed = true;
                        break;
                    }
                    if (c == '\n') break;  // a quoted text does not run past its line
                    raw += c;
                    advance();
                }
                // The fault is placed at the opening quote, which is where the reader has to look.
                if (!closed) return fail(t.line, t.column, "missing closing quote");
            } else {
                // An unquoted word runs to the next blank, so braces and "=" must stand apart:
                // "HKCR{" is one word, not a root and a brace.
                while (pos_ < text_.size() && !isBlank(text_[pos_])) {
                    if (text_[pos_] == '\0') return fail(line_, column(), "unexpected zero byte");
                    raw += text_[pos_];
                    advance();
                }
            }
            // Replacement happens after the token is cut out, so a value with blanks or quotes in
            // it stays within this one token.
            if (!expand(raw, t)) return false;
            out.push_back(std::move(t));
        }
        return true;
    }

private:
    // Counts bytes from 1: with pos_ at 12 on a line that starts at 10, the column is 3.
    int column() const { return static_cast<int>(pos_ - lineStart_) + 1; }
    // Each step over the text has to go through here, or the line count and line start would no
    // longer match pos_.
    void advance() {
        if (text_[pos_] == '\n') {
            ++line_;
            lineStart_ = pos_ + 1;
        }
        ++pos_;
    }
    void skipBlanks() {
        while (pos_ < text_.size() && isBlank(text_[pos_])) advance();
    }
    bool fail(int line, int col, std::string message) {
        error_ = ParseError{line, col, std::move(message)};
        return false;
    }
    // Replaces %NAME% and %% in a token's text.
    bool expand(const std::string& raw, Token& t) {
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                out += raw[i];
                continue;
            }
            // Percent signs are taken in pairs from the left. For "50%%" the pair starts at index
            // 2 and ends at 3, its name is empty, and the result is "50%".
            size_t end = raw.find('%', i + 1);
            if (end == std::string::npos) return fail(t.line, t.column, "unterminated replacement in '" + raw + "'");
            std::string name = raw.substr(i + 1, end - i - 1);
            if (name.empty()) {
                out += '%';
            } else {
                const std::string* value = replacements_.find(name);
                if (!value) return fail(t.line, t.column, "unknown replacement %" + name + "%");
                // The value is added as it stands; a percent sign inside it is not expanded again.
                out += *value;
            }
            // Puts the index on the closing percent sign, and the loop's own increment then steps
            // past it.
            i = end;
        }
        t.text = std::move(out);
        return true;
    }

    std::string_view text_;
    const Replacements& replacements_;
    ParseError& error_;
    size_t pos_ = 0, lineStart_ = 0;
    int line_ = 1;
};

// Accepts the short and long names in any case and returns the short form, so paths have one
// spelling from here on. An empty result means the word is not a root.
std::optional<std::string> rootPath(std::string_view word) {
    static const std::pair<const char*, const char*> roots[] = {
        {"HKCR", "HKCR"}, {"HKEY_CLASSES_ROOT", "HKCR"},  {"HKLM", "HKLM"},
        {"HKEY_LOCAL_MACHINE", "HKLM"}, {"HKCU", "HKCU"}, {"HKEY_CURRENT_USER", "HKCU"},
    };
    for (const auto& [name, path] : roots)
        if (equalsNoCase(word, name)) return std::string(path);
    return std::nullopt;
}

// Reads the tokens by recursive descent. The token list does not change after construction, so
// references returned by next stay valid while later tokens are read. The end position is needed
// for faults where the text stops too early and no token is left to point at.
class Parser {
public:
    Parser(std::vector<Token> tokens, ParseError& error, int endLine, int endColumn)
        : tokens_(std::move(tokens)), error_(error), endLine_(endLine), endColumn_(endColumn) {}

    // Reads root blocks until the tokens run out. A script without tokens is valid and gives no
    // roots.
    std::optional<Script> run() {
        Script script;
        while (!atEnd()) {
            const Token& t = next();
            if (t.is("}")) return fail(t, "unbalanced braces: unexpected '}'");
            // A quoted word is not accepted as a root, even if its text matches one.
            std::optional<std::string> path = t.quoted ? std::nullopt : rootPath(t.text);
            if (!path) return fail(t, "unknown root key '" + t.text + "'");
            Root root;
            root.path = *path;
            root.line = t.line;
            root.column = t.column;
            // A root takes neither a flag nor a value, so the brace must follow its name directly.
            if (atEnd() || !peek().is("{")) return failAt(atEnd() ? nullptr : &peek(), "expected '{' after " + t.text);
            const Token& open = next();
            if (!body(root.children, open, true)) return std::nullopt;
            script.roots.push_back(std::move(root));
        }
        return script;
    }

private:
    bool atEnd() const { return pos_ >= tokens_.size(); }
    // Both peek and next require that atEnd has been checked, since they index without a test of
    // their own.
    const Token& peek() const { return tokens_[pos_]; }
    const Token& next() { return tokens_[pos_++]; }

    // Returns an empty optional so that run can return it directly; the methods that give bool
    // append ", false" to the call.
    std::nullopt_t fail(const Token& t, std::string message) {
        error_ = ParseError{t.line, t.column, std::move(message)};
        return std::nullopt;
    }
    std::nullopt_t failAt(const Token* t, std::string message) {
        if (t) return fail(*t, std::move(message));
        error_ = ParseError{endLine_, endColumn_, std::move(message)};
        return std::nullopt;
    }

    // Sets flag only when it returns true. A quoted flag word does not match, so a key may be
    // called 'Delete'.
    static bool isFlag(const Token& t, Flag& flag) {
        if (t.isWord("NoRemove")) flag = Flag::NoRemove;
        else if (t.isWord("ForceRemove")) flag = Flag::ForceRemove;
        else if (t.isWord("Delete")) flag = Flag::Delete;
        else return false;
        return true;
    }
    static bool isPunct(const Token& t) { return t.is("{") || t.is("}") || t.is("="); }

    bool checkName(const Token& t, const char* what) {
        if (!t.quoted && isPunct(t)) return fail(t, std::string("expected a ") + what + " name, found '" + t.text + "'"), false;
        // This catches '' as well as a replacement whose value is empty.
        if (t.text.empty()) return fail(t, std::string("empty ") + what + " name"), false;
        // The backslash separates the levels of a path in join, so a name with one would reach
        // further down than a single key.
        if (t.text.find('\\') != std::string::npos)
            return fail(t, std::string("a ") + what + " name may not hold a backslash: '" + t.text + "'"), false;
        return true;
    }

    // "= s data" after a key or value name.
    bool assignment(const Token& after, std::string& data) {
        // The first token is only looked at, so the error can name what stands in place of "=". At
        // the end of the text the end position is reported instead.
        if (atEnd() || !peek().is("=")) return failAt(atEnd() ? nullptr : &peek(), "expected '=' after '" + after.text + "'"), false;
        next();
        if (atEnd()) return failAt(nullptr, "expected a value type after '='"), false;
        const Token& type = next();
        if (type.quoted || isPunct(type)) return fail(type, "expected a value type after '=', found '" + type.text + "'"), false;
        if (!equalsNoCase(type.text, "s")) {
            if (equalsNoCase(type.text, "d") || equalsNoCase(type.text, "b"))
                return fail(type, "value type '" + type.text + "' is not supported (the registry holds strings)"), false;
            return fail(type, "unknown value type '" + type.text + "'"), false;
        }
        if (atEnd()) return failAt(nullptr, "expected a value after '" + type.text + "'"), false;
        const Token& value = next();
        // Only unquoted punctuation is refused. A quoted '=' is data, and so is '', which sets an
        // empty string.
        if (!value.quoted && isPunct(value)) return fail(value, "expected a value, found '" + value.text + "'"), false;
        data = value.text;
        return true;
    }

    // The items of a block up to its closing brace (the opening one has been read).
    bool body(std::vector<Node>& out, const Token& open, bool atRoot) {
        while (true) {
            // Reported at the end of the text, but the message names the brace that was left open,
            // as the two can be far apart.
            if (atEnd()) return failAt(nullptr, "unbalanced braces: '{' at line " + std::to_string(open.line) +
                                                    ", column " + std::to_string(open.column) + " is never closed"),
                   false;
            const Token& t = next();
            if (t.is("}")) return true;
            if (t.is("{") || t.is("=")) return fail(t, "unexpected '" + t.text + "'"), false;
            Node node;
            node.line = t.line;
            node.column = t.column;
            if (t.isWord("val")) {
                // Checked here because a value needs a key to sit in, and the root itself is not
                // treated as one.
                if (atRoot) return fail(t, "a named value needs a key: 'val' directly under the root"), false;
                if (atEnd()) return failAt(nullptr, "expected a value name after 'val'"), false;
                const Token& name = next();
                if (!checkName(name, "value")) return false;
                node.kind = Node::Kind::Value;
                node.name = name.text;
                std::string data;
                if (!assignment(name, data)) return false;
                // A value node leaves here with its data set, and registerNode relies on that when
                // it reads the data without a test.
                node.data = std::move(data);
                out.push_back(std::move(node));
                continue;
            }
            const Token* nameTok = &t;
            Flag flag;
            // The flag comes before the key name, so the name is then the next token. In
            // "ForceRemove Foo" the flag is stored and Foo becomes the key.
            if (isFlag(t, flag)) {
                node.flag = flag;
                if (atEnd()) return failAt(nullptr, "expected a key name after '" + t.text + "'"), false;
                nameTok = &next();
                Flag again;
                if (isFlag(*nameTok, again)) return fail(*nameTok, "a key takes one flag: '" + t.text + "' and '" + nameTok->text + "'"), false;
            }
            // A word before the key name on the same line is a flag this registrar does not know.
            if (!atEnd() && peek().line == nameTok->line && !isPunct(peek()))
                return fail(*nameTok, "unknown flag '" + nameTok->text + "' before key '" + peek().text + "'"), false;
            if (!checkName(*nameTok, "key")) return false;
            node.name = nameTok->text;
            // The default value is optional and must come before the block, as in "Foo = s 'text'
            // { ... }". Without it the data stays unset, which differs from an empty string.
            if (!atEnd() && peek().is("=")) {
                std::string data;
                if (!assignment(*nameTok, data)) return false;
                node.data = std::move(data);
            }
            if (!atEnd() && peek().is("{")) {
                const Token& inner = next();
                // Each nested block is one level of recursion. It returns once its own closing
                // brace is read, so the outer loop goes on with the next item.
                if (!body(node.children, inner, false)) return false;
            }
            out.push_back(std::move(node));
        }
    }

    std::vector<Token> tokens_;
    ParseError& error_;
    int endLine_, endColumn_;
    size_t pos_ = 0;
};

std::string join(const std::string& parent, const std::string& name) { return parent + "\\" + name; }

// Works from the top down: a key is created before its value and children are written. Value nodes
// have no path of their own and go into the parent key.
HRESULT registerNode(const std::string& parent, const Node& node, Target& target) {
    if (node.kind == Node::Kind::Value) return target.setValue(parent, node.name, *node.data);
    std::string path = join(parent, node.name);
    HRESULT hr = S_OK;
    // Both flags clear the old tree first. Delete ends there and its children are not visited,
    // while ForceRemove goes on to build the key anew. NoRemove plays no part in registering.
    if (node.flag == Flag::Delete || node.flag == Flag::ForceRemove) {
        hr = target.deleteTree(path);
        if (FAILED(hr)) return hr;
        if (node.flag == Flag::Delete) return S_OK;
    }
    hr = target.createKey(path);
    if (FAILED(hr)) return hr;
    if (node.data) {
        // The empty name addresses the key's default value. A key without data keeps whatever
        // default it had.
        hr = target.setValue(path, "", *node.data);
        if (FAILED(hr)) return hr;
    }
    for (const Node& child : node.children) {
        hr = registerNode(path, child, target);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Works from the bottom up: children are removed before their key, so that the key can be empty
// when its turn comes.
HRESULT unregisterNode(const std::string& parent, const Node& node, Target& target) {
    if (node.kind == Node::Kind::Value) {
        HRESULT hr = target.deleteValue(parent, node.name);
        // Other success codes are reduced to S_OK.
        return FAILED(hr) ? hr : S_OK;
    }
    std::string path = join(parent, node.name);
    // A Delete key was removed when the script was registered, so there is nothing to undo. If the
    // key is missing, its children cannot exist and are skipped.
    if (node.flag == Flag::Delete || !target.keyExists(path)) return S_OK;
    HRESULT hr = S_OK;
    // The whole tree goes, including entries the script does not list.
    if (node.flag == Flag::ForceRemove) {
        hr = target.deleteTree(path);
        return FAILED(hr) ? hr : S_OK;
    }
    for (const Node& child : node.children) {
        hr = unregisterNode(path, child, target);
        if (FAILED(hr)) return hr;
    }
    // The flag protects only this key, and its children have been handled by now. With "NoRemove
    // CLSID { ForceRemove Foo }", Foo is deleted and CLSID stays.
    if (node.flag == Flag::NoRemove) return S_OK;
    // A key that still holds entries from elsewhere is kept, so unregistering does not take them
    // along.
    hr = target.deleteKeyIfEmpty(path);
    return FAILED(hr) ? hr : S_OK;
}

// Passes the walk's operations to a transaction, so the walk depends only on Target. It does not
// own the transaction, which must outlive it.
class RegistryTarget final : public Target {
public:
    explicit RegistryTarget(registry::Transaction& tx) : tx_(tx) {}
    bool keyExists(const std::string& path) override { return tx_.keyExists(path); }
    HRESULT createKey(const std::string& path) override { return tx_.createKey(path); }
    HRESULT setValue(const std::string& path, const std::string& name, const std::string& data) override {
        return tx_.setValue(path, name, data);
    }
    HRESULT deleteValue(const std::string& path, const std::string& name) override { return tx_.deleteValue(path, name); }
    HRESULT deleteTree(const std::string& path) override { return tx_.deleteTree(path); }
    HRESULT deleteKeyIfEmpty(const std::string& path) override { return tx_.deleteKeyIfEmpty(path); }

private:
    registry::Transaction& tx_;
};

}  // namespace

std::optional<Script> parse(std::string_view text, const Replacements& replacements, ParseError& error) {
    std::vector<Token> tokens;
    // The parser starts only if the whole text could be cut into tokens, so a lexical fault
    // further down is reported before a grammar fault above it.
    if (!Lexer(text, replacements, error).run(tokens)) return std::nullopt;
    int endLine = 1, endColumn = 1;
    for (char c : text) {
        if (c == '\n') {
            ++endLine;
            endColumn = 1;
        } else {
            ++endColumn;
        }
    }
    return Parser(std::move(tokens), error, endLine, endColumn).run();
}

// Visits the nodes in script order and stops at the first failure. What was already done is not
// taken back here; that is left to the caller's transaction. The roots themselves are neither
// created nor removed.
HRESULT apply(const Script& script, bool doRegister, Target& target) {
    for (const Root& root : script.roots) {
        for (const Node& node : root.children) {
            HRESULT hr = doRegister ? registerNode(root.path, node, target) : unregisterNode(root.path, node, target);
            if (FAILED(hr)) return hr;
        }
    }
    return S_OK;
}

// The message may be null. If given, it is written only on failure, with either the position of
// the script fault or the registry's own description.
HRESULT run(std::string_view text, const Replacements& replacements, bool doRegister, std::string* message) {
    ParseError error;
    std::optional<Script> script = parse(text, replacements, error);
    if (!script) {
        if (message) *message = error.text();
        return kParseError;
    }
    registry::Transaction tx;
    // The transaction may fail to open, so its status is checked before the walk uses it.
    HRESULT hr = tx.status();
    if (SUCCEEDED(hr)) {
        RegistryTarget target(tx);
        hr = apply(*script, doRegister, target);
    }
    // Reached with success only when the whole walk went through. A failed commit takes the same
    // path as a failed write.
    if (SUCCEEDED(hr)) hr = tx.commit();
    if (FAILED(hr)) {
        if (message) *message = "registry: " + registry::lastFailure();
        return hr;
    }
    return S_OK;
}

}  // namespace trellis::templates::script
