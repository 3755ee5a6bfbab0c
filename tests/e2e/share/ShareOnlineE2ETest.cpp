// Rows of the online port: its TCP connections, the channels over them, and the sessions and
// logins on those channels; the gateway's connections and client records.
#include "E2ERuntime.h"
#include "GatewayClient.h"
#include "ShareHarness.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::test::share {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// What a row's table may hold at its fullest, and what may stay once its filler has gone (the
// in-memory log's lines about it among others).
constexpr uint64_t kHeapBound = 64 * kMiB;
constexpr uint64_t kHeapSlack = 1 * kMiB;
constexpr uint32_t kGiveBackMs = 30000;

// The served address is served: a channel from it, and the device identified on it.
void ExpectServed(ShareRuntime& runtime, const char* what, const std::string& user = "",
                  const std::string& password = "") {
    std::optional<Client> served = OpenClient(runtime.onlinePort(), kServed, true, user, password);
    ASSERT_TRUE(served.has_value()) << what << ": " << kServed << " got no channel\n" << runtime.process().Output();
    EXPECT_TRUE(served->service->Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received) << what;
}

void StartOrFail(ShareRuntime& runtime) {
    std::string error;
    ASSERT_TRUE(runtime.Start(&error)) << error;
}

TEST(ShareOnline, TcpConnectionsOfOneAddressLeaveTheOnlinePortToAnother) {
    RunRow("ShareOnline.TcpConnectionsOfOneAddressLeaveTheOnlinePortToAnother", [] {
        ShareRuntime runtime;
        ASSERT_NO_FATAL_FAILURE(StartOrFail(runtime));
        HeapWatch heap;
        heap.before = runtime.Heap().value_or(0);

        // Connections that open no channel, as many as the runtime keeps (each answers the channel
        // layer's information request), up to 32.
        std::vector<std::unique_ptr<RawPeer>> filler;
        int kept = 0;
        for (int i = 0; i < 32; ++i) {
            filler.push_back(RawPeer::Tcp(runtime.onlinePort(), kFiller));
            ASSERT_NE(filler.back(), nullptr);
            if (filler.back()->Info(5000)) ++kept;
        }
        EXPECT_LT(kept, 32) << "no bound on the connections of one address";
        ASSERT_NO_FATAL_FAILURE(ExpectServed(runtime, "beside the filler's connections"));
        heap.during = runtime.Heap().value_or(UINT64_MAX);

        filler.clear();
        heap.after = runtime.HeapDownTo(heap.before + kHeapSlack, kGiveBackMs);
        ExpectHeapBounded(heap, kHeapBound, kHeapSlack);
        runtime.Stop();
    });
}

TEST(ShareOnline, ChannelsOfOneAddressLeaveOneToAnother) {
    RunRow("ShareOnline.ChannelsOfOneAddressLeaveOneToAnother", [] {
        ShareRuntime runtime;
        ASSERT_NO_FATAL_FAILURE(StartOrFail(runtime));
        HeapWatch heap;
        heap.before = runtime.Heap().value_or(0);

        // Channels over as many connections as the filler likes, until the runtime refuses one.
        std::vector<std::unique_ptr<RawPeer>> filler;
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
        ASSERT_NO_FATAL_FAILURE(ExpectServed(runtime, "beside the filler's channels"));
        heap.during = runtime.Heap().value_or(UINT64_MAX);

        filler.clear();
        heap.after = runtime.HeapDownTo(heap.before + kHeapSlack, kGiveBackMs);
        ExpectHeapBounded(heap, kHeapBound, kHeapSlack);
        runtime.Stop();
    });
}

TEST(ShareOnline, LoginsOfOneAddressEndWithTheirChannels) {
    RunRow("ShareOnline.LoginsOfOneAddressEndWithTheirChannels", [] {
        ShareRuntime runtime;
        runtime.SetUserDatabase(OperatorAndViewerUsers(), OperatorAndViewerRights());
        ASSERT_NO_FATAL_FAILURE(StartOrFail(runtime));
        HeapWatch heap;
        heap.before = runtime.Heap().value_or(0);

        // A user's logins again and again on one channel, each with the channel's own session:
        // what a login holds must end with the channel at the latest.
        std::optional<Client> filler = OpenClient(runtime.onlinePort(), kFiller, true, "op", "s3cret");
        ASSERT_TRUE(filler.has_value()) << runtime.process().Output();
        int logins = 0;
        for (int i = 0; i < 1000; ++i) {
            if (DeviceLoginResult(filler->service->Login("op", "s3cret")) != 0) break;
            ++logins;
        }
        EXPECT_EQ(logins, 1000);
        ASSERT_NO_FATAL_FAILURE(ExpectServed(runtime, "beside the filler's logins", "viewer", "v1ewer"));
        heap.during = runtime.Heap().value_or(UINT64_MAX);

        filler.reset();
        heap.after = runtime.HeapDownTo(heap.before + kHeapSlack, kGiveBackMs);
        ExpectHeapBounded(heap, kHeapBound, kHeapSlack);
        runtime.Stop();
    });
}

TEST(ShareOnline, GatewayConnectionsOfOneAddressLeaveRecordsToAnother) {
    RunRow("ShareOnline.GatewayConnectionsOfOneAddressLeaveRecordsToAnother", [] {
        ShareRuntime runtime;
        ASSERT_NO_FATAL_FAILURE(StartOrFail(runtime));
        HeapWatch heap;
        heap.before = runtime.Heap().value_or(0);

        // Gateway clients that connect and never send a whole request, up to 120 (one more than
        // the gateway's records for all hosts).
        std::vector<std::unique_ptr<GatewayClient>> filler;
        for (int i = 0; i < 120; ++i) {
            auto client = std::make_unique<GatewayClient>();
            if (!client->Connect(runtime.gatewayPort(), 0, kFiller)) break;
            client->Send(Bytes{0x5A});
            filler.push_back(std::move(client));
        }
        auto served = std::make_unique<GatewayClient>();
        ASSERT_TRUE(served->Connect(runtime.gatewayPort(), 0, kServed));
        EXPECT_TRUE(served->Start()) << kServed << " was not served beside " << filler.size()
                                     << " gateway clients of " << kFiller << "\n" << runtime.process().Output();
        heap.during = runtime.Heap().value_or(UINT64_MAX);

        served.reset();
        filler.clear();
        heap.after = runtime.HeapDownTo(heap.before + kHeapSlack, kGiveBackMs);
        ExpectHeapBounded(heap, kHeapBound, kHeapSlack);
        runtime.Stop();
    });
}

}  // namespace
}  // namespace velmora::test::share
