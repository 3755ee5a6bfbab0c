// Rows of the online port: its TCP connections, the channels over them, and the sessions and
// logins on those channels; the gateway's connections and client records.
#include "E2ERuntime.h"
#include "GatewayClient.h"
#include "ShareHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace velmora::test::share {
namespace {

// The served address is served: a channel from it, and the device identified on it.
void ExpectServed(ShareRuntime& runtime, const char* what, const std::string& user = "",
                  const std::string& password = "") {
    std::optional<Client> served = OpenClient(runtime.onlinePort(), kServed, true, user, password);
    ASSERT_TRUE(served.has_value()) << what << ": " << kServed << " got no channel\n" << runtime.process().Output();
    EXPECT_TRUE(served->service->Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received) << what;
}

TEST(ShareOnline, TcpConnectionsOfOneAddressLeaveTheOnlinePortToAnother) {
    RunRow("ShareOnline.TcpConnectionsOfOneAddressLeaveTheOnlinePortToAnother", [] {
        ShareRuntime runtime;
        std::vector<std::unique_ptr<RawPeer>> filler;
        WatchRow(
            runtime,
            [&] {
                // Connections that open no channel, as many as the runtime keeps (each answers the
                // channel layer's information request), up to 32.
                int kept = 0;
                for (int i = 0; i < 32; ++i) {
                    filler.push_back(RawPeer::Tcp(runtime.onlinePort(), kFiller));
                    ASSERT_NE(filler.back(), nullptr);
                    if (filler.back()->Info(5000)) ++kept;
                }
                EXPECT_LT(kept, 32) << "no bound on the connections of one address";
                ExpectServed(runtime, "beside the filler's connections");
            },
            [&] { filler.clear(); });
    });
}

TEST(ShareOnline, ChannelsOfOneAddressLeaveOneToAnother) {
    RunRow("ShareOnline.ChannelsOfOneAddressLeaveOneToAnother", [] {
        ShareRuntime runtime;
        std::vector<std::unique_ptr<RawPeer>> filler;
        WatchRow(
            runtime,
            [&] {
                // Channels over as many connections as the filler likes, until the runtime refuses one.
                int opened = 0;
                for (int i = 0; i < 16; ++i) {
                    filler.push_back(RawPeer::Tcp(runtime.onlinePort(), kFiller));
                    ASSERT_NE(filler.back(), nullptr);
                    const std::optional<RawPeer::Opened> o = filler.back()->Open();
                    if (!o.has_value() || o->result != 0) break;
                    ++opened;
                }
                EXPECT_GT(opened, 0);
                EXPECT_LT(opened, 16) << "no bound on the channels of one address";
                ExpectServed(runtime, "beside the filler's channels");
            },
            [&] { filler.clear(); });
    });
}

TEST(ShareOnline, LoginsOfOneAddressEndWithTheirChannels) {
    RunRow("ShareOnline.LoginsOfOneAddressEndWithTheirChannels", [] {
        ShareRuntime runtime;
        runtime.SetUserDatabase(OperatorAndViewerUsers(), OperatorAndViewerRights());
        std::optional<Client> filler;
        WatchRow(
            runtime,
            [&] {
                // A user's logins again and again on one channel, each with the channel's own
                // session: what a login holds must end with the channel at the latest.
                filler = OpenClient(runtime.onlinePort(), kFiller, true, "op", "s3cret");
                ASSERT_TRUE(filler.has_value()) << runtime.process().Output();
                int logins = 0;
                for (int i = 0; i < 1000; ++i) {
                    if (DeviceLoginResult(filler->service->Login("op", "s3cret")) != 0) break;
                    ++logins;
                }
                EXPECT_EQ(logins, 1000);
                ExpectServed(runtime, "beside the filler's logins", "viewer", "v1ewer");
            },
            [&] { filler.reset(); });
    });
}

// Up to n gateway connections of the address that never send a whole request; kept in *pFiller.
void ConnectIdle(ShareRuntime& runtime, const char* from, int n, std::vector<std::unique_ptr<GatewayClient>>* pFiller) {
    for (int i = 0; i < n; ++i) {
        auto client = std::make_unique<GatewayClient>();
        if (!client->Connect(runtime.gatewayPort(), 0, from)) break;
        client->Send(Bytes{0x5A});
        pFiller->push_back(std::move(client));
    }
}

TEST(ShareOnline, GatewayConnectionsOfOneAddressLeaveRecordsToAnother) {
    RunRow("ShareOnline.GatewayConnectionsOfOneAddressLeaveRecordsToAnother", [] {
        ShareRuntime runtime;
        std::vector<std::unique_ptr<GatewayClient>> filler;
        std::unique_ptr<GatewayClient> served;
        WatchRow(
            runtime,
            [&] {
                // Gateway clients that connect and never send a whole request, up to 120 (more than
                // the gateway's records for all hosts).
                ConnectIdle(runtime, kFiller, 120, &filler);
                served = std::make_unique<GatewayClient>();
                ASSERT_TRUE(served->Connect(runtime.gatewayPort(), 0, kServed));
                EXPECT_TRUE(served->Start()) << kServed << " was not served beside " << filler.size()
                                             << " gateway clients of " << kFiller << "\n"
                                             << runtime.process().Output();
            },
            [&] {
                served.reset();
                filler.clear();
            });
    });
}

// The name-service client's table of running searches is every user's: a gateway client that asks
// for more searches than the table holds, each of the longest scan time, leaves searches to a
// client of another address.
TEST(ShareOnline, GatewaySearchesOfOneAddressLeaveSearchesToAnother) {
    RunRow("ShareOnline.GatewaySearchesOfOneAddressLeaveSearchesToAnother", [] {
        ShareRuntime runtime;
        GatewayClient filler, served;
        WatchRow(
            runtime,
            [&] {
                ASSERT_TRUE(filler.Connect(runtime.gatewayPort(), 0, kFiller));
                ASSERT_TRUE(filler.Start());
                // More than the table's 80 places, each running for 100 s unless refused.
                constexpr uint32_t kAsked = 90;
                Bytes content = {0, 0, 0, 0};
                const Bytes scan = GwU32(100000);
                content.insert(content.end(), scan.begin(), scan.end());
                for (uint32_t id = 1; id <= kAsked; ++id) ASSERT_TRUE(filler.Send(GatewayRequest(257, 1, id, content)));
                // The last one finds the table full, whoever holds it: once it is answered, every search
                // of the filler has been started or refused.
                std::set<uint32_t> answered, refused;
                while (answered.count(kAsked) == 0) {
                    const auto reply = filler.Receive(15000);
                    ASSERT_TRUE(reply) << answered.size() << " answered, " << refused.size() << " refused";
                    if (reply->kind == kGwNodeInfo) answered.insert(reply->requestId);
                    if (reply->kind == kGwFinal) {
                        answered.insert(reply->requestId);
                        refused.insert(reply->requestId);
                    }
                }
                ASSERT_TRUE(served.Connect(runtime.gatewayPort(), 0, kServed));
                ASSERT_TRUE(served.Start());
                uint16_t result = 0xFFFF;
                served.ResolveAll(500, &result);
                EXPECT_EQ(result, 0) << kServed << " got no search beside " << kAsked - refused.size() << " of "
                                     << kFiller;
            },
            [&] {
                served.Close();
                filler.Close();
            });
    });
}

// A few addresses, each within its share, together hold every record: an address that holds none
// still gets one, from the records kept for addresses that hold none.
TEST(ShareOnline, GatewayRecordsOfAFewAddressesLeaveOneToANewAddress) {
    RunRow("ShareOnline.GatewayRecordsOfAFewAddressesLeaveOneToANewAddress", [] {
        ShareRuntime runtime;
        std::vector<std::unique_ptr<GatewayClient>> filler;
        std::unique_ptr<GatewayClient> served;
        WatchRow(
            runtime,
            [&] {
                // Five addresses, 25 clients each (more than the share of one, 125 in all: more
                // than the gateway's records), that never send a whole request.
                for (const char* from : {kFiller, "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
                    ConnectIdle(runtime, from, 25, &filler);
                }
                const size_t kept = filler.size();
                served = std::make_unique<GatewayClient>();
                ASSERT_TRUE(served->Connect(runtime.gatewayPort(), 0, kServed));
                EXPECT_TRUE(served->Start()) << kServed << " was not served beside " << kept
                                             << " gateway connections of five other addresses\n"
                                             << runtime.process().Output();
            },
            [&] {
                served.reset();
                filler.clear();
            });
    });
}

// Twenty addresses of three clients each, every one within its share, hold every record for as
// long as the gateway keeps them: a new address refused makes the address holding the most give
// one up, and is served when it connects again.
TEST(ShareOnline, GatewayRecordsOfManyAddressesLeaveOneToANewAddress) {
    RunRow("ShareOnline.GatewayRecordsOfManyAddressesLeaveOneToANewAddress", [] {
        ShareRuntime runtime({{"CmpGateway", "MaxClients", "40"}, {"CmpGateway", "InactivityTimeoutMs", "600000"}});
        std::vector<std::unique_ptr<GatewayClient>> filler;
        std::unique_ptr<GatewayClient> served;
        WatchRow(
            runtime,
            [&] {
                for (int host = 10; host < 30; ++host) {
                    ConnectIdle(runtime, ("127.0.1." + std::to_string(host)).c_str(), 3, &filler);
                }
                // Asks again until served (a hang guard; the fillers are kept for ten minutes).
                const auto deadline = Clock::now() + std::chrono::seconds(30);
                bool started = false;
                int tries = 0;
                while (!started && Clock::now() < deadline) {
                    served = std::make_unique<GatewayClient>();
                    ++tries;
                    started = served->Connect(runtime.gatewayPort(), 0, kServed) && served->Start();
                    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
                EXPECT_TRUE(started) << kServed << " was not served in " << tries << " tries beside "
                                     << filler.size() << " gateway connections of twenty other addresses\n"
                                     << runtime.process().Output();
            },
            [&] {
                served.reset();
                filler.clear();
            });
    });
}

}  // namespace
}  // namespace velmora::test::share
