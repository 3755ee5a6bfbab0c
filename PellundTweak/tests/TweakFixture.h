// A simulated board of its own for each test of the tweak utility, the program started on it
// (processor id, compact flag), the power I2C stand-in and the core voltage as at program
// start, and the fake clock, so that the dialogs' waits take no real time.
#pragma once

#include "ClockDialogs.h"
#include "DialogHost.h"
#include "PalTime.h"
#include "PowerI2c.h"
#include "SimBoardFixture.h"
#include "Tweak.h"

#include <string>
#include <vector>

namespace tweak::test {

class TweakTest : public bsp::test::SimBoardTest {
protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        pal::fakeclock::Enable(1000000000ull);
        ResetBus();
    }
    void TearDown() override {
        ResetBus();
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

    static void ResetBus() {
        SimulatedPowerI2c& bus = TheSimulatedPowerI2c();
        bus.Clear();
        bus.SetPresent(kSupplyAddress, false);
        bus.SetPresent(kRegulatorAddress, true);
        for (int r = 0; r < 256; ++r) bus.SetRegister(kRegulatorAddress, static_cast<uint8_t>(r), 0);
        bus.SetRegister(kRegulatorAddress, 0, 0x19);
        SetPowerI2c(nullptr);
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
