// The TLS socket class against real peers: a server of the runtime answers openssl s_client
// over TLS 1.2 and 1.3 (and refuses TLS 1.1 with a log entry), a client of the runtime talks to
// openssl s_server, sends the server name, checks it against the certificate and refuses a
// server the store does not trust (its certificate goes to the quarantine). The objects of the
// class and their slots are checked on their own.
#include "CMItf.h"
#include "CmpLogTestEntries.h"
#include "CmpOpenSSLInternal.h"
#include "CmpOpenSSLTestHooks.h"
#include "OpenSSLTestCerts.h"
#include "OpenSSLTestSupport.h"
#include "PalOwners.h"
#include "SysSocketItf.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace ossltest;
using cmplog::testing::CountLogged;
using cmpopenssl::TlsConnectionRecord;

constexpr auto kDeadline = std::chrono::seconds(20);

std::string Q(const std::string& s) { return "'" + s + "'"; }

SysSockAddr Loopback(RTS_UI16 port) {
    SysSockAddr address{};
    address.sin_family = SOCKET_AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// An openssl s_server in the background, ready once it printed ACCEPT.
class OpenSSLServer {
public:
    OpenSSLServer(const std::string& dir, const std::string& cert, const std::string& key, RTS_UI16 port)
        : log_(dir + "/s_server-" + std::to_string(port) + ".log") {
        const std::string pidFile = log_ + ".pid";
        MustShell("openssl s_server -accept " + std::to_string(port) + " -cert " + Q(cert) + " -key " + Q(key) +
                  " -naccept 1 -rev -trace > " + Q(log_) + " 2>&1 & echo $! > " + Q(pidFile));
        std::ifstream(pidFile) >> pid_;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (Log().find("ACCEPT") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~OpenSSLServer() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    std::string Log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

class TlsSocketTest : public OpenSSLTest {
protected:
    void SetUp() override {
        OpenSSLTest::SetUp();
        PlaceOwn(Fixtures().serverCert, Fixtures().serverKey);
        PlaceCert("trusted/cert", Fixtures().caCert);
        Start();
    }
    void TearDown() override {
        for (ObjectBase* object : objects_) CMDeleteInstance2(CLASSID_CTlsSocket, object);
        for (RTS_HANDLE h : contexts_) TlsFreeContext(h);
        OpenSSLTest::TearDown();
    }

    SysSocketInterface* NewObject() {
        RTS_RESULT result = ERR_FAILED;
        ObjectBase* object = CMCreateInstance(CLASSID_CTlsSocket, &result);
        if (object == nullptr) return nullptr;
        objects_.push_back(object);
        return static_cast<SysSocketInterface*>(object->QueryInterface(object, ITFID_SysSocketInterface, &result));
    }

    RTS_HANDLE Context(RTS_HANDLE hCert, RTS_UI32 method) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = TlsCreateContext2(hCert, method, nullptr, TLS_VERIFY_DEFAULT, &result);
        EXPECT_EQ(result, ERR_OK);
        contexts_.push_back(h);
        return h;
    }

    SysSockHandle Create(SysSocketInterface* pItf, RTS_HANDLE hContext) {
        SysSockCreateParameter create{};
        create.Kind = SOCKET_CREATE_TLS;
        create.u.hTlsContext = hContext;
        RTS_RESULT result = ERR_FAILED;
        SysSockHandle h = pItf->Create(pItf, CLASSID_CTlsSocket, &create, &result);
        EXPECT_EQ(result, ERR_OK);
        return h;
    }

    // A listening TLS socket on a free loopback port.
    SysSockHandle Listen(SysSocketInterface* pItf, RTS_UI16* pPort) {
        SysSockHandle h = Create(pItf, Context(OwnCertificate(nullptr), TLS_METHOD_SERVER_ANY));
        SysSockAddr address = Loopback(0);
        EXPECT_EQ(pItf->Bind(h, &address, sizeof(address)), ERR_OK);
        EXPECT_EQ(pItf->Listen(h, 4), ERR_OK);
        RTS_I32 size = sizeof(address);
        SysSockGetSockName(static_cast<TlsConnectionRecord*>(h)->transport, &address, &size);
        *pPort = ntohs(address.sin_port);
        return h;
    }

    // A listening TLS socket on a context of its own, with a plain TCP client that waits to be
    // accepted; itf is null when a step failed.
    struct Pending {
        SysSocketInterface* itf = nullptr;
        RTS_HANDLE context = RTS_INVALID_HANDLE;
        SysSockHandle listen = RTS_INVALID_HANDLE;
        SysSockHandle client = RTS_INVALID_HANDLE;
    };
    Pending PendingAccept() {
        Pending p;
        SysSocketInterface* itf = NewObject();
        RTS_RESULT result = ERR_FAILED;
        p.context = TlsCreateContext2(OwnCertificate(nullptr), TLS_METHOD_SERVER_ANY, nullptr, TLS_VERIFY_DEFAULT, &result);
        if (itf == nullptr || result != ERR_OK) return p;
        p.listen = Create(itf, p.context);
        SysSockAddr address = Loopback(0);
        EXPECT_EQ(itf->Bind(p.listen, &address, sizeof(address)), ERR_OK);
        EXPECT_EQ(itf->Listen(p.listen, 4), ERR_OK);
        RTS_I32 size = sizeof(address);
        SysSockGetSockName(static_cast<TlsConnectionRecord*>(p.listen)->transport, &address, &size);
        p.client = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
        if (p.client == RTS_INVALID_HANDLE) return p;
        SysSockAddr to = Loopback(ntohs(address.sin_port));
        if (SysSockConnect(p.client, &to, sizeof(to)) == ERR_OK && WaitReadable(itf, p.listen)) p.itf = itf;
        return p;
    }
    // Accepts the pending client with the seam run between the listener's use and the making
    // of the new connection; the client goes afterwards.
    static SysSockHandle AcceptWithSeam(const Pending& p, void (*pfSeam)(RTS_HANDLE), RTS_RESULT* pResult) {
        cmpopenssl::testing::SetAcceptedSeam(pfSeam);
        SysSockAddr peer{};
        RTS_I32 size = sizeof(peer);
        const SysSockHandle h = p.itf->Accept(p.itf, CLASSID_CTlsSocket, p.listen, &peer, &size, pResult);
        cmpopenssl::testing::SetAcceptedSeam(nullptr);
        SysSockClose(p.client);
        return h;
    }

    // Waits until the socket is readable (or the deadline passed).
    static bool WaitReadable(SysSocketInterface* pItf, SysSockHandle h) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            SysSockFdSet read{};
            pItf->FdInit(h, &read);
            SysSockTimeout timeout{0, 100000};
            RTS_I32 ready = 0;
            if (pItf->Select(RTS_INVALID_HANDLE, SOCKET_FD_SETSIZE, &read, nullptr, nullptr, &timeout, &ready) == ERR_OK &&
                pItf->FdIsset(h, &read) != 0) {
                return true;
            }
        }
        return false;
    }

    // Serves one s_client connection: accepts, echoes the first line back and closes. The
    // result of the first failing step (ERR_OK when the line went back).
    static RTS_RESULT EchoOnce(SysSocketInterface* pItf, SysSockHandle hListen, std::string* pLine) {
        if (!WaitReadable(pItf, hListen)) return ERR_TIMEOUT;
        SysSockAddr peer{};
        RTS_I32 size = sizeof(peer);
        RTS_RESULT result = ERR_FAILED;
        SysSockHandle h = pItf->Accept(pItf, CLASSID_CTlsSocket, hListen, &peer, &size, &result);
        if (h == RTS_INVALID_HANDLE) return result;
        char buffer[64] = {};
        RTS_I32 n = 0;
        while (result == ERR_SOCK_WOULDBLOCK || (result == ERR_OK && n == 0)) {
            if (!WaitReadable(pItf, h)) break;
            // The line is looked at first, then taken.
            n = pItf->Recv(h, buffer, sizeof(buffer), SOCKET_MSG_PEEK, &result);
            if (result == ERR_OK && n > 0) {
                char again[64] = {};
                if (pItf->Recv(h, again, sizeof(again), 0, &result) != n || memcmp(again, buffer, n) != 0) {
                    result = ERR_FAILED;
                }
            }
        }
        if (result == ERR_OK) {
            pLine->assign(buffer, static_cast<size_t>(n));
            pItf->Send(h, buffer, n, 0, &result);
            while (pItf->Shutdown(h, SOCKET_SD_BOTH) == ERR_TLS_WANT_CONNECT && WaitReadable(pItf, h)) {
                pItf->Recv(h, buffer, sizeof(buffer), 0, nullptr);
            }
        }
        pItf->Close(h);
        return result;
    }

    std::vector<ObjectBase*> objects_;
    std::vector<RTS_HANDLE> contexts_;
};

TEST_F(TlsSocketTest, AServerOfTheRuntimeAnswersOpenSSLClientsOverTls12And13) {
    SysSocketInterface* itf = NewObject();
    ASSERT_NE(itf, nullptr);
    RTS_UI16 port = 0;
    SysSockHandle listen = Listen(itf, &port);
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        auto client = std::async(std::launch::async, [port, version] {
            return Shell("printf 'hello\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                         " " + version + " -quiet -ign_eof");
        });
        std::string line;
        EXPECT_EQ(EchoOnce(itf, listen, &line), ERR_OK);
        EXPECT_EQ(line, "hello\n");
        const ossltest::Run run = client.get();
        EXPECT_NE(run.out.find("hello"), std::string::npos) << run.out;
    }
    // A client that insists on TLS 1.1 is turned away, and the log says why.
    auto old = std::async(std::launch::async, [port] {
        return Shell("printf 'hello\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                     " -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' -quiet -ign_eof");
    });
    std::string line;
    EXPECT_EQ(EchoOnce(itf, listen, &line), ERR_FAILED);
    old.get();
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TLS handshake of <address>127.0.0.1</address> failed, accepting: "), 1u);
    EXPECT_EQ(itf->Close(listen), ERR_OK);
}

TEST_F(TlsSocketTest, AClientOfTheRuntimeSendsAndChecksTheServerNameAndRefusesUntrustedServers) {
    SysSocketInterface* itf = NewObject();
    ASSERT_NE(itf, nullptr);
    RTS_HANDLE context = Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY);
    // Certificates the trusted CA issued for the right host that no TLS server may show: one
    // for client authentication only, and one that expired yesterday.
    const std::string at = "cd " + Q(dir_.path()) + " && ";
    dir_.write("client.ext", "subjectAltName=DNS:plc.example.test\nextendedKeyUsage=clientAuth\n");
    MustShell(at + "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj '/CN=plc.example.test' "
                   "2>/dev/null && openssl x509 -req -in client.csr -CA " + Q(Fixtures().caCert) + " -CAkey " +
              Q(Fixtures().caKey) + " -set_serial 7 -days 30 -extfile client.ext -out client.pem 2>/dev/null");
    const Key caKey = LoadKey(Fixtures().caKey), expiredKey = LoadKey(Host("client.key"));
    const Cert ca = LoadCert(Fixtures().caCert);
    const Bytes expired = MakeCertDer({"plc.example.test", 8, -30, -1}, expiredKey.get(), ca.get(), caKey.get());
    dir_.write("expired.der", std::string(expired.begin(), expired.end()));
    MustShell(at + "openssl x509 -inform DER -in expired.der -out expired.pem");
    struct Case {
        const char* name;
        std::string cert, key, host;
        bool connects;
    };
    const Case cases[] = {
        {"trusted", Fixtures().serverCert, Fixtures().serverKey, "plc.example.test", true},
        {"another host", Fixtures().serverCert, Fixtures().serverKey, "wrong.example.test", false},
        {"untrusted", Fixtures().otherCert, Fixtures().otherKey, "plc.example.test", false},
        {"client certificate", Host("client.pem"), Host("client.key"), "plc.example.test", false},
        {"expired", Host("expired.pem"), Host("client.key"), "plc.example.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RTS_UI16 port = 0;
        {
            // A free port: the operating system's choice for a moment.
            SysSockHandle probe = Listen(itf, &port);
            itf->Close(probe);
        }
        OpenSSLServer server(dir_.path(), c.cert, c.key, port);
        SysSockHandle h = Create(itf, context);
        ASSERT_EQ(itf->SetOption(h, TLS_OPTION_LEVEL, TLS_OPTION_SERVER_NAME, const_cast<char*>(c.host.c_str()),
                                 static_cast<RTS_I32>(c.host.size() + 1)),
                  ERR_OK);
        SysSockAddr address = Loopback(port);
        RTS_RESULT result = ERR_SOCK_WOULDBLOCK;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (result == ERR_SOCK_WOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            result = itf->Connect(h, &address, sizeof(address));
            if (result == ERR_SOCK_WOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(result, c.connects ? ERR_OK : ERR_FAILED);
        if (c.connects) {
            EXPECT_EQ(itf->Send(h, "hello\n", 6, 0, &result), 6);
            char buffer[16] = {};
            RTS_I32 n = 0;
            while (WaitReadable(itf, h) && (n = itf->Recv(h, buffer, sizeof(buffer), 0, &result)) == 0 &&
                   result == ERR_SOCK_WOULDBLOCK) {
            }
            EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "olleh\n");
            const std::string log = server.Log();
            EXPECT_NE(log.find("extension_type=server_name"), std::string::npos) << log;
        }
        EXPECT_EQ(itf->Close(h), ERR_OK);
    }
    // Only the untrusted server's certificate was kept: the other one is trusted, but for
    // another host.
    const std::vector<std::string> quarantine = LevelThumbprints(X509_TRUSTLEVEL_QUARANTINE);
    EXPECT_NE(std::find(quarantine.begin(), quarantine.end(), Thumbprint(Fixtures().otherCert)), quarantine.end());
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TLS peer certificate is not issued for the host"), 1u);
}

TEST_F(TlsSocketTest, ObjectsAndSlotsAnswerAsTheSocketInterfaceSays) {
    std::vector<SysSocketInterface*> interfaces;
    for (RTS_UI32 i = 0; i < TLS_MAX_SOCKET_OBJECTS; ++i) interfaces.push_back(NewObject());
    EXPECT_EQ(std::count(interfaces.begin(), interfaces.end(), nullptr), 0);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(CMCreateInstance(CLASSID_CTlsSocket, &result), nullptr) << "a ninth";
    SysSocketInterface* itf = interfaces[0];
    EXPECT_EQ(itf->pBase->QueryInterface(itf->pBase, 22, &result), nullptr);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    EXPECT_EQ(itf->RecvFrom, nullptr);
    EXPECT_EQ(itf->GetSockName, nullptr);

    // Another kind of create record makes nothing and says nothing.
    SysSockCreateParameter plain{};
    plain.Kind = SOCKET_CREATE_PLAIN;
    result = 0x4242;
    EXPECT_EQ(itf->Create(itf, CLASSID_CTlsSocket, &plain, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, 0x4242u);

    RTS_HANDLE context = Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY);
    SysSockHandle h = Create(itf, context);
    EXPECT_EQ(itf->ClassId(h, &result), CLASSID_CTlsSocket);
    EXPECT_EQ(itf->ClassId(RTS_INVALID_HANDLE, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);

    // The server name reads back as it was set.
    char name[] = "plc.local";
    EXPECT_EQ(itf->SetOption(h, TLS_OPTION_LEVEL, TLS_OPTION_SERVER_NAME, name, sizeof(name)), ERR_OK);
    char back[64] = {};
    RTS_I32 length = sizeof(back);
    EXPECT_EQ(itf->GetOption(h, TLS_OPTION_LEVEL, TLS_OPTION_SERVER_NAME, back, &length), ERR_OK);
    EXPECT_STREQ(back, "plc.local");
    EXPECT_EQ(length, 10);
    EXPECT_EQ(itf->SetOption(h, TLS_OPTION_LEVEL, 0x2002, name, sizeof(name)), ERR_FAILED);
    EXPECT_EQ(itf->SetOption(h, TLS_OPTION_LEVEL, TLS_OPTION_SERVER_NAME, nullptr, 4), ERR_PARAMETER);
    // Other levels reach the socket.
    RTS_I32 noDelay = 1;
    EXPECT_EQ(itf->SetOption(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, reinterpret_cast<char*>(&noDelay), 4), ERR_OK);

    // Buffer connections are not sockets: select refuses them, and the buffer functions refuse
    // socket connections.
    Bytes in, out(64);
    RtsByteString bin{}, bout{0, 64, out.data(), 0};
    RTS_HANDLE buffer = TlsBufferOpen(context, &bin, &bout, &result);
    SysSockFdSet set{};
    EXPECT_EQ(itf->FdInit(buffer, &set), ERR_PARAMETER);
    set.fd_array[set.fd_count++] = buffer;
    SysSockTimeout poll{0, 0};
    EXPECT_EQ(itf->Select(RTS_INVALID_HANDLE, SOCKET_FD_SETSIZE, &set, nullptr, nullptr, &poll, nullptr), ERR_PARAMETER);
    EXPECT_EQ(itf->Select(RTS_INVALID_HANDLE, SOCKET_FD_SETSIZE, nullptr, nullptr, nullptr, &poll, nullptr),
              ERR_PARAMETER);
    EXPECT_EQ(TlsBufferDataReveived(h), ERR_INVALID_HANDLE);
    EXPECT_EQ(TlsBufferDataToSendAvailable(h), 0u);
    // Nothing ready: every set comes back empty.
    RTS_UI16 port = 0;
    SysSockHandle listening = Listen(interfaces[1], &port);
    SysSockFdSet read{};
    itf->FdInit(listening, &read);
    EXPECT_EQ(itf->Select(RTS_INVALID_HANDLE, SOCKET_FD_SETSIZE, &read, nullptr, nullptr, &poll, nullptr),
              ERR_SOCK_TIMEDOUT);
    EXPECT_EQ(read.fd_count, 0u);
    EXPECT_EQ(itf->Close(listening), ERR_OK);
    // Nothing to receive before a connection.
    char data[4];
    EXPECT_EQ(itf->Recv(h, data, sizeof(data), 0, &result), 0);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(TlsClose(buffer), ERR_OK);
    EXPECT_EQ(itf->Close(h), ERR_OK);
    EXPECT_EQ(itf->Close(h), ERR_PARAMETER) << "closed once";
}

// A task that waits in a TLS call (an accept on a socket it made blocking, a handshake step, a
// read) holds up no other connection, and a close from another task ends the wait.
TEST_F(TlsSocketTest, ACallThatWaitsOnOneConnectionHoldsUpNoOther) {
    SysSocketInterface* itf = NewObject();
    ASSERT_NE(itf, nullptr);
    RTS_UI16 port = 0;
    SysSockHandle listen = Listen(itf, &port);
    RTS_I32 blocking = 0;
    ASSERT_EQ(itf->Ioctl(listen, SOCKET_FIONBIO, &blocking), ERR_OK);
    auto accepted = std::async(std::launch::async, [itf, listen] {
        SysSockAddr peer{};
        RTS_I32 size = sizeof(peer);
        RTS_RESULT result = ERR_OK;
        return itf->Accept(itf, CLASSID_CTlsSocket, listen, &peer, &size, &result);
    });
    // Give the accept time to start waiting; the checks below hold whenever it does.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RTS_HANDLE context = Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY);
    auto other = std::async(std::launch::async, [this, itf, context] {
        SysSockHandle h = Create(itf, context);
        return itf->Close(h);
    });
    const bool otherDone = other.wait_for(kDeadline) == std::future_status::ready;
    if (!otherDone) {
        ADD_FAILURE() << "another connection waited for the accept";
        // A client frees the accept, and with it the rest, so that the test ends.
        MustShell("timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' || true");
        SysSockHandle h = accepted.get();
        if (h != RTS_INVALID_HANDLE) itf->Close(h);
        other.get();
        itf->Close(listen);
        return;
    }
    EXPECT_EQ(other.get(), ERR_OK);
    // The close from this task ends the accept.
    EXPECT_EQ(itf->Close(listen), ERR_OK);
    EXPECT_EQ(itf->Close(listen), ERR_PARAMETER) << "closed once";
    ASSERT_EQ(accepted.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(accepted.get(), RTS_INVALID_HANDLE);
}

// An application that goes while one of its tasks waits in a TLS call: the connection goes
// when the call returns, and the context it was made from with it. A context kept for ever
// holds one of the few context places of the whole runtime, and a verify callback into code
// that is gone.
TEST_F(TlsSocketTest, AnApplicationsContextGoesWithItsConnectionThatWasInACallWhenItWent) {
    static const int app = 0;
    SysSocketInterface* itf = NewObject();
    ASSERT_NE(itf, nullptr);
    auto contextsOfApp = [] {
        int n = 0;
        MemPoolLock(cmpopenssl::TlsContextPool());
        for (void* b = MemPoolGetFirstBlock(cmpopenssl::TlsContextPool(), nullptr); b != nullptr;
             b = MemPoolGetNextBlock(cmpopenssl::TlsContextPool(), b, nullptr)) {
            n += static_cast<cmpopenssl::TlsContextRecord*>(b)->owner == &app ? 1 : 0;
        }
        MemPoolUnlock(cmpopenssl::TlsContextPool());
        return n;
    };
    SysSockHandle listen = RTS_INVALID_HANDLE;
    {
        pal::OwnerScope a(&app);
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE context =
            TlsCreateContext2(OwnCertificate(nullptr), TLS_METHOD_SERVER_ANY, nullptr, TLS_VERIFY_DEFAULT, &result);
        ASSERT_EQ(result, ERR_OK);
        listen = Create(itf, context);
        SysSockAddr address = Loopback(0);
        ASSERT_EQ(itf->Bind(listen, &address, sizeof(address)), ERR_OK);
        ASSERT_EQ(itf->Listen(listen, 4), ERR_OK);
        RTS_I32 blocking = 0;
        ASSERT_EQ(itf->Ioctl(listen, SOCKET_FIONBIO, &blocking), ERR_OK);
    }
    ASSERT_EQ(contextsOfApp(), 1);
    auto accepted = std::async(std::launch::async, [itf, listen] {
        pal::OwnerScope a(&app);
        SysSockAddr peer{};
        RTS_I32 size = sizeof(peer);
        RTS_RESULT result = ERR_OK;
        return itf->Accept(itf, CLASSID_CTlsSocket, listen, &peer, &size, &result);
    });
    // The application goes once its task waits in the accept.
    auto inCall = [listen] {
        MemPoolLock(cmpopenssl::TlsConnectionPool());
        const bool used = static_cast<TlsConnectionRecord*>(listen)->uses != 0;
        MemPoolUnlock(cmpopenssl::TlsConnectionPool());
        return used;
    };
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!inCall() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(inCall());
    EXPECT_GE(pal::CloseOwned(&app), 1u);
    ASSERT_EQ(accepted.wait_for(kDeadline), std::future_status::ready) << "the close ends the wait";
    EXPECT_EQ(accepted.get(), RTS_INVALID_HANDLE);
    EXPECT_EQ(itf->Close(listen), ERR_PARAMETER) << "gone with its application";
    EXPECT_EQ(contextsOfApp(), 0) << "the context outlived its application";
}

// An accept makes its connection after the listener's use has ended. Another task that closes
// the listener and frees its context meanwhile (and makes a new context, which may take the
// freed one's place) must neither free the context under the accept nor hand the accept
// another context: the connection is made from the listener's, whose certificate it serves.
TEST_F(TlsSocketTest, AnAcceptMakesItsConnectionFromTheListenersContextThoughTheListenerClosesMeanwhile) {
    const Pending pending = PendingAccept();
    ASSERT_NE(pending.itf, nullptr);
    static struct {
        Pending pending;
        RTS_RESULT closed;
        RTS_RESULT freed;
        RTS_HANDLE other;
    } meanwhile;
    meanwhile = {pending, ERR_FAILED, ERR_FAILED, RTS_INVALID_HANDLE};
    RTS_RESULT result = ERR_FAILED;
    const SysSockHandle accepted = AcceptWithSeam(pending, [](RTS_HANDLE hListener) {
        meanwhile.closed = meanwhile.pending.itf->Close(hListener);
        meanwhile.freed = TlsFreeContext(meanwhile.pending.context);
        meanwhile.other = TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY, nullptr, TLS_VERIFY_DEFAULT, nullptr);
    }, &result);
    EXPECT_EQ(meanwhile.closed, ERR_OK);
    EXPECT_NE(meanwhile.freed, ERR_OK) << "the context was freed under the accept";
    EXPECT_NE(accepted, RTS_INVALID_HANDLE) << result;
    if (accepted != RTS_INVALID_HANDLE) {
        EXPECT_NE(SSL_get_certificate(static_cast<TlsConnectionRecord*>(accepted)->ssl), nullptr)
            << "made from another context than the listener's";
        EXPECT_EQ(pending.itf->Close(accepted), ERR_OK);
    }
    if (meanwhile.other != RTS_INVALID_HANDLE) contexts_.push_back(meanwhile.other);
    if (meanwhile.freed != ERR_OK) { EXPECT_EQ(TlsFreeContext(pending.context), ERR_OK) << "its last connection has gone"; }
}

// The stop of the TLS layer while an accept holds the listener's context (the listener closed)
// keeps the pools and that context: the accept ends its use of them afterwards, and the context
// goes then.
TEST_F(TlsSocketTest, AStopWhileAnAcceptHoldsTheListenersContextKeepsItUntilTheAcceptEnds) {
    const Pending pending = PendingAccept();
    ASSERT_NE(pending.itf, nullptr);
    static struct {
        SysSocketInterface* itf;
        RTS_RESULT closed;
        bool deleted;
    } meanwhile;
    meanwhile = {pending.itf, ERR_FAILED, true};
    RTS_RESULT result = ERR_FAILED;
    const SysSockHandle accepted = AcceptWithSeam(pending, [](RTS_HANDLE hListener) {
        meanwhile.closed = meanwhile.itf->Close(hListener);
        meanwhile.deleted = cmpopenssl::TlsPoolsDelete();
    }, &result);
    EXPECT_EQ(meanwhile.closed, ERR_OK);
    ASSERT_FALSE(meanwhile.deleted) << "the pools went under the accept";
    EXPECT_EQ(accepted, RTS_INVALID_HANDLE) << "a stopped layer's context made a connection";
    ASSERT_NE(cmpopenssl::TlsContextPool(), RTS_INVALID_HANDLE);
    EXPECT_FALSE(cmpopenssl::IsHandleOf(cmpopenssl::TlsContextPool(), pending.context)) << "kept after the accept";
}

// A stop that begins while an accept is between the listener and its new connection: the
// layer makes no connection any more, and the socket the accept took is closed, not left open
// with the peer waiting on it for ever.
TEST_F(TlsSocketTest, AnAcceptOvertakenByTheStopClosesTheSocketItTook) {
    const Pending pending = PendingAccept();
    ASSERT_NE(pending.itf, nullptr);
    cmpopenssl::testing::SetAcceptedSeam([](RTS_HANDLE) { cmpopenssl::RaiseState(CMPOPENSSL_STATE_STOPPING); });
    SysSockAddr peer{};
    RTS_I32 size = sizeof(peer);
    RTS_RESULT result = ERR_OK;
    const SysSockHandle accepted = pending.itf->Accept(pending.itf, CLASSID_CTlsSocket, pending.listen, &peer, &size, &result);
    cmpopenssl::testing::SetAcceptedSeam(nullptr);
    EXPECT_EQ(accepted, RTS_INVALID_HANDLE);
    EXPECT_NE(result, ERR_OK);
    RTS_I32 nonBlocking = 1;
    ASSERT_EQ(SysSockIoctl(pending.client, SOCKET_FIONBIO, &nonBlocking), ERR_OK);
    RTS_RESULT received = ERR_SOCK_WOULDBLOCK;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (received == ERR_SOCK_WOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
        char byte = 0;
        SysSockRecv(pending.client, &byte, 1, 0, &received);
        if (received == ERR_SOCK_WOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(received, ERR_SOCK_CLOSED) << "the accepted socket stayed open";
    SysSockClose(pending.client);
    EXPECT_EQ(pending.itf->Close(pending.listen), ERR_OK);
}

TEST_F(TlsSocketTest, IecCodeGetsTlsSocketsThroughTheSocketObjectsOfSysSocket) {
    SysSockIecCreateParameter create{};
    create.Kind = SOCKET_CREATE_TLS;
    create.u.hTlsContext = Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY);
    RTS_RESULT result = ERR_FAILED;
    syssock2create_struct made{&create, &result, nullptr};
    syssock2create(&made);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_NE(made.SysSock2Create, RTS_INVALID_HANDLE);
    char name[] = "plc.example.test";
    syssock2setoption_struct option{made.SysSock2Create, TLS_OPTION_LEVEL, TLS_OPTION_SERVER_NAME, name, sizeof(name),
                                    ERR_FAILED};
    syssock2setoption(&option);
    EXPECT_EQ(option.SysSock2SetOption, ERR_OK);
    syssock2close_struct closed{made.SysSock2Create, ERR_FAILED};
    syssock2close(&closed);
    EXPECT_EQ(closed.SysSock2Close, ERR_OK) << "the connection and the object are gone";
    ObjectBase* again = CMCreateInstance(CLASSID_CTlsSocket, &result);
    EXPECT_NE(again, nullptr);
    if (again != nullptr) objects_.push_back(again);
}

}  // namespace
