// The catalog store: catalog.db in the machine directory (docs/catalog.md). One Connection per
// operation; every change runs in one transaction (Connection::Transaction) and lands whole or not at all.
// Failures inside are thrown as StoreError and become HRESULTs at the library's public operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "complus/schema.h"
#include "complus/testing.h"
#include "kernel/sqlite_store.h"

namespace trellis::complus {

// A failure of the catalog store. Its HRESULT is also a member, as the collections read it.
struct StoreError : store::StoreError {
    StoreError(HRESULT hr, const std::string& what) : store::StoreError(hr, what), hr(hr) {}
    HRESULT hr;
};

// Property names as the schema spells them; values as stored.
using ValueMap = std::map<std::string, Value>;

struct StoredObject {
    int64_t id = 0;       // row id: the catalog order
    std::u16string key;   // normal form (schema.h normalKey)
    ValueMap values;      // only what was written; the rest are the schema's defaults
};

class Connection {
public:
    // Opens (and on first use makes) the machine's catalog.db. COMADMIN_E_REGDB_NOTOPEN for a file that is
    // not a catalog of this platform, or of a newer schema, or an unusable machine directory. (Every
    // failure is thrown as a store::StoreError; a taken key as this StoreError.)
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Objects of `collection` below parent row `parent` (0: the top level), in catalog order.
    std::vector<StoredObject> load(const char* collection, int64_t parent);
    std::optional<StoredObject> loadOne(int64_t id);
    // The row of the object of that collection, parent and (normal) key.
    std::optional<int64_t> find(const char* collection, int64_t parent, std::u16string_view key);
    bool exists(int64_t id);
    // The row an object hangs below (0 at the top level), if it exists.
    std::optional<int64_t> parentOf(int64_t id);

    // Writes: only inside a transaction.
    void begin();    // BEGIN IMMEDIATE (waits up to the busy timeout for another writer)
    void commit();   // runs the test hook first
    void rollback();
    // A new object; COMADMIN_E_OBJECTEXISTS when its key is taken.
    int64_t insert(const char* collection, int64_t parent, std::u16string_view key);
    void setKey(int64_t id, std::u16string_view key);  // COMADMIN_E_OBJECTEXISTS when taken
    void setValue(int64_t id, const std::string& name, const Value& v);
    void remove(int64_t id);  // with everything below it

    // The component of this class in any application (classes are installed once per machine).
    std::optional<int64_t> findComponentAnywhere(std::u16string_view clsidKey);

private:
    store::Connection store_;
    bool inTransaction_ = false;
};

// Runs fn inside one transaction of a new connection; rolls back when fn throws. Returns fn's HRESULT,
// or the store's failure.
HRESULT inTransaction(const std::function<HRESULT(Connection&)>& fn);
// Runs fn on a new connection without a transaction (reads).
HRESULT withConnection(const std::function<HRESULT(Connection&)>& fn);


}  // namespace trellis::complus
