// Monikers: binding an object by its display name. MkParseDisplayName turns a text into a moniker,
// IMoniker::BindToObject gives the object, CoGetObject does both. The run time knows no kind of display
// name by itself: a library that serves one registers its prefix ("queue:") at load, and the parse goes
// to the provider whose prefix begins the text (letter case aside).
//
//   ComPtr<IUnknown> object;
//   HRESULT hr = CoGetObject(u"queue:/new:Postwell.FirstQueue", nullptr, IID_IUnknown, object.putVoid());
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/oleauto.h"
#include "com/persist.h"

inline constexpr IID IID_IBindCtx{0x0000000E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMoniker{0x0000000F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IEnumMoniker;
struct IEnumString;
struct IRunningObjectTable;

struct BIND_OPTS {
    DWORD cbStruct;
    DWORD grfFlags;
    DWORD grfMode;
    DWORD dwTickCountDeadline;
};

// A bind context: the options and the objects bound during one binding operation.
struct IBindCtx : IUnknown {
    virtual HRESULT RegisterObjectBound(IUnknown* punk) = 0;
    virtual HRESULT RevokeObjectBound(IUnknown* punk) = 0;
    virtual HRESULT ReleaseBoundObjects() = 0;
    virtual HRESULT SetBindOptions(BIND_OPTS* pbindopts) = 0;
    virtual HRESULT GetBindOptions(BIND_OPTS* pbindopts) = 0;
    virtual HRESULT GetRunningObjectTable(IRunningObjectTable** pprot) = 0;
    virtual HRESULT RegisterObjectParam(LPOLESTR pszKey, IUnknown* punk) = 0;
    virtual HRESULT GetObjectParam(LPOLESTR pszKey, IUnknown** ppunk) = 0;
    virtual HRESULT EnumObjectParam(IEnumString** ppenum) = 0;
    virtual HRESULT RevokeObjectParam(LPOLESTR pszKey) = 0;
};

// The system's slot order; a moniker of the platform answers what its kind can do and E_NOTIMPL for the
// rest.
struct IMoniker : IPersistStream {
    virtual HRESULT BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) = 0;
    virtual HRESULT BindToStorage(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) = 0;
    virtual HRESULT Reduce(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) = 0;
    virtual HRESULT ComposeWith(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric, IMoniker** ppmkComposite) = 0;
    virtual HRESULT Enum(BOOL fForward, IEnumMoniker** ppenumMoniker) = 0;
    virtual HRESULT IsEqual(IMoniker* pmkOtherMoniker) = 0;
    virtual HRESULT Hash(DWORD* pdwHash) = 0;
    virtual HRESULT IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) = 0;
    virtual HRESULT GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) = 0;
    virtual HRESULT Inverse(IMoniker** ppmk) = 0;
    virtual HRESULT CommonPrefixWith(IMoniker* pmkOther, IMoniker** ppmkPrefix) = 0;
    virtual HRESULT RelativePathTo(IMoniker* pmkOther, IMoniker** ppmkRelPath) = 0;
    virtual HRESULT GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) = 0;
    virtual HRESULT ParseDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                     IMoniker** ppmkOut) = 0;
    virtual HRESULT IsSystemMoniker(DWORD* pdwMksys) = 0;
};

TRELLIS_DECLARE_IID(IBindCtx, IID_IBindCtx);
TRELLIS_DECLARE_IID_BASE(IMoniker, IID_IMoniker, IPersistStream);

extern "C" {
TRELLIS_EXPORT HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc);
// MK_E_SYNTAX with *pchEaten 0 when no provider knows the text's prefix; a provider's failure otherwise
// (*pchEaten then tells how far it got).
TRELLIS_EXPORT HRESULT MkParseDisplayName(IBindCtx* pbc, LPCOLESTR szUserName, ULONG* pchEaten, IMoniker** ppmk);
// Parses the name and binds the moniker: the object as riid.
TRELLIS_EXPORT HRESULT CoGetObject(LPCOLESTR pszName, BIND_OPTS* pBindOptions, REFIID riid, void** ppv);
}

namespace trellis::com {

// Parses a whole display name that begins with the provider's prefix: S_OK with the moniker, or a failure
// with *eaten where the text stopped making sense.
using MonikerParser = std::function<HRESULT(IBindCtx* bindContext, std::u16string_view displayName, ULONG* eaten,
                                            IMoniker** out)>;
// The prefix includes its colon ("queue:") and compares without regard to ASCII case. A later registration
// of the same prefix replaces the earlier one.
TRELLIS_EXPORT void registerMonikerPrefix(std::u16string prefix, MonikerParser parser);
TRELLIS_EXPORT void unregisterMonikerPrefix(std::u16string_view prefix);

}  // namespace trellis::com
