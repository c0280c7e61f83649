// Inside the object contexts: the context record with its votes, the thread's stack of current contexts,
// the transaction, and the hooks the other services set.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "base/object.h"
#include "complus/contexts.h"

namespace trellis::complus::contexts {

// The catalog's values of Transaction and Synchronization.
enum Attribute : int32_t { Ignored = 0, NotSupported = 1, Supported = 2, Required = 3, RequiresNew = 4 };

class TransactionImpl;

class Context final : public ObjectContext {
public:
    GUID id{};
    GUID activity{};
    GUID application{};
    CLSID clsid{};
    bool security = false;
    bool jit = false;
    // The context makes its own transaction (RequiresNew, or Required under a creator without one): its
    // object is the root, and each activation of it starts a new one.
    bool root = false;

    GUID contextId() const override { return id; }
    GUID activityId() const override { return activity; }
    GUID applicationId() const override { return application; }
    CLSID componentClsid() const override { return clsid; }
    bool securityEnabled() const override { return security; }
    std::shared_ptr<Transaction> transaction() const override;

    std::shared_ptr<TransactionImpl> transactionImpl() const;
    void setTransaction(std::shared_ptr<TransactionImpl> t);

    // The votes: done (deactivate when the call returns) and consistent (the work may commit).
    std::atomic<bool> done{false};
    std::atomic<bool> consistent{true};

private:
    mutable std::mutex mutex_;
    std::shared_ptr<TransactionImpl> transaction_;
};

class TransactionImpl final : public Transaction, public std::enable_shared_from_this<TransactionImpl> {
public:
    TransactionImpl();
    GUID id() const override { return uow_; }
    HRESULT enlist(std::shared_ptr<TransactionResource> resource) override;
    void doom() override;
    bool isDoomed() const override;
    State state() const override;

    // Ends the transaction: commits when it is not doomed and every resource prepares, else aborts.
    // Answers the outcome (Committed or Aborted); a second end answers the first one's.
    State end();

    // The ITransaction that components see.
    HRESULT object(IUnknown** out);

private:
    const GUID uow_;
    mutable std::mutex mutex_;
    bool doomed_ = false;
    State state_ = State::Active;
    std::vector<std::shared_ptr<TransactionResource>> resources_;
};

// The thread's current contexts: the top one is the current.
void pushContext(std::shared_ptr<Context> context);
void popContext();
std::shared_ptr<Context> topContext();

struct ContextFrame {
    explicit ContextFrame(std::shared_ptr<Context> c) { pushContext(std::move(c)); }
    ~ContextFrame() { popContext(); }
    ContextFrame(const ContextFrame&) = delete;
    ContextFrame& operator=(const ContextFrame&) = delete;
};

// The policies in the order they were added.
std::vector<CallPolicy> callPolicies();

// The COM object over a context: IObjectContext, IObjectContextInfo, IContextState, IGetContextProperties.
HRESULT contextObject(std::shared_ptr<Context> context, REFIID riid, void** ppv);


}  // namespace trellis::complus::contexts
