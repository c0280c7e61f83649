// What the call security tests call, in this process and in server processes that run under other
// accounts: an IDispatch object whose members report the identities a call arrives with.
#pragma once

#include <string>

#include "base/object.h"
#include "base/oleauto.h"
#include "base/text.h"
#include "com/call_security.h"
#include "com/com.h"
#include "security/identity.h"

namespace trellis::testing {

enum SecurityMember : DISPID {
    // () -> "<entry>|<after impersonating>|<impersonating at entry>": the thread's identity when the call
    // starts, its identity after CoImpersonateClient (or "failed <hr>"), and "yes"/"no". Does not revert.
    kWho = 1,
    // (IDispatch target, long capabilities, long setFirst) -> target.kWho, called while impersonating the
    // caller with the capabilities set on the target's proxy (before impersonating when setFirst).
    kRelay,
    // () -> the call's callers, "a;b;..." original first.
    kChain,
    // (IDispatch target) -> target.kChain.
    kRelayChain,
    // () -> "<authn level>,<imp level>,<impersonating>,<after ImpersonateClient>,<after RevertToSelf>" from
    // the call's IServerSecurity.
    kServerSecurity,
};

inline std::string effectiveAccount() {
    auto token = security::effectiveToken();
    return token ? (*token)->accountName() : "none";
}

inline HRESULT callMember(IDispatch* target, DISPID member, VARIANT* args, UINT count, VARIANT* result) {
    DISPPARAMS params{args, nullptr, count, 0};
    return target->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

class SecurityObject final : public Object<IDispatch> {
public:
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
        *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
        // Arguments arrive last first.
        auto arg = [&](UINT i) -> VARIANT& { return params->rgvarg[params->cArgs - 1 - i]; };
        std::string text;
        switch (id) {
        case kWho: {
            const bool impersonatingAtEntry = security::threadToken() != nullptr;
            text = effectiveAccount() + "|";
            HRESULT hr = CoImpersonateClient();
            if (SUCCEEDED(hr))
                text += effectiveAccount();
            else
                text += "failed " + std::to_string(uint32_t(hr));
            text += impersonatingAtEntry ? "|yes" : "|no";
            break;
        }
        case kRelay: {
            if (params->cArgs != 3 || arg(0).vt != VT_DISPATCH) return DISP_E_BADPARAMCOUNT;
            IDispatch* target = arg(0).pdispVal;
            const DWORD capabilities = DWORD(arg(1).lVal);
            const bool setFirst = arg(2).lVal != 0;
            auto setBlanket = [&] {
                DWORD authn = 0, authz = 0, level = 0, imp = 0;
                OLECHAR* principal = nullptr;
                RPC_AUTH_IDENTITY_HANDLE identity = nullptr;
                HRESULT hr = CoQueryProxyBlanket(target, &authn, &authz, &principal, &level, &imp, &identity, nullptr);
                if (FAILED(hr)) return hr;
                hr = CoSetProxyBlanket(target, authn, authz, principal, level, imp, identity, capabilities);
                CoTaskMemFree(principal);
                return hr;
            };
            HRESULT hr = setFirst ? setBlanket() : S_OK;
            if (SUCCEEDED(hr)) hr = CoImpersonateClient();
            if (SUCCEEDED(hr) && !setFirst) hr = setBlanket();
            if (FAILED(hr)) return hr;
            return callMember(target, kWho, nullptr, 0, result);
        }
        case kChain: {
            auto s = com::servingCallSecurity();
            if (!s) return RPC_E_CALL_COMPLETE;
            for (const auto& c : s->callers()) {
                if (!text.empty()) text += ";";
                text += c.token ? c.token->accountName() : "anonymous";
            }
            break;
        }
        case kServerSecurity: {
            ComPtr<IServerSecurity> call;
            HRESULT hr = CoGetCallContext(IID_IServerSecurity, call.putVoid());
            if (FAILED(hr)) return hr;
            DWORD level = 0, imp = 0;
            hr = call->QueryBlanket(nullptr, nullptr, nullptr, &level, &imp, nullptr, nullptr);
            if (FAILED(hr)) return hr;
            text = std::to_string(level) + "," + std::to_string(imp) + "," + (call->IsImpersonating() ? "yes" : "no");
            hr = call->ImpersonateClient();
            text += std::string(",") + (SUCCEEDED(hr) && call->IsImpersonating() ? effectiveAccount() : "failed");
            call->RevertToSelf();
            text += std::string(",") + (call->IsImpersonating() ? "yes" : effectiveAccount());
            break;
        }
        case kRelayChain: {
            if (params->cArgs != 1 || arg(0).vt != VT_DISPATCH) return DISP_E_BADPARAMCOUNT;
            return callMember(arg(0).pdispVal, kChain, nullptr, 0, result);
        }
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
        if (result) {
            VariantInit(result);
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(toUtf16(text).c_str());
        }
        return S_OK;
    }
};

}  // namespace trellis::testing
