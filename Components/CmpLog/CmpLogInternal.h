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
struct Logger {
    LoggerRecord rec;
    RTS_UI32 RingSize;
    RTS_UI64 Written;
    RTS_UI64 BackendNext[LOG_BACKEND_SLOTS];
    RTS_UI32 Deleting;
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

// -1 gives no logger, 0 the default logger, anything else must be a logger of the list.
Logger* Map(RTS_HANDLE hLogger);
inline RTS_HANDLE HandleOf(Logger* logger) { return static_cast<RTS_HANDLE>(logger); }

// A delete in two steps: the logger is claimed for it once (false when it is no logger of the
// list or another delete claimed it), then removed: dumped when it dumps on close, its backends
// unregistered, its ring and record given back.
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

}  // namespace cmplog
