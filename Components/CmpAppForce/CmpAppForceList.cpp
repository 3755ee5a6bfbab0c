// The force list of an application: adding, replacing and releasing forces, applying them at the
// task slots, and walking the list. Every position is checked against its area before a force
// reads or writes there, at the add and again at every application (an online change may have
// moved the areas).
#include "CmpAppForceInternal.h"

#include "CmpIecTaskItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysCpuHandlingItf.h"
#include "SysMemItf.h"

#include <atomic>
#include <cstdio>
#include <cstring>

using namespace appforce;

namespace {

// The fields of a property reference (see AppForceVarRef).
RTS_UI16 PropSize(const AppForceVarRef& r) { return r.Area; }
RTS_UI16 PropInstanceArea(const AppForceVarRef& r) { return r.Size; }
RTS_UI16 PropAccessorArea(const AppForceVarRef& r) { return r.Reserved; }

// ulSize bytes at ulOffset of an area, or null when the area has no address or the bytes do not
// lie wholly inside it.
RTS_UI8* AreaAt(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI64 ullOffset, RTS_UI64 ullSize) {
    RTS_UI8* start = nullptr;
    RTS_UI32 areaSize = 0;
    if (AppGetAreaPointer2(pApp, usArea, &start, &areaSize) != ERR_OK || start == nullptr) return nullptr;
    if (ullOffset + ullSize > areaSize) return nullptr;
    return start + ullOffset;
}

// The byte that holds the bit of a bit reference.
RTS_UI8* BitByte(ApplicationRecord* pApp, const AppForceVarRef& r) {
    if (AreaAt(pApp, r.Area, r.Offset, r.Size) == nullptr) return nullptr;
    return AreaAt(pApp, r.Area, RTS_UI64{r.Offset} + r.Bit / 8, 1);
}

// The instance and the getter or setter cell of a property reference, when all lie inside their areas.
bool PropertyPlaces(ApplicationRecord* pApp, const AppForceVarRef& r, RTS_UI32 ulAccessorOffset, RTS_UI8** ppInstance,
                    RTS_VOID_FCTPTR** ppfAccessor) {
    *ppInstance = AreaAt(pApp, PropInstanceArea(r), r.Offset, PropSize(r));
    RTS_UI8* cell = AreaAt(pApp, PropAccessorArea(r), ulAccessorOffset, sizeof(RTS_VOID_FCTPTR));
    *ppfAccessor = reinterpret_cast<RTS_VOID_FCTPTR*>(cell);
    return *ppInstance != nullptr && cell != nullptr &&
           SysMemIsValidPointer(*ppInstance, PropSize(r), 0) == ERR_OK;
}

void WriteValue(RTS_UI8* pDest, const RTS_UI8* pSrc, RTS_UI32 ulSize) {
    if (SysCpuWriteValueAtomic(pDest, pSrc, ulSize) != ERR_OK) memcpy(pDest, pSrc, ulSize);
}
void ReadValue(const RTS_UI8* pSrc, RTS_UI8* pDest, RTS_UI32 ulSize) {
    if (SysCpuReadValueAtomic(pSrc, pDest, ulSize) != ERR_OK) memcpy(pDest, pSrc, ulSize);
}
void WriteBit(RTS_UI8* pByte, RTS_UI16 usBit, RTS_UI8 state) {
    SysCpuTestAndSetBit(pByte, 1, usBit % 8, state != 0 ? 1 : 0);
}

std::atomic<appforce::testing::PFAllocHook> s_allocHook{nullptr};

RTS_RESULT AllocHolder(AppForceHolder* pHolder, RTS_UI32 ulSize) {
    *pHolder = AppForceHolder{};
    if (ulSize <= sizeof(pHolder->Inline)) return ERR_OK;
    const appforce::testing::PFAllocHook hook = s_allocHook.load();
    if (hook != nullptr && !hook(ulSize)) return ERR_NO_MEMORY;
    RTS_RESULT result = ERR_OK;
    pHolder->pBuffer = static_cast<RTS_UI8*>(SysMemAllocData(APPFORCE_OWNER, ulSize, &result));
    if (pHolder->pBuffer == nullptr) return ERR_NO_MEMORY;
    memset(pHolder->pBuffer, 0, ulSize);
    pHolder->IsAllocated = 1;
    return ERR_OK;
}
void FreeHolder(AppForceHolder* pHolder) {
    if (pHolder->IsAllocated != 0 && pHolder->pBuffer != nullptr) SysMemFreeData(APPFORCE_OWNER, pHolder->pBuffer);
    *pHolder = AppForceHolder{};
}

// A new holder of ulNew bytes that starts with the first ulOld bytes of another, which stays as
// it is: an entry gives up its holders only once both new ones exist.
RTS_RESULT GrownCopy(const AppForceHolder& from, RTS_UI32 ulOld, RTS_UI32 ulNew, AppForceHolder* pGrown) {
    if (AllocHolder(pGrown, ulNew) != ERR_OK) return ERR_NO_MEMORY;
    memcpy(pGrown->Data(), from.Data(), ulOld);
    return ERR_OK;
}

// A byte-range entry forced again with more bytes: its holders grow (beyond the 8 inline bytes
// both are new buffers, taken before the old ones are given up), or the entry keeps what it had.
RTS_RESULT GrowEntry(ApplicationRecord* pApp, AppForceEntry* e, RTS_UI32 ulNew) {
    const RTS_UI32 old = e->Reference.Size;
    if (ulNew > sizeof(e->ForceValue.Inline)) {
        AppForceHolder forced{};
        AppForceHolder saved{};
        if (GrownCopy(e->ForceValue, old, ulNew, &forced) != ERR_OK) return ERR_NO_MEMORY;
        if (GrownCopy(e->SavedValue, old, ulNew, &saved) != ERR_OK) {
            FreeHolder(&forced);
            return ERR_NO_MEMORY;
        }
        FreeHolder(&e->ForceValue);
        FreeHolder(&e->SavedValue);
        e->ForceValue = forced;
        e->SavedValue = saved;
    }
    // The added bytes were never forced: what they hold now is their pre-force value.
    const RTS_UI8* p = AreaAt(pApp, e->Reference.Area, e->Reference.Offset, ulNew);
    if (p != nullptr) memcpy(e->SavedValue.Data() + old, p + old, ulNew - old);
    return ERR_OK;
}

bool SameVariable(const AppForceVarRef& a, const AppForceVarRef& b) {
    if (a.Kind != b.Kind) return false;
    switch (a.Kind) {
        case APP_FORCE_KIND_RANGE:
            return a.Area == b.Area && a.Offset == b.Offset;
        case APP_FORCE_KIND_BIT:
            return a.Area == b.Area && RTS_UI64{a.Offset} * 8 + a.Bit == RTS_UI64{b.Offset} * 8 + b.Bit;
        case APP_FORCE_KIND_PROPERTY:
            return PropInstanceArea(a) == PropInstanceArea(b) && PropAccessorArea(a) == PropAccessorArea(b) &&
                   a.Offset == b.Offset && a.Offset2 == b.Offset2 && a.Offset3 == b.Offset3 &&
                   ((PropSize(a) != 0 && PropSize(b) != 0) || PropSize(a) == PropSize(b));
        default:
            return false;
    }
}

// Call with the list lock held.
AppForceEntry* FindEntry(ApplicationRecord* pApp, const AppForceVarRef& ref) {
    for (AppForceEntry* e = FirstEntry(pApp); e != nullptr; e = NextEntry(pApp, e)) {
        if (SameVariable(e->Reference, ref)) return e;
    }
    return nullptr;
}

void UnregisterSlotCallbacks(ApplicationRecord* pApp);

// Gives the entry back and writes the pre-force value back when the release asked for it and a
// cycle saved one. Call with the list lock held; the last entry of a list ends the slot callbacks.
// The caller rewrites the force file, outside the lock.
RTS_RESULT FreeEntry(ApplicationRecord* pApp, AppForceEntry* pEntry) {
    const AppForceVarRef ref = pEntry->Reference;
    AppForceHolder forced = pEntry->ForceValue;
    AppForceHolder saved = pEntry->SavedValue;
    const RTS_UI32 flags = pEntry->Flags;
    MemPoolPutBlock(pEntry);

    RTS_RESULT result = ERR_OK;
    if ((flags & APPFORCE_FLAG_SAVED) != 0 && (flags & APPFORCE_FLAG_RESTORE) != 0) {
        if (ref.Kind == APP_FORCE_KIND_RANGE) {
            RTS_UI8* p = AreaAt(pApp, ref.Area, ref.Offset, ref.Size);
            if (p != nullptr) {
                WriteValue(p, saved.Data(), ref.Size);
            } else {
                result = ERR_FAILED;
            }
        } else if (ref.Kind == APP_FORCE_KIND_BIT) {
            RTS_UI8* p = BitByte(pApp, ref);
            if (p != nullptr) {
                WriteBit(p, ref.Bit, saved.Inline[0]);
            } else {
                result = ERR_FAILED;
            }
        } else if (ref.Kind == APP_FORCE_KIND_PROPERTY) {
            RTS_UI8* instance = nullptr;
            RTS_VOID_FCTPTR* setter = nullptr;
            if (!PropertyPlaces(pApp, ref, ref.Offset3, &instance, &setter) ||
                AppCallSetProperty(instance, setter, saved.Data(), PropSize(ref)) != ERR_OK) {
                result = ERR_FAILED;
            }
        }
    }
    FreeHolder(&forced);
    FreeHolder(&saved);
    if (ListExists(pApp) && FirstEntry(pApp) == nullptr) {
        UnregisterSlotCallbacks(pApp);
        AppResetOperatingState(pApp, OS_FORCE_ACTIVE);
    }
    return result;
}

// Saves the variable's value before the first application and writes the forced value. Call with
// the list lock held; a property is applied with the lock given up (its accessors run application
// code), which the caller's reference keeps the entry alive for.
void ApplyEntry(ApplicationRecord* pApp, AppForceEntry* e) {
    const AppForceVarRef& r = e->Reference;
    if (r.Kind == APP_FORCE_KIND_RANGE) {
        RTS_UI8* p = AreaAt(pApp, r.Area, r.Offset, r.Size);
        if (p == nullptr) return;
        if ((e->Flags & APPFORCE_FLAG_SAVED) == 0) {
            e->Flags |= APPFORCE_FLAG_SAVED;
            ReadValue(p, e->SavedValue.Data(), r.Size);
        }
        WriteValue(p, e->ForceValue.Data(), r.Size);
    } else if (r.Kind == APP_FORCE_KIND_BIT) {
        RTS_UI8* p = BitByte(pApp, r);
        if (p == nullptr) return;
        if ((e->Flags & APPFORCE_FLAG_SAVED) == 0) {
            e->Flags |= APPFORCE_FLAG_SAVED;
            e->SavedValue.Inline[0] = (*p >> (r.Bit % 8)) & 1;
        }
        WriteBit(p, r.Bit, e->ForceValue.Inline[0]);
    } else if (r.Kind == APP_FORCE_KIND_PROPERTY) {
        const RTS_UI32 size = PropSize(r);
        if (size == 0 || size > 8) return;
        RTS_UI8 forced[8];
        memcpy(forced, e->ForceValue.Inline, sizeof(forced));
        const bool saved = (e->Flags & APPFORCE_FLAG_SAVED) != 0;
        MemPoolUnlock(pApp->hForcePool);
        RTS_UI8* instance = nullptr;
        RTS_VOID_FCTPTR* getter = nullptr;
        RTS_VOID_FCTPTR* setter = nullptr;
        RTS_UI8 current[8] = {};
        bool read = false;
        bool apply = PropertyPlaces(pApp, r, r.Offset2, &instance, &getter) &&
                     PropertyPlaces(pApp, r, r.Offset3, &instance, &setter);
        if (apply && !saved) {
            read = AppCallGetProperty(instance, getter, current, size) == ERR_OK;
            apply = read;
        }
        if (apply) AppCallSetProperty(instance, setter, forced, size);
        MemPoolLock(pApp->hForcePool);
        if (read && (e->Flags & APPFORCE_FLAG_SAVED) == 0) {
            e->Flags |= APPFORCE_FLAG_SAVED;
            memcpy(e->SavedValue.Inline, current, size);
        }
    }
}

// Runs in the task's cycle: it never waits for the disk. An entry released while its property
// accessor ran is freed here without touching the force file: the release wrote the file without
// it before it took the entry off the list (or a release of all deleted it, or keeps it on purpose).
RTS_RESULT ApplySlot(IecTask* pTask) {
    if (pTask == nullptr) return ERR_OK;
    ApplicationRecord* pApp = pTask->pApp;
    if (!ListExists(pApp)) return ERR_OK;
    ListLock lock(pApp);
    AppForceEntry* e = FirstEntry(pApp);
    while (e != nullptr) {
        if (e->RefCount == 0) {
            e = NextEntry(pApp, e);
            continue;
        }
        SysCpuAtomicAdd(&e->RefCount, 1, nullptr);
        ApplyEntry(pApp, e);
        // A property's accessor ran without the lock: the entry may have left the list meanwhile,
        // and its link then names an entry that may have been freed and taken by another list.
        const bool listed = e->Reference.Kind != APP_FORCE_KIND_PROPERTY || OnList(pApp, e);
        if (SysCpuAtomicAdd(&e->RefCount, -1, nullptr) == 0) {
            // Released while a property accessor ran: the release left the free to us.
            FreeEntry(pApp, e);
            e = FirstEntry(pApp);
            continue;
        }
        e = listed ? NextEntry(pApp, e) : FirstEntry(pApp);
    }
    return ERR_OK;
}

void UnregisterSlotCallbacks(ApplicationRecord* pApp) {
    auto fn = reinterpret_cast<RTS_VOID_FCTPTR>(ApplySlot);
    IecTaskUnregisterSlotCallbacks(pApp, APPFORCE_SLOT_INPUTS, fn, 0);
    IecTaskUnregisterSlotCallbacks(pApp, APPFORCE_SLOT_OUTPUTS, fn, 0);
}

RTS_RESULT RegisterSlotCallbacks(ApplicationRecord* pApp) {
    auto fn = reinterpret_cast<RTS_VOID_FCTPTR>(ApplySlot);
    RTS_RESULT result = IecTaskRegisterSlotCallbacks(pApp, APPFORCE_SLOT_INPUTS, fn, 0);
    if (result != ERR_OK) return result;
    result = IecTaskRegisterSlotCallbacks(pApp, APPFORCE_SLOT_OUTPUTS, fn, 0);
    if (result != ERR_OK) IecTaskUnregisterSlotCallbacks(pApp, APPFORCE_SLOT_INPUTS, fn, 0);
    return result;
}

// Checks a reference (a byte-range reference of size 0 names a bit by its address and becomes a
// bit reference) and that its bytes lie inside their areas.
RTS_RESULT CheckReference(ApplicationRecord* pApp, AppForceVarRef* pRef) {
    AppForceVarRef& r = *pRef;
    if (r.Kind == APP_FORCE_KIND_RANGE && r.Size == 0) {
        const RTS_UI32 address = r.Offset;
        const RTS_UI16 area = r.Area;
        r = AppForceVarRef{};
        r.Kind = APP_FORCE_KIND_BIT;
        r.Area = area;
        r.Offset = address / 8;
        r.Bit = static_cast<RTS_UI16>(address % 8);
        r.Size = 1;
    }
    switch (r.Kind) {
        case APP_FORCE_KIND_RANGE:
            return AreaAt(pApp, r.Area, r.Offset, r.Size) != nullptr ? ERR_OK : ERR_PARAMETER;
        case APP_FORCE_KIND_BIT:
            if (r.Size == 0) return APPFORCE_ERR_ZERO_SIZE;
            if (r.Bit >= RTS_UI32{r.Size} * 8) return ERR_NO_MORE_ENTRIES;
            return AreaAt(pApp, r.Area, r.Offset, r.Size) != nullptr ? ERR_OK : ERR_PARAMETER;
        case APP_FORCE_KIND_PROPERTY:
            return PropSize(r) == 0 ? APPFORCE_ERR_ZERO_SIZE : ERR_OK;
        default:
            return ERR_FAILED;
    }
}

// Puts the force on the list: the entry of the same variable takes the new value (and a byte
// range the new size; the value saved before the first force stays), or a new entry from the pool
// does, the first one registering the slot callbacks. The proposed entry's holders are taken
// over: they become the new entry's or are given back. Call with the list lock held.
RTS_UI32 ReadBound(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(APPFORCE_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value < 1 ? 1u : static_cast<RTS_UI32>(value);
}

// The IPv4 address of the host whose request the calling thread serves; 0 outside a request (the
// force file's load) or where the channel server knows none.
RTS_UI32 CallerHost() {
    const Imports& i = Imp();
    RTS_UI32 channel = 0, address = 0;
    if (i.srvCurrentChannel == nullptr || i.netServerGetChannelAddress == nullptr ||
        i.srvCurrentChannel(&channel) != ERR_OK || i.netServerGetChannelAddress(channel, &address) != ERR_OK) {
        return 0;
    }
    return address;
}

// A new entry, or an entry grown by ulGrowth bytes of value, beyond the list's bounds: refused
// with a line, the first of each application and host written, the rest counted
// (LogAddRepeating). One client host holds all entries but one and all value bytes but a
// sixteenth, so that another host can still force. Under the list's lock.
bool BeyondBounds(ApplicationRecord* pApp, bool bNewEntry, RTS_UI32 ulGrowth, RTS_UI32 ulHost) {
    const RTS_UI32 maxEntries = ReadBound(APPFORCE_KEY_MAX_ENTRIES, APPFORCE_DEFAULT_MAX_ENTRIES);
    const RTS_UI32 maxBytes = ReadBound(APPFORCE_KEY_MAX_VALUE_BYTES, APPFORCE_DEFAULT_MAX_VALUE_BYTES);
    RTS_UI32 entries = 0, hostEntries = 0;
    RTS_UI64 bytes = 0, hostBytes = 0;
    for (AppForceEntry* e = FirstEntry(pApp); e != nullptr; e = NextEntry(pApp, e)) {
        ++entries;
        bytes += AppForceValueSize(&e->Reference);
        if (ulHost != 0 && HostOf(e) == ulHost) {
            ++hostEntries;
            hostBytes += AppForceValueSize(&e->Reference);
        }
    }
    const bool withinAll = (!bNewEntry || entries < maxEntries) && bytes + ulGrowth <= maxBytes;
    // A host that holds entries already never takes the last ones: they are kept for hosts that
    // hold none, so that two hosts each within its share cannot together lock out a third.
    const RTS_UI32 kept = maxEntries / 16 > 2 ? maxEntries / 16 : 2;
    const bool newEntryLeft = hostEntries + 1 < maxEntries && (hostEntries == 0 || entries + kept < maxEntries);
    // So with the value bytes: the last sixteenth goes only to hosts that hold none, a small part
    // of it to each, so that one large force does not spend it all.
    const RTS_UI32 keptBytes = maxBytes / 16;
    const bool intoKeptBytes = bytes + ulGrowth > maxBytes - keptBytes;
    const bool bytesLeft = hostBytes + ulGrowth <= maxBytes - keptBytes &&
                           (!intoKeptBytes || (hostEntries == 0 && ulGrowth <= (keptBytes / 4 > 1 ? keptBytes / 4 : 1)));
    const bool withinHost = ulHost == 0 || ((!bNewEntry || newEntryLeft) && bytesLeft);
    if (withinAll && withinHost) return false;
    char peer[24] = "a host not known";
    if (ulHost != 0) {
        // The channel server keeps the address as a number, its first octet highest.
        snprintf(peer, sizeof(peer), "%u.%u.%u.%u", static_cast<unsigned>(ulHost >> 24),
                 static_cast<unsigned>((ulHost >> 16) & 0xFF), static_cast<unsigned>((ulHost >> 8) & 0xFF),
                 static_cast<unsigned>(ulHost & 0xFF));
    }
    char subject[sizeof(pApp->szName) + sizeof(ulHost)] = {};
    memcpy(subject, &ulHost, sizeof(ulHost));
    const size_t nameSize = strnlen(pApp->szName, sizeof(pApp->szName));
    memcpy(subject + sizeof(ulHost), pApp->szName, nameSize);
    LogAddRepeating(STD_LOGGER, subject, static_cast<RTS_UI32>(sizeof(ulHost) + nameSize), CMPID_CmpAppForce,
                    LOG_WARNING, ERR_NO_MEMORY, 0,
                    "Force refused in application %s for <peer>%s</peer>: its list holds <forces>%u</forces> of at "
                    "most %u, <bytes>%llu</bytes> of at most %u, that host %u and %llu (one host all entries but one, the "
                    "last ones for hosts that hold none; "
                    "[CmpAppForce] MaxEntriesPerApplication, MaxValueBytesPerApplication)",
                    pApp->szName, peer, static_cast<unsigned>(entries), static_cast<unsigned>(maxEntries),
                    static_cast<unsigned long long>(bytes), static_cast<unsigned>(maxBytes),
                    static_cast<unsigned>(hostEntries), static_cast<unsigned long long>(hostBytes));
    return true;
}

RTS_RESULT PutOnList(ApplicationRecord* pApp, AppForceEntry* pProposed) {
    const AppForceVarRef& ref = pProposed->Reference;
    auto giveBack = [pProposed](RTS_RESULT result) {
        FreeHolder(&pProposed->ForceValue);
        FreeHolder(&pProposed->SavedValue);
        return result;
    };
    const RTS_UI32 size = AppForceValueSize(&ref);
    const RTS_UI32 host = CallerHost();
    if (AppForceEntry* e = FindEntry(pApp, ref)) {
        const bool grows = ref.Kind == APP_FORCE_KIND_RANGE && ref.Size > e->Reference.Size;
        if (grows && (BeyondBounds(pApp, false, size - AppForceValueSize(&e->Reference), host) ||
                      GrowEntry(pApp, e, size) != ERR_OK)) {
            return giveBack(ERR_NO_MEMORY);
        }
        // A smaller byte range writes back only its own bytes.
        if (ref.Kind == APP_FORCE_KIND_RANGE) e->Reference.Size = ref.Size;
        const RTS_UI32 held = AppForceValueSize(&e->Reference);
        memcpy(e->ForceValue.Data(), pProposed->ForceValue.Data(), held < size ? held : size);
        return giveBack(ERR_OK);
    }
    if (BeyondBounds(pApp, true, size, host)) return giveBack(ERR_NO_MEMORY);
    const bool first = FirstEntry(pApp) == nullptr;
    RTS_RESULT result = ERR_OK;
    auto* e = static_cast<AppForceEntry*>(MemPoolGetBlock(S().hEntryPool, &result));
    if (e == nullptr) {
        if (MemPoolExtendDynamic(S().hEntryPool, APPFORCE_OWNER, 1) != ERR_OK) return giveBack(ERR_NO_MEMORY);
        e = static_cast<AppForceEntry*>(MemPoolGetBlock(S().hEntryPool, &result));
        if (e == nullptr) return giveBack(ERR_FAILED);
    }
    if (first) {
        result = RegisterSlotCallbacks(pApp);
        if (result != ERR_OK) {
            MemPoolPutBlock(e);
            return giveBack(result);
        }
        AppSetOperatingState(pApp, OS_FORCE_ACTIVE);
    }
    *e = *pProposed;
    HostOf(e) = host;
    MemPoolAddUsedBlockToPool(e, pApp->hForcePool);
    return ERR_OK;
}

}  // namespace

namespace appforce {

AppForceEntry* FirstEntry(ApplicationRecord* pApp) {
    return static_cast<AppForceEntry*>(MemPoolGetFirstBlock(pApp->hForcePool, nullptr));
}
AppForceEntry* NextEntry(ApplicationRecord* pApp, AppForceEntry* pEntry) {
    return static_cast<AppForceEntry*>(MemPoolGetNextBlock(pApp->hForcePool, pEntry, nullptr));
}

bool OnList(ApplicationRecord* pApp, const AppForceEntry* pEntry) {
    for (AppForceEntry* e = FirstEntry(pApp); e != nullptr; e = NextEntry(pApp, e)) {
        if (e == pEntry) return true;
    }
    return false;
}

namespace testing {
void SetAllocHook(PFAllocHook pfHook) { s_allocHook = pfHook; }
}  // namespace testing

}  // namespace appforce

RTS_UI32 AppForceValueSize(const AppForceVarRef* pRef) {
    if (pRef == nullptr) return 0;
    switch (pRef->Kind) {
        case APP_FORCE_KIND_RANGE:
            return pRef->Size;
        case APP_FORCE_KIND_PROPERTY:
            return PropSize(*pRef);
        case APP_FORCE_KIND_BIT:
            return 1;
        default:
            return 0;
    }
}

RTS_RESULT AppForceInit(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (ListExists(pApp)) return ERR_OK;
    // A pool without blocks of its own: the head of the application's list and its lock.
    RTS_RESULT result = ERR_OK;
    pApp->hForcePool =
        MemPoolCreateStatic(sizeof(AppForceEntry), sizeof(pApp->ForceListHead), pApp->ForceListHead, &result);
    if (pApp->hForcePool == nullptr) pApp->hForcePool = RTS_INVALID_HANDLE;
    return result;
}

RTS_RESULT AppForceExit(ApplicationRecord* pApp, RTS_UI32 bKeepForceFile) {
    if (!ListExists(pApp)) return ERR_OK;
    AppReleaseAllForceValues(pApp, bKeepForceFile);
    MemPoolDeleteSyncObject(pApp->hForcePool);
    pApp->hForcePool = RTS_INVALID_HANDLE;
    return ERR_OK;
}

RTS_RESULT AppAddForceValue(ApplicationRecord* pApp, AppForceVarRef* pRef, AppForceValue* pValue) {
    return AddForce(pApp, pRef, pValue, true);
}

RTS_RESULT appforce::AddForce(ApplicationRecord* pApp, AppForceVarRef* pRef, AppForceValue* pValue, bool bStore) {
    if (pApp == nullptr || pRef == nullptr || pValue == nullptr || (pValue->IsPointer != 0 && pValue->pValue == nullptr)) {
        return ERR_PARAMETER;
    }
    if (!ListExists(pApp)) return ERR_NOT_SUPPORTED;
    AppForceVarRef ref = *pRef;
    RTS_RESULT result = CheckReference(pApp, &ref);
    if (result != ERR_OK) return result;
    const RTS_UI32 size = AppForceValueSize(&ref);
    const RTS_UI8* value = pValue->IsPointer != 0 ? static_cast<const RTS_UI8*>(pValue->pValue) : pValue->Value;
    if (pValue->IsPointer == 0 && size > sizeof(pValue->Value)) return ERR_PARAMETER;

    // The entry as the force will stand, made before anything changes: a new entry is this one,
    // a replaced one takes its reference and value.
    AppForceEntry proposed{};
    proposed.RefCount = 1;
    proposed.Reference = ref;
    if (AllocHolder(&proposed.ForceValue, size) != ERR_OK || AllocHolder(&proposed.SavedValue, size) != ERR_OK) {
        FreeHolder(&proposed.ForceValue);
        return ERR_NO_MEMORY;
    }
    memcpy(proposed.ForceValue.Data(), value, size);
    std::unique_lock<std::mutex> stored;
    if (bStore && pApp->PersistentForce != 0) {
        stored = LockForceFile();
        ForceChange change{nullptr, &proposed};
        {
            ListLock lock(pApp);
            change.pReplaced = FindEntry(pApp, ref);
        }
        result = StoreForces(pApp, change);
        if (result != ERR_OK) {
            FreeHolder(&proposed.ForceValue);
            FreeHolder(&proposed.SavedValue);
            return result;
        }
    }
    {
        ListLock lock(pApp);
        result = PutOnList(pApp, &proposed);
    }
    // The file holds a force the list did not take (no memory): it is written again without it.
    if (result != ERR_OK && stored.owns_lock()) StoreForces(pApp, ForceChange{});
    return result;
}

RTS_RESULT AppReleaseForceValue(ApplicationRecord* pApp, AppForceVarRef* pRef, RTS_UI32 bRestore) {
    if (!ListExists(pApp)) return ERR_FAILED;
    if (pRef == nullptr) return ERR_PARAMETER;
    AppForceVarRef ref = *pRef;
    if (ref.Kind == APP_FORCE_KIND_RANGE && ref.Size == 0) {
        ref.Kind = APP_FORCE_KIND_BIT;
        ref.Bit = static_cast<RTS_UI16>(pRef->Offset % 8);
        ref.Offset = pRef->Offset / 8;
        ref.Size = 1;
    }
    // With PersistentForce the file without the force comes first: a release the disk refuses
    // leaves the force in effect, as the file has it.
    std::unique_lock<std::mutex> stored;
    if (pApp->PersistentForce != 0) {
        stored = LockForceFile();
        ForceChange change{};
        {
            ListLock lock(pApp);
            change.pReplaced = FindEntry(pApp, ref);
        }
        if (change.pReplaced == nullptr) return ERR_PARAMETER;
        const RTS_RESULT result = StoreForces(pApp, change);
        if (result != ERR_OK) return result;
    }
    ListLock lock(pApp);
    AppForceEntry* e = FindEntry(pApp, ref);
    if (e == nullptr) return ERR_PARAMETER;
    MemPoolRemoveUsedBlockFromPool(e, pApp->hForcePool);
    if (bRestore != 0) {
        e->Flags |= APPFORCE_FLAG_RESTORE;
    } else {
        e->Flags &= ~APPFORCE_FLAG_RESTORE;
    }
    if (SysCpuAtomicAdd(&e->RefCount, -1, nullptr) != 0) return ERR_PENDING;
    return FreeEntry(pApp, e);
}

AppForceEntry* AppGetFirstForce(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    if (pApp == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    if (!ListExists(pApp)) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    ListLock lock(pApp);
    AppForceEntry* e = FirstEntry(pApp);
    RtsSetResult(pResult, e != nullptr ? ERR_OK : ERR_FAILED);
    return e;
}

AppForceEntry* AppGetNextForce(ApplicationRecord* pApp, AppForceEntry* hPrevious, RTS_RESULT* pResult) {
    if (pApp == nullptr || hPrevious == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    if (!ListExists(pApp)) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    ListLock lock(pApp);
    // Only an entry of this list has a next one here: a stale handle ends the walk.
    AppForceEntry* next = OnList(pApp, hPrevious) ? NextEntry(pApp, hPrevious) : nullptr;
    RtsSetResult(pResult, next != nullptr ? ERR_OK : ERR_NO_MORE_ENTRIES);
    return next;
}

RTS_RESULT AppReleaseAllForceValues(ApplicationRecord* pApp, RTS_UI32 bKeepForceFile) {
    if (!ListExists(pApp)) return ERR_NOT_SUPPORTED;
    const RTS_UI32 persistent = pApp->PersistentForce;
    // A force being stored meanwhile would write the list as it found it, the released forces
    // with it, after the file was deleted: they would come back at the next start.
    std::unique_lock<std::mutex> stored;
    if (persistent != 0) stored = LockForceFile();
    {
        ListLock lock(pApp);
        // Every entry leaves the list; one that a walk holds is freed by that walk. The
        // variables keep their forced values.
        AppForceEntry* e = FirstEntry(pApp);
        while (e != nullptr) {
            AppForceEntry* next = NextEntry(pApp, e);
            MemPoolRemoveUsedBlockFromPool(e, pApp->hForcePool);
            e->Flags &= ~APPFORCE_FLAG_RESTORE;
            if (SysCpuAtomicAdd(&e->RefCount, -1, nullptr) == 0) FreeEntry(pApp, e);
            e = next;
        }
        if (FirstEntry(pApp) == nullptr) {
            UnregisterSlotCallbacks(pApp);
            AppResetOperatingState(pApp, OS_FORCE_ACTIVE);
        }
    }
    // The forces are released in any case; a force file that stays is said.
    if (persistent != 0 && bKeepForceFile == 0) return DeleteForceFile(pApp);
    return ERR_OK;
}
