/*
 * Models the processor's coprocessor registers and its privilege check. Read and Write first ask
 * Privileged, which combines a process-wide mode with a per-thread kernel call depth, and then
 * reach the register through Slot. The register words sit in the board's shared state, while the
 * main ID, the mode and the fault count belong to this object.
 */
#include "SimCpu.h"

#include "SimBoard.h"

#include <cstdio>

namespace pal::board {
namespace {

// Depth of kernel calls running on this thread.
thread_local int t_kernelCallDepth = 0;

// Power-on control register: MMU, alignment check, caches and write buffer on, branch
// prediction; the PXA3xx cores also have their L2 cache on (bit 26).
constexpr uint32_t kControlPxa27x = 0x0000087F;
constexpr uint32_t kControlPxa3xx = 0x0400087F;
constexpr uint32_t kControlCortexA9 = 0x00C5087F;

}  // namespace

uint32_t DefaultMainId(ProcessorKind kind) {
    switch (kind) {
    case ProcessorKind::PXA270: return 0x69054117;
    case ProcessorKind::PXA320: return 0x69056827;
    case ProcessorKind::PXA300: return 0x69056887;
    case ProcessorKind::PXA310: return 0x69056897;
    case ProcessorKind::Tegra2: return 0x411FC090;
    case ProcessorKind::Tegra3: return 0x412FC099;
    }
    return 0;
}

SimCpu::SimCpu(SimBoard& board, ProcessorKind kind) : board_(board), kind_(kind) {
    const BoardDescription& d = board.Description();
    mainId_ = d.GetNumber("Board", "MainId").value_or(DefaultMainId(kind));
    kernelMode_ = d.GetNumber("Board", "KernelMode").value_or(0) != 0;
    uint32_t control = IsTegra(kind) ? kControlCortexA9 : IsPxa3xx(kind) ? kControlPxa3xx : kControlPxa27x;
    initialControl_ = d.GetNumber("Board", "Control").value_or(control);
    registers_ = static_cast<Registers*>(board.SharedState("cpu", sizeof(Registers)));
    // Without shared state the registers are private to this object and must get their power-on
    // values here. Mapped registers are left alone, as another process may already have changed
    // them.
    if (registers_ == nullptr) {
        registers_ = &fallback_;
        Reset();
    }
}

void SimCpu::Reset() {
    *registers_ = Registers{};
    registers_->control = initialControl_;
}

// The depth is per thread, so a kernel call on one thread does not raise the others.
bool SimCpu::Privileged() const { return kernelMode_.load() || t_kernelCallDepth > 0; }

uint32_t SimCpu::ProgramStatus() const { return Privileged() ? kModeSupervisor : kModeUser; }

uint32_t* SimCpu::Slot(CoprocRegister reg) {
    switch (reg) {
    case CoprocRegister::ClockConfig: return &registers_->clockConfig;
    case CoprocRegister::PowerMode: return &registers_->powerMode;
    case CoprocRegister::PerfMonitorControl: return &registers_->perfMonitorControl;
    case CoprocRegister::ClockCounter: return &registers_->clockCounter;
    case CoprocRegister::Control: return &registers_->control;
    // The main ID has no register word: Read answers it before calling Slot, and Write drops the
    // value on the null pointer.
    case CoprocRegister::MainId: return nullptr;
    }
    return nullptr;
}

uint32_t SimCpu::Read(CoprocRegister reg) {
    if (!Privileged()) {
        ++faults_;
        return 0;
    }
    if (reg == CoprocRegister::MainId) return mainId_.load();
    // The words are plain integers in shared memory, so the atomic builtins give the ordering
    // between threads and processes.
    return __atomic_load_n(Slot(reg), __ATOMIC_SEQ_CST);
}

void SimCpu::Write(CoprocRegister reg, uint32_t value) {
    if (!Privileged()) {
        ++faults_;
        return;
    }
    if (uint32_t* slot = Slot(reg)) __atomic_store_n(slot, value, __ATOMIC_SEQ_CST);
    char text[48];
    // Logged only after the privilege check and the store, so a refused write leaves no entry.
    if (reg == CoprocRegister::ClockConfig || reg == CoprocRegister::PowerMode) {
        std::snprintf(text, sizeof text, "%s 0x%x",
                      reg == CoprocRegister::ClockConfig ? "WriteClockConfig" : "WritePowerMode", value);
        board_.Log().Kernel(text);
    }
}

// A counter rather than a flag keeps the thread privileged until the outermost of several nested
// scopes ends.
SimCpu::KernelScope::KernelScope() { ++t_kernelCallDepth; }
SimCpu::KernelScope::~KernelScope() { --t_kernelCallDepth; }

}  // namespace pal::board
