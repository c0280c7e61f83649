// The registrar: the platform's object that runs registry scripts, class
// {44EC053A-400F-11D0-9DCD-00A0C90391D3}, interface IRegistrar {44EC053B-400F-11D0-9DCD-00A0C90391D3}, in the
// system's slot order. Served by libtrellis_templates.so as a system class (see docs/activation.md).
#pragma once

#include "base/unknown.h"

inline constexpr CLSID CLSID_Registrar{0x44EC053A, 0x400F, 0x11D0, {0x9D, 0xCD, 0x00, 0xA0, 0xC9, 0x03, 0x91, 0xD3}};
inline constexpr IID IID_IRegistrar{0x44EC053B, 0x400F, 0x11D0, {0x9D, 0xCD, 0x00, 0xA0, 0xC9, 0x03, 0x91, 0xD3}};

// Every operation but the replacements parses the whole script first and runs it in one registry
// transaction: a malformed script returns DISP_E_EXCEPTION (the thread's error information then describes
// the fault, "line L, column C: ...") and changes nothing; a failed write returns the registry's HRESULT
// and changes nothing. Null text arguments give E_INVALIDARG.
struct IRegistrar : IUnknown {
    // Replacement "%key%" -> item for the scripts run afterwards (keys match without regard to case).
    virtual HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) = 0;
    virtual HRESULT ClearReplacements() = 0;
    // Resource szID ("#102" or a name) of type szType ("REGISTRY") in the module file resFileName.
    virtual HRESULT ResourceRegisterSz(LPCOLESTR resFileName, LPCOLESTR szID, LPCOLESTR szType) = 0;
    virtual HRESULT ResourceUnregisterSz(LPCOLESTR resFileName, LPCOLESTR szID, LPCOLESTR szType) = 0;
    // A script in a file.
    virtual HRESULT FileRegister(LPCOLESTR fileName) = 0;
    virtual HRESULT FileUnregister(LPCOLESTR fileName) = 0;
    // A script given as text.
    virtual HRESULT StringRegister(LPCOLESTR data) = 0;
    virtual HRESULT StringUnregister(LPCOLESTR data) = 0;
    // Resource nID of type szType in the module file resFileName.
    virtual HRESULT ResourceRegister(LPCOLESTR resFileName, UINT nID, LPCOLESTR szType) = 0;
    virtual HRESULT ResourceUnregister(LPCOLESTR resFileName, UINT nID, LPCOLESTR szType) = 0;
};
TRELLIS_DECLARE_IID(IRegistrar, IID_IRegistrar);
