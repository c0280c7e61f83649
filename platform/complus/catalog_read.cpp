// The catalog read by platform code (catalog.h).
#include "complus/catalog.h"

#include "base/text.h"
#include "complus/comadmin_errors.h"
#include "complus/store.h"

namespace trellis::complus {

namespace {

// Builds the entry from the definition rather than the stored row: a property the row lacks gets
// its default, and a stored value the definition doesn't name is dropped. Consumes o.
CatalogEntry entryOf(const CollectionDef& def, StoredObject&& o) {
    CatalogEntry e{std::move(o.key), {}};
    for (const PropertyDef& p : def.properties) {
        // Secrets are left out altogether, so a reader finds no value for them, not even a masked
        // one.
        if (p.flags & kWriteOnly) continue;
        auto it = o.values.find(p.name);
        e.values[p.name] = it != o.values.end() ? std::move(it->second) : p.defaultValue();
    }
    return e;
}

}  // namespace

// parentKeys run from the outermost collection inwards, one for each ancestor. out is emptied
// first and filled only after every parent is found, so a bad key leaves it empty.
HRESULT readCollection(std::string_view collection, const std::vector<std::u16string>& parentKeys,
                       std::vector<CatalogEntry>& out) {
    out.clear();
    const CollectionDef* def = findCollection(collection);
    if (!def || std::string_view(def->name) == "ErrorInfo") return E_INVALIDARG;
    // The chain of collections from the top down to this one.
    std::vector<const CollectionDef*> chain{def};
    while (chain.back()->parent) chain.push_back(findCollection(std::string_view(chain.back()->parent)));
    if (chain.size() != parentKeys.size() + 1) return E_INVALIDARG;
    return withConnection([&](Connection& c) -> HRESULT {
        int64_t parent = 0;
        for (size_t i = 0; i < parentKeys.size(); ++i) {
            // chain starts at the requested collection, so it is indexed from its end: with three
            // levels and two keys, i = 0 picks chain[2], the top, and i = 1 picks chain[1].
            const CollectionDef* level = chain[chain.size() - 1 - i];
            auto row = c.find(level->name, parent, normalKey(*level, parentKeys[i]));
            if (!row) return COMADMIN_E_OBJECT_DOES_NOT_EXIST;
            parent = *row;
        }
        for (StoredObject& o : c.load(def->name, parent)) out.push_back(entryOf(*def, std::move(o)));
        return S_OK;
    });
}

std::optional<ConfiguredClass> findConfiguredClass(REFCLSID clsid) {
    std::optional<ConfiguredClass> found;
    withConnection([&](Connection& c) -> HRESULT {
        auto row = c.findComponentAnywhere(guidToString16(clsid));
        if (!row) return S_OK;
        auto component = c.loadOne(*row);
        if (!component) return S_OK;
        auto parent = c.parentOf(*row);
        auto app = parent ? c.loadOne(*parent) : std::nullopt;
        if (!app) return S_OK;
        // Set only once both component and application have loaded, so a caller never gets one
        // without the other.
        found = ConfiguredClass{entryOf(*findCollection(std::string_view("Applications")), std::move(*app)),
                                entryOf(*findCollection(std::string_view("Components")), std::move(*component))};
        return S_OK;
    });
    return found;
}

}  // namespace trellis::complus
