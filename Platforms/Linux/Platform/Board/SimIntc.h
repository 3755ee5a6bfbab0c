// The simulated interrupt controller with the image's interrupt ids (SYSINTR). An id is
// requested for an IRQ, connected to an event (InterruptInitialize, which enables it), and
// disabled, masked, acknowledged and released as on the device. An IRQ raised at the
// controller (by a device model or a test) sets the event of every enabled, unmasked id of
// that IRQ; the id then stays in service until it is acknowledged (InterruptDone), and a
// raise meanwhile is kept and delivered at the acknowledgement, as a level that is still
// asserted would be. Interrupts are delivered within the process.
#pragma once

#include "Board.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace pal::board {

class SimBoard;

class SimIntc {
public:
    // Ids handed out count up from here (the image's first firmware interrupt id).
    static constexpr uint32_t kFirstSysIntr = 16;

    explicit SimIntc(SimBoard& board) : board_(board) {}

    // A new id for the IRQ, 0 when none is left.
    uint32_t Request(uint32_t irq);
    bool Release(uint32_t sysIntr);
    // Connects and enables the id; `event` is a pal::EventHandle. False for an unknown id.
    bool Initialize(uint32_t sysIntr, KWord event);
    void Disable(uint32_t sysIntr);
    void Done(uint32_t sysIntr);
    void Mask(uint32_t sysIntr, bool mask);
    // Raises the IRQ; the number of ids whose event it set.
    unsigned Raise(uint32_t irq);

    struct Line {
        uint32_t irq = 0;
        KWord event = 0;
        bool enabled = false;
        bool masked = false;
        bool inService = false;
        bool pending = false;
    };
    std::optional<Line> Find(uint32_t sysIntr) const;
    std::vector<uint32_t> Ids() const;

private:
    SimBoard& board_;
    mutable std::mutex lock_;
    std::map<uint32_t, Line> lines_;
};

}  // namespace pal::board
