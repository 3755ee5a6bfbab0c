// The operating-system half of SysPort: its own handle of the system driver's device.
#include "SysPortPrivate.h"

#include "PalDeviceManager.h"
#include "PalStreamDriver.h"

#include <atomic>

namespace sysport {
namespace {

std::atomic<RTS_HANDLE> s_device{RTS_INVALID_HANDLE};

}  // namespace

RTS_RESULT SysPortOpenDevice_() {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (pal::TheDeviceManager().OpenDevice("LZS0:", PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE, 0, &h) != ERR_OK) {
        return ERR_FAILED;
    }
    s_device.store(h);
    return ERR_OK;
}

RTS_RESULT SysPortCloseDevice_() {
    RTS_HANDLE h = s_device.exchange(RTS_INVALID_HANDLE);
    if (h == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    pal::TheDeviceManager().CloseDevice(h);
    return ERR_OK;
}

}  // namespace sysport
