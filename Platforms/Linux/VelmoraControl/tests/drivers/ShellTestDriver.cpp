// The smallest stream driver with the system driver's prefix: enough for the shell's
// activation, open, close and deactivation.
#include "PalStreamDriver.h"

namespace {
constexpr uintptr_t kContext = 0x5A5A;
uintptr_t g_nextOpen = 0x100;
}  // namespace

PAL_STREAM_EXPORT uintptr_t LZS_Init(const char*, const void*) { return kContext; }
PAL_STREAM_EXPORT bool LZS_Deinit(uintptr_t context) { return context == kContext; }
PAL_STREAM_EXPORT uintptr_t LZS_Open(uintptr_t context, uint32_t, uint32_t) {
    return context == kContext ? g_nextOpen++ : 0;
}
PAL_STREAM_EXPORT bool LZS_Close(uintptr_t) { return true; }
PAL_STREAM_EXPORT bool LZS_IOControl(uintptr_t, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) {
    return false;
}
