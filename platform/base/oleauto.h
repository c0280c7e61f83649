// Automation data types: BSTR, VARIANT, SAFEARRAY, IDispatch's argument records and error information.
// The functions carry the platform's names; every process shares one implementation (libtrellis_base).
#pragma once

#include "base/unknown.h"

// ---- BSTR: a UTF-16 string preceded by its byte length (uint32), terminated by a zero character.
using BSTR = OLECHAR*;
using LPBSTR = BSTR*;

extern "C" {
// A BSTR points at the first character and its length sits in front of that, so a string must come
// from these functions and go back through SysFreeString; a plain character array has no length to
// read.
TRELLIS_EXPORT BSTR SysAllocString(const OLECHAR* psz);
TRELLIS_EXPORT BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
TRELLIS_EXPORT BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
TRELLIS_EXPORT INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
TRELLIS_EXPORT INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
TRELLIS_EXPORT void SysFreeString(BSTR bstrString);
// SysStringLen counts characters and SysStringByteLen counts bytes: "abc" gives 3 and 6. Copying
// by byte length keeps embedded zeros and an odd last byte.
TRELLIS_EXPORT UINT SysStringLen(BSTR pbstr);
TRELLIS_EXPORT UINT SysStringByteLen(BSTR bstr);
}

// ---- Currency and decimal, as far as VARIANT carries them.
union CY {
    struct {
        uint32_t Lo;
        int32_t Hi;
    } s;
    // The amount in ten-thousandths, so 1.5 is held as 15000. Lo and Hi overlay its two halves, in
    // the order of a little-endian machine.
    int64_t int64;
};

// The value is the 96-bit integer Hi32:Lo64 divided by ten to the power of scale: Lo64 of 12345
// with scale 2 is 123.45. VARIANT reaches a decimal only through pdecVal.
struct DECIMAL {
    USHORT wReserved;
    BYTE scale;
    BYTE sign;
    ULONG Hi32;
    ULONGLONG Lo64;
};

// ---- VARTYPE values.
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    // A flag ORed onto an element type: VT_ARRAY | VT_I4 is 0x2003, and parray is then the live
    // member.
    VT_ARRAY = 0x2000,
    // Also a flag: VT_BYREF | VT_BSTR is 0x4008, and pbstrVal then points at storage the VARIANT
    // does not own. VT_TYPEMASK strips both flags, so 0x4008 becomes 8 again.
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct IDispatch;
struct SAFEARRAY;
struct IRecordInfo;

// vt decides which union member is live; reading another one reinterprets the same bytes. A
// string, interface or array stored by value belongs to the VARIANT and VariantClear releases it,
// so vt and the value must change together.
struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        // Two pointers make this the widest member: 16 bytes after the 8-byte header give the 24
        // asserted below, which assumes 8-byte pointers.
        struct {
            PVOID pvRecord;
            IRecordInfo* pRecInfo;
        } brecVal;
    };
};
static_assert(sizeof(VARIANT) == 24);
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
using VARIANTARG_PTR = VARIANT*;

#define V_VT(v) ((v)->vt)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_R4(v) ((v)->fltVal)
#define V_R8(v) ((v)->dblVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ARRAY(v) ((v)->parray)
#define V_ERROR(v) ((v)->scode)

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

extern "C" {
// Marks raw memory as empty without releasing what it held, so it belongs before first use.
// VariantClear acts on vt and therefore needs a VARIANT that is already initialised.
TRELLIS_EXPORT void VariantInit(VARIANTARG* pvarg);
TRELLIS_EXPORT HRESULT VariantClear(VARIANTARG* pvarg);
// The destination must be initialised, because its old content is released when the new value goes
// in.
TRELLIS_EXPORT HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// Unlike VariantCopy, this follows VT_BYREF, so the result holds the value itself and no longer
// depends on the storage referred to.
TRELLIS_EXPORT HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
TRELLIS_EXPORT HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
TRELLIS_EXPORT HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                          VARTYPE vt);
}

// ---- SAFEARRAY.
struct SAFEARRAYBOUND {
    // A count, not an upper bound: 3 elements from lLbound 1 have the indices 1 to 3.
    ULONG cElements;
    LONG lLbound;
};

// rgsabound is declared with one entry, but the allocation carries cDims of them, so copying the
// struct by value loses bounds when there is more than one dimension. While cLocks is above zero,
// the data can be neither destroyed nor resized.
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

// AUTO, STATIC and EMBEDDED mark element data that SafeArrayDestroyData must not pass to free; it
// still releases what the cells own.
#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
// Makes SafeArrayRedim refuse the array, with the same error code as a locked one.
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

extern "C" {
TRELLIS_EXPORT SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
TRELLIS_EXPORT SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
TRELLIS_EXPORT HRESULT SafeArrayDestroy(SAFEARRAY* psa);
TRELLIS_EXPORT UINT SafeArrayGetDim(SAFEARRAY* psa);
TRELLIS_EXPORT UINT SafeArrayGetElemsize(SAFEARRAY* psa);
TRELLIS_EXPORT HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
TRELLIS_EXPORT HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
TRELLIS_EXPORT HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
TRELLIS_EXPORT HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
TRELLIS_EXPORT HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
TRELLIS_EXPORT HRESULT SafeArrayLock(SAFEARRAY* psa);
TRELLIS_EXPORT HRESULT SafeArrayUnlock(SAFEARRAY* psa);
TRELLIS_EXPORT HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
TRELLIS_EXPORT HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
TRELLIS_EXPORT HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
TRELLIS_EXPORT HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);
// The lower-level pieces: a descriptor without data, its data, their release, the address of one element.
TRELLIS_EXPORT HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
TRELLIS_EXPORT HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
TRELLIS_EXPORT HRESULT SafeArrayAllocData(SAFEARRAY* psa);
TRELLIS_EXPORT HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
TRELLIS_EXPORT HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);
TRELLIS_EXPORT HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
TRELLIS_EXPORT HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget);
}

// ---- IDispatch and its argument records.
struct ITypeInfo;

// For a call f(a, b, c), rgvarg[0] is c and rgvarg[2] is a. Named arguments come first in rgvarg,
// matched by position with rgdispidNamedArgs, and cArgs counts them too.
struct DISPPARAMS {
    VARIANTARG* rgvarg;     // arguments in reverse order
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

// Meaningful when Invoke returns DISP_E_EXCEPTION; the caller then owns the three strings and
// frees them. A non-null pfnDeferredFillIn has to be called before the strings are read.
struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)

#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_NEUTRAL 0x0000

// The machine's locales: English (United States), as the texts of the system are.
inline LCID GetUserDefaultLCID() { return 0x0409; }
inline LCID GetSystemDefaultLCID() { return 0x0409; }

inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The order of the virtual methods is the binary layout: callers reach them by slot, so inserting
// or moving one breaks code that is already compiled.
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};
using LPDISPATCH = IDispatch*;
TRELLIS_DECLARE_IID(IDispatch, IID_IDispatch);

// ---- Error information.
inline constexpr IID IID_IErrorInfo{0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ICreateErrorInfo{0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ISupportErrorInfo{0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* pGUID) = 0;
    virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID rguid) = 0;
    virtual HRESULT SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;
};

// The thread's error object may be left over from an earlier call, so a caller asks here whether
// the failing interface reports errors that way before using it.
struct ISupportErrorInfo : IUnknown {
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};
TRELLIS_DECLARE_IID(IErrorInfo, IID_IErrorInfo);
TRELLIS_DECLARE_IID(ICreateErrorInfo, IID_ICreateErrorInfo);
TRELLIS_DECLARE_IID(ISupportErrorInfo, IID_ISupportErrorInfo);

extern "C" {
// The error object of the calling thread: SetErrorInfo replaces it (AddRef), GetErrorInfo hands it over and clears it.
TRELLIS_EXPORT HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
TRELLIS_EXPORT HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
// The new object is filled through ICreateErrorInfo and then queried for IErrorInfo, the interface
// that SetErrorInfo takes.
TRELLIS_EXPORT HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
}
