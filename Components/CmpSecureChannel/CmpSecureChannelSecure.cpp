// Channels that run encrypted: the first valid secure package of a channel makes it one for
// the rest of its life. Each has a record with a TLS server connection over the channel's own
// buffers (ciphertext is read straight from the request buffer and written straight into the
// reply buffer, behind the 24-byte secure header) and two plaintext buffers of its own. The TLS
// handshake runs over the ordinary request/reply exchange, one package each way per step; after
// it every request package carries the records of one service request and every reply package
// those of its reply.
//
// A record lives until the channel server reports the channel closed. Requests hold it while
// they work on it; a close that comes meanwhile leaves its release to the last of them.
#include "CmpSecureChannelPrivate.h"

#include "CmpChannelServerItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpLogOnline.h"
#include "CmpMemPoolItf.h"
#include "CmpSrvItf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace secch;

namespace {

// Every 16384 bytes of a buffer behind the header carry at most this much plaintext in one
// record; a smaller buffer keeps this much besides the header free for one record's overhead.
constexpr RTS_UI32 kRecordBytes = 16384;
constexpr RTS_UI32 kRecordPlaintext = 16040;
constexpr RTS_UI32 kSmallBufferReserve = 344;

struct SecChChannel {
    RTS_UI32 channel;
    RTS_UI32 bufferSize;  // the reply buffer's size when the record was made
    DataUnit request;     // the channel's buffers of the current request
    DataUnit reply;
    RtsByteString outData;  // over reply + 24
    RtsByteString inData;   // over request + 24
    RTS_UI32 plainCapacity;
    DataUnit plainReply;    // capacity plainCapacity
    DataUnit plainRequest;  // the plaintext of the current request
    RTS_HANDLE tls;
    RTS_UI32 handshakeDone;
    RTS_UI32 users;   // requests working on the record now
    RTS_UI32 closed;  // the channel was closed: released by the last user
};

MemPoolHandle s_recordPool = RTS_INVALID_HANDLE;
MemPoolHandle s_bufferPool = RTS_INVALID_HANDLE;
RTS_UI32 s_bufferBlockSize = 0;  // the largest channel buffer of the channel server
RTS_HANDLE s_closedEvent = RTS_INVALID_HANDLE;

class RecordLock {
public:
    RecordLock() { MemPoolLock(s_recordPool); }
    ~RecordLock() { MemPoolUnlock(s_recordPool); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
};

// The open record of a channel; the caller holds the record lock.
SecChChannel* Find(RTS_UI32 ulChannelId) {
    RTS_RESULT result = ERR_FAILED;
    for (void* block = MemPoolGetFirstBlock(s_recordPool, &result); block != nullptr && result == ERR_OK;
         block = MemPoolGetNextBlock(s_recordPool, block, &result)) {
        auto* record = static_cast<SecChChannel*>(block);
        if (record->channel == ulChannelId && record->closed == 0) return record;
    }
    return nullptr;
}

void FreeBuffer(DataUnit& buffer) {
    if (buffer.pData == nullptr) return;
    MemPoolRemoveUsedBlock(buffer.pData);
    MemPoolPutBlock(buffer.pData);
    buffer.pData = nullptr;
}

// Frees a record taken off the used list: its connection, buffers and block.
void FreeRecord(SecChChannel* pRecord) {
    if (pRecord->tls != RTS_INVALID_HANDLE && Tls().running()) Tls().close(pRecord->tls);
    FreeBuffer(pRecord->plainRequest);
    FreeBuffer(pRecord->plainReply);
    MemPoolPutBlock(pRecord);
}

// The record of a channel that runs encrypted, held until Release; null for a plain channel.
SecChChannel* Acquire(RTS_UI32 ulChannelId) {
    if (s_recordPool == RTS_INVALID_HANDLE) return nullptr;
    RecordLock lock;
    SecChChannel* record = Find(ulChannelId);
    if (record != nullptr) ++record->users;
    return record;
}

void Release(SecChChannel* pRecord) {
    bool free = false;
    {
        RecordLock lock;
        if (pRecord->users > 0) --pRecord->users;
        free = pRecord->closed != 0 && pRecord->users == 0;
        if (free) MemPoolRemoveUsedBlock(pRecord);
    }
    if (free) FreeRecord(pRecord);
}

class Held {
public:
    explicit Held(RTS_UI32 ulChannelId) : record_(Acquire(ulChannelId)) {}
    ~Held() {
        if (record_ != nullptr) Release(record_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    SecChChannel* get() const { return record_; }

private:
    SecChChannel* record_;
};

void* NewBuffer() {
    RTS_RESULT result = ERR_FAILED;
    void* block = MemPoolGetBlock2(s_bufferPool, 1, kOwner, &result);
    return block;
}

// The record of a channel's first secure package, with its connection from the shared context.
RTS_RESULT CreateChannel(RTS_UI32 ulChannelId, DataUnit request, DataUnit reply) {
    if (s_recordPool == RTS_INVALID_HANDLE || s_bufferPool == RTS_INVALID_HANDLE || !Tls().complete()) {
        return ERR_SECURE_CHANNEL_NOT_READY;
    }
    const RTS_UI32 plainCapacity = SecChGetSecureChannelSize(reply.ulCount);
    if (plainCapacity == 0 || plainCapacity > s_bufferBlockSize) return ERR_FAILED;
    RTS_RESULT result = ERR_FAILED;
    auto* record = static_cast<SecChChannel*>(MemPoolGetBlock2(s_recordPool, 1, kOwner, &result));
    if (record == nullptr) return result != ERR_OK ? result : ERR_NO_MEMORY;
    *record = SecChChannel{};
    record->channel = ulChannelId;
    record->bufferSize = reply.ulCount;
    record->request = request;
    record->reply = reply;
    record->outData = RtsByteString{0, reply.ulCount - SECCH_HEADER_SIZE, reply.pData + SECCH_HEADER_SIZE, 0};
    record->inData = RtsByteString{0, reply.ulCount - SECCH_HEADER_SIZE, request.pData + SECCH_HEADER_SIZE, 0};
    record->plainCapacity = plainCapacity;
    record->tls = RTS_INVALID_HANDLE;
    // The connection is made while the context cannot be replaced.
    RTS_HANDLE hContext = RTS_INVALID_HANDLE;
    result = AcquireContext(&hContext);
    if (result == ERR_OK) record->tls = Tls().bufferOpen(hContext, &record->inData, &record->outData, &result);
    ReleaseContext();
    if (result == ERR_OK) {
        record->plainRequest = DataUnit{static_cast<RTS_UI8*>(NewBuffer()), 0};
        record->plainReply = DataUnit{static_cast<RTS_UI8*>(NewBuffer()), plainCapacity};
        if (record->tls == RTS_INVALID_HANDLE || record->plainRequest.pData == nullptr ||
            record->plainReply.pData == nullptr) {
            result = ERR_FAILED;
        }
    }
    if (result != ERR_OK) {
        if (record->tls != RTS_INVALID_HANDLE) Tls().close(record->tls);
        if (record->plainRequest.pData != nullptr) MemPoolPutBlock(record->plainRequest.pData);
        if (record->plainReply.pData != nullptr) MemPoolPutBlock(record->plainReply.pData);
        MemPoolPutBlock(record);
        return result;
    }
    MemPoolAddUsedBlock(record->plainRequest.pData);
    MemPoolAddUsedBlock(record->plainReply.pData);
    RecordLock lock;
    // A second package of the same channel that raced this one keeps the first record.
    if (Find(ulChannelId) != nullptr) {
        FreeRecord(record);
        return ERR_OK;
    }
    MemPoolAddUsedBlock(record);
    return ERR_OK;
}

// The ciphertext waiting in the output as the channel's reply package, behind the header that
// the reply buffer holds; the output is empty again afterwards whatever the sending gave.
RTS_RESULT SendSecurePackage(SecChChannel* pRecord) {
    RTS_UI8* header = pRecord->outData.data - SECCH_HEADER_SIZE;
    online::PutLe32(header + offsetof(SecChSecureHeader, contentSize), pRecord->outData.size);
    online::PutLe32(header + offsetof(SecChSecureHeader, blockCount), Tls().bufferNumOfWrittenBlocks(pRecord->tls));
    const RTS_RESULT result =
        NetServerFinishRequest(pRecord->channel, DataUnit{header, pRecord->outData.size + SECCH_HEADER_SIZE});
    Tls().bufferDataSent(pRecord->tls);
    return result;
}

// Points the record's ciphertext strings at the buffers of the current request.
void TakeBuffers(SecChChannel* pRecord, DataUnit request, DataUnit reply) {
    pRecord->request = request;
    pRecord->inData.data = request.pData + SECCH_HEADER_SIZE;
    pRecord->inData.size = request.ulCount - SECCH_HEADER_SIZE;
    pRecord->inData.maxSize = pRecord->inData.size;
    if (pRecord->outData.size == 0) {
        pRecord->reply = reply;
        pRecord->outData.data = reply.pData + SECCH_HEADER_SIZE;
        pRecord->outData.maxSize = std::min(reply.ulCount, pRecord->bufferSize) - SECCH_HEADER_SIZE;
    }
}

// Feeds the package's records to the connection: handshake steps until it is done, then the
// plaintext into the record. ERR_OK when all input was used (or the plaintext is full).
RTS_RESULT Decrypt(SecChChannel* pRecord) {
    const OpenSSLApi& tls = Tls();
    RTS_RESULT result = tls.bufferDataReceived(pRecord->tls);
    pRecord->plainRequest.ulCount = 0;
    while (result == ERR_OK) {
        if (pRecord->handshakeDone == 0) {
            result = tls.accept(pRecord->tls);
            if (result == ERR_OK) pRecord->handshakeDone = 1;
            continue;
        }
        const RTS_UI32 read = pRecord->plainRequest.ulCount;
        if (read >= pRecord->plainCapacity) break;
        const RTS_I32 n = tls.read(pRecord->tls, pRecord->plainRequest.pData + read,
                                   static_cast<RTS_I32>(pRecord->plainCapacity - read), &result);
        if (result == ERR_OK) pRecord->plainRequest.ulCount = read + static_cast<RTS_UI32>(n);
    }
    return result == ERR_TLS_WANT_READ ? ERR_OK : result;
}

void OnChannelClosed(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != EVT_CHANNEL_CLOSED || pEventParam->pParameter == nullptr ||
        s_recordPool == RTS_INVALID_HANDLE) {
        return;
    }
    RTS_UI32 channel = static_cast<const EVTPARAM_ChannelClosed*>(pEventParam->pParameter)->ulChannel;
    if (channel >= EVT_CHANNEL_HIGH_WORD) channel &= 0xFFFFu;
    SecChChannel* record = nullptr;
    {
        RecordLock lock;
        record = Find(channel);
        if (record == nullptr) return;
        record->closed = 1;
        if (record->users != 0) return;
        MemPoolRemoveUsedBlock(record);
    }
    FreeRecord(record);
}

void Init3() {
    RTS_UI32 maxBuffer = 0;
    RTS_RESULT result = NetServerGetMaxChannelBufferSize(&maxBuffer);
    if (result == ERR_OK && maxBuffer > SECCH_HEADER_SIZE) {
        s_recordPool = MemPoolCreateDynamic(kOwner, 0, sizeof(SecChChannel), &result);
        s_bufferPool = MemPoolCreateDynamic(kOwner, 0, maxBuffer, &result);
        s_bufferBlockSize = maxBuffer;
    }
    s_closedEvent = EventOpen(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, &result);
    if (s_closedEvent != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_closedEvent, &OnChannelClosed, 0);
}

void Exit3() {
    if (s_closedEvent != RTS_INVALID_HANDLE) {
        EventUnregisterCallbackFunction(s_closedEvent, &OnChannelClosed);
        EventClose(s_closedEvent);
        s_closedEvent = RTS_INVALID_HANDLE;
    }
    if (s_recordPool != RTS_INVALID_HANDLE) {
        for (;;) {
            SecChChannel* record = nullptr;
            {
                RecordLock lock;
                record = static_cast<SecChChannel*>(MemPoolGetFirstBlock(s_recordPool, nullptr));
                if (record != nullptr) MemPoolRemoveUsedBlock(record);
            }
            if (record == nullptr) break;
            FreeRecord(record);
        }
        MemPoolDelete(s_recordPool, kOwner);
        s_recordPool = RTS_INVALID_HANDLE;
    }
    if (s_bufferPool != RTS_INVALID_HANDLE) {
        MemPoolDelete(s_bufferPool, kOwner);
        s_bufferPool = RTS_INVALID_HANDLE;
    }
}

// A handshake that failed for good (OpenSSL's own line says why), with the channel's address. A
// client can fail again and again: each address has its first line written, the rest counted.
void LogHandshakeFailure(RTS_UI32 ulChannelId, RTS_RESULT result) {
    char peer[64] = {};
    if (NetServerGetPeerText(ulChannelId, peer, sizeof(peer)) != ERR_OK || peer[0] == '\0') {
        snprintf(peer, sizeof(peer), "an unknown peer");
    }
    LogAddRepeating(STD_LOGGER, peer, static_cast<RTS_UI32>(strlen(peer)), CMPID_CmpSecureChannel, LOG_WARNING, result,
                    0, "TLS handshake of <address>%s</address> on a secure channel failed", peer);
}

// A refused package, with the client's address first (the line is rated by it) and the channel.
void LogRefusedPackage(RTS_UI32 ulChannelId, RTS_RESULT result, const char* pszWhy) {
    char peer[64] = {};
    if (NetServerGetPeerText(ulChannelId, peer, sizeof(peer)) != ERR_OK || peer[0] == '\0') {
        snprintf(peer, sizeof(peer), "channel %u", static_cast<unsigned>(ulChannelId));
    }
    LogAddRepeating(STD_LOGGER, &ulChannelId, sizeof(ulChannelId), CMPID_CmpSecureChannel, LOG_WARNING, result, 0,
                    "Secure package of <address>%s</address> refused: %s (<channelid>%u</channelid>)", peer, pszWhy,
                    static_cast<unsigned>(ulChannelId));
}

}  // namespace

namespace secch {

bool ReadSecureHeader(const RTS_UI8* pData, RTS_UI32 ulSize, SecChSecureHeader* pHeader) {
    if (pData == nullptr || ulSize < SECCH_HEADER_SIZE) return false;
    pHeader->protocolId = online::Le16(pData);
    pHeader->headerSize = online::Le16(pData + offsetof(SecChSecureHeader, headerSize));
    pHeader->serviceGroup = online::Le16(pData + offsetof(SecChSecureHeader, serviceGroup));
    pHeader->serviceId = online::Le16(pData + offsetof(SecChSecureHeader, serviceId));
    pHeader->sessionId = online::Le32(pData + offsetof(SecChSecureHeader, sessionId));
    pHeader->contentSize = online::Le32(pData + offsetof(SecChSecureHeader, contentSize));
    pHeader->blockCount = online::Le32(pData + offsetof(SecChSecureHeader, blockCount));
    pHeader->version = pData[offsetof(SecChSecureHeader, version)];
    pHeader->reserved1 = pData[offsetof(SecChSecureHeader, reserved1)];
    pHeader->reserved2 = online::Le16(pData + offsetof(SecChSecureHeader, reserved2));
    return true;
}

void WriteSecureHeader(RTS_UI8* pData, const SecChSecureHeader& header) {
    online::PutLe16(pData, header.protocolId);
    online::PutLe16(pData + offsetof(SecChSecureHeader, headerSize), header.headerSize);
    online::PutLe16(pData + offsetof(SecChSecureHeader, serviceGroup), header.serviceGroup);
    online::PutLe16(pData + offsetof(SecChSecureHeader, serviceId), header.serviceId);
    online::PutLe32(pData + offsetof(SecChSecureHeader, sessionId), header.sessionId);
    online::PutLe32(pData + offsetof(SecChSecureHeader, contentSize), header.contentSize);
    online::PutLe32(pData + offsetof(SecChSecureHeader, blockCount), header.blockCount);
    pData[offsetof(SecChSecureHeader, version)] = header.version;
    pData[offsetof(SecChSecureHeader, reserved1)] = header.reserved1;
    online::PutLe16(pData + offsetof(SecChSecureHeader, reserved2), header.reserved2);
}

bool ValidSecureHeader(const SecChSecureHeader& header) {
    return header.protocolId == SRVPROT_SECURE && header.headerSize == SECCH_HEADER_SIZE_FIELD &&
           header.serviceGroup == 0 && header.serviceId == 0 && header.sessionId == 0 && header.contentSize > 0 &&
           header.blockCount > 0 && header.version == SECCH_HEADER_VERSION && header.reserved1 == 0 &&
           header.reserved2 == 0;
}

SecChSecureHeader MakeSecureHeader(RTS_UI32 ulContentSize, RTS_UI32 ulBlockCount) {
    SecChSecureHeader header{};
    header.protocolId = SRVPROT_SECURE;
    header.headerSize = SECCH_HEADER_SIZE_FIELD;
    header.contentSize = ulContentSize;
    header.blockCount = ulBlockCount;
    header.version = SECCH_HEADER_VERSION;
    return header;
}

bool ChannelRunsEncrypted(RTS_UI32 ulChannelId) {
    if (s_recordPool == RTS_INVALID_HANDLE) return false;
    RecordLock lock;
    return Find(ulChannelId) != nullptr;
}

RTS_RESULT HandleSecurePackage(RTS_UI32 ulChannelId, DataUnit request, DataUnit reply, RTS_UI32 bFirstCall) {
    SecChSecureHeader header{};
    if (!ReadSecureHeader(request.pData, request.ulCount, &header) || !ValidSecureHeader(header)) {
        LogRefusedPackage(ulChannelId, ERR_SECURE_REQUEST_REFUSED, "its header is not valid");
        return ERR_SECURE_REQUEST_REFUSED;
    }
    // A reply buffer without room for the header cannot carry the answer.
    if (reply.pData == nullptr || reply.ulCount <= SECCH_HEADER_SIZE) return ERR_SECURE_REQUEST_REFUSED;
    if (!ChannelRunsEncrypted(ulChannelId)) {
        const RTS_RESULT result = CreateChannel(ulChannelId, request, reply);
        if (result == ERR_SECURE_CHANNEL_NOT_READY) {
            LogRefusedPackage(ulChannelId, result, "the device certificate is not ready");
        }
        if (result != ERR_OK) return result;
    }
    Held held(ulChannelId);
    SecChChannel* record = held.get();
    if (record == nullptr) return ERR_SECURE_REQUEST_REFUSED;

    // A request the service server asked to have handed over again: its ciphertext was used
    // already, the plaintext it held is still there.
    if (bFirstCall == 0 && record->handshakeDone != 0 && record->plainRequest.ulCount != 0) {
        return ServerAppHandleRequest3(ulChannelId, record->plainRequest, record->plainReply, 0);
    }
    // The reply package reuses the request's header.
    TakeBuffers(record, request, reply);
    memcpy(record->outData.data - SECCH_HEADER_SIZE, request.pData, SECCH_HEADER_SIZE);
    const RTS_RESULT result = Decrypt(record);
    if (record->handshakeDone == 0 && result != ERR_OK && result != ERR_TLS_WANT_WRITE &&
        result != ERR_TLS_WANT_CONNECT) {
        LogHandshakeFailure(ulChannelId, result);
    }
    if (Tls().bufferDataToSendAvailable(record->tls) != 0) {
        // Handshake messages or an alert: they are the answer to this package.
        record->plainRequest.ulCount = 0;
        return SendSecurePackage(record);
    }
    if (result == ERR_OK && record->handshakeDone != 0) {
        if (record->plainRequest.ulCount == 0) return SendSecurePackage(record);
        return ServerAppHandleRequest3(ulChannelId, record->plainRequest, record->plainReply, bFirstCall);
    }
    LogAddRepeating(STD_LOGGER, &ulChannelId, sizeof(ulChannelId), CMPID_CmpSecureChannel, LOG_DEBUG, result, 0,
                    "Handling of a secure L7 packet failed.");
    return ERR_FAILED;
}

RTS_RESULT FinishEncryptedRequest(RTS_UI32 ulChannelId, RTS_UI8* pData, RTS_UI32 ulSize, bool* pEncrypted) {
    Held held(ulChannelId);
    SecChChannel* record = held.get();
    *pEncrypted = record != nullptr;
    if (record == nullptr) return ERR_FAILED;
    RTS_RESULT result = ERR_OK;
    for (RTS_UI32 written = 0; written < ulSize && result == ERR_OK;) {
        const RTS_I32 n = Tls().write(record->tls, pData + written, static_cast<RTS_I32>(ulSize - written), &result);
        if (result == ERR_OK) written += static_cast<RTS_UI32>(n);
    }
    if (Tls().bufferDataToSendAvailable(record->tls) == 0) return ERR_FAILED;
    return SendSecurePackage(record);
}

RTS_RESULT GetEncryptedRequest(RTS_UI32 ulChannelId, DataUnit* pRequest, DataUnit* pReply, bool* pEncrypted) {
    Held held(ulChannelId);
    SecChChannel* record = held.get();
    *pEncrypted = record != nullptr;
    if (record == nullptr) return ERR_FAILED;
    if (pRequest != nullptr) *pRequest = record->plainRequest;
    if (pReply != nullptr) *pReply = DataUnit{record->plainReply.pData, record->plainCapacity};
    return ERR_OK;
}

RTS_RESULT ChannelsHook(RTS_UI32 ulHook) {
    if (ulHook == CH_INIT3) Init3();
    if (ulHook == CH_EXIT3) Exit3();
    return ERR_OK;
}

}  // namespace secch

RTS_UI32 SecChGetSecureChannelSize(RTS_UI32 ulBufferSize) {
    if (ulBufferSize < SECCH_HEADER_SIZE + kSmallBufferReserve) return 0;
    const RTS_UI32 records = (ulBufferSize - SECCH_HEADER_SIZE) / kRecordBytes;
    return records > 0 ? records * kRecordPlaintext : ulBufferSize - SECCH_HEADER_SIZE - kSmallBufferReserve;
}
