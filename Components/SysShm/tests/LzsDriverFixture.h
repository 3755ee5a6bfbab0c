// The system driver as the runtime has it, for the tests of the components that use it:
// registered under its key in the process's registry, activated through the process's device
// manager with a driver host, and so reachable as "LZS0:" by every component. Each instance has
// its own directory for the memory file and a fake sysfs tree; UIO devices are never used, so
// interrupts come from the driver's event source (Raise).
#pragma once

#include "PalDeviceManager.h"
#include "PalRegistry.h"
#include "SysDrvZQCEIoctl.h"
#include "TestDir.h"
#include "ZQDriverHostPal.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace lzstest {

inline const std::string kDriverPath = std::string(VELMORA_BIN_DIR) + "/" SYSDRVZQCE_DLL_NAME;

class LzsDriver {
public:
    LzsDriver() {
        pal::Registry& reg = pal::TheRegistry();
        reg.DeleteKey(pal::kRegRoot, SYSDRVZQCE_REGISTRY_KEY);
        pal::RegKeyHandle k = nullptr;
        reg.CreateKey(pal::kRegRoot, SYSDRVZQCE_REGISTRY_KEY, &k);
        reg.SetString(k, "Dll", kDriverPath);
        reg.SetString(k, "Prefix", SYSDRVZQCE_PREFIX);
        reg.SetDword(k, "Order", 4);
        reg.SetDword(k, "Index", 0);
        reg.SetString(k, LZS_VALUE_MEMORY_FILE, memoryFile());
        reg.SetString(k, LZS_VALUE_SYSFS_ROOT, sysfsRoot());
        reg.SetString(k, LZS_VALUE_UIO_DIRECTORY, "");
        reg.CloseKey(k);
    }
    ~LzsDriver() {
        Deactivate();
        pal::TheRegistry().DeleteKey(pal::kRegRoot, SYSDRVZQCE_REGISTRY_KEY);
    }
    LzsDriver(const LzsDriver&) = delete;
    LzsDriver& operator=(const LzsDriver&) = delete;

    bool Activate() {
        if (pal::TheDeviceManager().ActivateDevice(SYSDRVZQCE_REGISTRY_KEY, &host, &hDevice) != ERR_OK) return false;
        lib = dlopen(kDriverPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (lib != nullptr) raise = reinterpret_cast<LZS_RaiseInterruptFn>(dlsym(lib, "LZS_RaiseInterrupt"));
        return raise != nullptr;
    }
    void Deactivate() {
        if (hDevice != RTS_INVALID_HANDLE) pal::TheDeviceManager().DeactivateDevice(hDevice);
        hDevice = RTS_INVALID_HANDLE;
        raise = nullptr;
        if (lib != nullptr) dlclose(lib);
        lib = nullptr;
    }

    std::string memoryFile() const { return dir.file("memory.bin"); }
    std::string sysfsRoot() const { return dir.file("sys"); }

    // Bytes of the memory file (the driver's physical memory) from an offset.
    std::vector<uint8_t> Memory(size_t offset, size_t length) const {
        std::vector<uint8_t> bytes(length, 0);
        std::ifstream in(memoryFile(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
        return bytes;
    }

    velmora::test::TestDir dir;
    ZQDriverHost host = zqdriver::MakePalDriverHost(pal::TheRegistry());
    RTS_HANDLE hDevice = RTS_INVALID_HANDLE;
    void* lib = nullptr;
    LZS_RaiseInterruptFn raise = nullptr;
};

inline void MakeDirs(const std::string& path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) ::mkdir(path.substr(0, at).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

// A PCI function in a fake sysfs tree: its 256-byte configuration space with the given ids and
// an interrupt pin (the driver leaves out functions without one).
inline void AddPciFunction(const std::string& sysfsRoot, const std::string& address, uint16_t vendor,
                           uint16_t device, uint16_t subVendor = 0, uint16_t subSystem = 0) {
    std::vector<uint8_t> config(256, 0);
    auto put16 = [&config](size_t at, uint16_t v) {
        config[at] = static_cast<uint8_t>(v);
        config[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(0x00, vendor);
    put16(0x02, device);
    put16(0x2C, subVendor);
    put16(0x2E, subSystem);
    config[0x3D] = 1;
    for (size_t i = 0x40; i < config.size(); ++i) config[i] = static_cast<uint8_t>(i);
    const std::string path = sysfsRoot + "/bus/pci/devices/" + address;
    MakeDirs(path);
    std::ofstream(path + "/config", std::ios::binary)
        .write(reinterpret_cast<const char*>(config.data()), static_cast<std::streamsize>(config.size()));
}

}  // namespace lzstest
