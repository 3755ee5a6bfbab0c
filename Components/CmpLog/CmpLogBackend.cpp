// Backends of the loggers and the dump of entries to them. A backend is an object of another
// component, created through the component manager by class id, that answers ILogBackend;
// each logger has three slots for them.
#include "CmpLogInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysCpuHandlingItf.h"

#include <optional>

namespace cmplog {

namespace {

ILogBackend* const kNotOpen = static_cast<ILogBackend*>(RTS_INVALID_HANDLE);

// At most this many entries per backend and dump for loggers dumped in the comm cycle.
constexpr RTS_UI32 kEntriesPerCycle = 4;

bool IsOpen(const ILogBackend* itf) { return itf != kNotOpen && itf != nullptr && itf->pBase != nullptr; }

// The loggers a backend operation addresses, each held while fn runs: -1 every logger, 0 the
// default logger.
template <typename Fn>
RTS_RESULT ForAddressed(RTS_HANDLE hLogger, Fn&& fn) {
    if (hLogger == RTS_INVALID_HANDLE) {
        RTS_RESULT answer = ERR_OK;
        ForEachLogger([&](Logger* logger) {
            answer = fn(logger);
            return answer == ERR_OK;
        });
        return answer;
    }
    LoggerHold logger(hLogger);
    if (!logger) return ERR_PARAMETER;
    return fn(logger.get());
}

// Closes a backend and gives its object back to its component.
void CloseBackend(ILogBackend* itf) {
    ObjectBase* object = itf->pBase;
    const RTS_RESULT closed = itf->Close != nullptr ? itf->Close(object->hInstance) : ERR_OK;
    if (closed == ERR_OK) CMDeleteInstance2(object->UserWord, object);
}

ILogBackend* QueryBackend(ObjectBase* pObject) {
    if (pObject == nullptr || pObject->QueryInterface == nullptr) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    return static_cast<ILogBackend*>(pObject->QueryInterface(pObject, ITFID_ILogBackend, &result));
}

bool AnswersBackend(ObjectBase* pObject) {
    ILogBackend* itf = QueryBackend(pObject);
    if (itf == nullptr) return false;
    if (pObject->Release != nullptr) pObject->Release(pObject);
    return true;
}

// Creates and opens the backend object of one slot. The slot stays not open when that fails.
void OpenSlot(Logger* logger, RTS_UI32 index) {
    LogBackendSlot& slot = logger->rec.Backends[index];
    const RTS_UI32 classId = slot.ClassId;
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* object = CMCreateInstance(classId, &result);
    if (object == nullptr) {
        slot.pItf = kNotOpen;
        return;
    }
    object->UserWord = classId;
    ILogBackend* itf = QueryBackend(object);
    RTS_HANDLE hBackend = RTS_INVALID_HANDLE;
    if (itf != nullptr && itf->Open != nullptr && itf->AddEntry != nullptr) {
        hBackend = itf->Open(object, classId, HandleOf(logger));
        object->hInstance = hBackend;
    }
    if (hBackend == RTS_INVALID_HANDLE) {
        CMDeleteInstance2(classId, object);
        slot.pItf = kNotOpen;
        WriteText(logger, LOG_WARNING, ERR_FAILED, "Log backend of class 0x%x could not be opened", classId);
        return;
    }
    LogLock lock;
    slot.pItf = itf;
}

// Opens every registered slot that is not open yet, up to the first free slot.
void OpenBackends(Logger* logger) {
    for (RTS_UI32 i = 0; i < LOG_BACKEND_SLOTS; ++i) {
        const LogBackendSlot& slot = logger->rec.Backends[i];
        if (slot.ClassId == 0) return;
        if (!IsOpen(slot.pItf)) OpenSlot(logger, i);
    }
}

// Under the CmpLog lock: the slot a backend reads next, for those who look at the record.
void PublishReadIndex(Logger* logger, RTS_UI32 index) {
    const RTS_UI64 next = logger->BackendNext[index];
    logger->rec.Backends[index].ReadIndex =
        next >= logger->Written ? logger->rec.NextIndex : SlotOfSequence(logger, next);
}

// Hands the new entries of the ring to the backend of one slot.
void DumpSlot(Logger* logger, RTS_UI32 index) {
    LoggerRecord& rec = logger->rec;
    const RTS_UI32 type = rec.Options.Type;
    // Loggers that dump after every entry keep the CmpLog lock for the whole hand-over, so the
    // entries of several writers reach the backends in the order they were stored.
    std::optional<LogLock> whole;
    if (type & LT_DUMP_ALWAYS) whole.emplace();

    RTS_UI64 end = 0;
    {
        LogLock lock;
        LogBackendSlot& slot = rec.Backends[index];
        if (slot.ClassId == 0) return;
        const RTS_UI32 held = HeldEntries(logger);
        if (held == 0) return;
        const RTS_UI64 oldest = logger->Written - held;
        if (slot.ReadIndex < 0 || logger->BackendNext[index] < oldest) logger->BackendNext[index] = oldest;
        PublishReadIndex(logger, index);
        // What is stored from here on waits for the next dump: a busy writer cannot keep this
        // one going for ever.
        end = logger->Written;
    }

    RTS_UI32 handed = 0;
    for (;;) {
        LogEntry entry;
        ILogBackend* itf = nullptr;
        RTS_UI64 sequence = 0;
        {
            LogLock lock;
            const RTS_UI64 oldest = logger->Written - HeldEntries(logger);
            // Overtaken while handing over: go on with the oldest entry that is left.
            if (logger->BackendNext[index] < oldest) logger->BackendNext[index] = oldest;
            sequence = logger->BackendNext[index];
            if (sequence >= end || sequence >= logger->Written) break;
            // A copy: the writer may reuse the slot while the backend works on the entry.
            entry = rec.pRing[SlotOfSequence(logger, sequence)];
            if (entry.CmpId != 0) {
                itf = rec.Backends[index].pItf;
                if (!IsOpen(itf)) break;
                // An unregister while the backend works on the entry leaves its close to us.
                logger->pCalling = itf;
            }
        }
        RTS_RESULT result = ERR_OK;
        if (itf != nullptr) {
            ObjectBase* object = itf->pBase;
            result = ERR_FAILED;
            object->hInstance = itf->AddEntry(object->hInstance, HandleOf(logger), &entry, &result);
            ++handed;
        }
        ILogBackend* unregistered = nullptr;
        {
            LogLock lock;
            logger->pCalling = nullptr;
            unregistered = logger->pCloseAfterCall;
            logger->pCloseAfterCall = nullptr;
            // A backend that failed gets the same entry again at the next dump.
            if (result == ERR_OK && logger->BackendNext[index] == sequence) logger->BackendNext[index] = sequence + 1;
            PublishReadIndex(logger, index);
        }
        if (unregistered != nullptr) CloseBackend(unregistered);
        if (result != ERR_OK) break;
        if ((type & LT_DUMP_ASYNC) && handed >= kEntriesPerCycle) break;
    }
    LogLock lock;
    PublishReadIndex(logger, index);
}

RTS_UI32 ConfiguredClassId(RTS_I32 loggerIndex, RTS_I32 backendIndex, bool* pFound) {
    char key[96];
    CMUtlsnprintf(key, sizeof(key), "%s.%d.%s.%d.%s", "Logger", loggerIndex, "Backend", backendIndex, "ClassId");
    RTS_I32 value = 0;
    *pFound = SettgGetIntValue(CMPLOG_SETTINGS_SECTION, key, &value, 0, 0) == ERR_OK;
    return static_cast<RTS_UI32>(value);
}

}  // namespace

RTS_UI32 HeldEntries(const Logger* logger) {
    const LoggerRecord& rec = logger->rec;
    const RTS_UI32 size = logger->RingSize;
    if (rec.pRing == nullptr || size == 0 || rec.OldestIndex < 0) return 0;
    const RTS_UI32 oldest = static_cast<RTS_UI32>(rec.OldestIndex) % size;
    const RTS_UI32 next = rec.NextIndex >= 0 ? static_cast<RTS_UI32>(rec.NextIndex) % size : 0;
    const RTS_UI32 held = next == oldest ? size : (next + size - oldest) % size;
    // Entries the ring took over without being counted (a record changed from outside).
    return static_cast<RTS_UI64>(held) > logger->Written ? static_cast<RTS_UI32>(logger->Written) : held;
}

RTS_I32 SlotOfSequence(const Logger* logger, RTS_UI64 sequence) {
    const RTS_UI32 size = logger->RingSize;
    const RTS_UI32 back = static_cast<RTS_UI32>((logger->Written - sequence) % size);
    const RTS_UI32 next = static_cast<RTS_UI32>(logger->rec.NextIndex) % size;
    return static_cast<RTS_I32>((next + size - back) % size);
}

void OpenBackendsOfAllLoggers() {
    // A backend that cannot be opened keeps only its own slot closed; the other loggers'
    // backends are opened all the same.
    ForEachLogger([](Logger* logger) {
        OpenBackends(logger);
        return true;
    });
}

void OnInstanceRegistered(RTS_UI32 classId, ObjectBase* pObject) {
    if (classId == 0 || !AnswersBackend(pObject)) return;
    RTS_I32 n = 0;
    ForEachLogger([&](Logger* logger) {
        for (RTS_I32 m = 0;; ++m) {
            bool found = false;
            const RTS_UI32 configured = ConfiguredClassId(n, m, &found);
            if (!found) break;
            if (configured != classId) continue;
            // A configured class already holds its slot, closed since no object could be made
            // at the start: it is opened now that one can.
            if (RegisterBackend(logger, classId) == ERR_DUPLICATE && S().backendsMayBeOpened.load()) {
                OpenBackends(logger);
            }
        }
        ++n;
        return true;
    });
}

void OnInstanceUnregistered(RTS_UI32 classId, ObjectBase* pObject) {
    if (classId == 0 || !AnswersBackend(pObject)) return;
    ForEachLogger([&](Logger* logger) {
        for (RTS_UI32 i = 0; i < LOG_BACKEND_SLOTS; ++i) UnregisterBackend(logger, classId);
        return true;
    });
}

RTS_RESULT RegisterBackend(Logger* logger, RTS_UI32 classId) {
    LogLock lock;
    LoggerRecord& rec = logger->rec;
    for (const LogBackendSlot& slot : rec.Backends) {
        if (slot.ClassId == classId) return ERR_DUPLICATE;
    }
    for (RTS_UI32 i = 0; i < LOG_BACKEND_SLOTS; ++i) {
        LogBackendSlot& slot = rec.Backends[i];
        if (slot.ClassId != 0) continue;
        slot.ClassId = classId;
        slot.pItf = kNotOpen;
        slot.ReadIndex = -1;
        logger->BackendNext[i] = 0;
        ++rec.BackendCount;
        break;
    }
    return ERR_OK;
}

void UnregisterBackend(Logger* logger, RTS_UI32 classId) {
    ILogBackend* itf = nullptr;
    {
        LogLock lock;
        LoggerRecord& rec = logger->rec;
        for (LogBackendSlot& slot : rec.Backends) {
            if (slot.ClassId != classId || !IsOpen(slot.pItf)) continue;
            // Closed for the dump before the backend closes; the slot keeps its class.
            itf = slot.pItf;
            slot.pItf = kNotOpen;
            if (rec.BackendCount > 0) --rec.BackendCount;
            break;
        }
        // A dump is inside the backend: it closes it when the call has returned.
        if (itf != nullptr && itf == logger->pCalling) {
            logger->pCloseAfterCall = itf;
            itf = nullptr;
        }
    }
    if (itf != nullptr) CloseBackend(itf);
}

RTS_RESULT DumpEntries(Logger* logger) {
    LoggerRecord& rec = logger->rec;
    if (rec.pRing == nullptr || logger->RingSize == 0) return ERR_NO_MEMORY;
    // A dump of this logger running elsewhere hands these entries over too.
    const RTS_RESULT taken = SysCpuTestAndSet(&rec.DumpBusy, 0);
    if (taken != ERR_OK && taken != ERR_NOT_IMPLEMENTED) return ERR_OK;
    for (RTS_UI32 i = 0; i < LOG_BACKEND_SLOTS; ++i) DumpSlot(logger, i);
    __atomic_store_n(&rec.DumpBusy, 0u, __ATOMIC_RELEASE);
    return ERR_OK;
}

}  // namespace cmplog

using namespace cmplog;

RTS_RESULT LogRegisterBackend(RTS_HANDLE hLogger, RTS_UI32 classId) {
    // Class 0 marks a free slot: it cannot be registered.
    if (classId == 0) return ERR_PARAMETER;
    RTS_RESULT result = ForAddressed(hLogger, [classId](Logger* logger) { return RegisterBackend(logger, classId); });
    if (result != ERR_OK || !S().backendsMayBeOpened.load()) return result;
    ForAddressed(hLogger, [](Logger* logger) {
        OpenBackends(logger);
        return ERR_OK;
    });
    return ERR_OK;
}

RTS_RESULT LogUnregisterBackend(RTS_HANDLE hLogger, RTS_UI32 classId) {
    return ForAddressed(hLogger, [classId](Logger* logger) {
        UnregisterBackend(logger, classId);
        return ERR_OK;
    });
}

RTS_RESULT LogRegisterInterface(RTS_HANDLE hLogger, RTS_UI32 classId) { return LogRegisterBackend(hLogger, classId); }

RTS_RESULT LogUnregisterInterface(RTS_HANDLE hLogger, ILogBackend* pItf) {
    if (pItf == nullptr || pItf == kNotOpen || pItf->pBase == nullptr) return ERR_PARAMETER;
    return LogUnregisterBackend(hLogger, pItf->pBase->UserWord);
}

RTS_RESULT LogDumpEntries(RTS_HANDLE hLogger) {
    // No default mapping here: 0 is not the default logger.
    if (hLogger == nullptr || hLogger == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    LoggerHold logger(hLogger);
    if (!logger) return ERR_PARAMETER;
    return DumpEntries(logger.get());
}

RTS_RESULT LogDumpAll(RTS_UI32 ulTypeMask) {
    // Each logger is held while it is dumped: a delete meanwhile leaves it to the dump, and the
    // walk goes on with the logger after it.
    ForEachLogger([ulTypeMask](Logger* logger) {
        const LogOptions& options = logger->rec.Options;
        if (options.bEnable != 0 && (options.Type & ulTypeMask) != 0) DumpEntries(logger);
        return true;
    });
    return ERR_OK;
}
