/*
 * Plays a pair of flash chips that share a 32-bit bus and one command state. Write runs the state
 * machine: a mode that waits for a count, data or a confirm takes the value first, and only
 * otherwise is it read as a new command. Read answers by mode, from the array, the identifier, the
 * query data or the status. Errors gather in the status and stay until the clear command or Reset.
 * Attached has to run first, as state_ is used without a null check.
 */
#include "SimNorFlash.h"

#include "SimBoard.h"

#include <algorithm>
#include <cstring>

namespace pal::board {

namespace {

constexpr uint32_t kCmdReadArray = 0xFF;
constexpr uint32_t kCmdIdentifier = 0x90;
constexpr uint32_t kCmdQuery = 0x98;
constexpr uint32_t kCmdClearStatus = 0x50;
constexpr uint32_t kCmdReadStatus = 0x70;
constexpr uint32_t kCmdProgram = 0x40;
constexpr uint32_t kCmdProgramAlt = 0x10;
constexpr uint32_t kCmdBuffer = 0xE8;
constexpr uint32_t kCmdErase = 0x20;
constexpr uint32_t kCmdConfirm = 0xD0;
constexpr uint32_t kCmdLockSetup = 0x60;
constexpr uint32_t kCmdLockSet = 0x01;
constexpr uint32_t kUnit = 0x10000;
constexpr uint32_t kWriteBufferBytes = 64;

// Both chips get the same command; the low half stands for the pair.
uint32_t Command(uint32_t value) { return value & 0xFFFF; }

}  // namespace

void SimNorFlash::Attached() {
    state_ = static_cast<State*>(Sim().SharedState("norflash", sizeof(State)));
    if (state_ == nullptr) state_ = &fallback_;
}

void SimNorFlash::Reset() {
    std::memset(state_, 0, sizeof(*state_));
    state_->manufacturer = 0x00890089;
    state_->deviceCode = 0x00180018;
    // Set before FillBacking, whose length FlashSize works out from this byte.
    state_->cfiSizeByte = 23;  // 8 MB per chip, 16 MB the pair
    // The chips come up with every block locked; the library unlocks what it may write.
    std::memset(state_->locked, 1, sizeof(state_->locked));
    // Erased: every bit set. One fill, not a store per word: the board is reset for every test.
    FillBacking(0, FlashSize(), 0xFF);
}

uint32_t SimNorFlash::FlashSize() const {
    // Size byte 23 gives 2 << 23, or 16 MB for the pair. The cap at 31 keeps the shift within 64
    // bits, and the result is held to Size().
    const uint64_t size = uint64_t{2} << std::min<uint32_t>(state_->cfiSizeByte, 31);
    return static_cast<uint32_t>(std::min<uint64_t>(size, Size()));
}

bool SimNorFlash::SmallBootBlocks() const {
    // Only the low chip's code counts; the default 0x0018 is not listed, so its blocks are all
    // large.
    switch (state_->deviceCode & 0xFFFF) {
    case 0x881A: case 0x881B: case 0x891C: case 0x8820: case 0x8821: case 0x8922: return true;
    default: return false;
    }
}

uint32_t SimNorFlash::BlockSize(uint32_t offset) const {
    return SmallBootBlocks() && offset < kBootBlocksEnd ? kSmallBlock : kLargeBlock;
}

// The mask works only for block sizes that are powers of two.
uint32_t SimNorFlash::BlockStart(uint32_t offset) const { return offset & ~(BlockSize(offset) - 1); }

void SimNorFlash::SetIdentity(uint32_t manufacturer, uint32_t deviceCode) {
    state_->manufacturer = manufacturer;
    state_->deviceCode = deviceCode;
}

void SimNorFlash::SetSizeByte(uint32_t n) { state_->cfiSizeByte = n; }
// Only holds back the ready bit in status reads; commands still take effect.
void SimNorFlash::StayBusy(bool busy) { state_->stayBusy = busy ? 1 : 0; }
void SimNorFlash::LockBlock(uint32_t offset, bool locked) { SetLock(offset, locked); }
bool SimNorFlash::Locked(uint32_t offset) const { return offset < Size() && state_->locked[offset / kUnit] != 0; }

void SimNorFlash::SetLock(uint32_t offset, bool locked) {
    const uint32_t start = BlockStart(offset);
    const uint32_t end = std::min(start + BlockSize(offset), Size());
    for (uint32_t at = start; at < end; at += kUnit) state_->locked[at / kUnit] = locked ? 1 : 0;
}

void SimNorFlash::Program(uint32_t offset, uint32_t value) {
    if (offset >= FlashSize()) return;
    if (Locked(offset)) {
        state_->status |= kProgramError | kLockError;
        return;
    }
    // Programming only clears bits; only an erase sets them again.
    Store(offset & ~3u, 32, Load(offset & ~3u, 32) & value);
}

void SimNorFlash::EraseBlock(uint32_t offset) {
    if (offset >= FlashSize()) return;
    if (Locked(offset)) {
        state_->status |= kEraseError | kLockError;
        return;
    }
    const uint32_t start = BlockStart(offset);
    const uint32_t end = std::min(start + BlockSize(offset), FlashSize());
    for (uint32_t at = start; at < end; at += 4) Store(at, 32, 0xFFFFFFFF);
    ++state_->erases;
}

uint32_t SimNorFlash::Read(uint32_t offset, unsigned width) {
    uint32_t word = 0;
    switch (state_->mode) {
    case ReadArray:
        return Load(offset, width);
    case Identifier: {
        // Offsets count from the start of the block, so the third word tells the lock of the block
        // being read.
        const uint32_t inBlock = (offset & ~3u) - BlockStart(offset);
        if (inBlock == 0) word = state_->manufacturer;
        else if (inBlock == 4) word = state_->deviceCode;
        else if (inBlock == 8) word = Locked(offset) ? 0x00010001 : 0;
        break;
    }
    case Query:
        // Word 0x27 (0x9C / 4) is the device size in the CFI table; 23 reads as 0x00170017, once
        // per chip. Other query words read as 0.
        if ((offset & ~3u) == 0x9C) word = state_->cfiSizeByte | state_->cfiSizeByte << 16;
        break;
    // The waiting modes land here too, so polling after a buffer or setup command sees the status.
    default:
        // Status: the chips report it until told otherwise.
        word = state_->status | (state_->stayBusy ? 0 : kReady);
        break;
    }
    // Narrow reads pick their part of the word: 16 bits at offset 2 give the upper half.
    const unsigned shift = (offset & 3) * 8;
    if (width == 32) return word;
    return (word >> shift) & (width == 16 ? 0xFFFFu : 0xFFu);
}

void SimNorFlash::Write(uint32_t offset, unsigned, uint32_t value) {
    const uint32_t cmd = Command(value);
    switch (state_->mode) {
    case BufferCount:
        // The count is sent less one: 15 means 16 words, the full 64 bytes. A larger count sets
        // the error but still goes through the data and confirm steps.
        state_->bufferWords = cmd + 1;
        state_->bufferFilled = 0;
        state_->mode = BufferData;
        if (state_->bufferWords > kWriteBufferBytes / 4) state_->status |= kProgramError;
        return;
    case BufferData:
        // Words past 32 are counted but not stored; the confirm step refuses such a buffer.
        if (state_->bufferFilled < 32) state_->bufferData[state_->bufferFilled] = value;
        // The first data word fixes the start address; the addresses of later words are not looked
        // at.
        if (state_->bufferFilled == 0) state_->bufferAddress = offset;
        if (++state_->bufferFilled >= state_->bufferWords) state_->mode = BufferConfirm;
        return;
    case BufferConfirm: {
        state_->mode = Status;
        const uint32_t first = state_->bufferAddress;
        const uint32_t last = first + (state_->bufferWords - 1) * 4;
        // The buffer must stay in one 64-byte line: from 0x20, 8 words end at 0x3C and pass, 9 end
        // at 0x40 and fail.
        if (cmd != kCmdConfirm || first / kWriteBufferBytes != last / kWriteBufferBytes ||
            state_->bufferWords > kWriteBufferBytes / 4) {
            state_->status |= kProgramError;
            return;
        }
        for (uint32_t i = 0; i < state_->bufferWords; ++i) Program(first + i * 4, state_->bufferData[i]);
        return;
    }
    case ProgramData:
        state_->mode = Status;
        Program(offset, value);
        return;
    case EraseConfirm:
        state_->mode = Status;
        // Acts on the block named by the setup write, not on this write's address.
        if (cmd == kCmdConfirm) EraseBlock(state_->commandBlock);
        else state_->status |= kEraseError | 0x00100010;
        return;
    case LockConfirm:
        state_->mode = Status;
        // A value other than these two changes no lock.
        if (cmd == kCmdConfirm) SetLock(state_->commandBlock, false);
        else if (cmd == kCmdLockSet) SetLock(state_->commandBlock, true);
        return;
    default:
        break;
    }
    switch (cmd) {
    case kCmdReadArray: state_->mode = ReadArray; break;
    case kCmdIdentifier: state_->mode = Identifier; break;
    case kCmdQuery: state_->mode = Query; break;
    case kCmdReadStatus: state_->mode = Status; break;
    // Clears the errors but leaves the mode as it is.
    case kCmdClearStatus: state_->status = 0; break;
    case kCmdProgram:
    case kCmdProgramAlt: state_->mode = ProgramData; break;
    case kCmdBuffer:
        // The pair answers "buffer free" in the status; the count follows.
        state_->mode = BufferCount;
        state_->bufferAddress = offset;
        break;
    case kCmdErase:
        state_->mode = EraseConfirm;
        state_->commandBlock = offset;
        break;
    case kCmdLockSetup:
        state_->mode = LockConfirm;
        state_->commandBlock = offset;
        break;
    default:
        state_->mode = Status;
        break;
    }
}

}  // namespace pal::board
