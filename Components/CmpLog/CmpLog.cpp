#include "CmpLogItf.h"

#include "PalDebugOut.h"

#include <cstdio>

// Until the loggers exist, entries go straight to the debug output.
RTS_RESULT LogAddArg(RTS_HANDLE /*hLogger*/, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                     const char* pszInfo, va_list args) {
    if (pszInfo == nullptr) return ERR_PARAMETER;
    char text[128];
    vsnprintf(text, sizeof(text), pszInfo, args);
    char line[200];
    snprintf(line, sizeof(line), "cmp=0x%x class=0x%x err=%u info=%d: %s\n", cmpId, static_cast<unsigned>(iClassId),
             iErrorId, iInfoId, text);
    pal::DebugOutWrite(line);
    return ERR_OK;
}

RTS_RESULT LogAdd(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                  const char* pszInfo, ...) {
    va_list args;
    va_start(args, pszInfo);
    RTS_RESULT result = LogAddArg(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
    va_end(args);
    return result;
}
