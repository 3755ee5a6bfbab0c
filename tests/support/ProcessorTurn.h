// The processor a runtime started by a test keeps to. The runtime pins itself to the first
// processor it may use; the runtimes of tests run side by side would all crowd onto the same
// one, where their real-time tasks leave the rest of their threads (a window, a web server, a
// certificate being made) seconds without a turn. Each is started on a processor of its own
// turn instead.
#pragma once

namespace velmora::test {

// The processor for the next runtime: the processors this thread may use, taken in turn by
// every test of the machine (a counter file in /tmp). -1 when none can be had.
int NextRuntimeProcessor();

// Keeps the calling thread on one processor while it lives, so that what it spawns meanwhile
// starts there and takes that as the first it may use; a processor of -1 changes nothing.
class ProcessorScope {
public:
    explicit ProcessorScope(int processor);
    ~ProcessorScope();
    ProcessorScope(const ProcessorScope&) = delete;
    ProcessorScope& operator=(const ProcessorScope&) = delete;

private:
    bool changed_ = false;
    unsigned char saved_[128] = {};  // a cpu_set_t
};

}  // namespace velmora::test
