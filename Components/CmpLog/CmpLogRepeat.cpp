// Entries of causes that repeat: the first is written, the rest of an interval counted and
// summarised in one entry when it is over (LogAddRepeating). A cause is the line's form (logger,
// component, class, error, info id and format text) without its variable parts, so that the
// number of causes is bounded by the lines the code has, not by what peers send: many peers, or
// one peer with many names, channels or addresses, make one cause, and the summary names how
// many subjects it counted ("from 12 subjects").
//
// A cause that has nothing counted gives its place to a new one at once, so a full table never
// keeps the first line of a new cause out. Only when every place holds a count under way are
// further entries counted together; those of warnings, errors and exceptions (refused logins and
// opens, denied access, failed handshakes) are then written all the same: they are never lost
// for want of room.
//
// The table is guarded by its own mutex; entries are written outside it, since writing posts
// the entry event, whose callbacks may log again.
#include "CmpLogInternal.h"
#include "CmpLogTestEntries.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysTimeItf.h"

#include <cstring>
#include <mutex>

namespace cmplog {
namespace {

// Subjects told apart per cause and interval; a summary with more says "more than" this many.
constexpr RTS_UI32 kSubjectsKept = 64;

// An interval of a cause: when it began and how many entries were counted in it, not written.
struct Interval {
    bool used = false;
    RTS_UI32 since = 0;  // ms
    RTS_UI32 count = 0;
};

// The distinct subjects of the entries counted in an interval, by their hash.
struct Subjects {
    RTS_UI32 seen[kSubjectsKept] = {};
    RTS_UI32 count = 0;
    bool more = false;  // a further subject did not fit

    void Note(RTS_UI32 subject) {
        for (RTS_UI32 i = 0; i < count; ++i) {
            if (seen[i] == subject) return;
        }
        if (count < kSubjectsKept) {
            seen[count++] = subject;
        } else {
            more = true;
        }
    }
};

struct Cause {
    Interval interval;
    RTS_UI64 key = 0;
    RTS_HANDLE hLogger = STD_LOGGER;
    RTS_UI32 cmpId = 0;
    RTS_UI32 classId = 0;
    RTS_RESULT errorId = ERR_OK;
    RTS_I32 infoId = 0;
    Subjects subjects;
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

// FNV-1a over the parts of a cause or of a subject.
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

RTS_UI64 KeyOf(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_I32 infoId,
               const char* pszFormat) {
    Key key;
    key.AddValue(reinterpret_cast<RTS_UINTPTR>(hLogger));
    key.AddValue(cmpId);
    key.AddValue(classId);
    key.AddValue(errorId);
    key.AddValue(infoId);
    key.Add(pszFormat, strlen(pszFormat) + 1);
    return key.value();
}

// The subject as a hash; none (0) when the caller named no subject.
RTS_UI32 SubjectOf(const void* pSubject, RTS_UI32 subjectSize) {
    if (pSubject == nullptr || subjectSize == 0) return 0;
    Key key;
    key.Add(pSubject, subjectSize);
    const auto folded = static_cast<RTS_UI32>(key.value() ^ (key.value() >> 32));
    return folded != 0 ? folded : 1;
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
    const auto count = static_cast<unsigned>(summary.count);
    const auto seconds = static_cast<unsigned>(summary.seconds);
    const auto subjects = static_cast<unsigned>(c.subjects.count);
    const auto classId = static_cast<RTS_I32>(c.classId);
    const char* plural = count == 1 ? "" : "s";
    if (subjects == 0) {
        LogAdd(c.hLogger, c.cmpId, classId, c.errorId, c.infoId, "Repeated %u time%s in %u s: %s", count, plural,
               seconds, c.last);
    } else if (c.subjects.more) {
        LogAdd(c.hLogger, c.cmpId, classId, c.errorId, c.infoId,
               "Repeated %u times in %u s from more than %u subjects: %s", count, seconds, subjects, c.last);
    } else {
        LogAdd(c.hLogger, c.cmpId, classId, c.errorId, c.infoId, "Repeated %u time%s in %u s from %u subject%s: %s",
               count, plural, seconds, subjects, subjects == 1 ? "" : "s", c.last);
    }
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
                    c.subjects = Subjects{};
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

// One entry as it is filed.
struct Filing {
    RTS_UI64 key;
    RTS_UI32 subject;
    RTS_HANDLE hLogger;
    RTS_UI32 cmpId;
    RTS_UI32 classId;
    RTS_RESULT errorId;
    RTS_I32 infoId;
    const char* pszText;
};

// The place a new cause takes (lock held): a free one, else the cause without a count that was
// written longest ago; none while every cause has a count under way.
Cause* PlaceForNewCause() {
    Cause* pQuiet = nullptr;
    for (Cause& c : s_causes) {
        if (!c.interval.used) return &c;
        if (c.interval.count == 0 && (pQuiet == nullptr || Before(c.interval.since, pQuiet->interval.since))) {
            pQuiet = &c;
        }
    }
    return pQuiet;
}

// Files one entry of a cause (lock held): the first of its cause is written, the others of an
// interval counted.
Outcome File(const Filing& f) {
    const RTS_UI32 now = SysTimeGetMs();
    const RTS_UI32 interval = s_intervalMs.load();
    for (Cause& c : s_causes) {
        Interval& i = c.interval;
        if (!i.used || c.key != f.key) continue;
        if (now - i.since >= interval && i.count == 0) {
            // Quiet for a whole interval: it starts anew.
            i.since = now;
            NoteDue(now + interval);
            return Outcome::kWrite;
        }
        // A summary that has come due goes out with the next sweep; this one is counted.
        ++i.count;
        if (f.subject != 0) c.subjects.Note(f.subject);
        CMUtlSafeStrCpy(c.last, sizeof(c.last), f.pszText);
        return Outcome::kCounted;
    }
    Cause* pPlace = PlaceForNewCause();
    if (pPlace == nullptr) {
        // Security lines are written rather than lost for want of room.
        if ((f.classId & LOG_ALWAYS_PASSES) != 0) return Outcome::kWrite;
        if (!s_overflow.used) {
            s_overflow = Interval{true, now, 0};
            NoteDue(now + interval);
        }
        ++s_overflow.count;
        return Outcome::kCounted;
    }
    *pPlace = Cause{};
    pPlace->interval = Interval{true, now, 0};
    pPlace->key = f.key;
    pPlace->hLogger = f.hLogger;
    pPlace->cmpId = f.cmpId;
    pPlace->classId = f.classId;
    pPlace->errorId = f.errorId;
    pPlace->infoId = f.infoId;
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
    testing::ForgetRepeatingCauses();
    s_intervalMs.store(LOG_REPEAT_DEFAULT_INTERVAL_MS);
}

namespace testing {
void ForgetRepeatingCauses() {
    std::lock_guard<std::mutex> guard(s_lock);
    for (Cause& c : s_causes) c = Cause{};
    s_overflow = Interval{};
    s_anyDue.store(false);
}
}  // namespace testing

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
    const Filing filing{KeyOf(hLogger, cmpId, classId, iErrorId, iInfoId, pszInfo),
                        SubjectOf(pSubject, ulSubjectSize),
                        hLogger,
                        cmpId,
                        classId,
                        iErrorId,
                        iInfoId,
                        text};
    Outcome outcome = Outcome::kCounted;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        outcome = File(filing);
    }
    if (outcome == Outcome::kCounted) return ERR_OK;
    return LogAddArg(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
}
