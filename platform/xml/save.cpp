/*
 * Turns libxml2 nodes into UTF-8 text and puts bytes on disk by way of a temporary file and a
 * rename. The two serializers lean on each other: a document is the text of its children one after
 * another, and a document node handed to serializeNode goes back to serializeDocument. An XML
 * declaration is rebuilt from its parts, since the output encoding may differ from the one it
 * names. Failed system calls reach the caller as HRESULTs through fromErrno.
 */
#include "xml/save.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/xmlsave.h>

#include <atomic>
#include <cerrno>

#include "base/hresult.h"

namespace trellis::xml {
namespace {

HRESULT fromErrno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return E_ACCESSDENIED;
        case ENOSPC: return HRESULT_FROM_WIN32(112);  // ERROR_DISK_FULL
        default: return E_FAIL;
    }
}

// The value of a pseudo-attribute of the declaration's text (version, encoding, standalone).
std::string pseudoAttribute(const std::string& text, const std::string& name) {
    size_t pos = 0;
    // A hit counts only at the start of a word and before an equals sign with a quoted value;
    // otherwise the search goes on behind it. In version="1.0" encoding="UTF-8" the name encoding
    // is found at 14, the equals sign at 22 and the quotes at 23 and 29, which gives the five
    // characters between them.
    while ((pos = text.find(name, pos)) != std::string::npos) {
        size_t end = pos + name.size();
        bool startsWord = pos == 0 || text[pos - 1] == ' ' || text[pos - 1] == '\t' || text[pos - 1] == '\r' ||
                          text[pos - 1] == '\n';
        size_t eq = text.find_first_not_of(" \t\r\n", end);
        if (startsWord && eq != std::string::npos && text[eq] == '=') {
            size_t q = text.find_first_not_of(" \t\r\n", eq + 1);
            if (q != std::string::npos && (text[q] == '"' || text[q] == '\'')) {
                // The value ends at the same kind of quote that opened it, so the other kind may
                // stand inside.
                size_t close = text.find(text[q], q + 1);
                if (close != std::string::npos) return text.substr(q + 1, close - q - 1);
            }
        }
        pos = end;
    }
    return {};
}

std::string declaration(xmlNodePtr pi) {
    std::string text = pi->content ? reinterpret_cast<const char*>(pi->content) : "";
    std::string version = pseudoAttribute(text, "version");
    // A declaration must have a version, so a missing one becomes 1.0.
    std::string out = "<?xml version=\"" + (version.empty() ? std::string("1.0") : version) + "\"";
    if (!pseudoAttribute(text, "encoding").empty()) out += " encoding=\"UTF-8\"";
    std::string standalone = pseudoAttribute(text, "standalone");
    if (!standalone.empty()) out += " standalone=\"" + standalone + "\"";
    return out + "?>";
}

bool isDeclaration(xmlNodePtr n) {
    return n->type == XML_PI_NODE && n->name && xmlStrcmp(n->name, BAD_CAST "xml") == 0;
}

// write may take only part of the bytes, so the loop drops what was taken and goes on; a call
// interrupted by a signal is repeated. On failure errno is left for the caller to read.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

}  // namespace

std::string serializeNode(xmlNodePtr node) {
    if (node->type == XML_DOCUMENT_NODE) return serializeDocument(reinterpret_cast<xmlDocPtr>(node));
    if (isDeclaration(node)) return declaration(node);
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) throw std::bad_alloc();
    std::string out;
    if (xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML)) {
        xmlSaveTree(save, node);
        // Closing the save context flushes it, so the buffer is complete only after this call.
        xmlSaveClose(save);
        out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), size_t(xmlBufferLength(buffer)));
    }
    xmlBufferFree(buffer);
    return out;
}

std::string serializeDocument(xmlDocPtr doc) {
    std::string out;
    for (xmlNodePtr n = doc->children; n; n = n->next) {
        out += n == doc->children && isDeclaration(n) ? declaration(n) : serializeNode(n);
        out += '\n';
    }
    return out;
}

HRESULT writeFileReplacing(const std::string& path, std::string_view bytes) {
    std::string target = path;
    char resolved[PATH_MAX];
    // Resolving links first makes the rename replace the file a link points to and not the link.
    // For a file that does not exist yet realpath fails and the path stays as given.
    if (realpath(path.c_str(), resolved)) target = resolved;
    struct stat st;
    bool exists = stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return E_ACCESSDENIED;
    // A rename needs write permission only on the directory, so without this check a read-only
    // file would be replaced.
    if (exists && access(target.c_str(), W_OK) != 0) return fromErrno(errno);
    size_t slash = target.rfind('/');
    // "a.xml" gives ".", "/a.xml" gives "/", and "/d/a.xml" gives "/d".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The temporary file stands in the target's directory because rename cannot cross file
        // systems. Process id and counter keep the names of processes and threads apart, and
        // O_EXCL refuses one that is taken.
        temp = dir + "/." + name + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int e = errno;
        // A directory this process may not add to: write the existing file in place.
        if (!exists || (e != EACCES && e != EPERM)) return fromErrno(e);
        fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return fromErrno(errno);
        bool ok = writeAll(fd, bytes) && fsync(fd) == 0;
        // Kept before close, which may change errno.
        int we = errno;
        close(fd);
        return ok ? S_OK : fromErrno(we);
    }
    // The new file was created with 0666 less the umask; this gives it the mode of the file it
    // replaces.
    if (exists) fchmod(fd, st.st_mode & 07777);
    bool ok = writeAll(fd, bytes) && fsync(fd) == 0;
    int e = errno;
    // A failing close counts too, but does not hide an earlier error.
    if (close(fd) != 0 && ok) ok = false, e = errno;
    if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false, e = errno;
    if (!ok) {
        unlink(temp.c_str());
        return fromErrno(e);
    }
    // Syncing the directory makes the rename itself durable. The result is not checked, as the new
    // content is already in place.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return S_OK;
}

}  // namespace trellis::xml
