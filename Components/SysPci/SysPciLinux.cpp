// The operating-system half of SysPci: the system driver's PCI controls on the component's own
// "LZS0:" handle.
#include "SysPciPrivate.h"

#include "PalDeviceManager.h"
#include "PalStreamDriver.h"
#include "SysDrvZQCEIoctl.h"

#include <atomic>

// Owns the component's one driver handle and turns each PCI request into a device control on it.
// SysPciOpenDevice_ has to succeed before SysPciControl_ can reach the driver, and
// SysPciCloseDevice_ takes the handle away again. Entries cross this boundary as untyped pointers,
// so these checks stop the build if the size or the slot position differs from the driver's
// structure.
static_assert(sizeof(SysPciConfigHeader) == sizeof(LZS_PciScanEntry));
static_assert(offsetof(SysPciConfigHeader, Slot) == offsetof(LZS_PciScanEntry, SlotNumber));

namespace syspci {
namespace {

std::atomic<RTS_HANDLE> s_device{RTS_INVALID_HANDLE};

}  // namespace

RTS_RESULT SysPciOpenDevice_() {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (pal::TheDeviceManager().OpenDevice(SYSDRVZQCE_DEVICE_NAME, PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE, 0,
                                           &h) != ERR_OK) {
        return ERR_FAILED;
    }
    // Stored only after a successful open, so a failed one leaves s_device as it was.
    s_device.store(h);
    return ERR_OK;
}

RTS_RESULT SysPciCloseDevice_() {
    // Swapping in the invalid value first lets one caller alone obtain the handle; a second close
    // finds RTS_INVALID_HANDLE and gets ERR_PARAMETER.
    RTS_HANDLE h = s_device.exchange(RTS_INVALID_HANDLE);
    if (h == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    pal::TheDeviceManager().CloseDevice(h);
    return ERR_OK;
}

RTS_RESULT SysPciControl_(RTS_UI32 ulCode, void* pEntry, void* pConfig, RTS_UI16 usBus, RTS_UI16 usDevice,
                          RTS_UI16 usFunction, RTS_UI16 usOffset, RTS_UI16 usLength) {
    LZS_PciRequest request{};
    request.EntryBuffer = pEntry;
    request.ConfigBuffer = pConfig;
    request.Bus = usBus;
    request.Device = usDevice;
    request.Function = usFunction;
    request.Offset = usOffset;
    request.Length = usLength;
    // Preset to a failure, so a control that fails without writing a status is still reported as
    // failed. When the control succeeds, the status is not looked at.
    uint32_t status = LZS_STATUS_FAILED;
    if (pal::TheDeviceManager().IoControl(s_device.load(), ulCode, &request, sizeof(request), &status, sizeof(status),
                                          nullptr)) {
        return ERR_OK;
    }
    return status;
}

}  // namespace syspci
