// Rows of the web server's connections, and of the log's lines per cause: one address fills
// them while another is still served (its connection answered, its refusal written).
#include "E2ERuntime.h"
#include "HttpClient.h"
#include "ShareHarness.h"
#include "WebVisuClient.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::test::share {
namespace {

// The connection records serve both listeners, HTTP and HTTPS, together.
TEST(ShareWeb, ConnectionsOfOneAddressLeaveTheWebServerToAnother) {
    RunRow("ShareWeb.ConnectionsOfOneAddressLeaveTheWebServerToAnother", [] {
        ShareRuntime runtime;
        std::vector<std::unique_ptr<HttpConnection>> filler;
        WatchRow(
            runtime,
            [&] {
                // Connections that send half a request and then nothing, 40 of them (twice the
                // records).
                for (int i = 0; i < 40; ++i) {
                    filler.push_back(std::make_unique<HttpConnection>(runtime.httpPort(), kFiller));
                    if (filler.back()->connected()) filler.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n");
                }
                HttpConnection served(runtime.httpPort(), kServed);
                ASSERT_TRUE(served.connected());
                ASSERT_TRUE(served.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
                EXPECT_TRUE(served.Read().has_value()) << kServed << " got no answer beside 40 connections of " << kFiller;
            },
            [&] { filler.clear(); });
    });
}

// The refusal lines of the log's output.
std::string Refusals(const std::string& output) {
    std::string refusals;
    for (size_t at = output.find("Login from"); at != std::string::npos; at = output.find("Login from", at + 1)) {
        refusals += output.substr(at, output.find('\n', at) - at) + "\n";
    }
    return refusals.substr(refusals.size() > 1500 ? refusals.size() - 1500 : 0);
}

// Refused logins are lines of the log, one cause per address and name: a flood of made-up names
// from one address never holds back the refusal of a real user from another.
TEST(ShareWeb, LogLinesOfOneAddressLeaveAnothersRefusalWritten) {
    RunRow("ShareWeb.LogLinesOfOneAddressLeaveAnothersRefusalWritten", [] {
        ShareRuntime runtime;
        runtime.SetUserDatabase(OperatorAndViewerUsers(), OperatorAndViewerRights());
        std::optional<Client> filler, served;
        WatchRow(
            runtime,
            [&] {
                filler = OpenClient(runtime.onlinePort(), kFiller, false);
                ASSERT_TRUE(filler.has_value()) << runtime.process().Output();
                for (int i = 0; i < 150; ++i) {
                    filler->service->Login("nobody" + std::to_string(i), "guess");
                    // A refusal may close the channel: the filler opens another.
                    if (!filler->peer->closes().empty() || i % 10 == 9) {
                        filler = OpenClient(runtime.onlinePort(), kFiller, false);
                        ASSERT_TRUE(filler.has_value());
                    }
                }
                served = OpenClient(runtime.onlinePort(), kServed, false);
                ASSERT_TRUE(served.has_value());
                served->service->Login("op", "wrong");
                const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
                bool written = false;
                while (!written && Clock::now() < deadline) {
                    const std::string output = runtime.process().Output();
                    written = output.find("<address>127.0.0.3</address>") != std::string::npos &&
                              output.find("<user>op</user>") != std::string::npos;
                    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                EXPECT_TRUE(written) << "the refused login of \"op\" from " << kServed
                                     << " is not in the log; its refusals:\n"
                                     << Refusals(runtime.process().Output());
            },
            [&] {
                filler.reset();
                served.reset();
            });
    });
}

// The web visualisation's page records: one address's pages, ten times more than it may hold,
// open one after the other and never log in or leave; a page of another address still gets its
// connection. (The waiting tickets need an application's places: WebVisuE2E drives them.)
TEST(ShareWeb, PageRecordsOfOneAddressLeaveARecordToAnother) {
    RunRow("ShareWeb.PageRecordsOfOneAddressLeaveARecordToAnother", [] {
        ShareRuntime runtime;
        std::vector<std::unique_ptr<WebVisuClient>> filler;
        WatchRow(
            runtime,
            [&] {
                ASSERT_TRUE(WebVisuClient(runtime.httpPort(), kServed).WaitServing()) << runtime.process().Output();
                size_t opened = 0;
                for (int i = 0; i < 80; ++i) {
                    filler.push_back(std::make_unique<WebVisuClient>(runtime.httpPort(), kFiller));
                    filler.back()->setToken(WebVisuClient::NewToken());
                    opened += filler.back()->Open().has_value() ? 1 : 0;
                }
                EXPECT_GT(opened, 0u);
                WebVisuClient served(runtime.httpPort(), kServed);
                served.setToken(WebVisuClient::NewToken());
                EXPECT_TRUE(served.Open().has_value())
                    << kServed << " got no page connection beside 80 pages of " << kFiller;
            },
            [&] { filler.clear(); });
    });
}

}  // namespace
}  // namespace velmora::test::share
