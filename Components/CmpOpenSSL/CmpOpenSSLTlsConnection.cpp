// TLS connections: the static pools of contexts and connections, the mapping of OpenSSL's
// results, the operations every connection has (handshake steps, read, write, shutdown, close)
// and the buffer connections, whose ciphertext the caller carries in two byte strings.
//
// A connection is used by one thread at a time. Its pool's lock is held while a function looks
// at it or changes it; work that may wait (OpenSSL's steps over a socket, an IEC verify
// callback, an accept or connect on a blocking socket) runs outside the lock under a
// ConnectionUse, so that it holds up no other connection. Lock order: connection pool, then
// context pool, then the certificate store's locks.
#include "CmpOpenSSLInternal.h"

#include "PalHandles.h"
#include "PalOwners.h"
#include "SysSocketItf.h"

#include <openssl/err.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace cmpopenssl;

namespace {

// The stop's wait for calls that still wait on a closed connection: 200 x 10 ms.
constexpr int kStopWaits = 200;
constexpr int kStopWaitMs = 10;

MemPoolHandle s_contextPool = RTS_INVALID_HANDLE;
MemPoolHandle s_connectionPool = RTS_INVALID_HANDLE;
alignas(8) unsigned char s_contextMemory[MEMPOOL_STATIC_SIZE(TLS_MAX_CONTEXTS, sizeof(TlsContextRecord))];
alignas(8) unsigned char s_connectionMemory[MEMPOOL_STATIC_SIZE(TLS_MAX_CONNECTIONS, sizeof(TlsConnectionRecord))];

TlsConnectionRecord* Connection(RTS_HANDLE h) { return static_cast<TlsConnectionRecord*>(h); }

bool IsHandle(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

// Frees a context; the caller holds the connection pool's lock and, where it has to, the
// context pool's.
void FreeContext(TlsContextRecord* pContext) {
    MemPoolRemoveUsedBlock(pContext);
    SSL_CTX_free(pContext->sslCtx);
    *pContext = TlsContextRecord{};
    MemPoolPutBlock(pContext);
}

// Ends one user of a context; the caller holds the connection pool's lock. A context whose
// application has gone goes with its last user.
void DropUser(TlsContextRecord* context) {
    if (context != nullptr && context->users > 0 && --context->users == 0 && context->ending != 0) {
        MemPoolLock(s_contextPool);
        FreeContext(context);
        MemPoolUnlock(s_contextPool);
    }
}

// Takes the record off the used list and frees what it owns; the caller holds the pool's lock.
void Release(TlsConnectionRecord* pConnection) {
    MemPoolRemoveUsedBlock(pConnection);
    DropUser(pConnection->context);
    Free(pConnection->serverName);
    // Frees the BIO with it; a socket BIO closes its socket.
    SSL_free(pConnection->ssl);
    *pConnection = TlsConnectionRecord{};
    pConnection->transport = RTS_INVALID_HANDLE;
    MemPoolPutBlock(pConnection);
}

// Closes a connection at once, or, while a call uses it, refuses it to every later call and
// leaves its release to the end of that use; a socket is shut down, so that a call waiting on
// it returns. The caller holds the pool's lock.
void CloseOrDefer(TlsConnectionRecord* pConnection) {
    if (pConnection->uses == 0) {
        Release(pConnection);
        return;
    }
    pConnection->closing = 1;
    if (pConnection->kind == TLS_CONNECTION_SOCKET && IsHandle(pConnection->transport)) {
        SysSockShutdown(pConnection->transport, SOCKET_SD_BOTH);
    }
}

// Sets the connection's state under the pool's lock (others read it there).
void SetState(TlsConnectionRecord* pConnection, RTS_UI8 state) {
    MemPoolLock(s_connectionPool);
    pConnection->state = state;
    MemPoolUnlock(s_connectionPool);
}

// The IPv4 address of a socket connection's peer, by which the lines it causes are counted; 0
// for a buffer connection or a socket that cannot tell.
RTS_UI32 PeerOf(RTS_UI8 kind, RTS_HANDLE transport) {
    if (kind != TLS_CONNECTION_SOCKET || !IsHandle(transport)) return 0;
    SysSockAddr address{};
    RTS_I32 size = static_cast<RTS_I32>(sizeof(address));
    return SysSockGetPeerName(transport, &address, &size) == ERR_OK ? address.sin_addr : 0;
}

// A handshake step that failed for good, with the peer's address where the connection tells it
// and OpenSSL's reason (a refused protocol version or cipher shows up there). Each direction and
// reason is a cause of its own (the reason's code is the line's info id), and each address has
// its first line written: a flood of one failure neither merges with nor hides another.
void LogHandshakeFailure(const TlsConnectionRecord& connection, bool bAccept) {
    const unsigned long error = ERR_peek_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    const RTS_UI32 peer = PeerOf(connection.kind, connection.transport);
    char address[32] = "a buffer connection";
    if (peer != 0) {
        const auto* bytes = reinterpret_cast<const RTS_UI8*>(&peer);  // network order
        snprintf(address, sizeof(address), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    const auto infoId = static_cast<RTS_I32>(ERR_GET_REASON(error));
    if (bAccept) {
        LogRepeating(&peer, sizeof(peer), LOG_WARNING, ERR_TLS_PROTOCOL, infoId,
                     "TLS handshake of <address>%s</address> failed, accepting: %s", address,
                     reason != nullptr ? reason : "no reason given");
    } else {
        LogRepeating(&peer, sizeof(peer), LOG_WARNING, ERR_TLS_PROTOCOL, infoId,
                     "TLS handshake with <address>%s</address> failed, connecting: %s", address,
                     reason != nullptr ? reason : "no reason given");
    }
}

// One handshake step (SSL_accept or SSL_connect) and the connection's state after it. A step
// that fails for good is logged (LogHandshakeFailure).
RTS_RESULT HandshakeStep(const char* pszCaller, RTS_HANDLE hConnection, bool bAccept) {
    RTS_RESULT result = CmpOpenSSLCheckConnection(pszCaller, hConnection, TLS_CONNECTION_ANY_KIND, CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) return result;
    ConnectionUse use(hConnection);
    // Another task is in a step of this connection: this one is to come again.
    if (!use.valid()) return use.busy() ? ERR_TLS_WANT_READ : ERR_PARAMETER;
    TlsConnectionRecord* connection = use.get();
    ERR_clear_error();
    const int ret = bAccept ? SSL_accept(connection->ssl) : SSL_connect(connection->ssl);
    if (ret <= 0 && SSL_get_error(connection->ssl, ret) == SSL_ERROR_SSL) LogHandshakeFailure(*connection, bAccept);
    result = CmpOpenSSLResult(connection->ssl, ret);
    if (result == ERR_OK) {
        SetState(connection, TLS_STATE_ESTABLISHED);
    } else if (result == ERR_TLS_WANT_CONNECT || result == ERR_TLS_WANT_READ || result == ERR_TLS_WANT_WRITE) {
        SetState(connection, bAccept ? TLS_STATE_ACCEPT_PENDING : TLS_STATE_CONNECT_PENDING);
    }
    return result;
}

// The TLS records in an output that starts at a record: OpenSSL hands a whole handshake flight
// to the BIO in one write, so the writes do not count them. A record cut at the end counts.
RTS_UI32 RecordsIn(const RtsByteString& out, RTS_UI32 writes) {
    if (out.data == nullptr) return writes;
    constexpr RTS_UI32 kRecordHeader = 5;
    RTS_UI32 count = 0;
    for (RTS_UI32 at = 0; at < out.size; ++count) {
        if (out.size - at < kRecordHeader) {
            ++count;
            break;
        }
        at += kRecordHeader + (static_cast<RTS_UI32>(out.data[at + 3]) << 8 | out.data[at + 4]);
    }
    return count;
}

// A read or write of a connection: the bytes moved, 0 with the result on anything but ERR_OK.
template <typename Operation>
RTS_I32 Transfer(const char* pszCaller, RTS_HANDLE hConnection, const void* pBuffer, RTS_I32 iLength,
                 RTS_RESULT* pResult, Operation operation) {
    RTS_RESULT result =
        CmpOpenSSLCheckConnection(pszCaller, hConnection, TLS_CONNECTION_ANY_KIND, CMPOPENSSL_ALLOW_USE);
    if (result == ERR_OK && (pBuffer == nullptr || iLength <= 0)) result = ERR_PARAMETER;
    ConnectionUse use(result == ERR_OK ? hConnection : RTS_INVALID_HANDLE);
    // Another task reads or writes this connection: this one is to come again.
    if (result == ERR_OK && !use.valid()) result = use.busy() ? ERR_TLS_WANT_READ : ERR_PARAMETER;
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return 0;
    }
    SSL* ssl = use.get()->ssl;
    ERR_clear_error();
    const int n = operation(ssl);
    result = CmpOpenSSLResult(ssl, n);
    RtsSetResult(pResult, result);
    return result == ERR_OK ? n : 0;
}

// Works on the byte strings' state of a buffer connection, under the pool's lock: the check's
// result, or ERR_INVALID_HANDLE for a connection of another kind.
template <typename Work>
RTS_RESULT OnBuffer(const char* pszCaller, RTS_HANDLE hConnection, Work work) {
    const RTS_RESULT result =
        CmpOpenSSLCheckConnection(pszCaller, hConnection, TLS_CONNECTION_ANY_KIND, CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    ConnectionLock lock(hConnection);
    if (!lock.valid()) return ERR_PARAMETER;
    TlsConnectionRecord* connection = Connection(hConnection);
    // The byte strings are the running call's while another task works on the connection.
    if (connection->uses != 0) return ERR_TLS_WANT_READ;
    RtsByteStringBioState* state = connection->kind == TLS_CONNECTION_BUFFER
                                       ? RtsByteStringState(static_cast<BIO*>(connection->transport))
                                       : nullptr;
    if (state == nullptr) return ERR_INVALID_HANDLE;
    work(*state);
    return ERR_OK;
}

pal::RefusalLog s_refusals(CMPID_CmpOpenSSL, LogAdd);

// The contexts and connections an application's code made go with the application: first its
// connections, then its contexts that no connection uses any more. A context another
// connection still uses stays (logged); it cannot be another application's connection, which
// is refused the context.
class OwnedTls : public pal::OwnedResources {
public:
    size_t CloseOwnedBy(pal::Owner owner) override {
        if (owner == nullptr || s_connectionPool == RTS_INVALID_HANDLE || s_contextPool == RTS_INVALID_HANDLE) return 0;
        size_t ended = 0;
        MemPoolLock(s_connectionPool);
        for (void* block = MemPoolGetFirstBlock(s_connectionPool, nullptr); block != nullptr;) {
            void* next = MemPoolGetNextBlock(s_connectionPool, block, nullptr);
            if (Connection(block)->owner == owner && Connection(block)->closing == 0) {
                CloseOrDefer(Connection(block));
                ++ended;
            }
            block = next;
        }
        MemPoolLock(s_contextPool);
        for (void* block = MemPoolGetFirstBlock(s_contextPool, nullptr); block != nullptr;) {
            void* next = MemPoolGetNextBlock(s_contextPool, block, nullptr);
            auto* context = static_cast<TlsContextRecord*>(block);
            if (context->owner == owner && context->ending == 0) {
                if (context->users == 0) {
                    FreeContext(context);
                    ++ended;
                } else {
                    // A connection closed above while a call still runs on it, or one the
                    // runtime made from it: the context goes with the last of them.
                    context->ending = 1;
                    Log(LOG_WARNING, ERR_OK,
                        "A TLS context of an application that ends is still used by %u connections; it goes with the last of them",
                        static_cast<unsigned>(context->users));
                }
            }
            block = next;
        }
        MemPoolUnlock(s_contextPool);
        MemPoolUnlock(s_connectionPool);
        return ended;
    }
};
OwnedTls s_owned;

}  // namespace

namespace cmpopenssl {

bool TlsRefusedToCaller(const char* pszCaller, RTS_HANDLE h, const void* owner, const char* pszWhat) {
    const pal::Owner caller = pal::CallerOwner();
    if (caller == nullptr || owner == nullptr || caller == owner) return false;
    s_refusals.Refuse(ERR_PARAMETER, pszCaller, h, pszWhat, true);
    return true;
}

MemPoolHandle TlsContextPool() { return s_contextPool; }
MemPoolHandle TlsConnectionPool() { return s_connectionPool; }

RTS_RESULT TlsPoolsCreate() {
    // Kept by a stop for a call that still ran: they serve again.
    if (s_contextPool != RTS_INVALID_HANDLE && s_connectionPool != RTS_INVALID_HANDLE) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    s_contextPool = MemPoolCreateStatic(sizeof(TlsContextRecord), sizeof(s_contextMemory), s_contextMemory, &result);
    if (s_contextPool == RTS_INVALID_HANDLE || s_contextPool == nullptr) {
        s_contextPool = RTS_INVALID_HANDLE;
        return result != ERR_OK ? result : ERR_FAILED;
    }
    s_connectionPool =
        MemPoolCreateStatic(sizeof(TlsConnectionRecord), sizeof(s_connectionMemory), s_connectionMemory, &result);
    if (s_connectionPool == RTS_INVALID_HANDLE || s_connectionPool == nullptr) {
        s_connectionPool = RTS_INVALID_HANDLE;
        return result != ERR_OK ? result : ERR_FAILED;
    }
    return ERR_OK;
}

bool TlsPoolsDelete() {
    // A call that outlasted the stop's wait still works on its connection, its context and their
    // BIO: they are never freed under it. The connection goes when the call returns, and its
    // context with it; the pools and the BIO methods stay (a leak at exit).
    bool kept = false;
    const bool connections = s_connectionPool != RTS_INVALID_HANDLE;
    if (connections) {
        MemPoolLock(s_connectionPool);
        for (void* block = MemPoolGetFirstBlock(s_connectionPool, nullptr); block != nullptr;) {
            void* next = MemPoolGetNextBlock(s_connectionPool, block, nullptr);
            kept = kept || Connection(block)->uses != 0;
            CloseOrDefer(Connection(block));
            block = next;
        }
    }
    if (s_contextPool != RTS_INVALID_HANDLE) {
        MemPoolLock(s_contextPool);
        for (void* block = MemPoolGetFirstBlock(s_contextPool, nullptr); block != nullptr;) {
            void* next = MemPoolGetNextBlock(s_contextPool, block, nullptr);
            auto* context = static_cast<TlsContextRecord*>(block);
            if (context->users == 0) {
                FreeContext(context);
            } else {
                // A connection kept above, or a call that holds the context on its own (an
                // accept between the listener and its new connection): it ends its use later.
                context->ending = 1;
                kept = true;
            }
            block = next;
        }
        MemPoolUnlock(s_contextPool);
    }
    if (connections) MemPoolUnlock(s_connectionPool);
    if (kept) {
        Log(LOG_ERROR, ERR_TIMEOUT, "A TLS call still runs at the stop: its connection and context are kept until it returns");
        return false;
    }
    if (connections) {
        MemPoolDelete(s_connectionPool, kOwner);
        s_connectionPool = RTS_INVALID_HANDLE;
    }
    if (s_contextPool != RTS_INVALID_HANDLE) {
        MemPoolDelete(s_contextPool, kOwner);
        s_contextPool = RTS_INVALID_HANDLE;
    }
    return true;
}

void TlsCloseAllConnections() {
    if (s_connectionPool == RTS_INVALID_HANDLE) return;
    // A connection closed while a call still waits on it goes when that call returns (its socket
    // was shut down for it): waited for a while, never for ever.
    for (int waits = 0;;) {
        MemPoolLock(s_connectionPool);
        void* first = MemPoolGetFirstBlock(s_connectionPool, nullptr);
        while (first != nullptr && Connection(first)->closing != 0) {
            first = MemPoolGetNextBlock(s_connectionPool, first, nullptr);
        }
        const bool waiting = first == nullptr && MemPoolGetFirstBlock(s_connectionPool, nullptr) != nullptr;
        const bool socket = first != nullptr && Connection(first)->kind == TLS_CONNECTION_SOCKET;
        MemPoolUnlock(s_connectionPool);
        if (waiting && ++waits <= kStopWaits) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kStopWaitMs));
            continue;
        }
        if (first == nullptr) return;
        // A socket's peer gets the close notification. A buffer connection's output would never
        // be sent any more, and its byte strings may belong to code that has ended already.
        if (socket) TlsShutdown(first);
        if (TlsClose(first) != ERR_OK) {
            // Whatever the close refused, the connection must not outlive the component.
            MemPoolLock(s_connectionPool);
            if (MemPoolIsValidBlock(s_connectionPool, first) == ERR_OK) {
                CloseOrDefer(Connection(first));
                MemPoolUnlock(s_connectionPool);
            }
            MemPoolUnlock(s_connectionPool);
        }
    }
}

RTS_RESULT CmpOpenSSLResult(SSL* pSsl, int ret) {
    RTS_RESULT result = ERR_FAILED;
    switch (SSL_get_error(pSsl, ret)) {
        case SSL_ERROR_NONE: result = ERR_OK; break;
        case SSL_ERROR_SSL:
        case SSL_ERROR_WANT_X509_LOOKUP: result = ERR_TLS_PROTOCOL; break;
        case SSL_ERROR_WANT_READ: result = ERR_TLS_WANT_READ; break;
        case SSL_ERROR_WANT_WRITE: result = ERR_TLS_WANT_WRITE; break;
        case SSL_ERROR_SYSCALL: result = ERR_TLS_SYSCALL; break;
        case SSL_ERROR_ZERO_RETURN: result = ERR_TLS_CLOSED; break;
        case SSL_ERROR_WANT_CONNECT:
        case SSL_ERROR_WANT_ACCEPT: result = ERR_TLS_WANT_CONNECT; break;
        default: result = ERR_FAILED; break;
    }
    // No error of this operation may decide the next one on this thread.
    ERR_clear_error();
    return result;
}

RTS_HANDLE TlsNewConnection(RTS_HANDLE hContext, BIO* pBio, RTS_UI8 kind, RTS_HANDLE transport, RTS_RESULT* pResult) {
    auto fail = [pResult, &pBio](RTS_RESULT result) {
        BIO_free(pBio);
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    };
    RTS_RESULT result = CmpOpenSSLCheckState("CmpOpenSSLCreateTlsConn", CMPOPENSSL_ALLOW_CREATE);
    if (result != ERR_OK) return fail(result);
    if (pBio == nullptr || !IsHandle(hContext)) return fail(ERR_PARAMETER);
    // The connection pool's lock first: the context cannot be freed while it is held.
    if (s_connectionPool == RTS_INVALID_HANDLE) return fail(ERR_FAILED);
    MemPoolLock(s_connectionPool);
    struct Unlock {
        ~Unlock() { MemPoolUnlock(s_connectionPool); }
    } unlock;
    TlsContextRecord* context = nullptr;
    {
        PoolLock contextLock(s_contextPool, hContext);
        if (!contextLock.valid()) return fail(ERR_PARAMETER);
        context = static_cast<TlsContextRecord*>(hContext);
        // A context whose application has gone makes no new connections.
        if (context->ending != 0 ||
            TlsRefusedToCaller("CmpOpenSSLCreateTlsConn", hContext, context->owner, "TLS context")) {
            return fail(ERR_PARAMETER);
        }
    }
    SSL* ssl = SSL_new(context->sslCtx);
    if (ssl == nullptr) return fail(ERR_NO_MEMORY);
    // A write that would block took nothing, as a socket's send: its caller sends the same bytes
    // again later, from wherever it kept them (a web server answer's unsent rest is copied out
    // of a buffer on the stack). OpenSSL would otherwise fail that retry as a bad write retry.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_bio(ssl, pBio, pBio);
    pBio = nullptr;  // the SSL owns it now
    void* block = MemPoolGetBlock2(s_connectionPool, 0, kOwner, &result);
    if (block == nullptr) {
        const RTS_UI32 peer = PeerOf(kind, transport);
        LogRepeating(&peer, sizeof(peer), LOG_ERROR, ERR_FAILED, 0, "Maximum number of TLS connections reached.");
        SSL_free(ssl);
        return fail(ERR_FAILED);
    }
    TlsConnectionRecord* connection = Connection(block);
    *connection = TlsConnectionRecord{};
    connection->kind = kind;
    connection->state = TLS_STATE_NEW;
    connection->ssl = ssl;
    connection->context = context;
    connection->transport = transport;
    connection->owner = pal::CallerOwner();
    ++context->users;
    MemPoolAddUsedBlock(connection);
    RtsSetResult(pResult, ERR_OK);
    return connection;
}

ConnectionUse::ConnectionUse(RTS_HANDLE hConnection) {
    if (!IsHandle(hConnection)) return;
    ConnectionLock lock(hConnection);
    if (!lock.valid()) return;
    TlsConnectionRecord* connection = Connection(hConnection);
    if (connection->uses != 0) {
        busy_ = true;
        return;
    }
    connection->uses = 1;
    connection_ = connection;
}

ConnectionUse::~ConnectionUse() {
    if (connection_ == nullptr) return;
    MemPoolLock(s_connectionPool);
    connection_->uses = 0;
    if (connection_->closing != 0) Release(connection_);
    MemPoolUnlock(s_connectionPool);
}

ContextRef::ContextRef(const ConnectionUse& use) {
    if (!use.valid()) return;
    MemPoolLock(s_connectionPool);
    context_ = use.get()->context;
    if (context_ != nullptr) ++context_->users;
    MemPoolUnlock(s_connectionPool);
}

ContextRef::~ContextRef() {
    if (context_ == nullptr) return;
    MemPoolLock(s_connectionPool);
    DropUser(context_);
    MemPoolUnlock(s_connectionPool);
}

RTS_I32 CmpOpenSSLRead(RTS_HANDLE hConnection, void* pBuffer, RTS_I32 iLength, RTS_RESULT* pResult, bool bPeek) {
    return Transfer("CmpOpenSSLRead", hConnection, pBuffer, iLength, pResult, [bPeek, pBuffer, iLength](SSL* ssl) {
        return bPeek ? SSL_peek(ssl, pBuffer, iLength) : SSL_read(ssl, pBuffer, iLength);
    });
}

}  // namespace cmpopenssl

RTS_RESULT CmpOpenSSLCheckConnection(const char* pszCaller, RTS_HANDLE hConnection, RTS_UI8 kind,
                                     RTS_UI32 ulAllowedStates) {
    const RTS_RESULT result = CmpOpenSSLCheckState(pszCaller, ulAllowedStates);
    if (result != ERR_OK) return result;
    if (!IsHandle(hConnection)) return ERR_PARAMETER;
    ConnectionLock lock(hConnection);
    if (!lock.valid()) return ERR_PARAMETER;
    if (kind != TLS_CONNECTION_ANY_KIND && kind != Connection(hConnection)->kind) return ERR_PARAMETER;
    if (TlsRefusedToCaller(pszCaller, hConnection, Connection(hConnection)->owner, "TLS connection")) return ERR_PARAMETER;
    return ERR_OK;
}

RTS_RESULT TlsAccept(RTS_HANDLE hConnection) { return HandshakeStep("CmpOpenSSLAccept", hConnection, true); }

RTS_RESULT TlsConnect(RTS_HANDLE hConnection) { return HandshakeStep("CmpOpenSSLConnect", hConnection, false); }

RTS_I32 TlsRead(RTS_HANDLE hConnection, void* pBuffer, RTS_I32 iLength, RTS_RESULT* pResult) {
    return CmpOpenSSLRead(hConnection, pBuffer, iLength, pResult, false);
}

RTS_I32 TlsWrite(RTS_HANDLE hConnection, const void* pData, RTS_I32 iLength, RTS_RESULT* pResult) {
    return Transfer("CmpOpenSSLWrite", hConnection, pData, iLength, pResult,
                    [pData, iLength](SSL* ssl) { return SSL_write(ssl, pData, iLength); });
}

RTS_RESULT TlsShutdown(RTS_HANDLE hConnection) {
    RTS_RESULT result = CmpOpenSSLCheckConnection("CmpOpenSSLShutdown", hConnection, TLS_CONNECTION_ANY_KIND,
                                                  CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    ConnectionUse use(hConnection);
    if (!use.valid()) return use.busy() ? ERR_TLS_WANT_CONNECT : ERR_PARAMETER;
    TlsConnectionRecord* connection = use.get();
    ERR_clear_error();
    const int ret = SSL_shutdown(connection->ssl);
    // 0: our notification is out, the peer's has not come yet. OpenSSL reports that, and a
    // notification it could not send yet, as a failed system call.
    if (ret == 0) {
        ERR_clear_error();
        result = ERR_TLS_WANT_CONNECT;
    } else {
        result = ret == 1 ? ERR_OK : CmpOpenSSLResult(connection->ssl, ret);
        if (ret == 1) ERR_clear_error();
        if (result == ERR_TLS_SYSCALL) result = ERR_TLS_WANT_CONNECT;
    }
    SetState(connection, result == ERR_OK ? TLS_STATE_SHUT_DOWN : TLS_STATE_SHUTDOWN_PENDING);
    return result;
}

RTS_RESULT TlsClose(RTS_HANDLE hConnection) {
    const RTS_RESULT result =
        CmpOpenSSLCheckConnection("TlsClose", hConnection, TLS_CONNECTION_ANY_KIND, CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    ConnectionLock lock(hConnection);
    if (!lock.valid()) return ERR_PARAMETER;
    CloseOrDefer(Connection(hConnection));
    return ERR_OK;
}

RTS_HANDLE TlsBufferOpen(RTS_HANDLE hContext, RtsByteString* pIn, RtsByteString* pOut, RTS_RESULT* pResult) {
    RTS_RESULT result = CmpOpenSSLCheckState("TlsBufferOpen", CMPOPENSSL_ALLOW_CREATE);
    if (result == ERR_OK && (pIn == nullptr || pOut == nullptr || !IsHandle(hContext))) result = ERR_PARAMETER;
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    BIO* bio = BIO_new_rtsbytestring();
    if (bio == nullptr) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    BIO_set_rtsbytestrings(bio, pIn, pOut);
    // An exhausted input means: the next package has not come yet, never the end of the stream.
    RtsByteStringState(bio)->noEof = 1;
    return TlsNewConnection(hContext, bio, TLS_CONNECTION_BUFFER, bio, pResult);
}

RTS_RESULT TlsBufferDataReveived(RTS_HANDLE hConnection) {
    return OnBuffer("TlsBufferDataReveived", hConnection, [](RtsByteStringBioState& state) {
        state.readPos = state.in != nullptr ? state.in->data : nullptr;
    });
}

RTS_RESULT TlsBufferDataSent(RTS_HANDLE hConnection) {
    return OnBuffer("TlsBufferDataSent", hConnection, [](RtsByteStringBioState& state) {
        if (state.out != nullptr) {
            state.writePos = state.out->data;
            state.out->size = 0;
        }
        state.dataToSend = 0;
        state.writtenBlocks = 0;
        state.overflowed = 0;
    });
}

RTS_UI32 TlsBufferDataToSendAvailable(RTS_HANDLE hConnection) {
    RTS_UI32 available = 0;
    OnBuffer("TlsBufferDataToSendAvailable", hConnection, [&available](RtsByteStringBioState& state) {
        available = state.out != nullptr ? state.dataToSend : 0;
    });
    return available;
}

RTS_UI32 TlsBufferNumOfWrittenBlocks(RTS_HANDLE hConnection) {
    RTS_UI32 blocks = 0;
    OnBuffer("TlsBufferNumOfWrittenBlocks", hConnection, [&blocks](RtsByteStringBioState& state) {
        blocks = state.out != nullptr ? RecordsIn(*state.out, state.writtenBlocks) : 0;
    });
    return blocks;
}
