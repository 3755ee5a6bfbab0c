/*
 * Keeps the table of interrupt ids under one mutex and turns a raised IRQ into event signals. An
 * id goes from Request through Initialize to Raise, which marks it in service, and on to Done,
 * which frees it or delivers a raise kept meanwhile. Raise and Done pick the events under the lock
 * and signal them after letting it go.
 */
#include "SimIntc.h"

#include "PalSync.h"
#include "SimBoard.h"

namespace pal::board {
namespace {

void Signal(KWord event) {
    // The platform layer checks the handle: one closed meanwhile is refused, never used.
    pal::EventSet(reinterpret_cast<pal::EventHandle>(event));
}

}  // namespace

uint32_t SimIntc::Request(uint32_t irq) {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t id = kFirstSysIntr;
    // Takes the lowest free id, so a released one is handed out again: with 16 and 18 in use the
    // next is 17.
    while (lines_.count(id) != 0) {
        if (id == UINT32_MAX) return 0;
        ++id;
    }
    Line line;
    line.irq = irq;
    lines_[id] = line;
    return id;
}

bool SimIntc::Release(uint32_t sysIntr) {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_.erase(sysIntr) != 0;
}

bool SimIntc::Initialize(uint32_t sysIntr, KWord event) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = lines_.find(sysIntr);
    // Event 0 is refused because Done reads 0 as nothing to signal.
    if (it == lines_.end() || event == 0) return false;
    it->second.event = event;
    it->second.enabled = true;
    it->second.inService = false;
    it->second.pending = false;
    return true;
}

void SimIntc::Disable(uint32_t sysIntr) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = lines_.find(sysIntr);
    if (it == lines_.end()) return;
    it->second.enabled = false;
    it->second.event = 0;
    it->second.inService = false;
    it->second.pending = false;
}

void SimIntc::Done(uint32_t sysIntr) {
    KWord deliver = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = lines_.find(sysIntr);
        if (it == lines_.end()) return;
        Line& line = it->second;
        line.inService = false;
        // The kept raise puts the id straight back in service, so it needs a Done of its own.
        // Several raises meanwhile end in one delivery.
        if (line.pending && line.enabled && !line.masked) {
            line.pending = false;
            line.inService = true;
            deliver = line.event;
        }
    }
    if (deliver != 0) Signal(deliver);
}

void SimIntc::Mask(uint32_t sysIntr, bool mask) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = lines_.find(sysIntr);
    if (it != lines_.end()) it->second.masked = mask;
}

unsigned SimIntc::Raise(uint32_t irq) {
    std::vector<KWord> deliver;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [id, line] : lines_) {
            if (line.irq != irq || !line.enabled || line.masked) continue;
            if (line.inService) {
                line.pending = true;
                continue;
            }
            line.inService = true;
            deliver.push_back(line.event);
        }
    }
    // The lock is free by now, so a thread woken by the event can call Done, which takes the same
    // mutex.
    for (KWord event : deliver) Signal(event);
    // Ids that only became pending are not counted: two ids on IRQ 18 with one in service give 1.
    board_.Log().Irq(irq, static_cast<unsigned>(deliver.size()));
    return static_cast<unsigned>(deliver.size());
}

std::optional<SimIntc::Line> SimIntc::Find(uint32_t sysIntr) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = lines_.find(sysIntr);
    if (it == lines_.end()) return std::nullopt;
    return it->second;
}

std::vector<uint32_t> SimIntc::Ids() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint32_t> ids;
    for (const auto& entry : lines_) ids.push_back(entry.first);
    return ids;
}

}  // namespace pal::board
