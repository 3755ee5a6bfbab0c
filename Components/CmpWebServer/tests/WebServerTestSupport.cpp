/*
 * Runs the web server under the component manager on a temporary directory and reads its state
 * from outside. Start writes a configuration file and passes it with the component table to
 * CMInit3; a peer component in that table supplies the POST handler, which the server finds by
 * name. The handler runs on the server's task and shares two atomic flags and the record behind
 * Posts with the test. The connection counts walk the server's own pool under its lock. SetUp
 * comes before Start because it places the program directory and the device root.
 */
#include "WebServerTestSupport.h"

#include "CMItf.h"
#include "CmpAsyncMgrItf.h"
#include "CmpBitmapPoolItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpOpenSSLItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSettingsItf.h"
#include "FakeClockTicker.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PeerComponent.h"
#include "RuntimeProcess.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"
#include "SysSocketItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysTimeRtcItf.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {
// Set by the test's thread and polled by the handler on the server's task, hence atomic. SetUp and
// TearDown leave it alone, so a test that holds the handler has to let go itself, or the next POST
// waits as well.
std::atomic<bool> s_holdHandler{false};
std::atomic<bool> s_handlerHeld{false};
}  // namespace

// The web-visualisation handler's stand-in, found by its name as the real one is.
RTS_RESULT WebServerHandlerV3(WebServerConnection* pConnection, WebServerRequest* pRequest) {
    // As the real one waits for the visualisation's reply.
    if (s_holdHandler.load()) {
        // Raised before the wait begins, so a test that sees it knows the server's task is inside
        // this call.
        s_handlerHeld.store(true);
        while (s_holdHandler.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s_handlerHeld.store(false);
    }
    // The call is recorded before the answer is set, so a client that has read its "got <n>" finds
    // the request in Posts.
    wstest::VisuPosts& posts = wstest::Posts();
    ++posts.calls;
    // std::string must not be given a null pointer: without content an empty text of length 0 is
    // stored, whatever iContentLength says.
    posts.content.assign(pRequest->pContent != nullptr ? pRequest->pContent : "",
                         pRequest->pContent != nullptr ? static_cast<size_t>(pRequest->iContentLength) : 0);
    posts.flags = pRequest->ulFlags;
    posts.peerAddress = pConnection->szPeerAddress;
    const std::string answer = "got " + std::to_string(pRequest->iContentLength);
    // An answer already attached is freed first, as the pointer is overwritten next and its block
    // would be lost.
    if (pRequest->pResponse != nullptr) WebServerFreeDynamicMem(pRequest->pResponse);
    // The block has no room for a terminator: "got 12" takes six bytes, and iResponseLength
    // carries the 6.
    pRequest->pResponse = static_cast<char*>(WebServerGetDynamicMem(static_cast<RTS_UI32>(answer.size())));
    if (pRequest->pResponse == nullptr) return WebServerUtilSendError(pConnection, 507, "no memory");
    memcpy(pRequest->pResponse, answer.data(), answer.size());
    pRequest->iResponseLength = static_cast<RTS_I32>(answer.size());
    pRequest->ulResponsePresent = 1;
    return WEBSERVER_HANDLER_DONE;
}

namespace wstest {

namespace {

using velmora::test::RuntimeProcess;

RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    return velmora::test::EnterPeer(pRecord, 0x7E57, {VELMORA_PEER_ROW(WebServerHandlerV3)});
}

// The table goes to CMInit3 as a bare pointer, so the row of nulls has to stay last.
const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"SysSem", SysSem__Entry, 1},
    {"SysEvent", SysEvent__Entry, 1},
    {"SysTask", SysTask__Entry, 1},
    {"SysTime", SysTime__Entry, 1},
    {"SysTimeRtc", SysTimeRtc__Entry, 1},
    {"SysCpuHandling", SysCpuHandling__Entry, 1},
    {"SysExcept", SysExcept__Entry, 1},
    {"SysSocket", SysSocket__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0},
    {"CmpSecurityManager", CmpSecurityManager__Entry, 0},
    {"CmpOpenSSL", CmpOpenSSL__Entry, 0},
    {"CmpBitmapPool", CmpBitmapPool__Entry, 0},
    {"CmpWebServer", CmpWebServer__Entry, 0},
    {"WebVisuPeer", PeerEntry, 0},
    {nullptr, nullptr, 0},
};

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // Tests close connections while data is still under way. Writing to a socket whose peer is
        // gone would end the whole test process by signal; ignored, it is an error return of the
        // write.
        signal(SIGPIPE, SIG_IGN);
        velmora::test::StartFakeClockFollowingRealTime();
    }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it, so the pointer is kept just to give the call a place.
[[maybe_unused]] auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

VisuPosts& Posts() {
    static VisuPosts posts;
    return posts;
}

void HoldHandler(bool hold) { s_holdHandler.store(hold); }
bool HandlerHeld() { return s_handlerHeld.load(); }

// Measures on the steady clock, so a jump of the fake clock does not shorten the wait. The last
// check after the deadline catches a change during the final sleep and gives a timeout of 0 one
// try. The condition may have side effects: it is not called again once it has returned true.
bool Eventually(const std::function<bool()>& condition, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

void WebServerTest::SetUp() {
    Posts() = VisuPosts{};
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
    pal::fs::CreateDirectories(dir_.file("visu"));
}

void WebServerTest::TearDown() {
    // A test may have called Stop itself. The components go down before the device root is reset,
    // so they end with the directory they ran on.
    if (running_) Stop();
    pal::fs::SetDeviceRoot("");
}

// The given lines follow the port lines in the same section, so they need a line feed at their end
// when extra follows, and extra has to open with its own section header. If the lines name
// WebServerPortNr, the picked port is not written, and port() does not tell the one in use.
void WebServerTest::Start(const std::string& webServerLines, const std::string& extra) {
    port_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
    securePort_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
    std::string lines = "[CmpWebServer]\n";
    if (webServerLines.find("WebServerPortNr=") == std::string::npos) {
        lines += "WebServerPortNr=" + std::to_string(port_) + "\n";
    }
    lines += "WebServerSecurePortNr=" + std::to_string(securePort_) + "\n";
    dir_.write("VelmoraControl.cfg", lines + webServerLines + extra);
    // Set before the assertion, so that TearDown calls CMExit even after a start that failed
    // halfway.
    running_ = true;
    ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), kTable, 0), ERR_OK);
}

void WebServerTest::Stop() {
    CMExit();
    running_ = false;
}

void WebServerTest::WriteVisu(const std::string& name, const std::string& content) const {
    dir_.write("visu/" + name, content);
}

std::string WebServerTest::VisuPath(const std::string& name) const { return dir_.file("visu/" + name); }

// Call it before Start, so that the files are there when the server comes up. Their names have to
// match those in kNamespaceKeys. The key is written without encryption (-nodes), so no password is
// asked for.
void WebServerTest::WriteNamespaceCertificate() {
    using velmora::test::CommandResult;
    using velmora::test::RunCommand;
    std::filesystem::create_directories(dir_.file("PKI/cert"));
    std::filesystem::create_directories(dir_.file("PKI/private"));
    const CommandResult made =
        RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=namespace.example", "-keyout", dir_.file("PKI/private/server.key"), "-out",
                    dir_.file("PKI/cert/server.cer")});
    ASSERT_EQ(made.status, 0) << made.output;
    // A namespace context reads its Diffie-Hellman group from a file too.
    const CommandResult dh = RunCommand({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                                         "group:ffdhe2048", "-out", dir_.file("PKI/private/dhparams.pem")});
    ASSERT_EQ(dh.status, 0) << dh.output;
}

std::vector<LogEntry> WebServerTest::Logged(const std::string& text) {
    std::vector<LogEntry> found;
    for (const LogEntry& e : cmplog::testing::EntriesWith(text)) {
        if (e.CmpId == CMPID_CmpWebServer) found.push_back(e);
    }
    return found;
}

bool WebServerTest::Serving() {
    return websrv::g.hTask.load() != RTS_INVALID_HANDLE &&
           (websrv::g.pPlainListener != nullptr || websrv::g.pTlsListener != nullptr);
}

namespace {

int CountConnections(const std::function<bool(const WebServerConnection&)>& counted) {
    // The handle is read once, so that lock and unlock act on the same pool. The predicate runs
    // with the pool locked and should stay short.
    const MemPoolHandle hPool = websrv::g.hSocketPool;
    if (hPool == RTS_INVALID_HANDLE) return 0;
    int count = 0;
    MemPoolLock(hPool);
    for (void* p = MemPoolGetFirstBlock(hPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(hPool, p, nullptr)) {
        auto* pConnection = static_cast<WebServerConnection*>(p);
        // The listeners are records of the same pool and would otherwise count as connections; a
        // record without an interface is passed over too.
        if (pConnection != websrv::g.pPlainListener && pConnection != websrv::g.pTlsListener &&
            pConnection->pItf != nullptr && counted(*pConnection)) {
            ++count;
        }
    }
    MemPoolUnlock(hPool);
    return count;
}

}  // namespace

int WebServerTest::Connections() {
    return CountConnections([](const WebServerConnection&) { return true; });
}

int WebServerTest::PartialHeaders() {
    return CountConnections([](const WebServerConnection& connection) {
        return (connection.ulState & WEBSERVER_STATE_HEADER) != 0 && connection.pRequest != nullptr &&
               connection.pRequest->pContent != nullptr;
    });
}

int WebServerTest::Sending() {
    return CountConnections([](const WebServerConnection& connection) {
        return (connection.ulInterest & WEBSERVER_INTEREST_SENDING) != 0;
    });
}

}  // namespace wstest
