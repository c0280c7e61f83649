// What the recorder, the moniker and the player share: a queued class as the catalog and its type library
// describe it, and the conversion of arguments to and from their recorded form.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "automation/runtime_vtable.h"
#include "complus/queued/queued.h"

namespace trellis::complus::queued {

struct QueuedInterface {
    IID iid = IID_NULL;
    ComPtr<ITypeInfo> info;  // the vtable part
    std::shared_ptr<automation::runtime::Layout> layout;

    // The slot's method when a queued call may name it: described, no [out] parameter.
    const automation::runtime::Method* method(uint32_t slot) const;
};

struct QueuedClass {
    CLSID clsid = CLSID_NULL;
    GUID application = GUID_NULL;
    std::u16string applicationName;
    bool listenerEnabled = false;
    std::vector<QueuedInterface> interfaces;  // the queued ones, in catalog order

    const QueuedInterface* find(REFIID iid) const;
};

// The class as it is configured now: COMQC_E_APPLICATION_NOT_QUEUED unless it is installed in an
// application with QueuingEnabled, COMQC_E_NO_QUEUEABLE_INTERFACE when none of its interfaces is queued
// (or none can be described), type library failures.
HRESULT queuedClassOf(REFCLSID clsid, std::shared_ptr<const QueuedClass>& out);

// "queue:/new:{CLSID}": how a recorder names itself when it travels.
std::u16string displayNameOf(REFCLSID clsid);

// The slots that every queued interface's layout is built with: what presents one is a recorder.
const std::array<void*, 7>& recorderSlots();
void recordHandler(ffi_cif* cif, void* ret, void** args, void* method);

// A recorder of the class whose calls go to queuePath; answers riid.
HRESULT makeRecorder(std::shared_ptr<const QueuedClass> cls, std::u16string queuePath, REFIID riid, void** ppv);

// The recorded form of one [in] argument as the slot received it (value points at it, as libffi hands it
// over). DISP_E_BADVARTYPE for what cannot travel (arrays, decimals), COMQC_E_NO_IPERSISTSTREAM for an
// object that is neither a recorder nor saves itself into a stream, E_INVALIDARG for an [out] parameter.
HRESULT recordArgument(const automation::runtime::Param& p, void* value, RecordedValue& out);
// Whether a recorded value fits the parameter: COMQC_E_BAD_MESSAGE when it does not.
HRESULT checkArgument(const automation::runtime::Param& p, const RecordedValue& v);
// Rebuilds a checked value into storage as the slot takes it (a VARIANT for a VARIANT parameter, else the
// value part of cell): by-value objects are made anew and loaded, recorders bound again.
HRESULT rebuildArgument(const automation::runtime::Param& p, const RecordedValue& v, VARIANT& cell);
// Makes "queue:" known to COM's MkParseDisplayName (recorder.cpp; done when the library loads).
void registerQueueMoniker();

inline void* cellOf(const automation::runtime::Param& p, VARIANT& cell) {
    return p.kind == automation::runtime::Param::Variant ? static_cast<void*>(&cell) : static_cast<void*>(&cell.llVal);
}

}  // namespace trellis::complus::queued
