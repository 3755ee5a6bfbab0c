// Certificate creation, checked with the openssl command line: a self-signed certificate and its
// key file as `openssl x509` and `openssl pkey` read them, signing requests that `openssl req
// -verify` accepts, the key size rule, the jobs on "X509AsyncTask", a new own certificate in the
// place of the old one of its use, and a stop while a job runs.
#include "CmpLogTestEntries.h"
#include "CmpOpenSSLInternal.h"
#include "CmpOpenSSLTestHooks.h"
#include "FileFaults.h"
#include "OpenSSLTestInfo.h"
#include "OpenSSLTestPeers.h"
#include "OpenSSLTestSupport.h"
#include "SysTaskItf.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace ossltest;
using cmplog::testing::CountLogged;

// Small keys where the size does not matter: the tests stay quick.
constexpr const char* kSmallKeys = "[CmpOpenSSL]\nMinAsymmetricKeySize=1024\n";

std::string Q(const std::string& s) { return "'" + s + "'"; }

// The text of the line after the one holding the label, trimmed.
std::string After(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return "<no " + label + ">";
    const size_t start = text.find_first_not_of(' ', text.find('\n', at) + 1);
    return text.substr(start, text.find('\n', start) - start);
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Waits for a flag set by a job's callback (the job generates a key: seconds at most).
bool WaitFor(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return flag.load();
}

// Certificate handles open now.
size_t OpenHandles() {
    const MemPoolHandle pool = cmpopenssl::CertPool();
    MemPoolLock(pool);
    size_t count = 0;
    for (void* b = MemPoolGetFirstBlock(pool, nullptr); b != nullptr; b = MemPoolGetNextBlock(pool, b, nullptr)) ++count;
    MemPoolUnlock(pool);
    return count;
}

class CreateTest : public OpenSSLTest {
protected:
    // The description of the device's TLS server certificate.
    void Describe(Info& info) {
        info.Subject(kOidCountry, "DE").Subject(kOidOrganization, "Velmora").Subject(kOidCommonName, "plc.example.test");
        info.AltText(X509_ALTNAME_DNS, "plc.example.test").AltIpv4(192, 168, 7, 3);
        info.AltText(X509_ALTNAME_EMAIL, "ops@example.test").AltText(X509_ALTNAME_URI, "https://plc.example.test/");
        info.AltRid("1.2.3.4");
        info.KeyUsage(X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_ENCIPHERMENT).ExtKeyUsage(kOidServerAuth);
        info.Valid(-1, 30);
    }
    // A self-signed certificate of the description, its handle closed at the end of the test;
    // RTS_INVALID_HANDLE (and a failure) when the creation failed.
    RTS_HANDLE Made(Info& info) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, info.get(), 0, &result);
        EXPECT_EQ(result, ERR_OK);
        if (h != RTS_INVALID_HANDLE) handles_.push_back(h);
        return h;
    }
    // The only file of a store folder, as a host path.
    std::string OnlyFile(const std::string& folder) {
        const std::vector<std::string> files = FolderFiles(folder);
        EXPECT_EQ(files.size(), 1u) << folder;
        return files.empty() ? "" : Host(".pki/" + folder + "/" + files[0]);
    }
};

TEST_F(CreateTest, ASelfSignedCertificateCarriesWhatWasAskedAndItsKeyFileMatches) {
    Start();
    Info info;
    Describe(info);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, info.get(), 0, &result);
    ASSERT_EQ(result, ERR_OK);
    handles_.push_back(h);
    const std::string cert = OnlyFile("own/cert"), key = OnlyFile("own/key");
    ASSERT_FALSE(cert.empty() || key.empty());

    const std::string text = MustShell("openssl x509 -inform DER -in " + Q(cert) + " -noout -text");
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << "the default key size";
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Issuer: C = DE, O = Velmora, CN = plc.example.test"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: C = DE, O = Velmora, CN = plc.example.test"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Key Usage: critical"), std::string::npos);
    EXPECT_EQ(After(text, "X509v3 Key Usage"), "Digital Signature, Key Encipherment, Certificate Sign");
    EXPECT_NE(text.find("X509v3 Extended Key Usage: critical"), std::string::npos);
    EXPECT_EQ(After(text, "X509v3 Extended Key Usage"), "TLS Web Server Authentication");
    EXPECT_NE(text.find("X509v3 Subject Alternative Name: \n"), std::string::npos) << "not critical";
    EXPECT_EQ(After(text, "X509v3 Subject Alternative Name"),
              "DNS:plc.example.test, IP Address:192.168.7.3, email:ops@example.test, URI:https://plc.example.test/, "
              "Registered ID:1.2.3.4");
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical"), std::string::npos);
    EXPECT_EQ(After(text, "X509v3 Basic Constraints"), "CA:TRUE, pathlen:0");

    // Both key identifiers are the SHA-1 of the SubjectPublicKeyInfo, which names the key file.
    const std::string spki =
        MustShell("openssl x509 -inform DER -in " + Q(cert) + " -noout -pubkey | openssl pkey -pubin -outform DER | "
                  "openssl dgst -sha1 -r")
            .substr(0, 40);
    std::string colons;
    for (size_t i = 0; i < spki.size(); i += 2) colons += (i ? ":" : "") + spki.substr(i, 2);
    for (char& c : colons) c = static_cast<char>(toupper(c));
    EXPECT_EQ(After(text, "X509v3 Subject Key Identifier"), colons);
    EXPECT_NE(After(text, "X509v3 Authority Key Identifier").find(colons), std::string::npos);
    EXPECT_EQ(std::filesystem::path(key).filename().string(), spki + ".key");
    EXPECT_EQ(std::filesystem::path(cert).filename().string(), Thumbprint(cert) + ".der") << "named by its thumbprint";

    // The key file is the certificate's key, kept from everybody else.
    const std::string fromKey = MustShell("openssl pkey -inform DER -in " + Q(key) + " -pubout");
    const std::string fromCert = MustShell("openssl x509 -inform DER -in " + Q(cert) + " -noout -pubkey");
    EXPECT_EQ(fromKey, fromCert);
    EXPECT_NE(MustShell("openssl pkey -inform DER -in " + Q(key) + " -check -noout").find("Key is valid"),
              std::string::npos);
    EXPECT_EQ(ModeOf(key), 0600u);
    EXPECT_EQ(ModeOf(Host(".pki/own/key")), 0700u);
    // A CA for itself: it verifies against itself.
    MustShell("openssl x509 -inform DER -in " + Q(cert) + " -out " + Q(cert + ".pem"));
    EXPECT_EQ(Shell("openssl verify -CAfile " + Q(cert + ".pem") + " " + Q(cert + ".pem")).status, 0);

    // Validity in whole seconds; serial positive and not 0.
    RTS_UI64 from = 0, until = 0;
    ASSERT_EQ(cmpopenssl::X509CertGetValidity(h, &from, &until), ERR_OK);
    EXPECT_EQ(from, info->validFrom / 1000 * 1000);
    EXPECT_EQ(until, info->validUntil / 1000 * 1000);
    const std::string serial = MustShell("openssl x509 -inform DER -in " + Q(cert) + " -noout -serial");
    EXPECT_NE(serial, "serial=00\n");
    EXPECT_EQ(serial.find("serial=-"), std::string::npos);

    // The handle is an own certificate with its key.
    CryptoKey privateKey{};
    EXPECT_EQ(X509CertGetPrivateKey(store_, h, &privateKey), ERR_OK);
    CryptoKeyExit(&privateKey);
}

TEST_F(CreateTest, KeysBelowTheMinimumAreRefusedAndWithoutKeyUsageThereIsNoExtension) {
    Start();
    Info info;
    info.Subject(kOidCommonName, "small.example.test").Valid(0, 1);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, info.get(), 1024, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "The minimum size of new created private keys is 2048 bits."), 1u);
    Bytes none;
    RtsByteString request{};
    EXPECT_EQ(X509CertCreateCSR(store_, RTS_INVALID_HANDLE, info.get(), 1024, X509_FORMAT_DER, &request), ERR_PARAMETER);
    EXPECT_EQ(X509CertCreateSelfSigned(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, info.get(), 0, &result),
              RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, nullptr, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_TRUE(FolderFiles("own/cert").empty());
    EXPECT_TRUE(FolderFiles("own/key").empty());
    Stop();

    Start(kSmallKeys);
    RTS_HANDLE h = X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, info.get(), 0, &result);
    ASSERT_EQ(result, ERR_OK);
    handles_.push_back(h);
    const std::string text = MustShell("openssl x509 -inform DER -in " + Q(OnlyFile("own/cert")) + " -noout -text");
    EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos);
    EXPECT_EQ(text.find("Key Usage"), std::string::npos);
    EXPECT_EQ(text.find("Alternative Name"), std::string::npos);
    EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos);
}

TEST_F(CreateTest, SigningRequestsVerifyAndAskForExactlyTheUsagesGiven) {
    Start(kSmallKeys);
    Info info;
    Describe(info);
    for (RTS_UI16 format : {X509_FORMAT_DER, X509_FORMAT_PEM}) {
        SCOPED_TRACE(format);
        RtsByteString request{};
        ASSERT_EQ(X509CertCreateCSR(store_, RTS_INVALID_HANDLE, info.get(), 0, format, &request), ERR_OK);
        const std::string file = dir_.file(format == X509_FORMAT_DER ? "request.der" : "request.pem");
        WriteFile(file, Bytes(request.data, request.data + request.size));
        const std::string inform = format == X509_FORMAT_DER ? " -inform DER" : "";
        if (format == X509_FORMAT_PEM) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(request.data), 35), "-----BEGIN CERTIFICATE REQUEST-----");
        }
        CryptoRtsByteStringExit(&request);
        const std::string text = MustShell("openssl req" + inform + " -in " + Q(file) + " -verify -noout -text");
        EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
        EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos);
        EXPECT_NE(text.find("Subject: C = DE, O = Velmora, CN = plc.example.test"), std::string::npos);
        EXPECT_NE(text.find("X509v3 Key Usage: critical"), std::string::npos);
        EXPECT_EQ(After(text, "X509v3 Key Usage"), "Digital Signature, Key Encipherment");
        EXPECT_NE(text.find("X509v3 Extended Key Usage: critical"), std::string::npos);
        EXPECT_NE(text.find("X509v3 Subject Alternative Name: critical"), std::string::npos);
        EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);
        // The key is kept for the certificate an authority will issue; no certificate is stored.
        const std::string pub = MustShell("openssl req" + inform + " -in " + Q(file) + " -noout -pubkey");
        bool found = false;
        for (const std::string& key : FolderFiles("own/key")) {
            found = found || MustShell("openssl pkey -inform DER -in " + Q(Host(".pki/own/key/" + key)) + " -pubout") == pub;
            EXPECT_EQ(ModeOf(Host(".pki/own/key/" + key)), 0600u);
        }
        EXPECT_TRUE(found);
    }
    EXPECT_TRUE(FolderFiles("own/cert").empty());
    // A new request for the same use takes the place of the one before: one key waits.
    EXPECT_EQ(FolderFiles("own/key").size(), 1u);
    RtsByteString request{};
    EXPECT_EQ(X509CertCreateCSR(store_, RTS_INVALID_HANDLE, info.get(), 0, 2, &request), ERR_PARAMETER);
    EXPECT_EQ(X509CertCreateCSR(store_, RTS_INVALID_HANDLE, info.get(), 0, X509_FORMAT_DER, nullptr), ERR_PARAMETER);
}

// --- jobs ------------------------------------------------------------------------------------------

struct Completion {
    std::atomic<bool> done{false};
    X509AsyncResult result{};
    std::string task;
};

void OnCreated(X509AsyncResult* pResult) {
    auto* c = static_cast<Completion*>(pResult->userContext);
    SysTaskHandle hTask = RTS_INVALID_HANDLE;
    if (SysTaskGetCurrent(&hTask) == ERR_OK && SysTaskGetName(hTask, nullptr) != nullptr) {
        c->task = SysTaskGetName(hTask, nullptr);
    }
    c->result = *pResult;
    c->done = true;
}

TEST_F(CreateTest, JobsRunOnTheCertificateWorkerAndHandTheirOutcomeToTheCallback) {
    Start(kSmallKeys);
    Completion made, requested;
    RtsByteString request{};
    {
        // The description is the job's own copy: the caller's may go at once.
        Info info;
        Describe(info);
        ASSERT_EQ(X509CertCreateSelfSignedAsync(store_, RTS_INVALID_HANDLE, info.get(), 0, &made, &OnCreated),
                  ERR_PENDING);
        ASSERT_EQ(X509CertCreateCSRAsync(store_, RTS_INVALID_HANDLE, info.get(), 0, 0, X509_FORMAT_PEM, &request,
                                         &requested, &OnCreated),
                  ERR_PENDING);
    }
    ASSERT_TRUE(WaitFor(made.done));
    ASSERT_TRUE(WaitFor(requested.done));
    EXPECT_EQ(made.task, "X509AsyncTask");
    EXPECT_EQ(made.result.kind, X509_JOB_SELF_SIGNED);
    EXPECT_EQ(made.result.result, ERR_OK);
    auto hCert = reinterpret_cast<RTS_HANDLE>(made.result.value);
    ASSERT_NE(hCert, RTS_INVALID_HANDLE);
    handles_.push_back(hCert);
    X509CertInfo content{};
    X509CertInfoInit(&content, sizeof(content));
    ASSERT_EQ(X509CertGetContent(hCert, &content), ERR_OK);
    EXPECT_STREQ(content.subject[2].value, "plc.example.test");
    X509CertInfoExit(&content);

    EXPECT_EQ(requested.result.kind, X509_JOB_CSR);
    EXPECT_EQ(requested.result.result, ERR_OK);
    EXPECT_EQ(requested.result.value, reinterpret_cast<RTS_UINTPTR>(&request));
    EXPECT_GT(request.size, 0u);
    CryptoRtsByteStringExit(&request);

    // A failing creation reports through the callback too; one without a callback leaves no
    // handle open (the store still has its certificate).
    Completion failed;
    ASSERT_EQ(X509CertCreateSelfSignedAsync(store_, RTS_INVALID_HANDLE, nullptr, 0, &failed, &OnCreated), ERR_PENDING);
    ASSERT_TRUE(WaitFor(failed.done));
    EXPECT_EQ(failed.result.result, ERR_PARAMETER);
    EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(failed.result.value), RTS_INVALID_HANDLE);
    Info quiet;
    quiet.Subject(kOidCommonName, "quiet.example.test").Valid(0, 1);
    const size_t open = OpenHandles();
    ASSERT_EQ(X509CertCreateSelfSignedAsync(store_, RTS_INVALID_HANDLE, quiet.get(), 0, nullptr, nullptr), ERR_PENDING);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((FolderFiles("own/cert").size() < 2 || OpenHandles() != open) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(FolderFiles("own/cert").size(), 2u);
    EXPECT_EQ(OpenHandles(), open) << "the handle nobody receives is closed";

    RTS_UI64 from = 1000, to = 0;
    EXPECT_EQ(cmpopenssl::X509TimeAddDays(&from, 365, &to), ERR_OK);
    EXPECT_EQ(to, 1000u + 31536000000ull);
    EXPECT_EQ(cmpopenssl::X509TimeAddDays(&to, -365, &from), ERR_OK);
    EXPECT_EQ(from, 1000u);
    EXPECT_EQ(cmpopenssl::X509TimeAddDays(nullptr, 1, &to), ERR_PARAMETER);
}

TEST_F(CreateTest, AStopWhileAJobRunsEndsTheJobAndWaitsForIt) {
    Start();
    // Parameters of 4096 bits take minutes: the stop must not wait for them.
    Completion dh;
    ASSERT_EQ(cmpopenssl::DhStartGeneration(4096, &dh,
                                            [](X509AsyncResult* p) { static_cast<Completion*>(p->userContext)->done = true; }),
              ERR_PENDING);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cmpopenssl::testing::JobsRunning() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(cmpopenssl::testing::JobsRunning(), 1);
    // The job has given up by the end of the communication's exit, before the task manager ends
    // its workers (by force after 2 s): a busy device may keep the low-priority worker from the
    // processor for longer than that.
    bool doneAtExitComm = false;
    SecMan().atExitComm = [&] { doneAtExitComm = dh.done.load(); };
    Stop();
    SecMan().atExitComm = nullptr;
    EXPECT_TRUE(doneAtExitComm);
    EXPECT_TRUE(dh.done.load()) << "its callback ran before the store went";
}

std::atomic<bool> g_bodyHeld{false};
std::atomic<bool> g_bodyGo{false};
void HoldJobBody() {
    g_bodyHeld = true;
    while (!g_bodyGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool Within10s(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// A key longer than any peer verifies (16384 bits at most) is refused before its generation: a
// client could otherwise hold the one certificate worker for hours with a key nobody can use,
// and every other key job would wait behind it.
TEST_F(CreateTest, KeysLongerThanAnyPeerVerifiesAreRefusedWithoutAGeneration) {
    Start();
    Info info;
    info.Subject(kOidCommonName, "long.example.test").Valid(0, 1);
    // The completions outlive the loop: a generation still running when it breaks ends at the stop.
    const RTS_UI32 lengths[] = {16385u, 65536u, 0xFFFFFFFFu};
    Completion completions[3];
    for (int i = 0; i < 3; ++i) {
        const RTS_UI32 bits = lengths[i];
        Completion& made = completions[i];
        ASSERT_EQ(X509CertCreateSelfSignedAsync(store_, RTS_INVALID_HANDLE, info.get(), bits, &made, &OnCreated),
                  ERR_PENDING);
        const bool ended = Within10s([&] { return made.done.load(); });
        EXPECT_TRUE(ended) << bits << " bits: the worker generates a key no peer can verify";
        if (!ended) break;  // the stop below ends the generation
        EXPECT_EQ(made.result.result, ERR_PARAMETER) << bits;
        EXPECT_EQ(reinterpret_cast<RTS_HANDLE>(made.result.value), RTS_INVALID_HANDLE) << bits;
    }
    if (HasFailure()) {
        Stop();  // a generation runs: the stop ends it
        return;
    }
    RtsByteString request{};
    EXPECT_EQ(X509CertCreateCSR(store_, RTS_INVALID_HANDLE, info.get(), 16385, X509_FORMAT_DER, &request), ERR_PARAMETER);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "The maximum size of new created private keys is 16384 bits."), 4u);
    Stop();
}


// A job body that still runs when the store's exit has waited for it keeps the store's records,
// its X509 store and the backend's lists: nothing it uses is freed under it.
TEST_F(CreateTest, AJobStillRunningWhenTheStoresWaitRunsOutKeepsItsRecords) {
    Start();
    g_bodyHeld = false;
    g_bodyGo = false;
    cmpopenssl::testing::SetJobBodySeam(&HoldJobBody);
    cmpopenssl::testing::SetJobsIdleWaitMs(100);
    Completion dh;
    ASSERT_EQ(cmpopenssl::DhStartGeneration(4096, &dh,
                                            [](X509AsyncResult* p) { static_cast<Completion*>(p->userContext)->done = true; }),
              ERR_PENDING);
    ASSERT_TRUE(Within10s([] { return g_bodyHeld.load(); }));
    cmpopenssl::X509StoreHook(CH_EXIT3, 0, 0);
    EXPECT_NE(cmpopenssl::ComponentX509Store(), nullptr);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "records are kept for the certificate job that still runs"), 1u);
    // Released, the job gives up as at a stop and its callback runs.
    cmpopenssl::X509JobsStop();
    g_bodyGo = true;
    EXPECT_TRUE(Within10s([&] { return dh.done.load(); }));
    cmpopenssl::testing::SetJobBodySeam(nullptr);
    cmpopenssl::testing::SetJobsIdleWaitMs(0);
    Stop();
}

// --- a new own certificate in the place of the old one ----------------------------------------

std::string ThumbprintOf(RTS_HANDLE h) {
    char text[2 * 20 + 1] = "";
    EXPECT_EQ(cmpopenssl::X509CertGetThumbprintText(h, sizeof(text), text), ERR_OK);
    return text;
}

bool HasPrivateKey(RTS_HANDLE hStore, RTS_HANDLE h) {
    CryptoKey key{};
    const bool found = X509CertGetPrivateKey(hStore, h, &key) == ERR_OK;
    if (found) CryptoKeyExit(&key);
    return found;
}

// Each creation for a use (subject and usages) replaces the own certificate of that use with its
// key file; other uses keep theirs. The store stays one certificate and one key per use however
// often it is asked, also across a restart.
TEST_F(CreateTest, ANewOwnCertificateTakesThePlaceOfTheOldOneOfItsUseWithItsKey) {
    Start(kSmallKeys);
    Info server, client, other;
    Describe(server);
    // The same subject for another use (client, not server authentication) is another use.
    client.Subject(kOidCountry, "DE").Subject(kOidOrganization, "Velmora").Subject(kOidCommonName, "plc.example.test");
    client.KeyUsage(X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_ENCIPHERMENT).ExtKeyUsage(kOidClientAuth).Valid(-1, 30);
    other.Subject(kOidCommonName, "other.example.test").Valid(0, 1);
    std::vector<std::string> kept;
    for (Info* info : {&client, &other}) {
        RTS_HANDLE h = Made(*info);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        kept.push_back(ThumbprintOf(h) + ".der");
    }
    RTS_HANDLE previous = RTS_INVALID_HANDLE;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        RTS_HANDLE h = Made(server);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        std::vector<std::string> expected = kept;
        expected.push_back(ThumbprintOf(h) + ".der");
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> files = FolderFiles("own/cert");
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, expected);
        EXPECT_EQ(FolderFiles("own/key").size(), 3u);
        EXPECT_EQ(cmpopenssl::X509StoreBackendCount(X509_TRUSTLEVEL_OWN), 3u);
        EXPECT_TRUE(HasPrivateKey(store_, h));
        // The replaced one's key went with it.
        if (previous != RTS_INVALID_HANDLE) {
            EXPECT_FALSE(HasPrivateKey(store_, previous));
        }
        previous = h;
    }
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(HasPrivateKey(store_, handles_[i])) << kept[i];
    Stop();
    Start(kSmallKeys);
    EXPECT_EQ(cmpopenssl::X509StoreBackendCount(X509_TRUSTLEVEL_OWN), 3u);
    EXPECT_EQ(FolderFiles("own/key").size(), 3u);
}

// A creation the disk stops half way (the key written, the certificate not; or the key not) leaves
// the old pair as it was: in the store, on the disk and with its key. A removal the disk refuses
// keeps the old certificate and its key beside the new one, and the next creation takes both.
TEST_F(CreateTest, AReplacementThatFailsHalfWayLeavesTheOldPairInUse) {
    Start(kSmallKeys);
    Info info;
    Describe(info);
    RTS_HANDLE old = Made(info);
    ASSERT_NE(old, RTS_INVALID_HANDLE);
    RTS_RESULT result = ERR_FAILED;
    const std::vector<std::string> certs = FolderFiles("own/cert"), keys = FolderFiles("own/key");
    for (const std::string file : {".der", ".key"}) {
        for (const auto& fault : velmora::test::WriteFaults()) {
            // Written as "<name>.tmp", which a rename then puts in place.
            const std::string suffix = fault.step == SYSFILE_STEP_RENAME ? file : file + ".tmp";
            SCOPED_TRACE(suffix + std::string(": ") + fault.what);
            {
                velmora::test::FileFault disk(fault, suffix);
                EXPECT_EQ(X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, info.get(), 0, &result), RTS_INVALID_HANDLE);
                EXPECT_NE(result, ERR_OK);
                EXPECT_GT(disk.hits(), 0);
            }
            EXPECT_EQ(FolderFiles("own/cert"), certs);
            EXPECT_EQ(FolderFiles("own/key"), keys);
            EXPECT_EQ(cmpopenssl::X509StoreBackendCount(X509_TRUSTLEVEL_OWN), 1u);
            EXPECT_TRUE(HasPrivateKey(store_, old));
        }
    }
    RTS_HANDLE beside = RTS_INVALID_HANDLE;
    {
        velmora::test::FileFault disk({"the old file cannot be deleted", SYSFILE_STEP_DELETE, ERR_FAILED}, ".der");
        beside = Made(info);
        ASSERT_NE(beside, RTS_INVALID_HANDLE);
        EXPECT_GT(disk.hits(), 0);
    }
    EXPECT_EQ(FolderFiles("own/cert").size(), 2u);
    EXPECT_EQ(FolderFiles("own/key").size(), 2u);
    EXPECT_EQ(cmpopenssl::X509StoreBackendCount(X509_TRUSTLEVEL_OWN), 2u);
    EXPECT_TRUE(HasPrivateKey(store_, old));
    EXPECT_TRUE(HasPrivateKey(store_, beside));
    RTS_HANDLE next = Made(info);
    ASSERT_NE(next, RTS_INVALID_HANDLE);
    EXPECT_EQ(FolderFiles("own/cert"), std::vector<std::string>{ThumbprintOf(next) + ".der"});
    EXPECT_EQ(FolderFiles("own/key").size(), 1u);
    EXPECT_TRUE(HasPrivateKey(store_, next));
}

// Creations of one use at once, from two tasks (an application's and the worker's): whichever
// replaces last, the store ends with one certificate of the use, its key beside it, and no key
// without a certificate.
TEST_F(CreateTest, CreationsOfOneUseAtOnceLeaveOnePairThatWorks) {
    Start(kSmallKeys);
    std::atomic<int> failed{0};
    auto create = [&] {
        Info info;
        Describe(info);
        for (int i = 0; i < 6; ++i) {
            RTS_RESULT result = ERR_FAILED;
            RTS_HANDLE h = X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, info.get(), 1024, &result);
            if (result != ERR_OK) ++failed;
            if (h != RTS_INVALID_HANDLE) X509CertClose(h);
        }
    };
    std::thread first(create), second(create);
    first.join();
    second.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_EQ(FolderFiles("own/cert").size(), 1u);
    EXPECT_EQ(FolderFiles("own/key").size(), 1u);
    EXPECT_EQ(cmpopenssl::X509StoreBackendCount(X509_TRUSTLEVEL_OWN), 1u);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE left = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_OWN, &result);
    ASSERT_NE(left, RTS_INVALID_HANDLE);
    handles_.push_back(left);
    EXPECT_TRUE(HasPrivateKey(store_, left));
}

// --- the parameter generation's worker ---------------------------------------------------------

// A parameter generation takes minutes; a key job queued while one runs does not wait for it.
TEST_F(CreateTest, AKeyJobDoesNotWaitBehindARunningParameterGeneration) {
    Start(kSmallKeys);
    Completion dh, made;
    auto held = std::make_unique<HeldWorker>();
    ASSERT_EQ(cmpopenssl::DhStartGeneration(512, &dh, &OnCreated), ERR_PENDING);
    ASSERT_TRUE(Within10s([&] { return held->holding(); }));
    Info info;
    Describe(info);
    ASSERT_EQ(X509CertCreateSelfSignedAsync(store_, RTS_INVALID_HANDLE, info.get(), 0, &made, &OnCreated), ERR_PENDING);
    const bool ended = WaitFor(made.done);
    EXPECT_TRUE(ended) << "the key job waited behind the generation";
    EXPECT_FALSE(dh.done.load());
    held.reset();
    ASSERT_TRUE(WaitFor(dh.done));
    ASSERT_TRUE(WaitFor(made.done));
    EXPECT_EQ(made.result.result, ERR_OK);
    EXPECT_EQ(made.task, "X509AsyncTask");
    EXPECT_EQ(dh.task, "X509DhTask");
    if (made.result.value != 0) handles_.push_back(reinterpret_cast<RTS_HANDLE>(made.result.value));
    // One generation at a time still: a second while one is under way is told so.
    held = std::make_unique<HeldWorker>();
    Completion again;
    ASSERT_EQ(cmpopenssl::DhStartGeneration(512, &again, &OnCreated), ERR_PENDING);
    EXPECT_EQ(cmpopenssl::DhStartGeneration(512, nullptr, nullptr), ERR_DUPLICATE);
    held.reset();
    ASSERT_TRUE(WaitFor(again.done));
}

}  // namespace
