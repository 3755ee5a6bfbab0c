// Content types by file extension (the built-in table merged with the configured pairs), the
// server's date text, and the three date forms a client may send in "If-Modified-Since:".
#include "CmpWebServerInternal.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysTimeRtcItf.h"

#include <algorithm>
#include <cstring>

namespace websrv {

namespace {

// Rows must stay sorted by extension ignoring case, and in lower case: BuildMimeTable merges them
// in order, MimeTypeOf searches them by halves and then wants an exact match with a lower-cased
// extension.
constexpr MimeType kBuiltin[] = {
    {".asp", "text/html"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".class", "application/java"},
    {".css", "text/css"},
    {".csv", "text/plain"},
    {".exe", "application/binary"},
    {".gif", "image/gif"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".jar", "application/java"},
    {".jpg", "image/jpeg"},
    {".js", "application/x-javascript"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".swf", "application/x-shockwave-flash"},
    {".txt", "text/plain"},
    {".xml", "text/xml"},
};
constexpr RTS_UI32 kBuiltinCount = static_cast<RTS_UI32>(std::size(kBuiltin));
constexpr RTS_SIZE kExtensionSize = 20;
constexpr RTS_SIZE kMimeTypeSize = 80;
constexpr RTS_SIZE kKeySize = 64;

// Row 0 stands for an unknown day or month, so that weekdays 1 to 7 and months 1 to 12 index their
// names directly.
constexpr const char* kWeekdays[] = {"zer", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kMonths[] = {"zer", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The table in use: the built-in one, or the merged one on the heap with its copied texts.
const MimeType* s_pTable = kBuiltin;
RTS_UI32 s_count = kBuiltinCount;
// Owns its row array only. The texts belong to kBuiltin or to s_pAdditional, which must therefore
// live as long as the merged table is in use.
MimeType* s_pMerged = nullptr;
MimeType* s_pAdditional = nullptr;
RTS_UI32 s_additional = 0;

// The same order as in the merge and the lookup; all three must agree or the search misses rows.
bool Less(const MimeType& a, const MimeType& b) { return CMUtlStrICmp(a.pszExtension, b.pszExtension) < 0; }

char* CopyText(const char* pszText) {
    const RTS_SIZE length = strlen(pszText);
    auto* copy = static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(length + 1), nullptr));
    if (copy != nullptr) memcpy(copy, pszText, length + 1);
    return copy;
}

void FreeAdditional() {
    for (RTS_UI32 i = 0; i < s_additional; ++i) {
        SysMemFreeData(kOwner, const_cast<char*>(s_pAdditional[i].pszExtension));
        SysMemFreeData(kOwner, const_cast<char*>(s_pAdditional[i].pszType));
    }
    if (s_pAdditional != nullptr) SysMemFreeData(kOwner, s_pAdditional);
    s_pAdditional = nullptr;
    s_additional = 0;
}

// A pair counts only when both keys exist, for number 0 "AdditionalFileExtension.0" and
// "AdditionalMimeType.0". The length is set anew before the second read because the two buffers
// differ in size.
bool ReadPair(RTS_UI32 n, char* pszExtension, char* pszType) {
    char key[kKeySize];
    CMUtlsnprintf(key, sizeof(key), "%s.%d", WEBSERVER_KEY_ADDITIONAL_EXTENSION, static_cast<int>(n));
    RTS_I32 length = static_cast<RTS_I32>(kExtensionSize);
    if (SettgGetStringValue(WEBSERVER_SETTINGS_SECTION, key, pszExtension, &length, nullptr, 0) != ERR_OK) return false;
    CMUtlsnprintf(key, sizeof(key), "%s.%d", WEBSERVER_KEY_ADDITIONAL_MIME_TYPE, static_cast<int>(n));
    length = static_cast<RTS_I32>(kMimeTypeSize);
    return SettgGetStringValue(WEBSERVER_SETTINGS_SECTION, key, pszType, &length, nullptr, 0) == ERR_OK;
}

void AllocationFailed() { Log(LOG_ERROR, ERR_NO_MEMORY, 0, "Allocation of memory for additional mime types failed."); }

// The configured pairs from number 0 up to the first that is missing.
void ReadAdditional() {
    char extension[kExtensionSize];
    char type[kMimeTypeSize];
    for (RTS_UI32 n = 0; ReadPair(n, extension, type); ++n) {
        // The array grows by one row per pair. If one of the three allocations fails, the pairs
        // read before are dropped too, so BuildMimeTable finds a count of 0 and stays with the
        // built-in table.
        auto* pGrown = static_cast<MimeType*>(
            SysMemAllocData(kOwner, static_cast<RTS_UI32>((s_additional + 1) * sizeof(MimeType)), nullptr));
        char* pExtension = CopyText(extension);
        char* pType = CopyText(type);
        if (pGrown == nullptr || pExtension == nullptr || pType == nullptr) {
            if (pGrown != nullptr) SysMemFreeData(kOwner, pGrown);
            if (pExtension != nullptr) SysMemFreeData(kOwner, pExtension);
            if (pType != nullptr) SysMemFreeData(kOwner, pType);
            AllocationFailed();
            FreeAdditional();
            return;
        }
        // The copied rows take over the text pointers, so only the old array is freed, not its
        // texts.
        if (s_additional != 0) memcpy(pGrown, s_pAdditional, s_additional * sizeof(MimeType));
        if (s_pAdditional != nullptr) SysMemFreeData(kOwner, s_pAdditional);
        s_pAdditional = pGrown;
        s_pAdditional[s_additional++] = MimeType{pExtension, pType};
    }
}

// An "If-Modified-Since" number: each character less the value of '0', a blank counting 0.
RTS_I32 Digits(const char* p, int count) {
    RTS_I32 value = 0;
    for (int i = 0; i < count; ++i) value = value * 10 + (p[i] == ' ' ? 0 : p[i] - '0');
    return value;
}

// Compares the exact English spelling, case included. The result 0 for an unknown name is what
// IsValid refuses.
RTS_I32 MonthOf(const char* p) {
    for (RTS_I32 m = 1; m <= 12; ++m) {
        if (strncmp(p, kMonths[m], 3) == 0) return m;
    }
    return 0;
}

// "hh:mm:ss"
void ReadTime(const char* p, HttpDate* pDate) {
    // Reads fixed columns without looking at the colons; the caller has made sure that eight
    // characters are there.
    pDate->hour = Digits(p, 2);
    pDate->minute = Digits(p + 3, 2);
    pDate->second = Digits(p + 6, 2);
}

bool IsLeapYear(RTS_I32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Checks the day against the length of its month, so 29 Feb passes for 2000 but not for 1900.
// Seconds up to 61 leave room for leap seconds.
bool IsValid(const HttpDate& d) {
    if (d.day <= 0 || d.day > 31 || d.hour > 23 || d.minute > 59 || d.second > 61 || d.month == 0) return false;
    if (d.day == 31 && (d.month == 4 || d.month == 6 || d.month == 9 || d.month == 11)) return false;
    if (d.month == 2 && (d.day > 29 || (d.day == 29 && !IsLeapYear(d.year)))) return false;
    return true;
}

// Writes the asctime order with a zero-padded day, such as "Sun Nov 06 08:49:37 1994". The buffer
// must hold kDateTextSize bytes.
void FormatDate(const char* pszWeekday, RTS_I32 month, RTS_I32 day, RTS_I32 hour, RTS_I32 minute, RTS_I32 second,
                RTS_I32 year, char* pszOut) {
    const char* pszMonth = month >= 0 && month <= 12 ? kMonths[month] : kMonths[0];
    CMUtlsnprintf(pszOut, kDateTextSize, "%s %s %02d %02d:%02d:%02d %4d", pszWeekday, pszMonth, static_cast<int>(day),
                  static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second), static_cast<int>(year));
}

}  // namespace

// Starts from the built-in table, so it can be called again after a settings change. Nothing here
// takes a lock: a lookup must not run at the same time, as the old rows and texts are freed.
void BuildMimeTable() {
    FreeMimeTable();
    ReadAdditional();
    if (s_additional == 0) return;
    // Stable, so that of two pairs with the same extension the one with the lower number stays in
    // front, where MimeTypeOf finds it first.
    std::stable_sort(s_pAdditional, s_pAdditional + s_additional, Less);
    // The upper bound, reached when no built-in row is replaced. With ".css" and ".json"
    // configured it is 19 + 2 = 21, but only 20 rows are filled, as ".css" replaces a row.
    const RTS_UI32 capacity = kBuiltinCount + s_additional;
    s_pMerged = static_cast<MimeType*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(capacity * sizeof(MimeType)), nullptr));
    if (s_pMerged == nullptr) {
        // The built-in table still names every content type.
        AllocationFailed();
        return;
    }
    RTS_UI32 count = 0, b = 0, a = 0;
    while (b < kBuiltinCount || a < s_additional) {
        if (a == s_additional) {
            s_pMerged[count++] = kBuiltin[b++];
        } else if (b == kBuiltinCount) {
            s_pMerged[count++] = s_pAdditional[a++];
        } else {
            const RTS_I32 order = CMUtlStrICmp(kBuiltin[b].pszExtension, s_pAdditional[a].pszExtension);
            if (order < 0) {
                s_pMerged[count++] = kBuiltin[b++];
            } else if (order > 0) {
                s_pMerged[count++] = s_pAdditional[a++];
            } else {
                // A configured pair replaces the built-in one.
                s_pMerged[count++] = s_pAdditional[a++];
                ++b;
            }
        }
    }
    // Switched over only once the merge is complete; until then lookups would use the built-in
    // rows.
    s_pTable = s_pMerged;
    s_count = count;
}

// The table in use goes back to the built-in one before the memory behind it is freed. A second
// call finds null pointers and a count of 0 and does nothing.
void FreeMimeTable() {
    s_pTable = kBuiltin;
    s_count = kBuiltinCount;
    if (s_pMerged != nullptr) SysMemFreeData(kOwner, s_pMerged);
    s_pMerged = nullptr;
    FreeAdditional();
}

// The text returned belongs to the table or is a literal: the caller must not free it, nor keep it
// beyond the next BuildMimeTable or FreeMimeTable.
const char* MimeTypeOf(const char* pszPath) {
    if (pszPath == nullptr || pszPath[0] == '\0') return "text/plain";
    const char* pDot = strrchr(pszPath, '.');
    char extension[WEBSERVER_PATH_SIZE];
    // A dot before the last slash belongs to a folder: "/a.b/page" has no extension and counts as
    // ".htm", while "/a/PIC.PNG" gives ".png".
    if (pDot == nullptr || strchr(pDot, '/') != nullptr) {
        CMUtlSafeStrCpy(extension, sizeof(extension), ".htm");
    } else {
        // A copy: the path names the file that is served and must stay as it is.
        CMUtlSafeStrCpy(extension, sizeof(extension), pDot);
        CMUtlStrToLower(extension);
    }
    // The table is sorted ignoring case; a match must be exact, so that an extension configured
    // in capitals is never found by a request's lower-cased one.
    const MimeType* pEnd = s_pTable + s_count;
    const MimeType* pHit = std::lower_bound(s_pTable, pEnd, extension, [](const MimeType& row, const char* pszKey) {
        return CMUtlStrICmp(row.pszExtension, pszKey) < 0;
    });
    // The search stops at the first row equal ignoring case; rows differing only in case lie next
    // to each other, so the loop steps through them to the exact spelling.
    for (; pHit != pEnd && CMUtlStrICmp(pHit->pszExtension, extension) == 0; ++pHit) {
        if (strcmp(pHit->pszExtension, extension) == 0) return pHit->pszType;
    }
    return "text/html";
}

void DateText(RTS_UI32 ulUtcSeconds, char* pszOut) {
    SysTimeDate date{};
    SysTimeRtcConvertUtcToDate(ulUtcSeconds, &date);
    const char* pszWeekday = date.wDayOfWeek <= 7 ? kWeekdays[date.wDayOfWeek] : kWeekdays[0];
    FormatDate(pszWeekday, date.wMonth, date.wDay, date.wHour, date.wMinute, date.wSecond, date.wYear, pszOut);
}

// ParseHttpDate does not keep the weekday, so the text starts with "zer" and differs there from
// DateText's for the same moment.
void DateTextOf(const HttpDate& date, char* pszOut) {
    FormatDate(kWeekdays[0], date.month, date.day, date.hour, date.minute, date.second, date.year, pszOut);
}

// The length of the first word tells the form: "Sun," has 4 characters, "Sunday," 7 and "Sun" 3.
// The weekday itself and a zone behind the time are not checked. After false, the date may be
// partly filled.
bool ParseHttpDate(const char* pszText, HttpDate* pDate) {
    *pDate = HttpDate{};
    while (*pszText == ' ') ++pszText;
    const char* pBlank = strchr(pszText, ' ');
    if (*pszText == '\0' || pBlank == nullptr) return false;
    const RTS_SIZE at = static_cast<RTS_SIZE>(pBlank - pszText);
    // Counts the blank itself, so p + n can be read while n is below it. Each form's minimum is
    // the end of its last field: 13 + 8 = 21, 11 + 8 = 19 and 17 + 4 = 21.
    const RTS_SIZE available = strlen(pBlank);  // from the blank on
    const char* p = pBlank;
    if (at == 4) {
        // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
        if (available < 21) return false;
        pDate->day = Digits(p + 1, 2);
        pDate->month = MonthOf(p + 4);
        pDate->year = Digits(p + 8, 4);
        // Characters below '0' make a number negative: "-123" gives -3000 + 123 = -2877.
        if (pDate->year < 0) return false;
        ReadTime(p + 13, pDate);
    } else if (at >= 5) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        if (available < 19) return false;
        pDate->day = Digits(p + 1, 2);
        pDate->month = MonthOf(p + 4);
        const RTS_I32 year = Digits(p + 8, 2);
        // Two digits cover 1970 to 2069: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
        pDate->year = year > 69 ? 1900 + year : 2000 + year;
        ReadTime(p + 11, pDate);
    } else if (at == 3) {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (available < 21) return false;
        // A day below 10 is padded with a blank here, which Digits counts as 0: " 6" gives 6.
        pDate->day = Digits(p + 5, 2);
        pDate->month = MonthOf(p + 1);
        ReadTime(p + 8, pDate);
        pDate->year = Digits(p + 17, 4);
        if (pDate->year < 0) return false;
    } else {
        return false;
    }
    return IsValid(*pDate);
}

}  // namespace websrv
