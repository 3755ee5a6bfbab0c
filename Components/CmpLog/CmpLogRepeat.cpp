// Entries of causes that repeat: the first is written, the rest of an interval counted and
// summarised in one entry when it is over (LogAddRepeating). A cause is the line's form (logger,
// component, class, error, info id and format text) without its variable parts, so that the
// number of causes is bounded by the lines the code has, not by what peers send: many peers, or
// one peer with many names, channels or addresses, make one cause, and the summary names how
// many subjects it counted ("from 12 subjects").
//
// Warnings, errors and exceptions (refused logins and opens, denied access, failed handshakes)
// are told apart further by their text: a summary names the one text it counted, so a refused
// read of the private key never hides in the count of refusals of a harmless file, and the
// first line of each user, address and file a refusal names is written.
//
// A cause that has nothing counted gives its place to a new one at once, so a full table never
// keeps the first line of a new cause out. Only when every place holds a count under way are
// further entries counted together; warnings, errors and exceptions are then still written.
//
// What a flood can write is bounded all the same: the lines these causes write in an interval
// (a window of the summary interval's length) are held to a budget, beyond the first line of
// each form in the window, which is always written (the forms are the code's, so they are few).
// A line that names a peer's address (its <address> or <ipaddress> tag) is charged to a share of
// that address and form, never to the budget of the others: one address's flood spends only its
// own share, and the refusal of another address, or of another kind (a real user's wrong
// password beside made-up names), is written all the same. The shares together are held to a
// budget of their own, so that many addresses at once still write a bounded number of lines.
// Lines without an address, and those of more addresses and forms than a window follows, share
// the common budget. A line beyond its share
// or the budget is held back, counted by its form, and the window's end says how many were held
// back, with a line per form that shows one of them.
//
// The table is guarded by its own mutex; entries are written outside it, since writing posts
// the entry event, whose callbacks may log again.
#include "CmpLogInternal.h"
#include "CmpLogTestEntries.h"
#include "PalThread.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysTimeItf.h"

#include <cstring>
#include <mutex>
#include <string_view>

namespace cmplog {
namespace {

// Subjects told apart per cause and interval; a summary with more says "more than" this many.
constexpr RTS_UI32 kSubjectsKept = 64;
// Forms whose first line a window has written; a form beyond them counts as written already.
constexpr RTS_UI32 kFormsKept = 256;
// Forms the report of a window names with a line each; the lines of further forms are counted
// together.
constexpr RTS_UI32 kHeldFormsNamed = 8;
// Shares of an address and form a window follows; lines of further ones take from the common
// budget.
constexpr RTS_UI32 kSharesKept = 64;
static_assert(LOG_REPEAT_NEW_ADDRESSES_FIRST_LINES == kSharesKept, "a first line for each address the window follows");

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

// What an entry is written as: its logger, component, class, error and info id.
struct Origin {
    RTS_HANDLE hLogger = STD_LOGGER;
    RTS_UI32 cmpId = 0;
    RTS_UI32 classId = 0;
    RTS_RESULT errorId = ERR_OK;
    RTS_I32 infoId = 0;
};

struct Cause {
    Interval interval;
    RTS_UI64 key = 0;  // the form, and for security lines the text too
    Origin origin;
    Subjects subjects;
    char last[LOG_INFO_SIZE] = {};  // the text of the last one counted
};

// Lines of one form held back in a window, with the first of them.
struct HeldForm {
    RTS_UI64 form = 0;
    Origin origin;
    RTS_UI32 count = 0;
    char first[LOG_INFO_SIZE] = {};
};

// What a window held back.
struct Held {
    HeldForm forms[kHeldFormsNamed];
    RTS_UI32 named = 0;
    RTS_UI32 total = 0;
    RTS_UI32 others = 0;  // lines of forms beyond the named ones
};

// The lines an address wrote in a window with one form, beyond the form's first.
struct Share {
    RTS_UI64 key = 0;
    RTS_UI32 written = 0;
};

// The budget's window: the lines written in it, the forms that had their first line, the shares
// of the addresses, and what was held back.
struct Window {
    bool used = false;
    RTS_UI32 since = 0;  // ms
    RTS_UI32 written = 0;  // beyond the first line of each form, by lines without a share
    RTS_UI32 sharesWritten = 0;  // beyond the first line of each form, by the shares together
    RTS_UI64 forms[kFormsKept] = {};
    RTS_UI32 formCount = 0;
    Share shares[kSharesKept];
    RTS_UI32 shareCount = 0;
    Share addresses[kSharesKept];  // what each address wrote with all its forms together
    RTS_UI32 addressCount = 0;
    // Addresses beyond those followed that wrote their line from the common budget: no more than
    // that budget, so every one is remembered.
    RTS_UI64 unfollowed[LOG_REPEAT_BUDGET_LINES] = {};
    RTS_UI32 unfollowedCount = 0;
    Held held;
};

pal::CountedLock<std::mutex> s_lock;
Cause s_causes[LOG_REPEAT_CAUSES];
// The entries of causes that found no place in the table.
Interval s_overflow;
Window s_window;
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
    if (s_window.used) NoteDue(s_window.since + interval);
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

RTS_UI64 FormOf(const Origin& o, const char* pszFormat) {
    Key key;
    key.AddValue(reinterpret_cast<RTS_UINTPTR>(o.hLogger));
    key.AddValue(o.cmpId);
    key.AddValue(o.classId);
    key.AddValue(o.errorId);
    key.AddValue(o.infoId);
    key.Add(pszFormat, strlen(pszFormat) + 1);
    return key.value();
}

// Warnings, errors and exceptions: each text is a cause of its own.
bool IsSecurityClass(RTS_UI32 classId) { return (classId & LOG_ALWAYS_PASSES) != 0; }

RTS_UI64 CauseOf(RTS_UI64 form, RTS_UI32 classId, std::string_view text) {
    if (!IsSecurityClass(classId)) return form;
    Key key;
    key.AddValue(form);
    key.Add(text.data(), text.size());
    return key.value();
}

// The address a line names in its first tag of the kind; empty when it names none.
std::string_view TagContent(std::string_view text, std::string_view open, std::string_view close) {
    const size_t at = text.find(open);
    if (at == std::string_view::npos) return {};
    const size_t begin = at + open.size();
    const size_t end = text.find(close, begin);
    if (end == std::string_view::npos) return {};
    return text.substr(begin, end - begin);
}

// The peer's address a line names: the first address tag of either kind in its text, and only
// when its format has one. A line names its peer's address before any text the peer chose (a
// name, a file), so a tag a peer writes into such a text comes later, or in a line whose format
// names no address at all, and charges nothing to the address it names.
std::string_view AddressNamed(std::string_view format, std::string_view text) {
    constexpr std::string_view kAddress = "<address>", kIpAddress = "<ipaddress>";
    if (format.find(kAddress) == std::string_view::npos && format.find(kIpAddress) == std::string_view::npos) return {};
    const size_t address = text.find(kAddress), ipAddress = text.find(kIpAddress);
    if (address == std::string_view::npos && ipAddress == std::string_view::npos) return {};
    return address < ipAddress ? TagContent(text.substr(address), kAddress, "</address>")
                               : TagContent(text.substr(ipAddress), kIpAddress, "</ipaddress>");
}

// The share a line is charged to: its address and form, or (without a form) its address alone;
// none (0) when it names no address.
RTS_UI64 ShareOf(RTS_UI64 form, std::string_view format, std::string_view text) {
    const std::string_view address = AddressNamed(format, text);
    if (address.empty()) return 0;
    Key key;
    key.AddValue(form);
    key.Add(address.data(), address.size());
    return key.value() != 0 ? key.value() : 1;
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
    LoggerHold logger(hLogger);
    return logger && logger->rec.Options.bEnable != 0 && (classId & logger->rec.Options.Filter) != 0;
}

// What a sweep takes out of the table, written once the table's lock is given back: a cause's
// summary, the overflow's count, or the report of a window that held lines back.
struct Summary {
    enum class Kind { kCause, kOverflow, kWindow } kind = Kind::kCause;
    Cause cause;
    Held held;
    RTS_UI32 count = 0;
    RTS_UI32 seconds = 0;
};

void WriteCause(const Cause& c, RTS_UI32 count, RTS_UI32 seconds) {
    const Origin& o = c.origin;
    const auto subjects = static_cast<unsigned>(c.subjects.count);
    const auto classId = static_cast<RTS_I32>(o.classId);
    const auto n = static_cast<unsigned>(count);
    const auto s = static_cast<unsigned>(seconds);
    const char* plural = n == 1 ? "" : "s";
    if (subjects == 0) {
        LogAdd(o.hLogger, o.cmpId, classId, o.errorId, o.infoId, "Repeated %u time%s in %u s: %s", n, plural, s, c.last);
    } else if (c.subjects.more) {
        LogAdd(o.hLogger, o.cmpId, classId, o.errorId, o.infoId,
               "Repeated %u times in %u s from more than %u subjects: %s", n, s, subjects, c.last);
    } else {
        LogAdd(o.hLogger, o.cmpId, classId, o.errorId, o.infoId, "Repeated %u time%s in %u s from %u subject%s: %s", n,
               plural, s, subjects, subjects == 1 ? "" : "s", c.last);
    }
}

// The window's report: how many lines were held back, then a line per form in that form's own
// component and class, showing the first one held back.
void WriteWindow(const Held& w, RTS_UI32 seconds) {
    LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_WARNING, ERR_OK, 0,
           "Held back %u lines of repeating causes in %u s, beyond the first of each form, %u of an address "
           "and form, %u others:",
           static_cast<unsigned>(w.total), static_cast<unsigned>(seconds),
           static_cast<unsigned>(LOG_REPEAT_ADDRESS_LINES), static_cast<unsigned>(LOG_REPEAT_BUDGET_LINES));
    for (RTS_UI32 i = 0; i < w.named; ++i) {
        const HeldForm& h = w.forms[i];
        LogAdd(h.origin.hLogger, h.origin.cmpId, static_cast<RTS_I32>(h.origin.classId), h.origin.errorId,
               h.origin.infoId, "Held back %u lines like: %s", static_cast<unsigned>(h.count), h.first);
    }
    if (w.others != 0) {
        LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_WARNING, ERR_OK, 0, "Held back %u lines of further forms",
               static_cast<unsigned>(w.others));
    }
}

void Write(const Summary& summary) {
    switch (summary.kind) {
        case Summary::Kind::kOverflow:
            LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_WARNING, ERR_OK, 0,
                   "%u entries of repeating causes not written in %u s: more causes than the log follows at once",
                   static_cast<unsigned>(summary.count), static_cast<unsigned>(summary.seconds));
            break;
        case Summary::Kind::kWindow:
            WriteWindow(summary.held, summary.seconds);
            break;
        case Summary::Kind::kCause:
            WriteCause(summary.cause, summary.count, summary.seconds);
            break;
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

// Ends a window that is over (all with bAll) (lock held): true with its report when it held
// lines back.
bool TakeWindow(RTS_UI32 now, RTS_UI32 length, bool bAll, Summary* pSummary) {
    if (!s_window.used || (!bAll && now - s_window.since < length)) return false;
    const bool held = s_window.held.total != 0;
    if (held) {
        pSummary->kind = Summary::Kind::kWindow;
        pSummary->held = s_window.held;
        pSummary->seconds = Seconds(now - s_window.since);
    }
    s_window = Window{};
    return held;
}

// Writes the summaries that are due (all counts still open with bAll), one at a time.
void WriteDue(bool bAll) {
    for (;;) {
        Summary summary;
        bool found = false;
        {
            std::lock_guard guard(s_lock);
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
                summary.kind = Summary::Kind::kOverflow;
                found = true;
            }
            if (!found) found = TakeWindow(now, interval, bAll, &summary);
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
    RTS_UI64 form;
    RTS_UI64 key;
    RTS_UI64 share;  // 0: none, the common budget
    RTS_UI64 address;  // the address alone, for what it writes with all its forms
    RTS_UI32 subject;
    Origin origin;
    const char* pszText;
};

// The share of the line's address and form (lock held); none when it names no address or the
// window follows as many shares as it can.
Share* ShareFor(Share (&shares)[kSharesKept], RTS_UI32& count, RTS_UI64 key) {
    if (key == 0) return nullptr;
    for (RTS_UI32 i = 0; i < count; ++i) {
        if (shares[i].key == key) return &shares[i];
    }
    if (count == kSharesKept) return nullptr;
    Share& share = shares[count++];
    share.key = key;
    return &share;
}

// Whether a line may be written in the budget's window (lock held): the first of its form is,
// and the others while their address's share or (without one) the common budget lasts; a line
// held back is counted by its form.
bool Admit(const Filing& f, RTS_UI32 now, RTS_UI32 interval) {
    Window& w = s_window;
    if (!w.used) {
        w.used = true;
        w.since = now;
        NoteDue(now + interval);
    }
    bool firstOfForm = w.formCount < kFormsKept;
    for (RTS_UI32 i = 0; i < w.formCount && firstOfForm; ++i) firstOfForm = w.forms[i] != f.form;
    if (firstOfForm) {
        w.forms[w.formCount++] = f.form;
        return true;
    }
    if (Share* pShare = ShareFor(w.shares, w.shareCount, f.share); pShare != nullptr) {
        // One address over many forms is held to less than all shares together, so that its
        // flood leaves the other addresses lines to write.
        Share* pAddress = ShareFor(w.addresses, w.addressCount, f.address);
        const bool addressLeft = pAddress == nullptr || pAddress->written < LOG_REPEAT_ADDRESS_ALL_FORMS_LINES;
        // An address that wrote lines already stops short of the lines kept for new addresses.
        const bool wroteAlready = pAddress == nullptr || pAddress->written > 0;
        const RTS_UI32 pool =
            wroteAlready ? LOG_REPEAT_ADDRESSES_LINES - LOG_REPEAT_KEPT_FOR_NEW_ADDRESSES : LOG_REPEAT_ADDRESSES_LINES;
        // The first line of an address that wrote none is written even past them, up to one for
        // each address the window follows: however many addresses flood together, each of those
        // has its first refusal written.
        const bool firstOfAddress = pAddress != nullptr && pAddress->written == 0 &&
                                    w.sharesWritten < LOG_REPEAT_ADDRESSES_LINES + LOG_REPEAT_NEW_ADDRESSES_FIRST_LINES;
        if (pShare->written < LOG_REPEAT_ADDRESS_LINES && addressLeft && (firstOfAddress || w.sharesWritten < pool)) {
            ++pShare->written;
            if (pAddress != nullptr) ++pAddress->written;
            ++w.sharesWritten;
            return true;
        }
    } else if (f.share != 0) {
        // An address the window cannot follow writes one line from the common budget, not a
        // flood of them: its repeats would spend what later addresses and the lines without an
        // address may write.
        bool wroteAlready = false;
        for (RTS_UI32 i = 0; i < w.unfollowedCount && !wroteAlready; ++i) wroteAlready = w.unfollowed[i] == f.address;
        if (!wroteAlready && w.written < LOG_REPEAT_BUDGET_LINES) {
            ++w.written;
            w.unfollowed[w.unfollowedCount++] = f.address;
            return true;
        }
    } else if (w.written < LOG_REPEAT_BUDGET_LINES) {
        ++w.written;
        return true;
    }
    Held& held = w.held;
    ++held.total;
    for (RTS_UI32 i = 0; i < held.named; ++i) {
        if (held.forms[i].form == f.form) {
            ++held.forms[i].count;
            return false;
        }
    }
    if (held.named == kHeldFormsNamed) {
        ++held.others;
        return false;
    }
    HeldForm& h = held.forms[held.named++];
    h.form = f.form;
    h.origin = f.origin;
    h.count = 1;
    CMUtlSafeStrCpy(h.first, sizeof(h.first), f.pszText);
    return false;
}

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

// Files one entry of a cause (lock held): the first of its cause is written (within the budget),
// the others of an interval counted.
Outcome File(const Filing& f) {
    const RTS_UI32 now = SysTimeGetMs();
    const RTS_UI32 interval = s_intervalMs.load();
    for (Cause& c : s_causes) {
        Interval& i = c.interval;
        if (!i.used || c.key != f.key) continue;
        if (now - i.since >= interval && i.count == 0) {
            // Quiet for a whole interval: it starts anew.
            if (!Admit(f, now, interval)) return Outcome::kCounted;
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
        // Security lines are written rather than lost for want of room, within the budget.
        if (IsSecurityClass(f.origin.classId)) return Admit(f, now, interval) ? Outcome::kWrite : Outcome::kCounted;
        if (!s_overflow.used) {
            s_overflow = Interval{true, now, 0};
            NoteDue(now + interval);
        }
        ++s_overflow.count;
        return Outcome::kCounted;
    }
    if (!Admit(f, now, interval)) return Outcome::kCounted;
    *pPlace = Cause{};
    pPlace->interval = Interval{true, now, 0};
    pPlace->key = f.key;
    pPlace->origin = f.origin;
    CMUtlSafeStrCpy(pPlace->last, sizeof(pPlace->last), f.pszText);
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
    std::lock_guard guard(s_lock);
    for (Cause& c : s_causes) c = Cause{};
    s_overflow = Interval{};
    s_window = Window{};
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

namespace cmplog {
namespace {
// Files a line of the form pszFormat whose text is pszText: whether it is to be written.
bool FileRepeating(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 ulSubjectSize, RTS_UI32 cmpId,
                   RTS_UI32 classId, RTS_RESULT iErrorId, RTS_I32 iInfoId, const char* pszFormat, const char* text) {
    const std::string_view whole(text, strlen(text));
    const Origin origin{hLogger, cmpId, classId, iErrorId, iInfoId};
    const RTS_UI64 form = FormOf(origin, pszFormat);
    const Filing filing{form,   CauseOf(form, classId, whole), ShareOf(form, pszFormat, whole),
                        ShareOf(0, pszFormat, whole), SubjectOf(pSubject, ulSubjectSize), origin, text};
    std::lock_guard guard(s_lock);
    return File(filing) == Outcome::kWrite;
}
}  // namespace
}  // namespace cmplog

RTS_RESULT LogAddRepeatingArg(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 ulSubjectSize, RTS_UI32 cmpId,
                              RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId, const char* pszInfo,
                              va_list args) {
    if (pszInfo == nullptr || (pSubject == nullptr && ulSubjectSize != 0)) return ERR_PARAMETER;
    WriteWhenDue();
    const auto classId = static_cast<RTS_UI32>(iClassId);
    if (!Keeps(hLogger, classId)) return LogAddArg(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
    // The whole text, as the entries that write it hold it: two lines that differ only beyond
    // one entry's length are two causes.
    char text[LOG_TEXT_MAX + 1];
    va_list copy;
    va_copy(copy, args);
    CMUtlvsnprintf(text, sizeof(text), pszInfo, copy);
    va_end(copy);
    if (!FileRepeating(hLogger, pSubject, ulSubjectSize, cmpId, classId, iErrorId, iInfoId, pszInfo, text)) {
        return ERR_OK;
    }
    return LogAddArg(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
}

namespace {
// A line given as a format without arguments ('%' doubled): entry event callbacks that read the
// format see its text.
RTS_RESULT AddWithoutArguments(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId,
                               RTS_I32 iInfoId, const char* pszInfo, ...) {
    va_list none;
    va_start(none, pszInfo);
    const RTS_RESULT result = LogAddArg(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, none);
    va_end(none);
    return result;
}
void FormatWithoutArguments(char* pszText, RTS_SIZE size, const char* pszInfo, ...) {
    va_list none;
    va_start(none, pszInfo);
    CMUtlvsnprintf(pszText, size, pszInfo, none);
    va_end(none);
}
}  // namespace

RTS_RESULT LogAddRepeatingText(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 ulSubjectSize, RTS_UI32 cmpId,
                               RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId, const char* pszFormat,
                               const char* pszInfo) {
    if (pszFormat == nullptr || pszInfo == nullptr || (pSubject == nullptr && ulSubjectSize != 0)) {
        return ERR_PARAMETER;
    }
    WriteWhenDue();
    const auto classId = static_cast<RTS_UI32>(iClassId);
    if (Keeps(hLogger, classId)) {
        char text[LOG_TEXT_MAX + 1];
        FormatWithoutArguments(text, sizeof(text), pszInfo);
        if (!FileRepeating(hLogger, pSubject, ulSubjectSize, cmpId, classId, iErrorId, iInfoId, pszFormat, text)) {
            return ERR_OK;
        }
    }
    return AddWithoutArguments(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo);
}
