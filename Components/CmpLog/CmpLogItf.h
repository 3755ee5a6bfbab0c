// Loggers: named rings of log entries in memory, handed to backends.
#pragma once

#include "CmpStd.h"

#include <cstdarg>

inline constexpr RTS_UI32 CMPID_CmpLog = 0x13;

// Logger handle 0 stands for the default logger "PlcLog".
inline constexpr RTS_HANDLE STD_LOGGER = nullptr;

RTS_RESULT LogAdd(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                  const char* pszInfo, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT LogAddArg(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                     const char* pszInfo, va_list args);
