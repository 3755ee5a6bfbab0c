// The client side of the secure channel: a TLS client inside secure packages over a channel
// the caller runs (its send function takes each package, its receive function each decrypted
// reply). Nothing in the runtime uses it; it is offered to other components.
#include "CmpSecureChannelPrivate.h"

#include "CmpBinTagUtilItf.h"
#include "CmpLogOnline.h"
#include "SysMemItf.h"

#include <cstring>

using namespace secch;

namespace {

// One client connection. The TLS side is given the addresses of inData and outData at bufferOpen,
// so this block must stay where it was allocated until FreeClient closes the connection.
struct SecChClient {
    RTS_UI32 bufferSize;
    RTS_UI32 plainCapacity;
    RTS_UI32 byteSwap;  // the channel's byte order differs from the device's
    RTS_HANDLE tls;
    // Set once connect returns ERR_OK; from then on data goes through write and read instead of
    // connect.
    RTS_UI32 handshakeDone;
    PFSECCHCLIENTSEND pfSend;
    RTS_UINTPTR sendUserValue;
    PFSECCHCLIENTRECEIVE pfReceive;
    RTS_UINTPTR receiveUserValue;
    RtsByteString outData;  // over sendBuffer + 24
    RtsByteString inData;   // over the received package + 24
    RTS_UI8* sendBuffer;
    RTS_UI32 sentSize;
    RTS_UI8* plainBuffer;
    RTS_UI32 plainLength;
    DataUnit pending;  // a message kept until the handshake is done
};

void* Allocate(RTS_UI32 size) {
    RTS_RESULT result = ERR_FAILED;
    return size != 0 ? SysMemAllocData(kOwner, size, &result) : nullptr;
}

void FreeMemory(void* p) {
    if (p != nullptr) SysMemFreeData(kOwner, p);
}

// Also takes a half-built client: tls is still RTS_INVALID_HANDLE then, and FreeMemory skips a
// buffer that was not allocated. The connection is closed only while CmpOpenSSL is running or
// stopping.
void FreeClient(SecChClient* pClient) {
    if (pClient->tls != RTS_INVALID_HANDLE && Tls().running()) Tls().close(pClient->tls);
    FreeMemory(pClient->sendBuffer);
    FreeMemory(pClient->plainBuffer);
    FreeMemory(pClient);
}

SecChClient* ClientOf(RTS_HANDLE hClient) {
    return hClient == nullptr || hClient == RTS_INVALID_HANDLE ? nullptr : static_cast<SecChClient*>(hClient);
}

// The cast cuts off what the shift pushed above 16 bits: 0x1234 gives 0x12 | 0x123400, which
// becomes 0x3412.
RTS_UI16 Swap16(RTS_UI16 v) { return static_cast<RTS_UI16>(v >> 8 | v << 8); }
// For example, 0x11223344 gives 0x11 | 0x2200 | 0x330000 | 0x44000000 = 0x44332211.
RTS_UI32 Swap32(RTS_UI32 v) { return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24; }

// A header in the channel's byte order: the little-endian form's fields turned around when the
// channel's order differs.
SecChSecureHeader ChannelOrder(SecChSecureHeader header, bool bSwap) {
    // Swapping twice restores the value, so the same function serves headers being sent and
    // headers received.
    if (!bSwap) return header;
    header.protocolId = Swap16(header.protocolId);
    header.headerSize = Swap16(header.headerSize);
    header.serviceGroup = Swap16(header.serviceGroup);
    header.serviceId = Swap16(header.serviceId);
    header.sessionId = Swap32(header.sessionId);
    header.contentSize = Swap32(header.contentSize);
    header.blockCount = Swap32(header.blockCount);
    header.reserved2 = Swap16(header.reserved2);
    return header;
}

// The ciphertext waiting in the output as one package; the output is emptied once it went.
RTS_RESULT SendPackage(SecChClient* pClient) {
    // Size and block count are read before bufferDataSent, which empties the output they describe.
    const SecChSecureHeader header =
        MakeSecureHeader(pClient->outData.size, Tls().bufferNumOfWrittenBlocks(pClient->tls));
    WriteSecureHeader(pClient->sendBuffer, ChannelOrder(header, pClient->byteSwap != 0));
    // The ciphertext already lies right behind the header's place, so nothing is copied: 100 bytes
    // of it make a package of 124.
    pClient->sentSize = pClient->outData.size + SECCH_HEADER_SIZE;
    const RTS_RESULT result = pClient->pfSend(pClient->sendBuffer, pClient->sentSize, pClient->sendUserValue);
    // After a failed send the ciphertext stays in the output, and the next SendPackage includes
    // it.
    if (result == ERR_OK) Tls().bufferDataSent(pClient->tls);
    return result;
}

}  // namespace

RTS_HANDLE SecChClientInit(PFSECCHCLIENTSEND pfSend, RTS_UINTPTR sendUserValue, PFSECCHCLIENTRECEIVE pfReceive,
                           RTS_UINTPTR receiveUserValue, RTS_HANDLE hTlsContext, RTS_UI32 ulBufferSize,
                           RTS_UI32 bByteSwap, RTS_RESULT* pResult) {
    const RTS_UI32 plainCapacity = SecChGetSecureChannelSize(ulBufferSize);
    if (pfSend == nullptr || pfReceive == nullptr || plainCapacity == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // Checked before anything is allocated; the later calls through Tls() rely on it and test no
    // function pointer.
    if (!Tls().complete()) {
        RtsSetResult(pResult, ERR_NOT_SUPPORTED);
        return RTS_INVALID_HANDLE;
    }
    auto* client = static_cast<SecChClient*>(Allocate(sizeof(SecChClient)));
    if (client == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    *client = SecChClient{};
    client->bufferSize = ulBufferSize;
    client->plainCapacity = plainCapacity;
    client->byteSwap = bByteSwap != 0 ? 1 : 0;
    // Must be set before the first FreeClient, which would otherwise take the zeroed field for an
    // open connection.
    client->tls = RTS_INVALID_HANDLE;
    client->pfSend = pfSend;
    client->sendUserValue = sendUserValue;
    client->pfReceive = pfReceive;
    client->receiveUserValue = receiveUserValue;
    client->sendBuffer = static_cast<RTS_UI8*>(Allocate(ulBufferSize));
    client->plainBuffer = static_cast<RTS_UI8*>(Allocate(plainCapacity));
    // This is the answer when a buffer is missing, because bufferOpen is then never called to set
    // another.
    RTS_RESULT result = ERR_NO_MEMORY;
    if (client->sendBuffer != nullptr && client->plainBuffer != nullptr) {
        // The output starts empty and leaves room for the header in front: a buffer of 1000 bytes
        // holds up to 976 bytes of ciphertext.
        client->outData = RtsByteString{0, ulBufferSize - SECCH_HEADER_SIZE, client->sendBuffer + SECCH_HEADER_SIZE, 0};
        client->tls = Tls().bufferOpen(hTlsContext, &client->inData, &client->outData, &result);
    }
    if (client->tls == RTS_INVALID_HANDLE) {
        FreeClient(client);
        // An invalid connection is reported as a failure even if bufferOpen left ERR_OK in the
        // result.
        RtsSetResult(pResult, result != ERR_OK ? result : ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    // The handle is the client's own address, which ClientOf casts back, so it must not be used
    // after SecChClientCleanup.
    return client;
}

RTS_RESULT SecChClientSendData(RTS_HANDLE hClient, DataUnit message) {
    SecChClient* client = ClientOf(hClient);
    if (client == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    if (client->handshakeDone != 0) {
        for (RTS_UI32 written = 0; written < message.ulCount && result == ERR_OK;) {
            const RTS_I32 n = Tls().write(client->tls, message.pData + written,
                                          static_cast<RTS_I32>(message.ulCount - written), &result);
            if (result == ERR_OK) written += static_cast<RTS_UI32>(n);
        }
    } else {
        // Only the data unit is stored, so the caller's bytes must stay valid until the handshake
        // is done and SecChClientDataReceived sends them.
        client->pending = message;
        result = Tls().connect(client->tls);
        if (result == ERR_OK) client->handshakeDone = 1;
    }
    // During the handshake connect normally ends with a wait for the peer's answer; the result of
    // sending its output then replaces that code.
    if (Tls().bufferDataToSendAvailable(client->tls) != 0) result = SendPackage(client);
    return result;
}

// Feeds one package to TLS, continues the handshake or decrypts, sends what TLS produced in
// return, and then either delivers the plain data or sends the pending message.
RTS_RESULT SecChClientDataReceived(RTS_HANDLE hClient, DataUnit package) {
    SecChClient* client = ClientOf(hClient);
    if (client == nullptr) return ERR_PARAMETER;
    SecChSecureHeader header{};
    if (!ReadSecureHeader(package.pData, package.ulCount, &header) ||
        !ValidSecureHeader(ChannelOrder(header, client->byteSwap != 0))) {
        return ERR_INVALID_SECURE_PACKET;
    }
    const OpenSSLApi& tls = Tls();
    // The input points straight into the caller's package, which must stay valid during this call.
    client->inData = RtsByteString{package.ulCount - SECCH_HEADER_SIZE, package.ulCount - SECCH_HEADER_SIZE,
                                   package.pData + SECCH_HEADER_SIZE, 0};
    RTS_RESULT result = tls.bufferDataReceived(client->tls);
    client->plainLength = 0;
    // A package that completes the handshake may also carry data, so the loop goes on from connect
    // to read. It normally ends when TLS wants more input.
    while (result == ERR_OK) {
        if (client->handshakeDone == 0) {
            result = tls.connect(client->tls);
            if (result == ERR_OK) client->handshakeDone = 1;
            continue;
        }
        // Stops at a full buffer, so read is never offered zero bytes: with a capacity of 1000 and
        // 600 bytes read, the next read may take 400.
        if (client->plainLength >= client->plainCapacity) break;
        const RTS_I32 n = tls.read(client->tls, client->plainBuffer + client->plainLength,
                                   static_cast<RTS_I32>(client->plainCapacity - client->plainLength), &result);
        if (result == ERR_OK) client->plainLength += static_cast<RTS_UI32>(n);
    }
    // Wanting more input only means that this package is used up.
    if (result == ERR_TLS_WANT_READ) result = ERR_OK;
    // Output is sent even after an error, as TLS may have an alert for the peer; the earlier error
    // is still the one returned.
    if (tls.bufferDataToSendAvailable(client->tls) != 0) {
        const RTS_RESULT sent = SendPackage(client);
        if (result == ERR_OK) result = sent;
    }
    if (result != ERR_OK) return result;
    if (client->plainLength > 0) {
        // The receiver must use or copy the data before returning, since the next package
        // overwrites plainBuffer from its start.
        return client->pfReceive(client->plainBuffer, client->plainLength, client->receiveUserValue);
    }
    if (client->handshakeDone != 0 && client->pending.pData != nullptr) {
        const DataUnit pending = client->pending;
        // Cleared before sending so that the message goes out once. With the handshake done,
        // SecChClientSendData takes its write branch and does not store it again.
        client->pending = DataUnit{};
        return SecChClientSendData(client, pending);
    }
    return ERR_OK;
}

RTS_RESULT SecChClientCleanup(RTS_HANDLE hClient) {
    SecChClient* client = ClientOf(hClient);
    if (client == nullptr) return ERR_PARAMETER;
    FreeClient(client);
    return ERR_OK;
}
