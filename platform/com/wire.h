// The body of a call between apartments: one encoding, written by proxies and read by stubs (and the
// other way for replies), shared by the built-in marshalers and the type-library marshaler, and ready to
// cross a socket (little-endian, no pointers, every length checked).
//
//   scalars          their bytes, little-endian (VARIANT_BOOL 2 bytes, CY and DATE 8)
//   BSTR             u32 length in characters (0xFFFFFFFF: null), then the characters
//   interface        u32 size (0: null), then an OBJREF of that size, marshaled in the writing apartment
//   VARIANT          u16 vt, then the value by vt (VT_BYREF: the value pointed at; VT_ARRAY: a SAFEARRAY)
//   SAFEARRAY        u8 present (0: null); u16 element vt, u16 cDims, per dimension (u32 count, i32 lower
//                    bound) first dimension first, then the elements, first dimension fastest
//
// A reader fails with RPC_E_INVALID_DATA on a short, malformed or too deeply nested body.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/object.h"
#include "base/oleauto.h"
#include "com/marshal.h"

namespace trellis::com {

class TRELLIS_EXPORT WireWriter {
public:
    // destContext: where the body goes (MSHCTX_INPROC between apartments of this process).
    explicit WireWriter(DWORD destContext = MSHCTX_INPROC);
    // Unless delivered(): gives back what the interface pointers written hold (their OBJREFs were never
    // unmarshaled), so that a call that did not go out leaks nothing.
    ~WireWriter();
    WireWriter(const WireWriter&) = delete;
    WireWriter& operator=(const WireWriter&) = delete;

    WireWriter& u8(uint8_t v) { return w_.u8(v), *this; }
    WireWriter& i16(int16_t v) { return w_.i16(v), *this; }
    WireWriter& u16(uint16_t v) { return w_.u16(v), *this; }
    WireWriter& i32(int32_t v) { return w_.i32(v), *this; }
    WireWriter& u32(uint32_t v) { return w_.u32(v), *this; }
    WireWriter& i64(int64_t v) { return w_.i64(v), *this; }
    WireWriter& u64(uint64_t v) { return w_.u64(v), *this; }
    WireWriter& f32(float v);
    WireWriter& f64(double v);
    WireWriter& guid(REFGUID g) { return w_.guid(g), *this; }
    WireWriter& bstr(const OLECHAR* s);  // a BSTR (its length prefix is used)
    WireWriter& text(const OLECHAR* s);  // a zero-terminated string, in the BSTR form
    // Marshals p's riid in the calling apartment (MSHLFLAGS_NORMAL).
    HRESULT interfacePointer(IUnknown* p, REFIID riid);
    HRESULT variant(const VARIANT& v);
    HRESULT safeArray(SAFEARRAY* psa);

    // The body was handed to the receiver, who now owns its references.
    void delivered() { delivered_ = true; }
    const std::vector<uint8_t>& bytes() const { return w_.buffer(); }
    size_t size() const { return w_.size(); }

private:
    HRESULT variantAt(const VARIANT& v, int depth);
    HRESULT safeArrayAt(SAFEARRAY* psa, int depth);
    ByteWriter w_;
    DWORD destContext_;
    std::vector<std::pair<size_t, size_t>> objrefs_;  // (offset, size) of every OBJREF written
    bool delivered_ = false;
};

class TRELLIS_EXPORT WireReader {
public:
    WireReader(const void* data, size_t size);
    Result<uint8_t> u8() { return r_.u8(); }
    Result<int16_t> i16() { return r_.i16(); }
    Result<uint16_t> u16() { return r_.u16(); }
    Result<int32_t> i32() { return r_.i32(); }
    Result<uint32_t> u32() { return r_.u32(); }
    Result<int64_t> i64() { return r_.i64(); }
    Result<uint64_t> u64() { return r_.u64(); }
    Result<float> f32();
    Result<double> f64();
    Result<GUID> guid() { return r_.guid(); }
    // A new BSTR (or null) that the caller frees.
    Result<BSTR> bstr();
    // Unmarshals in the calling apartment: *ppv is riid (or null for a null pointer).
    HRESULT interfacePointer(REFIID riid, void** ppv);
    // *out receives the value (it is initialised first). A VT_BYREF value arrives as the value itself
    // (for VT_BYREF|VT_VARIANT the VARIANT pointed at); *sent (when given) is the vt as written, so that
    // the receiver can point a reference at storage of its own.
    HRESULT variant(VARIANT* out, VARTYPE* sent = nullptr);
    HRESULT safeArray(SAFEARRAY** out);

    bool atEnd() const { return r_.atEnd(); }
    size_t remaining() const { return r_.remaining(); }

private:
    HRESULT variantAt(VARIANT* out, VARTYPE* sent, int depth);
    HRESULT safeArrayAt(SAFEARRAY** out, int depth);
    ByteReader r_;
};

// One call made by a proxy: fill request(), send(), then read reply().
class TRELLIS_EXPORT ProxyCall {
public:
    // channel: the proxy's (null once disconnected: send() fails with CO_E_OBJNOTCONNECTED).
    ProxyCall(IRpcChannelBuffer* channel, REFIID iid, ULONG method);
    ~ProxyCall();
    ProxyCall(const ProxyCall&) = delete;
    ProxyCall& operator=(const ProxyCall&) = delete;

    // Its destination context is the channel's.
    WireWriter& request() { return request_; }
    // Sends the request and waits for the reply. A failure is the channel's (the call did not get
    // through) or the stub's (it could not carry the call out); the method's own result is in the reply.
    HRESULT send();
    WireReader& reply() { return *reply_; }

private:
    ComPtr<IRpcChannelBuffer> channel_;
    IID iid_;
    WireWriter request_;
    RPCOLEMESSAGE message_{};
    std::optional<WireReader> reply_;
};

// The destination context of a channel (MSHCTX_INPROC when it does not say).
TRELLIS_EXPORT DWORD destContextOf(IRpcChannelBuffer* channel);

// A stub's reply: copies `reply` into the channel's reply buffer (message->Buffer afterwards).
TRELLIS_EXPORT HRESULT sendReply(RPCOLEMESSAGE* message, IRpcChannelBuffer* channel, REFIID iid, WireWriter& reply);

// A stub tells the channel what the object's method returned (on the thread that runs the call): the error
// object the call left goes back to the caller only with a failure. A stub that does not say is taken to
// have failed when the call left an error object.
TRELLIS_EXPORT void noteMethodResult(HRESULT result);

}  // namespace trellis::com
