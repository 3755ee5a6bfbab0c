// Interrupts: connect, wait, the driver's event source, disconnect waking a waiter, and a
// UIO device (a pseudo-terminal stands in for it: the test reads what the driver writes to
// the device and writes the interrupt counts the driver reads).
#include "ForcedEnd.h"
#include "LzsDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <string>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// Allocations of this binary (the driver's too, which takes them from it) fail on request: the
// n-th one of a thread, counted from 0, once armed.
namespace {
thread_local long t_failAllocation = -1;
}  // namespace

void* operator new(std::size_t size) {
    if (t_failAllocation >= 0 && t_failAllocation-- == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The platform layer allocates its thread records with the nothrow form; they go back through the
// delete below, so they must come from the same malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (t_failAllocation >= 0 && t_failAllocation-- == 0) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sysdrv::test {
namespace {

using namespace std::chrono_literals;

// The caller's records of one interrupt, laid out as the runtime's SysInt keeps them.
struct Interrupt {
    explicit Interrupt(uint32_t number) {
        object.ThreadRecord = &record;
        object.Interrupt = number;
    }
    LZS_InterruptRequest Request(uint32_t doneBeforeWait = 0, uint32_t requestSysIntr = 0) {
        LZS_InterruptRequest r{};
        r.RequestSysIntr = requestSysIntr;
        r.DoneBeforeWait = doneBeforeWait;
        r.InterruptObject = &object;
        return r;
    }
    LZS_InterruptThreadRecord record{};
    LZS_InterruptObject object{};
};

struct WaitResult {
    bool ok = false;
    uint32_t status = 0;
    uint32_t stopSeen = 0;
};

class InterruptTest : public ::testing::Test {
protected:
    // The forced-end test's ended threads keep their use of the device's open record for good, but
    // only where the forced ends run: the sanitizer build, whose leak check this would blind for
    // the whole test, skips them.
    void SetUp() override { ASSERT_TRUE(dev.Activate()); }

    // Starts a wait on its own thread, as the runtime's interrupt thread does.
    std::future<WaitResult> StartWait(Interrupt& irq, uint32_t doneBeforeWait = 0) {
        return std::async(std::launch::async, [this, &irq, doneBeforeWait] {
            WaitResult result;
            result.ok = dev.Io(IOCTL_LZS_WAIT_INTERRUPT, irq.Request(doneBeforeWait), &result.status);
            result.stopSeen = __atomic_load_n(&irq.record.Stop, __ATOMIC_SEQ_CST);
            return result;
        });
    }
    uint32_t Call(uint32_t code, Interrupt& irq, uint32_t requestSysIntr = 0) {
        uint32_t status = 0;
        dev.Io(code, irq.Request(0, requestSysIntr), &status);
        return status;
    }

    LzsDevice dev;
};

TEST_F(InterruptTest, AWaitEndsWithTheInterrupt) {
    Interrupt irq(7);
    ASSERT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, irq), LZS_STATUS_OK);
    EXPECT_NE(irq.record.Block, nullptr);

    auto wait = StartWait(irq);
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);  // nothing has happened yet
    EXPECT_EQ(dev.raise(8), 0u);                                   // another line
    EXPECT_EQ(dev.raise(7), 1u);
    ASSERT_EQ(wait.wait_for(60s), std::future_status::ready);
    WaitResult result = wait.get();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.stopSeen, 0u);

    // An interrupt before the wait is kept for it; two of them wake one wait (the event resets).
    dev.raise(7);
    dev.raise(7);
    uint32_t status = 0;
    EXPECT_TRUE(dev.Io(IOCTL_LZS_WAIT_INTERRUPT, irq.Request(1), &status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(Call(IOCTL_LZS_INTERRUPT_DONE, irq), LZS_STATUS_OK);
    wait = StartWait(irq, 1);
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, irq), LZS_STATUS_OK);
    ASSERT_EQ(wait.wait_for(60s), std::future_status::ready);
}

TEST_F(InterruptTest, DisconnectWakesTheWaiterWhichSeesStop) {
    Interrupt irq(3);
    ASSERT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, irq, 1), LZS_STATUS_OK);  // an IRQ translated
    auto wait = StartWait(irq);
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, irq, 1), LZS_STATUS_OK);
    EXPECT_EQ(irq.record.Stop, 1u);
    EXPECT_EQ(irq.record.Block, nullptr);
    ASSERT_EQ(wait.wait_for(60s), std::future_status::ready);
    WaitResult result = wait.get();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.stopSeen, 1u);

    // Disconnected: nothing reaches it, and every control on it is a bad argument.
    EXPECT_EQ(dev.raise(3), 0u);
    for (uint32_t code : {IOCTL_LZS_WAIT_INTERRUPT, IOCTL_LZS_INTERRUPT_DONE, IOCTL_LZS_DISCONNECT_INTERRUPT}) {
        EXPECT_EQ(Call(code, irq), LZS_STATUS_BAD_ARGUMENT);
    }
    // Connected again (as the runtime does at the next enable), it works as before.
    irq.record.Stop = 0;
    ASSERT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, irq), LZS_STATUS_OK);
    EXPECT_EQ(dev.raise(3), 1u);
    EXPECT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, irq), LZS_STATUS_OK);
}

TEST_F(InterruptTest, ConnectRefusals) {
    Interrupt first(9);
    ASSERT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, first), LZS_STATUS_OK);
    LZS_InterruptBlock* block = first.record.Block;

    // The same line for a second object: refused, its record cleared.
    Interrupt second(9);
    second.record.Block = reinterpret_cast<LZS_InterruptBlock*>(0x40);  // left over, never the driver's
    EXPECT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, second), static_cast<uint32_t>(EBUSY));
    EXPECT_EQ(second.record.Block, nullptr);
    // The first record connected again: refused, its block kept and still working.
    EXPECT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, first), static_cast<uint32_t>(EBUSY));
    EXPECT_EQ(first.record.Block, block);
    // No thread record: a bad argument.
    Interrupt orphan(10);
    orphan.object.ThreadRecord = nullptr;
    EXPECT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, orphan), LZS_STATUS_BAD_ARGUMENT);
    // A block address the driver never handed out reaches nothing.
    Interrupt forged(11);
    forged.record.Block = reinterpret_cast<LZS_InterruptBlock*>(reinterpret_cast<uintptr_t>(block) + 8);
    EXPECT_EQ(Call(IOCTL_LZS_WAIT_INTERRUPT, forged), LZS_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, forged), LZS_STATUS_BAD_ARGUMENT);

    EXPECT_EQ(dev.raise(9), 1u);
    uint32_t status = 0;
    EXPECT_TRUE(dev.Io(IOCTL_LZS_WAIT_INTERRUPT, first.Request(), &status));
    EXPECT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, first), LZS_STATUS_OK);
}

// A thread record's block value outlives its connection in any copy a caller still reads (an
// interrupt thread that read it just before another thread disconnected). Once disconnected,
// that value must reach nothing, however often a later connection of another line follows.
TEST_F(InterruptTest, AStaleBlockValueReachesNoLaterConnection) {
    for (int round = 0; round < 16; ++round) {
        Interrupt first(20);
        ASSERT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, first), LZS_STATUS_OK);
        Interrupt stale(20);
        stale.record.Block = first.record.Block;
        ASSERT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, first), LZS_STATUS_OK);

        Interrupt later(21);
        ASSERT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, later), LZS_STATUS_OK);
        EXPECT_EQ(Call(IOCTL_LZS_INTERRUPT_DONE, stale), LZS_STATUS_BAD_ARGUMENT) << "round " << round;
        EXPECT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, stale), LZS_STATUS_BAD_ARGUMENT) << "round " << round;
        // The later connection is untouched: its line still reaches it.
        EXPECT_EQ(dev.raise(21), 1u) << "round " << round;
        EXPECT_NE(later.record.Block, nullptr);
        EXPECT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, later), LZS_STATUS_OK);
        if (HasFailure()) return;
    }
}

// Every allocation of a connect failing in turn: the connect fails, its record holds no block,
// and its line reaches nothing (no freed block) and can be connected again.
TEST_F(InterruptTest, AConnectThatCannotAllocateLeavesItsLineFree) {
    using Control = bool (*)(uintptr_t, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*);
    const auto control = reinterpret_cast<Control>(dlsym(dev.lib, "LZS_IOControl"));
    ASSERT_NE(control, nullptr);
    bool connected = false;
    for (long failing = 0; !connected && failing < 100; ++failing) {
        SCOPED_TRACE(failing);
        Interrupt irq(30);
        const LZS_InterruptRequest request = irq.Request();
        uint32_t status = kUntouched;
        t_failAllocation = failing;
        control(0, IOCTL_LZS_CONNECT_INTERRUPT, &request, sizeof request, &status, sizeof status, nullptr);
        t_failAllocation = -1;
        connected = status == LZS_STATUS_OK;
        if (!connected) {
            EXPECT_EQ(irq.record.Block, nullptr);
            EXPECT_EQ(dev.raise(30), 0u) << "the line reaches a block of a failed connect";
            Interrupt again(30);
            EXPECT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, again), LZS_STATUS_OK);
            EXPECT_EQ(dev.raise(30), 1u);
            EXPECT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, again), LZS_STATUS_OK);
        } else {
            EXPECT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, irq), LZS_STATUS_OK);
        }
        if (HasFailure()) return;
    }
    EXPECT_TRUE(connected);
}

// A task ended by force inside an interrupt call: the driver's table stays usable for the others.
TEST_F(InterruptTest, AThreadEndedInsideAnInterruptCallHoldsUpNoOtherCall) {
    Interrupt irq(11);
    ASSERT_EQ(Call(IOCTL_LZS_CONNECT_INTERRUPT, irq), LZS_STATUS_OK);
    auto done = [this, &irq] { Call(IOCTL_LZS_INTERRUPT_DONE, irq); };
    auto doneAndRaise = [this, done] {
        done();
        dev.raise(11);
    };
    velmora::test::EndInsideThenCallAgain("interrupt done and raise", doneAndRaise, done, 100);
    EXPECT_EQ(Call(IOCTL_LZS_DISCONNECT_INTERRUPT, irq), LZS_STATUS_OK);
}

// A pseudo-terminal in raw mode, its slave reachable as "<dir>/uio<n>".
class FakeUio {
public:
    FakeUio(const std::string& directory, uint32_t number) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        termios raw{};
        ::tcgetattr(master_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(master_, TCSANOW, &raw);
        link_ = directory + "/uio" + std::to_string(number);
        ok_ = ::symlink(::ptsname(master_), link_.c_str()) == 0;
    }
    ~FakeUio() {
        if (!link_.empty()) ::unlink(link_.c_str());
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return ok_; }
    // The next 32-bit word the driver wrote to the device (1 enable, 0 disable), -1 for none.
    int32_t NextControl(int timeoutMs = 60000) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return -1;
        int32_t word = -1;
        return ::read(master_, &word, sizeof word) == sizeof word ? word : -1;
    }
    void Fire(int32_t count) { ASSERT_EQ(::write(master_, &count, sizeof count), 4); }

private:
    int master_ = -1;
    std::string link_;
    bool ok_ = false;
};

TEST(InterruptUioTest, AUioDeviceDeliversTheInterrupt) {
    LzsDevice dev;
    FakeUio uio(dev.dir.path(), 5);
    ASSERT_TRUE(uio.ok());
    ASSERT_TRUE(dev.Activate());
    Interrupt irq(5);
    uint32_t status = 0;
    ASSERT_TRUE(dev.Io(IOCTL_LZS_CONNECT_INTERRUPT, irq.Request(), &status));
    EXPECT_EQ(uio.NextControl(), 1);  // enabled at connect

    auto wait = std::async(std::launch::async, [&] {
        uint32_t s = kUntouched;
        bool ok = dev.Io(IOCTL_LZS_WAIT_INTERRUPT, irq.Request(), &s);
        return ok ? s : kUntouched;
    });
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    uio.Fire(1);
    ASSERT_EQ(wait.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(wait.get(), 0u);

    // The next wait acknowledges the interrupt first: the device is enabled again.
    wait = std::async(std::launch::async, [&] {
        uint32_t s = kUntouched;
        bool ok = dev.Io(IOCTL_LZS_WAIT_INTERRUPT, irq.Request(1), &s);
        return ok ? s : kUntouched;
    });
    EXPECT_EQ(uio.NextControl(), 1);
    // A disconnect disables the device and wakes the waiter.
    ASSERT_TRUE(dev.Io(IOCTL_LZS_DISCONNECT_INTERRUPT, irq.Request(), &status));
    EXPECT_EQ(uio.NextControl(), 0);
    ASSERT_EQ(wait.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(wait.get(), 0u);
    EXPECT_EQ(irq.record.Stop, 1u);
}

TEST(InterruptUioTest, AUioDeviceThatCannotBeOpenedFailsTheConnect) {
    LzsDevice dev;
    MakeDirs(dev.dir.file("uio6"));  // there, but not a device
    ASSERT_TRUE(dev.Activate());
    Interrupt irq(6);
    uint32_t status = 0;
    EXPECT_FALSE(dev.Io(IOCTL_LZS_CONNECT_INTERRUPT, irq.Request(), &status));
    EXPECT_EQ(status, static_cast<uint32_t>(EISDIR));
    EXPECT_EQ(irq.record.Block, nullptr);
}

}  // namespace
}  // namespace sysdrv::test
