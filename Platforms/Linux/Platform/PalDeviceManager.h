// The device manager, emulated: activates stream drivers (PalStreamDriver.h) from their
// registry keys and makes them reachable by device name ("LZS0:", "PKT0:").
//
// A driver key holds:
//   "Dll"    REG_SZ    the driver's shared object; an absolute path, or a file name that is
//                      taken from the program directory (never searched for elsewhere)
//   "Prefix" REG_SZ    three letters or digits; the entries are "<Prefix>_Init" etc.
//   "Index"  REG_DWORD 0-9; the device is "<Prefix><Index>:". Without it the first free
//                      index of 1-9, then 0, is taken
//   "Order"  REG_DWORD load order at boot; recorded only (nothing is loaded at boot here)
#pragma once

#include "CmpStd.h"
#include "PalRegistry.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pal {

// One line of the activation log.
struct DeviceLogEntry {
    std::string action;  // "activate", "deactivate"
    std::string device;  // device name when known, else empty
    std::string keyPath;
    RTS_RESULT result = ERR_OK;
    std::string detail;  // why it failed, or the library loaded
};

struct DeviceInfo {
    std::string name;
    std::string keyPath;
    std::string dllPath;
    RTS_UI32 order = 0;
    RTS_UI32 index = 0;
    uintptr_t context = 0;
    size_t openCount = 0;
};

class DeviceManager {
public:
    explicit DeviceManager(Registry& registry = TheRegistry());
    // Deactivates every device still active.
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Loads the driver named by the key, resolves its entries and calls Init with the key
    // path. *phDevice receives the activation handle (RTS_INVALID_HANDLE on failure).
    // ERR_NO_OBJECT: no such key or no such Dll file; ERR_PARAMETER: a value is missing or
    // malformed; ERR_DUPLICATE: the device name is taken; ERR_NOT_IMPLEMENTED: a required
    // entry is missing; ERR_FAILED: the library does not load or Init answers 0.
    RTS_RESULT ActivateDevice(std::string_view keyPath, const void* busContext, RTS_HANDLE* phDevice);
    // Closes the device's open handles (driver Close for each), calls Deinit and unloads the
    // library once no call into it is running any more.
    RTS_RESULT DeactivateDevice(RTS_HANDLE hDevice);
    // The activation handle of the active device with this name (case-insensitive).
    RTS_RESULT FindDevice(std::string_view name, RTS_HANDLE* phDevice);
    RTS_RESULT GetDeviceInfo(RTS_HANDLE hDevice, DeviceInfo* pInfo);

    // Opens a device by name; the driver's Open receives access and share as given.
    // ERR_NO_OBJECT: no such device; ERR_FAILED: the driver's Open answers 0.
    RTS_RESULT OpenDevice(std::string_view name, RTS_UI32 access, RTS_UI32 share, RTS_HANDLE* phOpen);
    // Calls the driver's Close; the handle is gone afterwards whatever Close answers.
    RTS_RESULT CloseDevice(RTS_HANDLE hOpen);
    // The driver's IOControl; false for an unknown handle.
    bool IoControl(RTS_HANDLE hOpen, RTS_UI32 code, const void* pIn, RTS_UI32 inSize, void* pOut, RTS_UI32 outSize,
                   RTS_UI32* pBytesReturned);
    // The optional entries; 0xFFFFFFFF for an unknown handle or a driver without the entry.
    RTS_UI32 Read(RTS_HANDLE hOpen, void* pBuffer, RTS_UI32 count);
    RTS_UI32 Write(RTS_HANDLE hOpen, const void* pBuffer, RTS_UI32 count);
    RTS_UI32 Seek(RTS_HANDLE hOpen, RTS_I32 amount, RTS_UI32 origin);

    std::vector<DeviceLogEntry> ActivationLog() const;
    void ClearActivationLog();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The process's device manager, on TheRegistry().
DeviceManager& TheDeviceManager();

}  // namespace pal
