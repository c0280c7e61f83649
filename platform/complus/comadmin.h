// What a client of COM+ administration includes: the interfaces and identifiers of the administration
// objects (generated from COMAdmin.idl) and the result codes of the catalog.
#pragma once

#include "COMAdmin.h"
#include "complus/comadmin_errors.h"
