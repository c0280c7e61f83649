// The proxy side of the socket marshaling (Morvelink): one exchange of one message over a new connection.
#pragma once

#include "wire.h"

#include "base/hresult.h"

namespace custommarshal {

// Where an exchange stopped; the proxy shows a box for Socket and Receive, as the system's proxy did.
enum class ExchangeStage { Done, Request, Startup, Lookup, Socket, Connect, Send, Receive, Reply };

struct ExchangeResult {
    HRESULT hr = S_OK;
    ExchangeStage stage = ExchangeStage::Done;
};

// Sends command with text (NUL-terminated, at most 1999 characters, else E_INVALIDARG and nothing sent) to
// the endpoint's listener. For every command but CommandClose it waits for the whole reply, checks that it
// answers the same command and copies the reply's text over text, cut to capacity bytes with its NUL.
// On any failure text is left as it was. capacity counts the bytes the caller's buffer holds.
ExchangeResult SendToServer(const MarshalPacket& endpoint, int32_t command, char* text, size_t capacity);

}  // namespace custommarshal
