// What a publisher, a subscriber or a publisher filter includes: the event system's interfaces and
// identifiers (generated from EventSystem.idl) and its result codes. docs/events.md.
#pragma once

#include "EventSystem.h"
#include "base/hresult.h"

// Results of a call on an event object.
#define EVENT_S_SOME_SUBSCRIBERS_FAILED TRELLIS_HR(0x00040200)
#define EVENT_E_ALL_SUBSCRIBERS_FAILED TRELLIS_HR(0x80040201)
#define EVENT_S_NOSUBSCRIBERS TRELLIS_HR(0x00040202)
// GetSubscriptions with criteria the event system does not understand.
#define EVENT_E_QUERYSYNTAX TRELLIS_HR(0x80040203)
