#include "PowerI2c.h"

#include <chrono>

namespace tweak {

SimulatedPowerI2c::SimulatedPowerI2c() {
    // The module's regulator: identification 0x19, code 0 until written.
    SetPresent(kRegulatorAddress, true);
    SetRegister(kRegulatorAddress, 0, 0x19);
}

bool SimulatedPowerI2c::Lock(uint32_t timeoutMs) { return bus_.try_lock_for(std::chrono::milliseconds(timeoutMs)); }

void SimulatedPowerI2c::Unlock() { bus_.unlock(); }

bool SimulatedPowerI2c::Read(uint8_t device, uint8_t reg, uint8_t* value) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(device);
    if (it == devices_.end() || value == nullptr) return false;
    *value = it->second[reg];
    return true;
}

bool SimulatedPowerI2c::Write(uint8_t device, uint8_t reg, uint8_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    writes_.push_back({device, reg, value});
    auto it = devices_.find(device);
    if (it == devices_.end()) return false;
    it->second[reg] = value;
    return true;
}

void SimulatedPowerI2c::SetPresent(uint8_t device, bool present) {
    std::lock_guard<std::mutex> guard(lock_);
    if (present) devices_.try_emplace(device, std::array<uint8_t, 256>{});
    else devices_.erase(device);
}

void SimulatedPowerI2c::SetRegister(uint8_t device, uint8_t reg, uint8_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(device);
    if (it != devices_.end()) it->second[reg] = value;
}

uint8_t SimulatedPowerI2c::Register(uint8_t device, uint8_t reg) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(device);
    return it == devices_.end() ? 0 : it->second[reg];
}

std::vector<SimulatedPowerI2c::Transfer> SimulatedPowerI2c::Writes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return writes_;
}

void SimulatedPowerI2c::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    writes_.clear();
}

namespace {
PowerI2c* g_bus = nullptr;
}

SimulatedPowerI2c& TheSimulatedPowerI2c() {
    static SimulatedPowerI2c bus;
    return bus;
}

PowerI2c& ThePowerI2c() { return g_bus != nullptr ? *g_bus : TheSimulatedPowerI2c(); }

void SetPowerI2c(PowerI2c* bus) { g_bus = bus; }

}  // namespace tweak
