// The file map: size and CRC-32 of checksummed and downloaded files, kept as the settings
// section "SysFileMap" with one key per mapped file name:
//     PlcLogic/Application/Application.app=0x1F40, 0x2F5A, 2F5A.app
#include "SysFileInternal.h"

#include "CmpSettingsItf.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sysfile {

namespace {

constexpr size_t kMaxValue = 99;
constexpr size_t kMaxField = 19;

// A name that the settings file cannot hold as a key (it would be refused or read back as
// another key) is not recorded.
bool IsUsableKey(const char* pszName) {
    if (pszName == nullptr || pszName[0] == '\0') return false;
    const size_t length = strlen(pszName);
    if (pszName[0] == ' ' || pszName[0] == '\t' || pszName[length - 1] == ' ' || pszName[length - 1] == '\t') {
        return false;
    }
    for (const char* p = pszName; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '[' || c == ']' || c == '=' || c == ';') return false;
    }
    return true;
}

// The key of a mapped name: one spelling per file ("a//b", "a/./b", "a/x/../b" and "./a/b" are
// "a/b"), so that a write under any spelling drops the record that another one made.
std::string Key(const char* pszName) {
    std::vector<std::string> parts;
    const std::string name = pszName;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        const std::string part = name.substr(start, slash - start);
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string key = name[0] == '/' ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) key += (i == 0 ? "" : "/") + parts[i];
    return key;
}

bool Recordable(const char* pszName) { return IsUsableKey(pszName) && SysFileIsProtected(pszName) == 0; }

bool ReadValue(const char* pszName, std::string* pValue) {
    char value[kMaxValue + 1] = "";
    RTS_I32 len = static_cast<RTS_I32>(sizeof(value));
    if (SettgGetStringValue(SYSFILE_MAP_SECTION, pszName, value, &len, "", 0) != ERR_OK) return false;
    value[kMaxValue] = '\0';
    *pValue = value;
    return true;
}

// "0x1F40, 0x2F5A, 2F5A.app": the first two fields; false when a field is missing.
bool ParseValue(std::string_view value, std::string* pLength, std::string* pCrc) {
    auto skip = [&value](size_t pos) {
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == ',')) ++pos;
        return pos;
    };
    size_t comma = value.find(',');
    if (comma == std::string_view::npos) return false;
    *pLength = std::string(value.substr(0, std::min(comma, kMaxField)));
    size_t pos = skip(comma);
    comma = value.find(',', pos);
    if (comma == std::string_view::npos) return false;
    *pCrc = std::string(value.substr(pos, std::min(comma - pos, kMaxField)));
    pos = skip(comma);
    return pos < value.size() && !pLength->empty() && !pCrc->empty();
}

bool ReadHex(const std::string& text, RTS_UI64* pValue) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), &end, 16);
    if (end == text.c_str() || errno != 0) return false;
    *pValue = value;
    return true;
}

}  // namespace

RTS_RESULT MapStore(const char* pszName, RTS_SIZE length, RTS_UI32 crc) {
    if (pszName == nullptr) return ERR_PARAMETER;
    const std::string key = Key(pszName);
    const char* pszMappedName = key.c_str();
    if (SysFileIsProtected(pszMappedName) != 0) return ERR_FAILED;
    if (!IsUsableKey(pszMappedName)) return ERR_NOT_SUPPORTED;
    char crcDigits[9];
    snprintf(crcDigits, sizeof(crcDigits), "%" PRIX32, crc);
    const char* dot = strrchr(pszMappedName, '.');
    char value[kMaxValue + 1];
    snprintf(value, sizeof(value), "0x%" PRIX64 ", 0x%" PRIX32 ", %s%.4s", static_cast<RTS_UI64>(length), crc,
             crcDigits, dot != nullptr ? dot : "");
    return SettgSetStringValue(SYSFILE_MAP_SECTION, pszMappedName, value, static_cast<RTS_I32>(strlen(value)));
}

RTS_RESULT MapLookup(const char* pszName, RTS_SIZE length, RTS_UI32* pCrc) {
    if (pCrc == nullptr || pszName == nullptr) return 1;
    const std::string key = Key(pszName);
    const char* pszMappedName = key.c_str();
    if (!Recordable(pszMappedName)) return 1;
    std::string value, lengthField, crcField;
    if (!ReadValue(pszMappedName, &value) || !ParseValue(value, &lengthField, &crcField)) return 1;
    RTS_UI64 recordedLength = 0, recordedCrc = 0;
    if (!ReadHex(lengthField, &recordedLength) || !ReadHex(crcField, &recordedCrc)) return 1;
    if (recordedLength != static_cast<RTS_UI64>(length)) return 1;
    *pCrc = static_cast<RTS_UI32>(recordedCrc);
    return 0;
}

RTS_RESULT MapInvalidate(const char* pszName) {
    if (pszName == nullptr) return ERR_PARAMETER;
    const std::string key = Key(pszName);
    const char* pszMappedName = key.c_str();
    // Never recorded (and the configuration's own writes come here: no settings call then).
    if (SysFileIsProtected(pszMappedName) != 0) return ERR_OK;
    if (!IsUsableKey(pszMappedName)) return ERR_OK;
    std::string value;
    if (!ReadValue(pszMappedName, &value)) return ERR_OK;
    // Inside an update bracket (any component's, or an application's left open) the removal would
    // stay in memory: a power cut would give the old checksum back for the changed file.
    if (SettgGetAccessCounter_(nullptr) > 0) return ERR_PENDING;
    return SettgRemoveKey(SYSFILE_MAP_SECTION, pszMappedName);
}

RTS_RESULT MapRename(const char* pszOldName, const char* pszNewName) {
    if (pszOldName == nullptr || pszNewName == nullptr) return ERR_PARAMETER;
    const std::string oldKey = Key(pszOldName), newKey = Key(pszNewName);
    const char* pszOldMappedName = oldKey.c_str();
    const char* pszNewMappedName = newKey.c_str();
    if (SysFileIsProtected(pszOldMappedName) != 0 || SysFileIsProtected(pszNewMappedName) != 0) return ERR_FAILED;
    std::string value;
    if (!IsUsableKey(pszOldMappedName) || !ReadValue(pszOldMappedName, &value)) {
        // The file under the new name has other content than anything recorded for that name.
        return MapInvalidate(pszNewMappedName);
    }
    SettgRemoveKey(SYSFILE_MAP_SECTION, pszOldMappedName);
    if (!IsUsableKey(pszNewMappedName)) return ERR_OK;
    return SettgSetStringValue(SYSFILE_MAP_SECTION, pszNewMappedName, value.c_str(),
                               static_cast<RTS_I32>(value.size()));
}

void MapOnFileTransfer(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != SYSFILE_EVT_FILETRANSFER ||
        pEventParam->CmpIdProvider != SYSFILE_CMPID_FILETRANSFER || pEventParam->pParameter == nullptr) {
        return;
    }
    const auto* param = static_cast<const SysFileTransferEventParam*>(pEventParam->pParameter);
    if (param->usDownload != 1 || param->usStart != 0 || param->pszFileName == nullptr || param->pInfo == nullptr) {
        return;
    }
    char mapped[kMapBuffer];
    if (SysFileMapPath(param->pszFileName, SYSFILE_TYPE_FILE, mapped, sizeof(mapped), SYSFILE_LIST_FILEPATH) != ERR_OK) {
        return;
    }
    MapStore(mapped, param->pInfo->ulSize, param->pInfo->ulCRC);
}

}  // namespace sysfile
