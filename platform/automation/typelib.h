// Type libraries with the system's names and shapes: the descriptions (TYPEATTR, FUNCDESC, ...), ITypeLib,
// ITypeInfo, and loading and registration (LoadTypeLib, LoadRegTypeLib, RegisterTypeLib, ...). Files are
// in the platform's own format (docs/typelib-format.md); registration writes the registry layout of
// docs/typelib-format.md ("Registration").
#pragma once

#include "base/oleauto.h"

// ---- Kinds and flags.

enum TYPEKIND : int32_t {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
    TKIND_ALIAS = 6,
    TKIND_UNION = 7,
    TKIND_MAX = 8
};

// None of these values stands for Linux, so the registry key for this platform comes from
// kSysKindKey rather than from a SYSKIND.
enum SYSKIND : int32_t { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

enum FUNCKIND : int32_t { FUNC_VIRTUAL = 0, FUNC_PUREVIRTUAL = 1, FUNC_NONVIRTUAL = 2, FUNC_STATIC = 3, FUNC_DISPATCH = 4 };

// The values are single bits equal to the DISPATCH_ flags that Invoke takes in wFlags, so a
// caller's flags can be tested directly against a function's invkind. A FUNCDESC carries exactly
// one of them: a readable and writable property is described by two functions with the same memid,
// one with 2 and one with 4.
enum INVOKEKIND : int32_t {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8
};

// CC_MSCPASCAL and CC_PASCAL share the value 2, so a switch can't have a case for both.
enum CALLCONV : int32_t {
    CC_FASTCALL = 0,
    CC_CDECL = 1,
    CC_MSCPASCAL = 2,
    CC_PASCAL = 2,
    CC_MACPASCAL = 3,
    CC_STDCALL = 4,
    CC_FPFASTCALL = 5,
    CC_SYSCALL = 6,
    CC_MPWCDECL = 7,
    CC_MPWPASCAL = 8,
    CC_MAX = 9
};

// Selects the live union member of VARDESC: lpvarValue for VAR_CONST, oInst for VAR_PERINSTANCE.
enum VARKIND : int32_t { VAR_PERINSTANCE = 0, VAR_STATIC = 1, VAR_CONST = 2, VAR_DISPATCH = 3 };

// REGKIND_DEFAULT follows the registration rule of LoadTypeLib, REGKIND_REGISTER asks for
// registration whatever the form of the path, and REGKIND_NONE loads without touching the
// registry.
enum REGKIND : int32_t { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 };

// Tells the caller of Bind which member of BINDPTR was filled in. It must be checked before the
// union is read, since nothing in BINDPTR itself says which pointer it holds.
enum DESCKIND : int32_t {
    DESCKIND_NONE = 0,
    DESCKIND_FUNCDESC = 1,
    DESCKIND_VARDESC = 2,
    DESCKIND_TYPECOMP = 3,
    DESCKIND_IMPLICITAPPOBJ = 4,
    DESCKIND_MAX = 5
};

// Bits that combine per implemented interface of a coclass: the default event interface has
// FDEFAULT and FSOURCE, which is 0x3.
#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4
#define IMPLTYPEFLAG_FDEFAULTVTABLE 0x8

// Bits of TYPEATTR::wTypeFlags. A hidden dual interface with automation types has 0x10 | 0x40 |
// 0x100 = 0x150.
#define TYPEFLAG_FAPPOBJECT 0x1
#define TYPEFLAG_FCANCREATE 0x2
#define TYPEFLAG_FLICENSED 0x4
#define TYPEFLAG_FPREDECLID 0x8
#define TYPEFLAG_FHIDDEN 0x10
#define TYPEFLAG_FCONTROL 0x20
#define TYPEFLAG_FDUAL 0x40
#define TYPEFLAG_FNONEXTENSIBLE 0x80
#define TYPEFLAG_FOLEAUTOMATION 0x100
#define TYPEFLAG_FRESTRICTED 0x200
#define TYPEFLAG_FAGGREGATABLE 0x400
#define TYPEFLAG_FREPLACEABLE 0x800
#define TYPEFLAG_FDISPATCHABLE 0x1000
#define TYPEFLAG_FREVERSEBIND 0x2000
#define TYPEFLAG_FPROXY 0x4000

#define FUNCFLAG_FRESTRICTED 0x1
#define FUNCFLAG_FSOURCE 0x2
#define FUNCFLAG_FBINDABLE 0x4
#define FUNCFLAG_FREQUESTEDIT 0x8
#define FUNCFLAG_FDISPLAYBIND 0x10
#define FUNCFLAG_FDEFAULTBIND 0x20
#define FUNCFLAG_FHIDDEN 0x40
#define FUNCFLAG_FUSESGETLASTERROR 0x80
#define FUNCFLAG_FDEFAULTCOLLELEM 0x100
#define FUNCFLAG_FUIDEFAULT 0x200
#define FUNCFLAG_FNONBROWSABLE 0x400
#define FUNCFLAG_FREPLACEABLE 0x800
#define FUNCFLAG_FIMMEDIATEBIND 0x1000

// Bit meanings differ between the flag families, so a constant from one can't stand in for
// another: 0x1 is read-only here but restricted for a function, and "hidden" is 0x40 for functions
// and variables, 0x10 for types and 0x4 for libraries.
#define VARFLAG_FREADONLY 0x1
#define VARFLAG_FSOURCE 0x2
#define VARFLAG_FBINDABLE 0x4
#define VARFLAG_FREQUESTEDIT 0x8
#define VARFLAG_FDISPLAYBIND 0x10
#define VARFLAG_FDEFAULTBIND 0x20
#define VARFLAG_FHIDDEN 0x40

// Bits of PARAMDESC::wParamFlags. An optional input with a default value has 0x1 | 0x10 | 0x20 =
// 0x31.
#define PARAMFLAG_NONE 0x0
#define PARAMFLAG_FIN 0x1
#define PARAMFLAG_FOUT 0x2
#define PARAMFLAG_FLCID 0x4
#define PARAMFLAG_FRETVAL 0x8
#define PARAMFLAG_FOPT 0x10
#define PARAMFLAG_FHASDEFAULT 0x20
#define PARAMFLAG_FHASCUSTDATA 0x40

// Aliases and not separate values, because ELEMDESC overlays IDLDESC on PARAMDESC and the same
// bits can be read through either one.
#define IDLFLAG_NONE PARAMFLAG_NONE
#define IDLFLAG_FIN PARAMFLAG_FIN
#define IDLFLAG_FOUT PARAMFLAG_FOUT
#define IDLFLAG_FLCID PARAMFLAG_FLCID
#define IDLFLAG_FRETVAL PARAMFLAG_FRETVAL

#define LIBFLAG_FRESTRICTED 0x1
#define LIBFLAG_FCONTROL 0x2
#define LIBFLAG_FHIDDEN 0x4
#define LIBFLAG_FHASDISKIMAGE 0x8

// Passed as the memid to ask about the type itself instead of one of its members, for example in
// GetDocumentation.
#define MEMBERID_NIL DISPID_UNKNOWN

// ---- Descriptions.

using HREFTYPE = DWORD;

// Declared ahead because TYPEDESC points to an ARRAYDESC, which in turn holds a TYPEDESC by value.
struct ARRAYDESC;

// A type as a chain of nodes. vt must be looked at first: it picks the union member, and for
// simple types such as VT_I4 no member is meaningful. A pointer to a long is a VT_PTR node whose
// lptdesc leads to a VT_I4 node.
struct TYPEDESC {
    union {
        TYPEDESC* lptdesc;    // VT_PTR, VT_SAFEARRAY
        ARRAYDESC* lpadesc;   // VT_CARRAY
        HREFTYPE hreftype;    // VT_USERDEFINED
    };
    VARTYPE vt;
};

// Variable length: rgbounds really has cDims entries, so an array of three dimensions needs room
// for two bounds beyond sizeof(ARRAYDESC). Copying the struct by value loses every bound after the
// first.
struct ARRAYDESC {
    TYPEDESC tdescElem;
    USHORT cDims;
    SAFEARRAYBOUND rgbounds[1];
};

struct PARAMDESCEX {
    ULONG cBytes;
    VARIANTARG varDefaultValue;
};
using LPPARAMDESCEX = PARAMDESCEX*;

// pparamdescex has a meaning just when wParamFlags contains PARAMFLAG_FHASDEFAULT; test the flag
// before following the pointer.
struct PARAMDESC {
    LPPARAMDESCEX pparamdescex;
    USHORT wParamFlags;
};

// dwReserved is pointer sized, which puts wIDLFlags at the same offset as PARAMDESC::wParamFlags.
struct IDLDESC {
    ULONG_PTR dwReserved;
    USHORT wIDLFlags;
};

struct ELEMDESC {
    TYPEDESC tdesc;
    union {
        IDLDESC idldesc;
        PARAMDESC paramdesc;
    };
};

// cFuncs, cVars and cImplTypes are the exclusive upper bounds for the indexes of GetFuncDesc,
// GetVarDesc and GetRefTypeOfImplType. As they are WORDs, a type can't report more than 65535 of
// each. tdescAlias is meaningful for TKIND_ALIAS.
struct TYPEATTR {
    GUID guid;
    LCID lcid;
    DWORD dwReserved;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    LPOLESTR lpstrSchema;
    ULONG cbSizeInstance;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD cbSizeVft;
    WORD cbAlignment;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    TYPEDESC tdescAlias;
    IDLDESC idldescType;
};

// lprgelemdescParam points to cParams entries, while the return type is kept apart in
// elemdescFunc. oVft is a byte offset and not a slot number: with 8-byte pointers, slot 3 has oVft
// 24.
struct FUNCDESC {
    MEMBERID memid;
    SCODE* lprgscode;
    ELEMDESC* lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    SHORT cParamsOpt;
    SHORT oVft;
    SHORT cScodes;
    ELEMDESC elemdescFunc;
    WORD wFuncFlags;
};

// varkind, near the end of the struct, decides how the union is read. Taking lpvarValue for a
// member that isn't VAR_CONST would treat an offset as a pointer.
struct VARDESC {
    MEMBERID memid;
    LPOLESTR lpstrSchema;
    union {
        ULONG oInst;
        VARIANT* lpvarValue;
    };
    ELEMDESC elemdescVar;
    WORD wVarFlags;
    VARKIND varkind;
};

// The GUID, the version pair and the LCID together identify a library; they are the same values
// that LoadRegTypeLib and UnRegisterTypeLib take.
struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

using LPTYPEATTR = TYPEATTR*;
using LPFUNCDESC = FUNCDESC*;
using LPVARDESC = VARDESC*;
using LPTLIBATTR = TLIBATTR*;

// ---- Interfaces.

inline constexpr IID IID_ITypeInfo{0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ITypeLib{0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ITypeComp{0x00020403, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The type-library marshaler (the proxy/stub class of every dual and oleautomation interface).
inline constexpr CLSID CLSID_PSOAInterface{0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID LIBID_STDOLE2{0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct ITypeLib;
struct ITypeComp;

union BINDPTR {
    FUNCDESC* lpfuncdesc;
    VARDESC* lpvardesc;
    ITypeComp* lptcomp;
};

// Binding by name. Not served: GetTypeComp answers E_NOTIMPL.
struct ITypeComp : IUnknown {
    virtual HRESULT Bind(LPOLESTR szName, ULONG lHashVal, WORD wFlags, ITypeInfo** ppTInfo, DESCKIND* pDescKind,
                         BINDPTR* pBindPtr) = 0;
    virtual HRESULT BindType(LPOLESTR szName, ULONG lHashVal, ITypeInfo** ppTInfo, ITypeComp** ppTComp) = 0;
};

// Descriptions handed out by GetTypeAttr/GetFuncDesc/GetVarDesc stay valid until their Release call (and,
// here, as long as the type information lives); the Release calls are required all the same.
struct ITypeInfo : IUnknown {
    // The declaration order is the vtable order that binary callers rely on: this method follows
    // the three of IUnknown and so has slot 3. Inserting, removing or reordering methods breaks
    // such callers.
    virtual HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
    virtual HRESULT GetTypeComp(ITypeComp** ppTComp) = 0;
    virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
    virtual HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
    // Fills rgBstrNames with the member's name first and its parameter names after it; *pcNames
    // says how many entries were set, and the caller frees those strings.
    virtual HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
    // Yields a handle and not an interface: pass it to GetRefTypeInfo on the same ITypeInfo to
    // reach the implemented type. Handles have no meaning for another library.
    virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) = 0;
    virtual HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
    virtual HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
    // pvInstance must point to an object implementing the described interface, as the call goes
    // through that pointer's vtable.
    virtual HRESULT Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                           EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
    virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                     BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                                WORD* pwOrdinal) = 0;
    virtual HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT AddressOfMember(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) = 0;
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) = 0;
    virtual HRESULT GetMops(MEMBERID memid, BSTR* pBstrMops) = 0;
    virtual HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
    virtual void ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
    virtual void ReleaseVarDesc(VARDESC* pVarDesc) = 0;
};
using LPTYPEINFO = ITypeInfo*;

struct ITypeLib : IUnknown {
    // Returns the count itself and not an HRESULT, so it mustn't be tested with SUCCEEDED or
    // FAILED. Valid indexes run from 0 to the count minus one.
    virtual UINT GetTypeInfoCount() = 0;
    virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
    virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) = 0;
    virtual HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
    virtual HRESULT GetTypeComp(ITypeComp** ppTComp) = 0;
    // index is signed because -1 asks for the documentation of the library itself.
    virtual HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                     BSTR* pBstrHelpFile) = 0;
    virtual HRESULT IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) = 0;
    virtual HRESULT FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                             USHORT* pcFound) = 0;
    virtual void ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;
};
using LPTYPELIB = ITypeLib*;

TRELLIS_DECLARE_IID(ITypeInfo, IID_ITypeInfo);
TRELLIS_DECLARE_IID(ITypeLib, IID_ITypeLib);
TRELLIS_DECLARE_IID(ITypeComp, IID_ITypeComp);

// ---- Loading and registration.

extern "C" {
// A type-library file, or a module's TYPELIB resource 1 ("x.dll\\2": resource 2). Loaded libraries are
// shared per process by path. LoadTypeLib registers a library given by a relative path, as the system does.
TRELLIS_EXPORT HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
TRELLIS_EXPORT HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
// The registered library with this LIBID and major version whose minor version is the highest at least
// wVerMinor; TYPE_E_LIBNOTREGISTERED when there is none. stdole2 always resolves.
TRELLIS_EXPORT HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
TRELLIS_EXPORT HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// Takes the identifying values instead of an ITypeLib, so a library can be unregistered when its
// file can no longer be loaded.
TRELLIS_EXPORT HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
// The path is returned as a BSTR that the caller frees with SysFreeString.
TRELLIS_EXPORT HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName);
}

namespace trellis::automation {

// The type information of interface `iid` in the registered library (libid, major.minor): what a dual
// interface's dispatch implementation needs. *out is AddRef'd.
TRELLIS_EXPORT HRESULT typeInfoOfInterface(REFGUID libid, WORD major, WORD minor, REFIID iid, ITypeInfo** out);

// The registry key name of the platform's system kind under TypeLib\{LIBID}\<version>\<lcid>\ ("linux").
inline constexpr const char* kSysKindKey = "linux";

}  // namespace trellis::automation
