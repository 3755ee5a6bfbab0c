// Encrypted online traffic against the runtime program: its first comm cycles make the device's
// self-signed certificate, a client of the tests' own (OpenSSL over memory BIOs) shakes hands in
// secure packages over a channel of the project's own client stack, identifies the device, logs
// in and sends 60 000 bytes through the echo service and back, all encrypted; a plain request
// on that channel then closes it with 387. With ONLY_ENCRYPTED a plain request is refused.
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "SecureTransport.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

using velmora::test::Bytes;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::SecureTransport;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

constexpr uint32_t kStartMs = 30000;
constexpr RTS_RESULT kSecureRequestRefused = 387;
constexpr RTS_RESULT kSecureChannelNotReady = 396;

Bytes Le32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}

class SecureChannelE2E : public ::testing::Test {
protected:
    void StartRuntime(const std::string& mode = "") {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        RuntimeOptions options;
        options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port_)}};
        if (!mode.empty()) options.settings.push_back({"CmpSecureChannel", "SECURITY.CommunicationMode", mode});
        runtime_ = std::make_unique<RuntimeProcess>(options);
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
    void TearDown() override {
        if (runtime_ == nullptr) return;
        runtime_->Signal(SIGTERM);
        const auto status = runtime_->WaitExit(kStartMs);
        EXPECT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
    }

    // A channel whose handshake succeeded: the first ones may find the certificate still being
    // made (the runtime closes them with 396) and are given up for the next.
    std::unique_ptr<SecureTransport> SecureChannel(OnlineClient& online, uint16_t* pHandle) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (online.OpenChannel(port_, pHandle) != ERR_OK) return nullptr;
            channels_.push_back(std::make_unique<OnlineChannel>(online, *pHandle));
            auto secure = std::make_unique<SecureTransport>(*channels_.back());
            if (secure->Handshake() == ERR_OK) return secure;
            EXPECT_TRUE(online.WaitChannelError(*pHandle, 5000));
            EXPECT_EQ(online.channelError(*pHandle), kSecureChannelNotReady) << runtime_->Output();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }

    uint16_t port_ = 0;
    std::unique_ptr<RuntimeProcess> runtime_;
    std::vector<std::unique_ptr<OnlineChannel>> channels_;
};

TEST_F(SecureChannelE2E, AClientWorksOverAnEncryptedChannelThatRefusesPlainRequestsAfterwards) {
    StartRuntime();
    OnlineClient online;
    uint16_t handle = 0;
    std::unique_ptr<SecureTransport> secure = SecureChannel(online, &handle);
    ASSERT_NE(secure, nullptr) << runtime_->Output();
    EXPECT_EQ(secure->Version(), "TLSv1.2");

    // The device's certificate is the self-signed one the runtime made and keeps.
    const std::filesystem::path certs = runtime_->File(".pki/own/cert");
    ASSERT_TRUE(std::filesystem::exists(certs));
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(certs), {}), 1);
    EXPECT_NE(secure->PeerSubject().find("/CN="), std::string::npos);

    ServiceClient client(*secure);
    ServiceReply ident = client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build());
    ASSERT_TRUE(ident.received) << runtime_->Output();
    EXPECT_EQ(ident.serviceGroup, 1 | 0x80);
    ASSERT_TRUE(client.Login().received);

    // 60 000 bytes each way: several TLS records in one package.
    Bytes data(60000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<RTS_UI8>(i * 13);
    const Bytes echo = TagBuilder()
                           .Data(0x51, Le32(static_cast<RTS_UI32>(data.size())))
                           .Data(0x52, Le32(static_cast<RTS_UI32>(data.size())))
                           .Data(0x53, data)
                           .Build();
    ServiceReply reply = client.Call(1, 5, echo);
    ASSERT_TRUE(reply.received) << runtime_->Output();
    ASSERT_NE(reply.Find(0x53), nullptr);
    EXPECT_EQ(reply.Find(0x53)->content, data);

    // A plain request on the encrypted channel: the runtime closes the channel with 387.
    Bytes plainReply;
    bool received = false;
    online.ExchangeOn(handle, ServiceClient::BuildRequest(0xCD55, 1, 1, client.session(), Bytes(16, 0)), &plainReply,
                      &received);
    EXPECT_FALSE(received);
    EXPECT_TRUE(online.WaitChannelError(handle, 5000));
    EXPECT_EQ(online.channelError(handle), kSecureRequestRefused);
}

TEST_F(SecureChannelE2E, OnlyEncryptedRefusesAPlainRequest) {
    StartRuntime("ONLY_ENCRYPTED");
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient plain(online);
    EXPECT_FALSE(plain.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received);
    EXPECT_TRUE(online.WaitChannelError(5000));
    EXPECT_EQ(online.channelError(), kSecureRequestRefused);
    EXPECT_EQ(runtime_->Output().find("Online communication is not encrypted"), std::string::npos);
    // Encrypted requests are served.
    uint16_t handle = 0;
    std::unique_ptr<SecureTransport> secure = SecureChannel(online, &handle);
    ASSERT_NE(secure, nullptr) << runtime_->Output();
    ServiceClient client(*secure);
    EXPECT_TRUE(client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received);
}

}  // namespace
