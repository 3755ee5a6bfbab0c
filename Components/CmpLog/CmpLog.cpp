// The component CmpLog: its entry and hooks, the loggers at start-up and at the end, the
// configured loggers, the logger object (class 21) and the access object "Device.Logger".
#include "CmpLogInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpSettingsItf.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"  // the group's number; the service server's functions are bound by name
#include "SysMemItf.h"

#include <cstring>

namespace cmplog {
namespace {

// Filled by CmpLog__Entry; Resolve and ImportFunctions take the manager's lookup function from its
// record, so they need the entry to have run.
cmpframe::CmLink s_cm;
// Carries the outcome of unregistering the log service from CH_EXIT_COMM to EndLoggers, which
// decides by it whether the loggers may be freed, and on to the next StartLoggers.
srvexit::HandlerExit s_handlerExit{CMPID_CmpLog, SRVGROUP_LOG};
// The loggers an exit kept for a request that still read them (their backends gone): their
// records and rings go at the next start.
MemPoolHandle s_hKeptPool = RTS_INVALID_HANDLE;

// The logger pool: static memory for the default logger, one heap record per further logger.
alignas(16) unsigned char s_poolMemory[MEMPOOL_STATIC_SIZE(1, sizeof(Logger))];

constexpr RTS_UI32 RIGHT_VIEW = 0x1;

// The user manager's functions, found by name: the access object needs them only where a user
// manager is part of the runtime.
typedef RTS_HANDLE (*PF_USERMGR_OBJECT_ADD)(const char* pszObject, RTS_RESULT* pResult);
typedef RTS_HANDLE (*PF_USERMGR_OBJECT_OPEN)(const char* pszObject, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_USERMGR_OBJECT_REMOVE)(RTS_HANDLE hObject);
typedef RTS_RESULT (*PF_USERMGR_OBJECT_SET_USED_RIGHTS)(RTS_HANDLE hObject, RTS_UI32 ulRights);
// A null pointer means that the function was not found, so each use loads the pointer once into a
// local and tests that copy.
struct UserManager {
    std::atomic<PF_USERMGR_OBJECT_ADD> add{nullptr};
    std::atomic<PF_USERMGR_OBJECT_OPEN> open{nullptr};
    std::atomic<PF_USERMGR_OBJECT_REMOVE> remove{nullptr};
    std::atomic<PF_USERMGR_OBJECT_SET_USED_RIGHTS> setUsedRights{nullptr};
} s_userMgr;

// Looks a function up as an optional import. A missing lookup function and an unknown name both
// give null, which callers treat as a feature that is not there.
template <typename Fn>
Fn Resolve(const char* pszName) {
    RTS_VOID_FCTPTR pf = nullptr;
    PF_CM_GET_API2 getApi = s_cm.record.CMGetAPI2;
    if (getApi == nullptr || getApi(pszName, &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) return nullptr;
    return reinterpret_cast<Fn>(pf);
}

// --- configured loggers -------------------------------------------------------------------

RTS_RESULT ReadInt(const char* key, RTS_UI32* pValue) {
    // The incoming *pValue serves as the default, so callers preset it with the value in force.
    // The trip through a signed integer keeps all 32 bits, so a filter mask with its top bit set
    // survives. The result is what ApplySettings uses to find the end of the backend list.
    RTS_I32 value = 0;
    RTS_RESULT result = SettgGetIntValue(CMPLOG_SETTINGS_SECTION, key, &value, static_cast<RTS_I32>(*pValue), 0);
    *pValue = static_cast<RTS_UI32>(value);
    return result;
}

// Index 2 with the name Filter gives the key Logger.2.Filter.
void LoggerKey(char* key, RTS_SIZE size, RTS_I32 index, const char* name) {
    CMUtlsnprintf(key, size, "%s.%d.%s", "Logger", index, name);
}

// The first index k whose Logger.<k>.Name is this name; -1 when none.
RTS_I32 ConfigIndexOf(const char* loggerName) {
    // The search ends at the first index without a name, so configured indexes must run from 0
    // without gaps: with 0, 1 and 3 present, 3 is never reached. When two indexes carry the same
    // name, the lower one wins.
    for (RTS_I32 k = 0;; ++k) {
        char key[64], name[LOG_NAME_SIZE];
        LoggerKey(key, sizeof(key), k, "Name");
        // Set anew in each round, because the call receives the length by pointer.
        RTS_I32 len = sizeof(name);
        if (SettgGetStringValue(CMPLOG_SETTINGS_SECTION, key, name, &len, "", 0) != ERR_OK) return -1;
        if (strcmp(name, loggerName) == 0) return k;
    }
}

// A ring grown through settings keeps the entries in their order: the oldest goes to slot 0.
// Backend read positions and the user notification follow their entries.
bool GrowRing(Logger* logger, RTS_UI32 newSize) {
    // The product is formed in 64 bits because a large entry count from the settings could wrap in
    // 32; sizes the 32-bit allocation parameter cannot hold are refused.
    const RTS_UI64 bytes = static_cast<RTS_UI64>(newSize) * sizeof(LogEntry);
    if (bytes > 0xFFFFFFFFu) return false;
    // Allocating before the lock keeps the locked part short, and a failure here leaves the logger
    // exactly as it was.
    auto* ring = static_cast<LogEntry*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(bytes), nullptr));
    if (ring == nullptr) return false;
    memset(ring, 0, static_cast<size_t>(bytes));
    // Held to the end of the function, so the ring pointer, its size, the indexes and the read
    // positions change together.
    LogLock lock;
    LoggerRecord& rec = logger->rec;
    LogEntry* old = rec.pRing;
    const RTS_UI32 oldSize = logger->RingSize;
    RTS_UI32 count = 0;
    const RTS_UI32 oldest = rec.OldestIndex >= 0 ? static_cast<RTS_UI32>(rec.OldestIndex) : 0;
    // Gives an old slot its distance from the oldest entry. With 8 slots and the oldest in 5, slot
    // 5 moves to 0, slot 7 to 2 and slot 1 to (1 + 8 - 5) % 8 = 4. Adding oldSize first keeps the
    // unsigned subtraction from wrapping.
    auto moved = [&](RTS_I32 slot) { return static_cast<RTS_I32>((static_cast<RTS_UI32>(slot) + oldSize - oldest) % oldSize); };
    if (old != nullptr && oldSize != 0 && rec.OldestIndex >= 0) {
        const RTS_UI32 next = static_cast<RTS_UI32>(rec.NextIndex) % oldSize;
        // With 8 slots, oldest 5 and next 2 there are 2 + 8 - 5 = 5 entries. When next equals
        // oldest the ring is full, and the second branch gives oldSize. The new ring must have
        // room for this count, which holds because ApplySettings calls only for a larger size.
        count = next > oldest ? next - oldest : next + oldSize - oldest;
        for (RTS_UI32 i = 0; i < count; ++i) ring[i] = old[(oldest + i) % oldSize];
        LogEntry* notify = S().pUserNotify.load();
        // The notification is a raw pointer into some logger's ring. The range test limits the
        // change to entries of this ring, which would otherwise dangle once the old memory is
        // freed.
        if (notify >= old && notify < old + oldSize) S().pUserNotify.store(&ring[moved(static_cast<RTS_I32>(notify - old))]);
        for (LogBackendSlot& slot : rec.Backends) {
            // Negative positions refer to no slot and stay as they are.
            if (slot.ReadIndex >= 0 && static_cast<RTS_UI32>(slot.ReadIndex) < oldSize) slot.ReadIndex = moved(slot.ReadIndex);
        }
    }
    rec.pRing = ring;
    logger->RingSize = newSize;
    // An empty ring is marked by -1. Five entries moved into 16 slots give oldest 0 and next 5, so
    // the next entry lands behind the newest one.
    rec.OldestIndex = count > 0 ? 0 : -1;
    rec.NextIndex = static_cast<RTS_I32>(count % newSize);
    // The start-up ring is left alone here; EndLoggers clears it through StartupRingClear. An
    // ordinary ring is freed only now that nothing in the record refers to it.
    if (old != nullptr && old != StartupRing()) SysMemFreeData(kCmpName, old);
    return true;
}

// Writes the options into the logger they belong to, one entry per line. In the type and dump
// groups the first matching bit wins, so several set bits still give a single line.
void DumpOptions(Logger* logger) {
    const LogOptions& o = logger->rec.Options;
    WriteText(logger, LOG_INFO, ERR_OK, "<logoptions>");
    WriteText(logger, LOG_INFO, ERR_OK, "<bEnable>%d</bEnable>", static_cast<int>(o.bEnable));
    if (o.Type & LT_NORMAL) WriteText(logger, LOG_INFO, ERR_OK, "<type>normal</type>");
    else if (o.Type & LT_HIGHSPEED) WriteText(logger, LOG_INFO, ERR_OK, "<type>highspeed</type>");
    else if (o.Type & LT_SAFE) WriteText(logger, LOG_INFO, ERR_OK, "<type>safe</type>");
    switch (TimestampKind(o.Type)) {
        case LT_TIMESTAMP_RTC: WriteText(logger, LOG_INFO, ERR_OK, "<timestamp>rtc</timestamp>"); break;
        case LT_TIMESTAMP_RTC_HIGHRES: WriteText(logger, LOG_INFO, ERR_OK, "<timestamp>rtc high resolution</timestamp>"); break;
        case LT_TIMESTAMP_MS: WriteText(logger, LOG_INFO, ERR_OK, "<timestamp>milliseconds</timestamp>"); break;
        case LT_TIMESTAMP_US: WriteText(logger, LOG_INFO, ERR_OK, "<timestamp>microseconds</timestamp>"); break;
        case LT_TIMESTAMP_NS: WriteText(logger, LOG_INFO, ERR_OK, "<timestamp>nanoseconds</timestamp>"); break;
        default: break;
    }
    // The option bit forbids disabling, so the value is inverted: bit set gives 0.
    WriteText(logger, LOG_INFO, ERR_OK, "<disableable>%d</disableable>", (o.Type & LT_NO_DISABLE) ? 0 : 1);
    if (o.Type & LT_DUMP_ALWAYS) WriteText(logger, LOG_INFO, ERR_OK, "<dump>always</dump>");
    else if (o.Type & LT_DUMP_ON_CLOSE) WriteText(logger, LOG_INFO, ERR_OK, "<dump>on close</dump>");
    else if (o.Type & LT_DUMP_ON_REQUEST) WriteText(logger, LOG_INFO, ERR_OK, "<dump>on request</dump>");
    WriteText(logger, LOG_INFO, ERR_OK, "<Filter>0x%08x<Filter>", o.Filter);
    WriteText(logger, LOG_INFO, ERR_OK, "<MaxEntries>%d</MaxEntries>", static_cast<int>(o.MaxEntries));
    WriteText(logger, LOG_INFO, ERR_OK, "<MaxFiles>%d</MaxFiles>", static_cast<int>(o.MaxFiles));
    WriteText(logger, LOG_INFO, ERR_OK, "<MaxFileSize>%d</MaxFileSize>", static_cast<int>(o.MaxFileSize));
    WriteText(logger, LOG_INFO, ERR_OK, "</logoptions>");
}

// Overlays the options with those configured under the logger's name. Keys that are absent leave
// the current value, backends are registered in any case, and the ring and the dump of options are
// touched only when a value really changed.
void ApplySettings(Logger* logger) {
    LogOptions& o = logger->rec.Options;
    const RTS_I32 k = ConfigIndexOf(o.Name);
    if (k < 0) return;
    char key[96];
    // The order must match names below and the index used for each option further down.
    RTS_UI32 values[6] = {o.bEnable, o.Filter, o.Type, o.MaxEntries, o.MaxFileSize, o.MaxFiles};
    const char* names[6] = {"Enable", "Filter", "Type", "MaxEntries", "MaxFileSize", "MaxFiles"};
    for (int i = 0; i < 6; ++i) {
        LoggerKey(key, sizeof(key), k, names[i]);
        ReadInt(key, &values[i]);
    }
    // Compared before the assignments, as afterwards both sides would be equal.
    const bool changed = values[0] != o.bEnable || values[1] != o.Filter || values[2] != o.Type ||
                         values[3] != o.MaxEntries || values[4] != o.MaxFileSize || values[5] != o.MaxFiles;
    const RTS_UI32 oldMaxEntries = o.MaxEntries;
    o.bEnable = values[0];
    o.Filter = values[1];
    o.Type = values[2];
    o.MaxEntries = values[3];
    o.MaxFileSize = values[4];
    o.MaxFiles = values[5];
    for (RTS_I32 m = 0;; ++m) {
        // For logger 0 and the second backend this is Logger.0.Backend.1.ClassId. The first
        // missing index ends the list, so these must be without gaps too.
        CMUtlsnprintf(key, sizeof(key), "%s.%d.%s.%d.%s", "Logger", k, "Backend", m, "ClassId");
        RTS_UI32 classId = 0;
        if (ReadInt(key, &classId) != ERR_OK) break;
        LogRegisterBackend(HandleOf(logger), classId);
    }
    if (!changed) return;
    // The ring only ever grows here; a smaller MaxEntries changes the option but keeps the memory.
    // If growing fails, MaxEntries goes back so that it does not promise more entries than the
    // ring has.
    if (o.MaxEntries > logger->RingSize && !GrowRing(logger, o.MaxEntries)) {
        o.MaxEntries = oldMaxEntries;
        WriteText(logger, LOG_ERROR, ERR_OK, "Could not allocate new log buffer, the old settings are used!");
    }
    DumpOptions(logger);
}

// Starts from the same defaults as the default logger except for the filter; ApplySettings then
// overlays the configured values. The result code is not passed on, so the caller judges by
// whether the returned handle can be held.
RTS_HANDLE CreateConfiguredLogger(const char* name) {
    LogOptions options{};
    CMUtlSafeStrCpy(options.Name, sizeof(options.Name), name);
    options.bEnable = 1;
    options.Type = LOG_STD_TYPE;
    options.Filter = LOG_CONFIGURED_FILTER;
    options.MaxEntries = LOG_STD_MAX_ENTRIES;
    options.MaxFileSize = LOG_STD_MAX_FILE_SIZE;
    options.MaxFiles = LOG_STD_MAX_FILES;
    return LogCreate(&options, nullptr);
}

// --- the logger object ------------------------------------------------------------------------

RTS_I32 ObjectAddRef(ObjectBase* pObject);
RTS_I32 ObjectRelease(ObjectBase* pObject);
void* ObjectQueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult);

// One static object serves all users. The count is kept for the interface's sake, and reaching
// zero frees nothing.
ObjectBase s_object{0, 0, RTS_INVALID_HANDLE, ObjectAddRef, ObjectRelease, ObjectQueryInterface, 0};
// Filled by position, so the null entries keep the functions after them in their places and must
// not be dropped.
const ICmpLog s_itf{&s_object, LogCreate,      LogOpen,       nullptr, LogDelete, LogGetOptions,    LogEnable,
                    LogDisable, LogSetFilter,  LogGetFilter,  nullptr, LogAdd,    {nullptr, nullptr, nullptr, nullptr, nullptr},
                    LogDumpAll, LogDumpEntries};

RTS_I32 ObjectAddRef(ObjectBase* pObject) {
    if (pObject == nullptr) return 0;
    return __atomic_add_fetch(&pObject->RefCount, 1, __ATOMIC_ACQ_REL);
}

RTS_I32 ObjectRelease(ObjectBase* pObject) {
    if (pObject == nullptr) return 0;
    return __atomic_sub_fetch(&pObject->RefCount, 1, __ATOMIC_ACQ_REL);
}

// Answers for this one object and one interface only. Success adds a reference that the caller
// gives back with ObjectRelease.
void* ObjectQueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult) {
    if (pObject != &s_object || itfId != ITFID_ICmpLog) {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return nullptr;
    }
    ObjectAddRef(pObject);
    RtsSetResult(pResult, ERR_OK);
    return const_cast<ICmpLog*>(&s_itf);
}

// Hands out the shared static object with one more reference instead of allocating, which is why
// DeleteInstance has nothing to free.
ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId != CLASSID_CCmpLog) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    ObjectAddRef(&s_object);
    RtsSetResult(pResult, ERR_OK);
    return &s_object;
}

RTS_RESULT DeleteInstance(ObjectBase* /*pObject*/) { return ERR_OK; }

// --- frame ------------------------------------------------------------------------------------

RTS_RESULT ExitHook3() {
    // The handle is swapped out before the lock is deleted, so code that loads it afterwards finds
    // it invalid instead of a deleted lock. A second call would find nothing to delete.
    RTS_HANDLE lock = S().hLock.exchange(RTS_INVALID_HANDLE);
    if (lock != RTS_INVALID_HANDLE) CMLockDelete(lock);
    // From now on every entry of the default logger reaches its backends at once.
    if (LoggerHold logger(STD_LOGGER); logger) {
        RTS_UI32& type = logger->rec.Options.Type;
        // Asynchronous entries otherwise wait for the dump in CH_COMM_CYCLE, and the other two
        // cleared modes wait for a close or a request.
        type = (type & ~(LT_DUMP_ASYNC | LT_DUMP_ON_CLOSE | LT_DUMP_ON_REQUEST)) | LT_DUMP_ALWAYS;
    }
    return RemoveAccessObject();
}

// Maps the runtime's phases to the logger's life. The loggers exist from CH_PREINIT2, their
// backends open at CH_INIT2, and the service starts at CH_INIT_COMM. On the way down the service
// goes first, then lock and access object, then the event, and the loggers last, so that the other
// steps can still log.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
    switch (ulHook) {
        case CH_PREINIT:
            // Set again at each start, because the state is static and may still hold true from an
            // earlier runtime of this process.
            S().backendsMayBeOpened.store(false);
            return ERR_OK;
        case CH_PREINIT2:
            return StartLoggers();
        case CH_INIT:
            LogOpen(LOG_STD_LOGGER_NAME, nullptr);
            ReadRepeatSettings();
            return ERR_OK;
        case CH_INIT2: {
            OpenBackendsOfAllLoggers();
            RTS_HANDLE event = EventCreate(EVT_LogAdd, CMPID_CmpLog, nullptr);
            S().hEntryEvent.store(event);
            RTS_HANDLE lock = CMLockCreate(nullptr);
            // A failed creation gives null, which is turned into the invalid handle because
            // ExitHook3 tests for that value alone.
            S().hLock.store(lock != nullptr ? lock : RTS_INVALID_HANDLE);
            // Raised last, once the backends of the existing loggers were opened and the event and
            // lock are in place.
            S().backendsMayBeOpened.store(true);
            return ERR_OK;
        }
        case CH_INIT3:
            return AddAccessObject();
        case CH_INIT_COMM:
            return RegisterLogService();
        case CH_COMM_CYCLE:
            // Summaries come before the dump so that they can leave in the same cycle.
            WriteDueRepeatSummaries();
            LogDumpAll(LT_DUMP_ASYNC);
            return ERR_OK;
        case CH_INSTANCE_REGISTERED:
            OnInstanceRegistered(static_cast<RTS_UI32>(ulParam1), reinterpret_cast<ObjectBase*>(ulParam2));
            return ERR_OK;
        case CH_INSTANCE_UNREGISTERED:
            OnInstanceUnregistered(static_cast<RTS_UI32>(ulParam1), reinterpret_cast<ObjectBase*>(ulParam2));
            return ERR_OK;
        case CH_EXIT_COMM: {
            const RTS_RESULT result = UnregisterLogService();
            // A request still running in the handler keeps the loggers it reads (see EndLoggers).
            s_handlerExit.Note(result);
            // A time-out is not reported as a failed exit: it was noted above, and EndLoggers
            // deals with it by keeping the loggers.
            return result == ERR_TIMEOUT ? ERR_OK : result;
        }
        case CH_EXIT3:
            // Open summaries are written while the lock still exists, since ExitHook3 deletes it.
            WriteOpenRepeatSummaries();
            return ExitHook3();
        case CH_EXIT2: {
            RTS_HANDLE event = S().hEntryEvent.exchange(RTS_INVALID_HANDLE);
            if (event != RTS_INVALID_HANDLE) EventDelete(event);
            return ERR_OK;
        }
        case CH_POSTEXIT:
            EndLoggers();
            ForgetRepeatingCauses();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// Reports success even when names are not found; the user manager is optional, and its pointers
// are tested where they are used.
RTS_RESULT ImportFunctions() {
    ResolveUserManager();
    BindServiceLayer(s_cm.record.CMGetAPI2);
    return ERR_OK;
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(logcreate, 0, CMPLOG_IEC_VERSION), RTS_EXPORT_ROW(logopen, 0, CMPLOG_IEC_VERSION),
    RTS_EXPORT_ROW(logclose, 0, CMPLOG_IEC_VERSION),  RTS_EXPORT_ROW(logdelete, 0, CMPLOG_IEC_VERSION),
    RTS_EXPORT_ROW(logadd, 0, CMPLOG_IEC_VERSION),    RTS_EXPORT_ROW(logadd2, 0, CMPLOG_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(LogCreate, 0, 0),
    RTS_EXPORT_ROW(LogOpen, 0, 0),
    RTS_EXPORT_ROW(LogClose, 0, 0),
    RTS_EXPORT_ROW(LogDelete, 0, 0),
    RTS_EXPORT_ROW(LogGetFirstLogger, 0, 0),
    RTS_EXPORT_ROW(LogGetNextLogger, 0, 0),
    RTS_EXPORT_ROW(LogGetName, 0, 0),
    RTS_EXPORT_ROW(LogGetOptions, 0, 0),
    RTS_EXPORT_ROW(LogEnable, 0, 0),
    RTS_EXPORT_ROW(LogDisable, 0, 0),
    RTS_EXPORT_ROW(LogSetFilter, 0, 0),
    RTS_EXPORT_ROW(LogGetFilter, 0, 0),
    RTS_EXPORT_ROW(LogGetFilter2, 0, 0),
    RTS_EXPORT_ROW(LogConvertTimestamp, 0, 0),
    RTS_EXPORT_ROW(LogAdd, 0, 0),
    RTS_EXPORT_ROW(LogAddArg, 0, 0),
    RTS_EXPORT_ROW(LogAdd2, 0, 0),
    RTS_EXPORT_ROW(LogAdd2Arg, 0, 0),
    RTS_EXPORT_ROW(LogAdd3, 0, 0),
    RTS_EXPORT_ROW(LogAdd3Arg, 0, 0),
    RTS_EXPORT_ROW(LogGetUserNotify, 0, 0),
    RTS_EXPORT_ROW(LogAddRepeating, 0, 0),
    RTS_EXPORT_ROW(LogAddRepeatingArg, 0, 0),
    RTS_EXPORT_ROW(LogGetFirstEntry, 0, 0),
    RTS_EXPORT_ROW(LogGetNextEntry, 0, 0),
    RTS_EXPORT_ROW(LogGetEntryByIndex, 0, 0),
    RTS_EXPORT_ROW(LogGetEntryByQueueIndex, 0, 0),
    RTS_EXPORT_ROW(LogGetEntry, 0, 0),
    RTS_EXPORT_ROW(LogRegisterBackend, 0, 0),
    RTS_EXPORT_ROW(LogUnregisterBackend, 0, 0),
    RTS_EXPORT_ROW(LogRegisterInterface, 0, 0),
    RTS_EXPORT_ROW(LogUnregisterInterface, 0, 0),
    RTS_EXPORT_ROW(LogDumpEntries, 0, 0),
    RTS_EXPORT_ROW(LogDumpAll, 0, 0),
    RTS_EXPORT_END,
};
// The counts are the rows plus the end marker. Adding or removing an export means changing the
// number here as well, which catches a row lost by accident.
static_assert(sizeof(s_iecTable) / sizeof(s_iecTable[0]) == 6 + 1);
static_assert(sizeof(s_nativeTable) / sizeof(s_nativeTable[0]) == 34 + 1);

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpLog; }

}  // namespace

// Being local to the function, the state is built on first use, so it is ready even for a caller
// that runs during static initialisation.
State& S() {
    static State state;
    return state;
}

// Works on the pool in S().hPool. It asks for the first logger again after each deletion rather
// than stepping on from a deleted one, and stops when a deletion fails, as the same logger would
// otherwise come back forever.
void DeleteAllLoggers() {
    RTS_RESULT result = ERR_FAILED;
    for (RTS_HANDLE h = LogGetFirstLogger(&result); result == ERR_OK; h = LogGetFirstLogger(&result)) {
        if (LogDelete(h) != ERR_OK) break;
    }
}

// The loggers stay for a request that still reads them, but nothing reaches them any more: no
// entry is added, and their backends go with the components that provide them.
void DetachLoggers() {
    ForEachLogger([](Logger* logger) {
        logger->rec.Options.bEnable = 0;
        for (LogBackendSlot& slot : logger->rec.Backends) {
            // Slots with class 0 hold no backend and are skipped.
            if (slot.ClassId != 0) UnregisterBackend(logger, slot.ClassId);
        }
        return true;
    });
}

RTS_RESULT StartLoggers() {
    // Kept at the exit of an earlier runtime of this process: nothing of that runtime runs any more.
    if (s_handlerExit.TakeKept() && s_hKeptPool != RTS_INVALID_HANDLE) {
        // The kept pool is made current for a moment because DeleteAllLoggers finds its loggers
        // through S().hPool. The records go before the pool that holds them.
        S().hPool.store(s_hKeptPool);
        DeleteAllLoggers();
        S().hPool.store(RTS_INVALID_HANDLE);
        MemPoolDelete(s_hKeptPool, kCmpName);
        s_hKeptPool = RTS_INVALID_HANDLE;
    }
    if (S().hPool.load() == RTS_INVALID_HANDLE) {
        RTS_RESULT result = ERR_FAILED;
        // The static memory has room for one Logger, which the default logger created below takes.
        MemPoolHandle pool = MemPoolCreateStatic(sizeof(Logger), sizeof(s_poolMemory), s_poolMemory, &result);
        if (result != ERR_OK) return result;
        S().hPool.store(pool);
    }
    LogOptions options{};
    CMUtlSafeStrCpy(options.Name, sizeof(options.Name), LOG_STD_LOGGER_NAME);
    options.bEnable = 1;
    options.Type = LOG_STD_TYPE;
    options.Filter = LOG_STD_FILTER;
    options.MaxEntries = LOG_STD_MAX_ENTRIES;
    options.MaxFileSize = LOG_STD_MAX_FILE_SIZE;
    options.MaxFiles = LOG_STD_MAX_FILES;
    RTS_RESULT result = ERR_FAILED;
    LogCreate(&options, &result);
    if (result != ERR_OK) return result;
    // Runs after the default logger exists, since Logger.0 may rename it and its settings are
    // applied to it.
    ReadConfiguredLoggers();
    bool withoutBackend = false;
    {
        LoggerHold standard(STD_LOGGER);
        // Read under a hold that ends with this block, before the registration below takes up the
        // logger again. Configured backends are registered by now, so the system output is added
        // only where the settings named none.
        withoutBackend = standard && standard->rec.BackendCount == 0;
    }
    if (withoutBackend) LogRegisterBackend(STD_LOGGER, CLASSID_SysOutBackend);
    return ERR_OK;
}

void ReadConfiguredLoggers() {
    // Walks Logger.0, Logger.1 and so on until a name is missing. With the names Main and Audit,
    // the default logger is renamed to Main and then found under that name, while Audit is created
    // unless it already exists.
    for (RTS_I32 n = 0;; ++n) {
        char key[64], name[LOG_NAME_SIZE];
        LoggerKey(key, sizeof(key), n, "Name");
        RTS_I32 len = sizeof(name);
        if (SettgGetStringValue(CMPLOG_SETTINGS_SECTION, key, name, &len, "", 0) != ERR_OK) return;
        if (n == 0) {
            // Logger.0 always configures the default logger, whatever name it gives it.
            LoggerHold standard(STD_LOGGER);
            if (standard && strcmp(standard->rec.Options.Name, name) != 0) {
                CMUtlSafeStrCpy(standard->rec.Options.Name, sizeof(standard->rec.Options.Name), name);
            }
        }
        RTS_RESULT result = ERR_FAILED;
        Logger* found = HoldNamed(name, &result);
        // An existing logger is used as found and a new one is held by its handle. If creation
        // failed the hold is empty and the loop goes on with the next index.
        LoggerHold logger(found != nullptr ? found : Hold(CreateConfiguredLogger(name)));
        if (logger) ApplySettings(logger.get());
    }
}

// Writes out what is pending, then either frees the loggers or, when a service request may still
// read them, detaches them and parks their pool in s_hKeptPool for the next StartLoggers.
void EndLoggers() {
    LogDumpAll(LT_DUMP_ALWAYS | LT_DUMP_ON_CLOSE);
    MemPoolHandle pool = S().hPool.load();
    const bool keep = pool != RTS_INVALID_HANDLE && s_handlerExit.Kept();
    if (keep) {
        DetachLoggers();
    } else if (pool != RTS_INVALID_HANDLE) {
        DeleteAllLoggers();
    }
    StartupRingClear();
    S().pDefault.store(nullptr);
    // Entries written from here on go to the start-up ring again.
    S().hPool.store(RTS_INVALID_HANDLE);
    // The pool is parked or deleted only after S().hPool and pDefault were reset, so that a new
    // entry does not find its way into it.
    if (keep) {
        s_hKeptPool = pool;
    } else if (pool != RTS_INVALID_HANDLE) {
        MemPoolDelete(pool, kCmpName);
    }
}

void ResolveUserManager() {
    s_userMgr.add.store(Resolve<PF_USERMGR_OBJECT_ADD>("UserMgrObjectAdd"));
    s_userMgr.open.store(Resolve<PF_USERMGR_OBJECT_OPEN>("UserMgrObjectOpen"));
    s_userMgr.remove.store(Resolve<PF_USERMGR_OBJECT_REMOVE>("UserMgrObjectRemove"));
    s_userMgr.setUsedRights.store(Resolve<PF_USERMGR_OBJECT_SET_USED_RIGHTS>("UserMgrObjectSetUsedRights"));
}

RTS_RESULT AddAccessObject() {
    PF_USERMGR_OBJECT_ADD add = s_userMgr.add.load();
    if (add == nullptr) return ERR_OK;  // no user manager: nothing to protect the log service with
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hObject = add(LOG_ACCESS_OBJECT, &result);
    // A user manager that does not implement objects counts as success; any other failure is
    // reported as ERR_FAILED.
    if (hObject == RTS_INVALID_HANDLE) return result == ERR_NOT_IMPLEMENTED ? ERR_OK : ERR_FAILED;
    // Restricting the rights is optional. The handle is not stored, so RemoveAccessObject opens
    // the object by name again.
    if (PF_USERMGR_OBJECT_SET_USED_RIGHTS setRights = s_userMgr.setUsedRights.load()) setRights(hObject, RIGHT_VIEW);
    return ERR_OK;
}

RTS_RESULT RemoveAccessObject() {
    PF_USERMGR_OBJECT_OPEN open = s_userMgr.open.load();
    PF_USERMGR_OBJECT_REMOVE remove = s_userMgr.remove.load();
    // Both functions are needed, as the object has to be opened to get the handle that is removed.
    if (open == nullptr || remove == nullptr) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hObject = open(LOG_ACCESS_OBJECT, &result);
    if (hObject == RTS_INVALID_HANDLE) return result == ERR_NOT_IMPLEMENTED ? ERR_OK : ERR_FAILED;
    remove(hObject);
    return ERR_OK;
}

}  // namespace cmplog

// Connects the component to the manager: FillEntry receives the callbacks together with s_cm. The
// class is registered only after that succeeded and where the manager offers the function; it is
// the one class CreateInstance accepts.
extern "C" RTS_RESULT CmpLog__Entry(ComponentEntryRecord* pRecord) {
    cmpframe::EntrySpec frame{CMPID_CmpLog,           cmplog::ExportFunctions, cmplog::GetVersion,
                              cmplog::HookFunction,   cmplog::ImportFunctions, cmplog::CreateInstance,
                              cmplog::DeleteInstance};
    RTS_RESULT result = cmpframe::FillEntry(pRecord, cmplog::s_cm, frame);
    if (result == ERR_OK && pRecord->CMRegisterClass != nullptr) pRecord->CMRegisterClass(CMPID_CmpLog, CLASSID_CCmpLog);
    return result;
}
