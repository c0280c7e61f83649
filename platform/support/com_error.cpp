// _com_error, the error functions of the wrappers, and the messages of known HRESULTs.
#include <cstdio>

#include "support/comdef.h"

namespace trellis::support {

// The text is a string literal, so it stays valid for the whole run and nobody frees it. A null
// result tells errorMessage to format the number instead.
const char* knownErrorMessage(HRESULT hr) noexcept {
    struct Row {
        HRESULT hr;
        const char* text;
    };
    // Win32 codes are stored in their HRESULT form, so file-not-found matches as 0x80070002 and
    // not as a plain 2. Two TYPE_E codes share one text, so a text can't be mapped back to its
    // code.
    static const Row rows[] = {
        {S_OK, "The operation completed successfully."},
        {S_FALSE, "The operation completed, answering no (S_FALSE)."},
        {E_NOTIMPL, "Not implemented"},
        {E_NOINTERFACE, "No such interface supported"},
        {E_POINTER, "Invalid pointer"},
        {E_ABORT, "Operation aborted"},
        {E_FAIL, "Unspecified error"},
        {E_UNEXPECTED, "Catastrophic failure"},
        {E_ACCESSDENIED, "Access is denied."},
        {E_HANDLE, "The handle is invalid."},
        {E_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
        {E_INVALIDARG, "The parameter is incorrect."},
        {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
        {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
        {REGDB_E_READREGDB, "Could not read key from registry"},
        {REGDB_E_WRITEREGDB, "Could not write key to registry"},
        {REGDB_E_KEYMISSING, "Could not find the key in the registry"},
        {REGDB_E_CLASSNOTREG, "Class not registered"},
        {REGDB_E_IIDNOTREG, "Interface not registered"},
        {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
        {CO_E_ALREADYINITIALIZED, "CoInitialize has already been called."},
        {CO_E_DLLNOTFOUND, "DLL for class not found"},
        {CO_E_ERRORINDLL, "Error in the DLL"},
        {CO_E_CLASSSTRING, "Invalid class string"},
        {CO_E_IIDSTRING, "Invalid interface string"},
        {CO_E_SERVER_EXEC_FAILURE, "Server execution failed"},
        {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set."},
        {RPC_E_WRONG_THREAD, "The application called an interface that was marshalled for a different thread."},
        {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
        {RPC_E_SERVER_DIED, "The server threw an exception."},
        {DISP_E_UNKNOWNINTERFACE, "Unknown interface."},
        {DISP_E_MEMBERNOTFOUND, "Member not found."},
        {DISP_E_PARAMNOTFOUND, "Parameter not found."},
        {DISP_E_TYPEMISMATCH, "Type mismatch."},
        {DISP_E_UNKNOWNNAME, "Unknown name."},
        {DISP_E_NONAMEDARGS, "No named arguments."},
        {DISP_E_BADVARTYPE, "Bad variable type."},
        {DISP_E_EXCEPTION, "Exception occurred."},
        {DISP_E_OVERFLOW, "Out of present range."},
        {DISP_E_BADINDEX, "Invalid index."},
        {DISP_E_BADPARAMCOUNT, "Invalid number of parameters."},
        {DISP_E_PARAMNOTOPTIONAL, "Parameter not optional."},
        {TYPE_E_LIBNOTREGISTERED, "Library not registered."},
        {TYPE_E_ELEMENTNOTFOUND, "Element not found."},
        {TYPE_E_CANTLOADLIBRARY, "Error loading type library/DLL."},
        {TYPE_E_INVDATAREAD, "Old format or invalid type library."},
        {TYPE_E_UNSUPFORMAT, "Old format or invalid type library."},
        {TYPE_E_REGISTRYACCESS, "Error accessing the OLE registry."},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified."},
        {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "The system cannot find the path specified."},
        {HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), "An attempt was made to load a program with an incorrect format."},
        {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "The specified module could not be found."},
        {HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), "The specified procedure could not be found."},
        {HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND), "The specified image file did not contain a resource section."},
        {HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND), "The specified resource type cannot be found in the image file."},
        {HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND), "The specified resource name cannot be found in the image file."},
    };
    for (const Row& row : rows)
        if (row.hr == hr) return row.text;
    return nullptr;
}

std::string errorMessage(HRESULT hr) {
    if (const char* known = knownErrorMessage(hr)) return known;
    // The longest results fit: "IDispatch error #65023" needs 23 bytes with its terminator, and
    // "Unknown error 0x" with eight digits needs 25.
    char buffer[40];
    // Reached only for codes without a table row, so a known ITF code such as REGDB_E_CLASSNOTREG
    // keeps its own text. 0x80040205 passes both tests and becomes "IDispatch error #5".
    if (HRESULT_FACILITY(hr) == FACILITY_ITF && (static_cast<uint32_t>(hr) & 0xFFFF) >= 0x200)
        std::snprintf(buffer, sizeof buffer, "IDispatch error #%u", static_cast<unsigned>(_com_error::HRESULTToWCode(hr)));
    else
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%08X", static_cast<unsigned>(hr));
    return buffer;
}

}  // namespace trellis::support

// Without fAddRef the caller's reference now belongs to this object, and the destructor releases
// it.
_com_error::_com_error(HRESULT hr, IErrorInfo* perrinfo, bool fAddRef) noexcept : hr_(hr), info_(perrinfo) {
    if (info_ && fAddRef) info_->AddRef();
}

// message_ is left empty and rebuilt on demand, so copying allocates no string and can stay
// noexcept.
_com_error::_com_error(const _com_error& that) noexcept : hr_(that.hr_), info_(that.info_) {
    if (info_) info_->AddRef();
}

_com_error& _com_error::operator=(const _com_error& that) noexcept {
    if (this != &that) {
        // The new reference is taken before the old one is dropped, so an information object held
        // by both errors stays alive throughout.
        if (that.info_) that.info_->AddRef();
        if (info_) info_->Release();
        hr_ = that.hr_;
        info_ = that.info_;
        // The cached text belongs to the old HRESULT; if it stayed, ErrorMessage would go on
        // returning it.
        message_.clear();
    }
    return *this;
}

_com_error::~_com_error() noexcept {
    if (info_) info_->Release();
}

// Compares as unsigned because failure HRESULTs are negative. 0x80040205 gives 5, and the top of
// the range gives 0xFDFF, which fits a WORD. A result of 0 is ambiguous: it stands for 0x80040200
// as well as for anything outside the range.
WORD _com_error::HRESULTToWCode(HRESULT hr) noexcept {
    uint32_t u = static_cast<uint32_t>(hr);
    return (u >= 0x80040200u && u <= 0x8004FFFFu) ? static_cast<WORD>(u - 0x80040200u) : 0;
}

WORD _com_error::WCode() const noexcept { return HRESULTToWCode(hr_); }

IErrorInfo* _com_error::ErrorInfo() const noexcept {
    // This reference is the caller's to release; the object keeps its own.
    if (info_) info_->AddRef();
    return info_;
}

namespace {
// The getter comes in as a member pointer, so Description, Source and HelpFile share one set of
// checks. The BSTR it hands out is ours to free, and passing false lets the _bstr_t take it over
// without a copy. No information, a failed call and a null text all end as an empty _bstr_t.
_bstr_t fromInfo(IErrorInfo* info, HRESULT (IErrorInfo::*get)(BSTR*)) {
    BSTR text = nullptr;
    if (info && SUCCEEDED((info->*get)(&text)) && text) return _bstr_t(text, false);
    return _bstr_t();
}
}  // namespace

_bstr_t _com_error::Description() const { return fromInfo(info_, &IErrorInfo::GetDescription); }
_bstr_t _com_error::Source() const { return fromInfo(info_, &IErrorInfo::GetSource); }
_bstr_t _com_error::HelpFile() const { return fromInfo(info_, &IErrorInfo::GetHelpFile); }

DWORD _com_error::HelpContext() const {
    DWORD context = 0;
    // The HRESULT is ignored: context starts at 0, which is also the answer when there is no
    // information object.
    if (info_) info_->GetHelpContext(&context);
    return context;
}

::GUID _com_error::GUID() const {
    ::GUID guid = GUID_NULL;
    if (info_) info_->GetGUID(&guid);
    return guid;
}

const char* _com_error::ErrorMessage() const noexcept {
    // The text is built on the first call and kept in message_, so the returned pointer lasts
    // until this error is assigned to or destroyed.
    if (message_.empty()) {
        try {
            message_ = trellis::support::errorMessage(hr_);
        } catch (...) {
            // Building the string can run out of memory, and an exception must not leave a
            // noexcept function. The literal is not cached, so the next call tries again.
            return "Unknown error";
        }
    }
    return message_.c_str();
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid) {
    IErrorInfo* info = nullptr;
    if (punk) {
        ISupportErrorInfo* support = nullptr;
        if (SUCCEEDED(punk->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) && support) {
            // The error object belongs to the thread, not to punk, so it is fetched only if punk
            // vouches for riid; otherwise it could stem from an unrelated call. The test is
            // against S_OK because S_FALSE, the answer for no, also counts as success.
            if (support->InterfaceSupportsErrorInfo(riid) == S_OK) {
                // GetErrorInfo returns S_FALSE when the thread has no error object. When it has
                // one, the call takes it off the thread and gives us the reference.
                if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
            }
            support->Release();
        }
    }
    // Passing false hands that reference to the exception, so it is not released here. A null info
    // simply leaves the error without a description.
    throw _com_error(hr, info, false);
}
