/*
 * Drives a whole runtime in-process so that tests can talk to the variable access services as a
 * client would. Start configures and launches the runtime, adds the test user and, if asked,
 * creates an application with a fake symbol configuration. After Login, requests go through Call
 * as encoded tags, and the free functions build tag contents or pick replies apart. Stop undoes
 * Start. The helpers for lists, roots, events and consistent access are built on these pieces and
 * need a started runtime.
 */
#include "ServiceTestSupport.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogTestEntries.h"
#include "CmpSecureChannelItf.h"
#include "FakeChannelClients.h"
#include "OnlineTestUsers.h"
#include "VarAccTestSupport.h"

#include <cstring>

extern "C" {
RTS_RESULT SysTarget__Entry(ComponentEntryRecord*);
RTS_RESULT SysSocket__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSrv__Entry(ComponentEntryRecord*);
RTS_RESULT CmpCryptMD5__Entry(ComponentEntryRecord*);
RTS_RESULT CmpDevice__Entry(ComponentEntryRecord*);
RTS_RESULT VarOvaVazav__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSecurityManager__Entry(ComponentEntryRecord*);
RTS_RESULT CmpUserDB__Entry(ComponentEntryRecord*);
RTS_RESULT CmpUserDBObjects__Entry(ComponentEntryRecord*);
RTS_RESULT CmpUserMgr__Entry(ComponentEntryRecord*);
}

namespace varaccsvc {

namespace {

constexpr RTS_UI32 kPeerCmpId = 0x7E97;

}  // namespace

// The 16-bit length goes low byte first and counts the terminating zero. "App1.Prg" has 8
// characters, so its content is 9, 0, the 8 characters and a 0, 11 bytes in all.
Bytes NameContent(const std::string& name) {
    Bytes b;
    const RTS_UI16 length = static_cast<RTS_UI16>(name.size() + 1);
    b.push_back(static_cast<RTS_UI8>(length));
    b.push_back(static_cast<RTS_UI8>(length >> 8));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
}

// The size word is written as given and not derived from the value, so a caller can announce a
// size that differs from the bytes that follow.
Bytes ValueContent(const Bytes& value, RTS_UI32 size) {
    Bytes b = BytesOf<RTS_UI32>(size);
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

Bytes Terminated(const std::string& name) {
    Bytes b(name.begin(), name.end());
    b.push_back(0);
    return b;
}

Bytes Words(std::initializer_list<RTS_UI32> words) {
    Bytes b;
    for (RTS_UI32 w : words) {
        const Bytes one = BytesOf(w);
        b.insert(b.end(), one.begin(), one.end());
    }
    return b;
}

// The pointers refer into the reply's own tags, so the reply must outlive the result. Passing a
// temporary reply is fine only when the result is used up within the same expression, as in
// All(ReadList(...), 29).size().
std::vector<const Tag*> All(const ServiceReply& reply, RTS_UI32 id) {
    std::vector<const Tag*> found;
    for (const Tag& t : reply.tags) {
        if (t.id == id) found.push_back(&t);
    }
    return found;
}

std::vector<RTS_UI32> Ids(const ServiceReply& reply) {
    std::vector<RTS_UI32> ids;
    for (const Tag& t : reply.tags) ids.push_back(t.id);
    return ids;
}

// A start at or beyond the content's end yields an empty text. Without a terminating zero, find
// returns npos and the rest of the content is returned whole.
std::string TextOf(const Tag& tag, size_t at) {
    if (tag.content.size() <= at) return "";
    std::string text(tag.content.begin() + static_cast<std::ptrdiff_t>(at), tag.content.end());
    return text.substr(0, text.find('\0'));
}

// Skips the two length bytes that NameContent puts in front.
std::string NameOf(const Tag& tag) { return TextOf(tag, 2); }

// Nothing starts here because each test passes its own options to Start.
void ServiceTest::SetUp() {}

// A test may have called Stop itself, which leaves runtime_ null.
void ServiceTest::TearDown() {
    if (runtime_ != nullptr) Stop();
}

void ServiceTest::Start(const StartOptions& options) {
    velmora::test::IecRuntimeOptions runtime;
    // The test's own configuration comes last, so it can open a section of its own without
    // splitting the ones above.
    runtime.config = "[SysTarget]\nDeviceName=Test Device\n[CmpUserDB]\nDefaultDatabase.AdministratorPasswordMD5=" +
                     velmora::test::Md5Hex(kAdminPassword) + "\n" + options.config;
    runtime.components = {
        {"SysTarget", SysTarget__Entry, 1},
        {"SysSocket", SysSocket__Entry, 1},
        {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
        {"CmpSrv", CmpSrv__Entry, 0},
        {"CmpCryptMD5", CmpCryptMD5__Entry, 0},
        // The peer is the "IecVarAccess" library by name: values may travel in parts.
        {VARACC_LIBRARY_COMPONENT, velmora::test::ChannelClosedPeerEntry<kPeerCmpId>, 0},
        {"CmpDevice", CmpDevice__Entry, 0},
        {"VarOvaVazav", VarOvaVazav__Entry, 0},
        {"CmpSecurityManager", CmpSecurityManager__Entry, 0},
        {"CmpUserDB", CmpUserDB__Entry, 0},
        {"CmpUserDBObjects", CmpUserDBObjects__Entry, 0},
        {"CmpUserMgr", CmpUserMgr__Entry, 0},
    };
    fakechannel::Reset();
    fakechannel::Open(kChannelA, 8192);
    fakechannel::Open(kChannelB, 8192);
    fakechannel::Open(kSmallChannel, kSmallReply);
    fakechannel::Open(kMidChannel, kMidReply);
    fakechannel::Open(kTinyChannel, kTinyReply);
    runtime_ = std::make_unique<velmora::test::IecRuntime>(runtime);
    // A fatal assertion leaves Start only, not the test that called it. app_ and fake_ are then
    // still unset.
    ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
    AddUser(kTester, {"Administrator"});
    if (options.registerFake) {
        RTS_RESULT result = ERR_FAILED;
        app_ = AppCreateApplication(options.fake.application.c_str(), nullptr, &result);
        ASSERT_EQ(result, ERR_OK);
        velmora::test::FakeSymbolsOptions fake = options.fake;
        // The fake's data is placed in segments given to the application, so the application has
        // to exist before the fake is built.
        if (options.segments) fake.data = varacctest::GiveSegmentsTo(app_, options.inputLead);
        fake_ = std::make_unique<velmora::test::FakeSymbols>(fake);
        ASSERT_EQ(fake_->Register(), ERR_OK);
    }
}

// The fake is destroyed while the runtime still runs, and app_ is cleared because its record
// belongs to the runtime. A test may already have reset fake_ and app_ itself.
void ServiceTest::Stop() {
    clients_.Clear();
    fake_.reset();
    if (runtime_ != nullptr) runtime_->Stop();
    runtime_.reset();
    app_ = nullptr;
}

ServiceClient& ServiceTest::Client(RTS_UI32 channel) { return clients_[channel]; }

void ServiceTest::Login(RTS_UI32 channel, const std::string& user, const std::string& password) {
    Client(channel).Login(user, password);
    // Only a session id with its top bit set counts as a successful login.
    ASSERT_NE(Client(channel).session() & 0x80000000u, 0u) << user;
}

RTS_HANDLE ServiceTest::AddUser(const std::string& name, const std::vector<std::string>& groups,
                                const std::string& password) {
    return velmora::test::AddTestUser(name, groups, password);
}

// The client is looked up by channel, so a request travels with the session that Login obtained on
// that channel.
ServiceReply ServiceTest::Call(RTS_UI32 channel, RTS_UI16 service, const Bytes& content) {
    return Client(channel).Call(SRVGROUP_VARACCESS, service, content);
}

void ServiceTest::CloseChannel(RTS_UI32 channel) {
    ASSERT_EQ(velmora::test::PostChannelClosed(channel), ERR_OK);
}

void ServiceTest::PostAppEvent(RTS_UI32 ulEventId, ApplicationRecord* pApp) {
    RTS_HANDLE hEvent = EventOpen(ulEventId, CMPID_CmpApp, nullptr);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    AppEventParamApp param{pApp};
    EventPost2(hEvent, APPEVT_PARAMID_App, APPEVT_VERSION_App, &param);
    EventClose(hEvent);
}

// Changing the flags notifies nobody, so a download event follows to have the new state taken up.
// The flag is set or cleared on all applications, and the event names just the first.
void ServiceTest::SetConsistentAccess(bool possible) {
    for (ApplicationRecord* p = AppGetFirstApp(nullptr); p != nullptr; p = AppGetNextApp(p, nullptr)) {
        if (possible) p->ApplicationFlags |= VARACC_APP_FLAG_CONSISTENT;
        else p->ApplicationFlags &= ~VARACC_APP_FLAG_CONSISTENT;
    }
    PostAppEvent(APPEVT_AFTER_DOWNLOAD, AppGetFirstApp(nullptr));
}

RTS_UI32 ServiceTest::InterfaceId(RTS_UI32 channel, const std::string& root) {
    const ServiceReply reply = Call(channel, kRoots);
    // The configuration id is the first word of the tag 56 directly after the root's name. Writing
    // the bound as i + 1 keeps an empty reply from underflowing.
    for (size_t i = 0; i + 1 < reply.tags.size(); ++i) {
        if (reply.tags[i].id == 48 && NameOf(reply.tags[i]) == root && reply.tags[i + 1].id == 56) {
            return reply.tags[i + 1].U32();
        }
    }
    // The failure is not fatal: the test goes on with id 0.
    ADD_FAILURE() << "no root " << root;
    return 0;
}

RTS_UI32 ServiceTest::CreateList(RTS_UI32 channel, RTS_UI32 flags, const std::vector<std::string>& names,
                                 std::vector<RTS_UI32>* pEntries, ServiceReply* pReply) {
    TagBuilder b;
    b.U32(19, flags).U32(24, static_cast<RTS_UI32>(names.size()));
    for (const std::string& name : names) b.Data(25, NameContent(name), 2);
    const ServiceReply reply = Call(channel, kCreateList, b.Build());
    if (pReply != nullptr) *pReply = reply;
    if (pEntries != nullptr) {
        pEntries->clear();
        // The entry handle is the third word of tag 27. A refused name answers with tag 28 and
        // adds no entry, so indexes can shift: of three names with the second unknown, pEntries[1]
        // belongs to the third.
        for (const Tag* t : All(reply, 27)) pEntries->push_back(t->U32(8));
    }
    const Tag* list = reply.Find(16);
    return list != nullptr ? list->U32() : 0;
}

// Raw tags and flags are sent ahead of the list's tag 16. Without flags no tag 19 is sent at all,
// which is a different request from flags of 0.
ServiceReply ServiceTest::ReadList(RTS_UI32 channel, RTS_UI32 list, std::optional<RTS_UI32> flags, const Bytes& before) {
    TagBuilder b;
    b.Raw(before);
    if (flags) b.U32(19, *flags);
    b.U32(16, list);
    return Call(channel, kRead, b.Build());
}

size_t ServiceTest::Logged(const std::string& text) {
    return cmplog::testing::CountLogged(CMPID_RazAraZodAvivar, text);
}

}  // namespace varaccsvc
