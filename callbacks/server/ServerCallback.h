// ServerCallback: the queued server. Its one operation shows the message it receives and passes it on to
// the callback object it is handed; a failure of either step is shown, never returned.
#pragma once

#include "forms/component.h"
#include "forms/variant.h"
#include "server.h"

class ServerCallback : public trellis::forms::BasicClass<ServerCallback, _ServerCallback> {
public:
    HRESULT ServerMethod(_CallBackObj* CallBackObject, VARIANT Message) override {
        return procedure(IID__ServerCallback,
                         [&] { ServerMethod_(CallBackObject, trellis::forms::Variant::fromVARIANT(Message)); });
    }

private:
    void ServerMethod_(_CallBackObj* CallBackObject, const trellis::forms::Variant& Message);
};
