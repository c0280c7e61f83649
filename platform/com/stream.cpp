// Global memory blocks and the memory stream over them.
#include "com/stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/object.h"
#include "com/com.h"

namespace {

// ---- Global memory: every block is known by its handle, so that a stale handle is refused.

struct Block {
    // When set, the block's data address is also its handle, so a reallocation that moves the data
    // changes the handle too.
    bool fixed;
    // Counts GlobalLock calls not yet undone, on moveable blocks only; above zero, GlobalReAlloc
    // refuses the block.
    int locks = 0;
    // The size the caller asked for, not the one byte allocated at least, so an empty block
    // reports 0.
    size_t size = 0;
    void* data = nullptr;  // fixed: the handle itself
};

struct Blocks {
    // Guards the map and the records in it. Streams take it while holding their storage mutex;
    // nothing here takes them the other way round, which would risk a deadlock.
    std::mutex mutex;
    std::unordered_map<void*, Block> live;
};

Blocks& blocks() {
    static Blocks* b = new Blocks;  // never destroyed: streams may be released during exit
    return *b;
}

// A distinct non-null address per moveable handle (the handle is never followed).
void* newMoveableHandle() { return std::malloc(1); }

void* allocateData(size_t bytes, bool zero) {
    // At least one byte is requested, because malloc(0) may return null and an empty block would
    // then look like a lack of memory.
    void* p = zero ? std::calloc(std::max<size_t>(bytes, 1), 1) : std::malloc(std::max<size_t>(bytes, 1));
    return p;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    void* data = allocateData(dwBytes, uFlags & GMEM_ZEROINIT);
    if (!data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const bool fixed = !(uFlags & GMEM_MOVEABLE);
    // A moveable block gets a separate allocation as its handle, so the handle stays the same when
    // the data moves.
    void* handle = fixed ? data : newMoveableHandle();
    if (!handle) {
        std::free(data);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    b.live[handle] = Block{fixed, 0, dwBytes, data};
    return handle;
}

// Resizes a block and returns the handle to use from then on. For a moveable block that is hMem
// again; for a fixed one it is the new data address, and the old handle is refused if the data
// moved. On failure the old block and its handle stay valid.
HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    auto it = b.live.find(hMem);
    if (it == b.live.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Block& block = it->second;
    // A fixed block may only move when the caller allows it; a locked moveable one not at all.
    if ((block.fixed && !(uFlags & GMEM_MOVEABLE) && dwBytes > block.size) || (!block.fixed && block.locks > 0)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The mutex stays held from here until the record is updated: once realloc gives up the old
    // address, another thread's GlobalAlloc may receive it and must not register it before the old
    // entry is gone.
    void* data = std::realloc(block.data, std::max<size_t>(dwBytes, 1));
    if (!data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // block.size is still the old size here, so only the added tail is cleared: growing from 16 to
    // 40 bytes zeroes bytes 16 to 39.
    if ((uFlags & GMEM_ZEROINIT) && dwBytes > block.size)
        std::memset(static_cast<char*>(data) + block.size, 0, dwBytes - block.size);
    // Work on a copy, because erasing the entry below ends the life of what block refers to.
    Block moved = block;
    moved.data = data;
    moved.size = dwBytes;
    if (!moved.fixed) {
        block = moved;
        return hMem;
    }
    // Erase before inserting: realloc may return the same address, and erasing afterwards would
    // remove the fresh record.
    b.live.erase(it);
    b.live[data] = moved;
    return data;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    auto it = b.live.find(hMem);
    if (it == b.live.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return it->second.size;
}

LPVOID GlobalLock(HGLOBAL hMem) {
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    auto it = b.live.find(hMem);
    if (it == b.live.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Fixed blocks are not counted, since their address is the handle itself and needs no lock to
    // be known.
    if (!it->second.fixed) ++it->second.locks;
    return it->second.data;
}

// Returns TRUE while locks remain, so FALSE alone is no failure; the last error tells. After two
// locks, the first unlock returns TRUE and the second FALSE with ERROR_SUCCESS.
BOOL GlobalUnlock(HGLOBAL hMem) {
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    auto it = b.live.find(hMem);
    if (it == b.live.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Block& block = it->second;
    if (block.fixed || block.locks == 0) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    --block.locks;
    if (block.locks == 0) SetLastError(ERROR_SUCCESS);
    return block.locks > 0;
}

// Returns null on success and the handle itself when it is unknown. Locks do not hold the release
// back.
HGLOBAL GlobalFree(HGLOBAL hMem) {
    if (!hMem) return nullptr;
    Block block;
    {
        Blocks& b = blocks();
        std::lock_guard lock(b.mutex);
        auto it = b.live.find(hMem);
        if (it == b.live.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
        block = it->second;
        // The entry goes before the memory does. Freed first, the address could be handed out and
        // registered again by another thread, and this erase would drop the new block.
        b.live.erase(it);
    }
    std::free(block.data);
    // For a fixed block the handle is the data just freed; only a moveable one has a second
    // allocation.
    if (!block.fixed) std::free(hMem);
    return nullptr;
}

}  // extern "C"

namespace {

// {8A0D2C51-6E3B-4C1F-9A47-3B5E1D7C9F02}: answered only by the memory stream, to find its block.
constexpr IID IID_MemoryStreamInside{0x8A0D2C51, 0x6E3B, 0x4C1F, {0x9A, 0x47, 0x3B, 0x5E, 0x1D, 0x7C, 0x9F, 0x02}};

// The bytes under a stream and its clones: the block, and the stream's size (the block may be larger).
struct Storage {
    std::mutex mutex;
    HGLOBAL block = nullptr;
    size_t size = 0;
    // Set, the last stream or clone to let go of the storage frees the block as well; otherwise
    // the block stays with the caller.
    bool deleteOnRelease = false;
    ~Storage() {
        if (deleteOnRelease) GlobalFree(block);
    }

    // The block holds at least n bytes (grown by doubling, so that many small writes stay cheap).
    HRESULT reserve(size_t n) {
        // Call with the storage mutex held. With 64 bytes at hand, a need of 65 grows the block to
        // 128 and a need of 200 to 200; the smallest growth is to 64. A moveable block that
        // someone keeps locked cannot grow, which ends in E_OUTOFMEMORY.
        size_t have = GlobalSize(block);
        if (n <= have) return S_OK;
        size_t want = std::max<size_t>({n, have * 2, 64});
        return GlobalReAlloc(block, want, GMEM_MOVEABLE) ? S_OK : E_OUTOFMEMORY;
    }
};

class MemoryStream final : public trellis::Object<IStream> {
public:
    MemoryStream(std::shared_ptr<Storage> storage, ULONGLONG position)
        : storage_(std::move(storage)), position_(position) {}

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(storage_->mutex);
        ULONG n = 0;
        // At or past the end this leaves n at 0, and the read still succeeds. With size 10 and
        // position 8, a request for 5 bytes yields 2.
        if (position_ < storage_->size) n = ULONG(std::min<ULONGLONG>(cb, storage_->size - position_));
        if (n) {
            void* data = GlobalLock(storage_->block);
            std::memcpy(pv, static_cast<const char*>(data) + position_, n);
            GlobalUnlock(storage_->block);
        }
        position_ += n;
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        if (cb == 0) return S_OK;
        std::lock_guard lock(storage_->mutex);
        // This sum cannot wrap: Seek keeps positions within the signed 64-bit range and cb has
        // only 32 bits.
        const ULONGLONG end = position_ + cb;
        if (end > std::numeric_limits<size_t>::max() / 2) return STG_E_MEDIUMFULL;
        if (FAILED(storage_->reserve(size_t(end)))) return STG_E_MEDIUMFULL;
        // Lock only after reserve: growing may move the data, and a locked moveable block would be
        // refused.
        void* data = GlobalLock(storage_->block);
        // With size 10 and position 20, writing 5 bytes clears bytes 10 to 19, fills 20 to 24 and
        // makes the size 25.
        if (position_ > storage_->size)  // a gap after a seek past the end reads as zeros
            std::memset(static_cast<char*>(data) + storage_->size, 0, size_t(position_ - storage_->size));
        std::memcpy(static_cast<char*>(data) + position_, pv, cb);
        GlobalUnlock(storage_->block);
        position_ = end;
        storage_->size = std::max<size_t>(storage_->size, size_t(end));
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
        std::lock_guard lock(storage_->mutex);
        LONGLONG base = 0;
        switch (dwOrigin) {
            case STREAM_SEEK_SET: base = 0; break;
            case STREAM_SEEK_CUR: base = LONGLONG(position_); break;
            case STREAM_SEEK_END: base = LONGLONG(storage_->size); break;
            default: return STG_E_INVALIDFUNCTION;
        }
        LONGLONG target = 0;
        // A position past the end is accepted and changes no size until a write. From the end of a
        // 10-byte stream, -4 gives 6, while -11 is refused and leaves the position as it was.
        if (__builtin_add_overflow(base, dlibMove.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
        position_ = ULONGLONG(target);
        if (plibNewPosition) plibNewPosition->QuadPart = position_;
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER libNewSize) override {
        std::lock_guard lock(storage_->mutex);
        if (libNewSize.QuadPart > std::numeric_limits<size_t>::max() / 2) return STG_E_MEDIUMFULL;
        const size_t n = size_t(libNewSize.QuadPart);
        if (FAILED(storage_->reserve(n))) return STG_E_MEDIUMFULL;
        // Shrinking keeps the block and its old bytes, so growth has to clear them: going from 100
        // to 10 and back to 100 makes bytes 10 to 99 read as zeros. The position is not touched by
        // either.
        if (n > storage_->size) {
            void* data = GlobalLock(storage_->block);
            std::memset(static_cast<char*>(data) + storage_->size, 0, n - storage_->size);
            GlobalUnlock(storage_->block);
        }
        storage_->size = n;
        return S_OK;
    }

    HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
        if (pcbRead) pcbRead->QuadPart = 0;
        if (pcbWritten) pcbWritten->QuadPart = 0;
        if (!pstm) return STG_E_INVALIDPOINTER;
        ULONGLONG left = cb.QuadPart, read = 0, written = 0;
        char chunk[4096];
        while (left > 0) {
            ULONG got = 0;
            // Read takes and releases the storage mutex by itself, so it is free again when the
            // target is written. The target may be a clone sharing that mutex, which a lock held
            // across the loop would deadlock. A cb of 10000 goes in chunks of 4096, 4096 and 1808.
            HRESULT hr = Read(chunk, ULONG(std::min<ULONGLONG>(left, sizeof chunk)), &got);
            if (FAILED(hr)) return hr;
            // The source ended before cb bytes; that counts as success, and the totals tell how
            // much was copied.
            if (got == 0) break;
            read += got;
            ULONG put = 0;
            hr = pstm->Write(chunk, got, &put);
            written += put;
            if (FAILED(hr)) {
                if (pcbRead) pcbRead->QuadPart = read;
                if (pcbWritten) pcbWritten->QuadPart = written;
                return hr;
            }
            left -= got;
        }
        if (pcbRead) pcbRead->QuadPart = read;
        if (pcbWritten) pcbWritten->QuadPart = written;
        return S_OK;
    }

    HRESULT Commit(DWORD) override { return S_OK; }  // memory has nothing to commit to
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
        if (!pstatstg) return STG_E_INVALIDPOINTER;
        // Clearing everything leaves the name null, so the caller has no string to free.
        std::memset(pstatstg, 0, sizeof *pstatstg);
        pstatstg->type = STGTY_STREAM;
        std::lock_guard lock(storage_->mutex);
        pstatstg->cbSize.QuadPart = storage_->size;
        pstatstg->grfMode = STGM_READWRITE;
        return S_OK;
    }

    HRESULT Clone(IStream** ppstm) override {
        if (!ppstm) return STG_E_INVALIDPOINTER;
        ULONGLONG position;
        {
            // The clone shares the bytes and the size but gets its own position, which starts here
            // and then moves independently.
            std::lock_guard lock(storage_->mutex);
            position = position_;
        }
        *ppstm = trellis::makeObject<MemoryStream>(storage_, position);
        return S_OK;
    }

    HGLOBAL block() const { return storage_->block; }

protected:
    void* queryExtra(REFIID riid) override {
        // The inside view is the stream itself (QueryInterface counts it as usual).
        return IsEqualIID(riid, IID_MemoryStreamInside) ? static_cast<IStream*>(this) : nullptr;
    }

private:
    std::shared_ptr<Storage> storage_;
    ULONGLONG position_;  // under storage_->mutex
};

}  // namespace

extern "C" {

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    auto storage = std::make_shared<Storage>();
    if (hGlobal) {
        // GlobalSize returns 0 both for an empty block and for an unknown handle, and leaves the
        // last error alone on success. Clearing it first makes the two cases distinguishable.
        SetLastError(ERROR_SUCCESS);
        const SIZE_T size = GlobalSize(hGlobal);
        if (size == 0 && GetLastError() == ERROR_INVALID_HANDLE) return E_INVALIDARG;
        storage->block = hGlobal;
        // The whole block counts as content at first. Later the two sizes may differ: 5 bytes
        // written to a new empty stream give a stream of 5 in a block of 64.
        storage->size = size;
    } else {
        storage->block = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!storage->block) return E_OUTOFMEMORY;
    }
    // Set only after the checks above, so a failed call never frees the caller's block.
    storage->deleteOnRelease = fDeleteOnRelease;
    *ppstm = trellis::makeObject<MemoryStream>(std::move(storage), 0);
    return S_OK;
}

HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
    if (!phglobal) return E_INVALIDARG;
    *phglobal = nullptr;
    if (!pstm) return E_INVALIDARG;
    IStream* inside = nullptr;
    // Any other IStream implementation is expected to refuse this private id, which is what makes
    // the downcast below valid.
    if (FAILED(pstm->QueryInterface(IID_MemoryStreamInside, reinterpret_cast<void**>(&inside)))) return E_INVALIDARG;
    *phglobal = static_cast<MemoryStream*>(inside)->block();
    // Gives back the reference QueryInterface added. The handle passed out carries no ownership:
    // if the stream deletes its block on release, it ends with the last stream.
    inside->Release();
    return S_OK;
}

}  // extern "C"
