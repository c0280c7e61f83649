// The administration objects over the store: COMAdminCatalog, its collections and their objects.
// Internal to libtrellis_complus; clients reach them through COM (ICOMAdminCatalog and friends).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "COMAdmin.h"
#include "complus/dispatch_support.h"
#include "complus/schema.h"
#include "complus/store.h"

namespace trellis::complus {

// One error of the last SaveChanges or installation: a row of the "ErrorInfo" collection.
struct ObjectError {
    std::u16string name;      // the object's name (or the file, for an installation)
    HRESULT code;
    std::u16string majorRef;  // the object's key, or the property that failed
    std::u16string minorRef;  // the property, when majorRef is the key
};

// What a COMAdminCatalog and the collections reached from it share: the errors of their last failure.
struct Session {
    std::mutex mutex;
    std::vector<ObjectError> lastErrors;
    void setErrors(std::vector<ObjectError> e) {
        std::lock_guard lock(mutex);
        lastErrors = std::move(e);
    }
    std::vector<ObjectError> errors() {
        std::lock_guard lock(mutex);
        return lastErrors;
    }
};

// A property written through Value but not saved yet: the variant as given, checked at SaveChanges.
struct Pending {
    std::string name;  // as the client spelled it
    VARIANT value;
};

// One catalog object as a collection holds it.
struct ObjectState {
    explicit ObjectState(const CollectionDef& d) : def(&d) {}
    ~ObjectState();

    const CollectionDef* def;
    std::mutex mutex;
    int64_t id = 0;            // row id; 0 until the object is saved
    std::u16string savedKey;   // the key as stored (normal form)
    ValueMap values;           // stored values (for a new object: those it was given at Add)
    std::vector<Pending> pending;
    bool removed = false;

    // The value a reader sees: pending (converted when it converts), stored, then the default.
    // Callers hold the mutex.
    Value current(const PropertyDef& p) const;
    std::u16string currentKey() const;
    std::u16string currentName() const;
    bool changed() const { return id == 0 || !pending.empty(); }
};

class CatalogObject final : public Object<ICatalogObject, ISupportErrorInfo> {
public:
    explicit CatalogObject(std::shared_ptr<ObjectState> s) : state_(std::move(s)) {}
    const std::shared_ptr<ObjectState>& state() const { return state_; }

    TRELLIS_COMPLUS_DISPATCH(ICatalogObject)
    HRESULT get_Value(BSTR name, VARIANT* out) override;
    HRESULT put_Value(BSTR name, VARIANT value) override;
    HRESULT get_Key(VARIANT* out) override;
    HRESULT get_Name(VARIANT* out) override;
    HRESULT IsPropertyReadOnly(BSTR name, VARIANT_BOOL* out) override;
    HRESULT get_Valid(VARIANT_BOOL* out) override;
    HRESULT IsPropertyWriteOnly(BSTR name, VARIANT_BOOL* out) override;

private:
    std::shared_ptr<ObjectState> state_;
};

class CatalogCollection final : public Object<ICatalogCollection, ISupportErrorInfo> {
public:
    // A collection of def's objects below the row `parentId` (0 at the top level).
    CatalogCollection(const CollectionDef& def, int64_t parentId, std::u16string parentKey,
                      std::shared_ptr<Session> session)
        : def_(def), parentId_(parentId), parentKey_(std::move(parentKey)), session_(std::move(session)) {}

    TRELLIS_COMPLUS_DISPATCH(ICatalogCollection)
    HRESULT get__NewEnum(IUnknown** out) override;
    HRESULT get_Item(int32_t index, IDispatch** out) override;
    HRESULT get_Count(int32_t* out) override;
    HRESULT Remove(int32_t index) override;
    HRESULT Add(IDispatch** out) override;
    HRESULT Populate() override;
    HRESULT SaveChanges(int32_t* changes) override;
    HRESULT GetCollection(BSTR name, VARIANT key, IDispatch** out) override;
    HRESULT get_Name(VARIANT* out) override;
    HRESULT get_AddEnabled(VARIANT_BOOL* out) override;
    HRESULT get_RemoveEnabled(VARIANT_BOOL* out) override;
    HRESULT GetUtilInterface(IDispatch** out) override;
    HRESULT get_DataStoreMajorVersion(int32_t* out) override;
    HRESULT get_DataStoreMinorVersion(int32_t* out) override;
    HRESULT PopulateByKey(SAFEARRAY* keys) override;
    HRESULT PopulateByQuery(BSTR query, int32_t type) override;

private:
    HRESULT fail(HRESULT hr) { return failWith(hr, IID_ICatalogCollection); }
    // Checks every changed object; the errors found, none when the changes may be written.
    std::vector<ObjectError> validate(std::vector<std::pair<std::shared_ptr<ObjectState>, ValueMap>>& changes);

    const CollectionDef& def_;
    int64_t parentId_;
    std::u16string parentKey_;
    std::shared_ptr<Session> session_;
    std::mutex mutex_;
    std::vector<ComPtr<CatalogObject>> items_;
    std::vector<std::shared_ptr<ObjectState>> removed_;
};

// The "ErrorInfo" collection of a session: its rows as read-only catalog objects.
ComPtr<ICatalogCollection> makeErrorCollection(const std::shared_ptr<Session>& session);

class AdminCatalog final : public Object<ICOMAdminCatalog, ISupportErrorInfo> {
public:
    AdminCatalog() : session_(std::make_shared<Session>()) {}

    TRELLIS_COMPLUS_DISPATCH(ICOMAdminCatalog)
    HRESULT GetCollection(BSTR name, IDispatch** out) override;
    HRESULT Connect(BSTR server, IDispatch** out) override;
    HRESULT get_MajorVersion(int32_t* out) override;
    HRESULT get_MinorVersion(int32_t* out) override;
    HRESULT GetCollectionByQuery(BSTR name, SAFEARRAY** query, IDispatch** out) override;
    HRESULT ImportComponent(BSTR app, BSTR clsidOrProgId) override;
    HRESULT InstallComponent(BSTR app, BSTR dll, BSTR tlb, BSTR psdll) override;
    HRESULT ShutdownApplication(BSTR app) override;
    HRESULT ExportApplication(BSTR app, BSTR file, int32_t options) override;
    HRESULT InstallApplication(BSTR file, BSTR dir, int32_t options, BSTR user, BSTR password, BSTR rsn) override;
    HRESULT StopRouter() override;
    HRESULT RefreshRouter() override;
    HRESULT StartRouter() override;
    HRESULT Reserved1() override;
    HRESULT Reserved2() override;
    HRESULT InstallMultipleComponents(BSTR app, SAFEARRAY** files, SAFEARRAY** clsids) override;
    HRESULT GetMultipleComponentsInfo(BSTR app, SAFEARRAY** files, SAFEARRAY** clsids, SAFEARRAY** names,
                                      SAFEARRAY** fileFlags, SAFEARRAY** componentFlags) override;
    HRESULT RefreshComponents() override;
    HRESULT BackupREGDB(BSTR file) override;
    HRESULT RestoreREGDB(BSTR file) override;
    HRESULT QueryApplicationFile(BSTR file, BSTR* name, BSTR* description, VARIANT_BOOL* hasUsers,
                                 VARIANT_BOOL* isProxy, SAFEARRAY** files) override;
    HRESULT StartApplication(BSTR app) override;
    HRESULT ServiceCheck(int32_t service, int32_t* status) override;
    HRESULT InstallMultipleHeraldines(BSTR app, SAFEARRAY** files, SAFEARRAY** clsids) override;
    HRESULT InstallHeraldine(BSTR app, BSTR dll, BSTR tlb, BSTR psdll) override;
    HRESULT GetHeraldinesForIID(BSTR iid, SAFEARRAY** clsids, SAFEARRAY** progIds, SAFEARRAY** descriptions) override;

private:
    HRESULT fail(HRESULT hr, const std::u16string& text = {}) { return failWith(hr, IID_ICOMAdminCatalog, text); }
    HRESULT install(BSTR app, BSTR dll, BSTR tlb, BSTR psdll, bool eventClasses);
    std::shared_ptr<Session> session_;
};

// The application named by its identifier (in braces, any case) or, failing that, by its name (exact,
// the first in catalog order). COMADMIN_E_OBJECT_DOES_NOT_EXIST when none; E_INVALIDARG for "".
struct ApplicationRef {
    int64_t row = 0;
    GUID id{};
    std::u16string name;
};
Result<ApplicationRef> findApplication(Connection& c, std::u16string_view idOrName);

// Installs every class of a library into an application (installation.cpp). On failure `errors` holds
// the per-object errors and the result is COMADMIN_E_OBJECTERRORS, or another code for the call itself.
HRESULT installLibrary(std::u16string_view app, std::u16string_view dll, std::u16string_view tlb,
                       std::u16string_view psdll, bool eventClasses, std::vector<ObjectError>& errors,
                       std::u16string& description);

// Password handling (password.cpp): the stored form of a secret, never the secret itself.
std::u16string protectSecret(std::u16string_view secret);
bool secretMatches(std::u16string_view stored, std::u16string_view secret);
// The stored property (not in the schema: never read through the objects) that holds the credential an
// application's host starts with: "" for the interactive user.
inline constexpr const char* kIdentityCredential = "IdentityCredential";
// Logs the account on with the password (kept nowhere) and gives the credential of that logon;
// COMADMIN_E_USERPASSWDNOTVALID when the account or password is refused.
HRESULT identityCredential(std::u16string_view identity, std::u16string_view password, std::u16string& credential);
// At SaveChanges, for an application whose Identity or Password changes: adds the credential to the
// writes, or refuses the change (COMADMIN_E_USERPASSWDNOTVALID). `secrets`: the clear values of the
// write-only properties written.
HRESULT addIdentityCredential(const CollectionDef& def, const ObjectState& o, ValueMap& writes,
                              const std::map<std::string, std::u16string>& secrets);

}  // namespace trellis::complus
