/*
 * Ties the wrapper's lifetime to a COM+ transaction and shows failed worker calls in message
 * boxes. Class_Initialize fetches the object context and its state interface and creates the
 * worker. Operations then run through worker() and forward(), while Abort and Commit set the
 * outcome on that same context.
 */
#include "XMLWrapper.h"

#include "forms/app.h"
#include "forms/conversions.h"
#include "forms/errors.h"
#include "forms/objects.h"
#include "forms/variant.h"

using namespace trellis::forms;

void XMLWrapper::Class_Initialize() {
    // Nothing is caught here: a failure fails the wrapper's creation.
    check(GetObjectContext(context_.put()));
    if (!context_) throw RuntimeError(vbErrObjectNotSet);
    check(context_->QueryInterface(IID_IContextState, state_.putVoid()), context_.get(), IID_IObjectContext);
    // Clears the context's done flag, so the wrapper and its worker survive between calls until
    // SetAbort or SetComplete sets it again.
    check(state_->SetDeactivateOnReturn(VARIANT_FALSE), state_.get(), IID_IContextState);
    worker_ = New<_XMLWorkerVB>(CLSID_XMLWorkerVB);
}

_XMLWorkerVB* XMLWrapper::worker() {
    if (!worker_) throw RuntimeError(vbErrObjectNotSet);
    return worker_.get();
}

void XMLWrapper::forward(HRESULT hr) {
    if (SUCCEEDED(hr)) return;
    RuntimeError e = errorFromHResult(hr, worker_.get(), IID__XMLWorkerVB);
    // Only an aborting transaction ends the activation; other failures are shown and leave the
    // transaction open.
    if (e.number() == int32_t(CONTEXT_E_ABORTING)) {
        MsgBox("Could not perform the operation. The transaction has been aborted.");
        check(context_->SetAbort(), context_.get(), IID_IObjectContext);
    } else {
        MsgBox(Hex(Variant(e.number())) + " : " + e.description());
    }
}

HRESULT XMLWrapper::Abort() {
    return procedure(IID__XMLWrapper, [&] { check(context_->SetAbort(), context_.get(), IID_IObjectContext); });
}

HRESULT XMLWrapper::Commit() {
    return procedure(IID__XMLWrapper, [&] { check(context_->SetComplete(), context_.get(), IID_IObjectContext); });
}
