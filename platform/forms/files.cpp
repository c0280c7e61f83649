// The file statements. Binary files hold variant records (forms/variant_record.h).
#include "forms/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "forms/app.h"
#include "forms/errors.h"
#include "forms/variant_record.h"
#include "security/identity.h"

namespace trellis::forms {

namespace {

// The table has one slot more than this, so a file number is its own index; slot 0 stays empty
// because Open refuses numbers below 1.
constexpr int32_t kMaxFileNumber = 511;

// Holds a raw descriptor and has no destructor that closes it, so code that empties a slot of the
// table must call ::close first.
struct OpenFile {
    int fd = -1;
    OpenMode mode = OpenMode::Binary;
    std::string pending;  // Input: bytes read ahead of the next line
    bool atEnd = false;   // Input: the descriptor has nothing more
};

// A null slot means the number is free. The helpers below that are handed the table expect its
// mutex to be held already.
struct FileTable {
    std::mutex mutex;
    std::array<std::unique_ptr<OpenFile>, kMaxFileNumber + 1> files;
};

FileTable& table() {
    static FileTable* t = new FileTable;  // files may be closed while the process exits
    return *t;
}

// The reference is good only until Close empties the slot, so it must not be kept after the lock
// is released. The range is tested before the array is indexed.
OpenFile& openFile(FileTable& t, int32_t number) {
    if (number < 1 || number > kMaxFileNumber || !t.files[number]) throw RuntimeError(vbErrBadFileNameOrNumber);
    return *t.files[number];
}

// Works on single bytes, so a letter that takes several bytes in UTF-8 is not folded as a letter.
// The casts are needed because tolower is undefined for a negative char.
bool equalsFolded(const char* a, const std::string& b) {
    size_t n = std::strlen(a);
    if (n != b.size()) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Open itself deals with a missing Input file in an existing folder, so an ENOENT that gets this
// far is reported as a missing folder.
int errorOfOpen(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return vbErrPathNotFound;
    case EMFILE:
    case ENFILE: return 67;
    default: return vbErrPathFileAccess;
    }
}

// ---- Reading and writing whole buffers at the descriptor's position.

void writeAll(int fd, const std::string& bytes) {
    // write may accept fewer bytes than asked: if it takes 4096 of 10000, the next pass starts at
    // offset 4096. An interrupted call is simply repeated. An error after a partial write leaves
    // the earlier bytes in the file.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw RuntimeError(errno == ENOSPC ? 61 : 57);
        done += size_t(n);
    }
}

// Reads ahead in chunks and hands out bytes from the buffer, so the descriptor usually runs past
// the record until finish moves it back. With a 20-byte record at the start of a 100-byte file,
// one read buffers 100 bytes, take uses 20, and finish seeks back by 80, to offset 20.
class RecordReader final : public record::Source {
public:
    explicit RecordReader(int fd) : fd_(fd) {}
    // Buffers one byte without consuming it, so the record that follows is still read from its
    // first byte.
    bool atEnd() {
        fill(1);
        return at_ == buffer_.size();
    }
    // When the file ends too early, Cut is thrown before anything is copied or the position in the
    // buffer moves.
    void take(void* out, size_t size) override {
        fill(size);
        if (buffer_.size() - at_ < size) throw record::Cut{};
        std::memcpy(out, buffer_.data() + at_, size);
        at_ += size;
    }
    // Leaves the descriptor just after the record.
    void finish() { ::lseek(fd_, -off_t(buffer_.size() - at_), SEEK_CUR); }

private:
    void fill(size_t size) {
        while (buffer_.size() - at_ < size) {
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw RuntimeError(57);
            // The end of the file is no error at this level; atEnd and take compare what was
            // buffered with what they need.
            if (n == 0) return;
            buffer_.append(chunk, size_t(n));
        }
    }
    int fd_;
    std::string buffer_;
    size_t at_ = 0;
};

// Reads one record, leaving the descriptor just after it.
Variant readRecord(RecordReader& in) {
    // Turns the record code's own exceptions into run-time errors. A read failure in fill is a
    // RuntimeError already and passes through unchanged.
    try {
        Variant v = record::read(in, record::Nesting::ArraysInVariantArrays);
        in.finish();
        return v;
    } catch (const record::Cut&) {
        throw RuntimeError(vbErrInputPastEnd);
    } catch (const record::Bad&) {
        throw RuntimeError(vbErrTypeMismatch);
    }
}

// Uses the same nesting rule as readRecord; the two must stay the same if Get is to read back what
// Put wrote.
std::string recordOf(const Variant& value) {
    std::vector<uint8_t> bytes;
    record::write(bytes, value, record::Nesting::ArraysInVariantArrays);
    return std::string(bytes.begin(), bytes.end());
}

// Position 1 is offset 0, so position 101 seeks to offset 100. Seeking past the end is allowed: a
// Get there finds the end of the file, and a Put there leaves a gap that reads as zero bytes.
void seekTo(const OpenFile& f, int64_t position) {
    if (position < 1) throw RuntimeError(63);  // "Bad record number"
    if (::lseek(f.fd, off_t(position - 1), SEEK_SET) < 0) throw RuntimeError(63);
}

OpenFile& binaryFile(FileTable& t, int32_t number) {
    OpenFile& f = openFile(t, number);
    if (f.mode != OpenMode::Binary) throw RuntimeError(vbErrBadFileMode);
    return f;
}

}  // namespace

// Takes the path as given if it exists, else walks it part by part. For /data/REPORT.TXT where the
// disk holds Report.txt, "data" is found as it stands, "REPORT.TXT" is not, and the scan of /data/
// gives /data/Report.txt. An empty path comes back empty, and the callers treat that as an error.
std::string resolveFilePath(const String& path) {
    std::string given = toLinuxPath(path);
    struct stat st {};
    if (given.empty() || ::stat(given.c_str(), &st) == 0) return given;
    std::string resolved = given[0] == '/' ? "/" : "";
    size_t at = given[0] == '/' ? 1 : 0;
    bool exists = true;  // every part so far is on disk: the next may be found by its folded name
    while (at <= given.size()) {
        size_t slash = given.find('/', at);
        std::string part = given.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // After the last part this goes one past the length, which ends the loop and also keeps a
        // slash from being added below.
        at = slash == std::string::npos ? given.size() + 1 : slash + 1;
        if (part.empty()) continue;
        std::string candidate = resolved + part;
        // lstat lets a symbolic link count by its own name, even when its target is missing.
        if (exists && part != "." && part != ".." && ::lstat(candidate.c_str(), &st) != 0) {
            std::string folder = resolved.empty() ? "." : resolved;
            std::string found;
            if (DIR* dir = ::opendir(folder.c_str())) {
                while (dirent* e = ::readdir(dir))
                    if (equalsFolded(e->d_name, part)) {
                        found = e->d_name;
                        break;
                    }
                ::closedir(dir);
            }
            // With no match the part keeps the spelling given, and later parts are no longer
            // looked up. A file that Open then creates gets the program's own letter case.
            if (found.empty())
                exists = false;
            else
                candidate = resolved + found;
        }
        resolved = candidate + (at <= given.size() ? "/" : "");
    }
    return resolved;
}

void Open(const String& path, OpenMode mode, int32_t fileNumber) {
    if (fileNumber < 1 || fileNumber > kMaxFileNumber) throw RuntimeError(vbErrBadFileNameOrNumber);
    std::string file = resolveFilePath(path);
    if (file.empty()) throw RuntimeError(vbErrBadFileNameOrNumber);
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    // Must come before the open calls below: Output would already have emptied the file when the
    // number proved to be taken.
    if (t.files[fileNumber]) throw RuntimeError(vbErrFileAlreadyOpen);
    // The machine's file protection, for the thread's effective (possibly impersonated) account.
    if (DWORD access = security::checkFileAccess(file); access != ERROR_SUCCESS && access != ERROR_PATH_NOT_FOUND &&
                                                       access != ERROR_FILE_NOT_FOUND)
        throw RuntimeError(vbErrPathFileAccess);
    int fd = -1;
    switch (mode) {
    case OpenMode::Input:
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // A missing file in a directory that exists is "File not found".
            std::string folder = file.substr(0, file.rfind('/') == std::string::npos ? 0 : file.rfind('/'));
            struct stat st {};
            // For a bare file name the folder is empty and means the current directory. If the
            // folder is missing, control goes on to errorOfOpen with the errno of this stat, which
            // gives error 76 for ENOENT.
            if (folder.empty() || ::stat(folder.c_str(), &st) == 0) throw RuntimeError(vbErrFileNotFound);
        }
        break;
    case OpenMode::Output: fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); break;
    case OpenMode::Append: fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666); break;
    case OpenMode::Binary:
        // Read and write where the file allows both, else what it allows.
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // A file opened this way can be read by Get, but a Put fails in writeAll with error 57.
        if (fd < 0 && errno == EACCES) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        break;
    }
    if (fd < 0) throw RuntimeError(errorOfOpen(errno));
    struct stat st {};
    // Linux opens a directory for reading without complaint, so it has to be refused here. No
    // OpenFile holds the descriptor yet, hence the close.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw RuntimeError(vbErrPathFileAccess);
    }
    // The slot is filled last, so a failure in the steps above leaves the number free.
    auto f = std::make_unique<OpenFile>();
    f->fd = fd;
    f->mode = mode;
    t.files[fileNumber] = std::move(f);
}

void Close(int32_t fileNumber) {
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    OpenFile& f = openFile(t, fileNumber);
    ::close(f.fd);
    t.files[fileNumber].reset();
}

void Close() {
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    for (auto& f : t.files)
        if (f) {
            ::close(f->fd);
            f.reset();
        }
}

// The number is not reserved: two calls with no Open between them return the same one.
int32_t FreeFile() {
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    for (int32_t n = 1; n <= kMaxFileNumber; ++n)
        if (!t.files[n]) return n;
    throw RuntimeError(67);
}

// The record is built before the file is touched, so a value that cannot be written as a record
// leaves the file as it was.
void Put(int32_t fileNumber, const Variant& value) {
    const std::string record = recordOf(value);
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    writeAll(binaryFile(t, fileNumber).fd, record);
}

void Put(int32_t fileNumber, int64_t position, const Variant& value) {
    const std::string record = recordOf(value);
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    OpenFile& f = binaryFile(t, fileNumber);
    seekTo(f, position);
    writeAll(f.fd, record);
}

void Get(int32_t fileNumber, Variant& value) {
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    OpenFile& f = binaryFile(t, fileNumber);
    RecordReader in(f.fd);
    // Tested before reading so that a file ending exactly between records gives Empty, while one
    // ending inside a record is an error.
    if (in.atEnd()) {
        value = Variant();
        return;
    }
    value = readRecord(in);
}

// The inner block releases the mutex before the other Get locks it; std::mutex is not recursive,
// so calling with the lock held would deadlock.
void Get(int32_t fileNumber, int64_t position, Variant& value) {
    {
        FileTable& t = table();
        std::lock_guard lock(t.mutex);
        seekTo(binaryFile(t, fileNumber), position);
    }
    Get(fileNumber, value);
}

void PrintLine(int32_t fileNumber, const String& text) {
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    OpenFile& f = openFile(t, fileNumber);
    if (f.mode != OpenMode::Output && f.mode != OpenMode::Append) throw RuntimeError(vbErrBadFileMode);
    writeAll(f.fd, text.utf8() + "\r\n");
}

namespace {

// Input: reads ahead until a line break or the end.
void readAhead(OpenFile& f) {
    // Reads nothing when a whole line is already waiting. Chunks do not follow line ends, so
    // pending may hold several lines, or a last one without a break.
    while (!f.atEnd && f.pending.find('\n') == std::string::npos) {
        char chunk[4096];
        ssize_t n = ::read(f.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw RuntimeError(57);
        if (n == 0)
            f.atEnd = true;
        else
            f.pending.append(chunk, size_t(n));
    }
}

}  // namespace

String LineInput(int32_t fileNumber) {
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    OpenFile& f = openFile(t, fileNumber);
    if (f.mode != OpenMode::Input) throw RuntimeError(vbErrBadFileMode);
    readAhead(f);
    // An empty line is not mistaken for the end, since its line break is still in pending.
    if (f.pending.empty()) throw RuntimeError(vbErrInputPastEnd);
    size_t end = f.pending.find('\n');
    std::string line = f.pending.substr(0, end);
    // For "ab", CR LF, "cd", the first call returns "ab" and leaves "cd"; the second finds no
    // break, returns "cd" and empties pending; a third is error 62.
    f.pending.erase(0, end == std::string::npos ? std::string::npos : end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return String(line);
}

bool Eof(int32_t fileNumber) {
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    OpenFile& f = openFile(t, fileNumber);
    // The descriptor may be far ahead of the lines handed out, so for Input the end is judged by
    // pending and not by the file position.
    if (f.mode == OpenMode::Input) {
        readAhead(f);
        return f.pending.empty();
    }
    struct stat st {};
    off_t here = ::lseek(f.fd, 0, SEEK_CUR);
    return ::fstat(f.fd, &st) == 0 && here >= st.st_size;
}

int64_t LOF(int32_t fileNumber) {
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    struct stat st {};
    if (::fstat(openFile(t, fileNumber).fd, &st) != 0) throw RuntimeError(57);
    return int64_t(st.st_size);
}

int64_t FileLen(const String& path) {
    struct stat st {};
    std::string file = resolveFilePath(path);
    if (file.empty() || ::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) throw RuntimeError(vbErrFileNotFound);
    return int64_t(st.st_size);
}

void Kill(const String& path) {
    std::string file = resolveFilePath(path);
    struct stat st {};
    // lstat makes a symbolic link count as the file, so the link is deleted and not its target.
    if (file.empty() || ::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) throw RuntimeError(vbErrFileNotFound);
    if (::unlink(file.c_str()) != 0) throw RuntimeError(vbErrPathFileAccess);
}

}  // namespace trellis::forms
