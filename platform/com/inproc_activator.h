// The in-process activator: InprocServer32 (CLSCTX_INPROC_SERVER), the system classes, InprocHandler32
// (CLSCTX_INPROC_HANDLER). Internal to libtrellis_com; it is the chain's entry at order::InProcess.
#pragma once

#include <type_traits>

#include "com/activation.h"

namespace trellis::com {

// What one activation on this thread settled before its chain ran: the registry's generation, read once
// for all of it, and whether anything will look at the record beyond the class object (a caller of the
// C++ getClassObject, or an interceptor). Null outside an activation.
struct WarmServers;  // the in-process activator's answers on one thread
struct ActivationScope {
    uint64_t generation = 0;
    bool record = true;
    WarmServers* warm = nullptr;  // this thread's
};
const ActivationScope* currentActivationScope();
// A thread's answers, made at its first activation and dropped when it ends.
WarmServers* makeWarmServers();
void dropWarmServers(WarmServers* warm);

class InProcessActivator final : public Activator {
public:
    std::string_view name() const override { return "in-process"; }
    HRESULT getClassObject(const ActivationRequest& request, ClassObject& result) override;

    // Where an object of this model lives when a thread of `caller` creates it: Both (and Neutral) in
    // the caller's apartment; Apartment in the caller's STA, or from the MTA in COM's host STA; Free in
    // the MTA (made if no thread is in it); no model in the main STA (COM's host STA when there is none).
    static std::shared_ptr<Apartment> placement(ThreadingModel model, const std::shared_ptr<Apartment>& caller);

private:
    // What placed() runs: a reference to the caller's callable (no copy, no allocation), valid during the
    // call it is passed to.
    class Make {
    public:
        template <class F>
            requires(!std::is_same_v<std::decay_t<F>, Make>)
        Make(F&& f)  // NOLINT: made from a lambda at each call
            : object_(const_cast<void*>(static_cast<const void*>(&f))),
              call_([](void* o, const ActivationRequest& there, ClassObject& result) {
                  return (*static_cast<std::remove_reference_t<F>*>(o))(there, result);
              }) {}
        HRESULT operator()(const ActivationRequest& there, ClassObject& result) const {
            return call_(object_, there, result);
        }

    private:
        void* object_;
        HRESULT (*call_)(void*, const ActivationRequest&, ClassObject&);
    };
    // From HKCR\CLSID\{clsid}\<key>: REGDB_E_CLASSNOTREG when the key is not there.
    HRESULT fromRegistry(const ActivationRequest& request, const char* key, DWORD context, ClassObject& result);
    // Runs make in the apartment the model places the object in; from another apartment the class object
    // comes back marshaled (a proxy).
    HRESULT placed(const ActivationRequest& request, ThreadingModel model, const Make& make, ClassObject& result);
};

}  // namespace trellis::com
