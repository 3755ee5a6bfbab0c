// The functions IEC code calls: one parameter record each, the result in its last field.
//
// The logger handles that IEC code gets are ids (PalHandles.h), one per logger: application code
// keeps a handle in a variable and may give it back after the logger was deleted, give one of
// another library or a number it made up, and two of its tasks may write to and delete one
// logger at once. A handle is used only while it names a logger; a write holds the logger until
// it returns, and of two deletes one is let through. Handle 0 stays the default logger.
// Application code deletes only loggers it created: the others (the runtime's "PlcLog", the
// configured loggers, those of components) are written to by the runtime's own code, which holds
// no handle a delete could wait for.
#include "CmpLogInternal.h"

#include "PalHandles.h"
#include "PalThread.h"

#include <cstring>
#include <mutex>

namespace cmplog {
namespace {

enum Kind : RTS_UI32 {
    kCreated,  // created by logcreate: application code may delete it
    kOpened,   // a logger of the runtime that application code opened or created again
};

RTS_RESULT FinishLogger(void* pObject, RTS_UI32 /*kind*/, bool* /*pKeep*/) {
    return RemoveLogger(static_cast<Logger*>(pObject));
}

// No finish of the table's own: a logger is removed only by a delete that was let through.
pal::HandleTable s_loggers({CMPID_CmpLog, "logger", ERR_PARAMETER, ERR_PARAMETER, nullptr}, LogAdd);

// Orders the handing out of a handle against the end of a deleted logger's handle: a logger that
// a delete claimed gets no new handle. Taken by IEC tasks and by native deletes alike.
pal::InheritingMutex s_publishing;

// Holds s_publishing; the thread is not suspended or ended while it does.
class Publishing {
public:
    Publishing() : guard_(s_publishing) {}

private:
    pal::QuietSignals quiet_;
    std::lock_guard<pal::InheritingMutex> guard_;
};

using Busy = pal::HandleUse::Busy;

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// The handle of a logger for application code (under s_publishing): the one it has, or a new one.
RTS_HANDLE Publish(Logger* logger, Kind kind, RTS_RESULT* pResult) {
    if (!IsLiveLogger(logger)) return Fail(pResult, ERR_FAILED);
    for (Kind k : {kCreated, kOpened}) {
        RTS_HANDLE h = s_loggers.HandleOf(logger, k);
        if (h != RTS_INVALID_HANDLE) {
            RtsSetResult(pResult, ERR_OK);
            return h;
        }
    }
    RtsSetResult(pResult, ERR_OK);
    // One handle per logger, for every application that names it: nobody's.
    return s_loggers.AddShared(logger, kind, pResult);
}

// The logger found is held until it has its handle: no delete can hand its record to another
// logger in between.
RTS_HANDLE Create(const LogOptions& options, RTS_RESULT* pResult) {
    Publishing guard;
    RTS_RESULT found = ERR_FAILED;
    LoggerHold existing(HoldNamed(options.Name, &found));
    if (existing) return Publish(existing.get(), kOpened, pResult);
    RTS_RESULT created = ERR_FAILED;
    RTS_HANDLE h = LogCreate(&options, &created);
    if (created != ERR_OK) return Fail(pResult, created);
    LoggerHold logger(h);
    if (!logger) return Fail(pResult, ERR_FAILED);
    return Publish(logger.get(), kCreated, pResult);
}

RTS_HANDLE Open(const char* pszName, RTS_RESULT* pResult) {
    Publishing guard;
    RTS_RESULT found = ERR_FAILED;
    LoggerHold logger(HoldNamed(pszName, &found));
    if (!logger) return Fail(pResult, found);
    return Publish(logger.get(), kOpened, pResult);
}

// Writes through the logger of a handle (0: the default logger), held while it writes.
template <typename Write>
RTS_RESULT WriteThrough(const char* pszFunction, RTS_HANDLE hLog, Write write) {
    if (hLog == nullptr) return write(STD_LOGGER);
    pal::HandleUse use(s_loggers, pszFunction, hLog, pal::HandleTable::kAnyKind);
    if (!use) return use.refusal();
    return write(use.native());
}

// Deletes of the runtime's loggers: refused, one line for as long as the same handle comes.
pal::RefusalLog s_kept(CMPID_CmpLog, LogAdd);
constexpr const char* kDeletable = "logger that application code created";

RTS_RESULT Delete(RTS_HANDLE hLog) {
    if (hLog == nullptr) return s_kept.Refuse(ERR_PARAMETER, "logdelete", hLog, kDeletable);
    pal::HandleUse use(s_loggers, "logdelete", hLog, pal::HandleTable::kAnyKind);
    if (!use) return use.refusal();
    if (use.kind() != kCreated) return s_kept.Refuse(ERR_PARAMETER, "logdelete", hLog, kDeletable);
    if (!ClaimForDelete(use.get<Logger>())) return ERR_PARAMETER;
    return use.Close(Busy::Defer, ERR_FAILED, FinishLogger);
}

}  // namespace

bool EndIecHandle(Logger* logger, RTS_RESULT* pResult) {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    {
        Publishing guard;
        for (Kind k : {kCreated, kOpened}) {
            if (h == RTS_INVALID_HANDLE) h = s_loggers.HandleOf(logger, k);
        }
    }
    if (h == RTS_INVALID_HANDLE) return false;
    // The claim keeps every other delete away: nothing else ends this handle meanwhile.
    pal::HandleUse use(s_loggers, "LogDelete", h, pal::HandleTable::kAnyKind);
    if (!use) return false;
    *pResult = use.Close(Busy::Defer, ERR_FAILED, FinishLogger);
    return true;
}

}  // namespace cmplog

using namespace cmplog;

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
    p->LogCreate = Create(options, p->pResult);
}

void logopen(logopen_struct* p) {
    if (p == nullptr) return;
    if (p->pszName == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        p->LogOpen = RTS_INVALID_HANDLE;
        return;
    }
    p->LogOpen = Open(p->pszName, p->pResult);
}

void logclose(logclose_struct* p) {
    if (p == nullptr) return;
    // Loggers are not counted: a close only checks the handle.
    p->LogClose = WriteThrough("logclose", p->hLog, [](RTS_HANDLE) { return ERR_OK; });
}

void logdelete(logdelete_struct* p) {
    if (p != nullptr) p->LogDelete = Delete(p->hLog);
}

void logadd(logadd_struct* p) {
    if (p == nullptr) return;
    // The text field need not be terminated; it is passed as text, never as a format.
    char text[LOGADD_TEXT_SIZE + 1];
    memcpy(text, p->Info, LOGADD_TEXT_SIZE);
    text[LOGADD_TEXT_SIZE] = '\0';
    p->LogAdd = WriteThrough("logadd", p->hLog, [&](RTS_HANDLE hLogger) {
        return LogAdd(hLogger, LOG_CMPID_IEC, static_cast<RTS_I32>(p->ClassId), p->ErrorId,
                      static_cast<RTS_I32>(p->InfoId), "%s", text);
    });
}

void logadd2(logadd2_struct* p) {
    if (p == nullptr) return;
    if (p->pszInfo == nullptr) {
        p->LogAdd2 = ERR_PARAMETER;
        return;
    }
    p->LogAdd2 = WriteThrough("logadd2", p->hLog, [&](RTS_HANDLE hLogger) {
        return LogAdd(hLogger, p->CmpId, static_cast<RTS_I32>(p->ClassId), p->ErrorId,
                      static_cast<RTS_I32>(p->InfoId), "%s", p->pszInfo);
    });
}

}  // extern "C"
