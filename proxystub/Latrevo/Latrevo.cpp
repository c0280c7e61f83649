// Latrevo: the late-bound client of the calculator server. It knows Tallyon only by its ProgID and the
// name of one operation: it asks for IDispatch, looks "add" up by name and calls it through Invoke with
// two VT_I2 arguments (in reverse order of the parameters: the operation gets x = 2, y = 1).
//
// Invoke's result is examined: a failed call prints a failure line and exits with 1, instead of the
// success line with whatever the result VARIANT held.
#include <cstdio>
#include <iostream>

#include "support/comdef.h"

int main() {
    CoInitialize(nullptr);

    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(u"Tallyon.Calc.1", &clsid);
    if (hr != S_OK) {
        std::cout << "Could not obtain a tallyon CLSID from the ProgID." << std::endl;
        return 0;
    }

    IDispatch* pIDispatch = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                          IID_IDispatch, reinterpret_cast<void**>(&pIDispatch));
    if (hr != S_OK) {
        std::cout << "Could not obtain a tallyon interface pointer." << std::endl;
        return 0;
    }

    OLECHAR name[] = u"add";
    LPOLESTR names[] = {name};
    DISPID dispid = 0;
    hr = pIDispatch->GetIDsOfNames(IID_NULL, names, 1, GetUserDefaultLCID(), &dispid);
    if (hr != S_OK) {
        std::cout << "Problem obtaining ID for add. " << std::endl;
        pIDispatch->Release();
        return 1;
    }

    VARIANTARG args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_I2;
    args[0].iVal = 1;
    args[1].vt = VT_I2;
    args[1].iVal = 2;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    hr = pIDispatch->Invoke(dispid, IID_NULL, GetUserDefaultLCID(), DISPATCH_METHOD, &params, &result, nullptr,
                            nullptr);
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        std::cout << "Tallyon's late-binding add failed: " << code << std::endl;
        VariantClear(&result);
        pIDispatch->Release();
        return 1;
    }
    std::cout << "Tallyon's late-binding add says: 1+2 = " << result.iVal << std::endl;

    VariantClear(&result);
    pIDispatch->Release();
    return 0;
}
