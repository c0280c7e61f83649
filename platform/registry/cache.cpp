// Cached reads. One connection per machine directory's store, opened at the first read in this process
// and kept; beside it, what has been read: per key (by folded path) its id or absence, and once asked its
// values and its subkeys; and per path exactly as a caller spelled it, the key it names, so that a
// repeated read parses nothing. Before every read the cache is revalidated: quickly against the WAL-index
// header (wal_watch.h), and with PRAGMA data_version when that header moved; any commit empties it and
// moves the generation.
//
// Finding the store's file costs getenv calls and more; it is done again only when the environment
// changed: the environment array, its last entry, its end and the entries of TRELLIS_MACHINE and HOME are
// compared with what they were (setenv, putenv and unsetenv all change one of them; a string changed in
// place behind the C library is not seen).
//
// The stores are keyed by the file's path, because the machine directory may change between calls (tests
// switch TRELLIS_MACHINE); when it does, stores whose file has gone or been replaced are closed. A child
// made by fork() never uses its parent's connections: they are abandoned, not closed (closing would let
// SQLite checkpoint and delete the WAL that the parent still uses).
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/machine.h"
#include "registry/cache.h"
#include "registry/path.h"
#include "registry/registry.h"
#include "registry/store.h"
#include "registry/testing.h"
#include "registry/wal_watch.h"

namespace trellis::registry {

using namespace detail;

namespace {

// Past this many cached keys the cache starts again (a registry is small; this bounds a scan).
constexpr size_t kCacheLimit = 16384;

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::string& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

struct CachedKey {
    int64_t id = 0;  // 0: no such key
    std::optional<std::vector<StoredValue>> values;
    std::optional<std::vector<std::string>> subkeys;
};

// Lookup of a std::string key by a string_view, without making a string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Thrown when a store's connection is about to be used by a process that did not open it (a child of
// fork() that the fork handler did not see, e.g. one made by a raw clone()).
struct ForeignProcess {};

class Store {
public:
    explicit Store(const std::string& file) : connection_(file), identity(identityOf(file)) {}

    // The connection, for a query. Cached answers need no connection, so the hot path makes no system
    // call; everything that reaches SQLite first checks that this process opened it.
    Connection& connection() {
        if (::getpid() != owner_) throw ForeignProcess{};
        return connection_;
    }
    void keepSidecarFiles() { connection_.keepSidecarFiles(); }
    bool openedHere() const { return ::getpid() == owner_; }

private:
    Connection connection_;
    pid_t owner_ = ::getpid();

public:
    std::optional<FileIdentity> identity;
    WalIndexWatch watch;
    int64_t version = -1;
    bool mustAsk = true;  // ask data_version at the next read whatever the header says
    std::unordered_map<std::string, CachedKey> keys;
    // The path as given -> its entry in keys (node addresses are stable); emptied with keys.
    std::unordered_map<std::string, CachedKey*, TextHash, std::equal_to<>> exact;

    void forget() {
        exact.clear();
        keys.clear();
    }

    // The entry of a path read before in exactly this spelling, or null.
    CachedKey* exactly(std::string_view text) {
        auto found = exact.find(text);
        return found == exact.end() ? nullptr : found->second;
    }

    // Before a read; moves generation when what was cached is no longer known to stand.
    void revalidate(bool quick, uint64_t& generation) {
        if (keys.size() > kCacheLimit || exact.size() > kCacheLimit) forget();
        // The snapshot is taken at every read, before data_version is asked, so that the next read
        // compares against the header as it was when the cache was last known good.
        bool moved = watch.changed();
        if (quick && !mustAsk && !moved) {
            // Only ever counted under the state's lock: a plain store, not a locked increment.
            auto& quickChecks = counters().quickChecks;
            quickChecks.store(quickChecks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return;
        }
        ++counters().versionChecks;
        int64_t now = dataVersion(connection());
        if (now != version) {
            forget();
            ++generation;
        }
        version = now;
        mustAsk = false;
        // The WAL index exists once this connection has read; its first snapshot comes at the next read.
        if (!watch.attached()) watch.attach(connection().handle());
    }

    // The key named by a folded path ("hkcr\\clsid\\{...}"), resolving and caching its parents first.
    CachedKey& key(const std::string& folded, int64_t root) {
        auto found = keys.find(folded);
        if (found != keys.end()) return found->second;
        int64_t id = root;
        size_t cut = folded.rfind('\\');
        if (cut != std::string::npos) {
            int64_t parent = key(folded.substr(0, cut), root).id;  // references into the map stay valid
            if (parent) {
                ++counters().storeQueries;
                id = findChild(connection(), parent, std::string_view(folded).substr(cut + 1));
            } else {
                id = 0;
            }
        }
        return keys.emplace(folded, CachedKey{id, {}, {}}).first->second;
    }

    const std::vector<StoredValue>& valuesOf(CachedKey& k) {
        if (!k.values) {
            ++counters().storeQueries;
            k.values = listValues(connection(), k.id);
        }
        return *k.values;
    }

    const std::vector<std::string>& subkeysOf(CachedKey& k) {
        if (!k.subkeys) {
            ++counters().storeQueries;
            k.subkeys = listSubkeys(connection(), k.id);
        }
        return *k.subkeys;
    }
};

struct State {
    std::mutex mutex;
    pid_t pid = ::getpid();
    // machine::path("registry.db") for the environment it was computed in: finding and checking the
    // machine directory costs more than a cached read, so it is done again only when TRELLIS_MACHINE (or
    // HOME, which gives the default) changes. A relative TRELLIS_MACHINE depends on the working
    // directory and is resolved on every call.
    std::string file, fileMachine, fileHome;
    bool fileValid = false;
    // The environment array when file was computed, null when file must be computed again at every
    // call; and of it, the entries that tell whether either variable may have changed.
    char** environment = nullptr;
    static constexpr size_t kAbsent = ~size_t(0);
    size_t entries = 0;                   // where its terminating null was
    char* lastEntry = nullptr;            // the entry before it
    size_t machineAt = kAbsent, homeAt = kAbsent;
    char* machineEntry = nullptr;
    char* homeEntry = nullptr;

    // Checked on every read, so without a scan. The C library edits the array in place: setenv and
    // putenv replace an entry or add one at the end, unsetenv moves the later entries down. A changed
    // variable has a new entry where it was; one that was absent is added at the end (the end moves);
    // a removal moves the last entry and what came after the removed one.
    bool environmentUnchanged() const {
        char** now = environ;
        if (!environment || now != environment) return false;
        if (entries > 0 && now[entries - 1] != lastEntry) return false;
        if (now[entries] != nullptr) return false;
        if (machineAt != kAbsent && now[machineAt] != machineEntry) return false;
        if (homeAt != kAbsent && now[homeAt] != homeEntry) return false;
        return true;
    }

    void noteEnvironment() {
        environment = environ;
        machineAt = homeAt = kAbsent;
        size_t i = 0;
        for (; environ[i]; ++i) {
            std::string_view entry(environ[i]);
            if (machineAt == kAbsent && entry.starts_with("TRELLIS_MACHINE=")) {
                machineAt = i;
                machineEntry = environ[i];
            } else if (homeAt == kAbsent && entry.starts_with("HOME=")) {
                homeAt = i;
                homeEntry = environ[i];
            }
        }
        entries = i;
        lastEntry = i > 0 ? environ[i - 1] : nullptr;
    }

    const std::string& storeFileFor() {
        if (fileValid && environmentUnchanged()) return file;
        environment = nullptr;
        const char* named = std::getenv("TRELLIS_MACHINE");
        const char* home = std::getenv("HOME");
        if (!named) named = "";
        if (!home) home = "";
        if (fileValid && named[0] != '\0' && named[0] != '/') fileValid = false;
        if (!fileValid || fileMachine != named || (named[0] == '\0' && fileHome != home)) {
            fileValid = false;
            file = storeFile();
            fileMachine = named;
            fileHome = home;
            fileValid = true;
        }
        if ((named[0] == '\0' || named[0] == '/') && environ) noteEnvironment();
        return file;
    }
    std::string current;  // the file of the store used last
    Store* currentStore = nullptr;  // its store, once found
    std::unordered_map<std::string, std::unique_ptr<Store>> stores;
    std::vector<std::unique_ptr<Store>> abandoned;  // a parent's, kept (reachable) and never used
    bool quick = true;
    uint64_t generation = 1;

    // In a child of fork(): the parent's connections are not ours. Leave them open and unused.
    void abandonAll() {
        for (auto& [file, store] : stores) abandoned.push_back(std::move(store));
        stores.clear();
        current.clear();
        currentStore = nullptr;
        ++generation;
        pid = ::getpid();
    }

    // True when the store used last is the current machine's without looking further: the environment
    // has not changed since its file was found (then file is what storeFileFor() would return).
    bool unchangedStore() const { return currentStore && fileValid && environmentUnchanged(); }

    Store& acquire(const std::string& file) {
        if (currentStore && file == current) return *currentStore;
        if (file != current) {
            closeReplaced();
            current = file;
            ++generation;
        }
        auto found = stores.find(file);
        if (found == stores.end()) found = stores.emplace(file, std::make_unique<Store>(file)).first;
        currentStore = found->second.get();
        return *currentStore;
    }

    // Closes the stores whose file is gone (a finished test's machine) or is now another file. Their
    // WAL and shared-memory files are left alone: the names may belong to the new file. (Another
    // process's connection is abandoned instead.)
    void closeReplaced() {
        for (auto it = stores.begin(); it != stores.end();) {
            if (identityOf(it->first) == it->second->identity) {
                ++it;
                continue;
            }
            if (it->second.get() == currentStore) currentStore = nullptr;
            ++generation;
            if (it->second->openedHere())
                it->second->keepSidecarFiles();
            else
                abandoned.push_back(std::move(it->second));
            it = stores.erase(it);
        }
    }
};

// Never destroyed: a static destructor could run in a forked child and close the parent's connections.
State& state() {
    static State* s = [] {
        auto* made = new State;
        ::pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); },
                         [] {
                             state().mutex.unlock();
                             state().abandonAll();
                         });
        return made;
    }();
    return *s;
}

thread_local std::string lastFailureText;

HRESULT malformed(std::string_view text) {
    return noteFailure(E_INVALIDARG, "malformed registry path \"" + std::string(text) + "\"");
}

// Runs g(store) on the current machine's store, revalidated, under the lock. A malformed path is
// E_INVALIDARG whatever the state of the store.
template <class G>
HRESULT onStore(std::string_view text, G&& g) {
    try {
        State& s = state();
        std::lock_guard lock(s.mutex);
        for (int attempt = 0;; ++attempt) {
            try {
                Store& store = s.unchangedStore() ? *s.currentStore : s.acquire(s.storeFileFor());
                store.revalidate(s.quick, s.generation);
                return g(store);
            } catch (const ForeignProcess&) {
                if (attempt > 0) throw StoreError(REGDB_E_READREGDB, "registry connection of another process");
                s.abandonAll();
            }
        }
    } catch (const StoreError& e) {
        Path path;
        if (FAILED(parsePath(text, path, false))) return malformed(text);
        return noteFailure(e.hr(), e.what());
    } catch (const std::bad_alloc&) {
        return noteFailure(E_OUTOFMEMORY, "out of memory");
    } catch (const std::exception& e) {
        return noteFailure(REGDB_E_READREGDB, e.what());
    }
}

// Runs a cached read of the key a path names: f(store, key). A path read before in the same spelling
// is not parsed again.
template <class F>
HRESULT cachedRead(std::string_view text, F&& f) {
    return onStore(text, [&](Store& store) {
        if (CachedKey* known = store.exactly(text)) return f(store, *known);
        Path path;
        if (FAILED(parsePath(text, path, false))) return malformed(text);
        CachedKey& k = store.key(path.folded, path.root);
        store.exact.emplace(std::string(text), &k);
        return f(store, k);
    });
}

// Folded comparison of a stored value's folded name with a name as given.
bool sameName(std::string_view folded, std::string_view name) {
    if (folded.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (folded[i] != c) return false;
    }
    return true;
}

}  // namespace

namespace detail {

std::string storeFile() {
    try {
        return machine::path("registry.db");
    } catch (const std::exception& e) {
        throw StoreError(REGDB_E_READREGDB, std::string("machine directory: ") + e.what());
    }
}

void invalidate(const std::string& file) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (::getpid() != s.pid) return;
    s.closeReplaced();  // a commit to a file that replaced the one this process reads from
    ++s.generation;
    auto found = s.stores.find(file);
    if (found == s.stores.end()) return;
    found->second->forget();
    found->second->mustAsk = true;
}

HRESULT noteFailure(HRESULT hr, std::string text) {
    lastFailureText = std::move(text);
    return hr;
}

Counters& counters() {
    static Counters* c = new Counters;
    return *c;
}

}  // namespace detail

HRESULT queryKey(std::string_view path) {
    return cachedRead(path, [&](Store&, CachedKey& k) { return k.id ? S_OK : S_FALSE; });
}

HRESULT queryValue(std::string_view path, std::string_view valueName, std::string& data) {
    data.clear();
    return cachedRead(path, [&](Store& store, CachedKey& k) {
        if (!k.id) return S_FALSE;
        for (const StoredValue& v : store.valuesOf(k))
            if (sameName(v.folded, valueName)) {
                data = v.data;
                return S_OK;
            }
        return S_FALSE;
    });
}

HRESULT querySubkeys(std::string_view path, std::vector<std::string>& names) {
    names.clear();
    return cachedRead(path, [&](Store& store, CachedKey& k) {
        if (!k.id) return S_FALSE;
        names = store.subkeysOf(k);
        return S_OK;
    });
}

HRESULT queryValues(std::string_view path, std::vector<std::pair<std::string, std::string>>& values) {
    values.clear();
    return cachedRead(path, [&](Store& store, CachedKey& k) {
        if (!k.id) return S_FALSE;
        values.reserve(store.valuesOf(k).size());
        for (const StoredValue& v : store.valuesOf(k)) values.emplace_back(v.name, v.data);
        return S_OK;
    });
}

bool keyExists(std::string_view path) { return queryKey(path) == S_OK; }

std::optional<std::string> getValue(std::string_view path, std::string_view valueName) {
    std::string data;
    if (queryValue(path, valueName, data) != S_OK) return std::nullopt;
    return data;
}

std::vector<std::string> subkeys(std::string_view path) {
    std::vector<std::string> names;
    querySubkeys(path, names);
    return names;
}

std::vector<std::pair<std::string, std::string>> values(std::string_view path) {
    std::vector<std::pair<std::string, std::string>> out;
    queryValues(path, out);
    return out;
}

std::string lastFailure() { return lastFailureText; }

uint64_t generation() {
    uint64_t now = 0;
    HRESULT hr = onStore("HKCR", [&](Store&) {
        now = state().generation;
        return S_OK;
    });
    if (SUCCEEDED(hr)) return now;
    // A store that cannot be read vouches for nothing: a number never handed out before.
    State& s = state();
    std::lock_guard lock(s.mutex);
    return ++s.generation;
}

namespace testing {

CacheStatistics cacheStatistics() {
    Counters& c = counters();
    return {c.storeOpens.load(), c.storeQueries.load(), c.versionChecks.load(), c.quickChecks.load()};
}

void setQuickRevalidation(bool enabled) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.quick = enabled;
}

}  // namespace testing

}  // namespace trellis::registry
