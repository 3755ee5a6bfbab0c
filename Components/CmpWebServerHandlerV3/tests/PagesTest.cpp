// The pages of the web visualisation in direct mode, with the visualisation service group and
// the application's visualisation code behind the handler: a page names itself with its token in
// the query, reaches only the clients it registered, and one client address holds only its share
// of the page records.
#include "CmpWebServerHandlerV3Internal.h"
#include "CmpSrvItf.h"
#include "CmpWebServerInternal.h"
#include "CmpWebServerItf.h"
#include "ComponentRecords.h"
#include "HandlerPosts.h"
#include "VisuServerTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using velmora::test::Bytes;
using velmora::test::TagBuilder;

constexpr RTS_UI32 kShare = 3;

// A browser's page: its token and its address.
struct Page {
    std::string token;  // 32 hexadecimal digits; empty: the request names no page
    std::string from = "127.0.0.1";
};

std::string Token(int n) {
    char text[33];
    snprintf(text, sizeof(text), "%08x%08x%08x%08x", 0x9E3779B9u * static_cast<unsigned>(n + 1), 0xA5A5A5A5u,
             static_cast<unsigned>(n), 0x5A5A5A5Au);
    return text;
}

// One POST of the page; the decoded response (nothing for none).
std::optional<Bytes> Post(const Page& page, const std::string& body, const std::string& query = "") {
    const std::string q = !query.empty() ? query : page.token.empty() ? "" : "page=" + page.token;
    const std::optional<std::string> letters = handlertest::Post(body, q, page.from);
    if (!letters) return std::nullopt;
    Bytes reply;
    for (size_t i = 0; i + 1 < letters->size(); i += 2) {
        reply.push_back(static_cast<RTS_UI8>(((*letters)[i] - 'A') << 4 | ((*letters)[i + 1] - 'A')));
    }
    return reply;
}

bool Open(const Page& page) {
    const std::string text = "|0|65536|true|";
    return Post(page, handlertest::Encoded("AB", text)).has_value();
}

// A service of the visualisation group; the reply's tags (nothing when no reply came).
std::optional<std::vector<velmora::test::Tag>> Service(const Page& page, RTS_UI16 service, const Bytes& content) {
    const Bytes request = velmora::test::ServiceClient::BuildRequest(SRVPROT_PLAIN, SRVGROUP_VISU, service, 0, content);
    const std::optional<Bytes> reply = Post(page, handlertest::Encoded("AC", std::string(request.begin(), request.end())));
    if (!reply || reply->size() < SERVICE_HEADER_SIZE) return std::nullopt;
    std::vector<velmora::test::Tag> tags;
    const Bytes body(reply->begin() + SERVICE_HEADER_SIZE, reply->end());
    EXPECT_TRUE(velmora::test::ParseTags(body, &tags));
    return tags;
}

VishClientId Register(const Page& page) {
    Bytes record{'V', 'i', 's', 'u', 'A', 'p', 'p', 0};
    const auto tags = Service(page, SRV_VISU_REGISTERCLIENT, TagBuilder().Data(1, record).Build());
    return tags && !tags->empty() ? static_cast<VishClientId>((*tags)[0].U32()) : -100;
}

RTS_UI32 State(const Page& page, VishClientId client) {
    const auto tags = Service(page, SRV_VISU_ISREGISTERED, TagBuilder().U32(3, static_cast<RTS_UI32>(client)).Build());
    return tags && !tags->empty() ? (*tags)[0].U32() : 99;
}

class Pages : public visusrvtest::VisuServerTest {
protected:
    void SetUp() override {
        VisuServerTest::SetUp();
        Start("[CmpWebServerHandlerV3]\nMaxPagesPerAddress=" + std::to_string(kShare) + "\n");
        ASSERT_TRUE(velmora::test::RunHooks(CmpWebServerHandlerV3__Entry, {CH_INIT}));
        // Responses from the heap: the web server itself does not run here.
        websrv::g.memoryType.store(WEBSERVER_MEMORY_HEAP);
    }
    void TearDown() override {
        velmora::test::RunHooks(CmpWebServerHandlerV3__Entry, {CH_EXIT});
        websrv::g.memoryType.store(WEBSERVER_MEMORY_REUSABLE);
        VisuServerTest::TearDown();
    }
    // A page with a client the application took over.
    VishClientId Placed(const Page& page) {
        EXPECT_TRUE(Open(page));
        const VishClientId client = Register(page);
        visu_->RunCycle();
        EXPECT_EQ(State(page, client), 0u);
        return client;
    }
};

// A page reaches its own client and no other: not another page's, not the local window's. A
// request that names no page has no owner and reaches no client at all: it registers none, asks
// about none and removes none (only the probe, the open reply and the fixed login answer it). A
// token in another form is refused outright.
TEST_F(Pages, APageReachesOnlyTheClientsItRegistered) {
    const Page a{Token(1)}, b{Token(2)}, none{};
    const VishClientId ofA = Placed(a);
    const VishClientId ofB = Placed(b);
    const VishClientId window = VishRegisterClient2(visusrvtest::kApp, 0x40002, 0, nullptr);
    visu_->RunCycle();
    for (const auto& [page, foreign] :
         std::vector<std::pair<Page, VishClientId>>{{a, ofB}, {a, window}, {b, ofA}, {b, window}}) {
        EXPECT_EQ(State(page, foreign), 3u) << page.token << " asks about " << foreign;
    }
    EXPECT_TRUE(Open(none));
    const RTS_UI32 clients = visusrv::testing::NumClientEntries();
    EXPECT_EQ(Register(none), -100) << "no owner: nothing registered";
    EXPECT_EQ(visusrv::testing::NumClientEntries(), clients);
    EXPECT_EQ(State(none, ofA), 99u) << "no answer about anyone's client";
    const Bytes login = velmora::test::ServiceClient::BuildRequest(SRVPROT_PLAIN, SRVGROUP_DEVICE, 2, 0, {});
    EXPECT_TRUE(Post(none, handlertest::Encoded("AC", std::string(login.begin(), login.end()))).has_value())
        << "the fixed login reaches nobody";
    // Removals of another's client take nothing (a page's removal is its goodbye, though).
    for (VishClientId foreign : {ofA, ofB, window}) {
        Service(none, SRV_VISU_REMOVECLIENT, TagBuilder().U32(2, static_cast<RTS_UI32>(foreign)).Build());
    }
    const Page c{Token(3)};
    Placed(c);
    Service(c, SRV_VISU_REMOVECLIENT, TagBuilder().U32(2, static_cast<RTS_UI32>(ofB)).Build());
    visu_->RunCycle();
    EXPECT_EQ(State(a, ofA), 0u);
    EXPECT_EQ(State(b, ofB), 0u);
    EXPECT_EQ(VishIsRegistered(window), VISH_REGISTERED);

    for (const char* query : {"page=0123", "page=0123456789abcdef0123456789abcdeg",
                              "page=00000000000000000000000000000000", "page=0123456789abcdef0123456789abcdef0"}) {
        EXPECT_FALSE(Post(Page{}, "GE", query).has_value()) << query;
    }
    EXPECT_TRUE(Post(Page{}, "GE", "x=1&page=" + a.token + "&y=2").has_value());

    // A's goodbye: its client and its record go; B's stay.
    Service(a, SRV_VISU_REMOVECLIENT, TagBuilder().U32(2, static_cast<RTS_UI32>(ofA)).Build());
    visu_->RunCycle();
    EXPECT_EQ(VishIsRegistered(ofA), VISH_REGISTERED_UNKNOWN);
    EXPECT_FALSE(Service(a, SRV_VISU_ISREGISTERED, TagBuilder().U32(3, 1).Build())) << "its connection has ended";
    EXPECT_EQ(State(b, ofB), 0u);
}

// Twelve tokens of one address, each asking again and again: the address holds its share of the
// records, its own oldest giving way to its newest, and the pages of other addresses keep theirs
// and get new ones. A page that gives way loses its clients with its record.
TEST_F(Pages, OneAddressHoldsOnlyItsShareOfThePageRecords) {
    const Page honest{Token(100), "127.0.0.1"};
    const VishClientId client = Placed(honest);
    std::vector<Page> flood;
    for (int i = 0; i < 12; ++i) flood.push_back(Page{Token(i), "127.0.0.2"});
    std::vector<VishClientId> floodClients;
    for (int round = 0; round < 3; ++round) {
        for (const Page& p : flood) {
            EXPECT_TRUE(Open(p)) << "its own oldest give way";
            if (round == 0) floodClients.push_back(Register(p));
        }
    }
    auto held = [](const char* address) {
        in_addr ip{};
        inet_pton(AF_INET, address, &ip);
        RTS_UI32 n = 0;
        for (const webvisu::Connection& c : webvisu::g.connections) n += c.used && c.ulPeerIp == ip.s_addr ? 1 : 0;
        return n;
    };
    EXPECT_EQ(held("127.0.0.2"), kShare);
    visu_->RunCycle();
    EXPECT_EQ(State(honest, client), 0u) << "the other address's page keeps its record and its client";
    for (VishClientId gone : floodClients) {
        EXPECT_EQ(VishIsRegistered(gone), VISH_REGISTERED_UNKNOWN) << gone << " of " << floodClients.front();
    }
    // Fresh pages of further addresses: each gets a record while the flood goes on.
    for (int i = 0; i < 5; ++i) {
        const Page fresh{Token(200 + i), i % 2 == 0 ? "127.0.0.3" : "127.0.0.4"};
        EXPECT_TRUE(Open(fresh)) << i;
        for (const Page& p : flood) Open(p);
        EXPECT_GE(Register(fresh), 0) << i;
    }

    // Every record taken by addresses that each hold their share: a page of a new address takes
    // one of an address that holds the most, never the one page of the honest address.
    for (int address = 5; held("127.0.0.1") + 3 * (address - 5) < webvisu::kMaxPages; ++address) {
        const std::string from = "127.0.1." + std::to_string(address);
        for (int i = 0; i < static_cast<int>(kShare); ++i) Open(Page{Token(1000 * address + i), from});
    }
    const Page newcomer{Token(99999), "127.0.2.1"};
    EXPECT_TRUE(Open(newcomer));
    EXPECT_EQ(held("127.0.2.1"), 1u);
    EXPECT_EQ(State(honest, client), 0u);

    // A page that logged in never gives way to a new page (which has no login yet): with every
    // record logged in, a page of a new address gets none; a record without a login serves it.
    for (webvisu::Connection& c : webvisu::g.connections) c.ulSession = c.used ? 0x1234u : 0u;
    const Page late{Token(88888), "127.0.2.2"};
    EXPECT_FALSE(Open(late));
    EXPECT_EQ(held("127.0.2.2"), 0u);
    in_addr busy{};
    inet_pton(AF_INET, "127.0.1.5", &busy);
    for (webvisu::Connection& c : webvisu::g.connections) {
        if (c.used && c.ulPeerIp == busy.s_addr) {
            c.ulSession = 0;
            break;
        }
    }
    EXPECT_TRUE(Open(late));
    EXPECT_EQ(held("127.0.2.2"), 1u);
}

}  // namespace
