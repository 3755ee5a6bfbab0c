// The secure channel between the channel server and the service server. Every service-layer
// call that concerns a server channel goes through the SecChServer functions. Plain channels
// are passed through to the channel server unchanged. A channel whose first valid secure
// package arrived runs encrypted for the rest of its life: its requests and replies are TLS
// records inside secure packages (protocol id 0x7557), and the secure channel runs the TLS
// server side over a buffer connection of CmpOpenSSL (bound by name: without CmpOpenSSL no
// channel can run encrypted). It also keeps the device certificate of these channels current,
// creating a self-signed one when the store has none.
#pragma once

#include "CmpChannelServerItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpSecureChannel = 144;
inline constexpr RTS_UI32 CMP_VERSION_CmpSecureChannel = 0x03050500;

inline constexpr RTS_RESULT ERR_SECURE_REQUEST_REFUSED = 387;
inline constexpr RTS_RESULT ERR_SECURE_CHANNEL_NOT_READY = 396;
inline constexpr RTS_RESULT ERR_INVALID_SECURE_PACKET = 772;

// --- the secure header -------------------------------------------------------------------------
// In front of the TLS records of every secure package in both directions, little endian on the
// wire (read and written field by field). Valid when every fixed field has its value and
// contentSize and blockCount are above 0.
struct SecChSecureHeader {
    RTS_UI16 protocolId;    // SRVPROT_SECURE (0x7557)
    RTS_UI16 headerSize;    // 20: the bytes behind the first four
    RTS_UI16 serviceGroup;  // 0
    RTS_UI16 serviceId;     // 0
    RTS_UI32 sessionId;     // 0
    RTS_UI32 contentSize;   // TLS bytes behind the header
    RTS_UI32 blockCount;    // TLS records among them
    RTS_UI8 version;        // 1
    RTS_UI8 reserved1;      // 0
    RTS_UI16 reserved2;     // 0
};
static_assert(sizeof(SecChSecureHeader) == 24);
static_assert(offsetof(SecChSecureHeader, headerSize) == 2 && offsetof(SecChSecureHeader, serviceGroup) == 4 &&
              offsetof(SecChSecureHeader, serviceId) == 6 && offsetof(SecChSecureHeader, sessionId) == 8 &&
              offsetof(SecChSecureHeader, contentSize) == 12 && offsetof(SecChSecureHeader, blockCount) == 16 &&
              offsetof(SecChSecureHeader, version) == 20 && offsetof(SecChSecureHeader, reserved1) == 21 &&
              offsetof(SecChSecureHeader, reserved2) == 22);
inline constexpr RTS_UI32 SECCH_HEADER_SIZE = sizeof(SecChSecureHeader);
inline constexpr RTS_UI16 SECCH_HEADER_SIZE_FIELD = 20;
inline constexpr RTS_UI8 SECCH_HEADER_VERSION = 1;

// --- settings ----------------------------------------------------------------------------------
inline constexpr const char* SECCH_SETTINGS_SECTION = "CmpSecureChannel";
// The thumbprint of the certificate last taken into use (lower-case hex).
inline constexpr const char* SECCH_KEY_CERTIFICATE_HASH = "CertificateHash";
// Security settings of the component. Without a security manager they are read from the keys
// of the same names in [CmpSecureChannel] (value texts as below).
inline constexpr const char* SECCH_SETTING_COMMUNICATION_MODE = "SECURITY.CommunicationMode";
inline constexpr const char* SECCH_SETTING_CREATE_SELF_SIGNED = "SECURITY.CreateSelfSignedCert";

// Rows of the security setting "SECURITY.CommunicationMode" ("ONLY_PLAIN", "PLAIN_AND_ENCRYPTED"
// (the default), "ONLY_ENCRYPTED").
inline constexpr RTS_UI32 SECCH_MODE_ONLY_PLAIN = 0;
inline constexpr RTS_UI32 SECCH_MODE_PLAIN_AND_ENCRYPTED = 1;
inline constexpr RTS_UI32 SECCH_MODE_ONLY_ENCRYPTED = 2;

// Every SecChServer function answers ERR_NOT_SUPPORTED while the component is not active: from
// its entry until its CH_INIT, which finds the target-identity functions it needs bound.

// A complete request from the channel server (bFirstCall 1) or one handed over again (0).
RTS_RESULT SecChServerHandleRequest(RTS_UI32 ulChannelId, DataUnit request, DataUnit reply, RTS_UI32 bFirstCall);
// The finished plaintext reply (service header and content) of the channel's current request.
RTS_RESULT SecChServerFinishRequest(RTS_UI32 ulChannelId, RTS_UI8* pData, RTS_UI32 ulSize);
RTS_RESULT SecChServerGetRequest(RTS_UI32 ulChannelId, DataUnit* pRequest, DataUnit* pReply);
RTS_RESULT SecChServerGetChannelInfoByIndex(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelInfo* pInfo,
                                            RTS_UI32* pulInfoSize);
RTS_RESULT SecChServerGetMaxChannels(RTS_UI16* pusMaxChannels);
RTS_RESULT SecChServerGetStatus(RTS_UI32 ulChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                                RTS_I32* pnTotal);
RTS_RESULT SecChServerSetSessionId(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId);
RTS_RESULT SecChServerGetSessionId(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId);

// The plaintext one request or reply of a channel with this buffer size can carry: the
// ciphertext of a full reply fits the buffer behind the secure header.
RTS_UI32 SecChGetSecureChannelSize(RTS_UI32 ulBufferSize);

// --- client side -------------------------------------------------------------------------------
// A TLS client inside secure packages over a channel the caller runs. The send function gets
// each package (secure header and records), the receive function each decrypted reply.
typedef RTS_RESULT (*PFSECCHCLIENTSEND)(RTS_UI8* pData, RTS_UI32 ulSize, RTS_UINTPTR userValue);
typedef RTS_RESULT (*PFSECCHCLIENTRECEIVE)(RTS_UI8* pData, RTS_UI32 ulSize, RTS_UINTPTR userValue);
// bByteSwap: the channel's byte order differs from the device's (the header is swapped).
RTS_HANDLE SecChClientInit(PFSECCHCLIENTSEND pfSend, RTS_UINTPTR sendUserValue, PFSECCHCLIENTRECEIVE pfReceive,
                           RTS_UINTPTR receiveUserValue, RTS_HANDLE hTlsContext, RTS_UI32 ulBufferSize,
                           RTS_UI32 bByteSwap, RTS_RESULT* pResult);
// Sends a message, or keeps it until the handshake (which this starts) is done.
RTS_RESULT SecChClientSendData(RTS_HANDLE hClient, DataUnit message);
// A package the channel received: ERR_INVALID_SECURE_PACKET when it is none.
RTS_RESULT SecChClientDataReceived(RTS_HANDLE hClient, DataUnit package);
RTS_RESULT SecChClientCleanup(RTS_HANDLE hClient);

extern "C" RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord* pRecord);
