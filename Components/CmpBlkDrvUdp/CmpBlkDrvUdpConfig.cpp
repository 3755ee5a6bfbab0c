// The driver's configuration: the [CmpBlkDrvUdp] settings and the interface entries
// "itf.<n>.<key>", read into the slot table and the list of excluded adapters.
#include "CmpBlkDrvUdpInternal.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace blkdrvudp {

namespace {

// ERR_BUFFERSIZE counts as found: the key exists, but its value is longer than the caller's
// buffer.
bool Found(RTS_RESULT result) { return result == ERR_OK || result == ERR_BUFFERSIZE; }

// The value starts as the default, and *pPresent becomes true only on ERR_OK, so a caller can tell
// a configured number from a default.
RTS_I32 ReadInt(const char* key, RTS_I32 defaultValue, bool* pPresent = nullptr) {
    RTS_I32 value = defaultValue;
    const RTS_RESULT result = SettgGetIntValue(BLKDRVUDP_SETTINGS_SECTION, key, &value, defaultValue, 0);
    if (pPresent != nullptr) *pPresent = result == ERR_OK;
    return value;
}

struct EntryKey {
    // For entry 3 this builds "itf.3.<key>". The temporaries made inside a settings call live
    // until that call returns, so passing their text pointer is valid.
    EntryKey(RTS_I32 n, const char* key) { snprintf(text, sizeof(text), "%s.%d.%s", BLKDRVUDPKEY_ITF, n, key); }
    char text[64];
};

// True when the key is present; its text (cut to the buffer) in buffer.
bool ReadText(RTS_I32 n, const char* key, char* buffer, RTS_I32 size) {
    RTS_I32 length = size;
    buffer[0] = 0;
    const bool found = Found(SettgGetStringValue(BLKDRVUDP_SETTINGS_SECTION, EntryKey(n, key).text, buffer, &length, "", 0));
    // A value cut to the buffer may leave no room for its terminator, so the last character is
    // forced to zero; size must be at least 1.
    buffer[size - 1] = 0;
    return found;
}

bool ParseAddress(const char* text, RTS_UI32* pHostOrder) {
    RTS_UI32 network = 0;
    // Empty text, which ReadText also leaves for an absent key, is refused first. On failure
    // *pHostOrder keeps its old value.
    if (text[0] == 0 || SysSockInetAddr(text, &network) != ERR_OK) return false;
    *pHostOrder = SysSockNtohl(network);
    return true;
}

// One interface entry as the configuration gives it.
struct Entry {
    bool hasKeys = false;
    bool valid = false;
    bool doNotUse = false;
    RTS_WCHAR wszAdapterName[kNameChars] = {};
    RTS_UI32 ulIpAddress = 0;
    RTS_UI32 ulMask = kMaskNotConfigured;
};

// Entry n: ERR_NO_OBJECT when it has none of the keys that make an entry. Faults are logged
// when `log` is set (the configuration is read twice).
RTS_RESULT ReadEntry(RTS_I32 n, Entry* e, bool log) {
    *e = Entry{};
    RTS_I32 length = static_cast<RTS_I32>(kNameChars);
    const RTS_RESULT wide = SettgGetWStringValue(BLKDRVUDP_SETTINGS_SECTION,
                                                 EntryKey(n, BLKDRVUDPKEY_ADAPTER_NAME_UNICODE).text, e->wszAdapterName,
                                                 &length, u"", 0);
    e->wszAdapterName[kNameChars - 1] = 0;
    char text[kNameChars];
    // The first key present decides, in the order wide name, narrow name, IP address. An empty
    // wide name therefore makes the entry invalid even if a usable address is configured too.
    if (Found(wide)) {
        e->hasKeys = true;
        e->valid = e->wszAdapterName[0] != 0;
    } else if (ReadText(n, BLKDRVUDPKEY_ADAPTER_NAME, text, sizeof(text))) {
        e->hasKeys = true;
        CMUtlStrToW(text, e->wszAdapterName, kNameChars);
        e->valid = text[0] != 0;
    } else if (ReadText(n, BLKDRVUDPKEY_IPADDRESS, text, sizeof(text))) {
        e->hasKeys = true;
        // An entry chosen by address must not carry a name, whatever the wide read left in the
        // buffer.
        e->wszAdapterName[0] = 0;
        e->valid = ParseAddress(text, &e->ulIpAddress);
    } else {
        return ERR_NO_OBJECT;
    }
    // An invalid entry still returns ERR_OK with hasKeys set, so it doesn't end the run of entries
    // in ReadConfiguration; callers must test valid as well.
    if (!e->valid) {
        if (!log) return ERR_OK;
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_ERROR, ERR_PARAMETER, 2,
               "Invalid IP address or adapter name in configuration of interface <interface>%d</interface>", n);
        return ERR_OK;
    }
    // An unreadable mask doesn't invalidate the entry; it continues as if no mask were configured.
    if (ReadText(n, BLKDRVUDPKEY_NETWORKMASK, text, sizeof(text))) {
        RTS_UI32 mask = 0;
        if (ParseAddress(text, &mask)) {
            e->ulMask = mask;
        } else if (log) {
            LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_ERROR, ERR_PARAMETER, 3,
                   "Invalid network mask <subnetmask>%s</subnetmask> in configuration of interface <interface>%d</interface>",
                   text, n);
        }
    }
    RTS_I32 doNotUse = 0;
    SettgGetIntValue(BLKDRVUDP_SETTINGS_SECTION, EntryKey(n, BLKDRVUDPKEY_DO_NOT_USE).text, &doNotUse, 0, 0);
    e->doNotUse = doNotUse != 0;
    return ERR_OK;
}

// The slot's name, port index and PPP remote address of a valid entry.
void ReadSlotExtras(RTS_I32 n, Slot& s) {
    char text[kNameChars];
    if (ReadText(n, BLKDRVUDPKEY_NAME, text, sizeof(text))) CMUtlSafeStrCpy(s.szName, sizeof(s.szName), text);
    RTS_I32 index = -1;
    SettgGetIntValue(BLKDRVUDP_SETTINGS_SECTION, EntryKey(n, BLKDRVUDPKEY_PORTINDEX).text, &index, -1, 0);
    // -1 stands for "no index of its own" and passes without a log entry; other values out of
    // range are logged and become -1.
    if (index != -1 && (index < 0 || index >= static_cast<RTS_I32>(BLKDRVUDP_PORT_INDICES))) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_ERROR, ERR_PARAMETER, 4,
               "Invalid port index <index>%d</index> in configuration file", index);
        index = -1;
    }
    s.lCfgPortIndex = index;
    // A PPP remote address is dotted text of at most 63 characters.
    char remote[64];
    // If the key is absent or doesn't parse, the address stays 0 and SendBroadcast uses the subnet
    // broadcast instead.
    if (ReadText(n, BLKDRVUDPKEY_PPP_REMOTE_ADDRESS, remote, sizeof(remote))) {
        RTS_UI32 address = 0;
        if (ParseAddress(remote, &address)) {
            s.ulPppRemoteAddress = address;
            LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_INFO, ERR_OK, 5,
                   "PPP remote address set to: <ipaddress>%s</ipaddress>", remote);
        }
    }
}

// Second pass over the entries, filling tables that must already be allocated. Slots are packed in
// entry order: with entries 0, 2 and 5, where 2 is marked do-not-use, entry 0 gets slot 0, entry 5
// gets slot 1 and entry 2 goes to the excluded table.
void ApplyEntries(RTS_I32 highest) {
    RTS_UI32 excluded = 0;
    g.ulConfiguredSlots = 0;
    for (RTS_I32 n = 0; n <= highest; ++n) {
        Entry e;
        if (ReadEntry(n, &e, true) != ERR_OK || !e.valid) continue;
        if (e.doNotUse) {
            // The table was sized by the first pass; this bound prevents writing past it should
            // the second reading yield more exclusions.
            if (excluded >= g.ulExcluded) continue;
            ExcludedAdapter& x = g.pExcluded[excluded++];
            x.ulIpAddress = e.ulIpAddress;
            x.ulMask = e.ulMask;
            memcpy(x.wszAdapterName, e.wszAdapterName, sizeof(x.wszAdapterName));
            continue;
        }
        // Surplus entries are dropped, but the loop goes on because a later entry may still
        // exclude an adapter.
        if (g.ulConfiguredSlots >= g.ulSlots) continue;
        Slot& s = g.pSlots[g.ulConfiguredSlots++];
        memcpy(s.wszAdapterName, e.wszAdapterName, sizeof(s.wszAdapterName));
        s.ulCfgIpAddress = e.ulIpAddress;
        s.ulCfgMask = e.ulMask;
        ReadSlotExtras(n, s);
    }
    // An entry for "every further adapter" (address and mask 0.0.0.0, no names) gives all slots
    // after the configured ones the mask 0.0.0.0.
    for (RTS_UI32 j = 0; j < g.ulConfiguredSlots; ++j) {
        const Slot& s = g.pSlots[j];
        if (s.ulCfgIpAddress == 0 && s.ulCfgMask == 0 && s.szName[0] == 0 && s.wszAdapterName[0] == 0) {
            // With 8 slots and 2 configured, slots 2 to 7 get mask 0, so MaskConfigured is true
            // for them. One such entry is enough, hence the break.
            for (RTS_UI32 k = g.ulConfiguredSlots; k < g.ulSlots; ++k) g.pSlots[k].ulCfgMask = 0;
            break;
        }
    }
}

}  // namespace

// Reads the entries twice: first silently to count exclusions and find the highest entry, then,
// with the tables allocated, to fill them and log faults. Tables from an earlier call aren't
// released here, so FreeTables must run before a repeated call.
RTS_RESULT ReadConfiguration() {
    g.iCycleTimeS = ReadInt(BLKDRVUDPKEY_UPDATE_CYCLE_TIME, BLKDRVUDPVALUE_UPDATE_CYCLE_TIME_DEFAULT);
    g.bSortAtStartup = ReadInt(BLKDRVUDPKEY_SORT_ADAPTERS, 0) == 1;
    bool present = false;
    RTS_I32 slots = ReadInt(BLKDRVUDPKEY_MAX_INTERFACES, BLKDRVUDPVALUE_MAX_INTERFACES_DEFAULT, &present);
    if (present) {
        if (slots < 0) slots = 0;
        if (slots > BLKDRVUDPVALUE_MAX_INTERFACES_LIMIT) slots = BLKDRVUDPVALUE_MAX_INTERFACES_LIMIT;
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_INFO, ERR_OK, 1, "Number of interfaces is set to <numitfs>%d</numitfs>",
               slots);
    }
    if (slots < 1) return ERR_OK;

    // Entries beyond the slots are read as long as they follow each other.
    RTS_I32 highest = -1;
    RTS_UI32 excluded = 0;
    bool previousHadKeys = false;
    // Gaps are allowed below the slot count; beyond it the first entry without keys ends the scan.
    // With 4 slots and entries 0, 3, 4, 5 and 7, the scan stops after 6, highest is 5 and entry 7
    // is not read.
    for (RTS_I32 n = 0; n < slots || previousHadKeys; ++n) {
        Entry e;
        previousHadKeys = ReadEntry(n, &e, false) == ERR_OK && e.hasKeys;
        if (!previousHadKeys) continue;
        highest = n;
        if (e.valid && e.doNotUse) ++excluded;
    }

    if (excluded > 0) {
        g.pExcluded = static_cast<ExcludedAdapter*>(
            SysMemAllocData(BLKDRVUDP_CMP_NAME, sizeof(ExcludedAdapter) * excluded, nullptr));
        if (g.pExcluded == nullptr) return ERR_OK;
        memset(g.pExcluded, 0, sizeof(ExcludedAdapter) * excluded);
        g.ulExcluded = excluded;
        for (RTS_UI32 k = 0; k < excluded; ++k) g.pExcluded[k].ulMask = kMaskNotConfigured;
    }
    void* memory = SysMemAllocData(BLKDRVUDP_CMP_NAME, sizeof(Slot) * static_cast<RTS_UI32>(slots), nullptr);
    if (memory == nullptr) {
        // Releases the excluded table, which may already have been allocated.
        FreeTables();
        return ERR_OK;
    }
    g.pSlots = static_cast<Slot*>(memory);
    // The allocation is raw memory, and Slot has defaults other than zero, such as invalid handles
    // and port index -1. FreeTables runs no destructors, so Slot must not gain members that need
    // one.
    for (RTS_I32 j = 0; j < slots; ++j) new (&g.pSlots[j]) Slot();
    g.ulSlots = static_cast<RTS_UI32>(slots);

    g.bSendGlobalBroadcast = ReadInt(BLKDRVUDPKEY_SEND_GLOBAL_BROADCAST, 0) == 1;
    RTS_I32 index = ReadInt(BLKDRVUDPKEY_DEFAULT_PORT_INDEX, 0);
    // Unlike a slot's own index, the default is clamped without a log entry: -2 becomes 0 and 7
    // becomes 3.
    if (index < 0) index = 0;
    if (index > 3) index = 3;
    g.ulDefaultPortIndex = static_cast<RTS_UI32>(index);
    g.iBindOption = ReadInt(BLKDRVUDPKEY_BIND_OPTION, BLKDRVUDP_BIND_INTERFACE);
    g.iSortOption = ReadInt(BLKDRVUDPKEY_SORT_OPTION, 0);
    ApplyEntries(highest);
    return ERR_OK;
}

// The receiving task must be stopped first: it uses the slots under the driver lock, which isn't
// taken here. A repeated call finds null pointers and frees nothing.
void FreeTables() {
    Slot* slots = nullptr;
    {
        // A send that still comes finds no slot.
        std::lock_guard<std::mutex> guard(g.socketLock);
        slots = g.pSlots;
        g.pSlots = nullptr;
        g.ulSlots = 0;
    }
    // Freed after the socket lock is released, since that lock must not be held while calling out
    // of the driver. Sends don't read the excluded table, so it needs no such lock.
    if (slots != nullptr) SysMemFreeData(BLKDRVUDP_CMP_NAME, slots);
    if (g.pExcluded != nullptr) SysMemFreeData(BLKDRVUDP_CMP_NAME, g.pExcluded);
    g.pExcluded = nullptr;
    g.ulExcluded = 0;
    g.ulConfiguredSlots = 0;
}

}  // namespace blkdrvudp
