// The certificate service (group 34) through the real service server and secure channel, with
// the channel server's test doubles in front and a stand-in user manager behind: importing,
// exporting, listing page by page, deleting and moving certificates, the certificate
// applications, self-signed certificates made as jobs, access checks and malformed requests.
#include "CmpAsyncMgrItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpOpenSSLInternal.h"
#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"
#include "FakeChannelClient.h"
#include "FakeChannelServer.h"
#include "OpenSSLTestCerts.h"
#include "OpenSSLTestInfo.h"
#include "OpenSSLTestSupport.h"
#include "ServiceClient.h"
#include "CmpSettingsItf.h"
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

#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace ossltest;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

// The tests address the certificate service by this group. The numbers passed to Call are its
// services: 1 imports, 2 exports, 3 deletes, 4 moves, 5 lists certificates, 6 lists applications,
// 7 starts a self-signed certificate and 9 reads a job's status.
constexpr RTS_UI32 kGroup = 34;
constexpr RTS_UI32 kChannel = 5;
// StartService gives this session to both the channel double and the client. The two must agree,
// or the client's requests would not belong to the channel's session.
constexpr RTS_UI32 kSession = 0x80001234u;
constexpr RTS_UI32 kResult = 0xFF7F;
// Tests that request 1024-bit keys in tag 9 start with this configuration, since it lowers the
// minimum key size to that value.
constexpr const char* kSmallKeys = "[CmpOpenSSL]\nMinAsymmetricKeySize=1024\n";

// --- the user manager's stand-in (and the channel server's close event) ----------------------

struct UserMgr {
    // One answer for all objects and rights. A test changes it after the start to have the next
    // request refused.
    RTS_RESULT answer = ERR_OK;
    std::vector<std::string> checked;               // "<object>:<rights>"
    std::vector<std::string> added, removed;        // objects, "<object>:<used rights>" when added
    RTS_HANDLE channelClosed = RTS_INVALID_HANDLE;  // the channel server's event
};
// Shared by the exported functions, which have no context argument, and the tests. StartService
// replaces the whole record, so nothing recorded by one start is seen after the next.
UserMgr& U() {
    static UserMgr u;
    return u;
}
int g_object = 0;
// The check is recorded before the answer is given, so refused checks appear in the list too. The
// session is not compared.
RTS_RESULT UserMgrHasAccessRights(const char* pszObject, RTS_UI32 /*ulSession*/, RTS_UI32 ulRights) {
    U().checked.push_back(std::string(pszObject) + ":" + std::to_string(ulRights));
    return U().answer;
}
RTS_HANDLE UserMgrObjectAdd(const char* pszObject, RTS_RESULT* pResult) {
    U().added.push_back(pszObject);
    *pResult = ERR_OK;
    return &g_object;
}
// Opening counts as removing: UserMgrObjectRemove gets only the handle, which is the same for all
// objects, so the name has to be caught here.
RTS_HANDLE UserMgrObjectOpen(const char* pszObject, RTS_RESULT* pResult) {
    U().removed.push_back(pszObject);
    *pResult = ERR_OK;
    return &g_object;
}
RTS_RESULT UserMgrObjectRemove(RTS_HANDLE) { return ERR_OK; }
// The refusal block the real user manager writes: the result and the object that was refused.
RTS_RESULT UserMgrAddOnlineAccessError(BTagWriter* pWriter, RTS_RESULT refusal, const char* pszObject,
                                       RTS_UI32 ulRights, RTS_UI32 /*ulSessionId*/) {
    // Low byte first, the order in which the tests read it back with U16.
    RTS_UI8 code[2] = {static_cast<RTS_UI8>(refusal), static_cast<RTS_UI8>(refusal >> 8)};
    // Only the low byte of the rights is carried. That is enough for the values used here, which
    // are 1, 2 and 3.
    RTS_UI8 rights[4] = {static_cast<RTS_UI8>(ulRights), 0, 0, 0};
    // Two groups follow each other: 0x82 holds the result in tag 0x20, and 0x83 holds the object's
    // name in tag 3 and the wanted rights in tag 8. There is no 0xFF7F tag, which is how a refusal
    // differs from a service's own result.
    BTagWriterStartTag(pWriter, 0x82, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(pWriter, 0x20, BTAG_ALIGN_4_2, 0, code, 2);
    BTagWriterEndTag(pWriter, 0x82);
    BTagWriterStartTag(pWriter, 0x83, BTAG_ALIGN_4_0, 0);
    // The terminator is sent along, so a test can read the content directly as a C string.
    BTagWriteSingleTag(pWriter, 0x03, BTAG_ALIGN_4_2, 1, pszObject, static_cast<RTS_UI32>(strlen(pszObject) + 1));
    BTagWriteSingleTag(pWriter, 0x08, BTAG_ALIGN_4_0, 0, rights, 4);
    BTagWriterEndTag(pWriter, 0x83);
    return ERR_OK;
}
// The handle does not tell the objects apart, so the rights go to the object added last. This
// relies on the rights being set after an object is added and before the next one is:
// "Device.X509" then becomes "Device.X509:3". At least one object must have been added.
RTS_RESULT UserMgrObjectSetUsedRights(RTS_HANDLE, RTS_UI32 ulRights) {
    U().added.back() += ":" + std::to_string(ulRights);
    return ERR_OK;
}

// Shared by UserMgrExports and UserMgrEntry, so the functions are registered through the same link
// that the entry was filled with.
cmpframe::CmLink g_link;
RTS_RESULT UserMgrExports() {
    // Static, so the rows outlive the call that registers them.
    static const ApiExportRow rows[] = {
        RTS_EXPORT_ROW(UserMgrHasAccessRights, 0, 0),   RTS_EXPORT_ROW(UserMgrObjectAdd, 0, 0),
        RTS_EXPORT_ROW(UserMgrObjectOpen, 0, 0),        RTS_EXPORT_ROW(UserMgrObjectRemove, 0, 0),
        RTS_EXPORT_ROW(UserMgrObjectSetUsedRights, 0, 0), RTS_EXPORT_ROW(UserMgrAddOnlineAccessError, 0, 0),
        // The channel double's host addresses, for what the service keeps per host.
        RTS_EXPORT_ROW(NetServerGetChannelAddress, 0, 0), RTS_EXPORT_END,
    };
    return g_link.RegisterExports(nullptr, rows);
}
RTS_UI32 UserMgrVersion() { return RTS_CMP_VERSION; }
// The event lives from CH_INIT2 to CH_EXIT2, and its handle is kept in the shared record for the
// test that posts a closed channel. An exit without a created event deletes nothing.
RTS_RESULT UserMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT2) U().channelClosed = EventCreate(0x10001, 10, nullptr);
    if (ulHook == CH_EXIT2 && U().channelClosed != RTS_INVALID_HANDLE) EventDelete(U().channelClosed);
    return ERR_OK;
}
// The id 0x7E5A ties this entry to its table row. An application registered under the same id is
// therefore listed with the component name "UserMgrPeer".
RTS_RESULT UserMgrEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, g_link, {0x7E5A, UserMgrExports, UserMgrVersion, UserMgrHook});
}

// The components of the test runtime, ended by the row of null pointers. The names matter to the
// tests: the list of applications shows them in tag 22 as the owners.
const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 0},      {"CmpSettings", CmpSettings__Entry, 0},
    {"CmpLog", CmpLog__Entry, 0},              {"SysFile", SysFile__Entry, 0},
    {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0},    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0}, {"SysTarget", SysTarget__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0}, {"CmpSrv", CmpSrv__Entry, 0},
    {"CmpOpenSSL", CmpOpenSSL__Entry, 0},      {"UserMgrPeer", UserMgrEntry, 0},
    {"SysCpuHandling", SysCpuHandling__Entry, 1}, {"SysDir", SysDir__Entry, 1},
    {"SysEvent", SysEvent__Entry, 1},          {"SysExcept", SysExcept__Entry, 1},
    {"SysMem", SysMem__Entry, 1},              {"SysSocket", SysSocket__Entry, 1},
    {"SysTask", SysTask__Entry, 1},            {"SysTime", SysTime__Entry, 1},
    {nullptr, nullptr, 0},
};

// The certificate service's rights objects among those the user manager saw.
std::vector<std::string> X509Objects(const std::vector<std::string>& all) {
    std::vector<std::string> mine;
    for (const std::string& o : all) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. It takes in "Device.X509" itself as well as the objects below it.
        if (o.rfind("Device.X509", 0) == 0) mine.push_back(o);
    }
    return mine;
}

std::string Text(const Tag& tag) {
    // Bytes without terminator, then zero fill to a multiple of 4.
    std::string text(tag.content.begin(), tag.content.end());
    return text.substr(0, text.find('\0'));
}

// Runs each request along the path a real client's takes: the client builds it, the transport
// hands it to the secure channel's handler, the service server passes it to the certificate
// service, and the reply is picked up from the channel double.
class ServiceTest : public OpenSSLTest {
protected:
    const StaticComponentTable* Table() const override { return kTable; }

    // The reply size is the channel's room for a whole reply, headers included. The default holds
    // every listing in these tests; the paging test makes it smaller on purpose. Calling this
    // again after Stop gives a fresh runtime on the same device folder.
    void StartService(const std::string& configuration = "", RTS_UI32 replySize = 16384) {
        // The record is cleared before Start, because the start itself fills it: the rights
        // objects are added and the close event is created then.
        U() = UserMgr{};
        fakechannel::Reset();
        fakechannel::Open(kChannel, replySize);
        fakechannel::SetSession(kChannel, kSession);
        Start(configuration);
        // The transport comes first, as the client keeps using it for its calls.
        transport_ = std::make_unique<velmora::test::DirectTransport>(kChannel, &fakechannel::Receive,
                                                                      &SecChServerHandleRequest, &fakechannel::Sent);
        client_ = std::make_unique<velmora::test::ServiceClient>(*transport_);
        client_->setSession(kSession);
    }
    void TearDown() override {
        // The client goes before the transport it refers to, and both go before the base class
        // takes the runtime down.
        client_.reset();
        transport_.reset();
        OpenSSLTest::TearDown();
    }

    // Checks here that a well-formed reply came, so the tests need only look at its tags. A
    // refusal block passes too, since it is a proper reply.
    ServiceReply Call(RTS_UI16 service, const Bytes& content = {}) {
        ServiceReply reply = client_->Call(kGroup, service, content);
        EXPECT_TRUE(reply.received && reply.wellFormed);
        return reply;
    }
    // The service's result: the first tag, 0xFF7F, with its content at 2 modulo 4.
    static RTS_UI16 ResultOf(const ServiceReply& reply) {
        // 0xFFFF stands for "no result tag of two bytes in first place". A refusal block gives it
        // as well, because its first tag is 0x82.
        if (reply.tags.empty() || reply.tags[0].id != kResult || reply.tags[0].content.size() != 2) return 0xFFFF;
        EXPECT_EQ(reply.tags[0].position % 4, 2u);
        return reply.tags[0].U16();
    }
    // The trust level is a 4-byte value in tag 1. As the folders below show, 1 is untrusted, 2
    // trusted, 3 own and 4 quarantine. The builder is moved out of the temporary so that callers
    // can go on adding tags to the returned one.
    static TagBuilder Level(RTS_UI32 level) { return std::move(TagBuilder().U32(1, level)); }
    // Requests carry the thumbprint as 20 raw bytes, while the store's file names carry it as
    // hexadecimal text.
    static Bytes Thumb(const std::string& pem) { return FromHex(Thumbprint(pem)); }

    std::unique_ptr<velmora::test::DirectTransport> transport_;
    // Declared after the transport, so it is also destroyed first when TearDown did not reset it.
    std::unique_ptr<velmora::test::ServiceClient> client_;
};

TEST_F(ServiceTest, ImportExportDeleteAndMoveThroughTheServiceServer) {
    // The certificate and its key are laid down before the start, so the store already holds them
    // as an own certificate when the move and delete steps need one.
    PlaceOwn(Fixtures().signerCert, Fixtures().signerKey);
    StartService();
    const Bytes server = CertDer(Fixtures().serverCert);
    EXPECT_EQ(ResultOf(Call(1, Level(2).Data(5, {}).Data(5, server).Build())), ERR_OK) << "an empty tag 5 is skipped";
    EXPECT_EQ(FolderFiles("trusted/cert"), std::vector<std::string>{Thumbprint(Fixtures().serverCert) + ".der"});
    EXPECT_EQ(ResultOf(Call(1, Level(2).Data(5, server).Build())), ERR_DUPLICATE);
    EXPECT_EQ(ResultOf(Call(1, TagBuilder().Data(5, server).Build())), ERR_PARAMETER) << "no level";
    EXPECT_EQ(ResultOf(Call(1, Level(5).Data(5, server).Build())), ERR_PARAMETER);
    EXPECT_EQ(ResultOf(Call(1, TagBuilder().U16(1, 2).Data(5, server).Build())), ERR_PARAMETER) << "2-byte level";
    EXPECT_EQ(ResultOf(Call(1, Level(2).Data(5, BytesOf("junk")).Build())), ERR_INVALID_HANDLE);
    // Two filled tags 5 are a malformed request. That is decided before the store is asked, as the
    // certificate is already there and would otherwise give ERR_DUPLICATE.
    EXPECT_EQ(ResultOf(Call(1, Level(2).Data(5, server).Data(5, server).Build())), ERR_PARAMETER);

    // Export: the DER itself, zero-filled to a multiple of 4.
    ServiceReply exported = Call(2, Level(2).Data(4, Thumb(Fixtures().serverCert)).Data(2, {1}).Build());
    EXPECT_EQ(ResultOf(exported), ERR_OK);
    ASSERT_NE(exported.Find(5), nullptr);
    Bytes der = exported.Find(5)->content;
    EXPECT_EQ(der.size() % 4, 0u);
    // Cuts off the zero fill before comparing. A certificate of 1001 bytes, for example, would
    // arrive as 1004.
    der.resize(server.size());
    EXPECT_EQ(der, server);
    EXPECT_EQ(exported.Find(5)->position % 4, 0u);
    // The CA certificate was not imported, so a well-formed thumbprint finds nothing. The next
    // request is one byte short of a thumbprint and fails as a parameter instead.
    EXPECT_EQ(ResultOf(Call(2, Level(2).Data(4, Thumb(Fixtures().caCert)).Build())), ERR_NO_OBJECT);
    EXPECT_EQ(ResultOf(Call(2, Level(2).Data(4, Bytes(19, 1), 0, false).Build())), ERR_PARAMETER);
    // An export without a level gives ERR_FAILED, whereas an import without one gives
    // ERR_PARAMETER. Clients see this difference, so it is pinned here.
    EXPECT_EQ(ResultOf(Call(2, TagBuilder().Data(4, Thumb(Fixtures().serverCert)).Build())), ERR_FAILED) << "no level";
    // The extra tag 2 in the export above did no harm, but a tag 6 refuses the whole request. The
    // reply then holds the result alone, without a certificate.
    ServiceReply refused = Call(2, Level(2).Data(4, Thumb(Fixtures().serverCert)).Data(6, {1}).Build());
    EXPECT_EQ(ResultOf(refused), ERR_PARAMETER);
    EXPECT_EQ(refused.tags.size(), 1u);

    // Move: the key stays; a target that is missing or refuses keeps the certificate in place.
    const Bytes signer = Thumb(Fixtures().signerCert);
    // Tag 1 is the level the certificate is in and tag 7 the one it should go to. A missing target
    // and the unknown level 9 are both refused before anything is moved.
    EXPECT_EQ(ResultOf(Call(4, Level(3).Data(4, signer).Build())), ERR_PARAMETER);
    EXPECT_EQ(ResultOf(Call(4, Level(3).Data(4, signer).U32(7, 9).Build())), ERR_PARAMETER);
    EXPECT_EQ(FolderFiles("own/cert").size(), 1u) << "nothing moved without a target";
    Key key = LoadKey(Fixtures().signerKey);
    // Fills the quarantine through the store's own interface to its last place. Each filler has
    // its own name and number, because equal certificates would be duplicates and take no further
    // place.
    for (RTS_UI32 i = 0; i < X509_QUARANTINE_MAX_ENTRIES; ++i) {
        Bytes filler = MakeCertDer({"peer " + std::to_string(i), 100 + i}, key.get(), nullptr, key.get());
        RtsByteString d = In(filler);
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = X509ParseCertificate(&d, X509_FORMAT_DER, &result);
        ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, X509_TRUSTLEVEL_QUARANTINE), ERR_OK);
        // Closing the handle leaves the certificate in the store; only the test's reference to it
        // ends.
        X509CertClose(h);
    }
    EXPECT_EQ(ResultOf(Call(4, Level(3).Data(4, signer).U32(7, 4).Build())), ERR_OVERFLOW) << "the quarantine is full";
    EXPECT_EQ(FolderFiles("own/cert"), std::vector<std::string>{Thumbprint(Fixtures().signerCert) + ".der"});
    EXPECT_EQ(ResultOf(Call(4, Level(3).Data(4, signer).U32(7, 1).Build())), ERR_OK);
    EXPECT_TRUE(FolderFiles("own/cert").empty());
    EXPECT_EQ(FolderFiles("untrusted"), std::vector<std::string>{Thumbprint(Fixtures().signerCert) + ".der"});
    EXPECT_EQ(FolderFiles("own/key").size(), 1u);
    // Into a level that has it already: there, and only there.
    EXPECT_EQ(ResultOf(Call(1, Level(2).Data(5, CertDer(Fixtures().signerCert)).Build())), ERR_OK);
    // The duplicate is reported, yet the move is completed: the copy in the untrusted folder goes.
    // The trusted folder then holds two, the server's certificate and the signer's.
    EXPECT_EQ(ResultOf(Call(4, Level(1).Data(4, signer).U32(7, 2).Build())), ERR_DUPLICATE);
    EXPECT_TRUE(FolderFiles("untrusted").empty());
    EXPECT_EQ(FolderFiles("trusted/cert").size(), 2u);

    // Delete: the key file only with tag 23.
    EXPECT_EQ(ResultOf(Call(3, Level(2).Data(4, signer).Build())), ERR_OK);
    EXPECT_EQ(FolderFiles("own/key").size(), 1u);
    EXPECT_EQ(ResultOf(Call(3, Level(2).Data(4, signer).Build())), ERR_NO_OBJECT);
    // Imported as an own certificate again, to meet the key file that the delete without tag 23
    // left behind. The next request then takes both.
    EXPECT_EQ(ResultOf(Call(1, Level(3).Data(5, CertDer(Fixtures().signerCert)).Build())), ERR_OK);
    // The content of tag 23 is zero here and the key is still deleted, so the tag's presence
    // decides and not its value.
    EXPECT_EQ(ResultOf(Call(3, Level(3).Data(4, signer).Data(23, Bytes(4, 0)).Build())), ERR_OK);
    EXPECT_TRUE(FolderFiles("own/key").empty());
}

TEST_F(ServiceTest, ListsComeInPagesThatEndWithCompleteEntries) {
    StartService();
    Key key = LoadKey(Fixtures().signerKey);
    std::vector<Bytes> certificates;
    size_t largest = 0;
    for (int i = 0; i < 5; ++i) {
        certificates.push_back(MakeCertDer({"line " + std::to_string(i), 10 + i}, key.get(), nullptr, key.get()));
        // The largest certificate sets the room for a page further down, since the encoded sizes
        // may differ slightly.
        largest = std::max(largest, certificates.back().size());
        EXPECT_EQ(ResultOf(Call(1, Level(2).Data(5, certificates.back()).Build())), ERR_OK);
    }
    ServiceReply all = Call(5, Level(2).Build());
    EXPECT_EQ(ResultOf(all), ERR_OK);
    // One result tag and five pairs: 1 + 5 * 2 = 11.
    ASSERT_EQ(all.tags.size(), 11u);
    std::vector<Bytes> thumbprints;
    for (size_t i = 1; i < all.tags.size(); i += 2) {
        EXPECT_EQ(all.tags[i].id, 5u);
        EXPECT_EQ(all.tags[i + 1].id, 4u);
        EXPECT_EQ(all.tags[i + 1].content.size(), 20u);
        // Taken in the order of the listing, which need not be the order of import. The pages
        // below are compared with this list for that reason.
        thumbprints.push_back(all.tags[i + 1].content);
    }
    EXPECT_EQ(ResultOf(Call(5)), ERR_OK) << "no level: an empty list";
    EXPECT_EQ(Call(5).tags.size(), 1u);

    // A reply room for two entries: two, and more remain.
    Stop();
    // Upper bound for one entry: the content rounded up to a multiple of 4, 8 bytes around it, and
    // 24 for the 20-byte thumbprint with its tag. With a largest certificate of 401 bytes this is
    // 404 + 8 + 24 = 436.
    const RTS_UI32 pair = static_cast<RTS_UI32>((largest + 3) / 4 * 4 + 8 + 24);
    // Room for the header, 8 bytes for the result and two and a half entries. The half is there to
    // show that a third entry is left out whole and not cut off. The certificates come back from
    // the store's folder after the restart.
    StartService("", velmora::test::kServiceHeaderBytes + 8 + 2 * pair + pair / 2);
    ServiceReply page = Call(5, Level(2).Build());
    EXPECT_EQ(ResultOf(page), ERR_ENTRIES_REMAINING);
    ASSERT_EQ(page.tags.size(), 5u);
    EXPECT_EQ(page.tags[4].content, thumbprints[1]);
    // The client continues by sending the last thumbprint it received, and the page starts with
    // the entry after it. After the second come the third and fourth.
    page = Call(5, Level(2).Data(4, thumbprints[1]).Build());
    EXPECT_EQ(ResultOf(page), ERR_ENTRIES_REMAINING);
    ASSERT_EQ(page.tags.size(), 5u);
    EXPECT_EQ(page.tags[2].content, thumbprints[2]);
    // Only the fifth entry follows the fourth, so the page has the result and one pair, and ERR_OK
    // tells the client that the list is complete.
    page = Call(5, Level(2).Data(4, thumbprints[3]).Build());
    EXPECT_EQ(ResultOf(page), ERR_OK);
    ASSERT_EQ(page.tags.size(), 3u);
    EXPECT_EQ(page.tags[2].content, thumbprints[4]);
    // A thumbprint that is not in the list is an error. Starting over from the first entry would
    // send a client round in circles.
    page = Call(5, Level(2).Data(4, Thumb(Fixtures().caCert)).Build());
    EXPECT_EQ(ResultOf(page), ERR_NO_OBJECT);
    EXPECT_EQ(page.tags.size(), 1u);

    // A certificate larger than the whole reply cannot be exported: said so in the result.
    Stop();
    // 64 bytes hold the result tag but none of these certificates.
    StartService("", velmora::test::kServiceHeaderBytes + 64);
    ServiceReply tooLarge = Call(2, Level(2).Data(4, thumbprints[0]).Build());
    EXPECT_EQ(ResultOf(tooLarge), ERR_BUFFERSIZE);
    EXPECT_EQ(tooLarge.tags.size(), 1u);
}

TEST_F(ServiceTest, UseCasesDescribeTheApplicationsAndTheirCertificates) {
    StartService(kSmallKeys);
    Info server, web;
    server.Subject(kOidCommonName, "plc.example.test").Subject(kOidOrganization, "Velmora");
    server.AltText(X509_ALTNAME_DNS, "plc.example.test").AltIpv4(192, 168, 7, 3).AltRid("1.2.3.4");
    server.AltText(X509_ALTNAME_EMAIL, "ops@example.test").AltText(X509_ALTNAME_URI, "https://plc/");
    server.KeyUsage(X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_ENCIPHERMENT).ExtKeyUsage(kOidServerAuth);
    web.Subject(kOidCommonName, "web.example.test");
    RTS_RESULT result = ERR_FAILED;
    // The order of registration gives the numbers: this one becomes application 1 and the next one
    // application 2, behind the secure channel's.
    X509CertStoreRegister(store_, CMPID_CmpOpenSSL, server.get(), &result);
    X509CertStoreRegister(store_, 0x7E5A, web.get(), &result);

    // The secure channel registered its own application at the start: application 0.
    ServiceReply reply = Call(6);
    EXPECT_EQ(ResultOf(reply), ERR_OK);
    ASSERT_EQ(reply.tags.size(), 4u);
    ASSERT_NE(reply.tags[1].Find(22), nullptr);
    EXPECT_EQ(Text(*reply.tags[1].Find(22)), "CmpSecureChannel");
    const Tag& first = reply.tags[2];
    EXPECT_EQ(first.id, 0x81u);
    // Collects number and value of each child in the order received, so that one comparison covers
    // content, order and completeness. Tags 3 and 20 are numbers, the others text.
    std::vector<std::pair<RTS_UI32, std::string>> seen;
    for (const Tag& t : first.children) {
        EXPECT_EQ(t.position % 4, 0u);
        EXPECT_EQ(t.content.size() % 4, 0u) << t.id;
        seen.emplace_back(t.id, t.id == 3 || t.id == 20 ? std::to_string(t.U32()) : Text(t));
    }
    // Each subject entry is a pair of object id (12) and value (13). The alternative names follow
    // in the order they were added, each kind under its own tag. Tag 20 is the key usage by X.509
    // bit number: digitalSignature is bit 0 and keyEncipherment bit 2, so 1 + 4 = 5.
    const std::vector<std::pair<RTS_UI32, std::string>> expected{
        {3, "1"},          {22, "CmpOpenSSL"},         {12, "2.5.4.3"},         {13, "plc.example.test"},
        {12, "2.5.4.10"},  {13, "Velmora"},            {15, "plc.example.test"}, {18, "192.168.7.3"},
        {19, "1.2.3.4"},   {14, "ops@example.test"},   {16, "https://plc/"},     {20, "5"},
        {21, "1.3.6.1.5.5.7.3.1"}};
    EXPECT_EQ(seen, expected);
    ASSERT_NE(reply.tags[3].Find(22), nullptr);
    EXPECT_EQ(Text(*reply.tags[3].Find(22)), "UserMgrPeer");
    // Tag 3 in the request is the last application the client knows. After application 1 only
    // application 2 is left.
    reply = Call(6, TagBuilder().U32(3, 1).Build());
    ASSERT_EQ(reply.tags.size(), 2u) << "only those after the last one the client has";
    EXPECT_EQ(reply.tags[1].Find(3)->U32(), 2u);
    EXPECT_EQ(ResultOf(Call(6, TagBuilder().U16(3, 0).Build())), ERR_PARAMETER);

    // A self-signed certificate for application 1, as a job whose final status is read once.
    EXPECT_EQ(ResultOf(Call(7, TagBuilder().U32(3, 9).Build())), ERR_OK) << "no such application";
    // Tag 3 selects the application, tag 9 the key size in bits and tag 24 the validity in days.
    // The reply comes at once with the job's id in tag 27, while the key is made by the worker.
    ServiceReply started = Call(7, TagBuilder().U32(3, 1).U32(9, 1024).U32(24, 10).Build());
    EXPECT_EQ(ResultOf(started), ERR_PENDING);
    ASSERT_NE(started.Find(27), nullptr);
    const RTS_UI32 job = started.Find(27)->U32();
    RTS_UI16 status = ERR_PENDING;
    // Key generation takes a varying time, so the loop polls until the job ends. The deadline only
    // keeps a hanging job from blocking the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status == ERR_PENDING && std::chrono::steady_clock::now() < deadline) {
        // Tag 28 names the kind of job, 7 for the self-signed certificates. It has to fit the job,
        // or the id is treated as unknown.
        status = ResultOf(Call(9, TagBuilder().U32(27, job).U32(28, 7).Build()));
        if (status == ERR_PENDING) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(status, ERR_OK);
    EXPECT_EQ(ResultOf(Call(9, TagBuilder().U32(27, job).U32(28, 7).Build())), ERR_INVALID_HANDLE) << "read once";
    EXPECT_EQ(ResultOf(Call(9, TagBuilder().U16(27, 1).U32(28, 7).Build())), ERR_PARAMETER);
    ASSERT_EQ(FolderFiles("own/cert").size(), 1u);
    // Now the application has its certificate.
    reply = Call(6);
    const Tag* thumbprint = reply.tags[2].Find(4);
    ASSERT_NE(thumbprint, nullptr);
    // The application's entry now has a thumbprint in tag 4, and it names the very file that the
    // job stored.
    EXPECT_EQ(Hex(thumbprint->content) + ".der", FolderFiles("own/cert")[0]);
    RTS_UI64 from = 0, until = 0;
    RTS_HANDLE own = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_OWN, &result);
    handles_.push_back(own);
    cmpopenssl::X509CertGetValidity(own, &from, &until);
    // Ten days in milliseconds: 10 * 86400000 = 864000000. Comparing the difference keeps the
    // check free of the current time.
    EXPECT_EQ(until - from, 10ull * 86400000);
    // A second one for the application takes the place of the first, with its key.
    const std::string firstFile = FolderFiles("own/cert")[0];
    started = Call(7, TagBuilder().U32(3, 1).U32(9, 1024).U32(24, 20).Build());
    ASSERT_EQ(ResultOf(started), ERR_PENDING);
    const RTS_UI32 second = started.Find(27)->U32();
    status = ERR_PENDING;
    // The first loop ended by its deadline at the latest, so 60 seconds more leave the second job
    // at least as long as the first had.
    while (status == ERR_PENDING && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
        status = ResultOf(Call(9, TagBuilder().U32(27, second).U32(28, 7).Build()));
        if (status == ERR_PENDING) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(status, ERR_OK);
    ASSERT_EQ(FolderFiles("own/cert").size(), 1u);
    EXPECT_NE(FolderFiles("own/cert")[0], firstFile);
    EXPECT_EQ(FolderFiles("own/key").size(), 1u);
    // More days than a signed count holds would wrap into the past: refused, nothing started.
    ServiceReply wrapped = Call(7, TagBuilder().U32(3, 1).U32(9, 1024).U32(24, 0xFFFFFFFFu).Build());
    // Read as a signed 32-bit number, 0xFFFFFFFF would be -1 day. The missing tag 27 shows that no
    // job was created.
    EXPECT_EQ(ResultOf(wrapped), ERR_PARAMETER);
    EXPECT_EQ(wrapped.Find(27), nullptr);
}

// The records kept for hosts that hold none are a setting; one out of range gives the default.
TEST_F(ServiceTest, TheJobRecordsKeptForNewHostsAreASetting) {
    struct Case {
        const char* kept;
        // With 17 records in all, a host gets what remains after those kept back. The default
        // keeps 4, so 17 - 4 = 13; a setting of 14 leaves 17 - 14 = 3; 17 would leave none, is out
        // of range and falls back to 13.
        RTS_UI32 started;  // by one host before it is refused
    };
    for (const Case& c : {Case{"", 13}, Case{"CertJobsKeptForNewHosts=14\n", 3}, Case{"CertJobsKeptForNewHosts=17\n", 13}}) {
        SCOPED_TRACE(c.kept);
        StartService(std::string(kSmallKeys) + c.kept);
        // The limit counts by host, so the channel needs an address for its jobs to be counted
        // under.
        fakechannel::SetAddress(kChannel, 0x7F000002);
        Info info;
        info.Subject(kOidCommonName, "plc.example.test");
        RTS_RESULT result = ERR_FAILED;
        // An application can have only one pending job, so every attempt needs another one. With
        // 17 added to the secure channel's own, the applications do not run out before the records
        // do.
        for (RTS_UI32 i = 0; i < 17; ++i) X509CertStoreRegister(store_, 0x7E00 + i, info.get(), &result);
        // Held before the first request, so that no job can end and give its record back while the
        // test is counting.
        HeldWorker held;
        RTS_UI32 started = 0;
        while (started < 17 && ResultOf(Call(7, TagBuilder().U32(3, started).Build())) == ERR_PENDING) ++started;
        EXPECT_EQ(started, c.started);
        // The jobs are stopped before the worker is let go, so it ends them as failed and does not
        // start making keys.
        cmpopenssl::X509JobsStop();
        held.Release();
        // Taken down by hand, as the next case starts the service again within the same test.
        client_.reset();
        transport_.reset();
        Stop();
    }
}

TEST_F(ServiceTest, JobsArePendingOnceWhileTheWorkerIsBusyAndSeventeenAtMost) {
    StartService(kSmallKeys);
    Info info;
    info.Subject(kOidCommonName, "plc.example.test");
    RTS_RESULT result = ERR_FAILED;
    // Eighteen more beside application 0, so numbers 0 to 16 can fill the 17 records and number 17
    // still exists to be turned away.
    for (RTS_UI32 i = 0; i < 18; ++i) X509CertStoreRegister(store_, 0x7E00 + i, info.get(), &result);
    // The worker is held: every creation stays pending.
    HeldWorker held;
    std::vector<RTS_UI32> jobs;
    for (RTS_UI32 i = 0; i < 17; ++i) {
        ServiceReply started = Call(7, TagBuilder().U32(3, i).Build());
        EXPECT_EQ(ResultOf(started), ERR_PENDING);
        ASSERT_NE(started.Find(27), nullptr);
        jobs.push_back(started.Find(27)->U32());
    }
    // A second request for a pending application succeeds as pending but carries no job id. The
    // client learns that a certificate is on its way without being given another job.
    ServiceReply again = Call(7, TagBuilder().U32(3, 0).Build());
    EXPECT_EQ(ResultOf(again), ERR_PENDING);
    EXPECT_EQ(again.Find(27), nullptr) << "nothing started twice";
    EXPECT_NE(Call(6).tags[1].Find(25), nullptr) << "shown as pending";
    ServiceReply full = Call(7, TagBuilder().U32(3, 17).Build());
    EXPECT_EQ(ResultOf(full), ERR_FAILED) << "no free job record";
    // The application is marked before a record is found. If the mark stayed after the failure,
    // later requests would be answered as pending although no job exists.
    EXPECT_EQ(cmpopenssl::X509CertAppFind(17)->selfSignedPending, 0u) << "its mark cleared again";
    EXPECT_EQ(ResultOf(Call(9, TagBuilder().U32(27, jobs[0]).U32(28, 7).Build())), ERR_PENDING);
    EXPECT_EQ(ResultOf(Call(9, TagBuilder().U32(27, jobs[0]).U32(28, 2).Build())), ERR_INVALID_HANDLE) << "wrong kind";

    // The channel closes: its running jobs are orphaned and end on their own.
    struct {
        // The channel number 5 is in the low half, with the upper half filled: 0xFFFF0005.
        RTS_UI32 ulChannel;
        RTS_RESULT reason;
    } closed{0xFFFF0000u | kChannel, 0};
    EventPost2(U().channelClosed, 1, 1, &closed);
    // Closing the channel does not free the record of a job the worker still holds, so the id
    // stays valid and the status pending.
    EXPECT_EQ(ResultOf(Call(9, TagBuilder().U32(27, jobs[0]).U32(28, 7).Build())), ERR_PENDING);
    // Released at the stop: every job ends failed and frees what it held.
    cmpopenssl::X509JobsStop();
    held.Release();
    Stop();
}

// A job's end is its client's: another channel (another client, which can count the job ids) neither
// reads it nor frees its record, so the client that started the job still finds its end.
TEST_F(ServiceTest, AJobsEndIsReadOnlyOnTheChannelThatStartedIt) {
    StartService(kSmallKeys);
    Info info;
    info.Subject(kOidCommonName, "plc.example.test");
    RTS_RESULT result = ERR_FAILED;
    X509CertStoreRegister(store_, 0x7E00, info.get(), &result);
    ServiceReply started = Call(7, TagBuilder().U32(3, 0).Build());
    ASSERT_NE(started.Find(27), nullptr) << ResultOf(started);
    const RTS_UI32 job = started.Find(27)->U32();
    // Its end: the application is no longer pending (hang guard only).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits on the application's mark and not through service 9, because reading the final status
    // there would use it up before the other channel has tried.
    while (cmpopenssl::X509CertAppFind(0)->selfSignedPending != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(cmpopenssl::X509CertAppFind(0)->selfSignedPending, 0u);

    // The neighbouring channel uses the same session id, so the channel is the only thing that can
    // tell the two clients apart.
    fakechannel::Client other(kChannel + 1, 16384, kSession);
    const ServiceReply foreign = other.client.Call(kGroup, 9, TagBuilder().U32(27, job).U32(28, 7).Build());
    ASSERT_TRUE(foreign.received && foreign.wellFormed);
    EXPECT_EQ(ResultOf(foreign), ERR_INVALID_HANDLE) << "another channel read the job's end";
    // This also shows that the foreign request did not use up the status, which can be read once
    // only.
    EXPECT_EQ(ResultOf(Call(9, TagBuilder().U32(27, job).U32(28, 7).Build())), ERR_OK) << "its own channel finds it";
    EXPECT_EQ(ResultOf(Call(9, TagBuilder().U32(27, job).U32(28, 7).Build())), ERR_INVALID_HANDLE) << "read once";
}

TEST_F(ServiceTest, AccessIsCheckedPerServiceAndUnknownServicesAreRefused) {
    StartService();
    // In the order of registration: the parent first, then the services 1 to 9. The number is the
    // rights an object uses, and the parent's 3 covers the 1 and 2 found below it.
    const std::vector<std::string> objects{"Device.X509:3",
                                           "Device.X509.ImportCertificate:2",
                                           "Device.X509.ExportCertificate:1",
                                           "Device.X509.DeleteCertificate:2",
                                           "Device.X509.MoveCertificate:2",
                                           "Device.X509.ListCertificates:1",
                                           "Device.X509.ListUseCases:1",
                                           "Device.X509.CreateSelfSignedCertificate:2",
                                           "Device.X509.CreateCertificateSigningRequest:1",
                                           "Device.X509.GetStatus:1"};
    EXPECT_EQ(X509Objects(U().added), objects);
    Call(5, Level(2).Build());
    Call(1, Level(2).Build());
    // One check per request, on the service's own object and with the right listed for it above.
    // The import is checked although it brought no certificate.
    EXPECT_EQ(U().checked, (std::vector<std::string>{"Device.X509.ListCertificates:1", "Device.X509.ImportCertificate:2"}));

    U().answer = ERR_ACCESS_DENIED;
    ServiceReply refused = Call(5, Level(2).Build());
    // A refused request never reaches the service, so the reply has only the user manager's block
    // and no result tag.
    EXPECT_EQ(refused.Find(kResult), nullptr);
    ASSERT_NE(refused.Find(0x83), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(refused.Find(0x83)->Find(3)->content.data())),
              "Device.X509.ListCertificates");
    EXPECT_EQ(refused.Find(0x82)->Find(0x20)->U16(), ERR_ACCESS_DENIED);

    // Service 8 and unknown ids: refused whatever the user's rights, without asking.
    U().answer = ERR_OK;
    // Drops the checks made so far, so that the empty list at the end speaks for the calls in this
    // loop alone.
    U().checked.clear();
    // Service 8 has a rights object of its own and is still answered like the unknown ids, under
    // the name "Device.X509.Unknown" and with right 2.
    for (RTS_UI16 service : {0, 8, 10, 0x7F}) {
        ServiceReply reply = Call(service);
        ASSERT_NE(reply.Find(0x83), nullptr) << service;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.Find(0x83)->Find(3)->content.data())),
                  "Device.X509.Unknown");
        EXPECT_EQ(reply.Find(0x83)->Find(8)->U32(), 2u);
        EXPECT_EQ(reply.Find(0x82)->Find(0x20)->U16(), ERR_ACCESS_DENIED);
    }
    EXPECT_TRUE(U().checked.empty());

    // Malformed requests: a parameter error and nothing else.
    const Bytes server = CertDer(Fixtures().serverCert);
    // In turn: the level inside a group, the level given twice, a level of three bytes, and bytes
    // that do not form a whole tag. The first three carry a valid certificate, so the empty folder
    // afterwards proves that nothing was imported on the way.
    for (const Bytes& request : {TagBuilder().Begin(0x81).U32(1, 2).End().Data(5, server).Build(),
                                 TagBuilder().U32(1, 2).U32(1, 2).Data(5, server).Build(),
                                 TagBuilder().Data(1, {2, 0, 0}, 0, false).Data(5, server).Build(), Bytes{0x01, 0x7F, 0x00}}) {
        ServiceReply reply = Call(1, request);
        EXPECT_EQ(ResultOf(reply), ERR_PARAMETER);
        EXPECT_EQ(reply.tags.size(), 1u);
    }
    EXPECT_TRUE(FolderFiles("trusted/cert").empty());
    ServiceHeader header{};
    DataUnit none{nullptr, 0};
    // Called directly, past the service server, to reach the handler with no header and with empty
    // request and reply buffers.
    EXPECT_EQ(cmpopenssl::X509CertServiceHandler(kChannel, nullptr, none, none), ERR_FAILED);
    EXPECT_EQ(cmpopenssl::X509CertServiceHandler(kChannel, &header, none, none), ERR_FAILED);

    // Stopped here and not left to TearDown, because the objects are taken back during the stop
    // and the record has to be read afterwards.
    Stop();
    // Ten objects were added and nine are opened for removal. The prefix would count the parent
    // too, so nine means that it is left in place.
    EXPECT_EQ(X509Objects(U().removed).size(), 9u) << "the objects below Device.X509";
}

}  // namespace
