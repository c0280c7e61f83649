/*
 * Turns calls on ICustomMarsh into socket exchanges with the listener named in a marshaled packet.
 * UnmarshalInterface has to succeed first, because it stores the endpoint the calls read; without
 * one they end in CO_E_OBJNOTCONNECTED. Arguments go out as text, and the reply comes back in the
 * same buffer. The endpoint pointer is shared between threads, and its lock is held just to copy
 * or replace it, not during an exchange.
 */
#include "ProxyCls.h"

#include "forms/app.h"

#include <cstring>
#include <new>

namespace {

void showBox(const char* text, const char* title) {
    trellis::forms::MsgBox(trellis::forms::String(text), trellis::forms::vbOKOnly, trellis::forms::String(title));
}

}  // namespace

// The close request goes out before 0 is returned, while the object and its endpoint still exist.
// It uses the free SendToServer, so a failure shows no box and is dropped.
ULONG CProxyCls::InternalRelease() {
    ULONG l = CComObjectRootEx<CComMultiThreadModel>::InternalRelease();
    if (l == 0) {
        auto e = endpoint();
        if (e && e->packet().listenSocket != 0 && e->packet().serverThread != 0) {
            char text[32];
            std::strcpy(text, custommarshal::formatClose(e->packet().listenSocket, e->packet().serverThread).c_str());
            custommarshal::SendToServer(*e, custommarshal::CommandClose, text, sizeof text);
        }
    }
    return l;
}

// Returns a copy of the pointer, so a running exchange keeps its endpoint alive even if another
// thread unmarshals a new one.
std::shared_ptr<custommarshal::EndpointAddress> CProxyCls::endpoint() const {
    std::lock_guard g(endpointLock_);
    return endpoint_;
}

HRESULT CProxyCls::SendToServer(int32_t command, char* text, size_t capacity) {
    auto e = endpoint();
    if (!e) return CO_E_OBJNOTCONNECTED;
    custommarshal::ExchangeResult r = custommarshal::SendToServer(*e, command, text, capacity);
    if (r.stage == custommarshal::ExchangeStage::Socket) showBox("HERE2", "Custom Marshalling Proxy!!");
    if (r.stage == custommarshal::ExchangeStage::Receive) showBox("Problem", "Proxy: Data receivedr");
    return r.hr;
}

HRESULT CProxyCls::NumberCall(int32_t command, int32_t x, int32_t y, int32_t* r) {
    if (!r) return E_POINTER;
    // Sized for a whole message rather than for the request, because the reply overwrites it.
    // Add(1, 2) sends that pair and reads 3 back as the first number; on failure *r is not
    // written.
    char text[custommarshal::kDataSize];
    std::strcpy(text, custommarshal::formatPair(x, y).c_str());
    HRESULT hr = SendToServer(command, text, sizeof text);
    if (FAILED(hr)) return hr;
    *r = custommarshal::readNumbers(text).first;
    return S_OK;
}

STDMETHODIMP CProxyCls::InterfaceSupportsErrorInfo(REFIID riid) {
    return InlineIsEqualGUID(IID_IProxyCls, riid) ? S_OK : S_FALSE;
}

STDMETHODIMP CProxyCls::Add(int32_t x, int32_t y, int32_t* r) { return NumberCall(custommarshal::CommandAdd, x, y, r); }

STDMETHODIMP CProxyCls::Subtract(int32_t x, int32_t y, int32_t* r) {
    return NumberCall(custommarshal::CommandSubtract, x, y, r);
}

STDMETHODIMP CProxyCls::ToUpper(int32_t /*ArraySize*/, char* cArray) {
    if (!cArray) return E_POINTER;
    // The reply keeps the text's length, so the caller's own text is the room it may use.
    size_t length = strnlen(cArray, custommarshal::kDataSize);
    if (length > custommarshal::kMaxText) return E_INVALIDARG;
    // For "abc" the capacity is 4, which leaves room for three characters and the NUL.
    return SendToServer(custommarshal::CommandToUpper, cArray, length + 1);
}

STDMETHODIMP CProxyCls::GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID*) { return E_NOTIMPL; }
STDMETHODIMP CProxyCls::GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) { return E_NOTIMPL; }
STDMETHODIMP CProxyCls::MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) { return E_NOTIMPL; }

STDMETHODIMP CProxyCls::UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!pStm) return E_POINTER;
    custommarshal::PacketBytes bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        ULONG n = 0;
        HRESULT hr = pStm->Read(bytes.data() + got, ULONG(bytes.size() - got), &n);
        if (FAILED(hr)) return hr;
        // A read that succeeds with 0 bytes means the stream ended inside the packet; without this
        // check the loop would not finish.
        if (n == 0) return STG_E_READFAULT;
        got += n;
    }
    auto packet = custommarshal::decodePacket(bytes.data(), bytes.size());
    if (!packet.ok()) return packet.hr();
    std::shared_ptr<custommarshal::EndpointAddress> endpoint;
    try {
        endpoint = std::make_shared<custommarshal::EndpointAddress>(*packet);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    void* itf = nullptr;
    // Queried before the endpoint is stored, so an unsupported riid leaves the earlier endpoint in
    // place. The reference gained here passes to the caller through *ppv.
    HRESULT hr = static_cast<ICustomMarsh*>(this)->QueryInterface(riid, &itf);
    if (FAILED(hr)) return hr;
    {
        std::lock_guard g(endpointLock_);
        endpoint_ = std::move(endpoint);
    }
    *ppv = itf;
    return S_OK;
}

STDMETHODIMP CProxyCls::ReleaseMarshalData(IStream*) { return S_OK; }

STDMETHODIMP CProxyCls::DisconnectObject(DWORD) {
    showBox("", "Custom Marshalling Proxy!!");
    return S_OK;
}
