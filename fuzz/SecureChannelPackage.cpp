// Secure packages as a programming system sends them on one channel: the input is up to eight
// requests (each a u16 length and its bytes, after a u16 that sizes the channel's buffers),
// handed to the secure channel in order, with CmpOpenSSL behind it and the device certificate
// of the store taken into use (named in the configuration, as after an earlier start). Every
// secure package sent back must carry a header whose content size is what follows it; the
// channel's close releases what the channel held, so every input starts on a plain channel.
#include "CmpOpenSSLFuzz.h"
#include "CmpSecureChannelPrivate.h"
#include "ComponentRecords.h"
#include "FakeChannelServer.h"

#include "CmpBinTagUtilItf.h"
#include "CmpChannelServerItf.h"
#include "CmpLogOnline.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "SysTargetItf.h"

#include <cstring>
#include <vector>

namespace {

using velmora::fuzz::Fail;
using velmora::fuzz::MustRun;

constexpr RTS_UI32 kChannel = 2;
constexpr RTS_UI32 kSession = 0x80004321u;
constexpr int kMaxPackages = 8;

// CmpOpenSSL's functions as the component manager would hand them to the secure channel.
#define ROW(fn) {#fn, reinterpret_cast<RTS_VOID_FCTPTR>(&fn)}
const struct {
    const char* name;
    RTS_VOID_FCTPTR function;
} kOpenSSL[] = {
    ROW(TlsCreateContext2), ROW(TlsFreeContext), ROW(TlsBufferOpen), ROW(TlsBufferDataReveived),
    ROW(TlsBufferDataSent), ROW(TlsBufferDataToSendAvailable), ROW(TlsBufferNumOfWrittenBlocks), ROW(TlsAccept),
    ROW(TlsConnect), ROW(TlsRead), ROW(TlsWrite), ROW(TlsClose), ROW(X509CertStoreOpen), ROW(X509CertStoreClose),
    ROW(X509CertStoreRegister), ROW(X509CertStoreUnregister), ROW(X509CertStoreGetRegisteredCert),
    ROW(X509CertStoreSearchGetFirst), ROW(X509CertCompare), ROW(X509CertGetThumbprint), ROW(X509CertClose),
    ROW(X509CertCreateSelfSignedAsync), ROW(X509CertInfoInit), ROW(X509CertInfoExit), ROW(RtsOIDCreate),
    ROW(CmpOpenSSLGetState),
};
#undef ROW

RTS_RESULT GetApi(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32, RTS_UI32, RTS_UI32) {
    for (const auto& row : kOpenSSL) {
        if (strcmp(row.name, pszName) == 0) {
            *ppfFunction = row.function;
            return ERR_OK;
        }
    }
    return ERR_NO_OBJECT;
}

RTS_HANDLE BringUp() {
    static RTS_HANDLE hClosed = RTS_INVALID_HANDLE;
    if (hClosed != RTS_INVALID_HANDLE) return hClosed;
    velmora::fuzz::BringUpFiles("[SysFile]\n[SysTarget]\nNodeName=Fuzz\nDeviceName=Device\nVendorName=Vendor\n");
    opensslfuzz::BringUp();
    // The channel server's close event, which the secure channel listens to.
    hClosed = EventCreate(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, nullptr);
    if (hClosed == RTS_INVALID_HANDLE) Fail("cannot create the channel-closed event");
    // The device certificate with its key, named as the one last taken into use.
    RTS_HANDLE own = opensslfuzz::OwnCertificate();
    opensslfuzz::WriteOwnKeyFile();
    char thumbprint[41] = "";
    if (cmpopenssl::X509CertGetThumbprintText(own, sizeof(thumbprint), thumbprint) != ERR_OK) Fail("no thumbprint");
    X509CertClose(own);
    SettgSetStringValue(SECCH_SETTINGS_SECTION, SECCH_KEY_CERTIFICATE_HASH, thumbprint, 40);

    MustRun(CmpBinTagUtil__Entry, {CH_INIT});
    MustRun(CmpSrv__Entry, {CH_INIT, CH_INIT3});
    velmora::test::Component(CmpSecureChannel__Entry);
    secch::BindImports(&GetApi);
    if (!secch::Tls().complete()) Fail("the secure channel misses functions of CmpOpenSSL");
    MustRun(CmpSecureChannel__Entry, {CH_INIT, CH_INIT3, CH_INIT_TASKS, CH_INIT_COMM, CH_COMM_CYCLE});
    if (secch::g_communicationMode.load() != SECCH_MODE_PLAIN_AND_ENCRYPTED) Fail("not in the default mode");
    return hClosed;
}

// A secure package sent back: its header says what follows it.
void CheckReply(const fakechannel::Bytes& reply) {
    if (reply.size() < 2 || online::Le16(reply.data()) != SRVPROT_SECURE) return;
    SecChSecureHeader header{};
    if (!secch::ReadSecureHeader(reply.data(), static_cast<RTS_UI32>(reply.size()), &header)) {
        Fail("a secure reply shorter than its header");
    }
    if (header.contentSize != reply.size() - SECCH_HEADER_SIZE) Fail("a secure reply's content size is wrong");
    if (header.contentSize > 0 && header.blockCount == 0) Fail("a secure reply with content and no record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const RTS_HANDLE hClosed = BringUp();
    velmora::fuzz::Input input(data, size);
    const RTS_UI32 bufferSize = 256 + input.U16();
    fakechannel::Reset();
    fakechannel::Open(kChannel, bufferSize);
    fakechannel::SetSession(kChannel, kSession);
    for (int i = 0; i < kMaxPackages && !input.empty(); ++i) {
        const RTS_UI16 length = input.U16();
        const std::string_view bytes = input.Take(length);
        const fakechannel::Bytes request(bytes.begin(), bytes.end());
        DataUnit req{}, reply{};
        fakechannel::Receive(kChannel, request, &req, &reply);
        const size_t before = fakechannel::Sent(kChannel).size();
        SecChServerHandleRequest(kChannel, req, reply, 1);
        const std::vector<fakechannel::Bytes> sent = fakechannel::Sent(kChannel);
        if (sent.size() > before + 1) Fail("more than one reply to a package");
        if (sent.size() > before) CheckReply(sent.back());
    }
    EVTPARAM_ChannelClosed closed{EVT_CHANNEL_HIGH_WORD | kChannel, ERR_OK};
    EventPost2(hClosed, EVTPARAMID_CHANNEL_CLOSED, EVTVERSION_CHANNEL_CLOSED, &closed);
    if (secch::ChannelRunsEncrypted(kChannel)) Fail("the closed channel still runs encrypted");
    return 0;
}
