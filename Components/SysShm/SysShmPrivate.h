// What the portable half of SysShm and its Linux half share.
#pragma once

#include "SysShmItf.h"

#include <string>

namespace sysshm {

// The component's own handle of "LZS0:", opened in CH_PREINIT. ERR_FAILED when the system
// driver is not there.
RTS_RESULT SysShmOpenDevice_();
// ERR_PARAMETER when no handle was open.
RTS_RESULT SysShmCloseDevice_();

// ERR_OK when the name may name a named area: not empty, shorter than SYSSHM_MAX_NAME bytes, and
// free of '/', '\', ':' and "..", so that it can only ever reach the areas' own namespace.
RTS_RESULT SysShmCheckName_(const char* pszName);
// The shared-memory object behind a named area: "/velmora-shm." and the escaped name.
std::string SysShmObjectName_(const char* pszName);

// Maps the named area of pEntry (pszName, ulSize set); create makes the object when it does not
// exist. Fills pAddress, osHandle and mappedSize. ERR_NO_OBJECT when it cannot be opened or mapped,
// ERR_NO_MEMORY when it cannot be created.
RTS_RESULT SysShmMapNamed_(SysShmEntry* pEntry, bool create);
void SysShmUnmapNamed_(SysShmEntry* pEntry);
// Removes the name of a named area (checked): ERR_OK or ERR_NO_OBJECT.
RTS_RESULT SysShmRemoveNamed_(const char* pszName);

// The bytes of the area that its memory still backs: a named area may be shrunk by another
// process after it was mapped (an access beyond that raises SIGBUS); a physical area is always
// backed as mapped.
RTS_SIZE SysShmBackedSize_(const SysShmEntry* pEntry);
// Copies between a named area and a buffer through the area's descriptor, which never faults:
// ERR_OK, or ERR_FAILED when the area no longer holds the whole range.
RTS_RESULT SysShmReadNamed_(const SysShmEntry* pEntry, RTS_UI32 ulOffset, RTS_UI8* pbyData, RTS_UI32 ulSize);
RTS_RESULT SysShmWriteNamed_(const SysShmEntry* pEntry, RTS_UI32 ulOffset, const RTS_UI8* pbyData, RTS_UI32 ulSize);

// Writes the area's changed pages back and waits for them: ERR_OK or ERR_FAILED.
RTS_RESULT SysShmSync_(SysShmEntry* pEntry);

// Maps a physical area through the driver with the current settings. Returns whether the driver
// took it; *pStatus receives the driver's status word.
bool SysShmMapPhysical_(SysShmEntry* pEntry, RTS_RESULT* pStatus);
// 0 when the driver released the area, else its status word.
RTS_RESULT SysShmUnmapPhysical_(SysShmEntry* pEntry);

}  // namespace sysshm
