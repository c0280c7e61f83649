// The script's statements: resources from files, inline data, STRINGTABLE, VERSIONINFO, LANGUAGE.
#include "compiler.h"

#include <array>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text.h"
#include "kernel/version_record.h"
#include "lexer.h"

namespace trellis::rc {
namespace {

// The standard RT_STRING and RT_VERSION numbers, used for the resources this parser encodes
// itself.
constexpr uint32_t kStringType = 6;
constexpr uint32_t kVersionType = 16;

// Constants of the original platform's headers that scripts use (winres.h, winver.h), known without them.
void predefine(Defines& d) {
    static const std::pair<const char*, int64_t> constants[] = {
        {"RC_INVOKED", 1},           {"_WIN32", 1},
        {"VS_FF_DEBUG", 0x1},        {"VS_FF_PRERELEASE", 0x2},      {"VS_FF_PATCHED", 0x4},
        {"VS_FF_PRIVATEBUILD", 0x8}, {"VS_FF_INFOINFERRED", 0x10},   {"VS_FF_SPECIALBUILD", 0x20},
        {"VS_FFI_FILEFLAGSMASK", 0x3F}, {"VS_VERSION_INFO", 1},
        {"VOS_UNKNOWN", 0},          {"VOS_DOS", 0x10000},           {"VOS_NT", 0x40000},
        {"VOS__WINDOWS16", 1},       {"VOS__WINDOWS32", 4},          {"VOS_DOS_WINDOWS16", 0x10001},
        {"VOS_DOS_WINDOWS32", 0x10004}, {"VOS_NT_WINDOWS32", 0x40004},
        {"VFT_UNKNOWN", 0},          {"VFT_APP", 1},                 {"VFT_DLL", 2},
        {"VFT_DRV", 3},              {"VFT_FONT", 4},                {"VFT_VXD", 5},
        {"VFT_STATIC_LIB", 7},       {"VFT2_UNKNOWN", 0},
        {"LANG_NEUTRAL", 0},         {"LANG_ENGLISH", 9},            {"SUBLANG_NEUTRAL", 0},
        {"SUBLANG_DEFAULT", 1},      {"SUBLANG_ENGLISH_US", 1},      {"SUBLANG_SYS_DEFAULT", 2},
        {"RT_RCDATA", 10},           {"RT_STRING", 6},               {"RT_VERSION", 16},
        {"RT_HTML", 23},             {"RT_MANIFEST", 24},
    };
    // Each constant is stored as a define whose body is one number token, the form a #define of a
    // plain number would take, so expressions and type lookups need no special case for them.
    for (const auto& [name, value] : constants) {
        Token t;
        t.kind = TokenKind::Number;
        t.number = value;
        t.text = std::to_string(value);
        d[name].tokens = {t};
    }
}

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// pass through. Names go through here so that `logo` and `LOGO` count as the same resource.
std::string upper(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Strings of STRINGTABLE and VERSIONINFO get their terminating zero from the compiler; a "\0" the
// script writes at the end is dropped.
std::u16string withoutTrailingZero(std::u16string s) {
    // Drops one zero at most: a text ending in "\0\0" keeps the first.
    if (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

std::string where(const Location& at) { return at.file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column); }

// Recursive descent over the lexer's tokens, with one token of lookahead. It is itself the stream
// that Expression reads from, so a number expression consumes tokens from the same place as the
// statements around it.
class Parser : public Expression::Stream {
public:
    Parser(Lexer& lexer, Defines& defines, Compiled& out) : lex_(lexer), defines_(defines), out_(out) {}

    const Token& peek() override { return lex_.peek(); }
    Token next() override { return lex_.next(); }

    void script() {
        while (peek().kind != TokenKind::End) statement();
        // Waits for the end of the script because strings from separate STRINGTABLE statements can
        // land in the same block of sixteen.
        emitStringTables();
    }

private:
    struct Id {
        std::string name;  // empty: numbered
        uint32_t id = 0;
        Location at;
    };
    // `at` is the place of the string's number, kept for the message about a second definition.
    struct StringEntry {
        std::u16string text;
        Location at;
    };

    // Throws, so compilation stops at the first error and callers need no path for a failed parse.
    [[noreturn]] void fail(const Location& at, const std::string& message) { throw CompileError(at, message); }

    Token expectString(const char* what) {
        Token t = next();
        if (t.kind != TokenKind::String) fail(t.at, std::string("expected ") + what + ", found " + describe(t));
        return t;
    }

    void expectBegin(const char* after) {
        Token t = next();
        if (!(t.isKeyword("BEGIN") || t.is("{"))) fail(t.at, std::string("expected BEGIN after ") + after + ", found " + describe(t));
    }
    // Only looks: the caller must consume the closing token itself. The end of the file is an
    // error here, so loops that run until this returns true can't go on past it.
    bool atEndOfBlock() {
        const Token& t = peek();
        if (t.kind == TokenKind::End) fail(t.at, "expected END before the end of the file");
        return t.isKeyword("END") || t.is("}");
    }

    int64_t number(int64_t least, int64_t most, const char* what, bool* isLong = nullptr) {
        // Taken before the expression consumes its tokens, so a range error points at the start of
        // the number.
        Location at = peek().at;
        auto [value, longValue] = Expression(*this, defines_, false).evaluate();
        // Both bounds are inclusive. The value is 64 bits wide, so a range such as -0x80000000 to
        // 0xFFFFFFFF can accept signed and unsigned 32-bit numbers alike.
        if (value < least || value > most)
            fail(at, std::string(what) + " " + std::to_string(value) + " is out of range (" + std::to_string(least) + " to " +
                         std::to_string(most) + ")");
        if (isLong) *isLong = longValue;
        return value;
    }

    // These words are accepted and then ignored; they have no effect on the resource.
    bool isMemoryOption(const Token& t) {
        static const char* options[] = {"DISCARDABLE", "PRELOAD", "LOADONCALL", "MOVEABLE", "FIXED",
                                        "PURE",        "IMPURE",  "SHARED",     "NONSHARED"};
        for (const char* o : options)
            if (t.isKeyword(o)) return true;
        return false;
    }

    uint16_t languageStatement() {
        next();  // LANGUAGE
        int64_t primary = number(0, 0x3FF, "language");
        Token comma = next();
        if (!comma.is(",")) fail(comma.at, "expected ',' between the language and the sublanguage, found " + describe(comma));
        int64_t sub = number(0, 0x3F, "sublanguage");
        // The primary language takes the low 10 bits and the sublanguage the upper 6, and the
        // ranges above keep them from overlapping: 9 and 1 give 0x409.
        return uint16_t(sub << 10 | primary);
    }

    // Memory options and the LANGUAGE, CHARACTERISTICS and VERSION statements before a block's BEGIN.
    void blockOptions(uint16_t& language) {
        // The options may come in any order and repeat; the last LANGUAGE wins. It is written to
        // the caller's variable and not to language_, so it covers this one resource or table.
        for (;;) {
            const Token& t = peek();
            if (isMemoryOption(t)) {
                next();
            } else if (t.isKeyword("LANGUAGE")) {
                language = languageStatement();
            } else if (t.isKeyword("CHARACTERISTICS") || t.isKeyword("VERSION")) {
                next();
                // Checked for range, then dropped.
                number(0, 0xFFFFFFFF, "value");
            } else {
                return;
            }
        }
    }

    // A resource's name: a number expression, or a name (an identifier that is not #defined).
    Id resourceName() {
        Id id;
        const Token& t = peek();
        id.at = t.at;
        // A defined identifier falls through to the number expression. With IDR_LOGO defined as
        // 101 the result is the number 101; without the define it is the name "IDR_LOGO".
        if (t.kind == TokenKind::Identifier && !defines_.count(t.text)) {
            id.name = upper(next().text);
            return id;
        }
        if (t.kind == TokenKind::String) fail(t.at, "expected a resource name or number, found a string");
        id.id = uint32_t(number(1, 0xFFFF, "resource number"));
        return id;
    }

    void statement() {
        const Token& t = peek();
        if (t.isKeyword("LANGUAGE")) {
            // Unlike a LANGUAGE among a block's options, this one stays in force for all later
            // statements until the next.
            language_ = languageStatement();
            return;
        }
        // This and the other keyword statements are tested before a resource name is read, so
        // these words can't serve as names at the start of a statement.
        if (t.isKeyword("STRINGTABLE")) return stringTable();
        if (t.isKeyword("VERSION") || t.isKeyword("CHARACTERISTICS")) {
            next();
            number(0, 0xFFFFFFFF, "value");
            return;
        }
        if (t.kind != TokenKind::Identifier && t.kind != TokenKind::Number && !t.is("("))
            fail(t.at, "expected a resource statement, found " + describe(t));
        Id name = resourceName();
        // A copy, because its text and location are still needed after next() has moved the lexer
        // on.
        Token type = peek();
        if (type.isKeyword("VERSIONINFO")) {
            next();
            return versionInfo(name);
        }
        Resource r;
        r.language = language_;
        if (type.kind == TokenKind::Identifier) {
            static const std::pair<const char*, uint32_t> known[] = {{"RCDATA", 10}, {"MESSAGETABLE", 11}, {"HTML", 23}, {"MANIFEST", 24}};
            static const char* unsupported[] = {"ICON", "CURSOR", "BITMAP", "FONT", "DIALOG", "DIALOGEX", "MENU", "MENUEX",
                                                "ACCELERATORS", "TOOLBAR", "DLGINIT", "TEXTINCLUDE", "DLGINCLUDE", "PLUGPLAY", "VXD",
                                                "ANICURSOR", "ANIICON"};
            // Refused by name, as these words would otherwise pass for custom types and their
            // bodies be read as raw data.
            for (const char* u : unsupported)
                if (type.isKeyword(u)) fail(type.at, "resource type " + upper(type.text) + " is not supported");
            next();
            // Starts out as a custom named type; the two steps below turn it into a number if the
            // word is known or defined. Exactly one of typeName and typeId is meant to be set.
            r.typeName = upper(type.text);
            for (const auto& [word, id] : known)
                if (type.isKeyword(word)) r.typeName.clear(), r.typeId = id;
            // Known words win over a define of the same name, since typeId is no longer 0 for
            // them. RT_RCDATA, for example, is not in the known list but becomes 10 through its
            // predefined constant.
            if (auto value = defineValue(defines_, type.text); r.typeId == 0 && value) {
                if (*value < 1 || *value > 0xFFFF) fail(type.at, "resource type number out of range");
                r.typeName.clear();
                r.typeId = uint32_t(*value);
            }
        } else if (type.kind == TokenKind::Number || type.is("(")) {
            r.typeId = uint32_t(number(1, 0xFFFF, "resource type"));
        } else {
            fail(type.at, "expected a resource type after the resource name, found " + describe(type));
        }
        r.name = name.name;
        r.id = name.id;
        // Starts from the current language and may replace it for this resource.
        blockOptions(r.language);
        const Token& body = peek();
        if (body.kind == TokenKind::String) {
            Token file = next();
            std::string named = toUtf8(file.string);
            std::optional<std::string> path = lex_.findFile(named, file.at);
            if (!path) fail(file.at, "cannot find file '" + named + "'");
            // Binary mode keeps the bytes as they are, with no newline translation.
            std::ifstream in(*path, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            // Tests the input stream, which fails if the file can't be opened. An empty file sets
            // the fail state of `bytes` instead, so it passes and yields a resource without data.
            if (!in) fail(file.at, "cannot read file '" + *path + "'");
            std::string data = bytes.str();
            r.data.assign(data.begin(), data.end());
            // Recorded with the other inputs; compile() hands the same list to the lexer.
            out_.inputs.push_back(*path);
        } else if (body.isKeyword("BEGIN") || body.is("{")) {
            next();
            r.data = rawData();
        } else {
            fail(body.at, "expected a file name or BEGIN after the resource type, found " + describe(body));
        }
        add(std::move(r), name.at);
    }

    // Inline data: strings (narrow: UTF-8 bytes; L"...": UTF-16) and numbers (16-bit; with L 32-bit).
    std::vector<uint8_t> rawData() {
        std::vector<uint8_t> data;
        while (!atEndOfBlock()) {
            if (peek().kind == TokenKind::String) {
                Token s = next();
                if (s.wide) {
                    // UTF-16, low byte first, with no terminator added: L"AB" gives 41 00 42 00. A
                    // zero the script writes is kept, unlike in string tables.
                    for (char16_t c : s.string) data.push_back(uint8_t(c)), data.push_back(uint8_t(c >> 8));
                } else {
                    std::string text = toUtf8(s.string);
                    data.insert(data.end(), text.begin(), text.end());
                }
            } else {
                bool isLong = false;
                int64_t v = number(-0x80000000LL, 0xFFFFFFFFLL, "value", &isLong);
                // Low byte first. Without L only the lower 16 bits are kept: 0x12345 gives 45 23,
                // and 0x12345L gives 45 23 01 00. Negative numbers come out in two's complement,
                // so -1 gives FF FF.
                for (int i = 0; i < (isLong ? 4 : 2); ++i) data.push_back(uint8_t(uint64_t(v) >> (8 * i)));
            }
            // Commas between the items are optional.
            if (peek().is(",")) next();
        }
        next();  // END
        return data;
    }

    void stringTable() {
        next();  // STRINGTABLE
        // A copy, so that a LANGUAGE option of this table leaves the script's current language
        // alone.
        uint16_t language = language_;
        blockOptions(language);
        expectBegin("STRINGTABLE");
        while (!atEndOfBlock()) {
            const Token& idToken = peek();
            Location at = idToken.at;
            if (idToken.kind == TokenKind::String) fail(at, "expected a string number before the string");
            uint32_t id = uint32_t(number(0, 0xFFFF, "string number"));
            if (peek().is(",")) next();
            Token text = expectString("a string after the string number");
            std::u16string value = withoutTrailingZero(text.string);
            // The length is later written as a 16-bit count, in emitStringTables().
            if (value.size() > 0xFFFF) fail(text.at, "string too long");
            // Keyed by language and number, so the same number may appear once per language, in
            // one table or several. On a clash try_emplace keeps the first entry, whose location
            // goes into the message.
            auto [it, inserted] = strings_.try_emplace({language, id}, StringEntry{value, at});
            if (!inserted) fail(at, "string " + std::to_string(id) + " is defined twice (first at " + where(it->second.at) + ")");
        }
        next();  // END
    }

    void versionInfo(const Id& name) {
        // The thirteen 32-bit fields of VS_FIXEDFILEINFO in order: signature, structure version
        // 1.0, two each for the file and product versions, then mask, flags, OS, type and subtype.
        // The last two, the file date, stay zero, as does whatever the script leaves out.
        uint32_t fixed[13] = {kernel::kFixedFileInfoSignature, 0x00010000};
        // Reads up to four comma-separated parts and packs two into each field: 1,2,3,4 gives
        // 0x00010002 and 0x00030004. Missing parts are zero, so 1,2 gives 0x00010002 and 0.
        auto versionPair = [&](uint32_t* ms) {
            uint32_t parts[4] = {};
            for (int i = 0; i < 4; ++i) {
                parts[i] = uint32_t(number(0, 0xFFFF, "version part"));
                if (!peek().is(",")) break;
                next();
            }
            ms[0] = parts[0] << 16 | parts[1];
            ms[1] = parts[2] << 16 | parts[3];
        };
        // The fixed statements may come in any order; a repeated one overwrites the earlier value.
        for (;;) {
            const Token& t = peek();
            if (t.isKeyword("BEGIN") || t.is("{")) break;
            if (t.isKeyword("FILEVERSION")) next(), versionPair(&fixed[2]);
            else if (t.isKeyword("PRODUCTVERSION")) next(), versionPair(&fixed[4]);
            else if (t.isKeyword("FILEFLAGSMASK")) next(), fixed[6] = uint32_t(number(-0x80000000LL, 0xFFFFFFFFLL, "value"));
            else if (t.isKeyword("FILEFLAGS")) next(), fixed[7] = uint32_t(number(-0x80000000LL, 0xFFFFFFFFLL, "value"));
            else if (t.isKeyword("FILEOS")) next(), fixed[8] = uint32_t(number(-0x80000000LL, 0xFFFFFFFFLL, "value"));
            else if (t.isKeyword("FILETYPE")) next(), fixed[9] = uint32_t(number(-0x80000000LL, 0xFFFFFFFFLL, "value"));
            else if (t.isKeyword("FILESUBTYPE")) next(), fixed[10] = uint32_t(number(-0x80000000LL, 0xFFFFFFFFLL, "value"));
            else fail(t.at, "expected BEGIN or a fixed version statement (FILEVERSION, PRODUCTVERSION, ...), found " + describe(t));
        }
        next();  // BEGIN
        kernel::VersionNode root;
        root.key = u"VS_VERSION_INFO";
        root.text = false;
        root.hasValue = true;
        // Written byte by byte, low byte first, so the 52 bytes don't depend on the host's byte
        // order.
        for (uint32_t v : fixed)
            for (int i = 0; i < 4; ++i) root.binaryValue.push_back(uint8_t(v >> (8 * i)));
        versionChildren(root);
        Resource r;
        r.typeId = kVersionType;
        r.name = name.name;
        r.id = name.id;
        r.language = language_;
        r.data = kernel::encodeVersionNode(root);
        // The record stores its own length in 16 bits, so 0xFFFF bytes is the most it can hold.
        if (r.data.size() > 0xFFFF) fail(name.at, "the version record is larger than 64 KB");
        add(std::move(r), name.at);
    }

    // BLOCK "key" BEGIN ... END and VALUE "key", values... up to the END that closes `node`.
    void versionChildren(kernel::VersionNode& node) {
        // The caller has consumed the opening BEGIN; this consumes the matching END. Each nested
        // BLOCK recurses with its own node, which joins its parent only once it is complete.
        while (!atEndOfBlock()) {
            Token t = next();
            kernel::VersionNode child;
            if (t.isKeyword("BLOCK")) {
                child.key = expectString("a block name after BLOCK").string;
                expectBegin("the block name");
                versionChildren(child);
            } else if (t.isKeyword("VALUE")) {
                child.key = expectString("a value name after VALUE").string;
                child.hasValue = true;
                Token comma = next();
                if (!comma.is(",")) fail(comma.at, "expected ',' after the value name, found " + describe(comma));
                bool first = true;
                do {
                    if (!first) next();  // ','
                    const Token& v = peek();
                    bool isText = v.kind == TokenKind::String;
                    // The first item decides whether the value is text or numbers, and later ones
                    // must agree, because a node is encoded as one or the other.
                    if (!first && isText != child.text) fail(v.at, "a VALUE holds either text or numbers, not both");
                    child.text = isText;
                    if (isText) {
                        // Several strings run together into one: "a", "b" gives "ab".
                        child.textValue += next().string;
                    } else {
                        bool isLong = false;
                        int64_t n = number(-0x80000000LL, 0xFFFFFFFFLL, "value", &isLong);
                        // Same widths as in rawData(): 0x409, 1200 gives 09 04 B0 04.
                        for (int i = 0; i < (isLong ? 4 : 2); ++i) child.binaryValue.push_back(uint8_t(uint64_t(n) >> (8 * i)));
                    }
                    first = false;
                } while (peek().is(","));
                // Done once on the joined text, so only a final zero goes: "a\0", "b\0" keeps the
                // zero between a and b.
                child.textValue = withoutTrailingZero(child.textValue);
            } else {
                fail(t.at, "expected BLOCK, VALUE or END, found " + describe(t));
            }
            node.children.push_back(std::move(child));
        }
        next();  // END
    }

    void add(Resource r, const Location& at) {
        // The key joins type, name and language. The # keeps a numbered type apart from a named
        // one: number 10 with id 5 in language 1033 is "#10 5 1033".
        std::string key = (r.typeName.empty() ? "#" + std::to_string(r.typeId) : r.typeName) + " " +
                          (r.name.empty() ? std::to_string(r.id) : r.name) + " " + std::to_string(r.language);
        // String blocks come through here too, so a script that writes resource 2 of type
        // RT_STRING itself clashes with a STRINGTABLE that holds string 16 in the same language.
        auto [it, inserted] = seen_.try_emplace(key, at);
        if (!inserted)
            fail(at, "resource " + (r.typeName.empty() ? std::to_string(r.typeId) : r.typeName) + " " +
                         (r.name.empty() ? std::to_string(r.id) : r.name) + " is defined twice (first at " + where(it->second) + ")");
        out_.resources.push_back(std::move(r));
    }

    // String n goes to block n / 16 + 1: sixteen counted UTF-16 strings (see docs/modules.md).
    void emitStringTables() {
        std::map<std::pair<uint16_t, uint32_t>, std::array<std::u16string, 16>> blocks;
        std::map<std::pair<uint16_t, uint32_t>, Location> firstAt;
        for (const auto& [key, entry] : strings_) {
            auto block = std::make_pair(key.first, key.second / 16 + 1);
            // String 35 goes to block 3, place 3: 35 / 16 + 1 and 35 % 16.
            blocks[block][key.second % 16] = entry.text;
            // strings_ is sorted by number, so this keeps the place of the block's lowest-numbered
            // string, not of the one written first.
            firstAt.try_emplace(block, entry.at);
        }
        for (const auto& [block, texts] : blocks) {
            Resource r;
            r.typeId = kStringType;
            r.id = block.second;
            r.language = block.first;
            // All sixteen places are written, as a string is found by counting. An undefined one
            // is just a zero count, the same bytes as an empty string; "Hi" gives 02 00 48 00 69
            // 00.
            for (const std::u16string& s : texts) {
                r.data.push_back(uint8_t(s.size()));
                r.data.push_back(uint8_t(s.size() >> 8));
                for (char16_t c : s) r.data.push_back(uint8_t(c)), r.data.push_back(uint8_t(c >> 8));
            }
            add(std::move(r), firstAt[block]);
        }
    }

    Lexer& lex_;
    Defines& defines_;
    Compiled& out_;
    // The language for resources that set none of their own; LANGUAGE statements change it as the
    // script goes on.
    uint16_t language_ = kDefaultLanguage;
    // Gathers the strings of all tables, by language and then number, until script() emits them.
    std::map<std::pair<uint16_t, uint32_t>, StringEntry> strings_;
    // Where each resource was first defined, under the key that add() makes.
    std::map<std::string, Location> seen_;
};

}  // namespace

Compiled compile(const std::string& script, const std::vector<std::string>& searchDirs) {
    Compiled out;
    Defines defines;
    // Must come before the script is opened, so that its first lines can already test names such
    // as RC_INVOKED.
    predefine(defines);
    Lexer lexer(searchDirs, out.inputs, defines);
    lexer.open(script, nullptr);
    // The lexer, the defines and `out` are shared by reference and must outlive the parser. An
    // error leaves as a CompileError, so the caller gets no partial result.
    Parser(lexer, defines, out).script();
    return out;
}

}  // namespace trellis::rc
