// The exit of a component that serves a service group. Unregistering takes the handler off the
// service server's registry and waits up to 5 s for requests that still run in it. When that wait
// runs out (ERR_TIMEOUT), such a request goes on after the component's exit and still uses what
// the component gave it: its pools, tables, locks and events then stay as they are, neither freed
// nor reset (a leak at exit, never a write into freed memory). Kept events go with the event
// manager, which deletes every event at its own exit; the rest the component frees at its next
// start in the process, when nothing of the runtime before runs any more.
//
// Header-only: components that find the service server by name use it as well as those that
// link it.
#pragma once

#include "CmpLogItf.h"
#include "CmpStd.h"

#include <atomic>

namespace srvexit {

class HandlerExit {
public:
    constexpr HandlerExit(RTS_UI32 cmpId, RTS_UI32 ulServiceGroup) : cmpId_(cmpId), group_(ulServiceGroup) {}
    HandlerExit(const HandlerExit&) = delete;
    HandlerExit& operator=(const HandlerExit&) = delete;

    // Takes what the unregistration answered: true when no request runs in the handler any more
    // and the component frees what it uses; false (logged) when one still runs.
    bool Note(RTS_RESULT unregistered) {
        if (unregistered != ERR_TIMEOUT) return !kept_.load();
        kept_.store(true);
        LogAdd(STD_LOGGER, cmpId_, LOG_WARNING, ERR_TIMEOUT, 0,
               "A request still runs in the handler of service group %u after the wait: what it uses is kept",
               static_cast<unsigned>(group_));
        return false;
    }

    // Unregisters through the service server's function as the component bound it; without one
    // (no service server) nothing runs in the handler.
    template <typename PFUnregister, typename PFHandler>
    bool Unregister(PFUnregister pfUnregister, PFHandler pfHandler) {
        return Note(pfUnregister != nullptr ? pfUnregister(group_, pfHandler) : ERR_OK);
    }

    // From an unregistration whose wait ran out until the next start: what the handler uses stays.
    bool Kept() const { return kept_.load(); }

    // At the component's next start: true once when an exit before kept what the handler used,
    // which the start frees now.
    bool TakeKept() { return kept_.exchange(false); }

private:
    RTS_UI32 cmpId_;
    RTS_UI32 group_;
    std::atomic<bool> kept_{false};
};

}  // namespace srvexit
