// Automation components: Basic-style classes hosted as COM objects. A component states its data and its
// procedures; the run time supplies the rest (the class objects, QueryInterface for IUnknown, IDispatch,
// the default interface, the implemented interfaces and ISupportErrorInfo, reference counting,
// Class_Initialize and Class_Terminate, dispatch through the type library, registration, and the
// translation of run-time errors into HRESULTs with error information):
//
//     class Calc : public BasicClass<Calc, _Calc, ICalc, IFinancial> {
//     public:
//         HRESULT Add(int32_t x, int32_t y, int32_t* r) override {   // the ICalc table's slot
//             return procedure(IID_ICalc, r, [&] { return ICalc_Add(x, y); });
//         }
//         ...
//     private:
//         int32_t ICalc_Add(int32_t x, int32_t y) { return addLong(x, y); }  // error 6 on overflow
//     };
//
//     const Project kProject("Tallyvex", LIBID_Tallyvex, 1, 0, {basicClass<Calc>("Calc", CLSID_Calc)});
//     STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
//     STDAPI DllGetClassObject(REFCLSID c, REFIID i, void** p) { return kProject.getClassObject(c, i, p); }
//     STDAPI DllRegisterServer() { return kProject.registerServer(); }
//     STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
//
// The component's type library is its TYPELIB resource 1; interfaces it imports (ICalc from Tallyon's
// library) are found through it, or through the registry.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "automation/dispatch.h"
#include "automation/typelib.h"
#include "base/object.h"
#include "forms/app.h"
#include "forms/errors.h"
#include "forms/string.h"

namespace trellis::forms {

class Project;

struct ClassInfo {
    String name;  // "Calc": with the project's name, the ProgID ("Tallyvex.Calc") and the errors' source
    CLSID clsid{};
    IID defaultInterface{};
    bool creatable = true;  // false: PublicNotCreatable (no class object, not registered as a class)
    IUnknown* (*create)(const Project& project, const ClassInfo& info) = nullptr;
};

class TRELLIS_EXPORT Project {
public:
    // `anchor` names the component's module (its file, its type library); leave it to its default.
    Project(String name, const GUID& libid, WORD major, WORD minor, std::vector<ClassInfo> classes,
            const void* anchor = &detail::moduleAnchor);
    ~Project();
    Project(const Project&) = delete;
    Project& operator=(const Project&) = delete;

    // The routines behind the four exports.
    HRESULT canUnloadNow() const;
    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** ppv) const;
    HRESULT registerServer() const;
    HRESULT unregisterServer() const;

    const String& name() const { return name_; }
    std::string moduleFile() const;
    String progId(const ClassInfo& c) const { return name_ + "." + c.name; }
    // The type information of an interface of the class (not AddRef'd; kept while the module is loaded).
    ITypeInfo* typeInfo(const ClassInfo& c, REFIID iid) const;
    // Objects and locks keep the module loaded.
    void lock() const { ++locks_; }
    void unlock() const { --locks_; }
    long locks() const { return locks_; }

private:
    String name_;
    GUID libid_;
    WORD major_, minor_;
    std::vector<ClassInfo> classes_;
    const void* anchor_;
    mutable std::atomic<long> locks_{0};
    mutable std::mutex mutex_;
    mutable ITypeLib* typeLib_ = nullptr;
    mutable std::map<GUID, ITypeInfo*> typeInfos_;
};

namespace detail {

// The IDispatch part of one dual interface I of the class T, answered from I's type information.
template <class T, class I>
class DispatchPart : public I {
public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
        if (!out) return E_POINTER;
        *out = info();
        if (!*out) return TYPE_E_ELEMENTNOTFOUND;
        (*out)->AddRef();
        return S_OK;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        ITypeInfo* ti = info();
        if (!ti) return DISP_E_UNKNOWNNAME;
        return DispGetIDsOfNames(ti, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* ti = info();
        if (!ti) return DISP_E_MEMBERNOTFOUND;
        return DispInvoke(static_cast<I*>(this), ti, id, flags, params, result, excep, argErr);
    }

private:
    ITypeInfo* info() { return static_cast<T*>(this)->basicTypeInfo(iidOf<I>()); }
};

TRELLIS_EXPORT HRESULT raisedInProcedure(const RuntimeError& error, const Project* project, const ClassInfo* info,
                                         REFIID iid);

}  // namespace detail

// A Basic class: Default is its default interface (_Name), Implemented are the interfaces it implements
// (Implements ICalc). Every interface must be dual or derive from IDispatch.
template <class T, class Default, class... Implemented>
class BasicClass : public detail::DispatchPart<T, Default>,
                   public detail::DispatchPart<T, Implemented>...,
                   public ISupportErrorInfo {
public:
    using DefaultInterface = Default;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == iidOf<Default>()) {
            *ppv = static_cast<Default*>(this);
        } else if (riid == IID_ISupportErrorInfo) {
            *ppv = static_cast<ISupportErrorInfo*>(this);
        } else {
            ((riid == iidOf<Implemented>() && !*ppv ? (*ppv = static_cast<Implemented*>(this), 0) : 0), ...);
        }
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG n = --refs_;
        if (n == 0) {
            refs_ = 1;  // Class_Terminate may hand the object around; it is going anyway
            try {
                Class_Terminate();
            } catch (...) {
            }
            const Project* project = project_;
            delete this;
            if (project) project->unlock();
        }
        return n;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        bool ours = riid == iidOf<Default>() || ((riid == iidOf<Implemented>()) || ...);
        return ours ? S_OK : S_FALSE;
    }

    // Where the type information of each interface comes from.
    ITypeInfo* basicTypeInfo(REFIID iid) { return project_ ? project_->typeInfo(*info_, iid) : nullptr; }
    const Project& project() const { return *project_; }
    const ClassInfo& classInfo() const { return *info_; }

    // Called by the class object: ties the object to its project and runs Class_Initialize.
    void attach(const Project& project, const ClassInfo& info) {
        project_ = &project;
        info_ = &info;
        project.lock();
        Class_Initialize();
    }

protected:
    virtual ~BasicClass() = default;
    // Class_Initialize and Class_Terminate: what the class does when an object is made and when it goes.
    virtual void Class_Initialize() {}
    virtual void Class_Terminate() {}

    // Runs a procedure: its result reaches the caller on success; a run-time error leaving it becomes
    // the HRESULT 0x800A00nn with error information (source "Project.Class"), the result not written.
    template <class R, class F>
    HRESULT procedure(REFIID iid, R* result, F&& body) noexcept {
        if (!result) return E_POINTER;
        try {
            R value = body();
            *result = std::move(value);
            return S_OK;
        } catch (const RuntimeError& e) {
            return detail::raisedInProcedure(e, project_, info_, iid);
        } catch (const std::bad_alloc&) {
            return detail::raisedInProcedure(RuntimeError(vbErrOutOfMemory), project_, info_, iid);
        } catch (const EndProgram&) {
            return E_UNEXPECTED;
        }
    }
    template <class F>
    HRESULT procedure(REFIID iid, F&& body) noexcept {
        try {
            body();
            return S_OK;
        } catch (const RuntimeError& e) {
            return detail::raisedInProcedure(e, project_, info_, iid);
        } catch (const std::bad_alloc&) {
            return detail::raisedInProcedure(RuntimeError(vbErrOutOfMemory), project_, info_, iid);
        } catch (const EndProgram&) {
            return E_UNEXPECTED;
        }
    }

private:
    std::atomic<ULONG> refs_{1};
    const Project* project_ = nullptr;
    const ClassInfo* info_ = nullptr;
};

// The class-table entry of a Basic class T.
template <class T>
ClassInfo basicClass(String name, REFCLSID clsid, bool creatable = true) {
    ClassInfo c;
    c.name = std::move(name);
    c.clsid = clsid;
    c.defaultInterface = iidOf<typename T::DefaultInterface>();
    c.creatable = creatable;
    c.create = [](const Project& project, const ClassInfo& info) -> IUnknown* {
        T* object = new T();
        try {
            object->attach(project, info);
        } catch (...) {
            object->Release();
            throw;
        }
        return static_cast<typename T::DefaultInterface*>(object);
    };
    return c;
}

// Integer arithmetic with the run time's overflow check (error 6), as Basic's Long arithmetic does.
int32_t addLong(int32_t a, int32_t b);
int32_t subtractLong(int32_t a, int32_t b);
int32_t multiplyLong(int32_t a, int32_t b);
int16_t addInteger(int16_t a, int16_t b);

}  // namespace trellis::forms
