// The list of network adapters (one record per IPv4 address), the configured addresses applied
// at start-up, address changes with their permission and events, the subnet-mask query and ping.
//
// Records are never removed while the runtime runs: readers on any thread walk the list without a
// lock, so a record they hold stays valid. Only refreshes (start-up callers, then the comm cycle)
// and address changes write, one at a time.
#include "SysSocketPrivate.h"

#include "CMUtlwItf.h"
#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalDebugOut.h"
#include "PalRegistry.h"
#include "PalThread.h"
#include "PalTime.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace syssock {
namespace {

// Size of the name buffers in characters, with one place for the terminating zero. The name
// helpers bound their writes by this constant and are given no length, so a shorter buffer may
// only be passed when the text is known to fit, as Refresh does with its suffix.
constexpr RTS_UI32 kNameChars = SYSSOCK_ADAPTER_MAX_NAME + 1;
// Marks a record during a refresh until an interface is found for it. It lives in internalFlags,
// apart from the flags that callers read in the info.
constexpr RTS_UI32 kStale = 0x1;
// The comm cycle compares with greater than, so the next refresh is due once 5000 ms have passed.
constexpr RTS_UI32 kRefreshIntervalMs = 4999;
constexpr int kRefreshAttempts = 5;

struct OsData {
    RTS_UI32 context;  // the address's position on its interface
    RTS_UI32 index;    // the kernel's interface index
    char name[64];     // the interface name
};

// The record handed out is the info at its start.
struct AdapterRecord {
    // Must stay the first member: callers get a pointer to it, and RecordOf casts that pointer
    // straight back to the record.
    SysSockAdapterInfo info;
    // Stored with release once the following record is complete and loaded with acquire, so a
    // reader that arrives through it finds the fields filled.
    std::atomic<AdapterRecord*> next;
    RTS_UI32 internalFlags;
    bool hasOsData;
    OsData os;
    // The info's name pointers point into these two arrays, so a record must keep its address for
    // as long as it is in use.
    RTS_WCHAR name[kNameChars];
    RTS_WCHAR description[kNameChars];
};

// The one state behind all adapter functions, reached through S(). The lock covers the writers'
// data such as the tail and the numbering; head and ready are atomic because queries read them
// without it.
struct State {
    pal::CountedLock<std::recursive_mutex> writeLock;  // refreshes and address changes
    MemPoolHandle pool = RTS_INVALID_HANDLE;
    std::atomic<bool> ready{false};
    std::atomic<AdapterRecord*> head{nullptr};
    // Used by writers only, so that appending needs no walk. It is null exactly when the list is
    // empty.
    AdapterRecord* tail = nullptr;
    RTS_UI32 nextNumber = 0;
    std::atomic<bool> refreshOnQuery{false};
    RTS_UI32 lastRefreshMs = 0;
    // Slots 0 and 1 are the events before and after an address change, 2 and 3 those before and
    // after a gateway change. Post is called with these positions.
    RTS_HANDLE events[4] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    // While these two functions are empty, the system's own calls are used.
    InterfaceSource source;
    AddressChanger changer;
};

State& S() {
    static State state;
    return state;
}

alignas(8) unsigned char s_poolMemory[MEMPOOL_STATIC_SIZE(1, sizeof(AdapterRecord))];

// Only valid because the info is at the start of the record. A pointer that came from a caller has
// to pass IsRecord before anything behind it is read.
AdapterRecord* RecordOf(SysSockAdapterInfo* pInfo) { return reinterpret_cast<AdapterRecord*>(pInfo); }

// ---- 16-bit names -------------------------------------------------------------------------

void WidenUtf8(const std::string& text, RTS_WCHAR* out) {
    // The terminators set before and after the conversion leave a terminated string even when the
    // conversion fails or fills the buffer, which is why its result is not looked at.
    out[0] = 0;
    CMUtlUtf8ToW(text.c_str(), static_cast<RTS_UI32>(text.size() + 1), out, kNameChars);
    out[kNameChars - 1] = 0;
}

// Configured 8-bit names widen byte by byte.
void WidenBytes(const char* text, RTS_WCHAR* out) {
    RTS_UI32 i = 0;
    // Going through unsigned char keeps bytes from 128 on positive: 0xE4 becomes 0x00E4, where a
    // signed char would give 0xFFE4.
    for (; i + 1 < kNameChars && text[i] != '\0'; ++i) out[i] = static_cast<unsigned char>(text[i]);
    out[i] = 0;
}

std::string Utf8Of(const RTS_WCHAR* name) {
    // One 16-bit unit takes at most three bytes in UTF-8, and a surrogate pair takes four for two
    // units, so the longest name fits.
    char text[kNameChars * 3];
    text[0] = '\0';
    CMUtlWToUtf8(name, CMUtlwstrlen(name) + 1, text, sizeof(text));
    text[sizeof(text) - 1] = '\0';
    return text;
}

bool SameName(const RTS_WCHAR* a, const RTS_WCHAR* b) { return CMUtlwstrcmp(a, b) == 0; }

// ---- configuration ------------------------------------------------------------------------

std::string EntryKey(int n, const char* subKey) {
    char key[96];
    // For entry 2 this gives the adapter key, then ".2." and the sub-key.
    snprintf(key, sizeof(key), "%s.%d.%s", SYSSOCKET_KEY_ADAPTER, n, subKey);
    return key;
}

// The name of entry n (NameUnicode, else Name); false when the entry has neither key.
bool EntryName(int n, RTS_WCHAR* out) {
    RTS_I32 length = static_cast<RTS_I32>(kNameChars);
    out[0] = 0;
    RTS_RESULT result = SettgGetWStringValue(SYSSOCKET_SETTINGS_SECTION, EntryKey(n, SYSSOCKET_KEY_ADAPTER_NAMEUNICODE).c_str(),
                                             out, &length, u"", 0);
    // A name too long for the buffer still counts as found. Otherwise one long name would look
    // like a missing entry and end every loop over the entries there.
    if (result == ERR_OK || result == ERR_BUFFERSIZE) return true;
    char text[kNameChars] = {};
    length = static_cast<RTS_I32>(sizeof(text));
    result = SettgGetStringValue(SYSSOCKET_SETTINGS_SECTION, EntryKey(n, SYSSOCKET_KEY_ADAPTER_NAME).c_str(), text,
                                 &length, "", 0);
    if (result != ERR_OK && result != ERR_BUFFERSIZE) return false;
    text[sizeof(text) - 1] = '\0';
    WidenBytes(text, out);
    return true;
}

// The number of the configured entry with this adapter name, -1 when there is none.
int FindEntry(const RTS_WCHAR* name) {
    RTS_WCHAR entryName[kNameChars];
    // Entries are counted from 0 up to the first number without a name, so with entries 0, 1 and 3
    // the last is not seen. Of two entries with the same name the lower number wins.
    for (int n = 0; EntryName(n, entryName); ++n) {
        if (SameName(entryName, name)) return n;
    }
    return -1;
}

// Takes the result of FindEntry directly: -1, an adapter that is not configured, means no
// permission.
bool EntryAllowsChange(int n) {
    if (n < 0) return false;
    RTS_I32 value = 0;
    // The result is not needed, because a missing key leaves 0. Only the exact value 1 permits a
    // change.
    SettgGetIntValue(SYSSOCKET_SETTINGS_SECTION, EntryKey(n, SYSSOCKET_KEY_ADAPTER_ENABLESETIPANDMASK).c_str(), &value,
                     0, 0);
    return value == 1;
}

// An address text of entry n: false when the key is missing; an empty text stands for 0.0.0.0.
// *pParsed tells whether the text parses.
bool EntryAddress(int n, const char* subKey, RTS_UI32* pAddress, bool* pParsed) {
    char text[64] = {};
    RTS_I32 length = static_cast<RTS_I32>(sizeof(text));
    RTS_RESULT result = SettgGetStringValue(SYSSOCKET_SETTINGS_SECTION, EntryKey(n, subKey).c_str(), text, &length,
                                            "", 0);
    // A text too long for the buffer is a key that exists but does not parse: the function returns
    // true and *pParsed becomes false, since a cut text must not be taken for an address.
    if (result != ERR_OK && result != ERR_BUFFERSIZE) return false;
    text[sizeof(text) - 1] = '\0';
    *pAddress = 0;
    *pParsed = text[0] == '\0' || (result == ERR_OK && SysSockInetAddr(text, pAddress) == ERR_OK);
    return true;
}

// ---- the list -----------------------------------------------------------------------------

AdapterRecord* FindByName(const RTS_WCHAR* name, bool presentOnly) {
    // With presentOnly false this also finds adapters that have gone. Refresh needs that to take
    // up the old record again when an adapter comes back.
    for (AdapterRecord* r = S().head.load(std::memory_order_acquire); r != nullptr;
         r = r->next.load(std::memory_order_acquire)) {
        if (presentOnly && (r->info.ulFlags & SYSSOCK_ADAPTER_FLAG_PRESENT) == 0) continue;
        if (SameName(r->name, name)) return r;
    }
    return nullptr;
}

// Starts with r itself, so callers that want the following record pass its next pointer. Null is
// allowed and gives null.
AdapterRecord* FirstPresentFrom(AdapterRecord* r) {
    for (; r != nullptr; r = r->next.load(std::memory_order_acquire)) {
        if ((r->info.ulFlags & SYSSOCK_ADAPTER_FLAG_PRESENT) != 0) return r;
    }
    return nullptr;
}

// Compares addresses only and never reads through the wanted pointer, so it can be asked about an
// arbitrary value.
bool IsRecord(const AdapterRecord* wanted) {
    for (AdapterRecord* r = S().head.load(std::memory_order_acquire); r != nullptr;
         r = r->next.load(std::memory_order_acquire)) {
        if (r == wanted) return true;
    }
    return false;
}

RTS_UI16 TypeOf(pal::NetKind kind) {
    switch (kind) {
        case pal::NetKind::Loopback: return SYSSOCK_ADAPTER_TYPE_LOOPBACK;
        case pal::NetKind::Ppp: return SYSSOCK_ADAPTER_TYPE_PPP;
        case pal::NetKind::Wireless: return SYSSOCK_ADAPTER_TYPE_WIRELESS;
        default: return SYSSOCK_ADAPTER_TYPE_OTHER;
    }
}

// Brings a record up to date with address number i of an interface. The name, the description and
// the adapter number are set once in NewRecord and stay as they are.
void Fill(AdapterRecord* r, const pal::NetInterface& itf, RTS_UI32 i, const pal::NetIpv4Address& address) {
    memcpy(r->info.byMac, itf.mac.data(), sizeof(r->info.byMac));
    r->info.usType = TypeOf(itf.kind);
    r->info.ulIpAddress = address.address;
    r->info.ulSubnetMask = address.mask;
    r->info.ulDefaultGateway = itf.gateway;
    // The flags are put together in a local and stored in one assignment that keeps PRESENT, so a
    // refresh does not drop an existing adapter from a walk going on meanwhile. CHANGEABLE comes
    // from the configuration, not from the interface, and is kept as well.
    RTS_UI32 flags = (r->info.ulFlags & (SYSSOCK_ADAPTER_FLAG_CHANGEABLE | SYSSOCK_ADAPTER_FLAG_PRESENT)) |
                     SYSSOCK_ADAPTER_FLAG_VALID;
    if (address.dynamic) flags |= SYSSOCK_ADAPTER_FLAG_DHCP;
    if (i != 0) flags |= SYSSOCK_ADAPTER_FLAG_SECONDARY;
    // An interface whose state the system reports as unknown counts as operational.
    if (itf.operState != pal::kNetOperUp && itf.operState != pal::kNetOperUnknown) {
        flags |= SYSSOCK_ADAPTER_FLAG_NOT_OPERATIONAL;
    }
    r->info.ulFlags = flags;
    r->os.context = i;
    r->os.index = itf.index;
    snprintf(r->os.name, sizeof(r->os.name), "%s", itf.name.c_str());
    r->hasOsData = true;
}

// Takes a block from the pool and sets what stays constant for the record's life. The caller holds
// the lock, fills in the address and appends the record; until then no reader can see it.
AdapterRecord* NewRecord(const RTS_WCHAR* name, const std::string& description, RTS_RESULT* pResult) {
    void* block = MemPoolGetBlock2(S().pool, 1, SYSSOCKET_COMPONENT_NAME, pResult);
    if (block == nullptr) {
        // A missing block is reported as an error even when the pool gave no reason, so a null
        // return never goes with ERR_OK.
        if (*pResult == ERR_OK) *pResult = ERR_NO_MEMORY;
        return nullptr;
    }
    // The empty parentheses zero the whole record first, so the flags start at 0 and next is null.
    auto* r = new (block) AdapterRecord();
    r->info.ulSize = sizeof(SysSockAdapterInfo);
    r->info.ulVersion = SYSSOCK_ADAPTER_VERSION;
    // Counted only after the block was obtained, so a failed attempt uses up no number.
    r->info.ulAdapterNumber = S().nextNumber++;
    CMUtlwstrcpy(r->name, kNameChars, name);
    WidenUtf8(description, r->description);
    r->info.pwszName = r->name;
    r->info.pwszDescription = r->description;
    // Read once, when the record is made. The decision about a change request is taken by
    // PermissionOf, which reads the setting anew.
    if (EntryAllowsChange(FindEntry(name))) r->info.ulFlags |= SYSSOCK_ADAPTER_FLAG_CHANGEABLE;
    return r;
}

// The release store publishes the record, so it must be completely filled before this call. The
// tail moves afterwards and is seen by writers only.
void Append(AdapterRecord* r) {
    State& s = S();
    if (s.tail == nullptr) {
        s.head.store(r, std::memory_order_release);
    } else {
        s.tail->next.store(r, std::memory_order_release);
    }
    s.tail = r;
}

// Turns an allocation failure into a result code, so that no exception leaves a refresh.
RTS_RESULT ListInterfaces(std::vector<pal::NetInterface>* pList) {
    try {
        if (S().source) return S().source(pList);
        return pal::NetListInterfaces(pList);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

RTS_RESULT Refresh() {
    State& s = S();
    std::lock_guard guard(s.writeLock);
    // Before Init2 and after Exit2 there is no pool to take records from.
    if (s.pool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    // Taken before the interfaces are listed, so a refresh that fails also waits out the interval
    // instead of being repeated in each comm cycle.
    s.lastRefreshMs = pal::TickMs();
    std::vector<pal::NetInterface> interfaces;
    RTS_RESULT result = ERR_FAILED;
    // Up to five attempts in direct succession, ending with the first success.
    for (int attempt = 0; attempt < kRefreshAttempts && result != ERR_OK; ++attempt) result = ListInterfaces(&interfaces);
    // A failed refresh keeps the list as it was.
    if (result != ERR_OK) return result;

    // Mark and sweep: every record is marked, each address found clears its record's mark, and the
    // last loop takes PRESENT from those still marked. PRESENT itself is untouched until then, so
    // readers do not see adapters vanish in between.
    for (AdapterRecord* r = s.head.load(); r != nullptr; r = r->next.load()) r->internalFlags |= kStale;
    for (const pal::NetInterface& itf : interfaces) {
        RTS_WCHAR base[kNameChars];
        WidenUtf8(itf.name, base);
        // An adapter without an IPv4 address still has its record (address 0.0.0.0), so that an
        // address can be given to it.
        const RTS_UI32 count = itf.addresses.empty() ? 1 : static_cast<RTS_UI32>(itf.addresses.size());
        for (RTS_UI32 i = 0; i < count; ++i) {
            const pal::NetIpv4Address address = itf.addresses.empty() ? pal::NetIpv4Address{} : itf.addresses[i];
            RTS_WCHAR name[kNameChars];
            CMUtlwstrcpy(name, kNameChars, base);
            // The first address carries the plain interface name and further ones get a suffix:
            // three addresses on eth0 give eth0, eth0:1 and eth0:2.
            if (i != 0) {
                // A colon, at most ten digits and the terminator take 12 characters, so both
                // 16-character buffers suffice.
                char suffix[16];
                snprintf(suffix, sizeof(suffix), ":%u", static_cast<unsigned>(i));
                RTS_WCHAR wideSuffix[16];
                WidenBytes(suffix, wideSuffix);
                CMUtlwstrcat(name, kNameChars, wideSuffix);
            }
            // Records are matched by name, so an address that moves to another position on its
            // interface moves to another record.
            AdapterRecord* r = FindByName(name, false);
            const bool isNew = r == nullptr;
            if (isNew) {
                RTS_RESULT taken = ERR_OK;
                r = NewRecord(name, itf.description, &taken);
                if (r == nullptr) {
                    // The remaining addresses are still processed. The refresh then reports the
                    // failure although the list has been updated as far as possible.
                    result = taken;
                    continue;
                }
            }
            Fill(r, itf, i, address);
            r->info.ulFlags |= SYSSOCK_ADAPTER_FLAG_PRESENT;
            r->internalFlags &= ~kStale;
            // Comes last for a new record, once Fill and the PRESENT flag are done, because
            // readers can reach it from here on.
            if (isNew) Append(r);
        }
    }
    for (AdapterRecord* r = s.head.load(); r != nullptr; r = r->next.load()) {
        if ((r->internalFlags & kStale) == 0) continue;
        r->info.ulFlags &= ~SYSSOCK_ADAPTER_FLAG_PRESENT;
        r->internalFlags &= ~kStale;
    }
    return result;
}

// ---- address changes ----------------------------------------------------------------------

std::string DottedText(RTS_UI32 address) {
    const auto* b = reinterpret_cast<const RTS_UI8*>(&address);
    char text[16];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

// Stores the address in the adapter's registry key and gives it to the interface at once.
RTS_RESULT PlatformChangeIpAndMask(const RTS_WCHAR* name, RTS_UI32 address, RTS_UI32 mask) {
    State& s = S();
    std::lock_guard guard(s.writeLock);
    AdapterRecord* r = FindByName(name, true);
    if (r == nullptr) return ERR_NO_OBJECT;
    if (!r->hasOsData) return ERR_FAILED;
    // An address assigned by DHCP is not replaced by a fixed one; the caller gets a result of its
    // own for this case.
    if ((r->info.ulFlags & SYSSOCK_ADAPTER_FLAG_DHCP) != 0) return ERR_ADDRESS_BY_DHCP;

    pal::Registry& registry = pal::TheRegistry();
    pal::RegKeyHandle hKey = nullptr;
    // For the adapter eth0 the key is Comm\eth0\Parms\TcpIp.
    const std::string keyPath = "Comm\\" + Utf8Of(name) + "\\Parms\\TcpIp";
    if (registry.CreateKey(pal::kRegRoot, keyPath, &hKey) != ERR_OK) return ERR_FAILED;
    const bool written = registry.SetString(hKey, "IPAddress", DottedText(address)) == ERR_OK &&
                         registry.SetString(hKey, "Subnetmask", DottedText(mask)) == ERR_OK;
    registry.CloseKey(hKey);
    if (!written) return ERR_FAILED;
    registry.Flush();

    int error = 0;
    RTS_RESULT result;
    try {
        // The old address and mask go along with the new ones, so that the right one of several
        // addresses on the interface is replaced.
        result = s.changer ? s.changer(r->os.index, r->info.ulIpAddress, r->info.ulSubnetMask, address, mask, &error)
                           : pal::NetReplaceIpv4Address(r->os.index, r->info.ulIpAddress, r->info.ulSubnetMask,
                                                        address, mask, &error);
    } catch (const std::bad_alloc&) {
        result = ERR_NO_MEMORY;
    }
    // Kept apart from the other failures, which all become ERR_FAILED, so the caller can tell a
    // bad mask from a failed change.
    if (result == ERR_PARAMETER) {
        pal::DebugOutWrite("Subnet mask is not contiguous\n");
        return ERR_PARAMETER;
    }
    if (result != ERR_OK) {
        char line[64];
        snprintf(line, sizeof(line), "Address change failed %d\n", error);
        pal::DebugOutWrite(line);
        return ERR_FAILED;
    }
    // Updates the record at once; otherwise queries would return the old address until the next
    // refresh.
    r->info.ulIpAddress = address;
    r->info.ulSubnetMask = mask;
    return ERR_OK;
}

// An adapter without an entry in the configuration is denied like one whose entry does not permit
// the change.
RTS_RESULT PermissionOf(const RTS_WCHAR* name) {
    return EntryAllowsChange(FindEntry(name)) ? ERR_OK : ERR_OPERATION_DENIED;
}

// Does nothing while the slot has no event, as before CreateEvents and after DeleteEvents.
void Post(int slot, RTS_UI16 paramId, void* pParameter) {
    RTS_HANDLE hEvent = S().events[slot];
    if (hEvent != RTS_INVALID_HANDLE) EventPost2(hEvent, paramId, SYSSOCKET_EVTPARAM_VERSION, pParameter);
}

void ApplyConfiguration(bool* pAnyEntry) {
    RTS_WCHAR name[kNameChars];
    for (int n = 0; EntryName(n, name); ++n) {
        *pAnyEntry = true;
        // An empty name still counts as an entry, so the loop goes on with the next number.
        if (name[0] == 0) continue;
        RTS_UI32 address = 0;
        bool parsed = false;
        // An entry without an address key is passed over whole, its gateway included. An address
        // or mask that does not parse only leaves out the address change.
        if (!EntryAddress(n, SYSSOCKET_KEY_ADAPTER_IPADDRESS, &address, &parsed)) continue;
        RTS_UI32 mask = 0;
        bool maskParsed = false;
        if (parsed && EntryAddress(n, SYSSOCKET_KEY_ADAPTER_SUBNETMASK, &mask, &maskParsed) && maskParsed) {
            // The configured address is applied without permission check and without events.
            PlatformChangeIpAndMask(name, address, mask);
        }
        RTS_UI32 gateway = 0;
        bool gatewayParsed = false;
        if (EntryAddress(n, SYSSOCKET_KEY_ADAPTER_GATEWAY, &gateway, &gatewayParsed) && gatewayParsed) {
            SysSockSetDefaultGateway(name, &gateway);
        }
    }
}

void CreateEvents() {
    static constexpr RTS_UI32 kEvents[4] = {SYSSOCKET_EVT_BEFORE_IP_CHANGE, SYSSOCKET_EVT_AFTER_IP_CHANGE,
                                            SYSSOCKET_EVT_BEFORE_GATEWAY_CHANGE, SYSSOCKET_EVT_AFTER_GATEWAY_CHANGE};
    for (int i = 0; i < 4; ++i) S().events[i] = EventCreate(kEvents[i], CMPID_SysSocket, nullptr);
}

void DeleteEvents() {
    for (RTS_HANDLE& hEvent : S().events) {
        if (hEvent != RTS_INVALID_HANDLE) EventDelete(hEvent);
        hEvent = RTS_INVALID_HANDLE;
    }
}

// The order matters: the first refresh creates the records that the configured addresses are
// looked up in, and the second reads back what the system made of them. A failed refresh does not
// fail the start-up, since the comm cycle tries again.
RTS_RESULT Init2() {
    State& s = S();
    {
        std::lock_guard guard(s.writeLock);
        // A second call without an Exit2 in between keeps the pool and the records in it.
        if (s.pool == RTS_INVALID_HANDLE) {
            RTS_RESULT result = ERR_OK;
            MemPoolHandle pool = MemPoolCreateStatic(sizeof(AdapterRecord), sizeof(s_poolMemory), s_poolMemory, &result);
            if (pool == nullptr || pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
            s.pool = pool;
        }
        s.ready.store(true);
    }
    Refresh();
    bool anyEntry = false;
    ApplyConfiguration(&anyEntry);
    if (anyEntry) Refresh();
    CreateEvents();
    return ERR_OK;
}

void Exit2() {
    State& s = S();
    DeleteEvents();
    // Waits for a refresh or address change that is still running before the records go back to
    // the pool.
    std::lock_guard guard(s.writeLock);
    s.ready.store(false);
    AdapterRecord* r = s.head.exchange(nullptr);
    s.tail = nullptr;
    while (r != nullptr) {
        // Read before the block is returned, as the record may not be touched afterwards.
        AdapterRecord* next = r->next.load();
        MemPoolPutBlock(r);
        r = next;
    }
    if (s.pool != RTS_INVALID_HANDLE) MemPoolDelete(s.pool, SYSSOCKET_COMPONENT_NAME);
    // With the handle invalid a later Refresh is refused, and Init2 creates a new pool.
    s.pool = RTS_INVALID_HANDLE;
    s.nextNumber = 0;
}

}  // namespace

RTS_RESULT AdaptersHook(RTS_UI32 ulHook) {
    State& s = S();
    switch (ulHook) {
        case CH_PREINIT:
            // Until CH_INIT_TASKS each query for the first adapter refreshes the list itself; from
            // then on the comm cycle does it at intervals.
            s.refreshOnQuery.store(true);
            return ERR_OK;
        case CH_INIT2:
            return Init2();
        case CH_INIT_TASKS:
            s.refreshOnQuery.store(false);
            return ERR_OK;
        case CH_COMM_CYCLE:
            if (s.ready.load() && pal::TickMs() - s.lastRefreshMs > kRefreshIntervalMs) Refresh();
            return ERR_OK;
        case CH_EXIT2:
            Exit2();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// Exchanged under the lock, so a refresh or change on another thread works with either the old
// functions or the new ones. Empty functions bring back the system's calls.
void SetNetworkForTests(InterfaceSource source, AddressChanger changer) {
    std::lock_guard guard(S().writeLock);
    S().source = std::move(source);
    S().changer = std::move(changer);
}

}  // namespace syssock

using namespace syssock;

SysSockAdapterInfo* SysSockGetFirstAdapterInfo(RTS_RESULT* pResult) {
    State& s = S();
    if (!s.ready.load()) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return nullptr;
    }
    if (s.refreshOnQuery.load()) Refresh();
    AdapterRecord* r = FirstPresentFrom(s.head.load(std::memory_order_acquire));
    // An empty list is ERR_FAILED here, while the end of a walk is ERR_NO_MORE_ENTRIES in the next
    // function.
    RtsSetResult(pResult, r != nullptr ? ERR_OK : ERR_FAILED);
    return r != nullptr ? &r->info : nullptr;
}

SysSockAdapterInfo* SysSockGetNextAdapterInfo(SysSockAdapterInfo* pPrevious, RTS_RESULT* pResult) {
    if (pPrevious == nullptr || pPrevious == reinterpret_cast<SysSockAdapterInfo*>(RTS_INVALID_HANDLE)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    if (!S().ready.load()) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return nullptr;
    }
    // The handle may come from IEC code: only a record of the list is followed.
    AdapterRecord* previous = RecordOf(pPrevious);
    if (!IsRecord(previous)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // The previous adapter may itself have gone since it was handed out. Its record is still
    // linked, so the walk goes on from there.
    AdapterRecord* r = FirstPresentFrom(previous->next.load(std::memory_order_acquire));
    RtsSetResult(pResult, r != nullptr ? ERR_OK : ERR_NO_MORE_ENTRIES);
    return r != nullptr ? &r->info : nullptr;
}

RTS_RESULT SysSockSetIpAddressAndNetMask(RTS_WCHAR* pwszAdapterName, RTS_UI32* pIpAddress, RTS_UI32* pNetMask) {
    if (pwszAdapterName == nullptr || pIpAddress == nullptr || pNetMask == nullptr) return ERR_PARAMETER;
    // The permission is the starting value of Result, and the value standing there after the first
    // event decides: ERR_OK makes the change here, ERR_DONE_BY_LISTENER counts as success,
    // anything else is returned as it is.
    SysSockEventIpChange change{pwszAdapterName, pIpAddress, pNetMask, PermissionOf(pwszAdapterName)};
    Post(0, SYSSOCKET_EVTPARAMID_IpChange, &change);
    if (change.Result == ERR_OK) {
        // The values are read through the pointers only now, so what a listener wrote there during
        // the event is what gets applied.
        change.Result = PlatformChangeIpAndMask(pwszAdapterName, *pIpAddress, *pNetMask);
    } else if (change.Result == ERR_DONE_BY_LISTENER) {
        change.Result = ERR_OK;
    }
    // Posted on every path past the parameter check, also for denied and failed changes, with the
    // final result in the event.
    Post(1, SYSSOCKET_EVTPARAMID_IpChange, &change);
    return change.Result;
}

RTS_RESULT SysSockSetDefaultGateway(RTS_WCHAR* pwszAdapterName, RTS_UI32* pGateway) {
    if (pwszAdapterName == nullptr || pGateway == nullptr) return ERR_PARAMETER;
    SysSockEventGatewayChange change{pwszAdapterName, pGateway, PermissionOf(pwszAdapterName)};
    Post(2, SYSSOCKET_EVTPARAMID_GatewayChange, &change);
    if (change.Result == ERR_OK) {
        // Gateways are not changed on this platform; only a listener can do it.
        change.Result = ERR_NOT_IMPLEMENTED;
    } else if (change.Result == ERR_DONE_BY_LISTENER) {
        change.Result = ERR_OK;
    }
    Post(3, SYSSOCKET_EVTPARAMID_GatewayChange, &change);
    return change.Result;
}

RTS_RESULT SysSockGetSubnetMask(const char* pszIpAddress, char* pszSubnetMask, RTS_I32 iSize) {
    if (pszIpAddress == nullptr || pszSubnetMask == nullptr || iSize <= 0) return ERR_PARAMETER;
    RTS_UI32 address = 0;
    if (SysSockInetAddr(pszIpAddress, &address) != ERR_OK) return ERR_PARAMETER;
    // Only present adapters are compared, so the last address of one that has gone is not found.
    for (AdapterRecord* r = FirstPresentFrom(S().head.load(std::memory_order_acquire)); r != nullptr;
         r = FirstPresentFrom(r->next.load(std::memory_order_acquire))) {
        if (r->info.ulIpAddress == address) return SysSockInetNtoa(&r->info.ulSubnetMask, pszSubnetMask, iSize);
    }
    return ERR_FAILED;
}

RTS_RESULT SysSockPing(const char* pszHost, RTS_UI32 ulTimeout, RTS_UI32* pulReplyTime) {
    if (pszHost == nullptr) return ERR_PARAMETER;
    if (ulTimeout == 0) return ERR_TIMEOUT;
    if (pulReplyTime != nullptr) *pulReplyTime = 0;

    RTS_UI32 target = 0;
    // A text that is not an address is looked up as a host name, and the first address found is
    // used. The timeout does not cover this lookup, because the clock starts later.
    if (SysSockInetAddr(pszHost, &target) != ERR_OK) {
        SysSockHostEntry host{};
        if (SysSockGetHostByName(pszHost, &host) != ERR_OK || host.h_addr_list == nullptr ||
            host.h_addr_list[0] == nullptr) {
            return ERR_NO_OBJECT;
        }
        memcpy(&target, host.h_addr_list[0], 4);
    }

    pal::IcmpEcho echo;
    if (echo.Open(64) != ERR_OK) return ERR_FAILED;
    // 32 bytes of the characters from 32 on, wrapping to 32 after 125.
    RTS_UI8 payload[32];
    for (RTS_UI32 i = 0; i < sizeof(payload); ++i) payload[i] = static_cast<RTS_UI8>(32 + i % 94);

    const RTS_UI32 start = pal::TickMs();
    for (;;) {
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // it is 32 ms. Each attempt gets only the time left, so with a timeout of 100 an attempt
        // starting after 55 ms may wait 45.
        const RTS_UI32 elapsed = pal::TickMs() - start;
        if (elapsed > ulTimeout) break;
        RTS_RESULT result;
        try {
            result = echo.Echo(target, payload, sizeof(payload), ulTimeout - elapsed);
        } catch (const std::bad_alloc&) {
            return ERR_NO_MEMORY;
        }
        if (result == ERR_OK) {
            const RTS_UI32 replyTime = pal::TickMs() - start;
            // Measured from the first attempt, including failed ones and their pauses. A reply
            // within the same millisecond is given as 1, so 0 remains the value for no reply.
            if (pulReplyTime != nullptr) *pulReplyTime = replyTime != 0 ? replyTime : 1;
            return ERR_OK;
        }
        // Keeps an echo that fails at once from being repeated without pause until the timeout.
        pal::SleepMs(25);
    }
    return ERR_TIMEOUT;
}
