// How the platform knows a recorder among the arguments of a queued call: it travels as its moniker.
#pragma once

#include "base/unknown.h"

namespace trellis::complus::queued {

inline constexpr IID IID_IQueuedRecorderIdentity{
    0x2AF0150E, 0x1572, 0x40AD, {0x9A, 0x96, 0xF3, 0xF5, 0xE7, 0x39, 0x39, 0x65}};
// The class of the queue moniker (what IPersist::GetClassID of one answers).
inline constexpr CLSID CLSID_QueueMoniker{0xEA495789, 0x3712, 0x46FF, {0xBE, 0xB0, 0xC4, 0xF0, 0x50, 0x53, 0xCF, 0x85}};

struct IQueuedRecorderIdentity : IUnknown {
    virtual HRESULT GetQueuedClass(CLSID* clsid) = 0;
};

}  // namespace trellis::complus::queued

TRELLIS_DECLARE_IID(trellis::complus::queued::IQueuedRecorderIdentity,
                    trellis::complus::queued::IID_IQueuedRecorderIdentity);
