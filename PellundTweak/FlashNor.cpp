// The NOR pair of the PXA270 modules: two 16-bit chips side by side on the 32-bit bus at
// physical 0, every command in both halves of a word. Commands and status go through the
// register access functions; reads of the array are plain reads of the mapped flash.
#include "FlashLib.h"

#include "BoardIo.h"
#include "MapLib.h"
#include "PalTime.h"

#include <algorithm>
#include <cstring>

namespace tweak::flash {

namespace io = pal::board::io;

namespace {

constexpr uint32_t kReadArray = 0x00FF00FF;
constexpr uint32_t kReadIdentifier = 0x00900090;
constexpr uint32_t kCfiQuery = 0x00980098;
constexpr uint32_t kClearStatus = 0x00500050;
constexpr uint32_t kWordProgram = 0x00400040;
constexpr uint32_t kWriteToBuffer = 0x00E800E8;
constexpr uint32_t kBlockErase = 0x00200020;
constexpr uint32_t kConfirm = 0x00D000D0;
constexpr uint32_t kLockSetup = 0x00600060;
constexpr uint32_t kReady = 0x00800080;
// Bits 1, 3 and 5 of each chip's status; one set in either half fails the operation.
constexpr uint32_t kErrorBits = 0x002A002A;
constexpr uint32_t kIntelMaker = 0x00890089;
constexpr uint32_t kMaxFlash = 0x4000000;
constexpr uint32_t kUnlockFrom = 0x40000;
constexpr uint32_t kSmallBlock = 0x10000;
constexpr uint32_t kLargeBlock = 0x40000;
// Counts both chips together: 16 bus words, 32 bytes in each chip.
constexpr uint32_t kBufferBytes = 64;
constexpr uint32_t kEraseTimeoutMs = 10000;
constexpr uint32_t kErasePollMs = 100;
constexpr uint32_t kProgramTimeoutMs = 1000;
constexpr uint32_t kBufferTimeoutMs = 2000;

// Filled by NorInit and shared by the functions below, which switch the chips between modes and
// take no lock themselves; the erase worker holds FlashLock around eraseRange.
struct NorState {
    uint8_t* flash = nullptr;  // the whole flash, mapped
    uint32_t size = 0;
    uint32_t family = 0;
};

NorState& N() {
    static NorState state;
    return state;
}

// An unknown code gives 0, which NorInit accepts. In this code only families 3 and 5 change
// anything, through BlockSizeAt.
uint32_t FamilyOf(uint32_t deviceCode) {
    switch (deviceCode) {
    case 0x17: case 0x18: case 0x19: return 1;
    case 0x8801: case 0x8802: case 0x8803: return 2;
    case 0x881A: case 0x881B: case 0x891C: return 3;
    case 0x8817: case 0x8818: case 0x8919: return 4;
    case 0x8820: case 0x8821: case 0x8922: return 5;
    case 0x881D: case 0x881E: case 0x891F: return 6;
    default: return 0;
    }
}

volatile void* At(uint32_t offset) { return N().flash + offset; }
void Command(uint32_t offset, uint32_t command) { io::Write32(At(offset), command); }
uint32_t Status(uint32_t offset) { return io::Read32(At(offset)); }
// Both halves must show the bit, since one chip of the pair can finish before the other.
bool Ready(uint32_t status) { return (status & kReady) == kReady; }

// Polls the pair's status at `offset` until both chips are ready; false after `timeoutMs`.
bool WaitReady(uint32_t offset, uint32_t timeoutMs, uint32_t pollMs, uint32_t* status) {
    const uint64_t deadline = pal::ClockNs() + uint64_t{timeoutMs} * 1000000ull;
    for (;;) {
        *status = Status(offset);
        // Tested before the clock, so an operation that has finished counts even if the thread
        // wakes after the deadline.
        if (Ready(*status)) return true;
        if (pal::ClockNs() >= deadline) return false;
        if (pollMs != 0) pal::SleepMs(pollMs);
        else pal::SleepUs(50);
    }
}

// In families 3 and 5 the first 0x40000 bytes are four blocks of 0x10000, so stepping by this size
// lands exactly on 0x40000, where the large blocks begin.
uint32_t BlockSizeAt(uint32_t offset) {
    const bool small = N().family == 3 || N().family == 5;
    return small && offset < kUnlockFrom ? kSmallBlock : kLargeBlock;
}

// Subtracts instead of adding, so that a large offset plus length cannot wrap round and pass.
bool InFlash(uint32_t offset, uint32_t length) { return offset <= N().size && length <= N().size - offset; }

uint32_t UnlockBlock(uint32_t offset) {
    Command(offset, kReadIdentifier);
    // In identifier mode this word holds each chip's lock state in bit 0 of its half. One locked
    // chip is enough to unlock the pair, and the state is then read again as proof. Both paths end
    // in array mode, because plain reads of the flash depend on it.
    if ((io::Read32(At(offset + 8)) & 0x00010001) != 0) {
        Command(offset, kLockSetup);
        Command(offset, kConfirm);
        Command(offset, kReadIdentifier);
        const bool locked = (io::Read32(At(offset + 8)) & 0x00010001) != 0;
        Command(offset, kReadArray);
        return locked ? 0 : 1;
    }
    Command(offset, kReadArray);
    return 1;
}

// Steps in whole words through the mapping, so the range must be word-sized and the chips in array
// mode.
bool Blank(uint32_t offset, uint32_t length) {
    for (uint32_t at = offset; at < offset + length; at += 4) {
        uint32_t word;
        std::memcpy(&word, N().flash + at, 4);
        if (word != 0xFFFFFFFF) return false;
    }
    return true;
}

uint32_t NorReadWord(uint32_t offset) {
    // Out of range reads as all ones, the same value as erased flash, so the result alone does not
    // tell the two apart.
    if (offset >= N().size || N().size - offset < 4) return 0xFFFFFFFF;
    uint32_t word;
    std::memcpy(&word, N().flash + offset, 4);
    return word;
}

uint32_t NorRead(void* buffer, uint32_t offset, uint32_t length) {
    if (buffer == nullptr || !InFlash(offset, length)) return 0;
    std::memcpy(buffer, N().flash + offset, length);
    return 1;
}

uint32_t NorBlockSize(uint32_t offset) { return BlockSizeAt(offset); }
void NorSetEcc(uint32_t) {}

uint32_t NorProgramWord(uint32_t offset, uint32_t value) {
    if (offset >= N().size) return 0;
    // Rounds down to the bus word: 0x1006 programs the word at 0x1004.
    offset &= ~3u;
    Command(offset, kWordProgram);
    Command(offset, value);
    uint32_t status = 0;
    const bool ready = WaitReady(offset, kProgramTimeoutMs, 0, &status);
    // Needed after a failure too, since the chips go on returning status instead of data until
    // told otherwise.
    Command(offset, kReadArray);
    return ready && (status & kErrorBits) == 0 ? 1 : 0;
}

uint32_t NorWriteBuffer(const void* data, uint32_t offset, uint32_t length) {
    if (data == nullptr || (offset & 3) != 0 || !InFlash(offset, (length + 3) & ~3u)) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const uint32_t words = (length + 3) / 4;
    uint32_t done = 0;
    while (done < words) {
        const uint32_t at = offset + done * 4;
        // A chunk never crosses a boundary of the chips' write buffer.
        const uint32_t room = (kBufferBytes - at % kBufferBytes) / 4;
        // At offset 0x38 only 8 bytes remain before the boundary, so the first chunk is 2 words;
        // later ones start on a boundary and take up to 16.
        const uint32_t count = std::min(room, words - done);
        uint32_t status = 0;
        Command(at, kWriteToBuffer);
        if (!WaitReady(at, kBufferTimeoutMs, 0, &status)) break;
        // Each chip wants the word count less one in its own half: 16 words are sent as
        // 0x000F000F.
        Command(at, (count - 1) | (count - 1) << 16);
        for (uint32_t i = 0; i < count; ++i) {
            // A tail shorter than a word is filled with 0xFF, which programs nothing, so the flash
            // bytes after the data keep their value.
            uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            const uint32_t from = (done + i) * 4;
            std::memcpy(word, bytes + from, std::min<uint32_t>(4, length - from));
            uint32_t value;
            std::memcpy(&value, word, 4);
            Command(at + i * 4, value);
        }
        Command(at, kConfirm);
        if (!WaitReady(at, kBufferTimeoutMs, 0, &status) || (status & kErrorBits) != 0) break;
        done += count;
    }
    // Each break above ends up here, so array mode returns on failure as well, and done < words
    // gives the 0.
    Command(offset, kReadArray);
    return done == words ? 1 : 0;
}

// Widens the range to whole blocks, so data beside it in the first and last block is erased too.
// In family 3, offset 0x12345 with length 0x100 becomes 0x10000 to 0x20000. The end is kept in 64
// bits so that an oversized length fails the size check instead of wrapping.
uint32_t NorEraseRange(uint32_t offset, uint32_t length) {
    if (offset > N().size) return 0;
    uint32_t start = offset - offset % BlockSizeAt(offset);
    uint64_t end = uint64_t{offset} + length;
    // Has to come before end - 1, which would wrap for offset 0.
    if (length == 0) return 1;
    const uint32_t lastSize = BlockSizeAt(static_cast<uint32_t>(end - 1));
    end = (end + lastSize - 1) / lastSize * lastSize;
    if (end > N().size) return 0;
    const uint32_t total = static_cast<uint32_t>(end - start);
    Progress& progress = TheProgress();
    progress.Start();
    for (uint32_t block = start; block < end; block += BlockSizeAt(block)) {
        // A cancel takes effect between blocks; those already erased stay erased.
        if (!progress.Report(block - start, total)) return 0;
        if (!UnlockBlock(block)) return 0;
        const uint32_t size = BlockSizeAt(block);
        // A blank block skips the slow erase but is already unlocked by now. Reading it relies on
        // UnlockBlock having left array mode.
        if (Blank(block, size)) continue;
        Command(block, kBlockErase);
        Command(block, kConfirm);
        uint32_t status = 0;
        const bool ready = WaitReady(block, kEraseTimeoutMs, kErasePollMs, &status);
        Command(block, kReadArray);
        if (!ready || (status & kErrorBits) != 0) return 0;
    }
    return 1;
}

}  // namespace

uint32_t NorInit(FlashOps* ops) {
    NorState& n = N();
    uint8_t* window = static_cast<uint8_t*>(MapRegister(0));
    if (window == nullptr) return 0;
    io::Write32(window, kReadIdentifier);
    const uint32_t maker = io::Read32(window);
    // Only the low chip's code is used; the maker check below covers both halves.
    const uint32_t device = io::Read32(window + 4) & 0xFFFF;
    if (maker != kIntelMaker) {
        io::Write32(window, kReadArray);
        UnmapRegister(window);
        SetLastError(kFlashErrUnsupported);
        return 0;
    }
    n.family = FamilyOf(device);
    io::Write32(window, kCfiQuery);
    const uint32_t n2 = io::Read32(window + 0x9C) & 0xFF;
    // The byte is the power of two of one chip's size and the pair doubles it: 24 gives 2 << 24,
    // or 32 MB. From 31 up the cap is taken directly, which keeps the shift in range.
    const uint64_t size = n2 >= 31 ? kMaxFlash : std::min<uint64_t>(uint64_t{2} << n2, kMaxFlash);
    io::Write32(window, kReadArray);
    UnmapRegister(window);
    n.size = static_cast<uint32_t>(size);
    n.flash = static_cast<uint8_t*>(MapPhysicalRange(0, n.size));
    if (n.flash == nullptr) return 0;
    // Blocks below 0x40000 are left as they are until an erase reaches them. A block that stays
    // locked does not fail the start.
    for (uint32_t block = kUnlockFrom; block < n.size; block += BlockSizeAt(block)) UnlockBlock(block);
    Command(0, kClearStatus);
    Command(0, kReadArray);
    *ops = FlashOps{};
    ops->readWord = NorReadWord;
    ops->setEcc = NorSetEcc;
    ops->pageSize = nullptr;
    ops->blockSize = NorBlockSize;
    ops->read = NorRead;
    ops->programWord = NorProgramWord;
    ops->write = NorWriteBuffer;
    ops->eraseRange = NorEraseRange;
    SetGeometry(n.size, n.family);
    return 1;
}

void NorClose() {
    NorState& n = N();
    if (n.flash != nullptr) UnmapRegister(n.flash);
    // With size back at 0, later word reads, programming and non-empty transfers fail their range
    // checks instead of using the old mapping.
    n = NorState{};
}

}  // namespace tweak::flash
