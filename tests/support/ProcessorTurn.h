// The processor a runtime started by a test keeps to. The runtime pins itself to the first
// processor it may use; the runtimes of tests run side by side would all crowd onto the same
// one, where their real-time tasks leave the rest of their threads (a window, a web server, a
// certificate being made) seconds without a turn. Each is started on the processor that the
// fewest runtimes keep to instead.
#pragma once

#include <string>

namespace velmora::test {

// The name of the runtime's program file (its processes are found by it, whatever their main
// thread is named).
inline constexpr const char* kRuntimeProcessName = "VelmoraControl";

// Keeps the calling thread, while it lives, on the processor that the fewest running processes
// of that name keep to (ties taken in turn), so that the runtime it spawns meanwhile starts there
// and takes it as the first it may use. Choices are made one at a time across the machine (a
// lock file in /tmp), and the next is made once the process spawned shows in the processes' list
// under its name (see Spawned). With a single processor it changes nothing.
class RuntimeProcessorScope {
public:
    explicit RuntimeProcessorScope(const std::string& processName = kRuntimeProcessName);
    ~RuntimeProcessorScope();
    RuntimeProcessorScope(const RuntimeProcessorScope&) = delete;
    RuntimeProcessorScope& operator=(const RuntimeProcessorScope&) = delete;

    // The processor chosen, -1 when none was.
    int processor() const { return processor_; }
    // The process spawned on it: the scope's end waits (a second at most) until the system lists
    // it under its name, which an exec sets only after the spawn has returned, so that the next
    // choice counts it.
    void Spawned(int pid) { spawned_ = pid; }

private:
    int lock_ = -1;
    int processor_ = -1;
    int spawned_ = -1;
    std::string name_;
    bool changed_ = false;
    unsigned char saved_[128] = {};  // a cpu_set_t
};

}  // namespace velmora::test
