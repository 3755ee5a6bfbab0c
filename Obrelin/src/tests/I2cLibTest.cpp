// The I2C library on the simulated controllers: byte-wise PXA transfers and Tegra packets to
// the devices of the simulated bus, the refusals and error codes, the bounded bus recovery and
// the bus lock that every process of the device shares.
#include "Board.h"
#include "ClkLib.h"
#include "GpioLib.h"
#include "I2cLib.h"
#include "PalSync.h"
#include "SimBoardFixture.h"
#include "SimGpio.h"
#include "SimI2c.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace bsp::test {
namespace {

using pal::board::GetLastError;
using pal::board::SimI2cBus;

constexpr uint64_t kPxaUnit = 0x40301680;
constexpr uint64_t kPxaIcr = kPxaUnit + 0x10;
constexpr uint32_t kIcrStart = 0x1, kIcrTb = 0x8;

class I2cLibTest : public SimBoardTest {
protected:
    SimI2cBus& Bus(pal::board::SimBoard& board) {
        if (auto* pxa = board.Find<pal::board::SimPxaI2c>()) return pxa->Bus();
        return board.Find<pal::board::SimTegraI2c>()->Bus();
    }
    // Opens the board, sets the library up and takes the bus lock.
    pal::board::SimBoard& Ready(const std::string& processor) {
        pal::board::SimBoard& board = Open(processor);
        EXPECT_EQ(InitI2C(), 1) << GetLastError();
        EXPECT_EQ(I2CLock(1000), 1) << GetLastError();
        return board;
    }
    void TearDown() override {
        I2CUnlock();
        SimBoardTest::TearDown();
    }
};

TEST_F(I2cLibTest, PxaWritesAndReadsTheDevicesRegisters) {
    for (const char* processor : {"PXA270", "PXA320", "PXA310"}) {
        SCOPED_TRACE(processor);
        pal::board::SimBoard& board = Ready(processor);
        const uint8_t out[] = {0x11, 0x22, 0x33};
        ASSERT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, out, 4, 3), 1) << GetLastError();
        EXPECT_EQ(Bus(board).Registers(SimI2cBus::kDeviceAddress)[4], 0x11);
        EXPECT_EQ(Bus(board).Registers(SimI2cBus::kDeviceAddress)[6], 0x33);
        uint8_t in[4] = {};
        ASSERT_EQ(I2CRead(SimI2cBus::kDeviceAddress, in, 4, 3), 1) << GetLastError();
        EXPECT_EQ(std::vector<uint8_t>(in, in + 3), std::vector<uint8_t>(out, out + 3));
        EXPECT_EQ(in[3], 0) << "no byte past the count";
        uint8_t id = 0;
        ASSERT_EQ(I2CRead(SimI2cBus::kRegulatorAddress, &id, 0, 1), 1);
        EXPECT_EQ(id, SimI2cBus::kRegulatorId);
        I2CUnlock();
    }
}

TEST_F(I2cLibTest, PxaRefusesItsOwnAndWideAddressesAndReportsAMissingAcknowledge) {
    pal::board::SimBoard& board = Ready("PXA270");
    const uint8_t byte = 1;
    const struct {
        uint32_t address;
        uint32_t error;
    } refused[] = {{0x12, 87}, {0x80, 87}, {0xFE, 87}, {0x33, 487}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.address);
        board.Log().Clear();
        EXPECT_EQ(I2CWrite(c.address, &byte, -1, 1), 0);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.error == 87) {
            EXPECT_TRUE(board.Log().Writes(kPxaUnit, kPxaUnit + 0x24).empty()) << "nothing sent";
        }
    }
    Bus(board).NakNext(1);
    EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, &byte, -1, 1), 0);
    EXPECT_EQ(GetLastError(), 487u);
    // The unit was reset, and the next transfer goes through.
    EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, &byte, 0, 1), 1);
    uint8_t in = 0;
    Bus(board).NakNext(1);
    EXPECT_EQ(I2CRead(SimI2cBus::kDeviceAddress, &in, -1, 1), 0);
    EXPECT_EQ(GetLastError(), 1460u);
    // Another master keeps the bus busy.
    board.Poke(kPxaUnit + 0x18, 0x8);
    EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, &byte, 0, 1), 0);
    EXPECT_EQ(GetLastError(), 170u);
    board.Poke(kPxaUnit + 0x18, 0);
}

TEST_F(I2cLibTest, PxaRegisterThenDataContinuesWithoutANewStart) {
    pal::board::SimBoard& board = Ready("PXA270");
    const uint8_t data[] = {7, 8};
    board.Log().Clear();
    ASSERT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, data, 0x20, 2), 1);
    size_t transfers = 0, starts = 0;
    for (const auto& w : board.Log().Writes(kPxaIcr, kPxaIcr + 4)) {
        if ((w.value & kIcrTb) == 0) continue;
        ++transfers;
        if ((w.value & kIcrStart) != 0) ++starts;
    }
    EXPECT_EQ(transfers, 4u) << "address, register and two data bytes";
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(Bus(board).Registers(SimI2cBus::kDeviceAddress)[0x21], 8);

    // A register with no data sends the register byte alone and ends the transfer.
    ASSERT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, nullptr, 0x40, 0), 1);
    EXPECT_EQ(Bus(board).Shared().pointer[2], 0x40);
    EXPECT_EQ(Bus(board).Shared().current, 0) << "stopped";
}

TEST_F(I2cLibTest, TegraPacketsRespectTheLengthLimitAndTheReadStoresNoMoreThanAsked) {
    for (const char* processor : {"Tegra2", "Tegra3"}) {
        SCOPED_TRACE(processor);
        pal::board::SimBoard& board = Ready(processor);
        std::vector<uint8_t> big(4096);
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
        EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, big.data(), -1, 4096), 0);
        EXPECT_EQ(GetLastError(), 87u);
        EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, big.data(), -1, 4095), 1) << GetLastError();

        const uint8_t out[] = {1, 2, 3, 4, 5};
        ASSERT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, out, 0x10, 5), 1) << GetLastError();
        uint8_t in[8];
        std::fill(std::begin(in), std::end(in), 0xEE);
        ASSERT_EQ(I2CRead(SimI2cBus::kDeviceAddress, in, 0x10, 5), 1) << GetLastError();
        EXPECT_EQ(std::vector<uint8_t>(in, in + 5), std::vector<uint8_t>(out, out + 5));
        EXPECT_EQ(in[5], 0xEE) << "one word and one byte";
        EXPECT_EQ(in[7], 0xEE);

        // Longer than the RX FIFO, and without a register byte.
        std::vector<uint8_t> regs(Bus(board).Registers(SimI2cBus::kDeviceAddress),
                                  Bus(board).Registers(SimI2cBus::kDeviceAddress) + 256);
        std::vector<uint8_t> back(101, 0);
        ASSERT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, nullptr, 0, 0), 1);
        ASSERT_EQ(I2CRead(SimI2cBus::kDeviceAddress, back.data(), -1, 100), 1) << GetLastError();
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 100),
                  std::vector<uint8_t>(regs.begin(), regs.begin() + 100));
        EXPECT_EQ(back[100], 0);
        I2CUnlock();
    }
}

TEST_F(I2cLibTest, TegraMissingAcknowledgeFailsThePacket) {
    const struct {
        const char* processor;
        uint32_t error;  // Tegra 3 does not enable the no-acknowledge interrupt: the wait ends it
    } cases[] = {{"Tegra2", 1117}, {"Tegra3", 1460}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processor);
        pal::board::SimBoard& board = Ready(c.processor);
        const uint8_t byte = 9;
        Bus(board).NakNext(1);
        EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, &byte, 1, 1), 0);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, &byte, 1, 1), 1) << "the controller was reset";
        uint8_t in = 0;
        EXPECT_EQ(I2CRead(0x50, &in, -1, 1), 0) << "no device at 0x50";
        I2CUnlock();
    }
}

TEST_F(I2cLibTest, SpeedsChangeTheUnitAndAnUnknownSpeedKeepsThePreviousOne) {
    Ready("Tegra2");
    EXPECT_EQ(I2CSetSpeed(kI2cFastSpeed), 1);
    const uint32_t fast = GetClockRate(12);
    EXPECT_GE(fast, 3192000u);
    EXPECT_LE(fast, 3280000u);
    EXPECT_EQ(I2CSetSpeed(2), 0);
    EXPECT_EQ(GetClockRate(12), fast);
    EXPECT_EQ(I2CSetSpeed(kI2cStandardSpeed), 1);
    EXPECT_GE(GetClockRate(12), 792000u);
    EXPECT_LE(GetClockRate(12), 880000u);
    I2CUnlock();

    pal::board::SimBoard& board = Ready("PXA270");
    EXPECT_EQ(I2CSetSpeed(kI2cFastSpeed), 1);
    EXPECT_NE(board.ReadRegister(kPxaIcr) & 0x8000, 0u);
    EXPECT_EQ(I2CSetSpeed(7), 0);
    EXPECT_NE(board.ReadRegister(kPxaIcr) & 0x8000, 0u);
    // The unlock gives the bus back at the speed it had when the lock was taken.
    I2CUnlock();
    EXPECT_EQ(board.ReadRegister(kPxaIcr) & 0x8000, 0u);
    uint32_t major = 0, minor = 0, build = 9;
    GetI2CLibVersion(&major, &minor, &build);
    EXPECT_EQ(major * 100 + minor * 10 + build, 430u);
}

TEST_F(I2cLibTest, TheFirstProcessOnTheDeviceFreesTheBusAndALaterOneDoesNot) {
    for (const char* processor : {"PXA270", "Tegra3"}) {
        SCOPED_TRACE(processor);
        const uint32_t scl = std::string(processor) == "PXA270" ? 117 : 20;
        pal::board::SimBoard& board = Open(processor);
        board.Log().Clear();
        ASSERT_EQ(InitI2C(), 1);
        const size_t first = board.Log().Pins(scl).size();
        EXPECT_GE(first, 2u) << "a stop condition clocked out";

        // Another process of the device holds the lock open: this one is not the first.
        bsp::testing::ResetLibraries();
        pal::NamedMutexHandle other = pal::NamedMutexOpen(board.ObjectName(u"I2C"), nullptr);
        bsp::testing::ResetLibraries();
        SetGPIOAltFn(scl, -1, 0);  // idle lines as the first process found them
        SetGPIOAltFn(scl + 1, -1, 0);
        board.Log().Clear();
        ASSERT_EQ(InitI2C(), 1);
        EXPECT_TRUE(board.Log().Pins(scl).empty()) << "no stop condition";
        pal::NamedMutexClose(other);
    }
}

TEST_F(I2cLibTest, AStuckSdaIsClockedFreeAndOneStuckForEverEndsWithAnIoError) {
    const struct {
        const char* processor;
        uint32_t sda;
    } processors[] = {{"PXA270", 118}, {"Tegra2", 21}};
    for (const auto& p : processors) {
        SCOPED_TRACE(p.processor);
        pal::board::SimBoard& board = Open(p.processor);
        Bus(board).HoldSda(5);
        ASSERT_EQ(InitI2C(), 1) << GetLastError();
        EXPECT_EQ(Bus(board).Shared().pulsesCounted, 5u);
        EXPECT_EQ(board.Find<pal::board::SimGpio>()->Level(p.sda), 1);

        pal::board::SimBoard& stuck = Open(p.processor);
        SetGPIOAltFn(p.sda - 1, -1, 0);  // SCL released before SDA is held: no stray pulse
        Bus(stuck).HoldSda(SimI2cBus::kStuckForever);
        DebugCapture debug;
        EXPECT_EQ(InitI2C(), 0);
        EXPECT_EQ(GetLastError(), 1117u);
        // Three rounds of nine pulses, each round ended by a stop condition.
        EXPECT_EQ(Bus(stuck).Shared().pulsesCounted, 30u);
        EXPECT_NE(debug.text().find("SDA stays low"), std::string::npos);
        // The failed set-up gave the lock back (the lock is taken) and left no unit (1210).
        EXPECT_EQ(I2CLock(0), 0);
        EXPECT_EQ(GetLastError(), 1210u);
        I2CUnlock();
    }
}

TEST_F(I2cLibTest, TheBusLockSerialisesTheProcessesOfTheDeviceAndATimeOutAnswersZero) {
    pal::board::SimBoard& board = Open("PXA320");
    ASSERT_EQ(InitI2C(), 1);
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Another process of the device: it holds the bus until told to let go.
        ::close(release[1]);
        pal::NamedMutexHandle m = pal::NamedMutexOpen(board.ObjectName(u"I2C"), nullptr);
        if (m == nullptr || pal::NamedMutexLock(m, 1000) != pal::WaitStatus::Ok) ::_exit(1);
        char c = 1;
        if (::write(held[1], &c, 1) != 1) ::_exit(2);
        while (::read(release[0], &c, 1) > 0) {
        }
        pal::NamedMutexUnlock(m);
        ::_exit(0);
    }
    ::close(release[0]);
    ::close(held[1]);
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    EXPECT_EQ(I2CLock(30), 0);
    const uint32_t controlBefore = board.ReadRegister(kPxaIcr);
    I2CUnlock();  // as callers do after every lock: the holder's unit stays untouched
    EXPECT_EQ(board.ReadRegister(kPxaIcr), controlBefore);
    ::close(release[1]);
    EXPECT_EQ(I2CLock(2000), 1);
    const uint8_t byte = 5;
    EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, &byte, 1, 1), 1);
    int status = -1;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(held[0]);
}

// The bus is shared by every process of the device: a transfer by a caller that does not hold
// the bus lock must not reach the unit or the bus, whose holder may be in the middle of its own.
TEST_F(I2cLibTest, ATransferWithoutTheBusLockLeavesUnitAndBusAlone) {
    for (const char* processor : {"PXA270", "Tegra2"}) {
        SCOPED_TRACE(processor);
        pal::board::SimBoard& board = Ready(processor);
        I2CUnlock();
        const uint32_t transfers = Bus(board).Shared().transfers;
        const bool pxa = board.Find<pal::board::SimPxaI2c>() != nullptr;
        const uint32_t controlBefore = pxa ? board.ReadRegister(kPxaIcr) : 0;
        const uint8_t out[] = {0x77};
        uint8_t in[2] = {};
        EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, out, 4, 1), 0);
        EXPECT_EQ(GetLastError(), 170u);
        EXPECT_EQ(I2CRead(SimI2cBus::kDeviceAddress, in, 4, 2), 0);
        EXPECT_EQ(GetLastError(), 170u);
        EXPECT_EQ(Bus(board).Shared().transfers, transfers) << "no address phase on the bus";
        EXPECT_NE(Bus(board).Registers(SimI2cBus::kDeviceAddress)[4], 0x77);
        if (pxa) {
            EXPECT_EQ(board.ReadRegister(kPxaIcr), controlBefore) << "the unit was not reset";
        }

        ASSERT_EQ(I2CLock(1000), 1);
        EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, out, 4, 1), 1) << "with the lock it goes through";
        I2CUnlock();
        DeInitI2C();
    }
}

// Whether another process of the device gets the bus lock within the time.
bool OtherProcessTakesTheLock(pal::board::SimBoard& board, uint32_t ms) {
    const pid_t other = ::fork();
    if (other == 0) {
        pal::NamedMutexHandle m = pal::NamedMutexOpen(board.ObjectName(u"I2C"), nullptr);
        ::_exit(m != nullptr && pal::NamedMutexLock(m, ms) == pal::WaitStatus::Ok ? 0 : 1);
    }
    int status = -1;
    ::waitpid(other, &status, 0);
    return other > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A lock taken again inside a lock period: the transfers go on, and as many unlocks as locks
// give the bus back to the other processes.
TEST_F(I2cLibTest, ALockTakenTwiceIsGivenBackByTwoUnlocks) {
    for (const char* processor : {"PXA270", "Tegra2"}) {
        SCOPED_TRACE(processor);
        pal::board::SimBoard& board = Ready(processor);
        EXPECT_EQ(I2CLock(1000), 1) << GetLastError();
        const uint8_t out[] = {0x42};
        EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, out, 4, 1), 1) << GetLastError();
        I2CUnlock();
        I2CUnlock();
        EXPECT_TRUE(OtherProcessTakesTheLock(board, 200));
        DeInitI2C();
    }
}

TEST_F(I2cLibTest, ASetUpWhoseLockFailsAfterTakingTheMutexGivesTheBusBack) {
    pal::board::SimBoard& board = Open("PXA270");
    // The image hands out no interrupt id.
    board.Oem().SetHandler(pal::board::kIoctlRequestSysIntr,
                           [](const void*, uint32_t, void*, uint32_t, uint32_t*) { return false; });
    EXPECT_EQ(InitI2C(), 0);
    EXPECT_EQ(GetLastError(), 1450u);
    EXPECT_TRUE(OtherProcessTakesTheLock(board, 200));
}

TEST_F(I2cLibTest, AnUnknownTegraBaseIsAProgrammingErrorThatFailsTheCall) {
    Open("Tegra2");
    DebugCapture debug;
    EXPECT_EQ(InitI2CUnit(0x7000C700), 0) << "unit 4 exists on Tegra 3 only";
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_NE(debug.text().find("Unknown: DEBUGCHK failed in file"), std::string::npos);
    EXPECT_EQ(InitI2CUnit(0), 0);
    EXPECT_EQ(GetLastError(), 87u);

    Open("PXA320");
    EXPECT_EQ(InitI2CUnit(0x40F00180), 0) << "the power unit is the PXA270's";
    EXPECT_NE(debug.text().find("ERROR: I2C Unknown I2C Unit"), std::string::npos);
}

// A set-up that failed leaves no unit behind: the lock and the transfers after it touch neither
// the registers at the base it was given nor the reset bits of the unit set up before it.
TEST_F(I2cLibTest, ASetUpThatFailedLeavesNoUnitToDrive) {
    const struct {
        const char* processor;
        uint32_t good;
        uint32_t bad;  // no unit of this processor
    } cases[] = {{"Tegra2", 0x7000C000, 0x7000C700}, {"PXA320", 0x40301680, 0x40F00180}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processor);
        pal::board::SimBoard& board = Open(c.processor);
        ASSERT_EQ(InitI2CUnit(c.good), 1) << GetLastError();
        EXPECT_EQ(InitI2CUnit(c.bad), 0);
        board.Log().Clear();
        EXPECT_EQ(I2CLock(1000), 0);
        const uint8_t byte = 1;
        EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, &byte, 0, 1), 0);
        uint8_t in = 0;
        EXPECT_EQ(I2CRead(SimI2cBus::kDeviceAddress, &in, 0, 1), 0);
        I2CUnlock();
        EXPECT_TRUE(board.Log().Writes(c.bad, c.bad + 0x100).empty()) << "nothing written to the wrong base";
        EXPECT_TRUE(board.Log().Writes(0x60006300, 0x60006318).empty()) << "no unit reset";
        EXPECT_TRUE(OtherProcessTakesTheLock(board, 200)) << "the bus lock was given back";
        ASSERT_EQ(InitI2CUnit(c.good), 1) << "a later set-up of a unit works";
        EXPECT_EQ(I2CLock(1000), 1);
        EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, &byte, 0, 1), 1) << GetLastError();
        I2CUnlock();
    }
}

// An address wider than its byte names no device: it is refused, never cut to the 7 bits of
// another one.
TEST_F(I2cLibTest, TegraRefusesAddressesWiderThanAByte) {
    for (const char* processor : {"Tegra2", "Tegra3"}) {
        SCOPED_TRACE(processor);
        pal::board::SimBoard& board = Ready(processor);
        const uint32_t wide = 0x100 | SimI2cBus::kDeviceAddress;
        const uint8_t byte = 0x5A;
        const uint32_t transfers = Bus(board).Shared().transfers;
        EXPECT_EQ(I2CWrite(wide, &byte, 0x30, 1), 0);
        EXPECT_EQ(GetLastError(), 87u);
        uint8_t in = 0;
        EXPECT_EQ(I2CRead(wide, &in, 0x30, 1), 0);
        EXPECT_EQ(GetLastError(), 87u);
        EXPECT_EQ(Bus(board).Registers(SimI2cBus::kDeviceAddress)[0x30], 0) << "the device at 0x14 untouched";
        EXPECT_EQ(Bus(board).Shared().transfers, transfers) << "no address phase";
        I2CUnlock();
    }
}

// The recovery of a Tegra controller clocks the pins of its own bus, whichever unit it is.
TEST_F(I2cLibTest, TegraRecoveryFreesTheBusOfItsOwnUnit) {
    pal::board::SimBoard& board = Open("Tegra2");
    ASSERT_EQ(InitI2CUnit(0x7000C500), 1) << GetLastError();  // unit 3: SCL 218, SDA 219
    auto* unit3 = dynamic_cast<pal::board::SimTegraI2c*>(board.DeviceAt(0x7000C500));
    ASSERT_NE(unit3, nullptr);
    ASSERT_EQ(I2CLock(1000), 1);
    unit3->Bus().HoldSda(5);
    board.Log().Clear();
    I2CResetController(1);
    EXPECT_EQ(unit3->Bus().Shared().pulsesCounted, 5u);
    EXPECT_EQ(GetGPIOLevel(219), 1) << "SDA of unit 3 released";
    EXPECT_TRUE(board.Log().Pins(20).empty()) << "unit 1's SCL left alone";
    const uint8_t byte = 3;
    EXPECT_EQ(I2CWrite(SimI2cBus::kDeviceAddress, &byte, 0, 1), 1) << GetLastError();
    EXPECT_EQ(unit3->Bus().Registers(SimI2cBus::kDeviceAddress)[0], 3);
    I2CUnlock();
}

}  // namespace
}  // namespace bsp::test
