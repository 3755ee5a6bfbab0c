// Shared memory of a test's own: POSIX shared memory (and the runtime's named events with it)
// lives in /dev/shm, which every runtime on the machine shares. A scenario that must not meet
// the others runs on a thread in a mount namespace of its own with an empty /dev/shm; the
// processes it starts (a runtime, its peers) live there with it. Needs root.
#pragma once

#include <functional>

namespace velmora::test {

// Runs the scenario on such a thread and waits for it; skips the test when no namespace can be
// made here.
void RunWithPrivateSharedMemory(const std::function<void()>& scenario);

}  // namespace velmora::test
