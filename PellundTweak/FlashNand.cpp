// The NAND flash of the PXA3xx modules: logical blocks through the bad-block map that every
// process of the device shares ("NAND_FLASH_BBMT"), the boot area around the relocation table
// in page 63, and blocks that fail replaced from the reserved area at the top of the chip.
#include "FlashLib.h"

#include "Board.h"
#include "BspInternal.h"
#include "CoprocLib.h"
#include "FlashNandBbmt.h"
#include "FlashNandDfc.h"
#include "FlashNandTables.h"
#include "PalFileBlocks.h"
#include "PalSync.h"
#include "PalThread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tweak::flash {

namespace {

constexpr uint32_t kPxa310Marker = 0x54494D48;
constexpr uint32_t kMarkerAt = 4;
constexpr uint32_t kUnreachablePage = 2 * kNandPagesPerBlock - 1;
constexpr uint32_t kReadPriority = 1;
constexpr uint32_t kPriorityFamily = 3;
constexpr int kOpenAttempts = 8;

// Copy modes of a relocation: what reaches the replacement.
enum CopyMode : uint32_t {
    kEraseOnly = 1,       // erased, nothing copied
    kCopySpareOfPage = 2, // every page; of the page that failed only its spare
    kCopyDataOfPage = 3,  // every page; of the page that failed only its data
    kSkipPage = 4,        // every page but the one that failed
};

// The shared bad-block map. Every process that has it open holds a shared lock on it; the
// last one to close it (the one that then gets the lock exclusively) removes the name, so a
// map lives as long as a process uses it, and one left by processes that ended is built anew.
struct SharedMap {
    uint8_t* view = nullptr;
    int fd = -1;
    pid_t owner = 0;
    std::string name;
};

struct NandState {
    Dfc dfc;
    SharedMap map;
    uint32_t blocks = 0;
    uint32_t usable = 0;
    uint32_t family = 0;
    uint8_t table[kNandPageSize];
    bool priorityRefused = false;
};

NandState& N() {
    static NandState state;
    return state;
}

uint32_t BlockBytes() { return N().dfc.pagesPerBlock * N().dfc.pageSize; }
RelocationTable Table() { return RelocationTable{N().table, sizeof(N().table), N().blocks}; }
bool MapValid() { return N().map.view != nullptr && BbmtValid(N().map.view); }

bool SameFile(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool OpenSharedMap(SharedMap& m) {
    m.name = pal::SyncObjectName(pal::board::TheBoard().ObjectName(u"NAND_FLASH_BBMT"));
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int fd = ::shm_open(m.name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!alone && ::flock(fd, LOCK_SH) != 0) {
            ::close(fd);
            return false;
        }
        // The last user may have removed the name meanwhile: then this one is a dead copy.
        const int named = ::shm_open(m.name.c_str(), O_RDONLY | O_CLOEXEC, 0);
        const bool current = named >= 0 && SameFile(fd, named);
        if (named >= 0) ::close(named);
        // Memory behind every page: one that /dev/shm cannot back would kill the process at its
        // first touch.
        if (!current || pal::AllocateFileBlocks(fd, 0, static_cast<off_t>(kBbmtBytes)) != 0) {
            ::close(fd);
            if (!current) continue;
            return false;
        }
        void* view = ::mmap(nullptr, kBbmtBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            ::close(fd);
            return false;
        }
        m.view = static_cast<uint8_t*>(view);
        m.fd = fd;
        m.owner = ::getpid();
        if (alone) {
            // Nobody uses it: what it holds was left by processes that ended.
            std::memset(m.view, 0, 4);
            ::flock(fd, LOCK_SH);
        }
        return true;
    }
    return false;
}

void CloseSharedMap(SharedMap& m) {
    if (m.view != nullptr) ::munmap(m.view, kBbmtBytes);
    if (m.fd >= 0) {
        // A child that inherited the map leaves its lifetime to the process that opened it.
        if (m.owner == ::getpid() && ::flock(m.fd, LOCK_EX | LOCK_NB) == 0) ::shm_unlink(m.name.c_str());
        ::close(m.fd);
    }
    m = SharedMap{};
}

// Reads of family 3 chips run at thread priority 1 (real-time where the process may; the
// priority stays as it is otherwise, said once).
class ReadPriority {
public:
    explicit ReadPriority(bool raise) {
        if (!raise) return;
        self_ = ::pthread_self();
        if (::pthread_getschedparam(self_, &policy_, &param_) != 0) return;
        sched_param fifo{};
        fifo.sched_priority = pal::ScheduleOf(kReadPriority).priority;
        raised_ = ::pthread_setschedparam(self_, SCHED_FIFO, &fifo) == 0;
        if (!raised_ && !N().priorityRefused) {
            N().priorityRefused = true;
            bsp::DebugOut("FlashLib: NAND reads keep their thread priority (real-time scheduling not permitted)\n\r");
        }
    }
    ~ReadPriority() {
        if (raised_) ::pthread_setschedparam(self_, policy_, &param_);
    }
    ReadPriority(const ReadPriority&) = delete;
    ReadPriority& operator=(const ReadPriority&) = delete;

private:
    pthread_t self_{};
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool raised_ = false;
};

// The relocation table, always read with ECC off.
uint32_t ReadTable() {
    Dfc& d = N().dfc;
    const bool ecc = d.ecc;
    d.ecc = false;
    const uint32_t result = DfcReadPage(d, kNandRelocationPage, N().table, nullptr, 0);
    d.ecc = ecc;
    return result;
}

uint32_t WriteTable(bool eccOff) {
    Dfc& d = N().dfc;
    const bool ecc = d.ecc;
    if (eccOff) d.ecc = false;
    const uint32_t result = DfcProgramPage(d, kNandRelocationPage, N().table, nullptr, 0);
    d.ecc = ecc;
    return result;
}

bool Blank(const uint8_t* bytes, size_t length) {
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0xFF; });
}

// The physical block of a logical block. The map is shared with every other process of the
// device: a block it names beyond the chip is taken as a map gone bad (7), not addressed.
uint32_t MappedBlock(uint32_t logicalBlock, uint32_t* physicalBlock) {
    *physicalBlock = BbmtPhysical(N().map.view, logicalBlock);
    return *physicalBlock < N().blocks ? kFlashErrNone : kFlashErrNoTables;
}

// Copies the pages of physical block `from` to `to`; `failedPage` is the page (in the block)
// whose program triggered the relocation.
uint32_t CopyBlock(uint32_t from, uint32_t to, uint32_t failedPage, uint32_t mode) {
    Dfc& d = N().dfc;
    std::vector<uint8_t> data(d.pageSize);
    uint8_t spare[64];
    const uint32_t spareBytes = DfcSpareBytes(d);
    for (uint32_t i = 0; i < d.pagesPerBlock; ++i) {
        std::memset(spare, 0xFF, sizeof(spare));
        const uint32_t read = DfcReadPage(d, from * d.pagesPerBlock + i, data.data(), spare, spareBytes);
        if (read != kFlashErrNone && read != kFlashErrCorrected && read != kFlashErrUncorrectable) return read;
        // An erased page stays erased; with ECC on even an erased page is copied, unless its
        // data could not be read, when only the spare tells.
        const bool uncorrectable = read == kFlashErrUncorrectable;
        const bool blank = Blank(spare, spareBytes) && (uncorrectable || Blank(data.data(), data.size()));
        if (blank && (!d.ecc || uncorrectable)) continue;
        const uint8_t* pageData = data.data();
        const uint8_t* pageSpare = spare;
        if (i == failedPage) {
            if (mode == kSkipPage) continue;
            if (mode == kCopySpareOfPage) pageData = nullptr;
            if (mode == kCopyDataOfPage) pageSpare = nullptr;
        }
        const uint32_t programmed = DfcProgramPage(d, to * d.pagesPerBlock + i, pageData, pageSpare, spareBytes);
        if (programmed != kFlashErrNone) return programmed;
    }
    return kFlashErrNone;
}

// Moves logical block `block` to a spare block of the reserved area and records it in the
// table on the flash and in the shared map. A replacement that fails in turn is left marked
// in the table and the next one is taken, until the reserved area is used up (8). On failure
// the map keeps the old block and the table on the flash stays as it was.
uint32_t RelocateBlock(uint32_t block, uint32_t failedPage, uint32_t mode) {
    if (block == 0) return kFlashErrBadBlock;
    const uint32_t read = ReadTable();
    if (read != kFlashErrNone) return read;
    if ((N().table[0] | N().table[1] << 8) != kRelocationMagic) return kFlashErrNoTables;
    const RelocationTable table = Table();
    uint8_t* map = N().map.view;
    uint32_t from = 0;
    uint32_t result = MappedBlock(block, &from);
    if (result != kFlashErrNone) return result;
    const uint16_t original = static_cast<uint16_t>(from);
    bool marked = false;
    for (;;) {
        uint32_t replacement = 0;
        result = FindSpareBlock(table, block, &replacement);
        if (result != kFlashErrNone) break;
        if (replacement == 0) {
            // A block of the reserved area itself: only marked unusable, it has no replacement.
            marked = AppendRelocation(table, 0, static_cast<uint16_t>(block));
            if (!marked) result = kFlashErrNoSpare;
            break;
        }
        if (!AppendRelocation(table, static_cast<uint16_t>(block), static_cast<uint16_t>(replacement))) {
            result = kFlashErrNoSpare;
            break;
        }
        BbmtSet(map, block, static_cast<uint16_t>(replacement));
        result = DfcEraseBlock(N().dfc, replacement);
        if (result == kFlashErrNone && mode >= kCopySpareOfPage) result = CopyBlock(original, replacement, failedPage, mode);
        if (result != kFlashErrBadBlock) break;
    }
    if (result == kFlashErrNone) result = WriteTable(false);
    if (result == kFlashErrNone && marked) result = kFlashErrNoSpare;
    if (result != kFlashErrNone) BbmtSet(map, block, original);
    return result;
}

// The physical page of a logical page: the boot-area rule, then the map.
struct Placement {
    bool unreachable;  // the page the boot area cannot hold
    uint32_t block;    // logical block
    uint32_t inBlock;
    uint32_t physical;
};

uint32_t Place(uint32_t logicalPage, Placement* p) {
    uint32_t page = 0;
    *p = Placement{};
    if (!NandBootAreaPage(logicalPage, &page)) {
        p->unreachable = true;
        return kFlashErrNone;
    }
    const uint32_t ppb = N().dfc.pagesPerBlock;
    p->block = page / ppb;
    p->inBlock = page % ppb;
    uint32_t physicalBlock = 0;
    const uint32_t mapped = MappedBlock(p->block, &physicalBlock);
    p->physical = physicalBlock * ppb + p->inBlock;
    return mapped;
}

uint32_t ProgramLogicalPage(uint32_t logicalPage, const uint8_t* data) {
    Placement at{};
    uint32_t result = Place(logicalPage, &at);
    if (result != kFlashErrNone || at.unreachable) return result;
    result = DfcProgramPage(N().dfc, at.physical, data, nullptr, 0);
    while (result == kFlashErrBadBlock) {
        result = RelocateBlock(at.block, at.inBlock, kCopySpareOfPage);
        if (result != kFlashErrNone) break;
        result = Place(logicalPage, &at);
        if (result != kFlashErrNone) break;
        result = DfcProgramPage(N().dfc, at.physical, data, nullptr, 0);
    }
    return result;
}

uint32_t EraseLogicalBlock(uint32_t block) {
    if (!MapValid()) return kFlashErrNoTables;
    // Block 0 holds the relocation table: it goes back once the block is erased.
    if (block == 0) {
        const uint32_t read = ReadTable();
        if (read != kFlashErrNone) return read;
    }
    uint32_t physical = 0;
    uint32_t result = MappedBlock(block, &physical);
    if (result == kFlashErrNone) result = DfcEraseBlock(N().dfc, physical);
    if (result == kFlashErrBadBlock) result = RelocateBlock(block, N().dfc.pagesPerBlock, kEraseOnly);
    if (block == 0) {
        const uint32_t written = WriteTable(true);
        if (result == kFlashErrNone) result = written;
    }
    return result;
}

bool InUsable(uint32_t offset, uint32_t length) { return offset <= N().usable && length <= N().usable - offset; }

uint32_t Fail(uint32_t error) {
    SetLastError(error);
    return 0;
}

uint32_t NandRead(void* buffer, uint32_t offset, uint32_t length) {
    if (!MapValid()) return Fail(kFlashErrNoTables);
    if (buffer == nullptr || !InUsable(offset, length)) return Fail(kFlashErrCommand);
    ReadPriority priority(N().family == kPriorityFamily);
    Dfc& d = N().dfc;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::vector<uint8_t> bounce(d.pageSize);
    bool corrected = false;
    const uint64_t end = uint64_t{offset} + length;
    for (uint64_t at = offset; at < end;) {
        const uint32_t logicalPage = static_cast<uint32_t>(at / d.pageSize);
        const uint32_t inPage = static_cast<uint32_t>(at % d.pageSize);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(d.pageSize - inPage, end - at));
        uint8_t* target = chunk == d.pageSize ? out + (at - offset) : bounce.data();
        Placement place{};
        const uint32_t placed = Place(logicalPage, &place);
        if (placed != kFlashErrNone) return Fail(placed);
        if (place.unreachable) {
            // The boot area has no room for its last page: it reads as erased.
            std::memset(target, 0xFF, d.pageSize);
        } else {
            const uint32_t result = DfcReadPage(d, place.physical, target, nullptr, 0);
            if (result == kFlashErrCorrected) corrected = true;
            else if (result != kFlashErrNone) return Fail(result);
        }
        if (target == bounce.data()) std::memcpy(out + (at - offset), bounce.data() + inPage, chunk);
        at += chunk;
    }
    SetLastError(corrected ? kFlashErrCorrected : kFlashErrNone);
    return 1;
}

uint32_t NandReadWord(uint32_t offset) {
    uint8_t word[4];
    if (!NandRead(word, offset, 4)) return 0xFFFFFFFF;
    return uint32_t{word[0]} | uint32_t{word[1]} << 8 | uint32_t{word[2]} << 16 | uint32_t{word[3]} << 24;
}

// True when the bytes of [offset, offset + length) that fall on the unreachable page are 0xFF.
bool UnreachablePageBlank(const uint8_t* data, uint32_t offset, uint32_t length) {
    const uint64_t from = uint64_t{kUnreachablePage} * N().dfc.pageSize;
    const uint64_t to = from + N().dfc.pageSize;
    const uint64_t lo = std::max<uint64_t>(offset, from);
    const uint64_t hi = std::min<uint64_t>(uint64_t{offset} + length, to);
    return lo >= hi || Blank(data + (lo - offset), static_cast<size_t>(hi - lo));
}

uint32_t NandWrite(const void* buffer, uint32_t offset, uint32_t length) {
    if (!MapValid()) return Fail(kFlashErrNoTables);
    if (buffer == nullptr || !InUsable(offset, length)) return Fail(kFlashErrCommand);
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    // Nothing but erased bytes can go where the boot area has no page.
    if (!UnreachablePageBlank(data, offset, length)) return Fail(kFlashErrCommand);
    Dfc& d = N().dfc;
    // The PXA310's boot ROM looks for its marker at flash byte 4. It goes into the page the
    // library writes, never into the caller's data.
    const bool marker = d.processorId == kProcessorPxa310 && offset <= kMarkerAt && offset + length > kMarkerAt;
    const uint32_t markerAt = offset == 0 ? kMarkerAt : offset;  // flash byte of the marked word
    std::vector<uint8_t> bounce(d.pageSize);
    const uint64_t end = uint64_t{offset} + length;
    for (uint64_t at = offset; at < end;) {
        const uint32_t logicalPage = static_cast<uint32_t>(at / d.pageSize);
        const uint32_t inPage = static_cast<uint32_t>(at % d.pageSize);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(d.pageSize - inPage, end - at));
        const bool marked = marker && logicalPage == 0;
        const uint8_t* page = data + (at - offset);
        if (chunk != d.pageSize || marked) {
            // Partial pages are padded with erased bytes, which leave the flash as it is.
            std::fill(bounce.begin(), bounce.end(), uint8_t{0xFF});
            std::memcpy(bounce.data() + inPage, page, chunk);
            for (uint32_t i = 0; marked && i < 4; ++i) {
                const uint64_t byte = markerAt + i;
                if (byte < end) bounce[byte] = static_cast<uint8_t>(kPxa310Marker >> (8 * i));
            }
            page = bounce.data();
        }
        const uint32_t result = ProgramLogicalPage(logicalPage, page);
        if (result != kFlashErrNone) return Fail(result);
        at += chunk;
    }
    SetLastError(kFlashErrNone);
    return 1;
}

uint32_t NandProgramWord(uint32_t offset, uint32_t value) {
    const uint8_t word[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return NandWrite(word, offset, 4);
}

uint32_t NandEraseRange(uint32_t offset, uint32_t length) {
    if (!MapValid()) return Fail(kFlashErrNoTables);
    if (length == 0) return 1;
    const uint64_t blockBytes = BlockBytes();
    const uint64_t first = offset / blockBytes;
    const uint64_t last = (uint64_t{offset} + length + blockBytes - 1) / blockBytes;
    if (last * blockBytes > N().usable) return Fail(kFlashErrCommand);
    const uint32_t total = static_cast<uint32_t>((last - first) * blockBytes);
    Progress& progress = TheProgress();
    progress.Start();
    for (uint64_t block = first; block < last; ++block) {
        if (!progress.Report(static_cast<uint32_t>((block - first) * blockBytes), total)) return 0;
        const uint32_t result = EraseLogicalBlock(static_cast<uint32_t>(block));
        if (result != kFlashErrNone) return Fail(result);
    }
    SetLastError(kFlashErrNone);
    return 1;
}

void NandSetEcc(uint32_t on) { N().dfc.ecc = on != 0; }
uint32_t NandPageSize() { return N().dfc.pageSize; }
uint32_t NandBlockSize(uint32_t) { return BlockBytes(); }

// The map from the relocation table: the identity, then every valid entry in order.
uint32_t BuildMap() {
    const uint32_t read = ReadTable();
    if (read != kFlashErrNone) return read;
    return BuildBbmt(Table(), N().map.view) == 0 ? kFlashErrNone : kFlashErrNoTables;
}

}  // namespace

uint32_t NandInit(FlashOps* ops) {
    NandState& n = N();
    if (!OpenSharedMap(n.map)) {
        bsp::DebugOut("FlashLib: the shared bad-block map cannot be opened\n\r");
        return Fail(kFlashErrNoTables);
    }
    const bool shared = BbmtValid(n.map.view);
    const uint32_t init = DfcInit(n.dfc, !shared);
    if (init != 0) return Fail(init == kFlashErrCommand ? kFlashErrCommand : kFlashErrUnsupported);
    uint32_t id = 0;
    if (!DfcReadId(n.dfc, &id)) return Fail(kFlashErrCommand);
    n.family = NandFamilyOf(id);
    n.blocks = std::min(n.dfc.chip.blocks, kBbmtMaxBlocks);
    n.usable = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{BlockBytes()} * (n.blocks - NandReservedBlocks(n.blocks)), 0xFFFFFFFFu));
    n.dfc.ecc = true;
    n.dfc.spare = true;
    if (!shared) {
        const uint32_t built = BuildMap();
        if (built != kFlashErrNone) return Fail(built);
    }
    *ops = FlashOps{};
    ops->readWord = NandReadWord;
    ops->setEcc = NandSetEcc;
    ops->pageSize = NandPageSize;
    ops->blockSize = NandBlockSize;
    ops->read = NandRead;
    ops->programWord = NandProgramWord;
    ops->write = NandWrite;
    ops->eraseRange = NandEraseRange;
    SetGeometry(n.usable, n.family);
    SetLastError(kFlashErrNone);
    return 1;
}

void NandClose() {
    NandState& n = N();
    CloseSharedMap(n.map);
    DfcClose(n.dfc);
    const bool refused = n.priorityRefused;
    n = NandState{};
    n.priorityRefused = refused;
}

void NandForget() {
    const bool refused = N().priorityRefused;
    N() = NandState{};
    N().priorityRefused = refused;
}

}  // namespace tweak::flash
