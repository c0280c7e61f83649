// MtsGrp ("Mts.MtsGrp.1"): the running COM+ applications as the application host reports them, read
// when the object is made and again at Refresh.
#include "admin_objects.h"
#include "base/guid.h"
#include "complus/application_host.h"

namespace trellis::complus {

namespace {

// Holds its own copy of the application's data, so a later Refresh of the list doesn't change an
// entry already handed out.
class RunningEntry final : public Object<IMtsEvents, ISupportErrorInfo> {
public:
    explicit RunningEntry(RunningApplication a) : app_(std::move(a)) {}
    TRELLIS_COMPLUS_DISPATCH(IMtsEvents)

    HRESULT get_PackageName(BSTR* out) override {
        if (!out) return E_POINTER;
        *out = SysAllocStringLen(app_.name.data(), UINT(app_.name.size()));
        // An empty name still gives a non-null, empty string, so null here means only that memory
        // ran out.
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_PackageGuid(BSTR* out) override {
        if (!out) return E_POINTER;
        std::u16string id = guidToString16(app_.appId);
        *out = SysAllocStringLen(id.data(), UINT(id.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT PostEvent(VARIANT*) override { return failWith(E_NOTIMPL, IID_IMtsEvents); }
    HRESULT get_FireEvents(VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT GetProcessID(int32_t* out) override {
        if (!out) return E_POINTER;
        *out = app_.processId;
        return S_OK;
    }

private:
    RunningApplication app_;
};

// `mutex_` guards `apps_`, which Refresh replaces whole. Count and Item lock separately, so a
// Refresh between them can make an index that was in range fail.
class RunningList final : public Object<IMtsGrp, ISupportErrorInfo> {
public:
    RunningList() { Refresh(); }
    TRELLIS_COMPLUS_DISPATCH(IMtsGrp)

    HRESULT get_Count(int32_t* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        *out = int32_t(apps_.size());
        return S_OK;
    }
    HRESULT Item(int32_t index, IUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        std::lock_guard lock(mutex_);
        // Indexes start at zero: with three applications, 0 to 2 are valid and 3 gives
        // E_INVALIDARG, with `*out` already null.
        if (index < 0 || size_t(index) >= apps_.size()) return failWith(E_INVALIDARG, IID_IMtsGrp);
        *out = static_cast<IMtsEvents*>(makeObject<RunningEntry>(apps_[size_t(index)]));
        return S_OK;
    }
    HRESULT Refresh() override {
        // The host is asked before the lock is taken, so Count and Item go on answering from the
        // old list meanwhile.
        auto apps = runningApplications();
        std::lock_guard lock(mutex_);
        apps_ = std::move(apps);
        return S_OK;
    }

private:
    std::mutex mutex_;
    std::vector<RunningApplication> apps_;
};

}  // namespace

IUnknown* makeRunningList() { return static_cast<IMtsGrp*>(makeObject<RunningList>()); }

}  // namespace trellis::complus
