// Rows of the web server's connections, and of the log's lines per cause: one address fills
// them while another is still served (its connection answered, its refusal written).
#include "E2ERuntime.h"
#include "HttpClient.h"
#include "ShareHarness.h"
#include "WebVisuClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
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

// Answers their readers do not take hold records too: three addresses, each with its share of
// connections that ask for a large file and read nothing, take every record; a client of a fourth
// address is served once those answers have stood still for a while.
TEST(ShareWeb, AnswersNobodyTakesLeaveTheWebServerToAnotherAddress) {
    RunRow("ShareWeb.AnswersNobodyTakesLeaveTheWebServerToAnotherAddress", [] {
        ShareRuntime runtime;
        std::filesystem::create_directories(runtime.process().File("visu"));
        std::ofstream(runtime.process().File("visu/big.bin")) << std::string(16 * 1024 * 1024, 'b');
        std::ofstream(runtime.process().File("visu/small.htm")) << "small";
        std::vector<std::unique_ptr<HttpConnection>> filler;
        WatchRow(
            runtime,
            [&] {
                for (const char* from : {kFiller, "127.0.0.4", "127.0.0.5"}) {
                    for (int i = 0; i < 8; ++i) {
                        auto connection = std::make_unique<HttpConnection>(runtime.httpPort(), from);
                        if (!connection->connected() || !connection->Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")) {
                            continue;
                        }
                        filler.push_back(std::move(connection));
                    }
                }
                // The answers stand still for longer than the server lets an answer nobody takes hold
                // its record against a new client.
                std::this_thread::sleep_for(std::chrono::seconds(12));
                HttpConnection served(runtime.httpPort(), kServed);
                ASSERT_TRUE(served.connected());
                ASSERT_TRUE(served.Send("GET /small.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
                const auto answer = served.Read();
                ASSERT_TRUE(answer.has_value()) << kServed << " got no answer beside " << filler.size()
                                                << " answers nobody takes";
                EXPECT_EQ(answer->body, "small");
            },
            [&] { filler.clear(); });
    });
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

// A page of the address registers a visualisation client for each name (an application that
// does not exist), and a client of the address posts a client request to each over the online
// port (the web path does not pass that service on), which has no queue to go to.
void AskForUnknownApplications(ShareRuntime& runtime, const char* from, const std::vector<std::string>& names) {
    WebVisuClient page(runtime.httpPort(), from);
    page.setToken(WebVisuClient::NewToken());
    ASSERT_TRUE(page.Open().has_value()) << runtime.process().Output();
    ServiceClient client(page);
    for (const std::string& name : names) {
        Bytes record(name.begin(), name.end());
        record.push_back(0);
        while (record.size() % 4 != 0) record.push_back(0);
        for (RTS_UI8 b : {0x02, 0x00, 0x01, 0x00}) record.push_back(b);  // the client type, little-endian
        const ServiceReply reply = client.Call(4, 1, TagBuilder().Data(1, record).Build());
        const Tag* id = reply.Find(1);
        ASSERT_NE(id, nullptr) << name << " of " << from << " not answered";
        EXPECT_GT(id->U32(), 0x7FFFFFFFu) << "a client registered for an application that does not exist";
    }
    std::optional<Client> online = OpenClient(runtime.onlinePort(), from);
    ASSERT_TRUE(online.has_value()) << runtime.process().Output();
    for (const std::string& name : names) {
        Bytes text(name.begin(), name.end());
        text.push_back(0);
        ASSERT_TRUE(online->service->Call(4, 16, TagBuilder().Data(1, text).U32(2, 1).Build()).received);
    }
}

// The runtime's output lines that hold every one of the texts.
size_t LinesWith(ShareRuntime& runtime, const std::vector<std::string>& texts) {
    size_t n = 0;
    std::istringstream output(runtime.process().Output());
    for (std::string line; std::getline(output, line);) {
        n += std::all_of(texts.begin(), texts.end(),
                         [&](const std::string& t) { return line.find(t) != std::string::npos; });
    }
    return n;
}

// A page that never logs in asks again and again to register a visualisation client for an
// application that does not exist, and a client of its address to post a client request to it:
// its address gets one line of each for the name, and another address asking once still has its
// lines written, naming its address. Names that hold the other address's tag take none of that
// address's lines either.
TEST(ShareWeb, UnknownApplicationsAskedByOnePageAreOneLineForItsAddress) {
    const std::string served = std::string("<address>") + kServed + "</address>";
    const std::string filler = std::string("<address>") + kFiller + "</address>";
    struct Round {
        const char* what;
        std::vector<std::string> names;
    };
    std::vector<Round> rounds = {{"one name again and again", std::vector<std::string>(60, "NoSuchApp")},
                                 {"names holding the other address", {}}};
    for (int i = 0; i < 40; ++i) rounds[1].names.push_back("N" + std::to_string(i) + served);
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        ShareRuntime runtime;
        std::string error;
        ASSERT_TRUE(runtime.Start(&error)) << error;
        ASSERT_TRUE(WebVisuClient(runtime.httpPort(), kServed).WaitServing()) << runtime.process().Output();
        AskForUnknownApplications(runtime, kFiller, round.names);
        AskForUnknownApplications(runtime, kServed, {"NoSuchApp"});
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while (LinesWith(runtime, {"Eventbuffer not found", "<app>NoSuchApp</app>", served}) == 0 &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const char* form : {"VisuInfoTuple not found", "Eventbuffer not found"}) {
            EXPECT_EQ(LinesWith(runtime, {form, "<app>NoSuchApp</app>", served}), 1u)
                << form << "\n" << runtime.process().Output();
            EXPECT_GE(LinesWith(runtime, {form, filler}), 1u) << form;
            if (round.names.front() == "NoSuchApp") {
                EXPECT_EQ(LinesWith(runtime, {form, filler}), 1u) << form;
            }
        }
        runtime.Stop();
    }
}

// The text of the log files: the current one and its rotated backups.
std::string LogFiles(RuntimeProcess& process) {
    std::string text;
    for (const char* name : {"PlcLog_0.csv", "PlcLog_1.csv", "PlcLog_2.csv", "PlcLog.csv"}) {
        std::ifstream file(process.File(name), std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        text += content.str();
    }
    return text;
}

uint64_t LogFileBytes(RuntimeProcess& process) {
    uint64_t bytes = 0;
    for (const char* name : {"PlcLog_0.csv", "PlcLog_1.csv", "PlcLog_2.csv", "PlcLog.csv"}) {
        std::error_code error;
        const auto size = std::filesystem::file_size(process.File(name), error);
        if (!error) bytes += size;
    }
    return bytes;
}

// Ten minutes of one address's flood, driven faster: with a summary interval of one second, ten
// seconds of refused logins with made-up names, pages that open a connection and never come back,
// and requests for missing files give the log as many lines as ten minutes would at the default
// interval. The log files (100000 bytes, three backups) still hold the start-up lines and the
// refusal of another address written as the flood began, and the flood wrote far less a second
// than the files hold.
TEST(ShareWeb, TenIntervalsOfOneAddressFloodLeaveTheStartAndOtherAddressesInTheLogFiles) {
    ShareRuntime runtime({{"CmpLog", "RepeatSummaryIntervalMs", "1000"},
                          {"CmpLog", "Logger.0.Name", "PlcLog"},
                          {"CmpLog", "Logger.0.Backend.0.ClassId", "0x10B"},
                          {"CmpLog", "Logger.0.Backend.1.ClassId", "260"}});
    runtime.SetUserDatabase(OperatorAndViewerUsers(), OperatorAndViewerRights());
    std::string error;
    ASSERT_TRUE(runtime.Start(&error)) << error;
    {
        std::optional<Client> served = OpenClient(runtime.onlinePort(), kServed, false);
        ASSERT_TRUE(served.has_value());
        served->service->Login("op", "wrong");
    }
    const uint64_t before = LogFileBytes(runtime.process());
    std::optional<Client> filler = OpenClient(runtime.onlinePort(), kFiller, false);
    ASSERT_TRUE(filler.has_value());
    int requests = 0;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    for (int i = 0; Clock::now() < end; ++i) {
        filler->service->Login("nobody" + std::to_string(i), "guess");
        if (!filler->peer->closes().empty() || i % 10 == 9) {
            filler = OpenClient(runtime.onlinePort(), kFiller, false);
            ASSERT_TRUE(filler.has_value());
        }
        WebVisuClient page(runtime.httpPort(), kFiller);
        page.setToken(WebVisuClient::NewToken());
        page.Open();
        HttpConnection missing(runtime.httpPort(), kFiller);
        missing.Send("GET /missing" + std::to_string(i) + ".htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        missing.Read();
        requests += 4;
    }
    filler.reset();
    runtime.Stop();
    const std::string files = LogFiles(runtime.process());
    EXPECT_NE(files.find("Call CH_INIT2..."), std::string::npos) << "the start-up lines were rotated away";
    EXPECT_NE(files.find("<address>127.0.0.3</address> refused, wrong password: <user>op</user>"), std::string::npos)
        << "the refusal of " << kServed << " was rotated away";
    // Ten minutes at the default interval may write what ten intervals wrote here: well within the
    // 400000 bytes the files hold beside the start-up lines.
    const uint64_t flood = LogFileBytes(runtime.process()) - std::min(before, LogFileBytes(runtime.process()));
    EXPECT_LT(flood, 250000u) << requests << " requests in ten intervals wrote " << flood << " bytes";
    std::cout << requests << " requests in ten intervals of the flood wrote " << flood << " bytes\n";
}

}  // namespace
}  // namespace velmora::test::share
