// The system driver: registered from the program directory at every start, activated through
// the device manager, and its device opened for the components that reach the hardware.
#include "Shell.h"

#include "PalDebugOut.h"
#include "PalStreamDriver.h"
#include "../SysDrvZQCE/ZQDriverHostPal.h"

namespace velmora::shell {
namespace {

// Values of a driver registration, written to and removed from the keys in this order.
constexpr const char* kValueDll = "Dll";
constexpr const char* kValuePrefix = "Prefix";
constexpr const char* kValueOrder = "Order";
constexpr const char* kValueIndex = "Index";
constexpr const char* kRegistrationValues[] = {kValueDll, kValuePrefix, kValueOrder, kValueIndex};

// An instance left active (by an earlier run in this process, or by the boot-time key) goes
// first, so the activation below starts from a clean device name.
void DeactivateOldInstance(pal::DeviceManager& devices) {
    RTS_HANDLE old = RTS_INVALID_HANDLE;
    if (devices.FindDevice(kDriverDevice, &old) == ERR_OK && old != RTS_INVALID_HANDLE) {
        devices.DeactivateDevice(old);
    }
}

// The device manager must not load the driver at boot: that key goes.
void RemoveBootRegistration(pal::Registry& registry) {
    pal::RegKeyHandle key = nullptr;
    if (registry.OpenKey(pal::kRegRoot, kBuiltInDriverKey, &key) != ERR_OK) return;
    for (const char* value : kRegistrationValues) registry.DeleteValue(key, value);
    registry.CloseKey(key);
    registry.DeleteKey(pal::kRegRoot, kBuiltInDriverKey);
}

bool WriteRegistration(pal::Registry& registry, const std::string& programDir) {
    pal::RegKeyHandle key = nullptr;
    if (registry.CreateKey(pal::kRegRoot, kDriverKey, &key) != ERR_OK) return false;
    // The driver file next to the program. A path is never cut: a shortened one would name
    // another file.
    const std::string dll = programDir.empty() ? std::string(kDriverFileName) : programDir + "/" + kDriverFileName;
    bool written = registry.SetString(key, kValueDll, dll, pal::kRegSz) == ERR_OK &&
                   registry.SetString(key, kValuePrefix, kDriverPrefix, pal::kRegSz) == ERR_OK &&
                   registry.SetDword(key, kValueOrder, kDriverOrder) == ERR_OK &&
                   registry.SetDword(key, kValueIndex, kDriverIndex) == ERR_OK;
    registry.CloseKey(key);
    // Persisted now: the device manager and later starts read the same registration.
    registry.Flush();
    return written;
}

}  // namespace

DriverHandles LoadSystemDriver(pal::Registry& registry, pal::DeviceManager& devices, const std::string& programDir) {
    DriverHandles handles;
    DeactivateOldInstance(devices);
    RemoveBootRegistration(registry);
    if (WriteRegistration(registry, programDir)) {
        // The driver reads its settings from its key and writes its debug lines through the host;
        // it copies the record, the registry outlives the device.
        ZQDriverHost host = zqdriver::MakePalDriverHost(registry);
        RTS_HANDLE activation = RTS_INVALID_HANDLE;
        if (devices.ActivateDevice(kDriverKey, &host, &activation) == ERR_OK) handles.activation = activation;
    }
    RTS_HANDLE device = RTS_INVALID_HANDLE;
    if (devices.OpenDevice(kDriverDevice, PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE, 0, &device) == ERR_OK) {
        handles.device = device;
    } else {
        pal::DebugOutWrite("Could not load SysDrvZQCE! No Hardware access\n");
    }
    return handles;
}

void ReleaseSystemDriver(pal::DeviceManager& devices, DriverHandles& handles) {
    if (handles.device != RTS_INVALID_HANDLE) {
        devices.CloseDevice(handles.device);
        handles.device = RTS_INVALID_HANDLE;
    }
    if (handles.activation != RTS_INVALID_HANDLE) {
        devices.DeactivateDevice(handles.activation);
        handles.activation = RTS_INVALID_HANDLE;
    }
}

}  // namespace velmora::shell
