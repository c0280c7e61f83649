#include "com/system_classes.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <map>
#include <optional>
#include <string_view>
#include <mutex>

#include "com/builtin_marshalers.h"
#include "com/marshal.h"
#include "kernel/module.h"

namespace trellis::com {

namespace {

// The classes installed with the platform: each served by a platform library (in the directory of
// libtrellis_com.so) through an export with DllGetClassObject's signature, and found by its ProgIDs too
// when the registry has none of its own for them.
struct BuiltInClass {
    CLSID clsid;
    const char* file;
    const char* exportName;
    ThreadingModel model;
    const char* progId;                    // nullptr: none
    const char* versionIndependentProgId;  // nullptr: none
};

constexpr BuiltInClass kBuiltIn[] = {
    // Message Queuing's queue information and message objects (each locks itself).
    {{0xD7D6E07C, 0xDCCD, 0x11D0, {0xAA, 0x4B, 0x00, 0x60, 0x97, 0x0D, 0xEB, 0xAE}}, "libtrellis_msmq.so",
     "TrellisGetClassObject", ThreadingModel::Both, "MSMQ.MSMQQueueInfo.1", "MSMQ.MSMQQueueInfo"},
    {{0xD7D6E075, 0xDCCD, 0x11D0, {0xAA, 0x4B, 0x00, 0x60, 0x97, 0x0D, 0xEB, 0xAE}}, "libtrellis_msmq.so",
     "TrellisGetClassObject", ThreadingModel::Both, "MSMQ.MSMQMessage.1", "MSMQ.MSMQMessage"},
    // The registrar that runs registry scripts.
    {{0x44EC053A, 0x400F, 0x11D0, {0x9D, 0xCD, 0x00, 0xA0, 0xC9, 0x03, 0x91, 0xD3}}, "libtrellis_templates.so",
     "TrellisGetClassObject", ThreadingModel::Both, nullptr, nullptr},
    // The type-library marshaler.
    {{0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}, "libtrellis_automation.so",
     "TrellisGetClassObject", ThreadingModel::Both, nullptr, nullptr},
    // The XML DOM document (each document locks itself, so any apartment may call it).
    {{0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}}, "libtrellis_xml.so",
     "TrellisGetClassObject", ThreadingModel::Both, "XmlDom.DOMDocument.1", "XmlDom.DOMDocument"},
    // The COM+ administration catalog and the running-application list.
    {{0xF618C514, 0xDFB8, 0x11D1, {0xA2, 0xCF, 0x00, 0x80, 0x5F, 0xC7, 0x92, 0x35}}, "libtrellis_complus.so",
     "TrellisGetClassObject", ThreadingModel::Both, "COMAdmin.COMAdminCatalog.1", "COMAdmin.COMAdminCatalog"},
    {{0x4B2E958D, 0x0393, 0x11D1, {0xB1, 0xAB, 0x00, 0xAA, 0x00, 0xBA, 0x32, 0x58}}, "libtrellis_complus.so",
     "TrellisGetClassObject", ThreadingModel::Both, "Mts.MtsGrp.1", "Mts.MtsGrp"},
    // The compensating resource manager's clerk (its state locks itself).
    {{0xECABB0BD, 0x7F19, 0x11D2, {0x97, 0x8E, 0x00, 0x00, 0xF8, 0x75, 0x7E, 0x2A}}, "libtrellis_complus.so",
     "TrellisCrmGetClassObject", ThreadingModel::Both, nullptr, nullptr},
};

struct FileClass {
    std::string file;        // in the directory of libtrellis_com.so
    std::string exportName;  // DllGetClassObject's signature
    ThreadingModel model;
};

struct InProcessClass {
    LPFNGETCLASSOBJECT getter;
    ThreadingModel model;
};

struct Table {
    std::mutex mutex;
    std::map<CLSID, FileClass> files;
    std::map<CLSID, InProcessClass> inProcess;
    // Platform libraries loaded for their classes: file -> export; loaded once, never freed.
    std::map<std::string, HMODULE> libraries;

    Table() {
        // The classes installed with the platform. Add a line per class; the library exports the getter.
        for (const BuiltInClass& c : kBuiltIn) files[c.clsid] = {c.file, c.exportName, c.model};
        inProcess[CLSID_StdMarshal] = {standardMarshalerClassObject, ThreadingModel::Both};
    }
};

Table& table() {
    static Table* t = new Table;  // never destroyed: activation may run during exit
    return *t;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::optional<CLSID> systemClassOfProgID(std::string_view progId) {
    for (const BuiltInClass& c : kBuiltIn)
        for (const char* name : {c.progId, c.versionIndependentProgId})
            if (name && equalsNoCase(name, progId)) return c.clsid;
    return std::nullopt;
}

const char* systemProgIDOf(REFCLSID clsid) {
    for (const BuiltInClass& c : kBuiltIn)
        if (c.clsid == clsid) return c.progId;
    return nullptr;
}

const std::string& platformLibraryDirectory() {
    static const std::string directory = [] {
        Dl_info info{};
        std::string dir = ".";
        if (dladdr(reinterpret_cast<void*>(&platformLibraryDirectory), &info) && info.dli_fname) {
            char resolved[PATH_MAX];
            std::string file = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
            auto slash = file.rfind('/');
            if (slash != std::string::npos) dir = slash == 0 ? "/" : file.substr(0, slash);
        }
        return dir;
    }();
    return directory;
}

void registerSystemClass(REFCLSID clsid, LPFNGETCLASSOBJECT getter, ThreadingModel model) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (getter)
        t.inProcess[clsid] = {getter, model};
    else
        t.inProcess.erase(clsid);
}

void unregisterSystemClass(REFCLSID clsid) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.inProcess.erase(clsid);
    t.files.erase(clsid);
}

void registerSystemClassFile(REFCLSID clsid, std::string file, std::string exportName, ThreadingModel model) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.files[clsid] = {std::move(file), std::move(exportName), model};
}

HRESULT systemClassModel(REFCLSID clsid, ThreadingModel& model) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.inProcess.find(clsid); it != t.inProcess.end()) {
        model = it->second.model;
        return S_OK;
    }
    if (auto f = t.files.find(clsid); f != t.files.end()) {
        model = f->second.model;
        return S_OK;
    }
    return REGDB_E_CLASSNOTREG;
}

HRESULT getSystemClassObject(REFCLSID clsid, REFIID riid, ClassObject& result) {
    Table& t = table();
    LPFNGETCLASSOBJECT getter = nullptr;
    ThreadingModel model = ThreadingModel::Both;
    std::string server, exportName;
    HMODULE module = nullptr;
    {
        std::lock_guard lock(t.mutex);
        if (auto it = t.inProcess.find(clsid); it != t.inProcess.end()) {
            getter = it->second.getter;
            model = it->second.model;
        } else if (auto f = t.files.find(clsid); f != t.files.end()) {
            model = f->second.model;
            server = platformLibraryDirectory() + "/" + f->second.file;
            exportName = f->second.exportName;
            if (auto l = t.libraries.find(server); l != t.libraries.end()) module = l->second;
        } else {
            return REGDB_E_CLASSNOTREG;
        }
    }
    if (!getter) {
        if (!module) {
            // Loaded outside the lock: a platform library may register classes while it loads. Two threads
            // may both load it; it is never freed, so the second load only raises its count.
            SetLastError(0);
            module = LoadLibraryA(server.c_str());
            if (!module) {
                const DWORD error = GetLastError();
                return error == 0 || error == ERROR_MOD_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ||
                               error == ERROR_PATH_NOT_FOUND
                           ? CO_E_DLLNOTFOUND
                           : HRESULT_FROM_WIN32(error);
            }
            std::lock_guard lock(t.mutex);
            t.libraries.emplace(server, module);
        }
        getter = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, exportName.c_str()));
        if (!getter) return CO_E_ERRORINDLL;
    }
    void* object = nullptr;
    HRESULT hr = getter(clsid, riid, &object);
    if (FAILED(hr)) return hr;
    if (!object) return E_UNEXPECTED;
    result.object = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(object));
    result.model = model;
    result.server = server;
    return hr;
}

}  // namespace trellis::com
