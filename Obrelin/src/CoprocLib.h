// Processor identification and coprocessor access: which processor the module carries (every
// other library asks before it touches a register) and the processor's own registers (clock
// configuration, power mode, main ID, system control).
//
// Each register access is a stub (a single instruction on the device: here what the board's
// processor does for it, Board.h) and a public function that calls the stub directly in
// kernel mode and through a kernel call (RunCallRecord, KernelCall.h) in user mode.
#pragma once

#include "KernelCall.h"

#include <cstdint>

// Processor ids (GetProcessorId).
inline constexpr uint32_t kProcessorPxa270 = 17;
inline constexpr uint32_t kProcessorPxa320 = 2;
inline constexpr uint32_t kProcessorPxa300 = 8;
inline constexpr uint32_t kProcessorPxa310 = 9;
inline constexpr uint32_t kProcessorPxa3xx = 7;  // PXA family; only the CPU frequency and flash libraries serve it
inline constexpr uint32_t kProcessorTegra2 = 0x411FC09;
inline constexpr uint32_t kProcessorTegra3 = 0x412FC09;
// Processor families (GetProcessorFamily).
inline constexpr uint32_t kFamilyUnknown = 0;
inline constexpr uint32_t kFamilyPxa = 1;
inline constexpr uint32_t kFamilyTegra = 2;

// main ID >> 4, and of that the product number (& 0x3F) for the ARMv5TE cores. Read anew on
// every call.
uint32_t GetProcessorId();
uint32_t GetProcessorFamily();
// The processor family of a processor id.
uint32_t ProcessorFamilyOf(uint32_t processorId);
// Non-zero in any mode but user mode.
uint32_t IsKernelMode();

uint32_t ReadClockConfig();
void WriteClockConfig(uint32_t value);
uint32_t ReadPowerMode();
void WritePowerMode(uint32_t value);
uint32_t ReadMainId();
// 0 or 0x4000000 (bit 26 of the control register).
uint32_t GetL2CacheEnabled();
// Bit 1 of the control register, 0 or 1.
uint32_t GetAlignmentCheck();
// Flag bit 0 clear: clears the alignment check; set: writes the register back unchanged.
void SetAlignmentCheck(uint32_t flag);
// Sets (non-zero) or clears (0) bit 10 of the control register.
void SetControlBit10(uint32_t flag);
void GetCoprocLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build);

// The stubs: each a function of two words whose address travels in a call record.
KWord StubReadClockConfig(KWord, KWord);
KWord StubWriteClockConfig(KWord value, KWord);
KWord StubReadPowerMode(KWord, KWord);
KWord StubWritePowerMode(KWord value, KWord);
KWord StubReadMainId(KWord, KWord);
KWord StubGetL2CacheEnabled(KWord, KWord);
KWord StubGetAlignmentCheck(KWord, KWord);
KWord StubSetAlignmentCheck(KWord flag, KWord);
KWord StubSetControlBit10(KWord flag, KWord);
KWord StubReadPerfMonitorControl(KWord, KWord);
KWord StubWritePerfMonitorControl(KWord value, KWord);
KWord StubReadClockCounter(KWord, KWord);
KWord StubMainIdPartBits(KWord, KWord);  // bits 9:4 of the main ID
