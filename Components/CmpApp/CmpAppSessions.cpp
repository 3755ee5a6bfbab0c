// Application sessions: the pool of session records, adding, finding and removing them, and the
// rule that binds a session to the channel and online session that logged in with it.
#include "CmpAppInternal.h"

#include "CmpMemPoolItf.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

// The first sessions live in the component's own memory; further ones come from the heap.
alignas(8) RTS_UI8 s_sessionMemory[MEMPOOL_STATIC_SIZE(APP_SESSION_POOL_STATIC_BLOCKS, sizeof(AppSession))];

RTS_HANDLE Pool() { return app::S().hSessionPool; }

class SessionLock {
public:
    SessionLock() : pool_(Pool()) {
        if (pool_ != RTS_INVALID_HANDLE) MemPoolLock(pool_);
    }
    ~SessionLock() {
        if (pool_ != RTS_INVALID_HANDLE) MemPoolUnlock(pool_);
    }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

private:
    RTS_HANDLE pool_;
};

// Walks the sessions under the pool's lock; fn(AppSession*) returns true to stop the walk.
template <typename Fn>
AppSession* FindSession(Fn&& fn) {
    if (Pool() == RTS_INVALID_HANDLE) return nullptr;
    SessionLock lock;
    for (void* block = MemPoolGetFirstBlock(Pool(), nullptr); block != nullptr;
         block = MemPoolGetNextBlock(Pool(), block, nullptr)) {
        auto* session = static_cast<AppSession*>(block);
        if (fn(session)) return session;
    }
    return nullptr;
}

void ReleaseCertificate(RTS_HANDLE hCert) {
    if (hCert == RTS_INVALID_HANDLE || hCert == nullptr || app::Imp().x509CertClose == nullptr) return;
    app::Imp().x509CertClose(hCert);
}

// Who asks: the runtime itself (any session), or an online request (its channel and session).
struct Caller {
    bool bAny;
    RTS_UI32 hChannel;
    RTS_UI32 ulSessionId;
};

// Found before any session lock is taken: the service server's own lock is not nested in ours.
Caller CurrentCaller() {
    if (const app::RequestContext* request = app::CurrentRequest()) {
        return Caller{request->bReplay != 0, request->hChannel, request->ulSessionId};
    }
    // Requests of other groups that reach sessions (breakpoints, forces, core dumps) are served
    // by the service server directly.
    const app::Imports& imp = app::Imp();
    RTS_UI32 channel = 0;
    if (imp.srvGetCurrentChannel != nullptr && imp.srvGetCurrentChannel(&channel) == ERR_OK) {
        RTS_UI32 session = 0;
        if (imp.srvGetSessionId == nullptr || imp.srvGetSessionId(channel, &session) != ERR_OK) session = 0;
        return Caller{false, channel, session};
    }
    return Caller{true, 0, 0};
}

// Takes a removed session off the pool once nobody holds it (lock held): its certificate, which
// the caller releases outside the lock, or RTS_INVALID_HANDLE when the record stays.
RTS_HANDLE GiveBackIfFree(AppSession* pSession) {
    if ((pSession->ulFlags & APP_SESSION_FLAG_REMOVED) == 0 || pSession->ulHolders != 0) return RTS_INVALID_HANDLE;
    if ((pSession->ulFlags & APP_SESSION_FLAG_UNHELD) != 0) {
        app::Log(LOG_WARNING, ERR_OK, 0,
                 "Application session 0x%x ended; its record was handed out without a hold and is kept",
                 pSession->AppSessionId);
        return RTS_INVALID_HANDLE;
    }
    const RTS_HANDLE certificate = pSession->SignerCert;
    MemPoolPutBlock(pSession);
    return certificate;
}

// Unlinks a session (lock held); its block goes back now or with the last hold.
RTS_HANDLE Remove(AppSession* pSession) {
    MemPoolRemoveUsedBlock(pSession);
    pSession->ulFlags |= APP_SESSION_FLAG_REMOVED;
    return GiveBackIfFree(pSession);
}

bool Visible(const AppSession* pSession, const Caller& caller) {
    if (caller.bAny) return true;
    return pSession->hChannel == caller.hChannel && pSession->SessionId != 0 &&
           pSession->SessionId == caller.ulSessionId;
}

// A login the channel's share refused, written once per channel and then counted.
void LogSessionsRefused(RTS_UI32 hChannel, RTS_UI32 held) {
    char peer[64] = "";
    app::PeerText(hChannel, peer, sizeof(peer));
    LogAddRepeating(STD_LOGGER, &hChannel, sizeof(hChannel), CMPID_CmpApp, LOG_WARNING, ERR_NO_MEMORY, 0,
                    "Application login refused for <peer>%s</peer>: its channel holds <sessions>%u</sessions> "
                    "application sessions",
                    peer, static_cast<unsigned>(held));
}

}  // namespace

namespace app {

RTS_RESULT CreateSessionPool() {
    RTS_RESULT result = ERR_OK;
    S().hSessionPool = MemPoolCreateStatic(sizeof(AppSession), sizeof(s_sessionMemory), s_sessionMemory, &result);
    return S().hSessionPool == RTS_INVALID_HANDLE && result == ERR_OK ? ERR_FAILED : result;
}

void DeleteSessionPool() {
    const RTS_HANDLE pool = Pool();
    if (pool == RTS_INVALID_HANDLE) return;
    std::vector<RTS_HANDLE> certificates;
    {
        SessionLock lock;
        void* block = MemPoolGetFirstBlock(pool, nullptr);
        while (block != nullptr) {
            void* next = MemPoolGetNextBlock(pool, block, nullptr);
            certificates.push_back(static_cast<AppSession*>(block)->SignerCert);
            MemPoolRemoveUsedBlock(block);
            MemPoolPutBlock(block);
            block = next;
        }
    }
    for (RTS_HANDLE h : certificates) ReleaseCertificate(h);
    S().hSessionPool = RTS_INVALID_HANDLE;
    MemPoolDelete(pool, CMPAPP_NAME);
}

std::vector<AppSession> SessionsOfChannel(RTS_UI32 hChannel) {
    std::vector<AppSession> sessions;
    FindSession([&](AppSession* s) {
        if (s->hChannel == hChannel) sessions.push_back(*s);
        return false;
    });
    return sessions;
}

RTS_RESULT AddSessionOfChannel(ApplicationRecord* pApp, RTS_UI32 ulAppSessionId, RTS_UI32 hChannel,
                               RTS_UI32 ulSessionId) {
    SessionLock lock;
    if (hChannel != APP_SESSION_NO_CHANNEL && Imp().srvGetStatus != nullptr) {
        RTS_UI16 status = 0;
        RTS_UI8 shift = 0;
        RTS_I32 done = 0, total = 0;
        // ERR_FAILED: no open channel of that id. Without a channel server nothing is known.
        if (Imp().srvGetStatus(hChannel, &status, &shift, &done, &total) == ERR_FAILED) return ERR_APP_NO_SESSION;
    }
    // Each login adds a session that stays until its logout or the channel's close: a channel
    // holds so many at most.
    if (hChannel != APP_SESSION_NO_CHANNEL) {
        const RTS_I32 configured = ReadSetting(CMPAPP_KEY_MAX_SESSIONS_PER_CHANNEL, CMPAPP_DEFAULT_MAX_SESSIONS_PER_CHANNEL);
        const RTS_UI32 max = configured < 1 ? 1u : static_cast<RTS_UI32>(configured);
        RTS_UI32 held = 0;
        FindSession([&](AppSession* s) {
            held += s->hChannel == hChannel ? 1 : 0;
            return false;
        });
        if (held >= max) {
            LogSessionsRefused(hChannel, held);
            return ERR_NO_MEMORY;
        }
    }
    return AppAddSession2(pApp, ulAppSessionId, hChannel, ulSessionId);
}

bool SessionListed(RTS_UI32 ulAppSessionId) {
    return FindSession([&](AppSession* s) { return s->AppSessionId == ulAppSessionId; }) != nullptr;
}

RTS_RESULT EndSession(ApplicationRecord* pApp, RTS_UI32 ulSessionId, RTS_UI32 ulAppSessionId) {
    AppEventParamSession param{pApp, ulSessionId, ulAppSessionId};
    Post(APPEVT_SESSION_LOGOUT, APPEVT_PARAMID_Session, APPEVT_VERSION_Session, &param);
    const RTS_RESULT removed = AppRemoveSession(pApp, ulAppSessionId);
    const RTS_RESULT breakpoints = BpDeleteAll(pApp, ulAppSessionId);
    return breakpoints != ERR_OK ? breakpoints : removed;
}

namespace {

bool SessionNotHeld(const AppSession* pSession) {
    Log(LOG_ERROR, ERR_NO_MEMORY, 0,
        "Application session 0x%x not handed to a request: no hold on its record could be taken",
        pSession->AppSessionId);
    return false;
}

}  // namespace

bool HoldSessionForRequest(AppSession* pSession) {
    if (RequestContext* request = ActiveRequest()) {
        std::vector<AppSession*>& held = request->heldSessions;
        if (std::find(held.begin(), held.end(), pSession) != held.end()) return true;
        try {
            held.push_back(pSession);
        } catch (const std::bad_alloc&) {
            return SessionNotHeld(pSession);
        }
        ++pSession->ulHolders;
        return true;
    }
    RTS_UI32 channel = 0;
    const bool serving = Imp().srvGetCurrentChannel != nullptr && Imp().srvGetCurrentChannel(&channel) == ERR_OK;
    if (serving) {
        // A request of another group that the service server serves: it ends the hold.
        if (!AtServedRequestEnd([](void* p) { ReleaseSessionHold(static_cast<AppSession*>(p)); }, pSession)) {
            return SessionNotHeld(pSession);
        }
        ++pSession->ulHolders;
        return true;
    }
    // Nothing ends a hold of this caller: the record may be in use for as long as it likes.
    pSession->ulFlags |= APP_SESSION_FLAG_UNHELD;
    return true;
}

void ReleaseSessionHold(AppSession* pSession) {
    RTS_HANDLE certificate = RTS_INVALID_HANDLE;
    {
        SessionLock lock;
        if (pSession->ulHolders > 0) --pSession->ulHolders;
        certificate = GiveBackIfFree(pSession);
    }
    ReleaseCertificate(certificate);
}

}  // namespace app

using namespace app;

RTS_RESULT AppAddSession(ApplicationRecord* pApp, RTS_UI32 ulAppSessionId, RTS_UI32 hChannel) {
    return AppAddSession2(pApp, ulAppSessionId, hChannel, 0);
}

RTS_RESULT AppAddSession2(ApplicationRecord* pApp, RTS_UI32 ulAppSessionId, RTS_UI32 hChannel, RTS_UI32 ulSessionId) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (Pool() == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    SessionLock lock;
    const AppSession* existing = FindSession([&](AppSession* s) {
        return s->pApp == pApp && s->AppSessionId == ulAppSessionId && s->hChannel == hChannel;
    });
    if (existing != nullptr) return ERR_DUPLICATE;
    RTS_RESULT result = ERR_OK;
    auto* session = static_cast<AppSession*>(MemPoolGetBlock2(Pool(), 1, CMPAPP_NAME, &result));
    if (session == nullptr) return result != ERR_OK ? result : ERR_NO_MEMORY;
    *session = AppSession{};
    session->pApp = pApp;
    session->AppSessionId = ulAppSessionId;
    session->hChannel = hChannel;
    session->SignerCert = RTS_INVALID_HANDLE;
    session->SessionId = ulSessionId;
    return MemPoolAppendUsedBlock(session);
}

RTS_RESULT AppRemoveSession(ApplicationRecord* pApp, RTS_UI32 ulAppSessionId) {
    if (pApp == nullptr) return ERR_PARAMETER;
    RTS_HANDLE certificate = RTS_INVALID_HANDLE;
    {
        SessionLock lock;
        AppSession* session =
            FindSession([&](AppSession* s) { return s->pApp == pApp && s->AppSessionId == ulAppSessionId; });
        if (session == nullptr) return ERR_FAILED;
        certificate = Remove(session);
    }
    ReleaseCertificate(certificate);
    return ERR_OK;
}

RTS_RESULT AppRemoveAllSessions(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    std::vector<RTS_HANDLE> certificates;
    {
        SessionLock lock;
        while (AppSession* session = FindSession([pApp](AppSession* s) { return s->pApp == pApp; })) {
            certificates.push_back(Remove(session));
        }
    }
    for (RTS_HANDLE h : certificates) ReleaseCertificate(h);
    return ERR_OK;
}

// The session is held before the lock that found it is left: a removal meanwhile leaves its
// block to the last holder.
AppSession* AppFindSessionById(RTS_UI32 ulAppSessionId) {
    const Caller caller = CurrentCaller();
    SessionLock lock;
    AppSession* session =
        FindSession([&](AppSession* s) { return s->AppSessionId == ulAppSessionId && Visible(s, caller); });
    if (session != nullptr && !HoldSessionForRequest(session)) return nullptr;
    return session;
}

AppSession* AppFindSessionByChannel(RTS_UI32 hChannel, RTS_UI32* pulAppSessionId, RTS_RESULT* pResult) {
    SessionLock lock;
    AppSession* session = FindSession([hChannel](AppSession* s) { return s->hChannel == hChannel; });
    if (session != nullptr && !HoldSessionForRequest(session)) session = nullptr;
    if (session != nullptr && pulAppSessionId != nullptr) *pulAppSessionId = session->AppSessionId;
    RtsSetResult(pResult, session != nullptr ? ERR_OK : ERR_PARAMETER);
    return session;
}

ApplicationRecord* AppFindApplicationBySessionId(RTS_UI32 ulAppSessionId, RTS_RESULT* pResult) {
    const Caller caller = CurrentCaller();
    // The list lock before the session lock: a record found here is not deleted meanwhile, and
    // a request that finds it holds it until it ends.
    ListLock listLock;
    const AppSession* session = FindSession([&](AppSession* s) {
        return s->AppSessionId == ulAppSessionId && s->pApp != nullptr && Visible(s, caller);
    });
    if (session == nullptr || HoldAppForRequest(session->pApp) == RequestHold::kFailed) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return session->pApp;
}

RTS_RESULT AppNumOfActiveSessions(ApplicationRecord* pApp, RTS_UI32* pulCount) {
    if (pApp == nullptr || pulCount == nullptr) return ERR_PARAMETER;
    RTS_UI32 count = 0;
    FindSession([pApp, &count](AppSession* s) {
        if (s->pApp == pApp) ++count;
        return false;
    });
    *pulCount = count;
    return ERR_OK;
}
