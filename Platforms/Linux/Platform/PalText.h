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

// A log entry's text as one line: the text carries what peers and applications named, so a line
// end in it would start a made-up line, and an escape sequence would reach a console or a viewer.
// Control bytes (a tab excepted) become "\xNN"; every other byte passes unchanged. Line ends at the
// end of the text are the writer's own line end, which the line gets anyway: they are left out.
std::string OneLine(std::string_view text);

}  // namespace pal::text
