// CAmbiscope's operations: each gathers what COM+ gives the object and shows it in a box with no owner
// and an OK button, returning only after the user closed it.
#include "CAmbiscope.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "Reports.h"
#include "com/com.h"
#include "complus/contexts.h"
#include "forms/app.h"

namespace {

void show(const std::string& text, const char* title) {
    trellis::forms::MsgBox(trellis::forms::String(text), trellis::forms::vbOKOnly, trellis::forms::String(title));
}

// The RPC run time's UUID text of an identifier; false when it cannot be made.
bool uuidText(REFGUID id, std::string& text) {
    try {
        text = trellis::guidToUuidString(id);
        return text.size() == 36;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The ASP page's Response object, reached by its interface identifier; this platform serves no ASP
// pages, so no context property ever holds one.
constexpr IID IID_IResponse{0xD97A6DA0, 0xA86B, 0x11CF, {0x83, 0xAE, 0x00, 0xA0, 0xC9, 0x0C, 0x2B, 0xD8}};

// Response.Write(text) through the object's IDispatch.
void writeToResponse(IDispatch* response, const char16_t* text) {
    OLECHAR name[] = u"Write";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    if (FAILED(response->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocString(text);
    DISPPARAMS params{&arg, nullptr, 1, 0};
    response->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    VariantClear(&arg);
}

}  // namespace

CAmbiscope::CAmbiscope() {
    // The object may be created on a thread that has not entered COM; the result does not matter.
    CoInitialize(nullptr);
}

STDMETHODIMP CAmbiscope::InterfaceSupportsErrorInfo(REFIID riid) {
    return InlineIsEqualGUID(IID_IAmbiscope, riid) ? S_OK : S_FALSE;
}

STDMETHODIMP CAmbiscope::ContextInformation() {
    const char* title = "Context Information";
    CComPtr<IObjectContext> context;
    HRESULT hr = GetObjectContext(&context);
    if (FAILED(hr)) {
        show("ContextInformation: Could not get IObjectContext", title);
        return hr;
    }
    CComPtr<IObjectContextInfo> info;
    hr = context->QueryInterface(IID_IObjectContextInfo, reinterpret_cast<void**>(&info));
    if (FAILED(hr)) {
        show("ContextInformation: Could not get IObjectContextInfo", title);
        return hr;
    }

    GUID contextId{};
    info->GetContextId(&contextId);
    std::string contextText;
    if (!uuidText(contextId, contextText)) return E_FAIL;

    std::string transactionText = "N/A";
    if (context->IsInTransaction()) {
        GUID transactionId{};
        info->GetTransactionId(&transactionId);
        if (!uuidText(transactionId, transactionText)) return E_FAIL;
    }

    GUID activityId{};
    info->GetActivityId(&activityId);
    std::string activityText = "N/A";
    if (!InlineIsEqualGUID(activityId, GUID_NULL) && !uuidText(activityId, activityText)) return E_FAIL;

    show(ambiscope::contextReport(contextText, activityText, transactionText, context->IsSecurityEnabled() != FALSE),
         title);
    return S_OK;
}

STDMETHODIMP CAmbiscope::TransactionInformation() {
    const char* title = "Transaction Information";
    CComPtr<IObjectContext> context;
    HRESULT hr = GetObjectContext(&context);
    if (FAILED(hr)) {
        show("TransactionInformation: Could not get IObjectContext", title);
        return hr;
    }
    CComPtr<IObjectContextInfo> info;
    hr = context->QueryInterface(IID_IObjectContextInfo, reinterpret_cast<void**>(&info));
    if (FAILED(hr)) {
        show("TransactionInformation: Could not get IObjectContextInfo", title);
        return hr;
    }
    if (!info->IsInTransaction()) {
        show("TransactionInformation: This component is not partcipating in a transaction.", title);
        return S_OK;
    }

    // A context that names a transaction it cannot hand over (or describe) is reported like the other
    // failures: a box naming the step, and its HRESULT.
    CComPtr<IUnknown> unknown;
    hr = info->GetTransaction(&unknown);
    CComPtr<ITransaction> transaction;
    if (SUCCEEDED(hr) && !unknown) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) hr = unknown->QueryInterface(IID_ITransaction, reinterpret_cast<void**>(&transaction));
    if (FAILED(hr)) {
        show("TransactionInformation: Could not get ITransaction", title);
        return hr;
    }
    XACTTRANSINFO xinfo{};
    hr = transaction->GetTransactionInfo(&xinfo);
    if (FAILED(hr)) {
        show("TransactionInformation: Could not get the transaction's information", title);
        return hr;
    }

    ambiscope::TransactionFacts facts{};
    static_assert(sizeof(facts.uow) == sizeof(xinfo.uow));
    memcpy(facts.uow, &xinfo.uow, sizeof(facts.uow));
    facts.isoLevel = int32_t(xinfo.isoLevel);
    facts.grfTCSupported = uint32_t(xinfo.grfTCSupported);
    show(ambiscope::transactionReport(facts), title);
    return S_OK;
}

STDMETHODIMP CAmbiscope::ApartmentInformation() {
    std::string text;
    IStream* stream = nullptr;
    HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IAmbiscope, static_cast<IAmbiscope*>(this), &stream);
    if (FAILED(hr) || !stream) {
        text = "ApartmentInformation: Problem converting pointer to stream";
    } else {
        uint8_t buffer[1024] = {};
        ULONG read = 0;
        LARGE_INTEGER start{};
        hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
        if (SUCCEEDED(hr)) hr = stream->Read(buffer, sizeof buffer, &read);
        if (FAILED(hr)) text = "ApartmentInformation: Problem reading stream.";
        else text = ambiscope::apartmentReport(buffer, read);
        // The marshaled reference would keep this object exported (and alive) after the stream goes.
        if (SUCCEEDED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) CoReleaseMarshalData(stream);
        stream->Release();
    }
    show(text, "Apartment Information");
    return S_OK;
}

STDMETHODIMP CAmbiscope::GetContextInterfaces() {
    const char* title = "Context Information";
    CComPtr<IObjectContext> context;
    HRESULT hr = GetObjectContext(&context);
    CComPtr<IGetContextProperties> properties;
    if (SUCCEEDED(hr)) hr = context->QueryInterface(IID_IGetContextProperties, reinterpret_cast<void**>(&properties));
    if (FAILED(hr)) {
        show("Could not get IObjectContext", title);
        return hr;
    }
    LONG count = 0;
    properties->Count(&count);
    char buf[64];
    snprintf(buf, sizeof buf, "Num : %u\n", unsigned(count));
    show(buf, title);

    VARIANT response;
    VariantInit(&response);
    BSTR name = SysAllocString(u"Response");
    if (SUCCEEDED(properties->GetProperty(name, &response)) && (response.vt == VT_DISPATCH || response.vt == VT_UNKNOWN) &&
        response.punkVal) {
        IDispatch* writer = nullptr;
        if (SUCCEEDED(response.punkVal->QueryInterface(IID_IResponse, reinterpret_cast<void**>(&writer))) && writer) {
            writeToResponse(writer, u"Hello from an object being used by an ASP page!");
            writer->Release();
        }
    }
    SysFreeString(name);
    VariantClear(&response);
    return S_OK;
}
