#include "xml/parse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/hresult.h"
#include "base/text.h"

namespace trellis::xml {
namespace {

constexpr size_t kMaxDocumentBytes = size_t(256) << 20;

HRESULT fromErrno(int e) {
    switch (e) {
        case ENOENT: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        case ENOTDIR: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        case EACCES:
        case EPERM: return E_ACCESSDENIED;
        default: return E_FAIL;
    }
}

bool isAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What the parser found while it ran: an entity declaration ends the parse.
struct ParseState {
    bool entityDeclared = false;
    std::string reason;
};

ParseState& stateOf(void* ctx) { return *static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    stateOf(ctx).entityDeclared = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void onUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
    stateOf(ctx).entityDeclared = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// Nothing outside the bytes given is ever read.
xmlParserInputPtr refuseEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
void ignoreExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

void onError(void* ctx, xmlErrorPtr error) {
    auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
    if (!parser || !parser->_private || !error || error->level < XML_ERR_ERROR) return;
    ParseState& state = *static_cast<ParseState*>(parser->_private);
    if (state.reason.empty() && error->message) {
        state.reason = error->message;
        while (!state.reason.empty() && state.reason.back() == '\n') state.reason.pop_back();
        state.reason += " (line " + std::to_string(error->line) + ")";
    }
}

// The text of the XML declaration the bytes begin with (what follows "<?xml" up to "?>"), if any. The
// declaration is ASCII in whatever encoding; width and order follow the byte order mark or the first
// characters.
std::optional<std::string> declarationOf(std::string_view bytes) {
    auto at = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
    size_t start = 0, width = 1;
    bool bigEndian = false;
    if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
        start = 3;
    } else if (at(0) == 0xFF && at(1) == 0xFE) {
        start = 2, width = 2;
    } else if (at(0) == 0xFE && at(1) == 0xFF) {
        start = 2, width = 2, bigEndian = true;
    } else if (at(0) == '<' && at(1) == 0) {
        width = 2;
    } else if (at(0) == 0 && at(1) == '<') {
        width = 2, bigEndian = true;
    }
    auto charAt = [&](size_t index) -> unsigned {
        size_t i = start + index * width;
        if (width == 1) return at(i);
        unsigned lo = bigEndian ? at(i + 1) : at(i), hi = bigEndian ? at(i) : at(i + 1);
        if (lo > 0xFF || hi > 0xFF) return 0x100u;
        return hi ? 0x100u : lo;
    };
    const char* open = "<?xml";
    for (size_t i = 0; i < 5; ++i)
        if (charAt(i) != static_cast<unsigned char>(open[i])) return std::nullopt;
    unsigned c = charAt(5);
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return std::nullopt;
    std::string text;
    for (size_t i = 5;; ++i) {
        unsigned ch = charAt(i);
        if (ch > 0x7F || ch == 0) return std::nullopt;
        if (ch == '?' && charAt(i + 1) == '>') break;
        text += char(ch);
    }
    size_t first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Drops white-space-only text nodes, except under xml:space="preserve".
void dropWhiteSpace(xmlDocPtr doc) {
    std::vector<xmlNodePtr> blanks;
    forEachInSubtree(reinterpret_cast<xmlNodePtr>(doc), [&](xmlNodePtr n) {
        if (n->type == XML_TEXT_NODE && isWhiteSpace(n->content) && n->parent &&
            xmlNodeGetSpacePreserve(n->parent) != 1)
            blanks.push_back(n);
    });
    for (xmlNodePtr n : blanks) {
        xmlUnlinkNode(n);
        xmlFreeNode(n);
    }
}

bool usesEntities(xmlDocPtr doc) {
    bool found = false;
    forEachInSubtree(reinterpret_cast<xmlNodePtr>(doc), [&](xmlNodePtr n) {
        found = found || n->type == XML_ENTITY_REF_NODE || n->type == XML_ENTITY_DECL;
    });
    return found;
}

}  // namespace

std::optional<std::string> localPath(std::u16string_view source) {
    std::u16string s(source);
    // A NUL would end the name early and open another file than the one named.
    if (s.find(u'\0') != std::u16string::npos) return std::nullopt;
    // file: URLs name local files only ("file:///C:/a.xml", "file:///a.xml", "file://localhost/a.xml").
    auto startsNoCase = [&](std::u16string_view prefix) {
        return s.size() >= prefix.size() && equalsNoCase(std::u16string_view(s).substr(0, prefix.size()), prefix);
    };
    bool url = false;
    if (startsNoCase(u"file://localhost/")) {
        s = s.substr(16), url = true;
    } else if (startsNoCase(u"file:///")) {
        s = s.substr(7), url = true;
    } else if (startsNoCase(u"file:")) {
        return std::nullopt;
    }
    if (!url) {
        // Any other scheme ("http://", "ftp:") would be the network; "C:" is a drive.
        size_t stop = s.find_first_of(u":/\\");
        if (stop != std::u16string::npos && s[stop] == u':' && stop >= 2) {
            bool scheme = true;
            for (size_t i = 0; i < stop; ++i)
                scheme = scheme && (isAsciiLetter(s[i]) || (i > 0 && ((s[i] >= u'0' && s[i] <= u'9') ||
                                                                        s[i] == u'+' || s[i] == u'-' || s[i] == u'.')));
            if (scheme) return std::nullopt;
        }
        if (s.size() >= 2 && (s[0] == u'\\' || s[0] == u'/') && (s[1] == u'\\' || s[1] == u'/') &&
            (s[0] == u'\\' || s[1] == u'\\'))
            return std::nullopt;
    }
    std::string path = toUtf8(s);
    if (url) {
        // Percent escapes; "/C:/a" is the drive's root like "C:\a".
        std::string decoded;
        for (size_t i = 0; i < path.size(); ++i) {
            if (path[i] == '%' && i + 2 < path.size() && hexDigit(path[i + 1]) >= 0 && hexDigit(path[i + 2]) >= 0) {
                decoded += char(hexDigit(path[i + 1]) * 16 + hexDigit(path[i + 2]));
                i += 2;
            } else {
                decoded += path[i];
            }
        }
        if (decoded.find('\0') != std::string::npos) return std::nullopt;
        path = decoded;
        if (path.size() >= 3 && path[0] == '/' && isAsciiLetter(path[1]) && path[2] == ':') path = path.substr(1);
    }
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') path = path.substr(2);
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.empty()) return std::nullopt;
    return path;
}

std::string findIgnoringCase(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return path;
    std::string result = path[0] == '/' ? "/" : "";
    size_t pos = path[0] == '/' ? 1 : 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
        if (part.empty()) continue;
        std::string candidate = result + part;
        if (lstat(candidate.c_str(), &st) != 0 && part != "." && part != "..") {
            if (DIR* dir = opendir(result.empty() ? "." : result.c_str())) {
                while (dirent* e = readdir(dir)) {
                    if (equalsNoCase(std::string_view(e->d_name), part)) {
                        candidate = result + e->d_name;
                        break;
                    }
                }
                closedir(dir);
            }
        }
        result = candidate;
        if (pos <= path.size()) result += '/';
    }
    return result;
}

HRESULT readFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fromErrno(errno);
    struct stat st;
    HRESULT hr = S_OK;
    if (fstat(fd, &st) != 0) {
        hr = fromErrno(errno);
    } else if (!S_ISREG(st.st_mode)) {
        hr = E_ACCESSDENIED;
    } else {
        char buffer[65536];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                hr = fromErrno(errno);
                break;
            }
            if (n == 0) break;
            if (bytes.size() + size_t(n) > kMaxDocumentBytes) {
                hr = E_OUTOFMEMORY;
                break;
            }
            bytes.append(buffer, size_t(n));
        }
    }
    close(fd);
    if (FAILED(hr)) bytes.clear();
    return hr;
}

std::shared_ptr<Tree> parseDocument(std::string_view bytes, bool unicodeText, bool preserveWhiteSpace,
                                    std::string& reason) {
    reason.clear();
    if (bytes.size() > kMaxDocumentBytes || bytes.size() > size_t(INT_MAX)) {
        reason = "document too large";
        return nullptr;
    }
    xmlInitParser();
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes.data(), int(bytes.size()));
    if (!ctxt) {
        reason = bytes.empty() ? "the document is empty" : "out of memory";
        return nullptr;
    }
    ParseState state;
    ctxt->_private = &state;
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    if (unicodeText) options |= XML_PARSE_IGNORE_ENC;
    xmlCtxtUseOptions(ctxt, options);
    xmlSAXHandlerPtr sax = ctxt->sax;
    sax->entityDecl = onEntityDecl;
    sax->unparsedEntityDecl = onUnparsedEntityDecl;
    sax->resolveEntity = refuseEntity;
    sax->externalSubset = ignoreExternalSubset;
    sax->serror = onError;
    sax->error = nullptr;
    sax->warning = nullptr;
    sax->fatalError = nullptr;
    ctxt->vctxt.error = nullptr;
    ctxt->vctxt.warning = nullptr;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    ctxt->replaceEntities = 0;

    xmlParseDocument(ctxt);
    xmlDocPtr doc = ctxt->myDoc;
    bool good = ctxt->wellFormed && doc && !state.entityDeclared;
    ctxt->myDoc = nullptr;
    ctxt->_private = nullptr;
    if (state.entityDeclared)
        reason = "the document declares entities, which are not supported";
    else if (!good)
        reason = state.reason.empty() ? "the document is not well-formed" : state.reason;
    xmlFreeParserCtxt(ctxt);
    if (good && usesEntities(doc)) {
        good = false;
        reason = "the document refers to entities, which are not supported";
    }
    if (good && !xmlDocGetRootElement(doc)) {
        good = false;
        reason = "the document has no root element";
    }
    if (!good) {
        if (doc) xmlFreeDoc(doc);
        return nullptr;
    }
    auto tree = std::make_shared<Tree>(doc);
    if (!preserveWhiteSpace) dropWhiteSpace(doc);
    if (std::optional<std::string> declaration = declarationOf(bytes)) {
        xmlNodePtr pi = xmlNewDocPI(doc, BAD_CAST "xml", BAD_CAST declaration->c_str());
        if (!pi) return nullptr;
        tree->link(reinterpret_cast<xmlNodePtr>(doc), pi, doc->children);
    }
    return tree;
}

}  // namespace trellis::xml
