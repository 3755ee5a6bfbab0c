// Writing entries: the start-up ring, the logger's class filter, component filters, storing an
// entry in the ring, user notifications and the entry event.
#include "CmpLogInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"

#include <cstdio>
#include <cstring>

namespace cmplog {
namespace {

// The start-up ring lives in static memory: it must work before anything else does.
LogEntry s_startupRing[LOG_STARTUP_ENTRIES];
std::atomic<RTS_UI32> s_startupFill{0};
std::atomic<bool> s_startupWrapped{false};

void FormatInto(char* text, RTS_SIZE size, const char* pszInfo, va_list* pArgs) {
    if (size == 0) return;
    text[0] = '\0';
    if (pszInfo == nullptr) return;
    if (pArgs == nullptr) {
        CMUtlSafeStrCpy(text, size, pszInfo);
        return;
    }
    va_list args;
    va_copy(args, *pArgs);
    CMUtlvsnprintf(text, size, pszInfo, args);
    va_end(args);
}

RTS_RESULT AddToStartupRing(RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_I32 infoId,
                            const char* pszInfo, va_list* pArgs) {
    EntryText text(pszInfo, pArgs);
    // The pieces of one text take slots in a row, whatever other writers do meanwhile.
    const RTS_UI32 pieces = text.Pieces();
    RTS_UI32 slot = s_startupFill.load(std::memory_order_relaxed);
    RTS_UI32 next = 0;
    do {
        next = (slot + pieces) % LOG_STARTUP_ENTRIES;
    } while (!s_startupFill.compare_exchange_weak(slot, next, std::memory_order_relaxed));
    if (slot + pieces >= LOG_STARTUP_ENTRIES) s_startupWrapped.store(true, std::memory_order_relaxed);
    for (RTS_UI32 i = 0; i < pieces; ++i) {
        LogEntry& entry = s_startupRing[(slot + i) % LOG_STARTUP_ENTRIES];
        entry.Timestamp = 0;
        entry.CmpId = cmpId;
        entry.ClassId = classId;
        entry.ErrorId = errorId;
        entry.InfoId = static_cast<RTS_UI32>(infoId);
        if (!text.Next(entry.InfoText, sizeof(entry.InfoText))) entry.InfoText[0] = '\0';
    }
    return ERR_OK;
}

// Forgets the notification if it is this entry.
void ForgetNotification(LogEntry* entry) {
    LogEntry* expected = entry;
    S().pUserNotify.compare_exchange_strong(expected, nullptr);
}

void PostEntryEvent(Logger* logger, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_I32 infoId,
                    const char* pszInfo, va_list* pArgs) {
    RTS_HANDLE hEvent = S().hEntryEvent.load();
    if (hEvent == RTS_INVALID_HANDLE) return;
    va_list args;
    if (pArgs != nullptr) va_copy(args, *pArgs);
    EVTPARAM_LogAdd param{HandleOf(logger), cmpId, classId, errorId, static_cast<RTS_UI32>(infoId), pszInfo,
                          pArgs != nullptr ? &args : nullptr};
    EventPost2(hEvent, EVTPARAMID_LogAdd, EVTVERSION_LogAdd, &param);
    if (pArgs != nullptr) va_end(args);
}

// Steps 2 and 4 of a write: the logger is enabled, the entry is stored, dumped when the logger
// dumps always, and announced.
RTS_RESULT WriteEntry(Logger* logger, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_I32 infoId,
                      const char* pszInfo, va_list* pArgs) {
    RTS_RESULT result = StoreEntry(logger, cmpId, classId, errorId, infoId, pszInfo, pArgs);
    if (result != ERR_OK) return result;
    if (logger->rec.Options.Type & LT_DUMP_ALWAYS) DumpEntries(logger);
    PostEntryEvent(logger, cmpId, classId, errorId, infoId, pszInfo, pArgs);
    return ERR_OK;
}

RTS_RESULT AddThroughLoggerFilter(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId,
                                  RTS_I32 infoId, const char* pszInfo, va_list* pArgs) {
    if (S().hPool.load() == RTS_INVALID_HANDLE) {
        return AddToStartupRing(cmpId, classId, errorId, infoId, pszInfo, pArgs);
    }
    // Held for the whole write: the entry event's callbacks and the backends read the record too.
    LoggerHold logger(hLogger);
    if (!logger) return ERR_PARAMETER;
    if (logger->rec.Options.bEnable == 0) return ERR_FAILED;
    if ((classId & logger->rec.Options.Filter) == 0) {
        if (classId & LOG_USER_NOTIFY) {
            LogEntry& spare = S().spare;
            S().pUserNotify.store(nullptr);
            memset(&spare, 0, sizeof(spare));
            spare.CmpId = cmpId;
            spare.ClassId = classId;
            spare.ErrorId = errorId;
            spare.InfoId = static_cast<RTS_UI32>(infoId);
            FormatInto(spare.InfoText, sizeof(spare.InfoText), pszInfo, pArgs);
            S().pUserNotify.store(&spare);
        }
        return ERR_PARAMETER;
    }
    return WriteEntry(logger.get(), cmpId, classId, errorId, infoId, pszInfo, pArgs);
}

RTS_RESULT AddThroughComponentFilter(const LogComponentFilter& filter, RTS_UI32 classId, RTS_UI32 mask,
                                     RTS_RESULT errorId, RTS_I32 infoId, const char* pszInfo, va_list* pArgs) {
    if ((classId & LOG_ALWAYS_PASSES) == 0) {
        if ((classId & filter.Filter) == 0) return ERR_OK;
        if (mask != 0 && (mask & filter.Mask) == 0) return ERR_OK;
    }
    // Before the loggers exist the entry is kept like every other, not lost.
    if (S().hPool.load() == RTS_INVALID_HANDLE) {
        return AddToStartupRing(filter.CmpId, classId, errorId, infoId, pszInfo, pArgs);
    }
    LoggerHold logger(filter.hLogger);
    if (!logger) return ERR_PARAMETER;
    if (logger->rec.Options.bEnable == 0) return ERR_FAILED;
    return WriteEntry(logger.get(), filter.CmpId, classId, errorId, infoId, pszInfo, pArgs);
}

}  // namespace

LogEntry* StartupRing() { return s_startupRing; }

void StartupRingPositions(RTS_I32* pNext, RTS_I32* pOldest) {
    const RTS_UI32 fill = s_startupFill.load();
    *pNext = static_cast<RTS_I32>(fill);
    // After a wrap the ring is full: the oldest of the last 500 entries stands at the fill count.
    if (s_startupWrapped.load()) *pOldest = static_cast<RTS_I32>(fill);
    else *pOldest = fill > 0 ? 0 : -1;
}

RTS_UI32 StartupRingCount() { return s_startupWrapped.load() ? LOG_STARTUP_ENTRIES : s_startupFill.load(); }

void StartupRingClear() {
    s_startupFill.store(0);
    s_startupWrapped.store(false);
    for (LogEntry& entry : s_startupRing) ForgetNotification(&entry);
}

RTS_RESULT StoreEntry(Logger* logger, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_I32 infoId,
                      const char* pszInfo, va_list* pArgs) {
    // Formatted before the lock is taken: other writers wait for the store, not for the format.
    EntryText text(pszInfo, pArgs);
    LogLock lock;
    LoggerRecord& rec = logger->rec;
    if (rec.pRing == nullptr || logger->RingSize == 0) return ERR_NO_MEMORY;
    const RTS_UI32 size = logger->RingSize;
    LogEntry* pFirst = nullptr;
    LogEntry* pEntry = nullptr;
    RTS_UI32 stored = 0;
    // The pieces of a long text go into slots in a row under the one lock, so that no other entry
    // comes between them.
    while (text.More()) {
        // A next index outside the ring (a record changed from outside) starts over at 0.
        RTS_I32 slot = rec.NextIndex >= 0 && static_cast<RTS_UI32>(rec.NextIndex) < size ? rec.NextIndex : 0;
        rec.NextIndex = static_cast<RTS_I32>((static_cast<RTS_UI32>(slot) + 1) % size);
        ++logger->Written;
        LogEntry& entry = rec.pRing[slot];
        ForgetNotification(&entry);
        memset(&entry, 0, sizeof(entry));
        if (rec.OldestIndex < 0) rec.OldestIndex = slot;
        else if (slot == rec.OldestIndex) rec.OldestIndex = static_cast<RTS_I32>((static_cast<RTS_UI32>(slot) + 1) % size);

        entry.Timestamp = TakeTimestamp(rec.Options.Type);
        entry.CmpId = cmpId;
        entry.ClassId = classId;
        entry.ErrorId = errorId;
        entry.InfoId = static_cast<RTS_UI32>(infoId);

        RTS_SIZE used = 0;
        if (pFirst == nullptr && classId == static_cast<RTS_UI32>(LOG_TIMEREL)) {
            // The previous slot's entry, or this one when it is the oldest (difference 0).
            const RTS_UI32 previous = slot == rec.OldestIndex ? static_cast<RTS_UI32>(slot)
                                                              : (static_cast<RTS_UI32>(slot) + size - 1) % size;
            const RTS_UI32 now = static_cast<RTS_UI32>(entry.Timestamp);
            const RTS_UI32 before = static_cast<RTS_UI32>(rec.pRing[previous].Timestamp);
            CMUtlsnprintf(entry.InfoText, sizeof(entry.InfoText), "<TimeRel>%ld</TimeRel> ",
                          static_cast<long>(static_cast<RTS_I32>(now - before)));
            used = strlen(entry.InfoText);
        }
        text.Next(entry.InfoText + used, sizeof(entry.InfoText) - used);
        if (pFirst == nullptr) pFirst = &entry;
        pEntry = &entry;
        ++stored;
    }
    // The notification is the text's first entry, unless a ring smaller than the text lost it.
    if (classId & LOG_USER_NOTIFY) S().pUserNotify.store(stored <= size ? pFirst : pEntry);
    return ERR_OK;
}

void WriteText(Logger* logger, RTS_UI32 classId, RTS_RESULT errorId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    if (logger->rec.Options.bEnable != 0 && (classId & logger->rec.Options.Filter) != 0) {
        WriteEntry(logger, CMPID_CmpLog, classId, errorId, 0, pszFormat, &copy);
    }
    va_end(copy);
    va_end(args);
}

}  // namespace cmplog

using namespace cmplog;

RTS_RESULT LogAdd(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                  const char* pszInfo, ...) {
    va_list args;
    va_start(args, pszInfo);
    RTS_RESULT result = LogAddArg(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
    va_end(args);
    return result;
}

RTS_RESULT LogAddArg(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                     const char* pszInfo, va_list args) {
    va_list copy;
    va_copy(copy, args);
    RTS_RESULT result = AddThroughLoggerFilter(hLogger, cmpId, static_cast<RTS_UI32>(iClassId), iErrorId, iInfoId,
                                               pszInfo, &copy);
    va_end(copy);
    return result;
}

RTS_RESULT LogAdd2(LogComponentFilter filter, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                   const char* pszInfo, ...) {
    va_list args;
    va_start(args, pszInfo);
    RTS_RESULT result = LogAdd3Arg(filter, iClassId, 0, iErrorId, iInfoId, pszInfo, args);
    va_end(args);
    return result;
}

RTS_RESULT LogAdd2Arg(LogComponentFilter filter, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                      const char* pszInfo, va_list args) {
    return LogAdd3Arg(filter, iClassId, 0, iErrorId, iInfoId, pszInfo, args);
}

RTS_RESULT LogAdd3(LogComponentFilter filter, RTS_I32 iClassId, RTS_UI32 ulMask, RTS_RESULT iErrorId,
                   RTS_I32 iInfoId, const char* pszInfo, ...) {
    va_list args;
    va_start(args, pszInfo);
    RTS_RESULT result = LogAdd3Arg(filter, iClassId, ulMask, iErrorId, iInfoId, pszInfo, args);
    va_end(args);
    return result;
}

RTS_RESULT LogAdd3Arg(LogComponentFilter filter, RTS_I32 iClassId, RTS_UI32 ulMask, RTS_RESULT iErrorId,
                      RTS_I32 iInfoId, const char* pszInfo, va_list args) {
    va_list copy;
    va_copy(copy, args);
    RTS_RESULT result = AddThroughComponentFilter(filter, static_cast<RTS_UI32>(iClassId), ulMask, iErrorId, iInfoId,
                                                  pszInfo, &copy);
    va_end(copy);
    return result;
}

RTS_RESULT LogGetUserNotify(LogEntry** ppEntry) {
    if (ppEntry == nullptr) return ERR_PARAMETER;
    LogEntry* entry = S().pUserNotify.exchange(nullptr);
    if (entry == nullptr) return ERR_NO_OBJECT;
    *ppEntry = entry;
    return ERR_OK;
}
