// Alertable waits: the sleeps of PalTime.h and NetPoll of PalNet.h end early, once, when
// ThreadAlert (PalThread.h) wakes the thread. The alert is a signal that the layer's threads
// keep blocked except inside these waits, which unblock it for the wait itself (ppoll), so an
// alert that comes before the wait is taken by it rather than lost.
#pragma once

#include <poll.h>

#include <cstddef>
#include <ctime>

namespace pal {

// Installs the alert signal's handler (once; ThreadAlert and thread creation call it).
void AlertInstall();
// Blocks the alert signal in the calling thread: from now on it is taken only by its
// alertable waits.
void AlertBlockInCallingThread();

// ppoll over the descriptors (none for a plain sleep) for at most the relative timeout (null:
// no limit). In a thread that blocks the alert signal, the wait takes a pending or arriving
// alert: it then returns -1 with *pAlerted set. Otherwise like ppoll.
int AlertablePoll(pollfd* fds, size_t count, const timespec* timeout, bool* pAlerted);

}  // namespace pal
