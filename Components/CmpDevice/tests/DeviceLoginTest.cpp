// Login, the session rule, logout, the session check of the other services and session
// requests of other components.
#include "DeviceTestSupport.h"

#include "CmpSrvItf.h"
#include "FakeChannelServer.h"

#include <algorithm>

using namespace devtest;

namespace {

// Drives login, logout and session requests through a fake channel server and checks both what the
// reply says and which session the channel holds afterwards. Log lines and the recorded calls of
// the user manager double show the effects a reply does not reveal. Tests that need user
// management configure it before Start, because the start already logs whether logins are checked.
// The table-driven login tests preset the channel's session before each case: a successful login
// leaves the channel bound, and the session rule would refuse the next login that sends 0.
constexpr RTS_UI32 kBit31 = 0x80000000u;

// Name and password are nested in the user tag. The password is passed as raw bytes, so the caller
// decides whether it carries a terminator, is scrambled or is empty.
Bytes LoginContent(const std::string& user, const Bytes& password) {
    return TagBuilder().Begin(DEVTAG_LOGIN_USER).Text(DEVTAG_LOGIN_USER_NAME, user).Data(DEVTAG_LOGIN_PASSWORD, password).End().Build();
}

Bytes Terminated(const std::string& text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

// A flat view of a login reply whose defaults stand for absent tags. For the session a separate
// flag records presence, so a refused login can be shown to carry no session tag at all; absent
// features simply read as 0.
struct LoginAnswer {
    int result = -1;  // tag 0x20, -1 when absent
    bool hasSession = false;
    RTS_UI32 session = 0;
    RTS_UI32 features = 0;
    bool accessError = false;  // the reply is the access-error block
    RTS_UI32 rights = 0;       // the right it names
};

// The two blocks are read independently because one reply can hold both: a wrong password gives a
// login result and an access-error block.
LoginAnswer Read(const ServiceReply& reply) {
    LoginAnswer a;
    if (const Tag* answer = reply.Find(DEVTAG_LOGIN_REPLY)) {
        if (const Tag* t = answer->Find(DEVTAG_LOGIN_RESULT)) a.result = t->U16();
        if (const Tag* t = answer->Find(DEVTAG_SESSION_ID)) {
            a.hasSession = true;
            a.session = t->U32();
        }
        if (const Tag* t = answer->Find(DEVTAG_LOGIN_FEATURES)) a.features = t->U32();
    }
    if (const Tag* block = reply.Find(kAccessErrorTag)) {
        a.accessError = true;
        a.rights = block->Find(8)->U32();
    }
    return a;
}

// True only for direct neighbours: with the calls A, X, B, the pair A and B is not found. Writing
// the bound as i + 1 < size also handles an empty list, where size() - 1 would wrap around.
bool FollowEachOther(const std::vector<std::string>& calls, const std::string& first, const std::string& second) {
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        if (calls[i] == first && calls[i + 1] == second) return true;
    }
    return false;
}

class Login : public DeviceTest {};

TEST_F(Login, WithoutUserManagementGivesAFreshSessionAndTheRuleGuardsASecondLogin) {
    Start();
    // The start itself must produce this warning, exactly once, before anyone logs in.
    const auto warnings = Logged("logins are not checked");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].classId, static_cast<RTS_UI32>(LOG_WARNING));
    EXPECT_EQ(warnings[0].cmpId, CMPID_CmpDevice);

    const ServiceReply first = client().Login("anyone", "whatever");
    ASSERT_TRUE(first.wellFormed);
    const Tag* answer = first.Find(DEVTAG_LOGIN_REPLY);
    ASSERT_NE(answer, nullptr);
    // Stops on any other count, since the children are then accessed by index.
    ASSERT_EQ(answer->children.size(), 3u);
    EXPECT_EQ(answer->children[0].id, DEVTAG_LOGIN_RESULT);
    EXPECT_EQ(answer->children[0].position % 4, 2u);
    EXPECT_EQ(answer->children[1].id, DEVTAG_LOGIN_FEATURES);
    EXPECT_EQ(answer->children[2].id, DEVTAG_SESSION_ID);
    const LoginAnswer a = Read(first);
    EXPECT_EQ(a.result, ERR_OK);
    EXPECT_EQ(a.features, 0u) << "no scheduler, monitoring or traces yet";
    EXPECT_NE(a.session & kBit31, 0u);
    EXPECT_EQ(ChannelSession(), a.session);

    // Again with 0 while the channel has a session: refused; with the session: it continues.
    const ServiceReply again = CallAs(0, DEVSVC_LOGIN, LoginContent("anyone", {}));
    // A breach of the session rule appears twice, as the handler's result and as the error in the
    // reply, and it leaves the existing binding untouched.
    EXPECT_EQ(again.handled, ERR_NO_ACCESS);
    EXPECT_EQ(again.Error(), ERR_NO_ACCESS);
    EXPECT_EQ(ChannelSession(), a.session);
    const LoginAnswer continued = Read(CallAs(a.session, DEVSVC_LOGIN, LoginContent("anyone", {})));
    EXPECT_EQ(continued.result, ERR_OK);
    EXPECT_EQ(continued.session, a.session);

    // Logout unbinds the channel; the old session no longer passes the session check.
    const ServiceReply logout = Call(DEVSVC_LOGOUT);
    ASSERT_NE(logout.Find(DEVTAG_LOGOUT_RESULT), nullptr);
    EXPECT_EQ(logout.Find(DEVTAG_LOGOUT_RESULT)->U16(), ERR_OK);
    EXPECT_EQ(ChannelSession(), 0u);
    // The number that was valid a moment ago is sent again; with the channel unbound it no longer
    // matches anything.
    EXPECT_EQ(CallAs(a.session, DEVSVC_GET_OPERATION_MODE).Error(), ERR_NO_ACCESS);
}

TEST_F(Login, SessionRule) {
    Start();
    // Has bit 31 set, so it has the form of a genuine session id and the refusals below come from
    // the comparison with the channel.
    constexpr RTS_UI32 kHeld = 0x80004711u;
    struct Case {
        RTS_UI32 channel;  // the session the channel holds
        RTS_UI32 header;   // SessionId of the request
        bool accepted;
        bool fresh;  // a new random id, else the header's
    };
    // Two ways lead to acceptance. On a channel without a session, the headers 0, 17, 2069 and the
    // fixed login value ask for a new one. On a bound channel, the header must equal the channel's
    // session and have bit 31. Thus kHeld on an unbound channel is refused, and so are equal
    // numbers that lack the bit.
    const Case cases[] = {
        {0, 0, true, true},
        {0, 17, true, true},
        {0, 2069, true, true},
        {0, DEV_SESSION_FIXED_LOGIN, true, true},  // never the fixed value itself
        {kHeld, kHeld, true, false},
        {0, kHeld, false, false},
        {kHeld, 0, false, false},
        {kHeld, 17, false, false},
        {kHeld, DEV_SESSION_FIXED_LOGIN, false, false},
        {kHeld, kHeld + 1, false, false},
        {kHeld & ~kBit31, kHeld & ~kBit31, false, false},  // a session id always has bit 31
        {0, 5, false, false},
    };
    // The first refusal is written; the others are the same line, counted.
    ASSERT_TRUE(Logged("Session login check failed").empty());
    // Number of refusal lines expected so far. It stays 0 through the five accepted rows at the
    // top of the table and is 1 from the first refusal on, as repeated lines are not written
    // again.
    size_t written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "channel " << c.channel << " header " << c.header);
        fakechannel::SetSession(kChannel, c.channel);
        const ServiceReply reply = CallAs(c.header, DEVSVC_LOGIN, LoginContent("", {}));
        const auto lines = Logged("Session login check failed");
        if (!c.accepted) {
            EXPECT_EQ(reply.Error(), ERR_NO_ACCESS);
            // A refused login must not disturb whoever holds the channel.
            EXPECT_EQ(ChannelSession(), c.channel);
            written = 1;
            ASSERT_EQ(lines.size(), written);
            EXPECT_EQ(lines.back().classId, static_cast<RTS_UI32>(LOG_DEBUG));
            EXPECT_EQ(lines.back().errorId, ERR_NO_ACCESS);
            EXPECT_EQ(lines.back().infoId, 4u);
            EXPECT_EQ(lines.back().cmpId, CMPID_CmpDevice);
            continue;
        }
        EXPECT_EQ(lines.size(), written);
        const LoginAnswer a = Read(reply);
        ASSERT_EQ(a.result, ERR_OK);
        EXPECT_NE(a.session & kBit31, 0u);
        if (c.fresh) {
            // The fresh id may be neither the fixed login value with bit 31 added nor the number
            // from the header.
            EXPECT_NE(a.session, DEV_SESSION_FIXED_LOGIN | kBit31);
            EXPECT_NE(a.session, c.header);
        } else {
            EXPECT_EQ(a.session, c.header);
        }
        EXPECT_EQ(ChannelSession(), a.session);
    }
    // Two logins that ask for a new session get different ones.
    fakechannel::SetSession(kChannel, 0);
    // Unbinding the channel before each login makes both count as requests for a new session;
    // otherwise the second one would be refused for sending 0.
    const RTS_UI32 one = Read(CallAs(0, DEVSVC_LOGIN, LoginContent("", {}))).session;
    fakechannel::SetSession(kChannel, 0);
    EXPECT_NE(Read(CallAs(0, DEVSVC_LOGIN, LoginContent("", {}))).session, one);
}

TEST_F(Login, UserManagerDecides) {
    Peers& p = P();
    p.userManager = true;
    // The only peer enabled here that contributes a feature, hence the single feature flag
    // expected of bound logins below.
    p.scheduler = true;
    p.users["alice"] = FakeUser{"secret"};
    p.users["bob"] = FakeUser{"pw", true};                  // locked
    p.users["carol"] = FakeUser{"pw", false, false};        // not activated
    p.users["dave"] = FakeUser{"pw", false, true, false, 0};  // no right on "Device"
    Start();
    EXPECT_TRUE(Logged("logins are not checked").empty());
    // The rights object of the group, with the four rights that matter on it (other components
    // add their objects through the same user manager).
    EXPECT_TRUE(FollowEachOther(p.calls, "ObjectAdd:Device", "UsedRights:15"));

    // The login result and the access-error block are separate columns because they vary
    // independently: a locked user gets an error result without the block, a wrong password gets
    // both.
    struct Case {
        const char* user;
        Bytes password;
        int result;  // in 0x82
        bool accessError;
        bool bound;
        const char* logged;  // the refusal's line (the fake channel server names the channel)
    };
    // Being bound does not require ERR_OK: carol has to change her password, yet receives a
    // session. For alice's second row, the last of the 7 bytes is replaced by the terminator, so
    // "secretX" is checked as "secret". In the forged name, the line break is logged as a question
    // mark.
    const Case cases[] = {
        {"alice", Terminated("secret"), ERR_OK, false, true, nullptr},
        {"alice", Bytes{'s', 'e', 'c', 'r', 'e', 't', 'X'}, ERR_OK, false, true, nullptr},  // its last byte ends it
        {"alice", Terminated("wrong"), ERR_FAILED, true, false,
         "Login from <address>channel 3</address> refused, wrong password: <user>alice</user>"},
        {"nobody", Terminated("secret"), ERR_FAILED, true, false,
         "Login from <address>channel 3</address> refused, no such user: <user>nobody</user>"},
        // A name never ends the line to forge the next one.
        {"x\n2026-01-01T00:00:00Z: Cmp=CmpUserMgr", Terminated("secret"), ERR_FAILED, true, false,
         "refused, no such user: <user>x?2026-01-01T00:00:00Z: Cmp=CmpUserMgr</user>"},
        {"bob", Terminated("pw"), ERR_USER_LOCKED, false, false,
         "Login from <address>channel 3</address> refused, the user is locked: <user>bob</user>"},
        {"carol", Terminated("pw"), ERR_DEV_CHANGE_PASSWORD, false, true, nullptr},
        {"dave", Terminated("pw"), ERR_ACCESS_DENIED, true, false,
         "Login from <address>channel 3</address> refused, no right to log in (view on \"Device\"): <user>dave</user>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        fakechannel::SetSession(kChannel, 0);
        // Emptied so that the checks below see only the sessions this case has created.
        p.sessions.clear();
        const ServiceReply reply =
            CallAs(0, DEVSVC_LOGIN,
                   TagBuilder().Begin(DEVTAG_LOGIN_USER).Text(DEVTAG_LOGIN_USER_NAME, c.user)
                       .Data(DEVTAG_LOGIN_PASSWORD, c.password, 0, false).End().Build());
        ASSERT_TRUE(reply.wellFormed);
        // Refusals by the user manager are regular answers, so the handler succeeds; only a breach
        // of the session rule makes it return an error.
        EXPECT_EQ(reply.handled, ERR_OK);
        const LoginAnswer a = Read(reply);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.accessError, c.accessError);
        if (c.accessError) {
            EXPECT_EQ(a.rights, DEV_RIGHT_VIEW);
        }
        if (c.bound) {
            EXPECT_NE(a.session & kBit31, 0u);
            EXPECT_EQ(ChannelSession(), a.session);
            EXPECT_EQ(p.sessions.count(a.session), 1u) << "the user manager knows the session";
            EXPECT_EQ(a.features, DEV_FEATURE_SCHEDULER);
        } else {
            EXPECT_EQ(ChannelSession(), 0u);
            EXPECT_TRUE(p.sessions.empty());
            EXPECT_FALSE(a.hasSession) << "no session id for a refused login";
        }
        if (c.logged != nullptr) {
            // The log keeps growing over the cases, but each expected text names its own user and
            // reason, so exactly one line may match.
            const auto lines = Logged(c.logged);
            ASSERT_EQ(lines.size(), 1u) << c.logged;
            EXPECT_EQ(lines[0].classId, static_cast<RTS_UI32>(LOG_WARNING));
        }
    }

    // A page's probe for the anonymous login (no user, no password) on a device without that
    // user is said as what it is, not as a refused login.
    fakechannel::SetSession(kChannel, 0);
    // The request has no user tag at all. The reply is still an access error; just the log treats
    // it differently, with an info line in place of a warning.
    const ServiceReply probe = CallAs(0, DEVSVC_LOGIN, TagBuilder().Build());
    ASSERT_TRUE(probe.wellFormed);
    EXPECT_TRUE(Read(probe).accessError);
    const auto asked = Logged("Anonymous login asked by <address>channel 3</address>: not offered, the device asks "
                              "for a user and password");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].classId, static_cast<RTS_UI32>(LOG_INFO));
    EXPECT_TRUE(Logged("<user>Anonymous</user>").empty());

    // Logout ends the user's login by the channel's session.
    fakechannel::SetSession(kChannel, 0);
    // The channel and the client each keep a session number, so both are reset to let the next
    // login start from nothing.
    client().setSession(0);
    const LoginAnswer alice = Read(client().Login("alice", "secret"));
    ASSERT_EQ(alice.result, ERR_OK);
    EXPECT_EQ(Call(DEVSVC_LOGOUT).Find(DEVTAG_LOGOUT_RESULT)->U16(), ERR_OK);
    // The logout has to be the last call to reach the user manager and must name the session that
    // alice was given.
    EXPECT_EQ(p.calls.back(), "Logout:" + std::to_string(alice.session));
    EXPECT_EQ(ChannelSession(), 0u);

    // Cleared so that the search covers the calls made while stopping: the rights object has to be
    // opened and removed right afterwards.
    p.calls.clear();
    Stop();
    EXPECT_TRUE(FollowEachOther(p.calls, "ObjectOpen:Device", "ObjectRemove"));
}

TEST_F(Login, ScrambledPasswordsAreUnscrambledWithTheChallenge) {
    P().userManager = true;
    P().users["alice"] = FakeUser{"secret"};
    Start();
    // Covers both sources of the challenge: sent along in the request, or, when that tag is
    // absent, the one held by the user manager double.
    struct Case {
        bool challengeTag;
        RTS_UI32 challenge;  // the one the password was scrambled with
    };
    for (const Case& c : {Case{true, 0x77}, Case{false, P().challenge}}) {
        Bytes scrambled;
        // XOR with the lowest byte of the challenge: with 0x77, 's' (0x73) becomes 0x04. The
        // terminator, being zero, becomes the challenge byte itself.
        for (char ch : std::string("secret")) scrambled.push_back(static_cast<RTS_UI8>(ch ^ c.challenge));
        scrambled.push_back(static_cast<RTS_UI8>(c.challenge));  // the terminator, scrambled
        TagBuilder b;
        b.U32(DEVTAG_LOGIN_CRYPT_TYPE, 2);
        if (c.challengeTag) b.U32(DEVTAG_LOGIN_CHALLENGE, c.challenge);
        b.Begin(DEVTAG_LOGIN_USER).Text(DEVTAG_LOGIN_USER_NAME, "alice").Data(DEVTAG_LOGIN_PASSWORD, scrambled).End();
        fakechannel::SetSession(kChannel, 0);
        // Cleared so that front() is the first call this login causes. Decryption must come first,
        // with the type and the decimal challenge, which makes "Decrypt:2:119" for 0x77.
        P().calls.clear();
        const LoginAnswer a = Read(CallAs(0, DEVSVC_LOGIN, b.Build()));
        EXPECT_EQ(a.result, ERR_OK) << "challenge " << c.challenge;
        EXPECT_EQ(P().calls.front(), "Decrypt:2:" + std::to_string(c.challenge));
    }
}

TEST_F(Login, OtherServicesNeedTheChannelsSession) {
    Start();
    LoginOk();
    const RTS_UI32 session = client().session();
    // These services are called without content, as the session check has to refuse them before
    // the content matters.
    const RTS_UI16 guarded[] = {DEVSVC_RESET_ORIGIN, DEVSVC_ECHO, DEVSVC_SET_OPERATION_MODE, DEVSVC_GET_OPERATION_MODE,
                                DEVSVC_SET_NODE_NAME};
    for (RTS_UI16 service : guarded) {
        // Three ways to be wrong: no session, a neighbouring number, and the right number without
        // bit 31.
        for (RTS_UI32 header : {0u, session + 1, session & ~kBit31}) {
            const ServiceReply reply = CallAs(header, service);
            EXPECT_EQ(reply.handled, ERR_NO_ACCESS) << service;
            EXPECT_EQ(reply.Error(), ERR_NO_ACCESS) << service;
        }
    }
    // The channel's own session still works after the 15 refusals, so a wrong header does not end
    // the session.
    EXPECT_EQ(CallAs(session, DEVSVC_GET_OPERATION_MODE).Find(DEVTAG_OPERATION_MODE)->U32(), DEV_OPMODE_DEBUG);
    EXPECT_TRUE(CallAs(0, DEVSVC_IDENTIFY).wellFormed) << "identify needs no session";
    // An unknown service is reported as unsupported even with session 0, not as a missing right.
    EXPECT_EQ(CallAs(0, 99).Error(), ERR_SERVICE_NOT_SUPPORTED);
}

TEST_F(Login, SessionRequestsBindWhatTheConsumerAllows) {
    Start();
    // Carries bit 31 like any session id, since the channel is expected to take it over unchanged.
    constexpr RTS_UI32 kOther = 0x80000042u;
    struct Case {
        RTS_UI32 kind;
        bool consumer;
        // Serves both as the answer the consumer is told to give and as the result expected in the
        // reply; for the row without a consumer it is just the expectation.
        RTS_UI32 result;
        RTS_UI32 flags;
        RTS_UI32 consumerSession;  // 0: keep the preset one
        bool bound;                // the channel holds a session afterwards (else 1)
    };
    // Success and a pending result bind the channel for kind 2. With ERR_ID_MISMATCH the flags
    // decide: the two rows differ only in bit 31, and the channel is bound only when it is set.
    // Kind 4 leaves the channel unbound even on success.
    const Case cases[] = {
        {2, false, ERR_NOT_SUPPORTED, 0, 0, false},  // nobody answers
        {2, true, ERR_OK, 0, 0, true},
        {2, true, ERR_PENDING, 0, 0, true},
        {2, true, ERR_ID_MISMATCH, 0x80000001u, 0, true},
        {2, true, ERR_ID_MISMATCH, 0x00000001u, 0, false},
        {2, true, ERR_FAILED, 0, 0, false},
        {2, true, ERR_OK, 0, kOther, true},
        {3, true, ERR_OK, 0, 0, true},
        {3, true, ERR_FAILED, 0, 0, false},
        {4, true, ERR_OK, 0, 0, false},
        {7, true, ERR_OK, 0, 0, true},
        {7, true, ERR_NOT_SUPPORTED, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " result " << c.result);
        fakechannel::SetSession(kChannel, 0);
        sessionAnswer_ = SessionAnswer{c.consumer, c.result, c.consumerSession};
        events_.clear();
        const ServiceReply reply = CallAs(0, DEVSVC_SESSION_REQUEST,
                                          TagBuilder().U32(DEVTAG_SESSION_KIND, c.kind).U32(DEVTAG_SESSION_FLAGS, c.flags)
                                              .Data(DEVTAG_SESSION_DATA, {1, 2, 3, 4}).Build());
        ASSERT_TRUE(reply.wellFormed);
        EXPECT_EQ(ResultTag(reply), static_cast<int>(c.result));
        EXPECT_EQ(reply.Find(DEVTAG_RESULT)->position % 4, 2u);
        // The event is raised exactly once for each request, even in the first row, where nobody
        // answers it.
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].value, c.kind);
        const RTS_UI32 channel = ChannelSession();
        if (c.bound) {
            EXPECT_NE(channel & kBit31, 0u);
            // Without a session from the consumer, the preset number is not known here, so only
            // bit 31 can be checked; a number given by the consumer must arrive exactly.
            if (c.consumerSession != 0) {
                EXPECT_EQ(channel, c.consumerSession);
            }
        } else {
            EXPECT_EQ(channel, DEV_SESSION_NONE);
        }
        const Tag* session = reply.Find(DEVTAG_SESSION_ID);
        // Only kind 2 reports the session id. Kinds 3 and 7 bind the channel too, but their
        // replies must not contain the tag.
        if (c.kind == 2 && c.bound) {
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(session->U32(), channel);
        } else {
            EXPECT_EQ(session, nullptr);
        }
    }
    // The session rule applies as at login.
    fakechannel::SetSession(kChannel, 0x80001111u);
    // The channel is bound while the request sends 0, the same combination that a second login is
    // refused for.
    EXPECT_EQ(CallAs(0, DEVSVC_SESSION_REQUEST).Error(), ERR_NO_ACCESS);
}

// The login of a session that a session request takes from the channel ends with it: nothing else
// could reach it any more. A request that keeps the channel's session keeps its login.
TEST_F(Login, ASessionRequestThatTakesTheChannelsSessionEndsItsLogin) {
    P().userManager = true;
    P().users["alice"] = FakeUser{"secret"};
    Start();
    // The consumer's answer (a session of 0 keeps the channel's), and whether the login ends.
    struct Case {
        RTS_UI32 kind;
        SessionAnswer answer;
        bool loggedOut;
    };
    // The login survives only in the first row, where the channel keeps alice's session. In the
    // second, another session replaces it; in the remaining ones the channel ends up without a
    // session, whether the request failed or, as with kind 4, succeeded.
    const Case cases[] = {
        {2, {true, ERR_OK, 0}, false},
        {2, {true, ERR_OK, 0x80000042u}, true},
        {2, {false, ERR_NOT_SUPPORTED, 0}, true},
        {3, {true, ERR_FAILED, 0}, true},
        {4, {true, ERR_OK, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " result " << c.answer.result);
        // Each case needs its own login, because the one before may have lost its session; channel
        // and client are both reset for it.
        fakechannel::SetSession(kChannel, 0);
        client().setSession(0);
        const LoginAnswer alice = Read(client().Login("alice", "secret"));
        ASSERT_EQ(alice.result, ERR_OK);
        sessionAnswer_ = c.answer;
        // Cleared after the login, so that the count below covers only what the session request
        // causes.
        P().calls.clear();
        // Sent under alice's session, since the session rule would refuse any other header on this
        // bound channel.
        ASSERT_TRUE(CallAs(alice.session, DEVSVC_SESSION_REQUEST, TagBuilder().U32(DEVTAG_SESSION_KIND, c.kind).Build())
                        .wellFormed);
        const std::string logout = "Logout:" + std::to_string(alice.session);
        // Counted, not merely searched for, so a login that is ended twice fails as well.
        EXPECT_EQ(std::count(P().calls.begin(), P().calls.end(), logout), c.loggedOut ? 1 : 0);
    }
}

}  // namespace
