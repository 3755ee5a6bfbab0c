// The target identity. Type, id and version are read through function slots that the
// component manager fills by name, so that a component registering other getters under these
// names provides the identity to every caller, SysTargetCheckIdent included.
#include "SysTargetPrivate.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpSettingsItf.h"
#include "PalThread.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kSection = SYSTARGET_SETTINGS_SECTION;

using PfGetValue = RTS_RESULT (*)(RTS_UI32*);
using PfGetName = RTS_RESULT (*)(RTS_WCHAR*, RTS_I32*);

// The slots start out with this component's own getters, so calls work before the first
// ResolveSlots and where the manager offers no look-up. They are atomic because ResolveSlots can
// replace them while other threads call through them.
std::atomic<PfGetValue> s_typeSlot{SysTargetGetType};
std::atomic<PfGetValue> s_idSlot{SysTargetGetId};
std::atomic<PfGetValue> s_versionSlot{SysTargetGetVersion};
std::atomic<PfGetName> s_nodeNameSlot{SysTargetGetConfiguredNodeName};

// The built-in masks hold until CH_INIT2 reads the configured ones.
std::atomic<RTS_UI32> s_versionMask{SYSTARGET_DEFAULT_VERSION_MASK};
std::atomic<RTS_UI32> s_compatibilityMask{SYSTARGET_DEFAULT_VERSION_COMPATIBILITY_MASK};

// Valid only between the init hook that fills them and the matching exit hook. PostNodeName skips
// the post while a handle is invalid, so a node name can be set without events.
std::atomic<RTS_HANDLE> s_hNodeNameChanging{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_hNodeNameChanged{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_hSettingsWrite{RTS_INVALID_HANDLE};

// The serial number, built once per process; its length counts the terminator, 0 = empty.
pal::CountedLock<std::mutex> s_serialLock;
// SysTargetGetSerialNumber can hand out the address of this buffer, so it has to stay in place for
// the life of the process.
char s_serial[SYSTARGET_SERIAL_NUMBER_SIZE];
RTS_I32 s_serialLength = 0;

std::atomic<systarget::testing::RandomSource> s_randomSource{systarget::RandomBytes};
std::atomic<systarget::testing::MacSource> s_macSource{systarget::FirstMacAddress};

cmpframe::CmLink s_cm;

bool IsHandle(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

// ERR_BUFFERSIZE means the key exists but its text did not fit. It counts as found, so that a long
// configured value is not replaced by a fallback.
bool Found(RTS_RESULT result) { return result == ERR_OK || result == ERR_BUFFERSIZE; }

// Fills the slots by name through the component manager; stops at the first failure.
RTS_RESULT ResolveSlots() {
    PF_CM_GET_API2 getApi2 = s_cm.record.CMGetAPI2;
    // Without a look-up function the slots keep their present targets, and that is no error.
    if (getApi2 == nullptr) return ERR_OK;
    RTS_VOID_FCTPTR function = nullptr;
    RTS_RESULT result = getApi2("SysTargetGetVersion", &function, 0, 0, 0);
    // Slots filled before a failure stay replaced: if the look-up of the id fails, the version
    // already comes from the manager while id, type and node name keep their earlier functions.
    if (result != ERR_OK) return result;
    s_versionSlot = reinterpret_cast<PfGetValue>(function);
    if ((result = getApi2("SysTargetGetId", &function, 0, 0, 0)) != ERR_OK) return result;
    s_idSlot = reinterpret_cast<PfGetValue>(function);
    if ((result = getApi2("SysTargetGetType", &function, 0, 0, 0)) != ERR_OK) return result;
    s_typeSlot = reinterpret_cast<PfGetValue>(function);
    if ((result = getApi2("SysTargetGetConfiguredNodeName", &function, 0, 0, 0)) != ERR_OK) return result;
    s_nodeNameSlot = reinterpret_cast<PfGetName>(function);
    return ERR_OK;
}

RTS_UI32 ReadMask(const char* key, RTS_UI32 fallback) {
    RTS_I32 value = 0;
    // A configured 0 is a value like any other and does not lead to the fallback. In
    // SysTargetCheckIdent a mask of 0 switches its comparison off. The value is read as signed and
    // cast, so -1 becomes 0xFFFFFFFF, a mask of all bits.
    if (SettgGetIntValue(kSection, key, &value, 0, 0) == ERR_OK) return static_cast<RTS_UI32>(value);
    if (SettgGetIntValue(SYSTARGET_FALLBACK_SECTION, key, &value, 0, 0) == ERR_OK) return static_cast<RTS_UI32>(value);
    return fallback;
}

RTS_RESULT GetValue(RTS_UI32* pValue, RTS_UI32 value) {
    if (pValue == nullptr) return ERR_PARAMETER;
    *pValue = value;
    return ERR_OK;
}

// An 8-bit name into the caller's 16-bit buffer; the length reported includes the terminator.
void Give8BitName(const char* name, RTS_WCHAR* pwszName, RTS_I32* pnMaxLength) {
    // With a buffer, *pnMaxLength must be above 0, since a negative size would turn into a huge
    // RTS_SIZE; callers pass a null buffer instead. The length is measured on the buffer after the
    // copy, so it describes what the caller really holds.
    if (pwszName != nullptr) {
        CMUtlStrToW(name, pwszName, static_cast<RTS_SIZE>(*pnMaxLength));
        *pnMaxLength = static_cast<RTS_I32>(CMUtlwstrlen(pwszName)) + 1;
    } else {
        *pnMaxLength = static_cast<RTS_I32>(strlen(name)) + 1;
    }
}

// A name from its 16-bit key, else its 8-bit key; ERR_FAILED when neither is configured.
RTS_RESULT ConfiguredName(const char* wideKey, const char* key, RTS_I32 bufferSize, RTS_WCHAR* pwszName,
                          RTS_I32* pnMaxLength) {
    // The wide read works on a copy of the length, so that the 8-bit read still finds the caller's
    // buffer size in *pnMaxLength when the wide key is missing.
    RTS_I32 length = *pnMaxLength;
    RTS_RESULT result = SettgGetWStringValue(kSection, wideKey, pwszName, &length, nullptr, 0);
    // The name "PLC1" is reported as 5 either way: 4 characters copied plus 1 for the terminator,
    // or the 5 that the settings give as the size needed.
    if (Found(result)) {
        // With a buffer the settings report the characters copied, without one the size needed.
        *pnMaxLength = pwszName != nullptr ? length + 1 : length;
        return ERR_OK;
    }
    char text[SYSTARGET_NODE_NAME_BUFFER];
    RTS_I32 textLength = bufferSize;
    result = SettgGetStringValue(kSection, key, text, &textLength, nullptr, 0);
    // The code of the 8-bit read goes back unchanged. GetName and SysTargetGetNodeName only
    // compare it with ERR_OK, but SysTargetGetConfiguredNodeName passes it on to its caller.
    if (!Found(result)) return result;
    Give8BitName(text, pwszName, pnMaxLength);
    return ERR_OK;
}

RTS_RESULT GetName(const char* wideKey, const char* key, const char* builtIn, RTS_WCHAR* pwszName,
                   RTS_I32* pnMaxLength) {
    if (pnMaxLength == nullptr) return ERR_PARAMETER;
    // A buffer of no size can only be asked for the size needed.
    if (*pnMaxLength <= 0) pwszName = nullptr;
    // Any failure of the configured name leads to the built-in one, so a null length pointer is
    // the only error a caller of GetName can see.
    if (ConfiguredName(wideKey, key, SYSTARGET_NAME_BUFFER, pwszName, pnMaxLength) != ERR_OK) {
        Give8BitName(builtIn, pwszName, pnMaxLength);
    }
    return ERR_OK;
}

RTS_RESULT PostNodeName(std::atomic<RTS_HANDLE>& event, const RTS_WCHAR* pwszName, RTS_RESULT* pResult) {
    // Result starts as ERR_OK, so an event that is missing or has no listener counts as consent. A
    // listener objects by writing another code into param, which is read back right after the
    // post. The verdict travels through pResult; the return value is ERR_OK in each case.
    SysTargetEventNodeName param{pwszName, ERR_OK};
    RTS_HANDLE h = event.load();
    if (IsHandle(h)) EventPost2(h, SYSTARGET_EVTPARAMID_NODENAME, SYSTARGET_EVTVERSION_NODENAME, &param);
    *pResult = param.Result;
    return ERR_OK;
}

// Builds the serial number into s_serial; the caller holds s_serialLock. *pStore tells
// whether the number was made here and must be stored.
RTS_RESULT BuildSerialNumber(bool* pStore) {
    *pStore = false;
    // The sources are tried in a fixed order: the system's own number, the stored one, random
    // bytes, then the MAC address. The first two leave *pStore false, as there is nothing new to
    // save, and an empty text from either counts as no number.
    if (systarget::OsSerialNumber(s_serial, sizeof(s_serial)) == ERR_OK && s_serial[0] != '\0') return ERR_OK;
    RTS_I32 length = sizeof(s_serial);
    if (Found(SettgGetStringValue(kSection, SYSTARGET_KEY_SERIAL_NUMBER, s_serial, &length, nullptr, 0)) &&
        s_serial[0] != '\0') {
        return ERR_OK;
    }
    RTS_UI8 random[8] = {};
    if (s_randomSource.load()(random, sizeof(random)) == ERR_OK) {
        RTS_UI64 value = 0;
        // The bytes are joined with the last one on top: 01 02 03 04 05 06 07 08 becomes
        // 0x0807060504030201. The %016llx keeps leading zeros, so the prefix is followed by 16
        // digits whatever the value.
        for (int i = 7; i >= 0; --i) value = (value << 8) | random[i];
        snprintf(s_serial, sizeof(s_serial), "%s%016llx", SYSTARGET_SERIAL_PREFIX, static_cast<unsigned long long>(value));
        *pStore = true;
        return ERR_OK;
    }
    RTS_UI8 mac[6] = {};
    if (s_macSource.load()(mac) == ERR_OK) {
        RTS_UI64 us = 0;
        SysTimeGetUs(&us);
        // The MAC address alone would give the same number each time, so 16 bits seeded from the
        // clock are added. Six bytes and low16 again make 16 digits: bytes 01 to 06 with a low16
        // of 0xAB give 01020304050600ab.
        unsigned seed = SysTimeGetMs() ^ static_cast<RTS_UI32>(us);
        (void)rand_r(&seed);
        const unsigned low16 = static_cast<unsigned>(rand_r(&seed)) & 0xFFFF;
        snprintf(s_serial, sizeof(s_serial), "%s%02x%02x%02x%02x%02x%02x%04x", SYSTARGET_SERIAL_PREFIX, mac[0], mac[1],
                 mac[2], mac[3], mac[4], mac[5], low16);
        *pStore = true;
        return ERR_OK;
    }
    // Nothing to make a number of: the cache stays empty, so that no half-made text is handed out.
    s_serial[0] = '\0';
    return ERR_FAILED;
}

// The old keys go and the new one comes in one write of the configuration: a disk that refuses
// it leaves the old name stored and in effect, rather than no name at all.
RTS_RESULT StoreNodeName(const RTS_WCHAR* pwszNodeName, RTS_UI32 length) {
    // Each path from here has to reach SettgEndUpdate, so errors are collected in result instead
    // of being returned at once.
    SettgBeginUpdate();
    RTS_RESULT result = ERR_OK;
    // Only a denied access counts as a failure of the removal; a key that was not there is fine.
    // With a length of 0 nothing is written after it, so the name is unset and
    // SysTargetGetNodeName can fall back to the built-in one.
    if (SettgRemoveKey(kSection, SYSTARGET_KEY_NODE_NAME_UNICODE) == ERR_ACCESS_DENIED ||
        SettgRemoveKey(kSection, SYSTARGET_KEY_NODE_NAME) == ERR_ACCESS_DENIED) {
        result = ERR_ACCESS_DENIED;
    } else if (length != 0) {
        const RTS_RESULT set =
            SettgSetWStringValue(kSection, SYSTARGET_KEY_NODE_NAME_UNICODE, pwszNodeName, static_cast<RTS_I32>(length));
        if (set == ERR_ACCESS_DENIED) result = ERR_ACCESS_DENIED;
        else if (set == ERR_NOT_IMPLEMENTED) result = ERR_NOT_SUPPORTED;
        else if (set != ERR_OK) result = ERR_FAILED;
    }
    // ERR_PENDING: an outer update of the caller writes the file.
    const RTS_RESULT written = SettgEndUpdate();
    // An error from the steps above is more precise than a failed write, so it is not overwritten.
    if (result == ERR_OK && written != ERR_OK && written != ERR_PENDING) result = ERR_FAILED;
    return result;
}

}  // namespace

RTS_RESULT SysTargetGetType(RTS_UI32* pulType) { return GetValue(pulType, SYSTARGET_TYPE); }
RTS_RESULT SysTargetGetId(RTS_UI32* pulId) { return GetValue(pulId, SYSTARGET_ID); }
RTS_RESULT SysTargetGetOperatingSystemId(RTS_UI32* pulId) { return GetValue(pulId, SYSTARGET_OPERATING_SYSTEM_ID); }
RTS_RESULT SysTargetGetProcessorId(RTS_UI32* pulId) { return GetValue(pulId, SYSTARGET_PROCESSOR_ID); }

RTS_RESULT SysTargetGetDeviceMask(RTS_UI16* pusDeviceMask) {
    if (pusDeviceMask == nullptr) return ERR_PARAMETER;
    *pusDeviceMask = SYSTARGET_DEVICE_MASK;
    return ERR_OK;
}

RTS_RESULT SysTargetGetVersion(RTS_UI32* pulVersion) {
    if (pulVersion == nullptr) return ERR_PARAMETER;
    RTS_I32 configured = 0;
    // A configured version takes the place of the built-in one; any failed read, not just a
    // missing key, gives the built-in version.
    const RTS_RESULT read = SettgGetIntValue(kSection, SYSTARGET_KEY_TARGET_VERSION, &configured, 0, 0);
    *pulVersion = read == ERR_OK ? static_cast<RTS_UI32>(configured) : SYSTARGET_VERSION;
    return ERR_OK;
}

RTS_RESULT SysTargetGetDeviceName(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength) {
    return GetName(SYSTARGET_KEY_DEVICE_NAME_UNICODE, SYSTARGET_KEY_DEVICE_NAME, SYSTARGET_DEVICE_NAME, pwszName,
                   pnMaxLength);
}

RTS_RESULT SysTargetGetVendorName(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength) {
    return GetName(SYSTARGET_KEY_VENDOR_NAME_UNICODE, SYSTARGET_KEY_VENDOR_NAME, SYSTARGET_VENDOR_NAME, pwszName,
                   pnMaxLength);
}

RTS_RESULT SysTargetGetConfiguredNodeName(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength) {
    if (pnMaxLength == nullptr) return ERR_PARAMETER;
    if (*pnMaxLength <= 0) pwszName = nullptr;
    // There is no built-in name here, unlike in GetName: the failure must reach
    // SysTargetGetNodeName, which supplies the default itself, also when another component's
    // getter sits in the slot.
    return ConfiguredName(SYSTARGET_KEY_NODE_NAME_UNICODE, SYSTARGET_KEY_NODE_NAME, SYSTARGET_NODE_NAME_BUFFER, pwszName,
                          pnMaxLength);
}

RTS_RESULT SysTargetGetNodeName(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength, RTS_UI32 /*ulNotUsed1*/,
                                RTS_UI32 /*ulNotUsed2*/) {
    if (pnMaxLength == nullptr) return ERR_PARAMETER;
    if (s_nodeNameSlot.load()(pwszName, pnMaxLength) != ERR_OK) {
        Give8BitName(SYSTARGET_NODE_NAME, *pnMaxLength > 0 ? pwszName : nullptr, pnMaxLength);
    }
    return ERR_OK;
}

RTS_RESULT SysTargetSetNodeName(const RTS_WCHAR* pwszNodeName) {
    if (pwszNodeName == nullptr) return ERR_PARAMETER;
    const RTS_UI32 length = CMUtlwstrlen(pwszNodeName);
    // Checked before the first event, so listeners are not asked about a name that could not be
    // stored anyway.
    if (length >= SYSTARGET_MAX_NODE_NAME_LEN) return ERR_OUT_OF_RANGE;

    RTS_RESULT verdict = ERR_OK;
    // Listeners are asked before anything is stored. ERR_DONE_BY_LISTENER means that one of them
    // took over the change: the caller gets success, but nothing is stored here and no changed
    // event follows. Two kinds of refusal are passed on as they are, any other code becomes
    // ERR_FAILED.
    PostNodeName(s_hNodeNameChanging, pwszNodeName, &verdict);
    if (verdict == ERR_DONE_BY_LISTENER) return ERR_OK;
    if (verdict == ERR_NOT_SUPPORTED || verdict == ERR_OPERATION_DENIED) return verdict;
    if (verdict != ERR_OK) return ERR_FAILED;

    const RTS_RESULT stored = StoreNodeName(pwszNodeName, length);
    if (stored != ERR_OK) return stored;
    RTS_RESULT ignored = ERR_OK;
    // Posted only once the name is stored, so a listener that reads the configuration finds the
    // new name. It is too late for an objection, hence the unused result.
    PostNodeName(s_hNodeNameChanged, pwszNodeName, &ignored);
    return ERR_OK;
}

RTS_RESULT SysTargetGetSerialNumber(char** ppszSerialNumber, RTS_I32* pnMaxLength) {
    if (pnMaxLength == nullptr) return ERR_PARAMETER;
    // Held from building to copying, so two first callers cannot make two different numbers and no
    // caller copies a half-written one.
    std::lock_guard guard(s_serialLock);
    RTS_I32 length = s_serialLength;
    if (length == 0) {
        bool store = false;
        const RTS_RESULT built = BuildSerialNumber(&store);
        if (built != ERR_OK) return built;
        length = static_cast<RTS_I32>(strlen(s_serial)) + 1;
        // A number that could not be stored is handed out this once; the next call makes
        // and stores a new one.
        const bool keep = !store || SettgSetStringValue(kSection, SYSTARGET_KEY_SERIAL_NUMBER, s_serial, length - 1) == ERR_OK;
        s_serialLength = keep ? length : 0;
    }
    // The pointer argument selects one of three uses: null asks for the size only, a pointer to
    // null receives the address of s_serial, and a pointer to a buffer gets a copy. The caller
    // must not free the address it receives.
    if (ppszSerialNumber == nullptr) {
        *pnMaxLength = length;
        return ERR_OK;
    }
    const RTS_I32 n = length < *pnMaxLength ? length : *pnMaxLength;
    *pnMaxLength = n;
    if (*ppszSerialNumber == nullptr) {
        *ppszSerialNumber = s_serial;
        return ERR_OK;
    }
    // A size of 0 or less must not reach the cast to RTS_SIZE below, where a negative one would
    // become huge.
    if (n <= 0) return ERR_PARAMETER;
    return CMUtlSafeStrCpy(*ppszSerialNumber, static_cast<RTS_SIZE>(n), s_serial);
}

RTS_RESULT SysTargetCheckIdent(SysTargetIdent* pIdentToCheck, SysTargetIdent* pTargetIdent) {
    if (pIdentToCheck == nullptr) return ERR_PARAMETER;
    SysTargetIdent own{};
    // Without a given target the own identity is read through the slots, so getters registered by
    // another component are honoured. own starts zeroed, so a getter that fails without writing
    // leaves 0, which matches no nonzero request.
    if (pTargetIdent == nullptr) {
        s_typeSlot.load()(&own.ulTargetType);
        s_idSlot.load()(&own.ulTargetId);
        s_versionSlot.load()(&own.ulTargetVersion);
        pTargetIdent = &own;
    }
    const SysTargetIdent& check = *pIdentToCheck;
    // A 0 in a field of the identity to check means that any value will do, here and for the id
    // and version below.
    if (check.ulTargetType != 0 && check.ulTargetType != pTargetIdent->ulTargetType) return ERR_TYPE_MISMATCH;
    if (check.ulTargetId != 0 && check.ulTargetId != pTargetIdent->ulTargetId) return ERR_ID_MISMATCH;
    if (check.ulTargetVersion != 0) {
        const RTS_UI32 mask = s_versionMask;
        const RTS_UI32 compatibility = s_compatibilityMask;
        // The bits under the first mask must be equal; those under the second may not be higher
        // than the target's. With masks 0xFFFF0000 and 0x0000FF00 and a target of 0x03050200, a
        // request for 0x03050100 passes, while 0x03050300 fails the second test and 0x03060100 the
        // first.
        if ((check.ulTargetVersion & mask) != (pTargetIdent->ulTargetVersion & mask)) return ERR_VERSION_MISMATCH;
        if (compatibility != 0 &&
            (check.ulTargetVersion & compatibility) > (pTargetIdent->ulTargetVersion & compatibility)) {
            return ERR_VERSION_MISMATCH;
        }
    }
    return ERR_OK;
}

RTS_RESULT SysTargetGetAPI(const char* /*pszName*/, RTS_UI32 /*ulFlags*/, RTS_UI32 /*ulSignatureId*/,
                           RTS_UI32 /*ulVersion*/, RTS_VOID_FCTPTR* /*ppfFunction*/) {
    return ERR_NOT_IMPLEMENTED;
}

void SysTargetOnSettingChanged(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    if (pEventParam->EventId != systarget::SETTINGS_EVT_WRITE || pEventParam->CmpIdProvider != systarget::SETTINGS_CMPID) {
        return;
    }
    auto* param = static_cast<systarget::SettingsEventParam*>(pEventParam->pParameter);
    const systarget::SettingInfo& setting = param->setting;
    // Only a value written under the 8-bit node name key goes on. SysTargetSetNodeName stores
    // under the Unicode key, which does not match here, so its own write does not come back into
    // this function as another change.
    if (setting.pszSection == nullptr || setting.pszKey == nullptr || CMUtlStrICmp(setting.pszSection, kSection) != 0 ||
        CMUtlStrICmp(setting.pszKey, SYSTARGET_KEY_NODE_NAME) != 0 || !(setting.ulKind & systarget::SETTING_KIND_VALUE) ||
        setting.u6.pValue == nullptr) {
        return;
    }
    RTS_RESULT result = ERR_FAILED;
    if (setting.ulValueType & systarget::SETTING_TYPE_TEXT) {
        const RTS_UI32 length = setting.u5.ulSize;
        // Longer texts cannot make a node name of fewer than 50 characters anyway.
        if (length > 0xFFFF) return;
        // UTF-8 never needs more 16-bit units than it has bytes, so length units plus a terminator
        // are enough: the 4 bytes of "PLC1" get 10 bytes. The limit above also keeps 2 * length +
        // 2 from overflowing.
        auto* name = static_cast<RTS_WCHAR*>(SysMemAllocData(kSection, 2 * length + 2, nullptr));
        if (name == nullptr) return;
        const RTS_RESULT converted =
            length == 0 ? ERR_OK : CMUtlUtf8ToW(static_cast<const char*>(setting.u6.pValue), length, name, length + 1);
        if (converted == ERR_OK || converted == ERR_CONVERSION_INCOMPLETE) result = SysTargetSetNodeName(name);
        SysMemFreeData(kSection, name);
    } else if (setting.ulValueType & systarget::SETTING_TYPE_WTEXT) {
        result = SysTargetSetNodeName(static_cast<const RTS_WCHAR*>(setting.u6.pValue));
    } else {
        return;
    }
    // Tells the settings that the write was dealt with here, as the name now sits under the
    // Unicode key or a listener took it. After a failure param->Result stays as it came.
    if (result == ERR_OK) param->Result = ERR_DONE_BY_LISTENER;
}

namespace systarget::testing {
// A null source brings the real one back, so a test can undo its replacement.
void SetRandomSource(RandomSource source) { s_randomSource = source != nullptr ? source : systarget::RandomBytes; }
void SetMacSource(MacSource source) { s_macSource = source != nullptr ? source : systarget::FirstMacAddress; }
// Clears only the cache. A number already stored in the settings is found again by the next call,
// unless the system supplies one.
void ForgetSerialNumber() {
    std::lock_guard guard(s_serialLock);
    s_serialLength = 0;
    s_serial[0] = '\0';
}
}  // namespace systarget::testing

extern "C" {

// The wrappers for IEC code take one struct that holds the arguments and a result field named
// after the function. Type, id and version go through the slots, so IEC callers see the same
// identity as SysTargetCheckIdent. The variants ending in 2 do the same work with their own
// struct.
void systargetgettype(systargetgettype_struct* p) { p->SysTargetGetType = s_typeSlot.load()(p->pulType); }
void systargetgettype2(systargetgettype2_struct* p) { p->SysTargetGetType2 = s_typeSlot.load()(p->pulType); }
void systargetgetid(systargetgetid_struct* p) { p->SysTargetGetId = s_idSlot.load()(p->pulId); }
void systargetgetid2(systargetgetid2_struct* p) { p->SysTargetGetId2 = s_idSlot.load()(p->pulId); }
void systargetgetversion(systargetgetversion_struct* p) { p->SysTargetGetVersion = s_versionSlot.load()(p->pulVersion); }
void systargetgetversion2(systargetgetversion2_struct* p) {
    p->SysTargetGetVersion2 = s_versionSlot.load()(p->pulVersion);
}
void systargetgetdevicename(systargetgetdevicename_struct* p) {
    p->SysTargetGetDeviceName = SysTargetGetDeviceName(p->pwszName, p->pnMaxLength);
}
void systargetgetdevicename2(systargetgetdevicename2_struct* p) {
    p->SysTargetGetDeviceName2 = SysTargetGetDeviceName(p->pwszName, p->pnMaxLength);
}
void systargetgetvendorname(systargetgetvendorname_struct* p) {
    p->SysTargetGetVendorName = SysTargetGetVendorName(p->pwszName, p->pnMaxLength);
}
void systargetgetvendorname2(systargetgetvendorname2_struct* p) {
    p->SysTargetGetVendorName2 = SysTargetGetVendorName(p->pwszName, p->pnMaxLength);
}
void systargetgetnodename(systargetgetnodename_struct* p) {
    // Called directly, because SysTargetGetNodeName goes through its slot by itself.
    p->SysTargetGetNodeName = SysTargetGetNodeName(p->pwszName, p->pnMaxLength, 0, 0);
}
void systargetgetnodename2(systargetgetnodename2_struct* p) {
    p->SysTargetGetNodeName2 = SysTargetGetNodeName(p->pwszName, p->pnMaxLength, 0, 0);
}
void systargetgetserialnumber(systargetgetserialnumber_struct* p) {
    p->SysTargetGetSerialNumber = SysTargetGetSerialNumber(p->ppszSerialNumber, p->pnMaxLength);
}
void systargetgetprocessorid(systargetgetprocessorid_struct* p) {
    p->SysTargetGetProcessorId = SysTargetGetProcessorId(p->pulProcessorId);
}
void systargetgetoperatingsystemid(systargetgetoperatingsystemid_struct* p) {
    p->SysTargetGetOperatingSystemId = SysTargetGetOperatingSystemId(p->pulOperatingSystemId);
}

}  // extern "C"

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(systargetgettype, 0x4AD38850, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgettype2, 0x5F20D079, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetid, 0x02ED027A, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetid2, 0xEA1E39C4, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetversion, 0x03C80949, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetversion2, 0x183560B4, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetdevicename, 0x2DEFEA3D, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetdevicename2, 0x332F9AF1, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetvendorname, 0xC7C8EF60, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetvendorname2, 0xECA5949D, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetnodename, 0xA0044621, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetnodename2, 0x72B60F75, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetserialnumber, 0x0DB18CE9, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetprocessorid, 0x1C22A79F, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_ROW(systargetgetoperatingsystemid, 0xC12147F5, SYSTARGET_IEC_VERSION),
    RTS_EXPORT_END,
};

// Holds more than the IEC table: the device mask, the configured node name, the setter and the
// identity check are offered to native callers only. The four names that ResolveSlots looks up are
// among these rows.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysTargetGetType, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetId, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetVersion, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetOperatingSystemId, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetProcessorId, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetDeviceMask, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetDeviceName, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetVendorName, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetConfiguredNodeName, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetNodeName, 0, 0),
    RTS_EXPORT_ROW(SysTargetSetNodeName, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetSerialNumber, 0, 0),
    RTS_EXPORT_ROW(SysTargetCheckIdent, 0, 0),
    RTS_EXPORT_ROW(SysTargetGetAPI, 0, 0),
    RTS_EXPORT_END,
};

void CreateEvents() {
    RTS_RESULT result = ERR_OK;
    s_hNodeNameChanging = EventCreate(SYSTARGET_EVT_NODENAME_CHANGING, CMPID_SysTarget, &result);
    s_hNodeNameChanged = EventCreate(SYSTARGET_EVT_NODENAME_CHANGED, CMPID_SysTarget, &result);
}

void DeleteEvents() {
    for (std::atomic<RTS_HANDLE>* event : {&s_hNodeNameChanging, &s_hNodeNameChanged}) {
        // Taking the handle out while marking it invalid means that later posts are skipped and a
        // second call deletes nothing.
        RTS_HANDLE h = event->exchange(RTS_INVALID_HANDLE);
        if (IsHandle(h)) EventDelete(h);
    }
}

void ListenToSettings() {
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE h = EventOpen(systarget::SETTINGS_EVT_WRITE, systarget::SETTINGS_CMPID, &result);
    if (!IsHandle(h)) return;  // no settings service in this runtime
    EventRegisterCallbackFunction(h, SysTargetOnSettingChanged, 0);
    // Stored only after the callback is registered, so StopListening undoes just what was really
    // set up.
    s_hSettingsWrite = h;
}

void StopListening() {
    RTS_HANDLE h = s_hSettingsWrite.exchange(RTS_INVALID_HANDLE);
    if (!IsHandle(h)) return;
    // The callback is taken off while the handle is still open; closing comes last.
    EventUnregisterCallbackFunction(h, SysTargetOnSettingChanged);
    EventClose(h);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    switch (ulHook) {
        case CH_PREINIT:
            // The one hook whose failure is reported to the manager; the others return ERR_OK
            // whatever happened.
            return ResolveSlots();
        case CH_INIT2:
            s_versionMask = ReadMask(SYSTARGET_KEY_VERSION_MASK, SYSTARGET_DEFAULT_VERSION_MASK);
            s_compatibilityMask =
                ReadMask(SYSTARGET_KEY_VERSION_COMPATIBILITY_MASK, SYSTARGET_DEFAULT_VERSION_COMPATIBILITY_MASK);
            CreateEvents();
            break;
        case CH_INIT3:
            // Comes after CH_INIT2 because a settings write can lead straight into
            // SysTargetSetNodeName, which posts the events created there. The exit hooks go the
            // other way round: listening stops in CH_EXIT3 before CH_EXIT2 deletes the events.
            ListenToSettings();
            break;
        case CH_EXIT3:
            StopListening();
            break;
        case CH_EXIT2:
            DeleteEvents();
            break;
        default:
            break;
    }
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
// Resolves the slots a second time after CH_PREINIT or before it, whichever the manager calls
// first; repeating it is harmless, as each look-up just overwrites its slot.
RTS_RESULT ImportFunctions() { return ResolveSlots(); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysTarget; }

}  // namespace

extern "C" RTS_RESULT SysTarget__Entry(ComponentEntryRecord* pRecord) {
    // s_cm is tied to the manager's record here; ResolveSlots later takes the look-up function
    // from it and ExportFunctions registers both tables through it.
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_SysTarget, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
