// What every proxy of the platform's own interfaces has: the outer unknown (the proxy manager) that its
// interface's IUnknown goes to, and the controlling IRpcProxyBuffer with a count of its own that holds
// the channel. Internal to libtrellis_com.
#pragma once

#include <atomic>
#include <mutex>

#include "base/object.h"
#include "base/result.h"
#include "com/marshal.h"

namespace trellis::com::detail {

class ProxyBase {
public:
    IRpcProxyBuffer* controller() { return &inner_; }

protected:
    ProxyBase(IUnknown* outer, REFIID iid) : outer_(outer), iid_(iid) { inner_.self = this; }
    virtual ~ProxyBase() = default;
    ComPtr<IRpcChannelBuffer> channel() {
        std::lock_guard lock(mutex_);
        return channel_;
    }

    IUnknown* const outer_;
    const IID iid_;

private:
    struct Inner final : IRpcProxyBuffer {
        ProxyBase* self = nullptr;
        std::atomic<ULONG> refs{1};
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IRpcProxyBuffer)) {
                AddRef();
                *ppv = static_cast<IRpcProxyBuffer*>(this);
                return S_OK;
            }
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG AddRef() override { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }
        ULONG Release() override {
            ULONG left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if (left == 0) delete self;
            return left;
        }
        HRESULT Connect(IRpcChannelBuffer* channel) override {
            std::lock_guard lock(self->mutex_);
            self->channel_ = channel;
            return S_OK;
        }
        void Disconnect() override {
            std::lock_guard lock(self->mutex_);
            self->channel_ = nullptr;
        }
    };

    Inner inner_;
    std::mutex mutex_;
    ComPtr<IRpcChannelBuffer> channel_;
};

// What every stub of the platform's own interfaces has: the server's interface (of iid_), held from
// Connect to Disconnect, and the members of IRpcStubBuffer that do not depend on the interface. A stub
// adds Invoke.
class StubBase : public Object<IRpcStubBuffer> {
public:
    explicit StubBase(REFIID iid) : iid_(iid) {}

    HRESULT Connect(IUnknown* pUnkServer) override {
        ComPtr<IUnknown> server;
        if (pUnkServer) TRELLIS_TRY(pUnkServer->QueryInterface(iid_, server.putVoid()));
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
        return S_OK;
    }
    void Disconnect() override {
        ComPtr<IUnknown> gone;
        std::lock_guard lock(mutex_);
        gone = std::move(server_);
    }
    IRpcStubBuffer* IsIIDSupported(REFIID riid) override {
        if (!IsEqualIID(riid, iid_)) return nullptr;
        AddRef();
        return this;
    }
    ULONG CountRefs() override { return 0; }
    HRESULT DebugServerQueryInterface(void** ppv) override {
        if (!ppv) return E_POINTER;
        std::lock_guard lock(mutex_);
        *ppv = server_.get();
        return server_ ? S_OK : E_UNEXPECTED;
    }
    void DebugServerRelease(void*) override {}

protected:
    // The connected server's interface; null once disconnected.
    ComPtr<IUnknown> server() {
        std::lock_guard lock(mutex_);
        return server_;
    }

    const IID iid_;

private:
    std::mutex mutex_;
    ComPtr<IUnknown> server_;
};

}  // namespace trellis::com::detail

// A proxy's own IUnknown: its outer unknown's.
#define TRELLIS_DELEGATE_UNKNOWN                                                                   \
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return outer_->QueryInterface(riid, ppv); } \
    ULONG AddRef() override { return outer_->AddRef(); }                                           \
    ULONG Release() override { return outer_->Release(); }
