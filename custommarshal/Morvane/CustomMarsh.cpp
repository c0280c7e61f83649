#include "CustomMarsh.h"

#include "socket_server.h"

#include "com/caller.h"
#include "kernel/thread.h"

ServedObjectSlot g_pCustomMarsh;
custommarshal::MarshalPacket g_marshalPacket;

namespace {
// The marshaled connections' references by listener (Endpoint::id); main thread only.
std::map<uint64_t, ICustomMarsh*> g_connections;
// The listener of the newest packet; main thread only.
uint64_t g_newestListener = 0;
// The thread that owns the objects (their reference count is not interlocked).
std::atomic<DWORD> g_ownerThread{0};
}  // namespace

void ServedObjectSlot::replace(ICustomMarsh* object) {
    ICustomMarsh* old;
    {
        std::unique_lock g(lock_);
        idle_.wait(g, [&] { return calls_ == 0; });
        old = object_;
        object_ = object;
    }
    if (old) old->Release();
}

ICustomMarsh* ServedObjectSlot::peek() {
    std::lock_guard g(lock_);
    return object_;
}

bool HandleListenerEnded(const MSG& msg) {
    if (msg.message != WM_MORVANE_LISTENER_ENDED) return false;
    auto it = g_connections.find(uint64_t(msg.wParam));
    if (it == g_connections.end()) return true;  // a listener whose packet was never written
    ICustomMarsh* object = it->second;
    g_connections.erase(it);
    object->Release();
    // No client holds a connection any more: the slot's reference keeps nothing alive that is used.
    if (g_connections.empty()) g_pCustomMarsh.replace(nullptr);
    return true;
}

STDMETHODIMP CMarshalClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) {
    HRESULT hr = CComClassFactory::CreateInstance(pUnkOuter, riid, ppvObj);
    if (FAILED(hr)) return hr;
    ICustomMarsh* served = nullptr;
    hr = static_cast<IUnknown*>(*ppvObj)->QueryInterface(IID_ICustomMarsh, reinterpret_cast<void**>(&served));
    if (SUCCEEDED(hr)) g_pCustomMarsh.replace(served);
    return hr;
}

STDMETHODIMP CCustomMarsh::InterfaceSupportsErrorInfo(REFIID riid) {
    return InlineIsEqualGUID(IID_ICustomMarsh, riid) ? S_OK : S_FALSE;
}

STDMETHODIMP CCustomMarsh::Add(int32_t x, int32_t y, int32_t* r) {
    if (!r) return E_POINTER;
    *r = int32_t(uint32_t(x) + uint32_t(y));
    return S_OK;
}

STDMETHODIMP CCustomMarsh::Subtract(int32_t x, int32_t y, int32_t* r) {
    if (!r) return E_POINTER;
    *r = int32_t(uint32_t(x) - uint32_t(y));
    return S_OK;
}

STDMETHODIMP CCustomMarsh::ToUpper(int32_t /*ArraySize*/, char* cArray) {
    if (!cArray) return E_POINTER;
    for (char* c = cArray; *c; ++c)
        if (*c >= 'a' && *c <= 'z') *c = char(*c - 0x20);
    return S_OK;
}

STDMETHODIMP CCustomMarsh::GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* pCid) {
    if (!pCid) return E_POINTER;
    // Set before the listener runs: it may end (its client gone) before MarshalInterface.
    g_ownerThread.store(GetCurrentThreadId());
    // The client this marshal is for is the process whose activation request is being served: the
    // listener ends when that process does, so a client that dies holding its proxy keeps nothing alive.
    custommarshal::ListenerOptions options;
    options.clientProcess = trellis::com::callerProcessId();
    custommarshal::Endpoint endpoint;
    HRESULT hr = custommarshal::StartSocketListener(g_marshalPacket, ServedObjectOperations(), options, &endpoint);
    if (FAILED(hr)) return hr;
    g_newestListener = endpoint.id();
    *pCid = CLSID_ProxyCls;
    return S_OK;
}

STDMETHODIMP CCustomMarsh::GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* pSize) {
    if (!pSize) return E_POINTER;
    *pSize = DWORD(custommarshal::kMarshalPacketSize);
    return S_OK;
}

STDMETHODIMP CCustomMarsh::MarshalInterface(IStream* pStm, REFIID, void*, DWORD, void*, DWORD) {
    if (!pStm) return E_POINTER;
    // Only a packet of a listening endpoint is written (GetUnmarshalClass comes first in every marshal).
    if (g_marshalPacket.ready != 1) return E_UNEXPECTED;
    // The marshaled connection's reference, given back when its listener ends.
    ICustomMarsh* self = static_cast<ICustomMarsh*>(this);
    self->AddRef();
    auto [it, added] = g_connections.emplace(g_newestListener, self);
    if (!added) {
        it->second->Release();
        it->second = self;
    }
    if (!g_pCustomMarsh.peek()) {  // emptied when the last earlier connection ended
        self->AddRef();
        g_pCustomMarsh.replace(self);
    }
    custommarshal::PacketBytes bytes = custommarshal::encodePacket(g_marshalPacket);
    return pStm->Write(bytes.data(), ULONG(bytes.size()), nullptr);
}

STDMETHODIMP CCustomMarsh::UnmarshalInterface(IStream*, REFIID, void** ppv) {
    if (ppv) *ppv = nullptr;
    return E_UNEXPECTED;
}

STDMETHODIMP CCustomMarsh::ReleaseMarshalData(IStream*) { return S_OK; }

STDMETHODIMP CCustomMarsh::DisconnectObject(DWORD) { return S_OK; }

namespace {

HRESULT servedAdd(int32_t x, int32_t y, int32_t* r) {
    return g_pCustomMarsh.call([&](ICustomMarsh* o) { return o->Add(x, y, r); });
}
HRESULT servedSubtract(int32_t x, int32_t y, int32_t* r) {
    return g_pCustomMarsh.call([&](ICustomMarsh* o) { return o->Subtract(x, y, r); });
}
HRESULT servedToUpper(int32_t n, char* text) {
    return g_pCustomMarsh.call([&](ICustomMarsh* o) { return o->ToUpper(n, text); });
}
void listenerEnded(uint64_t listener) {
    PostThreadMessageA(g_ownerThread.load(), WM_MORVANE_LISTENER_ENDED, WPARAM(listener), 0);
}

}  // namespace

const custommarshal::ServedOperations& ServedObjectOperations() {
    static const custommarshal::ServedOperations ops{servedAdd, servedSubtract, servedToUpper, listenerEnded};
    return ops;
}
