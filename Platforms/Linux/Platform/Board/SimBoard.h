// The simulated board: what the board programs and the board support library run against on
// a host without the module, and what tests inspect.
//
//  - Processor (SimCpu.h): the kind the description names (PXA270, PXA320, PXA300, PXA310,
//    Tegra 2, Tegra 3) with its main ID, its coprocessor registers and a mode: user mode by
//    default, kernel mode with "KernelMode=1", and kernel mode on the thread while a kernel
//    call runs. Both paths of the libraries (direct when privileged, through the kernel call
//    otherwise) therefore run here.
//  - Physical memory: the system driver's memory file (PhysicalMemory.h), so that the runtime's
//    physical windows and the board programs see the same bytes, and every window of a page
//    aliases every other window of it.
//  - Device models (SimDevice.h, attached in SimDevices.cpp) behind the registers that the
//    libraries read back: clock units and their enable read-back, the Tegra clock-and-reset
//    controller with its PLL base registers, the free-running timers (from the runtime's clock,
//    PalTime.h), the GPIO controllers with their set/clear and masked registers and the pin
//    levels (SimGpio.h). Registers without a model are plain memory.
//  - The image's OEM services and kernel (SimOem.h) and the interrupt controller (SimIntc.h).
//  - The screen of the graphics system and the display driver (SimDisplay.h): its size,
//    orientation and cursor, and the frame buffer and descriptor pool when described.
//  - A log of register writes, pin changes, OEM calls and interrupts (SimLog.h).
//
// Several processes of one test share one device: the memory file, and the state directory
// the description names, which holds the shared state of the processor and the models, the
// log file, and scopes the device's named objects (ObjectName). The first process on a fresh
// state directory sets the registers to their power-on contents.
#pragma once

#include "Board.h"
#include "BoardDescription.h"
#include "PhysicalMemory.h"
#include "SimDevice.h"
#include "SimLog.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pal::board {

class SimCpu;
class SimOem;
class SimIntc;
class SimScreen;

enum class ProcessorKind { PXA270, PXA320, PXA300, PXA310, Tegra2, Tegra3 };

const char* ProcessorName(ProcessorKind kind);
std::optional<ProcessorKind> ProcessorFromName(std::string_view name);
inline bool IsTegra(ProcessorKind k) { return k == ProcessorKind::Tegra2 || k == ProcessorKind::Tegra3; }
inline bool IsPxa3xx(ProcessorKind k) {
    return k == ProcessorKind::PXA320 || k == ProcessorKind::PXA300 || k == ProcessorKind::PXA310;
}

class SimBoard final : public Board {
public:
    // Opens the simulated device of a description. Null, with the reason, when its memory
    // file or state directory cannot be used.
    static std::unique_ptr<SimBoard> Open(const BoardDescription& description, std::string* error);
    ~SimBoard() override;

    ProcessorKind Processor() const { return kind_; }
    SimCpu& Cpu() { return *cpu_; }
    SimOem& Oem() { return *oem_; }
    SimIntc& Intc() { return *intc_; }
    SimScreen& Screen() { return *screen_; }
    SimLog& Log() { return log_; }
    PhysicalMemory& Memory() { return memory_; }
    // True in the process that set the device's state up afresh.
    bool FreshState() const { return fresh_; }

    // --- Device models
    // Attaches a model for [base, base + size); it must not overlap another. While the board
    // is being opened on a fresh state the model's Reset runs; a model attached later starts
    // from the registers as they stand. Null when the range overlaps or cannot be mapped.
    SimDevice* Attach(uint32_t base, uint32_t size, std::unique_ptr<SimDevice> device);
    // The model that answers at a physical address, null for plain memory.
    SimDevice* DeviceAt(uint64_t physical) const;
    // The first attached model of a type.
    template <typename T>
    T* Find() const {
        for (const auto& d : devices_) {
            if (auto* t = dynamic_cast<T*>(d.device.get())) return t;
        }
        return nullptr;
    }

    // --- The test's side of the registers
    // The memory as it stands, without any model.
    uint32_t Peek(uint64_t physical, unsigned width = 32);
    void Poke(uint64_t physical, uint32_t value, unsigned width = 32);
    // What a program reads (through the model); not logged.
    uint32_t ReadRegister(uint64_t physical, unsigned width = 32);
    // A write as a program makes it (through the model, logged).
    void WriteRegister(uint64_t physical, uint32_t value, unsigned width = 32);
    // Raises an interrupt line at the controller; the number of interrupt ids that took it.
    unsigned RaiseIrq(uint32_t irq);

    // A block of `size` bytes of the device's shared state, the file "<name>.state" in the
    // state directory mapped shared: zero when the state is fresh, the same bytes in every
    // process of the device. The block lives as long as the board. Null on failure.
    void* SharedState(const std::string& name, size_t size);

    // --- Board
    bool Simulated() const override { return true; }
    const BoardDescription& Description() const override { return description_; }
    const std::string& StateDirectory() const override { return stateDirectory_; }
    std::u16string ObjectName(std::u16string_view name) const override;
    uint32_t ProgramStatus() override;
    uint32_t ReadCoprocessor(CoprocRegister reg) override;
    void WriteCoprocessor(CoprocRegister reg, uint32_t value) override;
    void* VirtualReserve(size_t size) override;
    bool VirtualRelease(void* base) override;
    bool VirtualCopy(void* destination, KWord source, uint32_t size, uint32_t protection) override;
    void* AllocPhysMem(uint32_t size, uint32_t protection, uint32_t alignmentMask, uint32_t flags,
                       uint32_t* physical) override;
    bool FreePhysMem(void* block) override;
    KWord MemoryService(KWord a, KWord b, KWord c, KWord d, KWord e) override;
    KWord MemoryCall(KWord a, KWord b, KWord c, KWord d) override;
    bool InterruptInitialize(uint32_t sysIntr, KWord event, void* data, uint32_t size) override;
    void InterruptDisable(uint32_t sysIntr) override;
    void InterruptDone(uint32_t sysIntr) override;
    void InterruptMask(uint32_t sysIntr, bool mask) override;
    KWord LoadIntChainHandler(const char* dll, const char* function, uint8_t irq) override;
    bool FreeIntChainHandler(KWord handler) override;
    bool KernelLibIoControl(KWord library, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                            uint32_t* returned) override;
    KWord CurrentProcess() override;
    KWord ReadKernelData(uint32_t address) override;
    void* FindImageExport(std::string_view module, std::string_view name) override;
    bool DuplicateHandle(KWord sourceProcess, KWord handle, KWord targetProcess, KWord* duplicate) override;
    bool CloseHandle(KWord handle) override;
    bool KernelIoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t* returned) override;
    bool ScreenSize(uint32_t* width, uint32_t* height) override;
    bool QueryDisplayOrientation(uint32_t* orientation) override;
    // Only 0, 1, 2 and 4 are taken, as by the graphics system; logged.
    bool SetDisplayOrientation(uint32_t orientation) override;
    bool CursorPosition(int32_t* x, int32_t* y) override;
    bool QueryDisplayMemory(DisplayMemory* memory) override;

    // The register access functions of BoardIo.h while this board is the process's board.
    void InstallAccessHooks();
    void RemoveAccessHooks();
    uint32_t ProgramRead(const volatile void* address, unsigned width);
    void ProgramWrite(volatile void* address, unsigned width, uint32_t value);

private:
    SimBoard() = default;
    bool Setup(const BoardDescription& description, std::string* error);
    uint32_t ModelRead(uint64_t physical, unsigned width, const volatile void* plain);
    void ModelWrite(uint64_t physical, unsigned width, uint32_t value, volatile void* plain);

    struct Attached {
        uint32_t base;
        uint32_t size;
        std::unique_ptr<SimDevice> device;
    };

    BoardDescription description_;
    ProcessorKind kind_ = ProcessorKind::PXA270;
    std::string stateDirectory_;
    std::string objectScope_;
    bool fresh_ = false;
    bool settingUp_ = false;
    PhysicalMemory memory_;
    SimLog log_;
    std::unique_ptr<SimCpu> cpu_;
    std::unique_ptr<SimOem> oem_;
    std::unique_ptr<SimIntc> intc_;
    std::unique_ptr<SimScreen> screen_;
    std::vector<Attached> devices_;  // by base
    mutable std::recursive_mutex deviceLock_;
    std::mutex stateLock_;
    struct StateBlock {
        void* address;
        size_t size;
    };
    std::vector<std::pair<std::string, StateBlock>> states_;
};

// Attaches the models of the board's processor (SimDevices.cpp).
void AttachStandardDevices(SimBoard& board);

}  // namespace pal::board
