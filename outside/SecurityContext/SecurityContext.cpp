/*
 * Reports the security call context in a message box and tests a trade's price against the limits
 * of the caller's roles. Both public methods do their work inside procedure, and each call fetches
 * the context anew through securityCallContext, so no context is kept between calls. The listing
 * turns a RuntimeError into a message box, while the trade check has no such handler.
 */
#include "SecurityContext.h"

#include "COMAdmin.h"  // IEnumVARIANT
#include "complus/security/security_call_context.h"
#include "forms/conversions.h"
#include "forms/objects.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

constexpr int32_t kPermissionDenied = 70;

ComPtr<ISecurityCallContext> securityCallContext() {
    ComPtr<ISecurityCallContext> context;
    check(trellis::complus::GetSecurityCallContext(context.put()));
    return context;
}

bool callerInRole(ISecurityCallContext* context, const char16_t* role) {
    BSTR name = SysAllocString(role);
    VARIANT_BOOL in = VARIANT_FALSE;
    HRESULT hr = context->IsCallerInRole(name, &in);
    // The name is freed before check looks at hr, so a failed call does not leak it.
    SysFreeString(name);
    check(hr, context, IID_ISecurityCallContext);
    return in != VARIANT_FALSE;
}

}  // namespace

HRESULT SecurityContext::securityinfo() {
    return procedure(IID__SecurityContext, [this] {
        try {
            text_ = "Items in the SecurityCallContext collection: " + vbCrLf + vbCrLf;
            count_ = 0;
            ComPtr<ISecurityCallContext> context = securityCallContext();
            ComPtr<IUnknown> unknown;
            check(context->get__NewEnum(unknown.put()), context.get(), IID_ISecurityCallContext);
            ComPtr<IEnumVARIANT> items = Set<IEnumVARIANT>(unknown);
            for (;;) {
                VARIANT v;
                VariantInit(&v);
                ULONG fetched = 0;
                HRESULT hr = items->Next(1, &v, &fetched);
                if (FAILED(hr)) check(hr);
                // Next answers S_FALSE once no item is left, which ends the list without an error.
                if (hr != S_OK || fetched == 0) break;
                Variant item = Variant::fromVARIANT(v);
                VariantClear(&v);
                count_ = addLong(count_, 1);
                text_ = text_ + CStr(Variant(count_)) + ".) " + item.toString() + vbCrLf;
            }
            MsgBox(text_);
        } catch (const RuntimeError&) {
            MsgBox("Wardlet component: Problem executing securityinfo(). " + vbCrLf +
                   "Make sure this component has been configured in the COM+ Catalog");
        }
    });
}

HRESULT SecurityContext::EnterTrade(BSTR* cusip, int32_t* qty, double* price) {
    if (!cusip || !qty || !price) return E_POINTER;
    // Only the price enters the decision; cusip and qty are just tested for null.
    double p = *price;
    return procedure(IID__SecurityContext, [this, p] { EnterTrade(p); });
}

// No error handler: a failure of the security call context reaches the caller.
void SecurityContext::EnterTrade(double price) {
    ComPtr<ISecurityCallContext> context = securityCallContext();
    // Both limits are exclusive: at exactly 1000000.0 a caller in Traders alone is refused, and
    // one in HeadTraders passes the next test.
    if (callerInRole(context.get(), u"Traders") && price < 1000000.0) return;
    if (callerInRole(context.get(), u"HeadTraders") && price < 5000000.0) return;
    Err.Raise(kPermissionDenied);
}
