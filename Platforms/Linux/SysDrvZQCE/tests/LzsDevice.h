// The system driver as the runtime reaches it: registered under its key in a private
// registry, activated through the device manager with a host, opened as "LZS0:". Every test
// gets its own directory for the memory file, a fake sysfs tree and UIO devices.
#pragma once

#include "PalDeviceManager.h"
#include "PalRegistry.h"
#include "PalStreamDriver.h"
#include "SysDrvZQCEIoctl.h"
#include "TestDir.h"
#include "ZQDriverHostPal.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace sysdrv::test {

inline const std::string kDriverPath = std::string(VELMORA_BIN_DIR) + "/" SYSDRVZQCE_DLL_NAME;
inline constexpr uint32_t kUntouched = 0xDEADBEEFu;

inline void MakeDirs(const std::string& path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) ::mkdir(path.substr(0, at).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class LzsDevice {
public:
    LzsDevice() {
        pal::RegKeyHandle k = nullptr;
        reg.CreateKey(pal::kRegRoot, SYSDRVZQCE_REGISTRY_KEY, &k);
        reg.SetString(k, "Dll", kDriverPath);
        reg.SetString(k, "Prefix", SYSDRVZQCE_PREFIX);
        reg.SetDword(k, "Order", 4);
        reg.SetDword(k, "Index", 0);
        reg.SetString(k, LZS_VALUE_MEMORY_FILE, memoryFile());
        reg.SetString(k, LZS_VALUE_SYSFS_ROOT, sysfsRoot());
        reg.SetString(k, LZS_VALUE_UIO_DIRECTORY, dir.path());
        reg.CloseKey(k);
    }
    ~LzsDevice() {
        for (RTS_HANDLE h : opens) dm.CloseDevice(h);
        if (hDevice != RTS_INVALID_HANDLE) dm.DeactivateDevice(hDevice);
        if (lib != nullptr) dlclose(lib);
    }
    LzsDevice(const LzsDevice&) = delete;
    LzsDevice& operator=(const LzsDevice&) = delete;

    // Values of the driver's key, set before Activate.
    void SetString(const char* name, const std::string& value) {
        pal::RegKeyHandle k = nullptr;
        reg.OpenKey(pal::kRegRoot, SYSDRVZQCE_REGISTRY_KEY, &k);
        reg.SetString(k, name, value);
        reg.CloseKey(k);
    }
    void SetValue(const char* name, pal::RegType type, const void* data, uint32_t size) {
        pal::RegKeyHandle k = nullptr;
        reg.OpenKey(pal::kRegRoot, SYSDRVZQCE_REGISTRY_KEY, &k);
        reg.SetValue(k, name, type, data, size);
        reg.CloseKey(k);
    }
    void DeleteValue(const char* name) {
        pal::RegKeyHandle k = nullptr;
        reg.OpenKey(pal::kRegRoot, SYSDRVZQCE_REGISTRY_KEY, &k);
        reg.DeleteValue(k, name);
        reg.CloseKey(k);
    }

    // Activates the driver and opens it once.
    bool Activate() {
        if (dm.ActivateDevice(SYSDRVZQCE_REGISTRY_KEY, &host, &hDevice) != ERR_OK) return false;
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        if (dm.OpenDevice(SYSDRVZQCE_DEVICE_NAME, PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE, 0, &h) != ERR_OK) {
            return false;
        }
        opens.push_back(h);
        lib = dlopen(kDriverPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (lib != nullptr) raise = reinterpret_cast<LZS_RaiseInterruptFn>(dlsym(lib, "LZS_RaiseInterrupt"));
        return raise != nullptr;
    }

    // An I/O control with a status word that starts out as kUntouched.
    bool Io(uint32_t code, const void* in, uint32_t inSize, uint32_t* status) {
        *status = kUntouched;
        return dm.IoControl(opens.front(), code, in, inSize, status, sizeof *status, nullptr);
    }
    template <typename T>
    bool Io(uint32_t code, const T& record, uint32_t* status) {
        return Io(code, &record, sizeof record, status);
    }

    std::string memoryFile() const { return dir.file("memory.bin"); }
    std::string sysfsRoot() const { return dir.file("sys"); }

    velmora::test::TestDir dir;
    pal::Registry reg;
    pal::DeviceManager dm{reg};
    ZQDriverHost host = zqdriver::MakePalDriverHost(reg);
    RTS_HANDLE hDevice = RTS_INVALID_HANDLE;
    std::vector<RTS_HANDLE> opens;
    void* lib = nullptr;
    LZS_RaiseInterruptFn raise = nullptr;
};

// A PCI function in the fake sysfs tree: its 256-byte configuration space.
inline std::string AddPciFunction(const std::string& sysfsRoot, const std::string& address,
                                  const std::vector<uint8_t>& config) {
    std::string path = sysfsRoot + "/bus/pci/devices/" + address;
    MakeDirs(path);
    WriteFile(path + "/config", config);
    return path;
}

// A configuration space with the given ids and interrupt pin, every other byte a pattern
// that differs per `seed`.
inline std::vector<uint8_t> MakeConfig(uint16_t vendor, uint16_t device, uint8_t pin, uint8_t seed = 0) {
    std::vector<uint8_t> config(256);
    for (size_t i = 0; i < config.size(); ++i) config[i] = static_cast<uint8_t>(i * 7 + seed);
    config[0] = static_cast<uint8_t>(vendor);
    config[1] = static_cast<uint8_t>(vendor >> 8);
    config[2] = static_cast<uint8_t>(device);
    config[3] = static_cast<uint8_t>(device >> 8);
    config[0x3D] = pin;
    return config;
}

}  // namespace sysdrv::test
