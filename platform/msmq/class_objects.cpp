// The entry point that COM's table of system classes names for this library.
#include "msmq/com_support.h"

extern "C" TRELLIS_EXPORT HRESULT TrellisGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid == CLSID_MSMQQueueInfo) return trellis::msmq::com::queueInfoClassObject(riid, out);
    if (clsid == CLSID_MSMQMessage) return trellis::msmq::com::messageClassObject(riid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}
