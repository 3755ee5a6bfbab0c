// The retain memory and the areas in it: finding and checking the memory, allocating, freeing
// and claiming segments, the GUID of an area, the update after start-up, and the bookkeeping of
// the allocated areas.
#include "CmpRetainInternal.h"

#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysShmItf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace retain {
namespace {

constexpr RTS_UI32 kStaticEntries = 8;
// The most data an area may have: its header stands in front of it wherever it lives, and in the
// retain memory its size is rounded up to 4. A larger size would wrap that sum and give a block
// smaller than the caller believes it holds.
constexpr RTS_UI32 kMaxAreaSize = 0xFFFFFFFFu - RETAIN_HEADER_SIZE - 3u;
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticEntries, sizeof(RetainSegment))];

RTS_UI8* HeaderOf(const RetainSegment* entry) { return static_cast<RTS_UI8*>(entry->pData) - RETAIN_HEADER_SIZE; }

// The name as an entry keeps it (at most 63 characters).
std::string EntryName(const char* pszName) { return std::string(pszName, strnlen(pszName, 63)); }

RetainSegment* FirstEntry() {
    if (S().hPool == RTS_INVALID_HANDLE) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    void* block = MemPoolGetFirstBlock(S().hPool, &result);
    return result == ERR_OK ? static_cast<RetainSegment*>(block) : nullptr;
}

RetainSegment* NextEntry(RetainSegment* entry) {
    RTS_RESULT result = ERR_FAILED;
    void* block = MemPoolGetNextBlock(S().hPool, entry, &result);
    return result == ERR_OK ? static_cast<RetainSegment*>(block) : nullptr;
}

bool AnyEntry() { return FirstEntry() != nullptr; }

bool NameInUse(const std::string& name) {
    for (RetainSegment* e = FirstEntry(); e != nullptr; e = NextEntry(e)) {
        if (name == e->szName) return true;
    }
    return false;
}

// A new entry goes behind the first entry of its retain type whose data lie lower, else first.
void LinkEntry(RetainSegment* entry) {
    RetainSegment* before = nullptr;
    for (RetainSegment* e = FirstEntry(); e != nullptr; e = NextEntry(e)) {
        if (e->RetainType == entry->RetainType && e->pData < entry->pData) {
            before = e;
            break;
        }
    }
    MemPoolInsertUsedBlock(before, entry);
}

void RemoveEntry(RetainSegment* entry) {
    MemPoolRemoveUsedBlock(entry);
    MemPoolPutBlock(entry);
}

RetainEventGetSram AskPlatform() {
    RetainEventGetSram answer{};
    RTS_HANDLE hEvent = S().hGetSram;
    if (hEvent != RTS_INVALID_HANDLE) EventPost2(hEvent, RETAINEVT_PARAMID, RETAINEVT_VERSION, &answer);
    return answer;
}

RTS_I32 IntSetting(const char* key) {
    RTS_I32 value = 0;
    SettgGetIntValue(CMPRETAIN_SETTINGS_SECTION, key, &value, 0, 0);
    return value;
}

// An address the configuration names as already mapped; 0 when none.
RTS_UINTPTR MappedSetting() {
    char text[32] = "";
    RTS_I32 length = sizeof(text);
    if (SettgGetStringValue(CMPRETAIN_SETTINGS_SECTION, CMPRETAIN_KEY_ADDRESS_MAPPED, text, &length, "0", 0) != ERR_OK) {
        return 0;
    }
    return static_cast<RTS_UINTPTR>(strtoull(text, nullptr, 0));
}

// The shared memory at the physical address, created when it is not there yet.
void* MapPhysical(RTS_UI32 ulAddress, RTS_UI32 ulSize) {
    Memory& m = S().memory;
    RTS_UI32 size = ulSize;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hShm = SysSharedMemoryOpen(CMPRETAIN_SHARED_MEMORY_NAME, ulAddress, &size, &result);
    if (result == ERR_NO_OBJECT) {
        size = ulSize;
        hShm = SysSharedMemoryCreate(CMPRETAIN_SHARED_MEMORY_NAME, ulAddress, &size, &result);
        if (result == ERR_DUPLICATE) result = ERR_OK;
    }
    void* pointer = nullptr;
    if (hShm != RTS_INVALID_HANDLE && result == ERR_OK) pointer = SysSharedMemoryGetPointer(hShm, &result);
    if (pointer == nullptr) {
        if (hShm != RTS_INVALID_HANDLE) SysSharedMemoryClose(hShm);
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_ERROR, 0, 3, "Open retain memory failed: <address>%p</address> <size>0x%x</size>",
               reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(ulAddress)), ulSize);
        return nullptr;
    }
    m.hShm = hShm;
    return pointer;
}

// The unsized first segment is marked used by the first allocation that fits in the memory
// (false when this one does not); behind it the rest of the memory becomes free unless segments
// in use stand there that reach the end of the memory.
bool SizeUnsizedFirst(Chain& chain, RTS_UI32 size, RTS_UI16 areaType) {
    if (!chain.Take(0, size, areaType)) return false;
    const RTS_UI64 next = Chain::Next(0, chain.At(0));
    if (chain.HasHeaderAt(next)) {
        const Header following = chain.At(static_cast<RTS_UI32>(next));
        RTS_UI64 walked = 0;
        if ((!IsUsed(following.tag) && !IsReserved(following.tag)) || !chain.Valid(&walked)) {
            Header free;
            free.tag = TAG_RETAIN_FREE;
            free.size = static_cast<RTS_UI32>(chain.size() - next - RETAIN_HEADER_SIZE);
            chain.Put(static_cast<RTS_UI32>(next), free);
        }
    }
    return true;
}

// A segment of the retain memory for the area: the reserved one of the same GUID with room
// enough, else the first free one. The offset, or false.
bool FindSegment(const Chain& chain, const RTS_GUID* pGuid, RTS_UI16 areaType, RTS_UI32 size, RTS_UI32* pOffset,
                 bool* pNew) {
    bool found = false;
    if (pGuid != nullptr) {
        chain.Walk([&](RTS_UI32 offset, const Header& header) {
            if (IsReservedFor(header.tag, areaType) && SameGuid(header.guid, *pGuid) && header.size >= size &&
                chain.Fits(offset, header)) {
                *pOffset = offset;
                found = true;
            }
            return !found;
        });
    }
    if (found) {
        *pNew = false;
        return true;
    }
    const RTS_UI32 rounded = RoundUp4(size);
    chain.Walk([&](RTS_UI32 offset, const Header& header) {
        if (header.tag == TAG_RETAIN_FREE && header.size >= rounded && chain.Fits(offset, header)) {
            *pOffset = offset;
            found = true;
        }
        return !found;
    });
    *pNew = true;
    return found;
}

// The image read into the simulated memory (a heap block, aligned) holds a whole chain, or an
// unsized first segment.
bool SimulationImageFits(RTS_UI8* pImage, RTS_UI32 ulSize) {
    const Chain chain(pImage, ulSize);
    RTS_UI64 walked = 0;
    return chain.HasUnsizedFirst() || chain.Valid(&walked);
}

}  // namespace

State& S() {
    static State state;
    return state;
}

RTS_RESULT CreatePool() {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hPool = MemPoolCreateStatic(sizeof(RetainSegment), sizeof(s_poolMemory), s_poolMemory, &result);
    if (result != ERR_OK || hPool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    S().hPool = hPool;
    return ERR_OK;
}

void DeletePool() {
    if (S().hPool != RTS_INVALID_HANDLE) MemPoolDelete(S().hPool, CMPRETAIN_NAME);
    S().hPool = RTS_INVALID_HANDLE;
}

RetainSegment* FindEntry(const char* pszName, const RTS_GUID* pGuid, RTS_UI16 usAreaType, const void* pData) {
    const std::string name = EntryName(pszName);
    for (RetainSegment* e = FirstEntry(); e != nullptr; e = NextEntry(e)) {
        if (name != e->szName) continue;
        if (pData != nullptr && e->pData != pData) continue;
        if (usAreaType != 0 && e->AreaType != usAreaType) continue;
        if (pGuid != nullptr && !SameGuid(ReadHeader(HeaderOf(e)).guid, *pGuid)) continue;
        return e;
    }
    return nullptr;
}

void DetachAreas(RTS_UI64 from, RTS_UI64 to) {
    const Memory& m = S().memory;
    if (m.base == nullptr) return;
    const Chain chain = TheChain();
    for (RetainSegment* e = FirstEntry(); e != nullptr; e = NextEntry(e)) {
        if (e->bAreaMemory != 0 || e->RetainType != RETAIN_TYPE_IN_SRAM) continue;
        const auto offset = static_cast<RTS_UI64>(HeaderOf(e) - m.base);
        if (offset < from || offset >= to) continue;
        // An area whose place is again a segment of its kind and size (an image of the same layout)
        // keeps it; any other loses it.
        bool held = false;
        chain.Walk([&](RTS_UI32 at, const Header& header) {
            held = at == offset && (IsUsedFor(header.tag, e->AreaType) || IsReservedFor(header.tag, e->AreaType)) &&
                   header.size >= e->Size && chain.Fits(at, header);
            return at < offset;
        });
        if (!held) e->bDetached = true;
    }
}

std::vector<const void*> AreasOf(const char* pszName) {
    const std::string name = EntryName(pszName);
    std::vector<const void*> areas;
    for (RetainSegment* e = FirstEntry(); e != nullptr; e = NextEntry(e)) {
        if (name == e->szName) areas.push_back(e->pData);
    }
    return areas;
}

bool HeldByKeptWriters(RTS_UI64 from, RTS_UI64 to) {
    const Memory& m = S().memory;
    if (m.base == nullptr) return false;
    for (RetainSegment* e = FirstEntry(); e != nullptr; e = NextEntry(e)) {
        if (!e->bDisowned || e->bDetached || e->bAreaMemory != 0 || e->RetainType != RETAIN_TYPE_IN_SRAM) continue;
        const auto begin = static_cast<RTS_UI64>(HeaderOf(e) - m.base);
        const RTS_UI64 end = begin + RETAIN_HEADER_SIZE + e->Size;
        if (begin < to && from < end) return true;
    }
    return false;
}

void LogLayout() {
    if (!HasMemory()) return;
    TheChain().Layout([](const std::string& line) {
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_DEBUG, 0, 0, "%s", line.c_str());
    });
}

void OpenMemory() {
    Memory& m = S().memory;
    if (m.openTried) return;
    m.openTried = true;
    RTS_UI32 size = static_cast<RTS_UI32>(IntSetting(CMPRETAIN_KEY_SIZE));
    const bool simulate = IntSetting(CMPRETAIN_KEY_SIMULATE) == 1;
    RTS_UI32 address = static_cast<RTS_UI32>(IntSetting(CMPRETAIN_KEY_ADDRESS));
    RTS_UINTPTR mapped = MappedSetting();
    if (size == 0) {
        const RetainEventGetSram answer = AskPlatform();
        size = answer.ulSize;
        address = answer.ulAddress;
        mapped = reinterpret_cast<RTS_UINTPTR>(answer.pMapped);
    }
    if (size == 0) return;

    void* pointer = nullptr;
    if (simulate) {
        RTS_RESULT result = ERR_FAILED;
        pointer = SysMemAllocData(CMPRETAIN_NAME, size, &result);
        if (pointer == nullptr) return;
        m.simulated = true;
        m.simulation = pointer;
        const RTS_UI32 read = ReadSimulationImage(static_cast<RTS_UI8*>(pointer), size);
        // An image smaller than the configured size (the size was raised since it was written):
        // the memory keeps the size of the image, so that its chain still reaches the end and its
        // data are given back. An image that holds no whole chain is checked as it is below.
        if (read > 0 && read < size && SimulationImageFits(static_cast<RTS_UI8*>(pointer), read)) {
            LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_INFO, 0, 5,
                   "Retain memory keeps the size of its image: Config=<size>0x%x</size>, Image=<size>0x%x</size>",
                   size, read);
            size = read;
        }
    } else if (address != 0) {
        pointer = MapPhysical(address, size);
    }
    if (mapped != 0) {
        // An address from the configuration: it must be memory of this process.
        if (SysMemIsValidPointer(reinterpret_cast<void*>(mapped), size, 1) != ERR_OK) {
            LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_ERROR, 0, 3,
                   "Open retain memory failed: <address>%p</address> <size>0x%x</size>", reinterpret_cast<void*>(mapped),
                   size);
            return;
        }
        pointer = reinterpret_cast<void*>(mapped);
    }
    if (pointer == nullptr) return;

    const auto start = reinterpret_cast<RTS_UINTPTR>(pointer);
    const RTS_UINTPTR aligned = (start + 3) & ~static_cast<RTS_UINTPTR>(3);
    if (aligned - start >= size) return;
    m.base = reinterpret_cast<RTS_UI8*>(aligned);
    m.size = size - static_cast<RTS_UI32>(aligned - start);

    Chain chain = TheChain();
    RTS_UI64 walked = 0;
    if (!chain.HasUnsizedFirst() && !chain.Valid(&walked)) {
        // Memory that holds nothing at all was never used (a device's first start): no data is
        // lost, so formatting it is no cause for a warning.
        const bool blank = std::all_of(m.base, m.base + m.size, [](RTS_UI8 b) { return b == 0; });
        if (blank) {
            LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_INFO, 0, 2, "Retain memory is empty: formatted, <size>0x%x</size>",
                   m.size);
        } else {
            LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, 0, 2,
                   "Retain size in config changed, or retain area got corrupted. Config=<size>0x%x</size>, "
                   "Physical=<physsize>0x%x</physsize>",
                   m.size, static_cast<RTS_UI32>(walked));
        }
        chain.Format();
    }
    chain.Reserve();
    LogLayout();
}

void SyncMemory() {
    if (S().memory.hShm != RTS_INVALID_HANDLE) SysSharedMemorySync(S().memory.hShm);
}

void CloseMemory() {
    State& s = S();
    // What is still allocated here was not released by its owner (an application whose tasks could
    // not be ended keeps its areas): its data stay for the next start, in the memory (reserved) and
    // in its file (the last store); nothing is stored from an area whose tasks may still write.
    for (RetainSegment* e = FirstEntry(); e != nullptr; e = FirstEntry()) {
        if (RetainFree(e->szName, e->pData, RETAIN_FREE_KEEP_NO_STORE) != ERR_OK) RemoveEntry(e);
    }
    Memory& m = s.memory;
    if (m.hShm != RTS_INVALID_HANDLE) {
        SyncMemory();
        SysSharedMemoryClose(m.hShm);
    }
    if (m.simulated && m.simulation != nullptr) {
        WriteSimulationImage();
        SysMemFreeData(CMPRETAIN_NAME, m.simulation);
    }
    m = Memory{};
}

}  // namespace retain

using namespace retain;

RTS_RESULT RetainAlloc(const char* pszName, const RTS_GUID* pGuid, RTS_UI32 ulRetainType, RTS_UI16 usAreaType,
                       RTS_UI32 ulSize, RTS_UI32 bReportNew, void** ppData) {
    if (pszName == nullptr || ppData == nullptr) return ERR_PARAMETER;
    State& s = S();
    std::lock_guard guard(s.lock);
    if (s.hPool == RTS_INVALID_HANDLE) return ERR_FAILED;
    if (ulSize > kMaxAreaSize) {
        LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_ERROR, ERR_RETAIN_NO_MEMORY, 4,
               "Retain area too large: <name>%s</name>, <size>0x%x</size>", pszName, ulSize);
        return ERR_RETAIN_NO_MEMORY;
    }
    if (RetainSegment* existing = FindEntry(pszName, pGuid, usAreaType, nullptr)) {
        // An area asked for again: the same one, whether its size is given rounded or not.
        if (existing->Size != ulSize && existing->Size != RoundUp4(ulSize)) return ERR_FAILED;
        *ppData = existing->pData;
        return ERR_OK;
    }

    RTS_UI8* header = nullptr;
    bool isNew = true;
    bool areaMemory = false;
    RTS_UI32 entrySize = ulSize;
    RTS_RESULT result = ERR_FAILED;
    if (auto* area = static_cast<RTS_UI8*>(SysMemAllocArea(CMPRETAIN_NAME, usAreaType, ulSize + RETAIN_HEADER_SIZE, &result))) {
        areaMemory = true;
        header = area;
        Header h = ReadHeader(area);
        if (!IsKnownTag(h.tag)) {
            h = Header{TAG_RETAIN_FREE, ulSize, RTS_GUID{}};
            WriteHeader(area, h);
        }
        isNew = h.tag == TAG_RETAIN_FREE;
        h.tag = UsedTag(usAreaType);
        if (ulRetainType != RETAIN_TYPE_IN_SRAM) h.guid = RTS_GUID{};
        WriteHeader(area, h);
    } else {
        const RetainEventGetSram answer = AskPlatform();
        if (answer.ulAddress != 0 && answer.ulSize != 0) ulRetainType = RETAIN_TYPE_IN_SRAM;
        if (ulRetainType == RETAIN_TYPE_NONE || ulRetainType == RETAIN_TYPE_ON_POWERFAIL) {
            if (ulRetainType == RETAIN_TYPE_NONE) {
                LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, 0, 1, "Retains are not stored for <name>%s</name>",
                       pszName);
            }
            header = static_cast<RTS_UI8*>(SysMemAllocData(CMPRETAIN_NAME, ulSize + RETAIN_HEADER_SIZE, &result));
            if (header == nullptr) return ERR_RETAIN_NO_MEMORY;
            WriteHeader(header, Header{UsedTag(usAreaType), ulSize, RTS_GUID{}});
        } else if (ulRetainType == RETAIN_TYPE_IN_SRAM) {
            OpenMemory();
            if (!HasMemory()) return ERR_RETAIN_NO_MEMORY;
            Chain chain = TheChain();
            const RTS_UI32 rounded = RoundUp4(ulSize);
            if (s.memory.firstAllocation) {
                // An allocation too large for the memory leaves the sizing to the next one.
                const bool sized = !chain.HasUnsizedFirst() || SizeUnsizedFirst(chain, rounded, usAreaType);
                s.memory.firstAllocation = !sized;
            }
            RTS_UI32 offset = 0;
            if (!FindSegment(chain, pGuid, usAreaType, ulSize, &offset, &isNew) ||
                !chain.Take(offset, rounded, usAreaType)) {
                return ERR_RETAIN_NO_MEMORY;
            }
            header = chain.base() + offset;
            // A claimed segment holds at least the size asked for, not always the rounded one.
            entrySize = std::min(rounded, chain.At(offset).size);
        } else {
            return ERR_PARAMETER;
        }
    }

    auto* entry = static_cast<RetainSegment*>(MemPoolGetBlock2(s.hPool, 1, CMPRETAIN_NAME, &result));
    if (entry == nullptr) {
        if (!areaMemory && ulRetainType != RETAIN_TYPE_IN_SRAM) SysMemFreeData(CMPRETAIN_NAME, header);
        return ERR_FAILED;
    }
    entry->Size = entrySize;
    entry->bAreaMemory = areaMemory ? 1 : 0;
    entry->RetainType = ulRetainType;
    entry->pData = header + RETAIN_HEADER_SIZE;
    CMUtlSafeStrCpy(entry->szName, sizeof(entry->szName), pszName);
    entry->AreaType = usAreaType;
    entry->bDetached = false;
    entry->bDisowned = false;
    LinkEntry(entry);
    if (pGuid != nullptr && (bReportNew == 0 || ulRetainType == RETAIN_TYPE_ON_POWERFAIL)) WriteGuid(header, *pGuid);
    *ppData = entry->pData;
    LogLayout();
    return isNew && bReportNew != 0 ? ERR_NOT_INITIALIZED : ERR_OK;
}

RTS_RESULT RetainFree(const char* pszName, void* pData, RTS_UI32 ulMode) {
    if (pszName == nullptr || pData == nullptr) return ERR_PARAMETER;
    State& s = S();
    std::lock_guard guard(s.lock);
    RetainSegment* entry = FindEntry(pszName, nullptr, 0, pData);
    if (entry == nullptr) return ERR_PARAMETER;
    RTS_UI8* header = HeaderOf(entry);
    const std::string name = entry->szName;
    if (entry->bDetached) {
        // Its place belongs to what replaced it: nothing of the memory is freed, kept or merged.
    } else if (entry->bAreaMemory != 0 || entry->RetainType == RETAIN_TYPE_IN_SRAM) {
        Header h = ReadHeader(header);
        if (ulMode == RETAIN_FREE_KEEP || ulMode == RETAIN_FREE_KEEP_NO_STORE) {
            if (h.tag != TAG_RETAIN_FREE) h.tag = ReservedTag(entry->AreaType);
            WriteHeader(header, h);
        } else if (entry->bAreaMemory != 0) {
            memset(entry->pData, 0, entry->Size);
            WriteHeader(header, Header{TAG_RETAIN_FREE, h.size, RTS_GUID{}});
        } else if (HasMemory()) {
            TheChain().FreeSegment(static_cast<RTS_UI32>(header - s.memory.base));
        }
        if (ulMode == RETAIN_FREE_DELETE) RetainUpdate();
        if (entry->bAreaMemory != 0) SysMemFreeArea(CMPRETAIN_NAME, header);
    } else {
        if (ulMode == RETAIN_FREE_KEEP && entry->RetainType == RETAIN_TYPE_ON_POWERFAIL) {
            const RTS_GUID guid = ReadHeader(header).guid;
            RetainStore(pszName, pData, entry->Size, &guid, 0);
        }
        SysMemFreeData(CMPRETAIN_NAME, header);
    }
    RemoveEntry(entry);
    if (ulMode == RETAIN_FREE_DELETE && !NameInUse(name)) DeleteRetainFile(name.c_str());
    return ERR_OK;
}

RTS_RESULT RetainFreeAll(void) {
    State& s = S();
    std::lock_guard guard(s.lock);
    for (RetainSegment* e = FirstEntry(); e != nullptr; e = FirstEntry()) {
        if (RetainFree(e->szName, e->pData, RETAIN_FREE_DELETE) != ERR_OK) RemoveEntry(e);
    }
    if (HasMemory()) {
        Chain chain = TheChain();
        chain.Walk([&chain](RTS_UI32 offset, const Header&) {
            chain.FreeSegment(offset);
            return true;
        });
        chain.FreeReservedAndMerge();
        SyncMemory();
    }
    return ERR_OK;
}

RTS_RESULT RetainUpdateGuid(const char* pszName, void* pData, const RTS_GUID* pOldGuid, const RTS_GUID* pNewGuid) {
    if (pszName == nullptr || pData == nullptr || pNewGuid == nullptr) return ERR_PARAMETER;
    std::lock_guard guard(S().lock);
    RetainSegment* entry = FindEntry(pszName, pOldGuid, 0, pData);
    if (entry == nullptr || entry->bDetached) return ERR_PARAMETER;
    WriteGuid(HeaderOf(entry), *pNewGuid);
    return ERR_OK;
}

RTS_RESULT RetainDisown(const char* pszName, void* pData) {
    // No program's data GUID and no area identifier is all ones: after a restart the segment is
    // reserved under it, claimed by nobody, and freed with the rest nobody claimed.
    static constexpr RTS_GUID kNobodys{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    if (pszName == nullptr || pszName[0] == '\0' || pData == nullptr) return ERR_PARAMETER;
    std::lock_guard guard(S().lock);
    RetainSegment* entry = FindEntry(pszName, nullptr, 0, pData);
    if (entry == nullptr) return ERR_PARAMETER;
    if (!entry->bDetached) WriteGuid(HeaderOf(entry), kNobodys);
    // No application has an empty name: what goes by name (its stores, which wait for every area
    // of the name, the deletion of its file, a later allocation) passes this entry over.
    entry->szName[0] = '\0';
    entry->bDisowned = true;
    return ERR_OK;
}

RTS_RESULT RetainCheckGuid(const char* pszName, void* pData, const RTS_GUID* pGuid, RTS_UI16 usAreaType) {
    if (pszName == nullptr || pData == nullptr || pGuid == nullptr) return ERR_PARAMETER;
    std::lock_guard guard(S().lock);
    return FindEntry(pszName, pGuid, usAreaType, pData) != nullptr ? ERR_OK : ERR_FAILED;
}

RTS_RESULT RetainUpdate(void) {
    State& s = S();
    std::lock_guard guard(s.lock);
    s.rawRestoreOffset = 0;
    if (!HasMemory()) {
        if (AnyEntry()) return ERR_OK;
        OpenMemory();
    }
    if (HasMemory()) {
        TheChain().FreeReservedAndMerge();
        SyncMemory();
    }
    // The files of power-fail areas stay: they are the last store, which a start after a power
    // cut restores; the next release replaces them.
    if (s.startupDone) LogLayout();
    return ERR_OK;
}
