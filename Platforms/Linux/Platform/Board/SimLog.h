// The simulated board's log: what the programs did to the board, in order. Tests read it to
// check that registers were written in the order a library must write them, that a pin went
// high and low around a transfer, which OEM services were called and which interrupts fired.
//
// Recorded:
//   Write  every register write through BoardIo.h that lands in a window of the board:
//          physical address, width (8, 16, 32) and value. Reads are not recorded, nor what
//          a device model changes by itself.
//   Pin    a GPIO whose level changed (as driven by its output, or as set from outside):
//          GPIO number and level.
//   Oem    an OEM I/O control that reached the image: code, the first word of its input
//          (the selector of a kernel call, the IRQ of an interrupt-id request), a short text.
//   Irq    an interrupt raised at the controller: IRQ and the number of interrupt ids that
//          took it.
//   Kernel a kernel service of the image that ran for the program, directly or through the
//          kernel function table (connecting an interrupt, loading a handler, ...): a text
//          with the service's name and arguments.
// The log of the process keeps the newest kMaxEntries. With "Log=1" in the description each
// entry is also appended as one line to "board.log" in the state directory, so that a test
// can read what another process (a launched program) did:
//   W32 0x40e00018 0x00000004
//   PIN 27 1
//   OEM 0x010120d0 0x2 kernel function table
//   IRQ 18 1
//   KRN InterruptInitialize 16
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace pal::board {

enum class LogKind { Write, Pin, Oem, Irq, Kernel };

struct LogEntry {
    uint64_t sequence = 0;  // order in this process's log (the line number in a log file)
    LogKind kind = LogKind::Write;
    uint64_t address = 0;   // Write: physical address; Pin: GPIO; Oem: code; Irq: IRQ
    unsigned width = 0;     // Write: bits
    uint64_t value = 0;     // Write: value; Pin: level; Oem: first input word; Irq: ids that took it
    std::string text;       // Oem: what was asked; Kernel: the service and its arguments
};

class SimLog {
public:
    static constexpr size_t kMaxEntries = 1u << 18;

    SimLog() = default;
    ~SimLog();
    SimLog(const SimLog&) = delete;
    SimLog& operator=(const SimLog&) = delete;

    void Write(uint64_t physical, unsigned width, uint32_t value);
    void Pin(uint32_t gpio, int level);
    void Oem(uint32_t code, uint64_t firstWord, const std::string& text);
    void Irq(uint32_t irq, unsigned taken);
    void Kernel(const std::string& text);

    std::vector<LogEntry> Entries() const;
    // Register writes to [from, to), in order.
    std::vector<LogEntry> Writes(uint64_t from, uint64_t to) const;
    // Level changes of one GPIO, in order.
    std::vector<LogEntry> Pins(uint32_t gpio) const;
    // OEM calls with this code (and, when given, this first word).
    size_t OemCalls(uint32_t code) const;
    size_t OemCalls(uint32_t code, uint64_t firstWord) const;
    // The texts of the kernel services that ran, in order.
    std::vector<std::string> KernelServices() const;
    void Clear();

    // Appends every later entry to this file as well ("" stops it).
    void MirrorTo(const std::string& path);
    // The entries of a mirrored log file; lines that do not parse are skipped.
    static std::vector<LogEntry> ReadFile(const std::string& path);

private:
    void Add(LogEntry entry);

    mutable std::mutex lock_;
    std::deque<LogEntry> entries_;
    uint64_t next_ = 1;
    int fd_ = -1;
};

// One entry as a line of the log file (without the newline), and back.
std::string FormatLogLine(const LogEntry& entry);
bool ParseLogLine(const std::string& line, LogEntry* entry);

}  // namespace pal::board
