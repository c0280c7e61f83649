// What the tables file and the exports file of Pairwellrelay share.
#pragma once

#include "rpc/rpcproxy.h"

extern "C" const IID IID_INonOle2;
extern "C" const ProxyFileInfo Pairwell_ProxyFileInfo;
extern CStdPSFactoryBuffer gPFactory;

// The library's own stub Release: the run time's, with the factory record.
ULONG CStdStubBuffer_Release(IRpcStubBuffer* This);
