// Little-endian byte reading and writing for the platform's binary formats (type libraries, OBJREF,
// marshal packets, queue messages). ByteReader never reads past its end: a short read returns the
// HRESULT it was given and leaves the position where it was.
#pragma once

#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/guid.h"
#include "base/result.h"

namespace trellis {

class ByteReader {
public:
    ByteReader(const void* data, size_t size, HRESULT shortError = E_FAIL)
        : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0), error_(shortError) {}
    explicit ByteReader(std::span<const uint8_t> data, HRESULT shortError = E_FAIL)
        : ByteReader(data.data(), data.size(), shortError) {}

    Result<uint8_t> u8() { return little<uint8_t>(); }
    Result<uint16_t> u16() { return little<uint16_t>(); }
    Result<uint32_t> u32() { return little<uint32_t>(); }
    Result<uint64_t> u64() { return little<uint64_t>(); }
    Result<int16_t> i16() { return signedOf<int16_t>(u16()); }
    Result<int32_t> i32() { return signedOf<int32_t>(u32()); }
    Result<int64_t> i64() { return signedOf<int64_t>(u64()); }

    // GUID in its wire form: Data1, Data2, Data3 little-endian, then Data4's eight bytes.
    Result<GUID> guid() {
        if (remaining() < 16) return Error{error_};
        GUID g;
        g.Data1 = *u32();
        g.Data2 = *u16();
        g.Data3 = *u16();
        std::memcpy(g.Data4, data_ + pos_, 8);
        pos_ += 8;
        return g;
    }

    // The next n bytes, in place (valid as long as the underlying buffer is).
    Result<std::span<const uint8_t>> bytes(size_t n) {
        if (remaining() < n) return Error{error_};
        std::span<const uint8_t> s(data_ + pos_, n);
        pos_ += n;
        return s;
    }
    Result<void> skip(size_t n) {
        if (remaining() < n) return Error{error_};
        pos_ += n;
        return {};
    }
    // Moves to an absolute offset (at most size()).
    Result<void> seek(size_t offset) {
        if (offset > size_) return Error{error_};
        pos_ = offset;
        return {};
    }

    size_t remaining() const { return size_ - pos_; }
    size_t position() const { return pos_; }
    size_t size() const { return size_; }
    bool atEnd() const { return pos_ == size_; }
    HRESULT shortError() const { return error_; }

private:
    template <class T>
    Result<T> little() {
        if (remaining() < sizeof(T)) return Error{error_};
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(data_[pos_ + i]) << (8 * i);
        pos_ += sizeof(T);
        return T(v);
    }
    template <class S, class U>
    static Result<S> signedOf(Result<U> r) {
        if (!r) return Error{r.hr()};
        return S(*r);
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    HRESULT error_;
};

class ByteWriter {
public:
    ByteWriter& u8(uint8_t v) { return little(v, 1); }
    ByteWriter& u16(uint16_t v) { return little(v, 2); }
    ByteWriter& u32(uint32_t v) { return little(v, 4); }
    ByteWriter& u64(uint64_t v) { return little(v, 8); }
    ByteWriter& i16(int16_t v) { return little(uint16_t(v), 2); }
    ByteWriter& i32(int32_t v) { return little(uint32_t(v), 4); }
    ByteWriter& i64(int64_t v) { return little(uint64_t(v), 8); }
    ByteWriter& guid(REFGUID g) {
        u32(g.Data1).u16(g.Data2).u16(g.Data3);
        return bytes(g.Data4, 8);
    }
    ByteWriter& bytes(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        if (n) buf_.insert(buf_.end(), b, b + n);
        return *this;
    }
    ByteWriter& bytes(std::span<const uint8_t> s) { return bytes(s.data(), s.size()); }
    ByteWriter& zeros(size_t n) {
        buf_.insert(buf_.end(), n, 0);
        return *this;
    }
    // Overwrites four bytes already written (a length or offset filled in later).
    void patchU32(size_t offset, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) buf_.at(offset + i) = uint8_t(v >> (8 * i));
    }

    size_t size() const { return buf_.size(); }
    const uint8_t* data() const { return buf_.data(); }
    std::span<const uint8_t> view() const { return buf_; }
    const std::vector<uint8_t>& buffer() const { return buf_; }
    std::vector<uint8_t> take() { return std::move(buf_); }

private:
    ByteWriter& little(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) buf_.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    std::vector<uint8_t> buf_;
};

}  // namespace trellis
