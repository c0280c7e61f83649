// String: the run time's text, UTF-16 as the system's strings are (Len counts UTF-16 units, Mid indexes
// them), built implicitly from UTF-8 literals so that programs read naturally:
//     MsgBox("ICalc Add says 1+2 = " + CStr(r));
#pragma once

#include <compare>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/types.h"

namespace trellis::forms {

class TRELLIS_EXPORT String {
public:
    String() = default;
    String(const char* utf8);                // NOLINT(google-explicit-constructor): literals are text
    String(std::string_view utf8);           // NOLINT
    String(const std::string& utf8);         // NOLINT
    String(const char16_t* text);            // NOLINT
    String(std::u16string text) : text_(std::move(text)) {}  // NOLINT
    String(std::u16string_view text) : text_(text) {}        // NOLINT
    String(size_t count, char16_t c) : text_(count, c) {}

    // A BSTR's characters (embedded zeros kept); null gives "".
    static String fromBstr(const OLECHAR* bstr);
    // A new BSTR the caller owns (SysAllocStringLen).
    OLECHAR* toBstr() const;

    std::string utf8() const;
    const std::u16string& u16() const { return text_; }
    std::u16string& u16() { return text_; }
    const char16_t* c_str() const { return text_.c_str(); }
    size_t length() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    char16_t operator[](size_t i) const { return text_[i]; }

    String& operator+=(const String& other) {
        text_ += other.text_;
        return *this;
    }
    friend String operator+(String a, const String& b) {
        a.text_ += b.text_;
        return a;
    }
    // Binary comparison (Option Compare Binary), as the run time compares strings by default.
    friend bool operator==(const String& a, const String& b) { return a.text_ == b.text_; }
    friend std::strong_ordering operator<=>(const String& a, const String& b) { return a.text_ <=> b.text_; }

private:
    std::u16string text_;
};

std::ostream& operator<<(std::ostream& out, const String& s);

// The line break of the system's texts (carriage return and line feed), and its single characters.
inline const String vbCrLf(u"\r\n");
inline const String vbCr(u"\r");
inline const String vbLf(u"\n");
inline const String vbTab(u"\t");
inline const String vbNullString;

}  // namespace trellis::forms
