// Reading the catalog from platform code (activation, the event system, queued components, the
// application host) without the administration objects. Writes go through the administration objects.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guid.h"
#include "complus/schema.h"

namespace trellis::complus {

// One object: its key and every property of its collection (the schema's default where none was
// written). A secret (an application's Password) is never part of it.
struct CatalogEntry {
    std::u16string key;
    std::map<std::string, Value> values;

    const Value* find(const std::string& property) const {
        auto it = values.find(property);
        return it == values.end() ? nullptr : &it->second;
    }
};

// The objects of a collection in catalog order. parentKeys names the parent objects from the top:
// {} for "Applications", {application} for "Components" and "Roles", {application, component} for
// "InterfacesForComponent" and "SubscriptionsForComponent", {application, role} for "UsersInRole".
// E_INVALIDARG for an unknown collection or the wrong number of keys, COMADMIN_E_OBJECT_DOES_NOT_EXIST
// when a parent does not exist, COMADMIN_E_REGDB_NOTOPEN when the store cannot be read.
TRELLIS_EXPORT HRESULT readCollection(std::string_view collection, const std::vector<std::u16string>& parentKeys,
                                      std::vector<CatalogEntry>& out);

// The configured class: its component entry and its application's, or nullopt when the class is not
// installed (or the store cannot be read).
struct ConfiguredClass {
    CatalogEntry application;
    CatalogEntry component;
};
TRELLIS_EXPORT std::optional<ConfiguredClass> findConfiguredClass(REFCLSID clsid);

}  // namespace trellis::complus
