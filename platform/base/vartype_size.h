// Storage sizes of the VARTYPEs, shared by the VARIANT and SAFEARRAY code inside trellis_base.
#pragma once

#include "base/oleauto.h"

namespace trellis {

// Size of a fixed-size numeric value of type vt (0: not such a type).
inline size_t scalarSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return 8;
    default:
        return 0;
    }
}

// Size of one element of an array of vt, or 0 when vt cannot be an array element.
inline size_t arrayElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return sizeof(void*);
    case VT_DECIMAL:
        return sizeof(DECIMAL);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return scalarSize(vt);
    }
}

}  // namespace trellis
