/*
 * Answers KernelIoControl calls by looking the code up in handlers_, which the constructor fills
 * and SetHandler changes. The kernel call is one of these handlers: it unpacks a request of KWords
 * and runs a function, makes a virtual copy, hands out the function table or forwards to the
 * memory service. The addresses in that table lead to small adapters that turn argument words back
 * into typed calls on the board. lock_ guards the settings, handlers, physical blocks and
 * duplicated handles; it is not recursive, so it is released before a handler or kernel function
 * runs.
 */
#include "SimOem.h"

#include "SimBoard.h"
#include "SimCpu.h"
#include "SimIntc.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace pal::board {
namespace {

constexpr size_t kWord = sizeof(KWord);
constexpr KWord kKernelProcess = 0x00000001;
constexpr KWord kUserProcessMark = 0x10000000;

std::string Hex(KWord value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
    return text;
}

uint32_t ReadU32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Checks the room before writing: with a null or short buffer neither out nor returned is changed.
// A null returned is accepted.
bool WriteU32(void* out, uint32_t outSize, uint32_t value, uint32_t* returned) {
    if (out == nullptr || outSize < sizeof value) return false;
    std::memcpy(out, &value, sizeof value);
    if (returned != nullptr) *returned = sizeof value;
    return true;
}

bool WriteWord(void* out, uint32_t outSize, KWord value, uint32_t* returned) {
    if (out == nullptr || outSize < kWord) return false;
    std::memcpy(out, &value, kWord);
    if (returned != nullptr) *returned = kWord;
    return true;
}

// Runs a function of the kernel call with its argument words.
KWord Run(KWord function, const KWord* a, size_t n) {
    // The count picks the function type, so the call passes exactly the words of the request.
    // KernelCall refuses requests longer than its word array, which leaves seven arguments for the
    // default branch.
    switch (n) {
    case 0: return reinterpret_cast<KernelFunction0>(function)();
    case 1: return reinterpret_cast<KernelFunction1>(function)(a[0]);
    case 2: return reinterpret_cast<KernelFunction2>(function)(a[0], a[1]);
    case 3: return reinterpret_cast<KernelFunction3>(function)(a[0], a[1], a[2]);
    case 4: return reinterpret_cast<KernelFunction4>(function)(a[0], a[1], a[2], a[3]);
    case 5: return reinterpret_cast<KernelFunction5>(function)(a[0], a[1], a[2], a[3], a[4]);
    case 6: return reinterpret_cast<KernelFunction6>(function)(a[0], a[1], a[2], a[3], a[4], a[5]);
    default: return reinterpret_cast<KernelFunction7>(function)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    }
}

// The kernel-side entry points of the function table: the board's kernel services with the
// words of a kernel call.
Board& Kernel() { return TheBoard(); }

// Takes and returns plain KWords, like the other entries, because Run calls a table address
// through a KernelFunction type and the signature has to match. Sizes and flags are cut to 32
// bits, while physical is an address and keeps its full width.
KWord EntryAllocPhysMem(KWord size, KWord protection, KWord alignment, KWord flags, KWord physical) {
    return reinterpret_cast<KWord>(Kernel().AllocPhysMem(static_cast<uint32_t>(size), static_cast<uint32_t>(protection),
                                                         static_cast<uint32_t>(alignment), static_cast<uint32_t>(flags),
                                                         reinterpret_cast<uint32_t*>(physical)));
}
KWord EntryInterruptMask(KWord sysIntr, KWord mask) {
    Kernel().InterruptMask(static_cast<uint32_t>(sysIntr), mask != 0);
    return 1;
}
KWord EntryFreeIntChainHandler(KWord handler) { return Kernel().FreeIntChainHandler(handler) ? 1 : 0; }
KWord EntryBlockMapped(KWord kernelAddress) {
    if (SimBoard* sim = TheSimBoard()) sim->Log().Kernel("BlockMapped " + Hex(kernelAddress));
    return 1;
}
KWord EntryInterruptDisable(KWord sysIntr) {
    Kernel().InterruptDisable(static_cast<uint32_t>(sysIntr));
    return 1;
}
KWord EntryInterruptDone(KWord sysIntr) {
    Kernel().InterruptDone(static_cast<uint32_t>(sysIntr));
    return 1;
}
KWord EntryInterruptInitialize(KWord sysIntr, KWord event, KWord data, KWord size) {
    return Kernel().InterruptInitialize(static_cast<uint32_t>(sysIntr), event, reinterpret_cast<void*>(data),
                                        static_cast<uint32_t>(size))
               ? 1
               : 0;
}
KWord EntryKernelLibIoControl(KWord library, KWord code, KWord in, KWord inSize, KWord out, KWord outSize,
                              KWord returned) {
    return Kernel().KernelLibIoControl(library, static_cast<uint32_t>(code), reinterpret_cast<void*>(in),
                                       static_cast<uint32_t>(inSize), reinterpret_cast<void*>(out),
                                       static_cast<uint32_t>(outSize), reinterpret_cast<uint32_t*>(returned))
               ? 1
               : 0;
}
KWord EntryLoadIntChainHandler(KWord dll, KWord function, KWord irq) {
    return Kernel().LoadIntChainHandler(reinterpret_cast<const char*>(dll), reinterpret_cast<const char*>(function),
                                        static_cast<uint8_t>(irq));
}
KWord EntryTakeEvent(KWord handle) {
    if (SimBoard* sim = TheSimBoard()) sim->Log().Kernel("TakeEvent " + Hex(handle));
    return 1;
}

// The word in first matters only for the kernel call, whose selector it is. A code without a name
// here gives an empty string, not null.
const char* CallName(uint32_t code, KWord first) {
    switch (code) {
    case kIoctlKernelCall:
        switch (first) {
        case kKernelCallRun: return "run function";
        case kKernelCallVirtualCopy: return "virtual copy";
        case kKernelCallFunctionTable: return "kernel function table";
        case kKernelCallMemoryService: return "memory service";
        default: return "unknown selector";
        }
    case kIoctlModuleType: return "module type";
    case kIoctlRequestSysIntr: return "request interrupt id";
    case kIoctlReleaseSysIntr: return "release interrupt id";
    case kIoctlOemQuery: return "query";
    case kIoctlOemQueryCall: return "query call";
    default: return "";
    }
}

}  // namespace

SimOem::SimOem(SimBoard& board, const BoardDescription& description) : board_(board), table_(kKernelFunctionEntries) {
    // Capped at the length of table_, because the function table request copies this many words
    // out of it.
    functionCount_ = std::min<size_t>(description.GetNumber("Board", "KernelFunctions").value_or(kCurrentImageEntries),
                                      kKernelFunctionEntries);
    sysIntrFlagForm_ = description.GetNumber("Board", "SysIntrFlags").value_or(1) != 0;
    moduleType_ = description.GetNumber("Board", "ModuleType").value_or(0);
    if (auto pool = description.Get("Board", "PhysicalPool")) {
        std::vector<std::string> parts = SplitList(*pool, ',');
        auto base = parts.size() == 2 ? ParseNumber(parts[0]) : std::nullopt;
        auto size = parts.size() == 2 ? ParseNumber(parts[1]) : std::nullopt;
        // Both numbers must parse, the base must lie on a page and base plus size must fit in 32
        // bits, since AllocPhysMem reports 32-bit page addresses. Otherwise the default pool
        // stays: a base of 0x0C001800, for example, is refused because 0x800 remains modulo 4096.
        if (base && size && *base % 4096 == 0 && *size <= UINT32_MAX - *base) {
            poolBase_ = *base;
            poolSize_ = *size;
        }
    }

    // Entries are set by fixed index, since callers find a service by its position. The table is
    // not written after construction, which is why KernelFunction can read it without the lock.
    table_[2] = reinterpret_cast<KWord>(&EntryAllocPhysMem);
    table_[9] = reinterpret_cast<KWord>(&EntryInterruptMask);
    table_[16] = reinterpret_cast<KWord>(&EntryFreeIntChainHandler);
    table_[17] = reinterpret_cast<KWord>(&EntryBlockMapped);
    table_[21] = reinterpret_cast<KWord>(&EntryInterruptDisable);
    table_[22] = reinterpret_cast<KWord>(&EntryInterruptDone);
    table_[23] = reinterpret_cast<KWord>(&EntryInterruptInitialize);
    table_[25] = reinterpret_cast<KWord>(&EntryKernelLibIoControl);
    table_[27] = reinterpret_cast<KWord>(&EntryLoadIntChainHandler);
    table_[42] = reinterpret_cast<KWord>(&EntryTakeEvent);

    using namespace std::placeholders;
    // The handlers hold this, so the object must stay at its address; its mutex member already
    // rules out copying and moving.
    handlers_[kIoctlKernelCall] = std::bind(&SimOem::KernelCall, this, _1, _2, _3, _4, _5);
    handlers_[kIoctlRequestSysIntr] = std::bind(&SimOem::RequestSysIntr, this, _1, _2, _3, _4, _5);
    handlers_[kIoctlReleaseSysIntr] = [this](const void* in, uint32_t inSize, void*, uint32_t, uint32_t*) {
        return in != nullptr && inSize == 4 && board_.Intc().Release(ReadU32(in));
    };
    handlers_[kIoctlModuleType] = [this](const void*, uint32_t, void* out, uint32_t outSize, uint32_t* returned) {
        return WriteU32(out, outSize, ModuleTypeAnswer(), returned);
    };
    handlers_[kIoctlOemQuery] = [this](const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                       uint32_t* returned) {
        if (in == nullptr || inSize != 1 || out == nullptr || outSize < 1) return false;
        std::lock_guard<std::mutex> guard(lock_);
        auto it = queryAnswers_.find(*static_cast<const uint8_t*>(in));
        if (it == queryAnswers_.end()) return false;
        *static_cast<uint8_t*>(out) = it->second;
        if (returned != nullptr) *returned = 1;
        return true;
    };
    handlers_[kIoctlOemQueryCall] = [](const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                       uint32_t* returned) {
        if (in == nullptr || inSize != 1) return false;
        // The answer byte is optional: without room for it the call still succeeds and reports 0
        // bytes.
        if (out != nullptr && outSize >= 1) *static_cast<uint8_t*>(out) = 0;
        if (returned != nullptr) *returned = out != nullptr && outSize >= 1 ? 1 : 0;
        return true;
    };
}

bool SimOem::KernelIoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                             uint32_t* returned) {
    // Gathered for the log alone; the handler gets the caller's buffer as it came. A kernel call's
    // selector is a whole KWord, other codes use a 32-bit word, and shorter input is assembled
    // from its bytes: 0x34, 0x12 gives 0x1234.
    KWord first = 0;
    if (code == kIoctlKernelCall && in != nullptr && inSize >= kWord) {
        std::memcpy(&first, in, kWord);
    } else if (in != nullptr && inSize >= 4) {
        first = ReadU32(in);
    } else if (in != nullptr) {
        // The one-byte queries: what there is of the word, little-endian.
        for (uint32_t i = 0; i < inSize; ++i) first |= KWord{static_cast<const uint8_t*>(in)[i]} << (8 * i);
    }
    // Logged before the lookup, so a call that fails for want of a handler is on record too.
    board_.Log().Oem(code, first, CallName(code, first));
    // Copied under the lock but run after its release: the query and function table handlers take
    // lock_ themselves and would deadlock otherwise. The copy also stays valid if SetHandler
    // replaces or removes the entry meanwhile.
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = handlers_.find(code);
        if (it == handlers_.end()) return false;
        handler = it->second;
    }
    return handler(in, inSize, out, outSize, returned);
}

void SimOem::SetHandler(uint32_t code, Handler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    if (handler) {
        handlers_[code] = std::move(handler);
    } else {
        // Storing the empty handler instead would let the lookup succeed, and calling it would
        // throw std::bad_function_call.
        handlers_.erase(code);
    }
}

bool SimOem::KernelCall(const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned) {
    // A request is a whole number of KWords with the selector first. With 8-byte words, a run
    // request of 32 bytes gives n = 4: selector, function address and two arguments.
    if (in == nullptr || inSize < kWord || inSize % kWord != 0) return false;
    const size_t n = inSize / kWord;
    KWord w[2 + kKernelCallMaxArguments] = {};
    if (n > std::size(w)) return false;
    std::memcpy(w, in, inSize);
    switch (w[0]) {
    case kKernelCallRun: {
        // The output is checked before the function runs, so a call whose result could not be
        // returned has no effects.
        if (n < 2 || w[1] == 0 || out == nullptr || outSize < kWord) return false;
        KWord result;
        {
            // Kernel mode lasts as long as this object; the braces end it before the result is
            // written out.
            SimCpu::KernelScope kernel;
            result = Run(w[1], w + 2, n - 2);
        }
        return WriteWord(out, outSize, result, returned);
    }
    case kKernelCallVirtualCopy: {
        // Selector plus four arguments. A copy that fails is still a served call: it returns true
        // with a result word of 0, while false means a malformed request.
        if (n != 5 || out == nullptr || outSize < kWord) return false;
        bool ok = board_.VirtualCopy(reinterpret_cast<void*>(w[1]), w[2], static_cast<uint32_t>(w[3]),
                                     static_cast<uint32_t>(w[4]));
        return WriteWord(out, outSize, ok ? 1 : 0, returned);
    }
    case kKernelCallFunctionTable: {
        if (n != 1 || out == nullptr) return false;
        std::lock_guard<std::mutex> guard(lock_);
        // Copies whole entries, as many as both the image and the buffer hold. With 8-byte words,
        // a 20-byte buffer gets at most two entries, 16 bytes. A buffer below one word gets 0
        // bytes and the call still succeeds.
        size_t bytes = std::min<size_t>(functionCount_ * kWord, outSize / kWord * kWord);
        std::memcpy(out, table_.data(), bytes);
        if (returned != nullptr) *returned = static_cast<uint32_t>(bytes);
        return true;
    }
    case kKernelCallMemoryService: {
        if (n != 6 || out == nullptr || outSize < kWord) return false;
        return WriteWord(out, outSize, board_.MemoryService(w[1], w[2], w[3], w[4], w[5]), returned);
    }
    default:
        return false;
    }
}

bool SimOem::RequestSysIntr(const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned) {
    if (in == nullptr) return false;
    uint32_t irq;
    if (inSize == 12) {
        const auto* words = static_cast<const uint8_t*>(in);
        if (!SysIntrFlagForm() || ReadU32(words) != 0xFFFFFFFFu || ReadU32(words + 4) != 8) return false;
        irq = ReadU32(words + 8);
    } else if (inSize == 4) {
        irq = ReadU32(in);
    } else {
        return false;
    }
    // Checked before Request, so that no id is taken that the caller could not be told of.
    if (out == nullptr || outSize < 4) return false;
    uint32_t id = board_.Intc().Request(irq);
    return id != 0 && WriteU32(out, outSize, id, returned);
}

size_t SimOem::KernelFunctionCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return functionCount_;
}

void SimOem::SetKernelFunctionCount(size_t entries) {
    std::lock_guard<std::mutex> guard(lock_);
    functionCount_ = std::min(entries, kKernelFunctionEntries);
}

// Looks at the whole table, not at functionCount_: with a count of 40, entry 42 is still returned
// here though the function table request leaves it out.
KWord SimOem::KernelFunction(size_t entry) const { return entry < table_.size() ? table_[entry] : 0; }

bool SimOem::SysIntrFlagForm() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sysIntrFlagForm_;
}

void SimOem::SetSysIntrFlagForm(bool accepted) {
    std::lock_guard<std::mutex> guard(lock_);
    sysIntrFlagForm_ = accepted;
}

uint32_t SimOem::ModuleTypeAnswer() const {
    std::lock_guard<std::mutex> guard(lock_);
    return moduleType_;
}

void SimOem::SetModuleTypeAnswer(uint32_t answer) {
    std::lock_guard<std::mutex> guard(lock_);
    moduleType_ = answer;
}

void SimOem::SetQueryAnswer(uint8_t question, uint8_t answer) {
    std::lock_guard<std::mutex> guard(lock_);
    queryAnswers_[question] = answer;
}

bool SimOem::GetUserKDataExported() const {
    std::lock_guard<std::mutex> guard(lock_);
    return getUserKDataExported_;
}

void SimOem::SetGetUserKDataExported(bool exported) {
    std::lock_guard<std::mutex> guard(lock_);
    getUserKDataExported_ = exported;
}

void* SimOem::AllocPhysMem(uint32_t size, uint32_t alignmentMask, uint32_t* physical) {
    if (size == 0 || size > poolSize_) return nullptr;
    // Both values are computed in 64 bits so that they cannot wrap. A size of 5000 becomes 8192; a
    // mask of 0xFFFF becomes an alignment of 65536, and smaller masks still give at least page
    // alignment.
    const uint64_t length = (uint64_t{size} + 4095) & ~uint64_t{4095};
    const uint64_t align = std::max<uint64_t>(4096, uint64_t{alignmentMask} + 1);
    std::lock_guard<std::mutex> guard(lock_);
    // First fit between the blocks handed out.
    uint64_t candidate = (uint64_t{poolBase_} + align - 1) / align * align;
    // The map is ordered by physical address, so the lowest gap that fits wins. With a block of
    // 0x2000 at 0x0C000000 and 64 KB alignment, the candidate moves from 0x0C000000 to 0x0C010000.
    // std::max keeps it from moving back when a block ends below it.
    for (const auto& [base, block] : blocks_) {
        if (candidate + length <= base) break;
        candidate = std::max(candidate, (uint64_t{base} + block.size + align - 1) / align * align);
    }
    // Rounding and alignment can carry the block past the pool's end even when size itself fits.
    if (candidate + length > uint64_t{poolBase_} + poolSize_) return nullptr;
    void* reservation = board_.Memory().Reserve(static_cast<size_t>(length));
    if (reservation == nullptr) return nullptr;
    // A block is recorded only once it is mapped; on failure the reservation is given back and the
    // physical range stays free.
    if (!board_.Memory().Map(reservation, candidate, static_cast<size_t>(length), false)) {
        board_.Memory().Release(reservation);
        return nullptr;
    }
    blocks_[static_cast<uint32_t>(candidate)] = Block{static_cast<uint32_t>(length), reservation};
    if (physical != nullptr) *physical = static_cast<uint32_t>(candidate);
    return reservation;
}

bool SimOem::FreePhysMem(void* block) {
    std::lock_guard<std::mutex> guard(lock_);
    // The map is keyed by physical address but the caller has the process address, hence the
    // search. Only the exact pointer from AllocPhysMem matches; null or a pointer into the block
    // returns false.
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        if (it->second.reservation == block) {
            board_.Memory().Release(block);
            blocks_.erase(it);
            return true;
        }
    }
    return false;
}

KWord SimOem::ProcessHandle(bool kernel) const {
    // The mark bit keeps a program's handle apart from the kernel's 1: process id 1234 gives
    // 0x100004D2.
    return kernel ? kKernelProcess : kUserProcessMark | static_cast<KWord>(::getpid());
}

bool SimOem::DuplicateHandle(KWord sourceProcess, KWord handle, KWord targetProcess, KWord* duplicate) {
    if (duplicate == nullptr) return false;
    *duplicate = 0;
    // What the programs do: hand one of their handles to the kernel.
    if (sourceProcess != ProcessHandle(false) || targetProcess != ProcessHandle(true) || handle == 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    // Tokens run 0x10001, 0x10003 and so on. Duplicating one handle twice gives two tokens, each
    // to be closed on its own.
    KWord token = nextDuplicate_;
    nextDuplicate_ += 2;  // odd: never a handle of the platform layer, which are aligned addresses
    duplicates_[token] = handle;
    *duplicate = token;
    return true;
}

bool SimOem::CloseHandle(KWord handle) {
    std::lock_guard<std::mutex> guard(lock_);
    // Removes tokens only: the original handle is not closed, and an ordinary handle returns
    // false. A removed token then passes through ResolveHandle unchanged.
    return duplicates_.erase(handle) != 0;
}

KWord SimOem::ResolveHandle(KWord handle) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = duplicates_.find(handle);
    return it == duplicates_.end() ? handle : it->second;
}

size_t SimOem::OpenDuplicates() const {
    std::lock_guard<std::mutex> guard(lock_);
    return duplicates_.size();
}

}  // namespace pal::board
