// The flash layout's regions and its backup image: the five regions of the module's flash,
// the size texts the dialog shows, the used bytes of a range, and the ".bin" image a backup
// writes (signature "B000FF\n", image start and length, one record per region with the byte
// sum of its data, and the end record). The dialog side (questions, progress, abort) comes
// in through BackupUi, so the writer runs the same under any dialog host and in tests.
#pragma once

#include <cstdint>
#include <string>

namespace tweak {

struct FlashRegion {
    const char* name;
    uint32_t start;
    uint32_t length;
    uint32_t flags;  // bit 0: start fixed, bit 1: length fixed
    uint32_t used;
};

inline constexpr int kFlashRegions = 5;
inline constexpr int kRegionBootloader = 0;
inline constexpr int kRegionConfigBlock = 1;
inline constexpr int kRegionImage = 2;
inline constexpr int kRegionRegistry = 3;
inline constexpr int kRegionFileSystem = 4;

// The table as the program starts with it.
void DefaultFlashRegions(FlashRegion (&regions)[kFlashRegions]);

// "1.00 MB", "1024.00 KB", "1000 B".
std::string FlashSizeText(uint32_t bytes);

// Reads flash for the layout through the library's read operation: 1 on success. On NAND of
// family 3 the library runs each read at raised priority itself.
uint32_t FlashLayoutRead(void* buffer, uint32_t offset, uint32_t length);
// The ECC setting the layout chose (no effect on NOR); a backup switches it on around each
// record of NAND flash and returns to this one.
void SetFlashLayoutEcc(bool on);

// The used length of [offset, offset + length): just behind the last word that is not
// 0xFFFFFFFF, scanned backwards in blocks of 2048 bytes; blocks that cannot be read count
// as unused. The caller holds the flash lock.
uint32_t ScanUsedBytes(uint32_t offset, uint32_t length);

// Image file layout.
inline constexpr char kBinSignature[7] = {'B', '0', '0', '0', 'F', 'F', '\n'};
inline constexpr uint32_t kBinEndEntryPoint = 0xBCA01000;
inline constexpr uint32_t kBinPiece = 0x40000;

// The backup's dialog side.
class BackupUi {
public:
    virtual ~BackupUi() = default;
    // "IMAGE will be non contiguous ..." (Yes/No): true to go on.
    virtual bool ConfirmNonContiguous() = 0;
    virtual void Status(const std::string& text) = 0;
    virtual void ProgressRange(uint32_t maximum) = 0;
    virtual void ProgressPosition(uint32_t position) = 0;
    // A message box with caption "ERROR".
    virtual void Error(const std::string& text) = 0;
    virtual bool Aborted() = 0;
};

inline constexpr char kNonContiguousQuestion[] =
    "IMAGE will be non contiguous. This is potentially dangerous since skipped regions will be deleted, but "
    "not restored when using this bin file. Are you sure you want to do this?";
inline constexpr char kReadFailedText[] = "Error while reading flash image";
inline constexpr char kWriteFailedText[] = "Error while writing file, check if disk is full";

// Writes the regions of `mask` (bit i for region i) to `path`. The image is built under a
// temporary name beside it and takes the chosen name only when it is complete: an abort, a
// refused question or a failure leaves no file (and an earlier file of that name untouched).
bool WriteBinImage(const std::string& path, const FlashRegion (&regions)[kFlashRegions], uint32_t mask, BackupUi& ui);

}  // namespace tweak
