// Special memory areas. Only the marker area is served: shared memory mapped from the
// physical address configured in [SysMem] "WinCE.MemoryAddress".
#include "SysMemItf.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysShmItf.h"

namespace {

// Opens the shared memory "MarkerMemory" at the physical address with the caller's size
// (the open may write back the size of an area of that name that is already open) and
// answers its mapped address; the shared-memory handle is not kept.
void* OpenMarkerMemory(RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hShm = SysSharedMemoryOpen(SYSMEM_MARKER_NAME, ulPhysicalAddress, pulSize, &result);
    if (hShm == RTS_INVALID_HANDLE || result != ERR_OK) {
        RtsSetResult(pResult, result != ERR_OK ? result : ERR_FAILED);
        return nullptr;
    }
    void* p = SysSharedMemoryGetPointer(hShm, &result);
    RtsSetResult(pResult, p != nullptr ? ERR_OK : result);
    return p;
}

}  // namespace

void* SysMemAllocArea(const char* /*pszComponentName*/, RTS_UI16 usType, RTS_UI32 ulSize, RTS_RESULT* pResult) {
    if (usType != MM_AREA_MARKER) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    RTS_I32 address = 0;
    SettgGetIntValue(SYSMEM_SETTINGS_SECTION, SYSMEM_KEY_MARKER_ADDRESS, &address, 0, 0);
    if (address == 0) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    RTS_UI32 size = ulSize;
    RTS_RESULT openResult = ERR_FAILED;
    void* p = OpenMarkerMemory(static_cast<RTS_UI32>(address), &size, &openResult);
    if (p == nullptr) {
        LogAdd(STD_LOGGER, CMPID_SysMem, LOG_ERROR, openResult, 4,
               "Marker memory at physical address 0x%08x (%u bytes) not available", static_cast<RTS_UI32>(address),
               ulSize);
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return p;
}

RTS_RESULT SysMemFreeArea(const char* /*pszComponentName*/, void* /*pMemory*/) {
    // Areas stay mapped until the process ends.
    return ERR_FAILED;
}
