// State of CmpSecureChannel shared between its frame, its server functions, the secure
// channels, the certificate upkeep and the client side.
#pragma once

#include "CmpOpenSSLItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSecurityManagerItf.h"

#include <atomic>

namespace secch {

// Set at CH_INIT, when the four target-identity functions are bound; false before.
extern std::atomic<bool> g_active;
// The id of the current row of "SECURITY.CommunicationMode".
extern std::atomic<RTS_UI32> g_communicationMode;

inline constexpr const char* kOwner = "CmpSecureChannel";

// --- CmpOpenSSL, bound by name: all null in a runtime without it ----------------------------------
struct OpenSSLApi {
    decltype(&TlsCreateContext2) createContext2 = nullptr;
    decltype(&TlsFreeContext) freeContext = nullptr;
    decltype(&TlsBufferOpen) bufferOpen = nullptr;
    decltype(&TlsBufferDataReveived) bufferDataReceived = nullptr;
    decltype(&TlsBufferDataSent) bufferDataSent = nullptr;
    decltype(&TlsBufferDataToSendAvailable) bufferDataToSendAvailable = nullptr;
    decltype(&TlsBufferNumOfWrittenBlocks) bufferNumOfWrittenBlocks = nullptr;
    decltype(&TlsAccept) accept = nullptr;
    decltype(&TlsConnect) connect = nullptr;
    decltype(&TlsRead) read = nullptr;
    decltype(&TlsWrite) write = nullptr;
    decltype(&TlsClose) close = nullptr;
    decltype(&X509CertStoreOpen) storeOpen = nullptr;
    decltype(&X509CertStoreClose) storeClose = nullptr;
    decltype(&X509CertStoreRegister) storeRegister = nullptr;
    decltype(&X509CertStoreUnregister) storeUnregister = nullptr;
    decltype(&X509CertStoreGetRegisteredCert) storeGetRegisteredCert = nullptr;
    decltype(&X509CertStoreSearchGetFirst) storeSearchGetFirst = nullptr;
    decltype(&X509CertCompare) certCompare = nullptr;
    decltype(&X509CertGetThumbprint) certGetThumbprint = nullptr;
    decltype(&X509CertClose) certClose = nullptr;
    decltype(&X509CertCreateSelfSignedAsync) createSelfSignedAsync = nullptr;
    decltype(&X509CertInfoInit) infoInit = nullptr;
    decltype(&X509CertInfoExit) infoExit = nullptr;
    decltype(&RtsOIDCreate) oidCreate = nullptr;
    decltype(&CmpOpenSSLGetState) getState = nullptr;

    // Every function is there: channels can run encrypted.
    bool complete() const;
    // CmpOpenSSL still takes calls on what exists: once it has stopped, it has released every
    // context, connection and handle itself.
    bool running() const;
};
const OpenSSLApi& Tls();

// --- security settings ----------------------------------------------------------------------------

// A selectable security setting of the component, declared with the security manager and read
// from there. Where the manager does not run (it refuses the declaration), the value text is read
// from the key of the setting's name in [CmpSecureChannel], where the manager keeps it too (an
// unknown text counts as the default).
class SelectableSetting {
public:
    SelectableSetting(const char* pszName, const char* pszDescription, const char* pszDefault,
                      const SecManSelectableValue* pRows, RTS_UI32 ulRows)
        : name_(pszName), description_(pszDescription), default_(pszDefault), rows_(pRows), count_(ulRows) {}

    // Declares the setting with the security manager (once).
    void Register();
    void Unregister();
    bool registered() const { return handle_ != RTS_INVALID_HANDLE; }
    // The id of the current row.
    RTS_UI32 Current() const;

private:
    const SecManSelectableValue* RowOfText(const char* pszValue) const;

    const char* name_;
    const char* description_;
    const char* default_;
    const SecManSelectableValue* rows_;
    RTS_UI32 count_;
    RTS_HANDLE handle_ = RTS_INVALID_HANDLE;
};

// Binds CmpOpenSSL (the component's import function).
void BindImports(PF_CM_GET_API2 pfGetApi);

// --- the secure header (little endian on the wire) ------------------------------------------------

// False when fewer than 24 bytes are given.
bool ReadSecureHeader(const RTS_UI8* pData, RTS_UI32 ulSize, SecChSecureHeader* pHeader);
void WriteSecureHeader(RTS_UI8* pData, const SecChSecureHeader& header);
bool ValidSecureHeader(const SecChSecureHeader& header);
// A header as this system sends it, for content of that size and record count.
SecChSecureHeader MakeSecureHeader(RTS_UI32 ulContentSize, RTS_UI32 ulBlockCount);

// --- encrypted channels (CmpSecureChannelSecure.cpp) ----------------------------------------------

// True for a channel whose traffic runs in TLS; such channels refuse plain requests.
bool ChannelRunsEncrypted(RTS_UI32 ulChannelId);
// A secure package of a channel (its first u16 is 0x7557, the mode is not ONLY_PLAIN).
RTS_RESULT HandleSecurePackage(RTS_UI32 ulChannelId, DataUnit request, DataUnit reply, RTS_UI32 bFirstCall);
// The reply of a channel that runs encrypted, encrypted and sent; *pEncrypted false (and nothing
// done) for a plain channel.
RTS_RESULT FinishEncryptedRequest(RTS_UI32 ulChannelId, RTS_UI8* pData, RTS_UI32 ulSize, bool* pEncrypted);
// The plaintext buffers of a channel that runs encrypted; *pEncrypted false for a plain one.
RTS_RESULT GetEncryptedRequest(RTS_UI32 ulChannelId, DataUnit* pRequest, DataUnit* pReply, bool* pEncrypted);
// The channels' share of the hooks: pools and the channel-closed event.
RTS_RESULT ChannelsHook(RTS_UI32 ulHook);

// --- the certificate and the TLS context (CmpSecureChannelCert.cpp) --------------------------------

// The shared context for a new secure channel, held until ReleaseContext: ERR_OK with the
// context, or ERR_SECURE_CHANNEL_NOT_READY (no context, being replaced, or the certificate
// changed; the last requests the upkeep). Call ReleaseContext whatever it answered.
RTS_RESULT AcquireContext(RTS_HANDLE* phContext);
void ReleaseContext();
// The certificate's share of the hooks: settings, certificate application, events, upkeep.
RTS_RESULT CertificateHook(RTS_UI32 ulHook);

}  // namespace secch
