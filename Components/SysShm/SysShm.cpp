// Shared and physical memory areas: the pool of open entries with their per-process reference
// counts, open/create/close, block and byte-wise access, and the IEC functions.
#include "SysShmPrivate.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "PalHandles.h"
#include "PalThread.h"
#include "SysMemItf.h"

#include <cstring>
#include <mutex>
#include <set>

namespace {

constexpr const char* kOwner = "SysShm";

cmpframe::CmLink s_cm;

alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(SYSSHM_STATIC_ENTRIES, sizeof(SysShmEntry))];
MemPoolHandle s_pool = RTS_INVALID_HANDLE;
// Opens and closes come from start-up and from IEC tasks: counting and mapping happen under this
// lock, so that two opens of one name never map it twice.
pal::CountedLock<std::recursive_mutex> s_lock;

bool IsInvalid(SysShmHandle h) { return h == RTS_INVALID_HANDLE || h == nullptr; }

SysShmHandle Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// The entry behind a handle when it is one of the open entries (a handle may come from IEC code
// and may have been closed since).
SysShmEntry* EntryOf(SysShmHandle h) {
    if (IsInvalid(h) || s_pool == RTS_INVALID_HANDLE) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    for (void* block = MemPoolGetFirstBlock(s_pool, &result); block != nullptr && result == ERR_OK;
         block = MemPoolGetNextBlock(s_pool, block, &result)) {
        if (block == h) return static_cast<SysShmEntry*>(block);
    }
    return nullptr;
}

SysShmEntry* FindOpen(const char* pszName, RTS_UI32 ulPhysicalAddress) {
    RTS_RESULT result = ERR_FAILED;
    for (void* block = MemPoolGetFirstBlock(s_pool, &result); block != nullptr && result == ERR_OK;
         block = MemPoolGetNextBlock(s_pool, block, &result)) {
        auto* entry = static_cast<SysShmEntry*>(block);
        if (entry->ulPhysicalAddress == ulPhysicalAddress && strcmp(entry->pszName, pszName) == 0) return entry;
    }
    return nullptr;
}

void Discard(SysShmEntry* entry) {
    if (entry->pszName != nullptr) SysMemFreeData(kOwner, entry->pszName);
    MemPoolPutBlock(entry);
}

SysShmHandle Map(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize, bool create,
                 RTS_RESULT* pResult) {
    if (s_pool == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    RTS_RESULT result = ERR_FAILED;
    auto* entry = static_cast<SysShmEntry*>(MemPoolGetBlock2(s_pool, 1, kOwner, &result));
    if (entry == nullptr) return Fail(pResult, ERR_NO_MEMORY);
    entry->iRefCount = 1;
    entry->iIecOpens = 0;
    const size_t length = strlen(pszName);
    entry->pszName = static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(length + 1), &result));
    if (entry->pszName == nullptr) {
        MemPoolPutBlock(entry);
        return Fail(pResult, ERR_NO_MEMORY);
    }
    memcpy(entry->pszName, pszName, length + 1);
    entry->ulSize = *pulSize;
    entry->ulPhysicalAddress = ulPhysicalAddress;
    entry->osHandle = SYSSHM_NO_OS_HANDLE;

    if (ulPhysicalAddress == 0) {
        result = sysshm::SysShmCheckName_(pszName);
        if (result != ERR_OK) {
            LogAdd(STD_LOGGER, CMPID_SysShm, LOG_WARNING, result, 2,
                   "Shared memory name refused (empty, too long, or with '/', '\\', ':' or '..')");
        } else {
            result = sysshm::SysShmMapNamed_(entry, create);
        }
        if (result != ERR_OK) {
            Discard(entry);
            return Fail(pResult, result);
        }
    } else {
        RTS_RESULT status = ERR_FAILED;
        const bool mapped = sysshm::SysShmMapPhysical_(entry, &status);
        RtsSetResult(pResult, status);
        if (!mapped) {
            LogAdd(STD_LOGGER, CMPID_SysShm, LOG_ERROR, status, 1,
                   "Physical memory %s at 0x%08x (%u bytes) could not be mapped", pszName, ulPhysicalAddress,
                   *pulSize);
            Discard(entry);
            return Fail(pResult, ERR_NO_OBJECT);
        }
        entry->ulPhysicalAddress = ulPhysicalAddress;
    }
    if (MemPoolAddUsedBlock(entry) != ERR_OK) {
        // Not reachable by handle: it must not stay mapped either.
        if (ulPhysicalAddress == 0) sysshm::SysShmUnmapNamed_(entry);
        else sysshm::SysShmUnmapPhysical_(entry);
        Discard(entry);
        return Fail(pResult, ERR_FAILED);
    }
    RtsSetResult(pResult, ERR_OK);
    return entry;
}

SysShmHandle OpenLocked(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize, RTS_RESULT* pResult) {
    if (pszName == nullptr || pulSize == nullptr) return Fail(pResult, ERR_PARAMETER);
    if (s_pool == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    if (SysShmEntry* entry = FindOpen(pszName, ulPhysicalAddress)) {
        const RTS_UI32 wanted = *pulSize;
        *pulSize = entry->ulSize;
        if (wanted != 0 && wanted != entry->ulSize) return Fail(pResult, ERR_BUFFERSIZE);
        ++entry->iRefCount;
        RtsSetResult(pResult, ERR_OK);
        return entry;
    }
    return Map(pszName, ulPhysicalAddress, pulSize, false, pResult);
}

// Named areas whose shrinking was logged; an entry leaves when the area is whole again or closed.
std::set<const SysShmEntry*> s_shrunkLogged;

// Whether the area still backs [0, end): another process may have shrunk a named area since it
// was mapped. A shortfall is logged once while it lasts.
bool Backed(const SysShmEntry* entry, RTS_UI64 end) {
    const RTS_SIZE backed = sysshm::SysShmBackedSize_(entry);
    if (backed >= entry->mappedSize) s_shrunkLogged.erase(entry);
    if (backed >= end) return true;
    if (s_shrunkLogged.insert(entry).second) {
        LogAdd(STD_LOGGER, CMPID_SysShm, LOG_ERROR, ERR_FAILED, 3,
               "Shared memory <name>%s</name> was shrunk to %llu of its %llu bytes by another process: accesses "
               "beyond that are refused",
               entry->pszName, static_cast<unsigned long long>(backed),
               static_cast<unsigned long long>(entry->mappedSize));
    }
    return false;
}

// The entry of an access when the handle is open and [offset, offset + size) lies inside it
// (ERR_PARAMETER) and is still backed (ERR_FAILED).
SysShmEntry* AccessTarget(SysShmHandle hShm, RTS_UI32 ulOffset, const void* pbyData, RTS_UI32 ulSize,
                          RTS_RESULT* pResult) {
    if (IsInvalid(hShm) || pbyData == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    SysShmEntry* entry = EntryOf(hShm);
    const RTS_UI64 end = static_cast<RTS_UI64>(ulOffset) + ulSize;
    if (entry == nullptr || entry->pAddress == nullptr || end > static_cast<RTS_UI64>(entry->mappedSize)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    if (!Backed(entry, end)) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    return entry;
}

bool IsNamed(const SysShmEntry* entry) { return entry->ulPhysicalAddress == 0; }

// A block copy: a named area through its descriptor (a shrink between the check and the copy
// then shortens the copy instead of faulting), a physical one in memory.
RTS_UI32 Copy(SysShmHandle hShm, RTS_UI32 ulOffset, RTS_UI8* pbyData, const RTS_UI8* pbySource, RTS_UI32 ulSize,
              bool byBytes, RTS_RESULT* pResult) {
    std::lock_guard guard(s_lock);
    const bool write = pbySource != nullptr;
    SysShmEntry* entry = AccessTarget(hShm, ulOffset, write ? static_cast<const void*>(pbySource) : pbyData, ulSize,
                                      pResult);
    if (entry == nullptr) return 0;
    if (IsNamed(entry)) {
        const RTS_RESULT copied = write ? sysshm::SysShmWriteNamed_(entry, ulOffset, pbySource, ulSize)
                                        : sysshm::SysShmReadNamed_(entry, ulOffset, pbyData, ulSize);
        RtsSetResult(pResult, copied);
        return copied == ERR_OK ? ulSize : 0;
    }
    auto* area = static_cast<RTS_UI8*>(entry->pAddress) + ulOffset;
    if (!byBytes) {
        if (write) memcpy(area, pbySource, ulSize);
        else memcpy(pbyData, area, ulSize);
    } else if (write) {
        // Volatile: every byte is its own access, in ascending order, as device registers need it.
        volatile RTS_UI8* target = area;
        for (RTS_UI32 i = 0; i < ulSize; ++i) target[i] = pbySource[i];
    } else {
        const volatile RTS_UI8* source = area;
        for (RTS_UI32 i = 0; i < ulSize; ++i) pbyData[i] = source[i];
    }
    RtsSetResult(pResult, ERR_OK);
    return ulSize;
}

}  // namespace

SysShmHandle SysSharedMemoryOpen(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize,
                                 RTS_RESULT* pResult) {
    std::lock_guard guard(s_lock);
    return OpenLocked(pszName, ulPhysicalAddress, pulSize, pResult);
}

SysShmHandle SysSharedMemoryCreate(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize,
                                   RTS_RESULT* pResult) {
    if (pszName == nullptr || pulSize == nullptr) return Fail(pResult, ERR_PARAMETER);
    std::lock_guard guard(s_lock);
    RTS_RESULT result = ERR_FAILED;
    SysShmHandle h = OpenLocked(pszName, ulPhysicalAddress, pulSize, &result);
    if (h != RTS_INVALID_HANDLE && result == ERR_OK) {
        const auto* entry = static_cast<SysShmEntry*>(h);
        // Named memory that could be opened existed already; physical memory is new only when
        // this open has just mapped it.
        RtsSetResult(pResult, ulPhysicalAddress == 0 || entry->iRefCount >= 2 ? ERR_DUPLICATE : ERR_OK);
        return h;
    }
    if (result == ERR_BUFFERSIZE) return Fail(pResult, ERR_BUFFERSIZE);
    return Map(pszName, ulPhysicalAddress, pulSize, true, pResult);
}

RTS_RESULT SysSharedMemoryClose(SysShmHandle hShm) {
    if (IsInvalid(hShm)) return ERR_PARAMETER;
    std::lock_guard guard(s_lock);
    if (s_pool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    SysShmEntry* entry = EntryOf(hShm);
    if (entry == nullptr) return ERR_PARAMETER;
    if (entry->iRefCount < 1) return ERR_FAILED;
    if (--entry->iRefCount > 0) return ERR_OK;

    MemPoolRemoveUsedBlock(entry);
    s_shrunkLogged.erase(entry);
    SysMemFreeData(kOwner, entry->pszName);
    entry->pszName = nullptr;
    RTS_RESULT result = ERR_OK;
    if (entry->pAddress != nullptr && entry->osHandle != SYSSHM_NO_OS_HANDLE) {
        if (entry->ulPhysicalAddress != 0) {
            result = sysshm::SysShmUnmapPhysical_(entry);
        } else {
            sysshm::SysShmUnmapNamed_(entry);
        }
    }
    MemPoolPutBlock(entry);
    return result;
}

RTS_RESULT SysSharedMemoryDelete(SysShmHandle hShm) {
    if (IsInvalid(hShm)) return ERR_PARAMETER;
    return SysSharedMemoryClose(hShm);
}

RTS_RESULT SysSharedMemoryRemove(const char* pszName) {
    if (sysshm::SysShmCheckName_(pszName) != ERR_OK) return ERR_PARAMETER;
    return sysshm::SysShmRemoveNamed_(pszName);
}

RTS_RESULT SysSharedMemorySync(SysShmHandle hShm) {
    std::lock_guard guard(s_lock);
    SysShmEntry* entry = EntryOf(hShm);
    if (entry == nullptr || entry->pAddress == nullptr || entry->mappedSize == 0) return ERR_PARAMETER;
    return sysshm::SysShmSync_(entry);
}

void* SysSharedMemoryGetPointer(SysShmHandle hShm, RTS_RESULT* pResult) {
    std::lock_guard guard(s_lock);
    SysShmEntry* entry = EntryOf(hShm);
    if (entry == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // Whoever uses the pointer may reach any byte of the mapping: it is handed out only while
    // all of it is backed. Users of shared areas ask again before each access.
    if (entry->pAddress != nullptr && !Backed(entry, entry->mappedSize)) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return entry->pAddress;
}

RTS_UI32 SysSharedMemoryRead(SysShmHandle hShm, RTS_UI32 ulOffset, RTS_UI8* pbyData, RTS_UI32 ulSize,
                             RTS_RESULT* pResult) {
    return Copy(hShm, ulOffset, pbyData, nullptr, ulSize, false, pResult);
}

RTS_UI32 SysSharedMemoryWrite(SysShmHandle hShm, RTS_UI32 ulOffset, const RTS_UI8* pbyData, RTS_UI32 ulSize,
                              RTS_RESULT* pResult) {
    return Copy(hShm, ulOffset, nullptr, pbyData, ulSize, false, pResult);
}

RTS_UI32 SysSharedMemoryReadByte(SysShmHandle hShm, RTS_UI32 ulOffset, RTS_UI8* pbyData, RTS_UI32 ulSize,
                                 RTS_RESULT* pResult) {
    return Copy(hShm, ulOffset, pbyData, nullptr, ulSize, true, pResult);
}

RTS_UI32 SysSharedMemoryWriteByte(SysShmHandle hShm, RTS_UI32 ulOffset, const RTS_UI8* pbyData, RTS_UI32 ulSize,
                                  RTS_RESULT* pResult) {
    return Copy(hShm, ulOffset, nullptr, pbyData, ulSize, true, pResult);
}

// --- IEC functions -----------------------------------------------------------------------------

namespace {

// The areas that IEC code opened, by id: a closed, foreign or zero handle is refused and logged.
// An area's address names the next area that takes its pool block, so a handle kept after its
// close would close or reach that one. One id stands for all IEC opens of an area (a second open
// gives the same handle); the area's iIecOpens counts them, and the last IEC close ends the id.
pal::HandleTable s_iecAreas({CMPID_SysShm, "open shared memory area", ERR_PARAMETER, ERR_PARAMETER,
                             pal::FinishWith<SysSharedMemoryClose>},
                            LogAdd);

// The IEC handle of what a native open or create gave; under s_lock, so that an open and the last
// close of one area never cross.
RTS_HANDLE IecHandleOf(SysShmHandle h, RTS_RESULT* pResult) {
    if (h == RTS_INVALID_HANDLE) return RTS_INVALID_HANDLE;
    auto* entry = static_cast<SysShmEntry*>(h);
    RTS_HANDLE id = s_iecAreas.HandleOf(entry, 0);
    if (id == RTS_INVALID_HANDLE) {
        RTS_RESULT added = ERR_OK;
        // One handle for every open of the area, whichever application opens it: nobody's.
        id = s_iecAreas.AddShared(entry, 0, &added);  // on failure the open is closed again
        if (id == RTS_INVALID_HANDLE) {
            RtsSetResult(pResult, added);
            return RTS_INVALID_HANDLE;
        }
        entry->iIecOpens = 0;
    }
    ++entry->iIecOpens;
    return id;
}

RTS_RESULT CloseIec(const char* pszFunction, RTS_HANDLE hIec) {
    pal::HandleUse use(s_iecAreas, pszFunction, hIec);
    if (!use) return use.refusal();
    std::lock_guard guard(s_lock);
    auto* entry = use.get<SysShmEntry>();
    if (entry->iIecOpens > 1) {
        --entry->iIecOpens;
        return SysSharedMemoryClose(entry);
    }
    // The last IEC open: the handle ends; a read of another task still running on it keeps the
    // area until it returns.
    return use.Close(pal::HandleUse::Busy::Defer);
}

// A read or write of IEC code, through a live handle only.
template <auto Access, typename Record>
RTS_UI32 IecAccess(const char* pszFunction, Record* p) {
    pal::HandleUse use(s_iecAreas, pszFunction, p->hShm);
    return use.RefusedInto(p->pResult) ? 0 : Access(use.native(), p->ulOffset, p->pbyData, p->ulSize, p->pResult);
}

// The size goes through a copy: in before the call, the (possibly changed) value back after it.
template <typename Fn>
SysShmHandle WithSize(RTS_UI32* pulSize, Fn&& call) {
    if (pulSize == nullptr) return call(nullptr);
    RTS_UI32 size = *pulSize;
    SysShmHandle h = call(&size);
    *pulSize = size;
    return h;
}

}  // namespace

extern "C" {

void syssharedmemoryopen(syssharedmemoryopen_struct* p) {
    p->SysSharedMemoryOpen = WithSize(p->pulSize, [p](RTS_UI32* pSize) {
        std::lock_guard guard(s_lock);
        SysShmHandle h = SysSharedMemoryOpen(p->pszName, p->ulPhysicalAddress, pSize, p->pResult);
        if (h == RTS_INVALID_HANDLE) h = SysSharedMemoryCreate(p->pszName, p->ulPhysicalAddress, pSize, p->pResult);
        return IecHandleOf(h, p->pResult);
    });
}
void syssharedmemoryopen2(syssharedmemoryopen2_struct* p) {
    p->SysSharedMemoryOpen2 = WithSize(p->pulSize, [p](RTS_UI32* pSize) {
        std::lock_guard guard(s_lock);
        return IecHandleOf(SysSharedMemoryOpen(p->pszName, p->ulPhysicalAddress, pSize, p->pResult), p->pResult);
    });
}
void syssharedmemorycreate(syssharedmemorycreate_struct* p) {
    p->SysSharedMemoryCreate = WithSize(p->pulSize, [p](RTS_UI32* pSize) {
        std::lock_guard guard(s_lock);
        return IecHandleOf(SysSharedMemoryCreate(p->pszName, p->ulPhysicalAddress, pSize, p->pResult), p->pResult);
    });
}
void syssharedmemoryclose(syssharedmemoryclose_struct* p) {
    p->SysSharedMemoryClose = CloseIec("syssharedmemoryclose", p->hShm);
}
void syssharedmemorydelete(syssharedmemorydelete_struct* p) {
    p->SysSharedMemoryDelete = CloseIec("syssharedmemorydelete", p->hShm);
}
void syssharedmemorygetpointer(syssharedmemorygetpointer_struct* p) {
    pal::HandleUse use(s_iecAreas, "syssharedmemorygetpointer", p->hShm);
    p->SysSharedMemoryGetPointer = use.RefusedInto(p->pResult)
                                       ? nullptr
                                       : static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(use.native(), p->pResult));
}
void syssharedmemoryread(syssharedmemoryread_struct* p) {
    p->SysSharedMemoryRead = IecAccess<SysSharedMemoryRead>("syssharedmemoryread", p);
}
void syssharedmemoryreadbyte(syssharedmemoryreadbyte_struct* p) {
    p->SysSharedMemoryReadByte = IecAccess<SysSharedMemoryReadByte>("syssharedmemoryreadbyte", p);
}
void syssharedmemorywrite(syssharedmemorywrite_struct* p) {
    p->SysSharedMemoryWrite = IecAccess<SysSharedMemoryWrite>("syssharedmemorywrite", p);
}
void syssharedmemorywritebyte(syssharedmemorywritebyte_struct* p) {
    p->SysSharedMemoryWriteByte = IecAccess<SysSharedMemoryWriteByte>("syssharedmemorywritebyte", p);
}

}  // extern "C"

// --- component frame ---------------------------------------------------------------------------

namespace {

RTS_RESULT PreInit() {
    RTS_RESULT result = ERR_FAILED;
    {
        std::lock_guard guard(s_lock);
        s_pool = MemPoolCreateStatic(sizeof(SysShmEntry), sizeof(s_poolMemory), s_poolMemory, &result);
        if (result != ERR_OK) s_pool = RTS_INVALID_HANDLE;
    }
    // Without the system driver named memory still works; only physical areas cannot be mapped.
    if (sysshm::SysShmOpenDevice_() != ERR_OK) return ERR_FAILED;
    return result;
}

RTS_RESULT PostExit() {
    // The areas go with the pool: IEC handles that outlived the application name nothing.
    s_iecAreas.Clear();
    {
        std::lock_guard guard(s_lock);
        if (s_pool != RTS_INVALID_HANDLE) MemPoolDelete(s_pool, kOwner);
        s_pool = RTS_INVALID_HANDLE;
    }
    return sysshm::SysShmCloseDevice_();
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_PREINIT: return PreInit();
        case CH_POSTEXIT: return PostExit();
        default: return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(syssharedmemoryopen, 0, SYSSHM_IEC_VERSION),
    RTS_EXPORT_ROW(syssharedmemoryopen2, 0, SYSSHM_IEC_VERSION),
    RTS_EXPORT_ROW(syssharedmemorycreate, 0, SYSSHM_IEC_VERSION),
    RTS_EXPORT_ROW(syssharedmemoryclose, 0, SYSSHM_IEC_VERSION),
    RTS_EXPORT_ROW(syssharedmemorydelete, 0, SYSSHM_IEC_VERSION),
    RTS_EXPORT_ROW(syssharedmemorygetpointer, 0, SYSSHM_IEC_VERSION),
    RTS_EXPORT_ROW(syssharedmemoryread, 0, SYSSHM_IEC_VERSION),
    RTS_EXPORT_ROW(syssharedmemoryreadbyte, 0, SYSSHM_IEC_VERSION),
    RTS_EXPORT_ROW(syssharedmemorywrite, 0, SYSSHM_IEC_VERSION),
    RTS_EXPORT_ROW(syssharedmemorywritebyte, 0, SYSSHM_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysSharedMemoryOpen, 0, 0),      RTS_EXPORT_ROW(SysSharedMemoryCreate, 0, 0),
    RTS_EXPORT_ROW(SysSharedMemoryClose, 0, 0),     RTS_EXPORT_ROW(SysSharedMemoryDelete, 0, 0),
    RTS_EXPORT_ROW(SysSharedMemoryGetPointer, 0, 0), RTS_EXPORT_ROW(SysSharedMemoryRead, 0, 0),
    RTS_EXPORT_ROW(SysSharedMemoryWrite, 0, 0),     RTS_EXPORT_ROW(SysSharedMemoryReadByte, 0, 0),
    RTS_EXPORT_ROW(SysSharedMemoryWriteByte, 0, 0), RTS_EXPORT_ROW(SysSharedMemorySync, 0, 0),
    RTS_EXPORT_ROW(SysSharedMemoryRemove, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysShm; }

}  // namespace

extern "C" RTS_RESULT SysShm__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysShm, ExportFunctions, GetVersion, HookFunction});
}
