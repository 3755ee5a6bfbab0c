// Inside the system driver: its settings (read once in LZS_Init) and the three areas that
// the I/O controls dispatch to. Each area answers the status word of its control.
#pragma once

#include "PalThread.h"
#include "SysDrvZQCEIoctl.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace sysdrv {

struct Settings {
    bool disablePciScan = false;
    bool hardwareMemory = false;      // "MemorySource" "hardware"
    std::string memoryFile;           // the memory file of "MemorySource" "file"
    std::string physicalMemoryDevice = "/dev/mem";
    std::string sysfsRoot = "/sys";
    std::string uioDirectory = "/dev";  // empty: no UIO devices
};

// The driver's locks, taken with the runtime's suspend, end and raise signals held back (the
// driver links nothing of the runtime, so its locks cannot be counted): an IEC task held or ended
// inside one would leave it taken for every later caller. Only short work runs under them.
class QuietGuard {
public:
    explicit QuietGuard(std::mutex& lock) : guard_(lock) {}
    QuietGuard(const QuietGuard&) = delete;
    QuietGuard& operator=(const QuietGuard&) = delete;

private:
    pal::QuietSignals quiet_;  // before the lock is taken, restored after it is left
    std::lock_guard<std::mutex> guard_;
};

// Written by LZS_Init before any open, read-only afterwards.
const Settings& TheSettings();

// Writes a text to the driver's debug output (the host's, else standard error).
void DebugOut(const char* text);

// Physical windows.
uint32_t MapPhysical(const LZS_MapRequest& request);
uint32_t UnmapPhysical(const LZS_MapRequest& request);

// Interrupts. Wait answers the wait's result (0 when signalled) in *waitResult and
// returns LZS_STATUS_OK, or a status when it could not start waiting.
uint32_t ConnectInterrupt(const LZS_InterruptRequest& request);
uint32_t DisconnectInterrupt(const LZS_InterruptRequest& request);
uint32_t InterruptDone(const LZS_InterruptRequest& request);
uint32_t WaitInterrupt(const LZS_InterruptRequest& request, uint32_t* waitResult);

// PCI: the scan table and configuration access through sysfs.
void BuildPciTable(bool scan);
uint32_t GetPciEntry(const LZS_PciRequest& request);
uint32_t ReadPciConfig(const LZS_PciRequest& request);
uint32_t WritePciConfig(const LZS_PciRequest& request);

}  // namespace sysdrv
