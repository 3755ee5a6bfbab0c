// What the parts of CmpDevice share: the component state, the functions bound by name at the
// import step, and the helpers of the service handler.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "CmpDeviceItf.h"
#include "CmpEventMgrItf.h"

#include <atomic>
#include <mutex>

namespace dev {

// --- functions bound by name -------------------------------------------------------------------
// The target identity (required).
typedef RTS_RESULT (*PFSysTargetSetNodeName)(const RTS_WCHAR* pwszNodeName);
typedef RTS_RESULT (*PFSysTargetGetSerialNumber)(char** ppszSerialNumber, RTS_I32* pnMaxLength);
typedef RTS_RESULT (*PFSysTargetCheckIdent)(SysTargetIdent* pIdentToCheck, SysTargetIdent* pTargetIdent);
typedef RTS_RESULT (*PFSysTargetGetNodeName)(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength, RTS_UI32, RTS_UI32);
typedef RTS_RESULT (*PFSysTargetGetName)(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength);
typedef RTS_RESULT (*PFSysTargetGetNumber)(RTS_UI32* pulValue);

// The user manager, the security settings, the application manager and the feature queries
// of scheduler, monitoring and traces (optional: each is absent until its component exists).
// A user handle of null or -1 is invalid.
typedef RTS_HANDLE (*PFUserMgrLogin)(const char* pszUser, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFUserMgrCheckPassword)(RTS_HANDLE hUser, const char* pszPassword);
typedef RTS_RESULT (*PFUserMgrLogout)(RTS_HANDLE hUser);
typedef RTS_RESULT (*PFUserMgrCheckChallenge)(RTS_UI32 ulChannelId, RTS_UI32 ulChallenge);
typedef RTS_RESULT (*PFUserMgrGetChallenge)(RTS_UI32* pulChallenge);
typedef RTS_RESULT (*PFUserMgrDecryptPassword)(const RTS_UI8* pData, RTS_UI32 ulLength, RTS_UI32 ulCryptType,
                                               RTS_UI32 ulChallenge, char* pszPassword, RTS_UI32* pulPasswordLength);
typedef RTS_RESULT (*PFUserMgrGetProperty)(RTS_HANDLE hUser, RTS_UI32* pulProperty);
typedef RTS_RESULT (*PFUserMgrAddSessionId)(RTS_HANDLE hUser, RTS_UI32* pulSessionId);
typedef RTS_RESULT (*PFUserMgrSessionId)(RTS_UI32 ulSessionId);
typedef RTS_HANDLE (*PFUserMgrFindUserBySessionId)(RTS_UI32 ulSessionId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFUserMgrIsGroupMember)(const char* pszGroup, RTS_HANDLE hUser);
typedef RTS_RESULT (*PFUserMgrHasAccessRights)(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFUserMgrHasUserAccessRights)(const char* pszObject, RTS_HANDLE hUser, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFUserMgrAddOnlineAccessError)(BTagWriter* pWriter, RTS_RESULT refusal, const char* pszObject,
                                                    RTS_UI32 ulRights, RTS_UI32 ulSessionId);
typedef RTS_HANDLE (*PFUserMgrObjectByPath)(const char* pszObject, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFUserMgrObjectRemove)(RTS_HANDLE hObject);
typedef RTS_RESULT (*PFUserMgrObjectSetUsedRights)(RTS_HANDLE hObject, RTS_UI32 ulRights);
typedef RTS_HANDLE (*PFSecManFindSetting)(RTS_UI32 cmpId, const char* pszName, RTS_RESULT* pResult);
// The current row of a selectable setting; its first u32 is the row's id (the value).
typedef void* (*PFSecManGetSelectableSetting)(RTS_HANDLE hSetting, RTS_RESULT* pResult);
typedef RTS_UI32 (*PFAppGetNumOfApplications)(void);
typedef void* (*PFAppGetApplicationByIndex)(RTS_UI32 ulIndex, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFAppGetGuid)(void* pApp, RTS_GUID* pGuid);
typedef RTS_RESULT (*PFAppResetAllApplications)(RTS_UI16 usResetKind);
typedef RTS_RESULT (*PFHasFeature)(RTS_UI32 ulFeature);

struct Imports {
    PFSysTargetSetNodeName setNodeName = nullptr;
    PFSysTargetGetSerialNumber getSerialNumber = nullptr;
    PFSysTargetCheckIdent checkIdent = nullptr;
    PFSysTargetGetNodeName getNodeName = nullptr;
    PFSysTargetGetName getVendorName = nullptr;
    PFSysTargetGetName getDeviceName = nullptr;
    PFSysTargetGetNumber getVersion = nullptr;
    PFSysTargetGetNumber getId = nullptr;
    PFSysTargetGetNumber getType = nullptr;

    PFUserMgrLogin userLogin = nullptr;
    PFUserMgrCheckPassword userCheckPassword = nullptr;
    PFUserMgrLogout userLogout = nullptr;
    PFUserMgrCheckChallenge userCheckChallenge = nullptr;
    PFUserMgrGetChallenge userGetChallenge = nullptr;
    PFUserMgrDecryptPassword userDecryptPassword = nullptr;
    PFUserMgrGetProperty userGetProperty = nullptr;
    PFUserMgrAddSessionId userAddSessionId = nullptr;
    PFUserMgrSessionId userRemoveSessionId = nullptr;
    PFUserMgrSessionId userLogoutBySessionId = nullptr;
    PFUserMgrFindUserBySessionId userFindBySessionId = nullptr;
    PFUserMgrIsGroupMember userIsGroupMember = nullptr;
    PFUserMgrHasAccessRights userHasAccessRights = nullptr;
    PFUserMgrHasUserAccessRights userHasUserAccessRights = nullptr;
    PFUserMgrAddOnlineAccessError userAddOnlineAccessError = nullptr;
    PFUserMgrObjectByPath userObjectAdd = nullptr;
    PFUserMgrObjectByPath userObjectOpen = nullptr;
    PFUserMgrObjectRemove userObjectRemove = nullptr;
    PFUserMgrObjectSetUsedRights userObjectSetUsedRights = nullptr;

    PFSecManFindSetting secManFindSetting = nullptr;
    PFSecManGetSelectableSetting secManGetSelectableSetting = nullptr;

    PFAppGetNumOfApplications appGetCount = nullptr;
    PFAppGetApplicationByIndex appGetByIndex = nullptr;
    PFAppGetGuid appGetCodeGuid = nullptr;
    PFAppGetGuid appGetDataGuid = nullptr;
    PFAppResetAllApplications appResetAll = nullptr;

    PFHasFeature schedHasFeature = nullptr;
    PFHasFeature monitoringHasFeature = nullptr;
    PFHasFeature traceHasFeature = nullptr;
};
// Written at the import step, before any service or callback runs; read-only afterwards.
Imports& Imp();

inline bool ValidHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// --- component state ---------------------------------------------------------------------------
struct State {
    std::atomic<RTS_UI32> mode{0};
    std::atomic<RTS_UI32> modeCheck{0};  // the signature read at start-up
    std::atomic<bool> serviceRegistered{false};
    std::atomic<RTS_HANDLE> hModeChanged{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hSessionRequest{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hResetOrigin{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hOperationQuery{RTS_INVALID_HANDLE};  // opened: CM's operation query
    std::atomic<RTS_HANDLE> hPrepareBoot{RTS_INVALID_HANDLE};     // opened: prepare start boot project
    // Serialises mode changes: settings, state and event stay in step.
    std::mutex modeLock;
};
State& S();

// --- operating mode (CmpDeviceMode.cpp) ------------------------------------------------------------
// Reads the mode and the stored signature from the settings.
void ReadModeSettings();
const char* ModeName(RTS_UI32 mode);
RTS_RESULT ComputeAppSignature(RTS_UI32* pSignature, RTS_UI32 mode);
void OperationCheckCallback(EventParameter* pEventParam);
void BootAppCheckCallback(EventParameter* pEventParam);

// --- the service handler (CmpDeviceServices.cpp) -------------------------------------------------
RTS_RESULT DevServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

// One request as the services see it.
struct ServiceCall {
    RTS_UI32 channel = 0;
    RTS_UI16 serviceId = 0;
    RTS_UI32 sessionId = 0;  // the header's
    DataUnit request{};      // content
    DataUnit reply{};        // reply content space
    BTagWriter writer{};
};

// The session rule of login and session request: the session to use, or ERR_NO_ACCESS (logged).
RTS_RESULT ApplySessionRule(const ServiceCall& call, RTS_UI32* pSessionId);
// Access check on "Device"; on a refusal the writer holds the access-error block: the service
// then ends with ERR_OK (or with the refusal when no user manager can write the block).
bool AccessGranted(ServiceCall& call, RTS_UI32 ulRights, RTS_RESULT* pServiceResult);
// Starts the writer again over the reply and writes the access-error block; the user manager logs
// the refusal with the session's user (the request's session, or the one given: 0 for none).
RTS_RESULT WriteAccessError(ServiceCall& call, RTS_RESULT refusal, RTS_UI32 ulRights);
RTS_RESULT WriteAccessError(ServiceCall& call, RTS_RESULT refusal, RTS_UI32 ulRights, RTS_UI32 ulSessionId);

// Walks the data tags of the request content (inside parents too): fn(parentId, tagId, data, size).
template <typename Fn>
void ForEachTag(const ServiceCall& call, Fn&& fn) {
    BTagReader reader;
    if (BTagReaderInit(&reader, call.request.pData, call.request.ulCount) != ERR_OK) return;
    RTS_UI32 parent = 0, id = 0, size = 0;
    RTS_RESULT result = ERR_FAILED;
    for (RTS_UI8* data = BTagReaderGetFirstTag(&reader, &parent, &id, &size, &result); result == ERR_OK;
         data = BTagReaderGetNextTag(&reader, &parent, &id, &size, &result)) {
        fn(parent, id, data, size);
    }
}

// Little-endian values of tag contents and of reply tags.
inline RTS_UI32 Le32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}
// The first u32 of a tag's content, or the default when the tag is too short.
inline RTS_UI32 ContentU32(const RTS_UI8* data, RTS_UI32 size, RTS_UI32 fallback = 0) {
    return data != nullptr && size >= 4 ? Le32(data) : fallback;
}
RTS_RESULT WriteU16Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI16 value);
RTS_RESULT WriteU32Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 value);
void PutLe16(RTS_UI8* p, RTS_UI16 value);
void PutLe32(RTS_UI8* p, RTS_UI32 value);

// The services (CmpDeviceServices.cpp, CmpDeviceLogin.cpp, CmpDeviceIdent.cpp).
RTS_RESULT ServiceIdentify(ServiceCall& call);
RTS_RESULT ServiceLogin(ServiceCall& call);
RTS_RESULT ServiceLogout(ServiceCall& call);
RTS_RESULT ServiceResetOrigin(ServiceCall& call);
RTS_RESULT ServiceEcho(ServiceCall& call);
RTS_RESULT ServiceSetOperationMode(ServiceCall& call);
RTS_RESULT ServiceGetOperationMode(ServiceCall& call);
RTS_RESULT ServiceSessionRequest(ServiceCall& call);
RTS_RESULT ServiceSetNodeName(ServiceCall& call);

}  // namespace dev
