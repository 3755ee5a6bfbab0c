// Requests of the user-management service group as a channel delivers them, and writes of the
// security settings as the settings service hands them to the security manager.
//
// The first byte chooses: even, a request of the group on a channel whose session is logged in
// with all rights (the next byte chooses the service, the next two the channel's reply space, the
// rest is the request's content); odd, one write of a security setting (kind and value type from
// the next byte, then the component name, the key and the value as NUL-separated texts). A reply
// that is sent fits the reply space and reads as well-formed tags, and whatever the request did,
// the user database keeps a member of "Administrator". Every input starts from the default
// database, a fresh login and the settings' defaults.
#include "FuzzRequest.h"

#include "CMItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpCryptMD5Itf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "CmpUserMgrItf.h"
#include "SysFileItf.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kChannel = 2;
constexpr RTS_UI32 kSession = 0x80001234u;

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {"CmpCryptMD5", CmpCryptMD5__Entry, 0},
    {"CmpSecurityManager", CmpSecurityManager__Entry, 0},
    {"CmpUserDB", CmpUserDB__Entry, 0},
    {"CmpUserDBObjects", CmpUserDBObjects__Entry, 0},
    {"CmpUserMgr", CmpUserMgr__Entry, 0},
    {nullptr, nullptr, 0},
};


// The default database with the access objects the group works on, and no files.
void ResetDatabases() {
    UserDBRelease();
    UserDBRightsRelease();
    std::error_code ignored;
    for (const char* file : {USERDB_FILE_NAME, USERDBOBJ_FILE_NAME}) {
        std::filesystem::remove(velmora::fuzz::TempFile(file), ignored);
    }
    UserDBCreateDefaultUsers();
    RTS_RESULT result = ERR_FAILED;
    UserDBObjectAdd("Device", &result);
    UserDBObjectAdd(USERMGR_ACCESS_OBJECT, &result);
    UserDBCreateDefaultRights();
}

void LogIn() {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hUser = UserMgrLogin(USERDB_USER_ANONYMOUS, &result);
    RTS_UI32 session = kSession;
    if (hUser == RTS_INVALID_HANDLE || UserMgrCheckPassword(hUser, "") != ERR_OK ||
        UserMgrAddSessionId(hUser, &session) != ERR_OK) {
        Fail("the default database does not log in Anonymous");
    }
}

// One write of a security setting as the settings service posts it; the listener's verdict.
RTS_RESULT WriteSetting(const char* component, const char* key, RTS_UI32 kind, RTS_UI32 type, std::string text,
                        RTS_I32 integer) {
    SettgEventParameter p{};
    p.pszCategory = SECMAN_SECTION;
    p.Setting.pszSection = component;
    p.Setting.pszKey = key;
    p.Setting.ulKind = kind;
    p.Setting.ulValueType = type;
    if (kind == SETTG_KIND_SELECTION) {
        p.Setting.pszSelection = text.data();
    } else if (type == SETTG_TYPE_TEXT) {
        p.Setting.pszValue = text.data();
        p.Setting.ulValueSize = static_cast<RTS_UI32>(text.size());
    } else {
        p.Setting.iValue = integer;
        p.Setting.ulValueSize = 4;
    }
    p.Result = ERR_OK;
    const RTS_HANDLE hEvent = EventOpen(EVT_SettgWriteAccess, CMPID_CmpSettings, nullptr);
    EventPost2(hEvent, EVTPARAMID_SettgWriteAccess, EVTVERSION_Settg, &p);
    EventClose(hEvent);
    return p.Result;
}

void ResetSettings() {
    const char* cmp = USERMGR_COMPONENT_NAME;
    WriteSetting(cmp, USERMGR_KEY_ERROR_BEHAVIOR, SETTG_KIND_SELECTION, SETTG_TYPE_TEXT, "TIMEOUT", 0);
    WriteSetting(cmp, USERMGR_KEY_ENFORCE, SETTG_KIND_SELECTION, SETTG_TYPE_TEXT, "NO", 0);
    WriteSetting(cmp, USERMGR_KEY_MAX_RETRIES, SETTG_KIND_VALUE, SETTG_TYPE_INTEGER, "", 3);
    WriteSetting(cmp, USERMGR_KEY_LOCK_TIME, SETTG_KIND_VALUE, SETTG_TYPE_INTEGER, "", 60);
}

std::string NextText(velmora::fuzz::Input& input) {
    std::string text;
    while (!input.empty()) {
        const char c = static_cast<char>(input.Byte());
        if (c == '\0') break;
        text.push_back(c);
    }
    return text;
}


void Request(velmora::fuzz::Input& input) {
    const RTS_UI16 service = static_cast<RTS_UI16>(input.Byte() % 9);
    const RTS_UI32 replySize = SERVICE_HEADER_SIZE + input.U16() % 8192;
    const std::string_view content = input.Rest();
    if (content.size() > 8000) return;  // the channel double's request buffer

    const fakechannel::Bytes reply = velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_USERMGR, service,
                                                                   content, replySize);
    if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");
}

void Setting(velmora::fuzz::Input& input) {
    const RTS_UI8 shape = input.Byte();
    const RTS_UI32 kind = (shape & 1) != 0 ? SETTG_KIND_SELECTION : SETTG_KIND_VALUE;
    const RTS_UI32 type = (shape & 2) != 0 ? SETTG_TYPE_INTEGER : SETTG_TYPE_TEXT;
    const std::string component = (shape & 4) != 0 ? NextText(input) : USERMGR_COMPONENT_NAME;
    const std::string key = NextText(input);
    const std::string text = NextText(input);
    const RTS_I32 integer = static_cast<RTS_I32>(input.U16() | (static_cast<RTS_UI32>(input.U16()) << 16));
    const RTS_RESULT result = WriteSetting(component.c_str(), key.c_str(), kind, type, text, integer);
    if (result == ERR_OK) Fail("a security write was left to the settings service");
}

bool AdministratorRemains() {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hGroup = UserDBGroupOpen(USERDB_GROUP_ADMINISTRATOR, &result);
    return hGroup != RTS_INVALID_HANDLE && UserDBGroupGetFirstUser(hGroup, &result) != RTS_INVALID_HANDLE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::StartComponents(kTable, "[SysFile]\n");
    ResetSettings();
    ResetDatabases();
    LogIn();
    velmora::fuzz::Input input(data, size);
    if ((input.Byte() & 1) == 0) {
        Request(input);
    } else {
        Setting(input);
    }
    if (!AdministratorRemains()) Fail("the user database lost its last administrator");
    UserMgrLogoutBySessionId(kSession);
    return 0;
}
