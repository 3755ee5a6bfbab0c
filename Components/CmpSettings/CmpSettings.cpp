#include "CmpSettingsItf.h"

#include <cstring>

// Until the configuration database exists every key is missing: the default is stored.
RTS_RESULT SettgGetIntValue(const char* /*pszSection*/, const char* /*pszKey*/, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_I32 /*bReload*/) {
    if (piValue != nullptr) *piValue = iDefault;
    return ERR_FAILED;
}

RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piLen,
                               const char* pszDefault, RTS_I32 /*bReload*/) {
    if (pszSection == nullptr || pszKey == nullptr) return ERR_PARAMETER;
    if (pszValue != nullptr && (piLen == nullptr || *piLen == 0)) return ERR_PARAMETER;
    const char* text = pszDefault != nullptr ? pszDefault : "";
    size_t len = strlen(text);
    if (pszValue == nullptr) {
        if (piLen != nullptr) *piLen = static_cast<RTS_I32>(len + 1);
        return ERR_FAILED;
    }
    size_t copy = len < static_cast<size_t>(*piLen - 1) ? len : static_cast<size_t>(*piLen - 1);
    memcpy(pszValue, text, copy);
    pszValue[copy] = '\0';
    *piLen = static_cast<RTS_I32>(copy);
    return ERR_FAILED;
}
