/*
 * Holds one Basic value of changing type and carries out Basic's conversions, array access,
 * arithmetic and comparison on it. A type tag says which payload counts: scalars share one
 * storage, while texts, object references and arrays have members of their own. Operators rank
 * their operands, compute in int64 or double, and then choose a result type that can hold the
 * answer. Failures leave as exceptions that mostly carry a Basic error number. At the system's
 * boundary, values are translated to and from VARIANT, where ownership of strings, interfaces and
 * arrays matters.
 */
#include "forms/variant.h"

#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "forms/conversions.h"

namespace trellis::forms {
namespace {

[[noreturn]] void raise(int32_t number) { throw RuntimeError(number); }

// The numeric value of a text operand, or error 13.
double textNumber(const String& s) {
    auto n = parseNumber(s.u16());
    if (!n) raise(vbErrTypeMismatch);
    return *n;
}

// Turns an infinite or NaN result into an overflow error, as for 1E308 * 10, so that it does not
// spread into later arithmetic.
double ensureFinite(double d) {
    if (!std::isfinite(d)) raise(vbErrOverflow);
    return d;
}

// Rank of a numeric operand for arithmetic: Byte 1, Integer 2, Long 3, Single 4, Double 5, Currency 6,
// Date 7. Boolean and Empty count as Integer, texts as Double.
int rank(const Variant& v) {
    switch (v.type()) {
        case vbByte: return 1;
        case vbEmpty:
        case vbBoolean:
        case vbInteger: return 2;
        case vbLong: return 3;
        case vbSingle: return 4;
        case vbDouble:
        case vbString: return 5;
        case vbCurrency: return 6;
        case vbDate: return 7;
        // Null, objects, errors and arrays have no rank. Callers therefore have to answer Null
        // before they rank, or Null would raise a type mismatch instead of passing through.
        default: raise(vbErrTypeMismatch);
    }
}

double numeric(const Variant& v) { return v.type() == vbString ? textNumber(v.toString()) : v.toDouble(); }

// An integer result in the narrowest type at or above `r` that holds it (Byte, Integer, Long, then Double).
Variant integerResult(int64_t value, int r) {
    // Each step is tried only if the operands' rank allows it, so a result can widen but not
    // narrow: Byte 200 + Byte 100 is Integer 300, Byte 1 - Byte 2 is Integer -1, and Integer 30000
    // + Integer 30000 is Long 60000.
    if (r <= 1 && value >= 0 && value <= 255) return Variant(uint8_t(value));
    if (r <= 2 && value >= INT16_MIN && value <= INT16_MAX) return Variant(int16_t(value));
    if (r <= 3 && value >= INT32_MIN && value <= INT32_MAX) return Variant(int32_t(value));
    return Variant(double(value));
}

Variant floatResult(double value, int r) {
    ensureFinite(value);
    if (r == 4) {
        // A Single result too large for a float stays a Double rather than becoming infinite.
        if (std::fabs(value) <= std::numeric_limits<float>::max()) return Variant(float(value));
        return Variant(value);
    }
    return Variant(value);
}

enum class Op { Add, Sub, Mul };

// The shared path of +, - and *. The higher rank normally sets the result type; Date, Currency
// with a floating value, and Single with Long are settled first because they break that rule.
Variant arithmetic(const Variant& a, const Variant& b, Op op) {
    if (a.isNull() || b.isNull()) return Variant::null();
    int ra = rank(a), rb = rank(b);
    int r = std::max(ra, rb);
    if (r == 7) {  // Date arithmetic: Date + number is a Date; Date - Date is a Double
        double x = numeric(a), y = numeric(b);
        double v = op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y;
        // Two dates subtract to a plain number of days. With one date, as in Date - 1, the code
        // falls through to the Date result below.
        if (op == Op::Sub && ra == 7 && rb == 7) return Variant(ensureFinite(v));
        if (op == Op::Mul) return Variant(ensureFinite(v));
        return Variant(Date{ensureFinite(v)});
    }
    if (r == 6) {
        if (ra == 5 || rb == 5 || ra == 4 || rb == 4) r = 5;  // Currency with a floating value: Double
        else {
            double x = numeric(a), y = numeric(b);
            double v = op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y;
            // Currency with an integer type stays Currency; the double result is rounded to four
            // decimals and checked for range.
            return Variant(Currency::fromDouble(v));
        }
    }
    if (r == 4 && (ra == 3 || rb == 3)) r = 5;  // Single with Long: Double
    if (r <= 3) {
        // Doubles hold these operands exactly, and the product of two 32-bit values fits in 64
        // bits, so no step can overflow before integerResult picks the type.
        int64_t x = int64_t(a.toDouble()), y = int64_t(b.toDouble());
        int64_t v = op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y;
        return integerResult(v, r);
    }
    double x = numeric(a), y = numeric(b);
    double v = op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y;
    return floatResult(v, r);
}

// Operands of integer division and Mod are rounded to whole numbers first, so 7.6 counts as 8. A
// value outside the Long range raises overflow, whatever its original type.
int64_t integerOperand(const Variant& v) {
    double d = roundHalfEven(numeric(v));
    if (d < double(INT32_MIN) || d > double(INT32_MAX)) raise(vbErrOverflow);
    return int64_t(d);
}

}  // namespace

// Currency is a 64-bit count of ten-thousandths, so 1.5 is stored as 15000.
Currency Currency::fromDouble(double value) {
    double scaled = roundHalfEven(value * 10000.0);
    // Written as a negated range test so that NaN, which fails every comparison, also raises. The
    // upper bound is exclusive because that double is 2^63, one more than int64_t can hold.
    if (!(scaled >= -9.2233720368547758e18 && scaled < 9.2233720368547758e18)) raise(vbErrOverflow);
    return Currency{int64_t(scaled)};
}

// Basic's Long has 32 bits, so a wider value becomes a Double: 2147483647 stays Long and
// 2147483648 does not.
Variant::Variant(long v) {
    if (v >= INT32_MIN && v <= INT32_MAX) type_ = vbLong, i4_ = int32_t(v);
    else type_ = vbDouble, r8_ = double(v);
}
Variant::Variant(long long v) : Variant(long(v)) {}
Variant::Variant(unsigned long v) {
    if (v <= uint64_t(INT32_MAX)) type_ = vbLong, i4_ = int32_t(v);
    else type_ = vbDouble, r8_ = double(v);
}
Variant::Variant(uint32_t v) : Variant((unsigned long)v) {}

// The Variant takes a reference of its own, and the caller keeps the one it had. A null pointer is
// allowed and stands for Nothing.
Variant::Variant(IUnknown* v) : type_(vbObject), obj_(v) {
    if (obj_) obj_->AddRef();
}
Variant::Variant(IDispatch* v) : Variant(static_cast<IUnknown*>(v)) {}

Variant::Variant(VariantArray array) : type_(vbArray), array_(std::make_unique<VariantArray>(std::move(array))) {}

Variant::Variant(const Variant& other) { copyFrom(other); }
Variant::Variant(Variant&& other) noexcept
    : type_(other.type_), str_(std::move(other.str_)), obj_(other.obj_), array_(std::move(other.array_)) {
    std::memcpy(&cy_, &other.cy_, sizeof cy_);
    // clear() releases obj_ without looking at the type, so a pointer left here would be released
    // twice.
    other.obj_ = nullptr;
    other.type_ = vbEmpty;
}
Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        // The copy is made before the old content goes, so assigning a Variant one of its own
        // array elements works: the element is still alive when it is read.
        Variant copy(other);
        *this = std::move(copy);
    }
    return *this;
}
Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        clear();
        type_ = other.type_;
        // Copies the scalar payload as raw bytes whatever its type, which relies on the scalar
        // fields sharing storage with cy_.
        std::memcpy(&cy_, &other.cy_, sizeof cy_);
        str_ = std::move(other.str_);
        obj_ = other.obj_;
        array_ = std::move(other.array_);
        other.obj_ = nullptr;
        other.type_ = vbEmpty;
    }
    return *this;
}
Variant::~Variant() { clear(); }

// Expects a freshly built target: it neither releases an old object nor drops an old array.
// Assignment therefore goes through a temporary copy.
void Variant::copyFrom(const Variant& other) {
    type_ = other.type_;
    std::memcpy(&cy_, &other.cy_, sizeof cy_);
    str_ = other.str_;
    obj_ = other.obj_;
    if (obj_) obj_->AddRef();
    // Arrays have value semantics. The whole array is duplicated, and each object element gains a
    // reference through its own copy.
    if (other.array_) array_ = std::make_unique<VariantArray>(*other.array_);
}

// Releases by member rather than by type tag, which makes it usable in any state, including on a
// value that has been moved from.
void Variant::clear() {
    if (obj_) obj_->Release();
    obj_ = nullptr;
    array_.reset();
    str_ = String();
    type_ = vbEmpty;
}

Variant Variant::null() {
    Variant v;
    v.type_ = vbNull;
    return v;
}
Variant Variant::error(int32_t scode) {
    Variant v;
    v.type_ = vbError;
    v.i4_ = scode;
    return v;
}
// An omitted argument is an Error value with this particular code. isMissing compares against the
// same number, so the two must be changed together.
Variant Variant::missing() { return error(int32_t(0x80020004)); }
// The cast selects the object constructor, giving a value of object type that holds a null
// pointer, which is distinct from Empty.
Variant Variant::nothing() { return Variant(static_cast<IUnknown*>(nullptr)); }

Variant Variant::array(VbVarType elementType, int32_t lbound, int32_t ubound) {
    VariantArray a;
    a.elementType = elementType;
    // Bounds 5 to 7 give 3 elements. An upper bound below the lower gives an empty array, and the
    // int64 step keeps extreme bounds from overflowing.
    uint32_t count = ubound >= lbound ? uint32_t(int64_t(ubound) - lbound + 1) : 0;
    a.bounds.push_back(SAFEARRAYBOUND{count, lbound});
    // Elements start as the zero value of their type, so reading an element before writing it
    // yields that type. Elements of a Variant array start Empty.
    Variant zero;
    switch (elementType) {
        case vbInteger: zero = Variant(int16_t(0)); break;
        case vbLong: zero = Variant(int32_t(0)); break;
        case vbSingle: zero = Variant(0.0f); break;
        case vbDouble: zero = Variant(0.0); break;
        case vbString: zero = Variant(String()); break;
        case vbBoolean: zero = Variant(false); break;
        case vbByte: zero = Variant(uint8_t(0)); break;
        case vbObject: zero = nothing(); break;
        default: break;
    }
    a.elements.assign(count, zero);
    return Variant(std::move(a));
}

uint16_t Variant::varType() const {
    // An array reports the array flag combined with its element type, not the flag alone.
    if (type_ == vbArray) return uint16_t(vbArray | array_->elementType);
    return type_;
}

bool Variant::isMissing() const { return type_ == vbError && uint32_t(i4_) == 0x80020004u; }

bool Variant::isNumeric() const {
    switch (type_) {
        case vbEmpty:
        case vbInteger:
        case vbLong:
        case vbSingle:
        case vbDouble:
        case vbCurrency:
        case vbBoolean:
        case vbByte: return true;
        case vbString: return parseNumber(str_.u16()).has_value();
        default: return false;
    }
}

String Variant::typeName() const {
    switch (type_) {
        case vbEmpty: return "Empty";
        case vbNull: return "Null";
        case vbInteger: return "Integer";
        case vbLong: return "Long";
        case vbSingle: return "Single";
        case vbDouble: return "Double";
        case vbCurrency: return "Currency";
        case vbDate: return "Date";
        case vbString: return "String";
        case vbObject: return obj_ ? "Object" : "Nothing";
        case vbError: return "Error";
        case vbBoolean: return "Boolean";
        case vbByte: return "Byte";
        case vbArray: {
            Variant element;
            element.type_ = array_->elementType;
            // vbVariant has no case in this switch and would come out as "Unknown()", so it is
            // named here.
            return (array_->elementType == vbVariant ? String("Variant") : element.typeName()) + "()";
        }
        default: return "Unknown";
    }
}

double Variant::toDouble() const {
    switch (type_) {
        case vbEmpty: return 0;
        case vbNull: raise(vbErrInvalidUseOfNull);
        case vbInteger: return i2_;
        case vbLong: return i4_;
        case vbByte: return ui1_;
        case vbSingle: return r4_;
        case vbDouble:
        case vbDate: return r8_;
        case vbCurrency: return double(cy_) / 10000.0;
        // True is -1 in Basic, so True + True is -2.
        case vbBoolean: return bool_ ? -1 : 0;
        case vbString: return textNumber(str_);
        default: raise(vbErrTypeMismatch);
    }
}

float Variant::toSingle() const {
    double d = toDouble();
    // Raises instead of letting the cast produce an infinite float.
    if (std::fabs(d) > std::numeric_limits<float>::max()) raise(vbErrOverflow);
    return float(d);
}

int32_t Variant::toLong() const {
    switch (type_) {
        case vbInteger: return i2_;
        case vbLong: return i4_;
        case vbByte: return ui1_;
        case vbBoolean: return bool_ ? -1 : 0;
        default: break;
    }
    // Whole-number types were returned above without a detour. Everything else is rounded before
    // the check, so 2147483647.4 still fits. The negated test also catches NaN, whose cast to an
    // integer would be undefined.
    double d = roundHalfEven(toDouble());
    if (!(d >= -2147483648.0 && d <= 2147483647.0)) raise(vbErrOverflow);
    return int32_t(d);
}

int16_t Variant::toInteger() const {
    double d = type_ == vbLong ? double(i4_) : roundHalfEven(toDouble());
    if (!(d >= -32768.0 && d <= 32767.0)) raise(vbErrOverflow);
    return int16_t(d);
}

uint8_t Variant::toByte() const {
    double d = roundHalfEven(toDouble());
    if (!(d >= 0 && d <= 255)) raise(vbErrOverflow);
    return uint8_t(d);
}

// Text may spell True or False in any letter case with blanks or tabs around it; otherwise it must
// be a number, and nonzero is true. " TRUE " and "0.5" are both true, while "abc" raises a type
// mismatch.
bool Variant::toBoolean() const {
    switch (type_) {
        case vbBoolean: return bool_;
        case vbString: {
            std::u16string t = str_.u16();
            size_t b = t.find_first_not_of(u" \t"), e = t.find_last_not_of(u" \t");
            std::u16string core = b == std::u16string::npos ? u"" : t.substr(b, e - b + 1);
            std::string lower;
            // Characters outside ASCII become '?', which keeps tolower within its valid range and
            // cannot match either word.
            for (char16_t c : core) lower += (c < 128) ? char(std::tolower(int(c))) : '?';
            if (lower == "true") return true;
            if (lower == "false") return false;
            return textNumber(str_) != 0;
        }
        default: return toDouble() != 0;
    }
}

Currency Variant::toCurrency() const {
    if (type_ == vbCurrency) return Currency{cy_};
    return Currency::fromDouble(toDouble());
}

Date Variant::toDate() const {
    switch (type_) {
        case vbDate: return Date{r8_};
        case vbString: {
            // Dates and times as the run time writes them: M/D/YYYY, YYYY-MM-DD, h:mm[:ss] [AM|PM].
            std::string t = str_.utf8();
            int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
            char ampm[3] = {0};
            double date = 0, time = 0;
            bool haveDate = false, haveTime = false;
            const char* p = t.c_str();
            while (*p == ' ') ++p;
            int n = 0;
            // %n stores the characters consumed and is reached only after all three numbers match.
            // A failed first pattern may leave values behind, but a match of the second overwrites
            // all three.
            if (std::sscanf(p, "%d/%d/%d%n", &mo, &d, &y, &n) == 3 || std::sscanf(p, "%d-%d-%d%n", &y, &mo, &d, &n) == 3) {
                // Two-digit years pivot at 30: 29 becomes 2029 and 30 becomes 1930.
                if (y < 100) y += y < 30 ? 2000 : 1900;
                if (mo < 1 || mo > 12 || d < 1 || d > 31) raise(vbErrTypeMismatch);
                date = DateSerial(y, mo, d).value;
                haveDate = true;
                p += n;
                while (*p == ' ') ++p;
            }
            n = 0;
            // The time is optional. Unless both numbers and the colon match, p stays put, and any
            // leftover text is refused at the end.
            int got = std::sscanf(p, "%d:%d%n", &h, &mi, &n);
            if (got == 2) {
                p += n;
                int n2 = 0;
                if (std::sscanf(p, ":%d%n", &s, &n2) == 1) p += n2;
                while (*p == ' ') ++p;
                if (std::sscanf(p, "%2[AaPp]%*[Mm]%n", ampm, &n2) >= 1) {
                    bool pm = ampm[0] == 'P' || ampm[0] == 'p';
                    // 12 is taken as 0 before PM adds its 12 hours, so 12 AM is hour 0, 12 PM is
                    // 12 and 1 PM is 13. The range check has to follow, which also refuses 13:00
                    // PM as hour 25.
                    if (h == 12) h = 0;
                    if (pm) h += 12;
                    while (*p && *p != ' ') ++p;
                }
                if (h > 23 || mi > 59 || s > 59) raise(vbErrTypeMismatch);
                time = TimeSerial(h, mi, s).value;
                haveTime = true;
                while (*p == ' ') ++p;
            }
            // At least one part must be present and the text used up to its last character. A time
            // alone gives a Date whose day part is 0.
            if ((!haveDate && !haveTime) || *p) raise(vbErrTypeMismatch);
            return Date{date + time};
        }
        default: {
            double v = toDouble();
            // The limits of an automation date, from the year 100 to the last day of 9999.
            if (v < -657434.0 || v > 2958465.999999) raise(vbErrOverflow);
            return Date{v};
        }
    }
}

String Variant::toString() const {
    switch (type_) {
        case vbEmpty: return {};
        case vbNull: raise(vbErrInvalidUseOfNull);
        case vbInteger: return String(std::to_string(i2_));
        case vbLong: return String(std::to_string(i4_));
        case vbByte: return String(std::to_string(ui1_));
        case vbSingle: return formatSingle(r4_);
        case vbDouble: return formatDouble(r8_);
        case vbCurrency: return formatCurrency(Currency{cy_});
        case vbDate: return formatDate(Date{r8_});
        case vbBoolean: return bool_ ? "True" : "False";
        case vbString: return str_;
        case vbError: return "Error " + String(std::to_string(i4_));
        default: raise(vbErrTypeMismatch);
    }
}

IUnknown* Variant::object() const {
    if (type_ != vbObject) raise(vbErrObjectRequired);
    return obj_;
}

Variant& Variant::operator()(int32_t index) {
    if (type_ != vbArray) raise(vbErrTypeMismatch);
    const SAFEARRAYBOUND& b = array_->bounds.at(0);
    // The index is relative to the lower bound: with bounds 5 to 7, index 6 is element 1. Widening
    // first keeps the subtraction from overflowing, and arrays of more than one dimension are
    // refused with a subscript error.
    int64_t offset = int64_t(index) - b.lLbound;
    if (array_->bounds.size() != 1 || offset < 0 || offset >= int64_t(b.cElements)) raise(vbErrSubscript);
    return array_->elements[size_t(offset)];
}
// The other overload changes nothing itself and returns a reference, so casting const away just
// shares its checks.
const Variant& Variant::operator()(int32_t index) const { return const_cast<Variant&>(*this)(index); }

int32_t Variant::lbound(int dimension) const {
    if (type_ != vbArray) raise(vbErrTypeMismatch);
    if (dimension < 1 || size_t(dimension) > array_->bounds.size()) raise(vbErrSubscript);
    return array_->bounds[size_t(dimension - 1)].lLbound;
}
int32_t Variant::ubound(int dimension) const {
    if (type_ != vbArray) raise(vbErrTypeMismatch);
    if (dimension < 1 || size_t(dimension) > array_->bounds.size()) raise(vbErrSubscript);
    const SAFEARRAYBOUND& b = array_->bounds[size_t(dimension - 1)];
    // An empty array gives one less than its lower bound, so a loop from lbound to ubound does not
    // run.
    return int32_t(int64_t(b.lLbound) + b.cElements - 1);
}
const VariantArray& Variant::arrayData() const {
    if (type_ != vbArray) raise(vbErrTypeMismatch);
    return *array_;
}

// ---- The system's VARIANT.

namespace {

// System types without a direct Basic counterpart map to vbVariant. An array of VT_UI2 thus
// becomes a Variant array whose elements are Longs.
VbVarType fromVt(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY: return vbEmpty;
        case VT_NULL: return vbNull;
        case VT_I2: return vbInteger;
        case VT_I4: return vbLong;
        case VT_R4: return vbSingle;
        case VT_R8: return vbDouble;
        case VT_CY: return vbCurrency;
        case VT_DATE: return vbDate;
        case VT_BSTR: return vbString;
        case VT_DISPATCH:
        case VT_UNKNOWN: return vbObject;
        case VT_ERROR: return vbError;
        case VT_BOOL: return vbBoolean;
        case VT_UI1: return vbByte;
        default: return vbVariant;
    }
}

// The product over all dimensions, so a single empty dimension makes the whole array empty.
size_t elementCount(const SAFEARRAY* psa) {
    size_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
    return n;
}

}  // namespace

// Makes an independent copy and leaves the input's ownership as it was. References are followed,
// so later changes to the caller's variable do not show in the result.
Variant Variant::fromVARIANT(const VARIANT& in) {
    const VARIANT* v = &in;
    if (v->vt == (VT_BYREF | VT_VARIANT)) v = v->pvarVal;
    VARTYPE vt = v->vt;
    bool byref = (vt & VT_BYREF) != 0;
    VARTYPE base = vt & ~VARTYPE(VT_BYREF);
    if (base & VT_ARRAY) {
        SAFEARRAY* psa = byref ? *v->pparray : v->parray;
        // An array that was never allocated becomes an empty one, bounds 0 to -1, that keeps its
        // element type.
        if (!psa) return Variant::array(fromVt(base & VT_TYPEMASK), 0, -1);
        VariantArray a;
        VARTYPE elemVt = base & VT_TYPEMASK;
        a.elementType = elemVt == VT_VARIANT ? vbVariant : fromVt(elemVt);
        // The system's bounds are stored last dimension first; Basic's first dimension is rgsabound[cDims-1].
        for (int i = psa->cDims - 1; i >= 0; --i) a.bounds.push_back(psa->rgsabound[i]);
        size_t n = elementCount(psa);
        a.elements.reserve(n);
        const char* data = static_cast<const char*>(psa->pvData);
        // Elements are taken in memory order without rearranging; toVARIANT writes them back in
        // the same order, so arrays of several dimensions keep their layout.
        for (size_t i = 0; i < n; ++i) {
            VARIANT e;
            VariantInit(&e);
            const void* p = data + i * psa->cbElements;
            if (elemVt == VT_VARIANT) {
                a.elements.push_back(fromVARIANT(*static_cast<const VARIANT*>(p)));
                continue;
            }
            // Wraps the raw element bytes in a temporary VARIANT, so that the scalar cases below
            // do the conversion. The temporary only borrows a string or interface from the array
            // and so must not be cleared.
            e.vt = elemVt;
            std::memcpy(&e.llVal, p, std::min<size_t>(psa->cbElements, sizeof e.llVal));
            a.elements.push_back(fromVARIANT(e));  // BSTR and interfaces are copied, not taken
        }
        return Variant(std::move(a));
    }
    // Picks the value itself or the target of the pointer; the pointer is followed only when the
    // by-reference flag is set.
    auto get = [&](auto value, auto* ref) { return byref ? *ref : value; };
    switch (base) {
        case VT_EMPTY: return Variant();
        case VT_NULL: return null();
        case VT_I2: return Variant(int16_t(get(v->iVal, v->piVal)));
        case VT_I4:
        case VT_INT: return Variant(int32_t(get(v->lVal, v->plVal)));
        case VT_R4: return Variant(float(get(v->fltVal, v->pfltVal)));
        case VT_R8: return Variant(double(get(v->dblVal, v->pdblVal)));
        case VT_CY: return Variant(Currency{byref ? v->pcyVal->int64 : v->cyVal.int64});
        case VT_DATE: return Variant(Date{get(v->date, v->pdate)});
        case VT_BSTR: return Variant(String::fromBstr(get(v->bstrVal, v->pbstrVal)));
        case VT_DISPATCH: return Variant(static_cast<IUnknown*>(get(v->pdispVal, v->ppdispVal)));
        case VT_UNKNOWN: return Variant(get(v->punkVal, v->ppunkVal));
        case VT_ERROR: return error(get(v->scode, v->pscode));
        case VT_BOOL: return Variant(get(v->boolVal, v->pboolVal) != 0);
        case VT_UI1: return Variant(uint8_t(get(v->bVal, v->pbVal)));
        // Types that Basic lacks widen to one that holds their range: signed bytes to Integer,
        // 16-bit unsigned to Long. Wider ones become Long if they fit and otherwise Double, and
        // VT_UI8 is Double in every case.
        case VT_I1: return Variant(int16_t(get(v->cVal, v->pcVal)));
        case VT_UI2: return Variant(int32_t(get(v->uiVal, v->puiVal)));
        case VT_UI4:
        case VT_UINT: return Variant(uint32_t(get(v->ulVal, v->pulVal)));
        case VT_I8: return Variant((long long)get(v->llVal, v->pllVal));
        case VT_UI8: return Variant(double(get(v->ullVal, v->pullVal)));
        default: raise(458);  // a type the run time does not support
    }
}

void Variant::toVARIANT(VARIANT* out) const {
    // Sets the output to empty without releasing what it held, so it must not own anything on
    // entry. Afterwards the caller owns the result and has to clear it.
    VariantInit(out);
    switch (type_) {
        case vbEmpty: break;
        case vbNull: out->vt = VT_NULL; break;
        case vbInteger: out->vt = VT_I2, out->iVal = i2_; break;
        case vbLong: out->vt = VT_I4, out->lVal = i4_; break;
        case vbSingle: out->vt = VT_R4, out->fltVal = r4_; break;
        case vbDouble: out->vt = VT_R8, out->dblVal = r8_; break;
        case vbCurrency: out->vt = VT_CY, out->cyVal.int64 = cy_; break;
        case vbDate: out->vt = VT_DATE, out->date = r8_; break;
        case vbString: out->vt = VT_BSTR, out->bstrVal = str_.toBstr(); break;
        case vbObject: {
            IDispatch* disp = nullptr;
            // A successful QueryInterface has already added the reference handed to the caller, so
            // this branch needs no AddRef. An object without IDispatch goes out as plain IUnknown
            // with a reference added by hand.
            if (obj_ && SUCCEEDED(obj_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) && disp) {
                out->vt = VT_DISPATCH, out->pdispVal = disp;
            } else if (obj_) {
                obj_->AddRef();
                out->vt = VT_UNKNOWN, out->punkVal = obj_;
            } else {
                out->vt = VT_DISPATCH, out->pdispVal = nullptr;
            }
            break;
        }
        case vbError: out->vt = VT_ERROR, out->scode = i4_; break;
        case vbBoolean: out->vt = VT_BOOL, out->boolVal = bool_ ? VARIANT_TRUE : VARIANT_FALSE; break;
        case vbByte: out->vt = VT_UI1, out->bVal = ui1_; break;
        case vbArray: {
            VARTYPE elemVt = array_->elementType == vbVariant ? VARTYPE(VT_VARIANT)
                             : array_->elementType == vbObject ? VARTYPE(VT_DISPATCH)
                                                               : VARTYPE(array_->elementType);
            // Reverses the dimensions into the system's order, the counterpart of the loop in
            // fromVARIANT.
            std::vector<SAFEARRAYBOUND> bounds(array_->bounds.rbegin(), array_->bounds.rend());
            SAFEARRAY* psa = SafeArrayCreate(elemVt, UINT(bounds.size()), bounds.data());
            if (!psa) raise(vbErrOutOfMemory);
            char* data = static_cast<char*>(psa->pvData);
            for (size_t i = 0; i < array_->elements.size(); ++i) {
                void* p = data + i * psa->cbElements;
                VARIANT e;
                array_->elements[i].toVARIANT(&e);
                if (elemVt == VT_VARIANT) {
                    *static_cast<VARIANT*>(p) = e;
                    // The slot now owns what e held, so e is not cleared.
                    continue;
                }
                // An element may differ from the declared type, since Basic code can assign any
                // value through the index operator. It is converted here because the array stores
                // bare payloads of one type.
                if (e.vt != elemVt) {
                    VARIANT converted;
                    VariantInit(&converted);
                    HRESULT hr = VariantChangeType(&converted, &e, 0, elemVt);
                    // The source is cleared before the result is tested, so it is released on both
                    // paths.
                    VariantClear(&e);
                    if (FAILED(hr)) {
                        // Destroying the array also releases the strings and interfaces already
                        // moved into it.
                        SafeArrayDestroy(psa);
                        throw errorFromHResult(hr);
                    }
                    e = converted;
                }
                std::memcpy(p, &e.llVal, psa->cbElements);  // ownership moves into the array
            }
            out->vt = VARTYPE(VT_ARRAY | elemVt);
            out->parray = psa;
            break;
        }
        default: raise(458);
    }
}

// ---- Operators.

Variant operator+(const Variant& a, const Variant& b) {
    if (a.isNull() || b.isNull()) return Variant::null();
    bool sa = a.type() == vbString, sb = b.type() == vbString;
    // + joins two texts, or a text and Empty, but adds once a number is involved: "1" + "2" is
    // "12", while "1" + 2 is the Double 3.
    if ((sa && sb) || (sa && b.isEmpty()) || (sb && a.isEmpty())) return Variant(a.toString() + b.toString());
    return arithmetic(a, b, Op::Add);
}

Variant operator-(const Variant& a, const Variant& b) { return arithmetic(a, b, Op::Sub); }
Variant operator*(const Variant& a, const Variant& b) { return arithmetic(a, b, Op::Mul); }

Variant operator/(const Variant& a, const Variant& b) {
    if (a.isNull() || b.isNull()) return Variant::null();
    int r = std::max(rank(a), rank(b));
    double x = numeric(a), y = numeric(b);
    // Zero divided by zero counts as overflow, and any other value over zero as division by zero.
    if (y == 0) raise(x == 0 ? vbErrOverflow : vbErrDivisionByZero);
    double v = x / y;
    if (r == 6) return Variant(Currency::fromDouble(v));
    // Single survives only beside Single or a smaller type, and not beside Long. Other divisions
    // without Currency give a Double, so Integer 1 / Integer 2 is 0.5.
    bool single = (a.type() == vbSingle || b.type() == vbSingle) && r <= 4 && rank(a) != 3 && rank(b) != 3;
    return floatResult(v, single ? 4 : 5);
}

Variant operator-(const Variant& a) {
    switch (a.type()) {
        case vbNull: return a;
        case vbEmpty: return Variant(int16_t(0));
        case vbByte:
        case vbBoolean:
        // Widened to 64 bits before negation, so -(-32768) comes out as Long 32768. Starting at
        // Integer rank gives Byte 5 the result Integer -5, and True the result 1.
        case vbInteger: return integerResult(-int64_t(a.toLong()), 2);
        case vbLong: return integerResult(-int64_t(a.toLong()), 3);
        case vbSingle: return Variant(-a.toSingle());
        case vbCurrency: return Variant(Currency{-a.toCurrency().scaled});
        case vbDate: return Variant(Date{-a.toDouble()});
        default: return Variant(-numeric(a));
    }
}

Variant intDiv(const Variant& a, const Variant& b) {
    if (a.isNull() || b.isNull()) return Variant::null();
    int64_t x = integerOperand(a), y = integerOperand(b);
    if (y == 0) raise(vbErrDivisionByZero);
    int r = std::max(rank(a), rank(b)) <= 2 ? 2 : 3;
    return integerResult(x / y, r);
}

Variant Mod(const Variant& a, const Variant& b) {
    if (a.isNull() || b.isNull()) return Variant::null();
    int64_t x = integerOperand(a), y = integerOperand(b);
    if (y == 0) raise(vbErrDivisionByZero);
    int r = std::max(rank(a), rank(b)) <= 2 ? 2 : 3;
    // The remainder takes the sign of the left operand: -7 Mod 3 is -1.
    return integerResult(x % y, r);
}

Variant operator&(const Variant& a, const Variant& b) {
    // Unlike +, joining treats a single Null as an empty text, and only two Nulls give Null.
    if (a.isNull() && b.isNull()) return Variant::null();
    String x = a.isNull() ? String() : a.toString();
    String y = b.isNull() ? String() : b.toString();
    return Variant(x + y);
}

// Returns -1, 0 or 1. The order of the tests matters: Null raises first, and Empty beside a text
// counts as "" before the rule that puts numbers below texts can apply.
int compare(const Variant& a, const Variant& b) {
    if (a.isNull() || b.isNull()) raise(vbErrInvalidUseOfNull);
    bool sa = a.type() == vbString, sb = b.type() == vbString;
    if (sa && sb) {
        auto c = a.toString() <=> b.toString();
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (sa && b.isEmpty()) return a.toString().empty() ? 0 : 1;
    if (sb && a.isEmpty()) return b.toString().empty() ? 0 : -1;
    if (sa) return 1;   // a number is below any text
    if (sb) return -1;
    if (a.isObject() || b.isObject()) {
        // Objects are equal when their stored pointers are; the order between different objects is
        // just that of their addresses.
        if (a.isObject() && b.isObject()) return a.object() == b.object() ? 0 : (a.object() < b.object() ? -1 : 1);
        raise(vbErrTypeMismatch);
    }
    if (a.type() == vbCurrency && b.type() == vbCurrency) {
        // Compares the scaled integers, since large amounts would lose their last digits as
        // doubles.
        int64_t x = a.toCurrency().scaled, y = b.toCurrency().scaled;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = a.toDouble(), y = b.toDouble();
    if (a.type() == vbSingle || b.type() == vbSingle) {
        // Both sides drop to float precision unless one is a Double, so Single 0.1 equals Currency
        // 0.1 but not Double 0.1.
        if (a.type() != vbDouble && b.type() != vbDouble) x = float(x), y = float(y);
    }
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace trellis::forms
