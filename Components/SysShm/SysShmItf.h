// Named memory areas that several processes share, and windows onto physical memory mapped by
// the system driver. Areas are reference-counted per process: opening an area that this process
// has open already hands out the same handle.
//
// Named areas live in a namespace of their own (POSIX shared memory, "/velmora-shm.<name>"),
// never in the file system: a name with '/', '\', ':' or ".." is refused. Physical areas are
// mapped through the "LZS0:" device with the [SysShm] settings below, read at every mapping.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysShm = 272;
inline constexpr RTS_UI32 CMP_VERSION_SysShm = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 SYSSHM_IEC_VERSION = 0x03050500;

// The address of a SysShmEntry; RTS_INVALID_HANDLE is invalid.
typedef RTS_HANDLE SysShmHandle;

// One open area. The system driver writes pAddress and osHandle of physical areas directly,
// so the first six fields keep the places of the driver's mapping record.
struct SysShmEntry {
    char* pszName;                // copy of the area's name
    RTS_UI32 ulPhysicalAddress;   // 0 for named memory
    void* pAddress;               // mapped memory in this process
    RTS_UI32 ulSize;              // as requested when the area was first mapped
    RTS_I32 iRefCount;            // opens minus closes in this process
    RTS_UINTPTR osHandle;         // named: the shared-memory descriptor; physical: the driver's
                                  // kernel-side address; SYSSHM_NO_OS_HANDLE once unmapped
    RTS_SIZE mappedSize;          // bytes reachable at pAddress (a named area may be larger than ulSize)
    RTS_I32 iIecOpens;            // of iRefCount, the opens that IEC code holds through its one handle
};
inline constexpr RTS_UINTPTR SYSSHM_NO_OS_HANDLE = ~RTS_UINTPTR{0};
static_assert(offsetof(SysShmEntry, pAddress) == 2 * sizeof(void*));
static_assert(offsetof(SysShmEntry, osHandle) == (sizeof(void*) == 4 ? 20 : 32));

// Names of named areas are shorter than this (bytes, terminator excluded).
inline constexpr RTS_UI32 SYSSHM_MAX_NAME = 260;
// Entries of the static pool; it grows one block at a time beyond that.
inline constexpr RTS_UI32 SYSSHM_STATIC_ENTRIES = 5;

// Settings [SysShm], read at every physical mapping.
inline constexpr const char* SYSSHM_SETTINGS_SECTION = "SysShm";
inline constexpr const char* SYSSHM_KEY_MAP_PHYSICAL = "WinCE.MapPhysical";
inline constexpr const char* SYSSHM_KEY_DIVIDE_PHYSICAL_ADDRESS = "WinCE.DividePhysicalAddressBy";
inline constexpr const char* SYSSHM_KEY_DISABLE_MAP_PHYSICAL_COPY = "WinCE.DisableMapPhysicalInVirtualAllocCopyEx";
inline constexpr const char* SYSSHM_KEY_CACHED = "WinCE.CachedMemMapping";
inline constexpr const char* SYSSHM_KEY_DIRECT_KERNEL_ACCESS = "WinCE.DirectKernelMemAccess";

// Finds an open area of this name and physical address (a size of 0 accepts any size, another
// size must match: ERR_BUFFERSIZE with the existing size in *pulSize), else maps an existing one.
// Named memory that does not exist: ERR_NO_OBJECT.
SysShmHandle SysSharedMemoryOpen(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize,
                                 RTS_RESULT* pResult);
// Opens when possible (ERR_DUPLICATE for named memory that existed, and for physical memory that
// this process had open), otherwise creates.
SysShmHandle SysSharedMemoryCreate(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize,
                                   RTS_RESULT* pResult);
// Drops one reference; the last one unmaps. The area itself is never removed.
RTS_RESULT SysSharedMemoryClose(SysShmHandle hShm);
RTS_RESULT SysSharedMemoryDelete(SysShmHandle hShm);
// Removes the name of named memory, so that the next SysSharedMemoryCreate of it makes a new, zeroed
// area; mappings that are open (in any process) stay valid until they are closed. For the process
// that created an area, once it is done with it. ERR_PARAMETER for a name that is refused,
// ERR_NO_OBJECT when no area of that name exists.
RTS_RESULT SysSharedMemoryRemove(const char* pszName);
void* SysSharedMemoryGetPointer(SysShmHandle hShm, RTS_RESULT* pResult);
// Writes what was changed in the area back to the memory behind it (the file of a named area or
// of the driver's memory window) and waits until it is there. ERR_PARAMETER for a handle that is
// not open, ERR_FAILED when the system refused.
RTS_RESULT SysSharedMemorySync(SysShmHandle hShm);
// Copies between the area and the caller's buffer; ulSize on success. An access that reaches
// beyond the mapped area is refused with ERR_PARAMETER (0 bytes).
RTS_UI32 SysSharedMemoryRead(SysShmHandle hShm, RTS_UI32 ulOffset, RTS_UI8* pbyData, RTS_UI32 ulSize,
                             RTS_RESULT* pResult);
RTS_UI32 SysSharedMemoryWrite(SysShmHandle hShm, RTS_UI32 ulOffset, const RTS_UI8* pbyData, RTS_UI32 ulSize,
                              RTS_RESULT* pResult);
// As above, one byte access at a time in ascending order (registers that only take bytes).
RTS_UI32 SysSharedMemoryReadByte(SysShmHandle hShm, RTS_UI32 ulOffset, RTS_UI8* pbyData, RTS_UI32 ulSize,
                                 RTS_RESULT* pResult);
RTS_UI32 SysSharedMemoryWriteByte(SysShmHandle hShm, RTS_UI32 ulOffset, const RTS_UI8* pbyData, RTS_UI32 ulSize,
                                  RTS_RESULT* pResult);

// IEC parameter records: host ABI, the result in the last field.
struct syssharedmemoryopen_struct {
    char* pszName;
    RTS_UI32 ulPhysicalAddress;
    RTS_UI32* pulSize;
    RTS_RESULT* pResult;
    SysShmHandle SysSharedMemoryOpen;
};
struct syssharedmemoryopen2_struct {
    char* pszName;
    RTS_UI32 ulPhysicalAddress;
    RTS_UI32* pulSize;
    RTS_RESULT* pResult;
    SysShmHandle SysSharedMemoryOpen2;
};
struct syssharedmemorycreate_struct {
    char* pszName;
    RTS_UI32 ulPhysicalAddress;
    RTS_UI32* pulSize;
    RTS_RESULT* pResult;
    SysShmHandle SysSharedMemoryCreate;
};
struct syssharedmemoryclose_struct {
    SysShmHandle hShm;
    RTS_RESULT SysSharedMemoryClose;
};
struct syssharedmemorydelete_struct {
    SysShmHandle hShm;
    RTS_RESULT SysSharedMemoryDelete;
};
struct syssharedmemorygetpointer_struct {
    SysShmHandle hShm;
    RTS_RESULT* pResult;
    RTS_UI8* SysSharedMemoryGetPointer;
};
struct syssharedmemoryread_struct {
    SysShmHandle hShm;
    RTS_UI32 ulOffset;
    RTS_UI8* pbyData;
    RTS_UI32 ulSize;
    RTS_RESULT* pResult;
    RTS_UI32 SysSharedMemoryRead;
};
struct syssharedmemoryreadbyte_struct {
    SysShmHandle hShm;
    RTS_UI32 ulOffset;
    RTS_UI8* pbyData;
    RTS_UI32 ulSize;
    RTS_RESULT* pResult;
    RTS_UI32 SysSharedMemoryReadByte;
};
struct syssharedmemorywrite_struct {
    SysShmHandle hShm;
    RTS_UI32 ulOffset;
    RTS_UI8* pbyData;
    RTS_UI32 ulSize;
    RTS_RESULT* pResult;
    RTS_UI32 SysSharedMemoryWrite;
};
struct syssharedmemorywritebyte_struct {
    SysShmHandle hShm;
    RTS_UI32 ulOffset;
    RTS_UI8* pbyData;
    RTS_UI32 ulSize;
    RTS_RESULT* pResult;
    RTS_UI32 SysSharedMemoryWriteByte;
};

extern "C" {
void syssharedmemoryopen(syssharedmemoryopen_struct* p);
void syssharedmemoryopen2(syssharedmemoryopen2_struct* p);
void syssharedmemorycreate(syssharedmemorycreate_struct* p);
void syssharedmemoryclose(syssharedmemoryclose_struct* p);
void syssharedmemorydelete(syssharedmemorydelete_struct* p);
void syssharedmemorygetpointer(syssharedmemorygetpointer_struct* p);
void syssharedmemoryread(syssharedmemoryread_struct* p);
void syssharedmemoryreadbyte(syssharedmemoryreadbyte_struct* p);
void syssharedmemorywrite(syssharedmemorywrite_struct* p);
void syssharedmemorywritebyte(syssharedmemorywritebyte_struct* p);

RTS_RESULT SysShm__Entry(ComponentEntryRecord* pRecord);
}
