// The TLS socket class (class 103): objects that offer SysSocket's socket interface (304), so
// that a component uses TLS exactly like a plain socket. Every socket handle of the class is a
// connection handle of kind 1 over a non-blocking socket; handshakes go on step by step in
// accept, connect, receive and send, which answer 518 (would block) meanwhile, so the caller's
// ordinary select/accept/receive loop drives them.
#include "CmpOpenSSLInternal.h"

#include "CmpOpenSSLTestHooks.h"
#include "SysMemItf.h"
#include "SysSocketItf.h"

#include <openssl/err.h>

#include <atomic>
#include <cstring>
#include <optional>

using namespace cmpopenssl;

namespace {

// One block of the pool is one such object. base comes first, so a pointer to it is also a pointer
// to the whole object: QueryInterface casts back on that ground, and TlsSocketDeleteInstance hands
// the same pointer to the pool as the block. Keep base as the first member.
struct TlsSocketObject {
    ObjectBase base;
    SysSocketInterface itf;
};

// Created at CH_INIT2 and deleted at CH_EXIT2, by the hooks.
MemPoolHandle s_pool = RTS_INVALID_HANDLE;
// Static storage with room for TLS_MAX_SOCKET_OBJECTS objects. These are the interface objects
// handed out by TlsSocketCreateInstance; the connections themselves are records behind their own
// handles and take no space here.
alignas(8) unsigned char s_poolMemory[MEMPOOL_STATIC_SIZE(TLS_MAX_SOCKET_OBJECTS, sizeof(TlsSocketObject))];

// A plain cast with no check: the handle is the record's address. Dereference the result only
// while a valid ConnectionLock or ConnectionUse on the same handle is in scope, since another task
// may close the connection otherwise.
TlsConnectionRecord* Connection(RTS_HANDLE h) { return static_cast<TlsConnectionRecord*>(h); }

// Called by TlsSockAccept between the end of its use of the listener and the making of the new
// connection. Atomic, so a test can set or clear it while another task is accepting.
std::atomic<void (*)(RTS_HANDLE)> s_acceptedSeam{nullptr};  // tests

// A TLS step's result as a socket slot gives it.
RTS_RESULT SocketResult(RTS_RESULT tlsResult) {
    // The three WANT codes all mean "call again", so they become one code. Everything else that
    // isn't ERR_OK collapses to ERR_FAILED, which lets TlsSockAccept recognise a dead handshake by
    // that single value.
    switch (tlsResult) {
        case ERR_OK: return ERR_OK;
        case ERR_TLS_WANT_CONNECT:
        case ERR_TLS_WANT_READ:
        case ERR_TLS_WANT_WRITE: return ERR_SOCK_WOULDBLOCK;
        default: return ERR_FAILED;
    }
}

// The check of a slot for a socket connection; on success the lock is held by the caller's
// ConnectionLock.
RTS_RESULT Check(const char* pszCaller, SysSockHandle hSocket, RTS_UI32 ulAllowedStates) {
    // Bind, listen, accept and connect pass CMPOPENSSL_ALLOW_CREATE, the other slots
    // CMPOPENSSL_ALLOW_USE, so existing connections can still be read, written and closed in
    // states where nothing new may be started.
    return CmpOpenSSLCheckConnection(pszCaller, hSocket, TLS_CONNECTION_SOCKET, ulAllowedStates);
}

// The connection takes the socket over: whatever fails, the socket is closed here (a stop that
// began since the caller's own check, an accept's peer would otherwise wait on it for ever).
RTS_HANDLE NewConnFromSocket(SysSockHandle hSocket, RTS_HANDLE hContext, RTS_RESULT* pResult) {
    if (hSocket == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    const RTS_RESULT result = CmpOpenSSLCheckState("CmpOpenSSLNewConnFromSocket", CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) {
        SysSockClose(hSocket);
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    BIO* bio = BIO_new_syssocket(hSocket);
    // Until a BIO exists nothing else owns the socket, so it has to be closed by hand up to this
    // point and no longer after it.
    if (bio == nullptr) {
        SysSockClose(hSocket);
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // Any failure frees the BIO, which closes the socket.
    return TlsNewConnection(hContext, bio, TLS_CONNECTION_SOCKET, hSocket, pResult);
}

// --- the slots -----------------------------------------------------------------------------------

SysSockHandle TlsSockCreate(SysSocketInterface* /*pItf*/, RTS_UI32 classId, SysSockCreateParameter* pParameter,
                            RTS_RESULT* pResult) {
    if (classId != CLASSID_CTlsSocket || pParameter == nullptr || pParameter->Kind != SOCKET_CREATE_TLS) {
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT result = CmpOpenSSLCheckState("TlsSockCreate", CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    // The new socket is IPv4 and TCP. No address is involved yet: the same handle can go on to
    // bind and listen, or to connect.
    SysSockHandle hSocket = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
    if (hSocket == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // Set before the TLS layer sees the socket, so that a handshake step returns when the peer's
    // bytes are missing instead of holding up the calling task.
    RTS_I32 nonBlocking = 1;
    if ((result = SysSockIoctl(hSocket, SOCKET_FIONBIO, &nonBlocking)) != ERR_OK) {
        SysSockClose(hSocket);
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    // No cleanup follows a failure here, because NewConnFromSocket has then closed the socket
    // already; a second close could hit a handle that has been given out again.
    return NewConnFromSocket(hSocket, pParameter->u.hTlsContext, pResult);
}

RTS_RESULT TlsSockClose(SysSockHandle hSocket) {
    const RTS_RESULT result = Check("TlsSockClose", hSocket, CMPOPENSSL_ALLOW_USE);
    // The connection's BIO closes the socket with it.
    return result != ERR_OK ? result : TlsClose(hSocket);
}

RTS_RESULT TlsSockSetOption(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, char* pOptionValue,
                            RTS_I32 iOptionLength) {
    RTS_RESULT result = Check("TlsSockSetOption", hSocket, CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    // Check and this lock are two separate steps, and the connection can be closed between them.
    // Hence the second test of validity, here and in the other slots, before the record is
    // touched.
    ConnectionLock lock(hSocket);
    if (!lock.valid()) return ERR_PARAMETER;
    TlsConnectionRecord* connection = Connection(hSocket);
    // Options of any other level belong to the plain socket underneath and go to it unchanged.
    if (iLevel != TLS_OPTION_LEVEL) {
        return SysSockSetOption(connection->transport, iLevel, iOption, pOptionValue, iOptionLength);
    }
    if (iOption != TLS_OPTION_SERVER_NAME) return ERR_FAILED;
    if (pOptionValue == nullptr || iOptionLength <= 0) return ERR_PARAMETER;
    // The name goes to OpenSSL before the handshake, never while another task is in a step.
    if (connection->uses != 0) return ERR_FAILED;
    // The value need not end in a zero byte: the length stops at the first zero or at
    // iOptionLength. A 20-byte buffer holding "plc.local" gives 9, so 10 bytes are allocated; the
    // 3 bytes "plc" without a terminator give 3, and 4 are allocated.
    const size_t length = strnlen(pOptionValue, static_cast<size_t>(iOptionLength));
    auto* copy = static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(length + 1), &result));
    if (copy == nullptr) return result != ERR_OK ? result : ERR_NO_MEMORY;
    memcpy(copy, pOptionValue, length);
    copy[length] = '\0';
    // The old name is freed only now that the new copy exists, so running out of memory leaves the
    // earlier name in place.
    Free(connection->serverName);
    connection->serverName = copy;
    // Puts the name into the client's hello (SNI). OpenSSL makes its own copy; the one in
    // serverName is what TlsSockGetOption reads back.
    if (SSL_set_tlsext_host_name(connection->ssl, copy) != 1) {
        // OpenSSL's error queue belongs to the thread and SSL_get_error looks at it, so an entry
        // left here could make a later step on another connection look failed.
        ERR_clear_error();
        return ERR_FAILED;
    }
    // A peer that is verified must also be the host the caller means.
    if ((SSL_get_verify_mode(connection->ssl) & SSL_VERIFY_PEER) != 0 && SSL_set1_host(connection->ssl, copy) != 1) {
        ERR_clear_error();
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT TlsSockGetOption(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, char* pOptionValue,
                            RTS_I32* piOptionLength) {
    const RTS_RESULT result = Check("TlsSockGetOption", hSocket, CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    ConnectionLock lock(hSocket);
    if (!lock.valid()) return ERR_PARAMETER;
    const TlsConnectionRecord* connection = Connection(hSocket);
    if (iLevel != TLS_OPTION_LEVEL) {
        return SysSockGetOption(connection->transport, iLevel, iOption, pOptionValue, piOptionLength);
    }
    if (iOption != TLS_OPTION_SERVER_NAME) return ERR_FAILED;
    if (pOptionValue == nullptr || piOptionLength == nullptr || *piOptionLength < 1) return ERR_PARAMETER;
    // Having no name set is reported as a failure, not as an empty string.
    if (connection->serverName == nullptr) return ERR_FAILED;
    const size_t length = strlen(connection->serverName);
    // A short buffer gets a cut but terminated name, while the length reported is the full one
    // with its zero. With "plc.local" and a buffer of 5, "plc." and a zero are written and 10 is
    // returned, so the caller can see the cut and ask again with enough room.
    const size_t copied = length < static_cast<size_t>(*piOptionLength) ? length : static_cast<size_t>(*piOptionLength) - 1;
    memcpy(pOptionValue, connection->serverName, copied);
    pOptionValue[copied] = '\0';
    *piOptionLength = static_cast<RTS_I32>(length + 1);
    return ERR_OK;
}

RTS_RESULT TlsSockBind(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32 iSockAddrSize) {
    const RTS_RESULT result = Check("TlsSockBind", hSocket, CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) return result;
    ConnectionLock lock(hSocket);
    return lock.valid() ? SysSockBind(Connection(hSocket)->transport, pSockAddr, iSockAddrSize) : ERR_PARAMETER;
}

RTS_RESULT TlsSockListen(SysSockHandle hSocket, RTS_I32 iMaxConnections) {
    const RTS_RESULT result = Check("TlsSockListen", hSocket, CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) return result;
    ConnectionLock lock(hSocket);
    return lock.valid() ? SysSockListen(Connection(hSocket)->transport, iMaxConnections) : ERR_PARAMETER;
}

SysSockHandle TlsSockAccept(SysSocketInterface* /*pItf*/, RTS_UI32 /*classId*/, SysSockHandle hSocket,
                            SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize, RTS_RESULT* pResult) {
    RTS_RESULT result = Check("TlsSockAccept", hSocket, CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    // Declared outside the block because the reference has to outlive the use of the listener: it
    // is taken inside, while the listener is known to be valid, and needed after the block for the
    // new connection.
    std::optional<ContextRef> context;
    SysSockHandle hNewSocket = RTS_INVALID_HANDLE;
    {
        // A listening socket made blocking waits here: outside the pool's lock.
        ConnectionUse use(hSocket);
        if (!use.valid()) {
            // Busy means that another task is using this listener. That is answered as "would
            // block", so the caller's loop simply tries again.
            RtsSetResult(pResult, use.busy() ? ERR_SOCK_WOULDBLOCK : ERR_PARAMETER);
            return RTS_INVALID_HANDLE;
        }
        // The listener may be closed, and its context freed, once the use ends: the connection
        // is made from a context this accept holds, never from a handle another may have taken.
        context.emplace(use);
        hNewSocket = SysSockAccept(use.get()->transport, pSockAddr, piSockAddrSize, &result);
    }
    // Runs outside any lock or use, and also when no peer was accepted, so a test can close the
    // listener in just this gap.
    if (void (*seam)(RTS_HANDLE) = s_acceptedSeam.load()) seam(hSocket);
    if (hNewSocket == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    RTS_I32 nonBlocking = 1;
    // The accepted socket is set to non-blocking explicitly; it isn't taken for granted that it
    // inherits the listener's mode.
    if ((result = SysSockIoctl(hNewSocket, SOCKET_FIONBIO, &nonBlocking)) != ERR_OK) {
        SysSockClose(hNewSocket);
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE hConnection = NewConnFromSocket(hNewSocket, context->handle(), &result);
    if (hConnection == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    // The first handshake step is done at once. Usually the peer's bytes are still missing, and
    // the caller then gets a valid handle together with ERR_SOCK_WOULDBLOCK: it must keep that
    // handle and go on with receive or send, and not take the code to mean that nobody connected.
    result = SocketResult(TlsAccept(hConnection));
    if (result == ERR_FAILED) {
        // The caller never sees this handle, so it has to be closed here; the peer's socket goes
        // with it.
        TlsClose(hConnection);
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, result);
    return hConnection;
}

RTS_RESULT TlsSockConnect(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32 iSockAddrSize) {
    RTS_RESULT result = Check("TlsSockConnect", hSocket, CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) return result;
    {
        // A socket made blocking waits here for its peer: outside the pool's lock.
        ConnectionUse use(hSocket);
        if (!use.valid()) return use.busy() ? ERR_SOCK_WOULDBLOCK : ERR_PARAMETER;
        // The TCP connect belongs to the new state. Repeated calls come through here until the
        // socket reports success or that it is already connected; once the handshake has begun
        // they skip this and go straight to TlsConnect.
        if (use.get()->state == TLS_STATE_NEW) {
            result = SysSockConnect(use.get()->transport, pSockAddr, iSockAddrSize);
            // While the connect runs the caller calls again; a socket connected meanwhile goes on.
            if (result != ERR_OK && result != ERR_SOCK_ISCONNECTED) return result;
        }
    }
    return SocketResult(TlsConnect(hSocket));
}

// Translates a set of TLS socket handles into the set of their sockets; false when an entry is
// not a socket connection.
bool ToSocketSet(const SysSockFdSet* pTls, SysSockFdSet* pSockets) {
    SysSockFdZero(pSockets);
    // fd_count comes from the caller, so the array's size limits the loop as well. Empty entries
    // are skipped, but a single handle that is no socket connection rejects the whole set.
    for (RTS_UI32 i = 0; i < pTls->fd_count && i < SOCKET_FD_SETSIZE; ++i) {
        RTS_HANDLE h = pTls->fd_array[i];
        if (h == RTS_INVALID_HANDLE) continue;
        // Locked entry by entry and released again, so no lock is held while the select waits. A
        // connection may therefore close during the wait; KeepReady drops such entries.
        ConnectionLock lock(h);
        if (!lock.valid() || Connection(h)->kind != TLS_CONNECTION_SOCKET) return false;
        SysSockFdInit(Connection(h)->transport, pSockets);
    }
    return true;
}

// Keeps the connections whose sockets are ready (or, for reading, whose decrypted bytes wait
// inside OpenSSL); the number kept.
RTS_I32 KeepReady(SysSockFdSet* pTls, SysSockFdSet* pReady, bool bReading) {
    SysSockFdSet kept{};
    // Builds a new set and replaces the caller's at the end. From {A, B, C}, with B's socket ready
    // and C holding decrypted bytes, a read set becomes {B, C} and 2 is returned; as a write set
    // it becomes {B} and gives 1.
    for (RTS_UI32 i = 0; i < pTls->fd_count && i < SOCKET_FD_SETSIZE; ++i) {
        RTS_HANDLE h = pTls->fd_array[i];
        if (h == RTS_INVALID_HANDLE) continue;
        ConnectionLock lock(h);
        if (!lock.valid()) continue;
        const bool ready = (pReady != nullptr && SysSockFdIsset(Connection(h)->transport, pReady) != 0) ||
                           (bReading && Connection(h)->uses == 0 && SSL_pending(Connection(h)->ssl) > 0);
        if (ready) kept.fd_array[kept.fd_count++] = h;
    }
    *pTls = kept;
    return static_cast<RTS_I32>(kept.fd_count);
}

bool AnyPending(const SysSockFdSet* pTls) {
    for (RTS_UI32 i = 0; pTls != nullptr && i < pTls->fd_count && i < SOCKET_FD_SETSIZE; ++i) {
        ConnectionLock lock(pTls->fd_array[i]);
        // The SSL object is looked at only while no task is in a step on it, since OpenSSL doesn't
        // allow one SSL to be used by two threads at once. A connection in use counts as having
        // nothing pending.
        if (lock.valid() && Connection(pTls->fd_array[i])->uses == 0 &&
            SSL_pending(Connection(pTls->fd_array[i])->ssl) > 0) {
            return true;
        }
    }
    return false;
}

RTS_RESULT TlsSockSelect(SysSockHandle /*hSocket*/, RTS_I32 iWidth, SysSockFdSet* pRead, SysSockFdSet* pWrite,
                         SysSockFdSet* pExcept, SysSockTimeout* pTimeout, RTS_I32* pnReady) {
    RTS_RESULT result = CmpOpenSSLCheckState("TlsSockSelect", CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    if (pRead == nullptr && pWrite == nullptr && pExcept == nullptr) return ERR_PARAMETER;
    SysSockFdSet* tls[3] = {pRead, pWrite, pExcept};
    SysSockFdSet sockets[3] = {};
    // All three sets are translated before any is changed, so a bad handle in the last one leaves
    // the caller's sets as they were.
    for (int i = 0; i < 3; ++i) {
        if (tls[i] != nullptr && !ToSocketSet(tls[i], &sockets[i])) return ERR_PARAMETER;
    }
    // Bytes OpenSSL already decrypted are ready to read: the sockets are only polled then.
    SysSockTimeout poll{0, 0};
    // Without this a select could sleep although data is there: OpenSSL may have taken a whole
    // record off the socket while the caller read only part of it, and the socket itself then
    // shows nothing to read.
    const bool pending = AnyPending(pRead);
    RTS_I32 ready = 0;
    result = SysSockSelect(iWidth, pRead != nullptr ? &sockets[0] : nullptr, pWrite != nullptr ? &sockets[1] : nullptr,
                           pExcept != nullptr ? &sockets[2] : nullptr, pending ? &poll : pTimeout, &ready);
    const bool socketsReady = result == ERR_OK;
    // A timeout of the zero-time poll is no failure when bytes are pending. If A holds 20
    // decrypted bytes and its socket is quiet, the poll times out, yet A stays in the read set and
    // the total is 1. Any other result empties the sets and is returned as it is.
    if (!socketsReady && !(pending && result == ERR_SOCK_TIMEDOUT)) {
        for (SysSockFdSet* set : tls) {
            if (set != nullptr) SysSockFdZero(set);
        }
        if (pnReady != nullptr) *pnReady = 0;
        return result;
    }
    RTS_I32 total = 0;
    for (int i = 0; i < 3; ++i) {
        // After a timeout the translated sets say nothing about readiness, so null is passed and
        // pending bytes alone decide. The total is counted afresh because the system's count
        // doesn't include those; a connection ready for both reading and writing counts twice.
        if (tls[i] != nullptr) total += KeepReady(tls[i], socketsReady ? &sockets[i] : nullptr, i == 0);
    }
    if (pnReady != nullptr) *pnReady = total;
    return ERR_OK;
}

RTS_RESULT TlsSockShutdown(SysSockHandle hSocket, RTS_I32 /*iHow*/) {
    RTS_RESULT result = Check("TlsSockShutdown", hSocket, CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    {
        ConnectionLock lock(hSocket);
        if (!lock.valid()) return ERR_PARAMETER;
        // The first shutdown is TLS's own, through TlsShutdown below. Once the connection is in
        // the shut-down state, a further call shuts the TCP socket in both directions, whatever
        // direction the caller named.
        if (Connection(hSocket)->state == TLS_STATE_SHUT_DOWN) {
            return SysSockShutdown(Connection(hSocket)->transport, SOCKET_SD_BOTH);
        }
    }
    result = TlsShutdown(hSocket);
    return result == ERR_OK || result == ERR_TLS_WANT_CONNECT ? result : ERR_FAILED;
}

RTS_RESULT TlsSockIoctl(SysSockHandle hSocket, RTS_I32 iCommand, RTS_I32* piParameter) {
    const RTS_RESULT result = Check("TlsSockIoctl", hSocket, CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    ConnectionLock lock(hSocket);
    // SOCKET_FIONBIO goes through here too, so a caller can make the socket blocking. That is why
    // accept and connect hold a ConnectionUse and not the lock while they call the system.
    return lock.valid() ? SysSockIoctl(Connection(hSocket)->transport, iCommand, piParameter) : ERR_PARAMETER;
}

RTS_I32 TlsSockFdIsset(SysSockHandle hSocket, SysSockFdSet* pSet) {
    if (Check("TlsSockFdIsset", hSocket, CMPOPENSSL_ALLOW_USE) != ERR_OK) return 0;
    // The caller's sets hold TLS handles, so the handle itself is looked up, not its transport.
    // TlsSockSelect alone translates, on its own copies.
    return SysSockFdIsset(hSocket, pSet);
}

RTS_RESULT TlsSockFdInit(SysSockHandle hSocket, SysSockFdSet* pSet) {
    const RTS_RESULT result = Check("TlsSockFdInit", hSocket, CMPOPENSSL_ALLOW_USE);
    return result != ERR_OK ? result : SysSockFdInit(hSocket, pSet);
}

// A receive or send: the handshake's next step while it runs, the data once it is done.
template <typename Transfer>
RTS_I32 Transfer_(const char* pszCaller, SysSockHandle hSocket, bool bHasData, RTS_RESULT* pResult, Transfer transfer) {
    RTS_RESULT result = Check(pszCaller, hSocket, CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return 0;
    }
    // The state is copied under the lock and acted on after its release, because the TLS steps
    // below take the handle and may run for longer than the lock should be held.
    RTS_UI8 state = TLS_STATE_NEW;
    {
        ConnectionLock lock(hSocket);
        if (!lock.valid()) {
            RtsSetResult(pResult, ERR_PARAMETER);
            return 0;
        }
        state = Connection(hSocket)->state;
    }
    RTS_I32 moved = 0;
    // While the handshake runs the caller's buffer isn't touched and may even be empty. The call
    // that completes the handshake returns 0 bytes with ERR_OK: here that means "call again for
    // the data", not that the peer has closed.
    if (state == TLS_STATE_ACCEPT_PENDING) {
        result = SocketResult(TlsAccept(hSocket));
    } else if (state == TLS_STATE_CONNECT_PENDING) {
        result = SocketResult(TlsConnect(hSocket));
    } else if (state == TLS_STATE_ESTABLISHED && bHasData) {
        moved = transfer(&result);
        result = SocketResult(result);
    } else {
        // Reached in the new and the shut-down state, and also for an established connection when
        // the buffer is null or its size isn't positive.
        result = ERR_FAILED;
    }
    RtsSetResult(pResult, result);
    return moved;
}

RTS_I32 TlsSockRecv(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags, RTS_RESULT* pResult) {
    return Transfer_("TlsSockRecv", hSocket, pBuffer != nullptr && iBufferSize > 0, pResult, [&](RTS_RESULT* pTls) {
        // Peek is the one flag that is honoured: the bytes are delivered and stay there for the
        // next receive. Other flags are ignored.
        return CmpOpenSSLRead(hSocket, pBuffer, iBufferSize, pTls, (iFlags & SOCKET_MSG_PEEK) != 0);
    });
}

RTS_I32 TlsSockSend(SysSockHandle hSocket, const char* pBuffer, RTS_I32 iBufferSize, RTS_I32 /*iFlags*/,
                    RTS_RESULT* pResult) {
    return Transfer_("TlsSockSend", hSocket, pBuffer != nullptr && iBufferSize > 0, pResult,
                     [&](RTS_RESULT* pTls) { return TlsWrite(hSocket, pBuffer, iBufferSize, pTls); });
}

RTS_UI32 TlsSockClassId(SysSockHandle hSocket, RTS_RESULT* pResult) {
    // Tests the value only and doesn't look the connection up, so a positive answer is no proof
    // that the handle is still open.
    if (hSocket == nullptr || hSocket == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return CLASSID_CTlsSocket;
}

}  // namespace

// For callers that wait on the real socket themselves. They need pbPending as well, because
// decrypted bytes inside OpenSSL don't make that socket readable. The socket still belongs to the
// connection and is closed with it, so the caller must not close it or keep it longer.
RTS_HANDLE TlsSockGetSystemSocket(RTS_HANDLE hSocket, RTS_BOOL* pbPending) {
    if (pbPending != nullptr) *pbPending = 0;
    if (Check("TlsSockGetSystemSocket", hSocket, CMPOPENSSL_ALLOW_USE) != ERR_OK) return RTS_INVALID_HANDLE;
    ConnectionLock lock(hSocket);
    if (!lock.valid()) return RTS_INVALID_HANDLE;
    if (pbPending != nullptr && Connection(hSocket)->ssl != nullptr && Connection(hSocket)->uses == 0) {
        *pbPending = SSL_pending(Connection(hSocket)->ssl) > 0 ? 1 : 0;
    }
    return Connection(hSocket)->transport;
}

namespace {

// --- the object ----------------------------------------------------------------------------------

RTS_I32 AddRef(ObjectBase* pBase) { return pBase != nullptr ? ++pBase->RefCount : 0; }
// The object goes back to its pool only through the component's delete-instance.
RTS_I32 Release(ObjectBase* pBase) { return pBase != nullptr ? --pBase->RefCount : 0; }

// Runs on each request for the interface and writes the same values again. The slots set to null
// are not offered by this class, so a caller has to test them before calling.
void FillInterface(TlsSocketObject* pObject) {
    SysSocketInterface& itf = pObject->itf;
    itf.pBase = &pObject->base;
    itf.Create = TlsSockCreate;
    itf.Close = TlsSockClose;
    itf.SetOption = TlsSockSetOption;
    itf.GetOption = TlsSockGetOption;
    itf.Bind = TlsSockBind;
    itf.Listen = TlsSockListen;
    itf.Accept = TlsSockAccept;
    itf.Connect = TlsSockConnect;
    itf.Select = TlsSockSelect;
    itf.Shutdown = TlsSockShutdown;
    itf.Ioctl = TlsSockIoctl;
    itf.FdIsset = TlsSockFdIsset;
    itf.FdInit = TlsSockFdInit;
    itf.Recv = TlsSockRecv;
    itf.Send = TlsSockSend;
    itf.RecvFrom = nullptr;
    itf.SendTo = nullptr;
    itf.GetPeerName = nullptr;
    itf.GetSockName = nullptr;
    itf.ClassId = TlsSockClassId;
}

void* QueryInterface(ObjectBase* pBase, RTS_UI32 itfId, RTS_RESULT* pResult) {
    if (pBase == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    auto* object = reinterpret_cast<TlsSocketObject*>(pBase);
    switch (itfId) {
        // Id 0 stands for the base itself. This branch also fills in the base's function pointers,
        // so it must run once on a zeroed object before anyone calls through them;
        // TlsSocketCreateInstance does that.
        case 0:
            pBase->AddRef = AddRef;
            pBase->Release = Release;
            pBase->QueryInterface = QueryInterface;
            ++pBase->RefCount;
            RtsSetResult(pResult, ERR_OK);
            return pBase;
        case ITFID_SysSocketInterface:
            FillInterface(object);
            // Each successful query counts as one reference: a new object stands at 1, and at 2
            // once its socket interface has been fetched.
            ++pBase->RefCount;
            RtsSetResult(pResult, ERR_OK);
            return &object->itf;
        default:
            RtsSetResult(pResult, ERR_NOT_SUPPORTED);
            return nullptr;
    }
}

}  // namespace

namespace cmpopenssl {

RTS_RESULT TlsSocketPoolCreate() {
    // A repeated call keeps the existing pool. Creating it again over the same static memory would
    // overwrite objects still in use.
    if (s_pool != RTS_INVALID_HANDLE) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateStatic(sizeof(TlsSocketObject), sizeof(s_poolMemory), s_poolMemory, &result);
    // Both null and the invalid handle count as failure, and ERR_OK is never returned without a
    // pool, even if the call left that in result.
    if (pool == nullptr || pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    s_pool = pool;
    return ERR_OK;
}

void TlsSocketPoolDelete() {
    if (s_pool == RTS_INVALID_HANDLE) return;
    MemPoolDelete(s_pool, kOwner);
    s_pool = RTS_INVALID_HANDLE;
}

ObjectBase* TlsSocketCreateInstance(RTS_RESULT* pResult) {
    if (s_pool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return nullptr;
    }
    RTS_RESULT result = ERR_FAILED;
    auto* object = static_cast<TlsSocketObject*>(MemPoolGetBlock2(s_pool, 0, kOwner, &result));
    if (object == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    // A block may have served an earlier object, so everything is cleared, the reference count
    // included. hInstance is then set by hand because zero isn't the invalid handle.
    memset(object, 0, sizeof(*object));
    object->base.hInstance = RTS_INVALID_HANDLE;
    MemPoolAddUsedBlock(object);
    QueryInterface(&object->base, 0, nullptr);
    RtsSetResult(pResult, ERR_OK);
    return &object->base;
}

RTS_RESULT TlsSocketDeleteInstance(ObjectBase* pObject) {
    if (pObject == nullptr || s_pool == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    // Refuses a pointer that isn't a block of this pool before anything is read or written through
    // it.
    if (MemPoolIsValidBlock(s_pool, pObject) != ERR_OK) return ERR_PARAMETER;
    // Gives back the reference taken at creation. The count that remains isn't looked at: the
    // block returns to the pool here in any case, so interface pointers fetched from the object
    // must no longer be used.
    --pObject->RefCount;
    MemPoolRemoveUsedBlock(pObject);
    MemPoolUnlock(s_pool);
    MemPoolPutBlock(pObject);
    return ERR_OK;
}

}  // namespace cmpopenssl

// Passing null removes the hook. An accept that has already loaded the old pointer still calls it
// once.
void cmpopenssl::testing::SetAcceptedSeam(void (*pfSeam)(RTS_HANDLE)) { s_acceptedSeam.store(pfSeam); }
