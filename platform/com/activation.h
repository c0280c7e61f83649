// Activation: how CoGetClassObject finds a class object, and the points where later pieces extend it.
//
// A request goes down a chain of activators in order (ApplicationHost, InProcess, LocalServer, Remote);
// the first one that knows the class in the asked contexts serves it. Then every interceptor may wrap the
// class object that was found (COM+ puts its context-making class object around it). CoCreateInstance is
// CoGetClassObject(IClassFactory) followed by CreateInstance. See docs/activation.md.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/object.h"
#include "com/apartment.h"
#include "com/com.h"

namespace trellis::com {

// The ThreadingModel named value of InprocServer32. None: the value is absent (the class lives in the
// main STA). Unknown texts count as None, as the system's run time treats them.
enum class ThreadingModel { None, Apartment, Free, Both, Neutral };
TRELLIS_EXPORT ThreadingModel parseThreadingModel(std::string_view text);  // without regard to case
TRELLIS_EXPORT const char* threadingModelName(ThreadingModel model);       // "", "Apartment", "Free", ...

struct ActivationRequest {
    CLSID clsid = CLSID_NULL;
    DWORD context = 0;                       // the CLSCTX bits asked for
    const COSERVERINFO* server = nullptr;    // as given to CoGetClassObject
    IID iid = IID_NULL;                      // the interface asked of the class object
    std::shared_ptr<Apartment> apartment;    // the caller's
};

struct ClassObject {
    // The class object as the interface asked for (the pointer is of that interface type).
    ComPtr<IUnknown> object;
    ThreadingModel model = ThreadingModel::None;
    DWORD servedContext = 0;                 // the one CLSCTX bit that served it
    std::string server;                      // the server's file; "" for a class registered in the process
    std::string activator;                   // the name of the activator that served it
    std::shared_ptr<Apartment> apartment;    // where the class object lives (placed by its model)
};

class TRELLIS_EXPORT Activator {
public:
    virtual ~Activator() = default;
    virtual std::string_view name() const = 0;
    // S_OK with result filled; REGDB_E_CLASSNOTREG when this activator knows nothing of the class in the
    // asked contexts (the chain goes on); any other failure ends the activation with that failure.
    virtual HRESULT getClassObject(const ActivationRequest& request, ClassObject& result) = 0;
};

class TRELLIS_EXPORT ActivationInterceptor {
public:
    virtual ~ActivationInterceptor() = default;
    // After an activator served: may replace result.object with a wrapper of the same interface. A failure
    // ends the activation with it.
    virtual HRESULT classObject(const ActivationRequest& request, ClassObject& result) = 0;
};

// Places in the chain; smaller runs first. Several activators may share a place (first added runs first).
namespace order {
inline constexpr int ApplicationHost = 100;  // COM+: configured classes of server applications
inline constexpr int InProcess = 200;        // InprocServer32 / InprocHandler32, system classes
inline constexpr int LocalServer = 300;      // running class objects, LocalServer32 (later piece)
inline constexpr int Remote = 400;
}  // namespace order

TRELLIS_EXPORT void addActivator(int place, std::shared_ptr<Activator> activator);
TRELLIS_EXPORT void removeActivator(const Activator* activator);
TRELLIS_EXPORT void addInterceptor(std::shared_ptr<ActivationInterceptor> interceptor);
TRELLIS_EXPORT void removeInterceptor(const ActivationInterceptor* interceptor);

// What CoGetClassObject does, with the record of where the class object came from. The caller must be in
// an apartment (request.apartment set); result.object is empty on failure.
TRELLIS_EXPORT HRESULT getClassObject(const ActivationRequest& request, ClassObject& result);

// ---- System classes: the platform's own classes, served in-process without registry entries when the
// registry has no InprocServer32 for them.

// A class provided by code already in the process; getter has DllGetClassObject's signature. Replaces an
// earlier registration of the same class.
TRELLIS_EXPORT void registerSystemClass(REFCLSID clsid, LPFNGETCLASSOBJECT getter,
                                        ThreadingModel model = ThreadingModel::Both);
// Removes the class from both kinds of system class (in the process, and from a platform library file).
TRELLIS_EXPORT void unregisterSystemClass(REFCLSID clsid);
// A class served by a platform library file (found in the directory of libtrellis_com.so) through an export
// with DllGetClassObject's signature. The built-in table holds the platform's own; this adds to it.
TRELLIS_EXPORT void registerSystemClassFile(REFCLSID clsid, std::string file, std::string exportName,
                                            ThreadingModel model = ThreadingModel::Both);
// The directory of libtrellis_com.so (where the platform libraries are), without a trailing slash.
TRELLIS_EXPORT const std::string& platformLibraryDirectory();

// ---- For the COM+ application host's activator (libtrellis_complus).

// A class object that another process of the machine registered with CLSCTX_LOCAL_SERVER for many uses
// (CoRegisterClassObject), as riid; REGDB_E_CLASSNOTREG when none is published. Starts nothing.
TRELLIS_EXPORT HRESULT findPublishedClassObject(REFCLSID clsid, REFIID riid, void** ppv);

// ---- The table of loaded server libraries (for tests and diagnostics).
struct LoadedServer {
    std::string path;   // as the registry names it
    HMODULE module = nullptr;
};
// The server libraries COM holds loaded now.
TRELLIS_EXPORT std::vector<LoadedServer> loadedServers();
// How many times COM has loaded the library at path (as the registry names it) in this process.
TRELLIS_EXPORT unsigned serverLoadCount(std::string_view path);

}  // namespace trellis::com
