// I2C models of the simulated board: the buses with their devices, and the controllers of the
// processors that drive them.
//
//  SimI2cBus   one bus behind one controller, its state shared by every process of the device
//              ("i2c-<base>.state"). It carries three register-file devices: the real-time
//              clock at 0x6A (BCD registers, bit 0 of register 0 the hold bit), the regulator
//              at 0x48 (its register 0 reads the id 0x19) and a plain device at 0x14. A write
//              sets the register pointer with its first byte and then fills registers from it;
//              a read gives registers from the pointer on. Tests inject failures: the next n
//              address phases not acknowledged, and SDA held low (by the outside, through the
//              GPIO model) until SCL has pulsed a number of times, or for ever.
//  SimPxaI2c   the PXA I2C unit (standard 0x40301680, PXA270 power unit 0x40F00180; IRQ 18):
//              a write of the control register with TB moves one byte (address phase with
//              START, data out, or data in when the address asked to read), sets ITE or IRF
//              (with BED for a missing acknowledge) and raises the interrupt; STOP or MA ends
//              the transfer after it; UR resets the unit. Status bits are cleared by writing 1.
//  SimTegraI2c the Tegra I2C controller (units 1-5) in packet mode: the three header words and
//              the payload written to the TX FIFO run the packet when it is complete; a read
//              fills the 8-word RX FIFO (refilled as the program empties it); the interrupt
//              status gets bit 7 and 6 when the packet is done, bit 3 for a missing
//              acknowledge, bit 0 while received data waits for room; the unit's IRQ is
//              raised when a bit set is enabled in the interrupt mask. FIFO flush bits clear
//              at once.
#pragma once

#include "SimDevice.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace pal::board {

class SimBoard;
class SimGpio;

class SimI2cBus {
public:
    static constexpr uint8_t kRtcAddress = 0x6A;
    static constexpr uint8_t kRegulatorAddress = 0x48;
    static constexpr uint8_t kDeviceAddress = 0x14;
    static constexpr uint8_t kRegulatorId = 0x19;
    static constexpr uint32_t kStuckForever = 0xFFFFFFFFu;

    // What every process of the device sees of the bus.
    struct State {
        uint8_t rtc[256];
        uint8_t regulator[256];
        uint8_t device[256];
        uint32_t nakNext;         // address phases still to refuse
        uint32_t stuckPulses;     // SCL pulses until SDA is released; kStuckForever; 0 free
        uint32_t pulsesCounted;   // SCL pulses seen while SDA was held
        uint32_t holdSets;        // writes that set the clock's hold bit
        uint32_t transfers;       // address phases acknowledged
        uint8_t pointer[3];       // register pointer of each device
        uint8_t current;          // device of the open transfer (index + 1), 0 none
        uint8_t reading;
        uint8_t firstByte;        // the next byte written sets the pointer
    };

    // The bus of the controller at `base`, its SCL and SDA on these GPIOs.
    SimI2cBus(SimBoard& board, uint32_t base, uint32_t sclGpio, uint32_t sdaGpio);
    State& Shared() { return *state_; }
    // The power-on contents (the regulator answers its id).
    void PowerOn();

    // Bus transactions of a controller. Start: true when a device acknowledges its address.
    bool Start(uint8_t address7, bool read);
    bool WriteByte(uint8_t value);
    uint8_t ReadByte();
    void Stop();

    // --- Test side
    void NakNext(uint32_t count) { state_->nakNext = count; }
    // Holds SDA low until SCL has pulsed `pulses` times (kStuckForever: never released).
    void HoldSda(uint32_t pulses);
    uint8_t* Registers(uint8_t address7);

private:
    void PinChanged(uint32_t gpio, int level);

    SimGpio* gpio_ = nullptr;
    State fallback_{};
    State* state_ = nullptr;
    uint32_t scl_;
    uint32_t sda_;
};

class SimPxaI2c final : public SimDevice {
public:
    static constexpr uint32_t kStandardBase = 0x40301680;
    static constexpr uint32_t kPowerBase = 0x40F00180;
    static constexpr uint32_t kSize = 0x24;
    static constexpr uint32_t kIrq = 18;

    SimPxaI2c(uint32_t sclGpio, uint32_t sdaGpio) : scl_(sclGpio), sda_(sdaGpio) {}
    const char* Name() const override { return "PXA I2C unit"; }
    void Attached() override;
    void Reset() override;
    void Write(uint32_t offset, unsigned width, uint32_t value) override;
    SimI2cBus& Bus() { return *bus_; }

private:
    void Transfer(uint32_t control);

    uint32_t scl_;
    uint32_t sda_;
    std::unique_ptr<SimI2cBus> bus_;
    bool open_ = false;
    bool reading_ = false;
};

class SimTegraI2c final : public SimDevice {
public:
    static constexpr uint32_t kSize = 0x100;
    static constexpr size_t kFifoWords = 8;

    SimTegraI2c(uint32_t irq, uint32_t sclGpio, uint32_t sdaGpio) : irq_(irq), scl_(sclGpio), sda_(sdaGpio) {}
    const char* Name() const override { return "Tegra I2C controller"; }
    void Attached() override;
    void Reset() override;
    uint32_t Read(uint32_t offset, unsigned width) override;
    void Write(uint32_t offset, unsigned width, uint32_t value) override;
    SimI2cBus& Bus() { return *bus_; }

private:
    void RunPacket();
    void Refill();
    void Signal(uint32_t statusBits);

    uint32_t irq_;
    uint32_t scl_;
    uint32_t sda_;
    std::unique_ptr<SimI2cBus> bus_;
    std::vector<uint32_t> packet_;
    std::deque<uint32_t> rx_;
    std::deque<uint32_t> pendingRx_;
};

// Attaches the I2C controllers of the board's processor (after its GPIO model).
void AttachI2cDevices(SimBoard& board);

}  // namespace pal::board
