// Heap memory in the name of an owner, code memory, the marker area, pointer checks, byte order.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysMem = 264;
inline constexpr RTS_UI32 CMP_VERSION_SysMem = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 SYSMEM_IEC_VERSION = 0x03050C00;

// Area types of SysMemAllocArea (low 16 bits of the argument). Only marker memory is served.
typedef RTS_UI16 SysMemAreaType;
inline constexpr SysMemAreaType MM_AREA_MARKER = 16;
// Shared-memory name and setting of the marker area.
inline constexpr const char* SYSMEM_MARKER_NAME = "MarkerMemory";
inline constexpr const char* SYSMEM_SETTINGS_SECTION = "SysMem";
inline constexpr const char* SYSMEM_KEY_MARKER_ADDRESS = "WinCE.MemoryAddress";

// Zero-filled heap memory; size 0 gives null and leaves pResult untouched.
void* SysMemAllocData(const char* pszComponentName, RTS_UI32 ulSize, RTS_RESULT* pResult);
void* SysMemReallocData(const char* pszComponentName, void* pMemory, RTS_UI32 ulSize, RTS_RESULT* pResult);
RTS_RESULT SysMemFreeData(const char* pszComponentName, void* pMemory);

// The marker area mapped from its configured physical address; null and ERR_NO_MEMORY otherwise.
void* SysMemAllocArea(const char* pszComponentName, RTS_UI16 usType, RTS_UI32 ulSize, RTS_RESULT* pResult);
// Areas stay mapped for the life of the process: always ERR_FAILED.
RTS_RESULT SysMemFreeArea(const char* pszComponentName, void* pMemory);

// Whole pages below 4 GiB, readable, writable and executable; null with ERR_PARAMETER for
// size 0, null with ERR_NO_MEMORY on failure.
void* SysMemAllocCode(const char* pszComponentName, RTS_UI32 ulSize, RTS_RESULT* pResult);
// Releases the whole reservation that starts at pCode; ERR_PARAMETER when none starts there.
RTS_RESULT SysMemFreeCode(const char* pszComponentName, void* pCode);
// For loaders that keep writable and executable apart: bExecutable non-zero makes the
// reservation read-execute (and flushes the instruction cache), zero makes it read-write.
RTS_RESULT SysMemProtectCode(void* pCode, RTS_UI32 bExecutable);

// ERR_OK when the ulSize bytes at pAddress can be read, ERR_FAILED otherwise (also for null).
// bWrite is accepted and does not change the test.
RTS_RESULT SysMemIsValidPointer(void* pAddress, RTS_UI32 ulSize, RTS_UI32 bWrite);

// Converts between the target's byte order and little-endian: nothing to do here, result 0.
RTS_I32 SysMemSwap(void* pBuffer, RTS_I32 ulSize, RTS_I32 iCount);
// Reverses the bytes of each of iCount elements of ulSize (2, 4 or 8) bytes; result
// ulSize * iCount, or -1 for a bad size, a null buffer or a negative count.
RTS_I32 SysMemForceSwap(void* pBuffer, RTS_I32 ulSize, RTS_I32 iCount);

// Not available: 0 with ERR_NOT_SUPPORTED.
RTS_SIZE SysMemGetCurrentHeapSize(RTS_RESULT* pResult);

// IEC parameter records: host ABI, the result in the last field.
struct sysmemallocdata_struct {
    const char* pszComponentName;
    RTS_UI32 ulSize;
    RTS_RESULT* pResult;
    void* SysMemAllocData;
};
struct sysmemreallocdata_struct {
    const char* pszComponentName;
    void* pMemory;
    RTS_UI32 ulSize;
    RTS_RESULT* pResult;
    void* SysMemReallocData;
};
struct sysmemfreedata_struct {
    const char* pszComponentName;
    void* pMemory;
    RTS_RESULT SysMemFreeData;
};
struct sysmemallocarea_struct {
    const char* pszComponentName;
    RTS_UI16 usType;
    RTS_UI32 ulSize;
    RTS_RESULT* pResult;
    void* SysMemAllocArea;
};
struct sysmemfreearea_struct {
    const char* pszComponentName;
    void* pMemory;
    RTS_RESULT SysMemFreeArea;
};
struct sysmemalloccode_struct {
    const char* pszComponentName;
    RTS_UI32 ulSize;
    RTS_RESULT* pResult;
    void* SysMemAllocCode;
};
struct sysmemfreecode_struct {
    const char* pszComponentName;
    void* pCode;
    RTS_RESULT SysMemFreeCode;
};
struct sysmemisvalidpointer_struct {
    void* pAddress;
    RTS_UI32 ulSize;
    RTS_UI32 bWrite;
    RTS_RESULT SysMemIsValidPointer;
};
struct sysmemswap_struct {
    void* pBuffer;
    RTS_I32 ulSize;
    RTS_I32 iCount;
    RTS_I32 SysMemSwap;
};
struct sysmemforceswap_struct {
    void* pBuffer;
    RTS_I32 ulSize;
    RTS_I32 iCount;
    RTS_I32 SysMemForceSwap;
};
struct sysmemgetcurrentheapsize_struct {
    RTS_RESULT* pResult;
    RTS_SIZE SysMemGetCurrentHeapSize;
};
struct sysmemcpy_struct {
    void* pDest;
    const void* pSrc;
    RTS_UI32 ulCount;
    void* SysMemCpy;
};
struct sysmemmove_struct {
    void* pDest;
    const void* pSrc;
    RTS_UI32 ulCount;
    void* SysMemMove;
};
struct sysmemcmp_struct {
    const void* pBuffer1;
    const void* pBuffer2;
    RTS_UI32 ulCount;
    RTS_I32 SysMemCmp;
};
struct sysmemset_struct {
    void* pDest;
    RTS_I32 iValue;  // only the low byte is written
    RTS_UI32 ulCount;
    void* SysMemSet;
};

extern "C" {
void sysmemallocdata(sysmemallocdata_struct* p);
void sysmemreallocdata(sysmemreallocdata_struct* p);
void sysmemfreedata(sysmemfreedata_struct* p);
void sysmemallocarea(sysmemallocarea_struct* p);
void sysmemfreearea(sysmemfreearea_struct* p);
void sysmemalloccode(sysmemalloccode_struct* p);
void sysmemfreecode(sysmemfreecode_struct* p);
void sysmemisvalidpointer(sysmemisvalidpointer_struct* p);
void sysmemswap(sysmemswap_struct* p);
void sysmemforceswap(sysmemforceswap_struct* p);
void sysmemgetcurrentheapsize(sysmemgetcurrentheapsize_struct* p);
void sysmemcpy(sysmemcpy_struct* p);
void sysmemmove(sysmemmove_struct* p);
void sysmemcmp(sysmemcmp_struct* p);
void sysmemset(sysmemset_struct* p);

RTS_RESULT SysMem__Entry(ComponentEntryRecord* pRecord);
}
