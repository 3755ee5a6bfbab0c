// The web visualisation's protocol ("/WebVisuV3") of the runtime program, spoken over raw HTTP
// by the scripted client: the request forms and kinds, the refused services and bodies, and the
// direct mode's whole flow with the test application's visualisation: login, register, frames in
// continued replies through a small buffer, a mouse-down, and the clean-up of idle clients.
#include "CmpWebServerHandlerV3Itf.h"
#include "VisuAppE2E.h"
#include "WebVisuClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace velmora::test;
using namespace velmora::test::visuapp;

namespace {

// A page silent for longer has gone (its connection and clients with it): longer than a loaded
// machine may keep the test from its next request.
constexpr RTS_UI32 kCloseChannelTimeMs = 10000;
// The application's flow over HTTP asks for a frame in many parts, one request each: a busy
// machine (a sanitizer build among other tests) can hold the test or the server's task for
// longer than a short idle time between two of them, and the idle close then takes the client in
// the middle of a frame. The flow keeps a longer idle time; its silent end waits that much longer.
constexpr RTS_UI32 kFlowCloseChannelTimeMs = 3000;
constexpr RTS_UI32 kPageTimeoutMs = 2000;

// The web server from start-up on a free port, the handler's settings beside it.
void AddWebServer(RuntimeOptions& options, uint16_t webPort, RTS_UI32 closeChannelTimeMs = kCloseChannelTimeMs) {
    options.settings.push_back({"CmpWebServer", "StartupType", "0"});
    options.settings.push_back({"CmpWebServer", "WebServerPortNr", std::to_string(webPort)});
    options.settings.push_back({"CmpWebServerHandlerV3", "CloseChannelTimeMs", std::to_string(closeChannelTimeMs)});
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes Request(RTS_UI16 group, RTS_UI16 service, const Bytes& content = {}) {
    return ServiceClient::BuildRequest(kServiceProtocolPlain, group, service, 0, content);
}

class WebVisuE2E : public E2ERuntimeTest {
protected:
    void Configure(RuntimeOptions& options) const override {
        webPort_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        AddWebServer(options, webPort_);
    }
    // The log reaches the output from the comm cycle, four entries per cycle, and the start
    // leaves some two hundred; on a busy machine the comm cycle (a normal-priority thread) may
    // take seconds to hand them over. A hang guard: it returns as soon as the line is there.
    bool Logged(const std::string& text) { return runtime_->WaitForOutput(text, 60000); }

    mutable uint16_t webPort_ = 0;
};

TEST_F(WebVisuE2E, KindsFormsAndRefusedServices) {
    WebVisuClient web(webPort_);
    web.setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(web.WaitServing()) << runtime_->Output();
    // The probe: the bare letters and the full encoded form answer the same four bytes.
    const std::string probe = WebVisuEncode(Bytes(std::begin(WEBVISU_PROBE_ANSWER), std::end(WEBVISU_PROBE_ANSWER)));
    EXPECT_EQ(web.Post("GE").body, probe);
    EXPECT_EQ(web.Post("GEAAAAAA").body, probe);
    // A raw 100 is a letter: read as an encoded kind that does not exist.
    const WebVisuReply raw100 = web.Raw(100);
    EXPECT_EQ(raw100.status, 200);
    EXPECT_EQ(raw100.body, "");
    // The own address, raw and encoded, with its zero byte.
    const std::string address("IPv4:127.0.0.1|\0", 16);
    EXPECT_EQ(web.Raw(3).body, address);
    const auto encodedAddress = web.Encoded(3);
    ASSERT_TRUE(encodedAddress);
    EXPECT_EQ(Text(*encodedAddress), address);
    // Services before the connection is up: nothing.
    EXPECT_EQ(web.Post("AC" + std::string(6, 'A') + WebVisuEncode(Request(4, 3))).body, "");

    // Open: the requested size of 1 GB is held to the maximum; the counter rises with each reply,
    // and the reply is letters only, ending with the zero byte's "AA".
    const std::string open = "|0|1073741824|true|";
    const WebVisuReply first = web.Post("AB" + std::string(6, 'A') + WebVisuEncode(Bytes(open.begin(), open.end())));
    ASSERT_EQ(first.status, 200);
    ASSERT_GE(first.body.size(), 2u);
    EXPECT_EQ(first.body.find_first_not_of("ABCDEFGHIJKLMNOP"), std::string::npos);
    EXPECT_EQ(first.body.substr(first.body.size() - 2), "AA");
    EXPECT_EQ(Text(*WebVisuDecode(first.body)), std::string("|1048576|0|0|false|true|\0", 25));
    EXPECT_EQ(web.Open(), "|1048576|0|1|false|true|");
    EXPECT_EQ(web.Open("not read while connected", 1), "|1048576|0|2|false|true|");

    // Refused services answer an empty 200 and leave the connection as it was.
    for (const auto& [group, service] : {std::pair<RTS_UI16, RTS_UI16>{4, 7}, {4, 0}, {8, 1}, {1, 1}, {2, 1}}) {
        const WebVisuReply refused = web.Post("AC" + std::string(6, 'A') + WebVisuEncode(Request(group, service)));
        EXPECT_EQ(refused.status, 200) << group << "/" << service;
        EXPECT_EQ(refused.body, "") << group << "/" << service;
    }
    ServiceClient c(web);
    const ServiceReply state = c.Call(kGroupVisu, kState, TagBuilder().U32(3, 12345).Build());
    ASSERT_TRUE(state.received);
    EXPECT_EQ(state.serviceGroup, 0x84);
    ASSERT_NE(state.Find(3), nullptr);
    EXPECT_EQ(state.Find(3)->U32(), 3u) << "an unknown client";

    // The device login of direct mode: the fixed reply.
    const ServiceReply login = c.Login();
    ASSERT_TRUE(login.received);
    EXPECT_EQ(login.serviceGroup, 0x81);
    EXPECT_EQ(login.sessionId, WEBVISU_SESSION_ID);
    EXPECT_EQ(login.contentSize, WEBVISU_LOGIN_CONTENT_SIZE);
    EXPECT_TRUE(login.wellFormed);
    EXPECT_EQ(DeviceLoginResult(login), 0);
    const Tag* answer = login.Find(0x82);
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(answer->Find(0x21), nullptr);
    EXPECT_EQ(answer->Find(0x21)->U32(), WEBVISU_SESSION_ID);

    // A request that names no page has no owner: the fixed login answers it, a service of the
    // visualisation group does not.
    WebVisuClient none(webPort_);
    ServiceClient anonymous(none);
    EXPECT_TRUE(none.Open().has_value());
    EXPECT_TRUE(anonymous.Login().received);
    EXPECT_FALSE(anonymous.Call(kGroupVisu, kState, TagBuilder().U32(3, 12345).Build()).received);
    EXPECT_TRUE(Logged("CheckService failed."));
    EXPECT_TRUE(Logged("service request refused (no page token")) << runtime_->Output();
}

// Bodies and service requests that do not hold what they announce.
TEST_F(WebVisuE2E, ShortAndOverlongRequestsAreRefused) {
    WebVisuClient web(webPort_);
    web.setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(web.WaitServing()) << runtime_->Output();
    // The smallest buffer: a size of 0 is raised to it. An odd last letter is dropped.
    const std::string open = "|0|0|false|";
    const auto opened = web.Post("AB" + std::string(6, 'A') + WebVisuEncode(Bytes(open.begin(), open.end())) + "P");
    EXPECT_EQ(Text(*WebVisuDecode(opened.body)), std::string("|4096|0|0|false|true|\0", 22));

    auto withHeader = [](RTS_UI16 headerSize, RTS_UI32 contentSize, size_t total) {
        Bytes r = Request(4, 3);
        r.resize(total, 0);
        r[2] = static_cast<RTS_UI8>(headerSize);
        r[3] = static_cast<RTS_UI8>(headerSize >> 8);
        for (int i = 0; i < 4; ++i) r[12 + i] = static_cast<RTS_UI8>(contentSize >> (8 * i));
        return r;
    };
    const std::string encodedKind = "AC" + std::string(6, 'A');
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"raw body of 1 byte", std::string(1, '\2')},
        {"raw body of 3 bytes", std::string("\2\0\0", 3)},
        {"encoded body of 2 letters", "AC"},
        {"encoded body of 7 letters", "ACAAAAA"},
        {"payload shorter than a header", encodedKind + WebVisuEncode(Bytes(19, 0))},
        {"header size below 16", encodedKind + WebVisuEncode(withHeader(12, 0, 40))},
        {"header size beyond the payload", encodedKind + WebVisuEncode(withHeader(200, 0, 40))},
        {"header and reply room beyond the buffer", encodedKind + WebVisuEncode(withHeader(4076, 0, 4100))},
        {"content size beyond the payload", encodedKind + WebVisuEncode(withHeader(16, 100, 40))},
        {"content size of 4 GB", encodedKind + WebVisuEncode(withHeader(16, 0xFFFFFFFF, 40))},
    };
    for (const auto& c : cases) {
        const WebVisuReply reply = web.Post(c.body);
        EXPECT_EQ(reply.status, 200) << c.what;
        EXPECT_EQ(reply.body, "") << c.what;
    }
    // The connection still serves.
    ServiceClient c(web);
    const ServiceReply state = c.Call(kGroupVisu, kState, TagBuilder().U32(3, 1).Build());
    ASSERT_TRUE(state.received);
    EXPECT_EQ(state.Find(3)->U32(), 3u);
    EXPECT_TRUE(Logged("service request refused (header size")) << runtime_->Output();
    EXPECT_TRUE(Logged("service request refused (content beyond the request")) << runtime_->Output();
}

// Channel mode: the services go over a client channel to the runtime's own node.
class WebVisuChannelE2E : public WebVisuE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        webPort_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        AddWebServer(options, webPort_, 1000);
        options.settings.push_back({"CmpWebServerHandlerV3", "CallVisuServicesDirectly", "0"});
        options.settings.push_back({"CmpWebServerHandlerV3", "ReconnectTimeMs", "300"});
        options.settings.push_back({"CmpWebServerHandlerV3", "PageTimeoutMs", std::to_string(kPageTimeoutMs)});
    }
    // Open requests until the channel is open (the first ones answer nothing while it opens).
    std::optional<std::string> OpenChannel(WebVisuClient& web, const std::string& address) {
        std::optional<std::string> reply;
        Eventually([&] { return (reply = web.Open(address, 16384, false)).has_value(); }, 10000);
        return reply;
    }
};

TEST_F(WebVisuChannelE2E, ServicesPassTheServiceServerOverAChannelToTheOwnNode) {
    WebVisuClient web(webPort_);
    web.setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(web.WaitServing()) << runtime_->Output();
    // A request that names no page gets no channel.
    WebVisuClient none(webPort_);
    EXPECT_FALSE(none.Open("0", 16384, false).has_value());
    EXPECT_TRUE(Logged("open request refused (no page token)")) << runtime_->Output();
    // Another node's address is not followed: the channel goes to the runtime's own node.
    const auto opened = OpenChannel(web, "1A2B.3");
    ASSERT_TRUE(opened) << runtime_->Output();
    EXPECT_EQ(opened->rfind("|", 0), 0u);
    EXPECT_NE(opened->find("|0|false|true|"), std::string::npos) << *opened;

    // Without a login the service server refuses and ends the channel: no reply, and the open
    // requests after the reconnect time open a new channel.
    ServiceClient c(web);
    EXPECT_FALSE(c.Call(kGroupVisu, kState, TagBuilder().U32(3, 1).Build()).received) << "served without a session";
    EXPECT_FALSE(c.Call(kGroupVisu, kState, TagBuilder().U32(3, 1).Build()).received);
    EXPECT_TRUE(Logged("SyncSendService failed")) << runtime_->Output();
    const auto again = OpenChannel(web, "0");
    ASSERT_TRUE(again) << runtime_->Output();
    EXPECT_NE(again->find("|1|false|true|"), std::string::npos) << *again;
    EXPECT_TRUE(Logged("We will try to do a new connection in <waittime>300</waittime> ms"));

    // The device login is the real one, and the session it gives opens the services.
    const ServiceReply login = c.Login();
    ASSERT_TRUE(login.received) << runtime_->Output();
    EXPECT_EQ(DeviceLoginResult(login), 0);
    EXPECT_NE(c.session(), WEBVISU_SESSION_ID);
    const ServiceReply state = c.Call(kGroupVisu, kState, TagBuilder().U32(3, 1).Build());
    ASSERT_TRUE(state.received);
    ASSERT_NE(state.Find(3), nullptr);
    EXPECT_EQ(state.Find(3)->U32(), 3u);
    // A refused service keeps the channel.
    EXPECT_EQ(web.Post("AC" + std::string(6, 'A') + WebVisuEncode(Request(4, 7))).body, "");
    EXPECT_TRUE(c.Call(kGroupVisu, kState, TagBuilder().U32(3, 1).Build()).received);

    // Silent browsers: the channel is closed after the idle time, and the next open requests
    // open a new one.
    EXPECT_TRUE(Logged("Channel closed because unused for 1 s")) << runtime_->Output();
    const auto reopened = OpenChannel(web, "0");
    ASSERT_TRUE(reopened) << runtime_->Output();
    EXPECT_NE(reopened->find("|2|false|true|"), std::string::npos) << *reopened;
}

// Pages that name themselves: each has a channel and a login of its own beside the others, its
// goodbye (the removal of its client) ends them, and a page that has asked nothing for
// PageTimeoutMs has gone: its channel is closed at once (the idle close comes much later).
class WebVisuPagesE2E : public WebVisuChannelE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        WebVisuChannelE2E::Configure(options);
        options.settings.push_back({"CmpWebServerHandlerV3", "CloseChannelTimeMs", "60000"});
    }
};

TEST_F(WebVisuPagesE2E, EachPageHasAChannelAndALoginOfItsOwnUntilItsGoodbye) {
    WebVisuClient a(webPort_), b(webPort_);
    a.setToken(WebVisuClient::NewToken());
    b.setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(a.WaitServing()) << runtime_->Output();
    ServiceClient ca(a), cb(b);
    // One address opens its pages' channels one at a time: each logs in before the next opens.
    ASSERT_TRUE(OpenChannel(a, "0")) << runtime_->Output();
    EXPECT_FALSE(b.Open("0", 16384, false)) << "the address holds a channel without a login";
    ASSERT_EQ(DeviceLoginResult(ca.Login()), 0) << runtime_->Output();
    ASSERT_TRUE(OpenChannel(b, "0")) << runtime_->Output();
    ASSERT_EQ(DeviceLoginResult(cb.Login()), 0) << "the first page's session holds no shared channel";
    EXPECT_NE(ca.session(), cb.session());
    const Bytes state = TagBuilder().U32(3, 1).Build();
    EXPECT_TRUE(ca.Call(kGroupVisu, kState, state).received);
    EXPECT_TRUE(cb.Call(kGroupVisu, kState, state).received);

    // The first page's goodbye ends its connection; the other page goes on.
    EXPECT_TRUE(ca.Call(kGroupVisu, 2, TagBuilder().U32(2, 7).Build()).received);
    EXPECT_FALSE(ca.Call(kGroupVisu, kState, state).received) << "its connection has ended";
    EXPECT_TRUE(cb.Call(kGroupVisu, kState, state).received);
    // Back again, it opens and logs in anew, asking for a new session.
    ASSERT_TRUE(OpenChannel(a, "0")) << runtime_->Output();
    ca.setSession(0);
    ASSERT_EQ(DeviceLoginResult(ca.Login()), 0);
    EXPECT_TRUE(ca.Call(kGroupVisu, kState, state).received);

    // The second page falls silent while the first goes on asking: it has gone, and its channel
    // is closed at once. The first asks until the runtime said so (a loaded machine looks late;
    // a first page that stopped asking meanwhile would go too); the minute is a hang guard.
    const auto gone = [this] {
        const std::string out = runtime_->Output();
        return out.find("asked nothing for") != std::string::npos &&
               out.find("has gone; its channel is closed") != std::string::npos;
    };
    const auto least = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPageTimeoutMs);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < guard && (std::chrono::steady_clock::now() < least || !gone())) {
        EXPECT_TRUE(ca.Call(kGroupVisu, kState, state).received);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(Logged("asked nothing for")) << runtime_->Output();
    EXPECT_TRUE(Logged("has gone; its channel is closed")) << runtime_->Output();
    WebVisuClient c(webPort_);
    c.setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(OpenChannel(c, "0")) << runtime_->Output();
    EXPECT_FALSE(cb.Call(kGroupVisu, kState, state).received) << "its connection has ended";
    EXPECT_TRUE(ca.Call(kGroupVisu, kState, state).received);
}

// Whoever names a page's token without being the page (another browser, the token leaked): a
// request with another session than the page's login, its goodbye and a second login are
// answered with nothing, and the page's channel and login serve on.
TEST_F(WebVisuPagesE2E, ARequestOnAPagesTokenWithAnotherSessionEndsNothingOfThePage) {
    WebVisuClient page(webPort_), intruder(webPort_, "127.0.0.2");
    page.setToken(WebVisuClient::NewToken());
    intruder.setToken(page.token());
    ASSERT_TRUE(page.WaitServing()) << runtime_->Output();
    ServiceClient c(page), other(intruder);
    ASSERT_TRUE(OpenChannel(page, "0")) << runtime_->Output();
    ASSERT_EQ(DeviceLoginResult(c.Login()), 0) << runtime_->Output();
    const Bytes state = TagBuilder().U32(3, 1).Build();
    ASSERT_TRUE(c.Call(kGroupVisu, kState, state).received);

    other.setSession(c.session() ^ 0x00F0F0F0u);
    EXPECT_FALSE(other.Call(kGroupVisu, kState, state).received) << "a paint or state request on a wrong session";
    EXPECT_FALSE(other.Call(kGroupVisu, 2, TagBuilder().U32(2, 1).Build()).received) << "a goodbye on a wrong session";
    other.setSession(0);
    EXPECT_FALSE(other.Login().received) << "a second login";
    EXPECT_TRUE(Logged("service request refused (another session than the page's login")) << runtime_->Output();

    const ServiceReply served = c.Call(kGroupVisu, kState, state);
    EXPECT_TRUE(served.received) << "the page's channel serves on\n" << runtime_->Output();
    EXPECT_TRUE(served.Find(3) != nullptr && served.Find(3)->U32() == 3u);
    EXPECT_EQ(runtime_->Output().find("Session login check failed"), std::string::npos);
}

// A page that has its channel and keeps asking (its open requests are answered) without ever
// logging in does not keep the other pages of its address out: once it has held its channel for
// PageTimeoutMs without a login, the next page of its address gets one, logs in and is served.
TEST_F(WebVisuPagesE2E, APageThatKeepsAskingWithoutALoginGivesWayToAnotherPageOfItsAddress) {
    WebVisuClient squatter(webPort_), page(webPort_);
    squatter.setToken(WebVisuClient::NewToken());
    page.setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(squatter.WaitServing()) << runtime_->Output();
    ASSERT_TRUE(OpenChannel(squatter, "0")) << runtime_->Output();
    std::optional<std::string> opened;
    // A hang guard: the squatter gives way after PageTimeoutMs.
    ASSERT_TRUE(Eventually(
        [&] {
            squatter.Open("0", 16384, false);
            return (opened = page.Open("0", 16384, false)).has_value();
        },
        30000))
        << "the other page of the address never got a channel\n" << runtime_->Output();
    ServiceClient c(page);
    ASSERT_EQ(DeviceLoginResult(c.Login()), 0) << runtime_->Output();
    EXPECT_TRUE(c.Call(kGroupVisu, kState, TagBuilder().U32(3, 1).Build()).received);
    EXPECT_TRUE(Logged("ms without a login; it gives way")) << runtime_->Output();
}

// Two pages of a browser address log in and keep asking; pages of two other addresses never log
// in and keep asking for channels until every channel the pages may hold is taken. The pages
// without a login take channels from each other (one held for PageTimeoutMs without a login gives
// way), never from the logged-in pages, which are served throughout. The wait for a channel is
// normal: it is logged as information.
TEST_F(WebVisuPagesE2E, PagesWithoutALoginNeverEndALoggedInPagesChannel) {
    WebVisuClient a1(webPort_), a2(webPort_), b(webPort_, "127.0.0.2"), c(webPort_, "127.0.0.3");
    for (WebVisuClient* page : {&a1, &a2, &b, &c}) page->setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(a1.WaitServing()) << runtime_->Output();
    ServiceClient s1(a1), s2(a2);
    ASSERT_TRUE(OpenChannel(a1, "0")) << runtime_->Output();
    ASSERT_EQ(DeviceLoginResult(s1.Login()), 0) << runtime_->Output();
    ASSERT_TRUE(OpenChannel(a2, "0")) << runtime_->Output();
    ASSERT_EQ(DeviceLoginResult(s2.Login()), 0) << runtime_->Output();
    ASSERT_TRUE(OpenChannel(b, "0")) << runtime_->Output();

    const Bytes state = TagBuilder().U32(3, 1).Build();
    bool cServed = false, bServedAgain = false, bLost = false;
    int rounds = 0;
    // A hang guard: c gets b's channel after PageTimeoutMs, and b c's after that.
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !(cServed && bServedAgain) && std::chrono::steady_clock::now() < bound; ++rounds) {
        const bool bOpen = b.Open("0", 16384, false).has_value();
        bLost = bLost || (cServed && !bOpen);
        bServedAgain = bServedAgain || (bLost && bOpen);
        cServed = c.Open("0", 16384, false).has_value() || cServed;
        ASSERT_TRUE(s1.Call(kGroupVisu, kState, state).received) << "round " << rounds << "\n" << runtime_->Output();
        ASSERT_TRUE(s2.Call(kGroupVisu, kState, state).received) << "round " << rounds << "\n" << runtime_->Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(cServed && bServedAgain) << "the pages without a login did not take turns: c served " << cServed
                                         << ", b lost " << bLost << ", b served again " << bServedAgain << " in "
                                         << rounds << " rounds\n"
                                         << runtime_->Output();
    EXPECT_TRUE(Logged("every page channel is taken; a page waits")) << runtime_->Output();
    const std::string output = runtime_->Output();
    for (size_t at = output.find("every page channel is taken"); at != std::string::npos;
         at = output.find("every page channel is taken", at + 1)) {
        const size_t begin = output.rfind('\n', at);
        const std::string line = output.substr(begin + 1, at - begin);
        EXPECT_NE(line.find("Class=1,"), std::string::npos) << line;
    }
    EXPECT_EQ(output.find("Opening the communication channel failed"), std::string::npos);
}

// An address holds two page records here. Its two pages logged in and keep asking: a third page
// of the address gets no record (a new page has no login, and a page that logged in never gives
// way to it), and both go on being served.
class WebVisuTwoPagesPerAddressE2E : public WebVisuPagesE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        WebVisuPagesE2E::Configure(options);
        options.settings.push_back({"CmpWebServerHandlerV3", "MaxPagesPerAddress", "2"});
    }
};

TEST_F(WebVisuTwoPagesPerAddressE2E, APageThatLoggedInNeverGivesWayToANewPage) {
    WebVisuClient a(webPort_), b(webPort_), c(webPort_);
    for (WebVisuClient* page : {&a, &b, &c}) page->setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(a.WaitServing()) << runtime_->Output();
    ServiceClient ca(a), cb(b);
    ASSERT_TRUE(OpenChannel(a, "0")) << runtime_->Output();
    ASSERT_EQ(DeviceLoginResult(ca.Login()), 0) << runtime_->Output();
    ASSERT_TRUE(OpenChannel(b, "0")) << runtime_->Output();
    ASSERT_EQ(DeviceLoginResult(cb.Login()), 0) << runtime_->Output();
    const Bytes state = TagBuilder().U32(3, 1).Build();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(c.Open("0", 16384, false).has_value()) << "no record for the new page";
        EXPECT_TRUE(ca.Call(kGroupVisu, kState, state).received) << i;
        EXPECT_TRUE(cb.Call(kGroupVisu, kState, state).received) << i;
    }
    EXPECT_TRUE(Logged("no connection for another page")) << runtime_->Output();
}

// A device that takes encrypted online traffic only: the handler's channels stay inside the
// process and are served; a plain client from outside is still refused.
class WebVisuOnlyEncryptedE2E : public WebVisuChannelE2E {
protected:
    std::string UserDatabase() const override { return OperatorAndViewerUsers(); }
    std::string RightsDatabase() const override { return OperatorAndViewerRights(); }
    void Configure(RuntimeOptions& options) const override {
        WebVisuChannelE2E::Configure(options);
        options.settings.push_back({"CmpUserMgr", "SECURITY.UserMgmtEnforce", "YES"});
        options.settings.push_back({"CmpSecureChannel", "SECURITY.CommunicationMode", "ONLY_ENCRYPTED"});
    }
};

TEST_F(WebVisuOnlyEncryptedE2E, TheHandlersChannelsAreServedAndAPlainClientIsNot) {
    for (const std::string token : {"13579bdf13579bdf13579bdf13579bdf", "2468ace02468ace02468ace02468ace0"}) {
        SCOPED_TRACE(token);
        WebVisuClient web(webPort_);
        web.setToken(token);
        ASSERT_TRUE(web.WaitServing()) << runtime_->Output();
        ASSERT_TRUE(OpenChannel(web, "0")) << runtime_->Output();
        ServiceClient c(web);
        ASSERT_EQ(DeviceLoginResult(c.Login("viewer", "v1ewer")), 0) << runtime_->Output();
        const ServiceReply state = c.Call(kGroupVisu, kState, TagBuilder().U32(3, 1).Build());
        ASSERT_TRUE(state.received) << runtime_->Output();
        ASSERT_NE(state.Find(3), nullptr);
        EXPECT_EQ(state.Find(3)->U32(), 3u);
    }
    OnlineClient online;
    ServiceClient plain(online);
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    const ServiceReply login = plain.Login("viewer", "v1ewer");
    EXPECT_FALSE(login.received && DeviceLoginResult(login) == 0) << "a plain client from outside was served";
}

// Channel mode that follows the browser's address.
class WebVisuClientAddressE2E : public WebVisuChannelE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        WebVisuChannelE2E::Configure(options);
        options.settings.push_back({"CmpWebServerHandlerV3", "AllowClientAddress", "1"});
    }
};

TEST_F(WebVisuClientAddressE2E, TheBrowsersAddressIsFollowedWhenAllowed) {
    WebVisuClient web(webPort_);
    web.setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(web.WaitServing()) << runtime_->Output();
    EXPECT_FALSE(web.Open("1..2", 16384, false));
    EXPECT_TRUE(Logged("A page of <address>127.0.0.1</address> asked for the address <node>1..2</node>, which is invalid"))
        << runtime_->Output();
    // The localhost flag names the own node; after the reconnect time the channel opens.
    std::optional<std::string> opened;
    EXPECT_TRUE(Eventually([&] { return (opened = web.Open("1..2", 16384, true)).has_value(); }, 10000))
        << runtime_->Output();
}

class WebVisuAppE2E : public VisuAppE2E {
protected:
    std::string Variant() const override { return "LargeFrame"; }
    void Configure(RuntimeOptions& options) const override {
        VisuAppE2E::Configure(options);
        webPort_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        AddWebServer(options, webPort_, kFlowCloseChannelTimeMs);
    }
    mutable uint16_t webPort_ = 0;
};

TEST_F(WebVisuAppE2E, DirectModeFlowOverHttp) {
    WebVisuClient web(webPort_);
    web.setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(web.WaitServing()) << runtime_->Output();
    // A buffer smaller than the frame of more than 40 KB.
    ASSERT_EQ(web.Open("0", 8192), "|8192|0|0|false|true|");
    ServiceClient c(web);
    ASSERT_TRUE(c.Login().received);
    EXPECT_EQ(c.session(), WEBVISU_SESSION_ID);
    const RTS_I32 client = Register(c, kApp);
    ASSERT_GE(client, 0) << runtime_->Output();
    const Answer taken = AnswerTo(c, client);
    ASSERT_EQ(taken.state, 0u) << taken.seen << "\n" << runtime_->Output();

    const Frame first = NextFrame(c, client);
    EXPECT_GE(first.data.size(), static_cast<size_t>(TESTAPP_VISU_LARGE_PAD));
    EXPECT_GE(first.replies, 5);
    EXPECT_EQ(DecodeFrame(first.data).fills, std::vector<RTS_UI32>({TESTAPP_VISU_BACKGROUND, TESTAPP_VISU_COLOUR_A}));

    const Bytes post = MouseDownInRectangle(client);
    const ServiceReply posted = c.Call(kGroupVisu, kPostEvent, post);
    ASSERT_TRUE(posted.received);
    ASSERT_NE(posted.Find(6), nullptr);
    EXPECT_EQ(posted.Find(6)->U32(), 0u);
    ASSERT_TRUE(FrameEndsWithFill(c, client, TESTAPP_VISU_COLOUR_B)) << runtime_->Output();

    // A silent page: its connection and its clients go after the idle time (checked every idle
    // time, so gone after at most twice that); the page's next open request makes a new one.
    // Asking for the state is a request that starts the idle time anew, so the test keeps silent
    // for three idle times before it asks, and for longer each time a loaded machine's close
    // task had not come round yet. A page that has gone gets no answer.
    RTS_UI32 state = 0;
    auto silence = std::chrono::milliseconds(3 * kFlowCloseChannelTimeMs);
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         state != 99 && std::chrono::steady_clock::now() < bound; silence *= 2) {
        std::this_thread::sleep_for(silence);
        state = State(c, client);
    }
    EXPECT_EQ(state, 99u) << "ended while the page was silent\n" << runtime_->Output();
    EXPECT_EQ(web.Open("0", 8192), "|8192|0|1|false|true|");
    const RTS_I32 again = Register(c, kApp);
    EXPECT_GE(again, 0);
    EXPECT_EQ(AnswerTo(c, again).state, 0u) << "the place of the client that went is free";
}

}  // namespace

namespace {

// The test application's four places, pages of the web visualisation in direct mode, and a
// waiting page that stays in the waiting order while the test looks at the frames of another.
class WebVisuWaitingE2E : public VisuAppE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        VisuAppE2E::Configure(options);
        webPort_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        AddWebServer(options, webPort_, 60000);
        options.settings.push_back({"CmpVisuHandler", "PollingClientTimeoutMs", "30000"});
        // The pages that hold the places ask nothing while the others try: on a busy machine
        // that lasts seconds, and a page silent for PageTimeoutMs gives its connection, with its
        // client and place, to the next page that comes.
        options.settings.push_back({"CmpWebServerHandlerV3", "PageTimeoutMs", "30000"});
    }
    struct Page {
        std::unique_ptr<WebVisuClient> web;
        std::unique_ptr<ServiceClient> c;
        RTS_I32 client = -1;
    };
    Page NewPage(const char* from = nullptr) {
        Page p;
        p.web = std::make_unique<WebVisuClient>(webPort_, from);
        p.web->setToken(WebVisuClient::NewToken());
        p.c = std::make_unique<ServiceClient>(*p.web);
        EXPECT_TRUE(p.web->Open());
        EXPECT_TRUE(p.c->Login().received);
        return p;
    }
    // One try for a place: registers and waits for the application's answer (0 taken, 2 refused).
    RTS_UI32 Try(Page& p) {
        p.client = Register(*p.c, kApp);
        const Answer answer = AnswerTo(*p.c, p.client);
        EXPECT_NE(answer.state, 1u) << answer.seen << "\n" << runtime_->Output();
        return answer.state;
    }
    mutable uint16_t webPort_ = 0;
};

// Four pages hold the places; two more find them taken and keep trying, the early one first.
// When a place frees, the page that has waited longer gets it, even when the other tries first.
TEST_F(WebVisuWaitingE2E, AFreedPlaceGoesToThePageThatHasWaitedLongest) {
    ASSERT_TRUE(WebVisuClient(webPort_).WaitServing()) << runtime_->Output();
    std::vector<Page> holders;
    for (int i = 0; i < TESTAPP_VISU_CLIENTS; ++i) {
        holders.push_back(NewPage());
        ASSERT_EQ(Try(holders.back()), 0u) << i << "\n" << runtime_->Output();
    }
    Page early = NewPage(), late = NewPage();
    EXPECT_EQ(Try(early), 2u);
    EXPECT_EQ(Try(late), 2u);
    EXPECT_EQ(Try(early), 2u);

    // The first page's goodbye frees its place; two frames of another page later the application
    // has closed its client.
    holders[0].c->Call(kGroupVisu, 2, TagBuilder().U32(2, static_cast<RTS_UI32>(holders[0].client)).Build());
    NextFrame(*holders[1].c, holders[1].client);
    NextFrame(*holders[1].c, holders[1].client);
    EXPECT_EQ(Try(late), 2u) << "the place is kept for the page that has waited longer";
    EXPECT_EQ(Try(early), 0u) << runtime_->Output();
    EXPECT_EQ(Try(late), 2u) << "every place is taken again";
    EXPECT_EQ(State(*holders[1].c, holders[1].client), 0u);
}

// One address holds every place and keeps four more pages waiting, which began to wait before
// the page of another address came. The place that one of its pages lets go goes to the other
// address's page, however often its own waiting pages try first: an address that holds places
// gives way to one that holds none.
TEST_F(WebVisuWaitingE2E, APageOfAnotherAddressDrawsWhileOneAddressHoldsThePlacesAndKeepsPagesWaiting) {
    ASSERT_TRUE(WebVisuClient(webPort_).WaitServing()) << runtime_->Output();
    std::vector<Page> holders, waiters;
    for (int i = 0; i < TESTAPP_VISU_CLIENTS; ++i) {
        holders.push_back(NewPage());
        ASSERT_EQ(Try(holders.back()), 0u) << i << "\n" << runtime_->Output();
    }
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(NewPage());
        EXPECT_EQ(Try(waiters.back()), 2u) << i;
    }
    Page other = NewPage("127.0.0.2");
    EXPECT_EQ(Try(other), 2u);

    holders[0].c->Call(kGroupVisu, 2, TagBuilder().U32(2, static_cast<RTS_UI32>(holders[0].client)).Build());
    NextFrame(*holders[1].c, holders[1].client);
    NextFrame(*holders[1].c, holders[1].client);
    for (Page& waiter : waiters) EXPECT_EQ(Try(waiter), 2u) << "its address holds three places, the other none";
    ASSERT_EQ(Try(other), 0u) << runtime_->Output();
    EXPECT_TRUE(NextFrame(*other.c, other.client).complete);
}

// One address's pages hold every place and keep drawing; none of them ever leaves. A page of
// another address that waits is not kept out for good: the address that holds two places more
// than the waiter's gives up the place it has held longest, and the waiting page draws. The page
// that gave its place up waits in its turn: its address still holds more than the other's.
TEST_F(WebVisuWaitingE2E, AnAddressWhosePagesKeepDrawingGivesAPlaceToAPageOfAnotherAddress) {
    ASSERT_TRUE(WebVisuClient(webPort_).WaitServing()) << runtime_->Output();
    std::vector<Page> holders;
    for (int i = 0; i < TESTAPP_VISU_CLIENTS; ++i) {
        holders.push_back(NewPage());
        ASSERT_EQ(Try(holders.back()), 0u) << i << "\n" << runtime_->Output();
    }
    Page other = NewPage("127.0.0.2");
    RTS_UI32 answer = Try(other);
    EXPECT_EQ(answer, 2u) << "every place was taken";
    // A hang guard: the application closes the client that gives way in its own task.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answer != 0 && std::chrono::steady_clock::now() < bound) {
        for (Page& holder : holders) State(*holder.c, holder.client);
        answer = Try(other);
    }
    ASSERT_EQ(answer, 0u) << "the other address's page never got a place\n" << runtime_->Output();
    EXPECT_TRUE(NextFrame(*other.c, other.client).complete);
    EXPECT_TRUE(runtime_->WaitForOutput("gives its place in <app>", 60000)) << runtime_->Output();
    std::vector<Page*> gone;
    for (Page& holder : holders) {
        if (State(*holder.c, holder.client) != 0) gone.push_back(&holder);
    }
    ASSERT_EQ(gone.size(), 1u) << "one place given up, the others drawing";
    EXPECT_EQ(gone[0], &holders[0]) << "the place held longest";
    EXPECT_EQ(Try(*gone[0]), 2u) << "its address holds three places, the other one";
    EXPECT_EQ(State(*other.c, other.client), 0u);
}

}  // namespace
