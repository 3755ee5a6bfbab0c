// Retain memory: the retain variables of the applications across restarts. One retain memory
// (on this platform a window of the system driver's memory file, which outlives the process, or
// heap memory saved to a file at exit) holds a chain of tagged segments, one per retain area of
// an application, identified by the boot-project name, the area type and the application's data
// GUID. At start every segment in use becomes reserved; an application that allocates its area
// again with the same GUID gets the data of the last run back. Areas of the other retain types
// live on the heap and are saved to and restored from the application's retain file. Six shell
// commands show, clear, save and restore the memory and the retain areas of applications.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpRetain = 0x17;
inline constexpr RTS_UI32 CMP_VERSION_CmpRetain = 0x03050F00;
inline constexpr const char* CMPRETAIN_NAME = "CmpRetain";

// --- segments ------------------------------------------------------------------------------------
// In front of each segment's data in the retain memory, and of each record in a retain file:
// 24 bytes, little-endian: Tag u32, Size u32 (data bytes that follow), Guid (16 bytes as the
// application manager stores it). Read and written with the helpers of CmpRetainChain.h.
inline constexpr RTS_UI32 RETAIN_HEADER_SIZE = 24;
inline constexpr RTS_UI32 RETAIN_HEADER_TAG = 0;
inline constexpr RTS_UI32 RETAIN_HEADER_SIZE_FIELD = 4;
inline constexpr RTS_UI32 RETAIN_HEADER_GUID = 8;

inline constexpr RTS_UI32 TAG_RETAIN_USED = 0xABACADAE;
inline constexpr RTS_UI32 TAG_RETAIN_PERSISTENT_USED = 0xABADAEAF;
inline constexpr RTS_UI32 TAG_RETAIN_FREE = 0xEBECEDEE;
inline constexpr RTS_UI32 TAG_RETAIN_RESERVED = 0xFBFCFDFE;
inline constexpr RTS_UI32 TAG_RETAIN_PERSISTENT_RESERVED = 0xFBFDFEFF;
// The Size of a first segment that the first allocation sizes.
inline constexpr RTS_UI32 RETAIN_UNSIZED_MARKER = 0xAEADACAB;

// Area type bit of a persistent retain area: its segments carry the persistent flavour of the tags.
inline constexpr RTS_UI16 RETAIN_AREA_PERSISTENT = 0x100;

// Retain types of an application.
inline constexpr RTS_UI32 RETAIN_TYPE_NONE = 0;         // on the heap, not kept
inline constexpr RTS_UI32 RETAIN_TYPE_IN_SRAM = 1;      // in the retain memory
inline constexpr RTS_UI32 RETAIN_TYPE_ON_POWERFAIL = 2; // on the heap, kept in the retain file

// Modes of RetainFree.
inline constexpr RTS_UI32 RETAIN_FREE_KEEP = 0;            // reserved; a power-fail area is stored first
inline constexpr RTS_UI32 RETAIN_FREE_DELETE = 1;          // freed, memory compacted, file deleted
inline constexpr RTS_UI32 RETAIN_FREE_KEEP_NO_STORE = 3;   // reserved, nothing stored

// --- result codes -----------------------------------------------------------------------------
inline constexpr RTS_RESULT ERR_RETAIN_NO_RECORD = 30;  // the retain file holds no matching record
inline constexpr RTS_RESULT ERR_RETAIN_FILE = 50;       // the file cannot be opened or is too large
inline constexpr RTS_RESULT ERR_RETAIN_NO_MEMORY = 51;  // no retain memory, or no segment large enough

// --- settings [CmpRetain] ---------------------------------------------------------------------------
inline constexpr const char* CMPRETAIN_SETTINGS_SECTION = "CmpRetain";
inline constexpr const char* CMPRETAIN_KEY_SIZE = "Retain.SRAM.Size";
inline constexpr const char* CMPRETAIN_KEY_SIMULATE = "SimulateSRAM";
inline constexpr const char* CMPRETAIN_KEY_ADDRESS = "Retain.SRAM.Address";
inline constexpr const char* CMPRETAIN_KEY_ADDRESS_MAPPED = "Retain.SRAM.AddressMapped";

// The shared memory through which the physical address is mapped, and the simulation image.
inline constexpr const char* CMPRETAIN_SHARED_MEMORY_NAME = "RetainMemory";
inline constexpr const char* CMPRETAIN_SIMULATION_FILE = "SRAMSimulation";
inline constexpr const char* CMPRETAIN_FILE_EXTENSION = ".ret";
// Next to the program while the runtime runs: found at a start, the last run did not end in order.
inline constexpr const char* CMPRETAIN_RUN_MARK = "Retain.running";

// --- events (provider CMPID_CmpRetain) ------------------------------------------------------------
// Posted with a zeroed record when the retain memory is looked for; a platform component may
// fill it in. Nothing answers it on this platform.
inline constexpr RTS_UI32 RETAINEVT_GET_SRAM = 0x10001;
inline constexpr RTS_UI16 RETAINEVT_PARAMID = 1;
inline constexpr RTS_UI16 RETAINEVT_VERSION = 1;
struct RetainEventGetSram {
    RTS_UI32 ulAddress;  // physical address
    void* pMapped;       // an address already mapped into the runtime
    RTS_UI32 ulSize;
};

// --- functions ----------------------------------------------------------------------------------------
// ERR_OK (an existing segment, or a new one), ERR_NOT_INITIALIZED (a new segment was taken and
// bReportNew was set), ERR_FAILED (an entry of that name, GUID and area has another size; no
// bookkeeping pool), ERR_PARAMETER, ERR_RETAIN_NO_MEMORY.
RTS_RESULT RetainAlloc(const char* pszName, const RTS_GUID* pGuid, RTS_UI32 ulRetainType, RTS_UI16 usAreaType,
                       RTS_UI32 ulSize, RTS_UI32 bReportNew, void** ppData);
RTS_RESULT RetainFree(const char* pszName, void* pData, RTS_UI32 ulMode);
RTS_RESULT RetainFreeAll(void);
RTS_RESULT RetainUpdateGuid(const char* pszName, void* pData, const RTS_GUID* pOldGuid, const RTS_GUID* pNewGuid);
RTS_RESULT RetainCheckGuid(const char* pszName, void* pData, const RTS_GUID* pGuid, RTS_UI16 usAreaType);
// The area's memory stays with threads that still write it, but it is no longer the application's:
// the entry loses its name and its segment gets a GUID no program asks for, so that no allocation,
// store or restore of the application finds it or waits for it. The memory is neither freed nor
// handed out for the rest of the run; at the exit it is released like any area left over.
RTS_RESULT RetainDisown(const char* pszName, void* pData);
// Frees the reserved segments nobody claimed and compacts the memory.
RTS_RESULT RetainUpdate(void);

// Retain files. Names that become paths follow the rules of application names: 1-60 letters,
// digits, '_', '-' or '.', no leading '.', no ".."; others give ERR_PARAMETER.
RTS_RESULT RetainStore(const char* pszName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid, RTS_UI32 bForce);
RTS_RESULT RetainRestore(const char* pszName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid,
                         RTS_UI16 usAreaType, RTS_UI32 bForce);
// Keeps the application's retain file as its backup before the areas are stored anew: a store
// that is cut off leaves the previous one restorable.
RTS_RESULT RetainPrepareStore(const char* pszFile, const char* pszName);
RTS_RESULT RetainStoreInFile(const char* pszFile, const char* pszName, void* pData, RTS_UI32 ulSize,
                             const RTS_GUID* pGuid);
// With pData null or ulSize 0: the raw image of pszFile into the retain memory.
RTS_RESULT RetainRestoreFromFile(const char* pszFile, const char* pszName, void* pData, RTS_UI32 ulSize,
                                 const RTS_GUID* pGuid, RTS_UI16 usAreaType);

extern "C" RTS_RESULT CmpRetain__Entry(ComponentEntryRecord* pRecord);
