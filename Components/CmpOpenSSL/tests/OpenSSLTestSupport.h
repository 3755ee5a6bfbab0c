// CmpOpenSSL in a running system: the component manager starts it from a static table with the
// loggers, settings, events, files, directories, sockets, tasks and the job manager, in a
// temporary directory that is the device's root and the program's directory (so "$.pki$" lands
// in "<dir>/.pki"). Keys, certificates and messages come from the openssl command line, the
// peer every result is checked against.
#pragma once

#include "CmpOpenSSLItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ossltest {

using Bytes = std::vector<uint8_t>;

// A command line run by the shell; stderr joins stdout.
struct Run {
    int status;
    std::string out;
};
Run Shell(const std::string& command);
// Runs the command and fails the test when it does not exit with 0.
std::string MustShell(const std::string& command);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
std::string Hex(const Bytes& bytes);
std::string Hex(const uint8_t* p, size_t n);
Bytes FromHex(const std::string& hex);
Bytes BytesOf(const std::string& text);

// A byte string over a vector's memory (size = the vector's size, capacity = the same).
RtsByteString In(Bytes& bytes);
// An output byte string over a vector of the given capacity.
RtsByteString Out(Bytes& buffer, size_t capacity);
Bytes Used(const RtsByteString& s);
CryptoKey RawKey(Bytes& key);

// Keys and certificates made once per test program with the openssl command line (in a
// directory removed at exit). Paths are absolute.
struct Material {
    std::string dir;
    std::string caKey, caCert;          // a CA (RSA 2048)
    std::string serverKey, serverCert;  // issued by the CA: SAN of every kind, keyUsage, EKU
    std::string signerKey, signerCert;  // self-signed, no keyUsage, no SAN
    std::string otherKey, otherCert;    // self-signed, never trusted
    std::string file(const std::string& name) const { return dir + "/" + name; }
};
const Material& Fixtures();

// The DER bytes of a PEM certificate file.
Bytes CertDer(const std::string& pemPath);
// The SHA-1 thumbprint as lower-case hex (the store's file name of a certificate).
std::string Thumbprint(const std::string& pemPath);
// The store's key file name of a private key: SHA-1 of its DER SubjectPublicKeyInfo in hex.
std::string KeyFileName(const std::string& keyPath);

// The static table the tests start: the component with the services it uses.
const StaticComponentTable* RuntimeTable();

class OpenSSLTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The static table the fixture starts (RuntimeTable unless a test needs more components).
    virtual const StaticComponentTable* Table() const { return RuntimeTable(); }
    // Writes the configuration and starts the components; ASSERTs the start.
    void Start(const std::string& configuration = "");
    void Stop();

    // Places an own certificate with its key file, as the store keeps them (before Start).
    void PlaceOwn(const std::string& certPem, const std::string& keyPem);
    // Places a certificate in a store folder ("trusted/cert", "untrusted", ...) before Start.
    void PlaceCert(const std::string& folder, const std::string& certPem);
    // Files of a store folder below "<dir>/.pki/".
    std::vector<std::string> FolderFiles(const std::string& folder) const;

    // The thumbprints of a level's certificates in the order the level is walked.
    std::vector<std::string> LevelThumbprints(X509TrustLevel level) const;
    // A handle of a PEM certificate file, parsed by the component (closed at TearDown).
    RTS_HANDLE Parse(const std::string& pemPath);
    // The handle of the first own certificate with its private key as a CryptoKey.
    RTS_HANDLE OwnCertificate(CryptoKey* pPrivateKey);

    std::string Host(const std::string& name) const { return dir_.path() + "/" + name; }

    velmora::test::TestDir dir_;
    RTS_HANDLE store_ = RTS_INVALID_HANDLE;
    std::vector<RTS_HANDLE> handles_;
    bool running_ = false;
};

// Holds the certificate worker while it lives: the first job body that starts then waits (a two
// minutes' hang guard at most), so that the jobs queued behind it stay pending. Jobs of one
// worker run one after the other. Release before a stop, after X509JobsStop where the held jobs
// are to end as stopped.
class HeldWorker {
public:
    HeldWorker();
    ~HeldWorker();
    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;
    // Whether a job body is held now.
    bool holding() const;
    void Release();
};

}  // namespace ossltest
