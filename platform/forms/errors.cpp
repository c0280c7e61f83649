/*
 * Turns failure codes into Basic run-time errors and back, and keeps the last error of each
 * thread. An HRESULT enters through check, errorFromHResult or creationError, where mappedNumber
 * picks the Basic number and the description comes from the thread's COM error information or from
 * the two text tables. Constructing a RuntimeError also fills the thread's error state, which
 * ErrObject reads, so the state changes even before anything is thrown. On the way out,
 * setErrorInfoFor publishes the texts as COM error information and hands back the HRESULT, from
 * which mappedNumber on the other side recovers numbers 1 to 65535.
 */
#include "forms/errors.h"

#include <cstdio>
#include <map>

#include "base/oleauto.h"

namespace trellis::forms {
namespace {

// The default values stand for "no error": number 0 and empty texts. Clear goes back to exactly
// this state.
struct ErrState {
    int32_t number = 0;
    String description;
    String source;
};
// One state per thread, so no lock is needed, and an error raised on one thread is not visible
// through Err on another.
thread_local ErrState t_err;

// The table is built at the first call and only read afterwards, so threads can share the
// reference. The values are string literals and stay valid for the whole run.
const std::map<int32_t, const char*>& descriptions() {
    static const std::map<int32_t, const char*> table = {
        {3, "Return without GoSub"},
        {5, "Invalid procedure call or argument"},
        {6, "Overflow"},
        {7, "Out of memory"},
        {9, "Subscript out of range"},
        {10, "This array is fixed or temporarily locked"},
        {11, "Division by zero"},
        {13, "Type mismatch"},
        {14, "Out of string space"},
        {16, "Expression too complex"},
        {17, "Can't perform requested operation"},
        {18, "User interrupt occurred"},
        {20, "Resume without error"},
        {28, "Out of stack space"},
        {35, "Sub or Function not defined"},
        {47, "Too many DLL application clients"},
        {48, "Error in loading DLL"},
        {49, "Bad DLL calling convention"},
        {51, "Internal error"},
        {52, "Bad file name or number"},
        {53, "File not found"},
        {54, "Bad file mode"},
        {55, "File already open"},
        {57, "Device I/O error"},
        {58, "File already exists"},
        {59, "Bad record length"},
        {61, "Disk full"},
        {62, "Input past end of file"},
        {63, "Bad record number"},
        {67, "Too many files"},
        {68, "Device unavailable"},
        {70, "Permission denied"},
        {71, "Disk not ready"},
        {74, "Can't rename with different drive"},
        {75, "Path/File access error"},
        {76, "Path not found"},
        {91, "Object variable or With block variable not set"},
        {92, "For loop not initialized"},
        {93, "Invalid pattern string"},
        {94, "Invalid use of Null"},
        {321, "Invalid file format"},
        {335, "Could not access system registry"},
        {336, "Component not correctly registered"},
        {337, "Component not found"},
        {338, "Component did not run correctly"},
        {360, "Object already loaded"},
        {361, "Can't load or unload this object"},
        {363, "Control specified not found"},
        {364, "Object was unloaded"},
        {365, "Unable to unload within this context"},
        {380, "Invalid property value"},
        {381, "Invalid property-array index"},
        {382, "Set not supported at runtime"},
        {383, "Set not supported (read-only property)"},
        {385, "Need property-array index"},
        {387, "Set not permitted"},
        {393, "Get not supported at runtime"},
        {394, "Get not supported (write-only property)"},
        {400, "Form already displayed; can't show modally"},
        {402, "Code must close topmost modal form first"},
        {419, "Permission to use object denied"},
        {422, "Property not found"},
        {423, "Property or method not found"},
        {424, "Object required"},
        {425, "Invalid object use"},
        {429, "ActiveX component can't create object"},
        {430, "Class does not support Automation or does not support expected interface"},
        {432, "File name or class name not found during Automation operation"},
        {438, "Object doesn't support this property or method"},
        {440, "Automation error"},
        {443, "Automation object does not have a default value"},
        {445, "Object doesn't support this action"},
        {446, "Object doesn't support named arguments"},
        {447, "Object doesn't support current locale setting"},
        {448, "Named argument not found"},
        {449, "Argument not optional"},
        {450, "Wrong number of arguments or invalid property assignment"},
        {451, "Property let procedure not defined and property get procedure did not return an object"},
        {452, "Invalid ordinal"},
        {453, "Specified DLL function not found"},
        {457, "This key is already associated with an element of this collection"},
        {458, "Variable uses an Automation type not supported in Visual Basic"},
        {459, "Object or class does not support the set of events"},
        {461, "Method or data member not found"},
        {462, "The remote server machine does not exist or is unavailable"},
        {463, "Class not registered on local machine"},
    };
    return table;
}

// Keyed by the unsigned bit pattern, because HRESULT is signed and failure codes are negative in
// it; a lookup has to cast to uint32_t first. Some codes that mappedNumber translates are listed
// too, so that systemMessage can answer for them when asked directly.
const std::map<uint32_t, const char*>& systemMessages() {
    static const std::map<uint32_t, const char*> table = {
        {0x80004001, "Not implemented"},
        {0x80004002, "No such interface supported"},
        {0x80004003, "Invalid pointer"},
        {0x80004004, "Operation aborted"},
        {0x80004005, "Unspecified error"},
        {0x8000FFFF, "Catastrophic failure"},
        {0x80070002, "The system cannot find the file specified."},
        {0x80070005, "Access is denied."},
        {0x80070006, "The handle is invalid."},
        {0x8007000E, "Not enough storage is available to complete this operation."},
        {0x80070057, "The parameter is incorrect."},
        {0x80040110, "Class does not support aggregation (or class object is remote)"},
        {0x80040111, "ClassFactory cannot supply requested class"},
        {0x80040154, "Class not registered"},
        {0x800401F0, "CoInitialize has not been called."},
        {0x800401F3, "Invalid class string"},
        {0x800401F8, "DLL for class not found"},
        {0x800401F9, "Error in the DLL"},
        {0x80010106, "Cannot change thread mode after it is set."},
        {0x80010108, "The object invoked has disconnected from its clients."},
        {0x8001010E, "The application called an interface that was marshalled for a different thread."},
        {0x80010007, "The server threw an exception."},
        {0x800706BA, "The RPC server is unavailable."},
        {0x80080005, "Server execution failed"},
        {0x80020003, "Member not found."},
        {0x80020005, "Type mismatch."},
        {0x80020006, "Unknown name."},
        {0x80020009, "Exception occurred."},
        {0x8002000E, "Invalid number of parameters."},
        {0x8002801D, "Library not registered."},
        {0x8004E002, "The root transaction wanted to commit, but transaction aborted"},
        {0x8004E003,
         "You made a method call on a COM+ component that has a transaction that has already aborted or in the "
         "process of aborting."},
        {0x8004E004, "There is no MTS object context"},
        {0x80110401, "Errors occurred accessing one or more objects - the ErrorInfo collection may have more detail"},
        {0x80110600, "Only COM+ Applications marked \"queued\" can be invoked using the \"queue\" moniker"},
    };
    return table;
}

// The run time's mapping of the system's codes to its own numbers.
int32_t mappedNumber(HRESULT hr) {
    uint32_t u = uint32_t(hr);
    // Undoes RuntimeError::hresult: 0x800A000D gives 13. A low half of zero carries no number, so
    // 0x800A0000 falls through to the switch and is kept as it is.
    if ((u & 0xFFFF0000u) == 0x800A0000u && (u & 0xFFFF) != 0) return int32_t(u & 0xFFFF);
    switch (u) {
        case 0x8007000E: return vbErrOutOfMemory;
        case 0x80070057: return vbErrInvalidCall;
        case 0x8002000A: return vbErrOverflow;           // DISP_E_OVERFLOW
        case 0x80020005: return vbErrTypeMismatch;       // DISP_E_TYPEMISMATCH
        case 0x80020012: return vbErrDivisionByZero;     // DISP_E_DIVBYZERO
        case 0x8002000B: return vbErrSubscript;          // DISP_E_BADINDEX
        // 10, 446 and 448 are written as plain numbers because VbError has no names for them;
        // their texts are in descriptions().
        case 0x8002000D: return 10;                      // DISP_E_ARRAYISLOCKED
        case 0x80020003: return vbErrNoSuchMember;       // DISP_E_MEMBERNOTFOUND
        case 0x80020006: return vbErrNoSuchMember;       // DISP_E_UNKNOWNNAME
        case 0x8002000E: return vbErrWrongArgumentCount;  // DISP_E_BADPARAMCOUNT
        case 0x8002000F: return vbErrArgumentNotOptional;  // DISP_E_PARAMNOTOPTIONAL
        case 0x80020007: return 446;                     // DISP_E_NONAMEDARGS
        case 0x80020004: return 448;                     // DISP_E_PARAMNOTFOUND
        // An unchanged result means "no Basic number". errorFromHResult relies on this when it
        // compares number with hr, and ErrObject::Raise can pass an ordinary number such as 6
        // through here and get 6 back.
        default: return hr;
    }
}

// Converted to UTF-8 because std::exception::what returns narrow characters.
std::string whatText(int32_t number, const String& description) {
    return "run-time error " + std::to_string(number) + ": " + description.utf8();
}

}  // namespace

String errorDescription(int32_t number) {
    auto it = descriptions().find(number);
    if (it != descriptions().end()) return String(it->second);
    return String("Application-defined or object-defined error");
}

// The empty result is a signal to the caller: errorFromHResult then writes "Automation error"
// without a second line.
String systemMessage(HRESULT hr) {
    auto it = systemMessages().find(uint32_t(hr));
    return it == systemMessages().end() ? String() : String(it->second);
}

// Delegates, so the thread's state is written in one place and only once per construction.
RuntimeError::RuntimeError(int32_t number) : RuntimeError(number, errorDescription(number)) {}

RuntimeError::RuntimeError(int32_t number, String description, String source)
    : number_(number), description_(std::move(description)), source_(std::move(source)) {
    // Works from the members, since the parameters have already been moved from. The text is
    // stored in the object because what() returns a pointer into it.
    what_ = whatText(number_, description_);
    // The error becomes the thread's current one here, at construction and not at the throw.
    // Building a RuntimeError merely to return or report it therefore replaces what Err showed
    // before.
    t_err.number = number_;
    t_err.description = description_;
    t_err.source = source_;
}

HRESULT RuntimeError::hresult() const {
    // Negative numbers are tested first because they are already failed HRESULTs and must pass
    // unchanged. Of the rest, 13 becomes 0x800A000D, while 0 and numbers above 65535, such as
    // 70000, do not fit that form and become E_FAIL, so the caller still sees a failure.
    if (number_ < 0) return number_;
    if (number_ == 0) return E_FAIL;
    if (number_ <= 0xFFFF) return HRESULT(0x800A0000u | uint32_t(number_));
    return E_FAIL;
}

int32_t ErrObject::Number() const { return t_err.number; }
String ErrObject::Description() const { return t_err.description; }
String ErrObject::Source() const { return t_err.source; }
void ErrObject::Raise(int32_t number, const String& source, const String& description) const {
    // The number is mapped only to find a text; the error keeps the number as given. Raising
    // 0x800A0006 without a description gives "Overflow", but Err.Number() stays -2146828282.
    throw RuntimeError(number, description.empty() ? errorDescription(mappedNumber(number)) : description, source);
}
void ErrObject::Clear() const { t_err = ErrState{}; }

// EndProgram is not a RuntimeError and leaves the thread's error state untouched.
void End() { throw EndProgram{0}; }

RuntimeError errorFromHResult(HRESULT hr, IUnknown* object, REFIID iid) {
    int32_t number = mappedNumber(hr);
    // Error information counts when the object says it supports it for the interface, or when the caller
    // named no object (a call through a path that hands error information on, such as Invoke).
    bool useInfo = object == nullptr;
    if (object) {
        ISupportErrorInfo* support = nullptr;
        if (SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) && support) {
            // Compared with S_OK because S_FALSE, the answer for "not supported", is a success
            // code too and would pass SUCCEEDED.
            useInfo = support->InterfaceSupportsErrorInfo(iid) == S_OK;
            support->Release();
        }
    }
    // GetErrorInfo transfers its reference to the caller, hence the Release below, and returns the
    // success code S_FALSE when the thread has no error object, hence the comparison with S_OK.
    IErrorInfo* info = nullptr;
    // The thread's error object is taken in either case, so a stale one never describes a later error.
    if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
    String description, source;
    if (info) {
        if (useInfo) {
            BSTR text = nullptr;
            if (SUCCEEDED(info->GetDescription(&text))) description = String::fromBstr(text);
            SysFreeString(text);
            // Reset before the second call: if GetSource failed without setting the pointer, the
            // last SysFreeString would otherwise free the description a second time. Freeing a
            // null BSTR is harmless.
            text = nullptr;
            if (SUCCEEDED(info->GetSource(&text))) source = String::fromBstr(text);
            SysFreeString(text);
        }
        info->Release();
    }
    // Reached when there was no usable error information or its description was empty. A
    // translated code takes the Basic text (0x8002000A gives 6, "Overflow"); an untranslated one
    // such as 0x80004005 gives "Automation error" with "Unspecified error" on the next line.
    if (description.empty()) {
        if (number != hr) {
            description = errorDescription(number);
        } else {
            String message = systemMessage(hr);
            description = message.empty() ? String("Automation error") : "Automation error" + vbCrLf + message;
        }
    }
    return RuntimeError(number, description, source);
}

// Call it directly after the COM call it tests, with that call's object and interface: another COM
// call in between may replace the thread's error information.
HRESULT check(HRESULT hr, IUnknown* object, REFIID iid) {
    if (FAILED(hr)) throw errorFromHResult(hr, object, iid);
    return hr;
}

RuntimeError creationError(HRESULT hr) {
    switch (uint32_t(hr)) {
        case 0x80040154:  // REGDB_E_CLASSNOTREG
        case 0x800401F3:  // CO_E_CLASSSTRING
        case 0x800401F8:  // CO_E_DLLNOTFOUND
        case 0x800401F9:  // CO_E_ERRORINDLL
        case 0x80040111:  // CLASS_E_CLASSNOTAVAILABLE
        case 0x80080005:  // CO_E_SERVER_EXEC_FAILURE
        case 0x800401F5:  // CO_E_APPNOTFOUND
        {
            // Takes the thread's error object only to drop it. The error returned here has its own
            // standard text, and information left behind could be taken for that of a later
            // failure.
            IErrorInfo* info = nullptr;
            if (GetErrorInfo(0, &info) == S_OK && info) info->Release();
            return RuntimeError(vbErrCantCreateObject);
        }
        case 0x80004002: return RuntimeError(vbErrNoAutomation);
        // No object is named, so error information left by the failed creation is used if there is
        // any.
        default: return errorFromHResult(hr);
    }
}

HRESULT setErrorInfoFor(const RuntimeError& error, REFIID iid) {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
        create->SetGUID(iid);
        // Local copies, because SetSource and SetDescription take pointers to writable text; the
        // strings must live until both calls are done.
        std::u16string source = error.source().u16();
        std::u16string description = error.description().u16();
        create->SetSource(source.data());
        create->SetDescription(description.data());
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
            // SetErrorInfo takes a reference of its own, so the local one is released right after.
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    // Returned even when no error object could be created: the caller then still gets the number,
    // only without the texts.
    return error.hresult();
}

String unhandledErrorText(const RuntimeError& error) {
    std::string number = std::to_string(error.number());
    if (error.number() < 0) {
        // Eight digits and the closing zero fit easily. The cast to unsigned is what makes a
        // negative number print as its HRESULT bit pattern.
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", uint32_t(error.number()));
        number += " (" + std::string(hex) + ")";
    }
    return "Run-time error '" + String(number) + "':\n\n" + error.description();
}

}  // namespace trellis::forms
