#include "OpenSSLTestSupport.h"

#include "CmpOpenSSLTestHooks.h"

#include "CMItf.h"
#include "CmpAsyncMgrItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "OpenSSLTestPeers.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysSocketItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <sys/wait.h>

namespace ossltest {

// --- the security manager's stand-in ----------------------------------------------------------

SecManPeer& SecMan() {
    // Lives as long as the process, so what one test sets is still there for the next unless it is
    // overwritten.
    static SecManPeer peer;
    return peer;
}

namespace {

// Rows come in through a raw pointer, so field order and sizes here must match what the
// registering component passes.
struct SelectableValue {
    RTS_UI32 id;
    RTS_UI32 reserved;
    const char* value;
    const char* description;
};
int g_setting = 0;
const SelectableValue* g_rows = nullptr;
RTS_UI32 g_rowCount = 0;

RTS_HANDLE SecManRegisterSelectableSetting(RTS_UI32 cmpId, const char* pszName, const char* /*pszDescription*/,
                                           const char* pszDefault, const SelectableValue* pValues, RTS_UI32 count,
                                           RTS_RESULT* pResult) {
    SecMan().registered.push_back(std::to_string(cmpId) + ":" + pszName + ":" + pszDefault);
    // The pointer is kept and the rows are not copied: they must stay valid for as long as the
    // setting is read.
    g_rows = pValues;
    g_rowCount = count;
    *pResult = ERR_OK;
    return &g_setting;
}
// The result reflects the handle alone. A configured value that matches no row gives a null
// pointer together with ERR_OK.
const SelectableValue* SecManGetSelectableSetting(RTS_HANDLE hSetting, RTS_RESULT* pResult) {
    *pResult = hSetting == &g_setting ? ERR_OK : ERR_PARAMETER;
    for (RTS_UI32 i = 0; i < g_rowCount; ++i) {
        if (SecMan().value == g_rows[i].value) return &g_rows[i];
    }
    return nullptr;
}
RTS_RESULT SecManUnregisterSetting(RTS_HANDLE hSetting) {
    ++SecMan().unregistered;
    return hSetting == &g_setting ? ERR_OK : ERR_PARAMETER;
}

cmpframe::CmLink g_peerLink;
RTS_RESULT PeerExports() {
    static const ApiExportRow rows[] = {
        RTS_EXPORT_ROW(SecManRegisterSelectableSetting, 0, 0),
        RTS_EXPORT_ROW(SecManGetSelectableSetting, 0, 0),
        RTS_EXPORT_ROW(SecManUnregisterSetting, 0, 0),
        RTS_EXPORT_END,
    };
    return SecMan().present ? g_peerLink.RegisterExports(nullptr, rows) : ERR_OK;
}
RTS_UI32 PeerVersion() { return RTS_CMP_VERSION; }
RTS_RESULT PeerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_EXIT_COMM && SecMan().atExitComm) SecMan().atExitComm();
    // The component's answers are recorded at this stage because a test cannot ask for them itself
    // while CMExit is running.
    if (ulHook == CH_EXIT_TASKS) {
        SecMan().stoppingState = CmpOpenSSLGetState();
        SecMan().stoppingCreate = CmpOpenSSLCheckState("PeerCreate", CMPOPENSSL_ALLOW_CREATE);
        SecMan().stoppingUse = CmpOpenSSLCheckState("PeerUse", CMPOPENSSL_ALLOW_USE);
    }
    return ERR_OK;
}
// The id 0x7E51 is also the one Start passes when it opens the certificate store.
RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, g_peerLink, {0x7E51, PeerExports, PeerVersion, PeerHook});
}

// --- the PLC shell's stand-in ------------------------------------------------------------------

RTS_RESULT PlcShellRegister(const char* pszName, const char* pszHelp, PFEVENTCALLBACKFUNCTION pfHandler,
                            RTS_UI32 /*ulKind*/) {
    Shell().commands.push_back({pszName, pszHelp, pfHandler});
    return ERR_OK;
}
// Removal goes by handler, so all commands registered with the same function disappear together.
RTS_RESULT PlcShellUnregister(PFEVENTCALLBACKFUNCTION pfHandler) {
    auto& commands = Shell().commands;
    commands.erase(std::remove_if(commands.begin(), commands.end(),
                                  [pfHandler](const ShellPeer::Command& c) { return c.handler == pfHandler; }),
                   commands.end());
    return ERR_OK;
}
RTS_RESULT PlcShellAppend(const char* pszText, RTS_UI32 ulPage) {
    Shell().output += pszText;
    // One page number is noted per append, which lets a test check the page each piece of output
    // was sent for.
    Shell().pages.push_back(ulPage);
    return ERR_OK;
}

cmpframe::CmLink g_shellLink;
RTS_RESULT ShellExports() {
    static const ApiExportRow rows[] = {
        RTS_EXPORT_ROW(PlcShellRegister, 0, 0),
        RTS_EXPORT_ROW(PlcShellUnregister, 0, 0),
        RTS_EXPORT_ROW(PlcShellAppend, 0, 0),
        RTS_EXPORT_END,
    };
    return Shell().present ? g_shellLink.RegisterExports(nullptr, rows) : ERR_OK;
}
RTS_RESULT ShellEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, g_shellLink, {0x7E52, ShellExports, PeerVersion});
}

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 0},
    {"CmpSettings", CmpSettings__Entry, 0},
    {"CmpLog", CmpLog__Entry, 0},
    {"SysFile", SysFile__Entry, 0},
    {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpOpenSSL", CmpOpenSSL__Entry, 0},
    {"SecManPeer", PeerEntry, 0},
    {"PlcShellPeer", ShellEntry, 0},
    {"SysCpuHandling", SysCpuHandling__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysEvent", SysEvent__Entry, 1},
    {"SysExcept", SysExcept__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"SysSocket", SysSocket__Entry, 1},
    {"SysTask", SysTask__Entry, 1},
    {"SysTime", SysTime__Entry, 1},
    {nullptr, nullptr, 0},
};

// Single quotes keep spaces and dollar signs literal for the shell. The text must not contain a
// single quote itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Order matters: the CA and the extension file must exist before the server request is signed with
// them. Each command runs in a shell of its own, so each one repeats the change of directory.
Material MakeMaterial() {
    // Static, so the directory outlives this function and the paths in the returned Material stay
    // usable.
    static velmora::test::TestDir dir;
    Material m;
    m.dir = dir.path();
    const std::string at = "cd " + Quote(m.dir) + " && ";
    m.caKey = m.file("ca.key");
    m.caCert = m.file("ca.pem");
    m.serverKey = m.file("server.key");
    m.serverCert = m.file("server.pem");
    m.signerKey = m.file("signer.key");
    m.signerCert = m.file("signer.pem");
    m.otherKey = m.file("other.key");
    m.otherCert = m.file("other.pem");
    dir.write("server.ext",
              "subjectAltName=DNS:plc.example.test,DNS:*.plant.example.test,IP:192.168.7.3,IP:fe80::1,"
              "email:ops@example.test,URI:https://plc.example.test/status,RID:1.2.3.4\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth,clientAuth\n");
    // The -nodes option leaves the keys unencrypted, so later reads need no passphrase.
    MustShell(at + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 "
                   "-subj '/CN=Velmora Test CA' -addext 'basicConstraints=critical,CA:TRUE' "
                   "-addext 'keyUsage=critical,keyCertSign,cRLSign'");
    MustShell(at + "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                   "-subj '/C=DE/O=Velmora Test/CN=plc.example.test/serialNumber=1234'");
    // The extensions are given here through -extfile, since the request itself was made without
    // them.
    MustShell(at + "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 365 "
                   "-extfile server.ext -out server.pem");
    MustShell(at + "openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem -days 365 "
                   "-subj '/CN=Velmora Signer'");
    MustShell(at + "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 365 "
                   "-subj '/CN=Somebody Else'");
    return m;
}

}  // namespace

// --- helpers ----------------------------------------------------------------------------------

ShellPeer& Shell() {
    static ShellPeer peer;
    return peer;
}

// Clears the previous output, then calls the handlers synchronously; what they pass to
// PlcShellAppend has collected in output by the time the loop ends.
std::string ShellPeer::Run(const std::string& command, const char* pszArguments, RTS_UI32 page) {
    output.clear();
    pages.clear();
    // The shell's PlcShellCommandParam: command word, arguments, page, page size.
    struct {
        // Handlers read these fields through the untyped pParameter, so their order and types are
        // part of the contract.
        char* pszCommand;
        char* pszArguments;
        RTS_UI32 ulPage;
        RTS_UI32 ulPageSize;
    } param{};
    // The fields are writable char pointers, so they point into local copies that last until Run
    // returns.
    std::string word = command;
    std::string arguments = pszArguments != nullptr ? pszArguments : "";
    param.pszCommand = word.data();
    param.pszArguments = pszArguments != nullptr ? arguments.data() : nullptr;
    param.ulPage = page;
    param.ulPageSize = 4000;
    EventParameter event{};
    event.EventId = 0x10001;
    event.CmpIdProvider = 296;
    event.usParamId = 1;
    event.usVersion = 1;
    event.pParameter = &param;
    // Iterates over a copy, because a handler that registers or unregisters commands would
    // invalidate iterators into the original vector.
    const std::vector<Command> registered = commands;
    for (const Command& c : registered) c.handler(&event);
    return output;
}

Run Shell(const std::string& command) {
    // A status of -1 stands for a pipe that could not be opened or, further down, a shell that did
    // not exit normally; an exit code of 3 comes back as 3.
    Run run{-1, ""};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string MustShell(const std::string& command) {
    const Run run = Shell(command);
    // EXPECT records the failure and lets the function go on, so the caller still receives the
    // output and continues.
    EXPECT_EQ(run.status, 0) << command << "\n" << run.out;
    return run.out;
}

// A file that cannot be opened reads as an empty vector.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    // Missing parent folders are created first, which lets tests write into store folders that do
    // not exist yet. An existing file is replaced.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        // The high nibble goes first: 0xAB gives 'a' (10), then 'b' (11).
        text.push_back(kHex[p[i] >> 4]);
        text.push_back(kHex[p[i] & 0xF]);
    }
    return text;
}

std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

// Takes two digits at a time: "0a1f" gives 10 and 31. A single digit left at the end is ignored,
// and a pair that does not start with a number makes std::stoul throw.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Nothing is copied: the result points into the vector, which must neither be resized nor
// destroyed while it is in use.
RtsByteString In(Bytes& bytes) {
    return RtsByteString{static_cast<RTS_UI32>(bytes.size()), static_cast<RTS_UI32>(bytes.size()), bytes.data(), 0};
}

RtsByteString Out(Bytes& buffer, size_t capacity) {
    // Sized before data() is taken, since assign may move the memory. The size field starts at 0
    // for the callee to set, and Used later copies that many bytes.
    buffer.assign(capacity, 0);
    return RtsByteString{0, static_cast<RTS_UI32>(capacity), buffer.data(), 0};
}

Bytes Used(const RtsByteString& s) { return Bytes(s.data, s.data + s.size); }

// The key structure borrows the vector's memory as In does, so the vector has to outlive it.
CryptoKey RawKey(Bytes& key) {
    CryptoKey k{};
    k.keyType = CRYPTO_KEY_RAW;
    k.key.byteString = In(key);
    return k;
}

const Material& Fixtures() {
    // The first call runs the openssl commands; later calls return the same object.
    static const Material material = MakeMaterial();
    return material;
}

namespace {

// The fixtures do not change: what the command line says of them is asked once.
template <typename T>
const T& Once(std::map<std::string, T>& cache, const std::string& key, T (*make)(const std::string&)) {
    // The command runs on a miss only. References into a std::map survive later insertions, so the
    // returned one stays valid as the cache grows.
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, make(key)).first;
    return it->second;
}

Bytes AskCertDer(const std::string& pemPath) {
    const std::string der = pemPath + ".der";
    MustShell("openssl x509 -in " + Quote(pemPath) + " -outform DER -out " + Quote(der));
    return ReadFile(der);
}

std::string AskThumbprint(const std::string& pemPath) {
    std::string out = MustShell("openssl x509 -in " + Quote(pemPath) + " -noout -fingerprint -sha1");
    // "sha1 Fingerprint=AB:CD:..."
    out = out.substr(out.find('=') + 1);
    std::string hex;
    for (char c : out) {
        // For "sha1 Fingerprint=AB:CD" the text up to '=' is already cut off, as its own letters
        // a, e and f would pass for hex digits. This filter then drops the colons and the newline,
        // leaving "abcd".
        if (isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(tolower(c)));
    }
    return hex;
}

std::string AskKeyFileName(const std::string& keyPath) {
    const std::string out =
        MustShell("openssl pkey -in " + Quote(keyPath) + " -pubout -outform DER | openssl dgst -sha1 -r");
    // With -r the digest comes first on the line; SHA-1 has 20 bytes, hence 40 hex digits.
    return out.substr(0, 40);
}

}  // namespace

Bytes CertDer(const std::string& pemPath) {
    static std::map<std::string, Bytes> cache;
    return Once(cache, pemPath, &AskCertDer);
}

std::string Thumbprint(const std::string& pemPath) {
    static std::map<std::string, std::string> cache;
    return Once(cache, pemPath, &AskThumbprint);
}

std::string KeyFileName(const std::string& keyPath) {
    static std::map<std::string, std::string> cache;
    return Once(cache, keyPath, &AskKeyFileName);
}

// --- the fixture ------------------------------------------------------------------------------

const StaticComponentTable* RuntimeTable() { return kTable; }

void OpenSSLTest::SetUp() {
    Fixtures();
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
}

void OpenSSLTest::TearDown() {
    // The components stop while the device root still points at the test's directory; the root is
    // reset afterwards.
    Stop();
    pal::fs::SetDeviceRoot("");
}

void OpenSSLTest::Start(const std::string& configuration) {
    // The text lands inside the [CmpLog] section; a configuration for other components has to open
    // its own section.
    dir_.write("VelmoraControl.cfg", "[CmpLog]\n" + configuration + "\n");
    // Set before the start is attempted, so that Stop calls CMExit even when one of the assertions
    // below ends this function early.
    running_ = true;
    ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), Table(), 0), ERR_OK);
    ASSERT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_RUNNING);
    RTS_RESULT result = ERR_FAILED;
    store_ = X509CertStoreOpen(0x7E51, &result);
    ASSERT_EQ(result, ERR_OK);
}

void OpenSSLTest::Stop() {
    // Makes a second call harmless, such as TearDown after a test that stopped the system itself.
    if (!running_) return;
    // Certificates are closed first, then the store, and the manager exits last, because the close
    // functions belong to the running component.
    for (RTS_HANDLE h : handles_) X509CertClose(h);
    handles_.clear();
    if (store_ != RTS_INVALID_HANDLE) X509CertStoreClose(store_);
    store_ = RTS_INVALID_HANDLE;
    running_ = false;
    CMExit();
}

void OpenSSLTest::PlaceOwn(const std::string& certPem, const std::string& keyPem) {
    PlaceCert("own/cert", certPem);
    // The key file is named after the hash of its public key, whereas the certificate file is
    // named after its own thumbprint.
    const std::string keyDer = Host(".pki/own/key/" + KeyFileName(keyPem) + ".key");
    std::filesystem::create_directories(Host(".pki/own/key"));
    MustShell("openssl pkey -in " + Quote(keyPem) + " -outform DER -out " + Quote(keyDer));
}

void OpenSSLTest::PlaceCert(const std::string& folder, const std::string& certPem) {
    WriteFile(Host(".pki/" + folder + "/" + Thumbprint(certPem) + ".der"), CertDer(certPem));
}

std::vector<std::string> OpenSSLTest::FolderFiles(const std::string& folder) const {
    std::vector<std::string> names;
    // With the error code, a folder that does not exist gives an empty list and no exception.
    // Directory order is unspecified, hence the sort below.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Host(".pki/" + folder), ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> OpenSSLTest::LevelThumbprints(X509TrustLevel level) const {
    std::vector<std::string> thumbprints;
    RTS_RESULT result = ERR_FAILED;
    for (RTS_HANDLE h = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, level, &result);
         h != RTS_INVALID_HANDLE;) {
        Bytes digest(20);
        RtsByteString out = Out(digest, 20);
        RTS_UI32 algorithm = 0;
        X509CertGetThumbprint(h, &algorithm, &out);
        thumbprints.push_back(Hex(digest));
        // The successor is looked up from h, so h is closed only after this call.
        RTS_HANDLE next = X509CertStoreGetNextCert(store_, RTS_INVALID_HANDLE, h, &result);
        X509CertClose(h);
        h = next;
    }
    return thumbprints;
}

RTS_HANDLE OpenSSLTest::Parse(const std::string& pemPath) {
    Bytes pem = ReadFile(pemPath);
    RtsByteString data = In(pem);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509ParseCertificate(&data, X509_FORMAT_PEM, &result);
    EXPECT_EQ(result, ERR_OK) << pemPath;
    // Recorded for Stop to close; tests must not close the handle themselves.
    if (h != RTS_INVALID_HANDLE) handles_.push_back(h);
    return h;
}

RTS_HANDLE OpenSSLTest::OwnCertificate(CryptoKey* pPrivateKey) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_OWN, &result);
    EXPECT_EQ(result, ERR_OK);
    // Without an own certificate the expectation above has failed, and the key is left untouched.
    if (h == RTS_INVALID_HANDLE) return h;
    handles_.push_back(h);
    if (pPrivateKey != nullptr) {
        EXPECT_EQ(X509CertGetPrivateKey(store_, h, pPrivateKey), ERR_OK);
    }
    return h;
}

namespace {
// Shared by the test thread and the worker: how many bodies have started, whether the held one may
// go on, and whether one is waiting now.
std::atomic<int> g_heldBodies{0};
std::atomic<bool> g_heldGo{false};
std::atomic<bool> g_holding{false};
void HoldFirstBody() {
    // fetch_add returns the previous value: the first body gets 0 and waits, the second gets 1 and
    // runs straight through.
    if (g_heldBodies.fetch_add(1) != 0) return;
    g_holding = true;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!g_heldGo && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_holding = false;
}
}  // namespace

// The state is global, not per object, so two instances must not overlap. The flags are reset
// before the seam is installed, or a body could see the values of an earlier use.
HeldWorker::HeldWorker() {
    g_heldBodies = 0;
    g_heldGo = false;
    g_holding = false;
    cmpopenssl::testing::SetJobBodySeam(&HoldFirstBody);
}

HeldWorker::~HeldWorker() {
    // Without this release the loop below would wait until the held body's time limit ran out.
    Release();
    // The held body returns within a millisecond of the release; the seam goes after it.
    while (g_holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cmpopenssl::testing::SetJobBodySeam(nullptr);
}

bool HeldWorker::holding() const { return g_holding.load(); }

// Sets the flag and returns at once; holding() may stay true for a moment until the worker wakes.
// Further calls change nothing.
void HeldWorker::Release() { g_heldGo = true; }

}  // namespace ossltest
