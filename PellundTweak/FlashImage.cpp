/*
 * Writes chosen flash regions to an image file and finds how much of a flash range is in use. An
 * image is a signature, the span's start and length, one record per region with a byte sum in its
 * header, and an end record; a sum is known only after its data, so it is filled in by seeking
 * back. Flash reads go through FlashLayoutRead. The ECC choice set by SetFlashLayoutEcc is shared
 * state: a NAND backup overrides the setting for each record and then applies that choice again.
 */
#include "FlashImage.h"

#include "BspInternal.h"
#include "CmpByteOrder.h"
#include "FlashLib.h"
#include "PalSync.h"
#include "ReplaceFile.h"

#include <atomic>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tweak {

namespace {

constexpr uint32_t kScanBlock = 2048;

std::atomic<bool> g_layoutEcc{false};

bool IsNand() { return FlashOperations() != nullptr && FlashInit() == kFlashNand; }

void ApplyEcc(bool on) {
    const FlashOps* ops = FlashOperations();
    if (ops != nullptr && ops->setEcc != nullptr) ops->setEcc(on ? 1 : 0);
}

using byteorder::PutLe32;

bool WriteAll(std::FILE* file, const void* data, size_t size) { return std::fwrite(data, 1, size, file) == size; }

bool WriteWords(std::FILE* file, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        uint8_t b[4];
        PutLe32(b, w);
        if (!WriteAll(file, b, 4)) return false;
    }
    return true;
}

// One record: header, the region's bytes in pieces, the byte sum put in behind. False when
// the flash cannot be read, the file not written, or the user aborted.
bool WriteBinRecord(const FlashRegion& region, std::FILE* file, std::vector<uint8_t>& piece, BackupUi& ui) {
    // From here the lock is held until FlashUnlock at the end, so later failures set ok and fall
    // through rather than return.
    if (!FlashLock(pal::kWaitForever)) {
        ui.Error(kReadFailedText);
        return false;
    }
    ui.Status("Generating CRC...");
    bool ok = WriteWords(file, {region.start, region.length}) && std::fflush(file) == 0;
    const long checksumAt = ok ? std::ftell(file) : -1;
    // Holds the sum's place; the position before it is kept for the seek back.
    ok = ok && checksumAt >= 0 && WriteWords(file, {0});
    if (!ok) ui.Error(kWriteFailedText);
    ui.Status("Backing up Flash to IMAGE File");
    ui.ProgressRange(region.length < 2 ? 0 : region.length >> 10);
    // NAND is backed up with ECC, unless the record's first page shows that its data was
    // written without.
    const bool nand = IsNand();
    const bool eccBefore = g_layoutEcc.load();
    if (nand) {
        ApplyEcc(true);
        uint8_t probe[64];
        FlashLayoutRead(probe, region.start, sizeof probe);
        const uint32_t error = FlashLastError();
        if (error == kFlashErrCorrected || error == kFlashErrUncorrectable) ApplyEcc(false);
    }
    uint32_t checksum = 0;
    uint32_t remaining = region.length;
    while (ok && remaining > 0) {
        if (ui.Aborted()) {
            ok = false;
            break;
        }
        const uint32_t n = remaining < kBinPiece ? remaining : kBinPiece;
        const uint32_t at = region.start + (region.length - remaining);
        if (!FlashLayoutRead(piece.data(), at, n)) {
            ui.Error(kReadFailedText);
            ok = false;
            break;
        }
        // The sum covers the data bytes alone, not the header, and wraps at 32 bits.
        for (uint32_t i = 0; i < n; ++i) checksum += piece[i];
        if (!WriteAll(file, piece.data(), n)) {
            ui.Error(kWriteFailedText);
            ok = false;
            break;
        }
        remaining -= n;
        ui.ProgressPosition((region.length - remaining) >> 10);
    }
    // Reached after an abort or a failed read too, since the loop only breaks.
    if (nand) ApplyEcc(eccBefore);
    if (ok) {
        // The second seek puts the file position behind the data again, where the next record or
        // the end record starts.
        ok = std::fseek(file, checksumAt, SEEK_SET) == 0 && WriteWords(file, {checksum}) &&
             std::fseek(file, 0, SEEK_END) == 0;
        if (!ok) ui.Error(kWriteFailedText);
    }
    FlashUnlock();
    return ok;
}

}  // namespace

void DefaultFlashRegions(FlashRegion (&regions)[kFlashRegions]) {
    const FlashRegion defaults[kFlashRegions] = {
        {"Bootloader", 0x00000000, 0x00040000, 3, 0}, {"ConfigBlock", 0x00040000, 0x00040000, 3, 0},
        {"IMAGE", 0x00080000, 0x01400000, 3, 0},      {"Registry", 0x01400000, 0x00080000, 0, 0},
        {"FileSystem", 0x01480000, 0x0B800000, 0, 0},
    };
    for (int i = 0; i < kFlashRegions; ++i) regions[i] = defaults[i];
}

std::string FlashSizeText(uint32_t bytes) {
    char text[32];
    if (bytes > 0xFFFFF) std::snprintf(text, sizeof(text), "%.2f MB", static_cast<double>(bytes >> 10) / 1024.0);
    else if (bytes >= 1024) std::snprintf(text, sizeof(text), "%.2f KB", static_cast<double>(bytes) / 1024.0);
    else std::snprintf(text, sizeof(text), "%u B", bytes);
    return text;
}

// Returns 0 when there is no read operation to call, which the callers here take as a failed read.
uint32_t FlashLayoutRead(void* buffer, uint32_t offset, uint32_t length) {
    const FlashOps* ops = FlashOperations();
    if (ops == nullptr || ops->read == nullptr) return 0;
    return ops->read(buffer, offset, length);
}

void SetFlashLayoutEcc(bool on) {
    g_layoutEcc = on;
    ApplyEcc(on);
}

// Searches backwards for the last word that is not all ones, the erased state, and returns the
// length up to its end. For 5000 bytes the first piece is the odd 904 at the tail, so the pieces
// before it start at multiples of 2048 from offset; a last used word at 4096 gives 4100.
uint32_t ScanUsedBytes(uint32_t offset, uint32_t length) {
    const FlashOps* ops = FlashOperations();
    if (ops == nullptr || length == 0) return 0;
    uint8_t block[kScanBlock];
    uint32_t end = length;
    while (end > 0) {
        const uint32_t n = end % kScanBlock != 0 ? end % kScanBlock : kScanBlock;
        const uint32_t from = end - n;
        if (FlashLayoutRead(block, offset + from, n)) {
            for (uint32_t w = n / 4; w > 0; --w) {
                uint32_t word;
                std::memcpy(&word, block + (w - 1) * 4, 4);
                if (word != 0xFFFFFFFF) return from + w * 4;
            }
        }
        end = from;
    }
    return 0;
}

bool WriteBinImage(const std::string& path, const FlashRegion (&regions)[kFlashRegions], uint32_t mask, BackupUi& ui) {
    // 64 bits keep the end of a region that reaches 4 GB from wrapping, and lo still at its start
    // value means that mask chose no region.
    uint64_t lo = UINT64_MAX, hi = 0;
    for (int i = 0; i < kFlashRegions; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        lo = std::min<uint64_t>(lo, regions[i].start);
        hi = std::max<uint64_t>(hi, uint64_t{regions[i].start} + regions[i].length);
    }
    if (lo == UINT64_MAX || hi - lo > UINT32_MAX) return false;
    // A region left out but touching the span needs the user's consent, asked once at most: with
    // the default regions, Bootloader and IMAGE without ConfigBlock is such a case, as ConfigBlock
    // at 0x40000 lies between them.
    for (int i = 0; i < kFlashRegions; ++i) {
        if ((mask & (1u << i)) != 0) continue;
        const uint64_t start = regions[i].start, end = start + regions[i].length;
        if (start < hi && lo < end) {
            if (!ui.ConfirmNonContiguous()) return false;
            break;
        }
    }

    ReplaceFile image(path);
    std::FILE* file = image.File();
    if (file == nullptr) {
        // Said, not only ended: the backup the user asked for does not exist.
        ui.Error(kWriteFailedText);
        return false;
    }
    std::vector<uint8_t> piece(kBinPiece);
    bool ok = WriteAll(file, kBinSignature, sizeof(kBinSignature)) &&
              WriteWords(file, {static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo)});
    if (!ok) ui.Error(kWriteFailedText);
    for (int i = 0; ok && i < kFlashRegions; ++i) {
        if ((mask & (1u << i)) != 0) ok = WriteBinRecord(regions[i], file, piece, ui);
    }
    // The end record has the shape of a record header: start 0, the entry point in place of the
    // length, sum 0.
    ok = ok && WriteWords(file, {0, kBinEndEntryPoint, 0});
    if (!ok) return false;
    // Reached only when every write succeeded; the failures above return without a Commit.
    if (!image.Commit()) {
        ui.Error(kWriteFailedText);
        return false;
    }
    return true;
}

}  // namespace tweak
