// CComTypeInfoHolder: the type information behind IDispatchImpl, loaded once per interface and module.
#include <string>

#include "automation/typelib.h"
#include "templates/atlcom.h"

// Finds the type information for a dispatch interface on first use and keeps it with a table of
// function names and DISPIDs. Load fills the table under the module's lock and publishes the
// pointer last; Lookup reads the table without a lock, so Load has to come first. Cleanup, which
// Load registers with the module, drops both.
struct CComTypeInfoHolder::NameEntry {
    std::u16string name;
    DISPID id = DISPID_UNKNOWN;
};

// The pointer returned is borrowed: no reference is added for the caller, and the holder keeps its
// own until Cleanup. A failed load is not remembered, so the next call tries again.
HRESULT CComTypeInfoHolder::Load(CComModule* module, LCID lcid, ITypeInfo** out) {
    *out = nullptr;
    if (!module) return E_UNEXPECTED;
    HRESULT hr = S_OK;
    module->m_csTypeInfoHolder.Lock();
    ITypeInfo* info = __atomic_load_n(&m_pInfo, __ATOMIC_ACQUIRE);
    if (!info) {
        // Without a library id of its own, the holder uses the module's.
        const GUID& libid = m_plibid ? *m_plibid : module->m_libid;
        ITypeLib* lib = nullptr;
        hr = LoadRegTypeLib(libid, m_wMajor, m_wMinor, lcid, &lib);
        if (SUCCEEDED(hr)) {
            hr = lib->GetTypeInfoOfGuid(*m_pguid, &info);
            lib->Release();
        }
        if (SUCCEEDED(hr) && info) {
            // The name cache: every function's name and DISPID.
            TYPEATTR* attr = nullptr;
            if (SUCCEEDED(info->GetTypeAttr(&attr)) && attr) {
                int count = attr->cFuncs;
                NameEntry* map = count > 0 ? new NameEntry[count] : nullptr;
                for (int i = 0; i < count; ++i) {
                    FUNCDESC* desc = nullptr;
                    // A skipped entry keeps DISPID_UNKNOWN, which Lookup passes over.
                    if (FAILED(info->GetFuncDesc(static_cast<UINT>(i), &desc)) || !desc) continue;
                    BSTR name = nullptr;
                    if (SUCCEEDED(info->GetDocumentation(desc->memid, &name, nullptr, nullptr, nullptr)) && name) {
                        map[i].name.assign(name, SysStringLen(name));
                        map[i].id = desc->memid;
                    }
                    SysFreeString(name);
                    info->ReleaseFuncDesc(desc);
                }
                info->ReleaseTypeAttr(attr);
                m_pMap = map;
                m_nCount = count;
            }
            // Stored after the table and its count, so a thread that sees the pointer with acquire
            // order sees them too.
            __atomic_store_n(&m_pInfo, info, __ATOMIC_RELEASE);
            module->AddTermFunc(Cleanup, reinterpret_cast<DWORD_PTR>(this));
        } else if (SUCCEEDED(hr)) {
            hr = E_UNEXPECTED;
        }
    }
    module->m_csTypeInfoHolder.Unlock();
    *out = info;
    return hr;
}

HRESULT CComTypeInfoHolder::Lookup(ITypeInfo* info, REFIID, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
    if (!rgszNames || !rgdispid) return E_POINTER;
    if (cNames == 0) return S_OK;
    if (cNames == 1 && rgszNames[0]) {
        std::u16string_view name(rgszNames[0]);
        // This match is exact in case. Other spellings, and calls with several names, go on to the
        // type information.
        for (int j = m_nCount - 1; j >= 0; --j) {
            if (m_pMap[j].id != DISPID_UNKNOWN && m_pMap[j].name == name) {
                rgdispid[0] = m_pMap[j].id;
                return S_OK;
            }
        }
    }
    return info->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

void WINAPI CComTypeInfoHolder::Cleanup(DWORD_PTR dw) {
    auto* holder = reinterpret_cast<CComTypeInfoHolder*>(dw);
    // The exchange lets one caller alone obtain the pointer, so the reference is released once.
    ITypeInfo* info = __atomic_exchange_n(&holder->m_pInfo, nullptr, __ATOMIC_ACQ_REL);
    delete[] holder->m_pMap;
    holder->m_pMap = nullptr;
    holder->m_nCount = 0;
    if (info) info->Release();
}
