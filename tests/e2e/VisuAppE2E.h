// The test application's visualisation in the runtime program, for the end-to-end tests of the
// visualisation services: the application (or its large-frame variant) is downloaded over TCP and
// started by the E2EAppStarter module, and a ServiceClient (over any transport) registers a client,
// follows its state and fetches its frames.
#pragma once

#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"
#include "TestAppVisu.h"
#include "VisuFrames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::test::visuapp {

inline constexpr RTS_UI32 kGroupVisu = 4;
inline constexpr RTS_UI16 kRegister = 1, kState = 3, kPaintData = 4, kPostEvent = 6, kImagePool = 7, kClientRequest = 16;
inline constexpr RTS_UI32 kPaintContainer = 132, kPostContainer = 134;
inline constexpr RTS_UI32 kGroupApp = 2;
inline constexpr RTS_UI16 kAppLogin = 1, kAppCreate = 3, kAppDownload = 5;
inline constexpr const char* kApp = "VisuApp";

class VisuAppE2E : public E2ERuntimeTest {
protected:
    // The variant of the test application that is downloaded.
    virtual std::string Variant() const { return ""; }
    void Configure(RuntimeOptions& options) const override {
        // The I/O manager's functions, which the application's MainTask calls, and the start of
        // the application after its download.
        options.modules.insert(options.modules.end(), {"E2EIoStandIn.dll", "E2EAppStarter.dll"});
        options.settings.push_back({"ComponentManager", "Component.1", "E2EIoStandIn"});
        options.settings.push_back({"ComponentManager", "Component.2", "E2EAppStarter"});
        options.settings.push_back({"CmpBitmapPool", "BitmapPath", ""});
    }
    void SetUp() override {
        E2ERuntimeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Download();
    }
    // Creates the application, logs in to it and downloads it in requests that fit a channel of
    // the default buffer, on a connection of its own.
    void Download() {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
        ServiceClient c(online);
        ASSERT_TRUE(c.Login().received) << runtime_->Output();
        ASSERT_EQ(c.Call(kGroupApp, kAppCreate, velmora::test::download::CreateContent(kApp)).content,
                  TagBuilder().U16(1, 0).Build());
        const RTS_UI32 session =
            velmora::test::AppSession(c.Call(kGroupApp, kAppLogin, TagBuilder().Text(1, kApp).Build()));
        ASSERT_NE(session, 0u) << runtime_->Output();
        IecPackedApp packed;
        std::string error;
        ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(Variant()), {.name = kApp}, &packed, &error)) << error;
        for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session, .maxRequestSize = 60000})) {
            const ServiceReply reply = c.Call(kGroupApp, kAppDownload, request);
            ASSERT_TRUE(reply.received && reply.wellFormed) << runtime_->Output();
        }
        ASSERT_TRUE(runtime_->WaitForOutput(std::string("E2EAppStarter: ") + kApp + " started (0)", kStartMs))
            << runtime_->Output();
        EXPECT_EQ(online.Close(), ERR_OK);
    }

    static std::optional<Tag> Find(const ServiceReply& reply, RTS_UI32 id) {
        const Tag* tag = reply.Find(id);
        return tag != nullptr ? std::optional<Tag>(*tag) : std::nullopt;
    }
    static RTS_UI32 State(ServiceClient& c, RTS_I32 client) {
        const auto tag = Find(c.Call(kGroupVisu, kState, TagBuilder().U32(3, static_cast<RTS_UI32>(client)).Build()), 3);
        return tag ? tag->U32() : 99;
    }
    static RTS_I32 Register(ServiceClient& c, const std::string& application) {
        Bytes record(application.begin(), application.end());
        record.push_back(0);
        while (record.size() % 4 != 0) record.push_back(0);
        const Bytes type = Words({0x10002});
        record.insert(record.end(), type.begin(), type.end());
        const auto tag = Find(c.Call(kGroupVisu, kRegister, TagBuilder().Data(1, record).Build()), 1);
        return tag ? static_cast<RTS_I32>(tag->U32()) : -100;
    }
    static Bytes PaintRequest(RTS_I32 client, RTS_UI32 continuation = 0) {
        TagBuilder b;
        b.Begin(kPaintContainer).Data(1, Words({1, 0, 0, static_cast<RTS_UI32>(client)}));
        if (continuation != 0) b.U32(4, continuation);
        return b.End().Build();
    }
    // The next frame: its bytes, the replies it took and their continuation ids.
    struct Frame {
        Bytes data;
        int replies = 0;
        std::vector<RTS_UI32> ids;
    };
    static Frame NextFrame(ServiceClient& c, RTS_I32 client) {
        Frame f;
        RTS_UI32 size = 0;
        bool end = false;
        EXPECT_TRUE(Eventually([&] {
            const auto part = Find(c.Call(kGroupVisu, kPaintData, PaintRequest(client)), kPaintContainer);
            const Tag* transfer = part ? part->Find(2) : nullptr;
            if (transfer == nullptr || transfer->U32(8) == 0) return false;
            size = transfer->U32(8);
            f.ids.push_back(transfer->U32(12));
            f.data = part->Find(3)->content;
            end = part->Find(4) != nullptr;
            return true;
        }));
        f.replies = 1;
        while (!end && f.replies < 1000 && !f.ids.empty()) {
            const auto part = Find(c.Call(kGroupVisu, kPaintData, PaintRequest(client, f.ids[0])), kPaintContainer);
            if (!part || part->Find(3) == nullptr) break;
            f.data.insert(f.data.end(), part->Find(3)->content.begin(), part->Find(3)->content.end());
            end = part->Find(4) != nullptr;
            ++f.replies;
        }
        EXPECT_TRUE(end);
        f.data.resize(std::min<size_t>(f.data.size(), size));
        return f;
    }

};

}  // namespace velmora::test::visuapp
