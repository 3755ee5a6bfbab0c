// The text-list file formats: lines read in blocks through the read buffer, fields split at the
// separators that no odd run of '$' escapes, the header that picks the language column, and the
// escapes of the texts, for 8-bit files (code page 1252) and UTF-16 files in either byte order.
#include "VurOvaduzeVariInternal.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpLogItf.h"
#include "SysFileItf.h"

#include <cstdlib>
#include <cstring>

namespace dyntext {
namespace {

constexpr RTS_UI32 kNoColumn = 0xFFFFFFFFu;
// Ids of UTF-16 files are turned into 8-bit ids of at most this many bytes.
constexpr RTS_UI32 kMaxWideId = 999;

template <typename Unit>
Unit LowerAZ(Unit c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<Unit>(c - 'A' + 'a') : c;
}

// The character of a '$' escape that stands for itself or a control character; 0 for others.
RTS_UI32 NamedEscape(RTS_UI32 c) {
    switch (c) {
        case '$': return '$';
        case '\'': return '\'';
        case '"': return '"';
        case ';': return ';';
        case 'L': case 'l': case 'N': case 'n': return 10;
        case 'P': case 'p': return 12;
        case 'R': case 'r': return 13;
        case 'T': case 't': return 9;
        default: return 0;
    }
}

// The settings of one file's parse and what its header decided.
template <typename Unit>
class Parser {
public:
    Parser(Unit separator, bool bDefaults, bool bLanguage, TextListTable* pDefaultTable, TextListTable* pLanguageTable)
        : separator_(separator), defaults_(bDefaults), language_(bLanguage) {
        tables_[kDefault] = pDefaultTable;
        tables_[kLanguage] = pLanguageTable;
        PrepareLanguage();
    }

    // One line without its LF.
    void Line(const Unit* p, RTS_UI32 n) {
        if (n > 0 && p[n - 1] == '\r') --n;
        RTS_UI32 column = 0, start = 0, dollars = 0;
        for (RTS_UI32 i = 0; i <= n; ++i) {
            if (i < n && p[i] == '$') {
                ++dollars;
                continue;
            }
            const bool split = i == n || (p[i] == separator_ && dollars % 2 == 0);
            dollars = 0;
            if (!split) continue;
            Field(column++, p + start, i - start);
            start = i + 1;
        }
        header_ = false;
    }

    // A line that is not read still counts: when it was the first, the header is gone.
    void Skipped() { header_ = false; }

private:
    void Field(RTS_UI32 column, const Unit* p, RTS_UI32 n) {
        if (header_) {
            // The first column that names the current language; none: no language texts.
            if (column >= 2 && language_ && languageColumn_ == kNoColumn && NamesLanguage(p, n)) {
                languageColumn_ = column;
            }
            return;
        }
        if (column == 0) {
            TakeId(p, n);
        } else if (idLength_ != 0 && column == 1 && defaults_) {
            Store(kDefault, p, n);
        } else if (idLength_ != 0 && column == languageColumn_ && language_) {
            Store(kLanguage, p, n);
        }
    }

    void Store(Kind kind, const Unit* p, RTS_UI32 n) {
        if (tables_[kind] == nullptr) return;
        Decode(p, n);
        StoreText(tables_[kind], kind, id_, idLength_, S().pText);
    }

    void PrepareLanguage();
    bool NamesLanguage(const Unit* p, RTS_UI32 n) const;
    void TakeId(const Unit* p, RTS_UI32 n);
    // The text of a field with its escapes decoded into S().pText.
    void Decode(const Unit* p, RTS_UI32 n);

    Unit separator_;
    bool defaults_;
    bool language_;
    TextListTable* tables_[kKinds];
    bool header_ = true;
    RTS_UI32 languageColumn_ = kNoColumn;
    const char* id_ = nullptr;
    RTS_UI32 idLength_ = 0;
    // UTF-16 files: the current language as UTF-16, lower case.
    RTS_WCHAR language16_[DYNTEXT_IEC_STRING_SIZE * 4] = {};
    bool hasLanguage16_ = false;
    char wideId_[kMaxWideId + 1] = {};
};

// --- 8-bit files -------------------------------------------------------------------------------

template <>
void Parser<RTS_UI8>::PrepareLanguage() {}

template <>
bool Parser<RTS_UI8>::NamesLanguage(const RTS_UI8* p, RTS_UI32 n) const {
    const char* language = S().pszLanguage;
    if (language == nullptr || strlen(language) != n) return false;
    for (RTS_UI32 i = 0; i < n; ++i) {
        if (LowerAZ<char>(static_cast<char>(p[i])) != LowerAZ<char>(language[i])) return false;
    }
    return true;
}

template <>
void Parser<RTS_UI8>::TakeId(const RTS_UI8* p, RTS_UI32 n) {
    // Ids are taken as they stand, up to a NUL they may hold.
    id_ = reinterpret_cast<const char*>(p);
    idLength_ = static_cast<RTS_UI32>(strnlen(id_, n));
}

template <>
void Parser<RTS_UI8>::Decode(const RTS_UI8* p, RTS_UI32 n) {
    char* out = S().pScratch;
    RTS_UI32 o = 0;
    for (RTS_UI32 i = 0; i < n; ++i) {
        RTS_UI32 c = p[i];
        if (c == '$') {
            if (i + 1 < n && NamedEscape(p[i + 1]) != 0) {
                c = NamedEscape(p[++i]);
            } else {
                // The two characters behind the '$' as a decimal number, read as atoi reads it.
                char digits[3] = {};
                for (int k = 0; k < 2 && i + 1 < n; ++k) digits[k] = static_cast<char>(p[++i]);
                c = static_cast<RTS_UI8>(atoi(digits));
            }
        }
        // Code 0 ends the text.
        if (c == 0) break;
        out[o++] = static_cast<char>(c);
    }
    out[o] = '\0';
    CMUtlStrToCW(out, S().pText, S().ulMaxLine + 1);
}

// --- UTF-16 files --------------------------------------------------------------------------------

template <>
void Parser<RTS_WCHAR>::PrepareLanguage() {
    const char* language = S().pszLanguage != nullptr ? S().pszLanguage : "";
    hasLanguage16_ = CMUtlStrToCW(language, language16_, sizeof(language16_) / sizeof(language16_[0])) == ERR_OK;
    CMUtlcwtolower(language16_);
}

template <>
bool Parser<RTS_WCHAR>::NamesLanguage(const RTS_WCHAR* p, RTS_UI32 n) const {
    // An empty current language matches an empty column name.
    if (!hasLanguage16_ || CMUtlcwstrlen(language16_) != n) return false;
    for (RTS_UI32 i = 0; i < n; ++i) {
        if (LowerAZ(p[i]) != language16_[i]) return false;
    }
    return true;
}

template <>
void Parser<RTS_WCHAR>::TakeId(const RTS_WCHAR* p, RTS_UI32 n) {
    RTS_WCHAR wide[kMaxWideId + 1];
    RTS_UI32 k = 0;
    for (; k < n && k < kMaxWideId && p[k] != 0; ++k) wide[k] = p[k];
    wide[k] = 0;
    CMUtlWToStr(wide, wideId_, sizeof(wideId_));
    id_ = wideId_;
    idLength_ = static_cast<RTS_UI32>(strlen(wideId_));
}

template <>
void Parser<RTS_WCHAR>::Decode(const RTS_WCHAR* p, RTS_UI32 n) {
    RTS_WCHAR* out = S().pText;
    RTS_UI32 o = 0;
    for (RTS_UI32 i = 0; i < n; ++i) {
        RTS_WCHAR c = p[i];
        if (c == '$') {
            // A '$' before another character keeps that character; a last one is dropped.
            if (i + 1 >= n) break;
            c = p[++i];
            if (const RTS_UI32 named = NamedEscape(c)) c = static_cast<RTS_WCHAR>(named);
        }
        if (c == 0) break;
        out[o++] = c;
    }
    out[o] = 0;
}

// --- reading lines -------------------------------------------------------------------------------

// Reads the file in blocks of the buffer's capacity (units) and hands every line ended by an LF
// to the parser; a last line without LF is not read. A line longer than the buffer is skipped up
// to its LF (logged once per file) and the file goes on.
template <typename Unit>
void ReadLines(RTS_HANDLE hFile, const char* pszName, Unit* buffer, RTS_UI32 capacity, bool bSwap, Parser<Unit>& parser) {
    RTS_UI32 have = 0;
    bool skipping = false, logged = false;
    for (;;) {
        RTS_RESULT result = ERR_OK;
        const RTS_SIZE got = SysFileRead(hFile, buffer + have, (capacity - have) * sizeof(Unit), &result);
        const RTS_UI32 fresh = static_cast<RTS_UI32>(got / sizeof(Unit));
        if (bSwap) {
            for (RTS_UI32 i = have; i < have + fresh; ++i) buffer[i] = static_cast<Unit>((buffer[i] >> 8) | (buffer[i] << 8));
        }
        have += fresh;
        RTS_UI32 start = 0;
        for (RTS_UI32 i = 0; i < have; ++i) {
            if (buffer[i] != '\n') continue;
            if (!skipping) parser.Line(buffer + start, i - start);
            skipping = false;
            start = i + 1;
        }
        if (start == 0 && have == capacity) {
            if (!logged) {
                LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, ERR_BUFFERSIZE, 3,
                       "A line of the dynamic text file <file>%s</file> is longer than MaxTextListLine allows and "
                       "is skipped",
                       pszName);
                logged = true;
            }
            if (!skipping) parser.Skipped();
            skipping = true;
            have = 0;
        } else {
            const RTS_UI32 rest = skipping ? 0 : have - start;
            memmove(buffer, buffer + start, rest * sizeof(Unit));
            have = rest;
        }
        if (fresh == 0) break;
    }
}

// The list name: the base name up to its last '.', lower case.
RTS_UI32 ListName(const char* pszName, char (&list)[DYNTEXT_MAX_PATH]) {
    const char* base = pszName;
    for (const char* c = pszName; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\') base = c + 1;
    }
    const char* dot = strrchr(base, '.');
    const RTS_SIZE length = dot != nullptr ? static_cast<RTS_SIZE>(dot - base) : 0;
    memcpy(list, base, length);
    list[length] = '\0';
    CMUtlStrToLower(list);
    return static_cast<RTS_UI32>(length);
}

bool IsTxt(const char* pszName) {
    const RTS_SIZE length = strlen(pszName);
    return length >= 4 && CMUtlStrICmp(pszName + length - 4, ".txt") == 0;
}

}  // namespace

void ParseFile(RTS_HANDLE hFile, const char* pszName, bool bUtf16, bool bBigEndian, bool bDefaults, bool bLanguage) {
    State& s = S();
    if (s.pReadBuffer == nullptr) return;
    char list[DYNTEXT_MAX_PATH];
    const RTS_UI32 listLength = ListName(pszName, list);
    TextListTable* languageTable = bLanguage ? OpenList(kLanguage, list, listLength) : nullptr;
    // 8-bit files always have a default table for their list, UTF-16 files only with the defaults.
    TextListTable* defaultTable = (!bUtf16 || bDefaults) ? OpenList(kDefault, list, listLength) : nullptr;
    const bool txt = IsTxt(pszName);
    if (bUtf16) {
        Parser<RTS_WCHAR> parser(txt ? u'\t' : u';', bDefaults, bLanguage, defaultTable, languageTable);
        ReadLines(hFile, pszName, reinterpret_cast<RTS_WCHAR*>(s.pReadBuffer), (s.ulMaxLine - 2) / 2, bBigEndian, parser);
    } else {
        Parser<RTS_UI8> parser(txt ? '\t' : ';', bDefaults, bLanguage, defaultTable, languageTable);
        ReadLines(hFile, pszName, s.pReadBuffer, s.ulMaxLine - 1, false, parser);
    }
}

}  // namespace dyntext
