// The web server in the runtime program, reached with curl: files of the run directory's visu
// folder with their header lines, conditional GETs, the default page and an image of the
// bitmap pool (both set by a module as an application's visualisation sets them), errors, and
// keep-alive connections that curl reuses. And HTTPS with openssl s_client on the self-signed
// certificate the runtime makes for itself.
#include "HttpClient.h"
#include "RuntimeProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>
#include <filesystem>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using velmora::test::CommandResult;
using velmora::test::RunCommand;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;

namespace {

constexpr uint32_t kStartMs = 30000;
constexpr uint32_t kExitMs = 60000;
constexpr const char* kPage = "<html><body>start page</body></html>";
// Sun, 06 Nov 1994 08:49:37 GMT
constexpr time_t kFileTime = 784111777;

class WebServerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = RuntimeProcess::FreePort();
        RuntimeOptions options;
        options.modules = {"E2EWebVisu.dll"};
        options.settings = {{"ComponentManager", "Component.1", "E2EWebVisu"},
                            {"CmpWebServer", "WebServerPortNr", std::to_string(port_)}};
        runtime_ = std::make_unique<RuntimeProcess>(options);
        Write("visu/start.htm", kPage);
        Write("visu/empty.htm", "");
        Write("visu/style.css", "body {}");
        Write("images/logo.png", "png bytes");
        utimbuf times{kFileTime, kFileTime};
        ASSERT_EQ(utime(runtime_->File("visu/start.htm").c_str(), &times), 0);
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
        ASSERT_TRUE(runtime_->WaitForOutput("E2EWebVisu: image 0, page 0", kStartMs)) << runtime_->Output();
    }

    void TearDown() override {
        if (!runtime_) return;
        runtime_->Signal(SIGTERM);
        EXPECT_EQ(runtime_->WaitExit(kExitMs), 0) << runtime_->Output();
    }

    void Write(const std::string& name, const std::string& content) {
        const std::string path = runtime_->File(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // curl's answer: the header lines (-D -) and the body, as curl wrote them.
    CommandResult Curl(std::vector<std::string> arguments) {
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "10", "-D", "-"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunCommand(argv);
    }

    unsigned port_ = 0;
    std::unique_ptr<RuntimeProcess> runtime_;
};

TEST_F(WebServerE2E, AFileComesWithItsHeaderLines) {
    const CommandResult result = Curl({Url("/start.htm")});
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string& out = result.output;
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    for (const std::string& line : std::vector<std::string>{"\r\nDate: ", "\r\nServer: ZQ_WebServer\r\n",
                                   "\r\nLast-modified: Sun Nov 06 08:49:37 1994\r\n",
                                   "\r\nCache-Control: must-revalidate\r\n",
                                   "\r\nContent-length: " + std::to_string(strlen(kPage)) + "\r\n",
                                   "\r\nContent-type: text/html\r\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), kPage);
}

TEST_F(WebServerE2E, ConditionalGetsInEachDateFormAnswer304) {
    for (const char* date : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(date);
        const CommandResult result = Curl({"-H", std::string("If-Modified-Since: ") + date, Url("/start.htm")});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << result.output;
        EXPECT_EQ(result.output.find("Content-length"), std::string::npos);
        EXPECT_EQ(result.output.substr(result.output.find("\r\n\r\n") + 4), "") << "no body";
    }
}

TEST_F(WebServerE2E, DefaultPageErrorsAndTheImagePool) {
    CommandResult result = Curl({Url("/")});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output.rfind("HTTP/1.1 302 Moved temporarily\r\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("\r\nLocation: start.htm\r\n"), std::string::npos) << result.output;
    result = Curl({"-L", Url("/")});
    EXPECT_NE(result.output.find(kPage), std::string::npos) << "curl follows to the page: " << result.output;

    for (const char* path : {"/missing.htm", "/empty.htm"}) {
        SCOPED_TRACE(path);
        result = Curl({Url(path)});
        EXPECT_EQ(result.output.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << result.output;
    }
    result = Curl({"--data-binary", "abc", Url("/start.htm")});
    EXPECT_EQ(result.output.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("\r\n\r\nNo handler for this URL"), std::string::npos) << result.output;

    result = Curl({Url("/ImageByImagePoolId?id=E2E.Logo")});
    EXPECT_EQ(result.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("\r\nContent-type: image/png\r\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(result.output.find("\r\n\r\n") + 4), "png bytes");
}

TEST_F(WebServerE2E, KeepAliveRequestsShareOneConnection) {
    const CommandResult result = RunCommand({"curl", "-sS", "-v", "--max-time", "10", "-H", "Connection: keep-alive",
                                             Url("/start.htm"), Url("/style.css")});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Re-using existing connection"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Connected to", result.output.find("Connected to") + 1), std::string::npos)
        << "one connection only: " << result.output;
    EXPECT_NE(result.output.find(kPage), std::string::npos);
    EXPECT_NE(result.output.find("body {}"), std::string::npos);
}

TEST(WebServerHttpsE2E, TheSelfSignedCertificateServesHttpsFromTheNextStart) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const unsigned securePort = RuntimeProcess::FreePort();
    RuntimeOptions options;
    options.settings = {{"CmpWebServer", "SECURITY.CreateSelfSignedCert", "YES"},
                        {"CmpWebServer", "WebServerSecurePortNr", std::to_string(securePort)}};
    RuntimeProcess runtime(options);
    std::filesystem::create_directories(runtime.File("visu"));
    FILE* f = fopen(runtime.File("visu/tls.htm").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("over tls", f);
    fclose(f);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    // The first start makes the certificate in the background; HTTPS waits for the next.
    ASSERT_TRUE(runtime.WaitForOutput("The needed certificate is not available for HTTPS.", kStartMs)) << runtime.Output();
    const std::string folder = runtime.File(".pki/own/cert");
    // A certificate file, not the temporary one it is written as.
    auto certificates = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (entry.path().extension() != ".tmp") return true;
        }
        return false;
    };
    for (int i = 0; i < 2000 && !certificates(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(certificates()) << runtime.Output();
    runtime.Signal(SIGTERM);
    ASSERT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
    ASSERT_TRUE(runtime.Restart()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();

    char host[128] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    const std::string address = "127.0.0.1:" + std::to_string(securePort);
    CommandResult result = RunCommand({"openssl", "s_client", "-connect", address, "-tls1_2", "-brief"});
    EXPECT_NE(result.output.find("Protocol version: TLSv1.2"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(std::string("CN = ") + host), std::string::npos) << result.output;
    result = RunCommand({"openssl", "s_client", "-connect", address, "-tls1_2", "-quiet", "-ign_eof"}, 20000,
                        "GET /tls.htm HTTP/1.1\r\n\r\n");
    EXPECT_NE(result.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\r\n\r\nover tls"), std::string::npos) << result.output;
    result = RunCommand({"openssl", "s_client", "-connect", address, "-tls1_1"});
    EXPECT_NE(result.status, 0) << result.output;
    runtime.Signal(SIGTERM);
    EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
}

}  // namespace
