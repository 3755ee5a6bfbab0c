// The configuration store: settings by section (the component's name) and dotted key.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpSettings = 0x0C;

// A missing key answers ERR_FAILED with the caller's default stored.
RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_I32 bReload);
RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piLen,
                               const char* pszDefault, RTS_I32 bReload);
