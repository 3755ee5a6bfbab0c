// PCI: the scan table built once in LZS_Init, and configuration space access. The bus is
// reached through sysfs ("<root>/bus/pci/devices/0000:BB:DD.F/config"); PCI domain 0 only,
// since requests carry no domain.
#include "SysDrvZQCEInternal.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace sysdrv {
namespace {

constexpr size_t kConfigSize = 256;

uint8_t g_table[LZS_PCI_BUSES][LZS_PCI_DEVICES][LZS_PCI_ENTRY_SIZE];

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string ConfigPath(unsigned bus, unsigned device, unsigned function) {
    char name[32];
    std::snprintf(name, sizeof name, "/0000:%02x:%02x.%x/config", bus, device, function);
    return TheSettings().sysfsRoot + "/bus/pci/devices" + name;
}

// Moves up to `length` bytes between the configuration space of (bus, slot) and `buffer`, as
// the bus-data access does: answers how many bytes went across.
uint32_t ConfigTransfer(const LZS_PciRequest& request, bool write) {
    // A number outside the bus's ranges names no function; cut to its low bits it would reach
    // another function's space.
    if (request.Bus > 0xFF || request.Device >= LZS_PCI_DEVICES || request.Function > 7) return 0;
    const std::string path = ConfigPath(request.Bus, request.Device, request.Function);
    int fd = ::open(path.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return 0;
    auto* buffer = static_cast<uint8_t*>(request.ConfigBuffer);
    uint32_t done = 0;
    while (done < request.Length) {
        off_t at = static_cast<off_t>(request.Offset) + done;
        ssize_t n = write ? ::pwrite(fd, buffer + done, request.Length - done, at)
                          : ::pread(fd, buffer + done, request.Length - done, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    ::close(fd);
    return done;
}

// Reads function 0's configuration header; the bytes read (the rest of `config` zero).
size_t ReadHeader(const std::string& path, uint8_t (&config)[kConfigSize]) {
    std::memset(config, 0, sizeof config);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < kConfigSize) {
        ssize_t n = ::pread(fd, config + done, kConfigSize - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done;
}

void FillEntry(uint8_t* entry, unsigned bus, unsigned device, const uint8_t (&config)[kConfigSize]) {
    Put16(entry + 0, Get16(config + 0x00));
    Put16(entry + 2, Get16(config + 0x02));
    Put16(entry + 4, Get16(config + 0x2C));
    Put16(entry + 6, Get16(config + 0x2E));
    Put32(entry + 8, bus);
    Put32(entry + 12, device & 0x1Fu);  // function 0: bits 5-7 stay 0
    Put32(entry + 16, 0);
    std::memcpy(entry + 20, config + 0x10, 24);
    entry[44] = config[0x3C];
    std::memcpy(entry + 45, config + 0x94, 108);
}

void Scan() {
    for (auto& bus : g_table) {
        for (auto& entry : bus) Put16(entry, 0xFFFF);
    }
    const std::string devices = TheSettings().sysfsRoot + "/bus/pci/devices";
    DIR* dir = ::opendir(devices.c_str());
    if (dir == nullptr) return;
    while (dirent* item = ::readdir(dir)) {
        unsigned domain = 0, bus = 0, device = 0, function = 0;
        char tail = 0;
        if (std::sscanf(item->d_name, "%x:%x:%x.%x%c", &domain, &bus, &device, &function, &tail) != 4) continue;
        // Only function 0 of each device is read; functions 1-7 never get an entry.
        if (domain != 0 || bus >= LZS_PCI_BUSES || device >= LZS_PCI_DEVICES || function != 0) continue;
        uint8_t config[kConfigSize];
        size_t n = ReadHeader(devices + "/" + item->d_name + "/config", config);
        if (n == 0 || Get16(config) == 0xFFFF) continue;
        if (config[0x3D] == 0) continue;  // no interrupt pin: no entry
        FillEntry(g_table[bus][device], bus, device, config);
    }
    ::closedir(dir);
}

}  // namespace

void BuildPciTable(bool scan) {
    std::memset(g_table, 0, sizeof g_table);
    if (scan) Scan();
}

uint32_t GetPciEntry(const LZS_PciRequest& request) {
    if (request.EntryBuffer == nullptr) return LZS_STATUS_BAD_ARGUMENT;
    // The table has no entry beyond bus 254 or device 31.
    if (request.Bus >= LZS_PCI_BUSES || request.Device >= LZS_PCI_DEVICES) return LZS_STATUS_BAD_ARGUMENT;
    std::memcpy(request.EntryBuffer, g_table[request.Bus][request.Device], LZS_PCI_ENTRY_SIZE);
    return LZS_STATUS_OK;
}

uint32_t ReadPciConfig(const LZS_PciRequest& request) {
    if (request.ConfigBuffer == nullptr) return LZS_STATUS_BAD_ARGUMENT;
    return ConfigTransfer(request, false) == request.Length ? LZS_STATUS_OK : LZS_STATUS_FAILED;
}

uint32_t WritePciConfig(const LZS_PciRequest& request) {
    if (request.ConfigBuffer == nullptr) return LZS_STATUS_BAD_ARGUMENT;
    return ConfigTransfer(request, true) == request.Length ? LZS_STATUS_OK : LZS_STATUS_FAILED;
}

}  // namespace sysdrv
