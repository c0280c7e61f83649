// A log record as the clerk keeps it: a one-dimensional array of VARIANTs of plain values (no
// interfaces), stored in the call-body encoding of platform/com (com/wire.h).
#pragma once

#include <cstdint>
#include <vector>

#include "base/oleauto.h"
#include "base/result.h"

struct tagBLOB;

namespace trellis::complus::crm {

// Encodes what WriteLogRecordVariants was given: VT_ARRAY | VT_VARIANT, also by reference (or a
// reference to a VARIANT that holds one). E_POINTER for a null record or reference, E_INVALIDARG for any
// other type, another number of dimensions, or an element the log cannot keep (an interface, a record,
// a decimal).
Result<std::vector<uint8_t>> encodeRecord(const VARIANT* record);
// WriteLogRecord's blobs, kept as a record of byte arrays (VT_ARRAY | VT_UI1), one element per blob.
Result<std::vector<uint8_t>> encodeBlobs(const tagBLOB* blobs, uint32_t count);
// A new VT_ARRAY | VT_VARIANT record (the caller clears it); a failure for bytes this log did not write.
HRESULT decodeRecord(const std::vector<uint8_t>& bytes, VARIANT* out);

}  // namespace trellis::complus::crm
