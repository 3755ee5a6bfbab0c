/*
 * Plays the flash controller as a state machine over a file of pages. Write latches NDCR and
 * collects three command words, StartCommand decodes them, and a data phase then runs through NDDB
 * until position reaches length. Finish ends a command: it raises the done bits and clears the run
 * bit. Page contents go through LoadPage and StorePage, which undo and redo the inversion of the
 * stored bytes. Attached has to run first, since state_ is used without a null check.
 */
#include "SimNandDfc.h"

#include "SimBoard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pal::board {

namespace {

constexpr uint32_t kRawPage = SimNandDfc::kPageBytes + SimNandDfc::kSpareBytes;
constexpr uint32_t kEccSpare = 40;
constexpr uint32_t kRelocationPage = 63;

// NDCR
constexpr uint32_t kSpareEnable = 1u << 31;
constexpr uint32_t kEccEnable = 1u << 30;
constexpr uint32_t kRun = 1u << 28;
constexpr uint32_t kLargePage = 1u << 24;
// NDSR
constexpr uint32_t kWriteCommandRequest = 0x1;
constexpr uint32_t kReadDataRequest = 0x2;
constexpr uint32_t kWriteDataRequest = 0x4;
constexpr uint32_t kCorrected = 0x8;
constexpr uint32_t kUncorrectable = 0x10;
constexpr uint32_t kBadBlockCs1 = 0x20;
constexpr uint32_t kBadBlockCs0 = 0x40;
constexpr uint32_t kPageDone = 0x100;
constexpr uint32_t kReady = 0x800;
// Command types of NDCB0 bits 23:21.
constexpr uint32_t kTypeRead = 0, kTypeProgram = 1, kTypeErase = 2, kTypeReadId = 3, kTypeStatus = 4,
                   kTypeReset = 5;
constexpr uint32_t kReadIdCommand = 0x90;
constexpr uint8_t kChipReadyStatus = 0xE0;  // ready, not write protected

// Data and spare lie together in the file, 2112 bytes a page: page 63 starts at 133056.
off_t PageOffset(uint32_t page) { return static_cast<off_t>(page) * kRawPage; }

}  // namespace

SimNandDfc::~SimNandDfc() {
    if (fd_ >= 0) ::close(fd_);
}

void SimNandDfc::Attached() {
    state_ = static_cast<State*>(Sim().SharedState("nanddfc", sizeof(State)));
    // With the fallback the state belongs to this object alone, and other processes do not see it.
    if (state_ == nullptr) state_ = &fallback_;
    const std::string path = Sim().StateDirectory() + "/nandflash.data";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

void SimNandDfc::Reset() {
    ClearBacking();
    std::memset(state_, 0, sizeof(*state_));
    state_->idWord = 0x9510DCEC;
    // The size has to be set before PokePage below, which refuses pages outside the chip.
    state_->blocks = 4096;
    // An empty file is an erased chip, as LoadPage takes what it cannot read for zeros and inverts
    // them.
    if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) {
        // An old file stays as it is: its pages then read as they were left.
    }
    uint8_t table[kPageBytes];
    std::memset(table, 0xFF, sizeof(table));
    table[0] = 'N';
    table[1] = 'R';
    PokePage(kRelocationPage, table, nullptr);
}

uint32_t SimNandDfc::Pages() const { return std::min(state_->blocks, kMaxBlocks) * kPagesPerBlock; }

void SimNandDfc::SetChip(uint32_t idWord, uint32_t blocks, uint32_t secondChipPage) {
    state_->idWord = idWord;
    state_->blocks = std::min(blocks, kMaxBlocks);
    state_->secondChipPage = secondChipPage;
}

void SimNandDfc::SetBad(uint32_t block, bool bad) {
    if (block >= kMaxBlocks) return;
    // One bit a block: block 10 is bit 2 of byte 1, mask 0x04.
    const uint8_t bit = static_cast<uint8_t>(1u << (block % 8));
    if (bad) state_->bad[block / 8] |= bit;
    else state_->bad[block / 8] &= static_cast<uint8_t>(~bit);
}

bool SimNandDfc::Bad(uint32_t block) const { return block < kMaxBlocks && (state_->bad[block / 8] >> (block % 8) & 1) != 0; }

void SimNandDfc::InjectEcc(uint32_t page, Ecc kind) {
    EccError* free = nullptr;
    // The whole table is searched before a free slot is used, so a page never gets two entries.
    // Kind None on a listed page frees its slot; when all 128 are taken, a new page is dropped.
    for (EccError& e : state_->ecc) {
        if (e.kind != Ecc::None && e.page == page) {
            e.kind = kind;
            return;
        }
        if (e.kind == Ecc::None && free == nullptr) free = &e;
    }
    if (free != nullptr && kind != Ecc::None) *free = EccError{page, kind};
}

SimNandDfc::Ecc SimNandDfc::EccOf(uint32_t page) const {
    for (const EccError& e : state_->ecc) {
        if (e.kind != Ecc::None && e.page == page) return e.kind;
    }
    return Ecc::None;
}

bool SimNandDfc::LoadPage(uint32_t page, uint8_t* raw) const {
    if (page >= Pages()) return false;
    // The zeros cover a missing file, a short read and a read past the end; inverted below they
    // become 0xFF, the erased value.
    std::memset(raw, 0, kRawPage);
    if (fd_ >= 0) {
        // Beyond the end of the file the flash was never written: zero, stored inverted.
        ssize_t n = ::pread(fd_, raw, kRawPage, PageOffset(page));
        (void)n;
    }
    for (uint32_t i = 0; i < kRawPage; ++i) raw[i] = static_cast<uint8_t>(~raw[i]);
    return true;
}

bool SimNandDfc::StorePage(uint32_t page, const uint8_t* raw) {
    if (page >= Pages() || fd_ < 0) return false;
    uint8_t stored[kRawPage];
    for (uint32_t i = 0; i < kRawPage; ++i) stored[i] = static_cast<uint8_t>(~raw[i]);
    return ::pwrite(fd_, stored, kRawPage, PageOffset(page)) == static_cast<ssize_t>(kRawPage);
}

bool SimNandDfc::PeekPage(uint32_t page, uint8_t* data, uint8_t* spare) const {
    uint8_t raw[kRawPage];
    if (!LoadPage(page, raw)) return false;
    if (data != nullptr) std::memcpy(data, raw, kPageBytes);
    if (spare != nullptr) std::memcpy(spare, raw + kPageBytes, kSpareBytes);
    return true;
}

bool SimNandDfc::PokePage(uint32_t page, const uint8_t* data, const uint8_t* spare) {
    uint8_t raw[kRawPage];
    // Reads the page first so that a part passed as null keeps its present bytes.
    if (!LoadPage(page, raw)) return false;
    if (data != nullptr) std::memcpy(raw, data, kPageBytes);
    if (spare != nullptr) std::memcpy(raw + kPageBytes, spare, kSpareBytes);
    return StorePage(page, raw);
}

uint32_t SimNandDfc::SpareBytes() const {
    // Goes by the NDCR value latched when the command started, not by the register, which can be
    // rewritten during the data phase.
    if ((state_->ndcr & kSpareEnable) == 0) return 0;
    return (state_->ndcr & kEccEnable) != 0 ? kEccSpare : kSpareBytes;
}

uint32_t SimNandDfc::BadBits() const { return (state_->command[0] >> 24 & 1) != 0 ? kBadBlockCs1 : kBadBlockCs0; }

void SimNandDfc::Finish(uint32_t resultBits) {
    state_->phase = Idle;
    // The request bits go down as done goes up, so a program polling the status is not asked for
    // more data.
    state_->status &= ~(kReadDataRequest | kWriteDataRequest);
    state_->status |= kPageDone | kReady | resultBits;
    // The controller clears its run bit when the command is over.
    Store(kNdcr, 32, Load(kNdcr) & ~kRun);
}

void SimNandDfc::EraseBlock(uint32_t block) {
    const off_t from = PageOffset(block * kPagesPerBlock);
    const off_t length = PageOffset(kPagesPerBlock);
    // Punching a hole makes the range read as zero, which LoadPage turns into 0xFF; where that
    // fails, the zeros are written out. A block is 64 * 2112 = 135168 bytes.
    if (fd_ >= 0 && ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, length) != 0) {
        const std::vector<uint8_t> zero(static_cast<size_t>(length), 0);
        ssize_t n = ::pwrite(fd_, zero.data(), zero.size(), from);
        (void)n;
    }
    for (EccError& e : state_->ecc) {
        if (e.kind != Ecc::None && e.page / kPagesPerBlock == block) e.kind = Ecc::None;
    }
    ++state_->erases;
}

void SimNandDfc::ProgramBuffered() {
    uint8_t raw[kRawPage];
    // A bad block or a page outside the chip leaves the flash and the counter untouched and
    // reports the bad-block bit.
    if (Bad(state_->page / kPagesPerBlock) || !LoadPage(state_->page, raw)) {
        Finish(BadBits());
        return;
    }
    // Programming only clears bits; only an erase sets them again. The spare bytes the
    // controller keeps for its ECC are not the program's.
    const uint32_t spare = SpareBytes();
    // A stored 0xF0 programmed with 0x3C becomes 0x30. With ECC on, the loop below merges 40 spare
    // bytes and the last 24 keep their value.
    for (uint32_t i = 0; i < kPageBytes; ++i) raw[i] &= state_->buffer[i];
    for (uint32_t i = 0; i < spare; ++i) raw[kPageBytes + i] &= state_->buffer[kPageBytes + i];
    StorePage(state_->page, raw);
    ++state_->programs;
    Finish(0);
}

void SimNandDfc::StartCommand() {
    State& s = *state_;
    const uint32_t w0 = s.command[0];
    const uint32_t type = w0 >> 21 & 7;
    const uint32_t chipSelect = w0 >> 24 & 1;
    const uint32_t chipBase = chipSelect != 0 ? s.secondChipPage : 0;
    s.position = 0;
    s.length = 0;
    s.result = 0;
    // Buffer bytes that nothing fills stay 0xFF, which reads as erased.
    std::memset(s.buffer, 0xFF, sizeof(s.buffer));
    if (chipSelect != 0 && s.secondChipPage == 0) {
        // Nothing answers on the second chip select.
        Finish(0);
        return;
    }
    switch (type) {
    case kTypeRead: {
        const uint32_t pageBytes = (s.ndcr & kLargePage) != 0 ? kPageBytes : 512;
        s.phase = DataOut;
        s.status |= kReadDataRequest;
        if ((w0 & 0xFF) == kReadIdCommand) {
            // The ID bytes as the start of a (small) page.
            std::memcpy(s.buffer, &s.idWord, 4);
            std::memset(s.buffer + 4, 0, pageBytes - 4);
            s.length = pageBytes + SpareBytes();
            return;
        }
        // The row address is split: its low 16 bits sit in the top half of word 1, bits 16 to 23
        // in the low byte of word 2. Page 0x12345 comes as 0x23450000 and 0x01.
        s.page = chipBase + (s.command[1] >> 16 | (s.command[2] & 0xFF) << 16);
        uint8_t raw[kRawPage];
        if (!LoadPage(s.page, raw)) std::memset(raw, 0xFF, sizeof(raw));
        std::memcpy(s.buffer, raw, pageBytes);
        // The spare bytes follow directly, at 512 for a small page, because NDDB hands out the
        // buffer without gaps.
        std::memcpy(s.buffer + pageBytes, raw + kPageBytes, SpareBytes());
        s.length = pageBytes + SpareBytes();
        if ((s.ndcr & kEccEnable) != 0) {
            const Ecc ecc = EccOf(s.page);
            // Held back until the last byte is read, when Read passes it to Finish.
            s.result = ecc == Ecc::Uncorrectable ? kUncorrectable : ecc == Ecc::Corrected ? kCorrected : 0;
        }
        ++s.reads;
        return;
    }
    case kTypeProgram:
        s.page = chipBase + (s.command[1] >> 16 | (s.command[2] & 0xFF) << 16);
        s.phase = DataIn;
        s.length = kPageBytes + SpareBytes();
        s.status |= kWriteDataRequest;
        return;
    case kTypeErase: {
        // An erase carries no column, so the row fills the low 24 bits of word 1: block 2 of the
        // first chip is 128.
        s.page = chipBase + (s.command[1] & 0xFFFFFF);
        const uint32_t block = s.page / kPagesPerBlock;
        if (Bad(block) || s.page >= Pages()) {
            Finish(BadBits());
            return;
        }
        EraseBlock(block);
        Finish(0);
        return;
    }
    case kTypeReadId:
        std::memcpy(s.buffer, &s.idWord, 4);
        s.length = 4;
        s.phase = DataOut;
        s.status |= kReadDataRequest;
        return;
    case kTypeStatus:
        // The other three bytes keep the 0xFF fill, so a 32-bit read gives 0xFFFFFFE0.
        s.buffer[0] = kChipReadyStatus;
        s.length = 4;
        s.phase = DataOut;
        s.status |= kReadDataRequest;
        return;
    case kTypeReset:
    default:
        Finish(0);
        return;
    }
}

uint32_t SimNandDfc::Read(uint32_t offset, unsigned width) {
    State& s = *state_;
    if (offset == kNdsr) return s.status;
    if (offset == kNddb) {
        // Outside a read phase the position does not move and the port reads as all ones.
        if (s.phase != DataOut) return 0xFFFFFFFF;
        const uint32_t bytes = width / 8;
        uint32_t value = 0;
        for (uint32_t i = 0; i < bytes; ++i) {
            const uint32_t at = s.position + i;
            value |= uint32_t{at < s.length ? s.buffer[at] : uint8_t{0xFF}} << (8 * i);
        }
        s.position += bytes;
        // A page with 64 spare bytes takes 2112 / 4 = 528 word reads, and the last one ends the
        // command.
        if (s.position >= s.length) Finish(s.result);
        return value;
    }
    return Load(offset, width);
}

void SimNandDfc::Write(uint32_t offset, unsigned width, uint32_t value) {
    State& s = *state_;
    switch (offset) {
    case kNdsr:
        s.status &= ~value;
        return;
    case kNdcr:
        Store(offset, width, value);
        // Without the run bit only the register changes; a command under way keeps its latched
        // copy.
        if ((value & kRun) != 0) {
            // A new command: whatever the last one left undone is dropped.
            s.ndcr = value;
            s.phase = AwaitCommand;
            s.commandWords = 0;
            s.status |= kWriteCommandRequest;
        }
        return;
    case kNdcb0:
        if (s.phase != AwaitCommand) return;
        // The index stays below 3: StartCommand leaves AwaitCommand on every path, and further
        // words are ignored until the next run.
        s.command[s.commandWords++] = value;
        if (s.commandWords == 3) {
            s.status &= ~kWriteCommandRequest;
            StartCommand();
        }
        return;
    case kNddb:
        if (s.phase != DataIn) return;
        for (uint32_t i = 0; i < width / 8; ++i) {
            const uint32_t at = s.position + i;
            if (at < s.length) s.buffer[at] = static_cast<uint8_t>(value >> (8 * i));
        }
        s.position += width / 8;
        if (s.position >= s.length) ProgramBuffered();
        return;
    default:
        Store(offset, width, value);
        return;
    }
}

}  // namespace pal::board
