// Entries of causes that repeat: the first is written, the rest of an interval counted and
// summarised in one entry when it is over (LogAddRepeating). What a peer can make the runtime
// log again and again then costs the log a line or two a minute per cause, and the table of
// causes bounds what many peers together can add.
//
// The table is guarded by its own mutex; entries are written outside it, since writing posts
// the entry event, whose callbacks may log again.
#include "CmpLogInternal.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysTimeItf.h"

#include <cstring>
#include <mutex>

namespace cmplog {
namespace {

constexpr const char* kSummaryFormat = "Repeated %u times in %u s: %s";

// An interval of a cause: when it began and how many entries were counted in it, not written.
struct Interval {
    bool used = false;
    RTS_UI32 since = 0;  // ms
    RTS_UI32 count = 0;
};

struct Cause {
    Interval interval;
    RTS_UI64 key = 0;
    RTS_HANDLE hLogger = STD_LOGGER;
    RTS_UI32 cmpId = 0;
    RTS_UI32 classId = 0;
    RTS_RESULT errorId = ERR_OK;
    RTS_I32 infoId = 0;
    char last[LOG_INFO_SIZE] = {};  // the text of the last one counted
};

std::mutex s_lock;
Cause s_causes[LOG_REPEAT_CAUSES];
// The entries of causes that found no place in the table.
Interval s_overflow;
std::atomic<RTS_UI32> s_intervalMs{LOG_REPEAT_DEFAULT_INTERVAL_MS};
// When the earliest interval under way ends (valid while s_anyDue): nothing is looked for
// before.
std::atomic<bool> s_anyDue{false};
std::atomic<RTS_UI32> s_dueAt{0};

bool Before(RTS_UI32 a, RTS_UI32 b) { return static_cast<RTS_I32>(a - b) < 0; }

// Notes an interval that ends at the time (lock held).
void NoteDue(RTS_UI32 at) {
    if (!s_anyDue.load() || Before(at, s_dueAt.load())) s_dueAt.store(at);
    s_anyDue.store(true);
}

// The earliest end of an interval under way, from the table (lock held).
void RecomputeDue(RTS_UI32 interval) {
    s_anyDue.store(false);
    for (const Cause& c : s_causes) {
        if (c.interval.used) NoteDue(c.interval.since + interval);
    }
    if (s_overflow.used) NoteDue(s_overflow.since + interval);
}

// FNV-1a over the parts of a cause.
class Key {
public:
    void Add(const void* pData, RTS_SIZE size) {
        const auto* p = static_cast<const RTS_UI8*>(pData);
        for (RTS_SIZE i = 0; i < size; ++i) value_ = (value_ ^ p[i]) * 0x100000001B3ull;
    }
    template <typename T>
    void AddValue(T v) {
        Add(&v, sizeof(v));
    }
    RTS_UI64 value() const { return value_; }

private:
    RTS_UI64 value_ = 0xCBF29CE484222325ull;
};

RTS_UI64 KeyOf(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 subjectSize, RTS_UI32 cmpId, RTS_UI32 classId,
               const char* pszInfo) {
    Key key;
    key.AddValue(reinterpret_cast<RTS_UINTPTR>(hLogger));
    key.AddValue(cmpId);
    key.AddValue(classId);
    if (pszInfo != nullptr) key.Add(pszInfo, strlen(pszInfo) + 1);
    key.AddValue(subjectSize);
    if (pSubject != nullptr) key.Add(pSubject, subjectSize);
    return key.value();
}

// Whether the logger keeps entries of the class; entries it refuses need no counting. Before the
// loggers exist every entry is kept (in the start-up ring).
bool Keeps(RTS_HANDLE hLogger, RTS_UI32 classId) {
    if (S().hPool.load() == RTS_INVALID_HANDLE) return true;
    const Logger* logger = Map(hLogger);
    return logger != nullptr && logger->rec.Options.bEnable != 0 && (classId & logger->rec.Options.Filter) != 0;
}

// A summary taken out of the table, written once the table's lock is given back.
struct Summary {
    bool overflow = false;
    Cause cause;
    RTS_UI32 count = 0;
    RTS_UI32 seconds = 0;
};

void Write(const Summary& summary) {
    if (summary.overflow) {
        LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_WARNING, ERR_OK, 0,
               "%u entries of repeating causes not written in %u s: more causes than the log follows at once",
               static_cast<unsigned>(summary.count), static_cast<unsigned>(summary.seconds));
        return;
    }
    const Cause& c = summary.cause;
    LogAdd(c.hLogger, c.cmpId, static_cast<RTS_I32>(c.classId), c.errorId, c.infoId, kSummaryFormat,
           static_cast<unsigned>(summary.count), static_cast<unsigned>(summary.seconds), c.last);
}

RTS_UI32 Seconds(RTS_UI32 ms) { return (ms + 500) / 1000; }

// Takes the count of an interval that is over (lock held): one with a count starts the next
// interval, a quiet one is forgotten. With bAll every count still open is taken. False when
// there is nothing to write.
bool TakeDue(Interval& i, RTS_UI32 now, RTS_UI32 length, bool bAll, Summary* pSummary) {
    if (!i.used || (!bAll && now - i.since < length)) return false;
    if (i.count == 0) {
        if (!bAll) i.used = false;
        return false;
    }
    pSummary->count = i.count;
    pSummary->seconds = Seconds(now - i.since);
    i.since = now;
    i.count = 0;
    return true;
}

// Writes the summaries that are due (all counts still open with bAll), one at a time.
void WriteDue(bool bAll) {
    for (;;) {
        Summary summary;
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(s_lock);
            const RTS_UI32 now = SysTimeGetMs();
            const RTS_UI32 interval = s_intervalMs.load();
            for (Cause& c : s_causes) {
                if (TakeDue(c.interval, now, interval, bAll, &summary)) {
                    summary.cause = c;
                    found = true;
                    break;
                }
            }
            if (!found && TakeDue(s_overflow, now, interval, bAll, &summary)) {
                summary.overflow = true;
                found = true;
            }
            if (!found) RecomputeDue(interval);
        }
        if (!found) return;
        Write(summary);
    }
}

void WriteWhenDue() {
    if (!s_anyDue.load() || Before(SysTimeGetMs(), s_dueAt.load())) return;
    WriteDue(false);
}

enum class Outcome { kWrite, kCounted };

// Files one entry of a cause (lock held): the first of its cause is written, the others of an
// interval counted.
Outcome File(RTS_UI64 key, RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_I32 infoId,
             const char* pszText) {
    const RTS_UI32 now = SysTimeGetMs();
    const RTS_UI32 interval = s_intervalMs.load();
    Cause* pFree = nullptr;
    for (Cause& c : s_causes) {
        Interval& i = c.interval;
        if (i.used && c.key == key) {
            if (now - i.since >= interval && i.count == 0) {
                // Quiet for a whole interval: it starts anew.
                i.since = now;
                NoteDue(now + interval);
                return Outcome::kWrite;
            }
            // A summary that has come due goes out with the next sweep; this one is counted.
            ++i.count;
            CMUtlSafeStrCpy(c.last, sizeof(c.last), pszText);
            return Outcome::kCounted;
        }
        if (pFree == nullptr && (!i.used || (now - i.since >= interval && i.count == 0))) pFree = &c;
    }
    if (pFree == nullptr) {
        if (!s_overflow.used) {
            s_overflow = Interval{true, now, 0};
            NoteDue(now + interval);
        }
        ++s_overflow.count;
        return Outcome::kCounted;
    }
    *pFree = Cause{};
    pFree->interval = Interval{true, now, 0};
    pFree->key = key;
    pFree->hLogger = hLogger;
    pFree->cmpId = cmpId;
    pFree->classId = classId;
    pFree->errorId = errorId;
    pFree->infoId = infoId;
    NoteDue(now + interval);
    return Outcome::kWrite;
}

}  // namespace

void ReadRepeatSettings() {
    RTS_I32 value = static_cast<RTS_I32>(LOG_REPEAT_DEFAULT_INTERVAL_MS);
    SettgGetIntValue(CMPLOG_SETTINGS_SECTION, CMPLOG_KEY_REPEAT_INTERVAL, &value,
                     static_cast<RTS_I32>(LOG_REPEAT_DEFAULT_INTERVAL_MS), 0);
    if (value < static_cast<RTS_I32>(LOG_REPEAT_MIN_INTERVAL_MS) ||
        value > static_cast<RTS_I32>(LOG_REPEAT_MAX_INTERVAL_MS)) {
        LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_WARNING, ERR_PARAMETER, 0,
               "[CmpLog] %s=%d is outside %u..%u: %u taken", CMPLOG_KEY_REPEAT_INTERVAL, static_cast<int>(value),
               static_cast<unsigned>(LOG_REPEAT_MIN_INTERVAL_MS), static_cast<unsigned>(LOG_REPEAT_MAX_INTERVAL_MS),
               static_cast<unsigned>(LOG_REPEAT_DEFAULT_INTERVAL_MS));
        value = static_cast<RTS_I32>(LOG_REPEAT_DEFAULT_INTERVAL_MS);
    }
    s_intervalMs.store(static_cast<RTS_UI32>(value));
}

void WriteDueRepeatSummaries() { WriteWhenDue(); }

void WriteOpenRepeatSummaries() { WriteDue(true); }

void ForgetRepeatingCauses() {
    std::lock_guard<std::mutex> guard(s_lock);
    for (Cause& c : s_causes) c = Cause{};
    s_overflow = Interval{};
    s_intervalMs.store(LOG_REPEAT_DEFAULT_INTERVAL_MS);
    s_anyDue.store(false);
}

}  // namespace cmplog

using namespace cmplog;

RTS_RESULT LogAddRepeating(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 ulSubjectSize, RTS_UI32 cmpId,
                           RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId, const char* pszInfo, ...) {
    va_list args;
    va_start(args, pszInfo);
    const RTS_RESULT result =
        LogAddRepeatingArg(hLogger, pSubject, ulSubjectSize, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
    va_end(args);
    return result;
}

RTS_RESULT LogAddRepeatingArg(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 ulSubjectSize, RTS_UI32 cmpId,
                              RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId, const char* pszInfo,
                              va_list args) {
    if (pszInfo == nullptr || (pSubject == nullptr && ulSubjectSize != 0)) return ERR_PARAMETER;
    WriteWhenDue();
    const auto classId = static_cast<RTS_UI32>(iClassId);
    if (!Keeps(hLogger, classId)) return LogAddArg(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
    char text[LOG_INFO_SIZE];
    va_list copy;
    va_copy(copy, args);
    CMUtlvsnprintf(text, sizeof(text), pszInfo, copy);
    va_end(copy);
    const RTS_UI64 key = KeyOf(hLogger, pSubject, ulSubjectSize, cmpId, classId, pszInfo);
    Outcome outcome = Outcome::kCounted;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        outcome = File(key, hLogger, cmpId, classId, iErrorId, iInfoId, text);
    }
    if (outcome == Outcome::kCounted) return ERR_OK;
    return LogAddArg(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
}
