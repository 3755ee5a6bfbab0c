// Interrupts. A connected interrupt is a block of the driver's: an auto-reset event (an
// eventfd read empty by the wait that it wakes) and, when the interrupt has a UIO device,
// that device. The caller's thread record holds the block's id, never its address: ids count
// up and are never handed out twice, so the value of a disconnected record (or a made-up one)
// reaches nothing even when a later block lands at the same address. A waiter keeps the block
// alive until its wait has returned even when a disconnect from another thread frees it meanwhile.
#include "SysDrvZQCEInternal.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

struct LZS_InterruptBlock {
    int event = -1;        // eventfd: the auto-reset event
    int uio = -1;          // the interrupt's UIO device, -1 for the driver's event source
    uint32_t sysIntr = 0;
    bool requested = false;  // the system interrupt came from an IRQ translation
    uintptr_t id = 0;        // what the caller's thread record holds

    LZS_InterruptBlock() = default;
    LZS_InterruptBlock(const LZS_InterruptBlock&) = delete;
    LZS_InterruptBlock& operator=(const LZS_InterruptBlock&) = delete;
    ~LZS_InterruptBlock() {
        if (event >= 0) ::close(event);
        if (uio >= 0) ::close(uio);
    }
};

namespace sysdrv {
namespace {

std::mutex g_lock;
std::unordered_map<uintptr_t, std::shared_ptr<LZS_InterruptBlock>> g_blocks;  // live blocks by id
std::unordered_map<uint32_t, LZS_InterruptBlock*> g_lines;  // system interrupt -> connected block
uintptr_t g_lastId = 0;                                      // under g_lock

// The value a thread record holds for a block, and back.
LZS_InterruptBlock* AsRecordValue(uintptr_t id) { return reinterpret_cast<LZS_InterruptBlock*>(id); }
uintptr_t IdOf(const LZS_InterruptBlock* recordValue) { return reinterpret_cast<uintptr_t>(recordValue); }

void SetEvent(int fd) {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
}

// Enables (1) or disables (0) a UIO device's interrupt; devices without that control ignore it.
void UioControl(int fd, int32_t enable) {
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, &enable, sizeof enable);
    (void)ignored;
}

std::shared_ptr<LZS_InterruptBlock> FindBlock(LZS_InterruptBlock* recordValue) {
    QuietGuard guard(g_lock);
    auto it = g_blocks.find(IdOf(recordValue));
    return it == g_blocks.end() ? nullptr : it->second;
}

// The thread record of a request, when the request reaches one.
LZS_InterruptThreadRecord* ThreadRecordOf(const LZS_InterruptRequest& request) {
    if (request.InterruptObject == nullptr) return nullptr;
    return request.InterruptObject->ThreadRecord;
}

// Opens the system interrupt's UIO device when there is one. 0, or an errno value.
int OpenUio(LZS_InterruptBlock* block) {
    const std::string& directory = TheSettings().uioDirectory;
    if (directory.empty()) return 0;
    const std::string path = directory + "/uio" + std::to_string(block->sysIntr);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    block->uio = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    return block->uio < 0 ? errno : 0;
}

// Lists the block under its id and connects its line to it: both or neither, in one step, so
// that the line never reaches a block that is not listed (and is freed when its connect fails).
// The connect's status.
uint32_t ListBlock(const std::shared_ptr<LZS_InterruptBlock>& block) {
    QuietGuard guard(g_lock);
    if (g_lines.count(block->sysIntr) != 0) return EBUSY;  // one event per interrupt
    // Zero stays "no block"; a wrap would take more connects than the process can live through.
    if (++g_lastId == 0) ++g_lastId;
    block->id = g_lastId;
    try {
        g_blocks.emplace(block->id, block);
    } catch (const std::bad_alloc&) {
        return LZS_STATUS_FAILED;
    }
    try {
        g_lines.emplace(block->sysIntr, block.get());
    } catch (const std::bad_alloc&) {
        g_blocks.erase(block->id);
        return LZS_STATUS_FAILED;
    }
    UioControl(block->uio, 1);
    return LZS_STATUS_OK;
}

}  // namespace

uint32_t ConnectInterrupt(const LZS_InterruptRequest& request) {
    LZS_InterruptThreadRecord* record = ThreadRecordOf(request);
    if (record == nullptr) return LZS_STATUS_BAD_ARGUMENT;
    // A record still connected keeps its block: replacing it would leave the old one
    // connected with nobody able to disconnect it.
    if (record->Block != nullptr && FindBlock(record->Block)) return EBUSY;
    record->Block = nullptr;
    std::shared_ptr<LZS_InterruptBlock> block;
    try {
        block = std::make_shared<LZS_InterruptBlock>();
    } catch (const std::bad_alloc&) {
        return LZS_STATUS_FAILED;
    }
    block->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (block->event < 0) return LZS_STATUS_FAILED;
    // There is no HAL to translate an IRQ: the IRQ is the system interrupt.
    block->sysIntr = request.InterruptObject->Interrupt;
    block->requested = request.RequestSysIntr != 0;
    const int error = OpenUio(block.get());
    if (error != 0) return static_cast<uint32_t>(error);
    const uint32_t listed = ListBlock(block);
    if (listed != LZS_STATUS_OK) return listed;
    record->Block = AsRecordValue(block->id);
    return LZS_STATUS_OK;
}

uint32_t DisconnectInterrupt(const LZS_InterruptRequest& request) {
    LZS_InterruptThreadRecord* record = ThreadRecordOf(request);
    if (record == nullptr || record->Block == nullptr) return LZS_STATUS_BAD_ARGUMENT;
    std::shared_ptr<LZS_InterruptBlock> block;
    {
        QuietGuard guard(g_lock);
        auto it = g_blocks.find(IdOf(record->Block));
        if (it == g_blocks.end()) return LZS_STATUS_BAD_ARGUMENT;
        block = it->second;
        // Disable the interrupt: nothing signals this block any more.
        auto line = g_lines.find(block->sysIntr);
        if (line != g_lines.end() && line->second == block.get()) g_lines.erase(line);
        UioControl(block->uio, 0);
        g_blocks.erase(it);
    }
    // Stop first, then wake: the waiter returns and finds the stop mark.
    __atomic_store_n(&record->Stop, 1u, __ATOMIC_SEQ_CST);
    SetEvent(block->event);
    record->Block = nullptr;
    return LZS_STATUS_OK;  // the block goes with the last waiter still holding it
}

uint32_t InterruptDone(const LZS_InterruptRequest& request) {
    LZS_InterruptThreadRecord* record = ThreadRecordOf(request);
    if (record == nullptr) return LZS_STATUS_BAD_ARGUMENT;
    std::shared_ptr<LZS_InterruptBlock> block = FindBlock(record->Block);
    if (!block) return LZS_STATUS_BAD_ARGUMENT;
    UioControl(block->uio, 1);
    return LZS_STATUS_OK;
}

uint32_t WaitInterrupt(const LZS_InterruptRequest& request, uint32_t* waitResult) {
    LZS_InterruptThreadRecord* record = ThreadRecordOf(request);
    if (record == nullptr) return LZS_STATUS_BAD_ARGUMENT;
    std::shared_ptr<LZS_InterruptBlock> block = FindBlock(record->Block);
    if (!block) return LZS_STATUS_BAD_ARGUMENT;
    if (request.DoneBeforeWait != 0) UioControl(block->uio, 1);
    for (;;) {
        pollfd fds[2] = {{block->event, POLLIN, 0}, {block->uio, POLLIN, 0}};
        int ready = ::poll(fds, block->uio >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            *waitResult = LZS_WAIT_FAILED;
            return LZS_STATUS_OK;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            // Another waiter may have taken the signal first: then wait on.
            if (::read(block->event, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
                *waitResult = 0;
                return LZS_STATUS_OK;
            }
            continue;
        }
        if (block->uio >= 0 && fds[1].revents != 0) {
            int32_t count = 0;
            ssize_t n = ::read(block->uio, &count, sizeof count);
            *waitResult = n == static_cast<ssize_t>(sizeof count) ? 0 : LZS_WAIT_FAILED;
            return LZS_STATUS_OK;
        }
    }
}

}  // namespace sysdrv

extern "C" __attribute__((visibility("default"))) uint32_t LZS_RaiseInterrupt(uint32_t sysIntr) {
    sysdrv::QuietGuard guard(sysdrv::g_lock);
    auto line = sysdrv::g_lines.find(sysIntr);
    if (line == sysdrv::g_lines.end()) return 0;
    sysdrv::SetEvent(line->second->event);
    return 1;
}
