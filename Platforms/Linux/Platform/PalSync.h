// The platform's synchronisation objects: the process-local recursive lock, counting
// semaphores, and the named mutexes and auto-reset events that several processes share.
//
// Time-outs are in milliseconds on the runtime clock (PalTime.h): 0 polls, kWaitForever
// waits without limit. With the fake clock on, a wait blocks in real-time slices of at
// most kFakeClockPollNs and re-reads the clock, so tests move long time-outs by hand.
//
// Semaphores, named mutexes and events are reached through handles that the layer checks
// in its own table, as an operating system checks its handles: an unknown or closed
// handle is refused, never dereferenced, and an object stays alive until the last wait
// on it has returned.
//
// Named objects live in POSIX shared memory under "/velmora.<escaped name>" (see
// SyncObjectName). Lifetime of such a shared-memory object:
//  - every process that has the object open holds a shared file lock on it; the lock
//    goes away with the process, however it ends;
//  - the last process to close the object (the one that then gets the lock exclusively)
//    unlinks the name;
//  - a name left behind by processes that ended without closing (crash, kill, exit
//    without delete) holds no file lock any more: the next opener sees that no live
//    process uses it and initialises it afresh, reported as newly created. A lock held
//    by a process that crashed therefore never wedges the next start;
//  - while another process still has the object open, its robust mutex reports a dead
//    owner to the next thread that enters, which then counts as having entered.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pal {

inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

enum class WaitStatus {
    Ok,
    Abandoned,  // a named mutex whose owner ended without leaving; the caller owns it now
    Timeout,
    Failed,     // unknown handle, or the wait itself failed
};

// Process-local recursive lock, the runtime's critical section. Lives where its owner puts
// it (the lock block of a SysSem handle); not copyable, not movable. It inherits priority: a
// thread that holds it runs at the priority of the highest thread waiting for it, so an IEC task
// that needs a lock held by a thread of normal priority does not wait for every thread between
// the two.
class RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // False when the operating system refuses to set the lock up.
    bool Init();
    // Releases the lock. Refused (false) while another thread holds it; levels that the
    // calling thread still holds are given up first.
    bool Destroy();
    // Waits without limit; false only when the lock cannot be taken at all
    // (recursion depth exhausted).
    bool Lock();
    // False when another thread holds the lock.
    bool TryLock();
    // False when the calling thread does not hold the lock.
    bool Unlock();

private:
    pthread_mutex_t mutex_{};
};

// A lock with priority inheritance for the short critical sections that threads of every
// priority pass (handle tables that the tick and the IEC tasks look handles up in): a thread of
// normal priority that holds it must not be kept from leaving it by the threads between it and a
// waiting real-time thread. For std::lock_guard; not recursive.
class InheritingMutex {
public:
    InheritingMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        const bool inheriting = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
                                pthread_mutex_init(&mutex_, &attr) == 0;
        if (!inheriting) pthread_mutex_init(&mutex_, nullptr);
        pthread_mutexattr_destroy(&attr);
    }
    ~InheritingMutex() { pthread_mutex_destroy(&mutex_); }
    InheritingMutex(const InheritingMutex&) = delete;
    InheritingMutex& operator=(const InheritingMutex&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_{};
};

// Counting semaphore with a maximum.
struct PalSemaphore;
using SemaphoreHandle = PalSemaphore*;

// Null when initial exceeds maximum or the object cannot be set up.
SemaphoreHandle SemaphoreCreate(uint32_t initial, uint32_t maximum);
enum class CloseStatus { Ok, InvalidHandle };
CloseStatus SemaphoreClose(SemaphoreHandle hSem);
WaitStatus SemaphoreWait(SemaphoreHandle hSem, uint32_t timeoutMs);
enum class PostStatus { Ok, AtMaximum, InvalidHandle };
PostStatus SemaphorePost(SemaphoreHandle hSem);

// Named mutex shared between processes; recursive for the thread that owns it.
struct PalNamedMutex;
using NamedMutexHandle = PalNamedMutex*;

// Opens the mutex of this name, creating it when no live process has it; *pExisted tells
// which (may be null). An empty name gives a mutex no one else can open. Null when the
// name belongs to an object of another kind or the object cannot be set up.
NamedMutexHandle NamedMutexOpen(std::u16string_view name, bool* pExisted);
CloseStatus NamedMutexClose(NamedMutexHandle hMutex);
// Ok or Abandoned: the caller owns the mutex.
WaitStatus NamedMutexLock(NamedMutexHandle hMutex, uint32_t timeoutMs);
// False when the calling thread does not own the mutex or the handle is unknown.
bool NamedMutexUnlock(NamedMutexHandle hMutex);

// Auto-reset event, unnamed (empty name) or shared between processes by name. Starts not
// signalled; a set stays pending until one wait consumes it; one set releases one wait.
struct PalEvent;
using EventHandle = PalEvent*;

EventHandle EventOpen(std::u16string_view name, bool* pExisted);
CloseStatus EventClose(EventHandle hEvent);
bool EventSet(EventHandle hEvent);
WaitStatus EventWait(EventHandle hEvent, uint32_t timeoutMs);

// The shared-memory name of a named object: "/velmora." followed by the name, each
// character kept when it is printable ASCII other than '/' and '%', else written as
// "%XX" (up to U+00FF) or "%uXXXX". Names that would exceed the file-name limit keep a
// readable head and end in "~" and a 64-bit hash of the whole escaped name.
std::string SyncObjectName(std::u16string_view name);

}  // namespace pal
