// The logger list: creating, finding, deleting loggers, their options and the filters that
// components ask for.
#include "CmpLogInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"

#include <cstring>

namespace cmplog {
namespace {

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// Holds the logger pool's lock for a scope (a walk over the list, a change of it).
class PoolLock {
public:
    explicit PoolLock(MemPoolHandle pool) : pool_(pool) { locked_ = MemPoolLock(pool_) == ERR_OK; }
    ~PoolLock() {
        if (locked_) MemPoolUnlock(pool_);
    }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    MemPoolHandle pool_;
    bool locked_ = false;
};

Logger* FirstOf(MemPoolHandle pool) { return static_cast<Logger*>(MemPoolGetFirstBlock(pool, nullptr)); }
Logger* NextOf(MemPoolHandle pool, Logger* logger) {
    return static_cast<Logger*>(MemPoolGetNextBlock(pool, logger, nullptr));
}

// The ring a new logger gets; the start-up ring for "PlcLog", else one from the heap.
bool AttachRing(Logger* logger) {
    LoggerRecord& rec = logger->rec;
    if (strcmp(rec.Options.Name, LOG_STD_LOGGER_NAME) == 0) {
        rec.pRing = StartupRing();
        logger->RingSize = LOG_STARTUP_ENTRIES;
        StartupRingPositions(&rec.NextIndex, &rec.OldestIndex);
        // The early entries count as written: the backends get them first. (HeldEntries caps
        // its answer at Written, which is still 0 on this record.)
        logger->Written = StartupRingCount();
        // The early entries carry no time: they all get the moment "PlcLog" came to be.
        const RTS_UI64 now = TakeTimestamp(rec.Options.Type);
        for (RTS_UI32 i = 0; i < LOG_STARTUP_ENTRIES; ++i) rec.pRing[i].Timestamp = now;
        return true;
    }
    rec.NextIndex = 0;
    rec.OldestIndex = -1;
    logger->RingSize = rec.Options.MaxEntries;
    if (logger->RingSize == 0) return true;  // a logger without ring refuses entries with ERR_NO_MEMORY
    const RTS_UI64 bytes = static_cast<RTS_UI64>(logger->RingSize) * sizeof(LogEntry);
    if (bytes > 0xFFFFFFFFu) return false;
    rec.pRing = static_cast<LogEntry*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(bytes), nullptr));
    if (rec.pRing == nullptr) return false;
    memset(rec.pRing, 0, static_cast<size_t>(bytes));
    return true;
}

bool IsStartupRing(const LogEntry* ring) { return ring == StartupRing(); }

}  // namespace

LogLock::LogLock() {
    RTS_HANDLE lock = S().hLock.load();
    if (lock != RTS_INVALID_HANDLE && CMLockEnter(lock) == ERR_OK) lock_ = lock;
}

LogLock::~LogLock() {
    if (lock_ != RTS_INVALID_HANDLE) CMLockLeave(lock_);
}

namespace {

// Under the logger pool's lock: the logger is on the list and no delete has claimed it; with
// `claim`, the caller's delete claims it.
bool Unclaimed(Logger* logger, bool claim) {
    MemPoolHandle pool = S().hPool.load();
    if (pool == RTS_INVALID_HANDLE) return false;
    PoolLock guard(pool);
    if (MemPoolIsValidBlock(pool, logger) != ERR_OK) return false;
    MemPoolUnlock(pool);
    if (logger->Deleting != 0) return false;
    if (claim) logger->Deleting = 1;
    return true;
}

}  // namespace

bool ClaimForDelete(Logger* logger) { return Unclaimed(logger, true); }
bool IsLiveLogger(Logger* logger) { return Unclaimed(logger, false); }

namespace {

// Gives back what the logger owns and its record (pool lock held).
void FreeLogger(Logger* logger) {
    LoggerRecord& rec = logger->rec;
    if (rec.pRing != nullptr) {
        for (RTS_UI32 i = 0; i < logger->RingSize; ++i) {
            LogEntry* entry = &rec.pRing[i];
            S().pUserNotify.compare_exchange_strong(entry, nullptr);
        }
        if (!IsStartupRing(rec.pRing)) SysMemFreeData(kCmpName, rec.pRing);
    }
    if (rec.Options.Path != nullptr) SysMemFreeData(kCmpName, rec.Options.Path);
    MemPoolRemoveUsedBlock(logger);
    memset(logger, 0, sizeof(*logger));
    MemPoolPutBlock(logger);
}

// Under the pool's lock: a logger of the list, the one that handle 0 stands for included.
Logger* Listed(MemPoolHandle pool, RTS_HANDLE hLogger) {
    Logger* logger = hLogger == nullptr ? S().pDefault.load() : static_cast<Logger*>(hLogger);
    if (logger == nullptr || MemPoolIsValidBlock(pool, logger) != ERR_OK) return nullptr;
    MemPoolUnlock(pool);
    return logger;
}

// Under the pool's lock: the first logger from this one on that a delete has not taken out.
Logger* FirstReachable(MemPoolHandle pool, Logger* logger) {
    while (logger != nullptr && logger->Removing != 0) logger = NextOf(pool, logger);
    return logger;
}

// Under the pool's lock: the logger LogOpen finds by the name ("" and "PlcLog": the first).
Logger* FindNamed(MemPoolHandle pool, const char* pszName) {
    const bool first = pszName[0] == '\0' || strcmp(pszName, LOG_STD_LOGGER_NAME) == 0;
    for (Logger* logger = FirstOf(pool); logger != nullptr; logger = NextOf(pool, logger)) {
        // A logger on its way out is found by no one any more (a create makes a new one).
        if (logger->Deleting != 0) continue;
        if (first || strncmp(logger->rec.Options.Name, pszName, LOG_NAME_SIZE) == 0) return logger;
    }
    return nullptr;
}

Logger* Take(Logger* logger) {
    if (logger != nullptr) ++logger->Holds;
    return logger;
}

}  // namespace

RTS_RESULT RemoveLogger(Logger* logger) {
    LoggerRecord& rec = logger->rec;
    rec.Options.bEnable = 0;
    if (rec.Options.Type & LT_DUMP_ON_CLOSE) DumpEntries(logger);
    for (LogBackendSlot& slot : rec.Backends) {
        if (slot.ClassId != 0) UnregisterBackend(logger, slot.ClassId);
    }
    MemPoolHandle pool = S().hPool.load();
    PoolLock guard(pool);
    // Handle 0 must not lead to a returned record.
    Logger* self = logger;
    S().pDefault.compare_exchange_strong(self, nullptr);
    // Out of reach from here on; a use still under way keeps the record and ring until it ends.
    logger->Removing = 1;
    if (logger->Holds == 0) FreeLogger(logger);
    return ERR_OK;
}

Logger* Hold(RTS_HANDLE hLogger) {
    if (hLogger == RTS_INVALID_HANDLE) return nullptr;
    MemPoolHandle pool = S().hPool.load();
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    PoolLock guard(pool);
    // A handle from outside (IEC code, a stale copy) is used only when it is a logger of the list.
    Logger* logger = Listed(pool, hLogger);
    return logger != nullptr && logger->Removing == 0 ? Take(logger) : nullptr;
}

Logger* HoldNamed(const char* pszName, RTS_RESULT* pResult) {
    MemPoolHandle pool = S().hPool.load();
    if (pszName == nullptr || pool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, pszName == nullptr ? ERR_PARAMETER : ERR_FAILED);
        return nullptr;
    }
    PoolLock guard(pool);
    Logger* logger = Take(FindNamed(pool, pszName));
    RtsSetResult(pResult, logger != nullptr ? ERR_OK : ERR_FAILED);
    return logger;
}

Logger* HoldFirst() {
    MemPoolHandle pool = S().hPool.load();
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    PoolLock guard(pool);
    return Take(FirstReachable(pool, FirstOf(pool)));
}

Logger* HoldAfter(Logger* held) {
    MemPoolHandle pool = S().hPool.load();
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    PoolLock guard(pool);
    // A held logger stays on the list, also when a delete took it out meanwhile.
    return Take(FirstReachable(pool, NextOf(pool, held)));
}

void Release(Logger* logger) {
    PoolLock guard(S().hPool.load());
    if (--logger->Holds == 0 && logger->Removing != 0) FreeLogger(logger);
}

}  // namespace cmplog

using namespace cmplog;

// --- creation and lookup ----------------------------------------------------------------

RTS_HANDLE LogCreate(const LogOptions* pOptions, RTS_RESULT* pResult) {
    if (pOptions == nullptr) return Fail(pResult, ERR_PARAMETER);
    MemPoolHandle pool = S().hPool.load();
    if (pool == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    char name[LOG_NAME_SIZE];
    CMUtlSafeStrCpy(name, sizeof(name), pOptions->Name);

    PoolLock guard(pool);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE existing = LogOpen(name, &result);
    if (result == ERR_OK) {
        RtsSetResult(pResult, ERR_OK);
        return existing;
    }
    auto* logger = static_cast<Logger*>(MemPoolGetBlock2(pool, 1, kCmpName, nullptr));
    if (logger == nullptr) return Fail(pResult, ERR_NO_MEMORY);
    memset(logger, 0, sizeof(*logger));
    LoggerRecord& rec = logger->rec;
    rec.OldestIndex = -1;
    rec.Options = *pOptions;
    memcpy(rec.Options.Name, name, sizeof(name));
    rec.Options.Path = nullptr;
    for (LogBackendSlot& slot : rec.Backends) {
        slot.pItf = static_cast<ILogBackend*>(RTS_INVALID_HANDLE);
        slot.ReadIndex = -1;
    }
    bool ok = true;
    if (pOptions->Path != nullptr) {
        const size_t len = strlen(pOptions->Path);
        rec.Options.Path = static_cast<char*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(len + 1), nullptr));
        if (rec.Options.Path != nullptr) memcpy(rec.Options.Path, pOptions->Path, len + 1);
        else ok = false;
    }
    if (ok) ok = AttachRing(logger);
    if (!ok) {
        if (rec.Options.Path != nullptr) SysMemFreeData(kCmpName, rec.Options.Path);
        MemPoolPutBlock(logger);
        return Fail(pResult, ERR_NO_MEMORY);
    }
    rec.CreationTime = RtcSeconds();
    MemPoolAppendUsedBlock(logger);
    Logger* none = nullptr;
    S().pDefault.compare_exchange_strong(none, logger);
    RtsSetResult(pResult, ERR_OK);
    return HandleOf(logger);
}

RTS_HANDLE LogOpen(const char* pszName, RTS_RESULT* pResult) {
    if (pszName == nullptr) return Fail(pResult, ERR_PARAMETER);
    MemPoolHandle pool = S().hPool.load();
    if (pool == RTS_INVALID_HANDLE) return Fail(pResult, ERR_FAILED);
    PoolLock guard(pool);
    Logger* logger = FindNamed(pool, pszName);
    if (logger == nullptr) return Fail(pResult, ERR_FAILED);
    RtsSetResult(pResult, ERR_OK);
    return HandleOf(logger);
}

RTS_RESULT LogClose(RTS_HANDLE hLogger) { return hLogger == RTS_INVALID_HANDLE ? ERR_PARAMETER : ERR_OK; }

RTS_RESULT LogDelete(RTS_HANDLE hLogger) {
    // Held to the end: a removal that other uses do not hold up is finished by this hold.
    LoggerHold logger(hLogger);
    // Of two deletes at once, one is let through.
    if (!logger || !ClaimForDelete(logger.get())) return ERR_PARAMETER;
    // A logger that application code holds goes once no call of that code uses it any more.
    RTS_RESULT result = ERR_OK;
    if (EndIecHandle(logger.get(), &result)) return result;
    return RemoveLogger(logger.get());
}

RTS_HANDLE LogGetFirstLogger(RTS_RESULT* pResult) {
    MemPoolHandle pool = S().hPool.load();
    if (pool == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    PoolLock guard(pool);
    Logger* first = FirstReachable(pool, FirstOf(pool));
    if (first == nullptr) return Fail(pResult, ERR_PARAMETER);
    RtsSetResult(pResult, ERR_OK);
    return HandleOf(first);
}

RTS_HANDLE LogGetNextLogger(RTS_HANDLE hLogger, RTS_RESULT* pResult) {
    if (hLogger == RTS_INVALID_HANDLE) return Fail(pResult, ERR_PARAMETER);
    MemPoolHandle pool = S().hPool.load();
    if (pool == RTS_INVALID_HANDLE) return Fail(pResult, ERR_PARAMETER);
    // Found and followed under one lock: the logger cannot go in between.
    PoolLock guard(pool);
    Logger* logger = Listed(pool, hLogger);
    if (logger == nullptr) return Fail(pResult, ERR_PARAMETER);
    Logger* next = FirstReachable(pool, NextOf(pool, logger));
    if (next == nullptr) return Fail(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, ERR_OK);
    return HandleOf(next);
}

RTS_RESULT LogGetName(RTS_HANDLE hLogger, char* pszName, RTS_I32 iMaxLen) {
    LoggerHold logger(hLogger);
    if (!logger || pszName == nullptr || iMaxLen <= 0) return ERR_PARAMETER;
    return CMUtlSafeStrCpy(pszName, static_cast<RTS_SIZE>(iMaxLen), logger->rec.Options.Name);
}

// --- options ------------------------------------------------------------------------------

RTS_RESULT LogGetOptions(RTS_HANDLE hLogger, LogOptions** ppOptions) {
    // The options are handed out live: the caller keeps them no longer than its logger.
    LoggerHold logger(hLogger);
    if (!logger || ppOptions == nullptr) return ERR_PARAMETER;
    *ppOptions = &logger->rec.Options;
    return ERR_OK;
}

RTS_RESULT LogEnable(RTS_HANDLE hLogger) {
    LoggerHold logger(hLogger);
    if (!logger) return ERR_PARAMETER;
    if (logger->rec.Options.Type & LT_NO_DISABLE) return ERR_FAILED;
    logger->rec.Options.bEnable = 1;
    return ERR_OK;
}

RTS_RESULT LogDisable(RTS_HANDLE hLogger) {
    LoggerHold logger(hLogger);
    if (!logger) return ERR_PARAMETER;
    if (logger->rec.Options.Type & LT_NO_DISABLE) return ERR_FAILED;
    logger->rec.Options.bEnable = 0;
    return ERR_OK;
}

RTS_RESULT LogSetFilter(RTS_HANDLE hLogger, RTS_UI32 ulFilter) {
    LoggerHold logger(hLogger);
    if (!logger) return ERR_PARAMETER;
    logger->rec.Options.Filter = ulFilter;
    return ERR_OK;
}

RTS_UI32 LogGetFilter(RTS_HANDLE hLogger) {
    LoggerHold logger(hLogger);
    return logger ? logger->rec.Options.Filter : 0;
}

LogComponentFilter LogGetFilter2(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_RESULT* pResult) {
    constexpr RTS_UI32 kComponentFilter = 0x1002F;  // LOG_DEBUG stays off unless configured
    LogComponentFilter filter{hLogger, cmpId, 0, 0x7FFFFFFF};
    RTS_UI32 loggerFilter = 0;
    {
        LoggerHold logger(hLogger);
        if (!logger) {
            RtsSetResult(pResult, ERR_PARAMETER);
            return filter;
        }
        loggerFilter = logger->rec.Options.Filter;
    }
    filter.Filter = loggerFilter & kComponentFilter;
    char name[64];
    if (CMGetCmpName(cmpId, name, sizeof(name)) == ERR_OK) {
        char key[96];
        RTS_I32 value = 0;
        CMUtlsnprintf(key, sizeof(key), "%s.%s", name, "Filter");
        SettgGetIntValue(CMPLOG_SETTINGS_SECTION, key, &value, static_cast<RTS_I32>(filter.Filter), 0);
        filter.Filter = static_cast<RTS_UI32>(value);
        CMUtlsnprintf(key, sizeof(key), "%s.%s", name, "Mask");
        SettgGetIntValue(CMPLOG_SETTINGS_SECTION, key, &value, static_cast<RTS_I32>(filter.Mask), 0);
        filter.Mask = static_cast<RTS_UI32>(value);
        // Without a name there is no setting to point at. The hint names the section too: the
        // key is read under [CmpLog], not under the component's own section.
        if (filter.Filter < loggerFilter) {
            LogAdd(hLogger, CMPID_CmpLog, LOG_DEBUG, ERR_OK, 0,
                   "Component <%s> could log more info with additional setting [%s] %s.%s=0xFFFFFFFF!", name,
                   CMPLOG_SETTINGS_SECTION, name, "Filter");
        }
    }
    RtsSetResult(pResult, ERR_OK);
    return filter;
}
