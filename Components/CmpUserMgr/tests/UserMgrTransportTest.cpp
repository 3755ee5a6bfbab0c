// The password transport and the access-error block: the scramble and its inverse, the exact
// bytes of the block, and challenges that work once and only on the channel that received them.
#include "UserMgrTestSupport.h"

#include "CmpBinTagUtilItf.h"

#include <cstring>
#include <thread>

namespace usermgrtest {
namespace {

constexpr const char* kKey = "Vc7*qLx2$Rm9@Tz4&Kp1!Wd8+Hn5^Bf3";  // the built-in transport key

Bytes Scrambled(const std::string& password, RTS_UI32 challenge) {
    Bytes out(128, 0xEE);
    RTS_UI32 length = static_cast<RTS_UI32>(out.size());
    EXPECT_EQ(UserMgrCryptPassword(password.c_str(), out.data(), &length, USERMGR_CRYPT_XOR, challenge), ERR_OK);
    out.resize(length);
    return out;
}

class Transport : public UserMgrTest {
protected:
    void SetUp() override {
        UserMgrTest::SetUp();
        Start();
    }
};

TEST_F(Transport, ScrambledLengthsAndTheKeyStream) {
    struct Case {
        std::string password;
        RTS_UI32 length;
    };
    for (const Case& c : {Case{"abc", 32}, Case{std::string(31, 'x'), 32}, Case{std::string(32, 'y'), 36}}) {
        const Bytes out = Scrambled(c.password, 0x80000000u);
        ASSERT_EQ(out.size(), c.length) << c.password;
        // A challenge whose lowest byte is 0 leaves the bare key stream: password XOR key.
        for (size_t i = 0; i < out.size(); ++i) {
            const RTS_UI8 plain = i < c.password.size() ? static_cast<RTS_UI8>(c.password[i]) : 0;
            ASSERT_EQ(out[i], plain ^ static_cast<RTS_UI8>(kKey[i % 32])) << c.password << " byte " << i;
        }
    }
    // Only the lowest challenge byte counts, and only at every fourth position.
    const Bytes a = Scrambled("secret", 0x80123456u);
    EXPECT_EQ(a, Scrambled("secret", 0xFFFFFF56u));
    const Bytes bare = Scrambled("secret", 0x80000000u);
    for (size_t i = 0; i < a.size(); ++i) {
        const RTS_UI8 expected = i % 4 == 0 ? static_cast<RTS_UI8>(bare[i] ^ static_cast<RTS_UI8>(kKey[i % 32]) ^
                                                                   static_cast<RTS_UI8>(kKey[i % 32] + 0x56))
                                            : bare[i];
        EXPECT_EQ(a[i], expected) << i;
    }
}

TEST_F(Transport, UnscramblingRestoresThePasswordAndRefusesWhatItCannotDo) {
    const Bytes scrambled = Scrambled("Pa55 word!", 0x800000C3u);
    char plain[255];
    std::memset(plain, 'Z', sizeof(plain));
    RTS_UI32 size = sizeof(plain);
    ASSERT_EQ(UserMgrDecryptPassword(scrambled.data(), static_cast<RTS_UI32>(scrambled.size()), USERMGR_CRYPT_XOR,
                                     0x800000C3u, plain, &size),
              ERR_OK);
    EXPECT_STREQ(plain, "Pa55 word!");
    EXPECT_EQ(size, sizeof(plain)) << "the caller's size stays";
    EXPECT_EQ(plain[254], 0) << "the whole buffer is cleared first";

    for (RTS_UI32 type : {0u, 2u}) {
        std::memset(plain, 'Z', sizeof(plain));
        size = sizeof(plain);
        EXPECT_EQ(UserMgrDecryptPassword(scrambled.data(), 32, type, 0, plain, &size), ERR_NOT_SUPPORTED);
        EXPECT_EQ(plain[0], 'Z') << "nothing written";
    }
    const Bytes forty(40, 1);
    char small[32];
    size = sizeof(small);
    EXPECT_EQ(UserMgrDecryptPassword(forty.data(), 40, USERMGR_CRYPT_XOR, 0, small, &size), ERR_BUFFERSIZE);
    EXPECT_EQ(size, 40u);
    size = 0;
    EXPECT_EQ(UserMgrDecryptPassword(forty.data(), 40, USERMGR_CRYPT_XOR, 0, nullptr, &size), ERR_OK);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(UserMgrDecryptPassword(nullptr, 40, USERMGR_CRYPT_XOR, 0, small, &size), ERR_PARAMETER);

    RTS_UI8 out[35];
    RTS_UI32 length = sizeof(out);
    EXPECT_EQ(UserMgrCryptPassword(std::string(32, 'q').c_str(), out, &length, USERMGR_CRYPT_XOR, 0), ERR_BUFFERSIZE);
    EXPECT_EQ(length, 36u);
    EXPECT_EQ(UserMgrCryptPassword("x", out, &length, 2, 0), ERR_NOT_SUPPORTED);
    EXPECT_EQ(UserMgrCryptPassword(nullptr, out, &length, USERMGR_CRYPT_XOR, 0), ERR_PARAMETER);
}

TEST_F(Transport, TheAccessErrorBlockForDeviceAndView) {
    RTS_UI8 buffer[128];
    std::memset(buffer, 0xEE, sizeof(buffer));
    BTagWriter writer;
    ASSERT_EQ(BTagWriterInit(&writer, buffer, sizeof(buffer)), ERR_OK);
    ASSERT_EQ(UserMgrAddOnlineAccessError(&writer, ERR_ACCESS_DENIED, "Device", 0x1, 0x80000001u), ERR_OK);
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&writer, nullptr, &size), ERR_OK);
    ASSERT_GE(size, 16u);
    const RTS_UI8 c0 = buffer[12], c1 = buffer[13], c2 = buffer[14], c3 = buffer[15];
    EXPECT_NE(c3 & 0x80, 0) << "a challenge has bit 31 set";
    // Tag ids and lengths are variable-length numbers; a length is padded with continuation
    // bytes until the content starts where its alignment wants it.
    const Bytes expected = {
        0x22, 0x84, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x22 {u32 1}
        0x23, 0x84, 0x80, 0x00, c0, c1, c2, c3,          // 0x23 {u32 challenge}
        0x82, 0x01, 0x84, 0x00,                          // 0x82: 4 bytes
        0x20, 0x02, 0x19, 0x00,                          //   0x20 {u16 25}, content at 2 mod 4
        0x83, 0x01, 0x94, 0x00,                          // 0x83: 20 bytes
        0x03, 0x0A, 'D', 'e', 'v', 'i', 'c', 'e', 0, 0, 0, 0,  // 0x03 {"Device", NUL, 3 fill bytes}, at 2 mod 4
        0x08, 0x84, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00,  //   0x08 {u32 1}
    };
    EXPECT_EQ(Bytes(buffer, buffer + size), expected);
}

TEST_F(Transport, AChallengeServesOneLoginOnTheChannelThatReceivedIt) {
    AddUser("op", {"Administrator"}, "secret");
    const RTS_UI32 challenge = ChallengeOn(kChannelA);
    ASSERT_NE(challenge & 0x80000000u, 0u);

    // Another channel cannot use it; the refusal carries a fresh challenge.
    ServiceReply reply = LoginScrambled(kChannelB, "op", "secret", challenge);
    AccessError error;
    ASSERT_TRUE(FindAccessError(reply, &error));
    EXPECT_EQ(error.result, ERR_ACCESS_DENIED);
    EXPECT_NE(error.challenge, challenge);

    // The channel that received it logs in once.
    reply = LoginScrambled(kChannelA, "op", "secret", challenge);
    EXPECT_EQ(LoginResult(reply), ERR_OK);

    // The same login again (a replay) is refused, also on a new session.
    DropSession(kChannelA);
    reply = LoginScrambled(kChannelA, "op", "secret", challenge);
    ASSERT_TRUE(FindAccessError(reply, &error));
    EXPECT_EQ(error.result, ERR_ACCESS_DENIED);
    // A scrambled password without its challenge is refused as well.
    reply = LoginScrambled(kChannelA, "op", "secret", error.challenge, false);
    ASSERT_TRUE(FindAccessError(reply, &error));
    // The fresh challenge of the refusal works.
    EXPECT_EQ(LoginResult(LoginScrambled(kChannelA, "op", "secret", error.challenge)), ERR_OK);
    // None of these refusals counted as a wrong password.
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hUser = UserMgrLogin("op", &result);
    EXPECT_EQ(UserMgrCheckPassword(hUser, "secret"), ERR_OK);
}

// A refusal answered where no request is being served (a worker's job, as the application group's
// asynchronous services run) hands out a challenge that the refused session's channel can log in with.
TEST_F(Transport, AChallengeOfARefusalAnsweredByAWorkerServesTheSessionsChannel) {
    AddUser("op", {"Administrator"}, "secret");
    AddUser("other", {"Administrator"}, "pw2");
    LoginOk(kChannelA, "op", "secret");
    LoginOk(kChannelB, "other", "pw2");
    const RTS_UI32 session = Client(kChannelA).session();
    RTS_UI8 buffer[128] = {};
    BTagWriter writer;
    ASSERT_EQ(BTagWriterInit(&writer, buffer, sizeof(buffer)), ERR_OK);
    std::thread worker(
        [&] { UserMgrAddOnlineAccessError(&writer, ERR_ACCESS_DENIED, "Device.PlcLogic.App", 0x2, session); });
    worker.join();
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&writer, nullptr, &size), ERR_OK);
    ASSERT_GE(size, 16u);
    const RTS_UI32 challenge = static_cast<RTS_UI32>(buffer[12]) | static_cast<RTS_UI32>(buffer[13]) << 8 |
                               static_cast<RTS_UI32>(buffer[14]) << 16 | static_cast<RTS_UI32>(buffer[15]) << 24;
    // Only for that session's channel.
    AccessError error;
    EXPECT_TRUE(FindAccessError(LoginScrambled(kChannelB, "op", "secret", challenge), &error));
    EXPECT_EQ(LoginResult(LoginScrambled(kChannelA, "op", "secret", challenge)), ERR_OK);
}

TEST_F(Transport, ChallengesOfAClosedChannelAreForgotten) {
    AddUser("op", {"Administrator"}, "secret");
    const RTS_UI32 challenge = ChallengeOn(kChannelA);
    CloseChannel(kChannelA);
    AccessError error;
    EXPECT_TRUE(FindAccessError(LoginScrambled(kChannelA, "op", "secret", challenge), &error));
}

// The challenge table is every channel's: one host with many channels that keeps asking (each
// refusal hands out a challenge) pushes out only its own, never the one another host is about to use.
TEST_F(Transport, ChallengesOfOneHostsManyChannelsLeaveAnotherHostsChallenge) {
    AddUser("op", {"Administrator"}, "secret");
    fakechannel::SetAddress(kChannelA, 0x7F000003);
    const RTS_UI32 challenge = ChallengeOn(kChannelA);
    for (RTS_UI32 channel = 100; channel < 116; ++channel) {
        fakechannel::Open(channel);
        fakechannel::SetAddress(channel, 0x7F000002);
        for (int i = 0; i < 4; ++i) ChallengeOn(channel);
    }
    // Another channel of the asking host may still log in with its own newest challenge.
    EXPECT_EQ(LoginResult(LoginScrambled(115, "op", "secret", ChallengeOn(115))), ERR_OK);
    EXPECT_EQ(LoginResult(LoginScrambled(kChannelA, "op", "secret", challenge)), ERR_OK);
}

}  // namespace
}  // namespace usermgrtest
