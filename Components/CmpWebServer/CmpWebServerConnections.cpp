// The network side of the web server: the connection and request records, the listeners,
// accepting, waiting, receiving, sending and closing, and the cycle of "WebServerTask".
//
// Accepted sockets stay non-blocking: a client that stops reading, or sends half a request or
// half a TLS record, never holds up the task that serves every other connection. A send that
// would block is continued in a later pass in which the socket is writable.
//
// The task waits on all its sockets at once and makes a pass as soon as one is ready (or after
// TaskInterval at the latest, for the time-outs): a pass takes every pending connection of the
// listeners and serves every connection whose socket is ready, and a connection whose client
// sent its next request before the answer is served again in the same pass.
//
// No client keeps the others out of the 20 records: a request header is due within
// RequestHeaderTimeoutMs of the accept or of the last answer, a kept connection without a byte
// of its next request is closed after KeepAliveTimeoutMs, one client address holds at most
// MaxConnectionsPerPeer records, and a new client takes a record that another connection gives
// up rather than being refused: the address that holds the most records gives way first, a
// browser's kept-alive connection only when nothing else can (MakeRoom); an answer whose client
// has taken none of its bytes for SendStallTimeoutMs gives way as well. The listen backlog is
// the system's own maximum, so that a burst of connects does not drop the SYNs of others.
//
// A TLS handshake in progress is such a connection too: it holds a record and a TLS socket object
// from its accept on, counts in its address's share, has the request header's deadline and gives
// way as one that never completed a request. When the TLS socket objects run out before the
// records (other components hold some), a TLS connection gives way for the new one, or the new
// one is turned away at once; nothing leaves the HTTPS listener with a backlog it cannot take.
#include "CmpWebServerInternal.h"

#include "CMItf.h"
#include "CmpLogItf.h"
#include "CmpOpenSSLItf.h"
#include "SysFileItf.h"
#include "SysSocketItf.h"
#include "SysTimeItf.h"

#include <cstring>

namespace websrv {

namespace {

alignas(8) unsigned char s_socketMemory[MEMPOOL_STATIC_SIZE(WEBSERVER_MAX_CONNECTIONS, sizeof(WebServerConnection))];
alignas(8) unsigned char s_requestMemory[MEMPOOL_STATIC_SIZE(WEBSERVER_MAX_REQUESTS, sizeof(WebServerRequest))];

constexpr RTS_I32 kSelectWidth = 64;
constexpr RTS_I32 kDrainSize = 512;
constexpr RTS_UI32 kSendErrorPauseMs = 10;
// The longest wait of the task: an exit request is seen at least this often.
constexpr RTS_UI32 kLongestWaitMs = 100;
// Requests one connection has waiting behind each other, served in one pass; the rest wait for
// the next pass, so that one client cannot hold up the others.
constexpr RTS_UI32 kRequestsPerPass = 16;
// Connections taken from a listener's backlog in one pass (the backlog is drained).
constexpr RTS_UI32 kAcceptsPerPass = 2 * WEBSERVER_MAX_CONNECTIONS;

// The device's linger record: switch and seconds.
struct LingerOption {
    RTS_UI16 usOnOff;
    RTS_UI16 usSeconds;
};
static_assert(sizeof(LingerOption) == 4);

SysSockHandle HandleOf(SysSocketInterface* pItf) { return pItf->pBase->hInstance; }

// A socket object of the class with its socket interface, still without a socket.
SysSocketInterface* NewSocketObject(RTS_UI32 ulClassId) {
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* pObject = CMCreateInstance(ulClassId, &result);
    if (pObject == nullptr) return nullptr;
    pObject->UserWord = ulClassId;
    auto* pItf = static_cast<SysSocketInterface*>(pObject->QueryInterface(pObject, ITFID_SysSocketInterface, &result));
    if (pItf == nullptr) CMDeleteInstance2(ulClassId, pObject);
    return pItf;
}

void DeleteSocketObject(SysSocketInterface* pItf, RTS_UI32 ulClassId) { CMDeleteInstance2(ulClassId, pItf->pBase); }

// Closes a socket that has no connection record, and deletes its object.
void DiscardSocket(SysSocketInterface* pItf, RTS_UI32 ulClassId) {
    pItf->Close(HandleOf(pItf));
    DeleteSocketObject(pItf, ulClassId);
}

WebServerConnection* AllocateSocket() {
    RTS_RESULT result = ERR_FAILED;
    auto* pConnection = g.hSocketPool != RTS_INVALID_HANDLE
                            ? static_cast<WebServerConnection*>(MemPoolGetBlock(g.hSocketPool, &result))
                            : nullptr;
    if (pConnection == nullptr) {
        Trace(kTraceNoRecord, "MemAllocateSocket: Could not allocate socket.");
        Trace(kTrace, "AllocateSocket : MemAllocateSocket failed");
        return nullptr;
    }
    memset(pConnection, 0, sizeof(*pConnection));
    pConnection->ulLastActivity = SysTimeGetMs();
    pConnection->ulWaitingSince = pConnection->ulLastActivity;
    Trace(kTraceRecords, "MemAllocateSocket: Memory allocated Socket Pointer %p.", static_cast<void*>(pConnection));
    MemPoolAddUsedBlock(pConnection);
    return pConnection;
}

// Unlinks a record from the used list and gives it back to the pool.
void FreeSocketRecord(WebServerConnection* pConnection) {
    MemPoolRemoveUsedBlock(pConnection);
    MemPoolPutBlock(pConnection);
}

void MemFreeRequest(WebServerRequest* pRequest) {
    Trace(kTraceRecords, "MemFreeRequest : Request free %p", static_cast<void*>(pRequest));
    MemPoolRemoveUsedBlock(pRequest);
    MemPoolPutBlock(pRequest);
}

void FreeDynamic(char*& pMemory) {
    if (pMemory != nullptr) WebServerFreeDynamicMem(pMemory);
    pMemory = nullptr;
}

void CloseFile(WebServerRequest* pRequest) {
    if (pRequest->hFile != RTS_INVALID_HANDLE) SysFileClose(pRequest->hFile);
    pRequest->hFile = RTS_INVALID_HANDLE;
}

bool IsListener(const WebServerConnection* pConnection) {
    return pConnection == g.pPlainListener || pConnection == g.pTlsListener;
}

// Closes an accepted connection and gives back what its request holds.
void DropConnection(WebServerConnection* pConnection) {
    if (pConnection->pRequest != nullptr) {
        pConnection->pRequest->ulFlags &= ~WEBSERVER_REQ_KEEP_ALIVE;
        CloseFile(pConnection->pRequest);
        ReleaseRequest(pConnection);
    }
    CloseSocketConnection(pConnection);
}

// Whether the connection waits for its client to send a whole request: no request of it is
// being answered or waits in hand. Only such a connection is closed to make room for another.
bool AwaitsRequest(const WebServerConnection* pConnection) {
    return pConnection->pItf != nullptr && pConnection->ulState != WEBSERVER_STATE_RELEASED &&
           !IsListener(pConnection) && (pConnection->ulInterest & WEBSERVER_INTEREST_SENDING) == 0 &&
           (pConnection->ulState & WEBSERVER_STATE_INPUT_PENDING) == 0;
}

// An answer whose client has taken none of its bytes for SendStallTimeoutMs may give way to a new
// client when no record is free: a reader that empties its socket now and then, just before the
// idle time-out, would otherwise hold its record for as long as the answer is, and a few addresses
// all of them.
// Whether an answer of the connection is under way and its client has taken nothing for a while.
bool SendStalled(const WebServerConnection* pConnection, RTS_UI32 ulNow) {
    return pConnection->pItf != nullptr && pConnection->ulState != WEBSERVER_STATE_RELEASED &&
           !IsListener(pConnection) && (pConnection->ulInterest & WEBSERVER_INTEREST_SENDING) != 0 &&
           ulNow - pConnection->ulLastActivity > g.ulSendStallMs;
}

// Whether bytes of the connection's next request have come (a header read in part).
bool RequestStarted(const WebServerConnection* pConnection) {
    return pConnection->pRequest != nullptr && pConnection->pRequest->pContent != nullptr;
}

// Why the connection's time is up, or null: nothing sent for 60 s; no complete header within
// the header time-out of its accept or of the end of its last answer; after an answer, no byte
// of the next request within the keep-alive time-out.
const char* TimeUp(const WebServerConnection* pConnection, RTS_UI32 ulNow) {
    if (ulNow - pConnection->ulLastActivity > WEBSERVER_IDLE_TIMEOUT_MS) return "SOCKET_TIMEOUT";
    if (!AwaitsRequest(pConnection) || (pConnection->ulState & WEBSERVER_STATE_HEADER) == 0) return nullptr;
    const RTS_UI32 waited = ulNow - pConnection->ulWaitingSince;
    if (pConnection->ulAnswered > 0 && !RequestStarted(pConnection)) {
        return waited > g.ulKeepAliveTimeoutMs ? "KEEPALIVE_TIMEOUT" : nullptr;
    }
    return waited > g.ulHeaderTimeoutMs ? "REQUEST_TIMEOUT" : nullptr;
}

// Closes a connection that waits for a request, for a new one; false when there is none.
bool Evict(WebServerConnection* pConnection, RTS_UI32 ulNow) {
    if (pConnection == nullptr) return false;
    const bool sending = (pConnection->ulInterest & WEBSERVER_INTEREST_SENDING) != 0;
    const RTS_UI32 waited = ulNow - (sending ? pConnection->ulLastActivity : pConnection->ulWaitingSince);
    const char* what = sending ? "its client taking its answer" : "a request";
    Trace(kTrace, "AcceptSocket: connection %p of %s closed for a new one after %u ms without %s",
          static_cast<void*>(pConnection), pConnection->szPeerAddress, static_cast<unsigned>(waited), what);
    // A flood of connects evicts one connection after the other: a line per client address now
    // and then, with the count.
    LogRepeating(pConnection->szPeerAddress, LOG_INFO, ERR_OK, kInfoEvicted,
                 "Connection of <ipaddress>%s</ipaddress> closed for a new client after %u ms without %s",
                 pConnection->szPeerAddress, static_cast<unsigned>(waited), what);
    DropConnection(pConnection);
    FreeSocketRecord(pConnection);
    return true;
}

// A connection that may give way to a new one, with what decides its turn.
struct Candidate {
    WebServerConnection* pConnection = nullptr;
    RTS_UI32 peerRecords = 0;  // records its client address holds
    bool answered = false;     // it has completed a request
    bool kept = false;         // answered, and within its keep-alive (or next header) time
    RTS_UI32 waited = 0;       // ms since its accept or its last answer
};

// Whether a gives way before b: a kept-alive connection within its time only when nothing else
// can; else the address that holds the most records first, and of its connections those that
// never completed a request first, each group oldest first. So a flood of connects from a few
// addresses evicts its own connections, not the browser that asks on a kept connection, nor a
// new client that sends its request a moment after its connect. A TLS handshake in progress is a
// connection that has not completed a request, whatever its client sends or leaves out.
bool GivesWayBefore(const Candidate& a, const Candidate& b) {
    if (a.kept != b.kept) return !a.kept;
    if (a.peerRecords != b.peerRecords) return a.peerRecords > b.peerRecords;
    if (a.answered != b.answered) return !a.answered;
    return a.waited > b.waited;
}

// The records in use, and the connections among them that may give way, taken under the pool's
// lock; records released in this pass are given back on the way.
struct Census {
    Candidate candidates[WEBSERVER_MAX_CONNECTIONS];
    RTS_UI32 count = 0;
    RTS_UI32 peers[WEBSERVER_MAX_CONNECTIONS];  // the address of every accepted connection
    RTS_UI32 accepted = 0;
    RTS_UI32 used = 0;

    RTS_UI32 RecordsOf(RTS_UI32 ulIp) const {
        RTS_UI32 n = 0;
        for (RTS_UI32 i = 0; i < accepted; ++i) n += peers[i] == ulIp ? 1 : 0;
        return n;
    }
};

void TakeCensus(RTS_UI32 ulNow, Census* pCensus) {
    auto* pConnection = static_cast<WebServerConnection*>(MemPoolGetFirstBlock(g.hSocketPool, nullptr));
    while (pConnection != nullptr && pCensus->used < WEBSERVER_MAX_CONNECTIONS) {
        auto* pNext = static_cast<WebServerConnection*>(MemPoolGetNextBlock(g.hSocketPool, pConnection, nullptr));
        if (pConnection->ulState == WEBSERVER_STATE_RELEASED) {
            // Closed in this pass: its record is free again.
            FreeSocketRecord(pConnection);
            pConnection = pNext;
            continue;
        }
        ++pCensus->used;
        if (!IsListener(pConnection) && pConnection->pItf != nullptr) {
            pCensus->peers[pCensus->accepted++] = pConnection->ulPeerIp;
        }
        if (AwaitsRequest(pConnection)) {
            Candidate& c = pCensus->candidates[pCensus->count++];
            c.pConnection = pConnection;
            c.answered = pConnection->ulAnswered > 0;
            c.kept = c.answered && TimeUp(pConnection, ulNow) == nullptr;
            c.waited = ulNow - pConnection->ulWaitingSince;
        } else if (SendStalled(pConnection, ulNow)) {
            // An answer its client does not take: it gives way as a connection that has a request.
            Candidate& c = pCensus->candidates[pCensus->count++];
            c.pConnection = pConnection;
            c.answered = true;
            c.waited = ulNow - pConnection->ulLastActivity;
        }
        pConnection = pNext;
    }
    for (RTS_UI32 i = 0; i < pCensus->count; ++i) {
        pCensus->candidates[i].peerRecords = pCensus->RecordsOf(pCensus->candidates[i].pConnection->ulPeerIp);
    }
}

// Evicts the first in turn (GivesWayBefore) of the candidates the filter lets through; false when
// there is none.
template <typename Filter>
bool EvictFirst(const Census& census, RTS_UI32 ulNow, Filter filter) {
    const Candidate* pFirst = nullptr;
    for (RTS_UI32 i = 0; i < census.count; ++i) {
        if (!filter(census.candidates[i])) continue;
        if (pFirst == nullptr || GivesWayBefore(census.candidates[i], *pFirst)) pFirst = &census.candidates[i];
    }
    return Evict(pFirst != nullptr ? pFirst->pConnection : nullptr, ulNow);
}

// Makes room for a new connection of the client address: when the address holds its share of
// the records, one of its own connections gives way; when no record is free, the first in turn
// of all (GivesWayBefore). False when there is no room all the same (every connection has a
// request being answered that its client takes): the new one is refused.
bool MakeRoom(RTS_UI32 ulPeerIp) {
    if (g.hSocketPool == RTS_INVALID_HANDLE) return false;
    const RTS_UI32 now = SysTimeGetMs();
    Census census;
    MemPoolLock(g.hSocketPool);
    TakeCensus(now, &census);
    const bool atShare = census.RecordsOf(ulPeerIp) >= g.ulMaxPerPeer;
    bool room = true;
    if (atShare || census.used >= WEBSERVER_MAX_CONNECTIONS) {
        room = EvictFirst(census, now,
                          [&](const Candidate& c) { return !atShare || c.pConnection->ulPeerIp == ulPeerIp; });
    }
    MemPoolUnlock(g.hSocketPool);
    return room;
}

// Makes room for a new HTTPS client when every TLS socket object is in use (other components may
// hold some): the first in turn of the TLS connections gives way, before the client is known.
// False when none can.
bool MakeRoomForTlsSocket() {
    if (g.hSocketPool == RTS_INVALID_HANDLE) return false;
    const RTS_UI32 now = SysTimeGetMs();
    Census census;
    MemPoolLock(g.hSocketPool);
    TakeCensus(now, &census);
    const bool room =
        EvictFirst(census, now, [](const Candidate& c) { return c.pConnection->ulClassId == CLASSID_TlsSocket; });
    MemPoolUnlock(g.hSocketPool);
    return room;
}

// WebServerAccept: the new connection gets a request record and reads its first header.
void WebServerAccept(WebServerConnection* pConnection) {
    WebServerRequest* pRequest = MemAllocateRequest();
    if (pRequest == nullptr) {
        Trace(kTraceNoRecord, "MemAllocateRequest: Could not allocate request.");
        CloseSocketConnection(pConnection);
        return;
    }
    pConnection->pRequest = pRequest;
    Trace(kTrace, "WebServerAccept : Child socket %p.", static_cast<void*>(pConnection));
    pConnection->ulInterest = WEBSERVER_INTEREST_READ;
    ResetToHeaderReading(pConnection);
}

enum class Accepted { kOne, kNone, kFailed };

// The TLS listener's own socket, as the system sees it.
SysSockHandle SystemSocketOf(WebServerConnection* pListener) {
    RTS_BOOL pending = 0;
    return TlsSockGetSystemSocket(HandleOf(pListener->pItf), &pending);
}

// Whether a connection waits in the TLS listener's backlog: a drain that finds the backlog empty
// must not make anyone give way.
bool ConnectionWaits(WebServerConnection* pListener) {
    const SysSockHandle hListener = SystemSocketOf(pListener);
    if (hListener == RTS_INVALID_HANDLE) return false;
    SysSockFdSet read{};
    SysSockFdSet write{};
    SysSockFdSet error{};
    SysSockFdInit(hListener, &read);
    SysSockTimeout none{0, 0};
    RTS_I32 ready = 0;
    return SysSockSelect(kSelectWidth, &read, &write, &error, &none, &ready) == ERR_OK && ready > 0;
}

// Takes the connection that waits on the TLS listener at the system's level and closes it at
// once: the client learns that there is no room now instead of waiting in the backlog, where it
// would keep the listener ready and every client behind it waiting.
Accepted TurnAway(WebServerConnection* pListener) {
    const SysSockHandle hListener = SystemSocketOf(pListener);
    if (hListener == RTS_INVALID_HANDLE) return Accepted::kFailed;
    SysSockAddr peer{};
    RTS_I32 peerSize = static_cast<RTS_I32>(sizeof(peer));
    RTS_RESULT result = ERR_FAILED;
    const SysSockHandle hSocket = SysSockAccept(hListener, &peer, &peerSize, &result);
    if (hSocket == RTS_INVALID_HANDLE || hSocket == nullptr) {
        return result == ERR_SOCK_WOULDBLOCK ? Accepted::kNone : Accepted::kFailed;
    }
    SysSockClose(hSocket);
    char szPeer[WEBSERVER_PEER_ADDRESS_SIZE] = {};
    SysSockInetNtoa(&peer.sin_addr, szPeer, static_cast<RTS_I32>(sizeof(szPeer)));
    LogRepeating(szPeer, LOG_WARNING, ERR_NO_MEMORY, kInfoTurnedAway,
                 "HTTPS connection of <ipaddress>%s</ipaddress> refused: no TLS connection free",
                 szPeer);
    return Accepted::kOne;
}

// Takes one connection from the listener's backlog: kNone once the backlog is empty, kFailed
// when the accept failed (the connection may still be waiting).
Accepted AcceptSocket(WebServerConnection* pListener) {
    const RTS_UI32 ulClassId = pListener->ulClassId;
    SysSocketInterface* pItf = NewSocketObject(ulClassId);
    if (pItf == nullptr && ulClassId == CLASSID_TlsSocket) {
        // Every TLS socket object in use: one of the TLS connections gives way as it would for a
        // record, or the client is turned away; a handshake in progress never keeps the
        // listener from accepting.
        if (!ConnectionWaits(pListener)) return Accepted::kNone;
        pItf = MakeRoomForTlsSocket() ? NewSocketObject(ulClassId) : nullptr;
        if (pItf == nullptr) return TurnAway(pListener);
    }
    if (pItf == nullptr) return Accepted::kFailed;
    SysSockAddr peer{};
    RTS_I32 peerSize = static_cast<RTS_I32>(sizeof(peer));
    RTS_RESULT result = ERR_FAILED;
    const SysSockHandle hSocket =
        pListener->pItf->Accept(pListener->pItf, ulClassId, HandleOf(pListener->pItf), &peer, &peerSize, &result);
    pItf->pBase->hInstance = hSocket;
    if (hSocket == RTS_INVALID_HANDLE || hSocket == nullptr) {
        DeleteSocketObject(pItf, ulClassId);
        if (result == ERR_SOCK_WOULDBLOCK) return Accepted::kNone;
        Trace(kTraceSocketError, "AcceptSocket: Socket %p failed", static_cast<void*>(pListener));
        // A TLS client whose first step failed was taken from the backlog all the same; the TLS
        // layer has logged why.
        return ulClassId == CLASSID_TlsSocket && result == ERR_FAILED ? Accepted::kOne : Accepted::kFailed;
    }
    Trace(kTraceSocket, "AcceptSocket: Socket %p New Socket %p", static_cast<void*>(pListener),
          static_cast<void*>(hSocket));
    WebServerConnection* pConnection = MakeRoom(peer.sin_addr) ? AllocateSocket() : nullptr;
    if (pConnection == nullptr) {
        // No room, since every connection that could give way is being answered: the client
        // learns it at once instead of waiting on a socket no one reads.
        DiscardSocket(pItf, ulClassId);
        return Accepted::kOne;
    }
    LingerOption linger{0, 0};
    RTS_I32 on = 1;
    if (pItf->SetOption(hSocket, SOCKET_SOL, SOCKET_SO_LINGER, reinterpret_cast<char*>(&linger), sizeof(linger)) !=
            ERR_OK ||
        pItf->SetOption(hSocket, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on)) !=
            ERR_OK ||
        pItf->SetOption(hSocket, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on)) != ERR_OK) {
        DiscardSocket(pItf, ulClassId);
        pConnection->ulState = WEBSERVER_STATE_RELEASED;
        return Accepted::kOne;
    }
    pConnection->pItf = pItf;
    pConnection->ulClassId = ulClassId;
    pConnection->ulState = WEBSERVER_STATE_READABLE;
    RTS_I32 nonBlocking = 1;
    pItf->Ioctl(hSocket, SOCKET_FIONBIO, &nonBlocking);
    pConnection->ulPeerIp = peer.sin_addr;
    SysSockInetNtoa(&peer.sin_addr, pConnection->szPeerAddress, static_cast<RTS_I32>(sizeof(pConnection->szPeerAddress)));
    WebServerAccept(pConnection);
    return Accepted::kOne;
}

// A listener whose waiting connection cannot be taken at all (the process has no descriptor
// left) is left out of the wait for a while: it would be ready all the time. When it was stuck
// (ms), by listener.
RTS_UI32 s_stuckSince[2] = {};
bool s_stuck[2] = {};

int ListenerIndex(const WebServerConnection* pListener) { return pListener == g.pPlainListener ? 0 : 1; }

// Whether the wait leaves the listener out now.
bool Resting(const WebServerConnection* pListener) {
    const int index = ListenerIndex(pListener);
    if (!s_stuck[index]) return false;
    const RTS_UI32 rest = g.ulTaskIntervalMs > 0 ? g.ulTaskIntervalMs : 1;
    if (SysTimeGetMs() - s_stuckSince[index] < rest) return true;
    s_stuck[index] = false;
    return false;
}

// Drains the listener's backlog. An accept that fails ends the pass; only when nothing could be
// taken does the listener rest.
void AcceptPending(WebServerConnection* pListener) {
    RTS_UI32 taken = 0;
    for (RTS_UI32 i = 0; i < kAcceptsPerPass; ++i) {
        const Accepted accepted = AcceptSocket(pListener);
        if (accepted == Accepted::kOne) {
            ++taken;
            continue;
        }
        if (accepted == Accepted::kFailed && taken == 0) {
            s_stuck[ListenerIndex(pListener)] = true;
            s_stuckSince[ListenerIndex(pListener)] = SysTimeGetMs();
        }
        return;
    }
}

// What the task's wait found for the connection: the number of its ready sockets (0 or 1).
RTS_I32 CheckForInterest(WebServerConnection* pConnection) {
    if (Tracing()) {
        const void* hSocket = HandleOf(pConnection->pItf);
        if (pConnection->ulReady == 0) {
            Trace(kTraceDetail, "CheckForInterest: SockSelect hSocket %p timeout...", hSocket);
        } else {
            Trace(kTraceDetail, "CheckForInterest: SockSelect hSocket %p Flags %x Handler Flags %x", hSocket,
                  pConnection->ulState, pConnection->ulInterest);
        }
    }
    return pConnection->ulReady != 0 ? 1 : 0;
}

// Closes a connection whose time is up; otherwise what the wait found for it. The number of ready sockets.
RTS_I32 SocketHasInterest(WebServerConnection* pConnection) {
    const char* pszTimeUp = IsListener(pConnection) ? nullptr : TimeUp(pConnection, SysTimeGetMs());
    const bool failed = pConnection->lastResult != ERR_OK && pConnection->lastResult != ERR_SOCK_WOULDBLOCK;
    if ((pConnection->ulState & WEBSERVER_STATE_CLOSE) == 0 && !failed && pszTimeUp == nullptr) {
        return CheckForInterest(pConnection);
    }
    if (pszTimeUp != nullptr) {
        Trace(kTrace, "SocketHasInterest: CloseSocketConnection because of %s.", pszTimeUp);
    } else {
        Trace(kTrace, "SocketHasInterest: CloseSocketConnection Flags %d LastResult %d.",
              static_cast<int>(pConnection->ulState), static_cast<int>(pConnection->lastResult));
    }
    DropConnection(pConnection);
    return 0;
}

bool IsOpen(const WebServerConnection* pConnection) {
    return pConnection->pItf != nullptr && pConnection->ulState != WEBSERVER_STATE_RELEASED;
}

void ProcessReady(WebServerConnection* pConnection) {
    if ((pConnection->ulState & WEBSERVER_STATE_READABLE) != 0) {
        if (IsListener(pConnection)) {
            AcceptPending(pConnection);
            return;
        }
        WebServerReadRequest(pConnection);
    } else if ((pConnection->ulState & WEBSERVER_STATE_WRITABLE) != 0) {
        WebServerHandleRequest(pConnection);
    }
    // Requests the client sent behind the one just answered.
    for (RTS_UI32 served = 1; served < kRequestsPerPass && IsOpen(pConnection) &&
                              (pConnection->ulState & WEBSERVER_STATE_INPUT_PENDING) != 0 &&
                              (pConnection->ulInterest & WEBSERVER_INTEREST_SENDING) == 0;
         ++served) {
        WebServerReadRequest(pConnection);
    }
}

// The socket the wait watches for a connection: a TLS socket's system socket, whose decrypted
// bytes the wait cannot see (*pbPending).
SysSockHandle WaitHandleOf(const WebServerConnection* pConnection, bool* pbPending) {
    *pbPending = false;
    const SysSockHandle hSocket = HandleOf(pConnection->pItf);
    if (pConnection->ulClassId != CLASSID_TlsSocket) return hSocket;
    RTS_BOOL pending = 0;
    const SysSockHandle hSystem = TlsSockGetSystemSocket(hSocket, &pending);
    *pbPending = pending != 0;
    return hSystem;
}

// Waits until one of the sockets is ready for what its connection wants, or the time is up,
// and marks the connections found ready (ulReady, and the state bits as a poll sets them). A
// connection with bytes already in hand is ready at once.
void WaitForSockets(SysTaskHandle hTask, RTS_UI32 ulTimeoutMs) {
    struct Watched {
        WebServerConnection* pConnection;
        SysSockHandle hSocket;
    };
    Watched watched[WEBSERVER_MAX_CONNECTIONS];
    RTS_UI32 count = 0;
    bool inHand = false;
    SysSockFdSet read{}, write{}, error{};
    SysSockFdZero(&read);
    SysSockFdZero(&write);
    SysSockFdZero(&error);
    if (g.hSocketPool != RTS_INVALID_HANDLE) {
        MemPoolLock(g.hSocketPool);
        for (auto* pConnection = static_cast<WebServerConnection*>(MemPoolGetFirstBlock(g.hSocketPool, nullptr));
             pConnection != nullptr && count < WEBSERVER_MAX_CONNECTIONS;
             pConnection = static_cast<WebServerConnection*>(MemPoolGetNextBlock(g.hSocketPool, pConnection, nullptr))) {
            pConnection->ulReady = 0;
            if (pConnection->pItf == nullptr || (IsListener(pConnection) && Resting(pConnection))) continue;
            const RTS_UI32 interest = IsListener(pConnection) ? WEBSERVER_INTEREST_READ : pConnection->ulInterest;
            bool pending = false;
            const SysSockHandle hSocket = WaitHandleOf(pConnection, &pending);
            const bool reading = (interest & WEBSERVER_INTEREST_SENDING) == 0;
            if (reading && (pending || (pConnection->ulState & WEBSERVER_STATE_INPUT_PENDING) != 0)) {
                pConnection->ulReady = 1;
                pConnection->ulState |= WEBSERVER_STATE_READABLE;
                inHand = true;
            }
            if (hSocket == RTS_INVALID_HANDLE) continue;
            if ((interest & WEBSERVER_INTEREST_READ) != 0) SysSockFdInit(hSocket, &read);
            if ((interest & WEBSERVER_INTEREST_WRITE) != 0) SysSockFdInit(hSocket, &write);
            if ((interest & WEBSERVER_INTEREST_ERROR) != 0) SysSockFdInit(hSocket, &error);
            watched[count++] = Watched{pConnection, hSocket};
        }
        MemPoolUnlock(g.hSocketPool);
    }
    if (count == 0) {
        // Nothing to watch (no listener): the task only keeps its interval.
        if (!inHand) SysTaskWaitSleep(hTask, ulTimeoutMs);
        return;
    }
    const RTS_UI32 waitMs = inHand ? 0 : ulTimeoutMs;
    SysSockTimeout timeout{static_cast<RTS_I32>(waitMs / 1000), static_cast<RTS_I32>((waitMs % 1000) * 1000)};
    RTS_I32 ready = 0;
    const RTS_RESULT result = SysSockSelect(kSelectWidth, &read, &write, &error, &timeout, &ready);
    if (result != ERR_OK) {
        if (result != ERR_SOCK_TIMEDOUT && result != ERR_TIMEOUT) {
            Trace(kTraceSelect, "WaitForSockets: SockSelect returned an error... %x", static_cast<unsigned>(result));
            // Whatever went wrong, the pass looks at every connection's own state next.
            if (!inHand) SysTaskWaitSleep(hTask, waitMs);
        }
        return;
    }
    // Only this task changes the records: those watched are still there.
    for (RTS_UI32 i = 0; i < count; ++i) {
        WebServerConnection* pConnection = watched[i].pConnection;
        RTS_UI32 found = 0;
        if (SysSockFdIsset(watched[i].hSocket, &read) != 0) found |= WEBSERVER_STATE_READABLE;
        if (SysSockFdIsset(watched[i].hSocket, &write) != 0) found |= WEBSERVER_STATE_WRITABLE;
        if (SysSockFdIsset(watched[i].hSocket, &error) != 0) found |= WEBSERVER_STATE_ERROR;
        if (found == 0) continue;
        pConnection->ulState |= found;
        pConnection->ulReady = 1;
    }
}

void HandleActiveRequests() {
    if (g.hSocketPool == RTS_INVALID_HANDLE || (g.pPlainListener == nullptr && g.pTlsListener == nullptr)) return;
    RTS_I32 count = 0;
    MemPoolLock(g.hSocketPool);
    auto* pConnection = static_cast<WebServerConnection*>(MemPoolGetFirstBlock(g.hSocketPool, nullptr));
    while (pConnection != nullptr) {
        // Only this task changes the list, and processing a connection changes no other record.
        auto* pNext = static_cast<WebServerConnection*>(MemPoolGetNextBlock(g.hSocketPool, pConnection, nullptr));
        if (!IsListener(pConnection) && pConnection->pItf != nullptr) {
            ++count;
            if (SocketHasInterest(pConnection) > 0) ProcessReady(pConnection);
        }
        // Also a record released outside this walk (an accepted socket without a request record).
        if (pConnection->ulState == WEBSERVER_STATE_RELEASED) FreeSocketRecord(pConnection);
        pConnection = pNext;
    }
    MemPoolUnlock(g.hSocketPool);
    if (count > 0) Trace(kTrace, "HandleActiveRequests: Requests %d.", static_cast<int>(count));
}

void CloseRecordsAtStop() {
    for (auto* pConnection = static_cast<WebServerConnection*>(MemPoolGetFirstBlock(g.hSocketPool, nullptr));
         pConnection != nullptr;
         pConnection = static_cast<WebServerConnection*>(MemPoolGetFirstBlock(g.hSocketPool, nullptr))) {
        DropConnection(pConnection);
        FreeSocketRecord(pConnection);
    }
}

}  // namespace

RTS_RESULT CreatePools() {
    s_stuck[0] = s_stuck[1] = false;
    RTS_RESULT result = ERR_FAILED;
    g.hSocketPool = MemPoolCreateStatic(sizeof(WebServerConnection), sizeof(s_socketMemory), s_socketMemory, &result);
    if (g.hSocketPool == nullptr || g.hSocketPool == RTS_INVALID_HANDLE) {
        g.hSocketPool = RTS_INVALID_HANDLE;
        Log(LOG_ERROR, result, kInfoPoolFailed, "Could not create SocketPool");
    }
    g.hRequestPool = MemPoolCreateStatic(sizeof(WebServerRequest), sizeof(s_requestMemory), s_requestMemory, &result);
    if (g.hRequestPool == nullptr || g.hRequestPool == RTS_INVALID_HANDLE) {
        g.hRequestPool = RTS_INVALID_HANDLE;
        Log(LOG_ERROR, result, kInfoPoolFailed, "Could not create RequestPool");
    }
    if (g.memoryType.load() == WEBSERVER_MEMORY_REUSABLE) {
        result = CreateReusablePool();
        if (result != ERR_OK) Log(LOG_ERROR, result, kInfoPoolFailed, "Could not create ReusableMemPool");
    }
    return ERR_OK;
}

void DeletePools() {
    if (g.hSocketPool != RTS_INVALID_HANDLE) {
        MemPoolLock(g.hSocketPool);
        CloseRecordsAtStop();
        MemPoolUnlock(g.hSocketPool);
        MemPoolDelete(g.hSocketPool, kOwner);
        g.hSocketPool = RTS_INVALID_HANDLE;
    }
    if (g.hRequestPool != RTS_INVALID_HANDLE) {
        // Requests of connections were given back above; what is left belongs to no one.
        for (void* pRequest = MemPoolGetFirstBlock(g.hRequestPool, nullptr); pRequest != nullptr;
             pRequest = MemPoolGetFirstBlock(g.hRequestPool, nullptr)) {
            MemFreeRequest(static_cast<WebServerRequest*>(pRequest));
        }
        MemPoolDelete(g.hRequestPool, kOwner);
        g.hRequestPool = RTS_INVALID_HANDLE;
    }
    DeleteReusablePool();
}

WebServerRequest* MemAllocateRequest() {
    if (g.hRequestPool == RTS_INVALID_HANDLE) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    auto* pRequest = static_cast<WebServerRequest*>(MemPoolGetBlock(g.hRequestPool, &result));
    if (pRequest == nullptr) return nullptr;
    memset(pRequest, 0, sizeof(*pRequest));
    pRequest->hFile = RTS_INVALID_HANDLE;
    MemPoolAddUsedBlock(pRequest);
    Trace(kTraceRecords, "MemAllocateRequest: Memory allocated Request Pointer %p.", static_cast<void*>(pRequest));
    return pRequest;
}

void ReleaseRequest(WebServerConnection* pConnection) {
    WebServerRequest* pRequest = pConnection->pRequest;
    if (pRequest == nullptr) return;
    FreeDynamic(pRequest->pContent);
    pRequest->iContentCapacity = 0;
    pRequest->iHeld = 0;
    FreeDynamic(pRequest->pResponse);
    FreeDynamic(pRequest->pPendingTail);
    pRequest->iPendingTailLength = 0;
    if ((pRequest->ulFlags & WEBSERVER_REQ_KEEP_ALIVE) != 0) return;
    DropLeftover(pRequest);
    CloseFile(pRequest);
    MemFreeRequest(pRequest);
    pConnection->pRequest = nullptr;
}

WebServerConnection* OpenSocketConnection(RTS_I32 iPort, RTS_UI32 ulAddress, bool bSecure, RTS_HANDLE hContext,
                                          RTS_RESULT* pResult) {
    if (iPort < 0 || iPort >= 65536) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    WebServerConnection* pConnection = AllocateSocket();
    if (pConnection == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    const RTS_UI32 ulClassId = bSecure ? CLASSID_TlsSocket : CLASSID_SysSocket;
    SysSocketInterface* pItf = NewSocketObject(ulClassId);
    SysSockHandle hSocket = RTS_INVALID_HANDLE;
    if (pItf != nullptr) {
        SysSockCreateParameter parameter{};
        if (bSecure) {
            parameter.Kind = SOCKET_CREATE_TLS;
            parameter.u.hTlsContext = hContext;
        } else {
            parameter.Kind = SOCKET_CREATE_PLAIN;
            parameter.u.Socket.iFamily = SOCKET_AF_INET;
            parameter.u.Socket.iType = SOCKET_STREAM;
            parameter.u.Socket.iProtocol = 0;
        }
        RTS_RESULT result = ERR_FAILED;
        hSocket = pItf->Create(pItf, ulClassId, &parameter, &result);
        if (hSocket == nullptr) hSocket = RTS_INVALID_HANDLE;
        pItf->pBase->hInstance = hSocket;
        if (hSocket == RTS_INVALID_HANDLE) DeleteSocketObject(pItf, ulClassId);
    }
    if (pItf == nullptr || hSocket == RTS_INVALID_HANDLE) {
        FreeSocketRecord(pConnection);
        if (bSecure) Log(LOG_ERROR, ERR_NOT_SUPPORTED, 0, "OpenSocketConnection: https is not supported, because CmpOpenSSL is not available!");
        RtsSetResult(pResult, ERR_NOT_SUPPORTED);
        return nullptr;
    }
    Trace(kTrace, "OpenSocketConnection: SockCreate hSocket %p", static_cast<void*>(hSocket));
    RTS_I32 on = 1;
    pItf->SetOption(hSocket, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
    SysSockAddr address{};
    address.sin_family = SOCKET_AF_INET;
    address.sin_port = SysSockHtons(static_cast<RTS_UI16>(iPort));
    address.sin_addr = ulAddress;
    if (pItf->Bind(hSocket, &address, static_cast<RTS_I32>(sizeof(address))) != ERR_OK ||
        pItf->Listen(hSocket, WEBSERVER_LISTEN_BACKLOG) != ERR_OK) {
        DiscardSocket(pItf, ulClassId);
        FreeSocketRecord(pConnection);
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    pConnection->pItf = pItf;
    pConnection->ulClassId = ulClassId;
    pConnection->ulState |= WEBSERVER_STATE_LISTENING;
    pConnection->ulInterest = WEBSERVER_INTEREST_READ;
    RTS_I32 nonBlocking = 1;
    pItf->Ioctl(hSocket, SOCKET_FIONBIO, &nonBlocking);
    Trace(kTraceDetail, "OpenSocketConnection : succeeded Socket %p", static_cast<void*>(hSocket));
    RtsSetResult(pResult, ERR_OK);
    return pConnection;
}

void CloseListener(WebServerConnection*& pListener) {
    if (pListener == nullptr) return;
    CloseSocketConnection(pListener);
    FreeSocketRecord(pListener);
    pListener = nullptr;
}

void CloseSocketConnection(WebServerConnection* pConnection) {
    SysSocketInterface* pItf = pConnection->pItf;
    if (pItf != nullptr) {
        RTS_I32 nonBlocking = 1;
        pItf->Ioctl(HandleOf(pItf), SOCKET_FIONBIO, &nonBlocking);
    }
    Trace(kTraceSocket, "Free socket : Socket %p", static_cast<void*>(pConnection));
    pConnection->ulInterest = 0;
    if (pItf != nullptr) {
        const SysSockHandle hSocket = HandleOf(pItf);
        if (pItf->Shutdown(hSocket, SOCKET_SD_BOTH) == ERR_OK) {
            char drain[kDrainSize];
            RTS_RESULT result = ERR_OK;
            pItf->Recv(hSocket, drain, kDrainSize, 0, &result);
        }
        if (pItf->Close(hSocket) == ERR_OK) DeleteSocketObject(pItf, pConnection->ulClassId);
        pConnection->pItf = nullptr;
        Trace(kTraceSocket, "Free socket : Socket closed %p", static_cast<void*>(pConnection));
    }
    pConnection->ulState = WEBSERVER_STATE_RELEASED;
    Trace(kTraceRecords, "MemFreeSocket : Socket free %p", static_cast<void*>(pConnection));
}

RTS_I32 WebTcpReceiveIncomingData(WebServerConnection* pConnection, char* pBuffer, RTS_I32 iSize) {
    pConnection->lastResult = ERR_OK;
    SysSocketInterface* pItf = pConnection->pItf;
    RTS_RESULT result = ERR_OK;
    const RTS_I32 received = pItf->Recv(HandleOf(pItf), pBuffer, iSize, 0, &result);
    if (result != ERR_OK || received < 1) {
        pConnection->lastResult = result != ERR_OK ? result : ERR_SOCK_WOULDBLOCK;
    }
    if (result != ERR_OK && result != ERR_SOCK_WOULDBLOCK) {
        Trace(kTraceSocketError, "Read: Socket error on socket : %p error code: %d", static_cast<void*>(pConnection),
              static_cast<int>(result));
    }
    Trace(kTraceSelect, "WebTcpReceiveIncomingData: SockRecv Socket %p BytesRecv %u", static_cast<void*>(pConnection),
          static_cast<unsigned>(received > 0 ? received : 0));
    return received > 0 ? received : 0;
}

RTS_I32 WebServerWriteDataNonBlock(WebServerConnection* pConnection, const char* pData, RTS_I32 iSize) {
    pConnection->lastResult = ERR_OK;
    if (iSize <= 0) {
        pConnection->ulLastActivity = SysTimeGetMs();
        pConnection->ulState &= ~WEBSERVER_STATE_WRITABLE;
        return 0;
    }
    SysSocketInterface* pItf = pConnection->pItf;
    RTS_RESULT result = ERR_OK;
    const RTS_I32 sent = pItf->Send(HandleOf(pItf), pData, iSize, 0, &result);
    Trace(kTraceSelect, "WebServerWriteDataNonBlock: SockSend bytes %u, toWrite %u, result %d",
          static_cast<unsigned>(sent > 0 ? sent : 0), static_cast<unsigned>(iSize), static_cast<int>(result));
    pConnection->ulState &= ~WEBSERVER_STATE_WRITABLE;
    if (result != ERR_OK) {
        pConnection->lastResult = result;
        if (result == ERR_SOCK_WOULDBLOCK) return 0;
        // A failing peer costs the task a short pause, as on the device.
        SysTaskWaitSleep(g.hTask.load(), kSendErrorPauseMs);
        Trace(kTraceSocketError, "Write: Socket error on socket : %p error code: %d", static_cast<void*>(pConnection),
              static_cast<int>(result));
        return -1;
    }
    if (sent > 0) {
        pConnection->ulLastActivity = SysTimeGetMs();
        return sent;
    }
    pConnection->lastResult = ERR_SOCK_WOULDBLOCK;
    return 0;
}

RTS_UI32 WebServerTaskBody(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    while (g.hTask.load() != RTS_INVALID_HANDLE && pParam->exitRequest == 0) {
        WaitForSockets(pParam->hTask, g.ulTaskIntervalMs < kLongestWaitMs ? g.ulTaskIntervalMs : kLongestWaitMs);
        for (WebServerConnection* pListener : {g.pPlainListener, g.pTlsListener}) {
            if (pListener == nullptr) continue;
            pListener->ulLastActivity = SysTimeGetMs();
            if (SocketHasInterest(pListener) > 0) ProcessReady(pListener);
        }
        HandleActiveRequests();
    }
    Trace(kTrace, "WebServerTask: finished.");
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

RTS_RESULT WebServerTaskException(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                  RTS_UINTPTR ulSP) {
    RTS_RESULT result = ERR_FAILED;
    const char* pszName = SysTaskGetName(hTask, &result);
    Log(LOG_EXCEPTION, static_cast<RTS_RESULT>(ulCode), 0,
        "*EXCEPTION* <task>%s</task> <IP>0x%lx</IP> <BP>0x%lx</BP> <SP>0x%lx</SP>", pszName != nullptr ? pszName : "",
        static_cast<unsigned long>(ulIP), static_cast<unsigned long>(ulBP), static_cast<unsigned long>(ulSP));
    return ERR_OK;
}

}  // namespace websrv
