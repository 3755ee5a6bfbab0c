// CmpIpc in a running system: the component manager starts it from a static table with the pools,
// loggers, settings on a real configuration file, the file layer over a temporary directory,
// shared memory, named events and tasks. Channel names carry the test process's id, so that runs
// on one machine never meet in POSIX shared memory.
#pragma once

#include "CmpIpcInternal.h"
#include "CmpLogTestEntries.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ipctest {

// A base name of its own for this process ("T<pid>_"), short enough for long channel names.
std::string BaseName();

class IpcTest : public ::testing::Test {
protected:
    void TearDown() override;
    // Starts the runtime with these [CmpIpc] lines (the base name is set unless they set it).
    void Start(const std::string& ipcSettings = "");
    void Stop();
    // Entries of CmpIpc whose text contains the text.
    std::vector<LogEntry> Logged(const std::string& text) const;

    velmora::test::TestDir dir_;
    bool running_ = false;
};

// Polls the condition every millisecond; false when it does not hold within the time-out.
template <class F>
bool WaitFor(F condition, uint32_t timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Trees written briefly: U32("x", 5), Text("s", "abc"), Bytes("b", {...}), Struct("s", {...}).
IpcParam U32(const char* name, RTS_UI32 value);
IpcParam Text(const char* name, const std::string& text);
IpcParam Bytes(const char* name, const std::vector<RTS_UI8>& bytes);
IpcParam Struct(const char* name, std::initializer_list<IpcParam> members);
// The tree written into a stream of that capacity; empty when it did not fit.
std::vector<RTS_UI8> Serialise(IpcParam hParam, RTS_UI32 capacity = 4096);

}  // namespace ipctest
