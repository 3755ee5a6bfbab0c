/*
 * Checks the session ids the service layer hands out, with a working and a failing random source,
 * and the user notifications it passes on from the log. The id tests run against the started
 * service layer of the shared fixture and swap the random source through a test hook. The
 * notification tests need no fixture: one writes a tag from a hand-made entry, the other sends
 * entries through the logger, the service call and the writer. Both compare the finished buffer
 * with literal bytes, which pins the layout a client reads.
 */
#include "SrvTestSupport.h"

#include "CmpSrvInternal.h"
#include "CmpSrvTestHooks.h"
#include "CmpLogTestCapture.h"

#include <set>

using namespace srvtest;

namespace {

bool FailingSource(void*, size_t) { return false; }

class SessionIds : public SrvFixture {
protected:
    // Puts the default source back before the shutdown, so no later test draws from FailingSource.
    void TearDown() override {
        srv::testing::SetRandomSource(nullptr);
        SrvFixture::TearDown();
    }
};

TEST_F(SessionIds, AlwaysCarryBit31AndDiffer) {
    for (bool failing : {false, true}) {
        srv::testing::SetRandomSource(failing ? &FailingSource : nullptr);
        std::set<RTS_UI32> ids;
        for (int i = 0; i < 200; ++i) {
            RTS_UI32 id = 0;
            ASSERT_EQ(ServerGenerateSessionId(&id), ERR_OK);
            EXPECT_NE(id & SRV_SESSION_FLAG, 0u) << std::hex << id;
            ids.insert(id);
            // Ids 0, 3, 6 and so on are followed by a communication cycle, so the run holds ids
            // drawn with a cycle between them and ids drawn without one.
            if (i % 3 == 0) srv_.HookFunction(CH_COMM_CYCLE, 0, 0);
        }
        // Counter and previous id enter the fallback digest, so even it repeats nothing here.
        EXPECT_EQ(ids.size(), 200u) << (failing ? "fallback" : "random");
    }
    // FailingSource is still set here, so this shows a null pointer accepted on the fallback path.
    EXPECT_EQ(ServerGenerateSessionId(nullptr), ERR_OK);
}

TEST_F(SessionIds, FallbackIsLoggedAsAnError) {
    cmplog::testing::EntryCapture capture;
    RTS_UI32 id = 0;
    ServerGenerateSessionId(&id);
    // One capture spans both calls: the text is absent after the normal draw, so finding it later
    // ties it to the failing source.
    EXPECT_EQ(capture.text().find("Random source failed"), std::string::npos);
    srv::testing::SetRandomSource(&FailingSource);
    ServerGenerateSessionId(&id);
    const std::string text = capture.text();
    EXPECT_NE(text.find("Random source failed"), std::string::npos);
    // The space after 0x4 keeps a longer value such as 0x40 from matching.
    EXPECT_NE(text.find("class=0x4 "), std::string::npos) << text;
}

TEST(UserNotification, TagHoldsIdsNameAndText) {
    LogEntry entry{0, 0x11, LOG_ERROR | LOG_USER_NOTIFY, 0x22, 0x33, {}};
    strcpy(entry.InfoText, "Disk almost full!!!");  // 19 characters
    alignas(8) RTS_UI8 buffer[256] = {};
    BTagWriter writer;
    BTagWriterInit(&writer, buffer, sizeof(buffer));
    srv::WriteUserNotification(&writer, BTAG_USER_NOTIFICATION, entry, "CmpApp");
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&writer, nullptr, &size), ERR_OK);
    ASSERT_EQ(size, 48u);  // 4-byte header, 16 + 6 + 1 + 19 = 42 content bytes, 2 fill bytes
    EXPECT_EQ(Hex(Bytes(buffer, buffer + 8)), Hex({0xFD, 0xFE, 0x03, 0x2C, 0x11, 0, 0, 0}));
    EXPECT_EQ(Le32(Bytes(buffer, buffer + size), 8), static_cast<RTS_UI32>(LOG_ERROR | LOG_USER_NOTIFY));
    EXPECT_EQ(std::string(buffer + 20, buffer + 46), "CmpApp|Disk almost full!!!");
    EXPECT_EQ(Hex(Bytes(buffer + 46, buffer + 48)), Hex({0, 0}));
}

TEST(UserNotification, TheLoggersLatestIsHandedOutOnce) {
    cmplog::testing::EntryCapture loggers;
    alignas(8) RTS_UI8 buffer[256] = {};
    DataUnit reply{buffer, sizeof(buffer)};
    BTagWriter writer;
    // The writer goes in uninitialised: a successful call sets it up over the reply buffer and
    // leaves the finishing to the caller.
    EXPECT_EQ(SrvGetUserNotificationService(&writer, &reply), ERR_NO_OBJECT) << "none logged yet";

    LogAdd(STD_LOGGER, 0x1000, LOG_WARNING | LOG_USER_NOTIFY, 0x22, 0x33, "Disk %s full!", "almost");
    EXPECT_EQ(SrvGetUserNotificationService(&writer, nullptr), ERR_PARAMETER);
    ASSERT_EQ(SrvGetUserNotificationService(&writer, &reply), ERR_OK) << "not lost by the refused call";
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&writer, nullptr, &size), ERR_OK);
    const Bytes tag(buffer, buffer + size);
    ASSERT_EQ(size, 4u + 16u + 24u);  // "IEC|Disk almost full!" (21 bytes) and 3 fill bytes
    EXPECT_EQ(Hex(Bytes(buffer, buffer + 4)), Hex({0xFD, 0xFE, 0x03, 0x28}));
    EXPECT_EQ(Le32(tag, 4), 0x1000u);
    EXPECT_EQ(Le32(tag, 8), static_cast<RTS_UI32>(LOG_WARNING | LOG_USER_NOTIFY));
    EXPECT_EQ(Le32(tag, 12), 0x22u);
    EXPECT_EQ(Le32(tag, 16), 0x33u);
    EXPECT_EQ(std::string(buffer + 20, buffer + size), std::string("IEC|Disk almost full!") + std::string(3, '\0'));
    EXPECT_EQ(SrvGetUserNotificationService(&writer, &reply), ERR_NO_OBJECT) << "handed out once";

    // Another id goes inside whatever the caller's writer has open.
    LogAdd(STD_LOGGER, 0x1000, LOG_ERROR | LOG_USER_NOTIFY, 1, 2, "x");
    ASSERT_EQ(BTagWriterInit(&writer, buffer, sizeof(buffer)), ERR_OK);
    ASSERT_EQ(BTagWriterStartTag(&writer, 0x81, BTAG_ALIGN_4_0, 0), ERR_OK);
    ASSERT_EQ(SrvGetUserNotificationService2(&writer, nullptr, 0x7E), ERR_OK);
    ASSERT_EQ(BTagWriterEndTag(&writer, 0x81), ERR_OK);
    // The lengths are padded so that each header fills 4 bytes: 28 becomes 9C 00 behind the
    // two-byte id, 24 becomes 98 80 00 behind the one-byte id.
    ASSERT_EQ(BTagWriterFinish(&writer, nullptr, &size), ERR_OK);
    // 0x81 holds 28 bytes: the tag 0x7E with its 4-byte header and 16 + 5 + 3 content bytes.
    EXPECT_EQ(Hex(Bytes(buffer, buffer + 8)), Hex({0x81, 0x01, 0x9C, 0x00, 0x7E, 0x98, 0x80, 0x00}));
}

}  // namespace
