/*
 * Simulates a board's registers, memory, kernel services and screen inside a host process. Setup
 * opens the memory file and the state directory under a file lock, decides whether the device is
 * fresh, then builds the processor, OEM, interrupt and device models. A program's register access
 * comes in through the installed hooks, is turned into a physical address by the memory windows,
 * and goes to the model attached there or else to plain memory. Kernel calls go to the helper
 * objects or are simply logged and answered. deviceLock_ covers the models, stateLock_ the shared
 * state blocks.
 */
#include "SimBoard.h"
#include "SimConfigBlock.h"

#include "BoardIo.h"
#include "PalFileBlocks.h"
#include "PalProgram.h"
#include "SimCpu.h"
#include "SimDisplay.h"
#include "SimIntc.h"
#include "SimOem.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pal::board {
namespace {

constexpr uint32_t kStateMagic = 0x42535331;  // "BSS1"

// The header of "board.state": which device the state directory holds.
struct BoardState {
    uint32_t magic;
    uint32_t processor;
    // Written as zero and not compared on opening; only magic and processor decide whether a state
    // directory is known.
    uint32_t mainId;
    uint32_t reserved;
};

// Indexed by the value of ProcessorKind, so the order must follow the enum, and the count must
// match the loop in ProcessorFromName.
const char* const kProcessorNames[] = {"PXA270", "PXA320", "PXA300", "PXA310", "Tegra2", "Tegra3"};

// Creates each prefix that ends before a slash, then the whole path: "/a/b" makes "/a" and then
// "/a/b". Starting at 1 keeps a leading slash from giving an empty name.
bool MakeDirectories(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            std::string part = path.substr(0, at);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    // EEXIST is also what a plain file of that name gives, so the last word is whether the path
    // now is a directory.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The name becomes part of a file name, so neither a slash nor a dot may occur in it. The cast is
// needed because isalnum is undefined for negative char values.
bool ValidStateName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// FNV-1a: the same in every process and every build.
uint64_t StableHash(const std::string& text) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Widths are in bits; whatever is not 8 or 16 is done as 32. The volatile access keeps the width
// of the register access as the program asked for it.
uint32_t PlainRead(const volatile void* address, unsigned width) {
    switch (width) {
    case 8: return *static_cast<const volatile uint8_t*>(address);
    case 16: return *static_cast<const volatile uint16_t*>(address);
    default: return *static_cast<const volatile uint32_t*>(address);
    }
}

void PlainWrite(volatile void* address, unsigned width, uint32_t value) {
    switch (width) {
    case 8: *static_cast<volatile uint8_t*>(address) = static_cast<uint8_t>(value); break;
    case 16: *static_cast<volatile uint16_t*>(address) = static_cast<uint16_t>(value); break;
    default: *static_cast<volatile uint32_t*>(address) = value; break;
    }
}

// The access functions of BoardIo.h reach the board that installed them.
std::atomic<SimBoard*> g_hooked{nullptr};

// RemoveAccessHooks clears g_hooked before the hook table, so a call can still arrive here with no
// board. It then touches the address directly.
uint32_t HookRead(const volatile void* address, unsigned width) {
    SimBoard* board = g_hooked.load(std::memory_order_acquire);
    return board != nullptr ? board->ProgramRead(address, width) : PlainRead(address, width);
}

void HookWrite(volatile void* address, unsigned width, uint32_t value) {
    SimBoard* board = g_hooked.load(std::memory_order_acquire);
    if (board != nullptr) {
        board->ProgramWrite(address, width, value);
    } else {
        PlainWrite(address, width, value);
    }
}

const io::AccessHooks kHooks{&HookRead, &HookWrite};

// A plain function carries no board pointer, so the board is looked up at each call. Offset 0x0C
// reaches 0xFFFFC80C, the current process; other offsets of the page read as 0.
KWord SimGetUserKData(KWord offset) {
    SimBoard* sim = TheSimBoard();
    return sim != nullptr ? sim->ReadKernelData(0xFFFFC800u + static_cast<uint32_t>(offset)) : 0;
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

}  // namespace

const char* ProcessorName(ProcessorKind kind) { return kProcessorNames[static_cast<int>(kind)]; }

std::optional<ProcessorKind> ProcessorFromName(std::string_view name) {
    for (int i = 0; i < 6; ++i) {
        if (SameName(name, kProcessorNames[i])) return static_cast<ProcessorKind>(i);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// SimDevice

uint32_t SimDevice::Load(uint32_t offset, unsigned width) const {
    // Zeroed first, so a narrow load leaves the upper bytes clear. With size_ 0x1000, a 32-bit
    // load at 0xFFC is the last that fits; one at 0xFFE gives 0.
    uint32_t value = 0;
    if (offset + width / 8 <= size_) std::memcpy(&value, backing_ + offset, width / 8);
    return value;
}

void SimDevice::Store(uint32_t offset, unsigned width, uint32_t value) {
    if (offset + width / 8 <= size_) std::memcpy(backing_ + offset, &value, width / 8);
}

void SimDevice::ClearBacking() { std::memset(backing_, 0, size_); }

void SimDevice::FillBacking(uint32_t offset, uint32_t length, uint8_t value) {
    // Returning here keeps size_ - offset from wrapping below. A length past the end is cut: size_
    // 0x1000, offset 0xFF0 and length 0x100 fill 16 bytes.
    if (offset >= size_) return;
    std::memset(backing_ + offset, value, std::min(length, size_ - offset));
}

// Returns the word as it was before. The operation is atomic on the memory itself, which other
// processes map too and deviceLock_ does not cover. A misaligned offset changes nothing and
// returns 0, which looks the same as an old value of 0.
uint32_t SimDevice::FetchOr(uint32_t offset, uint32_t bits) {
    if (offset % 4 != 0 || offset + 4 > size_) return 0;
    return __atomic_fetch_or(reinterpret_cast<uint32_t*>(backing_ + offset), bits, __ATOMIC_SEQ_CST);
}

// `bits` are the ones to keep, so clearing bit 3 takes 0xFFFFFFF7.
uint32_t SimDevice::FetchAnd(uint32_t offset, uint32_t bits) {
    if (offset % 4 != 0 || offset + 4 > size_) return 0;
    return __atomic_fetch_and(reinterpret_cast<uint32_t*>(backing_ + offset), bits, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------------------
// Opening the device

std::unique_ptr<SimBoard> SimBoard::Open(const BoardDescription& description, std::string* error) {
    // The constructor is private, which rules out std::make_unique. When Setup fails, the
    // half-built board is destroyed here and only the error text reaches the caller.
    std::unique_ptr<SimBoard> board(new SimBoard());
    if (!board->Setup(description, error)) return nullptr;
    return board;
}

// The order matters: the state directory gives the lock file, the lock guards the decision about
// freshness, and that decision must stand before the processor and models are created, because it
// controls whether they are reset.
bool SimBoard::Setup(const BoardDescription& description, std::string* error) {
    description_ = description;
    // Without a Processor entry kind_ keeps its default, PXA270.
    if (auto name = description.Get("Board", "Processor")) {
        auto kind = ProcessorFromName(*name);
        if (!kind) {
            *error = "unknown processor \"" + *name + "\" (PXA270, PXA320, PXA300, PXA310, Tegra2 or Tegra3)";
            return false;
        }
        kind_ = *kind;
    }
    stateDirectory_ = description.PathOf("Board", "StateDirectory", "BoardState");
    if (!MakeDirectories(stateDirectory_)) {
        *error = "cannot create the state directory " + stateDirectory_ + ": " + std::strerror(errno);
        return false;
    }
    char resolved[PATH_MAX];
    // Processes may name one directory by different paths. Resolving it first gives them the same
    // hash and so the same scope for named objects. If it cannot be resolved, the path is used as
    // given.
    if (::realpath(stateDirectory_.c_str(), resolved) != nullptr) stateDirectory_ = resolved;
    char scope[20];
    std::snprintf(scope, sizeof scope, "%016" PRIx64, StableHash(stateDirectory_));
    objectScope_ = scope;

    const std::string memoryFile =
        description.PathOf("Board", "MemoryFile", pal::ProgramDirectory() + "/SysDrvZQCE.mem");
    if (!memory_.Open(memoryFile, true, error)) return false;
    struct stat memoryStat {};
    const bool memoryIsNew = ::stat(memoryFile.c_str(), &memoryStat) == 0 && memoryStat.st_size == 0;

    // One process at a time sets the device up; the first on a new state sets it up afresh.
    const std::string statePath = stateDirectory_ + "/board.state";
    // The lock is taken on board.state itself, which is created empty when missing. The descriptor
    // stays open to the end of the setup, since closing it would give up the lock.
    int lockFd = ::open(statePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
        *error = "cannot lock " + statePath + ": " + std::strerror(errno);
        if (lockFd >= 0) ::close(lockFd);
        return false;
    }
    BoardState header{};
    const BoardState expected{kStateMagic, static_cast<uint32_t>(kind_), 0, 0};
    // A short read, as from a file just created, counts as unknown, and so does another processor:
    // a directory set up as PXA270 (0) and opened as Tegra2 (4) starts afresh.
    const bool known = ::pread(lockFd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                       header.magic == expected.magic && header.processor == expected.processor;
    // An empty memory file holds no register contents, so the device is fresh even when the header
    // is known.
    fresh_ = !known || memoryIsNew;
    if (fresh_) {
        // A new device: the shared state of the one before goes, and so does its log.
        if (DIR* dir = ::opendir(stateDirectory_.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                // board.state must stay: it is the locked file, and a process opening a new one in
                // its place would lock a different file and not wait. The length test leaves out a
                // bare ".state".
                if (name.size() > 6 && name.compare(name.size() - 6, 6, ".state") == 0 && name != "board.state") {
                    ::unlink((stateDirectory_ + "/" + name).c_str());
                }
            }
            ::closedir(dir);
        }
        ::unlink((stateDirectory_ + "/board.log").c_str());
    }
    // Comes after the old log is removed; the other way round, the unlink would take away the file
    // just chosen for the mirror.
    if (description.GetNumber("Board", "Log").value_or(0) != 0) log_.MirrorTo(stateDirectory_ + "/board.log");

    cpu_ = std::make_unique<SimCpu>(*this, kind_);
    oem_ = std::make_unique<SimOem>(*this, description);
    intc_ = std::make_unique<SimIntc>(*this);
    // Together with fresh_ this makes Attach run a model's Reset. The processor is not attached
    // that way, so it is reset by hand. Models attached once the flag is cleared take the
    // registers as they stand.
    settingUp_ = true;
    if (fresh_) cpu_->Reset();
    AttachStandardDevices(*this);
    InstallConfigBlock(*this);
    settingUp_ = false;
    screen_ = std::make_unique<SimScreen>(*this);
    if (!screen_->Setup(description, error)) {
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);
        return false;
    }
    // Written last, so in a new directory a setup that failed or was cut short leaves no valid
    // header, and the next process starts over.
    if (fresh_) {
        bool written = ::pwrite(lockFd, &expected, sizeof expected, 0) == static_cast<ssize_t>(sizeof expected);
        (void)written;  // without the header the next process sets the device up again
    }
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return true;
}

// Hooks go first, so new register accesses no longer find this board. The shared blocks are
// unmapped here, before the members are destroyed, so destructors of the models and helpers must
// not touch their SharedState blocks. The files stay for other processes.
SimBoard::~SimBoard() {
    RemoveAccessHooks();
    std::lock_guard<std::mutex> guard(stateLock_);
    for (auto& [name, block] : states_) ::munmap(block.address, block.size);
}

void* SimBoard::SharedState(const std::string& name, size_t size) {
    if (!ValidStateName(name) || size == 0) return nullptr;
    std::lock_guard<std::mutex> guard(stateLock_);
    for (auto& [known, block] : states_) {
        // Sizes are compared with the rounded length: after a first request for 100 bytes, one for
        // 4096 gets the same block and one for 5000 gets null. A block is not enlarged, because
        // its address has already been handed out.
        if (known == name) return block.size >= size ? block.address : nullptr;
    }
    const std::string path = stateDirectory_ + "/" + name + ".state";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // Rounds up to whole pages: 100 becomes 4096, 4097 becomes 8192.
    const size_t length = (size + 4095) & ~size_t{4095};
    void* p = MAP_FAILED;
    // Blocks behind every page: one the disk cannot back would kill the process at its first touch.
    if (AllocateFileBlocks(fd, 0, static_cast<off_t>(length)) == 0) {
        // The mapping outlives the descriptor, which is closed right after.
        p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    states_.emplace_back(name, StateBlock{p, length});
    return p;
}

// Appends "@" and the 16 hex digits of the state directory's hash, so devices in different
// directories do not meet on one object name. The digits are ASCII, so widening each char is
// enough.
std::u16string SimBoard::ObjectName(std::u16string_view name) const {
    std::u16string scoped(name);
    scoped += u'@';
    for (char c : objectScope_) scoped += static_cast<char16_t>(c);
    return scoped;
}

// ---------------------------------------------------------------------------------------
// Device models and register access

SimDevice* SimBoard::Attach(uint32_t base, uint32_t size, std::unique_ptr<SimDevice> device) {
    // Added in 64 bits so that the sum cannot wrap: base 0xFFFFF000 with size 0x2000 is refused.
    if (!device || size == 0 || uint64_t{base} + size > (uint64_t{1} << 32)) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(deviceLock_);
    for (const auto& d : devices_) {
        if (base < d.base + d.size && d.base < base + size) return nullptr;
    }
    uint8_t* backing = memory_.MapView(base, size);
    if (backing == nullptr) return nullptr;
    // These fields must be set before Attached and Reset run, since Load and Store work on them.
    device->board_ = this;
    device->backing_ = backing;
    device->base_ = base;
    device->size_ = size;
    // Stays good after the move below: the vector holds only the owning pointer, and growing it
    // does not move the model.
    SimDevice* attached = device.get();
    // Inserted before the first higher base, because the binary search in DeviceAt relies on the
    // order.
    auto at = std::find_if(devices_.begin(), devices_.end(), [base](const Attached& d) { return d.base > base; });
    devices_.insert(at, Attached{base, size, std::move(device)});
    attached->Attached();
    if (settingUp_ && fresh_) attached->Reset();
    return attached;
}

// Finds the last model whose base is not above the address, then checks its size. With models of
// size 0x1000 at 0x1000 and 0x3000, address 0x1800 hits the first and 0x2800 falls in the gap. The
// lock is recursive because ModelRead and ModelWrite call this while holding it.
SimDevice* SimBoard::DeviceAt(uint64_t physical) const {
    std::lock_guard<std::recursive_mutex> guard(deviceLock_);
    auto at = std::upper_bound(devices_.begin(), devices_.end(), physical,
                               [](uint64_t p, const Attached& d) { return p < d.base; });
    if (at == devices_.begin()) return nullptr;
    --at;
    return physical - at->base < at->size ? at->device.get() : nullptr;
}

uint32_t SimBoard::ModelRead(uint64_t physical, unsigned width, const volatile void* plain) {
    std::lock_guard<std::recursive_mutex> guard(deviceLock_);
    SimDevice* device = DeviceAt(physical);
    // An access that starts in a model but runs past its end is treated as plain memory. The lock
    // is held through the model's Read, so threads of this process take turns.
    if (device != nullptr && physical + width / 8 <= uint64_t{device->Base()} + device->Size()) {
        return device->Read(static_cast<uint32_t>(physical - device->Base()), width);
    }
    // `plain` is the program's own address in a window; the test's side has none and goes through
    // the memory file.
    return plain != nullptr ? PlainRead(plain, width) : Peek(physical, width);
}

void SimBoard::ModelWrite(uint64_t physical, unsigned width, uint32_t value, volatile void* plain) {
    std::lock_guard<std::recursive_mutex> guard(deviceLock_);
    // Logged before the model acts, so whatever the model logs in response follows the write that
    // caused it.
    log_.Write(physical, width, value);
    SimDevice* device = DeviceAt(physical);
    if (device != nullptr && physical + width / 8 <= uint64_t{device->Base()} + device->Size()) {
        device->Write(static_cast<uint32_t>(physical - device->Base()), width, value);
    } else if (plain != nullptr) {
        PlainWrite(plain, width, value);
    } else {
        Poke(physical, value, width);
    }
}

uint32_t SimBoard::ProgramRead(const volatile void* address, unsigned width) {
    std::optional<uint64_t> physical = memory_.PhysicalOf(address);
    // An address outside the windows is ordinary process memory, which no model answers for.
    if (!physical) return PlainRead(address, width);
    return ModelRead(*physical, width, address);
}

void SimBoard::ProgramWrite(volatile void* address, unsigned width, uint32_t value) {
    std::optional<uint64_t> physical = memory_.PhysicalOf(address);
    // Such a write is not logged either, unlike one that lands in a window.
    if (!physical) return PlainWrite(address, width, value);
    ModelWrite(*physical, width, value, address);
}

uint32_t SimBoard::Peek(uint64_t physical, unsigned width) {
    // Starts at zero, so a read that cannot be made gives 0. `width` must not exceed 32, as value
    // has room for four bytes only.
    uint32_t value = 0;
    memory_.ReadAt(physical, &value, width / 8);
    return value;
}

void SimBoard::Poke(uint64_t physical, uint32_t value, unsigned width) { memory_.WriteAt(physical, &value, width / 8); }

uint32_t SimBoard::ReadRegister(uint64_t physical, unsigned width) { return ModelRead(physical, width, nullptr); }

void SimBoard::WriteRegister(uint64_t physical, uint32_t value, unsigned width) {
    ModelWrite(physical, width, value, nullptr);
}

unsigned SimBoard::RaiseIrq(uint32_t irq) { return intc_->Raise(irq); }

void SimBoard::InstallAccessHooks() {
    // The board is published before the table, so a caller that sees the hooks also finds the
    // board.
    g_hooked.store(this, std::memory_order_release);
    io::g_hooks.store(&kHooks, std::memory_order_release);
}

void SimBoard::RemoveAccessHooks() {
    // A failed exchange overwrites its first argument, so it gets a copy of this. The hooks are
    // taken down only by the board that is installed; destroying another board leaves them alone.
    SimBoard* self = this;
    if (g_hooked.compare_exchange_strong(self, nullptr)) io::g_hooks.store(nullptr, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// The processor and the operating system

uint32_t SimBoard::ProgramStatus() { return cpu_->ProgramStatus(); }

uint32_t SimBoard::ReadCoprocessor(CoprocRegister reg) { return cpu_->Read(reg); }

void SimBoard::WriteCoprocessor(CoprocRegister reg, uint32_t value) { cpu_->Write(reg, value); }

void* SimBoard::VirtualReserve(size_t size) { return memory_.Reserve(size); }

bool SimBoard::VirtualRelease(void* base) { return memory_.Release(base); }

bool SimBoard::VirtualCopy(void* destination, KWord source, uint32_t size, uint32_t protection) {
    uint64_t physical;
    if ((protection & kPagePhysical) != 0) {
        // The source is a physical address shifted right by 8, widened first so the top bits
        // survive: 0x400000 stands for 0x40000000.
        physical = uint64_t{source} << 8;
    } else {
        // A kernel address: the physical pages behind it, when one window holds them all.
        std::optional<uint64_t> first = memory_.PhysicalOf(reinterpret_cast<const void*>(source));
        std::optional<uint64_t> last =
            size == 0 ? first : memory_.PhysicalOf(reinterpret_cast<const void*>(source + size - 1));
        // The first and last byte must lie exactly size - 1 apart: 0x1FFF for a size of 0x2000.
        // For size 0 both ends are the same address and the distance is 0.
        if (!first || !last || *last - *first != uint64_t{size} - (size == 0 ? 0 : 1)) return false;
        physical = *first;
    }
    // A source of 0x1000000 would give 0x100000000, just beyond the 32-bit physical space.
    if (physical >= (uint64_t{1} << 32)) return false;
    return memory_.Map(destination, physical, size, (protection & kPageNoCache) == 0);
}

void* SimBoard::AllocPhysMem(uint32_t size, uint32_t protection, uint32_t alignmentMask, uint32_t flags,
                             uint32_t* physical) {
    // Protection and flags do not influence the allocation; they only appear in the log.
    void* block = oem_->AllocPhysMem(size, alignmentMask, physical);
    log_.Kernel("AllocPhysMem " + Hex(size) + " " + Hex(protection) + " " + Hex(alignmentMask) + " " + Hex(flags) +
                (block != nullptr && physical != nullptr ? " -> " + Hex(*physical) : " -> failed"));
    return block;
}

bool SimBoard::FreePhysMem(void* block) {
    bool freed = oem_->FreePhysMem(block);
    log_.Kernel(std::string("FreePhysMem") + (freed ? "" : " unknown block"));
    return freed;
}

// Has no effect beyond the log entry, and the caller gets 0; MemoryCall does the same.
KWord SimBoard::MemoryService(KWord a, KWord b, KWord c, KWord d, KWord e) {
    log_.Kernel("MemoryService " + Hex(a) + " " + Hex(b) + " " + Hex(c) + " " + Hex(d) + " " + Hex(e));
    return 0;
}

KWord SimBoard::MemoryCall(KWord a, KWord b, KWord c, KWord d) {
    log_.Kernel("MemoryCall " + Hex(a) + " " + Hex(b) + " " + Hex(c) + " " + Hex(d));
    return 0;
}

bool SimBoard::InterruptInitialize(uint32_t sysIntr, KWord event, void* data, uint32_t size) {
    // The event arrives as a handle value and must be resolved before the controller can use it.
    // `data` and `size` are only logged.
    bool ok = intc_->Initialize(sysIntr, oem_->ResolveHandle(event));
    log_.Kernel("InterruptInitialize " + std::to_string(sysIntr) + " " + Hex(reinterpret_cast<uintptr_t>(data)) + " " +
                std::to_string(size) + (ok ? "" : " failed"));
    return ok;
}

void SimBoard::InterruptDisable(uint32_t sysIntr) {
    intc_->Disable(sysIntr);
    log_.Kernel("InterruptDisable " + std::to_string(sysIntr));
}

void SimBoard::InterruptDone(uint32_t sysIntr) {
    // Logged before the controller acts, so entries that follow from the acknowledgement come
    // after it.
    log_.Kernel("InterruptDone " + std::to_string(sysIntr));
    intc_->Done(sysIntr);
}

void SimBoard::InterruptMask(uint32_t sysIntr, bool mask) {
    intc_->Mask(sysIntr, mask);
    log_.Kernel("InterruptMask " + std::to_string(sysIntr) + (mask ? " 1" : " 0"));
}

KWord SimBoard::LoadIntChainHandler(const char* dll, const char* function, uint8_t irq) {
    // Nothing is loaded into a kernel here: the request is recorded and answered with a handle.
    log_.Kernel(std::string("LoadIntChainHandler ") + (dll != nullptr ? dll : "(null)") + " " +
                (function != nullptr ? function : "(null)") + " " + Hex(irq));
    if (dll == nullptr || function == nullptr) return 0;
    // The low byte carries the interrupt line: irq 0x1F gives 0x494C001F. No list of handles is
    // kept.
    return 0x494C0000u | irq;
}

bool SimBoard::FreeIntChainHandler(KWord handler) {
    log_.Kernel("FreeIntChainHandler " + Hex(handler));
    // Only the bits above the low byte are checked, so the answer does not tell whether that
    // handler was ever loaded.
    return (handler & ~KWord{0xFF}) == 0x494C0000u;
}

bool SimBoard::KernelLibIoControl(KWord library, uint32_t code, void*, uint32_t inSize, void*, uint32_t outSize,
                                  uint32_t*) {
    log_.Kernel("KernelLibIoControl " + Hex(library) + " " + Hex(code) + " " + std::to_string(inSize) + " " +
                std::to_string(outSize));
    return false;  // no kernel library is loaded on the simulated image
}

// The handle depends on the mode the processor is in at the moment of the call.
KWord SimBoard::CurrentProcess() { return oem_->ProcessHandle(cpu_->Privileged()); }

KWord SimBoard::ReadKernelData(uint32_t address) {
    // The kernel data page holds the current process at 0xFFFFC80C.
    return address == 0xFFFFC80Cu ? CurrentProcess() : 0;
}

void* SimBoard::FindImageExport(std::string_view module, std::string_view name) {
    // The one export the image can offer, and only when the OEM side says it is there; otherwise
    // callers get null, as for an unknown name.
    if (SameName(module, "coredll.dll") && name == "__GetUserKData" && oem_->GetUserKDataExported()) {
        return reinterpret_cast<void*>(&SimGetUserKData);
    }
    return nullptr;
}

bool SimBoard::DuplicateHandle(KWord sourceProcess, KWord handle, KWord targetProcess, KWord* duplicate) {
    return oem_->DuplicateHandle(sourceProcess, handle, targetProcess, duplicate);
}

bool SimBoard::CloseHandle(KWord handle) {
    bool closed = oem_->CloseHandle(handle);
    log_.Kernel("CloseHandle " + Hex(handle) + (closed ? "" : " unknown handle"));
    return closed;
}

bool SimBoard::KernelIoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                               uint32_t* returned) {
    return oem_->KernelIoControl(code, in, inSize, out, outSize, returned);
}

// ---------------------------------------------------------------------------------------
// The graphics system and the display driver

bool SimBoard::ScreenSize(uint32_t* width, uint32_t* height) {
    *width = screen_->Width();
    *height = screen_->Height();
    return true;
}

bool SimBoard::QueryDisplayOrientation(uint32_t* orientation) {
    *orientation = screen_->Orientation();
    return true;
}

bool SimBoard::SetDisplayOrientation(uint32_t orientation) {
    const bool valid = ValidOrientation(orientation);
    if (valid) screen_->SetOrientation(orientation);
    // A refused value is logged too, while the screen keeps its orientation.
    log_.Kernel("ChangeDisplaySettings orientation " + std::to_string(orientation) + (valid ? "" : " refused"));
    return valid;
}

bool SimBoard::CursorPosition(int32_t* x, int32_t* y) {
    *x = screen_->CursorX();
    *y = screen_->CursorY();
    return true;
}

bool SimBoard::QueryDisplayMemory(DisplayMemory* memory) {
    std::optional<DisplayMemory> described = screen_->Memory();
    // With no display memory described, the caller's structure is left untouched.
    if (!described) return false;
    *memory = *described;
    return true;
}

}  // namespace pal::board
