// The secure channel with CmpOpenSSL in a running system (the channel server is its double): the
// first comm cycles make the device's self-signed certificate and the TLS context, a client of
// the test's own (OpenSSL over memory BIOs) shakes hands in secure packages and gets encrypted
// replies, the channel then refuses plain requests until it is closed, the modes decide what
// plain traffic may do, bad headers are refused, a request handed over again is served from its
// plaintext, a node-name change in ONLY_ENCRYPTED leads to a new certificate, and the component's
// own client side talks to its server side.
#include "CMItf.h"
#include "CmpAsyncMgrItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpOpenSSLInternal.h"
#include "CmpSecureChannelItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "FakeChannelServer.h"
#include "OpenSSLTestSupport.h"
#include "SecureTransport.h"
#include "ServiceClient.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysSocketItf.h"
#include "SysTargetItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysTimeRtcItf.h"

#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <thread>

namespace {

using namespace ossltest;
using velmora::test::DirectTransport;
using velmora::test::OpenSecurePackage;
using velmora::test::SecureHeader;
using velmora::test::SecurePackage;
using velmora::test::SecureTransport;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;

constexpr RTS_UI32 kChannel = 2;  // the channel double describes channels 0-3
constexpr RTS_UI32 kSession = 0x80005678u;
constexpr RTS_UI32 kEventGroup = 24;  // served through an event of the service server

// --- a service-group owner: answers group 2 with the request's content reversed ------------------

cmpframe::CmLink s_ownerCm;
std::atomic<RTS_UI32> s_lastRequestSize{0};
std::atomic<int> s_eventCalls{0};
RTS_HANDLE s_groupEvent = RTS_INVALID_HANDLE;

RTS_RESULT Serve(RTS_UI32 ulChannelId, ServiceHeader*, DataUnit request, DataUnit reply) {
    s_lastRequestSize = request.ulCount;
    if (reply.ulCount < request.ulCount) return ERR_BUFFERSIZE;
    for (RTS_UI32 i = 0; i < request.ulCount; ++i) reply.pData[i] = request.pData[request.ulCount - 1 - i];
    return ServerFinishRequest(ulChannelId, reply.pData, request.ulCount);
}

// The group served through an event: the first delivery asks to be handed over again.
void ServeEvent(EventParameter* pEventParam) {
    auto* p = static_cast<ServiceEventParameter*>(pEventParam->pParameter);
    if (++s_eventCalls == 1) {
        p->Result = ERR_CALL_AGAIN;
        return;
    }
    memcpy(p->Reply.pData, p->Request.pData, p->Request.ulCount);
    p->Reply.ulCount = p->Request.ulCount;
    p->Result = ERR_OK;
}

// The channel server's event, made as the channel server makes it.
RTS_HANDLE s_channelClosed = RTS_INVALID_HANDLE;

RTS_RESULT OwnerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT2) s_channelClosed = EventCreate(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, nullptr);
    if (ulHook == CH_EXIT2 && s_channelClosed != RTS_INVALID_HANDLE) {
        EventDelete(s_channelClosed);
        s_channelClosed = RTS_INVALID_HANDLE;
    }
    if (ulHook == CH_INIT_COMM) {
        s_groupEvent = EventOpen(kEventGroup, CMPID_CmpSrv, nullptr);
        if (s_groupEvent != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_groupEvent, &ServeEvent, 0);
        return ServerRegisterServiceHandler(SRVGROUP_APP, &Serve);
    }
    if (ulHook == CH_EXIT_COMM) {
        if (s_groupEvent != RTS_INVALID_HANDLE) {
            EventUnregisterCallbackFunction(s_groupEvent, &ServeEvent);
            EventClose(s_groupEvent);
        }
        s_groupEvent = RTS_INVALID_HANDLE;
        return ServerUnRegisterServiceHandler(SRVGROUP_APP, &Serve);
    }
    return ERR_OK;
}
RTS_RESULT OwnerExports() { return ERR_OK; }
RTS_UI32 OwnerVersion() { return RTS_CMP_VERSION; }
RTS_RESULT OwnerEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_ownerCm, {0x7E21, OwnerExports, OwnerVersion, OwnerHook});
}

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 0},      {"CmpSettings", CmpSettings__Entry, 0},
    {"CmpLog", CmpLog__Entry, 0},              {"SysFile", SysFile__Entry, 0},
    {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0},    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0}, {"SysTarget", SysTarget__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0}, {"CmpSrv", CmpSrv__Entry, 0},
    {"CmpOpenSSL", CmpOpenSSL__Entry, 0},      {"CmpSecurityManager", CmpSecurityManager__Entry, 0},
    {"ServiceOwner", OwnerEntry, 0},
    {"SysCpuHandling", SysCpuHandling__Entry, 1}, {"SysDir", SysDir__Entry, 1},
    {"SysEvent", SysEvent__Entry, 1},          {"SysExcept", SysExcept__Entry, 1},
    {"SysMem", SysMem__Entry, 1},              {"SysSocket", SysSocket__Entry, 1},
    {"SysTask", SysTask__Entry, 1},            {"SysTime", SysTime__Entry, 1},
    {nullptr, nullptr, 0},
};

std::string CertificateHash() {
    char text[160] = "";
    RTS_I32 length = sizeof(text);
    SettgGetStringValue(SECCH_SETTINGS_SECTION, SECCH_KEY_CERTIFICATE_HASH, text, &length, "", 0);
    return text;
}

std::string NodeName() {
    RTS_WCHAR name[SYSTARGET_NODE_NAME_BUFFER] = {};
    RTS_I32 length = SYSTARGET_NODE_NAME_BUFFER;
    SysTargetGetNodeName(name, &length, 0, 0);
    std::string text;
    for (RTS_I32 i = 0; name[i] != 0; ++i) text.push_back(static_cast<char>(name[i]));
    return text;
}

bool Encrypted(RTS_UI32 channel) {
    RTS_UI32 state = 0, size = sizeof(ChannelInfo);
    ChannelInfo info{};
    return SecChServerGetChannelInfoByIndex(channel, &state, &info, &size) == ERR_OK && info.bEncrypted == 1;
}

class SecureChannelTest : public OpenSSLTest {
protected:
    const StaticComponentTable* Table() const override { return kTable; }

    void StartChannel(const std::string& configuration = "", RTS_UI32 bufferSize = 100000) {
        fakechannel::Reset();
        fakechannel::Open(kChannel, bufferSize);
        fakechannel::SetSession(kChannel, kSession);
        s_eventCalls = 0;
        Start(configuration);
        direct_ = std::make_unique<DirectTransport>(kChannel, &fakechannel::Receive, &SecChServerHandleRequest,
                                                    &fakechannel::Sent);
    }
    void TearDown() override {
        direct_.reset();
        OpenSSLTest::TearDown();
    }

    static void CommCycle() { CMCallHook(CH_COMM_CYCLE, 0, 0, 0); }

    // Comm cycles until the certificate taken into use is named in the configuration (the same
    // pass makes the context); false when that did not come in time.
    // The key comes from the certificate worker, the lowest-priority thread: a busy machine starves
    // it for a minute or more, so the bound only guards against a hang.
    static bool WaitForCertificate(const std::string& before = "") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (std::chrono::steady_clock::now() < deadline) {
            CommCycle();
            const std::string hash = CertificateHash();
            if (!hash.empty() && hash != before) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    RTS_RESULT Deliver(const Bytes& request, RTS_UI32 bFirstCall = 1) {
        DataUnit req{}, reply{};
        fakechannel::Receive(kChannel, request, &req, &reply);
        return SecChServerHandleRequest(kChannel, req, reply, bFirstCall);
    }

    static Bytes Plain(const Bytes& content) {
        return ServiceClient::BuildRequest(SRVPROT_PLAIN, SRVGROUP_APP, 1, kSession, content);
    }

    std::unique_ptr<DirectTransport> direct_;
};

TEST(SecureChannelSize, EachRecordOfTheBufferCarriesItsShareOfPlaintext) {
    const std::pair<RTS_UI32, RTS_UI32> cases[] = {{367, 0},       {368, 0},       {1000, 632},     {16407, 16039},
                                                   {16408, 16040}, {32791, 16040}, {32792, 32080}, {100000, 96240}};
    for (const auto& [size, plain] : cases) EXPECT_EQ(SecChGetSecureChannelSize(size), plain) << size;
}

TEST_F(SecureChannelTest, TheFirstCommCyclesMakeASelfSignedCertificateAndTheContext) {
    StartChannel();
    CommCycle();
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpSecureChannel, "Started creating a self signed certificate."), 1u);
    ASSERT_TRUE(WaitForCertificate());
    ASSERT_EQ(FolderFiles("own/cert").size(), 1u);
    const std::string der = Host(".pki/own/cert/" + FolderFiles("own/cert")[0]);
    EXPECT_EQ(CertificateHash() + ".der", FolderFiles("own/cert")[0]) << "the thumbprint taken into use";
    // Whole in one entry, as who waits for it looks for it.
    const auto ready = cmplog::testing::EntriesWith("certificate for encrypted communication ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(cmplog::testing::TextOf(ready[0]), "Self-signed certificate for encrypted communication ready: "
                                                 "<thumbprint>" + CertificateHash() + "</thumbprint>");
    const std::string text = MustShell("openssl x509 -inform DER -in '" + der + "' -noout -text -dates");
    EXPECT_NE(text.find("CN = " + NodeName()), std::string::npos) << text;
    EXPECT_NE(text.find("unstructuredName = Vendor: "), std::string::npos) << text;
    EXPECT_NE(text.find("unstructuredName = Device: "), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    const std::string days = MustShell("openssl x509 -inform DER -in '" + der + "' -noout -checkend 2505600 && "
                                       "! openssl x509 -inform DER -in '" + der + "' -noout -checkend 2595600; echo $?");
    EXPECT_EQ(days.substr(days.size() - 2), "0\n") << "valid for 30 days: " << days;
    // Nothing more is made while the certificate is there.
    for (int i = 0; i < 3; ++i) CommCycle();
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpSecureChannel, "Started creating a self signed certificate."), 1u);
}

TEST_F(SecureChannelTest, AClientShakesHandsInSecurePackagesAndGetsEncryptedReplies) {
    StartChannel();
    ASSERT_TRUE(WaitForCertificate());
    // A plain request before: handed on.
    EXPECT_EQ(Deliver(Plain({1, 2, 3, 4})), ERR_OK);
    EXPECT_FALSE(Encrypted(kChannel));

    SecureTransport secure(*direct_);
    ASSERT_EQ(secure.Handshake(), ERR_OK);
    EXPECT_EQ(secure.Version(), "TLSv1.3");
    EXPECT_EQ(secure.PeerSubject().find("/CN=" + NodeName()), 0u) << secure.PeerSubject();
    EXPECT_TRUE(Encrypted(kChannel));
    // The reply package keeps the request's header but for its content.
    SecureHeader sent, received;
    Bytes tls;
    ASSERT_TRUE(OpenSecurePackage(secure.lastSent(), &sent, nullptr));
    ASSERT_TRUE(OpenSecurePackage(secure.lastReceived(), &received, &tls));
    EXPECT_EQ(received.contentSize, tls.size());
    EXPECT_EQ(received.blockCount, velmora::test::TlsRecordCount(tls));
    received.contentSize = sent.contentSize;
    received.blockCount = sent.blockCount;
    EXPECT_EQ(SecurePackage({}, &received), SecurePackage({}, &sent));

    // A service request of 40 bytes of content reaches the service server as plaintext, and its
    // reply comes back in one package.
    ServiceClient client(secure);
    client.setSession(kSession);
    Bytes content(40 - 20);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<RTS_UI8>('a' + i);
    const ServiceReply reply = client.Call(SRVGROUP_APP, 1, content);
    EXPECT_EQ(s_lastRequestSize.load(), content.size());
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.serviceGroup, SRVGROUP_APP | SRV_REPLY_GROUP_FLAG);
    EXPECT_EQ(reply.content, Bytes(content.rbegin(), content.rend()));
    ASSERT_TRUE(OpenSecurePackage(secure.lastReceived(), &received, nullptr));
    EXPECT_GE(received.blockCount, 1u);

    // A new certificate for the channel's use (an administrator's creation) takes the old one's
    // place: the channel takes it into use, the old one's files go, and the connection made with
    // the old one goes on.
    const std::string before = CertificateHash();
    X509CertInfo info{};
    for (auto* a = cmpopenssl::X509CertAppGetFirst(nullptr); a != nullptr; a = cmpopenssl::X509CertAppGetNext(a, nullptr)) {
        if (a->cmpId == CMPID_CmpSecureChannel) { ASSERT_EQ(cmpopenssl::X509CertInfoCopy(&a->info, &info), ERR_OK); }
    }
    ASSERT_GT(info.subjectCount, 0u);
    RTS_UI64 now = 0;
    SysTimeRtcHighResGet(&now);
    info.validFrom = now - 3600000;
    info.validUntil = now + 60ull * 86400000;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE fresh = X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, &info, 0, &result);
    X509CertInfoExit(&info);
    ASSERT_EQ(result, ERR_OK);
    X509CertClose(fresh);
    ASSERT_TRUE(WaitForCertificate(before));
    EXPECT_EQ(FolderFiles("own/cert"), std::vector<std::string>{CertificateHash() + ".der"});
    EXPECT_EQ(FolderFiles("own/key").size(), 1u);
    const ServiceReply again = client.Call(SRVGROUP_APP, 1, content);
    ASSERT_TRUE(again.received);
    EXPECT_EQ(again.content, Bytes(content.rbegin(), content.rend()));

    // The channel runs encrypted for good: a plain request is refused.
    EXPECT_EQ(Deliver(Plain({1, 2, 3, 4})), ERR_SECURE_REQUEST_REFUSED);
    // Until the channel server closes it.
    EVTPARAM_ChannelClosed closed{EVT_CHANNEL_HIGH_WORD | kChannel, ERR_OK};
    EventPost2(s_channelClosed, EVTPARAMID_CHANNEL_CLOSED, EVTVERSION_CHANNEL_CLOSED, &closed);
    EXPECT_FALSE(Encrypted(kChannel));
    EXPECT_EQ(Deliver(Plain({1, 2, 3, 4})), ERR_OK);
}

TEST_F(SecureChannelTest, PackagesWithABadHeaderAreRefused) {
    StartChannel();
    ASSERT_TRUE(WaitForCertificate());
    const Bytes tls{0x16, 0x03, 0x01, 0x00, 0x01, 0x01};
    auto header = [&] {
        SecureHeader h;
        h.contentSize = static_cast<RTS_UI32>(tls.size());
        h.blockCount = 1;
        return h;
    };
    using Change = void (*)(SecureHeader&);
    const std::pair<const char*, Change> cases[] = {
        {"no records", [](SecureHeader& h) { h.blockCount = 0; }},
        {"no content", [](SecureHeader& h) { h.contentSize = 0; }},
        {"version 2", [](SecureHeader& h) { h.version = 2; }},
        {"byte 22", [](SecureHeader& h) { h.reserved2 = 1; }},
        {"header size", [](SecureHeader& h) { h.headerSize = 16; }},
        {"a session", [](SecureHeader& h) { h.sessionId = kSession; }},
    };
    for (const auto& [name, change] : cases) {
        SecureHeader bad = header();
        change(bad);
        EXPECT_EQ(Deliver(SecurePackage(tls, &bad)), ERR_SECURE_REQUEST_REFUSED) << name;
    }
    EXPECT_EQ(Deliver(Bytes{0x57, 0x75, 20, 0}), ERR_SECURE_REQUEST_REFUSED) << "shorter than a header";
    // The refusal names the client (here, without a channel server, by its channel).
    EXPECT_GE(cmplog::testing::CountLogged(CMPID_CmpSecureChannel, "Secure package of <address>channel "), 1u);
    EXPECT_FALSE(Encrypted(kChannel));
    // A valid header with bytes that are no TLS: the channel runs encrypted, the step fails.
    const SecureHeader valid = header();
    EXPECT_EQ(Deliver(SecurePackage(Bytes{1, 2, 3, 4, 5, 6}, &valid)), ERR_FAILED);
}

TEST_F(SecureChannelTest, OnlyEncryptedRefusesPlainRequestsAndServesEncryptedOnes) {
    StartChannel("[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_ENCRYPTED\n");
    // The security manager holds the setting, with the configured row.
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE setting = SecManFindSetting(CMPID_CmpSecureChannel, SECCH_SETTING_COMMUNICATION_MODE, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(SecManGetSelectableSetting(setting, &result)->ulId, SECCH_MODE_ONLY_ENCRYPTED);
    ASSERT_TRUE(WaitForCertificate());
    EXPECT_EQ(Deliver(Plain({1, 2, 3, 4})), ERR_SECURE_REQUEST_REFUSED);
    SecureTransport secure(*direct_);
    ServiceClient client(secure);
    client.setSession(kSession);
    EXPECT_EQ(client.Call(SRVGROUP_APP, 1, {1, 2, 3, 4}).content, (Bytes{4, 3, 2, 1}));

    // The channel of a component of the runtime (the web visualisation's) never leaves the
    // process: its plain requests are served; every other channel's stay refused.
    fakechannel::Open(kChannel + 1, 100000);
    fakechannel::SetSession(kChannel + 1, kSession);
    fakechannel::SetInProcess(kChannel + 1, true);
    DirectTransport inProcess(kChannel + 1, &fakechannel::Receive, &SecChServerHandleRequest, &fakechannel::Sent);
    ServiceClient own(inProcess);
    own.setSession(kSession);
    EXPECT_EQ(own.Call(SRVGROUP_APP, 1, {5, 6, 7, 8}).content, (Bytes{8, 7, 6, 5}));
    fakechannel::SetInProcess(kChannel + 1, false);
    DataUnit req{}, reply{};
    fakechannel::Receive(kChannel + 1, Plain({1, 2, 3, 4}), &req, &reply);
    EXPECT_EQ(SecChServerHandleRequest(kChannel + 1, req, reply, 1), ERR_SECURE_REQUEST_REFUSED);
}

TEST_F(SecureChannelTest, ARequestHandedOverAgainIsServedFromItsPlaintext) {
    StartChannel();
    ASSERT_TRUE(WaitForCertificate());
    SecureTransport secure(*direct_);
    ASSERT_EQ(secure.Handshake(), ERR_OK);
    // The service server asks for the request again; nothing is answered yet.
    Bytes reply;
    bool received = true;
    EXPECT_EQ(secure.Exchange(ServiceClient::BuildRequest(SRVPROT_PLAIN, kEventGroup, 3, kSession, {9, 8, 7, 6}),
                              &reply, &received),
              ERR_CALL_AGAIN);
    EXPECT_FALSE(received);
    // The channel server hands the same package over again: its plaintext is served.
    const size_t before = fakechannel::Sent(kChannel).size();
    EXPECT_EQ(Deliver(secure.lastSent(), 0), ERR_OK);
    EXPECT_EQ(s_eventCalls.load(), 2);
    ASSERT_EQ(fakechannel::Sent(kChannel).size(), before + 1);
    SecureHeader header;
    Bytes tls;
    ASSERT_TRUE(OpenSecurePackage(fakechannel::LastSent(kChannel), &header, &tls));
    EXPECT_EQ(header.protocolId, velmora::test::kSecureProtocol);
    EXPECT_GT(header.contentSize, 20u) << "an encrypted reply";
}

TEST_F(SecureChannelTest, ANodeNameChangeInOnlyEncryptedLeadsToANewCertificate) {
    StartChannel("[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_ENCRYPTED\n");
    ASSERT_TRUE(WaitForCertificate());
    SecureTransport first(*direct_);
    ServiceClient firstClient(first);
    firstClient.setSession(kSession);
    ASSERT_TRUE(firstClient.Call(SRVGROUP_APP, 1, {1}).received);
    const std::string before = CertificateHash();

    const std::u16string renamed = u"plc-renamed";
    ASSERT_EQ(SysTargetSetNodeName(reinterpret_cast<const RTS_WCHAR*>(renamed.c_str())), ERR_OK);
    EXPECT_EQ(CertificateHash(), "") << "forgotten at once";
    ASSERT_TRUE(WaitForCertificate(before));
    EXPECT_EQ(FolderFiles("own/cert").size(), 2u);
    // The channel that runs keeps its connection; a new channel gets the new certificate.
    EXPECT_EQ(firstClient.Call(SRVGROUP_APP, 1, {2, 3}).content, (Bytes{3, 2}));
    fakechannel::Open(kChannel + 1, 100000);
    fakechannel::SetSession(kChannel + 1, kSession);
    DirectTransport other(kChannel + 1, &fakechannel::Receive, &SecChServerHandleRequest, &fakechannel::Sent);
    SecureTransport second(other);
    ASSERT_EQ(second.Handshake(), ERR_OK);
    EXPECT_EQ(second.PeerSubject().find("/CN=plc-renamed"), 0u) << second.PeerSubject();
}

TEST_F(SecureChannelTest, AStartWithItsCertificateServesEncryptedChannelsBeforeItsFirstCommCycle) {
    StartChannel("[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_ENCRYPTED\n");
    ASSERT_TRUE(WaitForCertificate());
    direct_.reset();
    Stop();
    // The runtime says it is ready once its start hooks have run: a client that connects at once
    // must not be refused because no comm cycle has made the context yet.
    StartChannel("[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_ENCRYPTED\n");
    SecureTransport secure(*direct_);
    ASSERT_EQ(secure.Handshake(), ERR_OK);
    ServiceClient client(secure);
    client.setSession(kSession);
    EXPECT_EQ(client.Call(SRVGROUP_APP, 1, {4, 5}).content, (Bytes{5, 4}));
}

TEST_F(SecureChannelTest, OnlyEncryptedMakesOneCertificateAtATimeWhileClientsKnock) {
    StartChannel("[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_ENCRYPTED\n");
    // Clients that knock while the certificate is made are refused as not ready; each refusal
    // asks the next comm cycle to look again, which must not start a second making.
    for (int i = 0; i < 4; ++i) {
        CommCycle();
        fakechannel::Open(kChannel + 1 + i, 100000);
        fakechannel::SetSession(kChannel + 1 + i, kSession);
        DirectTransport knock(kChannel + 1 + i, &fakechannel::Receive, &SecChServerHandleRequest, &fakechannel::Sent);
        SecureTransport secure(knock);
        if (secure.Handshake() == ERR_OK) break;
    }
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpSecureChannel, "Started creating a self signed certificate."), 1u);
    ASSERT_TRUE(WaitForCertificate());
    EXPECT_EQ(FolderFiles("own/cert").size(), 1u);
}

// --- the component's own client side against its server side --------------------------------------

struct ClientPeer {
    std::deque<Bytes> toServer;
    std::vector<Bytes> replies;
};

RTS_RESULT QueueForServer(RTS_UI8* pData, RTS_UI32 ulSize, RTS_UINTPTR userValue) {
    reinterpret_cast<ClientPeer*>(userValue)->toServer.emplace_back(pData, pData + ulSize);
    return ERR_OK;
}
RTS_RESULT KeepReply(RTS_UI8* pData, RTS_UI32 ulSize, RTS_UINTPTR userValue) {
    reinterpret_cast<ClientPeer*>(userValue)->replies.emplace_back(pData, pData + ulSize);
    return ERR_OK;
}

TEST_F(SecureChannelTest, TheClientSideTalksToTheServerSide) {
    StartChannel();
    ASSERT_TRUE(WaitForCertificate());
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE context = TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, nullptr, TLS_VERIFY_NONE, &result);
    ASSERT_EQ(result, ERR_OK);
    ClientPeer peer;
    const auto user = reinterpret_cast<RTS_UINTPTR>(&peer);
    RTS_HANDLE hClient = SecChClientInit(&QueueForServer, user, &KeepReply, user, context, 100000, 0, &result);
    ASSERT_EQ(result, ERR_OK);
    Bytes request = Plain({'p', 'i', 'n', 'g'});
    ASSERT_EQ(SecChClientSendData(hClient, DataUnit{request.data(), static_cast<RTS_UI32>(request.size())}), ERR_OK);
    for (int step = 0; step < 10 && !peer.toServer.empty(); ++step) {
        const size_t before = fakechannel::Sent(kChannel).size();
        EXPECT_EQ(Deliver(peer.toServer.front()), ERR_OK);
        peer.toServer.pop_front();
        ASSERT_EQ(fakechannel::Sent(kChannel).size(), before + 1);
        Bytes answer = fakechannel::LastSent(kChannel);
        EXPECT_EQ(SecChClientDataReceived(hClient, DataUnit{answer.data(), static_cast<RTS_UI32>(answer.size())}),
                  ERR_OK);
    }
    ASSERT_EQ(peer.replies.size(), 1u);
    const ServiceReply reply = ServiceClient::ParseReply(peer.replies[0]);
    EXPECT_EQ(reply.content, (Bytes{'g', 'n', 'i', 'p'}));
    Bytes junk(10, 0);
    EXPECT_EQ(SecChClientDataReceived(hClient, DataUnit{junk.data(), 10}), ERR_INVALID_SECURE_PACKET);
    EXPECT_EQ(SecChClientCleanup(hClient), ERR_OK);
    EXPECT_EQ(TlsFreeContext(context), ERR_OK);
}

}  // namespace
