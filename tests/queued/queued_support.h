// Shared pieces of the queued-topic tests: registering the staged components with regsvr, a memory stream
// that can refuse bytes and records its requests, the desktop journal's boxes, and a fresh machine whose
// message boxes go to the headless desktop.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// com/stream.h before child_process.h: <fcntl.h> defines LOCK_WRITE as a macro, which IStream's LOCKTYPE
// names too.
#include "base/object.h"
#include "com/stream.h"
#include "child_process.h"
#include "forms/journal.h"
#include "journal_view.h"
#include "machine_fixture.h"

namespace trellis::testing {

inline const std::string kNumerelle = "Chapter10/Persistence/Numerelle/Numerelle.dll";
inline const std::string kRetentia = "Chapter10/Persistence/Retentia/Retentia.dll";
inline const std::string kTarryhold = "Chapter10/Persistence/Tarryholde/Tarryhold.dll";
inline const std::string kDepotline = "Chapter10/Depotline/Depotline";

inline ChildResult regsvr(const std::string& dir, const std::string& staged) {
    return runChild({binPath("regsvr"), stagePath(staged)}, dir, "regsvr");
}

// Boxes of every process of the machine go to the headless desktop and its journal.
inline void useHeadlessDesktop(const std::string& dir) { std::ofstream(dir + "/desktop.conf") << "desktop = headless\n"; }

// Every box of the machine in the directory, by any process.
inline std::vector<Box> boxes(const std::string& dir) { return boxesOf(forms::journal::read(dir + "/desktop.journal")); }
inline std::vector<std::string> boxTexts(const std::string& dir) { return texts(boxes(dir)); }

// A stream over a byte buffer. `writeLimit` bytes at most are taken (a full medium); every Read and Write
// request's size is recorded.
class TestStream final : public Object<IStream> {
public:
    explicit TestStream(std::vector<uint8_t> bytes = {}, size_t writeLimit = SIZE_MAX)
        : bytes_(std::move(bytes)), limit_(writeLimit) {}

    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
    size_t limit_;
    std::vector<ULONG> reads_, writes_;

    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        reads_.push_back(cb);
        size_t n = std::min<size_t>(cb, bytes_.size() - std::min(at_, bytes_.size()));
        if (n) std::memcpy(pv, bytes_.data() + at_, n);
        at_ += n;
        if (read) *read = ULONG(n);
        return n < cb ? S_FALSE : S_OK;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
        writes_.push_back(cb);
        size_t room = limit_ > at_ ? limit_ - at_ : 0;
        size_t n = std::min<size_t>(cb, room);
        if (bytes_.size() < at_ + n) bytes_.resize(at_ + n);
        if (n) std::memcpy(bytes_.data() + at_, pv, n);
        at_ += n;
        if (written) *written = ULONG(n);
        return n < cb ? STG_E_MEDIUMFULL : S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? int64_t(at_) : int64_t(bytes_.size());
        int64_t to = base + move.QuadPart;
        if (to < 0) return STG_E_INVALIDFUNCTION;
        at_ = size_t(to);
        if (position) position->QuadPart = at_;
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

inline ComPtr<TestStream> makeStream(std::vector<uint8_t> bytes = {}, size_t writeLimit = SIZE_MAX) {
    return ComPtr<TestStream>::adopt(makeObject<TestStream>(std::move(bytes), writeLimit));
}

}  // namespace trellis::testing
