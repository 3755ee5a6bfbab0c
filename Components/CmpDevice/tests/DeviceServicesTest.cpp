// Echo, node name and reset to origin.
#include "DeviceTestSupport.h"

#include "FakeChannelServer.h"
#include "SysTargetItf.h"

#include <algorithm>
#include <optional>

using namespace devtest;

namespace {

class Services : public DeviceTest {};

// The values are offsets, so Pattern(4, 64) continues exactly where four received bytes end. They
// wrap after 255: Pattern(254, 258) is 254, 255, 0, 1.
Bytes Pattern(size_t from, size_t to) {
    Bytes b;
    for (size_t i = from; i < to; ++i) b.push_back(static_cast<RTS_UI8>(i % 256));
    return b;
}

TEST_F(Services, EchoAnswersExactlyTheRequestedLength) {
    Start();
    LoginOk();
    Bytes data(8);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<RTS_UI8>(0xA0 + i);
    const Bytes four(data.begin(), data.begin() + 4);

    struct Case {
        const char* what;
        RTS_UI32 sent;
        std::optional<Bytes> data;
        std::optional<RTS_UI32> replyLength;
        RTS_UI16 status;
        Bytes echoed;
    };
    Bytes firstFive(data.begin(), data.begin() + 5);
    Bytes fourThenPattern = four;
    const Bytes rest = Pattern(4, 64);
    // The reply to a request that announces 64 bytes and carries 4: those 4, then the pattern from
    // offset 4 on.
    fourThenPattern.insert(fourThenPattern.end(), rest.begin(), rest.end());
    const Case cases[] = {
        {"received bytes", 5, data, 5, 0, firstFive},
        {"more asked than sent", 8, data, 12, 0, Pattern(0, 12)},
        {"nothing sent", 0, std::nullopt, 300, 0, Pattern(0, 300)},
        // The data tag is shorter than announced: what came is echoed, never what lies behind it.
        {"short data", 64, four, 64, 54, fourThenPattern},
        {"no data tag", 5, std::nullopt, 5, 54, Pattern(0, 5)},
    };
    // Asking for the 5 bytes announced returns the first five of the eight in the tag. Asking for
    // 12 after announcing 8 gives the pattern from offset 0, not the data followed by a pattern.
    // Status 54 marks data that is shorter than announced or missing, and the reply still has the
    // full length.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leave bytes in the channel's request buffer that a read past the request would find.
        Call(DEVSVC_ECHO, TagBuilder().Data(0x7F, Bytes(512, 0xEE)).Build());
        TagBuilder b;
        b.U32(DEVTAG_ECHO_SENT_LENGTH, c.sent);
        if (c.replyLength) b.U32(DEVTAG_ECHO_REPLY_LENGTH, *c.replyLength);
        if (c.data) b.Data(DEVTAG_ECHO_DATA, *c.data);
        const ServiceReply reply = Call(DEVSVC_ECHO, b.Build());
        ASSERT_TRUE(reply.wellFormed);
        ASSERT_EQ(reply.tags.size(), 3u);
        EXPECT_EQ(reply.tags[0].id, DEVTAG_RESULT);
        // The status is 16 bits wide, but its tag carries 4 bytes here.
        EXPECT_EQ(reply.tags[0].content.size(), 4u);
        EXPECT_EQ(reply.tags[0].U16(), c.status);
        EXPECT_EQ(reply.tags[1].id, DEVTAG_ECHO_REPLY_LENGTH);
        // The length tag gives the count without padding, while the data tag is rounded up to 4
        // bytes: 5 echoed bytes lie in a content of 8. The fill bytes are left out of the
        // comparison below.
        EXPECT_EQ(reply.tags[1].U32(), c.echoed.size());
        const Tag& echo = reply.tags[2];
        EXPECT_EQ(echo.id, DEVTAG_ECHO_DATA);
        ASSERT_EQ(echo.content.size(), (c.echoed.size() + 3) / 4 * 4);
        EXPECT_EQ(Bytes(echo.content.begin(), echo.content.begin() + static_cast<std::ptrdiff_t>(c.echoed.size())),
                  c.echoed);
    }

    // Without a reply length there is nothing to answer.
    const ServiceReply silent = Call(DEVSVC_ECHO, TagBuilder().U32(DEVTAG_ECHO_SENT_LENGTH, 4).Data(DEVTAG_ECHO_DATA, four).Build());
    EXPECT_TRUE(silent.received);
    EXPECT_TRUE(silent.content.empty());

    // A length beyond the reply buffer is cut to what is free.
    const ServiceReply big = Call(DEVSVC_ECHO, TagBuilder().U32(DEVTAG_ECHO_SENT_LENGTH, 0).U32(DEVTAG_ECHO_REPLY_LENGTH, 100000).Build());
    ASSERT_TRUE(big.wellFormed);
    EXPECT_EQ(big.tags[0].U16(), 0);
    // The free room decides the length, so it is read from the reply and then used to build the
    // expected pattern.
    const RTS_UI32 n = big.tags[1].U32();
    EXPECT_LT(n, 4096u);
    EXPECT_EQ(big.tags[2].content, Pattern(0, n));
    // The channel's 4096 bytes less the reply header, less the 20 bytes a tag writer keeps for a
    // service header of its own: filled up to the last 4-byte step.
    constexpr size_t kRoom = 4096 - 20 - 20;
    // kRoom is 4056. The two checks together allow 4053 to 4056 bytes, so a reply that gave away
    // another whole 4-byte step would fail.
    EXPECT_LE(big.content.size(), kRoom);
    EXPECT_GT(big.content.size() + 4, kRoom);
}

TEST_F(Services, NodeNameIsSetAndReadBack) {
    Start();
    LoginOk();
    auto name = [](const std::u16string& text, bool terminator) { return velmora::test::Utf16(text, terminator); };
    // The limit is 50 UTF-16 units with the terminator: 49 characters pass, 50 or 51 do not.
    const std::u16string fifty(50, u'n');
    const std::u16string fortyNine(49, u'm');
    struct Case {
        const char* what;
        std::optional<Bytes> tag;
        bool fill;
        RTS_UI16 result;
        std::u16string expected;  // the node name afterwards
    };
    const Case cases[] = {
        {"terminated", name(u"Knoten-\u03A9", true), true, 0, u"Knoten-\u03A9"},
        {"51 characters without terminator", name(std::u16string(51, u'x'), false), false, ERR_OUT_OF_RANGE, u"Knoten-\u03A9"},
        {"50 characters and terminator", name(fifty, true), false, ERR_OUT_OF_RANGE, u"Knoten-\u03A9"},
        {"49 characters and terminator", name(fortyNine, true), false, 0, fortyNine},
        {"terminator second-last", Bytes{'a', 0, 'b', 0, 0, 0, 'X', 0}, false, 0, u"ab"},
        {"unterminated", name(u"abc", false), false, ERR_OUT_OF_RANGE, u"ab"},
        {"empty tag", Bytes{}, false, ERR_PARAMETER, u"ab"},
        {"no tag", std::nullopt, false, ERR_PARAMETER, u"ab"},
    };
    // The rows share one runtime, and a refused row expects the name of the last accepted one. In
    // the row with X, the text ends at the first terminator and what follows is dropped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TagBuilder b;
        if (c.tag) b.Data(DEVTAG_NODE_NAME_REQUEST, *c.tag, 0, c.fill);
        const ServiceReply reply = Call(DEVSVC_SET_NODE_NAME, b.Build());
        ASSERT_TRUE(reply.wellFormed);
        EXPECT_EQ(ResultTag(reply), c.result);
        RTS_WCHAR node[64] = {};
        RTS_I32 length = 64;
        SysTargetGetNodeName(node, &length, 0, 0);
        EXPECT_EQ(std::u16string(node), c.expected);
    }
    // Identify reports it.
    const ServiceReply identify = Call(DEVSVC_IDENTIFY);
    const Tag* tag = identify.Find(DEVTAG_NODE_NAME);
    ASSERT_NE(tag, nullptr);
    // The name starts 4 bytes into the tag. "ab" and its terminator take 6 bytes, hence offsets 4
    // to 10.
    EXPECT_EQ(Bytes(tag->content.begin() + 4, tag->content.begin() + 10), name(u"ab", true));
}

TEST_F(Services, ResetOriginResetsTheApplicationsAndKeepsUsersUnlessAnAdministratorAsks) {
    Peers& p = P();
    p.userManager = true;
    p.appManager = true;
    p.users["admin"] = FakeUser{"pw", false, true, true};
    p.users["operator"] = FakeUser{"pw"};
    p.users["viewer"] = FakeUser{"pw", false, true, false, DEV_RIGHT_VIEW};
    Start();

    struct Case {
        const char* user;
        bool reset;            // the applications were reset and the event posted
        // The request asks for 0x10. For a requester who is no administrator the event carries bit
        // 0 as well, giving 0x11, which tells the user manager to keep its users.
        RTS_UI32 flags;        // in the event
        bool sessionRemoved;
    };
    const Case cases[] = {
        {"admin", true, 0x10, true},
        {"operator", true, 0x11, false},
        {"viewer", false, 0, false},  // no right to create and delete: access-error block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        // Channel server and client each remember a session. Both are cleared so that the login
        // starts without the one of the row before.
        fakechannel::SetSession(kChannel, 0);
        client().setSession(0);
        ASSERT_EQ(client().Login(c.user, "pw").Find(DEVTAG_LOGIN_REPLY)->Find(DEVTAG_LOGIN_RESULT)->U16(), ERR_OK);
        const RTS_UI32 session = client().session();
        // Done after the login, which leaves calls of its own in the record.
        events_.clear();
        p.resets.clear();
        p.calls.clear();
        const ServiceReply reply = Call(DEVSVC_RESET_ORIGIN, TagBuilder().U32(DEVTAG_RESET_FLAGS, 0x10).Build());
        ASSERT_TRUE(reply.wellFormed);
        if (!c.reset) {
            // The refusal has to come before anything happens: no application reset and no event.
            EXPECT_NE(reply.Find(kAccessErrorTag), nullptr);
            EXPECT_TRUE(p.resets.empty());
            EXPECT_TRUE(events_.empty());
            continue;
        }
        EXPECT_EQ(ResultTag(reply), ERR_OK);
        EXPECT_EQ(p.resets, std::vector<RTS_UI16>{3});
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].eventId, DEVEVT_RESET_ORIGIN);
        EXPECT_EQ(events_[0].value, c.flags);
        // The fake user manager notes a removal as "Remove:" and the session number. The number
        // was taken before the reset because the reset may end the session.
        const bool removed = std::find(p.calls.begin(), p.calls.end(), "Remove:" + std::to_string(session)) != p.calls.end();
        EXPECT_EQ(removed, c.sessionRemoved);
    }
}

TEST_F(Services, ResetOriginAnswersSuccessOnlyForWhatWasDone) {
    struct Case {
        const char* what;
        bool userManager;
        bool appManager;
        RTS_RESULT appReset;
        const char* user;  // logged in as; "" without user manager
        // Success depends on the applications: keeping the users for an operator still answers
        // ERR_OK, while a missing or refusing application manager answers ERR_FAILED even if the
        // users were deleted.
        RTS_UI16 result;
        // The files show what was really done, apart from what the reply and the log claim.
        bool appFileGone;
        bool userFileGone;
        const char* appLog;   // the entry about the applications; null: none
        const char* userLog;  // the entry about the user management
    };
    const Case cases[] = {
        {"neither component", false, false, ERR_OK, "", ERR_FAILED, false, false,
         "the applications were not reset (no application manager)", "user management was kept (no user management)"},
        {"user management alone", true, false, ERR_OK, "admin", ERR_FAILED, false, true,
         "the applications were not reset (no application manager)", "the user management was reset"},
        {"both, an administrator", true, true, ERR_OK, "admin", ERR_OK, true, true, nullptr,
         "the user management was reset"},
        {"both, an operator", true, true, ERR_OK, "operator", ERR_OK, true, false, nullptr,
         "user management was kept (the requester is no administrator)"},
        {"the applications refuse", true, true, ERR_FAILED, "admin", ERR_FAILED, false, true,
         "the reset of the applications failed", "the user management was reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peers& p = P();
        // SetUp clears the record once per test, so a row has to do it for itself before it sets
        // its own peers.
        p = Peers{};
        p.userManager = c.userManager;
        p.appManager = c.appManager;
        p.appResetResult = c.appReset;
        p.users["admin"] = FakeUser{"pw", false, true, true};
        p.users["operator"] = FakeUser{"pw"};
        p.dataDir = dir_.path();
        // Written again per row, since the fakes may have deleted them in the row before.
        dir_.write("App.app", "code");
        dir_.write("UserDB.csv", "users");
        Start();
        if (c.userManager) {
            ASSERT_EQ(client().Login(c.user, "pw").Find(DEVTAG_LOGIN_REPLY)->Find(DEVTAG_LOGIN_RESULT)->U16(), ERR_OK);
        } else {
            LoginOk();
        }
        const ServiceReply reply = Call(DEVSVC_RESET_ORIGIN);
        EXPECT_EQ(ResultTag(reply), c.result);
        EXPECT_EQ(!dir_.exists("App.app"), c.appFileGone);
        EXPECT_EQ(!dir_.exists("UserDB.csv"), c.userFileGone);
        const auto skipped = Logged("Reset origin: the applications were not reset");
        const auto failed = Logged("Reset origin: the reset of the applications failed");
        // Null means that the applications were reset, so neither of the two failure entries may
        // appear.
        if (c.appLog == nullptr) {
            EXPECT_TRUE(skipped.empty() && failed.empty());
        } else {
            const auto lines = Logged(c.appLog);
            // Two rows expect the same text exactly once, so the count also relies on a Start
            // beginning with an empty log.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].classId, static_cast<RTS_UI32>(LOG_ERROR));
        }
        EXPECT_EQ(Logged(c.userLog).size(), 1u);
        Stop();
    }
}

TEST_F(Services, ResetOriginIsRefusedInTheRestrictedModes) {
    P().appManager = true;
    Start();
    LoginOk();
    for (RTS_UI32 mode : {DEV_OPMODE_LOCKED, DEV_OPMODE_OPERATIONAL}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(ResultTag(Call(DEVSVC_SET_OPERATION_MODE, TagBuilder().U32(DEVTAG_OPERATION_MODE, mode).Build())), 0);
        events_.clear();
        // The second mode runs in the same runtime, so the entry of the first may still be in the
        // log.
        const size_t before = Logged("Reset origin on device denied by <cmp>CmpDevice</cmp>").size();
        const ServiceReply reply = Call(DEVSVC_RESET_ORIGIN);
        ASSERT_TRUE(reply.wellFormed);
        EXPECT_EQ(ResultTag(reply), ERR_FAILED);
        EXPECT_TRUE(events_.empty());
        EXPECT_TRUE(P().resets.empty());
        const auto lines = Logged("Reset origin on device denied by <cmp>CmpDevice</cmp>");
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back().classId, static_cast<RTS_UI32>(LOG_ERROR | LOG_USER_NOTIFY));
        EXPECT_EQ(lines.back().infoId, 3u);
        // LOCKED cannot change straight to OPERATIONAL, so each round ends in DEBUG.
        ASSERT_EQ(ResultTag(Call(DEVSVC_SET_OPERATION_MODE, TagBuilder().U32(DEVTAG_OPERATION_MODE, DEV_OPMODE_DEBUG).Build())), 0);
    }
}

}  // namespace
