// What the three COM objects share (internal): IDispatch from the platform's MSMQ type library, error
// information with a description for every failure, optional-argument readers, times as DATE values.
#pragma once

#include <mutex>
#include <optional>

#include "MSMQ.h"
#include "automation/dispatch.h"
#include "base/object.h"
#include "msmq/queue.h"

namespace trellis::msmq::com {

// The type information of a dual interface of MSMQ.tlb (beside libtrellis_msmq.so); AddRef'd.
HRESULT typeInfo(REFIID iid, ITypeInfo** out);

// Sets the thread's error information for hr (source, description, the interface) and returns hr.
HRESULT fail(HRESULT hr, const char16_t* source, REFIID iid);
// The text that error information carries for an HRESULT of the queues.
const char16_t* describe(HRESULT hr);

// Optional arguments: absent (a null pointer, or the VT_ERROR DISP_E_PARAMNOTFOUND of an omitted one)
// gives the fallback.
Result<bool> optionalBool(const VARIANT* v, bool fallback);
// ReceiveTimeout: absent or -1 is kInfinite; other negative values are MQ_ERROR_INVALID_PARAMETER.
Result<uint32_t> optionalTimeout(const VARIANT* v);
// The Transaction argument: MQ_NO_TRANSACTION, MQ_MTS_TRANSACTION and MQ_XA_TRANSACTION (absent is
// MQ_MTS_TRANSACTION) are no transaction here, for there is no ambient one; MQ_SINGLE_MESSAGE is the
// single-message transaction; a transaction object is MQ_ERROR_TRANSACTION_IMPORT.
Result<Transaction> transactionArg(const VARIANT* v);

// ms since 1970 UTC as a local-time VT_DATE (0: Empty, never set).
void dateVariant(int64_t ms, VARIANT* out);
HRESULT bstrOut(std::u16string_view text, BSTR* out);

// IDispatch by the type information of I, and ISupportErrorInfo for I. Derived classes list I first.
template <class I, class... More>
class Dual : public Object<I, ISupportErrorInfo, More...> {
public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return typeInfo(iidOf<I>(), out);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ComPtr<ITypeInfo> info;
        TRELLIS_TRY(typeInfo(iidOf<I>(), info.put()));
        return DispGetIDsOfNames(info.get(), names, count, ids);
    }
    HRESULT Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ComPtr<ITypeInfo> info;
        TRELLIS_TRY(typeInfo(iidOf<I>(), info.put()));
        return DispInvoke(static_cast<I*>(this), info.get(), member, flags, params, result, excepInfo, argErr);
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == iidOf<I>() ? S_OK : S_FALSE; }

protected:
    HRESULT fail(HRESULT hr) { return com::fail(hr, source(), iidOf<I>()); }
    virtual const char16_t* source() const = 0;
    std::mutex mutex_;
};

// A private view of our own queue objects, so that Send finds the queue behind an IDispatch.
inline constexpr IID IID_IQueueAccess{0x3B0E7E52, 0x6A1D, 0x4C8F, {0x9E, 0x21, 0x5D, 0x7A, 0x10, 0xC4, 0x8B, 0x02}};
struct IQueueAccess : IUnknown {
    // The open queue, or null once closed. Valid while the object lives.
    virtual Queue* openQueue() = 0;
};

// Made by Open and Receive.
HRESULT makeQueueInfo(const QueueInfo& info, IMSMQQueueInfo2** out);
HRESULT makeQueue(Queue queue, IMSMQQueue2** out);
HRESULT makeMessage(Message message, IMSMQQueueInfo2* destination, IMSMQMessage2** out);
// The two creatable classes, as IClassFactory.
HRESULT queueInfoClassObject(REFIID riid, void** out);
HRESULT messageClassObject(REFIID riid, void** out);

}  // namespace trellis::msmq::com

template <>
struct trellis::InterfaceTraits<trellis::msmq::com::IQueueAccess> {
    static constexpr const IID& iid() { return trellis::msmq::com::IID_IQueueAccess; }
};
