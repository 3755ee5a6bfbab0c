// Boards without the module's operating-system image.
//
//  NoImageBoard   every kernel service and every OEM I/O control fails, the processor is in
//                 user mode and has no registers to read: what a process gets when its board
//                 description cannot be used.
//  HardwareBoard  an ARM Linux module. The board programs run as root and call the operating
//                 system themselves, as kernel-mode code does on the device, so the processor
//                 reports a privileged mode and the libraries take their direct paths: windows
//                 of physical memory come from the physical memory device (as the system
//                 driver's "hardware" source), the main ID from the kernel (arm64:
//                 midr_el1 in sysfs; 32-bit ARM: /proc/cpuinfo) or the description's "MainId".
//                 What Linux does not let a process do stays undone: the other coprocessor
//                 registers read 0 and ignore writes, and the image's kernel and OEM services
//                 (kernel call, interrupt ids and connections, installable handlers, physical
//                 allocation, module type) fail as on an image without their handlers.
#pragma once

#include "Board.h"
#include "BoardDescription.h"
#include "PhysicalMemory.h"

#include <memory>
#include <string>
#include <string_view>

namespace pal::board {

class NoImageBoard : public Board {
public:
    explicit NoImageBoard(BoardDescription description) : description_(std::move(description)) {}

    bool Simulated() const override { return false; }
    const BoardDescription& Description() const override { return description_; }
    const std::string& StateDirectory() const override { return noDirectory_; }
    std::u16string ObjectName(std::u16string_view name) const override { return std::u16string(name); }
    uint32_t ProgramStatus() override { return kModeUser; }
    uint32_t ReadCoprocessor(CoprocRegister) override { return 0; }
    void WriteCoprocessor(CoprocRegister, uint32_t) override {}
    void* VirtualReserve(size_t) override { return nullptr; }
    bool VirtualRelease(void*) override { return false; }
    bool VirtualCopy(void*, KWord, uint32_t, uint32_t) override { return false; }
    void* AllocPhysMem(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    bool FreePhysMem(void*) override { return false; }
    KWord MemoryService(KWord, KWord, KWord, KWord, KWord) override { return 0; }
    KWord MemoryCall(KWord, KWord, KWord, KWord) override { return 0; }
    bool InterruptInitialize(uint32_t, KWord, void*, uint32_t) override { return false; }
    void InterruptDisable(uint32_t) override {}
    void InterruptDone(uint32_t) override {}
    void InterruptMask(uint32_t, bool) override {}
    KWord LoadIntChainHandler(const char*, const char*, uint8_t) override { return 0; }
    bool FreeIntChainHandler(KWord) override { return false; }
    bool KernelLibIoControl(KWord, uint32_t, void*, uint32_t, void*, uint32_t, uint32_t*) override { return false; }
    KWord CurrentProcess() override { return 0; }
    KWord ReadKernelData(uint32_t) override { return 0; }
    void* FindImageExport(std::string_view, std::string_view) override { return nullptr; }
    bool DuplicateHandle(KWord, KWord, KWord, KWord* duplicate) override {
        if (duplicate != nullptr) *duplicate = 0;
        return false;
    }
    bool CloseHandle(KWord) override { return false; }
    bool KernelIoControl(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) override { return false; }
    bool ScreenSize(uint32_t*, uint32_t*) override { return false; }
    bool QueryDisplayOrientation(uint32_t*) override { return false; }
    bool SetDisplayOrientation(uint32_t) override { return false; }
    bool CursorPosition(int32_t*, int32_t*) override { return false; }
    bool QueryDisplayMemory(DisplayMemory*) override { return false; }

private:
    BoardDescription description_;
    std::string noDirectory_;
};

class HardwareBoard final : public NoImageBoard {
public:
    static std::unique_ptr<HardwareBoard> Open(const BoardDescription& description, std::string* error);

    uint32_t ProgramStatus() override { return kModeSystem; }
    uint32_t ReadCoprocessor(CoprocRegister reg) override { return reg == CoprocRegister::MainId ? mainId_ : 0; }
    void* VirtualReserve(size_t size) override { return memory_.Reserve(size); }
    bool VirtualRelease(void* base) override { return memory_.Release(base); }
    bool VirtualCopy(void* destination, KWord source, uint32_t size, uint32_t protection) override;
    // The screen and its rotation come from the Linux frame-buffer device ("[Display]
    // FrameBufferDevice", default /dev/fb0) when there is one. It hands out no descriptor pool
    // and knows no cursor, so those stay absent.
    bool ScreenSize(uint32_t* width, uint32_t* height) override;
    bool QueryDisplayOrientation(uint32_t* orientation) override;
    bool SetDisplayOrientation(uint32_t orientation) override;

private:
    explicit HardwareBoard(const BoardDescription& description) : NoImageBoard(description) {}

    PhysicalMemory memory_;
    uint32_t mainId_ = 0;
    std::string frameBufferDevice_;
};

// The main ID the kernel reports for the first processor; 0 when it reports none.
uint32_t MainIdFromKernel();
// The main ID in a /proc/cpuinfo text of 32-bit ARM Linux (implementer, architecture, variant,
// part and revision of the first processor); 0 when the fields are not there.
uint32_t MainIdFromCpuInfo(std::string_view cpuinfo);

}  // namespace pal::board
