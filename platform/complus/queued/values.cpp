// Arguments of queued calls: what a recorder keeps of each [in] value, and how the player makes it again.
#include <cstring>

#include "base/text.h"
#include "com/com.h"
#include "com/moniker.h"
#include "com/stream.h"
#include "complus/queued/internal.h"
#include "complus/queued/recorder_identity.h"
#include "msmq/queue.h"

namespace trellis::complus::queued {

using automation::runtime::Param;

namespace {

// Zero means the type has no plain fixed-size value, and sends recordVariant and rebuildArgument
// on to text, objects or empty. The result is also the memcpy length between a VARIANT and
// RecordedValue::bits, so a type added here must fit in both.
size_t fixedSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
        default: return 0;
    }
}

// The length comes from SysStringLen, so a null character inside the text survives: "a", null, "b"
// is kept as three characters. Callers test for a null BSTR first and record that in nullText.
std::u16string textOf(BSTR b) { return std::u16string(b, SysStringLen(b)); }

// The bytes an object's IPersistStream::Save writes, with its class.
HRESULT saveObject(IPersistStream* persist, ObjectValue& out) {
    TRELLIS_TRY(persist->GetClassID(&out.clsid));
    ComPtr<IStream> stream;
    // With a null handle the stream allocates its own block, and TRUE ties the block's life to the
    // stream. The handle fetched below is therefore borrowed: it is unlocked here but not freed.
    TRELLIS_TRY(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()));
    TRELLIS_TRY(persist->Save(stream.get(), TRUE));
    ULARGE_INTEGER end{};
    // The stream began empty, so its position after Save is the number of bytes written.
    // GlobalSize may be rounded up: if Save writes 10 bytes into a block of 16, 10 are kept.
    TRELLIS_TRY(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &end));
    if (end.QuadPart > msmq::kMaxBodyBytes) return MQ_ERROR_INSUFFICIENT_RESOURCES;
    HGLOBAL block = nullptr;
    TRELLIS_TRY(GetHGlobalFromStream(stream.get(), &block));
    const size_t size = size_t(end.QuadPart);
    // Save may have moved the position past the end of the block, so the length is checked before
    // it is used for copying.
    if (size > GlobalSize(block)) return E_UNEXPECTED;
    auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
    if (!bytes && size) return E_OUTOFMEMORY;
    out.state.assign(bytes, bytes + size);
    GlobalUnlock(block);
    out.form = ObjectValue::ByValue;
    return S_OK;
}

// A null pointer is a valid argument and leaves a fresh ObjectValue. The recorder question comes
// before IPersistStream, so an object that answers both is kept by name, not by state.
HRESULT recordObject(IUnknown* object, RecordedValue& out) {
    out.object = ObjectValue{};
    if (!object) return S_OK;
    ComPtr<IQueuedRecorderIdentity> recorder;
    if (SUCCEEDED(object->QueryInterface(IID_IQueuedRecorderIdentity, recorder.putVoid())) && recorder) {
        CLSID clsid{};
        TRELLIS_TRY(recorder->GetQueuedClass(&clsid));
        out.object.form = ObjectValue::Recorder;
        out.object.displayName = displayNameOf(clsid);
        return S_OK;
    }
    ComPtr<IPersistStream> persist;
    if (FAILED(object->QueryInterface(IID_IPersistStream, persist.putVoid())) || !persist)
        return COMQC_E_NO_IPERSISTSTREAM;
    return saveObject(persist.get(), out.object);
}

// A VARIANT's value, by reference or not.
HRESULT recordVariant(const VARIANT& var, RecordedValue& out) {
    // The VARIANT's union members share one address, so llVal serves as the start of whichever
    // value is held. With VT_BYREF the flag is dropped and data follows the pointer: VT_BYREF |
    // VT_I4 pointing at 7 is recorded as VT_I4 with the value 7. VT_ARRAY is not dropped, so
    // arrays end at DISP_E_BADVARTYPE.
    VARTYPE vt = var.vt;
    const void* data = &var.llVal;
    if (vt == (VT_BYREF | VT_VARIANT)) {
        if (!var.pvarVal) return E_POINTER;
        // One VARIANT reference inside another is refused, so the recursion below goes one level
        // deep at the most.
        if (var.pvarVal->vt & VT_BYREF && var.pvarVal->vt == (VT_BYREF | VT_VARIANT)) return DISP_E_BADVARTYPE;
        return recordVariant(*var.pvarVal, out);
    }
    if (vt & VT_BYREF) {
        vt = VARTYPE(vt & ~VT_BYREF);
        data = var.byref;
        if (!data) return E_POINTER;
    }
    out.vt = vt;
    if (size_t n = fixedSize(vt)) {
        std::memcpy(&out.bits, data, n);
        return S_OK;
    }
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL: return S_OK;
        case VT_BSTR: {
            BSTR b = *static_cast<const BSTR*>(data);
            out.nullText = b == nullptr;
            if (b) out.text = textOf(b);
            return S_OK;
        }
        case VT_UNKNOWN:
        // An IDispatch pointer can be read as IUnknown because every COM interface starts with
        // IUnknown's methods. The original type stays in out.vt, which decides the interface asked
        // for at playback.
        case VT_DISPATCH: return recordObject(*static_cast<IUnknown* const*>(data), out);
        default: return DISP_E_BADVARTYPE;
    }
}

// A new object of the recorded kind, as iid.
HRESULT rebuildObject(const ObjectValue& o, REFIID iid, void** out) {
    *out = nullptr;
    switch (o.form) {
        // A null argument comes back as a null pointer with S_OK, so callers must not take success
        // to mean an object.
        case ObjectValue::None: return S_OK;
        case ObjectValue::Recorder: return CoGetObject(o.displayName.c_str(), nullptr, iid, out);
        case ObjectValue::ByValue: {
            ComPtr<IPersistStream> persist;
            TRELLIS_TRY(CoCreateInstance(o.clsid, nullptr, CLSCTX_SERVER, IID_IPersistStream, persist.putVoid()));
            HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, o.state.size());
            if (!block) return E_OUTOFMEMORY;
            if (!o.state.empty()) {
                void* bytes = GlobalLock(block);
                std::memcpy(bytes, o.state.data(), o.state.size());
                GlobalUnlock(block);
            }
            ComPtr<IStream> stream;
            // The stream owns the block from here on, but only if it was created. On failure the
            // block is still ours to free.
            if (HRESULT hr = CreateStreamOnHGlobal(block, TRUE, stream.put()); FAILED(hr)) {
                GlobalFree(block);
                return hr;
            }
            TRELLIS_TRY(persist->Load(stream.get()));
            return persist->QueryInterface(iid, out);
        }
    }
    // Reached when form holds none of the listed values.
    return COMQC_E_BAD_MESSAGE;
}

bool isObject(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// A recorder in a message is bound again by its display name: only a queue moniker's, so that bytes from a
// queue cannot make the player bind any other kind of name.
bool bindable(const RecordedValue& v) {
    // Numbers, text and objects kept by value pass here, since no name is bound for them.
    if (!isObject(v.vt) || v.object.form != ObjectValue::Recorder) return true;
    constexpr std::u16string_view prefix = u"queue:";
    const std::u16string_view name = v.object.displayName;
    // The name must be longer than the prefix: "Queue:x" passes, "queue:" alone does not. A null
    // character is refused because CoGetObject reads up to the first one and would see a shorter
    // name than was checked.
    return name.size() > prefix.size() && equalsNoCase(name.substr(0, prefix.size()), prefix) &&
           name.find(u'\0') == std::u16string_view::npos;
}

}  // namespace

// value is the address of the argument; with byPointer that place holds a pointer, which is
// followed once. Clearing out first keeps fields of an earlier value from mixing with this one.
HRESULT recordArgument(const Param& p, void* value, RecordedValue& out) {
    out = RecordedValue{};
    if (p.out) return E_INVALIDARG;
    if (p.byPointer) {
        value = *static_cast<void**>(value);
        if (!value) return E_POINTER;
    }
    switch (p.kind) {
        case Param::Scalar:
            if (p.size > sizeof out.bits) return DISP_E_BADVARTYPE;
            out.vt = p.vt;
            std::memcpy(&out.bits, value, p.size);
            return S_OK;
        case Param::Bstr: {
            BSTR b = *static_cast<BSTR*>(value);
            out.vt = VT_BSTR;
            out.nullText = b == nullptr;
            if (b) out.text = textOf(b);
            return S_OK;
        }
        case Param::Variant: return recordVariant(*static_cast<VARIANT*>(value), out);
        case Param::Interface:
            // The method's own interface is not recorded. At playback rebuildArgument takes it
            // from p.iid.
            out.vt = VT_UNKNOWN;
            return recordObject(*static_cast<IUnknown**>(value), out);
        default: return DISP_E_BADVARTYPE;
    }
}

// Compares a recorded value with the parameter's description without creating anything. Types must
// match exactly: a VT_I4 value is refused for a VT_I2 parameter even if the number would fit.
HRESULT checkArgument(const Param& p, const RecordedValue& v) {
    if (!bindable(v)) return COMQC_E_BAD_MESSAGE;
    switch (p.kind) {
        case Param::Scalar: return v.vt == p.vt && fixedSize(v.vt) == p.size ? S_OK : COMQC_E_BAD_MESSAGE;
        case Param::Bstr: return v.vt == VT_BSTR ? S_OK : COMQC_E_BAD_MESSAGE;
        case Param::Variant: return S_OK;  // whatever the decoder read is a VARIANT's
        case Param::Interface: return isObject(v.vt) ? S_OK : COMQC_E_BAD_MESSAGE;
        default: return COMQC_E_BAD_MESSAGE;
    }
}

// For Scalar, Bstr and Interface the raw value is put in the cell's union while cell.vt stays
// VT_EMPTY. VariantClear would free nothing there, so the caller must release text and objects
// according to p.kind.
HRESULT rebuildArgument(const Param& p, const RecordedValue& v, VARIANT& cell) {
    VariantInit(&cell);
    TRELLIS_TRY(checkArgument(p, v));
    switch (p.kind) {
        case Param::Scalar: std::memcpy(&cell.llVal, &v.bits, p.size); return S_OK;
        case Param::Bstr: {
            BSTR b = v.nullText ? nullptr : SysAllocStringLen(v.text.data(), UINT(v.text.size()));
            if (!v.nullText && !b) return E_OUTOFMEMORY;
            std::memcpy(&cell.llVal, &b, sizeof b);
            return S_OK;
        }
        case Param::Interface: {
            void* object = nullptr;
            TRELLIS_TRY(rebuildObject(v.object, p.iid, &object));
            std::memcpy(&cell.llVal, &object, sizeof object);
            return S_OK;
        }
        case Param::Variant: {
            if (size_t n = fixedSize(v.vt)) {
                cell.vt = v.vt;
                std::memcpy(&cell.llVal, &v.bits, n);
            } else if (v.vt == VT_BSTR) {
                BSTR b = v.nullText ? nullptr : SysAllocStringLen(v.text.data(), UINT(v.text.size()));
                if (!v.nullText && !b) return E_OUTOFMEMORY;
                // The type is set after the allocation has succeeded, so a failure leaves an empty
                // VARIANT that can be cleared. The object branch below keeps the same order.
                cell.vt = VT_BSTR;
                cell.bstrVal = b;
            } else if (isObject(v.vt)) {
                void* object = nullptr;
                TRELLIS_TRY(rebuildObject(v.object, v.vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &object));
                cell.vt = v.vt;
                cell.punkVal = static_cast<IUnknown*>(object);
            } else {
                cell.vt = v.vt;  // Empty or Null
            }
            return S_OK;
        }
        default: return COMQC_E_BAD_MESSAGE;
    }
}

}  // namespace trellis::complus::queued
