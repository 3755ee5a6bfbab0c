/*
 * Gives code in user or kernel mode access to the processor's coprocessor registers, and derives
 * processor id and family from the main ID. The accessors for clock configuration, power mode,
 * main ID and control bits hand a stub and one word to RunStub, which picks the route from the
 * current mode. Identification builds on the same path: ReadMainId feeds GetProcessorId, whose
 * result ProcessorFamilyOf sorts into a family. Nothing is cached here.
 */
#include "CoprocLib.h"

#include "BspInternal.h"

using pal::board::CoprocRegister;
using pal::board::TheBoard;

namespace {

constexpr uint32_t kL2CacheBit = 0x4000000;
constexpr uint32_t kAlignmentBit = 0x2;
constexpr uint32_t kControlBit10 = 0x400;

// Runs a stub directly when privileged, else in kernel mode through the kernel call.
KWord RunStub(pal::board::KernelFunction2 stub, KWord value) {
    // Both routes pass 0 as the second word, which the stubs ignore.
    if (IsKernelMode()) return stub(value, 0);
    // The record lives in this stack frame, so its address must not be kept beyond the call.
    CallRecord record{reinterpret_cast<KWord>(stub), value, 0};
    return CallInKernelMode(reinterpret_cast<KWord>(&RunCallRecord), reinterpret_cast<KWord>(&record));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Stubs: what the single instructions do, on the board's processor

KWord StubReadClockConfig(KWord, KWord) { return TheBoard().ReadCoprocessor(CoprocRegister::ClockConfig); }
KWord StubWriteClockConfig(KWord value, KWord) {
    TheBoard().WriteCoprocessor(CoprocRegister::ClockConfig, static_cast<uint32_t>(value));
    return 0;
}
KWord StubReadPowerMode(KWord, KWord) { return TheBoard().ReadCoprocessor(CoprocRegister::PowerMode); }
KWord StubWritePowerMode(KWord value, KWord) {
    TheBoard().WriteCoprocessor(CoprocRegister::PowerMode, static_cast<uint32_t>(value));
    return 0;
}
KWord StubReadMainId(KWord, KWord) { return TheBoard().ReadCoprocessor(CoprocRegister::MainId); }
KWord StubGetL2CacheEnabled(KWord, KWord) {
    // The bit is left in place, so callers must test for non-zero rather than compare with 1.
    return TheBoard().ReadCoprocessor(CoprocRegister::Control) & kL2CacheBit;
}
KWord StubGetAlignmentCheck(KWord, KWord) {
    // Shifted down to 0 or 1: a control value with bit 1 set gives 2 >> 1 = 1.
    return (TheBoard().ReadCoprocessor(CoprocRegister::Control) & kAlignmentBit) >> 1;
}
KWord StubSetAlignmentCheck(KWord flag, KWord) {
    uint32_t control = TheBoard().ReadCoprocessor(CoprocRegister::Control);
    if ((flag & 1) == 0) control &= ~kAlignmentBit;
    TheBoard().WriteCoprocessor(CoprocRegister::Control, control);
    return 0;
}
KWord StubSetControlBit10(KWord flag, KWord) {
    uint32_t control = TheBoard().ReadCoprocessor(CoprocRegister::Control);
    // Any non-zero flag counts as set; the other control bits are written back as read.
    control = flag != 0 ? control | kControlBit10 : control & ~kControlBit10;
    TheBoard().WriteCoprocessor(CoprocRegister::Control, control);
    return 0;
}
KWord StubReadPerfMonitorControl(KWord, KWord) {
    return TheBoard().ReadCoprocessor(CoprocRegister::PerfMonitorControl);
}
KWord StubWritePerfMonitorControl(KWord value, KWord) {
    TheBoard().WriteCoprocessor(CoprocRegister::PerfMonitorControl, static_cast<uint32_t>(value));
    return 0;
}
KWord StubReadClockCounter(KWord, KWord) { return TheBoard().ReadCoprocessor(CoprocRegister::ClockCounter); }
// A main ID ending in 0x110 gives 0x11 = 17, the id of the PXA270.
KWord StubMainIdPartBits(KWord, KWord) { return (TheBoard().ReadCoprocessor(CoprocRegister::MainId) >> 4) & 0x3F; }

// ---------------------------------------------------------------------------------------
// Public functions

uint32_t IsKernelMode() { return (TheBoard().ProgramStatus() & 0xF) != 0 ? 1 : 0; }

uint32_t ReadClockConfig() { return static_cast<uint32_t>(RunStub(&StubReadClockConfig, 0)); }
void WriteClockConfig(uint32_t value) { RunStub(&StubWriteClockConfig, value); }
uint32_t ReadPowerMode() { return static_cast<uint32_t>(RunStub(&StubReadPowerMode, 0)); }
void WritePowerMode(uint32_t value) { RunStub(&StubWritePowerMode, value); }
uint32_t ReadMainId() { return static_cast<uint32_t>(RunStub(&StubReadMainId, 0)); }
uint32_t GetL2CacheEnabled() { return static_cast<uint32_t>(RunStub(&StubGetL2CacheEnabled, 0)); }
uint32_t GetAlignmentCheck() { return static_cast<uint32_t>(RunStub(&StubGetAlignmentCheck, 0)); }
void SetAlignmentCheck(uint32_t flag) { RunStub(&StubSetAlignmentCheck, flag); }
void SetControlBit10(uint32_t flag) { RunStub(&StubSetControlBit10, flag); }

uint32_t GetProcessorId() {
    // The shift drops the revision in the low four bits, so revisions of one core share an id.
    // 0x411FC090 becomes 0x411FC09; its architecture field is 0xF, so the mask below is skipped
    // and the full value stays the id.
    uint32_t id = ReadMainId() >> 4;
    // The architecture field (main ID bits 19:16) 5 marks the ARMv5TE (XScale) cores, whose
    // product number is the id.
    if (((id >> 12) & 0xF) == 5) id &= 0x3F;
    return id;
}

// A pure lookup that reads no register. An unlisted id gives kFamilyUnknown, which callers must
// expect as a normal result.
uint32_t ProcessorFamilyOf(uint32_t id) {
    switch (id) {
    case kProcessorPxa320:
    case kProcessorPxa3xx:
    case kProcessorPxa300:
    case kProcessorPxa310:
    case kProcessorPxa270: return kFamilyPxa;
    case kProcessorTegra2:
    case kProcessorTegra3: return kFamilyTegra;
    default: return kFamilyUnknown;
    }
}

uint32_t GetProcessorFamily() { return ProcessorFamilyOf(GetProcessorId()); }

void GetCoprocLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    bsp::WriteVersion(major, minor, build, 2, 2, 0);
}
