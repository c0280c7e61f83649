// The chain text that SecurityA and SecurityB both report: the number of callers in the security call
// context of the call being served, then one line per caller's account, from index 0.
#pragma once

#include "complus/security/security_call_context.h"
#include "forms/component.h"
#include "forms/conversions.h"
#include "forms/objects.h"

namespace security_topic {

inline trellis::forms::String WhoCalledMeText() {
    using namespace trellis::forms;
    trellis::ComPtr<ISecurityCallContext> context;
    check(trellis::complus::GetSecurityCallContext(context.put()));

    VARIANT item;
    VariantInit(&item);
    BSTR name = SysAllocString(u"Callers");
    HRESULT hr = context->get_Item(name, &item);
    SysFreeString(name);
    check(hr, context.get(), IID_ISecurityCallContext);
    Variant callersItem = Variant::fromVARIANT(item);
    VariantClear(&item);
    trellis::ComPtr<ISecurityCallersColl> callers = Set<ISecurityCallersColl>(callersItem.object());

    LONG count = 0;
    check(callers->get_Count(&count), callers.get(), IID_ISecurityCallersColl);
    String text = "Number of Callers in Chain: " + CStr(Variant(int32_t(count))) + vbCrLf + vbCrLf;
    for (int16_t i = 0; i <= count - 1; ++i) {
        trellis::ComPtr<ISecurityIdentityColl> identity;
        check(callers->get_Item(i, identity.put()), callers.get(), IID_ISecurityCallersColl);
        VariantInit(&item);
        BSTR account = SysAllocString(u"AccountName");
        hr = identity->get_Item(account, &item);
        SysFreeString(account);
        check(hr, identity.get(), IID_ISecurityIdentityColl);
        Variant accountName = Variant::fromVARIANT(item);
        VariantClear(&item);
        text = text + "Caller " + accountName.toString() + vbCrLf;
    }
    return text;
}

}  // namespace security_topic
