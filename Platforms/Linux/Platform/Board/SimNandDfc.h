// The NAND flash of the PXA3xx modules behind the processor's data flash controller (DFC):
// the controller's registers and command protocol as the flash library drives them, and a
// chip of 2048-byte pages with a 64-byte spare area, 64 pages to a block.
//
// Protocol: the program clears the status (NDSR, write 1 to clear), sets the run bit in NDCR,
// waits for the write-command request, and writes three command words to NDCB0. A read (page
// or ID) then raises the read-data request and delivers its bytes through NDDB; a program
// raises the write-data request and takes its bytes through NDDB; an erase or a reset runs at
// once. When the data phase is over the status shows page done and ready, with the result
// bits: bad block (0x40 on chip select 0, 0x20 on 1), uncorrectable (0x10) or corrected
// (0x8) ECC error. The spare bytes that go with a page follow NDCR: none with the spare area
// off, 40 with ECC on (the controller keeps the other 24 for its ECC), 64 with ECC off.
//
// The pages are the file "nandflash.data" in the state directory (sparse, each byte stored
// inverted so that a hole reads as erased flash), the controller's command state and the
// chip's identity, bad blocks and injected ECC errors are shared state ("nanddfc.state"):
// every process of the device sees the same flash. A fresh device carries the relocation
// table's magic "NR" in page 63, as a module leaves the factory.
#pragma once

#include "SimDevice.h"

#include <cstddef>
#include <cstdint>

namespace pal::board {

class SimNandDfc final : public SimDevice {
public:
    static constexpr uint32_t kBase = 0x43100000;
    static constexpr uint32_t kSize = 0x1000;
    static constexpr uint32_t kPageBytes = 2048;
    static constexpr uint32_t kSpareBytes = 64;
    static constexpr uint32_t kPagesPerBlock = 64;
    static constexpr uint32_t kMaxBlocks = 16384;
    static constexpr uint32_t kMaxEccErrors = 128;
    // Registers (offsets from the base).
    static constexpr uint32_t kNdcr = 0x00;
    static constexpr uint32_t kNdtr0 = 0x04;
    static constexpr uint32_t kNdtr1 = 0x0C;
    static constexpr uint32_t kNdsr = 0x14;
    static constexpr uint32_t kNddb = 0x40;
    static constexpr uint32_t kNdcb0 = 0x48;

    enum class Ecc : uint32_t { None, Corrected, Uncorrectable };
    enum Phase : uint32_t { Idle, AwaitCommand, DataOut, DataIn };

    struct EccError {
        uint32_t page;  // absolute page
        Ecc kind;
    };

    struct State {
        uint32_t idWord;          // the ID bytes, the maker in the low byte
        uint32_t blocks;          // both chips together
        uint32_t secondChipPage;  // where chip select 1 starts; 0: a single chip
        uint32_t phase;
        uint32_t status;
        uint32_t commandWords;
        uint32_t command[3];
        uint32_t ndcr;            // as the command started
        uint32_t page;            // absolute page of a page command
        uint32_t length;          // bytes of the data phase
        uint32_t position;
        uint32_t result;          // result bits raised when the data phase ends
        uint32_t reads, programs, erases;
        EccError ecc[kMaxEccErrors];
        uint8_t bad[kMaxBlocks / 8];
        uint8_t buffer[kPageBytes + kSpareBytes];
    };

    const char* Name() const override { return "NAND flash controller"; }
    void Attached() override;
    void Reset() override;
    uint32_t Read(uint32_t offset, unsigned width) override;
    void Write(uint32_t offset, unsigned width, uint32_t value) override;
    ~SimNandDfc() override;

    // --- The test's side
    // The chip's ID word and size; the default is 0xDCEC (ID word 0x9510DCEC) of 4096 blocks.
    void SetChip(uint32_t idWord, uint32_t blocks, uint32_t secondChipPage = 0);
    // A bad block fails every program and erase with the bad-block result.
    void SetBad(uint32_t block, bool bad);
    bool Bad(uint32_t block) const;
    // Every read of the page with ECC on reports the error, until its block is erased.
    void InjectEcc(uint32_t page, Ecc kind);
    // A page as it stands (data and 64 spare bytes; either may be null), and its replacement
    // without the program's rules. False outside the chip.
    bool PeekPage(uint32_t page, uint8_t* data, uint8_t* spare) const;
    bool PokePage(uint32_t page, const uint8_t* data, const uint8_t* spare);
    const State& Chip() const { return *state_; }

private:
    uint32_t Pages() const;
    void StartCommand();
    void Finish(uint32_t resultBits);
    void ProgramBuffered();
    void EraseBlock(uint32_t block);
    uint32_t BadBits() const;
    uint32_t SpareBytes() const;
    Ecc EccOf(uint32_t page) const;
    bool LoadPage(uint32_t page, uint8_t* raw) const;
    bool StorePage(uint32_t page, const uint8_t* raw);
    State fallback_{};
    State* state_ = nullptr;
    int fd_ = -1;
};

}  // namespace pal::board
