// What a worker or a compensator includes for the compensating resource manager: the clerk's and the
// compensator's interfaces and identifiers (generated from crm/Crm.idl), the registration flags and the
// result codes the clerk answers. docs/crm.md.
#pragma once

#include "Crm.h"
#include "base/hresult.h"
#include "complus/contexts.h"  // XACT_E_NOTRANSACTION, XACT_E_ABORTED, CONTEXT_E_ABORTING

// The CRM of the application is still recovering the transactions an earlier host left unfinished.
#define XACT_E_RECOVERYINPROGRESS TRELLIS_HR(0x8004D082)
