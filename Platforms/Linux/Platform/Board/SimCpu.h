// The simulated processor: its main ID (by kind, or "MainId" of the description), its
// coprocessor registers (shared by every process of the device, as one processor's are), and
// its mode. The programs run in user mode unless the description sets "KernelMode=1"; a
// thread that runs a function through the kernel call is in kernel mode while it runs.
//
// The coprocessor instructions are privileged: a stub that runs in user mode does what the
// processor does with an undefined instruction here, nothing (a read gives 0), and is counted
// in PrivilegeFaults(), so that a test can tell that a library took the wrong path.
//
// Writes of the clock configuration and the power mode change the processor's clocks and
// state; they go into the board's log as kernel services ("WriteClockConfig 0xb",
// "WritePowerMode 0x3"), in order with the register writes around them.
#pragma once

#include "Board.h"

#include <atomic>
#include <cstdint>

namespace pal::board {

class SimBoard;
enum class ProcessorKind;

// The main ID of a processor kind as the modules carry it.
uint32_t DefaultMainId(ProcessorKind kind);

class SimCpu {
public:
    SimCpu(SimBoard& board, ProcessorKind kind);

    // Power-on contents of the registers (fresh state).
    void Reset();

    uint32_t MainId() const { return mainId_.load(); }
    // Another main ID (tests of the identification); the kind's models stay.
    void SetMainId(uint32_t mainId) { mainId_.store(mainId); }
    bool KernelMode() const { return kernelMode_.load(); }
    void SetKernelMode(bool on) { kernelMode_.store(on); }
    // Kernel mode for the process, or on this thread inside a kernel call.
    bool Privileged() const;
    uint32_t ProgramStatus() const;

    uint32_t Read(CoprocRegister reg);
    void Write(CoprocRegister reg, uint32_t value);
    size_t PrivilegeFaults() const { return faults_.load(); }

    // Kernel mode on the calling thread while it lives (a function run by the kernel call).
    class KernelScope {
    public:
        KernelScope();
        ~KernelScope();
        KernelScope(const KernelScope&) = delete;
        KernelScope& operator=(const KernelScope&) = delete;
    };

private:
    struct Registers {
        uint32_t control;
        uint32_t clockConfig;
        uint32_t powerMode;
        uint32_t perfMonitorControl;
        uint32_t clockCounter;
    };
    uint32_t* Slot(CoprocRegister reg);

    SimBoard& board_;
    ProcessorKind kind_;
    std::atomic<uint32_t> mainId_{0};
    uint32_t initialControl_ = 0;
    Registers* registers_ = nullptr;  // shared state "cpu"
    Registers fallback_{};            // when the shared state cannot be mapped
    std::atomic<bool> kernelMode_{false};
    std::atomic<size_t> faults_{0};
};

}  // namespace pal::board
