// The board the board programs (launcher, setup program, tweak utility) run on: the module's
// processor, the services its operating-system image offers kernel-mode code, and the image's
// OEM I/O controls. The board support library reaches the hardware only through this layer and
// the register access functions of BoardIo.h.
//
// Which board a process runs on is configuration: the board description (BoardDescription.h),
// "Board.cfg" beside the program or the file named by the environment variable VELMORA_BOARD.
//  - The simulated board (SimBoard.h, the default): a simulated processor of the kind the
//    description names, the system driver's memory file as physical memory, device models
//    behind the registers the libraries read back, the image's OEM services and an interrupt
//    controller, all recorded for tests; its state lives in a directory the description names.
//  - The hardware board (HardwareBoard.h): an ARM Linux module. Physical memory through the
//    physical memory device (/dev/mem, as the system driver's "hardware" source), the main ID
//    from the kernel; the programs run as processes that call the operating system themselves,
//    so the processor reports a privileged mode. There is no OEM service: every OEM I/O control
//    fails, as on an image without its handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pal::board {

class BoardDescription;
class SimBoard;

// One word of a kernel-call request and of the kernel function table. 32 bits on the device;
// the words carry function and buffer addresses, so they have a pointer's size here.
using KWord = uintptr_t;

// Page protections of VirtualCopy, in the device's numbering.
inline constexpr uint32_t kPageNoAccess = 0x01;
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kPageNoCache = 0x200;
// The source is a physical address shifted right by 8 (else a kernel virtual address).
inline constexpr uint32_t kPagePhysical = 0x400;

// The processor's own registers that the board support library's stubs reach.
enum class CoprocRegister {
    ClockConfig,         // CP14 register 6 (CCLKCFG)
    PowerMode,           // CP14 register 7 (PWRMODE)
    PerfMonitorControl,  // CP14 register 0, CRm 1
    ClockCounter,        // CP14 register 1, CRm 1
    MainId,              // CP15 register 0 (read only)
    Control,             // CP15 register 1
};

// Processor modes of the program status register (bits 4:0).
inline constexpr uint32_t kModeUser = 0x10;
inline constexpr uint32_t kModeSupervisor = 0x13;
inline constexpr uint32_t kModeSystem = 0x1F;

// OEM I/O controls of the module's image (KernelIoControl).
inline constexpr uint32_t kIoctlRequestSysIntr = 0x01010098;
inline constexpr uint32_t kIoctlReleaseSysIntr = 0x010100D8;
inline constexpr uint32_t kIoctlOemQuery = 0x01012000;
inline constexpr uint32_t kIoctlOemQueryCall = 0x01012008;
inline constexpr uint32_t kIoctlModuleType = 0x0101200C;
inline constexpr uint32_t kIoctlKernelCall = 0x010120D0;
inline constexpr uint32_t kIoctlConfigBlockRead = 0x01012028;
inline constexpr uint32_t kIoctlConfigBlockWrite = 0x0101202C;
inline constexpr uint32_t kIoctlSuspendSettingsChanged = 0x010120BC;
inline constexpr uint32_t kIoctlHalReboot = 0x0101003C;

// Input of the configuration-block controls: the item, the buffer that receives (read) or
// holds (write) it, and its length. The address has a pointer's size, as the kernel call's
// words. A read reports the bytes delivered; a write reports 0 bytes when it failed.
struct ConfigBlockRequest {
    uint32_t item;
    KWord data;
    uint32_t length;
};

// Orientations of the graphics system's display settings (0, 90, 180 and 270 degrees).
inline constexpr uint32_t kOrientation0 = 0;
inline constexpr uint32_t kOrientation90 = 1;
inline constexpr uint32_t kOrientation180 = 2;
inline constexpr uint32_t kOrientation270 = 4;
inline bool ValidOrientation(uint32_t o) { return o == 0 || o == 1 || o == 2 || o == 4; }

// What the display driver hands out for the display controller's frame DMA: the desktop's frame
// buffer (3 bytes a pixel, line after line, then room for one padding line) and a pool for frame
// descriptors, each physically contiguous. Physical addresses and sizes in bytes.
struct DisplayMemory {
    uint32_t frameBuffer = 0;
    uint32_t frameBufferSize = 0;
    uint32_t descriptorPool = 0;
    uint32_t descriptorPoolSize = 0;
};

// Selectors of the kernel call (first word of its request).
inline constexpr KWord kKernelCallRun = 0;
inline constexpr KWord kKernelCallVirtualCopy = 1;
inline constexpr KWord kKernelCallFunctionTable = 2;
inline constexpr KWord kKernelCallMemoryService = 3;
// Most entries of the kernel function table; fewer than kCurrentImageEntries is an old image.
inline constexpr size_t kKernelFunctionEntries = 50;
inline constexpr size_t kCurrentImageEntries = 43;
// The kernel call runs functions of up to seven arguments.
inline constexpr size_t kKernelCallMaxArguments = 7;

// Signatures of functions that a kernel call runs: n words in, one word out.
using KernelFunction0 = KWord (*)();
using KernelFunction1 = KWord (*)(KWord);
using KernelFunction2 = KWord (*)(KWord, KWord);
using KernelFunction3 = KWord (*)(KWord, KWord, KWord);
using KernelFunction4 = KWord (*)(KWord, KWord, KWord, KWord);
using KernelFunction5 = KWord (*)(KWord, KWord, KWord, KWord, KWord);
using KernelFunction6 = KWord (*)(KWord, KWord, KWord, KWord, KWord, KWord);
using KernelFunction7 = KWord (*)(KWord, KWord, KWord, KWord, KWord, KWord, KWord);

class Board {
public:
    virtual ~Board() = default;

    virtual bool Simulated() const = 0;
    virtual const BoardDescription& Description() const = 0;
    // Where the simulated device keeps its state (clock, registry, flash, ...); empty on the
    // hardware board.
    virtual const std::string& StateDirectory() const = 0;
    // The name under which a named object of the device ("I2C", "OnModuleFlash") is opened
    // with the platform layer (PalSync.h, shm_open): the simulated board scopes it to its
    // state directory, so that tests do not meet each other; the hardware board keeps it.
    virtual std::u16string ObjectName(std::u16string_view name) const = 0;

    // --- The processor
    // The current program status register; its low bits are the processor mode.
    virtual uint32_t ProgramStatus() = 0;
    // What the single-instruction stubs do. Reading a register that cannot be reached gives 0,
    // writing it does nothing.
    virtual uint32_t ReadCoprocessor(CoprocRegister reg) = 0;
    virtual void WriteCoprocessor(CoprocRegister reg, uint32_t value) = 0;

    // --- The operating system, as kernel-mode code calls it
    // Address space without access (VirtualAlloc with MEM_RESERVE, PAGE_NOACCESS); null on
    // failure. Released whole by its base (VirtualFree with MEM_RELEASE).
    virtual void* VirtualReserve(size_t size) = 0;
    virtual bool VirtualRelease(void* base) = 0;
    // Maps `size` bytes (whole pages) of the source at `destination`, a page inside a
    // reservation. With kPagePhysical the source is the physical address shifted right by 8,
    // else a kernel virtual address.
    virtual bool VirtualCopy(void* destination, KWord source, uint32_t size, uint32_t protection) = 0;
    // Physically contiguous memory for devices: a pointer to it, its physical address in
    // *physical; null on failure.
    virtual void* AllocPhysMem(uint32_t size, uint32_t protection, uint32_t alignmentMask, uint32_t flags,
                               uint32_t* physical) = 0;
    virtual bool FreePhysMem(void* block) = 0;
    // The image's five-argument memory service and four-argument memory call, passed through.
    virtual KWord MemoryService(KWord a, KWord b, KWord c, KWord d, KWord e) = 0;
    virtual KWord MemoryCall(KWord a, KWord b, KWord c, KWord d) = 0;
    // Interrupts by interrupt id (SYSINTR); `event` is an event handle of the platform layer
    // (pal::EventHandle) or a duplicate made by DuplicateHandle.
    virtual bool InterruptInitialize(uint32_t sysIntr, KWord event, void* data, uint32_t size) = 0;
    virtual void InterruptDisable(uint32_t sysIntr) = 0;
    virtual void InterruptDone(uint32_t sysIntr) = 0;
    virtual void InterruptMask(uint32_t sysIntr, bool mask) = 0;
    // Installable interrupt handlers; a handle, or 0.
    virtual KWord LoadIntChainHandler(const char* dll, const char* function, uint8_t irq) = 0;
    virtual bool FreeIntChainHandler(KWord handler) = 0;
    virtual bool KernelLibIoControl(KWord library, uint32_t code, void* in, uint32_t inSize, void* out,
                                    uint32_t outSize, uint32_t* returned) = 0;
    // The handle of the current process: the kernel's while kernel-mode code runs.
    virtual KWord CurrentProcess() = 0;
    // A word of the kernel data page, as user code reads it at its fixed address.
    virtual KWord ReadKernelData(uint32_t address) = 0;
    // An entry point exported by a library of the image (GetProcAddress); null when none.
    virtual void* FindImageExport(std::string_view module, std::string_view name) = 0;
    virtual bool DuplicateHandle(KWord sourceProcess, KWord handle, KWord targetProcess, KWord* duplicate) = 0;
    virtual bool CloseHandle(KWord handle) = 0;

    // --- The image's OEM services
    // KernelIoControl: false when the image has no handler for the code or the handler fails.
    virtual bool KernelIoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                 uint32_t* returned) = 0;

    // --- The graphics system and the display driver; each false when the board has no such
    // display or the driver does not offer it.
    // The screen's size in pixels as the system metrics give it (swapped when turned by 90
    // or 270 degrees).
    virtual bool ScreenSize(uint32_t* width, uint32_t* height) = 0;
    // The display settings' orientation (kOrientation*); a change takes effect at once.
    virtual bool QueryDisplayOrientation(uint32_t* orientation) = 0;
    virtual bool SetDisplayOrientation(uint32_t orientation) = 0;
    // Where the cursor is, in screen pixels.
    virtual bool CursorPosition(int32_t* x, int32_t* y) = 0;
    virtual bool QueryDisplayMemory(DisplayMemory* memory) = 0;
};

// The process's board, opened on first use from DefaultDescriptionPath(). A description that
// cannot be read or a board that cannot be opened is reported on the debug output, and the
// process gets a board on which every service fails.
Board& TheBoard();
// The simulated board of the process, null when it runs on another.
SimBoard* TheSimBoard();

// "$VELMORA_BOARD" when set, else "Board.cfg" in the program directory.
std::string DefaultDescriptionPath();
// Opens the board of a description file (a missing file: the default simulated board) and
// makes it the process's board, closing the one before. False, with the reason, when the
// board cannot be opened; the process then has no board until the next open.
bool OpenBoard(const std::string& descriptionPath, std::string* error);
// The same from a description's text; relative paths in it are taken from `baseDirectory`.
bool OpenBoardFromText(std::string_view text, const std::string& baseDirectory, std::string* error);
// Closes the process's board: its windows are unmapped. Pointers into them must not be used
// any more (the libraries' own state must be reset first, see the library's test hooks).
void CloseBoard();

// The operating system's last-error value of the calling thread.
uint32_t GetLastError();
void SetLastError(uint32_t error);

}  // namespace pal::board
