// What For Each walks over a collection of the platform's own objects: an enumerator of copies of the
// items, taken when the collection made it (a collection changed later leaves it as it is).
#pragma once

#include <memory>
#include <vector>

#include "base/oleauto.h"

namespace trellis::complus {

// The items of an enumerator and its clones; each VARIANT is cleared when the last of them goes.
using VariantItems = std::shared_ptr<const std::vector<VARIANT>>;

// Takes the variants (and the references and texts they hold).
VariantItems variantItems(std::vector<VARIANT> items);

// An object as For Each hands it out: VT_DISPATCH when it answers IDispatch, else VT_UNKNOWN; the
// variant holds a reference of its own.
VARIANT objectVariant(IUnknown* object);

// A new enumerator (IEnumVARIANT) at the first of the items.
HRESULT newVariantEnum(VariantItems items, IUnknown** out);

}  // namespace trellis::complus
