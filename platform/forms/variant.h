// Variant: the run time's dynamically typed value with the Basic rules: its types (Empty, Null, Integer,
// Long, Single, Double, Currency, Date, String, Object, Error, Boolean, Byte, arrays), its conversions
// (toLong() is CLng: rounding half to even, error 6 when out of range, error 13 for text that is no number,
// error 94 for Null), its text form (Single with 7 and Double with 15 significant digits, no trailing
// zeros, "1E+16" for large values), its operators, and the bridge to the system's VARIANT.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/oleauto.h"
#include "forms/errors.h"
#include "forms/string.h"

namespace trellis::forms {

// VarType values.
enum VbVarType : uint16_t {
    vbEmpty = 0,
    vbNull = 1,
    vbInteger = 2,
    vbLong = 3,
    vbSingle = 4,
    vbDouble = 5,
    vbCurrency = 6,
    vbDate = 7,
    vbString = 8,
    vbObject = 9,
    vbError = 10,
    vbBoolean = 11,
    vbVariant = 12,
    vbDataObject = 13,
    vbDecimal = 14,
    vbByte = 17,
    vbArray = 8192,
};

// Currency: a fixed-point number with four decimals, held as value * 10000.
struct TRELLIS_EXPORT Currency {
    int64_t scaled = 0;
    static Currency fromDouble(double value);  // error 6 when out of range; rounds half to even
    double toDouble() const { return double(scaled) / 10000.0; }
    friend bool operator==(Currency a, Currency b) { return a.scaled == b.scaled; }
};

// Date: days since 30 December 1899 (the fraction is the time of day), as the system's DATE.
struct Date {
    double value = 0;
    friend bool operator==(Date a, Date b) { return a.value == b.value; }
};

class Variant;

// A Basic array (SAFEARRAY's role): element type, bounds per dimension, elements in row-major order.
struct VariantArray {
    VbVarType elementType = vbVariant;
    std::vector<SAFEARRAYBOUND> bounds;  // cElements, lLbound per dimension
    std::vector<Variant> elements;
};

class TRELLIS_EXPORT Variant {
public:
    Variant() = default;  // Empty
    Variant(int16_t v) : type_(vbInteger) { i2_ = v; }                 // NOLINT
    Variant(int32_t v) : type_(vbLong) { i4_ = v; }                    // NOLINT
    Variant(long v);                                                   // NOLINT: Long when it fits, else Double
    Variant(long long v);                                              // NOLINT
    Variant(unsigned long v);                                          // NOLINT
    Variant(uint32_t v);                                               // NOLINT
    Variant(uint8_t v) : type_(vbByte) { ui1_ = v; }                   // NOLINT
    Variant(float v) : type_(vbSingle) { r4_ = v; }                    // NOLINT
    Variant(double v) : type_(vbDouble) { r8_ = v; }                   // NOLINT
    Variant(bool v) : type_(vbBoolean) { bool_ = v; }                  // NOLINT
    Variant(Currency v) : type_(vbCurrency) { cy_ = v.scaled; }        // NOLINT
    Variant(Date v) : type_(vbDate) { r8_ = v.value; }                 // NOLINT
    Variant(const String& v) : type_(vbString), str_(v) {}             // NOLINT
    Variant(const char* v) : type_(vbString), str_(v) {}               // NOLINT
    Variant(const char16_t* v) : type_(vbString), str_(v) {}           // NOLINT
    Variant(const std::string& v) : type_(vbString), str_(v) {}        // NOLINT
    Variant(IUnknown* v);                                              // NOLINT: Object (AddRef); null is Nothing
    Variant(IDispatch* v);                                             // NOLINT
    Variant(VariantArray array);                                       // NOLINT
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant();

    static Variant null();
    static Variant error(int32_t scode);
    // A missing optional argument (Error DISP_E_PARAMNOTFOUND), as IsMissing tests it.
    static Variant missing();
    // Nothing: an Object Variant without an object.
    static Variant nothing();
    // A one-dimensional array of `count` elements from `lbound`, each Empty (or the type's zero).
    static Variant array(VbVarType elementType, int32_t lbound, int32_t ubound);

    // VarType: the type, vbArray | element type for arrays.
    uint16_t varType() const;
    VbVarType type() const { return type_; }
    bool isEmpty() const { return type_ == vbEmpty; }
    bool isNull() const { return type_ == vbNull; }
    bool isObject() const { return type_ == vbObject; }
    bool isNothing() const { return type_ == vbObject && !obj_; }
    bool isArray() const { return type_ == vbArray; }
    bool isError() const { return type_ == vbError; }
    bool isMissing() const;
    // IsNumeric: a number, a Boolean, Empty, or a text that reads as a number.
    bool isNumeric() const;
    // TypeName: "Integer", "String", "Nothing", ...
    String typeName() const;

    // The conversions of the C... functions.
    int16_t toInteger() const;   // CInt
    int32_t toLong() const;      // CLng
    uint8_t toByte() const;      // CByte
    float toSingle() const;      // CSng
    double toDouble() const;     // CDbl
    bool toBoolean() const;      // CBool
    Currency toCurrency() const;  // CCur
    Date toDate() const;         // CDate
    String toString() const;     // CStr
    // The object (no AddRef), or null for Nothing; error 424 for a value that is no object.
    IUnknown* object() const;
    int32_t errorCode() const { return type_ == vbError ? i4_ : 0; }

    // Array access (Basic indexes, checked: error 9 outside the bounds).
    Variant& operator()(int32_t index);
    const Variant& operator()(int32_t index) const;
    int32_t lbound(int dimension = 1) const;
    int32_t ubound(int dimension = 1) const;
    const VariantArray& arrayData() const;

    // The system's VARIANT: deep copies both ways.
    static Variant fromVARIANT(const VARIANT& v);
    void toVARIANT(VARIANT* out) const;  // *out is overwritten (not cleared first); the caller clears it

private:
    void copyFrom(const Variant& other);
    void clear();

    VbVarType type_ = vbEmpty;
    union {
        int16_t i2_;
        int32_t i4_;
        uint8_t ui1_;
        float r4_;
        double r8_ = 0;
        bool bool_;
        int64_t cy_;
    };
    String str_;
    IUnknown* obj_ = nullptr;
    std::unique_ptr<VariantArray> array_;
};

// Operators with the Basic rules: arithmetic widens within Byte < Integer < Long < Single < Double
// (Currency and Date as the run time has them) and moves to the next type when a result overflows;
// Null propagates; Empty counts as 0 or ""; + of two texts joins them; / always divides in floating point.
Variant operator+(const Variant& a, const Variant& b);
Variant operator-(const Variant& a, const Variant& b);
Variant operator*(const Variant& a, const Variant& b);
Variant operator/(const Variant& a, const Variant& b);
Variant operator-(const Variant& a);
Variant intDiv(const Variant& a, const Variant& b);  // the \ operator
Variant Mod(const Variant& a, const Variant& b);
// & joins the two values as text (Null counts as "").
Variant operator&(const Variant& a, const Variant& b);
// Comparison: numbers by value, texts binary, a number below any text; a Null on either side is
// error 94 here (a Basic comparison with Null is Null, which no If can take).
int compare(const Variant& a, const Variant& b);
inline bool operator==(const Variant& a, const Variant& b) { return compare(a, b) == 0; }
inline bool operator<(const Variant& a, const Variant& b) { return compare(a, b) < 0; }
inline bool operator>(const Variant& a, const Variant& b) { return compare(a, b) > 0; }
inline bool operator<=(const Variant& a, const Variant& b) { return compare(a, b) <= 0; }
inline bool operator>=(const Variant& a, const Variant& b) { return compare(a, b) >= 0; }

}  // namespace trellis::forms
