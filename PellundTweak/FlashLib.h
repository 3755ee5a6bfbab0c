// The on-module flash library of the tweak utility: the module's boot flash behind one table
// of operations, the NOR pair of the PXA270 modules and the NAND flash of the PXA3xx modules
// (Tegra modules report their kind and offer no operation). The named lock "OnModuleFlash"
// keeps every process of the device away from the flash while one of them works on it;
// callers hold it (FlashLock/FlashUnlock) around every sequence of operations.
#pragma once

#include <cstdint>

namespace tweak {

// Module kinds (FlashInit).
inline constexpr uint32_t kFlashNone = 0;
inline constexpr uint32_t kFlashNor = 1;
inline constexpr uint32_t kFlashNand = 2;
inline constexpr uint32_t kFlashTegra2 = 3;
inline constexpr uint32_t kFlashTegra3 = 4;

// Last flash error.
inline constexpr uint32_t kFlashErrNone = 0;
inline constexpr uint32_t kFlashErrCommand = 1;
inline constexpr uint32_t kFlashErrBadBlock = 2;
inline constexpr uint32_t kFlashErrCorrected = 3;
inline constexpr uint32_t kFlashErrUncorrectable = 4;
inline constexpr uint32_t kFlashErrUnsupported = 5;
inline constexpr uint32_t kFlashErrNoTables = 7;
inline constexpr uint32_t kFlashErrNoSpare = 8;

// Bytes done, bytes total -> non-zero to go on.
using FlashProgress = int (*)(uint32_t done, uint32_t total);

// The operations of the module's flash. A slot the kind does not provide is null.
struct FlashOps {
    uint32_t (*readWord)(uint32_t offset);
    void (*setEcc)(uint32_t on);
    uint32_t (*pageSize)();
    uint32_t (*blockSize)(uint32_t offset);
    uint32_t (*read)(void* buffer, uint32_t offset, uint32_t length);
    uint32_t (*programWord)(uint32_t offset, uint32_t value);
    uint32_t (*write)(const void* data, uint32_t offset, uint32_t length);
    uint32_t (*eraseRange)(uint32_t offset, uint32_t length);
};

// The module kind; 0 when the lock cannot be made or the flash is not served.
uint32_t FlashInit();
// Waits for the lock (initialising first when needed): 1, or 0 on time-out or failure.
uint32_t FlashLock(uint32_t timeoutMs);
void FlashUnlock();
void FlashClose();
void FlashSetProgress(FlashProgress callback, uint32_t step);
// The operations of the initialised kind; null before FlashInit and on Tegra.
const FlashOps* FlashOperations();
// Usable size in bytes.
uint32_t FlashSize();
// NOR family 0-6 or NAND family 0-5.
uint32_t FlashChipKind();
uint32_t FlashLastError();

// Searches the flash in 256 KB steps for the operating-system image (an "ECEC" image with its
// ROM header, or a "COMP" image), from 0x40000 when `skipBootArea`: 1 with its offset and size,
// 0 when there is none.
uint32_t FlashFindOsImage(uint32_t skipBootArea, uint32_t* offset, uint32_t* size);

// Inside the library: the state the kinds share.
namespace flash {
struct Progress {
    FlashProgress callback = nullptr;
    uint32_t step = 0;
    uint32_t next = 0;
    // The first report comes at 0 done, so a caller can size its progress display.
    void Start() { next = 0; }
    // False when the callback asks to stop.
    bool Report(uint32_t done, uint32_t total);
};
Progress& TheProgress();
void SetLastError(uint32_t error);
void SetGeometry(uint32_t size, uint32_t chipKind);

// NOR (FlashNor.cpp): probes the pair, maps the flash and fills the table; 0 on failure.
uint32_t NorInit(FlashOps* ops);
void NorClose();
// NAND (FlashNand.cpp): opens the shared bad-block map, identifies the chip behind the data
// flash controller, builds the map when no process has it yet and fills the table; 0, with
// the last flash error, on failure.
uint32_t NandInit(FlashOps* ops);
void NandClose();
// Drops the state without closing what it holds (a forked child, see testing).
void NandForget();
}  // namespace flash

namespace testing {
// Forgets the library's state (the lock closed, mappings released).
void ResetFlashLib();
// In a child forked from a process that uses the library: forgets the inherited state without
// closing the lock or the shared map, which the parent still uses, so that the child starts
// as a process of its own.
void ForgetFlashLibInForkedChild();
}  // namespace testing

}  // namespace tweak
