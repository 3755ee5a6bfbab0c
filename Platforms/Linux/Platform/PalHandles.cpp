/*
 * Gives callers numeric ids instead of object addresses and counts the calls on each object, so
 * that it is ended at most once and not while a counted call uses it. A HandleUse enters the table
 * when built and leaves it when destroyed. A close moves the entry from Open to Closing, when the
 * closer ends the object itself, or to Closed, when the last Leave does. The table's lock guards
 * the entries, but finish, wake, log and ownership callbacks run with it released, so they may use
 * the table again.
 */
#include "PalHandles.h"

#include "PalThread.h"

#include <atomic>
#include <new>
#include <vector>

namespace pal {
namespace {

// Small numbers stay free: a made-up handle of 1, 2, 3 ... never names anything.
constexpr uint64_t kFirstId = 0x100;
constexpr uint64_t kAllOnes32 = 0xFFFFFFFFu;

// One count serves all tables, so an id from one table is not found in another.
std::atomic<uint64_t> s_nextId{kFirstId};

uintptr_t IdOf(RTS_HANDLE h) { return reinterpret_cast<uintptr_t>(h); }
RTS_HANDLE HandleOfId(uintptr_t id) { return reinterpret_cast<RTS_HANDLE>(id); }

}  // namespace

uintptr_t NewHandleId() {
    for (;;) {
        uint64_t id = s_nextId.load(std::memory_order_relaxed);
        // The last value stays unused: once there, the count is used up and stays so.
        if (id >= static_cast<uint64_t>(UINTPTR_MAX)) return 0;
        // The exchange claims the id for this thread; if another thread was faster, the loop reads
        // the count again. Relaxed order is enough because only the number's uniqueness matters
        // and no other data is published through it.
        if (!s_nextId.compare_exchange_weak(id, id + 1, std::memory_order_relaxed)) continue;
        // The count has already moved past this value, so the next round yields 0x100000000 or
        // higher.
        if (id == kAllOnes32) continue;
        return static_cast<uintptr_t>(id);
    }
}

void testing::SkipHandleIdsTo(uint64_t next) {
    uint64_t id = s_nextId.load(std::memory_order_relaxed);
    // A failed exchange loads the current count into id, so the loop also ends when other threads
    // have carried it to next or beyond.
    while (id < next && !s_nextId.compare_exchange_weak(id, next, std::memory_order_relaxed)) {
    }
}

bool IsNoHandle(RTS_HANDLE h) { return IdOf(h) == 0 || h == RTS_INVALID_HANDLE || IdOf(h) == kAllOnes32; }

PFHandleLog RefusalLog::Log() {
    {
        QuietSignals quiet;
        std::lock_guard<InheritingMutex> guard(lock_);
        if (log_ != nullptr || findLog_ == nullptr) return log_;
    }
    // The search runs unlocked, so two threads may search at once; the first log stored is the one
    // both return. A null result leaves log_ empty, and the next line to be written searches
    // again.
    PFHandleLog found = findLog_(findContext_);
    QuietSignals quiet;
    std::lock_guard<InheritingMutex> guard(lock_);
    if (log_ == nullptr) log_ = found;
    return log_;
}

RTS_RESULT RefusalLog::Refuse(RTS_RESULT result, const char* pszFunction, RTS_HANDLE h, const char* pszNames,
                              bool foreign) {
    bool first = false;
    {
        QuietSignals quiet;
        std::lock_guard<InheritingMutex> guard(lock_);
        // The handles A, A, B, A give three lines. The flag is needed because lastRefused_ starts
        // as null: without it, a first refusal of handle 0 would look like a repeat and go
        // unlogged.
        first = !anyRefused_ || lastRefused_ != h;
        anyRefused_ = true;
        lastRefused_ = h;
    }
    // Log takes lock_ itself, so it is called only after the block above has released it.
    PFHandleLog log = first ? Log() : nullptr;
    if (log != nullptr) {
        log(nullptr, cmpId_, LOG_ERROR, result, 0,
            foreign ? "%s called with <handle>%p</handle>, which is another application's %s"
                    : "%s called with <handle>%p</handle>, which names no %s",
            pszFunction != nullptr ? pszFunction : "", h, pszNames);
    }
    return result;
}

void RefusalLog::Write(RTS_RESULT result, const char* pszText, const char* pszNames) {
    if (PFHandleLog log = Log()) log(nullptr, cmpId_, LOG_ERROR, result, 0, pszText, pszNames);
}

RTS_HANDLE HandleTable::Add(void* pObject, RTS_UI32 kind, RTS_RESULT* pResult) {
    return AddFor(CallerOwner(), pObject, kind, pResult);
}

RTS_HANDLE HandleTable::AddShared(void* pObject, RTS_UI32 kind, RTS_RESULT* pResult) {
    // With a null owner the entry passes the owner check in Enter for every caller, and
    // CloseOwnedBy skips it.
    return AddFor(nullptr, pObject, kind, pResult);
}

// The table takes over the object whether or not this succeeds: on failure the object has been
// given to the table's finish, and the caller must not use it again.
RTS_HANDLE HandleTable::AddFor(Owner owner, void* pObject, RTS_UI32 kind, RTS_RESULT* pResult) {
    const uintptr_t id = NewHandleId();
    if (id != 0) {
        QuietSignals quiet;
        std::lock_guard<InheritingMutex> guard(lock_);
        try {
            entries_.emplace(id, Entry{pObject, kind, 0, State::Open, true, nullptr, owner});
            return HandleOfId(id);
        } catch (const std::bad_alloc&) {
        }
    }
    // Not handed out: nobody could ever close it.
    bool keep = false;
    // The keep wish is ignored, since there is no handle that could stay open.
    if (spec_.finish != nullptr) spec_.finish(pObject, kind, &keep);
    RtsSetResult(pResult, ERR_NO_MEMORY);
    return RTS_INVALID_HANDLE;
}

bool HandleTable::Names(const void* pObject, RTS_UI32* pKind) {
    QuietSignals quiet;
    std::lock_guard<InheritingMutex> guard(lock_);
    // The map is keyed by id, so a search by object walks the entries while holding the lock; its
    // cost grows with the number of handles.
    for (const auto& [id, entry] : entries_) {
        if (entry.object == pObject && entry.state == State::Open) {
            if (pKind != nullptr) *pKind = entry.kind;
            return true;
        }
    }
    return false;
}

RTS_HANDLE HandleTable::HandleOf(const void* pObject, RTS_UI32 kind) {
    QuietSignals quiet;
    std::lock_guard<InheritingMutex> guard(lock_);
    for (const auto& [id, entry] : entries_) {
        if (entry.object == pObject && entry.kind == kind && entry.state == State::Open) return HandleOfId(id);
    }
    return RTS_INVALID_HANDLE;
}

void HandleTable::Forget(const void* pObject) {
    QuietSignals quiet;
    std::lock_guard<InheritingMutex> guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& entry = it->second;
        // An entry in Closing belongs to the thread that is ending the object, which looks it up
        // by id afterwards and removes it itself.
        if (entry.object != pObject || entry.state == State::Closing) {
            ++it;
            continue;
        }
        if (entry.users == 0) {
            it = entries_.erase(it);
            continue;
        }
        // Calls still hold the object, so the entry stays to count them and the last Leave erases
        // it. Clearing finishAtEnd also cancels the finish of a close that was already waiting for
        // those calls.
        entry.state = State::Closed;
        entry.finishAtEnd = false;
        ++it;
    }
}

void HandleTable::Clear() {
    QuietSignals quiet;
    std::lock_guard<InheritingMutex> guard(lock_);
    // A use still under way finds no entry when it leaves and simply returns; nothing is finished
    // here.
    entries_.clear();
}

size_t HandleTable::OpenCount() {
    QuietSignals quiet;
    std::lock_guard<InheritingMutex> guard(lock_);
    size_t count = 0;
    for (const auto& [id, entry] : entries_) count += entry.state == State::Open ? 1 : 0;
    return count;
}

RTS_RESULT HandleTable::Refuse(const char* pszFunction, RTS_HANDLE h, RTS_UI32 kind, bool foreign) {
    const char* names = spec_.pszNames;
    // A kind outside the table of names, such as kAnyKind, falls back to the general text.
    if (spec_.kindNames != nullptr && kind < spec_.kindCount) names = spec_.kindNames[kind];
    return refusals_.Refuse(IsNoHandle(h) ? spec_.noHandle : spec_.badHandle, pszFunction, h, names, foreign);
}

void* HandleTable::Enter(RTS_HANDLE h, RTS_UI32 kind, RTS_UI32* pKind, bool* pForeign) {
    if (IsNoHandle(h)) return nullptr;
    const Owner caller = CallerOwner();
    // Another owner than the caller's, found to be one whose handles the caller may use (an
    // ancestor): asked outside the table's lock, as the answer may take the application list's.
    Owner allowed = nullptr;
    for (;;) {
        QuietSignals quiet;
        std::unique_lock<InheritingMutex> guard(lock_);
        auto it = entries_.find(IdOf(h));
        if (it == entries_.end()) return nullptr;
        Entry& entry = it->second;
        // A closed handle and one of the wrong kind both return null with *pForeign untouched, so
        // they are logged as naming nothing rather than as another application's.
        if (entry.state != State::Open || (kind != kAnyKind && entry.kind != kind)) return nullptr;
        // The runtime's own calls may use every handle; an application's code its own, the
        // runtime's and those of the applications whose memory it runs over (its ancestors).
        const Owner owner = entry.owner;
        if (caller != nullptr && owner != nullptr && owner != caller && owner != allowed) {
            // The second pass accepts only the owner that was just approved. Any other is refused
            // without asking again, which bounds the loop.
            if (allowed != nullptr) {
                *pForeign = true;
                return nullptr;
            }
            guard.unlock();
            if (!MayUse(caller, owner)) {
                *pForeign = true;
                return nullptr;
            }
            allowed = owner;
            continue;  // looked up again: the handle may have been closed meanwhile
        }
        // Counted under the same lock that checked the state, so no close can slip in between and
        // end the object before this use is visible.
        ++entry.users;
        *pKind = entry.kind;
        return entry.object;
    }
}

void HandleTable::Leave(RTS_HANDLE h) {
    void* object = nullptr;
    RTS_UI32 kind = 0;
    Finish finish = nullptr;
    {
        QuietSignals quiet;
        std::lock_guard<InheritingMutex> guard(lock_);
        auto it = entries_.find(IdOf(h));
        if (it == entries_.end()) return;
        Entry& entry = it->second;
        // The count drops in every case, but the entry goes only when this was the last use and
        // the handle is Closed. An Open entry with no users stays for later calls.
        if (--entry.users != 0 || entry.state != State::Closed) return;
        if (entry.finishAtEnd) {
            object = entry.object;
            kind = entry.kind;
            finish = entry.finish;
        }
        // Erased before the object is finished, so once the lock is released no other thread can
        // reach the object through this entry.
        entries_.erase(it);
    }
    if (object != nullptr) FinishLate(object, kind, finish);
}

size_t HandleTable::CloseOwnedBy(Owner owner) {
    // Null stands for the runtime itself, whose handles do not end with an application.
    if (owner == nullptr) return 0;
    struct Ended {
        uintptr_t id;
        void* object;
        RTS_UI32 kind;
        bool inUse;
    };
    // The work has two phases: under the lock the owner's open handles are listed and marked, so
    // later calls are refused at once; then the objects are ended without the lock.
    std::vector<Ended> ended;
    {
        QuietSignals quiet;
        std::lock_guard<InheritingMutex> guard(lock_);
        for (auto& [id, entry] : entries_) {
            // A handle whose close is under way (or done, waiting for its calls) is that close's.
            if (entry.owner != owner || entry.state != State::Open) continue;
            const bool inUse = entry.users != 0;
            try {
                // Listed before the state changes, so a failed allocation leaves this entry Open
                // and untouched.
                ended.push_back(Ended{id, entry.object, entry.kind, inUse});
            } catch (const std::bad_alloc&) {
                break;  // the rest stay open, and are ended by the next call for the owner
            }
            if (inUse) {
                // The calls under way keep the object; the last of them finishes it. This walk
                // counts as one more of them until it has woken them.
                entry.state = State::Closed;
                // May be null; FinishLate then falls back to the table's finish.
                entry.finish = spec_.ownerEnd;
                ++entry.users;
            } else {
                entry.state = State::Closing;
            }
        }
    }
    const Finish finish = spec_.ownerEnd != nullptr ? spec_.ownerEnd : spec_.finish;
    for (const Ended& e : ended) {
        if (e.inUse) {
            if (spec_.wake != nullptr) spec_.wake(e.object, e.kind);
            // Gives back the extra count. With one call under way the count went from 1 to 2; if
            // that call has returned since, this brings it from 1 to 0 and finishes the object
            // here.
            Leave(HandleOfId(e.id));
            continue;
        }
        bool keep = false;
        // The entry stays in the map as Closing during this call, so Enter refuses the handle and
        // Forget leaves it alone. The keep wish is not honoured: the entry is erased either way.
        const RTS_RESULT result = finish != nullptr ? finish(e.object, e.kind, &keep) : ERR_OK;
        if (result != ERR_OK) {
            refusals_.Write(result, "A %s of an application that went failed to close", spec_.pszNames);
        }
        QuietSignals quiet;
        std::lock_guard<InheritingMutex> guard(lock_);
        entries_.erase(e.id);
    }
    // Includes handles that were in use, whose objects may not be finished yet when this returns.
    return ended.size();
}

void HandleTable::FinishLate(void* pObject, RTS_UI32 kind, Finish finish) {
    if (finish == nullptr) finish = spec_.finish;
    if (finish == nullptr) return;
    bool keep = false;
    const RTS_RESULT result = finish(pObject, kind, &keep);
    // The close that caused this has already answered its caller, so a failure can only be logged.
    if (result != ERR_OK) {
        refusals_.Write(result, "A %s closed while other calls still used it failed to close after the last of them",
                        spec_.pszNames);
    }
}

HandleUse::HandleUse(HandleTable& table, const char* pszFunction, RTS_HANDLE h, RTS_UI32 kind)
    : table_(table), function_(pszFunction), handle_(h) {
    // Enter only ever sets this to true, so it must start as false.
    bool foreign = false;
    object_ = table_.Enter(h, kind, &kind_, &foreign);
    if (object_ == nullptr) refusal_ = table_.Refuse(pszFunction, h, kind, foreign);
}

HandleUse::~HandleUse() {
    // Null after a refusal or after Close has ended the object itself; in both cases no count is
    // left to give back.
    if (object_ != nullptr) table_.Leave(handle_);
}

RTS_RESULT HandleUse::Close(Busy whenBusy, RTS_RESULT busyResult, HandleTable::Finish finish) {
    if (object_ == nullptr) return refusal_;
    enum class Step { Refused, Busy, Deferred, Now } step;
    {
        QuietSignals quiet;
        std::lock_guard<InheritingMutex> guard(table_.lock_);
        auto it = table_.entries_.find(IdOf(handle_));
        if (it == table_.entries_.end() || it->second.state != HandleTable::State::Open) {
            // Of two closes at once, the first to take the lock changes the state; the second sees
            // it is no longer Open and ends here.
            step = Step::Refused;
        } else if (HandleTable::Entry& entry = it->second; entry.users > 1) {
            // This use is itself one of the users, so a count of 2 means one other call. A Busy
            // answer changes nothing, and the handle stays open.
            step = whenBusy == Busy::Refuse ? Step::Busy : Step::Deferred;
            if (step == Step::Deferred) {
                entry.state = HandleTable::State::Closed;
                entry.finish = finish;
            }
        } else {
            entry.state = HandleTable::State::Closing;
            step = Step::Now;
        }
    }
    // This use still counts in every case but the last: the object stays until it leaves.
    switch (step) {
        case Step::Refused:
            return table_.Refuse(function_, handle_, kind_);
        case Step::Busy:
            return busyResult;
        case Step::Deferred:
            // The state is already Closed, so a woken call that tries the handle again is refused.
            // The object is still valid here because this use is counted until its destructor
            // leaves.
            if (table_.spec_.wake != nullptr) table_.spec_.wake(object_, kind_);
            return ERR_OK;
        case Step::Now:
            break;
    }
    if (finish == nullptr) finish = table_.spec_.finish;
    bool keep = false;
    // Runs without the lock: the Closing state lets no new call in, and this use is the only one
    // left.
    const RTS_RESULT result = finish != nullptr ? finish(object_, kind_, &keep) : ERR_OK;
    {
        QuietSignals quiet;
        std::lock_guard<InheritingMutex> guard(table_.lock_);
        auto it = table_.entries_.find(IdOf(handle_));
        // Clear may have emptied the table while the finish ran.
        if (it != table_.entries_.end()) {
            if (keep) {
                // The object could not be closed, so the handle works again. Its count is dropped
                // here because the destructor will not call Leave once object_ is null.
                it->second.state = HandleTable::State::Open;
                --it->second.users;
            } else {
                table_.entries_.erase(it);
            }
        }
    }
    object_ = nullptr;
    return result;
}

}  // namespace pal
