// The login service: the session rule, the user manager's checks when there is one, the
// session bound to the channel, and the reply with result, features and session id.
#include "CmpDeviceInternal.h"

#include "CmpChannelServerItf.h"
#include "CmpLogItf.h"
#include "CmpSrvItf.h"

#include <cstdio>
#include <cstring>
#include <string.h>  // explicit_bzero

namespace dev {

namespace {

constexpr RTS_UI32 kUserActivated = 0x1000;  // user property: the user may work without a password change
constexpr RTS_UI32 kPasswordSize = 255;      // bytes of password a login handles, terminator included
constexpr RTS_UI32 kUserNameSize = 256;
constexpr RTS_I32 kInfoLoginRefused = 10;
// The user an empty name logs in.
constexpr const char* kAnonymous = "Anonymous";

struct LoginRequest {
    bool hasCryptType = false;
    RTS_UI32 cryptType = 0;
    bool hasChallenge = false;
    RTS_UI32 challenge = 0;
    char user[kUserNameSize] = {};
    const RTS_UI8* password = nullptr;  // inside the request
    RTS_UI32 passwordLength = 0;
};

LoginRequest ReadRequest(const ServiceCall& call) {
    LoginRequest r;
    ForEachTag(call, [&r](RTS_UI32 parent, RTS_UI32 id, RTS_UI8* data, RTS_UI32 size) {
        if (id == DEVTAG_LOGIN_CRYPT_TYPE) {
            r.hasCryptType = size >= 4;
            r.cryptType = ContentU32(data, size);
        } else if (id == DEVTAG_LOGIN_CHALLENGE) {
            r.hasChallenge = size >= 4;
            r.challenge = ContentU32(data, size);
        } else if (parent == DEVTAG_LOGIN_USER && id == DEVTAG_LOGIN_USER_NAME) {
            // The text up to its terminator, never beyond the tag.
            const RTS_UI32 n = static_cast<RTS_UI32>(strnlen(reinterpret_cast<const char*>(data), size));
            const RTS_UI32 take = n < kUserNameSize - 1 ? n : kUserNameSize - 1;
            memcpy(r.user, data, take);
            r.user[take] = '\0';
        } else if (parent == DEVTAG_LOGIN_USER && id == DEVTAG_LOGIN_PASSWORD) {
            r.password = data;
            r.passwordLength = size;
        }
    });
    return r;
}

// The plain password as the user manager checks it: unscrambled when a crypt type came along,
// its last byte made the terminator.
void PreparePassword(const LoginRequest& r, RTS_UI32 challenge, char* buffer) {
    if (r.password == nullptr) return;
    RTS_UI32 length = 0;
    const PFUserMgrDecryptPassword decrypt = Imp().userDecryptPassword;
    if (r.hasCryptType && decrypt != nullptr) {
        length = kPasswordSize;
        decrypt(r.password, r.passwordLength, r.cryptType, challenge, buffer, &length);
        length = kPasswordSize;
    } else {
        length = r.passwordLength < kPasswordSize ? r.passwordLength : kPasswordSize;
        memcpy(buffer, r.password, length);
    }
    if (length > 0 && buffer[length - 1] != '\0') buffer[length - 1] = '\0';
    buffer[kPasswordSize] = '\0';
}

RTS_UI32 Features() {
    const Imports& i = Imp();
    RTS_UI32 features = 0;
    if (i.schedHasFeature != nullptr && i.schedHasFeature(1) == ERR_OK) features |= DEV_FEATURE_SCHEDULER;
    if (i.monitoringHasFeature != nullptr && i.monitoringHasFeature(1) == ERR_OK) features |= DEV_FEATURE_MONITORING;
    if (i.traceHasFeature != nullptr && i.traceHasFeature(1) == ERR_OK) features |= DEV_FEATURE_TRACE;
    return features;
}

void WriteLoginReply(ServiceCall& call, RTS_RESULT result, bool full, RTS_UI32 sessionId) {
    BTagWriter* w = &call.writer;
    BTagWriterStartTag(w, DEVTAG_LOGIN_REPLY, BTAG_ALIGN_4_0, 0);
    WriteU16Tag(w, DEVTAG_LOGIN_RESULT, static_cast<RTS_UI16>(result));
    if (full) {
        WriteU32Tag(w, DEVTAG_LOGIN_FEATURES, Features());
        WriteU32Tag(w, DEVTAG_SESSION_ID, sessionId);
    }
    BTagWriterEndTag(w, DEVTAG_LOGIN_REPLY);
}

// Ends a login the user manager opened for a login request that failed.
void CloseLogin(RTS_HANDLE hUser) {
    const PFUserMgrLogout logout = Imp().userLogout;
    if (ValidHandle(hUser) && logout != nullptr) logout(hUser);
}

// Why a login was refused. Each reason is a form of its own, so that the log's flood budget
// never lets refusals of made-up names hold back a real user's wrong password.
enum class Refusal { kNoSuchUser, kWrongPassword, kLocked, kCheckFailed, kNoRight, kChallenge };

const char* RefusalFormat(Refusal why) {
    switch (why) {
    case Refusal::kNoSuchUser: return "Login from <address>%s</address> refused, no such user: <user>%s</user>";
    case Refusal::kWrongPassword: return "Login from <address>%s</address> refused, wrong password: <user>%s</user>";
    case Refusal::kLocked: return "Login from <address>%s</address> refused, the user is locked: <user>%s</user>";
    case Refusal::kCheckFailed:
        return "Login from <address>%s</address> refused, the password check failed: <user>%s</user>";
    case Refusal::kNoRight:
        return "Login from <address>%s</address> refused, no right to log in (view on \"Device\"): <user>%s</user>";
    case Refusal::kChallenge:
        break;
    }
    return "Login from <address>%s</address> refused, a challenge this channel was not given or that was used "
           "before: <user>%s</user>";
}

// A refused login, with the user it named and the address it came from. A client may try again
// and again: each user and address has its first line written, its repeats counted
// (LogAddRepeating). The address comes first, so that a long name cuts only the name. A login
// without a password asks for a challenge on the way to a real one: its refusal is a line of
// information. One without a user name and password is a page's probe for the anonymous login:
// refused on a device that asks for a user, it is said as what it is, not as a refused login.
void LogRefusedLogin(const ServiceCall& call, const LoginRequest& r, RTS_RESULT result, Refusal why) {
    char peer[64] = {};
    if (NetServerGetPeerText(call.channel, peer, sizeof(peer)) != ERR_OK || peer[0] == '\0') {
        snprintf(peer, sizeof(peer), "channel %u", static_cast<unsigned>(call.channel));
    }
    char user[kUserNameSize] = {};
    LogPrintableText(user, sizeof(user), r.user[0] != '\0' ? r.user : kAnonymous);
    char subject[sizeof(peer) + kUserNameSize] = {};
    snprintf(subject, sizeof(subject), "%s/%s", peer, user);
    const auto subjectSize = static_cast<RTS_UI32>(strlen(subject));
    if (r.user[0] == '\0' && r.password == nullptr && why == Refusal::kNoSuchUser) {
        LogAddRepeating(STD_LOGGER, subject, subjectSize, CMPID_CmpDevice, LOG_INFO, result, kInfoLoginRefused,
                        "Anonymous login asked by <address>%s</address>: not offered, the device asks for a user "
                        "and password",
                        peer);
        return;
    }
    LogAddRepeating(STD_LOGGER, subject, subjectSize, CMPID_CmpDevice, r.password != nullptr ? LOG_WARNING : LOG_INFO,
                    result, kInfoLoginRefused, RefusalFormat(why), peer, user);
}

// A scrambled password must come with a challenge that this channel was given and that no login
// used yet: a recorded login cannot be replayed.
bool ChallengeAccepted(const ServiceCall& call, const LoginRequest& r) {
    const PFUserMgrCheckChallenge check = Imp().userCheckChallenge;
    if (check == nullptr || !r.hasCryptType || r.password == nullptr) return true;
    if (r.hasChallenge && check(call.channel, r.challenge) == ERR_OK) return true;
    LogRefusedLogin(call, r, ERR_ACCESS_DENIED, Refusal::kChallenge);
    return false;
}

// Why the user manager refused a password check.
Refusal WhyRefused(bool bKnownUser, RTS_RESULT check) {
    if (!bKnownUser || check == ERR_PARAMETER) return Refusal::kNoSuchUser;
    if (check == ERR_USER_LOCKED) return Refusal::kLocked;
    if (check == ERR_FAILED) return Refusal::kWrongPassword;
    return Refusal::kCheckFailed;
}

// The user manager's part of a login. ERR_OK: go on with hUser (invalid when there is no user
// management). ERR_USER_LOCKED and ERR_ACCESS_DENIED: the reply is written and the service ends
// with *pServiceResult. Any other result: the login failed with it. A login that fails here is
// closed again.
RTS_RESULT CheckUser(ServiceCall& call, const LoginRequest& r, const char* password, RTS_HANDLE* phUser,
                     RTS_UI32* pSessionId, RTS_RESULT* pServiceResult) {
    const Imports& i = Imp();
    *phUser = RTS_INVALID_HANDLE;
    if (i.userLogin == nullptr) return ERR_OK;  // no user management: no user and no password check
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hUser = i.userLogin(r.user, &result);
    if (result == ERR_NOT_IMPLEMENTED) return ERR_OK;

    // The refusals below are this login's own lines: the access-error block names no session.
    if (!ChallengeAccepted(call, r)) {
        CloseLogin(hUser);
        *pServiceResult = WriteAccessError(call, ERR_ACCESS_DENIED, DEV_RIGHT_VIEW, 0);
        return ERR_ACCESS_DENIED;
    }
    RTS_RESULT check = ERR_FAILED;
    if (ValidHandle(hUser) && i.userCheckPassword != nullptr) check = i.userCheckPassword(hUser, password);
    if (check == ERR_USER_LOCKED) {
        CloseLogin(hUser);
        LogRefusedLogin(call, r, check, WhyRefused(true, check));
        WriteLoginReply(call, ERR_USER_LOCKED, false, DEV_SESSION_NONE);
        *pServiceResult = ERR_OK;
        return ERR_USER_LOCKED;
    }
    if (!ValidHandle(hUser) || check != ERR_OK) {
        CloseLogin(hUser);
        LogRefusedLogin(call, r, check, WhyRefused(ValidHandle(hUser), check));
        *pServiceResult = WriteAccessError(call, check, DEV_RIGHT_VIEW, 0);
        return ERR_ACCESS_DENIED;
    }
    const RTS_RESULT rights = i.userHasUserAccessRights != nullptr
                                  ? i.userHasUserAccessRights(CMPDEVICE_ACCESS_OBJECT, hUser, DEV_RIGHT_VIEW)
                                  : ERR_OK;
    if (rights != ERR_OK) {
        CloseLogin(hUser);
        LogRefusedLogin(call, r, rights, Refusal::kNoRight);
        *pServiceResult = WriteAccessError(call, rights, DEV_RIGHT_VIEW, 0);
        return ERR_ACCESS_DENIED;
    }
    *phUser = hUser;
    result = i.userAddSessionId != nullptr ? i.userAddSessionId(hUser, pSessionId) : ERR_OK;
    if (result != ERR_OK) {
        CloseLogin(hUser);
        *phUser = RTS_INVALID_HANDLE;
    }
    return result;
}

}  // namespace

RTS_RESULT ServiceLogin(ServiceCall& call) {
    RTS_UI32 sessionId = 0;
    if (ApplySessionRule(call, &sessionId) != ERR_OK) return ERR_NO_ACCESS;
    const LoginRequest request = ReadRequest(call);
    const Imports& i = Imp();

    RTS_UI32 challenge = request.challenge;
    if (!request.hasChallenge && i.userGetChallenge != nullptr) i.userGetChallenge(&challenge);
    char password[kPasswordSize + 1] = {};
    PreparePassword(request, challenge, password);

    RTS_HANDLE hUser = RTS_INVALID_HANDLE;
    RTS_RESULT serviceResult = ERR_OK;
    RTS_RESULT result = CheckUser(call, request, password, &hUser, &sessionId, &serviceResult);
    explicit_bzero(password, sizeof(password));
    // Locked users and refused credentials have their reply already.
    if (result == ERR_USER_LOCKED || result == ERR_ACCESS_DENIED) return serviceResult;

    if (result == ERR_OK && ServerSetSessionId(call.channel, sessionId) != ERR_OK) {
        if (ValidHandle(hUser) && i.userLogoutBySessionId != nullptr) i.userLogoutBySessionId(sessionId);
        result = ERR_NO_ACCESS;
    }
    if (result != ERR_OK) sessionId = DEV_SESSION_NONE;

    // A user who still has to be activated gets the session and is told so.
    RTS_UI32 property = 0;
    if (result == ERR_OK && ValidHandle(hUser) && i.userGetProperty != nullptr &&
        i.userGetProperty(hUser, &property) == ERR_OK && (property & kUserActivated) == 0) {
        result = ERR_DEV_CHANGE_PASSWORD;
    }
    WriteLoginReply(call, result, true, sessionId);
    return ERR_OK;
}

}  // namespace dev
