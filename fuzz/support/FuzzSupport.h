// What every fuzz target needs around the components it feeds: the base the runtime starts
// first (pool locks, loggers, a fake clock that only the target moves), a temporary directory
// that serves as the device's file system, configuration files in it, and the components'
// hooks run in the runtime's order. Nothing here uses a thread.
#pragma once

#include "CmpStd.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::fuzz {

// Pool locks, the loggers and the fake clock, in the temporary directory as the working
// directory; once per process, further calls do nothing.
void BringUpBase();

// The process's temporary directory, created on first use and removed with everything in it
// when the process ends. It is the device root and the program directory once files are up.
const std::string& TempDir();
std::string TempFile(std::string_view name);
// Makes the temporary directory the working directory: relative names land there.
void EnterTempDir();
void WriteTempFile(std::string_view name, std::string_view content);

// Writes the configuration text into the temporary directory and makes it the settings
// database (as the component manager does at start); aborts when the store cannot open it.
void OpenConfiguration(std::string_view name, std::string_view text);
// Ends the store; it forgets every database it opened.
void CloseConfiguration();

// The file layer on the temporary directory: BringUpBase, a configuration with the given
// text (a store needs one section at least) and SysFile started. Once per process.
void BringUpFiles(std::string_view configuration = "[SysFile]\n");

// Starts the components of the table as the runtime does (the component manager), on a
// configuration of this text in the temporary directory (the device root and program directory),
// with the fake clock; once per process, no thread is started.
void StartComponentTable(const StaticComponentTable* pTable, std::string_view configuration);

// Runs the component's hooks in the given order and aborts when one fails: a target that
// cannot start its components as the runtime does would fuzz nothing.
void MustRun(PF_COMPONENT_ENTRY entry, std::initializer_list<RTS_UI32> hooks);
RTS_RESULT Hook(PF_COMPONENT_ENTRY entry, RTS_UI32 hook);

// Stops the target with a message: an invariant the target checks does not hold.
[[noreturn]] void Fail(const char* what);

// Takes the input apart: numbers and byte runs from the front, the rest left over.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t left() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t Byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    // Up to n bytes.
    std::string_view Take(size_t n) {
        const size_t count = n < size_ ? n : size_;
        std::string_view piece(reinterpret_cast<const char*>(data_), count);
        data_ += count;
        size_ -= count;
        return piece;
    }
    std::string_view Rest() { return Take(size_); }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace velmora::fuzz
