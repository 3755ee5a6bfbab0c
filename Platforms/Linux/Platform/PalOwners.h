// Whose a handle is. What application code opens, itself or through the jobs and calls the
// runtime makes on its behalf (a file, a socket, a timer, a lock ...), belongs to that
// application: another application's code is refused it (but not the code of its child
// applications, which run over its memory), and it is closed when the application goes, so that
// a port it listened on, a file it held open or a lock it made does not outlive it. What the
// runtime opens for itself belongs to nobody and stays as it is.
//
// The owner is an opaque tag the application layer gives (its application record); this layer
// only compares it, and asks that layer whether one owner is another's ancestor. Who calls is known from the thread: the code that runs application code or
// work on its behalf (an IEC task's cycle, a call into application code from outside the tasks,
// a job's step) sets the owner for the thread while it runs (OwnerScope). A thread without one
// calls for the runtime.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pal {

using Owner = const void*;

// The owner the calling thread works for: the innermost OwnerScope; null (the runtime) without.
Owner CallerOwner();

// Whether code that works for `caller` may use what `owner` opened: everything for the runtime's
// own calls (a null caller), the runtime's handles (a null owner), its own, and an ancestor's
// where the application layer says so (a child application runs over its parent's memory, where
// the parent's handles are kept). Takes no lock of this layer: a table asks it outside its own.
bool MayUse(Owner caller, Owner owner);
// Whether `owner` is an ancestor of `caller` (the application layer's answer; it may take the
// application list's lock). Null: none is.
using OwnerAncestry = bool (*)(Owner caller, Owner owner);
void SetOwnerAncestry(OwnerAncestry ancestry);

// The life of an owner: a number the application layer gives the owner when it begins (its
// record goes on the list) and takes back when it ends (its deletion is over), never given to
// another owner. What keeps an owner's address past the owner's end keeps
// its life with it: an owner later made at the same address has another, so the kept address no
// longer names it. LifeOf: the owner's life, 0 for one that has not begun or has ended (and for
// every owner where the application layer gives none).
uint64_t BeginOwner(Owner owner);
void EndOwner(Owner owner);
uint64_t LifeOf(Owner owner);

// Sets the calling thread's owner until it ends; scopes nest.
class OwnerScope {
public:
    explicit OwnerScope(Owner owner);
    ~OwnerScope();
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

private:
    Owner previous_;
};

// A registry of handles that owners hold (every HandleTable is one): listed while it lives, so
// that the end of an owner reaches it without anyone naming it.
class OwnedResources {
public:
    OwnedResources();
    virtual ~OwnedResources();
    OwnedResources(const OwnedResources&) = delete;
    OwnedResources& operator=(const OwnedResources&) = delete;

    // Ends every handle the owner holds here: refused from now on, the object closed now or,
    // while a call still uses it, when that call returns. The number of handles ended.
    virtual size_t CloseOwnedBy(Owner owner) = 0;
    // A registry of threads that run an owner's code on their own, outside the calls the runtime
    // makes into it (tasks the application's code made): asks the owner's to end, and counts
    // those still running.
    virtual void AskToEnd(Owner /*owner*/) {}
    virtual size_t StillRunning(Owner /*owner*/) { return 0; }

private:
    friend size_t CloseOwned(Owner owner);
    friend size_t EndOwnedWork(Owner owner, uint32_t timeoutMs);
    OwnedResources* previous_ = nullptr;
    OwnedResources* next_ = nullptr;
};

// Ends every handle the owner holds in every registry; the number ended. For a null owner
// nothing (the runtime's own handles are never ended this way).
size_t CloseOwned(Owner owner);

// Asks every thread that runs the owner's code on its own (AskToEnd of each registry) to end,
// and waits up to timeoutMs (the layer's clock) until none runs; the number still running then.
// The owner's code must not go while one runs it.
size_t EndOwnedWork(Owner owner, uint32_t timeoutMs);

}  // namespace pal
