// The FRAM on the external bus of the Tegra modules (256 KB at 0xD0000000, 16-bit words) and
// the failures tests inject into it, shared by every process of the device ("fram.state"):
//  - a stuck bit: the masked bits of one word read as the given value, whatever was written;
//  - a bus fault: the next access to one word raises a signal with a code (SIGBUS, or SIGFPE
//    with FPE_FLTRES for a code the program does not know) on the accessing thread, once.
// Only accesses through the register access functions (BoardIo.h) see the model; direct
// accesses reach the plain bytes. A program that leaves the fault by a jump abandons the
// frames of the access, the board's device lock among them: it stays taken by that thread
// (recursive, so the thread itself goes on), which suits the single-threaded setup program.
#pragma once

#include "SimDevice.h"

namespace pal::board {

class SimFram final : public SimDevice {
public:
    static constexpr uint32_t kBase = 0xD0000000;
    static constexpr uint32_t kSize = 0x40000;

    struct Faults {
        uint32_t stuckWord;  // word index + 1; 0 none
        uint16_t stuckMask;
        uint16_t stuckValue;
        uint32_t faultWord;  // word index + 1; 0 none
        int32_t faultSignal;
        int32_t faultCode;
    };

    const char* Name() const override { return "FRAM"; }
    void Attached() override;
    uint32_t Read(uint32_t offset, unsigned width) override;
    void Write(uint32_t offset, unsigned width, uint32_t value) override;

    void StickBits(uint32_t word, uint16_t mask, uint16_t value);
    void FaultAt(uint32_t word, int signal, int code);

private:
    void MaybeFault(uint32_t offset);
    Faults fallback_{};
    Faults* faults_ = nullptr;
};

}  // namespace pal::board
