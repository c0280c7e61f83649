// The in-process activator: InprocServer32 (CLSCTX_INPROC_SERVER), the system classes, InprocHandler32
// (CLSCTX_INPROC_HANDLER). Internal to libtrellis_com; it is the chain's entry at order::InProcess.
#pragma once

#include <functional>

#include "com/activation.h"

namespace trellis::com {

class InProcessActivator final : public Activator {
public:
    std::string_view name() const override { return "in-process"; }
    HRESULT getClassObject(const ActivationRequest& request, ClassObject& result) override;

    // Where an object of this model lives when a thread of `caller` creates it: Both (and Neutral) in
    // the caller's apartment; Apartment in the caller's STA, or from the MTA in COM's host STA; Free in
    // the MTA (made if no thread is in it); no model in the main STA (COM's host STA when there is none).
    static std::shared_ptr<Apartment> placement(ThreadingModel model, const std::shared_ptr<Apartment>& caller);

private:
    using Make = std::function<HRESULT(const ActivationRequest& there, ClassObject& result)>;
    // From HKCR\CLSID\{clsid}\<key>: REGDB_E_CLASSNOTREG when the key is not there.
    HRESULT fromRegistry(const ActivationRequest& request, const char* key, DWORD context, ClassObject& result);
    // Runs make in the apartment the model places the object in; from another apartment the class object
    // comes back marshaled (a proxy).
    HRESULT placed(const ActivationRequest& request, ThreadingModel model, const Make& make, ClassObject& result);
};

}  // namespace trellis::com
