// A small stream driver for the device manager's tests.
#include "PalStreamDriver.h"
#include "PalTestDriver.h"

#include <cstring>

namespace {

// The probe belongs to the test: TST_Init stores the bus context pointer, the later calls count
// into it, so it must outlive them. Without a bus context it is null, which each use checks.
PalTestDriverProbe* g_probe = nullptr;
uintptr_t g_nextOpen = 0x100;
char g_keyPath[256];

}  // namespace

PAL_STREAM_EXPORT uintptr_t TST_Init(const char* registryPath, const void* busContext) {
    g_probe = static_cast<PalTestDriverProbe*>(const_cast<void*>(busContext));
    // Copies at most 255 bytes, so the last byte of the static array stays zero and ends a longer
    // path. strncpy fills the rest with zeros, leaving nothing of an earlier path.
    std::strncpy(g_keyPath, registryPath != nullptr ? registryPath : "", sizeof g_keyPath - 1);
    if (g_probe != nullptr) {
        ++g_probe->inits;
        std::memcpy(g_probe->registryPath, g_keyPath, sizeof g_keyPath);
        if (g_probe->failInit) return 0;
    }
    return kPalTestDeviceContext;
}

PAL_STREAM_EXPORT bool TST_Deinit(uintptr_t context) {
    if (g_probe != nullptr) ++g_probe->deinits;
    return context == kPalTestDeviceContext;
}

PAL_STREAM_EXPORT uintptr_t TST_Open(uintptr_t context, uint32_t access, uint32_t share) {
    if (context != kPalTestDeviceContext) return 0;
    if (g_probe != nullptr) {
        ++g_probe->opens;
        g_probe->lastAccess = access;
        g_probe->lastShare = share;
    }
    // Handles count up from 0x100, so an open never yields the 0 that means failure, and
    // TST_IOControl can refuse anything lower.
    return g_nextOpen++;
}

PAL_STREAM_EXPORT bool TST_Close(uintptr_t) {
    if (g_probe != nullptr) ++g_probe->closes;
    return true;
}

PAL_STREAM_EXPORT uint32_t TST_Read(uintptr_t, void* buffer, uint32_t count) {
    std::memset(buffer, 'r', count);
    return count;
}

#ifndef PAL_TEST_DRIVER_WITHOUT_IOCONTROL
PAL_STREAM_EXPORT bool TST_IOControl(uintptr_t open, uint32_t code, const void* pIn, uint32_t inSize, void* pOut,
                                     uint32_t outSize, uint32_t* pBytesReturned) {
    if (open < 0x100) return false;
    const auto* in = static_cast<const unsigned char*>(pIn);
    auto* out = static_cast<unsigned char*>(pOut);
    switch (code) {
    case kPalTestIoctlReverse:
        if (in == nullptr || out == nullptr || outSize < inSize) return false;
        // The buffers must not overlap: "abc" reversed in place would end as "cbc".
        for (uint32_t i = 0; i < inSize; ++i) out[i] = in[inSize - 1 - i];
        if (pBytesReturned != nullptr) *pBytesReturned = inSize;
        return true;
    case kPalTestIoctlKeyPath: {
        // The length leaves out the terminating zero, so the caller has to go by the byte count.
        uint32_t n = static_cast<uint32_t>(std::strlen(g_keyPath));
        if (out == nullptr || outSize < n) return false;
        std::memcpy(out, g_keyPath, n);
        if (pBytesReturned != nullptr) *pBytesReturned = n;
        return true;
    }
    default:
        // An unknown code fails but still reports one byte; the other failures leave the count
        // alone.
        if (pBytesReturned != nullptr) *pBytesReturned = 1;
        return false;
    }
}
#endif
