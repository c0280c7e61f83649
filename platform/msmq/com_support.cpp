/*
 * Gives the COM objects their type information, error reports and conversions between VARIANTs and
 * the queue's own types. A call through IDispatch asks typeInfo for its interface; the first
 * request loads MSMQ.tlb through typeLibrary, and later ones for the same interface come from a
 * map. fail takes its text from describe and leaves it on the calling thread. The argument readers
 * share one order: unwrap the reference, test for an omitted argument, then convert. Both caches
 * are process-wide, each under its own mutex, and typeInfo takes its mutex before typeLibrary's.
 */
#include "msmq/com_support.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <ctime>
#include <map>

#include "base/text.h"

namespace trellis::msmq::com {

namespace {

// MSMQ.tlb lies beside this library. Loaded once; a failure is not kept, so a later call tries again.
HRESULT typeLibrary(ITypeLib** out) {
    static std::mutex mutex;
    static ITypeLib* library = nullptr;  // kept for the life of the process
    std::lock_guard lock(mutex);
    if (!library) {
        // The address of a function in this library tells dladdr which file the library was loaded
        // from.
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void*>(&typeLibrary), &info) || !info.dli_fname) return TYPE_E_CANTLOADLIBRARY;
        char resolved[PATH_MAX];
        // Following symbolic links finds the type library beside the real file, not beside a link
        // to it; if that fails, the path as loaded is used.
        std::string file = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
        // The slash stays, so "/opt/lib/a.so" gives "/opt/lib/". Without one, npos + 1 wraps to 0
        // and the directory is empty.
        std::string dir = file.substr(0, file.rfind('/') + 1);
        TRELLIS_TRY(LoadTypeLibEx(toUtf16(dir + "MSMQ.tlb").c_str(), REGKIND_NONE, &library));
    }
    library->AddRef();
    *out = library;
    return S_OK;
}

bool absent(const VARIANT* v) { return !v || (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND); }

// The value behind a Basic variable passed by reference.
const VARIANT* direct(const VARIANT* v) {
    while (v && v->vt == (VT_BYREF | VT_VARIANT)) v = v->pvarVal;
    return v;
}

struct Description {
    HRESULT hr;
    const char16_t* text;
};
constexpr Description kDescriptions[] = {
    {MQ_ERROR, u"A Message Queuing operation failed."},
    {MQ_ERROR_QUEUE_NOT_FOUND, u"The queue does not exist."},
    {MQ_ERROR_QUEUE_EXISTS, u"A queue with the same path name already exists."},
    {MQ_ERROR_INVALID_PARAMETER, u"An invalid parameter was passed to a function."},
    {MQ_ERROR_INVALID_HANDLE, u"The queue is not open."},
    {MQ_ERROR_SHARING_VIOLATION,
     u"The queue is already open for exclusive receiving, or is open for receiving and "
     u"exclusive receiving was requested."},
    {MQ_ERROR_SERVICE_NOT_AVAILABLE, u"The Message Queuing service is not available: the queue store cannot be read."},
    {MQ_ERROR_MACHINE_NOT_FOUND, u"The computer named in the path name is not this computer."},
    {MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, u"The queue path name specified is invalid."},
    {MQ_ERROR_ILLEGAL_PROPERTY_VALUE, u"A property value is invalid."},
    {MQ_ERROR_ACCESS_DENIED, u"The queue was not opened with the access this operation needs."},
    {MQ_ERROR_INSUFFICIENT_RESOURCES, u"The message is too large."},
    {MQ_ERROR_MESSAGE_STORAGE_FAILED, u"The message could not be stored, or its stored form is damaged."},
    {MQ_ERROR_UNSUPPORTED_ACCESS_MODE, u"The access mode specified is not supported."},
    {MQ_ERROR_TRANSACTION_IMPORT, u"The transaction cannot be used by Message Queuing."},
    {MQ_ERROR_TRANSACTION_USAGE, u"The transaction usage is invalid."},
    {MQ_ERROR_QUEUE_DELETED, u"The queue was deleted."},
    {MQ_ERROR_LABEL_TOO_LONG, u"The message label is too long."},
    {MQ_ERROR_UNSUPPORTED_OPERATION, u"The operation is not supported for a workgroup installation computer."},
    {DISP_E_TYPEMISMATCH, u"Type mismatch."},
    {E_OUTOFMEMORY, u"Not enough memory."},
    {E_POINTER, u"Invalid pointer."},
    {TYPE_E_CANTLOADLIBRARY, u"The Message Queuing type library cannot be loaded."},
};

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the year. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 *
    // 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

HRESULT typeInfo(REFIID iid, ITypeInfo** out) {
    // Every call through IDispatch asks: keep each interface's type information for the process.
    static std::mutex mutex;
    static std::map<IID, ITypeInfo*> known;
    std::lock_guard lock(mutex);
    if (auto found = known.find(iid); found != known.end()) {
        found->second->AddRef();
        *out = found->second;
        return S_OK;
    }
    ComPtr<ITypeLib> library;
    TRELLIS_TRY(typeLibrary(library.put()));
    // GetTypeInfoOfGuid hands over one reference, for the caller; the AddRef after it is for the
    // map, which never releases its entries.
    TRELLIS_TRY(library->GetTypeInfoOfGuid(iid, out));
    (*out)->AddRef();
    known.emplace(iid, *out);
    return S_OK;
}

// Scans the table in order; a code it lacks gets the same text as MQ_ERROR, so the result is never
// null.
const char16_t* describe(HRESULT hr) {
    for (const Description& d : kDescriptions)
        if (d.hr == hr) return d.text;
    return u"A Message Queuing operation failed.";
}

HRESULT fail(HRESULT hr, const char16_t* source, REFIID iid) {
    ComPtr<ICreateErrorInfo> create;
    // Building the error object is best effort: when it fails, hr still reaches the caller
    // unchanged.
    if (SUCCEEDED(CreateErrorInfo(create.put()))) {
        create->SetGUID(iid);
        create->SetSource(const_cast<LPOLESTR>(source));
        create->SetDescription(const_cast<LPOLESTR>(describe(hr)));
        ComPtr<IErrorInfo> info = create.as<IErrorInfo>();
        SetErrorInfo(0, info.get());
    }
    return hr;
}

Result<bool> optionalBool(const VARIANT* v, bool fallback) {
    // An omitted argument can itself sit behind a reference, so unwrapping comes before the test.
    v = direct(v);
    if (absent(v)) return fallback;
    VARIANT b;
    VariantInit(&b);
    if (FAILED(VariantChangeType(&b, v, 0, VT_BOOL))) return Error{DISP_E_TYPEMISMATCH};
    return b.boolVal != VARIANT_FALSE;
}

Result<uint32_t> optionalTimeout(const VARIANT* v) {
    v = direct(v);
    if (absent(v)) return kInfinite;
    VARIANT n;
    VariantInit(&n);
    if (FAILED(VariantChangeType(&n, v, 0, VT_I4))) return Error{DISP_E_TYPEMISMATCH};
    // Must come before the negative test: -1 waits for ever, -2 is refused, and 5000 passes as
    // 5000 ms.
    if (n.lVal == -1) return kInfinite;
    if (n.lVal < 0) return Error{MQ_ERROR_INVALID_PARAMETER};
    return uint32_t(n.lVal);
}

Result<Transaction> transactionArg(const VARIANT* v) {
    v = direct(v);
    if (absent(v) || v->vt == VT_EMPTY) return Transaction::None;
    if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) {
        // A null object pointer, Basic's Nothing, counts as no transaction.
        if (!v->punkVal) return Transaction::None;
        return Error{MQ_ERROR_TRANSACTION_IMPORT};
    }
    VARIANT n;
    VariantInit(&n);
    if (FAILED(VariantChangeType(&n, v, 0, VT_I4))) return Error{MQ_ERROR_INVALID_PARAMETER};
    switch (n.lVal) {
        case MQ_NO_TRANSACTION:
        case MQ_MTS_TRANSACTION:
        case MQ_XA_TRANSACTION:
            return Transaction::None;
        case MQ_SINGLE_MESSAGE:
            return Transaction::SingleMessage;
        default:
            return Error{MQ_ERROR_INVALID_PARAMETER};
    }
}

void dateVariant(int64_t ms, VARIANT* out) {
    VariantInit(out);
    if (ms == 0) return;
    time_t seconds = time_t(ms / 1000);
    struct tm local {};
    localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from 0. DATE counts days from 1899-12-30, which is 25569
    // days before 1970-01-01, so 1970-01-02 12:00 local time becomes 1 + 25569 + 0.5 = 25570.5.
    int64_t days = daysFromCivil(local.tm_year + 1900, unsigned(local.tm_mon + 1), unsigned(local.tm_mday)) + 25569;
    double fraction =
        (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + double(ms % 1000) / 1000.0) / 86400.0;
    out->vt = VT_DATE;
    out->date = double(days) + fraction;
}

HRESULT bstrOut(std::u16string_view text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), UINT(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace trellis::msmq::com
