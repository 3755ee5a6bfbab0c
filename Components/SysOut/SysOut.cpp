// Debug output: formatting, widening, the time-of-day prefix, the component's
// object (class 267) and its log backend.
#include "SysOutItf.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpFrame.h"
#include "PalText.h"
#include "SysTimeRtcItf.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Every call formats, widens and writes in buffers on its own stack: a shared ring of slots
// would hand a slot to an eleventh caller while the first still formats in it, and lines printed
// at the same time would then carry each other's text.
constexpr const char* kLinePrefixFormat = "(%02u:%02u:%02u.%03u) ";
constexpr RTS_SIZE kLinePrefixLength = 15;

// Each byte becomes the 16-bit character of the same value (Latin-1); at most size - 1 of them.
// A line cut to fit keeps its line end: the next line must not be glued to it.
void Widen(const char* text, RTS_WCHAR* wide, RTS_SIZE size) {
    RTS_SIZE i = 0;
    for (; i + 1 < size && text[i] != '\0'; ++i) wide[i] = static_cast<RTS_WCHAR>(static_cast<unsigned char>(text[i]));
    wide[i] = 0;
    if (i > 0 && text[i] != '\0' && text[std::strlen(text) - 1] == '\n') wide[i - 1] = u'\n';
}

void Format(char* text, const char* pszFormat, va_list args) {
    text[0] = '\0';
    if (pszFormat == nullptr) return;
    const int length = vsnprintf(text, SYSOUT_LINE_SIZE, pszFormat, args);
    text[SYSOUT_LINE_SIZE - 1] = '\0';
    const size_t format = std::strlen(pszFormat);
    if (length >= static_cast<int>(SYSOUT_LINE_SIZE) && format > 0 && pszFormat[format - 1] == '\n') {
        text[SYSOUT_LINE_SIZE - 2] = '\n';
    }
}

// --- the object -----------------------------------------------------------------------------

RTS_I32 AddRef(ObjectBase* pObject);
RTS_I32 Release(ObjectBase* pObject);
void* QueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult);

struct SysOutObject {
    ObjectBase base;
    SysOutInterface sysOut;
    ILogBackend backend;
};

SysOutObject s_object{};

void ResetObject() {
    s_object.base.Flags = 0;
    s_object.base.AddRef = AddRef;
    s_object.base.Release = Release;
    s_object.base.QueryInterface = QueryInterface;
    s_object.sysOut = SysOutInterface{&s_object.base, SysOutPrintf, SysOutVPrintf, SysOutDebug, SysOutDebugArg};
    s_object.backend = ILogBackend{&s_object.base, SysOutLogBackendOpen, SysOutLogBackendClose, SysOutLogBackendAddEntry};
}

RTS_I32 AddRef(ObjectBase* pObject) {
    if (pObject == nullptr) return 0;
    return __atomic_add_fetch(&pObject->RefCount, 1, __ATOMIC_ACQ_REL);
}

RTS_I32 Release(ObjectBase* pObject) {
    if (pObject == nullptr) return 0;
    return __atomic_sub_fetch(&pObject->RefCount, 1, __ATOMIC_ACQ_REL);
}

void* QueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult) {
    void* itf = nullptr;
    if (pObject == &s_object.base) {
        if (itfId == 0) itf = &s_object.base;
        else if (itfId == ITFID_ILogBackend) itf = &s_object.backend;
        else if (itfId == ITFID_SysOut) itf = &s_object.sysOut;
    }
    if (itf == nullptr) {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return nullptr;
    }
    AddRef(pObject);
    RtsSetResult(pResult, ERR_OK);
    return itf;
}

ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId != CLASSID_SysOut) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    ResetObject();
    RtsSetResult(pResult, ERR_OK);
    return &s_object.base;
}

RTS_RESULT DeleteInstance(ObjectBase* /*pObject*/) { return ERR_OK; }

// --- the backend's time text ------------------------------------------------------------------

void CalendarText(const SysTimeDate& date, char* text, RTS_SIZE size) {
    if (SysTimeRtcConvertDateToISO8601(date, text, size, 0) != ERR_OK && text[0] == '\0') {
        CMUtlSafeStrCpy(text, size, "***");
    }
}

void TimeText(RTS_UI32 type, RTS_UI64 stamp, char* text, RTS_SIZE size) {
    text[0] = '\0';
    SysTimeDate date{};
    if (type & LT_TIMESTAMP_RTC) {
        SysTimeRtcConvertUtcToDate(static_cast<RTS_UI32>(stamp), &date);
        CalendarText(date, text, size);
    } else if (type & LT_TIMESTAMP_RTC_HIGHRES) {
        SysTimeRtcConvertHighResToDate(&stamp, &date);
        CalendarText(date, text, size);
    } else if (type & (LT_TIMESTAMP_US | LT_TIMESTAMP_NS)) {
        snprintf(text, size, "%014llu", static_cast<unsigned long long>(stamp));
    } else {
        snprintf(text, size, "%08u", static_cast<unsigned>(static_cast<RTS_UI32>(stamp)));
    }
}

const char* Marker(RTS_UI32 classId) {
    if (classId & static_cast<RTS_UI32>(LOG_ERROR)) return "****";
    if (classId & static_cast<RTS_UI32>(LOG_EXCEPTION)) return "####";
    if (classId & static_cast<RTS_UI32>(LOG_WARNING)) return "!!!!";
    return "";
}

long AsLong(RTS_UI32 value) { return static_cast<long>(static_cast<RTS_I32>(value)); }

// --- frame ---------------------------------------------------------------------------------

cmpframe::CmLink s_cm;

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysOutPrintf, 0, 0),
    RTS_EXPORT_ROW(SysOutVPrintf, 0, 0),
    RTS_EXPORT_ROW(SysOutDebug, 0, 0),
    RTS_EXPORT_ROW(SysOutDebugArg, 0, 0),
    RTS_EXPORT_END,
};
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysOut; }

}  // namespace

RTS_RESULT SysOutPrintf(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    SysOutVPrintf(pszFormat, args);
    va_end(args);
    return ERR_OK;
}

RTS_RESULT SysOutDebug(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    SysOutVPrintf(pszFormat, args);
    va_end(args);
    return ERR_OK;
}

RTS_RESULT SysOutVPrintf(const char* pszFormat, va_list args) {
    char text[SYSOUT_LINE_SIZE];
    RTS_WCHAR wide[SYSOUT_LINE_SIZE];
    Format(text, pszFormat, args);
    Widen(text, wide, SYSOUT_LINE_SIZE);
    SysOutDebugString_(wide);
    return ERR_OK;
}

RTS_RESULT SysOutDebugArg(const char* pszFormat, va_list args) {
    char text[SYSOUT_LINE_SIZE];
    Format(text, pszFormat, args);

    SysOutTimeOfDay now{};
    SysOutGetLocalTime_(&now);
    char prefix[kLinePrefixLength + 1];
    snprintf(prefix, sizeof(prefix), kLinePrefixFormat, now.hour % 100, now.minute % 100, now.second % 100,
             now.milliseconds % 1000);
    // The prefix always fits; a long text is cut so that the whole line keeps 511 characters.
    RTS_WCHAR line[SYSOUT_LINE_SIZE];
    Widen(prefix, line, SYSOUT_LINE_SIZE);
    Widen(text, line + kLinePrefixLength, SYSOUT_LINE_SIZE - kLinePrefixLength);
    SysOutDebugString_(line);
    return ERR_OK;
}

RTS_HANDLE SysOutLogBackendOpen(ObjectBase* /*pObject*/, RTS_UI32 /*classId*/, RTS_HANDLE /*hLogger*/) {
    return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(1));
}

RTS_RESULT SysOutLogBackendClose(RTS_HANDLE /*hBackend*/) { return ERR_OK; }

RTS_HANDLE SysOutLogBackendAddEntry(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult) {
    if (pEntry == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return hBackend;
    }
    // The entry's text may fill its whole field: read up to its size, printed as one line.
    const std::string line = pal::text::OneLine({pEntry->InfoText, strnlen(pEntry->InfoText, LOG_INFO_SIZE)});
    const char* info = line.c_str();
    if (pEntry->ClassId == static_cast<RTS_UI32>(LOG_PRINTF)) {
        SysOutPrintf("%s\n", info);
        RtsSetResult(pResult, ERR_OK);
        return hBackend;
    }
    char name[30];
    if (CMGetCmpName(pEntry->CmpId, name, sizeof(name)) != ERR_OK) CMUtlSafeStrCpy(name, sizeof(name), "***");
    // The logger record begins with its options. A standard error redirected into a file is
    // bounded as the logger bounds its log files.
    const LogOptions* options =
        hLogger != nullptr && hLogger != RTS_INVALID_HANDLE ? static_cast<const LogOptions*>(hLogger) : nullptr;
    const RTS_UI32 type = options != nullptr ? options->Type : 0;
    if (options != nullptr) SysOutSetFileBound_(options->MaxFileSize, options->MaxFiles);
    char time[64];
    TimeText(type, pEntry->Timestamp, time, sizeof(time));
    SysOutPrintf("%s: Cmp=%s, Class=%ld, Error=%ld, Info=%ld, pszInfo=%s %s\n", time, name, AsLong(pEntry->ClassId),
                 AsLong(pEntry->ErrorId), AsLong(pEntry->InfoId), Marker(pEntry->ClassId), info);
    RtsSetResult(pResult, ERR_OK);
    return hBackend;
}

extern "C" RTS_RESULT SysOut__Entry(ComponentEntryRecord* pRecord) {
    cmpframe::EntrySpec frame{CMPID_SysOut,           ExportFunctions,   GetVersion, cmpframe::IgnoreHook,
                              cmpframe::NoImports,    CreateInstance,    DeleteInstance};
    // From the first line on, whatever the configuration makes of the loggers (a logger without
    // this backend never hands it its own bound): the default logger's bound.
    SysOutSetFileBound_(LOG_STD_MAX_FILE_SIZE, LOG_STD_MAX_FILES);
    RTS_RESULT result = cmpframe::FillEntry(pRecord, s_cm, frame);
    if (result == ERR_OK && pRecord->CMRegisterClass != nullptr) pRecord->CMRegisterClass(CMPID_SysOut, CLASSID_SysOut);
    return result;
}
