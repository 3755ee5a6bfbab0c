// What the source files of CmpLog share: the component state, handle mapping, the CmpLog lock
// and the time sources of the time stamps.
#pragma once

#include "CmpLogItf.h"

#include "CmpMemPoolItf.h"

#include <atomic>

namespace cmplog {

inline constexpr const char* kCmpName = "CmpLog";

// The logger record as this component keeps it: the published record plus the number of
// entries its ring really holds. Options.MaxEntries is handed out live and can change (or be
// configured smaller than the ring); every index computation uses RingSize.
//
// Every stored entry gets the next sequence number: Written counts the entries ever stored, so
// the newest entry has Written - 1 and the oldest still in the ring Written - (entries held).
// A backend's position is the sequence number of the next entry it is to receive; a position
// that the writer has overtaken is seen as such, and the backend goes on with the oldest entry
// that is left (ring slots alone cannot tell "caught up" from "lapped once").
//
// Deleting is set, under the logger pool's lock, by the one delete of the logger that is let
// through; a second delete is refused, and the name no longer finds the logger.
//
// Holds counts the runtime's own uses of the logger under way (LoggerHold), under the pool's
// lock. A delete that comes while the logger is held takes it out of reach at once (Removing:
// no new hold, the list walks pass over it) and leaves the record and ring to the last hold.
//
// pCalling is the backend a dump is calling (one at most: a logger is dumped by one task at a
// time); a backend unregistered meanwhile is left in pCloseAfterCall and closed by that dump
// when the call has returned. Both under the CmpLog lock.
struct Logger {
    LoggerRecord rec;
    RTS_UI32 RingSize;
    RTS_UI64 Written;
    RTS_UI64 BackendNext[LOG_BACKEND_SLOTS];
    RTS_UI32 Deleting;
    RTS_UI32 Holds;
    RTS_UI32 Removing;
    ILogBackend* pCalling;
    ILogBackend* pCloseAfterCall;
};
static_assert(offsetof(Logger, rec) == 0, "the logger handle is the address of the published record");

struct State {
    std::atomic<MemPoolHandle> hPool{RTS_INVALID_HANDLE};
    std::atomic<Logger*> pDefault{nullptr};
    std::atomic<RTS_HANDLE> hLock{RTS_INVALID_HANDLE};  // CMLockCreate; from CH_INIT2 to CH_EXIT3
    std::atomic<LogEntry*> pUserNotify{nullptr};
    LogEntry spare{};  // the notification that the class filter refused
    std::atomic<bool> backendsMayBeOpened{false};
    std::atomic<RTS_HANDLE> hEntryEvent{RTS_INVALID_HANDLE};
};
State& S();

// The start-up ring: entries written while no logger pool exists.
LogEntry* StartupRing();
// Takes the start-up ring's fill state for "PlcLog": the next slot and the oldest (-1: empty).
void StartupRingPositions(RTS_I32* pNext, RTS_I32* pOldest);
// Entries the start-up ring holds (at most LOG_STARTUP_ENTRIES).
RTS_UI32 StartupRingCount();
void StartupRingClear();

inline RTS_HANDLE HandleOf(Logger* logger) { return static_cast<RTS_HANDLE>(logger); }

// Holds of the runtime's own code on a logger (see Logger). A delete never frees a held logger;
// the last Release of one that a delete took out frees it. A hold is taken and given back
// without any other lock of CmpLog held.
//
// Hold: -1 gives no logger, 0 the default logger, anything else must be a logger of the list
// that no delete has taken out. HoldNamed: the logger LogOpen finds by this name (its failure in
// *pResult). HoldAfter: the next logger of the list after a held one (which stays held), for
// walks that go on past a logger deleted meanwhile.
Logger* Hold(RTS_HANDLE hLogger);
Logger* HoldNamed(const char* pszName, RTS_RESULT* pResult);
Logger* HoldFirst();
Logger* HoldAfter(Logger* held);
void Release(Logger* logger);

// A hold for a scope.
class LoggerHold {
public:
    explicit LoggerHold(RTS_HANDLE hLogger) : logger_(Hold(hLogger)) {}
    explicit LoggerHold(Logger* held) : logger_(held) {}  // takes over a hold
    ~LoggerHold() {
        if (logger_ != nullptr) Release(logger_);
    }
    LoggerHold(const LoggerHold&) = delete;
    LoggerHold& operator=(const LoggerHold&) = delete;

    Logger* get() const { return logger_; }
    Logger* operator->() const { return logger_; }
    explicit operator bool() const { return logger_ != nullptr; }

private:
    Logger* logger_;
};

// fn(Logger*) for every logger of the list, in list order, each held while fn runs; fn answers
// false to stop.
template <typename Fn>
void ForEachLogger(Fn&& fn) {
    for (Logger* logger = HoldFirst(); logger != nullptr;) {
        LoggerHold hold(logger);
        if (!fn(logger)) return;
        logger = HoldAfter(logger);
    }
}

// A delete in two steps: the logger is claimed for it once (false when it is no logger of the
// list or another delete claimed it), then removed: dumped when it dumps on close, its backends
// unregistered, its ring and record given back, at once or by the last hold on it.
bool ClaimForDelete(Logger* logger);
RTS_RESULT RemoveLogger(Logger* logger);
// True while the logger is on the list and not claimed for a delete.
bool IsLiveLogger(Logger* logger);

// The handles application code holds (CmpLogIec.cpp). For a claimed logger: ends its handle
// and answers true when there was one; the logger is then removed at once, or by the last call
// of application code that still uses it (*pResult: the removal's result, or ERR_OK).
bool EndIecHandle(Logger* logger, RTS_RESULT* pResult);

// Holds the CmpLog lock for a scope while it exists; entries are stored without it otherwise.
class LogLock {
public:
    LogLock();
    ~LogLock();
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

private:
    RTS_HANDLE lock_ = RTS_INVALID_HANDLE;
};

// Reading and dumping a held logger (the native functions of the same names without the
// lookup), and its backends by class.
RTS_I32 ReadFirstEntry(Logger* logger, LogEntry* pEntry, RTS_RESULT* pResult);
RTS_I32 ReadNextEntry(Logger* logger, RTS_I32 iSlot, LogEntry* pEntry, RTS_RESULT* pResult);
RTS_RESULT ReadEntry(Logger* logger, RTS_I32 iSlot, LogEntry* pEntry);
RTS_RESULT DumpEntries(Logger* logger);
RTS_RESULT RegisterBackend(Logger* logger, RTS_UI32 classId);
void UnregisterBackend(Logger* logger, RTS_UI32 classId);

// Entries the ring holds, and the ring slot of an entry by its sequence number (the caller
// holds the CmpLog lock and has checked that the entry is still in the ring).
RTS_UI32 HeldEntries(const Logger* logger);
RTS_I32 SlotOfSequence(const Logger* logger, RTS_UI64 sequence);

// The formatted text of an entry, handed out in pieces that fit an entry's field: the first as
// much as fits (broken after a blank where one is near the end), each further one after the
// continuation mark. The pieces without their marks, put together, are the text. A text past LOG_TEXT_MAX characters ends in a note that the rest is not
// logged.
class EntryText {
public:
    // Without an argument list the text is taken as it is.
    EntryText(const char* pszInfo, va_list* pArgs);
    // Copies the next piece, terminated, into a field of fieldSize bytes; false when the text is
    // out. The first call always gives a piece, an empty one for an empty text.
    bool Next(char* pField, RTS_SIZE fieldSize);
    // Whether a piece is left to hand out.
    bool More() const { return !started_ || pos_ < length_; }
    // The entries the whole text takes when the first piece has firstRoom characters.
    RTS_UI32 Pieces(RTS_SIZE firstRoom = LOG_INFO_SIZE - 1) const;

private:
    static constexpr RTS_SIZE kMaxLength = LOG_TEXT_MAX;
    RTS_SIZE PieceLength(RTS_SIZE from, RTS_SIZE room) const;

    char text_[kMaxLength + 1];
    RTS_SIZE length_ = 0;
    RTS_SIZE pos_ = 0;
    bool started_ = false;
};

// Stores an entry into the logger's ring under the CmpLog lock, as many entries in a row as its
// text takes (EntryText). Without an argument list the text is copied as it is. ERR_NO_MEMORY
// without ring.
RTS_RESULT StoreEntry(Logger* logger, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_I32 infoId,
                      const char* pszInfo, va_list* pArgs);
// Writes a fixed text with CmpId 0x13 into a logger (configuration messages, the options dump).
void WriteText(Logger* logger, RTS_UI32 classId, RTS_RESULT errorId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));

// The time stamp of a new entry by the logger's Type (first of 0x10, 0x2000, 0x20, 0x40, 0x80).
RTS_UI32 TimestampKind(RTS_UI32 type);
RTS_UI64 TakeTimestamp(RTS_UI32 type);
RTS_UI32 RtcSeconds();

// Loggers at start-up and at the end (hooks CH_PREINIT2 and CH_POSTEXIT).
RTS_RESULT StartLoggers();
void EndLoggers();
void ReadConfiguredLoggers();

// Causes that repeat (LogAddRepeating): the interval read at CH_INIT; the summaries that are
// due written in the comm cycle, those still open at CH_EXIT3; the table forgotten at the end.
void ReadRepeatSettings();
void WriteDueRepeatSummaries();
void WriteOpenRepeatSummaries();
void ForgetRepeatingCauses();

// Access object "Device.Logger" (hooks CH_INIT3 and CH_EXIT3).
RTS_RESULT AddAccessObject();
RTS_RESULT RemoveAccessObject();
void ResolveUserManager();

// Backend parts run by the hooks (opening, objects that come and go, the log service).
void OpenBackendsOfAllLoggers();
void OnInstanceRegistered(RTS_UI32 classId, ObjectBase* pObject);
void OnInstanceUnregistered(RTS_UI32 classId, ObjectBase* pObject);

// The log service (service group 5): the service layer and the user manager bound at the
// import step, and the handler registered in CH_INIT_COMM.
void BindServiceLayer(PF_CM_GET_API2 getApi);
RTS_RESULT RegisterLogService();
RTS_RESULT UnregisterLogService();

namespace testing {
// Called by a reader of entries that has found its logger and the entry's place in the ring,
// right before it copies the entry out. Null (the default): none.
typedef void (*PFEntryReadHook)(RTS_HANDLE hLogger);
void SetEntryReadHook(PFEntryReadHook pfHook);
}  // namespace testing

}  // namespace cmplog
