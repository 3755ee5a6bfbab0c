// Handles that the runtime gives to code it cannot trust to use them rightly: application code
// keeps a handle in a variable and may give it back after closing it, give one of another
// library, zero, or a number it made up, and two of its tasks may close one object at once.
//
// A handle is an id, never the object's address: ids come from one count for the whole process
// and never repeat while it runs, so a closed handle stays refused when a new object takes the
// old one's memory. A call uses an object only through a HandleUse, which counts it; a close
// ends the handle at once for every later call, and exactly one close of a handle reaches the
// object. The object itself is ended (its Finish) only when no call uses it any more.
//
// A handle is its opener's (PalOwners.h): one that application code opened, itself or through
// a job or call made on its behalf, is refused to another application's code and ended when
// CloseOwned names its application.
#pragma once

#include "CmpStd.h"
#include "PalOwners.h"
#include "PalSync.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace pal {

// A number for a new handle: never 0, never all ones (in 32 bits or pointer size), never given
// twice while the process runs. 0 once the count is used up (not in the life of a 64-bit host).
uintptr_t NewHandleId();
namespace testing {
// Moves the count on to at least next, never back: a test reaches the ids of a process that has
// run for long.
void SkipHandleIdsTo(uint64_t next);
}  // namespace testing

// True for the values that name nothing by convention: 0 and -1 (also -1 kept in 32 bits).
bool IsNoHandle(RTS_HANDLE h);

using PFHandleLog = RTS_RESULT (*)(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId,
                                   RTS_I32 iInfoId, const char* pszInfo, ...);

// The log of refused handles of one library: one line for as long as the same handle keeps
// coming (a task that calls with it every cycle writes one line, not one per cycle), and the
// lines about objects that could not be ended. Also for libraries whose handles cannot be ids
// (numbers fixed by a protocol or by a record IEC code reads).
class RefusalLog {
public:
    // Finds the log function at run time (null while there is none yet): for a component that
    // starts before the logger, the first line looks for it.
    using FindLog = PFHandleLog (*)(const void* pContext);

    RefusalLog(RTS_UI32 cmpId, PFHandleLog log) : cmpId_(cmpId), log_(log) {}
    RefusalLog(RTS_UI32 cmpId, FindLog findLog, const void* pContext)
        : cmpId_(cmpId), findLog_(findLog), findContext_(pContext) {}
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // "<function> called with <handle>h</handle>, which names no <names>" (or, with
    // foreign, "which is another application's <names>"), unless the last refusal was of the
    // same handle; the result it is given back.
    RTS_RESULT Refuse(RTS_RESULT result, const char* pszFunction, RTS_HANDLE h, const char* pszNames,
                      bool foreign = false);
    // A line of its own, always written.
    void Write(RTS_RESULT result, const char* pszText, const char* pszNames);

private:
    PFHandleLog Log();

    RTS_UI32 cmpId_;
    PFHandleLog log_ = nullptr;
    FindLog findLog_ = nullptr;
    const void* findContext_ = nullptr;
    InheritingMutex lock_;
    bool anyRefused_ = false;
    RTS_HANDLE lastRefused_ = nullptr;
};

class HandleUse;

// A Finish (below) that ends the object with its component's native close or delete.
template <RTS_RESULT (*Close)(RTS_HANDLE)>
RTS_RESULT FinishWith(void* pObject, RTS_UI32 /*kind*/, bool* /*pKeep*/) {
    return Close(pObject);
}

class HandleTable : public OwnedResources {
public:
    // Ends an object for good: called once per object, by the close, or by the last call that
    // still used it when the close came. Its result is the close's result when the close ends
    // the object itself; *pKeep = true asks that the handle stay open (the object could not be
    // closed and is still whole); that wish counts only there.
    using Finish = RTS_RESULT (*)(void* pObject, RTS_UI32 kind, bool* pKeep);
    // Wakes the calls that wait on an object which a close has ended (a blocking receive on a
    // socket), so that the last of them can finish it.
    using Wake = void (*)(void* pObject, RTS_UI32 kind);

    static constexpr RTS_UI32 kAnyKind = 0xFFFFFFFFu;

    struct Spec {
        RTS_UI32 cmpId;
        // What a live handle names, for the log line of a refusal ("open file"), or one text per
        // kind when kindNames is given.
        const char* pszNames;
        RTS_RESULT noHandle;   // the result for 0 and -1
        RTS_RESULT badHandle;  // the result for a closed, foreign or made-up handle
        Finish finish;
        Wake wake = nullptr;
        const char* const* kindNames = nullptr;
        RTS_UI32 kindCount = 0;
        // How an object is ended when its owner goes, where the table's finish does not end it
        // (a table whose closes each pass their own); null: the finish.
        Finish ownerEnd = nullptr;
    };

    HandleTable(const Spec& spec, PFHandleLog log) : spec_(spec), refusals_(spec.cmpId, log) {}
    HandleTable(const Spec& spec, RefusalLog::FindLog findLog, const void* pContext)
        : spec_(spec), refusals_(spec.cmpId, findLog, pContext) {}
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // A new handle for the object, the calling thread's owner's (CallerOwner); -1 when there is
    // none (no memory, ids used up): then the object is finished here and *pResult (may be
    // null) is ERR_NO_MEMORY.
    RTS_HANDLE Add(void* pObject, RTS_UI32 kind = 0, RTS_RESULT* pResult = nullptr);
    // The same for a handle that is nobody's: one handle a table gives to every caller that
    // names the object (a logger, a shared memory area or an event of the runtime, found by
    // name), which several applications may hold at once; no application's end closes it.
    RTS_HANDLE AddShared(void* pObject, RTS_UI32 kind = 0, RTS_RESULT* pResult = nullptr);
    // The same for what a native create function returned: -1 stays -1.
    RTS_HANDLE AddNative(RTS_HANDLE hNative, RTS_RESULT* pResult) {
        return hNative != RTS_INVALID_HANDLE ? Add(hNative, 0, pResult) : RTS_INVALID_HANDLE;
    }

    // True while an open handle names the object; its kind in *pKind (may be null).
    bool Names(const void* pObject, RTS_UI32* pKind = nullptr);
    // The open handle that names the object as that kind; -1 when none does.
    RTS_HANDLE HandleOf(const void* pObject, RTS_UI32 kind);

    // Ends every open handle of the object without finishing it (its memory is taken over by
    // another object); calls that still use it keep it until they return.
    void Forget(const void* pObject);

    // Forgets every handle (the end of the runtime: the objects go with their component).
    void Clear();

    // Logs a refusal of the handle in the call and gives the result for it.
    RTS_RESULT Refuse(const char* pszFunction, RTS_HANDLE h, RTS_UI32 kind = kAnyKind, bool foreign = false);

    // Open handles and the calls counted on each (tests).
    size_t OpenCount();

    // Ends the owner's handles (OwnedResources): each as a close that waits for the calls
    // still using it (Busy::Defer), the object finished by ownerEnd or the finish.
    size_t CloseOwnedBy(Owner owner) override;

private:
    friend class HandleUse;

    enum class State : RTS_UI8 { Open, Closing, Closed };
    struct Entry {
        void* object;
        RTS_UI32 kind;
        RTS_UI32 users;
        State state;
        bool finishAtEnd;  // false once forgotten: the last call leaves the object alone
        Finish finish;     // how the last call ends it, when not the table's own way
        Owner owner;       // who opened it; null: the runtime
    };

    RTS_HANDLE AddFor(Owner owner, void* pObject, RTS_UI32 kind, RTS_RESULT* pResult);
    // The object of an open handle of the kind, counted as used; null if there is none, with
    // *pForeign true when the handle is another application's.
    void* Enter(RTS_HANDLE h, RTS_UI32 kind, RTS_UI32* pKind, bool* pForeign);
    // Ends one call's use; finishes the object when a close waits for this last use.
    void Leave(RTS_HANDLE h);
    void FinishLate(void* pObject, RTS_UI32 kind, Finish finish);

    Spec spec_;
    RefusalLog refusals_;
    // Every call on a handle passes it, IEC tasks of real-time priority among them.
    InheritingMutex lock_;
    std::unordered_map<uintptr_t, Entry> entries_;
};

// One call's use of a handle. Empty (and the refusal logged) when the handle names no open
// object of the kind.
class HandleUse {
public:
    HandleUse(HandleTable& table, const char* pszFunction, RTS_HANDLE h, RTS_UI32 kind = 0);
    ~HandleUse();
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    explicit operator bool() const { return object_ != nullptr; }
    template <class T>
    T* get() const {
        return static_cast<T*>(object_);
    }
    // The object as the native handle it is (null when refused).
    RTS_HANDLE native() const { return object_; }
    RTS_UI32 kind() const { return kind_; }
    // The result for the refused handle (ERR_OK while the use holds an object).
    RTS_RESULT refusal() const { return refusal_; }
    // For the calls that answer a value and their result through a pointer: true, with the
    // refusal stored there, when the handle was refused.
    bool RefusedInto(RTS_RESULT* pResult) const {
        if (object_ != nullptr) return false;
        RtsSetResult(pResult, refusal_);
        return true;
    }

    // What a close does while other calls use the object.
    enum class Busy {
        Refuse,  // nothing; the close answers busyResult (a lock that another task waits for)
        Defer,   // the handle ends now, the object when the last call returns (ERR_OK)
    };
    // Ends the handle: later calls are refused, and of two closes at once only one gets here
    // (the other is refused as a closed handle). With no other call using the object it is
    // finished now and the result is the Finish's. `finish` ends it in another way than the
    // table's own (a delete by handle), now or after the last call.
    RTS_RESULT Close(Busy whenBusy, RTS_RESULT busyResult = ERR_FAILED, HandleTable::Finish finish = nullptr);

private:
    HandleTable& table_;
    const char* function_;
    RTS_HANDLE handle_;
    void* object_ = nullptr;
    RTS_UI32 kind_ = 0;
    RTS_RESULT refusal_ = ERR_OK;
};

}  // namespace pal
