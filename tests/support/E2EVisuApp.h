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
#include <utility>

namespace velmora::test {

inline constexpr const char* kVisuApp = "VisuApp";

// The modules and settings the test application needs beside the runtime: the I/O manager's
// functions, which the application's MainTask calls, and no bitmap folder.
inline void AddVisuAppModules(RuntimeOptions& options) {
    options.modules.insert(options.modules.end(), {"E2EIoStandIn.dll"});
    options.settings.push_back({"ComponentManager", "Component.1", "E2EIoStandIn"});
    options.settings.push_back({"CmpBitmapPool", "BitmapPath", ""});
}

// Creates the application, logs in to it, downloads it (the variant) and starts it, on a
// connection of its own as the user (empty: anonymous); false with the reason in *pError.
inline bool DownloadVisuApp(uint16_t port, const std::string& variant, std::string* pError,
                            const std::string& user = "", const std::string& password = "") {
    constexpr RTS_UI32 kGroupApp = 2;
    constexpr RTS_UI16 kAppLogin = 1, kAppCreate = 3, kAppDownload = 5, kAppStart = 16;
    OnlineClient online;
    ServiceClient c(online);
    if (online.Connect(port) != ERR_OK || !c.Login(user, password).received) return *pError = "no online login", false;
    if (c.Call(kGroupApp, kAppCreate, download::CreateContent(kVisuApp)).content != TagBuilder().U16(1, 0).Build()) {
        return *pError = "the application was not created", false;
    }
    const RTS_UI32 session = AppSession(c.Call(kGroupApp, kAppLogin, TagBuilder().Text(1, kVisuApp).Build()));
    if (session == 0) return *pError = "no application login", false;
    IecPackedApp packed;
    if (!IecPackObjectFile(IecTestAppObject(variant), {.name = kVisuApp}, &packed, pError)) return false;
    for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session, .maxRequestSize = 60000})) {
        const ServiceReply reply = c.Call(kGroupApp, kAppDownload, request);
        if (!reply.received || !reply.wellFormed) return *pError = "a download request failed", false;
    }
    if (c.Call(kGroupApp, kAppStart, TagBuilder().Begin(0x81).U32(0x11, session).End().Build()).content !=
        TagBuilder().U16(0, 0).Build()) {
        return *pError = "the application did not start", false;
    }
    return online.Close() == ERR_OK || (*pError = "the connection did not close", false);
}

class E2EVisuAppTest : public E2ERuntimeTest {
protected:
    // The variant of the test application that is downloaded.
    virtual std::string Variant() const { return ""; }
    // Further modules, settings and environment of a test class.
    virtual void ConfigureVisu(RuntimeOptions& /*options*/) const {}
    // The user the application is downloaded as, and its password (empty: anonymous).
    virtual std::pair<std::string, std::string> DownloadUser() const { return {}; }

    void Configure(RuntimeOptions& options) const override {
        AddVisuAppModules(options);
        ConfigureVisu(options);
    }
    void SetUp() override {
        E2ERuntimeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Download();
    }
    void Download() {
        std::string error;
        const auto [user, password] = DownloadUser();
        ASSERT_TRUE(DownloadVisuApp(port_, Variant(), &error, user, password)) << error << runtime_->Output();
    }
};

}  // namespace velmora::test
