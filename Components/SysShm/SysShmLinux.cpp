// The operating-system half of SysShm: named areas as POSIX shared memory, physical areas
// through the system driver's map controls.
#include "SysShmPrivate.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "PalDeviceManager.h"
#include "PalFileBlocks.h"
#include "PalLowMap.h"
#include "PalObjectScope.h"
#include "PalStreamDriver.h"
#include "SysDrvZQCEIoctl.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The driver writes into the entry through its own view of it.
static_assert(offsetof(SysShmEntry, pszName) == offsetof(LZS_MapDescriptor, Name));
static_assert(offsetof(SysShmEntry, ulPhysicalAddress) == offsetof(LZS_MapDescriptor, PhysicalAddress));
static_assert(offsetof(SysShmEntry, pAddress) == offsetof(LZS_MapDescriptor, UserAddress));
static_assert(offsetof(SysShmEntry, ulSize) == offsetof(LZS_MapDescriptor, Size));
static_assert(offsetof(SysShmEntry, iRefCount) == offsetof(LZS_MapDescriptor, RefCount));
static_assert(offsetof(SysShmEntry, osHandle) == offsetof(LZS_MapDescriptor, KernelAddress));
// SysSharedMemoryClose and SysShmBackedSize_ compare osHandle with this value to tell whether
// anything is mapped, so both sides must use the same marker.
static_assert(SYSSHM_NO_OS_HANDLE == LZS_NO_KERNEL_ADDRESS);

namespace sysshm {
namespace {

// Stored and taken out at component start and exit, outside the lock of SysShm.cpp, while the map
// and unmap calls load it under that lock; hence atomic.
std::atomic<RTS_HANDLE> s_device{RTS_INVALID_HANDLE};

// Prefix of every named area; the named locks and events use "/velmora." and never meet these.
constexpr const char* kObjectPrefix = "/velmora-shm.";
// Object names stay below the file-name limit; longer ones keep a head and a hash of the whole.
constexpr size_t kMaxObjectName = 250;

// A negative setting wraps in the cast: -1 arrives in the driver request as 0xFFFFFFFF.
RTS_UI32 SettingOr(const char* key, RTS_I32 defaultValue) {
    RTS_I32 value = defaultValue;
    SettgGetIntValue(SYSSHM_SETTINGS_SECTION, key, &value, defaultValue, 0);
    return static_cast<RTS_UI32>(value);
}

// 64-bit FNV-1a, with the product wrapping modulo 2^64. The result becomes part of object names,
// so processes that share an area must all compute it alike.
RTS_UI64 Fnv1a(const std::string& text) {
    RTS_UI64 hash = 0xCBF29CE484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

}  // namespace

// The handle is published only after the device has opened; a failure leaves s_device as it was.
RTS_RESULT SysShmOpenDevice_() {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (pal::TheDeviceManager().OpenDevice(SYSDRVZQCE_DEVICE_NAME, PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE, 0,
                                           &h) != ERR_OK) {
        return ERR_FAILED;
    }
    s_device.store(h);
    return ERR_OK;
}

RTS_RESULT SysShmCloseDevice_() {
    // The exchange hands the handle to one caller only, so a repeated close gets ERR_PARAMETER
    // instead of closing the device twice.
    RTS_HANDLE h = s_device.exchange(RTS_INVALID_HANDLE);
    if (h == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    pal::TheDeviceManager().CloseDevice(h);
    return ERR_OK;
}

RTS_RESULT SysShmCheckName_(const char* pszName) {
    if (pszName == nullptr || pszName[0] == '\0') return ERR_PARAMETER;
    // Reads at most SYSSHM_MAX_NAME bytes, so 259 is the longest length accepted. The unbounded
    // searches below rely on the terminator having been found here.
    const size_t length = strnlen(pszName, SYSSHM_MAX_NAME);
    if (length >= SYSSHM_MAX_NAME) return ERR_PARAMETER;
    if (strpbrk(pszName, "/\\:") != nullptr || strstr(pszName, "..") != nullptr) return ERR_PARAMETER;
    return ERR_OK;
}

// Expects a non-null name. Because '%' is escaped as well, different names cannot meet after
// escaping: "a b" becomes "a%20b", while a literal "a%20b" becomes "a%2520b".
std::string SysShmObjectName_(const char* pszName) {
    std::string escaped;
    for (const char* p = pszName; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Blanks, control characters and bytes from 0x7F up take the other branch. The unsigned
        // type keeps c >> 4 within 0 to 15 for bytes above 0x7F.
        if (c > 0x20 && c < 0x7F && c != '%' && c != '/') {
            escaped.push_back(static_cast<char>(c));
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            escaped.push_back('%');
            escaped.push_back(kHex[c >> 4]);
            escaped.push_back(kHex[c & 0xF]);
        }
    }
    std::string name = std::string(kObjectPrefix) + pal::SharedObjectScope() + escaped;
    // Escaping can triple a name, so even an accepted one may pass the limit. The tail is '~' plus
    // 16 hex digits, 17 characters: the head is cut to 233 and the result is exactly 250 long. The
    // hash covers the whole escaped name, which keeps long names with equal heads apart.
    if (name.size() > kMaxObjectName) {
        char tail[24];
        snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(Fnv1a(escaped)));
        name.resize(kMaxObjectName - strlen(tail));
        name += tail;
    }
    return name;
}

RTS_RESULT SysShmSync_(SysShmEntry* pEntry) {
    // Whole pages from the one that holds the start (a window may begin inside a page).
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const RTS_UINTPTR page = pageSize > 0 ? static_cast<RTS_UINTPTR>(pageSize) : 4096;
    const auto start = reinterpret_cast<RTS_UINTPTR>(pEntry->pAddress);
    // msync takes only a page-aligned address. With 4096-byte pages, a start of 0x10234 gives
    // first = 0x10000, and the length grows by 0x234 so that the end stays covered.
    const RTS_UINTPTR first = start - start % page;
    const RTS_SIZE length = pEntry->mappedSize + (start - first);
    return ::msync(reinterpret_cast<void*>(first), length, MS_SYNC) == 0 ? ERR_OK : ERR_FAILED;
}

// Fills pAddress, osHandle and mappedSize only on success; each failure after the open closes the
// descriptor, and the caller discards the entry.
RTS_RESULT SysShmMapNamed_(SysShmEntry* pEntry, bool create) {
    const std::string object = SysShmObjectName_(pEntry->pszName);
    // Without O_EXCL, a create also accepts an object that another process made since the failed
    // open. Mode 0600 limits a new object to its owning user.
    const int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return create ? ERR_NO_MEMORY : ERR_NO_OBJECT;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return ERR_NO_OBJECT;
    }
    // An area only grows: whoever maps it with a smaller size keeps a valid mapping. Its pages
    // get their memory before they are mapped: one that the shared-memory file system cannot back
    // would kill the process at its first touch.
    const RTS_SIZE existing = static_cast<RTS_SIZE>(st.st_size);
    // A new object has size 0 and takes the requested size. If 8192 bytes exist and 4096 are
    // wanted, all 8192 are mapped, while ulSize stays 4096.
    const RTS_SIZE length = existing > pEntry->ulSize ? existing : pEntry->ulSize;
    if (const int error = pal::AllocateFileBlocks(fd, 0, static_cast<off_t>(length)); error != 0) {
        ::close(fd);
        LogAdd(STD_LOGGER, CMPID_SysShm, LOG_ERROR, ERR_NO_MEMORY, 3,
               "Shared memory %s (%lu bytes) cannot be backed: %s", pEntry->pszName,
               static_cast<unsigned long>(length), strerror(error));
        return ERR_NO_MEMORY;
    }
    // Below 4 GiB: IEC code keeps the area's address in 32 bits.
    void* address = length == 0 ? nullptr : pal::MapLow(length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // A length of 0 ends here too: opening an empty object with size 0 gives ERR_NO_OBJECT, as
    // there is nothing to map.
    if (address == nullptr) {
        ::close(fd);
        return ERR_NO_OBJECT;
    }
    pEntry->pAddress = address;
    // The descriptor stays open beside the mapping: the size check and the block copies work
    // through it until SysShmUnmapNamed_ closes it.
    pEntry->osHandle = static_cast<RTS_UINTPTR>(fd);
    pEntry->mappedSize = length;
    return ERR_OK;
}

// Needs an entry that SysShmMapNamed_ filled, since munmap must get the mapped length and not
// ulSize. The object and its content stay in the system.
void SysShmUnmapNamed_(SysShmEntry* pEntry) {
    ::munmap(pEntry->pAddress, pEntry->mappedSize);
    ::close(static_cast<int>(pEntry->osHandle));
    pEntry->pAddress = nullptr;
    pEntry->osHandle = SYSSHM_NO_OS_HANDLE;
}

// May exceed mappedSize when another process has grown the object, so callers check the mapping's
// bounds separately. If the size cannot be read, 0 makes Backed refuse any access that has a
// length.
RTS_SIZE SysShmBackedSize_(const SysShmEntry* pEntry) {
    if (pEntry->ulPhysicalAddress != 0 || pEntry->osHandle == SYSSHM_NO_OS_HANDLE) return pEntry->mappedSize;
    struct stat st {};
    if (::fstat(static_cast<int>(pEntry->osHandle), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<RTS_SIZE>(st.st_size);
}

namespace {

// Repeats one pread or pwrite step until the whole range is done; ERR_FAILED at the object's end
// (it was shrunk meanwhile) or on an error.
template <typename Step>
RTS_RESULT Whole(RTS_UI32 ulSize, Step step) {
    // After a short step the next one resumes behind it: if 60 of 100 bytes were done, it asks for
    // 40 at 60. A size of 0 succeeds without a call. On ERR_FAILED, part of the range may already
    // have been copied.
    RTS_UI32 done = 0;
    while (done < ulSize) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ERR_FAILED;
        done += static_cast<RTS_UI32>(n);
    }
    return ERR_OK;
}

}  // namespace

RTS_RESULT SysShmReadNamed_(const SysShmEntry* pEntry, RTS_UI32 ulOffset, RTS_UI8* pbyData, RTS_UI32 ulSize) {
    const int fd = static_cast<int>(pEntry->osHandle);
    return Whole(ulSize, [&](RTS_UI32 done) {
        // The offset is widened before done is added, so the sum does not wrap at 32 bits where
        // off_t is wider.
        return ::pread(fd, pbyData + done, ulSize - done, static_cast<off_t>(ulOffset) + done);
    });
}

RTS_RESULT SysShmWriteNamed_(const SysShmEntry* pEntry, RTS_UI32 ulOffset, const RTS_UI8* pbyData, RTS_UI32 ulSize) {
    const int fd = static_cast<int>(pEntry->osHandle);
    return Whole(ulSize, [&](RTS_UI32 done) {
        return ::pwrite(fd, pbyData + done, ulSize - done, static_cast<off_t>(ulOffset) + done);
    });
}

// Open entries are not touched. The name must have passed SysShmCheckName_, and any failure of
// shm_unlink is reported as ERR_NO_OBJECT.
RTS_RESULT SysShmRemoveNamed_(const char* pszName) {
    return ::shm_unlink(SysShmObjectName_(pszName).c_str()) == 0 ? ERR_OK : ERR_NO_OBJECT;
}

// The driver gets the entry itself as descriptor and fills in pAddress and osHandle. The return
// value decides whether the area is mapped; *pStatus only carries the driver's status for the
// caller to report.
bool SysShmMapPhysical_(SysShmEntry* pEntry, RTS_RESULT* pStatus) {
    LZS_MapRequest request{};
    request.Name = pEntry->pszName;
    request.Descriptor = reinterpret_cast<LZS_MapDescriptor*>(pEntry);
    request.PhysAddr = pEntry->ulPhysicalAddress;
    request.Size = pEntry->ulSize;
    request.MapPhysical = SettingOr(SYSSHM_KEY_MAP_PHYSICAL, 0);
    request.AddressDivisor = SettingOr(SYSSHM_KEY_DIVIDE_PHYSICAL_ADDRESS, 1);
    request.CallerProcess = static_cast<uint32_t>(::getpid());
    request.NoPhysicalFlag = SettingOr(SYSSHM_KEY_DISABLE_MAP_PHYSICAL_COPY, 0);
    request.Cached = SettingOr(SYSSHM_KEY_CACHED, 0);
    request.DirectKernelAccess = SettingOr(SYSSHM_KEY_DIRECT_KERNEL_ACCESS, 0);
    // Preset to failure, so that a control call that writes no status does not look like success.
    uint32_t status = LZS_STATUS_FAILED;
    const bool mapped = pal::TheDeviceManager().IoControl(s_device.load(), IOCTL_LZS_MAP_PHYSICAL, &request,
                                                          sizeof(request), &status, sizeof(status), nullptr);
    *pStatus = status;
    // mappedSize lies behind the fields shared with the driver, so it is set here; the bounds
    // check of each access depends on it.
    if (mapped) pEntry->mappedSize = pEntry->ulSize;
    return mapped;
}

// The descriptor alone identifies the mapping; on the close path the name has already been freed.
// The entry must stay allocated until the call returns.
RTS_RESULT SysShmUnmapPhysical_(SysShmEntry* pEntry) {
    LZS_MapRequest request{};
    request.Descriptor = reinterpret_cast<LZS_MapDescriptor*>(pEntry);
    uint32_t status = LZS_STATUS_FAILED;
    const bool released = pal::TheDeviceManager().IoControl(s_device.load(), IOCTL_LZS_UNMAP_PHYSICAL, &request,
                                                            sizeof(request), &status, sizeof(status), nullptr);
    return released ? ERR_OK : status;
}

}  // namespace sysshm
