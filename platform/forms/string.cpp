/*
 * Moves text between the UTF-16 that String holds and the UTF-8 or BSTR forms its callers use; a
 * null pointer becomes the empty string.
 */
#include "forms/string.h"

#include <ostream>

#include "base/oleauto.h"
#include "base/text.h"

namespace trellis::forms {

String::String(const char* utf8) : text_(utf8 ? toUtf16(utf8) : std::u16string()) {}
String::String(std::string_view utf8) : text_(toUtf16(utf8)) {}
String::String(const std::string& utf8) : text_(toUtf16(utf8)) {}
String::String(const char16_t* text) : text_(text ? std::u16string(text) : std::u16string()) {}

String String::fromBstr(const OLECHAR* bstr) {
    if (!bstr) return {};
    // The BSTR's own length is used, so "a", a zero and "b" arrive as 3 units.
    return String(std::u16string(bstr, SysStringLen(const_cast<BSTR>(bstr))));
}

OLECHAR* String::toBstr() const { return SysAllocStringLen(text_.data(), UINT(text_.size())); }

std::string String::utf8() const { return toUtf8(text_); }

std::ostream& operator<<(std::ostream& out, const String& s) { return out << s.utf8(); }

}  // namespace trellis::forms
