/*
 * Ties the flash kind, the operation table, the named lock and the size into one process-wide
 * state, and searches the flash for an operating-system image on top of them. FlashInit picks the
 * NOR or NAND side by processor, and NandInit hands size and family back through SetGeometry.
 * FlashLock initialises on demand; FlashOperations and FlashSize give null and 0 until then.
 * FlashClose returns to that point, so a later FlashInit starts over.
 */
#include "FlashLib.h"

#include "Board.h"
#include "CmpByteOrder.h"
#include "CoprocLib.h"
#include "PalSync.h"

#include <cstring>

namespace tweak {

namespace {

struct LibraryState {
    uint32_t kind = kFlashNone;
    bool initialised = false;
    pal::NamedMutexHandle mutex = nullptr;
    FlashOps ops{};
    // Stays false on Tegra, where the kind is known but FlashOperations must give null.
    bool haveOps = false;
    uint32_t size = 0;
    uint32_t chipKind = 0;
    uint32_t lastError = kFlashErrNone;
    flash::Progress progress;
};

LibraryState& S() {
    static LibraryState state;
    return state;
}

constexpr uint32_t kSearchStep = 0x40000;
constexpr uint32_t kBootArea = 0x40000;
constexpr uint32_t kMagicEcec = 0x43454345;  // "ECEC"
constexpr uint32_t kMagicComp = 0x504D4F43;  // "COMP"

using byteorder::Le32;

}  // namespace

namespace flash {

// Skips calls between steps: with a step of 0x40000, done = 0x90000 moves next from 0 to 0xC0000,
// and reports below that return true without a call.
bool Progress::Report(uint32_t done, uint32_t total) {
    if (callback == nullptr || done < next) return true;
    while (next <= done && step != 0) next += step;
    if (step == 0) next = 0xFFFFFFFF;
    return callback(done, total) != 0;
}

Progress& TheProgress() { return S().progress; }
void SetLastError(uint32_t error) { S().lastError = error; }
void SetGeometry(uint32_t size, uint32_t chipKind) {
    S().size = size;
    S().chipKind = chipKind;
}

}  // namespace flash

uint32_t FlashInit() {
    LibraryState& s = S();
    if (s.initialised) return s.kind;
    s.mutex = pal::NamedMutexOpen(pal::board::TheBoard().ObjectName(u"OnModuleFlash"), nullptr);
    if (s.mutex == nullptr) return kFlashNone;
    s.initialised = true;
    pal::NamedMutexLock(s.mutex, pal::kWaitForever);
    bool ok = true;
    switch (GetProcessorId()) {
    case kProcessorTegra2: s.kind = kFlashTegra2; break;
    case kProcessorTegra3: s.kind = kFlashTegra3; break;
    case kProcessorPxa270:
        s.kind = kFlashNor;
        ok = flash::NorInit(&s.ops) != 0;
        s.haveOps = ok;
        break;
    default:
        // The PXA3xx modules (and any processor the library does not know) carry NAND behind
        // the data flash controller.
        s.kind = kFlashNand;
        ok = flash::NandInit(&s.ops) != 0;
        s.haveOps = ok;
        break;
    }
    pal::NamedMutexUnlock(s.mutex);
    // FlashClose goes by the kind set before the probe, so it also releases what a failed start
    // left open, such as NandInit's shared map. The last error survives it.
    if (!ok) {
        FlashClose();
        return kFlashNone;
    }
    return s.kind;
}

uint32_t FlashLock(uint32_t timeoutMs) {
    LibraryState& s = S();
    if (!s.initialised && FlashInit() == kFlashNone) return 0;
    if (s.mutex == nullptr) return 0;
    const pal::WaitStatus status = pal::NamedMutexLock(s.mutex, timeoutMs);
    // An abandoned lock counts as taken: this caller now owns it and must release it.
    return status == pal::WaitStatus::Ok || status == pal::WaitStatus::Abandoned ? 1 : 0;
}

void FlashUnlock() {
    if (S().mutex != nullptr) pal::NamedMutexUnlock(S().mutex);
}

void FlashClose() {
    LibraryState& s = S();
    if (s.kind == kFlashNor) flash::NorClose();
    if (s.kind == kFlashNand) flash::NandClose();
    if (s.mutex != nullptr) pal::NamedMutexClose(s.mutex);
    s.mutex = nullptr;
    s.kind = kFlashNone;
    s.initialised = false;
    s.haveOps = false;
    s.ops = FlashOps{};
    s.size = 0;
}

void FlashSetProgress(FlashProgress callback, uint32_t step) {
    flash::Progress& p = S().progress;
    p.callback = callback;
    p.step = callback != nullptr ? step : 0;
}

const FlashOps* FlashOperations() { return S().haveOps ? &S().ops : nullptr; }
uint32_t FlashSize() { return S().size; }
uint32_t FlashChipKind() { return S().chipKind; }
uint32_t FlashLastError() { return S().lastError; }

uint32_t FlashFindOsImage(uint32_t skipBootArea, uint32_t* offset, uint32_t* size) {
    // The layout dialog already holds the lock when it searches, so the lock has to nest within a
    // thread.
    if (!FlashLock(pal::kWaitForever)) return 0;
    const FlashOps* ops = FlashOperations();
    const uint32_t total = FlashSize();
    uint32_t found = 0;
    for (uint32_t at = skipBootArea ? kBootArea : 0; ops != nullptr && at < total; at += kSearchStep) {
        uint8_t head[512];
        // A step that cannot be read is passed over and the search goes on.
        if (!ops->read(head, at, sizeof(head))) continue;
        if (Le32(head + 64) == kMagicEcec) {
            // The ROM header the image names; the image is the one whose header agrees
            // with the start the image records.
            const uint32_t headerAt = Le32(head + 72);
            uint8_t header[84];
            // The zeros keep the fields taken below defined when the header is out of range or
            // unreadable.
            std::memset(header, 0, sizeof(header));
            const bool read = headerAt < total && total - headerAt >= sizeof(header) &&
                              ops->read(header, headerAt, sizeof(header));
            FlashUnlock();
            // A header whose end lies before its start, or an image that would reach past the
            // flash's end, is no image the flash holds: its size would wrap or name other bytes.
            const uint32_t imageStart = Le32(header + 8), imageEnd = Le32(header + 12);
            // With 0x80101000 at byte 68 and headerAt 0x1000, imageStart must be 0x80100000; an
            // imageEnd of 0x80900000 then gives 0x800000 bytes. A mismatch returns 0 without
            // trying later steps.
            if (read && Le32(head + 68) - headerAt == imageStart && imageEnd >= imageStart &&
                imageEnd - imageStart <= total - at) {
                if (offset != nullptr) *offset = at;
                if (size != nullptr) *size = imageEnd - imageStart;
                return 1;
            }
            return 0;
        }
        // Summed wide: a length near 4 GB would wrap to a few bytes.
        if (const uint64_t compSize = uint64_t{Le32(head + 8)} + 20;
            Le32(head) == kMagicComp && compSize <= total - at) {
            // A stored length of 0x100000 arrives here as 0x100014, while 0xFFFFFFF0 sums to
            // 0x100000004 and is refused.
            if (offset != nullptr) *offset = at;
            if (size != nullptr) *size = static_cast<uint32_t>(compSize);
            found = 1;
            break;
        }
    }
    FlashUnlock();
    return found;
}

namespace testing {
void ResetFlashLib() {
    FlashClose();
    // Also drops what FlashClose keeps: the last error, chip kind and progress callback.
    S() = LibraryState{};
}

void ForgetFlashLibInForkedChild() {
    // FlashClose here would call NamedMutexClose on the inherited handle.
    flash::NandForget();
    S() = LibraryState{};
}
}  // namespace testing

}  // namespace tweak
