// Bitmaps: loading an image file (its path, the decoder chosen by the name's end, the decode
// array), the bitmap's size, its drawing (stretched, fitted or at its own size; copied, with a
// colour key or by its alpha) and freeing.
#include "SysGraphicPrivate.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "PalFs.h"
#include "PalMem.h"
#include "PalThread.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace sysgraphic {

namespace {

// What the loads keep from the first one that needed it until CH_POSTEXIT. JPEG and PNG loads
// share the decode array: they hold the lock from the array's allocation to the bitmap's.
enum class ArrayState { kUntried, kAllocated, kFailed };
struct ImageState {
    ArrayState arrayState = ArrayState::kUntried;
    DecodeArray array{nullptr, 0};
    bool paletteRead = false;
    bool keepPalette = false;
    RTS_UI64 maxPixels = 0;  // 0: not read yet
};
ImageState s_images;
pal::CountedLock<std::mutex> s_arrayLock;
RTS_UI64 s_availableMemoryForTest = 0;

// The decode array, allocated at the first JPEG or PNG load by the setting (whose default
// depends on the memory available then). Null when it could not be allocated: ERR_NO_MEMORY at
// that first load, ERR_FAILED at every later one.
const DecodeArray* AcquireDecodeArray(RTS_RESULT* pResult) {
    switch (s_images.arrayState) {
        case ArrayState::kAllocated: return &s_images.array;
        case ArrayState::kFailed: *pResult = ERR_FAILED; return nullptr;
        case ArrayState::kUntried: break;
    }
    // Virtual memory is never the scarcer of the two on a 64-bit host.
    const RTS_UI64 available =
        s_availableMemoryForTest != 0 ? s_availableMemoryForTest : pal::AvailablePhysicalMemory();
    const RTS_I32 fallback = available >= SYSGRAPHIC_LARGE_ARRAY_MEMORY ? SYSGRAPHIC_DEFAULT_JPEG_BYTE_ARRAY_LARGE
                                                                        : SYSGRAPHIC_DEFAULT_JPEG_BYTE_ARRAY_SMALL;
    RTS_I32 size = fallback;
    SettgGetIntValue(SYSGRAPHIC_SETTINGS_SECTION, SYSGRAPHIC_KEY_MAX_JPEG_BYTE_ARRAY_SIZE, &size, fallback, 0);
    void* data = size > 0 ? SysMemAllocData(kOwner, static_cast<RTS_UI32>(size), nullptr) : nullptr;
    if (data == nullptr) {
        s_images.arrayState = ArrayState::kFailed;
        printf("JPG byte array could not be allocated\r\n");
        fflush(stdout);
        *pResult = ERR_NO_MEMORY;
        return nullptr;
    }
    s_images.arrayState = ArrayState::kAllocated;
    s_images.array = DecodeArray{static_cast<RTS_UI8*>(data), static_cast<size_t>(size)};
    return &s_images.array;
}

bool KeepPngPalette() {
    if (!s_images.paletteRead) {
        RTS_I32 value = SYSGRAPHIC_DEFAULT_LOAD_PNG_PALETTE;
        SettgGetIntValue(SYSGRAPHIC_SETTINGS_SECTION, SYSGRAPHIC_KEY_LOAD_PNG_PALETTE, &value,
                         SYSGRAPHIC_DEFAULT_LOAD_PNG_PALETTE, 1);
        s_images.keepPalette = value != 0;
        s_images.paletteRead = true;
    }
    return s_images.keepPalette;
}

RTS_UI64 MaxPixels() {
    if (s_images.maxPixels == 0) {
        RTS_I32 value = SYSGRAPHIC_DEFAULT_MAX_IMAGE_PIXELS;
        SettgGetIntValue(SYSGRAPHIC_SETTINGS_SECTION, SYSGRAPHIC_KEY_MAX_IMAGE_PIXELS, &value,
                         SYSGRAPHIC_DEFAULT_MAX_IMAGE_PIXELS, 0);
        s_images.maxPixels = static_cast<RTS_UI64>(value > 0 ? value : SYSGRAPHIC_DEFAULT_MAX_IMAGE_PIXELS);
    }
    return s_images.maxPixels;
}

enum class ImageType { kJpeg, kPng, kBmp };

bool EndsWithNoCase(std::string_view name, std::string_view end) {
    return name.size() >= end.size() && strncasecmp(name.data() + name.size() - end.size(), end.data(), end.size()) == 0;
}

ImageType TypeOf(std::string_view name) {
    if (EndsWithNoCase(name, ".jpg") || EndsWithNoCase(name, ".jpeg")) return ImageType::kJpeg;
    if (EndsWithNoCase(name, ".png")) return ImageType::kPng;
    return ImageType::kBmp;
}

bool StartsWith(std::string_view name, std::string_view start) { return name.substr(0, start.size()) == start; }

// The device path of a mapped name; false when there is none. Names in the visualisation
// folder get backslashes in their prefix, which the file layer's conversion places where the
// configuration keeps that folder.
bool DevicePathOf(const char* pszMapped, std::string* pPath) {
    constexpr size_t kMaxCopy = 259;
    std::string copy(pszMapped, strnlen(pszMapped, kMaxCopy));
    const bool visu = StartsWith(copy, "visu/");
    const bool dotVisu = StartsWith(copy, ".\\visu/") || StartsWith(copy, ".\\visu\\") || StartsWith(copy, "./visu/") ||
                         StartsWith(copy, "./visu\\");
    if (!visu && !dotVisu && (copy[0] == '\\' || copy[0] == '/')) {
        *pPath = copy;
        return true;
    }
    if (visu) copy[4] = '\\';
    if (dotVisu) {
        copy[1] = '\\';
        copy[6] = '\\';
    }
    char* converted = SysFileConvertToOsPath(copy.c_str());
    if (converted != nullptr) {
        *pPath = converted;
        SysMemFreeData("SysFile", converted);
        return true;
    }
    if (!visu && !dotVisu) return false;
    // The visualisation folder beside the program.
    *pPath = pal::fs::DeviceProgramDirectory() + (dotVisu ? copy.substr(2) : copy);
    return true;
}

RTS_RESULT ResultOfDeviceError(uint32_t error) {
    switch (error) {
        case pal::fs::kErrFileNotFound:
        case pal::fs::kErrPathNotFound: return ERR_NO_OBJECT;
        case pal::fs::kErrNotEnoughMemory: return ERR_NO_MEMORY;
        default: return ERR_FAILED;
    }
}

// Opens a regular file for reading (never waiting on a FIFO); -1 with the result set.
int OpenImage(const std::string& hostPath, RTS_RESULT* pResult) {
    const int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *pResult = ResultOfDeviceError(pal::fs::DeviceError(errno));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *pResult = ERR_FAILED;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Reads up to size bytes from the file's offset; the number read.
size_t ReadUpTo(int fd, uint8_t* data, size_t size, off_t offset) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

Decoded LoadBmp(int fd, const char* pszPath) {
    Decoded decoded;
    struct stat st {};
    if (fstat(fd, &st) != 0) return decoded;
    // The headers first: the picture's size decides whether its pixels are read at all, and
    // how much of the file is (nothing behind its last row).
    uint8_t headers[14 + 124 + 12];
    pal::draw::Size size;
    uint64_t used = 0;
    if (!pal::draw::ReadBmpSize(headers, ReadUpTo(fd, headers, sizeof(headers), 0), &size, &used)) return decoded;
    if (!WithinPixelLimit("BMP", pszPath, static_cast<RTS_UI64>(size.width), static_cast<RTS_UI64>(size.height),
                          MaxPixels())) {
        decoded.result = ERR_OUT_OF_RANGE;
        return decoded;
    }
    // Nor more than the largest picture the limit allows takes, whatever offset its pixels claim.
    const uint64_t largest = sizeof(headers) + 256 * 4 + MaxPixels() * 4;
    const size_t bytes = static_cast<size_t>(std::min({static_cast<uint64_t>(st.st_size), used, largest}));
    if (bytes > 0xFFFFFFFFu) {
        decoded.result = ERR_NO_MEMORY;
        return decoded;
    }
    auto* data = static_cast<uint8_t*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(bytes), nullptr));
    if (data == nullptr && bytes != 0) {
        decoded.result = ERR_NO_MEMORY;
        return decoded;
    }
    const size_t got = ReadUpTo(fd, data, bytes, 0);
    pal::draw::BmpStatus status = pal::draw::BmpStatus::kRefused;
    decoded.pBitmap = pal::draw::ReadBmp(data, got, &status);
    if (data != nullptr) SysMemFreeData(kOwner, data);
    decoded.result = status == pal::draw::BmpStatus::kOk         ? ERR_OK
                     : status == pal::draw::BmpStatus::kNoMemory ? ERR_NO_MEMORY
                                                                 : ERR_FAILED;
    return decoded;
}

Decoded Load(ImageType type, const std::string& devicePath, const DecodeArray* array) {
    Decoded decoded;
    const int fd = OpenImage(pal::fs::HostPath(devicePath), &decoded.result);
    if (fd < 0) return decoded;
    if (type == ImageType::kBmp) {
        decoded = LoadBmp(fd, devicePath.c_str());
        close(fd);
        return decoded;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        decoded.result = ERR_NO_MEMORY;
        return decoded;
    }
    decoded = type == ImageType::kJpeg ? DecodeJpeg(file, devicePath.c_str(), *array, MaxPixels())
                                       : DecodePng(file, devicePath.c_str(), *array, KeepPngPalette(), MaxPixels());
    fclose(file);
    return decoded;
}

}  // namespace

bool WithinPixelLimit(const char* pszKind, const char* pszPath, RTS_UI64 width, RTS_UI64 height, RTS_UI64 maxPixels) {
    if (width * height <= maxPixels) return true;
    // A page or a project can name such files again and again: rated by the file.
    char path[SYSFILE_MAX_PATH];
    LogPrintableText(path, sizeof(path), pszPath);
    LogAddRepeating(STD_LOGGER, path, static_cast<RTS_UI32>(strlen(path)), CMPID_SysGraphic, LOG_WARNING,
                    ERR_OUT_OF_RANGE, 0,
                    "%s image <file>%s</file> refused: %llu x %llu pixels, more than the %llu of %s in [%s]", pszKind,
                    path, static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                    static_cast<unsigned long long>(maxPixels), SYSGRAPHIC_KEY_MAX_IMAGE_PIXELS,
                    SYSGRAPHIC_SETTINGS_SECTION);
    return false;
}

void ReportTooLarge(const char* pszKind, const char* pszPath, unsigned long needed, const DecodeArray& array) {
    printf("Error: The %s %s needs %lu bytes RAM. The setting ``%s`` in [%s] is set to %lu bytes.\r\n", pszKind, pszPath,
           needed, SYSGRAPHIC_KEY_MAX_JPEG_BYTE_ARRAY_SIZE, SYSGRAPHIC_SETTINGS_SECTION,
           static_cast<unsigned long>(array.size));
    fflush(stdout);
}

void ResetImageState() {
    if (s_images.array.pData != nullptr) SysMemFreeData(kOwner, s_images.array.pData);
    s_images = ImageState{};
}

namespace testing {
void SetAvailableMemory(RTS_UI64 bytes) { s_availableMemoryForTest = bytes; }
}  // namespace testing

}  // namespace sysgraphic

using namespace sysgraphic;

RTS_RESULT SysGraphicCreateBitmap(SysGraphicDeviceContext hDc, const char* pszFileName, RTS_UI32 /*ulColor*/,
                                  RTS_UI32 /*ulFlags*/, SysGraphicBitmap* phBitmap) {
    if (ContextOf(hDc) == nullptr || pszFileName == nullptr || phBitmap == nullptr) return ERR_PARAMETER;
    *phBitmap = RTS_INVALID_HANDLE;
    char mapped[SYSFILE_MAX_PATH] = {};
    RTS_RESULT result = SysFileGetFullPath(pszFileName, mapped, sizeof(mapped));
    if (result != ERR_OK) return result;

    const ImageType type = TypeOf(mapped);
    // Every instance draws on a thread of its own: their JPEG and PNG loads take turns with the
    // one decode array, which would otherwise hold the rows of two pictures at once.
    std::unique_lock arrayInUse(s_arrayLock, std::defer_lock);
    const DecodeArray* array = nullptr;
    if (type != ImageType::kBmp) {
        arrayInUse.lock();
        array = AcquireDecodeArray(&result);
        if (array == nullptr) return result;
    }
    std::string devicePath;
    if (mapped[0] == '\0' || !DevicePathOf(mapped, &devicePath)) return ERR_FAILED;

    const Decoded decoded = Load(type, devicePath, array);
    if (arrayInUse.owns_lock()) arrayInUse.unlock();
    if (decoded.pBitmap == nullptr) return decoded.result != ERR_OK ? decoded.result : ERR_FAILED;
    auto* record = static_cast<BitmapRecord*>(SysMemAllocData(kOwner, sizeof(BitmapRecord), nullptr));
    if (record == nullptr) {
        pal::draw::Release(decoded.pBitmap);
        return ERR_NO_MEMORY;
    }
    record->pBitmap = decoded.pBitmap;
    record->hasAlpha = decoded.hasAlpha ? 1 : 0;
    *phBitmap = record;
    return ERR_OK;
}

RTS_RESULT SysGraphicGetBitmapSize(SysGraphicBitmap hBitmap, SysGraphicSize* pSize) {
    const BitmapRecord* bitmap = BitmapOf(hBitmap);
    if (bitmap == nullptr || pSize == nullptr) return ERR_PARAMETER;
    const pal::draw::Size size = pal::draw::SizeOf(bitmap->pBitmap);
    *pSize = SysGraphicSize{static_cast<RTS_I16>(size.width), static_cast<RTS_I16>(size.height)};
    return ERR_OK;
}

RTS_RESULT SysGraphicDrawBitmap(SysGraphicDeviceContext hDc, SysGraphicBitmap hBitmap, SysGraphicRect rect,
                                RTS_UI32 ulColorKey, RTS_UI32 ulFlags) {
    ContextRecord* ctx = ContextOf(hDc);
    BitmapRecord* bitmap = BitmapOf(hBitmap);
    if (ctx == nullptr || bitmap == nullptr) return ERR_PARAMETER;
    const pal::draw::Size size = pal::draw::SizeOf(bitmap->pBitmap);
    const int64_t bw = size.width;
    const int64_t bh = size.height;
    const SysGraphicRect mapped = MapRect(ctx, rect);
    int64_t x = mapped.left;
    int64_t y = mapped.top;
    const bool natural = (ulFlags & SYSGRAPHIC_BITMAP_NATURAL_SIZE) != 0;
    const int64_t right = natural ? x + bw : mapped.right;
    const int64_t bottom = natural ? y + bh : mapped.bottom;

    int64_t dw = right - x;
    int64_t dh = bottom - y;
    if ((ulFlags & SYSGRAPHIC_BITMAP_KEEP_ASPECT) != 0) {
        const int64_t w = dw;
        const int64_t h = dh;
        if (static_cast<double>(w) / static_cast<double>(bw) < static_cast<double>(h) / static_cast<double>(bh)) {
            dw = w;
            dh = w * bh / bw;
        } else {
            dw = h * bw / bh;
            dh = h;
        }
        const int64_t rw = mapped.right - mapped.left;
        const int64_t rh = mapped.bottom - mapped.top;
        if (dw < rw) {
            if ((ulFlags & SYSGRAPHIC_BITMAP_HCENTER) != 0) x += rw / 2 - dw / 2;
            if ((ulFlags & SYSGRAPHIC_BITMAP_RIGHT) != 0) x += rw - dw;
        }
        if (dh < rh) {
            if ((ulFlags & SYSGRAPHIC_BITMAP_VCENTER) != 0) y += rh / 2 - dh / 2;
            if ((ulFlags & SYSGRAPHIC_BITMAP_BOTTOM) != 0) y += rh - dh;
        }
    }

    // A bitmap with alpha is composed by it even when a colour key is asked for.
    pal::draw::BitmapMode mode = pal::draw::BitmapMode::kCopy;
    if (bitmap->hasAlpha != 0) {
        mode = pal::draw::BitmapMode::kAlphaBlend;
    } else if ((ulFlags & SYSGRAPHIC_BITMAP_COLOR_KEY) != 0) {
        mode = pal::draw::BitmapMode::kColorKey;
    }
    pal::draw::DrawBitmap(ctx->pOsDc, static_cast<int>(x), static_cast<int>(y), static_cast<int>(dw),
                          static_cast<int>(dh), bitmap->pBitmap, mode, SysGraphicConvertColor(ulColorKey));
    return ERR_OK;
}

RTS_RESULT SysGraphicFreeBitmap(SysGraphicDeviceContext hDc, SysGraphicBitmap hBitmap) {
    BitmapRecord* bitmap = BitmapOf(hBitmap);
    if (ContextOf(hDc) == nullptr || bitmap == nullptr) return ERR_PARAMETER;
    pal::draw::Release(bitmap->pBitmap);
    SysMemFreeData(kOwner, bitmap);
    return ERR_OK;
}
