// The runtime program of an end-to-end test with the test application's visualisation: the
// application (or a variant of it) is created, downloaded over TCP in requests that fit a channel
// of the default buffer, and started by the application group's start service, as a programming
// system would; its task "VisuTask" then runs the application's visualisation.
// Header-only: the test links VelmoraOnlineClient.
#pragma once

#include "DownloadFormat.h"
#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"

#include <string>

namespace velmora::test {

class E2EVisuAppTest : public E2ERuntimeTest {
protected:
    static constexpr const char* kVisuApp = "VisuApp";

    // The variant of the test application that is downloaded.
    virtual std::string Variant() const { return ""; }
    // Further modules, settings and environment of a test class.
    virtual void ConfigureVisu(RuntimeOptions& /*options*/) const {}

    void Configure(RuntimeOptions& options) const override {
        // The I/O manager's functions, which the application's MainTask calls.
        options.modules.insert(options.modules.end(), {"E2EIoStandIn.dll"});
        options.settings.push_back({"ComponentManager", "Component.1", "E2EIoStandIn"});
        options.settings.push_back({"CmpBitmapPool", "BitmapPath", ""});
        ConfigureVisu(options);
    }
    void SetUp() override {
        E2ERuntimeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Download();
    }
    // Creates the application, logs in to it, downloads it and starts it, on a connection of its
    // own.
    void Download() {
        constexpr RTS_UI32 kGroupApp = 2;
        constexpr RTS_UI16 kAppLogin = 1, kAppCreate = 3, kAppDownload = 5, kAppStart = 16;
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
        ServiceClient c(online);
        ASSERT_TRUE(c.Login().received) << runtime_->Output();
        ASSERT_EQ(c.Call(kGroupApp, kAppCreate, download::CreateContent(kVisuApp)).content, TagBuilder().U16(1, 0).Build());
        const RTS_UI32 session = AppSession(c.Call(kGroupApp, kAppLogin, TagBuilder().Text(1, kVisuApp).Build()));
        ASSERT_NE(session, 0u) << runtime_->Output();
        IecPackedApp packed;
        std::string error;
        ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(Variant()), {.name = kVisuApp}, &packed, &error)) << error;
        for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session, .maxRequestSize = 60000})) {
            const ServiceReply reply = c.Call(kGroupApp, kAppDownload, request);
            ASSERT_TRUE(reply.received && reply.wellFormed) << runtime_->Output();
        }
        EXPECT_EQ(c.Call(kGroupApp, kAppStart, TagBuilder().Begin(0x81).U32(0x11, session).End().Build()).content,
                  TagBuilder().U16(0, 0).Build())
            << runtime_->Output();
        EXPECT_EQ(online.Close(), ERR_OK);
    }
};

}  // namespace velmora::test
