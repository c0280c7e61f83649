// CVBGUID's operation: the identifier of the current COM+ context as the RPC run time's UUID text.
#include "CVBGUID.h"

#include <new>
#include <string>

#include "base/guid.h"
#include "complus/contexts.h"
#include "forms/app.h"

STDMETHODIMP CVBGUID::InterfaceSupportsErrorInfo(REFIID riid) {
    return InlineIsEqualGUID(IID_IVBGUID, riid) ? S_OK : S_FALSE;
}

STDMETHODIMP CVBGUID::ContextGuid(BSTR* CntxGuid) {
    using namespace trellis::forms;
    if (!CntxGuid) return E_POINTER;
    CComPtr<IObjectContext> context;
    HRESULT hr = GetObjectContext(&context);
    if (FAILED(hr)) {
        MsgBox(String("Could not get IObjectContext"), vbOKOnly, String("Context Information"));
        return hr;
    }
    CComPtr<IObjectContextInfo> info;
    hr = context->QueryInterface(IID_IObjectContextInfo, reinterpret_cast<void**>(&info));
    if (FAILED(hr)) {
        MsgBox(String("Could not get IObjectContextInfo"), vbOKOnly, String("Context Information"));
        return hr;
    }
    GUID id{};
    info->GetContextId(&id);
    std::string text;
    try {
        text = trellis::guidToUuidString(id);
    } catch (const std::bad_alloc&) {
        return E_FAIL;
    }
    // Widened, terminating zero included, into an area of 40 characters (the text is ASCII).
    OLECHAR wide[40];
    if (text.size() + 1 > sizeof wide / sizeof wide[0]) return E_FAIL;
    for (size_t i = 0; i <= text.size(); ++i) wide[i] = OLECHAR(uint8_t(text.c_str()[i]));
    BSTR result = SysAllocString(wide);
    if (!result) return E_FAIL;
    *CntxGuid = result;
    return S_OK;
}
