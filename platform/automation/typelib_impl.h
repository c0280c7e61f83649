// ITypeLib and ITypeInfo over the format's data (internal to the automation library).
//
// A type info of the file is seen as the system shows it: an interface, record, enum, alias, coclass or
// dispinterface. A dual interface has two views: its dispatch side (TKIND_DISPATCH, what the library
// lists and GetTypeInfoOfGuid finds; its functions are those of the whole interface, IUnknown's and
// IDispatch's included, in dispatch form) and its vtable side (TKIND_INTERFACE, its own functions),
// reached with GetRefTypeOfImplType(-1). Type infos count on their library: AddRef and Release of a type
// info are the library's.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/typelib.h"
#include "automation/typelib_format.h"
#include "base/object.h"

namespace trellis::automation {

class TypeLibImpl;
struct InvokePlan;  // a member's call as Invoke prepares it (invoke.cpp)
void freeInvokePlan(InvokePlan* plan);

// Href values beyond the file's reference table.
inline constexpr HREFTYPE kVtableViewHref = 0x80000000;  // | type index: the vtable side of a dual interface
inline constexpr HREFTYPE kStdDispatchHref = 0x40000000;  // stdole2's IDispatch

// Memory that the descriptions point into; freed with the type info.
class Arena {
public:
    void* alloc(size_t size) {
        blocks_.emplace_back(new char[size]());
        return blocks_.back().get();
    }
    template <class T>
    T* make() {
        return static_cast<T*>(alloc(sizeof(T)));
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
};

class TypeInfoImpl final : public ITypeInfo {
public:
    enum class View { Primary, Vtable };
    TypeInfoImpl(TypeLibImpl* lib, uint32_t index, View view);
    ~TypeInfoImpl();

    // A function as Invoke calls it: the vtable form, its names and the type info whose hrefs its types use.
    struct Member {
        const FUNCDESC* desc = nullptr;          // vtable form (params with the retval)
        const std::vector<std::u16string>* names = nullptr;  // member name, then parameter names
        TypeInfoImpl* owner = nullptr;
        FUNCDESC dispatchForm{};                 // what the dispatch side of a dual interface shows
    };

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override;
    HRESULT GetTypeComp(ITypeComp** ppTComp) override;
    HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
    HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) override;
    HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
    HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
    HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
    HRESULT Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
    HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                             BSTR* pBstrHelpFile) override;
    HRESULT GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                        WORD* pwOrdinal) override;
    HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
    HRESULT AddressOfMember(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) override;
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) override;
    HRESULT GetMops(MEMBERID memid, BSTR* pBstrMops) override;
    HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
    void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override;
    void ReleaseFuncDesc(FUNCDESC* pFuncDesc) override;
    void ReleaseVarDesc(VARDESC* pVarDesc) override;

    const typelib::TypeInfo& data() const;
    TypeLibImpl* library() const { return lib_; }
    bool isDualDispatchView() const;
    // The functions Invoke and GetIDsOfNames see: for interfaces (either side of a dual one) the whole
    // vtable, inherited functions first; for a dispinterface its own methods.
    const std::vector<Member>& members();
    // Beside each of members(): its id and kind, and where Invoke keeps its prepared call (null until the
    // first call). Contiguous, so that finding a member by id touches little memory.
    struct InvokeSlot {
        MEMBERID memid = 0;
        INVOKEKIND invkind{};
        std::atomic<InvokePlan*> plan{nullptr};
    };
    InvokeSlot* invokeSlots() { return slots_.get(); }
    // The type info an href of this library names, or null.
    ComPtr<TypeInfoImpl> resolve(HREFTYPE href);
    // What an href names, seen through aliases: the type kind and, for interfaces, the IID and whether
    // it derives from IDispatch. False when it cannot be resolved.
    bool describeHref(HREFTYPE href, TYPEKIND& kind, GUID& guid, bool& dispatchable, TYPEDESC* aliasOut);

private:
    struct Own {
        FUNCDESC desc{};
        std::vector<std::u16string> names;
        std::u16string doc;
    };
    struct OwnVar {
        VARDESC desc{};
        std::u16string name, doc;
    };

    void build();
    void buildMembers();
    const FUNCDESC* exposedFunc(UINT index);
    UINT exposedFuncCount();
    // Finds the member by id in what this type info shows (functions, then variables).
    const std::vector<std::u16string>* namesOf(MEMBERID memid, const std::u16string** doc, DWORD* context);

    TypeLibImpl* lib_;
    uint32_t index_;
    View view_;
    Arena arena_;
    TYPEATTR attr_{};
    std::vector<Own> own_;
    std::vector<OwnVar> vars_;
    std::u16string name_, doc_;
    std::vector<VARIANT*> variants_;  // default values and constants, cleared at destruction
    std::once_flag membersOnce_;
    std::vector<Member> members_;
    std::atomic<bool> membersBuilt_{false};
    std::unique_ptr<InvokeSlot[]> slots_;  // one per member; the plans are owned
    std::vector<ComPtr<TypeInfoImpl>> keep_;  // base type infos whose members are listed
};

class TypeLibImpl final : public ITypeLib {
public:
    // `key` is the cache key ("" for a library that is not cached), `path` the file it came from.
    TypeLibImpl(typelib::Library data, std::string key, std::string path);
    ~TypeLibImpl();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    UINT GetTypeInfoCount() override;
    HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override;
    HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) override;
    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override;
    HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) override;
    HRESULT GetTypeComp(ITypeComp** ppTComp) override;
    HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                             BSTR* pBstrHelpFile) override;
    HRESULT IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) override;
    HRESULT FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                     USHORT* pcFound) override;
    void ReleaseTLibAttr(TLIBATTR* pTLibAttr) override;

    const typelib::Library& data() const { return data_; }
    const std::string& key() const { return key_; }
    const std::string& path() const { return path_; }
    TypeInfoImpl* info(uint32_t index) { return infos_[index].get(); }
    TypeInfoImpl* vtableView(uint32_t index) { return vtable_[index].get(); }
    // The imported library `index` (loaded at first use), or null when it cannot be found.
    ComPtr<ITypeLib> imported(uint32_t index);
    // Used by the cache: AddRef unless the count already reached 0 (the library is being destroyed).
    bool tryAddRef();

private:
    std::atomic<ULONG> count_{1};
    typelib::Library data_;
    std::string key_, path_;
    TLIBATTR attr_{};
    std::vector<std::unique_ptr<TypeInfoImpl>> infos_;
    std::vector<std::unique_ptr<TypeInfoImpl>> vtable_;
    std::mutex importsLock_;
    std::vector<ComPtr<ITypeLib>> imports_;
};

// The library made from stdole2's data, shared by the process (never freed).
TypeLibImpl* stdOle2();
// Loads a library from a file or a module resource (cached by path). regkind as LoadTypeLibEx.
HRESULT loadTypeLib(const std::string& path, ITypeLib** out);

// The private IID under which a TypeInfoImpl answers QueryInterface with itself (no AddRef).
inline constexpr IID kTypeInfoImplIid{0x7A5C2F61, 0x9D1B, 0x4E63, {0x9B, 0x1E, 0x52, 0x0F, 0x3A, 0x6C, 0x11, 0x7D}};
TypeInfoImpl* asImpl(ITypeInfo* info);

// Lower-case hexadecimal without leading zeros: how the registry spells versions and locales ("1.a", "409").
inline std::string hexText(uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return s;
}

// Converts a format constant to a VARIANT (VariantClear frees it).
void toVariant(const typelib::Value& v, VARIANT* out);

// Invoke by type information (invoke.cpp).
HRESULT invokeMember(TypeInfoImpl& info, void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params,
                     VARIANT* result, EXCEPINFO* excep, UINT* argErr);

}  // namespace trellis::automation
