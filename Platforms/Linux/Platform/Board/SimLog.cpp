/*
 * Records board activity as numbered entries in a bounded queue and, when a file is set, as text
 * lines too. The recorders for the single kinds fill a LogEntry and pass it to Add, which numbers,
 * mirrors and trims under the mutex. Queries return copies or counts of what the queue still
 * holds. FormatLogLine and ParseLogLine are a matched pair: a changed line format has to be
 * changed in both, or ReadFile skips or misreads the lines.
 */
#include "SimLog.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace pal::board {

SimLog::~SimLog() {
    if (fd_ >= 0) ::close(fd_);
}

void SimLog::Add(LogEntry entry) {
    std::lock_guard<std::mutex> guard(lock_);
    // Numbered under the lock, so queue order, file order and sequence agree; the 0 that the
    // recorders pass is overwritten.
    entry.sequence = next_++;
    if (fd_ >= 0) {
        // One write per line with O_APPEND: lines of several processes do not mix.
        std::string line = FormatLogLine(entry) + "\n";
        // A failed write is ignored, and the entry in memory is kept either way.
        ssize_t ignored = ::write(fd_, line.data(), line.size());
        (void)ignored;
    }
    // At the limit the oldest entry makes room, so queries and counts can miss the early part of a
    // long run.
    if (entries_.size() == kMaxEntries) entries_.pop_front();
    entries_.push_back(std::move(entry));
}

void SimLog::Write(uint64_t physical, unsigned width, uint32_t value) {
    Add(LogEntry{0, LogKind::Write, physical, width, value, {}});
}

void SimLog::Pin(uint32_t gpio, int level) { Add(LogEntry{0, LogKind::Pin, gpio, 0, level != 0 ? 1u : 0u, {}}); }

void SimLog::Oem(uint32_t code, uint64_t firstWord, const std::string& text) {
    Add(LogEntry{0, LogKind::Oem, code, 0, firstWord, text});
}

void SimLog::Irq(uint32_t irq, unsigned taken) { Add(LogEntry{0, LogKind::Irq, irq, 0, taken, {}}); }

void SimLog::Kernel(const std::string& text) { Add(LogEntry{0, LogKind::Kernel, 0, 0, 0, text}); }

std::vector<LogEntry> SimLog::Entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {entries_.begin(), entries_.end()};
}

std::vector<LogEntry> SimLog::Writes(uint64_t from, uint64_t to) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<LogEntry> out;
    for (const LogEntry& e : entries_) {
        if (e.kind == LogKind::Write && e.address >= from && e.address < to) out.push_back(e);
    }
    return out;
}

std::vector<LogEntry> SimLog::Pins(uint32_t gpio) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<LogEntry> out;
    for (const LogEntry& e : entries_) {
        if (e.kind == LogKind::Pin && e.address == gpio) out.push_back(e);
    }
    return out;
}

size_t SimLog::OemCalls(uint32_t code) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    // The conditional binds looser than &&, so the whole test decides between 1 and 0.
    for (const LogEntry& e : entries_) n += e.kind == LogKind::Oem && e.address == code ? 1 : 0;
    return n;
}

size_t SimLog::OemCalls(uint32_t code, uint64_t firstWord) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const LogEntry& e : entries_) n += e.kind == LogKind::Oem && e.address == code && e.value == firstWord ? 1 : 0;
    return n;
}

std::vector<std::string> SimLog::KernelServices() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const LogEntry& e : entries_) {
        if (e.kind == LogKind::Kernel) out.push_back(e.text);
    }
    return out;
}

void SimLog::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    // Numbering goes on from next_, and a mirrored file is left alone.
    entries_.clear();
}

void SimLog::MirrorTo(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    // A failed open also leaves -1, which turns mirroring off while the log in memory goes on.
    fd_ = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

std::string FormatLogLine(const LogEntry& e) {
    // Holds only the prefix and the number fields; texts of free length are appended as strings
    // outside it.
    char line[64];
    switch (e.kind) {
    case LogKind::Write:
        // Pads the value to the register's width at four bits a digit: width 8 prints 2 digits,
        // width 32 prints 8.
        std::snprintf(line, sizeof line, "W%u 0x%08" PRIx64 " 0x%0*" PRIx64, e.width, e.address,
                      static_cast<int>(e.width / 4), e.value);
        return line;
    case LogKind::Pin:
        std::snprintf(line, sizeof line, "PIN %" PRIu64 " %" PRIu64, e.address, e.value);
        return line;
    case LogKind::Oem:
        std::snprintf(line, sizeof line, "OEM 0x%08" PRIx64 " 0x%" PRIx64, e.address, e.value);
        return e.text.empty() ? std::string(line) : std::string(line) + " " + e.text;
    case LogKind::Irq:
        std::snprintf(line, sizeof line, "IRQ %" PRIu64 " %" PRIu64, e.address, e.value);
        return line;
    case LogKind::Kernel:
        return "KRN " + e.text;
    }
    return {};
}

bool ParseLogLine(const std::string& line, LogEntry* e) {
    *e = LogEntry{};
    unsigned width = 0;
    uint64_t a = 0, v = 0;
    int used = 0;
    // %n stores the number of characters consumed and does not count as a match, hence 3 for the
    // three numbers.
    if (std::sscanf(line.c_str(), "W%u 0x%" SCNx64 " 0x%" SCNx64 "%n", &width, &a, &v, &used) == 3) {
        if (width != 8 && width != 16 && width != 32) return false;
        e->kind = LogKind::Write;
        e->width = width;
    } else if (std::sscanf(line.c_str(), "PIN %" SCNu64 " %" SCNu64 "%n", &a, &v, &used) == 2) {
        e->kind = LogKind::Pin;
    } else if (std::sscanf(line.c_str(), "OEM 0x%" SCNx64 " 0x%" SCNx64 "%n", &a, &v, &used) == 2) {
        e->kind = LogKind::Oem;
        // Skips the one space before the text: in "OEM 0x010120d0 0x2 kernel" used is 18 and the
        // text starts at 19. Without a text, used equals the length.
        if (static_cast<size_t>(used) < line.size()) e->text = line.substr(static_cast<size_t>(used) + 1);
    } else if (std::sscanf(line.c_str(), "IRQ %" SCNu64 " %" SCNu64 "%n", &a, &v, &used) == 2) {
        e->kind = LogKind::Irq;
    } else if (line.compare(0, 4, "KRN ") == 0) {
        e->kind = LogKind::Kernel;
        e->text = line.substr(4);
        return true;
    } else {
        return false;
    }
    e->address = a;
    e->value = v;
    return true;
}

std::vector<LogEntry> SimLog::ReadFile(const std::string& path) {
    std::vector<LogEntry> out;
    std::ifstream in(path);
    std::string line;
    uint64_t number = 0;
    while (std::getline(in, line)) {
        // Skipped lines count too, so the sequence stays the line number in the file.
        ++number;
        LogEntry e;
        if (!ParseLogLine(line, &e)) continue;
        e.sequence = number;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace pal::board
