// The settings service against the runtime program: an anonymous client on the project's own
// stack asks it to move the web server's root to "/", which it refuses, so that after a restart
// the server still answers a request for a system file with 404 (curl as the browser); and to
// point the retain memory at another address, which it refuses too, so that the next start still
// opens its retain memory.
#include "E2ERuntime.h"
#include "HttpClient.h"
#include "OnlineClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using velmora::test::OnlineClient;
using velmora::test::RunCommand;
using velmora::test::RuntimeOptions;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

constexpr uint32_t kServeMs = 60000;

// One online write of a text value.
struct SettingWrite {
    const char* section;
    const char* key;
    const char* value;
};

class SettingsServiceE2E : public velmora::test::E2ERuntimeTest {
protected:
    void Configure(RuntimeOptions& options) const override {
        options.settings.push_back({"CmpWebServer", "WebServerPortNr", std::to_string(webPort_)});
        options.settings.push_back({"CmpWebServer", "StartupType", "0"});
        // The shipped configuration's retain memory: the system driver's.
        options.settings.push_back({"CmpRetain", "Retain.SRAM.Address", "0x00100000"});
        options.settings.push_back({"CmpRetain", "Retain.SRAM.Size", "0x10000"});
    }
    void SetUp() override {
        webPort_ = static_cast<uint16_t>(velmora::test::RuntimeProcess::FreePort());
        E2ERuntimeTest::SetUp();
    }

    // The status curl got for the path, 0 when it could not connect.
    int Status(const std::string& path) const {
        const auto result = RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--path-as-is",
                                        "http://127.0.0.1:" + std::to_string(webPort_) + path});
        return result.status == 0 ? std::atoi(result.output.c_str()) : 0;
    }
    // The web server answers (it starts after the runtime reports readiness).
    bool Serving() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServeMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Status("/") != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Writes a text value online (service 4): the result its reply carries, 0xFFFF without one.
    RTS_UI16 WriteText(ServiceClient& client, const char* section, const char* key, const char* value) {
        const ServiceReply written = client.Call(
            6, 4, TagBuilder().Begin(0x81).Text(0x10, section).Text(0x11, key).Text(0x13, value).End().Build());
        EXPECT_TRUE(written.received) << runtime_->Output();
        return written.Find(1) != nullptr ? written.Find(1)->U16() : 0xFFFF;
    }
    std::string ConfigText() const {
        std::ifstream file(runtime_->File("VelmoraControl.cfg"), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    uint16_t webPort_ = 0;
};

TEST_F(SettingsServiceE2E, AnAnonymousClientCannotMoveTheWebServersRoot) {
    std::filesystem::create_directories(runtime_->File("visu"));
    std::ofstream(runtime_->File("visu/page.htm")) << "<html></html>";
    ASSERT_TRUE(Serving()) << runtime_->Output();
    ASSERT_TRUE(std::filesystem::exists("/etc/shadow"));
    EXPECT_EQ(Status("/etc/shadow"), 404);

    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received) << runtime_->Output();
    const ServiceReply written = client.Call(
        6, 4, TagBuilder().Begin(0x81).Text(0x10, "CmpWebServer").Text(0x11, "FileUploadDirectory").Text(0x13, "/").End().Build());
    ASSERT_TRUE(written.received) << runtime_->Output();
    ASSERT_NE(written.Find(1), nullptr);
    EXPECT_EQ(written.Find(1)->U16(), ERR_OPERATION_DENIED);
    EXPECT_TRUE(runtime_->WaitForOutput(
        "CmpWebServer.FileUploadDirectory is set in the configuration file only, online change refused", 60000))
        << runtime_->Output();
    EXPECT_EQ(ConfigText().find("FileUploadDirectory"), std::string::npos) << ConfigText();
    online.Close();

    Stop();
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    ASSERT_TRUE(Serving()) << runtime_->Output();
    EXPECT_EQ(Status("/etc/shadow"), 404);
    EXPECT_EQ(Status("/page.htm"), 200);
}

TEST_F(SettingsServiceE2E, AnAnonymousClientCannotPointTheRetainMemoryElsewhere) {
    constexpr const char* kOpenFailed = "Open retain memory failed";
    ASSERT_EQ(runtime_->Output().find(kOpenFailed), std::string::npos) << runtime_->Output();
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received) << runtime_->Output();
    for (const char* key : {"Retain.SRAM.AddressMapped", "Retain.SRAM.Address", "Retain.SRAM.Size", "SimulateSRAM"}) {
        SCOPED_TRACE(key);
        const ServiceReply written = client.Call(
            6, 4, TagBuilder().Begin(0x81).Text(0x10, "CmpRetain").Text(0x11, key).Text(0x13, "0x1000").End().Build());
        ASSERT_TRUE(written.received) << runtime_->Output();
        ASSERT_NE(written.Find(1), nullptr);
        EXPECT_EQ(written.Find(1)->U16(), ERR_OPERATION_DENIED);
    }
    const std::string config = ConfigText();
    EXPECT_EQ(config.find("AddressMapped"), std::string::npos) << config;
    EXPECT_EQ(config.find("SimulateSRAM"), std::string::npos) << config;
    EXPECT_NE(config.find("Retain.SRAM.Address=0x00100000"), std::string::npos) << config;
    online.Close();

    Stop();
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_EQ(runtime_->Output().find(kOpenFailed), std::string::npos) << runtime_->Output();
}

// What the runtime acts on outside itself is not moved online by an anonymous client of a default
// device: the host's interfaces and clock, the peers the runtime talks to, the memory it takes;
// nor a key of one of the runtime's own sections that has no decision. A section the runtime
// does not read stays writable.
TEST_F(SettingsServiceE2E, AnAnonymousClientCannotMoveTheHostsInterfacesClockPeersOrMemory) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received) << runtime_->Output();
    const std::string before = ConfigText();
    const SettingWrite refused[] = {
        {"SysTimeRtc", "Linux.SetHostClock", "1"},
        {"SysSocket", "Adapter.0.EnableSetIpAndMask", "1"},
        {"SysSocket", "Adapter.0.ipaddress", "10.9.8.7"},
        {"SysSocket", "sysLog.IPAddress", "192.0.2.99"},
        {"CmpBlkDrvTcp", "LocalAccessOnly", "0"},
        {"CmpBlkDrvTcp", "PeerAddress", "192.0.2.99"},
        {"CmpGwCommDrvTcp", "LocalAddress", "0.0.0.0"},
        {"CmpGwCommDrvTcp", "PeerAddress", "192.0.2.99"},
        {"CmpWebServerHandlerV3", "CallVisuServicesDirectly", "0"},
        {"CmpIpc", "SharedMemSize", "100000000"},
        {"CmpQRVStorage", "Memsys5SizeInMB", "4000"},
        {"CmpChannelServer", "BufferSize", "100000000"},
        // Keys that no row of the table names, in sections the runtime reads.
        {"CmpWebServer", "NoSuchKey", "1"},
        {"cmpchannelserver", "AnotherKey", "1"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(WriteText(client, r.section, r.key, r.value), ERR_OPERATION_DENIED) << r.section << "." << r.key;
    }
    EXPECT_EQ(ConfigText(), before);
    EXPECT_TRUE(runtime_->WaitForOutput(
        "SysTimeRtc.Linux.SetHostClock is set in the configuration file only, online change refused", 60000))
        << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("CmpWebServer.NoSuchKey is not released for online change", 60000))
        << runtime_->Output();
    // A section that no component has is read by nobody: refused, the line names the client.
    EXPECT_EQ(WriteText(client, "Plant", "Line", "A"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ConfigText().find("[Plant]"), std::string::npos) << ConfigText();
    EXPECT_TRUE(runtime_->WaitForOutput("Settings service: a write of <peer>127.0.0.1</peer> to a section", 60000))
        << runtime_->Output();
    online.Close();
}

// What weakens the device's protection, opens a port on the host, makes the device unreachable,
// lifts a limit, redirects a service or switches the log off is set in the configuration file
// only: each key is refused online with 39 and a line of its own in the log, however many of them
// a client tries, and the file stays as it was.
TEST_F(SettingsServiceE2E, NoClientWeakensTheProtectionOpensAPortOrSwitchesTheLogOffOnline) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received) << runtime_->Output();
    const std::string before = ConfigText();
    const SettingWrite refused[] = {
        {"ComponentManager", "DisablingOperations", "0"},
        {"ComponentManager", "OverloadableFunctions", "1"},
        {"CmpOpenSSL", "WebServer.VerifyMode", "0"},
        {"CmpOpenSSL", "WebServer.CipherList", "ALL"},
        {"CmpOpenSSL", "WebServer.Method", "7"},
        {"CmpOpenSSL", "MinAsymmetricKeySize", "512"},
        {"CmpOpenSSL", "VerifyUseCRL", "0"},
        {"CmpWebServer", "ConnectionType", "0"},
        {"CmpWebServer", "WebServerPortNr", "22"},
        {"CmpWebServer", "WebServerSecurePortNr", "22"},
        {"CmpWebServer", "StartupType", "0"},
        {"CmpWebServer", "RequestHeaderTimeoutMs", "3600000"},
        {"CmpWebServer", "KeepAliveTimeoutMs", "3600000"},
        {"CmpWebServer", "MaxConnectionsPerPeer", "1000"},
        {"CmpWebServerHandlerV3", "MaxPagesPerAddress", "32"},
        {"CmpChannelServer", "MaxChannelsPerHost", "100"},
        {"CmpChannelServer", "ReclaimIdleChannelsAfterMs", "100000000"},
        {"CmpBlkDrvUdp", "BindOption", "1"},
        {"CmpBlkDrvUdp", "DefaultPortIndex", "3"},
        {"CmpBlkDrvUdp", "itf.0.portindex", "3"},
        {"CmpBlkDrvTcp", "ListenPort", "22"},
        {"CmpBlkDrvTcp", "EnableServer", "1"},
        {"CmpBlkDrvTcp", "EnableClient", "1"},
        {"CmpGwCommDrvTcp", "ListenPort", "22"},
        {"SysTask", "Win32.DebuggingOnlyDisableExceptionHandler", "1"},
        {"CmpApp", "AsyncServices", "1"},
        {"RarUvezIzezoruz", "AsyncServices", "1"},
        {"CmpLog", "Logger.0.Enable", "0"},
        {"CmpLog", "Logger.0.Filter", "0"},
        {"CmpLog", "Logger.0.Type", "4096"},
        {"CmpLog", "Logger.0.MaxFileSize", "1"},
        {"CmpLog", "Logger.0.MaxFiles", "1"},
        {"CmpLog", "Logger.0.Backend.0.ClassId", "0"},
        {"CmpLog", "CmpUserMgr.Filter", "0"},
        {"CmpLog", "CmpUserMgr.Mask", "0"},
        {"CmpLog", "RepeatSummaryIntervalMs", "3600000"},
        // 0 would close the online port at the next start; 1 would void every share of the channels.
        {"CmpBlkDrvTcp", "MaxServerConnections", "0"},
        {"CmpChannelServer", "MaxChannels", "1"},
        {"CmpWebServerHandlerV3", "PageTimeoutMs", "100000000"},
        {"CmpVisuHandler", "ClientTimeoutMs", "100000000"},
        {"CmpWebServer", "EnableLogger", "0"},
        {"CmpWebServer", "LogFilter", "0"},
        {"CmpGateway", "MaxClients", "100000"},
        {"CmpSrv", "Service.0.ServiceGroup", "1"},
        {"CmpRouter", "MaxRouters", "1"},
        {"ComponentManager", "WinCE.CommCycleInterval", "100000000"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(WriteText(client, r.section, r.key, r.value), ERR_OPERATION_DENIED) << r.section << "." << r.key;
    }
    // Nor removed: the driver's port stays the configured one.
    const ServiceReply removed =
        client.Call(6, 5, TagBuilder().Begin(0x81).Text(0x10, "CmpBlkDrvTcp").Text(0x11, "ListenPort").End().Build());
    ASSERT_TRUE(removed.received && removed.Find(1) != nullptr) << runtime_->Output();
    EXPECT_EQ(removed.Find(1)->U16(), ERR_OPERATION_DENIED);
    EXPECT_EQ(ConfigText(), before);
    for (const auto& r : refused) {
        // The log line names a section and a key by their first 40 characters.
        const std::string name = std::string(r.section).substr(0, 40) + "." + std::string(r.key).substr(0, 40);
        EXPECT_TRUE(runtime_->WaitForOutput("Settings service: " + name + " is set in the configuration file only, "
                                            "online change refused", 60000))
            << name << "\n" << runtime_->Output();
    }
    // Their neighbours stay writable: limits and time-outs of other kinds.
    EXPECT_EQ(WriteText(client, "CmpNameServiceClient", "ScanTimeSeconds", "20"), ERR_OK);
    EXPECT_EQ(WriteText(client, "CmpChannelMgr", "RetransmissionTimeout", "1000"), ERR_OK);
    online.Close();
}

}  // namespace
