// Typed access to the configuration store, its IEC functions, entry and hooks.
#include "CmpSettingsItf.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsFile.h"
#include "CmpSettingsService.h"
#include "CmpSettingsStore.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using namespace settingsstore;

namespace {

// Longest stored text of a 16-bit value that is decoded.
constexpr RTS_I32 kMaxWideText = 511;
// Encoded values up to this size are formed on the stack.
constexpr size_t kStackEncoding = 255;

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Names end up in the file unchanged; these characters would break lines or sections there.
bool IsWritableName(const char* name) {
    for (auto* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
        if (IsControl(*c) || *c == '[' || *c == ']' || *c == '=' || *c == ';') return false;
    }
    return true;
}

// A refused name of the file layer's file map (a file's name) comes under its names lock: the
// line waits for the unlock.
void LogRefusedName(RTS_RESULT error, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogRefusedName(RTS_RESULT error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SysFileNamesLogAddRepeatingArg(STD_LOGGER, nullptr, 0, CMPID_CmpSettings, LOG_WARNING, error, 0, format, args);
    va_end(args);
}

RTS_RESULT CheckNames(const char* section, const char* key) {
    if (strlen(section) > CMPSETTINGS_MAX_SECTION_LEN) {
        // Online writes reach here too, as often as a client sends them: written once, then counted.
        LogRefusedName(ERR_PARAMETER, "Section name longer than 31 characters refused: %s...",
                       PrintableName(section).c_str());
        return ERR_PARAMETER;
    }
    if (!IsWritableName(section) || !IsWritableName(key)) {
        LogRefusedName(ERR_NOT_SUPPORTED, "Setting name with a control character, '[', ']', '=' or ';' refused: %s.%s",
                       PrintableName(section).c_str(), PrintableName(key).c_str());
        return ERR_NOT_SUPPORTED;
    }
    return ERR_OK;
}

RTS_RESULT CheckValue(const char* value, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (IsControl(static_cast<unsigned char>(value[i]))) return ERR_NOT_SUPPORTED;
    }
    if (strchr(value, '[') != nullptr || strchr(value, ']') != nullptr) return ERR_NOT_SUPPORTED;
    return ERR_OK;
}

size_t ClampedLength(const char* value, RTS_I32 iLen) {
    size_t len = strlen(value);
    if (iLen < 0) return 0;
    return static_cast<size_t>(iLen) < len ? static_cast<size_t>(iLen) : len;
}

// The setters' common path once the store exists and the pointers are checked.
RTS_RESULT SetText(const char* section, const char* key, const char* value, size_t n) {
    RTS_RESULT result = CheckNames(section, key);
    if (result == ERR_OK) result = CheckValue(value, n);
    if (result != ERR_OK) return result;
    StoreLock lock;
    if (UpdateCounter() > 0) {
        // Inside a bracket an unchanged value changes nothing.
        char current[255];
        RTS_I32 len = sizeof(current);
        if (SettgGetStringValue(section, key, current, &len, "", 0) == ERR_OK && static_cast<size_t>(len) == n &&
            memcmp(current, value, n) == 0) {
            return ERR_OK;
        }
    }
    return SetValue(section, key, std::string_view(value, n));
}

// Finds the value of section/key: ERR_OK, ERR_NO_OBJECT, or ERR_PARAMETER for a section name
// the store cannot serve.
RTS_RESULT FindValue(const char* section, const char* key, Location* pLoc, settingstext::KeyLine* pLine) {
    RTS_RESULT result = FindSection(section, pLoc);
    if (result == ERR_OK) result = FindKey(*pLoc, key, pLine);
    return result;
}

// --- integers as text ------------------------------------------------------------------------
// Read the way the 32-bit text-to-number conversions read them: a number beyond 32 bits stands
// at the end of the range, never wrapped round to an unrelated value (4294967296 is no 0).

// Signed decimal, clamped to the i32 range.
RTS_I32 DecimalValue(const char* text) {
    const long long value = strtoll(text, nullptr, 10);  // itself clamped to its own range
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<RTS_I32>(value);
}

// Hexadecimal as a 32-bit pattern ("0x" allowed); a leading minus negates the pattern, and a
// magnitude beyond 32 bits is 0xFFFFFFFF whatever its sign.
RTS_I32 HexValue(const char* text) {
    const char* at = text;
    while (isspace(static_cast<unsigned char>(*at))) ++at;
    const bool negative = *at == '-';
    if (*at == '-' || *at == '+') {
        ++at;
        // The digits follow the sign directly.
        if (*at == '-' || *at == '+' || isspace(static_cast<unsigned char>(*at))) return 0;
    }
    const unsigned long long magnitude = strtoull(at, nullptr, 16);
    if (magnitude > UINT32_MAX) return static_cast<RTS_I32>(UINT32_MAX);
    const auto pattern = static_cast<RTS_UI32>(magnitude);
    return static_cast<RTS_I32>(negative ? 0u - pattern : pattern);
}

// --- 16-bit values as 8-bit text ----------------------------------------------------------

size_t EncodedSize(const RTS_WCHAR* value, size_t n) {
    size_t size = 1;
    for (size_t i = 0; i < n; ++i) size += (value[i] >= 32 && value[i] <= 126) ? 4 : 6;
    return size;
}

// Printable characters as themselves plus "\00", all others as "\ll\hh", low byte first.
size_t Encode(const RTS_WCHAR* value, size_t n, char* out) {
    static const char kHex[] = "0123456789abcdef";
    char* at = out;
    for (size_t i = 0; i < n; ++i) {
        const RTS_WCHAR c = value[i];
        if (c >= 32 && c <= 126) {
            *at++ = static_cast<char>(c);
            memcpy(at, "\\00", 3);
            at += 3;
        } else {
            for (unsigned byte : {static_cast<unsigned>(c & 0xFF), static_cast<unsigned>(c >> 8)}) {
                *at++ = '\\';
                *at++ = kHex[byte >> 4];
                *at++ = kHex[byte & 0xF];
            }
        }
    }
    *at = '\0';
    return static_cast<size_t>(at - out);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Quotes are skipped, "\" with two hex digits is one byte, any other character its own byte.
size_t Decode(const char* text, RTS_UI8* out) {
    size_t n = 0;
    for (const char* at = text; *at != '\0';) {
        if (*at == '"') {
            ++at;
        } else if (*at == '\\' && HexDigit(at[1]) >= 0 && HexDigit(at[2]) >= 0) {
            out[n++] = static_cast<RTS_UI8>(HexDigit(at[1]) * 16 + HexDigit(at[2]));
            at += 3;
        } else {
            out[n++] = static_cast<RTS_UI8>(*at++);
        }
    }
    return n;
}

}  // namespace

// --- the store -------------------------------------------------------------------------------

RTS_RESULT SettgSetDatabaseName(const char* pszDatabaseName) {
    if (pszDatabaseName == nullptr) return ERR_PARAMETER;
    StoreLock lock;
    Separator().reset();
    if (EnsurePool() != ERR_OK) return ERR_NOT_INITIALIZED;
    SettingsDatabase* main = nullptr;
    RTS_RESULT result = OpenDatabase(pszDatabaseName, false, &main);
    if (result != ERR_OK) {
        std::string formed;
        if (FormFileName(pszDatabaseName, &formed) == ERR_OK &&
            settingsfile::Copy(CMPSETTINGS_MASTER_FILE, formed.c_str()) == ERR_OK) {
            LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_INFO, ERR_OK, 0, "Configuration %s created from %s",
                   formed.c_str(), CMPSETTINGS_MASTER_FILE);
        }
        result = OpenDatabase(pszDatabaseName, false, &main);
    }
    if (result != ERR_OK) {
        // Only a store that holds nothing yet is discarded.
        if (!Exists()) DestroyAll();
        return ERR_NO_OBJECT;
    }
    OpenFileReferences();
    return ERR_OK;
}

RTS_RESULT SettgGetDatabaseName(char* pszDatabaseName, RTS_I32 iLen) {
    StoreLock lock;
    SettingsDatabase* main = FirstDatabase();
    if (main == nullptr) return ERR_NOT_INITIALIZED;
    if (iLen <= 0) return ERR_PARAMETER;
    return CMUtlSafeStrCpy(pszDatabaseName, static_cast<RTS_SIZE>(iLen), main->szFileName);
}

// --- reading ---------------------------------------------------------------------------------

RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_I32 bReload) {
    StoreLock lock;
    if (bReload == 1) {
        RTS_RESULT reload = ReloadAll();
        if (reload != ERR_OK) return reload;
    }
    char text[50];
    RTS_I32 len = sizeof(text);
    RTS_RESULT result = ERR_FAILED;
    if (pszSection != nullptr && pszKey != nullptr) {
        result = SettgGetStringValue(pszSection, pszKey, text, &len, nullptr, 0);
    }
    if (result == ERR_OK) {
        const RTS_I32 value = strstr(text, "0x") != nullptr ? HexValue(text) : DecimalValue(text);
        if (piValue != nullptr) *piValue = value;
        return ERR_OK;
    }
    if (piValue != nullptr) *piValue = iDefault;
    return result == ERR_PARAMETER ? ERR_PARAMETER : ERR_FAILED;
}

RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piLen,
                               const char* pszDefault, RTS_I32 bReload) {
    if (pszSection == nullptr || pszKey == nullptr) return ERR_PARAMETER;
    if (pszValue != nullptr && (piLen == nullptr || *piLen <= 0)) return ERR_PARAMETER;
    if (pszValue == nullptr && piLen != nullptr) *piLen = 0;
    StoreLock lock;
    if (bReload == 1) {
        RTS_RESULT reload = ReloadAll();
        if (reload != ERR_OK) return reload;
    }
    Location loc;
    settingstext::KeyLine line;
    RTS_RESULT found = FindValue(pszSection, pszKey, &loc, &line);
    if (found == ERR_OK) {
        if (piLen == nullptr) return ERR_OK;
        settingstext::Text text{loc.db->pszText, loc.db->ulTextSize};
        size_t start = 0;
        const size_t full = settingstext::ValueLength(text, line.valuePos, settingstext::npos, &start);
        if (pszValue == nullptr) {
            *piLen = static_cast<RTS_I32>(full + 1);
            return ERR_OK;
        }
        const size_t cut = settingstext::ValueLength(text, line.valuePos, static_cast<size_t>(*piLen - 1), &start);
        memcpy(pszValue, text.p + start, cut);
        pszValue[cut] = '\0';
        *piLen = static_cast<RTS_I32>(cut);
        return cut != full ? ERR_BUFFERSIZE : ERR_OK;
    }

    const RTS_RESULT missing = found == ERR_PARAMETER ? ERR_PARAMETER : ERR_FAILED;
    if (piLen == nullptr) return missing;
    if (pszDefault == nullptr) {
        *piLen = 0;
        if (pszValue != nullptr) pszValue[0] = '\0';
        return missing;
    }
    size_t n = strlen(pszDefault) + 1;
    if (*piLen != 0 && n > static_cast<size_t>(*piLen)) n = static_cast<size_t>(*piLen);
    if (pszValue == nullptr) {
        *piLen = static_cast<RTS_I32>(n);
        return missing;
    }
    RTS_RESULT copied = CMUtlSafeStrCpy(pszValue, n, pszDefault);
    *piLen = static_cast<RTS_I32>(strlen(pszValue));
    return (copied == ERR_BUFFERSIZE && missing == ERR_FAILED) ? ERR_BUFFERSIZE : missing;
}

RTS_RESULT SettgGetWStringValue(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue, RTS_I32* piLen,
                                const RTS_WCHAR* pwszDefault, RTS_I32 bReload) {
    if (pszSection == nullptr || pszKey == nullptr) return ERR_PARAMETER;
    if (pwszValue != nullptr && (piLen == nullptr || *piLen <= 0)) return ERR_PARAMETER;
    if (pwszValue == nullptr && piLen != nullptr) *piLen = 0;
    StoreLock lock;
    if (bReload == 1) {
        RTS_RESULT reload = ReloadAll();
        if (reload != ERR_OK) return reload;
    }
    char text[kMaxWideText + 1];
    RTS_I32 textLen = sizeof(text);
    RTS_RESULT read = SettgGetStringValue(pszSection, pszKey, text, &textLen, nullptr, 0);
    if (read == ERR_OK || read == ERR_BUFFERSIZE) {
        if (piLen == nullptr) return read;
        RTS_UI8 bytes[kMaxWideText + 1] = {};
        const size_t byteCount = Decode(text, bytes);
        // An odd last byte still makes a character (its high byte 0).
        const size_t chars = (byteCount + 1) / 2;
        if (pwszValue == nullptr) {
            *piLen = static_cast<RTS_I32>(chars + 1);
            return read;
        }
        const size_t room = static_cast<size_t>(*piLen);
        const size_t take = chars < room ? chars : room - 1;
        for (size_t i = 0; i < take; ++i) {
            pwszValue[i] = static_cast<RTS_WCHAR>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
        pwszValue[take] = 0;
        if (chars >= room) {
            *piLen = static_cast<RTS_I32>(room - 1);
            return ERR_BUFFERSIZE;
        }
        *piLen = static_cast<RTS_I32>(CMUtlwstrlen(pwszValue));
        return read;
    }

    const RTS_RESULT missing = read == ERR_PARAMETER ? ERR_PARAMETER : ERR_FAILED;
    if (piLen == nullptr) return missing;
    if (pwszDefault == nullptr) {
        *piLen = 0;
        if (pwszValue != nullptr) pwszValue[0] = 0;
        return missing;
    }
    const RTS_UI32 defaultLen = CMUtlwstrlen(pwszDefault);
    if (pwszValue == nullptr) {
        *piLen = static_cast<RTS_I32>(defaultLen + 1);
        return missing;
    }
    CMUtlwstrcpy(pwszValue, static_cast<RTS_SIZE>(*piLen), pwszDefault);
    const RTS_UI32 copied = CMUtlwstrlen(pwszValue);
    *piLen = static_cast<RTS_I32>(copied);
    return (copied < defaultLen && missing == ERR_FAILED) ? ERR_BUFFERSIZE : missing;
}

// --- writing ---------------------------------------------------------------------------------

RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iBase) {
    if (!Exists()) return ERR_NOT_INITIALIZED;
    if (iBase != 2 && iBase != 16) iBase = 10;
    char text[50];
    RTS_RESULT result = ERR_FAILED;
    CMUtlLtoa(iValue, text, sizeof(text), iBase, &result);
    if (result != ERR_OK) return result;
    StoreLock lock;
    if (UpdateCounter() > 0) {
        RTS_I32 current = 0;
        if (SettgGetIntValue(pszSection, pszKey, &current, 0, 0) == ERR_OK && current == iValue) return ERR_OK;
    }
    return SettgSetStringValue(pszSection, pszKey, text, static_cast<RTS_I32>(strlen(text)));
}

RTS_RESULT SettgSetStringValue(const char* pszSection, const char* pszKey, const char* pszValue, RTS_I32 iLen) {
    if (!Exists()) return ERR_NOT_INITIALIZED;
    if (pszSection == nullptr || pszKey == nullptr || pszValue == nullptr) return ERR_PARAMETER;
    return SetText(pszSection, pszKey, pszValue, ClampedLength(pszValue, iLen));
}

RTS_RESULT SettgSetWStringValue(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszValue, RTS_I32 iLen) {
    if (!Exists()) return ERR_NOT_INITIALIZED;
    if (pszSection == nullptr || pszKey == nullptr || pwszValue == nullptr) return ERR_PARAMETER;
    size_t n = CMUtlwstrlen(pwszValue);
    if (iLen < 0) n = 0;
    else if (static_cast<size_t>(iLen) < n) n = static_cast<size_t>(iLen);

    StoreLock lock;
    if (UpdateCounter() > 0) {
        RTS_WCHAR current[255];
        RTS_I32 len = 255;
        static const RTS_WCHAR kEmpty[1] = {0};
        if (SettgGetWStringValue(pszSection, pszKey, current, &len, kEmpty, 0) == ERR_OK &&
            CMUtlwstrcmp(current, pwszValue) == 0) {
            return ERR_OK;
        }
    }
    const size_t size = EncodedSize(pwszValue, n);
    char onStack[kStackEncoding];
    char* encoded = onStack;
    if (size > sizeof(onStack)) {
        if (size > 0xFFFFFFF0u) return ERR_NO_MEMORY;
        encoded = static_cast<char*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(size), nullptr));
        if (encoded == nullptr) return ERR_NO_MEMORY;
    }
    const size_t length = Encode(pwszValue, n, encoded);
    RTS_RESULT result = SetText(pszSection, pszKey, encoded, length);
    if (encoded != onStack) SysMemFreeData(kCmpName, encoded);
    return result;
}

RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey) {
    if (!Exists()) return ERR_NOT_INITIALIZED;
    if (pszSection == nullptr || pszKey == nullptr) return ERR_PARAMETER;
    return RemoveKey(pszSection, pszKey);
}

RTS_RESULT SettgClearComponent(const char* pszSection) {
    if (!Exists()) return ERR_NOT_INITIALIZED;
    if (pszSection == nullptr) return ERR_PARAMETER;
    return ClearSection(pszSection);
}

RTS_RESULT SettgBeginUpdate(void) {
    BeginUpdate();
    return ERR_OK;
}

RTS_RESULT SettgEndUpdate(void) {
    RTS_I32 remaining = 0;
    if (!EndUpdate(&remaining)) return ERR_NOT_INITIALIZED;
    if (remaining > 0) return ERR_PENDING;
    return WriteAll();
}

RTS_I32 SettgGetAccessCounter_(RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_OK);
    return UpdateCounter();
}

RTS_RESULT SettgSetOptions(RTS_UI32 ulOptions) {
    SetSplit(ulOptions);
    return ERR_OK;
}

RTS_UI32 SettgIsOptionSplitDatabases(void) { return Split(); }

// --- IEC functions ---------------------------------------------------------------------------

extern "C" {

void settggetintvalue(settggetintvalue_struct* p) {
    p->SettgGetIntValue = SettgGetIntValue(p->pszSection, p->pszKey, p->piValue, p->iDefault, p->bReload);
}
void settgsetintvalue(settgsetintvalue_struct* p) {
    p->SettgSetIntValue = SettgSetIntValue(p->pszSection, p->pszKey, p->iValue, p->iBase);
}
void settggetstringvalue(settggetstringvalue_struct* p) {
    p->SettgGetStringValue =
        SettgGetStringValue(p->pszSection, p->pszKey, p->pszValue, p->piLen, p->pszDefault, p->bReload);
}
void settgsetstringvalue(settgsetstringvalue_struct* p) {
    p->SettgSetStringValue = SettgSetStringValue(p->pszSection, p->pszKey, p->pszValue, p->iLen);
}
void settggetwstringvalue(settggetwstringvalue_struct* p) {
    p->SettgGetWStringValue =
        SettgGetWStringValue(p->pszSection, p->pszKey, p->pwszValue, p->piLen, p->pwszDefault, p->bReload);
}
void settgsetwstringvalue(settgsetwstringvalue_struct* p) {
    p->SettgSetWStringValue = SettgSetWStringValue(p->pszSection, p->pszKey, p->pwszValue, p->iLen);
}
void settgremovekey(settgremovekey_struct* p) { p->SettgRemoveKey = SettgRemoveKey(p->pszSection, p->pszKey); }
void settgbeginupdate(settgbeginupdate_struct* p) { p->SettgBeginUpdate = SettgBeginUpdate(); }
void settgendupdate(settgendupdate_struct* p) { p->SettgEndUpdate = SettgEndUpdate(); }

}  // extern "C"

// --- component frame -------------------------------------------------------------------------

namespace {

cmpframe::CmLink s_cm;

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(settggetintvalue, 0, CMPSETTINGS_IEC_VERSION),
    RTS_EXPORT_ROW(settgsetintvalue, 0, CMPSETTINGS_IEC_VERSION),
    RTS_EXPORT_ROW(settggetstringvalue, 0, CMPSETTINGS_IEC_VERSION),
    RTS_EXPORT_ROW(settgsetstringvalue, 0, CMPSETTINGS_IEC_VERSION),
    RTS_EXPORT_ROW(settggetwstringvalue, 0, CMPSETTINGS_IEC_VERSION),
    RTS_EXPORT_ROW(settgsetwstringvalue, 0, CMPSETTINGS_IEC_VERSION),
    RTS_EXPORT_ROW(settgremovekey, 0, CMPSETTINGS_IEC_VERSION),
    RTS_EXPORT_ROW(settgbeginupdate, 0x8767D13E, CMPSETTINGS_IEC_VERSION),
    RTS_EXPORT_ROW(settgendupdate, 0x460858D3, CMPSETTINGS_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SettgClearComponent, 0, 0),
    RTS_EXPORT_ROW(SettgRemoveKey, 0, 0),
    RTS_EXPORT_ROW(SettgSetWStringValue, 0, 0),
    RTS_EXPORT_ROW(SettgGetWStringValue, 0, 0),
    RTS_EXPORT_ROW(SettgSetStringValue, 0, 0),
    RTS_EXPORT_ROW(SettgGetStringValue, 0, 0),
    RTS_EXPORT_ROW(SettgSetIntValue, 0, 0),
    RTS_EXPORT_ROW(SettgGetIntValue, 0, 0),
    RTS_EXPORT_ROW(SettgIsOptionSplitDatabases, 0, 0),
    RTS_EXPORT_ROW(SettgSetOptions, 0, 0),
    RTS_EXPORT_ROW(SettgGetAccessCounter_, 0, 0),
    RTS_EXPORT_ROW(SettgEndUpdate, 0, 0),
    RTS_EXPORT_ROW(SettgBeginUpdate, 0, 0),
    RTS_EXPORT_ROW(SettgGetDatabaseName, 0, 0),
    RTS_EXPORT_ROW(SettgSetDatabaseName, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            CreatePoolLock();
            return ERR_OK;
        case CH_INIT2:
            settingsservice::CreateEvents();
            return ERR_OK;
        case CH_INIT3:
            return settingsservice::AddAccessObject();
        case CH_INIT_COMM:
            return settingsservice::Start();
        case CH_EXIT_COMM:
            return settingsservice::Stop();
        case CH_EXIT3:
            return settingsservice::RemoveAccessObject();
        case CH_EXIT2:
            settingsservice::DeleteEvents();
            return ERR_OK;
        case CH_POSTEXIT:
            WriteOpenUpdates();
            DestroyAll();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// The settings service reaches the service layer and the user manager by name.
RTS_RESULT ImportFunctions() {
    settingsservice::Bind(s_cm.record.CMGetAPI2);
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpSettings; }

}  // namespace

extern "C" RTS_RESULT CmpSettings__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpSettings, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
