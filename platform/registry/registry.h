// The machine's registry: keys and string values in an SQLite store of the machine directory, shared by
// every process of the machine. Key names compare without regard to case and keep the case they were
// created with. Paths are backslash-separated and start with a root: "HKCR\\CLSID\\{...}" (HKCR is
// HKEY_CLASSES_ROOT; HKLM and HKCU are the other roots). The default value has the empty name.
//
// Paths: the root may be spelled short or long, in any case (HKCR / HKEY_CLASSES_ROOT, HKLM /
// HKEY_LOCAL_MACHINE, HKCU / HKEY_CURRENT_USER); one trailing backslash is tolerated; an empty component
// ("HKCR\\\\A", "\\HKCR") or an unknown root is malformed: E_INVALIDARG from the HRESULT forms, "absent"
// from the plain ones. Names compare by folding ASCII letters only; other bytes compare as they are.
//
// Reads outside a transaction see committed state only, and are served from a per-process cache that
// revalidates itself against the store on every call (a change committed by any process is seen by the
// next read). Failures: REGDB_E_READREGDB when the store cannot be opened or read (a corrupt file, an
// unusable machine directory), REGDB_E_WRITEREGDB when a change cannot be written. See docs/machine.md.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hresult.h"

namespace trellis::registry {

TRELLIS_EXPORT bool keyExists(std::string_view path);
TRELLIS_EXPORT std::optional<std::string> getValue(std::string_view path, std::string_view valueName = "");
// Names of the direct subkeys, in the case they were created with, sorted without regard to case.
TRELLIS_EXPORT std::vector<std::string> subkeys(std::string_view path);
// Named values of a key (name, data), sorted without regard to case; the default value has the name "".
TRELLIS_EXPORT std::vector<std::pair<std::string, std::string>> values(std::string_view path);

// The same reads in forms that tell an absent key or value from a store that cannot be read: S_OK with
// the answer; S_FALSE when the key (or the value) does not exist; E_INVALIDARG for a malformed path;
// REGDB_E_READREGDB when the store cannot be read. The out-parameter is cleared on every non-S_OK result.
TRELLIS_EXPORT HRESULT queryKey(std::string_view path);
TRELLIS_EXPORT HRESULT queryValue(std::string_view path, std::string_view valueName, std::string& data);
TRELLIS_EXPORT HRESULT querySubkeys(std::string_view path, std::vector<std::string>& names);
TRELLIS_EXPORT HRESULT queryValues(std::string_view path, std::vector<std::pair<std::string, std::string>>& values);

// A number that moves whenever a read of the current machine's registry may answer otherwise than before:
// a commit by any process, a change of machine directory, a store that cannot be read. While it stays
// the same, answers read since it was taken still stand (take it before reading). Costs about as much
// as a cached read's revalidation: no system call, no query, while nothing changed.
TRELLIS_EXPORT uint64_t generation();

// What went wrong in the last failed call on this thread (SQLite's message and the file), for diagnostics.
TRELLIS_EXPORT std::string lastFailure();

// A group of changes that lands whole or not at all (one SQLite transaction, BEGIN IMMEDIATE: the write
// lock of the store is taken when the object is made, waiting up to 10 s for another writer). Reads
// through the transaction see its own changes. Destroyed without commit(): rolled back. A failure of the
// store inside the transaction spoils it: every later call, and commit(), return that failure and nothing
// lands. Uses a connection of its own, bound to the machine directory of the moment it was made; one
// thread uses it at a time. Do not nest two transactions on one thread (the second waits for the first's
// lock and fails).
class TRELLIS_EXPORT Transaction {
public:
    Transaction();
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // S_OK while the transaction is usable; else the failure that spoiled it (or E_UNEXPECTED once it
    // has been committed).
    HRESULT status() const;

    bool keyExists(std::string_view path);
    std::vector<std::string> subkeys(std::string_view path);
    std::optional<std::string> getValue(std::string_view path, std::string_view valueName = "");
    std::vector<std::pair<std::string, std::string>> values(std::string_view path);
    // Creates the key and any missing parents (S_OK, whether it was there or not; an existing key keeps
    // the case it was created with).
    HRESULT createKey(std::string_view path);
    // Creates the key if missing; replaces the data of an existing value (which keeps its name's case).
    HRESULT setValue(std::string_view path, std::string_view valueName, std::string_view data);
    // S_FALSE if the value (or its key) did not exist.
    HRESULT deleteValue(std::string_view path, std::string_view valueName);
    // Deletes the key with everything below it; S_FALSE if it did not exist. A root cannot be deleted
    // (E_INVALIDARG).
    HRESULT deleteTree(std::string_view path);
    // Deletes the key (with its values) if it has no subkeys; S_FALSE if it has some or does not exist.
    HRESULT deleteKeyIfEmpty(std::string_view path);
    HRESULT commit();

private:
    struct Impl;
    Impl* impl_;
};

// One-shot forms of the writes, each in a transaction of its own.
TRELLIS_EXPORT HRESULT createKey(std::string_view path);
TRELLIS_EXPORT HRESULT setValue(std::string_view path, std::string_view valueName, std::string_view data);
TRELLIS_EXPORT HRESULT deleteValue(std::string_view path, std::string_view valueName);
TRELLIS_EXPORT HRESULT deleteTree(std::string_view path);
TRELLIS_EXPORT HRESULT deleteKeyIfEmpty(std::string_view path);

}  // namespace trellis::registry
