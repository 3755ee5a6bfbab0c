// Reading entries. Readers take no lock: a reader may see a slot while it is rewritten. Each
// holds its logger (LoggerHold): a delete meanwhile leaves the ring to the reader.
#include "CmpLogInternal.h"

#include <atomic>
#include <cstring>

namespace {

using cmplog::Logger;

// Copies entries out of a logger's ring, by walking from the oldest one or by slot number. The
// public functions hold the logger for the call and pass it to the inner ones, which expect it to
// be held already. A walk starts at OldestIndex, steps with SlotAfter and ends before NextIndex.
// Functions that return a slot answer -1 on failure, with the reason in pResult.
RTS_I32 Answer(RTS_RESULT* pResult, RTS_RESULT result, RTS_I32 slot = -1) {
    RtsSetResult(pResult, result);
    return slot;
}

// The logger with a ring, or the failure to answer.
RTS_RESULT Check(Logger* logger, const LogEntry* pEntry) {
    // A null logger is ordinary input: callers pass logger.get() on untested and rely on this
    // line.
    if (logger == nullptr || pEntry == nullptr) return ERR_PARAMETER;
    // This test must come before SlotAfter, which divides by RingSize.
    if (logger->rec.pRing == nullptr || logger->RingSize == 0) return ERR_NO_MEMORY;
    return ERR_OK;
}

bool InRing(const Logger* logger, RTS_I32 slot) {
    // The -1 that OldestIndex has in an empty ring fails here too. Only the bounds are tested, not
    // whether the slot was ever written.
    return slot >= 0 && static_cast<RTS_UI32>(slot) < logger->RingSize;
}

RTS_I32 SlotAfter(const Logger* logger, RTS_I32 slot) {
    // Wraps at the end: in a ring of 4, slot 3 is followed by (3 + 1) % 4 = 0.
    return static_cast<RTS_I32>((static_cast<RTS_UI32>(slot) + 1) % logger->RingSize);
}

std::atomic<cmplog::testing::PFEntryReadHook> s_readHook{nullptr};

void Copy(Logger* logger, RTS_I32 slot, LogEntry* pEntry) {
    const LogEntry* source = &logger->rec.pRing[slot];
    // The hook runs after the slot is chosen and before it is copied, so a test can change the
    // ring at just that moment.
    if (cmplog::testing::PFEntryReadHook hook = s_readHook.load()) hook(cmplog::HandleOf(logger));
    memcpy(pEntry, source, sizeof(LogEntry));
}

}  // namespace

namespace cmplog {

RTS_I32 ReadFirstEntry(Logger* logger, LogEntry* pEntry, RTS_RESULT* pResult) {
    RTS_RESULT check = Check(logger, pEntry);
    if (check != ERR_OK) return Answer(pResult, check);
    // Read once, so the index that is checked is also the one that is copied.
    const RTS_I32 oldest = logger->rec.OldestIndex;
    if (!InRing(logger, oldest)) return Answer(pResult, ERR_NO_MORE_ENTRIES);
    Copy(logger, oldest, pEntry);
    return Answer(pResult, ERR_OK, oldest);
}

RTS_I32 ReadNextEntry(Logger* logger, RTS_I32 iSlot, LogEntry* pEntry, RTS_RESULT* pResult) {
    RTS_RESULT check = Check(logger, pEntry);
    if (check != ERR_OK) return Answer(pResult, check);
    if (!InRing(logger, iSlot)) return Answer(pResult, ERR_PARAMETER);
    if (logger->rec.OldestIndex < 0) return Answer(pResult, ERR_NO_MORE_ENTRIES);
    const RTS_I32 next = SlotAfter(logger, iSlot);
    // ReadFirstEntry makes no such comparison, so a ring whose two indexes are equal can still be
    // walked. With size 4 and both at 1, the slots are 1, 2, 3, 0; the step back to 1 ends the
    // walk.
    if (next == logger->rec.NextIndex) return Answer(pResult, ERR_NO_MORE_ENTRIES);
    Copy(logger, next, pEntry);
    return Answer(pResult, ERR_OK, next);
}

RTS_RESULT ReadEntry(Logger* logger, RTS_I32 iSlot, LogEntry* pEntry) {
    RTS_RESULT check = Check(logger, pEntry);
    if (check != ERR_OK) return check;
    if (!InRing(logger, iSlot)) return ERR_PARAMETER;
    Copy(logger, iSlot, pEntry);
    return ERR_OK;
}

void testing::SetEntryReadHook(PFEntryReadHook pfHook) { s_readHook.store(pfHook); }

}  // namespace cmplog

using cmplog::LoggerHold;

RTS_I32 LogGetFirstEntry(RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult) {
    LoggerHold logger(hLogger);
    return cmplog::ReadFirstEntry(logger.get(), pEntry, pResult);
}

RTS_I32 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I32 iSlot, LogEntry* pEntry, RTS_RESULT* pResult) {
    LoggerHold logger(hLogger);
    return cmplog::ReadNextEntry(logger.get(), iSlot, pEntry, pResult);
}

RTS_I32 LogGetEntryByIndex(RTS_HANDLE hLogger, RTS_I32 iIndex, LogEntry* pEntry, RTS_RESULT* pResult) {
    if (iIndex < 0) return Answer(pResult, ERR_PARAMETER);
    // One logger for the whole walk.
    LoggerHold logger(hLogger);
    RTS_RESULT result = ERR_FAILED;
    RTS_I32 slot = cmplog::ReadFirstEntry(logger.get(), pEntry, &result);
    // The index counts from the oldest entry: in a ring of 4 with the oldest at 3, index 2 leads
    // over 3 and 0 to slot 1. Each step overwrites pEntry, so a walk that runs out leaves the last
    // entry reached there.
    for (RTS_I32 i = 0; i < iIndex && result == ERR_OK; ++i) {
        slot = cmplog::ReadNextEntry(logger.get(), slot, pEntry, &result);
    }
    if (result != ERR_OK) return Answer(pResult, result);
    return Answer(pResult, ERR_OK, slot);
}

RTS_I32 LogGetEntryByQueueIndex(RTS_HANDLE hLogger, RTS_I32 iSlot, LogEntry* pEntry, RTS_RESULT* pResult) {
    LoggerHold logger(hLogger);
    RTS_RESULT check = Check(logger.get(), pEntry);
    if (check != ERR_OK) return Answer(pResult, check);
    // A negative slot asks for the oldest entry, so a caller can begin without knowing a slot.
    if (iSlot < 0) {
        iSlot = logger->rec.OldestIndex;
        if (!InRing(logger.get(), iSlot)) return Answer(pResult, ERR_NO_MORE_ENTRIES);
    }
    if (!InRing(logger.get(), iSlot)) return Answer(pResult, ERR_PARAMETER);
    Copy(logger.get(), iSlot, pEntry);
    const RTS_I32 next = SlotAfter(logger.get(), iSlot);
    // The answer is the slot to ask for next, not the one copied. With OldestIndex 0 and NextIndex
    // 2, slot 0 answers 1, and slot 1 answers ERR_NO_MORE_ENTRIES although its entry is in pEntry.
    if (next == logger->rec.NextIndex) return Answer(pResult, ERR_NO_MORE_ENTRIES);
    return Answer(pResult, ERR_OK, next);
}

RTS_RESULT LogGetEntry(RTS_HANDLE hLogger, RTS_I32 iSlot, LogEntry* pEntry) {
    LoggerHold logger(hLogger);
    return cmplog::ReadEntry(logger.get(), iSlot, pEntry);
}
