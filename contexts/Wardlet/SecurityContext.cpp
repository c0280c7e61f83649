/*
 * Reads the security call context afresh in each call, either to number its items into a message
 * box or to check the caller's roles against price limits. The helpers report failure by throwing:
 * securityinfo catches run-time errors and shows a box, while EnterTrade has no handler of its
 * own, so a refused trade leaves its body as an error.
 */
#include "SecurityContext.h"

#include "complus/comadmin.h"  // IEnumVARIANT
#include "complus/security/security_call_context.h"
#include "forms/conversions.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

// GetSecurityCallContext: the security call context of the call being served (an error outside COM+).
ComPtr<ISecurityCallContext> GetSecurityCallContext() {
    ComPtr<ISecurityCallContext> context;
    check(trellis::complus::GetSecurityCallContext(context.put()));
    return Use(context);
}

// For Each item In context: the names of the context's items, through its enumerator.
std::vector<Variant> each(ISecurityCallContext* context) {
    ComPtr<IUnknown> unknown;
    check(context->get__NewEnum(unknown.put()), context, IID_ISecurityCallContext);
    ComPtr<IEnumVARIANT> items = Set<IEnumVARIANT>(Use(unknown));
    std::vector<Variant> out;
    for (;;) {
        VARIANT item;
        VariantInit(&item);
        ULONG fetched = 0;
        HRESULT hr = check(items->Next(1, &item, &fetched));
        // Next was asked for one item, so a success code other than S_OK, such as S_FALSE at the
        // end of the collection, ends the walk.
        if (hr != S_OK || fetched == 0) break;
        out.push_back(Variant::fromVARIANT(item));
        VariantClear(&item);
    }
    return out;
}

bool IsCallerInRole(ISecurityCallContext* context, const String& role) {
    VARIANT_BOOL in = VARIANT_FALSE;
    BSTR name = role.toBstr();
    HRESULT hr = context->IsCallerInRole(name, &in);
    // Freed before check, which may throw and would then leave the string allocated.
    SysFreeString(name);
    check(hr, context, IID_ISecurityCallContext);
    return in != VARIANT_FALSE;
}

}  // namespace

HRESULT SecurityContext::securityinfo() {
    return procedure(IID__SecurityContext, [&] {
        try {
            strInfo_ = "Items in the SecurityCallContext collection: " + vbCrLf + vbCrLf;
            counter_ = 0;
            ComPtr<ISecurityCallContext> objSecurity = GetSecurityCallContext();
            for (const Variant& item : each(objSecurity.get())) {
                counter_ = addLong(counter_, 1);
                strInfo_ = strInfo_ + CStr(counter_) + ".) " + item.toString() + vbCrLf;
            }
            MsgBox(strInfo_);
        } catch (const RuntimeError&) {
            MsgBox("Wardlet component: Problem executing securityinfo(). " + vbCrLf +
                   "Make sure this component has been configured in the COM+ Catalog");
        }
    });
}

HRESULT SecurityContext::EnterTrade(BSTR* cusip, int16_t* qty, double* price) {
    // Only the price is read; the security and the quantity are left as they came.
    (void)cusip;
    (void)qty;
    if (!price) return E_POINTER;
    return procedure(IID__SecurityContext, [&] { EnterTradeBody(*price); });
}

// Returning means accepted, and the limits themselves are excluded: 999,999.99 passes for a
// Traders caller, 1,000,000 needs HeadTraders, and 5,000,000 is refused to both. The second test
// runs whenever the first fails, so a HeadTraders caller needs no Traders role for a small trade.
void SecurityContext::EnterTradeBody(double price) {
    ComPtr<ISecurityCallContext> objSecurity = GetSecurityCallContext();
    if (IsCallerInRole(objSecurity.get(), "Traders") && price < 1000000.0) return;
    if (IsCallerInRole(objSecurity.get(), "HeadTraders") && price < 5000000.0) return;
    Err.Raise(vbErrPermissionDenied);
}
