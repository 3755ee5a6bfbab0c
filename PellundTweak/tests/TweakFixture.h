// A simulated board of its own for each test of the tweak utility, the program started on it
// (processor id, compact flag) with the core voltage as at program start, the bus behind its
// power I2C unit, and the fake clock, so that the dialogs' waits take no real time.
#pragma once

#include "ClockDialogs.h"
#include "DialogHost.h"
#include "PalTime.h"
#include "PowerI2c.h"
#include "SimBoardFixture.h"
#include "SimI2c.h"
#include "Tweak.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tweak::test {

class TweakTest : public bsp::test::SimBoardTest {
protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        pal::fakeclock::Enable(1000000000ull);
    }
    void TearDown() override {
        pal::fakeclock::Disable();
        SimBoardTest::TearDown();
    }

    // The board, and the program started on it.
    pal::board::SimBoard& Start(const std::string& processor, const std::string& more = "") {
        pal::board::SimBoard& board = Open(processor, more);
        StartProgram();
        TheCoreVoltage() = {};
        return board;
    }

    // The bus of the PXA270's power I2C unit, shared by every program of the device.
    static pal::board::SimI2cBus& PowerBus(pal::board::SimBoard& board) {
        auto* unit = dynamic_cast<pal::board::SimPxaI2c*>(board.DeviceAt(kPowerI2cUnit));
        if (unit == nullptr) throw std::runtime_error("the board has no power I2C unit");
        return unit->Bus();
    }
    static uint8_t* Regulator(pal::board::SimBoard& board) { return PowerBus(board).Registers(kRegulatorAddress); }

    // The bytes the power I2C unit sent, in order: address bytes (device << 1 | read),
    // register numbers and data.
    static std::vector<uint8_t> PowerBusBytes(pal::board::SimBoard& board) {
        std::vector<uint8_t> bytes;
        for (const uint64_t v : Written(board, kPowerI2cUnit + 0x08, kPowerI2cUnit + 0x0C)) {
            bytes.push_back(static_cast<uint8_t>(v));
        }
        return bytes;
    }

    // The register writes in [from, to) and the clock-configuration and power-mode writes, in
    // the order the program made them: "W <address> <value>" and "K <service>".
    static std::string Hex(uint64_t v) {
        char t[20];
        std::snprintf(t, sizeof t, "%08llx", static_cast<unsigned long long>(v));
        return t;
    }

    static std::vector<std::string> Trace(pal::board::SimBoard& board, uint64_t from, uint64_t to) {
        std::vector<std::string> out;
        char line[64];
        for (const pal::board::LogEntry& e : board.Log().Entries()) {
            if (e.kind == pal::board::LogKind::Write && e.address >= from && e.address < to) {
                std::snprintf(line, sizeof line, "W 0x%08llx 0x%08llx", static_cast<unsigned long long>(e.address),
                              static_cast<unsigned long long>(e.value));
                out.emplace_back(line);
            } else if (e.kind == pal::board::LogKind::Kernel && e.text.rfind("Write", 0) == 0) {
                out.push_back("K " + e.text);
            }
        }
        return out;
    }

    // The clock configuration as the program would find it (set in kernel mode).
    static void SetClockConfig(pal::board::SimBoard& board, uint32_t value) {
        pal::board::SimCpu::KernelScope scope;
        board.Cpu().Write(pal::board::CoprocRegister::ClockConfig, value);
    }
};

}  // namespace tweak::test
