// What the variable lists of one channel may hold: lists, entry blocks (the shared ones its
// entries take and every block a list of it holds for its own) and the bytes of the entries'
// value buffers. A client that asks for more gets ERR_NO_MEMORY for that list or entry and the
// others keep theirs; the channel's use is counted here as lists and entries come and go.
#include "RazAraZodAvivarInternal.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"

#include <mutex>
#include <unordered_map>

namespace varacc {

namespace {

struct Use {
    RTS_UI32 lists = 0;
    RTS_UI32 entries = 0;
    RTS_UI64 valueBytes = 0;
    bool empty() const { return lists == 0 && entries == 0 && valueBytes == 0; }
};

struct Bounds {
    RTS_UI32 lists = VARACC_DEFAULT_MAX_LISTS_PER_CHANNEL;
    RTS_UI32 entries = VARACC_DEFAULT_MAX_ENTRIES_PER_CHANNEL;
    RTS_UI64 valueBytes = VARACC_DEFAULT_MAX_VALUE_BYTES_PER_CHANNEL;
};

std::mutex s_lock;
std::unordered_map<RTS_UI32, Use> s_use;
Bounds s_bounds;

RTS_UI32 ReadBound(const char* pszKey, RTS_I32 defaultValue) {
    RTS_I32 value = defaultValue;
    SettgGetIntValue(VARACC_SETTINGS_SECTION, pszKey, &value, defaultValue, 0);
    if (value >= 1) return static_cast<RTS_UI32>(value);
    Log(LOG_WARNING, ERR_PARAMETER, 0, "Invalid configuration <key>%s</key>=%d. Using %d", pszKey,
        static_cast<int>(value), static_cast<int>(defaultValue));
    return static_cast<RTS_UI32>(defaultValue);
}

// A client that asks again and again leaves a line now and then, with the count.
void LogRefusal(RTS_UI32 hChannel, const char* pszWhat, RTS_UI64 held, RTS_UI64 bound) {
    LogAddRepeating(STD_LOGGER, &hChannel, sizeof(hChannel), CMPID_RazAraZodAvivar, LOG_WARNING, ERR_NO_MEMORY, 0,
                    "Variable list refused: channel <channelid>0x%x</channelid> holds %llu of %llu %s already",
                    static_cast<unsigned>(hChannel), static_cast<unsigned long long>(held),
                    static_cast<unsigned long long>(bound), pszWhat);
}

template <typename Change>
void Update(RTS_UI32 hChannel, Change change) {
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_use.find(hChannel);
    if (it == s_use.end()) return;
    change(it->second);
    if (it->second.empty()) s_use.erase(it);
}

}  // namespace

void ReadListBounds() {
    std::lock_guard<std::mutex> guard(s_lock);
    s_bounds.lists = ReadBound(VARACC_KEY_MAX_LISTS_PER_CHANNEL, VARACC_DEFAULT_MAX_LISTS_PER_CHANNEL);
    s_bounds.entries = ReadBound(VARACC_KEY_MAX_ENTRIES_PER_CHANNEL, VARACC_DEFAULT_MAX_ENTRIES_PER_CHANNEL);
    s_bounds.valueBytes = ReadBound(VARACC_KEY_MAX_VALUE_BYTES_PER_CHANNEL, VARACC_DEFAULT_MAX_VALUE_BYTES_PER_CHANNEL);
}

void ForgetListUse() {
    std::lock_guard<std::mutex> guard(s_lock);
    s_use.clear();
}

// Adds what a new list, entry or value buffer takes to the channel's use when the bounds allow
// it; the refusal is logged after the lock is left.
template <typename Fits, typename Add>
bool Take(RTS_UI32 hChannel, const char* pszWhat, Fits fits, Add add) {
    RTS_UI64 held = 0, bound = 0;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        Use& use = s_use[hChannel];
        if (fits(use, &held, &bound)) {
            add(use);
            return true;
        }
        if (use.empty()) s_use.erase(hChannel);
    }
    LogRefusal(hChannel, pszWhat, held, bound);
    return false;
}

bool TakeList(RTS_UI32 hChannel) {
    return Take(
        hChannel, "lists",
        [](const Use& use, RTS_UI64* pHeld, RTS_UI64* pBound) {
            *pHeld = use.lists;
            *pBound = s_bounds.lists;
            return use.lists < s_bounds.lists;
        },
        [](Use& use) { ++use.lists; });
}

void GiveList(RTS_UI32 hChannel) {
    Update(hChannel, [](Use& use) {
        if (use.lists > 0) --use.lists;
    });
}

bool TakeEntryBlocks(RTS_UI32 hChannel, RTS_UI32 ulWanted, RTS_UI32 ulLeast, RTS_UI32* pulGranted) {
    *pulGranted = 0;
    return Take(
        hChannel, "variables",
        [ulLeast](const Use& use, RTS_UI64* pHeld, RTS_UI64* pBound) {
            *pHeld = use.entries;
            *pBound = s_bounds.entries;
            return use.entries <= s_bounds.entries && s_bounds.entries - use.entries >= ulLeast;
        },
        [ulWanted, pulGranted](Use& use) {
            const RTS_UI32 left = s_bounds.entries - use.entries;
            *pulGranted = ulWanted < left ? ulWanted : left;
            use.entries += *pulGranted;
        });
}

void GiveEntryBlocks(RTS_UI32 hChannel, RTS_UI32 ulBlocks) {
    Update(hChannel, [ulBlocks](Use& use) { use.entries -= ulBlocks < use.entries ? ulBlocks : use.entries; });
}

bool TakeValueBytes(RTS_UI32 hChannel, RTS_UI32 ulBytes) {
    return Take(
        hChannel, "bytes of values",
        [ulBytes](const Use& use, RTS_UI64* pHeld, RTS_UI64* pBound) {
            *pHeld = use.valueBytes;
            *pBound = s_bounds.valueBytes;
            return use.valueBytes + ulBytes <= s_bounds.valueBytes;
        },
        [ulBytes](Use& use) { use.valueBytes += ulBytes; });
}

void GiveValueBytes(RTS_UI32 hChannel, RTS_UI32 ulBytes) {
    Update(hChannel, [ulBytes](Use& use) { use.valueBytes -= ulBytes < use.valueBytes ? ulBytes : use.valueBytes; });
}

}  // namespace varacc
