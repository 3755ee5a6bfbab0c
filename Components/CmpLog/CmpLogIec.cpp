// The functions IEC code calls: one parameter record each, the result in its last field.
#include "CmpLogItf.h"

#include <cstring>

extern "C" {

void logcreate(logcreate_struct* p) {
    if (p == nullptr) return;
    if (p->pOptions == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        p->LogCreate = RTS_INVALID_HANDLE;
        return;
    }
    LogOptions options{};
    memcpy(options.Name, p->pOptions->Name, sizeof(options.Name));
    options.Name[sizeof(options.Name) - 1] = '\0';
    options.bEnable = p->pOptions->bEnable;
    options.Type = p->pOptions->Type;
    options.Filter = p->pOptions->Filter;
    options.MaxEntries = p->pOptions->MaxEntries;
    options.MaxFileSize = p->pOptions->MaxFileSize;
    options.MaxFiles = p->pOptions->MaxFiles;
    options.Path = nullptr;
    p->LogCreate = LogCreate(&options, p->pResult);
}

void logopen(logopen_struct* p) {
    if (p != nullptr) p->LogOpen = LogOpen(p->pszName, p->pResult);
}

void logclose(logclose_struct* p) {
    if (p != nullptr) p->LogClose = LogClose(p->hLog);
}

void logdelete(logdelete_struct* p) {
    if (p != nullptr) p->LogDelete = LogDelete(p->hLog);
}

void logadd(logadd_struct* p) {
    if (p == nullptr) return;
    // The text field need not be terminated; it is passed as text, never as a format.
    char text[LOGADD_TEXT_SIZE + 1];
    memcpy(text, p->Info, LOGADD_TEXT_SIZE);
    text[LOGADD_TEXT_SIZE] = '\0';
    p->LogAdd = LogAdd(p->hLog, LOG_CMPID_IEC, static_cast<RTS_I32>(p->ClassId), p->ErrorId,
                       static_cast<RTS_I32>(p->InfoId), "%s", text);
}

void logadd2(logadd2_struct* p) {
    if (p == nullptr) return;
    if (p->pszInfo == nullptr) {
        p->LogAdd2 = ERR_PARAMETER;
        return;
    }
    p->LogAdd2 = LogAdd(p->hLog, p->CmpId, static_cast<RTS_I32>(p->ClassId), p->ErrorId,
                        static_cast<RTS_I32>(p->InfoId), "%s", p->pszInfo);
}

}  // extern "C"
