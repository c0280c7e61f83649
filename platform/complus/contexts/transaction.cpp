// Transactions: a unit of work made for a root object's context, the resources enlisted in it, and its end
// (prepare every resource, then commit each, or abort each), and the ITransaction that components see.
#include <cstring>

#include "base/guid.h"
#include "complus/contexts/context_impl.h"

namespace trellis::complus::contexts {

namespace {

// What a component learns of its transaction. It may not end it: the root's deactivation does.
class TransactionObject final : public Object<ITransaction> {
public:
    explicit TransactionObject(std::shared_ptr<TransactionImpl> t) : t_(std::move(t)) {}

    // Committing is the root's deactivation's.
    HRESULT Commit(BOOL, DWORD, DWORD) override { return XACT_E_NOTSUPPORTED; }
    HRESULT Abort(BOID*, BOOL, BOOL) override {
        // Aborting is always allowed: it dooms the work, which ends when its root deactivates.
        t_->doom();
        return S_OK;
    }
    HRESULT GetTransactionInfo(XACTTRANSINFO* info) override {
        if (!info) return E_POINTER;
        std::memset(info, 0, sizeof *info);
        const GUID uow = t_->id();
        std::memcpy(info->uow.rgb, &uow, sizeof info->uow.rgb);
        info->isoLevel = ISOLATIONLEVEL_SERIALIZABLE;
        info->grfTCSupported = XACTTC_SYNC_PHASEONE | XACTTC_SYNC_PHASETWO;
        return S_OK;
    }

private:
    const std::shared_ptr<TransactionImpl> t_;
};

}  // namespace

TransactionImpl::TransactionImpl() : uow_(trellis::newGuid()) {}

HRESULT TransactionImpl::enlist(std::shared_ptr<TransactionResource> resource) {
    if (!resource) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (state_ != State::Active) return XACT_E_NOTRANSACTION;
    if (doomed_) return CONTEXT_E_ABORTING;
    resources_.push_back(std::move(resource));
    return S_OK;
}

void TransactionImpl::doom() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Active) doomed_ = true;
}

bool TransactionImpl::isDoomed() const {
    std::lock_guard lock(mutex_);
    return doomed_ || state_ == State::Aborted;
}

Transaction::State TransactionImpl::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

Transaction::State TransactionImpl::end() {
    std::vector<std::shared_ptr<TransactionResource>> resources;
    bool commit = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Active) return state_;
        commit = !doomed_;
        resources = resources_;
    }
    // The resources run without the lock: a resource's work may look at the transaction.
    size_t prepared = 0;
    if (commit) {
        for (; prepared < resources.size(); ++prepared)
            if (FAILED(resources[prepared]->prepare())) {
                commit = false;
                break;
            }
    }
    {
        std::lock_guard lock(mutex_);
        state_ = commit ? State::Committed : State::Aborted;
        doomed_ = !commit;
        resources_.clear();
    }
    for (auto& r : resources) commit ? r->commit() : r->abort();
    return commit ? State::Committed : State::Aborted;
}

HRESULT TransactionImpl::object(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = static_cast<ITransaction*>(makeObject<TransactionObject>(shared_from_this()));
    return S_OK;
}

}  // namespace trellis::complus::contexts

namespace trellis::complus {

struct TransactionScope::State {
    std::shared_ptr<contexts::Context> context;
    std::shared_ptr<contexts::TransactionImpl> transaction;
};

TransactionScope::TransactionScope(const GUID& applicationId) : state_(std::make_unique<State>()) {
    auto c = std::make_shared<contexts::Context>();
    c->id = trellis::newGuid();
    c->application = applicationId;
    c->root = true;
    state_->transaction = std::make_shared<contexts::TransactionImpl>();
    c->setTransaction(state_->transaction);
    state_->context = c;
    contexts::pushContext(std::move(c));
}

TransactionScope::~TransactionScope() {
    contexts::popContext();
    abort();
}

std::shared_ptr<Transaction> TransactionScope::transaction() const { return state_->transaction; }

Transaction::State TransactionScope::commit() { return state_->transaction->end(); }

Transaction::State TransactionScope::abort() {
    state_->transaction->doom();
    return state_->transaction->end();
}

}  // namespace trellis::complus
