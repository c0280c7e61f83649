// A COM+ host stand-in for the security tests: takes on the application named by argv[2] as a host does
// (its host services run), exports one object whose members read the security call context late-bound,
// as Basic code does, writes its OBJREF (hex) to argv[1] (complete once renamed) and serves until killed.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "COMAdmin.h"
#include "base/object.h"
#include "base/oleauto.h"
#include "base/text.h"
#include "com/com.h"
#include "complus/application_host.h"
#include "complus/security/security_call_context.h"
#include "exported_object_server.h"
#include "security_context_members.h"

using namespace trellis;
using namespace trellis::security_test;

namespace {

// A property or method of an automation object by name, as late binding calls it.
HRESULT callByName(IDispatch* d, const char16_t* name, WORD flags, VARIANT* args, UINT count, VARIANT* result) {
    DISPID id = 0;
    // GetIDsOfNames asks for a non-const pointer although the names are input only, hence the
    // cast.
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    // Arguments go by position, with none named. Automation wants them last first, which does not
    // show with the single argument used here.
    DISPPARAMS params{args, nullptr, count, 0};
    return d->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
}

// The cast to unsigned gives the usual eight digits: E_ACCESSDENIED becomes "80070005".
std::string hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", unsigned(hr));
    return buf;
}

// "n:a;b": the count of callers and their account names, from index 0.
std::string whoCalledMe() {
    ComPtr<ISecurityCallContext> context;
    // The context belongs to the call being served on this thread, so it is fetched anew for each
    // request and not kept.
    HRESULT hr = complus::GetSecurityCallContext(context.put());
    if (FAILED(hr)) return "error " + hex(hr);
    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = SysAllocString(u"Callers");
    VARIANT callers;
    VariantInit(&callers);
    // Both flags are passed, as Basic does, because an expression like Item(x) does not tell a
    // property with an argument from a method.
    hr = callByName(context.get(), u"Item", DISPATCH_PROPERTYGET | DISPATCH_METHOD, &name, 1, &callers);
    VariantClear(&name);
    if (FAILED(hr) || callers.vt != VT_DISPATCH) return "error callers " + hex(hr);
    VARIANT count;
    VariantInit(&count);
    hr = callByName(callers.pdispVal, u"Count", DISPATCH_PROPERTYGET, nullptr, 0, &count);
    std::string out = std::to_string(count.lVal) + ":";
    // hr is part of the condition, so a failed Count skips the loop and ends in the error text
    // below.
    for (int32_t i = 0; SUCCEEDED(hr) && i < count.lVal; ++i) {
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I2;  // Basic's Integer
        index.iVal = int16_t(i);
        VARIANT identity;
        VariantInit(&identity);
        // An entry of Callers is itself an object, so a name takes two late-bound steps: Item(0)
        // gives the identity, and that identity's Item("AccountName") gives the text.
        hr = callByName(callers.pdispVal, u"Item", DISPATCH_PROPERTYGET | DISPATCH_METHOD, &index, 1, &identity);
        if (FAILED(hr)) break;
        VARIANT field;
        VariantInit(&field);
        field.vt = VT_BSTR;
        field.bstrVal = SysAllocString(u"AccountName");
        VARIANT account;
        VariantInit(&account);
        hr = callByName(identity.pdispVal, u"Item", DISPATCH_PROPERTYGET | DISPATCH_METHOD, &field, 1, &account);
        // The separator goes ahead of each name but the first, so two callers give "2:a;b".
        if (SUCCEEDED(hr)) out += (i ? ";" : "") + toUtf8(account.bstrVal);
        VariantClear(&account);
        VariantClear(&field);
        VariantClear(&identity);
    }
    VariantClear(&callers);
    // A failure at any entry replaces the list gathered so far, so part of a chain cannot pass for
    // the whole.
    return FAILED(hr) ? "error item " + hex(hr) : out;
}

// The names For Each yields, "a;b;...".
std::string itemNames() {
    ComPtr<ISecurityCallContext> context;
    HRESULT hr = complus::GetSecurityCallContext(context.put());
    if (FAILED(hr)) return "error " + hex(hr);
    ComPtr<IUnknown> unknown;
    if (FAILED(context->get__NewEnum(unknown.put()))) return "error enum";
    ComPtr<IEnumVARIANT> items;
    // get__NewEnum returns a plain IUnknown; For Each asks it for IEnumVARIANT in the same way.
    if (FAILED(unknown->QueryInterface(IID_IEnumVARIANT, items.putVoid()))) return "error enum";
    std::string out;
    VARIANT v;
    VariantInit(&v);
    // The end is marked by S_FALSE, which counts as success, so the test has to be for S_OK and
    // not SUCCEEDED. Asking for one item at a time allows the null count pointer.
    while (items->Next(1, &v, nullptr) == S_OK) {
        out += (out.empty() ? "" : ";") + (v.vt == VT_BSTR ? toUtf8(v.bstrVal) : std::string("?"));
        VariantClear(&v);
    }
    return out;
}

// Reads the context and then the direct caller's identity through their vtable interfaces, not by
// name as whoCalledMe does. A level that cannot be read puts its error in hex in its place, so the
// others keep their positions; the SID part is left out if it is not a byte array.
std::string directCaller() {
    ComPtr<ISecurityCallContext> context;
    HRESULT hr = complus::GetSecurityCallContext(context.put());
    if (FAILED(hr)) return "error " + hex(hr);
    // The returned VARIANT belongs to the caller; least and direct are both cleared at the end of
    // directCaller.
    auto item = [&](const char16_t* name) {
        VARIANT v;
        VariantInit(&v);
        BSTR n = SysAllocString(name);
        context->get_Item(n, &v);
        SysFreeString(n);
        return v;
    };
    VARIANT least = item(u"MinAuthenticationLevel");
    VARIANT direct = item(u"DirectCaller");
    std::string out = std::to_string(least.lVal);
    ComPtr<ISecurityIdentityColl> identity;
    // identity stays null when there is no direct caller or it lacks this interface, and the loop
    // then prints E_NOINTERFACE for each level.
    if (direct.vt == VT_DISPATCH) direct.pdispVal->QueryInterface(IID_ISecurityIdentityColl, identity.putVoid());
    for (const char16_t* name : {u"AuthenticationService", u"ImpersonationLevel", u"AuthenticationLevel"}) {
        VARIANT v;
        VariantInit(&v);
        BSTR n = SysAllocString(name);
        HRESULT got = identity ? identity->get_Item(n, &v) : E_NOINTERFACE;
        SysFreeString(n);
        out += "," + (SUCCEEDED(got) ? std::to_string(v.lVal) : hex(got));
        VariantClear(&v);
    }
    VARIANT sid;
    VariantInit(&sid);
    BSTR n = SysAllocString(u"SID");
    // The SID arrives as an array of bytes, so the element count of its one dimension is its size.
    if (identity && SUCCEEDED(identity->get_Item(n, &sid)) && sid.vt == (VT_ARRAY | VT_UI1))
        out += ",sid " + std::to_string(sid.parray->rgsabound[0].cElements);
    SysFreeString(n);
    VariantClear(&sid);
    VariantClear(&least);
    VariantClear(&direct);
    return out;
}

// Keeps three outcomes apart: a role that is not known gives "error 8004E00C" and not "no".
std::string inRole(BSTR role) {
    ComPtr<ISecurityCallContext> context;
    HRESULT hr = complus::GetSecurityCallContext(context.put());
    if (FAILED(hr)) return "error " + hex(hr);
    VARIANT_BOOL in = VARIANT_FALSE;
    hr = context->IsCallerInRole(role, &in);
    return FAILED(hr) ? "error " + hex(hr) : in ? "yes" : "no";
}

// Passes the user on as the VARIANT it came in and leaves judging its type to the context.
std::string userInRole(VARIANT* user, BSTR role) {
    ComPtr<ISecurityCallContext> context;
    HRESULT hr = complus::GetSecurityCallContext(context.put());
    if (FAILED(hr)) return "error " + hex(hr);
    VARIANT_BOOL in = VARIANT_FALSE;
    hr = context->IsUserInRole(user, role, &in);
    return FAILED(hr) ? "error " + hex(hr) : in ? "yes" : "no";
}

// Is called by the numbers in Member, so looking names up is not implemented. The members answer
// with text, except kRelay, which hands back the target's own result.
class Reporter final : public Object<IDispatch> {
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
    // The helpers it calls run on the thread serving this call, which is where they find the
    // call's security context. Arguments lie last first: for kIsUserInRole(user, role), rgvarg[0]
    // is the role and rgvarg[1] the user.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
        std::string text;
        switch (id) {
        case kWhoCalledMe: text = whoCalledMe(); break;
        case kItemNames: text = itemNames(); break;
        case kDirectCaller: text = directCaller(); break;
        case kIsCallerInRole:
            if (params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) return DISP_E_BADPARAMCOUNT;
            text = inRole(params->rgvarg[0].bstrVal);
            break;
        case kIsUserInRole:
            if (params->cArgs != 2 || params->rgvarg[0].vt != VT_BSTR) return DISP_E_BADPARAMCOUNT;
            text = userInRole(&params->rgvarg[1], params->rgvarg[0].bstrVal);
            break;
        case kRelay: {
            if (params->cArgs != 2 || params->rgvarg[1].vt != VT_DISPATCH || params->rgvarg[0].vt != VT_I4)
                return DISP_E_BADPARAMCOUNT;
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            // The target is called while the incoming call is still being served, which is what
            // makes the chain of callers longer by this host. result goes straight to the target,
            // which fills it in.
            return params->rgvarg[1].pdispVal->Invoke(params->rgvarg[0].lVal, IID_NULL, 0, DISPATCH_METHOD, &none,
                                                      result, nullptr, nullptr);
        }
        default: return DISP_E_MEMBERNOTFOUND;
        }
        // A caller that wants no result may pass null. Otherwise the new string is the caller's to
        // free.
        if (result) {
            VariantInit(result);
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(toUtf16(text).c_str());
        }
        return S_OK;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto appId = parseGuid(std::string_view(argv[2]));
    if (!appId) return 2;
    // Declared outside the callback because what startHostServices returns has to last until
    // serving has ended.
    std::vector<std::function<void()>> ends;
    int code = testing::serveExported(argv[1], [&] {
        // The host's services are started before the object exists, so no call can reach the
        // Reporter ahead of them.
        ends = complus::startHostServices(*appId);
        return ComPtr<IDispatch>::adopt(makeObject<Reporter>());
    });
    // Still empty if the callback did not run, and then there is nothing to end.
    for (auto& end : ends) end();
    return code;
}
