// UTF-8 <-> UTF-16 conversion. The system's text is UTF-16 (OLECHAR); Linux's is UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "base/types.h"

namespace trellis {

TRELLIS_EXPORT std::string toUtf8(std::u16string_view text);
TRELLIS_EXPORT std::string toUtf8(const OLECHAR* text);  // null gives ""
TRELLIS_EXPORT std::u16string toUtf16(std::string_view text);
// Length of a zero-terminated UTF-16 string.
TRELLIS_EXPORT size_t length16(const OLECHAR* text);
// Case-insensitive comparison of ASCII letters (what the registry and GetIDsOfNames use).
TRELLIS_EXPORT bool equalsNoCase(std::u16string_view a, std::u16string_view b);
TRELLIS_EXPORT bool equalsNoCase(std::string_view a, std::string_view b);
TRELLIS_EXPORT std::string lowerAscii(std::string_view text);

}  // namespace trellis
