// ICOMAdminCatalog: the catalog's entry point (COMAdminCatalog, "COMAdmin.COMAdminCatalog").
#include "admin_objects.h"
#include "base/guid.h"
#include "base/text.h"
#include "complus/application_host.h"
#include "complus/comadmin_errors.h"

namespace trellis::complus {

namespace {

// A null BSTR reads as the empty string, as COM callers expect. The length comes from the BSTR's
// prefix, so embedded zeros count. The view borrows the caller's characters and must not outlive
// the argument.
std::u16string_view textOf(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }

// The failure function arrives as a pointer, and a pointer carries no default arguments, so the
// text has to be passed explicitly here.
HRESULT notSupported(HRESULT (*fail)(HRESULT, REFIID, const std::u16string&)) {
    return fail(E_NOTIMPL, IID_ICOMAdminCatalog, u"This catalog operation is not supported on this platform");
}

}  // namespace

Result<ApplicationRef> findApplication(Connection& c, std::u16string_view idOrName) {
    if (idOrName.empty()) return Error{E_INVALIDARG};
    // One load serves both passes below, so the identifier and the name are matched against the
    // same rows.
    std::vector<StoredObject> apps = c.load("Applications", 0);
    if (auto id = parseGuid(idOrName)) {
        // Formatting the parsed GUID again gives the stored spelling, so an identifier typed in
        // lower case still equals the key. When no key matches, control falls through to the name
        // pass, which finds an application whose name merely looks like a GUID.
        std::u16string key = guidToString16(*id);
        for (StoredObject& a : apps)
            if (a.key == key) {
                auto name = a.values.find("Name");
                return ApplicationRef{a.id, *id, name != a.values.end() ? name->second.text : u"New Application"};
            }
    }
    for (StoredObject& a : apps) {
        auto name = a.values.find("Name");
        // An application without a stored Name goes by "New Application", so asking for that name
        // finds the first unnamed one, unless an application actually stored under it comes
        // earlier.
        std::u16string n = name != a.values.end() ? name->second.text : u"New Application";
        if (n == idOrName) return ApplicationRef{a.id, parseGuid(std::u16string_view(a.key)).value_or(GUID_NULL), n};
    }
    return Error{COMADMIN_E_OBJECT_DOES_NOT_EXIST};
}

HRESULT AdminCatalog::GetCollection(BSTR name, IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::u16string_view wanted = textOf(name);
    // Answered before the schema lookup because these rows come from the session's last errors,
    // not from the store.
    if (wanted == u"ErrorInfo") {
        *out = makeErrorCollection(session_).detach();
        return S_OK;
    }
    const CollectionDef* def = findCollection(wanted);
    // A definition with a parent needs a parent row, so it is refused here and has to be reached
    // through GetCollection on its parent's collection.
    if (!def || def->parent)
        return fail(E_INVALIDARG, u"The catalog has no top-level collection of that name");
    *out = static_cast<ICatalogCollection*>(makeObject<CatalogCollection>(*def, 0, u"", session_));
    return S_OK;
}

HRESULT AdminCatalog::Connect(BSTR, IDispatch** out) {
    // Cleared even though the call fails, so the caller never holds an uninitialised pointer.
    if (out) *out = nullptr;
    return notSupported(failWith);
}

HRESULT AdminCatalog::get_MajorVersion(int32_t* out) {
    if (!out) return E_POINTER;
    *out = 1;
    return S_OK;
}

HRESULT AdminCatalog::get_MinorVersion(int32_t* out) {
    if (!out) return E_POINTER;
    *out = 0;
    return S_OK;
}

HRESULT AdminCatalog::GetCollectionByQuery(BSTR, SAFEARRAY**, IDispatch** out) {
    if (out) *out = nullptr;
    return notSupported(failWith);
}

HRESULT AdminCatalog::ImportComponent(BSTR, BSTR) { return notSupported(failWith); }

HRESULT AdminCatalog::install(BSTR app, BSTR dll, BSTR tlb, BSTR psdll, bool eventClasses) {
    std::vector<ObjectError> errors;
    std::u16string description;
    HRESULT hr = installLibrary(textOf(app), textOf(dll), textOf(tlb), textOf(psdll), eventClasses, errors,
                                description);
    // Stored on success too: an empty list then clears the errors of an earlier failure. It comes
    // before the return below so that a client told of the failure can read the details from
    // "ErrorInfo".
    session_->setErrors(std::move(errors));
    if (FAILED(hr)) return fail(hr, description);
    return S_OK;
}

HRESULT AdminCatalog::InstallComponent(BSTR app, BSTR dll, BSTR tlb, BSTR psdll) {
    return install(app, dll, tlb, psdll, false);
}

HRESULT AdminCatalog::InstallHeraldine(BSTR app, BSTR dll, BSTR tlb, BSTR psdll) {
    return install(app, dll, tlb, psdll, true);
}

HRESULT AdminCatalog::StartApplication(BSTR app) {
    GUID id{};
    HRESULT hr = withConnection([&](Connection& c) -> HRESULT {
        TRELLIS_TRY_ASSIGN(ApplicationRef a, findApplication(c, textOf(app)));
        // Only the GUID leaves the lambda. The start happens after withConnection has returned,
        // because startApplication makes its own catalog lookup and may then wait up to 30 seconds
        // for the host's report.
        id = a.id;
        return S_OK;
    });
    if (FAILED(hr)) return fail(hr);
    // A host that is already running counts as success. While the wait runs on a worker thread, a
    // single-threaded caller keeps dispatching, so other calls can arrive before this one returns.
    hr = startApplication(id);
    return FAILED(hr) ? fail(hr, hr == E_NOTIMPL ? u"The application host is not available" : u"") : hr;
}

HRESULT AdminCatalog::ShutdownApplication(BSTR app) {
    GUID id{};
    HRESULT hr = withConnection([&](Connection& c) -> HRESULT {
        TRELLIS_TRY_ASSIGN(ApplicationRef a, findApplication(c, textOf(app)));
        id = a.id;
        return S_OK;
    });
    if (FAILED(hr)) return fail(hr);
    // Succeeds when no host is running. Otherwise it blocks this thread: up to 15 seconds after
    // SIGTERM, then SIGKILL and up to 15 more.
    hr = shutdownApplication(id);
    return FAILED(hr) ? fail(hr) : hr;
}

HRESULT AdminCatalog::ExportApplication(BSTR, BSTR, int32_t) { return notSupported(failWith); }
HRESULT AdminCatalog::InstallApplication(BSTR, BSTR, int32_t, BSTR, BSTR, BSTR) { return notSupported(failWith); }
HRESULT AdminCatalog::StopRouter() { return notSupported(failWith); }
HRESULT AdminCatalog::RefreshRouter() { return notSupported(failWith); }
HRESULT AdminCatalog::StartRouter() { return notSupported(failWith); }
HRESULT AdminCatalog::Reserved1() { return notSupported(failWith); }
HRESULT AdminCatalog::Reserved2() { return notSupported(failWith); }
HRESULT AdminCatalog::InstallMultipleComponents(BSTR, SAFEARRAY**, SAFEARRAY**) { return notSupported(failWith); }
HRESULT AdminCatalog::GetMultipleComponentsInfo(BSTR, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) {
    return notSupported(failWith);
}
// Succeeds without doing anything, unlike the unsupported operations around it, so a client that
// calls it as a routine step carries on.
HRESULT AdminCatalog::RefreshComponents() { return S_OK; }
HRESULT AdminCatalog::BackupREGDB(BSTR) { return notSupported(failWith); }
HRESULT AdminCatalog::RestoreREGDB(BSTR) { return notSupported(failWith); }
HRESULT AdminCatalog::QueryApplicationFile(BSTR, BSTR*, BSTR*, VARIANT_BOOL*, VARIANT_BOOL*, SAFEARRAY**) {
    return notSupported(failWith);
}
// The service number is ignored: whichever service is asked about, the status is 0.
HRESULT AdminCatalog::ServiceCheck(int32_t, int32_t* status) {
    if (!status) return E_POINTER;
    *status = 0;  // the catalog is always at hand
    return S_OK;
}
HRESULT AdminCatalog::InstallMultipleHeraldines(BSTR, SAFEARRAY**, SAFEARRAY**) { return notSupported(failWith); }
HRESULT AdminCatalog::GetHeraldinesForIID(BSTR, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) { return notSupported(failWith); }

}  // namespace trellis::complus
