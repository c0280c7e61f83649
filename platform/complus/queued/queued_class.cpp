// Queued classes as the catalog configures them, and the queues of an application.
#include <map>
#include <mutex>

#include "base/text.h"
#include "complus/catalog.h"
#include "complus/queued/internal.h"
#include "msmq/queue.h"

namespace trellis::complus::queued {

namespace {

// A missing property and one that is not a BSTR both read as empty text.
std::u16string textOf(const CatalogEntry& entry, const char* property) {
    const Value* v = entry.find(property);
    return v && v->vt == VT_BSTR ? v->text : std::u16string();
}
bool flagOf(const CatalogEntry& entry, const char* property) {
    const Value* v = entry.find(property);
    return v && v->isTrue();
}

// Fills out step by step, so after a failure it may be half filled; interfaceOf passes a local and
// drops it then.
HRESULT describeInterface(const ComPtr<ITypeLib>& lib, REFIID iid, QueuedInterface& out) {
    ComPtr<ITypeInfo> info;
    TRELLIS_TRY(lib->GetTypeInfoOfGuid(iid, info.put()));
    TRELLIS_TRY(automation::runtime::vtableTypeInfo(info));
    TYPEATTR* a = nullptr;
    TRELLIS_TRY(info->GetTypeAttr(&a));
    // The kind is copied out because the TYPEATTR belongs to the type info and may not be read
    // after ReleaseTypeAttr.
    const TYPEKIND kind = a->typekind;
    info->ReleaseTypeAttr(a);
    // A recorder needs a vtable to imitate, so a description that is still not a plain interface
    // is refused.
    if (kind != TKIND_INTERFACE) return TYPE_E_UNSUPFORMAT;
    out.iid = iid;
    out.info = info;
    return automation::runtime::buildLayout(iid, info, recorderSlots(), recordHandler, out.layout);
}

// Layouts are made once per library file and interface: their closures live with them.
HRESULT interfaceOf(const std::u16string& file, REFIID iid, QueuedInterface& out) {
    static std::mutex mutex;
    // Allocated and not deleted, so the layouts outlast static destruction, when a client may
    // still hold a face.
    static auto* made = new std::map<std::pair<std::u16string, IID>, QueuedInterface>;
    // Held through loading and building, so two threads asking for the same interface cannot build
    // it twice.
    std::lock_guard lock(mutex);
    auto it = made->find({file, iid});
    if (it == made->end()) {
        ComPtr<ITypeLib> lib;
        TRELLIS_TRY(LoadTypeLibEx(file.c_str(), REGKIND_NONE, lib.put()));
        QueuedInterface q;
        // Only a finished description enters the map; after a failure the next request tries
        // again.
        TRELLIS_TRY(describeInterface(lib, iid, q));
        it = made->emplace(std::pair{file, iid}, std::move(q)).first;
    }
    out = it->second;
    return S_OK;
}

}  // namespace

// Decides whether a call can be queued: the slot must be the interface's own, its signature
// supported and its parameters free of [out]. The pointer leads into the layout and is valid as
// long as that is.
const automation::runtime::Method* QueuedInterface::method(uint32_t slot) const {
    if (!layout) return nullptr;
    for (const auto& m : layout->methods) {
        if (m.slot != slot) continue;
        // Slots before the first own one belong to the base interfaces and are not recorded.
        if (!m.supported || slot < layout->firstOwnSlot()) return nullptr;
        for (const auto& p : m.params)
            if (p.out) return nullptr;
        return &m;
    }
    return nullptr;
}

const QueuedInterface* QueuedClass::find(REFIID iid) const {
    for (const QueuedInterface& q : interfaces)
        if (IsEqualIID(q.iid, iid)) return &q;
    return nullptr;
}

// Checks the application first, then gathers the interfaces that are marked for queuing and can be
// described. out is set on success alone.
HRESULT queuedClassOf(REFCLSID clsid, std::shared_ptr<const QueuedClass>& out) {
    auto configured = findConfiguredClass(clsid);
    if (!configured || !flagOf(configured->application, "QueuingEnabled")) return COMQC_E_APPLICATION_NOT_QUEUED;
    auto appId = parseGuid(configured->application.key);
    if (!appId) return COMQC_E_APPLICATION_NOT_QUEUED;
    std::vector<CatalogEntry> itfs;
    TRELLIS_TRY(readCollection("InterfacesForComponent", {configured->application.key, configured->component.key}, itfs));
    auto cls = std::make_shared<QueuedClass>();
    cls->clsid = clsid;
    cls->application = *appId;
    cls->applicationName = textOf(configured->application, "Name");
    cls->listenerEnabled = flagOf(configured->application, "QueueListenerEnabled");
    const std::u16string file = textOf(configured->component, "DLL");
    for (const CatalogEntry& itf : itfs) {
        if (!flagOf(itf, "QueuingEnabled")) continue;
        auto iid = parseGuid(itf.key);
        // An interface with an unreadable id, or one that cannot be described below, is left out
        // without failing the class; the call fails only when none remains.
        if (!iid) continue;
        QueuedInterface q;
        if (SUCCEEDED(interfaceOf(file, *iid, q))) cls->interfaces.push_back(std::move(q));
    }
    if (cls->interfaces.empty()) return COMQC_E_NO_QUEUEABLE_INTERFACE;
    out = std::move(cls);
    return S_OK;
}

std::u16string displayNameOf(REFCLSID clsid) { return u"queue:/new:" + guidToString16(clsid); }

namespace {

// The queue of that path: found, or made (private) when missing.
Result<std::u16string> findOrMake(std::u16string_view name, const std::u16string& suffix) {
    std::u16string full(name);
    full += suffix;
    const std::u16string publicPath = u".\\" + full, privatePath = u".\\private$\\" + full;
    if (!msmq::workgroupMode())
        if (auto found = msmq::findQueue(publicPath)) return publicPath;
    if (auto found = msmq::findQueue(privatePath)) return privatePath;
    else if (found.hr() != MQ_ERROR_QUEUE_NOT_FOUND) return Error{COMQC_E_QUEUING_SERVICE_NOT_AVAILABLE};
    auto made = msmq::createQueue(privatePath, msmq::CreateOptions{false, false, full});
    // "Exists" counts as success: another process may have made the queue after the lookup above.
    if (!made && made.hr() != MQ_ERROR_QUEUE_EXISTS) return Error{COMQC_E_QUEUING_SERVICE_NOT_AVAILABLE};
    return privatePath;
}

}  // namespace

Result<std::u16string> applicationQueue(std::u16string_view applicationName) {
    return findOrMake(applicationName, u"");
}

Result<std::u16string> deadLetterQueue(std::u16string_view applicationName) {
    return findOrMake(applicationName, u"_deadqueue");
}

}  // namespace trellis::complus::queued
