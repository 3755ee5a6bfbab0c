// What the parts of the alarm bridge share: the functions bound by name, the component state,
// and the deletion of the alarm storage files.
#pragma once

#include "CmpAlarmManagerItf.h"

#include "CmpEventMgrItf.h"

#include <atomic>

struct BTagWriter;

namespace alarmmgr {

// --- functions bound by name (absent without a user manager) ----------------------------------------
typedef RTS_RESULT (*PFUserMgrHasAccessRights)(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFUserMgrAddOnlineAccessError)(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject,
                                                    RTS_UI32 ulRequiredRights, RTS_UI32 ulSessionId);
struct Imports {
    PFUserMgrHasAccessRights userHasAccessRights = nullptr;
    PFUserMgrAddOnlineAccessError userAddOnlineAccessError = nullptr;
};
// Written at the import step, before any hook or request; read-only afterwards.
Imports& Imp();

// --- component state ----------------------------------------------------------------------------------
struct State {
    std::atomic<RTS_HANDLE> hGetCount{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hGetAlarms{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hHandleService{RTS_INVALID_HANDLE};
    // Opened: the application manager's "after reset" and the device's "reset origin".
    std::atomic<RTS_HANDLE> hAppReset{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hDeviceReset{RTS_INVALID_HANDLE};
    std::atomic<bool> serviceRegistered{false};
};
State& S();

// --- alarm storage (CmpAlarmManagerStorage.cpp) -----------------------------------------------------------
// The parts of a name that make a file alarm storage.
inline constexpr const char* ALARM_STORAGE_PATTERNS[] = {".alarmstorage.sqlite", ".alarmstorage.1.sqlite"};
// The walk goes this many directories deep below a configured directory, and no further.
inline constexpr int kMaxStorageDepth = 32;
// Deletes the alarm storage files in the configured directories and below them; symbolic links
// are not followed. ERR_OK, or the first failure (the walk goes on after it).
RTS_RESULT DeleteStorageFiles();

// The reset kind of the application manager's "after reset" that deletes them (origin).
inline constexpr RTS_UI32 kAppResetOrigin = 2;
// The callbacks of the resets to origin.
void AppResetCallback(EventParameter* pEventParam);
void DeviceResetOriginCallback(EventParameter* pEventParam);

}  // namespace alarmmgr
