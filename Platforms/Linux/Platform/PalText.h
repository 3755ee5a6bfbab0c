// Text conversions the platform layer shares: UTF-16 code units to UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace pal::text {

// Appends one code point as UTF-8.
void AppendUtf8(std::string* out, char32_t codePoint);

// Appends the code units as UTF-8; an unpaired surrogate becomes U+FFFD. Returns false when
// one was replaced.
bool AppendUtf16AsUtf8(std::u16string_view units, std::string* out);

// The code units as UTF-8 (unpaired surrogates as U+FFFD); *pClean, when given, turns false
// when one was replaced.
std::string Utf16ToUtf8(std::u16string_view units, bool* pClean = nullptr);

}  // namespace pal::text
