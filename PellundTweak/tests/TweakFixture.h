// A simulated board of its own for each test of the tweak utility, the program started on it
// (processor id, compact flag) with the core voltage as at program start, the bus behind its
// power I2C unit, and the fake clock, so that the dialogs' waits take no real time.
#pragma once

#include "ClockDialogs.h"
#include "DialogHost.h"
#include "FreqLib.h"
#include "PalRegistry.h"
#include "PalTime.h"
#include "PowerI2c.h"
#include "SimBoardFixture.h"
#include "SimI2c.h"
#include "Tweak.h"

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

namespace tweak::test {

// While it lives, no file of this process grows past `bytes` (writes beyond fail with EFBIG
// instead of raising SIGXFSZ): a full disk for the writers of the tweak utility's files.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ok_ = ::getrlimit(RLIMIT_FSIZE, &before_) == 0;
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit small {bytes, before_.rlim_max};
        ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Set() const { return ok_; }

private:
    struct rlimit before_ {};
    sighandler_t previous_ = SIG_DFL;
    bool ok_ = false;
};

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

    // The display driver's keys as the operating-system image has them on a PXA board.
    static bool AddPxaDisplayKeys(pal::board::SimBoard& board) {
        pal::Registry registry;
        if (registry.Open(board.StateDirectory()) != ERR_OK) return false;
        pal::RegKeyHandle key = nullptr;
        registry.CreateKey(pal::kRegRoot, "System\\GDI\\DisplayCandidates", &key);
        registry.SetString(key, "Candidate10", "Drivers\\Display\\PXA27x\\Config");
        registry.CloseKey(key);
        registry.CreateKey(pal::kRegRoot, "Drivers\\Display\\PXA27x\\Config", &key);
        registry.CloseKey(key);
        registry.Close();
        return true;
    }

    // A running 640 x 480 active colour panel at 26 MHz (LCD clock 104 MHz, divisor 3) on the
    // PXA controller, as the display tests start from.
    static void PokeVgaController(pal::board::SimBoard& board) {
        constexpr uint32_t lcd = 0x44000000;
        board.Poke(kRegCcsr, 16 | (4 << 7));
        SetClockConfig(board, 0x1 | 0x8);
        board.Poke(lcd + 0x00, 0x81);
        board.Poke(lcd + 0x04, (47u << 24) | (15u << 16) | (63u << 10) | 639u);
        board.Poke(lcd + 0x08, (33u << 24) | (10u << 16) | (1u << 10) | 479u);
        board.Poke(lcd + 0x0C, 0x04000000 | (0xFFu << 8) | 3);
        board.Poke(lcd + 0x10, 0x80000000);
    }
};

}  // namespace tweak::test
