// Sheetstand: a stand-in for the spreadsheet application. It registers its Application object as the
// running object of its class, serves it and its sheets late-bound, and takes the edits a person would
// make from its standard input, one command a line; each edit raises Change on the connection points
// of the sheet it changed, as the spreadsheet does after a person's edit. See README.md.
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Sheetstand.h"
#include "automation/typelib.h"
#include "base/object.h"
#include "base/result.h"
#include "base/text.h"
#include "com/com.h"
#include "kernel/message.h"
#include "kernel/thread.h"
#include "registry/registry.h"

using trellis::ComPtr;
using trellis::makeObject;

namespace {

constexpr DISPID kDefault = 0, kValue = 6, kAddress = 236, kCount = 0x76, kRow = 0x101, kColumn = 0xf0;
constexpr DISPID kName = 0x6e, kRange = 0xc5, kActiveSheet = 0x133;
constexpr DISPID kChange = 0x609;
// Whoever takes this message from the queue owns the string and must delete it; the loop in main
// does so with a unique_ptr.
constexpr UINT kCommand = WM_APP + 1;  // lParam: a std::string* of one line from standard input

// ---- Cells and addresses.

using Cell = std::variant<std::monostate, double, std::u16string>;

// Rows and columns count from 1 and both corners belong to the area, so B2:C4 has 3 rows and 2
// columns. parseArea puts the smaller row and column first, which the loops over an area rely on.
struct Area {
    int row1 = 1, col1 = 1, row2 = 1, col2 = 1;
    int rows() const { return row2 - row1 + 1; }
    int cols() const { return col2 - col1 + 1; }
};

std::string columnName(int col) {
    std::string s;
    // Column letters have no zero digit, hence the col - 1 at each step. For 28, 27 % 26 gives B
    // and 27 / 26 leaves 1, which gives A in front: AB. For 26, 25 gives Z and 25 / 26 ends the
    // loop. A col of 0 or less gives an empty name.
    for (; col > 0; col = (col - 1) / 26) s.insert(s.begin(), char('A' + (col - 1) % 26));
    return s;
}

// "A1", "$B$2"; false when it is no cell reference.
bool parseCell(std::string_view text, int& row, int& col) {
    size_t i = 0;
    if (i < text.size() && text[i] == '$') ++i;
    col = 0;
    size_t letters = i;
    while (i < text.size() && std::isalpha((unsigned char)text[i])) {
        // This is the inverse of columnName: AB becomes 1 * 26 + 2 = 28. The limit is tested after
        // each letter, so a long run of letters is refused before col can overflow.
        col = col * 26 + (std::toupper((unsigned char)text[i]) - 'A' + 1);
        if (col > 16384) return false;
        ++i;
    }
    if (i == letters) return false;
    if (i < text.size() && text[i] == '$') ++i;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), row);
    // The number must use up the rest of the text, so A1x fails, and so does A$ with no digits. A
    // minus sign gets through from_chars but fails the test row >= 1. The row is looked at only
    // after the conversion has succeeded.
    return ec == std::errc() && end == text.data() + text.size() && row >= 1 && row <= 1048576;
}

// "A1" or "A1:B2" (either corner first).
bool parseArea(std::string_view text, Area& a) {
    size_t colon = text.find(':');
    // Without a colon, substr(0, npos) is the whole text, and the second corner becomes a copy of
    // the first. On failure the area may already be partly overwritten, so callers must not use
    // it.
    if (!parseCell(text.substr(0, colon), a.row1, a.col1)) return false;
    a.row2 = a.row1, a.col2 = a.col1;
    if (colon != std::string_view::npos && !parseCell(text.substr(colon + 1), a.row2, a.col2)) return false;
    // Rows and columns are put in order separately, so any two opposite corners will do: C1:A3
    // becomes rows 1 to 3 and columns 1 to 3.
    if (a.row2 < a.row1) std::swap(a.row1, a.row2);
    if (a.col2 < a.col1) std::swap(a.col1, a.col2);
    return true;
}

std::string absoluteAddress(const Area& a) {
    std::string s = "$" + columnName(a.col1) + "$" + std::to_string(a.row1);
    // One cell gives $B$2 and a larger area gives $A$1:$B$2, so the second corner appears only
    // when it differs from the first.
    if (a.rows() > 1 || a.cols() > 1) s += ":$" + columnName(a.col2) + "$" + std::to_string(a.row2);
    return s;
}

// A typed value: a number when the whole text reads as one, else the text.
Cell cellFromText(const std::string& text) {
    if (text.empty()) return std::monostate{};
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // The whole text must be consumed: 1e3 is stored as the number 1000, while 12abc, +5 and a
    // number with a blank in front stay text, because from_chars takes neither a plus sign nor
    // leading blanks.
    if (ec == std::errc() && end == text.data() + text.size()) return d;
    return trellis::toUtf16(text);
}

void cellToVariant(const Cell& c, VARIANT* out) {
    // An empty cell leaves the result at VT_EMPTY. What out held before is overwritten without
    // being cleared, so it must own nothing; the caller must clear the result, since a text cell
    // allocates a BSTR.
    VariantInit(out);
    if (auto* d = std::get_if<double>(&c)) {
        out->vt = VT_R8;
        out->dblVal = *d;
    } else if (auto* s = std::get_if<std::u16string>(&c)) {
        out->vt = VT_BSTR;
        out->bstrVal = SysAllocStringLen(s->data(), UINT(s->size()));
    }
}

// ---- IDispatch by hand: names looked up without regard to case.

struct Member {
    const char16_t* name;
    DISPID id;
};

HRESULT idsOfNames(const std::vector<Member>& members, LPOLESTR* names, UINT count, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return S_OK;
    HRESULT hr = S_OK;
    // All ids start as unknown, so those of argument names stay so. With more than one name the
    // call fails even if names[0] matched, but ids[0] still carries the id found.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    // A null name becomes the empty string, which matches no member. Only ASCII letters are
    // folded, which is enough because the member names are ASCII.
    std::u16string wanted = names[0] ? names[0] : u"";
    for (auto& ch : wanted)
        if (ch < 128) ch = char16_t(std::tolower(int(ch)));
    for (const Member& m : members) {
        std::u16string n = m.name;
        for (auto& ch : n) ch = char16_t(std::tolower(int(ch)));
        if (n == wanted) ids[0] = m.id;
    }
    if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    if (count > 1) hr = DISP_E_UNKNOWNNAME;  // no named arguments
    return hr;
}

// Shares the answer "no type information" among the classes here, so a client has to go through
// GetIDsOfNames and Invoke.
template <class... Interfaces>
class Dispatchable : public trellis::Object<Interfaces...> {
public:
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (!n) return E_POINTER;
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** p) override {
        if (!p) return E_POINTER;
        *p = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
};

HRESULT bstrResult(VARIANT* result, const std::string& text) {
    // A null result means that the caller does not want the value, which is a success and not an
    // error. Otherwise the caller owns the BSTR.
    if (!result) return S_OK;
    VariantInit(result);
    std::u16string t = trellis::toUtf16(text);
    result->vt = VT_BSTR;
    result->bstrVal = SysAllocStringLen(t.data(), UINT(t.size()));
    return S_OK;
}

HRESULT i4Result(VARIANT* result, LONG v) {
    if (!result) return S_OK;
    VariantInit(result);
    result->vt = VT_I4;
    result->lVal = v;
    return S_OK;
}

class Worksheet;

// ---- Range: a rectangle of one worksheet's cells.

class RangeObject final : public Dispatchable<Range> {
public:
    // A range keeps its sheet and its corners but no values. Reading Value goes to the sheet each
    // time, so a range handed out earlier shows later edits.
    RangeObject(ComPtr<Worksheet> sheet, Area area) : sheet_(std::move(sheet)), area_(area) {}
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        static const std::vector<Member> members = {{u"Value", kValue},   {u"Address", kAddress}, {u"Count", kCount},
                                                    {u"Row", kRow},       {u"Column", kColumn},   {u"_Default", kDefault}};
        return idsOfNames(members, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT*) override;

private:
    ComPtr<Worksheet> sheet_;
    Area area_;
};

// ---- Sheets.

class Sheet {
public:
    explicit Sheet(std::string name) : name_(std::move(name)) {}
    virtual ~Sheet() = default;
    const std::string& name() const { return name_; }
    // The pointer is borrowed: no reference is added, so a caller that passes it on must call
    // AddRef, as Application::Invoke does.
    virtual IDispatch* dispatch() = 0;

private:
    std::string name_;
};

class Worksheet final : public Dispatchable<_Worksheet, IConnectionPointContainer>, public Sheet {
public:
    explicit Worksheet(std::string name) : Sheet(std::move(name)) {}
    IDispatch* dispatch() override { return static_cast<_Worksheet*>(this); }

    Cell cell(int row, int col) const {
        // The cell is copied out while the lock is held, so the caller has no reference into a map
        // that setCell may change.
        std::lock_guard lock(mutex_);
        auto it = cells_.find({row, col});
        return it == cells_.end() ? Cell{} : it->second;
    }
    void setCell(int row, int col, Cell value) {
        std::lock_guard lock(mutex_);
        // Storing an empty value removes the entry, so the map holds only filled cells and a
        // missing key reads as empty.
        if (std::holds_alternative<std::monostate>(value))
            cells_.erase({row, col});
        else
            cells_[{row, col}] = std::move(value);
    }

    // Raises Change(Target) on every connection, one after another, as the sheet's events go out.
    void changed(const Area& area) {
        // The connections are copied under the lock and called after it is released. A sink may
        // read cells, advise or unadvise while it handles the event, and these take the same
        // non-recursive mutex, so calling under the lock could deadlock. The copies also keep each
        // sink alive if its connection is removed during the loop.
        std::vector<ComPtr<IDispatch>> sinks;
        {
            std::lock_guard lock(mutex_);
            for (auto& c : connections_) sinks.push_back(c.second);
        }
        for (auto& sink : sinks) {
            auto target = ComPtr<RangeObject>::adopt(makeObject<RangeObject>(ComPtr<Worksheet>(this), area));
            VARIANT arg;
            arg.vt = VT_DISPATCH;
            // The argument borrows the reference held by target, which outlives the call, so arg
            // must not be cleared. A sink that wants to keep the range adds its own reference.
            arg.pdispVal = static_cast<Range*>(target.get());
            DISPPARAMS params{&arg, nullptr, 1, 0};
            // A sink that fails or has gone does not stop the others.
            sink->Invoke(kChange, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        }
    }

    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        static const std::vector<Member> members = {{u"Name", kName}, {u"Range", kRange}};
        return idsOfNames(members, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT* argErr) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (id == kName) return bstrResult(result, name());
        if (id == kRange) {
            // An area is passed as one text such as A1:B2; the form with two corner arguments is
            // refused.
            if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
            VARIANT text;
            VariantInit(&text);
            if (FAILED(VariantChangeType(&text, &params->rgvarg[0], 0, VT_BSTR))) {
                if (argErr) *argErr = 0;
                return DISP_E_TYPEMISMATCH;
            }
            Area a;
            bool ok = parseArea(trellis::toUtf8(text.bstrVal), a);
            VariantClear(&text);
            if (!ok) return DISP_E_EXCEPTION;
            if (!result) return S_OK;
            VariantInit(result);
            result->vt = VT_DISPATCH;
            // The new object's first reference goes straight to the caller in the result, so it is
            // not wrapped in a ComPtr that would release it here.
            result->pdispVal = static_cast<Range*>(makeObject<RangeObject>(ComPtr<Worksheet>(this), a));
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    // The sheet's one connection point: DocEvents.
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override;

    HRESULT advise(IUnknown* sink, DWORD* cookie) {
        if (!cookie) return E_POINTER;
        *cookie = 0;
        if (!sink) return E_POINTER;
        ComPtr<IDispatch> events;
        // A sink must answer for DIID_DocEvents itself; a plain IDispatch is not enough. The query
        // runs before the lock is taken, so the client's code is not called while the mutex is
        // held.
        if (FAILED(sink->QueryInterface(DIID_DocEvents, events.putVoid())) || !events) return CONNECT_E_CANNOTCONNECT;
        std::lock_guard lock(mutex_);
        *cookie = next_++;
        connections_[*cookie] = std::move(events);
        return S_OK;
    }
    size_t connectionCount() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    HRESULT unadvise(DWORD cookie) {
        // Declared before the lock so that it is destroyed after it: the sink's Release, which may
        // run client code, then happens with the mutex free. Swapping these two lines would
        // release the sink under the lock.
        ComPtr<IDispatch> gone;
        std::lock_guard lock(mutex_);
        auto it = connections_.find(cookie);
        if (it == connections_.end()) return CONNECT_E_NOCONNECTION;
        gone = std::move(it->second);
        connections_.erase(it);
        return S_OK;
    }

private:
    // Guards the cells, the connections and next_. The name needs no lock, since nothing changes
    // it after construction.
    mutable std::mutex mutex_;
    std::map<std::pair<int, int>, Cell> cells_;
    std::map<DWORD, ComPtr<IDispatch>> connections_;
    // Cookies start at 1, so the 0 that advise stores on failure matches no connection.
    DWORD next_ = 1;
};

// Has no state but its sheet, and passes Advise and Unadvise on to it. Each request for the point
// makes a new object, yet a cookie from one works with another, because the connections live in
// the worksheet. The sheet keeps no pointer back, so no reference cycle arises.
class DocEventsPoint final : public trellis::Object<IConnectionPoint> {
public:
    explicit DocEventsPoint(Worksheet* sheet) : sheet_(sheet) {}
    HRESULT GetConnectionInterface(IID* iid) override {
        if (!iid) return E_POINTER;
        *iid = DIID_DocEvents;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** pp) override {
        if (!pp) return E_POINTER;
        *pp = sheet_.get();
        (*pp)->AddRef();
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override { return sheet_->advise(sink, cookie); }
    HRESULT Unadvise(DWORD cookie) override { return sheet_->unadvise(cookie); }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

private:
    ComPtr<Worksheet> sheet_;
};

HRESULT Worksheet::FindConnectionPoint(REFIID riid, IConnectionPoint** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (!IsEqualIID(riid, DIID_DocEvents)) return CONNECT_E_NOCONNECTION;
    *pp = makeObject<DocEventsPoint>(this);
    return S_OK;
}

HRESULT RangeObject::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                            UINT*) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    // Ranges are read-only to clients. The test comes before the switch so that an attempt to
    // assign Value is refused rather than answered as a read.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
        case kAddress: return bstrResult(result, absoluteAddress(area_));
        case kCount: return i4Result(result, LONG(area_.rows()) * area_.cols());
        case kRow: return i4Result(result, area_.row1);
        case kColumn: return i4Result(result, area_.col1);
        case kDefault:
        case kValue: {
            if (!result) return S_OK;
            // One cell gives a plain value and not an array of one element, so a client must be
            // ready for both forms of Value.
            if (area_.rows() == 1 && area_.cols() == 1) {
                cellToVariant(sheet_->cell(area_.row1, area_.col1), result);
                return S_OK;
            }
            // Several cells: a two-dimensional array of their values, rows first, from 1.
            SAFEARRAYBOUND bounds[2] = {{ULONG(area_.rows()), 1}, {ULONG(area_.cols()), 1}};
            SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
            if (!array) return E_OUTOFMEMORY;
            for (int r = 0; r < area_.rows(); ++r) {
                for (int c = 0; c < area_.cols(); ++c) {
                    // Array indexes start at 1 while r and c start at 0. For B2:C3, r = 1 and c =
                    // 0 fill element (2, 1) from row 3, column 2, which is B3.
                    LONG at[2] = {r + 1, c + 1};
                    VARIANT v;
                    cellToVariant(sheet_->cell(area_.row1 + r, area_.col1 + c), &v);
                    SafeArrayPutElement(array, at, &v);
                    // SafeArrayPutElement stores a copy, so the local value must be cleared or the
                    // BSTR of a text cell would leak on each turn.
                    VariantClear(&v);
                }
            }
            VariantInit(result);
            result->vt = VT_ARRAY | VT_VARIANT;
            result->parray = array;
            return S_OK;
        }
        default: return DISP_E_MEMBERNOTFOUND;
    }
}

// A chart sheet: a sheet, but no worksheet (it has no cells and no _Worksheet).
class ChartSheet final : public Dispatchable<_Chart>, public Sheet {
public:
    explicit ChartSheet(std::string name) : Sheet(std::move(name)) {}
    IDispatch* dispatch() override { return static_cast<_Chart*>(this); }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        static const std::vector<Member> members = {{u"Name", kName}};
        return idsOfNames(members, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (id == kName) return bstrResult(result, name());
        return DISP_E_MEMBERNOTFOUND;
    }
};

// ---- The application.

class Application final : public Dispatchable<_Application> {
public:
    Application() {
        sheet1_ = ComPtr<Worksheet>::adopt(makeObject<Worksheet>("Sheet1"));
        sheet2_ = ComPtr<Worksheet>::adopt(makeObject<Worksheet>("Sheet2"));
        sheet3_ = ComPtr<Worksheet>::adopt(makeObject<Worksheet>("Sheet3"));
        chart1_ = ComPtr<ChartSheet>::adopt(makeObject<ChartSheet>("Chart1"));
        // A plain pointer is enough here, because the ComPtr members hold all four sheets for as
        // long as the application lives.
        active_ = sheet1_.get();
    }

    std::vector<Sheet*> sheets() { return {sheet1_.get(), sheet2_.get(), sheet3_.get(), chart1_.get()}; }
    Sheet* active() {
        std::lock_guard lock(mutex_);
        return active_;
    }
    void activate(Sheet* s) {
        std::lock_guard lock(mutex_);
        active_ = s;
    }

    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        static const std::vector<Member> members = {{u"ActiveSheet", kActiveSheet}, {u"Name", kName}};
        return idsOfNames(members, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (id == kName) return bstrResult(result, "Sheetstand");
        if (id == kActiveSheet) {
            if (!result) return S_OK;
            VariantInit(result);
            result->vt = VT_DISPATCH;
            result->pdispVal = active()->dispatch();
            // The result must own a reference of its own, since the client will clear it and
            // dispatch adds none.
            result->pdispVal->AddRef();
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

private:
    std::mutex mutex_;
    ComPtr<Worksheet> sheet1_, sheet2_, sheet3_;
    ComPtr<ChartSheet> chart1_;
    Sheet* active_ = nullptr;
};

// Clients that create the class while the spreadsheet runs get its one application.
class ApplicationFactory final : public trellis::Object<IClassFactory> {
public:
    explicit ApplicationFactory(Application* app) : app_(app) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // No object is created: QueryInterface hands out another reference to the one application,
        // or fails if it lacks the interface asked for.
        return app_->QueryInterface(riid, ppv);
    }
    // Locks are not counted, because the program's life ends with the quit command or the end of
    // its input and not with the last client.
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    ComPtr<Application> app_;
};

// ---- Registration.

std::string ownPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty path, for which typeLibraryPath falls back to the current directory.
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string typeLibraryPath() {
    std::string p = ownPath();
    size_t slash = p.rfind('/');
    return (slash == std::string::npos ? std::string(".") : p.substr(0, slash)) + "/Sheetstand.tlb";
}

const char* const kProgId = "Excel.Application";

struct Described {
    IID iid;
    const char* name;
};
// Registration and removal both walk this table, so an interface added here is written and deleted
// without further changes.
const Described kInterfaces[] = {{DIID__Application, "_Application"}, {DIID__Worksheet, "_Worksheet"},
                                 {DIID__Chart, "_Chart"},             {DIID_DocEvents, "DocEvents"},
                                 {DIID_Range, "Range"}};

// The class under its ProgID, the type library, and the dispinterfaces marshaled as IDispatch.
HRESULT registerServer() {
    namespace registry = trellis::registry;
    const std::string clsid = trellis::guidToString(CLSID_Application);
    const std::string dispatchMarshaler = "{00020420-0000-0000-C000-000000000046}";
    {
        // The keys are written through one transaction and take effect together at commit. The
        // enclosing block ends it before RegisterTypeLib makes its own registry entries.
        registry::Transaction tx;
        TRELLIS_TRY(tx.status());
        TRELLIS_TRY(tx.setValue(std::string("HKCR\\") + kProgId, "", "Sheetstand Application"));
        TRELLIS_TRY(tx.setValue(std::string("HKCR\\") + kProgId + "\\CLSID", "", clsid));
        TRELLIS_TRY(tx.setValue("HKCR\\CLSID\\" + clsid, "", "Sheetstand Application"));
        TRELLIS_TRY(tx.setValue("HKCR\\CLSID\\" + clsid + "\\ProgID", "", kProgId));
        TRELLIS_TRY(tx.setValue("HKCR\\CLSID\\" + clsid + "\\TypeLib", "", trellis::guidToString(LIBID_Excel)));
        for (const Described& d : kInterfaces) {
            const std::string key = "HKCR\\Interface\\" + trellis::guidToString(d.iid);
            TRELLIS_TRY(tx.setValue(key, "", d.name));
            TRELLIS_TRY(tx.setValue(key + "\\ProxyStubClsid32", "", dispatchMarshaler));
            TRELLIS_TRY(tx.setValue(key + "\\TypeLib", "", trellis::guidToString(LIBID_Excel)));
            TRELLIS_TRY(tx.setValue(key + "\\TypeLib", "Version", "1.0"));
        }
        TRELLIS_TRY(tx.commit());
    }
    const std::u16string tlb = trellis::toUtf16(typeLibraryPath());
    ITypeLib* lib = nullptr;
    // The type library must lie beside the executable under the name that typeLibraryPath builds;
    // if it cannot be loaded, registration fails although the keys above are already committed.
    TRELLIS_TRY(LoadTypeLib(tlb.c_str(), &lib));
    HRESULT hr = RegisterTypeLib(lib, tlb.c_str(), nullptr);
    lib->Release();
    return hr;
}

HRESULT unregisterServer() {
    namespace registry = trellis::registry;
    const std::string clsid = trellis::guidToString(CLSID_Application);
    // Results are ignored here and below, so an entry that is already gone does not stop the
    // removal of the rest.
    UnRegisterTypeLib(LIBID_Excel, 1, 0, 0, SYS_WIN32);
    registry::deleteTree(std::string("HKCR\\") + kProgId);
    registry::deleteTree("HKCR\\CLSID\\" + clsid);
    for (const Described& d : kInterfaces) registry::deleteTree("HKCR\\Interface\\" + trellis::guidToString(d.iid));
    return S_OK;
}

// ---- Commands.

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Output to a pipe is buffered in blocks, so without the flush a program that waits for
    // "ready" or "ok" could wait forever.
    std::fflush(stdout);
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Carries out one command; false after "quit".
bool command(Application& app, const std::string& line) {
    std::vector<std::string> w = words(line);
    // Blank lines and lines starting with # are skipped without a reply, so a driver must not wait
    // for one.
    if (w.empty() || w[0][0] == '#') return true;
    const std::string& verb = w[0];
    if (verb == "quit") return false;
    if (verb == "activate" && w.size() == 2) {
        for (Sheet* s : app.sheets()) {
            if (s->name() == w[1]) {
                app.activate(s);
                say("ok " + line);
                return true;
            }
        }
        say("error: no sheet " + w[1]);
        return true;
    }
    // Null when the chart sheet is active. "connections" then reports 0, and the editing verbs are
    // refused below before they use the pointer.
    auto* sheet = dynamic_cast<Worksheet*>(app.active());
    if (verb == "connections" && w.size() == 1) {
        say("connections " + std::to_string(sheet ? sheet->connectionCount() : 0));
        return true;
    }
    Area area;
    // Checks the sheet and parses the area once for all three verbs, so the branches below can use
    // both. An editing verb without a reference skips this and ends in the error branch.
    if ((verb == "set" || verb == "clear" || verb == "paste") && w.size() >= 2) {
        if (!sheet) {
            say("error: the active sheet has no cells");
            return true;
        }
        if (!parseArea(w[1], area)) {
            say("error: no cell reference " + w[1]);
            return true;
        }
    }
    if (verb == "set" && w.size() >= 2) {
        // The text after the reference, as typed (blanks inside kept).
        size_t at = line.find(w[1]) + w[1].size();
        while (at < line.size() && line[at] == ' ') ++at;
        // Every cell of the area gets the same value: "set A1:A3 7" writes 7 three times. With
        // nothing after the reference the text is empty, and the cells are emptied.
        Cell value = cellFromText(line.substr(at));
        for (int r = area.row1; r <= area.row2; ++r)
            for (int c = area.col1; c <= area.col2; ++c) sheet->setCell(r, c, value);
    } else if (verb == "clear" && w.size() == 2) {
        for (int r = area.row1; r <= area.row2; ++r)
            for (int c = area.col1; c <= area.col2; ++c) sheet->setCell(r, c, std::monostate{});
    } else if (verb == "paste" && w.size() == size_t(2 + area.rows() * area.cols())) {
        // Values fill the area row by row, and their number must fit exactly: "paste A1:B2 1 2 3
        // 4" has 2 + 4 words and gives A1 = 1, B1 = 2, A2 = 3, B2 = 4.
        size_t next = 2;
        for (int r = area.row1; r <= area.row2; ++r)
            for (int c = area.col1; c <= area.col2; ++c) sheet->setCell(r, c, cellFromText(w[next++]));
    } else {
        say("error: " + line);
        return true;
    }
    // One event covers the whole area, however many cells it has, and goes out after all of them
    // are written, so a sink reads the new values. The "ok" follows once every sink has been
    // called.
    sheet->changed(area);
    say("ok " + line);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool regOnly = false, unregOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        for (auto& ch : a) ch = char(std::tolower((unsigned char)ch));
        if (a == "/regserver" || a == "-regserver") regOnly = true;
        if (a == "/unregserver" || a == "-unregserver") unregOnly = true;
    }
    // In a single-threaded apartment, calls from clients arrive through this thread's message
    // loop, so they and the commands are carried out on the same thread.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    // Removal wins if both switches are given, and it ends the program before anything is
    // registered.
    if (unregOnly) {
        unregisterServer();
        CoUninitialize();
        return 0;
    }
    // The spreadsheet puts its registration right whenever it runs.
    HRESULT hr = registerServer();
    if (FAILED(hr) || regOnly) {
        if (FAILED(hr)) std::fprintf(stderr, "Sheetstand: registration failed: 0x%08X\n", unsigned(hr));
        CoUninitialize();
        return FAILED(hr) ? 1 : 0;
    }

    auto app = ComPtr<Application>::adopt(makeObject<Application>());
    DWORD running = 0, classCookie = 0;
    hr = RegisterActiveObject(static_cast<_Application*>(app.get()), CLSID_Application, ACTIVEOBJECT_STRONG, &running);
    if (FAILED(hr)) {
        std::fprintf(stderr, "Sheetstand: RegisterActiveObject failed: 0x%08X\n", unsigned(hr));
        return 1;
    }
    auto factory = ComPtr<ApplicationFactory>::adopt(makeObject<ApplicationFactory>(app.get()));
    // A failure here does not stop the program, since clients can still reach the application as
    // the running object. The cookie tells the shutdown code whether there is a class object to
    // revoke.
    CoRegisterClassObject(CLSID_Application, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &classCookie);

    // Standard input is read on a thread of its own; each line is carried out on this thread, which
    // serves calls meanwhile.
    trellis::kernel::ensureMessageQueue();
    // The queue has to exist before the reader starts, because posting to a thread without one
    // fails. The id is taken here, since inside the lambda the same call would give the reader's
    // own.
    const DWORD self = GetCurrentThreadId();
    std::thread reader([self] {
        for (std::string line; std::getline(std::cin, line);) {
            // Lines that end in CR LF would otherwise keep the CR, and "quit" would not match
            // below.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!PostThreadMessageW(self, kCommand, 0, reinterpret_cast<LPARAM>(new std::string(line)))) return;
            if (line == "quit") return;
        }
        // The end of the input counts as "quit", so closing the pipe also shuts the program down
        // in order.
        PostThreadMessageW(self, kCommand, 0, reinterpret_cast<LPARAM>(new std::string("quit")));
    });
    reader.detach();
    say("ready");

    MSG msg;
    bool going = true;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error, so the comparison with 0 ends the
    // loop in both cases.
    while (going && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // A message posted to a thread has no window, and DispatchMessageW would drop it, so
        // commands are picked out here. Everything else is dispatched, which is how incoming COM
        // calls get served.
        if (msg.hwnd == nullptr && msg.message == kCommand) {
            std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(msg.lParam));
            going = command(*app, *line);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Both registrations are withdrawn before "bye" is printed, so a driver that has read it knows
    // that no new client can find the application.
    if (classCookie) CoRevokeClassObject(classCookie);
    RevokeActiveObject(running, nullptr);
    say("bye");
    // The reader may still wait on standard input: end without waiting for it.
    std::fflush(stdout);
    // _exit runs no destructors or exit handlers, so std::cin is not torn down under the detached
    // reader. It does not flush stdio either, hence the flush just before it.
    _exit(0);
}
