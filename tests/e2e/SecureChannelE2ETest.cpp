// Encrypted online traffic against the runtime program: its first comm cycles make the device's
// self-signed certificate, a client of the tests' own (OpenSSL over memory BIOs) shakes hands in
// secure packages over a channel of the project's own client stack, identifies the device, logs
// in and sends 60 000 bytes through the echo service and back, all encrypted; a plain request
// on that channel then closes it with 387. With ONLY_ENCRYPTED a plain request is refused.
// openssl s_client, its TCP stream relayed into the packages of a channel, finds TLS 1.3 and,
// for TLS 1.2, only suites with ECDHE and an AEAD cipher.
#include "HttpClient.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "SecureTransport.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

using velmora::test::Bytes;
using velmora::test::CommandResult;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RunCommand;
using velmora::test::RuntimeProcess;
using velmora::test::SecureTransport;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

constexpr uint32_t kStartMs = 120000;
// Hang guards only: every wait below ends as soon as its condition holds. Under the sanitizers
// with every core busy, a reply, a channel's close or a step of openssl can take many seconds.
constexpr uint32_t kGuardMs = 120000;
// The device's key comes from the certificate worker, the runtime's lowest-priority thread: a
// busy machine starves it for a minute or more.
constexpr auto kCertificateGuard = std::chrono::seconds(300);
constexpr RTS_RESULT kSecureRequestRefused = 387;
constexpr RTS_RESULT kSecureChannelNotReady = 396;

Bytes Le32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}

// Relays one TCP client (openssl s_client) into the secure packages of a channel: the TLS
// records of one flight of the client go out in one package, and the TLS records of its reply
// come back, as a programming system sends them.
class TlsRelay {
public:
    explicit TlsRelay(OnlineChannel& channel) : channel_(channel) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~TlsRelay() {
        if (listener_ >= 0) close(listener_);
    }
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    // s_client with the options, through the relay: what it printed and its exit status.
    CommandResult Client(const std::vector<std::string>& options) {
        std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-brief"};
        argv.insert(argv.end(), options.begin(), options.end());
        auto client = std::async(std::launch::async, [argv] { return RunCommand(argv, kGuardMs); });
        Serve();
        return client.get();
    }

private:
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(kGuardMs)) == 1;
    }

    // Whether the whole records make a flight the server can answer: the first hello, a flight
    // that goes on after its ChangeCipherSpec, encrypted data or an alert.
    bool FlightComplete(const std::vector<RTS_UI8>& types) const {
        if (types.empty()) return false;
        if (first_) return true;
        const RTS_UI8 last = types.back();
        if (last == 23 || last == 21) return true;
        for (size_t i = 0; i + 1 < types.size(); ++i) {
            if (types[i] == 20) return true;
        }
        return false;
    }

    void Serve() {
        if (!Readable(listener_)) return;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        Bytes pending;
        for (;;) {
            // Whole records only, up to a flight.
            std::vector<RTS_UI8> types;
            size_t whole = 0;
            while (whole + 5 <= pending.size()) {
                const size_t length = static_cast<size_t>(pending[whole + 3]) << 8 | pending[whole + 4];
                if (whole + 5 + length > pending.size()) break;
                types.push_back(pending[whole]);
                whole += 5 + length;
            }
            if (!FlightComplete(types)) {
                char chunk[16384];
                const ssize_t got = Readable(fd) ? recv(fd, chunk, sizeof(chunk), 0) : -1;
                if (got <= 0) break;
                pending.insert(pending.end(), chunk, chunk + got);
                continue;
            }
            first_ = false;
            const Bytes flight(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
            Bytes reply, tls;
            bool received = false;
            if (channel_.Exchange(velmora::test::SecurePackage(flight), &reply, &received) != ERR_OK || !received ||
                !velmora::test::OpenSecurePackage(reply, nullptr, &tls)) {
                break;
            }
            if (!tls.empty() && send(fd, tls.data(), tls.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(tls.size())) break;
        }
        close(fd);
    }

    OnlineChannel& channel_;
    int listener_ = -1;
    uint16_t port_ = 0;
    bool first_ = true;
};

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

    // A client whose replies and channel opens wait as long as the hang guard.
    static void Patient(OnlineClient& online) { online.setReplyTimeoutMs(kGuardMs); }

    // A channel whose handshake succeeded: the first ones may find the certificate still being
    // made (the runtime closes them with 396) and are given up for the next, after a short pause
    // so that the attempts do not crowd the runtime.
    std::unique_ptr<SecureTransport> SecureChannel(OnlineClient& online, uint16_t* pHandle) {
        const auto deadline = std::chrono::steady_clock::now() + kCertificateGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            if (online.OpenChannel(port_, pHandle, 100000, kGuardMs) != ERR_OK) return nullptr;
            channels_.push_back(std::make_unique<OnlineChannel>(online, *pHandle));
            auto secure = std::make_unique<SecureTransport>(*channels_.back());
            if (secure->Handshake() == ERR_OK) return secure;
            EXPECT_TRUE(online.WaitChannelError(*pHandle, kGuardMs));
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
    Patient(online);
    uint16_t handle = 0;
    std::unique_ptr<SecureTransport> secure = SecureChannel(online, &handle);
    ASSERT_NE(secure, nullptr) << runtime_->Output();
    EXPECT_EQ(secure->Version(), "TLSv1.3");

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
    EXPECT_TRUE(online.WaitChannelError(handle, kGuardMs));
    EXPECT_EQ(online.channelError(handle), kSecureRequestRefused);
}

TEST_F(SecureChannelE2E, OpenSslFindsTls13AndOnlyForwardSecretAeadSuitesOfTls12) {
    StartRuntime();
    OnlineClient online;
    Patient(online);
    uint16_t handle = 0;
    // Once a handshake went through, the device's certificate and context are there.
    ASSERT_NE(SecureChannel(online, &handle), nullptr) << runtime_->Output();
    const struct {
        std::vector<std::string> options;
        const char* agreed;  // null: refused
    } cases[] = {
        {{}, "Protocol version: TLSv1.3"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, "Ciphersuite: ECDHE-RSA-AES256-GCM-SHA384"},
        {{"-tls1_2", "-cipher", "AES128-SHA"}, nullptr},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, nullptr},
        {{"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, nullptr},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? std::string("defaults") : c.options.back());
        // A channel runs one TLS connection for its life: a new one for each client, closed
        // after it (the device serves a few channels only).
        ASSERT_EQ(online.OpenChannel(port_, &handle, 100000, kGuardMs), ERR_OK);
        OnlineChannel channel(online, handle);
        TlsRelay relay(channel);
        const CommandResult result = relay.Client(c.options);
        online.CloseChannel(handle);
        if (c.agreed != nullptr) {
            EXPECT_NE(result.output.find(c.agreed), std::string::npos) << result.output << runtime_->Output();
        } else {
            EXPECT_NE(result.status, 0) << result.output;
            EXPECT_NE(result.output.find("alert handshake failure"), std::string::npos) << "refused by the device: "
                                                                                        << result.output;
            EXPECT_EQ(result.output.find("Protocol version"), std::string::npos) << result.output;
        }
    }
}

TEST_F(SecureChannelE2E, OnlyEncryptedRefusesAPlainRequest) {
    StartRuntime("ONLY_ENCRYPTED");
    OnlineClient online;
    Patient(online);
    ASSERT_EQ(online.Connect(port_, 100000, kGuardMs), ERR_OK) << runtime_->Output();
    ServiceClient plain(online);
    EXPECT_FALSE(plain.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received);
    EXPECT_TRUE(online.WaitChannelError(kGuardMs));
    EXPECT_EQ(online.channelError(), kSecureRequestRefused);
    EXPECT_EQ(runtime_->Output().find("Online communication is not encrypted"), std::string::npos);
    // The client closes the channel the device closed, as a programming system does.
    online.CloseChannel(online.handle());
    // Encrypted requests are served.
    uint16_t handle = 0;
    std::unique_ptr<SecureTransport> secure = SecureChannel(online, &handle);
    ASSERT_NE(secure, nullptr) << runtime_->Output();
    ServiceClient client(*secure);
    EXPECT_TRUE(client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received);

    // The log says in words what was refused and why, and what became of the channel; the
    // client's close of it is no failure.
    runtime_->Signal(SIGTERM);
    const auto status = runtime_->WaitExit(kStartMs);
    EXPECT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
    const std::string output = runtime_->Output();
    runtime_.reset();
    for (const char* said : {"Plain request of <address>127.0.0.1</address> refused: only encrypted communication is "
                             "allowed (<channelid>",
                             "closed by the device: the secure channel refused its request, <error>387</error>",
                             ": closed by the device already"}) {
        EXPECT_NE(output.find(said), std::string::npos) << said << "\n" << output;
    }
    for (const char* unsaid : {"ServerAppHandleRequest returned", "closed locally", "no such channel", "ignored"}) {
        EXPECT_EQ(output.find(unsaid), std::string::npos) << unsaid << "\n" << output;
    }
}

}  // namespace
