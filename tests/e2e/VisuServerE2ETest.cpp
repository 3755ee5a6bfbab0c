// The visualisation service group of the runtime program over TCP, with the project's own online
// client. The test application (or its large-frame variant) is downloaded over TCP and its task
// "VisuTask" runs the application's visualisation: a client registers, is taken over, fetches its
// frames (the large one in continued replies), posts a mouse-down that changes the next frame, and
// goes with its channel; a channel reaches only the clients it registered.
#include "VisuAppE2E.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

using velmora::test::Bytes;
using velmora::test::DecodeFrame;
using velmora::test::DrawnFrame;
using velmora::test::Eventually;
using velmora::test::IecDownloadRequests;
using velmora::test::IecPackedApp;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::Words;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

using namespace velmora::test::visuapp;

using VisuServerE2E = VisuAppE2E;

class VisuServerLargeE2E : public VisuServerE2E {
protected:
    std::string Variant() const override { return "LargeFrame"; }
};

TEST_F(VisuServerE2E, TheServiceGroupOverTheNetwork) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient c(online);
    ASSERT_TRUE(c.Login().received) << runtime_->Output();

    for (RTS_UI16 service : {0, 12, 17}) {
        const ServiceReply reply = c.Call(kGroupVisu, service);
        ASSERT_TRUE(reply.received) << service;
        ASSERT_TRUE(reply.Error().has_value()) << service;
        EXPECT_EQ(*reply.Error(), 770) << service;
    }
    EXPECT_EQ(Register(c, "NeverDownloaded"), -3);
    const auto flagsZero = Find(c.Call(kGroupVisu, kClientRequest, TagBuilder().Text(1, kApp).U32(2, 0).Build()), 16);
    ASSERT_TRUE(flagsZero);
    EXPECT_EQ(flagsZero->U16(), 2);

    // The image pool's content file, named in the reply.
    const auto pool = Find(c.Call(kGroupVisu, kImagePool, TagBuilder().Data(7, {}).Build()), 7);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->U32(), 0u);
    const std::string name(reinterpret_cast<const char*>(pool->content.data() + 4));
    EXPECT_TRUE(std::filesystem::exists(runtime_->File(name))) << name;

    // A client: waiting, then taken over by the application's visualisation.
    const RTS_I32 client = Register(c, kApp);
    ASSERT_GE(client, 0) << runtime_->Output();
    // The application's task may take the client over before the first question: waiting (1)
    // is seen only when the question comes first.
    const RTS_UI32 registered = State(c, client);
    EXPECT_TRUE(registered == 1u || registered == 0u) << registered;
    const Answer taken = AnswerTo(c, client);
    ASSERT_EQ(taken.state, 0u) << taken.seen << "\n" << runtime_->Output();

    const Frame first = NextFrame(c, client);
    DrawnFrame drawn = DecodeFrame(first.data);
    EXPECT_EQ(drawn.fills, std::vector<RTS_UI32>({TESTAPP_VISU_BACKGROUND, TESTAPP_VISU_COLOUR_A}));
    ASSERT_EQ(drawn.texts.size(), 1u);
    EXPECT_EQ(drawn.texts[0].rfind("Frame ", 0), 0u);

    // A mouse-down inside the rectangle, posted on its own: a next frame has the other colour.
    const Bytes post = MouseDownInRectangle(client);
    const auto posted = Find(c.Call(kGroupVisu, kPostEvent, post), 6);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->U32(), 0u);
    ASSERT_TRUE(FrameEndsWithFill(c, client, TESTAPP_VISU_COLOUR_B)) << runtime_->Output();

    // The clients of another channel take the other places, are that channel's alone, and go
    // with it: their places are free again.
    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    {
        OnlineChannel channel(online, handle);
        ServiceClient other(channel);
        ASSERT_TRUE(other.Login().received);
        std::vector<RTS_I32> others;
        for (int i = 1; i < TESTAPP_VISU_CLIENTS; ++i) {
            others.push_back(Register(other, kApp));
            ASSERT_GE(others.back(), 0);
            const Answer taken = AnswerTo(other, others.back());
            ASSERT_EQ(taken.state, 0u) << taken.seen;
            EXPECT_EQ(State(c, others.back()), 3u) << "another channel's client";
        }
        const RTS_I32 refused = Register(c, kApp);
        const Answer answer = AnswerTo(c, refused);
        ASSERT_EQ(answer.state, 2u) << "every place taken: " << answer.seen;
        EXPECT_EQ(online.CloseChannel(handle), ERR_OK);
    }
    RTS_I32 next = -1;
    EXPECT_TRUE(Eventually([&] {
        if (next < 0) next = Register(c, kApp);
        const RTS_UI32 state = State(c, next);
        if (state == 2 || state == 3) next = -1;
        return state == 0;
    })) << "the other channel's places are free again";
    EXPECT_EQ(State(c, client), 0u) << "the first channel's client stays";
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(VisuServerLargeE2E, ALargeFrameArrivesInContinuedReplies) {
    OnlineClient online;
    // A small channel buffer: a frame of more than 40 KB needs many replies.
    ASSERT_EQ(online.Connect(port_, 8192), ERR_OK) << runtime_->Output();
    ServiceClient c(online);
    ASSERT_TRUE(c.Login().received);
    const RTS_I32 client = Register(c, kApp);
    ASSERT_GE(client, 0);
    const Answer taken = AnswerTo(c, client);
    ASSERT_EQ(taken.state, 0u) << taken.seen << "\n" << runtime_->Output();

    const Frame first = NextFrame(c, client);
    EXPECT_GE(first.data.size(), static_cast<size_t>(TESTAPP_VISU_LARGE_PAD));
    EXPECT_GE(first.replies, 5);
    const DrawnFrame drawn = DecodeFrame(first.data);
    EXPECT_EQ(drawn.fills, std::vector<RTS_UI32>({TESTAPP_VISU_BACKGROUND, TESTAPP_VISU_COLOUR_A}));
    ASSERT_EQ(drawn.texts.size(), 1u);
    // The buffer went back with the last part: the next frame is a new one.
    const Frame second = NextFrame(c, client);
    const DrawnFrame next = DecodeFrame(second.data);
    ASSERT_EQ(next.texts.size(), 1u);
    EXPECT_NE(next.texts[0], drawn.texts[0]);
    EXPECT_NE(second.ids[0], first.ids[0]);
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace
