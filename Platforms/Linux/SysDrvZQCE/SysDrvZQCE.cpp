// SysDrvZQCE: the system driver "LZS". It keeps no state per open: every request carries
// what it needs, results go into the caller's records and the status word of the output
// buffer (SysDrvZQCEIoctl.h).
#include "PalStreamDriver.h"
#include "SysDrvZQCEInternal.h"
#include "ZQDriverHost.h"

#include <cstring>
#include <dlfcn.h>
#include <new>
#include <optional>
#include <unistd.h>
#include <vector>

namespace sysdrv {
namespace {

// Both globals are filled by LZS_Init and then only read: the request functions get the settings
// through TheSettings(), and DebugOut and QueryValue go through the host. There is no lock, so
// Init must not run alongside requests.
Settings g_settings;
ZQDriverHost g_host{};

// Appends one code point as one to four UTF-8 bytes, six bits in each byte after the first. For
// example 0xE9 becomes 0xC3 0xA9. Surrogates are not checked here; QueryString replaces them
// beforehand.
void AppendUtf8(std::string* out, char32_t c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A value of the driver's key: type and bytes; nothing when the host cannot read it.
std::optional<std::pair<uint32_t, std::vector<uint8_t>>> QueryValue(const std::string& key, const char* name) {
    // Without a host every value counts as missing, and ReadSettings keeps its defaults.
    if (g_host.QueryValue == nullptr) return std::nullopt;
    uint32_t type = 0;
    uint32_t size = 0;
    // The first call passes no buffer and only learns the size; the second fetches the bytes.
    if (g_host.QueryValue(g_host.Context, key.c_str(), name, &type, nullptr, &size) != 0) return std::nullopt;
    std::vector<uint8_t> data(size);
    if (g_host.QueryValue(g_host.Context, key.c_str(), name, &type, data.data(), &size) != 0) return std::nullopt;
    // The second call may report fewer bytes than the first, so the unused tail is cut off.
    data.resize(size);
    return std::make_pair(type, std::move(data));
}

// A REG_SZ value as UTF-8, when there is one.
std::optional<std::string> QueryString(const std::string& key, const char* name) {
    auto value = QueryValue(key, name);
    if (!value || value->first != ZQ_REG_SZ) return std::nullopt;
    const std::vector<uint8_t>& data = value->second;
    std::string text;
    // The bytes are UTF-16 with the low byte first. An odd last byte is ignored, and the text ends
    // at the first zero unit or at the end of the data, so a missing terminator does no harm.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char32_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < data.size()) {
            char32_t low = static_cast<char16_t>(data[i + 2] | (data[i + 3] << 8));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                // Steps over the low half; the loop's own step passes the high half.
                i += 2;
            }
        }
        // A surrogate still left has no partner and becomes the replacement character, which keeps
        // the UTF-8 valid.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        AppendUtf8(&text, c);
    }
    return text;
}

// The scan is skipped only for a REG_DWORD of exactly 4 bytes holding 1.
bool PciScanDisabled(const std::string& key) {
    auto value = QueryValue(key, LZS_VALUE_DISABLE_PCI_SCAN);
    if (!value || value->first != ZQ_REG_DWORD || value->second.size() != 4) return false;
    const std::vector<uint8_t>& d = value->second;
    // The low byte comes first, so 01 00 00 00 is 1. The top byte is widened to unsigned before
    // the shift, since shifting it as an int could reach the sign bit.
    return (d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24)) == 1;
}

std::string DriverDirectory() {
    Dl_info info{};
    // Looks up which loaded file contains this very function, so the directory is that of the
    // driver's library and not of the program or the working directory.
    if (dladdr(reinterpret_cast<void*>(&DriverDirectory), &info) == 0 || info.dli_fname == nullptr) return ".";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    // For a library directly under the root this is empty, and the "/" added by ReadSettings still
    // makes a correct path.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

Settings ReadSettings(const char* registryPath) {
    const std::string key =
        registryPath != nullptr && *registryPath != '\0' ? std::string(registryPath) : SYSDRVZQCE_REGISTRY_KEY;
    Settings s;
    // Defaults are set first and replaced only by values that can be read, so a missing or
    // mistyped value never fails the start.
    s.memoryFile = DriverDirectory() + "/SysDrvZQCE.mem";
    s.disablePciScan = PciScanDisabled(key);
    if (auto source = QueryString(key, LZS_VALUE_MEMORY_SOURCE)) {
        // Only the exact hardware name turns hardware memory on; any other text means the memory
        // file, with a message if it is not the file's name either.
        s.hardwareMemory = *source == LZS_MEMORY_SOURCE_HARDWARE;
        if (!s.hardwareMemory && *source != LZS_MEMORY_SOURCE_FILE) {
            DebugOut(("SysDrvZQCE: unknown MemorySource \"" + *source + "\", using the memory file\r\n").c_str());
        }
    }
    if (auto file = QueryString(key, LZS_VALUE_MEMORY_FILE); file && !file->empty()) s.memoryFile = *file;
    if (auto device = QueryString(key, LZS_VALUE_PHYSICAL_MEMORY_DEVICE); device && !device->empty()) {
        s.physicalMemoryDevice = *device;
    }
    if (auto root = QueryString(key, LZS_VALUE_SYSFS_ROOT); root && !root->empty()) s.sysfsRoot = *root;
    // Unlike the paths above, an empty string is accepted here and replaces the default.
    if (auto uio = QueryString(key, LZS_VALUE_UIO_DIRECTORY)) s.uioDirectory = *uio;
    return s;
}

// The caller's record, when the input holds a whole one. Copied: the input need not be aligned.
template <typename T>
std::optional<T> ReadRecord(const void* pIn, uint32_t inSize) {
    // A longer input is fine and its extra bytes are ignored; a shorter one is refused, which the
    // callers turn into a bad argument status.
    if (pIn == nullptr || inSize < sizeof(T)) return std::nullopt;
    T record;
    std::memcpy(&record, pIn, sizeof(T));
    return record;
}

void WriteStatus(void* pOut, uint32_t outSize, uint32_t status) {
    // With no room for the status word it is silently left out, and the caller has just the return
    // value to go by.
    if (pOut == nullptr || outSize < sizeof(uint32_t)) return;
    std::memcpy(pOut, &status, sizeof status);
}

bool Answer(void* pOut, uint32_t outSize, uint32_t status) {
    WriteStatus(pOut, outSize, status);
    return status == LZS_STATUS_OK;
}

bool Dispatch(uint32_t code, const void* pIn, uint32_t inSize, void* pOut, uint32_t outSize) {
    switch (code) {
    case IOCTL_LZS_MAP_PHYSICAL: {
        auto request = ReadRecord<LZS_MapRequest>(pIn, inSize);
        return Answer(pOut, outSize, request ? MapPhysical(*request) : LZS_STATUS_BAD_ARGUMENT);
    }
    case IOCTL_LZS_UNMAP_PHYSICAL: {
        auto request = ReadRecord<LZS_MapRequest>(pIn, inSize);
        return Answer(pOut, outSize, request ? UnmapPhysical(*request) : LZS_STATUS_BAD_ARGUMENT);
    }
    case IOCTL_LZS_RESERVED_2020:
        // Only the presence of an input decides between the two statuses; its size and content are
        // not looked at.
        return Answer(pOut, outSize, pIn != nullptr ? LZS_STATUS_NOT_SUPPORTED : LZS_STATUS_BAD_ARGUMENT);
    case IOCTL_LZS_CONNECT_INTERRUPT: {
        auto request = ReadRecord<LZS_InterruptRequest>(pIn, inSize);
        return Answer(pOut, outSize, request ? ConnectInterrupt(*request) : LZS_STATUS_BAD_ARGUMENT);
    }
    case IOCTL_LZS_DISCONNECT_INTERRUPT: {
        auto request = ReadRecord<LZS_InterruptRequest>(pIn, inSize);
        return Answer(pOut, outSize, request ? DisconnectInterrupt(*request) : LZS_STATUS_BAD_ARGUMENT);
    }
    case IOCTL_LZS_INTERRUPT_DONE: {
        auto request = ReadRecord<LZS_InterruptRequest>(pIn, inSize);
        return Answer(pOut, outSize, request ? InterruptDone(*request) : LZS_STATUS_BAD_ARGUMENT);
    }
    case IOCTL_LZS_WAIT_INTERRUPT: {
        auto request = ReadRecord<LZS_InterruptRequest>(pIn, inSize);
        uint32_t waitResult = 0;
        uint32_t status = request ? WaitInterrupt(*request, &waitResult) : LZS_STATUS_BAD_ARGUMENT;
        // Only a wait that could not be made fails the call. In that case the status word holds
        // the error, otherwise the wait's own result.
        if (status != LZS_STATUS_OK) return Answer(pOut, outSize, status);
        // The wait happened: its result is the status, and the call succeeds whatever it was.
        WriteStatus(pOut, outSize, waitResult);
        return true;
    }
    case IOCTL_LZS_GET_PCI_ENTRY: {
        auto request = ReadRecord<LZS_PciRequest>(pIn, inSize);
        return Answer(pOut, outSize, request ? GetPciEntry(*request) : LZS_STATUS_BAD_ARGUMENT);
    }
    case IOCTL_LZS_SET_PCI_ENTRY:
        return Answer(pOut, outSize, LZS_STATUS_NOT_SUPPORTED);
    case IOCTL_LZS_WRITE_PCI_CONFIG: {
        auto request = ReadRecord<LZS_PciRequest>(pIn, inSize);
        return Answer(pOut, outSize, request ? WritePciConfig(*request) : LZS_STATUS_BAD_ARGUMENT);
    }
    case IOCTL_LZS_READ_PCI_CONFIG: {
        auto request = ReadRecord<LZS_PciRequest>(pIn, inSize);
        return Answer(pOut, outSize, request ? ReadPciConfig(*request) : LZS_STATUS_BAD_ARGUMENT);
    }
    case IOCTL_LZS_NOP_203C:
    case IOCTL_LZS_NOP_2040:
        return Answer(pOut, outSize, LZS_STATUS_OK);
    default:
        return false;  // status untouched
    }
}

}  // namespace

const Settings& TheSettings() { return g_settings; }

void DebugOut(const char* text) {
    if (g_host.DebugOut != nullptr) {
        g_host.DebugOut(g_host.Context, text);
        return;
    }
    size_t left = std::strlen(text);
    while (left > 0) {
        // write() may take only part of the text, so the loop goes on from where it stopped. An
        // error ends it and drops the rest.
        ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace sysdrv

using namespace sysdrv;

extern "C" __attribute__((visibility("default"))) uint32_t LZS_IoControlCustom(uintptr_t, uint32_t code,
                                                                                  const void* pIn, uint32_t inSize,
                                                                                  void* pOut, uint32_t outSize,
                                                                                  uint32_t*) {
    // Other codes of the custom range are refused without touching the output buffer.
    if (code != IOCTL_LZS_CUSTOM_FIRST) return LZS_STATUS_BAD_ARGUMENT;
    uint32_t word4 = 0;
    // The fifth word lies at byte 16, so at least 20 bytes are needed. A shorter or missing input
    // counts as zero there and ends as a bad argument.
    if (pIn != nullptr && inSize >= 5 * sizeof(uint32_t)) {
        std::memcpy(&word4, static_cast<const uint8_t*>(pIn) + 4 * sizeof(uint32_t), sizeof word4);
    }
    uint32_t status = word4 != 0 ? LZS_STATUS_NOT_SUPPORTED : LZS_STATUS_BAD_ARGUMENT;
    WriteStatus(pOut, outSize, status);
    return status;
}

PAL_STREAM_EXPORT uintptr_t LZS_Init(const char* registryPath, const void* busContext) {
    // Cleared first, so that a second Init without a usable host does not go on calling the
    // earlier one.
    g_host = ZQDriverHost{};
    const auto* host = static_cast<const ZQDriverHost*>(busContext);
    // The size must match exactly, otherwise the layout may differ and the driver runs without a
    // host. The record is copied, but what its Context points to must stay alive for later calls.
    if (host != nullptr && host->Size == sizeof(ZQDriverHost)) g_host = *host;
    try {
        g_settings = ReadSettings(registryPath);
    } catch (const std::bad_alloc&) {
        // Running out of memory must not throw out of the entry point. The driver then starts with
        // the plain defaults of Settings.
        g_settings = Settings{};
    }
    // Comes after the settings, which decide whether the bus is scanned; the table is built either
    // way.
    BuildPciTable(!g_settings.disablePciScan);
    return LZS_DEVICE_CONTEXT;
}

PAL_STREAM_EXPORT bool LZS_Deinit(uintptr_t) { return true; }

// All opens share one constant context, so LZS_Close has nothing to release.
PAL_STREAM_EXPORT uintptr_t LZS_Open(uintptr_t, uint32_t, uint32_t) { return LZS_OPEN_CONTEXT; }

PAL_STREAM_EXPORT bool LZS_Close(uintptr_t) { return true; }

// Reading and writing transfer nothing; the work goes through LZS_IOControl.
PAL_STREAM_EXPORT uint32_t LZS_Read(uintptr_t, void*, uint32_t) { return 0; }

PAL_STREAM_EXPORT uint32_t LZS_Write(uintptr_t, const void*, uint32_t) { return 0; }

// Sends the custom range to its own function and the rest to Dispatch. The returned byte count is
// not written on either path.
PAL_STREAM_EXPORT bool LZS_IOControl(uintptr_t openContext, uint32_t code, const void* pIn, uint32_t inSize, void* pOut,
                                     uint32_t outSize, uint32_t* pBytesReturned) {
    if (code >= IOCTL_LZS_CUSTOM_FIRST && code <= IOCTL_LZS_CUSTOM_LAST) {
        return LZS_IoControlCustom(openContext, code, pIn, inSize, pOut, outSize, pBytesReturned) != 0;
    }
    try {
        return Dispatch(code, pIn, inSize, pOut, outSize);
    } catch (const std::bad_alloc&) {
        // An allocation that fails during a request becomes a failed status, so the exception does
        // not reach the caller.
        return Answer(pOut, outSize, LZS_STATUS_FAILED);
    }
}
