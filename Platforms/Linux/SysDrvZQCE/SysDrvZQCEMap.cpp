// Physical windows. A window is two mappings of the same memory: the driver's ("kernel")
// view and the caller's view, as the device had them in two address spaces. The memory is
// the memory file, the physical memory device, or a PCI device's BAR through sysfs.
#include "SysDrvZQCEInternal.h"

#include "PalFileBlocks.h"
#include "PalLowMap.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysdrv {
namespace {

struct Window {
    void* kernelBase = nullptr;
    void* userBase = nullptr;  // null when the caller was given the kernel view itself
    size_t length = 0;
};

// The windows handed out, by the kernel address written into the caller's descriptor. Only
// what is found here is ever unmapped: an address the caller made up releases nothing.
std::mutex g_windowsLock;
std::map<uintptr_t, Window> g_windows;

uint64_t PageSize() {
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Where the memory of a window comes from: a file, its offset, and the page offset of the
// address inside the first mapped page.
struct Source {
    std::string path;
    uint64_t offset = 0;   // page-aligned offset in the file
    uint64_t inPage = 0;   // the address's offset in its page
    uint64_t length = 0;   // bytes to map from offset
    bool grow = false;     // the memory file: extend it to cover the window
    bool sync = false;     // uncached access to the physical memory device
};

// Opens the source and maps it twice (once with `direct`). 0, or an errno value.
int MapSource(const Source& source, bool direct, Window* window) {
    if (source.length == 0 || source.length > SIZE_MAX) return EINVAL;
    int flags = O_RDWR | O_CLOEXEC | (source.grow ? O_CREAT : 0) | (source.sync ? O_SYNC : 0);
    Fd fd(::open(source.path.c_str(), flags, 0600));
    if (fd.get() < 0) return errno;
    if (source.grow) {
        // The window's pages get their blocks before they are mapped (the file only ever grows:
        // a shrink would cut windows mapped earlier); a page the disk cannot back would kill the
        // process at its first touch. A memory file left sparse by an earlier start is filled in.
        const int error = pal::AllocateFileBlocks(fd.get(), static_cast<off_t>(source.offset),
                                                  static_cast<off_t>(source.length));
        if (error != 0) {
            char line[320];
            std::snprintf(line, sizeof line,
                          "SysDrvZQCE: the memory file %s cannot hold 0x%" PRIX64 " bytes at 0x%" PRIX64 ": %s\r\n",
                          source.path.c_str(), source.length, source.offset, std::strerror(error));
            DebugOut(line);
            return error;
        }
    }
    const size_t length = static_cast<size_t>(source.length);
    // Both views below 4 GiB: IEC code keeps the window's address in 32 bits.
    const off_t offset = static_cast<off_t>(source.offset);
    void* kernel = pal::MapLow(length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), offset);
    if (kernel == nullptr) return errno != 0 ? errno : ENOMEM;
    void* user = nullptr;
    if (!direct) {
        user = pal::MapLow(length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), offset);
        if (user == nullptr) {
            int error = errno != 0 ? errno : ENOMEM;
            ::munmap(kernel, length);
            return error;
        }
    }
    window->kernelBase = kernel;
    window->userBase = user;
    window->length = length;
    return 0;
}

void Unmap(const Window& window) {
    if (window.kernelBase != nullptr) ::munmap(window.kernelBase, window.length);
    if (window.userBase != nullptr) ::munmap(window.userBase, window.length);
}

// The bus number behind "_PCIBusNr" in the name: -1 without the mark, -2 when no decimal
// bus number follows it.
int PciBusOf(const char* name) {
    if (name == nullptr) return -1;
    const char* mark = std::strstr(name, LZS_PCI_BUS_MARK);
    if (mark == nullptr) return -1;
    const char* digits = mark + std::strlen(LZS_PCI_BUS_MARK);
    if (*digits < '0' || *digits > '9') return -2;
    int bus = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        bus = bus * 10 + (*digits - '0');
        if (bus > 255) return -2;
    }
    return bus;
}

// The translation of a bus address on PCI bus `bus`: the memory BAR of a device on that bus
// that holds [address, address + size). On success `path` names the BAR's resource file and
// `offset` the address's offset in it.
bool TranslatePciAddress(int bus, uint64_t address, uint64_t size, std::string* path, uint64_t* offset) {
    const std::string devices = TheSettings().sysfsRoot + "/bus/pci/devices";
    DIR* dir = ::opendir(devices.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (!found) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        unsigned domain = 0, b = 0, device = 0, function = 0;
        if (std::sscanf(entry->d_name, "%x:%x:%x.%x", &domain, &b, &device, &function) != 4) continue;
        if (domain != 0 || static_cast<int>(b) != bus) continue;
        const std::string base = devices + "/" + entry->d_name;
        FILE* resources = std::fopen((base + "/resource").c_str(), "re");
        if (resources == nullptr) continue;
        unsigned long long start = 0, end = 0, flags = 0;
        for (int index = 0; index < 6 && std::fscanf(resources, "%llx %llx %llx", &start, &end, &flags) == 3; ++index) {
            constexpr unsigned long long kMemoryResource = 0x200;
            if ((flags & kMemoryResource) == 0 || end < start) continue;
            const uint64_t last = address + (size == 0 ? 0 : size - 1);
            if (address >= start && last <= end) {
                *path = base + "/resource" + std::to_string(index);
                *offset = address - start;
                found = true;
                break;
            }
        }
        std::fclose(resources);
    }
    ::closedir(dir);
    return found;
}

uint32_t MapPciWindow(const LZS_MapRequest& request, int bus) {
    const Settings& settings = TheSettings();
    const uint64_t page = PageSize();
    Source source;
    uint64_t offset = request.PhysAddr;  // the memory file: the bus address is the address
    if (settings.hardwareMemory) {
        if (!TranslatePciAddress(bus, request.PhysAddr, request.Size, &source.path, &offset)) return LZS_STATUS_FAILED;
    } else {
        source.path = settings.memoryFile;
        source.grow = true;
    }
    source.inPage = offset % page;
    source.offset = offset - source.inPage;
    source.length = request.Size + source.inPage;
    Window window;
    QuietGuard guard(g_windowsLock);  // also keeps two growths of the file apart
    int error = MapSource(source, false, &window);
    if (error != 0) return static_cast<uint32_t>(error);
    auto* kernel = static_cast<uint8_t*>(window.kernelBase) + source.inPage;
    auto* user = static_cast<uint8_t*>(window.userBase) + source.inPage;
    g_windows[reinterpret_cast<uintptr_t>(kernel)] = window;
    request.Descriptor->UserAddress = user;
    request.Descriptor->KernelAddress = reinterpret_cast<uintptr_t>(kernel);
    return LZS_STATUS_OK;
}

uint32_t MapPlainWindow(const LZS_MapRequest& request) {
    const Settings& settings = TheSettings();
    const uint64_t page = PageSize();
    Source source;
    source.inPage = request.PhysAddr % page;
    source.length = request.Size + source.inPage;
    const uint64_t pageAddress = request.PhysAddr - source.inPage;
    // Linux has no kernel virtual addresses to hand to the caller: without MapPhysical the
    // address is taken as physical too, only without the divisor.
    source.offset = request.MapPhysical != 0 ? pageAddress / request.AddressDivisor : pageAddress;
    if (settings.hardwareMemory) {
        source.path = settings.physicalMemoryDevice;
        source.sync = request.Cached == 0;
    } else {
        source.path = settings.memoryFile;
        source.grow = true;
    }
    const bool direct = request.DirectKernelAccess != 0;
    Window window;
    QuietGuard guard(g_windowsLock);
    if (MapSource(source, direct, &window) != 0) return LZS_STATUS_FAILED;
    const uintptr_t kernel = reinterpret_cast<uintptr_t>(window.kernelBase);
    void* user = direct ? window.kernelBase : static_cast<uint8_t*>(window.userBase) + source.inPage;
    g_windows[kernel] = window;
    request.Descriptor->UserAddress = user;
    request.Descriptor->KernelAddress = kernel;
    char line[96];
    std::snprintf(line, sizeof line, "LZS_IoControlCustom> Kernel ptr.=0x%08" PRIXPTR "\r\n", kernel);
    DebugOut(line);
    std::snprintf(line, sizeof line, "LZS_IoControlCustom> User ptr.  =0x%08" PRIXPTR "\r\n",
                  reinterpret_cast<uintptr_t>(user));
    DebugOut(line);
    return LZS_STATUS_OK;
}

}  // namespace

uint32_t MapPhysical(const LZS_MapRequest& request) {
    if (request.Descriptor == nullptr) return LZS_STATUS_BAD_ARGUMENT;
    const int bus = PciBusOf(request.Name);
    if (bus == -2) return LZS_STATUS_BAD_ARGUMENT;
    // The caller's process is the driver's own: a window for another process cannot be made.
    if (request.CallerProcess != static_cast<uint32_t>(::getpid())) return bus >= 0 ? ESRCH : LZS_STATUS_FAILED;
    if (bus >= 0) return MapPciWindow(request, bus);
    if (request.MapPhysical != 0 && request.AddressDivisor == 0) return LZS_STATUS_BAD_ARGUMENT;
    return MapPlainWindow(request);
}

uint32_t UnmapPhysical(const LZS_MapRequest& request) {
    LZS_MapDescriptor* descriptor = request.Descriptor;
    if (descriptor == nullptr) return LZS_STATUS_BAD_ARGUMENT;
    {
        QuietGuard guard(g_windowsLock);
        auto it = g_windows.find(descriptor->KernelAddress);
        if (it != g_windows.end()) {
            Unmap(it->second);
            g_windows.erase(it);
        }
    }
    descriptor->UserAddress = nullptr;
    descriptor->KernelAddress = LZS_NO_KERNEL_ADDRESS;
    return LZS_STATUS_OK;
}

}  // namespace sysdrv
