// Transactions: a connection of their own for each (never the cache's, so that what a transaction has not
// committed is never cached), BEGIN IMMEDIATE at construction, COMMIT or ROLLBACK at the end. A failure
// of the store spoils the transaction: it is rolled back at once and every later call returns the failure.
#include <memory>
#include <new>

#include "registry/cache.h"
#include "registry/path.h"
#include "registry/registry.h"
#include "registry/store.h"

namespace trellis::registry {

using namespace detail;

// E_UNEXPECTED is itself a failure code, so the one test FAILED(status) turns away calls after a
// commit as well as after a failure, and keeps ROLLBACK from being sent once the transaction has
// ended.
struct Transaction::Impl {
    std::string file;
    std::unique_ptr<Connection> connection;
    HRESULT status = S_OK;  // a failure: spoiled; E_UNEXPECTED: committed

    void spoil(HRESULT hr, std::string text) {
        noteFailure(hr, std::move(text));
        // status still holds the old state here, so the rollback is sent once at most. Its result
        // is ignored: after some errors SQLite has already rolled back by itself and ROLLBACK then
        // merely reports that no transaction is active.
        if (connection && SUCCEEDED(status)) sqlite3_exec(connection->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        status = hr;
    }

    // Runs f(connection, path) unless the transaction is spoiled or the path malformed (which changes
    // nothing and spoils nothing).
    template <class F>
    HRESULT run(std::string_view text, F&& f) {
        if (FAILED(status)) return noteFailure(status, lastFailure());
        Path path;
        if (FAILED(parsePath(text, path)))
            return noteFailure(E_INVALIDARG, "malformed registry path \"" + std::string(text) + "\"");
        try {
            // A failure that f returns, rather than throws, goes straight to the caller and leaves
            // the transaction usable; only an exception spoils it.
            return f(*connection, path);
        } catch (const StoreError& e) {
            spoil(e.hr(), e.what());
        } catch (const std::bad_alloc&) {
            spoil(E_OUTOFMEMORY, "out of memory");
        }
        // Reached only from the handlers, so this is the failure spoil() has just stored.
        return status;
    }
};

// Store errors do not leave the constructor; they are kept in status, which callers can read with
// status() and which every later call returns. BEGIN IMMEDIATE takes the write lock now, so a
// conflict with another writer shows here rather than at the first write.
Transaction::Transaction() : impl_(new Impl) {
    try {
        impl_->file = storeFile();
        impl_->connection = std::make_unique<Connection>(impl_->file);
        impl_->connection->exec("BEGIN IMMEDIATE", REGDB_E_WRITEREGDB);
    } catch (const StoreError& e) {
        // Without a connection status must be a failure: run() and commit() test it before they
        // use the pointer.
        impl_->connection.reset();
        impl_->status = noteFailure(e.hr(), e.what());
    } catch (const std::bad_alloc&) {
        impl_->connection.reset();
        impl_->status = noteFailure(E_OUTOFMEMORY, "out of memory");
    }
}

Transaction::~Transaction() {
    // A transaction that was neither committed nor spoiled is abandoned, and its writes are
    // undone.
    if (impl_->connection && SUCCEEDED(impl_->status))
        sqlite3_exec(impl_->connection->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    delete impl_;
}

HRESULT Transaction::status() const { return impl_->status; }

bool Transaction::keyExists(std::string_view path) {
    // A missing key, a malformed path and a store failure all give false; status() shows whether
    // the store failed.
    return impl_->run(path, [](Connection& c, const Path& p) { return findKey(c, p) ? S_OK : S_FALSE; }) == S_OK;
}

std::vector<std::string> Transaction::subkeys(std::string_view path) {
    std::vector<std::string> names;
    impl_->run(path, [&](Connection& c, const Path& p) {
        // An id of 0 means there is no such key, and the list stays empty.
        if (int64_t id = findKey(c, p)) names = listSubkeys(c, id);
        return S_OK;
    });
    return names;
}

std::optional<std::string> Transaction::getValue(std::string_view path, std::string_view valueName) {
    std::optional<std::string> data;
    impl_->run(path, [&](Connection& c, const Path& p) {
        // The lookup takes the folded value name, while setValue passes the name on as the caller
        // wrote it.
        if (int64_t id = findKey(c, p)) data = readValue(c, id, fold(valueName));
        return S_OK;
    });
    return data;
}

std::vector<std::pair<std::string, std::string>> Transaction::values(std::string_view path) {
    std::vector<std::pair<std::string, std::string>> out;
    impl_->run(path, [&](Connection& c, const Path& p) {
        if (int64_t id = findKey(c, p))
            for (StoredValue& v : listValues(c, id)) out.emplace_back(std::move(v.name), std::move(v.data));
        return S_OK;
    });
    return out;
}

HRESULT Transaction::createKey(std::string_view path) {
    return impl_->run(path, [](Connection& c, const Path& p) {
        // The qualifier is needed: inside the class, plain createKey would name this method.
        detail::createKey(c, p);
        return S_OK;
    });
}

HRESULT Transaction::setValue(std::string_view path, std::string_view valueName, std::string_view data) {
    return impl_->run(path, [&](Connection& c, const Path& p) {
        // The key is made first if it is missing. Both steps belong to one transaction, so if the
        // write throws, the new key is rolled back too.
        writeValue(c, detail::createKey(c, p), valueName, data);
        return S_OK;
    });
}

HRESULT Transaction::deleteValue(std::string_view path, std::string_view valueName) {
    return impl_->run(path, [&](Connection& c, const Path& p) {
        int64_t id = findKey(c, p);
        // S_FALSE covers both a missing key and a missing value; with id 0 removeValue is not
        // called.
        return id && removeValue(c, id, fold(valueName)) ? S_OK : S_FALSE;
    });
}

HRESULT Transaction::deleteTree(std::string_view path) {
    return impl_->run(path, [](Connection& c, const Path& p) {
        // Returned, not thrown, so refusing a root leaves earlier writes in place and the
        // transaction open.
        if (p.parts.empty()) return noteFailure(E_INVALIDARG, "a registry root cannot be deleted");
        int64_t id = findKey(c, p);
        if (!id) return S_FALSE;
        removeTree(c, id);
        return S_OK;
    });
}

HRESULT Transaction::deleteKeyIfEmpty(std::string_view path) {
    return impl_->run(path, [](Connection& c, const Path& p) {
        if (p.parts.empty()) return noteFailure(E_INVALIDARG, "a registry root cannot be deleted");
        int64_t id = findKey(c, p);
        // Empty means without subkeys: a key that still has values is deleted together with them.
        if (!id || hasSubkeys(c, id)) return S_FALSE;
        removeTree(c, id);  // the key and its values
        return S_OK;
    });
}

HRESULT Transaction::commit() {
    Impl& t = *impl_;
    if (t.status == E_UNEXPECTED) return noteFailure(E_UNEXPECTED, "the transaction was already committed");
    if (FAILED(t.status)) return noteFailure(t.status, lastFailure());
    try {
        t.connection->exec("COMMIT", REGDB_E_WRITEREGDB);
    } catch (const StoreError& e) {
        // SQLite can leave the transaction open when COMMIT fails, for example when the store is
        // busy, so spoil() rolls it back.
        t.spoil(e.hr(), e.what());
        return t.status;
    }
    t.status = E_UNEXPECTED;
    // Only after COMMIT has succeeded. Invalidated earlier, the cache could be filled again with
    // the old data by a read in between.
    invalidate(t.file);
    return S_OK;
}

namespace {

// A one-shot write: the operation and the commit; the operation's own success code (S_FALSE) is kept.
template <class F>
HRESULT oneShot(std::string_view path, F&& f) {
    // The path is checked before the transaction exists, so a malformed one neither opens the
    // store nor waits for its write lock.
    Path parsed;
    if (FAILED(parsePath(path, parsed)))
        return noteFailure(E_INVALIDARG, "malformed registry path \"" + std::string(path) + "\"");
    Transaction t;
    HRESULT hr = f(t);
    // No commit: the destructor of t rolls back.
    if (FAILED(hr)) return hr;
    HRESULT committed = t.commit();
    // Deleting an absent value gives S_FALSE from the operation and S_OK from the commit; the
    // caller gets S_FALSE.
    return FAILED(committed) ? committed : hr;
}

}  // namespace

HRESULT createKey(std::string_view path) {
    return oneShot(path, [&](Transaction& t) { return t.createKey(path); });
}

HRESULT setValue(std::string_view path, std::string_view valueName, std::string_view data) {
    return oneShot(path, [&](Transaction& t) { return t.setValue(path, valueName, data); });
}

HRESULT deleteValue(std::string_view path, std::string_view valueName) {
    return oneShot(path, [&](Transaction& t) { return t.deleteValue(path, valueName); });
}

HRESULT deleteTree(std::string_view path) {
    return oneShot(path, [&](Transaction& t) { return t.deleteTree(path); });
}

HRESULT deleteKeyIfEmpty(std::string_view path) {
    return oneShot(path, [&](Transaction& t) { return t.deleteKeyIfEmpty(path); });
}

}  // namespace trellis::registry
