/*
 * Drives the PXA3xx NAND controller by polling its registers to identify the chip and to read,
 * program and erase it. DfcInit has to run first: it maps the registers and fills the chip data,
 * page geometry and control word that the other operations take from Dfc. Each operation issues
 * its command through Start, and page data then moves word by word through one data register.
 * Reads, programs and erases end in Finish, which turns the status bits into a result code. The
 * ecc and spare flags apply from the next command on and also decide how many spare bytes are
 * transferred.
 */
#include "FlashNandDfc.h"

#include "BoardIo.h"
#include "CmpByteOrder.h"
#include "CoprocLib.h"
#include "FlashLib.h"
#include "MapLib.h"

#include <cstring>

namespace tweak::flash {

namespace io = pal::board::io;

namespace {

constexpr uint32_t kDfcBase = 0x43100000;
constexpr uint32_t kNdcr = 0x00;
constexpr uint32_t kNdtr0 = 0x04;
constexpr uint32_t kNdtr1 = 0x0C;
constexpr uint32_t kNdsr = 0x14;
constexpr uint32_t kNddb = 0x40;
constexpr uint32_t kNdcb0 = 0x48;

constexpr uint32_t kNdcrSpare = 1u << 31;
constexpr uint32_t kNdcrEcc = 1u << 30;
constexpr uint32_t kNdcrRun = 1u << 28;
constexpr uint32_t kPxa310IdMask = 0x87DFFF;

constexpr uint32_t kWriteCommandRequest = 0x1;
constexpr uint32_t kReadDataRequest = 0x2;
constexpr uint32_t kWriteDataRequest = 0x4;
constexpr uint32_t kCorrected = 0x8;
constexpr uint32_t kUncorrectable = 0x10;
constexpr uint32_t kBadBlock = 0x20 | 0x40;
constexpr uint32_t kPageDone = 0x100;
constexpr uint32_t kReady = 0x800;
// Covers the uncorrectable, bad-block and page-done bits but not kCorrected, so a corrected error
// alone does not end the wait in Finish.
constexpr uint32_t kAnyResult = 0x1F0;
constexpr uint32_t kClearStatus = 0xFFF;
constexpr uint32_t kMaxPolls = 1400001;

constexpr uint32_t kCmdRead = 0x3000;
constexpr uint32_t kCmdReadId = 0x90;
constexpr uint32_t kCmdReset = 0xFF;
constexpr uint32_t kCmdProgram = 0x1080;
constexpr uint32_t kCmdErase = 0xD060;
constexpr uint32_t kTypeProgram = 1u << 21;
constexpr uint32_t kTypeErase = 2u << 21;
constexpr uint32_t kTypeReadId = 3u << 21;
constexpr uint32_t kTypeReset = 5u << 21;
constexpr uint32_t kAutoStatus = 1u << 25;
constexpr uint32_t kPxa310IdBytes = 512;

constexpr uint32_t kSpareWithEcc = 40;
constexpr uint32_t kSpareWithoutEcc = 64;
constexpr uint32_t kRecoveryPages = 63;  // block 0 up to the relocation table

constexpr uint32_t kFailed = kFlashErrCommand;
constexpr uint32_t kUnsupported = 16;

uint32_t Reg(const Dfc& d, uint32_t offset) { return io::Read32(d.registers + offset); }
void SetReg(const Dfc& d, uint32_t offset, uint32_t value) { io::Write32(d.registers + offset, value); }

// The ECC and spare bits come from the flags at each command, so changing a flag needs no register
// write of its own.
uint32_t Ndcr(const Dfc& d) { return d.ndcr | (d.ecc ? kNdcrEcc : 0) | (d.spare ? kNdcrSpare : 0); }
// A command with a second byte needs bit 19 set: 0x3000 (read) gives 0x80000, 0x90 (read ID) gives
// 0.
uint32_t SecondCommand(uint32_t command) { return (command & 0xFF00) != 0 ? 0x80000 : 0; }

// True as soon as one of the bits is set, not all of them. The limit counts register reads, so the
// timeout varies with bus speed.
bool WaitFor(const Dfc& d, uint32_t bits) {
    for (uint32_t poll = 0; poll < kMaxPolls; ++poll) {
        if ((Reg(d, kNdsr) & bits) != 0) return true;
    }
    return false;
}

// Runs the controller and hands it the command; false when it never asks for one.
bool Start(const Dfc& d, uint32_t ndcr, uint32_t ndcb0, uint32_t ndcb1, uint32_t ndcb2) {
    // Old status bits have to go first, or the waits below could match the result of the previous
    // command.
    SetReg(d, kNdsr, kClearStatus);
    SetReg(d, kNdcr, ndcr | kNdcrRun);
    if (!WaitFor(d, kWriteCommandRequest)) return false;
    // The three command words go to the same register one after another, so their order is what
    // tells them apart.
    SetReg(d, kNdcb0, ndcb0);
    SetReg(d, kNdcb0, ndcb1);
    SetReg(d, kNdcb0, ndcb2);
    return true;
}

// The worst result wins when several bits are set: status 0x918 holds both corrected and
// uncorrectable and returns kFlashErrUncorrectable.
uint32_t Finish(const Dfc& d) {
    if (!WaitFor(d, kReady) || !WaitFor(d, kAnyResult)) return kFailed;
    const uint32_t status = Reg(d, kNdsr);
    if ((status & kBadBlock) != 0) return kFlashErrBadBlock;
    if ((status & kUncorrectable) != 0) return kFlashErrUncorrectable;
    if ((status & kCorrected) != 0) return kFlashErrCorrected;
    return kFlashErrNone;
}

// Chip select and the page on that chip.
struct Address {
    uint32_t page;
    uint32_t chipSelect;
};
// Pages are numbered across both chips. With secondChipPage 0x20000, page 0x20005 becomes page 5
// on chip select 1.
Address AddressOf(const Dfc& d, uint32_t page) {
    if (page >= d.chip.secondChipPage) return {page - d.chip.secondChipPage, 1};
    return {page, 0};
}

using byteorder::PutLe32;
using byteorder::Le32;

uint32_t ReadPageOnce(Dfc& d, uint32_t page, uint8_t* data, uint8_t* spare, uint32_t spareWanted) {
    const Address a = AddressOf(d, page);
    const uint32_t ndcb0 = kCmdRead | d.chip.readCycles << 16 | SecondCommand(kCmdRead) | a.chipSelect << 24;
    // The page number sits above a 16-bit column of 0 and spills into the third word: page 0x12345
    // is sent as 0x23450000 and 0x1.
    if (!Start(d, Ndcr(d), ndcb0, a.page << 16, a.page >> 16) || !WaitFor(d, kReadDataRequest)) return kFailed;
    for (uint32_t at = 0; at < d.pageSize; at += 4) {
        // The register is read even when the caller wants no data, because the whole page must be
        // drained before the spare bytes come through.
        const uint32_t word = Reg(d, kNddb);
        if (data != nullptr) PutLe32(data + at, word);
    }
    const uint32_t spareBytes = DfcSpareBytes(d);
    for (uint32_t at = 0; at < spareBytes; at += 4) {
        uint8_t word[4];
        PutLe32(word, Reg(d, kNddb));
        for (uint32_t i = 0; i < 4; ++i) {
            if (spare != nullptr && at + i < spareWanted) spare[at + i] = word[i];
        }
    }
    return Finish(d);
}

// After an ECC error the controller is brought back by a clean read of block 0: the read that
// failed keeps its own result when one succeeds, else it counts as a controller failure.
uint32_t EccRecover(Dfc& d, uint32_t result) {
    const bool ecc = d.ecc;
    d.ecc = true;
    bool recovered = false;
    for (uint32_t page = 0; page < kRecoveryPages && !recovered; ++page) {
        // Calls ReadPageOnce and not DfcReadPage, which would come back here on another ECC error.
        // A corrected read does not count as success.
        recovered = ReadPageOnce(d, page, nullptr, nullptr, 0) == kFlashErrNone;
    }
    d.ecc = ecc;
    return recovered ? result : kFailed;
}

uint32_t ResetChip(const Dfc& d) {
    if (!Start(d, Ndcr(d), kCmdReset | kTypeReset, 0, 0)) return kFailed;
    return WaitFor(d, kReady) ? kFlashErrNone : kFailed;
}

// Writes the timing registers at once but only stores the control word, which reaches the
// controller with the next Start.
void SetTiming(Dfc& d) {
    uint32_t ndtr0 = 0, ndtr1 = 0;
    NandTimingRegisters(d.chip, d.mhz, &ndtr0, &ndtr1);
    SetReg(d, kNdtr0, ndtr0);
    SetReg(d, kNdtr1, ndtr1);
    d.ndcr = d.chip.ndcr;
}

// A chip the table does not know, from the fourth ID byte and the ID word's size bits.
bool DecodeGeneric(uint32_t id, NandChip* chip) {
    const uint32_t b = id >> 24;
    const uint32_t blockBits = b >> 4 & 3;
    // Accepts only page-size code 1 and block-size codes 0 and 1; the chip description is still
    // untouched when this fails.
    if ((b & 3) != 1 || blockBits > 1) return false;
    const uint32_t pagesPerBlock = blockBits == 1 ? 64 : 32;
    const uint32_t pagesWord = blockBits == 1 ? 0x4000 : 0;
    *chip = kNandChipTable[0];
    chip->id = id & 0xFFFF;
    chip->ndcr = (chip->ndcr & ~0x4000u) | pagesWord | ((b & 0x40) != 0 ? 0x8000000 : 0) |
                 ((id & (1u << 30)) != 0 ? 0x4000000 : pagesWord);
    const uint64_t megabits = (uint64_t{0x10000} << (id >> 4 & 7)) << (id >> 2 & 3);
    // Dividing by 16 gives pages. A size of 0x200000 is 131072 pages, or 2048 blocks of 64 pages,
    // and takes 5 read and 3 erase cycles.
    const uint64_t blocks = megabits / 16 / pagesPerBlock;
    chip->blocks = static_cast<uint32_t>(blocks < 0xFFFF ? blocks : 0xFFFF);
    chip->readCycles = megabits > 0x100000 ? 5 : 4;
    chip->eraseCycles = megabits > 0x100000 ? 3 : 2;
    return chip->blocks != 0;
}

uint32_t PagesPerBlockOf(const NandChip& chip) { return (chip.ndcr & 0x4000) != 0 ? 64 : 32; }

}  // namespace

// Must match what the controller transfers, since the read and program loops move exactly this
// many bytes. With ECC on, 24 of the 64 are not passed through.
uint32_t DfcSpareBytes(const Dfc& d) {
    if (!d.spare) return 0;
    return d.ecc ? kSpareWithEcc : kSpareWithoutEcc;
}

bool DfcReadId(Dfc& d, uint32_t* id) {
    const bool pxa310 = d.processorId == kProcessorPxa310;
    // The PXA310 reads the ID as the start of a small page, without ECC and spare area.
    const uint32_t ndcr = pxa310 ? Ndcr(d) & kPxa310IdMask : Ndcr(d);
    const uint32_t ndcb0 = kCmdReadId | 1u << 16 | (pxa310 ? 0 : kTypeReadId);
    if (!Start(d, ndcr, ndcb0, 0, 0) || !WaitFor(d, kReadDataRequest)) return false;
    *id = Reg(d, kNddb);
    if (pxa310) {
        // The first word was the ID; the other 127 words of the 512-byte page are read and dropped
        // so that the transfer can complete.
        for (uint32_t at = 4; at < kPxa310IdBytes; at += 4) (void)Reg(d, kNddb);
    }
    return WaitFor(d, kPageDone);
}

uint32_t DfcInit(Dfc& d, bool setTiming) {
    if (d.registers == nullptr) d.registers = static_cast<uint8_t*>(MapRegister(kDfcBase));
    if (d.registers == nullptr) return kFailed;
    d.processorId = GetProcessorId();
    d.mhz = NandControllerMhz(d.processorId);
    // A provisional description, needed because reading the ID already takes a control word and,
    // with setTiming, timings. The identified chip replaces it below.
    d.chip = kNandChipTable[0];
    if (d.processorId == kProcessorPxa300) {
        d.chip.readCycles = 4;
        d.chip.eraseCycles = 2;
    }
    if (setTiming) {
        d.ecc = false;
        d.spare = false;
        SetTiming(d);
        ResetChip(d);
        // The geometry has to be set before EccRecover, whose page reads use pageSize. The outcome
        // is ignored here; the ID read decides whether the controller works.
        d.pagesPerBlock = kNandPagesPerBlock;
        d.pageSize = kNandPageSize;
        (void)EccRecover(d, kFlashErrNone);
    } else {
        const uint32_t held = Reg(d, kNdcr);
        // Without setTiming the configuration already in the controller is kept. These bits are
        // removed because Ndcr and Start add them again for each command.
        d.ndcr = held & ~(kNdcrEcc | kNdcrSpare | kNdcrRun);
        d.ecc = (held & kNdcrEcc) != 0;
        d.spare = (held & kNdcrSpare) != 0;
    }
    uint32_t id = 0;
    if (!DfcReadId(d, &id)) return kFailed;
    if (const NandChip* known = NandChipOf(id)) {
        d.chip = *known;
    } else if (!DecodeGeneric(id, &d.chip)) {
        return kUnsupported;
    }
    // Repeated because the first call used the timings of the provisional chip.
    if (setTiming) SetTiming(d);
    d.pagesPerBlock = PagesPerBlockOf(d.chip);
    d.pageSize = kNandPageSize;
    return kFlashErrNone;
}

void DfcClose(Dfc& d) {
    if (d.registers != nullptr) UnmapRegister(d.registers);
    d = Dfc{};
}

uint32_t DfcReadPage(Dfc& d, uint32_t page, uint8_t* data, uint8_t* spare, uint32_t spareWanted) {
    const uint32_t result = ReadPageOnce(d, page, data, spare, spareWanted);
    // The caller's buffers are already filled and stay so, as the recovery reads discard their
    // data.
    if (result == kFlashErrCorrected || result == kFlashErrUncorrectable) return EccRecover(d, result);
    return result;
}

uint32_t DfcProgramPage(Dfc& d, uint32_t page, const uint8_t* data, const uint8_t* spare, uint32_t spareLength) {
    const Address a = AddressOf(d, page);
    const uint32_t ndcb0 = kCmdProgram | d.chip.readCycles << 16 | SecondCommand(kCmdProgram) | kTypeProgram |
                           a.chipSelect << 24 | kAutoStatus;
    if (!Start(d, Ndcr(d), ndcb0, a.page << 16, a.page >> 16) || !WaitFor(d, kWriteDataRequest)) return kFailed;
    // Programming can only clear bits, so 0xFF leaves cells as they are. A null data pointer thus
    // programs the spare area alone.
    for (uint32_t at = 0; at < d.pageSize; at += 4) SetReg(d, kNddb, data != nullptr ? Le32(data + at) : 0xFFFFFFFF);
    const uint32_t spareBytes = DfcSpareBytes(d);
    for (uint32_t at = 0; at < spareBytes; at += 4) {
        // Spare bytes beyond spareLength stay 0xFF for the same reason, even inside a partly
        // filled word.
        uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        for (uint32_t i = 0; i < 4; ++i) {
            if (spare != nullptr && at + i < spareLength) word[i] = spare[at + i];
        }
        SetReg(d, kNddb, Le32(word));
    }
    return Finish(d);
}

uint32_t DfcEraseBlock(Dfc& d, uint32_t block) {
    const Address a = AddressOf(d, block * d.pagesPerBlock);
    const uint32_t ndcb0 = kCmdErase | d.chip.eraseCycles << 16 | SecondCommand(kCmdErase) | kTypeErase |
                           a.chipSelect << 24 | kAutoStatus;
    // An erase has no column, so the page number is not shifted: with 64 pages per block, block
    // 100 on the first chip sends 0x1900.
    if (!Start(d, Ndcr(d), ndcb0, a.page, 0)) return kFailed;
    return Finish(d);
}

}  // namespace tweak::flash
