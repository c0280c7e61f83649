// Files behind HANDLEs and the protection table's answer for the calling thread.
#include "security/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "kernel/kernel_object.h"
#include "kernel/module.h"
#include "security/internal.h"

namespace trellis::security {

using namespace detail;

namespace {

// The destructor closes the descriptor, so it stays open for as long as any shared reference to
// the object remains.
class FileObject final : public kernel::detail::KernelObject {
public:
    FileObject(int f, bool r, bool w) : fd(f), readable(r), writable(w) {}
    ~FileObject() override { ::close(fd); }
    const int fd;
    // Fixed at open from the access asked for, not from the mode the descriptor really has;
    // ReadFile and WriteFile test these before touching the descriptor.
    const bool readable, writable;
};

// An empty result means failure, with errno left in `error`; on success `error` is not written.
std::string realPath(const std::string& path, int& error) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    error = errno;
    return {};
}

bool directoryExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the text alone: "a/b" gives "a", "/b" gives "/" and "b" gives ".". A trailing slash
// would give "a/b" for "a/b/", so canonicalPath strips those first.
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

DWORD errorOf(int error, const std::string& path) {
    switch (error) {
    // ENOENT does not tell which part of the path is missing, so the parent is looked up to tell a
    // missing file from a missing directory.
    case ENOENT: return directoryExists(parentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_ACCESS_DENIED;  // EACCES, EPERM, EISDIR, EROFS, ...
    }
}

}  // namespace

namespace detail {

// Builds the key that checkFileAccess looks up in the protection table. Unless `mustExist` is set,
// a missing last component is allowed: the parent is resolved and the name appended, so
// "/srv/./new.txt" gives "/srv/new.txt" before the file is created.
Result<std::string> canonicalPath(std::string_view given, bool mustExist) {
    std::string path(given);
    // An embedded NUL would end the path early at c_str(), so a different name than the given one
    // would be resolved.
    if (path.empty() || path.find('\0') != std::string::npos) return Error{win32(ERROR_PATH_NOT_FOUND)};
    int error = 0;
    std::string real = realPath(path, error);
    if (!real.empty()) return real;
    if (error != ENOENT || mustExist) return Error{win32(errorOf(error, path))};
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string directory = realPath(parentOf(path), error);
    if (directory.empty()) return Error{win32(ERROR_PATH_NOT_FOUND)};
    // The root already ends in a slash; joining it like other directories would give "//name",
    // which matches no canonical key.
    return directory == "/" ? "/" + name : directory + "/" + name;
}

}  // namespace detail

DWORD checkFileAccess(std::string_view path) {
    // Tested before the table is read, so a thread impersonating below SecurityImpersonation is
    // refused unprotected files too.
    if (TokenPtr t = threadToken(); t && t->level < SecurityImpersonation) return ERROR_BAD_IMPERSONATION_LEVEL;
    auto canonical = canonicalPath(path, false);
    if (!canonical) return win32Code(canonical.hr());
    bool isProtected = false;
    std::vector<std::string> allowed;
    auto read = withStore(
        [&](Connection& c) {
            Statement p(c, "SELECT 1 FROM protected WHERE path = ?1");
            isProtected = p.bind(1, *canonical).step();
            // Kept apart from the grants, because a protected path with no grants left must be
            // closed to all, not open to all.
            if (!isProtected) return;
            Statement g(c, "SELECT sid FROM grants WHERE path = ?1");
            g.bind(1, *canonical);
            while (g.step()) allowed.push_back(g.text(0));
        },
        false);
    if (!read) return win32Code(read.hr());  // a store that cannot be read protects everything
    if (!isProtected) return ERROR_SUCCESS;
    auto token = effectiveToken();
    if (!token) return win32Code(token.hr());
    // One match is enough, whether the grant names the user or one of the token's groups.
    for (const std::string& sid : allowed)
        if ((*token)->hasSid(sid)) return ERROR_SUCCESS;
    return ERROR_ACCESS_DENIED;
}

}  // namespace trellis::security

using namespace trellis;
using namespace trellis::security;
using namespace trellis::security::detail;

namespace {

HANDLE failFile(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

HANDLE createFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return failFile(ERROR_INVALID_PARAMETER);
    bool read = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    bool write = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
    if (disposition == TRUNCATE_EXISTING && !write) return failFile(ERROR_INVALID_PARAMETER);
    // Must come before the open, which may itself create or truncate the file; a refused caller
    // leaves it unchanged.
    if (DWORD refused = checkFileAccess(path)) return failFile(refused);
    struct stat st;
    // Recorded before the open, since afterwards the file exists either way and
    // ERROR_ALREADY_EXISTS could not be decided.
    bool existed = ::stat(path.c_str(), &st) == 0;
    int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    // With neither right asked for, O_PATH gives a descriptor without needing read permission on
    // the file itself.
    if (!read && !write) mode = O_PATH;
    if (existed && S_ISDIR(st.st_mode)) {
        if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || write) return failFile(ERROR_ACCESS_DENIED);
        mode = (read ? O_RDONLY : O_PATH) | O_DIRECTORY;
    }
    switch (disposition) {
    case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: mode |= O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: mode |= O_CREAT; break;
    case TRUNCATE_EXISTING: mode |= O_TRUNC; break;
    default: break;
    }
    // Linux ignores O_CREAT beside O_PATH, so nothing would be created. Access 0 with OPEN_ALWAYS
    // therefore opens as O_RDONLY | O_CREAT, while `readable` stays false and ReadFile still
    // refuses the handle.
    if ((mode & O_PATH) && (mode & O_CREAT)) mode = (mode & ~O_PATH) | O_RDONLY;
    // The permission bits apply only to a file this call creates, and the umask reduces them
    // further.
    int fd = ::open(path.c_str(), mode | O_CLOEXEC, (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666);
    if (fd < 0) return failFile(errorOf(errno, path));
    HANDLE h = kernel::detail::insertHandle(std::make_shared<FileObject>(fd, read, write));
    SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
    return h;
}

}  // namespace

extern "C" HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                              HANDLE) {
    if (!name) return failFile(ERROR_INVALID_PARAMETER);
    return createFile(name, access, disposition, flags);
}

extern "C" HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                              HANDLE) {
    if (!name) return failFile(ERROR_INVALID_PARAMETER);
    return createFile(toUtf8(name), access, disposition, flags);
}

// Repeats short reads until the buffer is full or the file ends. Asking for 16 bytes of a 10-byte
// file reads 10, then 0, and returns TRUE with *done = 10; at end of file it is TRUE with 0.
extern "C" BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    if (done) *done = 0;
    if (overlapped || (!buffer && size)) return failWith(win32(ERROR_INVALID_PARAMETER));
    auto file = kernel::detail::lookup<FileObject>(h);
    if (!file) return failWith(win32(ERROR_INVALID_HANDLE));
    if (!file->readable) return failWith(win32(ERROR_ACCESS_DENIED));
    DWORD total = 0;
    while (total < size) {
        ssize_t n = ::read(file->fd, static_cast<char*>(buffer) + total, size - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failWith(win32(ERROR_READ_FAULT));
        if (n == 0) break;
        total += DWORD(n);
    }
    if (done) *done = total;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    if (done) *done = 0;
    if (overlapped || (!buffer && size)) return failWith(win32(ERROR_INVALID_PARAMETER));
    auto file = kernel::detail::lookup<FileObject>(h);
    if (!file) return failWith(win32(ERROR_INVALID_HANDLE));
    if (!file->writable) return failWith(win32(ERROR_ACCESS_DENIED));
    DWORD total = 0;
    // write() may take only part of the data, so each round continues after the `total` bytes
    // already written; a signal that interrupts before any byte is taken just repeats the round.
    while (total < size) {
        ssize_t n = ::write(file->fd, static_cast<const char*>(buffer) + total, size - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failWith(win32(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT));
        total += DWORD(n);
    }
    if (done) *done = total;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
