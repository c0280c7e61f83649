// The queued components' fixture: built three times. QUEUED_TARGET gives QueuedTarget (IQueuedTarget,
// and IAnswers, which cannot be queued), QUEUED_ECHO gives QueuedEcho (IQueuedTarget), QUEUED_TALLY gives
// Tally, a stream-persistent ITally passed by value. What the targets are called with is sent as one
// message per call to the replies queue (label: the call as text, AppSpecific: the process id), so that a
// test waits for it however far away the call ran.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/object.h"
#include "fixture_class_object.h"
#include "base/text.h"
#include "com/persist.h"
#include "kernel/module.h"
#include "msmq/queue.h"
#include "registry/registry.h"
#if defined(QUEUED_TARGET)
#include "QueuedTargetLib.h"
#elif defined(QUEUED_ECHO)
#include "QueuedEchoLib.h"
#else
#include "QueuedTallyLib.h"
#endif

namespace {

// Each build defines the same three names, Served, kClass and kProgId, and the DLL entry points at
// the end are written against those alone. DllRegisterServer records the class in the registry,
// after which COM can load the library and ask DllGetClassObject for its class object. A target's
// methods turn their arguments into one line of text and hand it to reply, so the targets keep no
// state between calls. Tally is the opposite: it reports nothing and carries two numbers, which
// Save and Load move through a stream and which a target reads back through ITally.
constexpr char16_t kReplies[] = u".\\private$\\queued fixture replies";

// Goes by SysStringLen and not by a terminator, so embedded nulls are kept. A null BSTR prints as
// "(null)" and so differs from an empty one. The Tally build calls neither this nor reply, hence
// the maybe_unused on both.
[[maybe_unused]] std::string text(BSTR b) { return b ? trellis::toUtf8(std::u16string(b, SysStringLen(b))) : std::string("(null)"); }

// If the queue cannot be opened the line is dropped, and the target's method still returns its own
// result; a test then sees the trouble as a message that does not arrive.
[[maybe_unused]] void reply(const std::string& line) {
    auto queue = trellis::msmq::Queue::open(kReplies, trellis::msmq::kSendAccess);
    if (!queue) return;
    trellis::msmq::Message m;
    // The main thread of a process is the one whose id is the process's.
    const bool mainThread = long(syscall(SYS_gettid)) == long(getpid());
    // The thread check becomes part of the label, so the same call gives a different line when it
    // ran on another thread.
    m.label = trellis::toUtf16(line + (mainThread ? "" : " (not on the main thread)"));
    m.appSpecific = int32_t(getpid());
    queue->send(m);
}

// Offers no type information and refuses name lookup and Invoke, so the classes here can be called
// through their vtables only. One set of overrides serves however many interfaces in the base list
// derive from IDispatch.
#define QUEUED_FIXTURE_NO_DISPATCH                                                                     \
    HRESULT GetTypeInfoCount(UINT* n) override {                                                       \
        if (n) *n = 0;                                                                                 \
        return S_OK;                                                                                   \
    }                                                                                                  \
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }                        \
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }       \
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {    \
        return E_NOTIMPL;                                                                              \
    }

#if defined(QUEUED_TARGET) || defined(QUEUED_ECHO)
#if defined(QUEUED_TARGET)
// Starts the lines this build sends, so that the replies of both targets can share one queue and
// still be told apart.
constexpr const char* kWho = "target";
#define TARGET_INTERFACES IQueuedTarget, IAnswers
#else
constexpr const char* kWho = "echo";
#define TARGET_INTERFACES IQueuedTarget
#endif

// Spells the type along with the value: 7 gives "i4 7" as VT_I4 but "i2 7" as VT_I2, so an
// argument whose type changed on its way shows up as a different line.
std::string variantText(const VARIANT& v) {
    switch (v.vt) {
        case VT_EMPTY: return "empty";
        case VT_NULL: return "null";
        case VT_I4: return "i4 " + std::to_string(v.lVal);
        case VT_I2: return "i2 " + std::to_string(v.iVal);
        case VT_R8: {
            char b[64];
            // %g keeps six significant digits: 2.5 gives "r8 2.5", 0.1234567 gives "r8 0.123457".
            std::snprintf(b, sizeof b, "r8 %g", v.dblVal);
            return b;
        }
        case VT_BOOL: return std::string("bool ") + (v.boolVal ? "true" : "false");
        case VT_BSTR: return "bstr " + text(v.bstrVal);
        case VT_DISPATCH:
        case VT_UNKNOWN: {
            // VT_DISPATCH can be read through punkVal as well, because the pointers share the
            // union's storage and IDispatch derives from IUnknown.
            if (!v.punkVal) return "object none";
            trellis::ComPtr<ITally> tally;
            int32_t total = 0;
            // The total is asked of the object itself, so it is right only if the object's state
            // came along with it. An object without ITally, or one whose Total fails, is reported
            // as plain "object".
            if (SUCCEEDED(v.punkVal->QueryInterface(IID_ITally, tally.putVoid())) && SUCCEEDED(tally->Total(&total)))
                return "object tally " + std::to_string(total);
            return "object";
        }
        default: return "vt " + std::to_string(v.vt);
    }
}

class Target final : public trellis::Object<TARGET_INTERFACES> {
public:
    QUEUED_FIXTURE_NO_DISPATCH
    HRESULT Note(BSTR message, int32_t number) override {
        reply(std::string(kWho) + " Note " + text(message) + " " + std::to_string(number));
        return S_OK;
    }
    // The VARIANT stays the caller's, as an in-parameter does in COM, so it is read here and not
    // cleared.
    HRESULT NoteVariant(VARIANT value) override {
        reply(std::string(kWho) + " NoteVariant " + variantText(value));
        return S_OK;
    }
    HRESULT NoteSmall(int16_t number, double real, VARIANT_BOOL flag) override {
        char b[128];
        // Any non-zero flag prints as true: -2, 1.5 and VARIANT_TRUE give " NoteSmall -2 1.5
        // true".
        std::snprintf(b, sizeof b, " NoteSmall %d %g %s", int(number), real, flag ? "true" : "false");
        reply(kWho + std::string(b));
        return S_OK;
    }
    HRESULT TakeTally(ITally* tally) override {
        int32_t total = 0;
        if (!tally) {
            reply(std::string(kWho) + " TakeTally none");
            return S_OK;
        }
        // The line is sent even when Total fails; the failure then goes back as the method's
        // result.
        HRESULT hr = tally->Total(&total);
        reply(std::string(kWho) + " TakeTally " + std::to_string(total));
        return hr;
    }
    // Calls Note on the given target with the number 2 and reports how that went as eight hex
    // digits: "Relay 00000000" on success, "Relay 80004003" when there is no target. The method
    // itself returns S_OK in both cases, so a failed inner call does not make this one fail.
    HRESULT Relay(IQueuedTarget* back, BSTR message) override {
        HRESULT hr = back ? back->Note(message, 2) : E_POINTER;
        char b[16];
        std::snprintf(b, sizeof b, "%08X", unsigned(hr));
        reply(std::string(kWho) + " Relay " + b);
        return S_OK;
    }
    // Reports before it returns the code the caller chose, so each attempt leaves a message of its
    // own: a call tried three times gives three lines.
    HRESULT Fail(int32_t code) override {
        reply(std::string(kWho) + " Fail");
        return HRESULT(code);
    }
#if defined(QUEUED_TARGET)
    // Answers through an out parameter, which a call played back later has no one to hand to;
    // queued interfaces take in-parameters only.
    HRESULT Ask(int32_t* n) override {
        if (!n) return E_POINTER;
        *n = 42;
        return S_OK;
    }
#endif
};
using Served = Target;
#if defined(QUEUED_TARGET)
const CLSID& kClass = CLSID_QueuedTarget;
constexpr const char* kProgId = "QueuedFixture.Target";
#else
const CLSID& kClass = CLSID_QueuedEcho;
constexpr const char* kProgId = "QueuedFixture.Echo";
#endif

#else

// Keeps a count and a total; saves them as two 32-bit numbers.
class Tally final : public trellis::Object<ITally, IPersistStream> {
public:
    QUEUED_FIXTURE_NO_DISPATCH
    HRESULT Add(int32_t n) override {
        // The count is not visible through Total; it leaves the object only through Save.
        ++count_;
        total_ += n;
        return S_OK;
    }
    HRESULT Total(int32_t* total) override {
        if (!total) return E_POINTER;
        *total = total_;
        return S_OK;
    }
    // This CLSID goes with the saved state, so that a reader can create an object of the same
    // class and then call Load on it.
    HRESULT GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = CLSID_Tally;
        return S_OK;
    }
    // S_OK means "changed since the last save", so a caller that asks first goes on to save.
    HRESULT IsDirty() override { return S_OK; }
    HRESULT Load(IStream* stream) override {
        int32_t values[2] = {};
        ULONG got = 0;
        // A stream may succeed with fewer bytes than asked, hence the check of got. The values go
        // to a local array first, so a short or failed read leaves the fields as they were.
        if (!stream || FAILED(stream->Read(values, sizeof values, &got)) || got != sizeof values) return E_FAIL;
        count_ = values[0], total_ = values[1];
        return S_OK;
    }
    HRESULT Save(IStream* stream, BOOL) override {
        // The order has to match Load, count first: after Add(5) and Add(7) the stream gets 2 and
        // 12. No dirty flag is kept, so the BOOL is ignored.
        int32_t values[2] = {count_, total_};
        ULONG put = 0;
        if (!stream || FAILED(stream->Write(values, sizeof values, &put)) || put != sizeof values) return STG_E_CANTSAVE;
        return S_OK;
    }
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
        if (!size) return E_POINTER;
        // Two int32_t of 4 bytes, exactly what Save writes; the two have to change together.
        size->QuadPart = 8;
        return S_OK;
    }

private:
    int32_t count_ = 0, total_ = 0;
};
using Served = Tally;
const CLSID& kClass = CLSID_Tally;
constexpr const char* kProgId = "QueuedFixture.Tally";

#endif

}  // namespace

extern "C" TRELLIS_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, kClass)) return CLASS_E_CLASSNOTAVAILABLE;
    return trellis::testing::fixtureClassObject<Served>(riid, ppv);
}

// InprocServer32 (this library, ThreadingModel Apartment) and the ProgID, both ways.
extern "C" TRELLIS_EXPORT HRESULT DllRegisterServer() {
    namespace registry = trellis::registry;
    // The address of this function identifies the library it lies in, so the path is the library's
    // and not that of the program that loaded it.
    const std::string self = trellis::kernel::moduleFileName(
        trellis::kernel::moduleFromAddress(reinterpret_cast<void*>(&DllRegisterServer)));
    const std::string key = "HKCR\\CLSID\\" + trellis::guidToString(kClass);
    // The first failure ends the registration, and values already written stay in place.
    if (HRESULT hr = registry::setValue(key + "\\InprocServer32", "", self); FAILED(hr)) return hr;
    // Apartment has COM keep each object in a single-threaded apartment, so calls to one object do
    // not run in parallel and Tally's fields need no lock.
    if (HRESULT hr = registry::setValue(key + "\\InprocServer32", "ThreadingModel", "Apartment"); FAILED(hr)) return hr;
    if (HRESULT hr = registry::setValue(key + "\\ProgID", "", kProgId); FAILED(hr)) return hr;
    return registry::setValue(std::string("HKCR\\") + kProgId + "\\CLSID", "", trellis::guidToString(kClass));
}
