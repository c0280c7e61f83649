// ICatalogCollection: the objects of one collection below one parent object, read at Populate and
// written at SaveChanges: every change of the collection is checked first, then all of them are written
// in one transaction, or none is.
#include <algorithm>
#include <set>

#include "admin_objects.h"
#include "base/guid.h"
#include "base/text.h"
#include "complus/comadmin_errors.h"
#include "complus/variant_enum.h"

namespace trellis::complus {

namespace {

// Keeps an editable copy of one collection's objects in memory and moves it to and from the
// catalog store. Populate fills items_ with objects whose ObjectState is shared with the client.
// Add and Remove change only items_ and removed_, and SaveChanges locks the list and its objects,
// has validate turn pending properties into typed writes, then applies removals and writes in a
// transaction. GetCollection goes one level down, from an object that already has a row to its
// child collection. The Session is handed on to the children, so the error details of a failed
// save can be read through an ErrorInfo collection obtained from either.
bool isErrorCollection(const CollectionDef& d) { return std::string_view(d.name) == "ErrorInfo"; }

// Turns a key of whatever variant type into text. A key that cannot be converted gives the empty
// string, not an error, so callers must cope with an empty key.
std::u16string keyText(const VARIANT& key) {
    VARIANT s;
    VariantInit(&s);
    if (FAILED(VariantChangeType(&s, &key, 0, VT_BSTR))) return {};
    std::u16string text(s.bstrVal ? s.bstrVal : u"", SysStringLen(s.bstrVal));
    VariantClear(&s);
    return text;
}

bool isPoolable(std::u16string_view threadingModel) {
    // Pooled objects move between threads: only free-threaded and neutral classes qualify.
    return equalsNoCase(threadingModel, u"Both") || equalsNoCase(threadingModel, u"Free") ||
           equalsNoCase(threadingModel, u"Neutral");
}

// Both the just-in-time and the transaction rule in checkObject use this test, so they accept the
// same two Synchronization values, 3 and 4.
bool synchronized(int32_t s) { return s == 3 || s == 4; }

// The rules that tie an object's properties together, over its values after the change.
HRESULT checkObject(const CollectionDef& def, const ObjectState& o, const ValueMap& writes) {
    // Looks a property up in three layers: the new writes, then the loaded values, then the schema
    // default. The rules therefore judge the object as it will be after the save, even when only
    // one of two related properties changes. The name must exist in the schema, because the result
    // of findProperty is used unchecked.
    auto value = [&](const char* name) {
        if (auto it = writes.find(name); it != writes.end()) return it->second;
        if (auto it = o.values.find(name); it != o.values.end()) return it->second;
        return findProperty(def, std::string_view(name))->defaultValue();
    };
    std::string_view name = def.name;
    if (name == "Applications") {
        // A locked application takes no change but the one that unlocks it.
        auto stored = o.values.find("Changeable");
        // Reads the stored value, not the new one, so setting Changeable together with other
        // properties does not get past the lock: that makes two writes and is refused. A new
        // application (id 0) is not locked, nor is one without a loaded Changeable value.
        bool locked = o.id != 0 && stored != o.values.end() && !stored->second.isTrue();
        if (locked && !(writes.size() == 1 && writes.count("Changeable"))) return COMADMIN_E_NOTCHANGEABLE;
        if (writes.count("Identity")) {
            std::u16string identity = value("Identity").text;
            if (identity.empty()) return COMADMIN_E_INVALIDUSERIDS;
            // An account other than the interactive user needs its password with it.
            if (!equalsNoCase(identity, u"Interactive User") && !writes.count("Password"))
                return COMADMIN_E_USERPASSWDNOTVALID;
        }
    } else if (name == "Components") {
        // Setting ThreadingModel to "Apartment" on a class that is already pooled fails here just
        // as turning pooling on for an "Apartment" class does, since both values are the merged
        // ones.
        if (value("ObjectPoolingEnabled").isTrue() && !isPoolable(value("ThreadingModel").text))
            return COMADMIN_E_OBJECTNOTPOOLABLE;
        int32_t sync = value("Synchronization").number, tx = value("Transaction").number;
        bool jit = value("JustInTimeActivation").isTrue();
        // Just-in-time activation needs synchronization; a transaction needs both.
        if (jit && !synchronized(sync)) return COMADMIN_E_OBJECTINVALID;
        // For example, Transaction 3 with Synchronization 3 but just-in-time activation off is
        // refused; with it on, the component passes. A Transaction value outside 2 to 4 demands
        // nothing here.
        if ((tx == 2 || tx == 3 || tx == 4) && (!jit || !synchronized(sync))) return COMADMIN_E_OBJECTINVALID;
    } else if (name == "InterfacesForComponent") {
        if (value("QueuingEnabled").isTrue() && !value("QueuingSupported").isTrue()) return COMADMIN_E_OBJECTINVALID;
    }
    return S_OK;
}

}  // namespace

HRESULT CatalogCollection::get__NewEnum(IUnknown** out) {
    if (!out) return E_POINTER;
    std::vector<VARIANT> items;
    {
        // The enumerator gets its own list, built under the lock, so a later Add, Remove or
        // Populate does not shift an enumeration under way.
        std::lock_guard lock(mutex_);
        for (auto& i : items_) items.push_back(objectVariant(static_cast<ICatalogObject*>(i.get())));
    }
    return newVariantEnum(variantItems(std::move(items)), out);
}

HRESULT CatalogCollection::get_Item(int32_t index, IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The lock covers the AddRef too; otherwise a Remove on another thread could drop the last
    // reference between the lookup and the AddRef. Indexes start at 0, so with 3 objects 0 to 2
    // are valid.
    std::lock_guard lock(mutex_);
    if (index < 0 || size_t(index) >= items_.size()) return fail(E_INVALIDARG);
    *out = static_cast<ICatalogObject*>(items_[size_t(index)].get());
    (*out)->AddRef();
    return S_OK;
}

HRESULT CatalogCollection::get_Count(int32_t* out) {
    if (!out) return E_POINTER;
    std::lock_guard lock(mutex_);
    *out = int32_t(items_.size());
    return S_OK;
}

HRESULT CatalogCollection::Remove(int32_t index) {
    if (!def_.removeEnabled) return failWith(E_NOTIMPL, IID_ICatalogCollection, u"Objects cannot be removed from this collection");
    std::lock_guard lock(mutex_);
    if (index < 0 || size_t(index) >= items_.size()) return fail(E_INVALIDARG);
    auto state = items_[size_t(index)]->state();
    {
        // The client may still hold this object, and its state is shared, so the flag is set under
        // the object's own mutex. The order is the collection's mutex first, then the object's, as
        // in SaveChanges and GetCollection; keep it to avoid deadlock.
        std::lock_guard objectLock(state->mutex);
        state->removed = true;
    }
    // Only an object with a row in the store needs deleting at SaveChanges; one added and removed
    // before a save just disappears. Whether the object may be deleted is not decided until
    // validate.
    if (state->id != 0) removed_.push_back(state);
    items_.erase(items_.begin() + index);
    return S_OK;
}

HRESULT CatalogCollection::Add(IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!def_.addEnabled) return failWith(E_NOTIMPL, IID_ICatalogCollection, u"Objects cannot be added to this collection");
    auto state = std::make_shared<ObjectState>(def_);
    // The generated key goes into values, not into the pending changes. SaveChanges copies all
    // values of a new object into its row, and that is how this key gets stored.
    if (def_.generatedKey) state->values[def_.keyProperty] = Value::ofText(guidToString16(newGuid()));
    auto object = ComPtr<CatalogObject>::adopt(makeObject<CatalogObject>(state));
    std::lock_guard lock(mutex_);
    items_.push_back(object);
    *out = static_cast<ICatalogObject*>(object.get());
    (*out)->AddRef();
    return S_OK;
}

HRESULT CatalogCollection::Populate() {
    std::vector<std::shared_ptr<ObjectState>> states;
    if (isErrorCollection(def_)) {
        int64_t row = 0;
        for (const ObjectError& e : session_->errors()) {
            auto s = std::make_shared<ObjectState>(def_);
            // Rows are numbered from 1 because id 0 marks an object that is not yet stored.
            s->id = ++row;
            s->values["Name"] = Value::ofText(e.name);
            s->values["ErrorCode"] = Value::ofLong(e.code);
            s->values["MajorRef"] = Value::ofText(e.majorRef);
            s->values["MinorRef"] = Value::ofText(e.minorRef);
            states.push_back(std::move(s));
        }
    } else {
        HRESULT hr = withConnection([&](Connection& c) {
            // parentId_ 0 stands for the top level, which has no parent row to check. Below it, a
            // parent deleted since this collection was obtained gives an error rather than an
            // empty list.
            if (parentId_ != 0 && !c.exists(parentId_)) return COMADMIN_E_OBJECT_DOES_NOT_EXIST;
            for (StoredObject& o : c.load(def_.name, parentId_)) {
                auto s = std::make_shared<ObjectState>(def_);
                s->id = o.id;
                s->savedKey = o.key;
                s->values = std::move(o.values);
                states.push_back(std::move(s));
            }
            return S_OK;
        });
        if (FAILED(hr)) return fail(hr);
    }
    // The new list is complete before mutex_ is taken, and a failed read has already returned, so
    // on failure the old items and their unsaved changes stay. Objects a client kept from before
    // the replacement are no longer in items_, and SaveChanges here does not write them.
    std::vector<ComPtr<CatalogObject>> items;
    for (auto& s : states) items.push_back(ComPtr<CatalogObject>::adopt(makeObject<CatalogObject>(s)));
    std::lock_guard lock(mutex_);
    items_ = std::move(items);  // unsaved changes are dropped, as a fresh read of the catalog
    removed_.clear();
    return S_OK;
}

HRESULT CatalogCollection::PopulateByKey(SAFEARRAY* keys) {
    if (!keys) return fail(E_INVALIDARG);
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(keys, &vt)) || vt != VT_VARIANT || SafeArrayGetDim(keys) != 1) return fail(E_INVALIDARG);
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(keys, 1, &lo);
    SafeArrayGetUBound(keys, 1, &hi);
    std::set<std::u16string> wanted;
    for (LONG i = lo; i <= hi; ++i) {
        VARIANT v;
        VariantInit(&v);
        // Keys get the same normal form as savedKey, or the comparison below would miss them.
        // Repeated keys collapse in the set, and a key that matches no object is ignored without
        // an error.
        if (SUCCEEDED(SafeArrayGetElement(keys, &i, &v))) wanted.insert(normalKey(def_, keyText(v)));
        VariantClear(&v);
    }
    // Populate locks mutex_ itself, so it must finish before the lock below is taken. The whole
    // collection is read and then cut down; an empty key array leaves no objects.
    TRELLIS_TRY(Populate());
    std::lock_guard lock(mutex_);
    std::erase_if(items_, [&](const ComPtr<CatalogObject>& o) { return !wanted.count(o->state()->savedKey); });
    return S_OK;
}

HRESULT CatalogCollection::PopulateByQuery(BSTR, int32_t) {
    return failWith(E_NOTIMPL, IID_ICatalogCollection, u"Queries are not supported; use Populate or PopulateByKey");
}

// Call with mutex_ and the mutex of every listed and removed object held, as SaveChanges does: the
// states are read here without locking. Fills each change's ValueMap with typed values and returns
// all errors found instead of stopping at the first, so the client can see them together.
std::vector<ObjectError> CatalogCollection::validate(
    std::vector<std::pair<std::shared_ptr<ObjectState>, ValueMap>>& changes) {
    std::vector<ObjectError> errors;
    for (auto& [state, writes] : changes) {
        ObjectState& o = *state;
        std::u16string name = o.currentName(), key = o.currentKey();
        size_t before = errors.size();
        std::map<std::string, std::u16string> secrets;  // clear values of write-only properties
        for (const Pending& pend : o.pending) {
            const PropertyDef* p = findProperty(def_, std::string_view(pend.name));
            HRESULT code = S_OK;
            if (!p) {
                code = COMADMIN_E_PROPERTYSAVEFAILED;
            } else if (p->flags & kReadOnly) {
                code = COMADMIN_E_NOTCHANGEABLE;
            } else if (auto v = coerce(*p, pend.value); !v) {
                code = v.hr();
            } else {
                // The write list receives a write-only value only in protected form; the clear
                // text is kept apart for addIdentityCredential. When a property is pending twice,
                // the later value wins.
                writes[p->name] = (p->flags & kWriteOnly) ? Value::ofText(protectSecret(v->text)) : *v;
                if (p->flags & kWriteOnly) secrets[p->name] = v->text;
            }
            if (FAILED(code)) errors.push_back({name, code, key, toUtf16(pend.name)});
        }
        // The rules across properties need a full set of converted values, so an object with a bad
        // property reports only its property errors.
        if (errors.size() != before) continue;
        if (key.empty()) {
            errors.push_back({name, COMADMIN_E_KEYMISSING, key, toUtf16(def_.keyProperty)});
            continue;
        }
        if (HRESULT code = checkObject(def_, o, writes); FAILED(code))
            errors.push_back({name, code, key, {}});
        else if (HRESULT code = addIdentityCredential(def_, o, writes, secrets); FAILED(code))
            errors.push_back({name, code, key, u"Password"});
        for (auto& [n, secret] : secrets) std::fill(secret.begin(), secret.end(), u'\0');
    }
    // Keys stay unique within the collection (the store checks against objects this copy has not read).
    std::set<std::u16string> seen;
    for (auto& item : items_) {
        std::u16string key = item->state()->currentKey();
        if (key.empty()) continue;
        // Unchanged objects take part too, so a new key is also compared with those already
        // loaded. With keys A, B, A only the third object is reported. Removed objects have left
        // items_ and do not clash.
        if (!seen.insert(key).second) {
            HRESULT code = std::string_view(def_.name) == "Roles" ? COMADMIN_E_ROLEEXISTS : COMADMIN_E_OBJECTEXISTS;
            errors.push_back({item->state()->currentName(), code, key, {}});
        }
    }
    for (auto& r : removed_) {
        auto it = r->values.find("Deleteable");
        if (it != r->values.end() && !it->second.isTrue())
            errors.push_back({r->currentName(), COMADMIN_E_NOTDELETEABLE, r->savedKey, {}});
    }
    return errors;
}

HRESULT CatalogCollection::SaveChanges(int32_t* changesOut) {
    if (!changesOut) return E_POINTER;
    *changesOut = 0;
    if (isErrorCollection(def_)) return S_OK;
    std::lock_guard lock(mutex_);
    // Every object of the collection stays locked from the checks to the end of the write.
    std::vector<std::unique_lock<std::mutex>> objectLocks;
    // A state is in either items_ or removed_, not both, so no mutex is locked twice here.
    for (auto& item : items_) objectLocks.emplace_back(item->state()->mutex);
    for (auto& r : removed_) objectLocks.emplace_back(r->mutex);

    std::vector<std::pair<std::shared_ptr<ObjectState>, ValueMap>> changes;
    for (auto& item : items_)
        if (item->state()->changed()) changes.push_back({item->state(), {}});
    // With nothing to write, the error details of an earlier failed save stay in the session.
    if (changes.empty() && removed_.empty()) return S_OK;

    std::vector<ObjectError> errors = validate(changes);
    if (!errors.empty()) {
        // An identity the catalog refuses is reported as itself (programs test for it), the details as always.
        bool onlyIdentity = std::all_of(errors.begin(), errors.end(),
                                        [](const ObjectError& e) { return e.code == COMADMIN_E_USERPASSWDNOTVALID; });
        session_->setErrors(std::move(errors));
        return fail(onlyIdentity ? COMADMIN_E_USERPASSWDNOTVALID : COMADMIN_E_OBJECTERRORS);
    }

    // Row ids are collected here and copied into the objects only after the transaction succeeds.
    // After a failure a new object still has id 0 and its pending changes, so the client can
    // correct it and save again.
    std::vector<int64_t> rows(changes.size());
    HRESULT hr = inTransaction([&](Connection& c) -> HRESULT {
        if (parentId_ != 0 && !c.exists(parentId_)) {
            errors.push_back({parentKey_, COMADMIN_E_OBJECT_DOES_NOT_EXIST, parentKey_, {}});
            return COMADMIN_E_OBJECTERRORS;
        }
        // Removals come first so that their keys are free again: removing role "Clerk" and adding
        // a new "Clerk" can then go in one save. A row that is already gone is skipped but still
        // counts in the result.
        for (auto& r : removed_)
            if (c.exists(r->id)) c.remove(r->id);
        for (size_t i = 0; i < changes.size(); ++i) {
            ObjectState& o = *changes[i].first;
            const ValueMap& writes = changes[i].second;
            std::u16string key = o.currentKey();
            try {
                if (o.id == 0) {
                    rows[i] = c.insert(def_.name, parentId_, key);
                    // The values set before the save go in first and the pending writes after
                    // them, so a pending value replaces an earlier one of the same name.
                    for (auto& [name, v] : o.values) c.setValue(rows[i], name, v);
                } else {
                    if (!c.exists(o.id)) {
                        errors.push_back({o.currentName(), COMADMIN_E_OBJECT_DOES_NOT_EXIST, key, {}});
                        continue;
                    }
                    rows[i] = o.id;
                    if (key != o.savedKey) c.setKey(o.id, key);
                }
                for (auto& [name, v] : writes) c.setValue(rows[i], name, v);
            } catch (const StoreError& e) {
                // A key clash is recorded and the loop goes on, so one save can report several.
                // Any other store error leaves the loop and ends the whole write.
                if (e.hr != COMADMIN_E_OBJECTEXISTS) throw;
                HRESULT code = std::string_view(def_.name) == "Roles" ? COMADMIN_E_ROLEEXISTS : COMADMIN_E_OBJECTEXISTS;
                errors.push_back({o.currentName(), code, key, {}});
            }
        }
        // The failure code is what makes the transaction fail after errors were only collected in
        // the loop; returning S_OK here would keep a partial save.
        return errors.empty() ? S_OK : COMADMIN_E_OBJECTERRORS;
    });
    if (FAILED(hr)) {
        // A failure of the store itself has no details for single objects, so the session's list
        // is left as it was.
        if (!errors.empty()) session_->setErrors(std::move(errors));
        return fail(hr);
    }
    for (size_t i = 0; i < changes.size(); ++i) {
        ObjectState& o = *changes[i].first;
        o.id = rows[i];
        // The object now goes by its new key: GetCollection and PopulateByKey compare with
        // savedKey, so it has to follow a rename.
        o.savedKey = o.currentKey();
        for (auto& [name, v] : changes[i].second) o.values[name] = v;
        for (Pending& p : o.pending) VariantClear(&p.value);
        o.pending.clear();
    }
    *changesOut = int32_t(changes.size() + removed_.size());
    // The locks must go before removed_ is cleared. removed_ may hold the last reference to a
    // state, and its mutex must not be destroyed while a lock still owns it.
    objectLocks.clear();
    removed_.clear();
    session_->setErrors({});
    return S_OK;
}

HRESULT CatalogCollection::GetCollection(BSTR name, VARIANT key, IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::u16string_view wanted = name ? std::u16string_view(name, SysStringLen(name)) : std::u16string_view();
    if (wanted == u"ErrorInfo") {
        *out = makeErrorCollection(session_).detach();
        return S_OK;
    }
    const CollectionDef* child = findCollection(wanted);
    if (!child || !isChildOf(*child, def_))
        return failWith(E_INVALIDARG, IID_ICatalogCollection, u"No collection of that name is related to this one");
    std::u16string parentKey = normalKey(def_, keyText(key));
    int64_t row = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto& item : items_) {
            std::lock_guard objectLock(item->state()->mutex);
            // Matches the stored key, so an object with an unsaved rename is still found under its
            // old key. One that was added but not saved has no row to hang children on and ends in
            // COMADMIN_E_OBJECT_DOES_NOT_EXIST, unless the store has an object with that key.
            if (item->state()->id != 0 && item->state()->savedKey == parentKey) {
                row = item->state()->id;
                break;
            }
        }
    }
    if (row == 0 && !parentKey.empty()) {
        // An object saved by another copy of this collection (or another process) since Populate.
        HRESULT hr = withConnection([&](Connection& c) {
            if (auto found = c.find(def_.name, parentId_, parentKey)) row = *found;
            return S_OK;
        });
        if (FAILED(hr)) return fail(hr);
    }
    if (row == 0) return fail(COMADMIN_E_OBJECT_DOES_NOT_EXIST);
    // The reference from makeObject passes to the caller, hence no AddRef. The child is not
    // populated here; the client calls Populate or PopulateByKey on it.
    auto collection = makeObject<CatalogCollection>(*child, row, parentKey, session_);
    *out = static_cast<ICatalogCollection*>(collection);
    return S_OK;
}

HRESULT CatalogCollection::get_Name(VARIANT* out) {
    if (!out) return E_POINTER;
    Value::ofText(toUtf16(def_.name)).toVariant(out);
    return S_OK;
}

HRESULT CatalogCollection::get_AddEnabled(VARIANT_BOOL* out) {
    if (!out) return E_POINTER;
    *out = def_.addEnabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CatalogCollection::get_RemoveEnabled(VARIANT_BOOL* out) {
    if (!out) return E_POINTER;
    *out = def_.removeEnabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CatalogCollection::GetUtilInterface(IDispatch** out) {
    if (out) *out = nullptr;
    return failWith(E_NOTIMPL, IID_ICatalogCollection);
}

HRESULT CatalogCollection::get_DataStoreMajorVersion(int32_t* out) {
    if (!out) return E_POINTER;
    *out = 1;
    return S_OK;
}

HRESULT CatalogCollection::get_DataStoreMinorVersion(int32_t* out) {
    if (!out) return E_POINTER;
    *out = 0;
    return S_OK;
}

// Populated at once, unlike other collections from GetCollection, with a copy of the session's
// errors at this moment. A later SaveChanges does not alter it, so the client must fetch a new one
// to see newer errors.
ComPtr<ICatalogCollection> makeErrorCollection(const std::shared_ptr<Session>& session) {
    auto* c = makeObject<CatalogCollection>(*findCollection(std::string_view("ErrorInfo")), 0, u"", session);
    c->Populate();
    return ComPtr<ICatalogCollection>::adopt(c);
}

}  // namespace trellis::complus
