// A ZQDriverHost over the platform layer: registry reads from a pal::Registry and debug
// lines into pal::DebugOutWrite. For the runtime and tests that activate our drivers:
//
//     ZQDriverHost host = zqdriver::MakePalDriverHost(pal::TheRegistry());
//     pal::TheDeviceManager().ActivateDevice("Software\\ZQ\\ZQDriver", &host, &hDevice);
//
// The registry must outlive the device; the record itself is copied by the driver's Init.
#pragma once

#include "PalDebugOut.h"
#include "PalRegistry.h"
#include "ZQDriverHost.h"

namespace zqdriver {

inline int32_t PalQueryValue(void* context, const char* keyPath, const char* name, uint32_t* pType, void* pData,
                             uint32_t* pSize) {
    auto* registry = static_cast<pal::Registry*>(context);
    if (registry == nullptr || keyPath == nullptr || name == nullptr || pSize == nullptr) return -1;
    pal::RegKeyHandle hKey = pal::kRegRoot;
    if (registry->OpenKey(pal::kRegRoot, keyPath, &hKey) != ERR_OK) return -1;
    pal::RegType type = pal::kRegNone;
    RTS_UI32 size = *pSize;
    RTS_RESULT result = registry->QueryValue(hKey, name, &type, pData, &size);
    registry->CloseKey(hKey);
    *pSize = size;
    if (pType != nullptr) *pType = type;
    return result == ERR_OK ? 0 : -1;
}

inline void PalDebugOut(void*, const char* text) {
    if (text != nullptr) pal::DebugOutWrite(text);
}

inline ZQDriverHost MakePalDriverHost(pal::Registry& registry) {
    ZQDriverHost host{};
    host.Size = sizeof(ZQDriverHost);
    host.Context = &registry;
    host.QueryValue = &PalQueryValue;
    host.DebugOut = &PalDebugOut;
    return host;
}

}  // namespace zqdriver
