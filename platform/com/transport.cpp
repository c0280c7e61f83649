// The transports, and the in-process one: importer and exporter in one process, the call handed over
// directly (the exporter runs it in the object's apartment).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "com/call_identity.h"
#include "com/socket_transport.h"
#include "com/transports.h"

namespace trellis::com {

namespace {

// Finds the transport that can reach an address, and supplies the one for calls that stay in this
// process. Transports and extra local bindings sit in one registry under one mutex.
// localResolverAddress() lists how this process can be reached, and findTransport() goes through
// such a list until a transport accepts a binding. The in-process transport accepts just this
// process's own binding, and its connection passes each operation straight to the exporter's
// functions.
class InProcessConnection final : public Connection {
public:
    HRESULT sendReceive(const IPID& ipid, REFIID riid, RPCOLEMESSAGE& message, ULONG& status) override {
        // The caller's outgoing security becomes the incoming security of the call. It is a named
        // object so that it stays in force until invokeExported returns.
        detail::IncomingSecurityScope from(detail::outgoingCallSecurity());
        return invokeExported(ipid, riid, message, status);
    }
    HRESULT remQueryInterface(const IPID& ipid, REFIID riid, uint32_t refs, IPID& result) override {
        return remQueryInterfaceExported(ipid, riid, refs, result);
    }
    HRESULT remAddRef(const IPID& ipid, uint32_t refs) override { return remAddRefExported(ipid, refs); }
    void remRelease(const IPID& ipid, uint32_t refs) override { remReleaseExported(ipid, refs); }
    DWORD destContext() const override { return MSHCTX_INPROC; }
};

class InProcessTransport final : public Transport {
public:
    std::string_view name() const override { return "in-process"; }
    // Compares the whole binding, random part included, so another process's in-process binding
    // does not match.
    bool reaches(const StringBinding& binding) const override { return binding == inProcessBinding(); }
    HRESULT connect(const StringBinding& binding, OXID, std::shared_ptr<Connection>& out) override {
        if (!reaches(binding)) return RPC_E_DISCONNECTED;
        // One connection serves every caller: it has no state of its own, and the OXID is not
        // needed to reach exporters in this process.
        static const auto connection = std::make_shared<InProcessConnection>();
        out = connection;
        return S_OK;
    }
    bool isLocalProcess(const StringBinding& binding) const override { return reaches(binding); }
};

struct Registry {
    std::mutex mutex;
    // The in-process transport must stay first, because removeTransport recognises the one it may
    // not remove by its place at the front.
    std::vector<std::shared_ptr<Transport>> transports{std::make_shared<InProcessTransport>(), makeSocketTransport()};
    std::vector<StringBinding> extraBindings;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: proxies may be released during exit
    return *r;
}

}  // namespace

const StringBinding& inProcessBinding() {
    // The pid and a random part, so that a binding of an earlier process with the same pid is no match.
    static const StringBinding binding = [] {
        const GUID g = newGuid();
        char text[64];
        // For pid 1234 this gives something like "process:1234:0a1b2c3d4e5f". The longest possible
        // text, with its terminator, is well under 64 characters.
        std::snprintf(text, sizeof text, "process:%d:%08x%04x", int(getpid()), unsigned(g.Data1), unsigned(g.Data2));
        std::u16string address;
        // The text is plain ASCII, so each character widens to one UTF-16 unit.
        for (const char* p = text; *p; ++p) address.push_back(char16_t(*p));
        return StringBinding{TOWER_INPROCESS, std::move(address)};
    }();
    return binding;
}

void addTransport(std::shared_ptr<Transport> transport) {
    // findTransport calls through every entry without a check, so a null must not get into the
    // list.
    if (!transport) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.transports.push_back(std::move(transport));
}

// Lookups that copied the list before the removal can still return this transport; their shared
// pointers keep it alive.
void removeTransport(const Transport* transport) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The in-process transport stays.
    std::erase_if(r.transports, [&](const auto& t) { return t.get() == transport && t != r.transports.front(); });
}

ResolverAddress localResolverAddress() {
    ResolverAddress address;
    // Comes first because findTransport goes by the order of the address: within this process the
    // direct path wins over any other binding.
    address.strings.push_back(inProcessBinding());
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    address.strings.insert(address.strings.end(), r.extraBindings.begin(), r.extraBindings.end());
    return address;
}

void addLocalBinding(StringBinding binding) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A binding is kept once however often it is added, so a single removeLocalBinding takes it
    // away.
    if (std::find(r.extraBindings.begin(), r.extraBindings.end(), binding) == r.extraBindings.end())
        r.extraBindings.push_back(std::move(binding));
}

void removeLocalBinding(const StringBinding& binding) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.extraBindings, binding);
}

std::shared_ptr<Transport> findTransport(const ResolverAddress& address, StringBinding& binding) {
    // Works on a copy so that reaches() runs without the lock. A transport may then use the
    // registry from there without a deadlock, and one removed meanwhile stays alive until the
    // search ends.
    std::vector<std::shared_ptr<Transport>> transports;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        transports = r.transports;
    }
    // The order of the address decides first, the order of registration second. The binding is
    // written on a match and otherwise left as it was.
    for (const auto& s : address.strings)
        for (const auto& t : transports)
            if (t->reaches(s)) {
                binding = s;
                return t;
            }
    return nullptr;
}

bool namesThisProcess(const ResolverAddress& address) {
    // The random part of the binding makes this hold for this very process and not for an earlier
    // one with the same pid.
    return std::find(address.strings.begin(), address.strings.end(), inProcessBinding()) != address.strings.end();
}

}  // namespace trellis::com
