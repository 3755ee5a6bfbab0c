// TLS contexts and buffer connections in a running system: two buffer connections that hand
// each other their ciphertext complete a handshake and carry data both ways, a half record asks
// for more, the pools keep their limits, refused protocol versions and bad cipher lists fail
// with their result and log entry, servers offer TLS 1.3 and only forward-secret AEAD suites of
// TLS 1.2 (a wider list is narrowed), contexts from a namespace read their files, the store
// judges peers (a rejected one lands in the quarantine, an IEC callback may overrule it), and
// the stop releases what is left.
#include "CMItf.h"
#include "CmpLogTestEntries.h"
#include "CmpOpenSSLIecItf.h"
#include "CmpOpenSSLInternal.h"
#include "CmpOpenSSLTestHooks.h"
#include "OpenSSLTestSupport.h"
#include "PalOwners.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace ossltest;
using cmplog::testing::CountLogged;
using cmpopenssl::TlsConnectionRecord;
using cmpopenssl::TlsContextRecord;

constexpr size_t kCapacity = 32768;
constexpr auto kHangGuard = std::chrono::seconds(60);

// One side of a buffer connection: the byte strings the connection reads and writes.
struct Side {
    Bytes inBuffer;
    Bytes outBuffer = Bytes(kCapacity);
    RtsByteString in{};
    RtsByteString out{0, static_cast<RTS_UI32>(kCapacity), nullptr, 0};
    RTS_HANDLE connection = RTS_INVALID_HANDLE;

    Side() { out.data = outBuffer.data(); }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // Ciphertext from the peer, from the start of the input.
    void Receive(const Bytes& bytes) {
        inBuffer = bytes;
        in = RtsByteString{static_cast<RTS_UI32>(inBuffer.size()), static_cast<RTS_UI32>(inBuffer.size()),
                           inBuffer.data(), 0};
        ASSERT_EQ(TlsBufferDataReveived(connection), ERR_OK);
    }
    // The ciphertext waiting in the output, which counts as sent afterwards.
    Bytes Take() {
        Bytes sent(out.data, out.data + out.size);
        EXPECT_EQ(TlsBufferDataSent(connection), ERR_OK);
        return sent;
    }
};

class TlsTest : public OpenSSLTest {
protected:
    // The server's context from the own certificate (the CA's server certificate), the client's
    // from none, verifying the server against the store (which trusts the CA).
    void StartWithCertificate() {
        PlaceOwn(Fixtures().serverCert, Fixtures().serverKey);
        PlaceCert("trusted/cert", Fixtures().caCert);
        Start();
        own_ = OwnCertificate(nullptr);
    }

    RTS_HANDLE Context(RTS_HANDLE hCert, RTS_UI32 method, RTS_I32 verify, RTS_RESULT expected = ERR_OK,
                       const char* pszCiphers = nullptr) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = TlsCreateContext2(hCert, method, pszCiphers, verify, &result);
        EXPECT_EQ(result, expected) << "method " << method;
        EXPECT_EQ(h == RTS_INVALID_HANDLE, expected != ERR_OK);
        return h;
    }

    void Open(Side& side, RTS_HANDLE hContext) {
        RTS_RESULT result = ERR_FAILED;
        side.connection = TlsBufferOpen(hContext, &side.in, &side.out, &result);
        ASSERT_EQ(result, ERR_OK);
    }

    // Runs the handshake between the two sides; false when a step failed.
    bool Handshake(Side& client, Side& server) {
        RTS_RESULT c = TlsConnect(client.connection), s = ERR_TLS_WANT_READ;
        for (int step = 0; step < 10 && (c != ERR_OK || s != ERR_OK); ++step) {
            if (c != ERR_OK && c != ERR_TLS_WANT_READ) return false;
            server.Receive(client.Take());
            s = TlsAccept(server.connection);
            if (s != ERR_OK && s != ERR_TLS_WANT_READ) return false;
            client.Receive(server.Take());
            if (c != ERR_OK) c = TlsConnect(client.connection);
        }
        return c == ERR_OK && s == ERR_OK;
    }

    static Bytes Write(Side& side, const std::string& text) {
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(TlsWrite(side.connection, text.data(), static_cast<RTS_I32>(text.size()), &result),
                  static_cast<RTS_I32>(text.size()));
        EXPECT_EQ(result, ERR_OK);
        return side.Take();
    }

    static std::string Read(Side& side, RTS_RESULT* pResult) {
        char buffer[256] = {};
        const RTS_I32 n = TlsRead(side.connection, buffer, sizeof(buffer), pResult);
        return std::string(buffer, static_cast<size_t>(n));
    }

    RTS_HANDLE own_ = RTS_INVALID_HANDLE;
};

TEST_F(TlsTest, TwoBufferConnectionsShakeHandsAndCarryDataBothWays) {
    StartWithCertificate();
    RTS_HANDLE server = Context(own_, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT);
    RTS_HANDLE client = Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY, TLS_VERIFY_DEFAULT);
    Side c, s;
    Open(c, client);
    Open(s, server);

    // The client hello: the server answers with its flight and waits for more.
    ASSERT_EQ(TlsConnect(c.connection), ERR_TLS_WANT_READ);
    EXPECT_EQ(static_cast<TlsConnectionRecord*>(c.connection)->state, TLS_STATE_CONNECT_PENDING);
    s.Receive(c.Take());
    EXPECT_EQ(TlsAccept(s.connection), ERR_TLS_WANT_READ);
    EXPECT_EQ(static_cast<TlsConnectionRecord*>(s.connection)->state, TLS_STATE_ACCEPT_PENDING);
    EXPECT_EQ(TlsBufferDataToSendAvailable(s.connection), 1u);
    EXPECT_GE(TlsBufferNumOfWrittenBlocks(s.connection), 1u);
    const Bytes flight = s.Take();
    EXPECT_EQ(TlsBufferDataToSendAvailable(s.connection), 0u);
    EXPECT_EQ(TlsBufferNumOfWrittenBlocks(s.connection), 0u);
    c.Receive(flight);
    EXPECT_EQ(TlsConnect(c.connection), ERR_TLS_WANT_READ) << "TLS 1.2: the server's finished is still missing";
    s.Receive(c.Take());
    ASSERT_EQ(TlsAccept(s.connection), ERR_OK);
    EXPECT_EQ(static_cast<TlsConnectionRecord*>(s.connection)->state, TLS_STATE_ESTABLISHED);
    c.Receive(s.Take());
    ASSERT_EQ(TlsConnect(c.connection), ERR_OK);

    // Data both ways; a record that arrives in halves is read once it is complete.
    const Bytes record = Write(c, "request from the client");
    s.Receive(Bytes(record.begin(), record.begin() + record.size() / 2));
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(Read(s, &result), "");
    EXPECT_EQ(result, ERR_TLS_WANT_READ);
    s.Receive(Bytes(record.begin() + record.size() / 2, record.end()));
    EXPECT_EQ(Read(s, &result), "request from the client");
    EXPECT_EQ(result, ERR_OK);
    c.Receive(Write(s, "reply of the server"));
    EXPECT_EQ(Read(c, &result), "reply of the server");

    char buffer[4];
    EXPECT_EQ(TlsRead(s.connection, buffer, 0, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);

    // The client closes: the server reads the end and answers the notification.
    EXPECT_EQ(TlsShutdown(c.connection), ERR_TLS_WANT_CONNECT);
    EXPECT_EQ(static_cast<TlsConnectionRecord*>(c.connection)->state, TLS_STATE_SHUTDOWN_PENDING);
    s.Receive(c.Take());
    EXPECT_EQ(Read(s, &result), "");
    EXPECT_EQ(result, ERR_TLS_CLOSED);
    EXPECT_EQ(TlsShutdown(s.connection), ERR_OK);
    c.Receive(s.Take());
    EXPECT_EQ(TlsShutdown(c.connection), ERR_OK);
    EXPECT_EQ(static_cast<TlsConnectionRecord*>(c.connection)->state, TLS_STATE_SHUT_DOWN);

    // A context with an open connection stays; without one it goes.
    EXPECT_EQ(TlsFreeContext(server), ERR_FAILED);
    EXPECT_EQ(TlsClose(s.connection), ERR_OK);
    EXPECT_EQ(TlsFreeContext(server), ERR_OK);
    EXPECT_EQ(TlsClose(c.connection), ERR_OK);
    EXPECT_EQ(TlsFreeContext(client), ERR_OK);
    EXPECT_EQ(TlsClose(c.connection), ERR_PARAMETER) << "closed already";
}

TEST_F(TlsTest, AnOutputTooSmallForARecordAsksToSendFirst) {
    StartWithCertificate();
    RTS_HANDLE server = Context(own_, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT);
    RTS_HANDLE client = Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, TLS_VERIFY_DEFAULT);
    Side c, s;
    Open(c, client);
    Open(s, server);
    ASSERT_TRUE(Handshake(c, s));
    // Room for little more than one small record: the second write stores what fits and waits,
    // nothing of it is lost.
    static const char kFirst[] = "first", kSecond[] = "second";
    c.out.maxSize = 40;
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(TlsWrite(c.connection, kFirst, 5, &result), 5);
    EXPECT_EQ(TlsWrite(c.connection, kSecond, 6, &result), 0);
    EXPECT_EQ(result, ERR_TLS_WANT_WRITE);
    EXPECT_EQ(c.out.size, 40u);
    s.Receive(c.Take());
    EXPECT_EQ(Read(s, &result), "first");
    EXPECT_EQ(Read(s, &result), "");
    EXPECT_EQ(result, ERR_TLS_WANT_READ) << "the start of the second record";
    EXPECT_EQ(TlsWrite(c.connection, kSecond, 6, &result), 6);
    EXPECT_EQ(result, ERR_OK);
    s.Receive(c.Take());
    EXPECT_EQ(Read(s, &result), "second");
}

TEST_F(TlsTest, ContextsAndConnectionsKeepTheirLimits) {
    StartWithCertificate();
    std::vector<RTS_HANDLE> contexts;
    for (RTS_UI32 i = 0; i < TLS_MAX_CONTEXTS; ++i) {
        contexts.push_back(Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY, TLS_VERIFY_NONE));
    }
    Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY, TLS_VERIFY_NONE, ERR_FAILED);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TlsCreateContext2: Failed to save context."), 1u);

    std::vector<std::unique_ptr<Side>> sides;
    for (RTS_UI32 i = 0; i < TLS_MAX_CONNECTIONS; ++i) {
        sides.push_back(std::make_unique<Side>());
        Open(*sides.back(), contexts[i % 2]);
    }
    Side extra;
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(TlsBufferOpen(contexts[0], &extra.in, &extra.out, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "Maximum number of TLS connections reached."), 1u);
    EXPECT_EQ(static_cast<TlsContextRecord*>(contexts[0])->users, TLS_MAX_CONNECTIONS / 2);
    for (auto& side : sides) EXPECT_EQ(TlsClose(side->connection), ERR_OK);
    for (RTS_HANDLE h : contexts) EXPECT_EQ(TlsFreeContext(h), ERR_OK);

    // Handles that are none.
    EXPECT_EQ(TlsFreeContext(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(TlsAccept(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(TlsAccept(&result), ERR_PARAMETER) << "no connection of the pool";
    EXPECT_EQ(TlsBufferOpen(RTS_INVALID_HANDLE, &extra.in, &extra.out, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(TlsTest, MethodsCipherListsAndCertificatesAreChecked) {
    StartWithCertificate();
    // SSL 3.0 and TLS 1.1 are refused with their own result, never tried.
    for (RTS_UI32 method : {TLS_METHOD_CLIENT_SSL3, TLS_METHOD_CLIENT_TLS11, TLS_METHOD_SERVER_SSL3,
                            TLS_METHOD_SERVER_TLS11}) {
        Context(own_, method, TLS_VERIFY_DEFAULT, ERR_NOT_SUPPORTED);
    }
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "(TLS 1.1 only) is refused: OpenSSL does not allow this protocol version"), 2u);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "(SSL 3.0 only) is refused"), 2u);
    for (RTS_UI32 method : {0u, 5u, 12u}) Context(own_, method, TLS_VERIFY_DEFAULT, ERR_FAILED);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TlsCreateContext: An unsupported version of TLS was set."), 3u);
    // A server needs its certificate and key.
    Context(RTS_INVALID_HANDLE, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT, ERR_FAILED);
    // Unauthenticated and unencrypted suites never enter a context, even when asked for.
    Context(own_, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT, ERR_FAILED, "aNULL:eNULL");
    Context(own_, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT, ERR_FAILED, "no such cipher");
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TlsCreateContext: Invalid cipher list given."), 2u);
    RTS_HANDLE high = Context(own_, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT, ERR_OK, "HIGH");
    SSL* ssl = SSL_new(static_cast<TlsContextRecord*>(high)->sslCtx);
    for (int i = 0; SSL_get_cipher_list(ssl, i) != nullptr; ++i) {
        const std::string name = SSL_get_cipher_list(ssl, i);
        EXPECT_EQ(name.find("NULL"), std::string::npos) << name;
        EXPECT_EQ(name.find("ADH"), std::string::npos) << name;
    }
    SSL_free(ssl);
    EXPECT_EQ(TlsFreeContext(high), ERR_OK);
    // A certificate without its private key in the store makes no context.
    RTS_HANDLE foreign = Parse(Fixtures().otherCert);
    Context(foreign, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT, ERR_FAILED);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TlsCreateContext2: Private key for certificate /CN=Somebody Else not"), 1u);
}

// The certificate of the test's handle, marked: its free is seen, whoever frees it.
int s_marker = 0;
std::atomic<bool> s_markedFreed{false};
bool s_freedWhileTaken = false;
const int kApplication = 0;  // the owner tag of an application's code
void OnCertificateFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    if (ptr == &s_marker) s_markedFreed = true;
}

// A context's creation from a certificate handle of an application's code holds the certificate
// it took, also when the application goes meanwhile and its handles are closed.
TEST_F(TlsTest, TheCertificateAContextIsMadeFromIsNotFreedUnderTheCreation) {
    StartWithCertificate();
    static const int index =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr, OnCertificateFree);
    ASSERT_GE(index, 0);
    RTS_HANDLE hCert = RTS_INVALID_HANDLE;
    {
        const pal::OwnerScope code(&kApplication);
        hCert = OwnCertificate(nullptr);
    }
    ASSERT_NE(hCert, RTS_INVALID_HANDLE);
    ASSERT_EQ(X509_set_ex_data(static_cast<cmpopenssl::X509CertRecord*>(hCert)->certificate, index, &s_marker), 1);
    s_markedFreed = false;
    s_freedWhileTaken = false;
    cmpopenssl::testing::SetCertificateTakenSeam([](RTS_HANDLE) {
        EXPECT_GE(pal::CloseOwned(&kApplication), 1u);
        s_freedWhileTaken = s_markedFreed;
    });
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE context = RTS_INVALID_HANDLE;
    {
        const pal::OwnerScope code(&kApplication);
        context = TlsCreateContext2(hCert, TLS_METHOD_SERVER_TLS12, nullptr, TLS_VERIFY_DEFAULT, &result);
    }
    cmpopenssl::testing::SetCertificateTakenSeam(nullptr);
    EXPECT_FALSE(s_freedWhileTaken) << "freed while the creation still used it";
    EXPECT_EQ(context, RTS_INVALID_HANDLE) << "the handle was closed before its key was read";
    EXPECT_NE(result, ERR_OK);
    EXPECT_TRUE(s_markedFreed) << "the creation gave its reference back";
}

TEST_F(TlsTest, ServersOfferTls13AndForTls12OnlyForwardSecretAeadSuites) {
    StartWithCertificate();
    // A server as the web server and the secure channel make theirs, and one whose list was
    // configured wider: that list is narrowed, and the log names what was left out.
    RTS_HANDLE safe = Context(own_, TLS_METHOD_SERVER_ANY, TLS_VERIFY_NONE);
    RTS_HANDLE configured = Context(own_, TLS_METHOD_SERVER_ANY, TLS_VERIFY_NONE, ERR_OK, "HIGH");
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "suites left out: TLS 1.2 only with ECDHE and AEAD ciphers"), 1u);
    RTS_HANDLE pinned = Context(own_, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_NONE, ERR_OK, "HIGH");
    const struct {
        const char* name;
        RTS_HANDLE server;
        RTS_UI32 clientMethod;
        const char* clientCiphers;  // a client's list is taken as given
        const char* version;        // negotiated; null: refused
    } cases[] = {
        {"any version", safe, TLS_METHOD_CLIENT_ANY, nullptr, "TLSv1.3"},
        {"TLS 1.2 with ECDHE and GCM", safe, TLS_METHOD_CLIENT_TLS12, "ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2"},
        {"TLS 1.2 with ChaCha20", safe, TLS_METHOD_CLIENT_TLS12, "ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2"},
        {"RSA key exchange", safe, TLS_METHOD_CLIENT_TLS12, "AES128-SHA", nullptr},
        {"RSA key exchange with GCM", safe, TLS_METHOD_CLIENT_TLS12, "AES128-GCM-SHA256", nullptr},
        {"ECDHE with CBC", safe, TLS_METHOD_CLIENT_TLS12, "ECDHE-RSA-AES128-SHA", nullptr},
        {"ECDHE with CBC and SHA-256", safe, TLS_METHOD_CLIENT_TLS12, "ECDHE-RSA-AES128-SHA256", nullptr},
        {"finite-field DHE", safe, TLS_METHOD_CLIENT_TLS12, "DHE-RSA-AES128-GCM-SHA256", nullptr},
        {"configured HIGH, any version", configured, TLS_METHOD_CLIENT_ANY, nullptr, "TLSv1.3"},
        {"configured HIGH, RSA key exchange", configured, TLS_METHOD_CLIENT_TLS12, "AES256-SHA", nullptr},
        {"configured HIGH, ECDHE with CBC", configured, TLS_METHOD_CLIENT_TLS12, "ECDHE-RSA-AES256-SHA", nullptr},
        {"configured TLS 1.2 only", pinned, TLS_METHOD_CLIENT_ANY, nullptr, "TLSv1.2"},
        {"configured TLS 1.2 only, TLS 1.3 asked", pinned, TLS_METHOD_CLIENT_TLS13, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RTS_HANDLE client = Context(RTS_INVALID_HANDLE, c.clientMethod, TLS_VERIFY_DEFAULT, ERR_OK, c.clientCiphers);
        {
            Side clientSide, serverSide;
            Open(clientSide, client);
            Open(serverSide, c.server);
            const bool done = Handshake(clientSide, serverSide);
            EXPECT_EQ(done, c.version != nullptr);
            if (done && c.version != nullptr) {
                EXPECT_STREQ(SSL_get_version(static_cast<TlsConnectionRecord*>(serverSide.connection)->ssl), c.version);
            }
            EXPECT_EQ(TlsClose(clientSide.connection), ERR_OK);
            EXPECT_EQ(TlsClose(serverSide.connection), ERR_OK);
        }
        EXPECT_EQ(TlsFreeContext(client), ERR_OK);
    }
    // A list of which nothing is left makes no server context.
    Context(own_, TLS_METHOD_SERVER_ANY, TLS_VERIFY_NONE, ERR_FAILED, "AES128-SHA:AES256-GCM-SHA384");
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TlsCreateContext: Invalid cipher list given."), 1u);
    for (RTS_HANDLE h : {safe, configured, pinned}) EXPECT_EQ(TlsFreeContext(h), ERR_OK);
}

TEST_F(TlsTest, StoredDiffieHellmanParametersAreCheckedBeforeAServerContextUsesThem) {
    // Well-known safe parameters: the context takes them.
    std::filesystem::create_directories(Host(".pki/own/tls"));
    MustShell("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out '" +
              Host(".pki/own/tls/dhparams.pem") + "'");
    StartWithCertificate();
    RTS_HANDLE safe = Context(own_, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT);
    EXPECT_EQ(TlsFreeContext(safe), ERR_OK);
    Stop();
    // A prime that is none (2^2048 - 1): no context is made with it.
    const std::string dir = Host("dh");
    std::filesystem::create_directories(dir);
    {
        std::ofstream conf(dir + "/dh.cnf");
        conf << "asn1=SEQUENCE:dh\n[dh]\np=INTEGER:0x" << std::string(512, 'F') << "\ng=INTEGER:2\n";
    }
    MustShell("cd '" + dir + "' && openssl asn1parse -genconf dh.cnf -out dh.der >/dev/null && "
              "{ echo '-----BEGIN DH PARAMETERS-----'; base64 dh.der; echo '-----END DH PARAMETERS-----'; } > '" +
              Host(".pki/own/tls/dhparams.pem") + "'");
    Start();
    Context(OwnCertificate(nullptr), TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT, ERR_FAILED);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TlsCreateContext2: The available Diffie-Hellman parameters are not safe."), 1u);
}

TEST_F(TlsTest, AClientRejectsAServerTheStoreDoesNotTrustAndQuarantinesItsCertificate) {
    // The server shows a self-signed certificate nobody trusts.
    PlaceOwn(Fixtures().otherCert, Fixtures().otherKey);
    Start();
    RTS_HANDLE server = Context(OwnCertificate(nullptr), TLS_METHOD_SERVER_ANY, TLS_VERIFY_DEFAULT);
    RTS_HANDLE client = Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, TLS_VERIFY_DEFAULT);
    Side c, s;
    Open(c, client);
    Open(s, server);
    EXPECT_FALSE(Handshake(c, s));
    EXPECT_EQ(LevelThumbprints(X509_TRUSTLEVEL_QUARANTINE),
              (std::vector<std::string>{Thumbprint(Fixtures().otherCert)}));
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TLS handshake with <address>a buffer connection</address> failed, "
                                            "connecting: certificate verify failed"),
              1u);
}

// An IEC verify callback: it keeps what it was given and accepts the peer.
struct Seen {
    RTS_RESULT validation = 0;
    RTS_UINTPTR userData = 0;
    int calls = 0;
};
Seen g_seen;
void AcceptingIecCallback(TlsIecVerifyParameter* pParameter) {
    ++g_seen.calls;
    g_seen.validation = pParameter->validation;
    g_seen.userData = pParameter->userData;
    EXPECT_EQ(pParameter->verdict, ERR_X509_CERT_VERIFY_APPLICATION) << "preset";
    pParameter->verdict = ERR_OK;
}

TEST_F(TlsTest, AnIecVerifyCallbackDecidesOnThePeerThroughTheIecTable) {
    PlaceOwn(Fixtures().otherCert, Fixtures().otherKey);
    Start();
    RTS_HANDLE server = Context(OwnCertificate(nullptr), TLS_METHOD_SERVER_ANY, TLS_VERIFY_DEFAULT);
    // The IEC code passes the cell that holds its function's address.
    const auto cell = reinterpret_cast<RTS_VOID_FCTPTR>(&AcceptingIecCallback);
    RTS_RESULT result = ERR_FAILED;
    cmptlscreatecontext2_intern_struct create{};
    create.hCert = RTS_INVALID_HANDLE;
    create.iMethod = static_cast<IEC_INT>(TLS_METHOD_CLIENT_TLS12);
    create.iVerifyMode = TLS_VERIFY_DEFAULT;
    create.pCallback = &cell;
    create.userData = 0x1234;
    create.pResult = &result;
    cmptlscreatecontext2_intern(&create);
    ASSERT_EQ(result, ERR_OK);
    g_seen = Seen{};
    Side c, s;
    Open(c, create.CmpTlsCreateContext2_intern);
    Open(s, server);
    EXPECT_TRUE(Handshake(c, s));
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.validation, ERR_X509_CERT_SELF_SIGNED);
    EXPECT_EQ(g_seen.userData, 0x1234u);
    EXPECT_TRUE(LevelThumbprints(X509_TRUSTLEVEL_QUARANTINE).empty()) << "accepted: nothing to keep";

    // The BOOL answer of the IEC table sets one byte.
    cmptlsbufferdatatosendavailable_struct available{};
    memset(&available, 0xEE, sizeof(available));
    available.hConnection = c.connection;
    TlsWrite(c.connection, "x", 1, &result);
    cmptlsbufferdatatosendavailable(&available);
    EXPECT_EQ(available.CmpTlsBufferDataToSendAvailable, 1u);
}

TEST_F(TlsTest, TheIecTableForwardsIntsAndBoolsFromTheirSlots) {
    Start();
    RTS_HANDLE cert = Parse(Fixtures().caCert);
    // An INT argument is its low 16 bits; the bytes behind it in the record do not count.
    x509certstoreaddcert_struct add{};
    memset(&add, 0xA5, sizeof(add));
    add.hStore = store_;
    add.hBackend = RTS_INVALID_HANDLE;
    add.hCert = cert;
    add.iTrustLevel = X509_TRUSTLEVEL_TRUSTED;
    x509certstoreaddcert(&add);
    EXPECT_EQ(add.X509CertStoreAddCert, ERR_OK);
    EXPECT_EQ(LevelThumbprints(X509_TRUSTLEVEL_TRUSTED), (std::vector<std::string>{Thumbprint(Fixtures().caCert)}));
    // A BOOL result is one byte; what follows it stays.
    struct {
        x509certisdatevalid_struct record;
        RTS_UI8 after;
    } valid{};
    RTS_RESULT result = ERR_FAILED;
    memset(&valid, 0x77, sizeof(valid));
    valid.record.hCert = cert;
    valid.record.pResult = &result;
    x509certisdatevalid(&valid.record);
    EXPECT_EQ(valid.record.X509CertIsDateValid, 1u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(valid.after, 0x77u);
    x509certisdatevalid(nullptr);  // ignored
    // The component manager knows the IEC functions by name.
    RTS_VOID_FCTPTR function = nullptr;
    EXPECT_EQ(CMGetAPI2("cmptlsbufferopen", &function, 0, 0x205777bb, 0x03050F00), ERR_OK);
    EXPECT_EQ(function, reinterpret_cast<RTS_VOID_FCTPTR>(&cmptlsbufferopen));
}

TEST_F(TlsTest, NamespaceContextsReadTheirFilesBelowTheBaseFolder) {
    const std::string base = Host("pki-base/");
    std::filesystem::create_directories(base + "cert");
    std::filesystem::create_directories(base + "private");
    MustShell("openssl x509 -in '" + Fixtures().serverCert + "' -outform DER -out '" + base + "cert/web.der'");
    std::filesystem::copy_file(Fixtures().serverKey, base + "private/web.key");
    MustShell("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out '" + base + "private/dh.pem'");
    const std::string keys = "[CmpOpenSSL]\nCertStoreBase=/pki-base/"
                             "\nWebServer.Cert=web.der\nWebServer.PrivateKey=web.key\nWebServer.DHParams=dh.pem\n"
                             "Broken.Cert=web.der\nPeers.Cert=web.der\nPeers.PrivateKey=web.key\n"
                             "Peers.DHParams=dh.pem\nPeers.VerifyMode=2\n";
    Start(keys);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE web = TlsCreateContext("WebServer", &result);
    EXPECT_EQ(result, ERR_OK) << "a DER certificate, a PEM key and parameters";
    // Without a method of its own a namespace serves TLS 1.2 and 1.3.
    SSL_CTX* webContext = static_cast<TlsContextRecord*>(web)->sslCtx;
    EXPECT_EQ(SSL_CTX_get_min_proto_version(webContext), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(webContext), 0) << "no upper end: TLS 1.3 included";
    EXPECT_EQ(TlsFreeContext(web), ERR_OK);

    // A namespace counts once its certificate or key is named, whether or not a context comes of it.
    EXPECT_NE(TlsNamespaceConfigured("WebServer"), 0);
    EXPECT_NE(TlsNamespaceConfigured("Broken"), 0);
    EXPECT_EQ(TlsNamespaceConfigured("Nobody"), 0);
    EXPECT_EQ(TlsCreateContext("Nobody", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TlsCreateContext: The given namespace 'Nobody' was not found"), 1u);
    EXPECT_EQ(TlsCreateContext("Broken", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED) << "no private key named";
    // The failure of an earlier step is the namespace's failure too; an unknown one is none.
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "Creating the TLS context for namespace 'Broken' failed."), 1u);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "Creating the TLS context for namespace 'Nobody'"), 0u);
    EXPECT_EQ(TlsCreateContext("Peers", &result), RTS_INVALID_HANDLE);
    EXPECT_NE(result, ERR_OK) << "verifying peers needs the folder of trusted certificates";
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "containing the trusted CAs could not be found"), 1u);
    std::filesystem::create_directories(base + "trusted");
    std::filesystem::create_directories(base + "crl");
    std::filesystem::copy_file(Fixtures().caCert, base + "trusted/ca.pem");
    RTS_HANDLE peers = TlsCreateContext("Peers", &result);
    EXPECT_EQ(result, ERR_OK);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<TlsContextRecord*>(peers)->sslCtx);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1) << "the trusted CA";
    EXPECT_EQ(TlsFreeContext(peers), ERR_OK);
}

// What an application's code makes (contexts, buffer connections) is that application's: the
// code of another application is refused it, and the end of the application releases it, so
// that its contexts no longer take places of the pool the runtime's own connections share.
TEST_F(TlsTest, AnApplicationsContextsAndConnectionsAreRefusedToAnotherAndEndWithIt) {
    StartWithCertificate();
    const int appA = 0;
    const int appB = 0;
    RTS_HANDLE context = RTS_INVALID_HANDLE;
    Side side;
    {
        pal::OwnerScope a(&appA);
        context = Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY, TLS_VERIFY_NONE);
        Open(side, context);
    }
    {
        pal::OwnerScope b(&appB);
        Side other;
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(TlsBufferOpen(context, &other.in, &other.out, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_PARAMETER);
        EXPECT_EQ(TlsConnect(side.connection), ERR_PARAMETER);
        EXPECT_EQ(TlsClose(side.connection), ERR_PARAMETER);
        EXPECT_EQ(TlsFreeContext(context), ERR_PARAMETER);
    }
    EXPECT_GE(CountLogged(CMPID_CmpOpenSSL, "which is another application's TLS"), 2u);
    {
        // Its own code still uses them: the client's first flight is written.
        pal::OwnerScope a(&appA);
        EXPECT_EQ(TlsConnect(side.connection), ERR_TLS_WANT_READ);
    }

    EXPECT_EQ(pal::CloseOwned(&appA), 2u);
    EXPECT_EQ(TlsConnect(side.connection), ERR_PARAMETER);
    EXPECT_EQ(TlsFreeContext(context), ERR_PARAMETER);
    // Every place of the context pool is free again.
    std::vector<RTS_HANDLE> contexts;
    for (RTS_UI32 i = 0; i < TLS_MAX_CONTEXTS; ++i) {
        contexts.push_back(Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY, TLS_VERIFY_NONE));
    }
    for (RTS_HANDLE h : contexts) EXPECT_EQ(TlsFreeContext(h), ERR_OK);
}

TEST_F(TlsTest, TheStopReleasesConnectionsAndContextsLeftOpen) {
    StartWithCertificate();
    RTS_HANDLE server = Context(own_, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT);
    // The byte strings of a connection left open are gone before the stop: it writes nothing
    // into them any more (the sanitizer build sees it).
    auto gone = std::make_unique<Side>();
    Open(*gone, server);
    gone.reset();
    Side s;
    Open(s, server);
    Stop();
    // Nothing of them is left, and nothing may be used after the stop.
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(TlsAccept(s.connection), ERR_FAILED);
    EXPECT_EQ(TlsBufferOpen(server, &s.in, &s.out, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
}

// A verify callback that waits until it is let go, as a callback that takes its time does.
std::promise<void>* g_entered = nullptr;
std::shared_future<void>* g_letGo = nullptr;
RTS_RESULT WaitingCallback(RTS_HANDLE, RTS_RESULT, RTS_UINTPTR) {
    g_entered->set_value();
    g_letGo->wait();
    return ERR_OK;
}

// A client connection whose handshake step waits in its verify callback on a thread of its own,
// and the system running in a child process (the tests' stops keep what the call uses, which
// must not leak into the other tests): the call that outlasts a stop.
class StopWhileACallRuns : public TlsTest {
protected:
    // In the child: starts the system and the call; _exit()s with 3 to 6 when that fails.
    void BeginWaitingCall() {
        StartWithCertificate();
        go_ = letGo_.get_future().share();
        g_entered = &entered_;
        g_letGo = &go_;
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE server = TlsCreateContext2(own_, TLS_METHOD_SERVER_TLS12, nullptr, TLS_VERIFY_DEFAULT, &result);
        const RTS_HANDLE client = TlsCreateContext3(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, nullptr,
                                                    TLS_VERIFY_DEFAULT, &WaitingCallback, 0, &result);
        if (server == RTS_INVALID_HANDLE || client == RTS_INVALID_HANDLE) _exit(3);
        Open(c_, client);
        Open(s_, server);
        if (TlsConnect(c_.connection) != ERR_TLS_WANT_READ) _exit(4);
        s_.Receive(c_.Take());
        if (TlsAccept(s_.connection) != ERR_TLS_WANT_READ) _exit(5);
        c_.Receive(s_.Take());
        // The server's certificate reaches the client's callback, which waits.
        step_ = std::thread([this] { TlsConnect(c_.connection); });
        if (entered_.get_future().wait_for(kHangGuard) != std::future_status::ready) _exit(6);
    }
    void LetTheCallReturn() {
        letGo_.set_value();
        step_.join();
    }
    // In the parent: the child's exit status, -1 (with the failure noted) when it hung or was
    // ended by a signal. A hang guard only: the child ends by itself once the stop's wait is over.
    static int ExitOf(pid_t child) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (ended != child) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the child hung";
            return -1;
        }
        if (WIFSIGNALED(status)) ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Side c_, s_;
    std::promise<void> entered_, letGo_;
    std::shared_future<void> go_;
    std::thread step_;
};

// The stop waits a while for a call that still runs on a connection; when the call outlasts the
// wait, the connection, its context and what its BIO needs are kept (a leak at exit), never freed
// under the call: freed under the call, the handshake goes on in freed memory, which may end the
// process.
TEST_F(StopWhileACallRuns, TheStopNeverReleasesAConnectionACallStillRunsOn) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BeginWaitingCall();
        Stop();
        const bool released = static_cast<TlsConnectionRecord*>(c_.connection)->ssl == nullptr;
        LetTheCallReturn();
        _exit(released ? 2 : 0);
    }
    const int status = ExitOf(child);
    EXPECT_NE(status, 2) << "the connection was released under the call";
    EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

// A start after a stop that kept the pools for a call that still ran: contexts and connections
// are made and shake hands as after any start, the call's connection goes when it returns, and
// the stop after that finds nothing left.
TEST_F(StopWhileACallRuns, AStartAfterAStopThatKeptAConnectionServesAsAnyStart) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BeginWaitingCall();
        Stop();

        StartWithCertificate();
        RTS_RESULT result = ERR_FAILED;
        for (int round = 0; round < 2; ++round) {
            const RTS_HANDLE server2 = TlsCreateContext2(own_, TLS_METHOD_SERVER_TLS12, nullptr, TLS_VERIFY_DEFAULT, &result);
            const RTS_HANDLE client2 =
                TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, nullptr, TLS_VERIFY_DEFAULT, &result);
            if (server2 == RTS_INVALID_HANDLE || client2 == RTS_INVALID_HANDLE) _exit(7);
            Side c2, s2;
            c2.connection = TlsBufferOpen(client2, &c2.in, &c2.out, &result);
            if (result != ERR_OK) _exit(8);
            s2.connection = TlsBufferOpen(server2, &s2.in, &s2.out, &result);
            if (result != ERR_OK) _exit(8);
            if (!Handshake(c2, s2)) _exit(9);
            if (TlsClose(c2.connection) != ERR_OK || TlsClose(s2.connection) != ERR_OK) _exit(10);
            if (TlsFreeContext(server2) != ERR_OK || TlsFreeContext(client2) != ERR_OK) _exit(11);
            // The kept call returns between the rounds.
            if (round == 0) LetTheCallReturn();
        }
        int left = 0;
        // The kept pools' locks are live ones after the start.
        if (MemPoolLock(cmpopenssl::TlsContextPool()) != ERR_OK) _exit(13);
        MemPoolUnlock(cmpopenssl::TlsContextPool());
        if (MemPoolLock(cmpopenssl::TlsConnectionPool()) != ERR_OK) _exit(13);
        for (void* b = MemPoolGetFirstBlock(cmpopenssl::TlsConnectionPool(), nullptr); b != nullptr;
             b = MemPoolGetNextBlock(cmpopenssl::TlsConnectionPool(), b, nullptr)) {
            ++left;
        }
        MemPoolUnlock(cmpopenssl::TlsConnectionPool());
        if (left != 0) _exit(12);
        Stop();
        _exit(0);
    }
    EXPECT_EQ(ExitOf(child), 0);
}

}  // namespace
