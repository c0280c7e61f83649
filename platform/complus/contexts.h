// Object contexts (docs/contexts.md): what a configured object is told about the context it runs in, the
// transaction it works in, and the seams the other COM+ services use: resources that enlist in a
// transaction, policies that run around every intercepted call, and the check behind IsCallerInRole.
//
// Components include this header and call GetObjectContext / CoGetObjectContext; the interfaces are those
// of ComSvcs.idl (IObjectContext, IObjectContextInfo, IContextState, IGetContextProperties, ObjectControl,
// ITransaction), whose type library lies beside libtrellis_complus as ComSvcs.tlb.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ComSvcs.h"
#include "base/guid.h"
#include "base/hresult.h"
#include "base/types.h"

#define CONTEXT_E_ABORTED TRELLIS_HR(0x8004E002)
#define CONTEXT_E_ABORTING TRELLIS_HR(0x8004E003)
#define CONTEXT_E_NOCONTEXT TRELLIS_HR(0x8004E004)
#define CONTEXT_E_WOULD_DEADLOCK TRELLIS_HR(0x8004E005)
#define CONTEXT_E_SYNCH_TIMEOUT TRELLIS_HR(0x8004E006)
#define CONTEXT_E_OLDREF TRELLIS_HR(0x8004E007)
#define CONTEXT_E_ROLENOTFOUND TRELLIS_HR(0x8004E00C)
#define CONTEXT_E_TMNOTAVAILABLE TRELLIS_HR(0x8004E00F)
#define CONTEXT_E_NOJIT TRELLIS_HR(0x8004E026)
#define CONTEXT_E_NOTRANSACTION TRELLIS_HR(0x8004E027)
#define CO_E_ATTEMPT_TO_CREATE_OUTSIDE_CLIENT_CONTEXT TRELLIS_HR(0x80004024)
#define XACT_E_NOTRANSACTION TRELLIS_HR(0x8004D00E)
#define XACT_E_NOTSUPPORTED TRELLIS_HR(0x8004D00F)

using IObjectControl = ObjectControl;
inline constexpr IID IID_IObjectControl = IID_ObjectControl;

extern "C" {
// The object context of the calling code: the context of the configured object whose call (or creation)
// runs on this thread. CONTEXT_E_NOCONTEXT outside any (and *ppContext null).
TRELLIS_EXPORT HRESULT GetObjectContext(IObjectContext** ppContext);
// The same context as riid: IObjectContext, IObjectContextInfo, IContextState, IGetContextProperties or
// IUnknown; CONTEXT_E_NOCONTEXT outside any, E_NOINTERFACE for another interface.
TRELLIS_EXPORT HRESULT CoGetObjectContext(REFIID riid, void** ppv);
}

namespace trellis::complus {

class ObjectContext;

// A resource manager's part in a transaction. prepare votes (a failure aborts the transaction); then
// exactly one of commit or abort follows. A resource that enlists in a doomed transaction, or one whose
// prepare was never asked, gets abort alone. Called on the thread that ends the transaction, with no lock
// of the platform held.
class TransactionResource {
public:
    virtual ~TransactionResource() = default;
    virtual HRESULT prepare() = 0;
    virtual void commit() = 0;
    virtual void abort() = 0;
};

// One transaction: made for the context of its root object, ended by the root's deactivation.
class TRELLIS_EXPORT Transaction {
public:
    enum class State { Active, Committed, Aborted };
    virtual ~Transaction() = default;

    virtual GUID id() const = 0;  // the unit of work
    // Adds a resource: CONTEXT_E_ABORTING when the transaction is doomed, XACT_E_NOTRANSACTION once it has
    // ended (the resource is not kept either way).
    virtual HRESULT enlist(std::shared_ptr<TransactionResource> resource) = 0;
    // The transaction will abort, whatever the root votes.
    virtual void doom() = 0;
    virtual bool isDoomed() const = 0;
    virtual State state() const = 0;
};

// The transaction of the current context; null outside a context or when it has none.
TRELLIS_EXPORT std::shared_ptr<Transaction> currentTransaction();

// What a configured object's context carries. Immutable but for its transaction, which a root object's
// context renews at each activation.
class TRELLIS_EXPORT ObjectContext {
public:
    virtual ~ObjectContext() = default;
    virtual GUID contextId() const = 0;
    virtual GUID activityId() const = 0;       // the null GUID when the context has no activity
    virtual GUID applicationId() const = 0;
    virtual CLSID componentClsid() const = 0;  // the configured class whose object made the context
    virtual bool securityEnabled() const = 0;  // the application's access checks
    virtual std::shared_ptr<Transaction> transaction() const = 0;  // null when none
};

// The context of the calling code on this thread (as GetObjectContext), or null.
TRELLIS_EXPORT std::shared_ptr<ObjectContext> currentContext();

// ---- Call policies: hooks around every call that an interceptor carries into a context.

struct InterceptedCall {
    const ObjectContext& context;  // the called object's, current while the hooks and the call run
    IID iid;                       // the interface called
    ULONG slot;                    // its vtable slot
    std::u16string_view method;    // the method's name from the type information
};

struct CallPolicy {
    // Before the call reaches the object: a failure refuses the call with that result (the object is not
    // called, and the leave hooks of the policies already entered run).
    std::function<HRESULT(const InterceptedCall&)> enter = {};
    // After the call (or after a refusal by a later policy), with the call's result.
    std::function<void(const InterceptedCall&, HRESULT)> leave = {};
    // Before an object is made in a new context of its own (the context it will have, current on the
    // creating thread): a failure refuses the creation with that result.
    std::function<HRESULT(const ObjectContext&)> create = {};
};

// Policies run in the order added on entry and in reverse on leave. Returns a cookie for removeCallPolicy.
TRELLIS_EXPORT int addCallPolicy(CallPolicy policy);
TRELLIS_EXPORT void removeCallPolicy(int cookie);

// The check behind IObjectContext::IsCallerInRole. Until one is set: TRUE when the context's security is
// not enabled, else E_NOTIMPL.
using RoleCheck = std::function<HRESULT(const ObjectContext&, BSTR role, BOOL* inRole)>;
TRELLIS_EXPORT void setRoleCheck(RoleCheck check);


// For tests of the services over transactions: a context of the application with a new transaction, current on
// the constructing thread until the scope ends (which aborts the transaction when it is still active).
class TRELLIS_EXPORT TransactionScope {
public:
    explicit TransactionScope(const GUID& applicationId);
    ~TransactionScope();
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;

    std::shared_ptr<Transaction> transaction() const;
    // Ends the transaction as a root's deactivation does: commit (when not doomed and every resource
    // prepares) or abort. Answers the outcome.
    Transaction::State commit();
    Transaction::State abort();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace trellis::complus
