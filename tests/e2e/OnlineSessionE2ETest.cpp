// The first whole online session against the runtime program: a client on the project's own
// stack connects over TCP, opens a channel, identifies the device, logs in, writes and reads a
// setting, reads the log, sends a message of 95 000 bytes through the device group's echo and
// gets it back, and closes the channel.
#include "OnlineClient.h"
#include "RuntimeOnFreePort.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using velmora::test::Bytes;
using velmora::test::OnlineClient;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI16 kReplyFlag = 0x80;

Bytes Pattern(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<RTS_UI8>((i * 7 + i / 251) & 0xFF);
    return b;
}

Bytes Le32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}

class OnlineSessionE2E : public velmora::test::RuntimeOnFreePort {};

TEST_F(OnlineSessionE2E, IdentifyLoginSettingsLogEchoAndCloseOverAChannel) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    // Four channels of 100000 bytes: the server's capacity after the slot ring, below 100000.
    EXPECT_GT(online.bufferSize(), 95000u);
    EXPECT_LT(online.bufferSize(), 100000u);
    ServiceClient client(online);

    // Identify: the runtime answers with the identity check, the channel count among the rest.
    ServiceReply ident = client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build());
    ASSERT_TRUE(ident.received) << runtime_->Output();
    EXPECT_EQ(ident.serviceGroup, 1 | kReplyFlag);
    ASSERT_TRUE(ident.wellFormed);
    ASSERT_NE(ident.Find(8), nullptr);
    EXPECT_EQ(ident.Find(8)->U16(), 4);

    // Login binds a session to the channel; the services behind it need it.
    ServiceReply login = client.Login();
    ASSERT_TRUE(login.received);
    EXPECT_NE(client.session() & 0x80000000u, 0u) << runtime_->Output();

    // A setting written through the settings group reaches the configuration file and reads back.
    const Bytes write = TagBuilder().Begin(0x81).Text(0x10, "E2E").Text(0x11, "Answer").U32(0x12, 42).End().Build();
    ServiceReply written = client.Call(6, 2, write);
    ASSERT_TRUE(written.received) << runtime_->Output();
    ASSERT_NE(written.Find(1), nullptr) << runtime_->Output();
    EXPECT_EQ(written.Find(1)->U16(), 0);
    std::ifstream file(runtime_->File("VelmoraControl.cfg"));
    std::stringstream config;
    config << file.rdbuf();
    EXPECT_NE(config.str().find("[E2E]"), std::string::npos) << config.str();
    EXPECT_NE(config.str().find("Answer=42"), std::string::npos) << config.str();
    ServiceReply read = client.Call(6, 1, TagBuilder().Begin(0x81).Text(0x10, "E2E").Text(0x11, "Answer").End().Build());
    ASSERT_TRUE(read.received);
    ASSERT_NE(read.Find(1), nullptr);
    EXPECT_EQ(read.Find(1)->U16(), 0);
    EXPECT_EQ(read.Find(1)->U32(2), 42u);

    // The log group hands out the runtime's own entries, the channel layer's among them.
    ServiceReply log = client.Call(5, 1, TagBuilder().Text(1, "PlcLog").Build());
    ASSERT_TRUE(log.received);
    ASSERT_TRUE(log.wellFormed);
    std::string texts;
    for (const auto& tag : log.tags) {
        const auto* text = tag.Find(4);
        if (tag.id == 0x82 && text != nullptr) texts.append(text->content.begin(), text->content.end()).push_back('\n');
    }
    EXPECT_NE(texts.find("Running as network server"), std::string::npos) << texts;
    EXPECT_NE(texts.find("channels available, each of the size"), std::string::npos) << texts;

    // 95 000 bytes each way through the echo service.
    const Bytes data = Pattern(95000);
    const Bytes echo = TagBuilder()
                           .Data(0x51, Le32(static_cast<RTS_UI32>(data.size())))
                           .Data(0x52, Le32(static_cast<RTS_UI32>(data.size())))
                           .Data(0x53, data)
                           .Build();
    ServiceReply reply = client.Call(1, 5, echo);
    ASSERT_TRUE(reply.received) << runtime_->Output();
    ASSERT_TRUE(reply.wellFormed);
    ASSERT_NE(reply.Find(1), nullptr);
    EXPECT_EQ(reply.Find(1)->U16(), 0);
    ASSERT_NE(reply.Find(0x53), nullptr);
    EXPECT_EQ(reply.Find(0x53)->content, data);

    // A second request on the same channel still works after the large one.
    EXPECT_TRUE(client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received);

    EXPECT_EQ(online.Close(), ERR_OK);
    EXPECT_TRUE(runtime_->WaitForOutput("closed by request", 5000)) << runtime_->Output();
}

}  // namespace
