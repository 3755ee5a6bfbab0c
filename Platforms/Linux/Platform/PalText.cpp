/*
 * Converts UTF-16 to UTF-8 and makes log text fit on one line. The UTF-16 functions pass each code
 * point to AppendUtf8, which picks the byte count; a bad surrogate is replaced and flagged, and
 * the conversion goes on.
 */
#include "PalText.h"

namespace pal::text {

void AppendUtf8(std::string* out, char32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool AppendUtf16AsUtf8(std::u16string_view units, std::string* out) {
    bool clean = true;
    out->reserve(out->size() + units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        // The index is tested before the next unit is read, so a high surrogate at the end falls
        // to the replacement branch.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // Uses up this one unit only: D800 0041 becomes U+FFFD, then "A".
            AppendUtf8(out, 0xFFFD);
            clean = false;
        } else {
            AppendUtf8(out, u);
        }
    }
    return clean;
}

std::string Utf16ToUtf8(std::u16string_view units, bool* pClean) {
    std::string out;
    const bool clean = AppendUtf16AsUtf8(units, &out);
    if (pClean != nullptr) *pClean = clean;
    return out;
}

std::string OneLine(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line;
    line.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative, fail the 0x20 test and be
        // escaped, breaking UTF-8 text.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 0x20 || c == '\t') && c != 0x7F) {
            line.push_back(ch);
            continue;
        }
        line += "\\x";
        line.push_back(kHex[c >> 4]);
        line.push_back(kHex[c & 0xF]);
    }
    return line;
}

}  // namespace pal::text
