// The thread's current contexts, the seams of the other services (call policies, the role check, the
// security call context) and the entry points GetObjectContext and CoGetObjectContext.
#include <map>

#include "com/call_security.h"
#include "complus/contexts/context_impl.h"

namespace trellis::complus {

namespace contexts {

namespace {

// Contexts entered on this thread by calls and creations that an interceptor carries; nested calls stack.
thread_local std::vector<std::shared_ptr<Context>> stack;

struct Hooks {
    std::mutex mutex;
    std::map<int, CallPolicy> policies;  // by cookie, which grows: the order they were added
    int next = 1;
    RoleCheck roleCheck;
};

Hooks& hooks() {
    static auto* h = new Hooks;  // used until the process ends, also by threads that outlive main
    return *h;
}

}  // namespace

std::shared_ptr<Transaction> Context::transaction() const { return transactionImpl(); }

std::shared_ptr<TransactionImpl> Context::transactionImpl() const {
    std::lock_guard lock(mutex_);
    return transaction_;
}

void Context::setTransaction(std::shared_ptr<TransactionImpl> t) {
    std::lock_guard lock(mutex_);
    transaction_ = std::move(t);
}

void pushContext(std::shared_ptr<Context> context) { stack.push_back(std::move(context)); }

void popContext() {
    if (!stack.empty()) stack.pop_back();
}

std::shared_ptr<Context> topContext() { return stack.empty() ? nullptr : stack.back(); }

std::vector<CallPolicy> callPolicies() {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    std::vector<CallPolicy> out;
    out.reserve(h.policies.size());
    for (auto& [cookie, policy] : h.policies) out.push_back(policy);
    return out;
}

HRESULT checkRole(const Context& context, BSTR role, BOOL* inRole) {
    if (!inRole) return E_POINTER;
    *inRole = FALSE;
    RoleCheck check;
    {
        auto& h = hooks();
        std::lock_guard lock(h.mutex);
        check = h.roleCheck;
    }
    if (check) return check(context, role, inRole);
    if (context.securityEnabled()) return E_NOTIMPL;
    *inRole = TRUE;
    return S_OK;
}

// The security call context of the call being served, which the call-security service provides.
HRESULT securityCallContext(IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    static constexpr IID kSecurityCallContext{0xCAFC823E, 0xB441, 0x11D1, {0xB8, 0x2B, 0x00, 0x00, 0xF8, 0x75, 0x7E, 0x2A}};
    return CoGetCallContext(kSecurityCallContext, reinterpret_cast<void**>(out));
}

}  // namespace contexts

std::shared_ptr<ObjectContext> currentContext() { return contexts::topContext(); }

std::shared_ptr<Transaction> currentTransaction() {
    auto c = contexts::topContext();
    return c ? c->transaction() : nullptr;
}

int addCallPolicy(CallPolicy policy) {
    auto& h = contexts::hooks();
    std::lock_guard lock(h.mutex);
    const int cookie = h.next++;
    h.policies.emplace(cookie, std::move(policy));
    return cookie;
}

void removeCallPolicy(int cookie) {
    CallPolicy gone;  // destroyed outside the lock
    auto& h = contexts::hooks();
    std::lock_guard lock(h.mutex);
    if (auto it = h.policies.find(cookie); it != h.policies.end()) {
        gone = std::move(it->second);
        h.policies.erase(it);
    }
}

void setRoleCheck(RoleCheck check) {
    auto& h = contexts::hooks();
    std::lock_guard lock(h.mutex);
    h.roleCheck = std::move(check);
}


}  // namespace trellis::complus

using trellis::complus::contexts::contextObject;
using trellis::complus::contexts::topContext;

extern "C" HRESULT CoGetObjectContext(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto context = topContext();
    if (!context) return CONTEXT_E_NOCONTEXT;
    return contextObject(std::move(context), riid, ppv);
}

extern "C" HRESULT GetObjectContext(IObjectContext** ppContext) {
    return CoGetObjectContext(IID_IObjectContext, reinterpret_cast<void**>(ppContext));
}
