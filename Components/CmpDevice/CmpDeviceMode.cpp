// The operating mode: its settings, its changes with the stored application signature, and the
// two callbacks that act on it (the operation query and the start of boot applications).
#include "CmpDeviceInternal.h"

#include "CMItf.h"
#include "CmpChecksumItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dev {

namespace {

constexpr RTS_UI32 kOperationSetMode = 1;  // CmpDevice's own operation: change the operating mode

bool Restricted(RTS_UI32 mode) { return mode == DEV_OPMODE_LOCKED || mode == DEV_OPMODE_OPERATIONAL; }

bool ChangeAllowed(RTS_UI32 from, RTS_UI32 to) {
    if (from == DEV_OPMODE_DEBUG) return Restricted(to);
    return Restricted(from) && to == DEV_OPMODE_DEBUG;
}

// Operations of the application manager and the file transfer that a restricted mode refuses.
bool Refused(RTS_UI32 cmpId, RTS_UI32 operation) {
    switch (cmpId) {
        case DEV_CMPID_APP:
            // Writing variables (4) stays allowed.
            return operation >= 1 && operation <= 10 && operation != 4;
        case DEV_CMPID_FILETRANSFER:
            // Uploading files from the device (2) stays allowed.
            return operation == 1 || (operation >= 3 && operation <= 7);
        default:
            return false;
    }
}

// The signature is a u32 stored as unsigned decimal text; anything else reads as no signature.
RTS_UI32 ReadStoredSignature() {
    char text[32] = {};
    RTS_I32 length = sizeof(text);
    if (SettgGetStringValue(CMPDEVICE_SETTINGS_SECTION, CMPDEVICE_KEY_OPERATION_MODE_CHECK, text, &length, "0", 0) !=
        ERR_OK) {
        return 0;
    }
    text[sizeof(text) - 1] = '\0';
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    // Accept what a signed base-10 writer may have left too: the 32-bit pattern counts.
    if (end == text || value < -2147483648LL || value > 0xFFFFFFFFLL) return 0;
    return static_cast<RTS_UI32>(value);
}

RTS_RESULT StoreSignature(RTS_UI32 signature) {
    char text[16];
    snprintf(text, sizeof(text), "%u", signature);
    return SettgSetStringValue(CMPDEVICE_SETTINGS_SECTION, CMPDEVICE_KEY_OPERATION_MODE_CHECK, text,
                               static_cast<RTS_I32>(strlen(text)));
}

bool SignatureKeyExists() {
    char text[32] = {};
    RTS_I32 length = sizeof(text);
    return SettgGetStringValue(CMPDEVICE_SETTINGS_SECTION, CMPDEVICE_KEY_OPERATION_MODE_CHECK, text, &length, nullptr,
                               0) == ERR_OK;
}

// A key that is already absent counts as removed.
RTS_RESULT RemoveSignature() {
    if (SettgRemoveKey(CMPDEVICE_SETTINGS_SECTION, CMPDEVICE_KEY_OPERATION_MODE_CHECK) == ERR_OK) return ERR_OK;
    return SignatureKeyExists() ? ERR_FAILED : ERR_OK;
}

RTS_RESULT StoreMode(RTS_UI32 mode) {
    return SettgSetIntValue(CMPDEVICE_SETTINGS_SECTION, CMPDEVICE_KEY_OPERATION_MODE, static_cast<RTS_I32>(mode), 10);
}

// The mode and its signature as the settings hold them; OPERATIONAL alone keeps a signature.
RTS_RESULT ChangeModeSettings(RTS_UI32 mode) {
    if (mode == DEV_OPMODE_OPERATIONAL) {
        RTS_UI32 signature = 0;
        if (ComputeAppSignature(&signature, mode) != ERR_OK) return ERR_FAILED;
        if (StoreSignature(signature) != ERR_OK) return ERR_FAILED;
        if (StoreMode(mode) != ERR_OK) {
            RemoveSignature();
            return ERR_FAILED;
        }
        return ERR_OK;
    }
    if (RemoveSignature() != ERR_OK) return ERR_FAILED;
    return StoreMode(mode) == ERR_OK ? ERR_OK : ERR_FAILED;
}

// Writes the new mode and its signature in one write of the configuration: a disk that refuses
// it leaves both as they were. Written one after the other, a removed signature beside a mode
// the disk refused would leave OPERATIONAL without its signature, and the next start would
// refuse the boot applications.
RTS_RESULT PersistMode(RTS_UI32 mode) {
    SettgBeginUpdate();
    const RTS_RESULT result = ChangeModeSettings(mode);
    // ERR_PENDING: an outer update of the caller writes the file.
    const RTS_RESULT written = SettgEndUpdate();
    if (result != ERR_OK) return result;
    return written == ERR_OK || written == ERR_PENDING ? ERR_OK : ERR_FAILED;
}

void AppendLe32(RTS_UI32* pCrc, RTS_UI32 value) {
    RTS_UI8 bytes[4];
    PutLe32(bytes, value);
    *pCrc = CRC32Update2(*pCrc, bytes, sizeof(bytes));
}

}  // namespace

const char* ModeName(RTS_UI32 mode) {
    switch (mode) {
        case DEV_OPMODE_DEBUG: return "DEBUG";
        case DEV_OPMODE_LOCKED: return "LOCKED";
        case DEV_OPMODE_OPERATIONAL: return "OPERATIONAL";
        default: return "UNKNOWN";
    }
}

void ReadModeSettings() {
    State& s = S();
    RTS_I32 mode = DEV_OPMODE_DEBUG;
    SettgGetIntValue(CMPDEVICE_SETTINGS_SECTION, CMPDEVICE_KEY_OPERATION_MODE, &mode, DEV_OPMODE_DEBUG, 0);
    if (mode < static_cast<RTS_I32>(DEV_OPMODE_DEBUG) || mode > static_cast<RTS_I32>(DEV_OPMODE_OPERATIONAL)) {
        // Only LOCKED and OPERATIONAL restrict anything: an unknown number works as DEBUG. The
        // stored value is left for whoever wrote it.
        LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_WARNING, ERR_OUT_OF_RANGE, 6,
               "Unknown operation mode %d in the settings: DEBUG applies", static_cast<int>(mode));
        mode = DEV_OPMODE_DEBUG;
    }
    s.mode.store(static_cast<RTS_UI32>(mode));
    s.modeCheck.store(ReadStoredSignature());
}

RTS_RESULT ComputeAppSignature(RTS_UI32* pSignature, RTS_UI32 mode) {
    if (pSignature == nullptr) return ERR_PARAMETER;
    const Imports& i = Imp();
    // Without an application manager there are no applications.
    const RTS_UI32 count = i.appGetCount != nullptr ? i.appGetCount() : 0;
    if (count > 0 && (i.appGetByIndex == nullptr || i.appGetCodeGuid == nullptr || i.appGetDataGuid == nullptr)) {
        return ERR_FAILED;
    }
    RTS_UI32 crc = CRC32Init();
    AppendLe32(&crc, mode);
    AppendLe32(&crc, count);
    for (RTS_UI32 index = 0; index < count; ++index) {
        RTS_RESULT result = ERR_FAILED;
        void* pApp = i.appGetByIndex(index, &result);
        if (pApp == nullptr) return ERR_FAILED;
        RTS_GUID code{}, data{};
        if (i.appGetCodeGuid(pApp, &code) != ERR_OK || i.appGetDataGuid(pApp, &data) != ERR_OK) return ERR_FAILED;
        // The GUIDs as their 16 bytes lie in memory (little-endian numbers first).
        RTS_UI8 bytes[32];
        PutLe32(bytes, code.Data1);
        PutLe16(bytes + 4, code.Data2);
        PutLe16(bytes + 6, code.Data3);
        memcpy(bytes + 8, code.Data4, 8);
        PutLe32(bytes + 16, data.Data1);
        PutLe16(bytes + 20, data.Data2);
        PutLe16(bytes + 22, data.Data3);
        memcpy(bytes + 24, data.Data4, 8);
        crc = CRC32Update2(crc, bytes, sizeof(bytes));
    }
    *pSignature = CRC32Finish2(crc);
    return ERR_OK;
}

void OperationCheckCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != CMEVT_OPERATION_QUERY ||
        pEventParam->CmpIdProvider != CMPID_CM || pEventParam->usVersion == 0 || pEventParam->pParameter == nullptr) {
        return;
    }
    const State& s = S();
    if (!s.serviceRegistered.load() || !Restricted(s.mode.load())) return;
    auto* query = static_cast<CMOperationQuery*>(pEventParam->pParameter);
    if (!Refused(query->CmpId, query->OperationId)) return;
    query->DisablingCmpId = CMPID_CmpDevice;
    query->bDisabled = 1;
}

void BootAppCheckCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != DEV_APPEVT_PREPARE_START_BOOTPROJECT ||
        pEventParam->CmpIdProvider != DEV_CMPID_APP || pEventParam->usVersion == 0 ||
        pEventParam->pParameter == nullptr) {
        return;
    }
    const State& s = S();
    if (!s.serviceRegistered.load()) return;
    const RTS_UI32 mode = s.mode.load();
    const RTS_UI32 stored = s.modeCheck.load();
    if (mode != DEV_OPMODE_OPERATIONAL && stored == 0) return;
    RTS_UI32 signature = 0;
    if (ComputeAppSignature(&signature, mode) == ERR_OK && signature == stored) return;
    LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, ERR_FAILED, 2,
           "Operational mode: Bootapplication(s) not started, because auf signature mismatch");
    static_cast<DeviceAppEventParamDeny*>(pEventParam->pParameter)->Deny = 1;
}

}  // namespace dev

using namespace dev;

RTS_RESULT DevGetOperationMode(RTS_UI32* pMode) {
    if (pMode == nullptr) return ERR_PARAMETER;
    *pMode = S().mode.load();
    return ERR_OK;
}

RTS_RESULT DevSetOperationMode(RTS_UI32 ulMode, RTS_UI32* pDenierCmpId) {
    State& s = S();
    {
        std::lock_guard<std::mutex> guard(s.modeLock);
        const RTS_UI32 current = s.mode.load();
        if (ulMode == current) return ERR_OK;
        if (!ChangeAllowed(current, ulMode) || pDenierCmpId == nullptr) return ERR_PARAMETER;
        if (CMIsOperationDisabled(CMPID_CmpDevice, kOperationSetMode, pDenierCmpId) == ERR_OK) {
            return ERR_OPERATION_DENIED;
        }
        if (PersistMode(ulMode) != ERR_OK) return ERR_FAILED;
        // The signature in memory stays the one read at start-up: the stored one counts from
        // the next start.
        s.mode.store(ulMode);
    }
    // Posted outside the lock: a listener may ask for the mode or change it again.
    DeviceEventOperationModeChanged changed{ulMode};
    RTS_HANDLE hEvent = s.hModeChanged.load();
    if (hEvent != RTS_INVALID_HANDLE) EventPost2(hEvent, DEVEVTPARAMID, DEVEVTVERSION, &changed);
    return ERR_OK;
}
