// Code signing: the check of a download request's protection tag for every value of
// SECURITY.CodeProtection, with the packer's signed requests of the test application verified
// against the real certificate store, and without the store or the settings registry.
#include "AppTestSupport.h"

#include "CmpSettingsItf.h"
#include "IecPack.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace apptest;
using velmora::test::Bytes;
using velmora::test::IecSigner;
using velmora::test::TagBuilder;

namespace {

struct Signer {
    IecSigner pem;
    Bytes der;
    std::string thumbprint;
};

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A self-signed EC certificate with its key, made once per test program.
Signer MakeSigner(const velmora::test::TestDir& dir, const std::string& name) {
    const std::string key = dir.file(name + ".key");
    const std::string cert = dir.file(name + ".pem");
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 -subj '/CN=" + name +
          "' -keyout '" + key + "' -out '" + cert + "'");
    Shell("openssl x509 -in '" + cert + "' -outform DER -out '" + cert + ".der'");
    Signer s;
    s.pem = IecSigner{ReadText(cert), ReadText(key)};
    const std::string der = ReadText(cert + ".der");
    s.der = Bytes(der.begin(), der.end());
    std::string fingerprint = Shell("openssl x509 -in '" + cert + "' -noout -fingerprint -sha1");
    for (char c : fingerprint.substr(fingerprint.find('=') + 1)) {
        if (isxdigit(static_cast<unsigned char>(c))) s.thumbprint.push_back(static_cast<char>(tolower(c)));
    }
    return s;
}

struct Material {
    velmora::test::TestDir dir;
    Signer trusted, stranger;
    Bytes request;  // the first download request of the test application
    std::vector<Bytes> requests;  // all of them, numbered and with the download's CRC
};

const Material& Fixtures() {
    static Material* m = [] {
        auto* material = new Material;
        material->trusted = MakeSigner(material->dir, "Trusted Code Signer");
        material->stranger = MakeSigner(material->dir, "Stranger");
        velmora::test::IecPackedApp packed;
        std::string error;
        if (velmora::test::IecPackObjectFile(velmora::test::IecTestAppObject(), {.name = "App1"}, &packed, &error)) {
            const auto requests = velmora::test::IecDownloadRequests(
                packed, {.sessionId = 0x80000001u, .sequence = true, .maxRequestSize = 4096, .downloadCrc = true});
            material->request = requests.front();
            material->requests = requests;
        }
        return material;
    }();
    return *m;
}

Bytes Signed(const Signer& signer, const Bytes& request) {
    std::vector<Bytes> out;
    std::string error;
    EXPECT_TRUE(velmora::test::IecSignRequests({request}, signer.pem, &out, &error)) << error;
    return out.empty() ? Bytes{} : out.front();
}

constexpr RTS_UI32 kPackedSession = 0x80000001u;

struct Outcome {
    RTS_RESULT result = ERR_FAILED;
    RTS_UI32 flags = 0;
    bool signer = false;
    Bytes content;  // the part to read as the request
};

class CodeSigning : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The certificate component takes OpenSSL's allocator at its first start, which must come
        // before this program's own OpenSSL calls (the signing).
        static bool certificatesStarted = false;
        if (!certificatesStarted) {
            certificatesStarted = true;
            P().certificateStore = true;
            Start();
            Stop();
        }
        ASSERT_FALSE(Fixtures().request.empty()) << "the test application could not be packed";
        P().securityManager = true;
        P().certificateStore = true;
    }
    void Trust(const Signer& signer) {
        dir_.write(".pki/trusted/cert/" + signer.thumbprint + ".der", std::string(signer.der.begin(), signer.der.end()));
    }
    void StartWith(const std::string& protection) {
        Start(protection.empty() ? std::string() : "[CmpApp]\nSECURITY.CodeProtection=" + protection + "\n");
    }
    // The runtime with "ALL" and the trusted signer, and App1 with the session the packer's
    // requests name.
    ApplicationRecord* CreateWithPackedSession(const Material& m) {
        Trust(m.trusted);
        P().iecStandIns = true;
        P().retain = true;
        StartWith("ALL");
        EXPECT_EQ(Call(SRV_APP_CREATE, velmora::test::download::CreateContent("App1")).content,
                  TagBuilder().U16(1, 0).Build());
        ApplicationRecord* app = AppFindApplicationByName("App1", nullptr);
        EXPECT_EQ(AppAddSession2(app, kPackedSession, kChannel, kSession), ERR_OK);
        return app;
    }
    static Outcome Check(Bytes request, RTS_UI32 bReplay = 0) {
        ServiceHeader header{SRVPROT_PLAIN, 16, SRVGROUP_APP, SRV_APP_DOWNLOAD, 0,
                             static_cast<RTS_UI32>(request.size()), 0, 0};
        Outcome o;
        RTS_HANDLE signer = RTS_INVALID_HANDLE;
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        o.result = AppCheckCodeProtection(&header, request.data(), static_cast<RTS_UI32>(request.size()), bReplay,
                                          &o.flags, &signer, &content, &size);
        o.signer = signer != RTS_INVALID_HANDLE;
        if (o.signer) app::Imp().x509CertClose(signer);
        if (content != nullptr) o.content.assign(content, content + size);
        return o;
    }
};

TEST_F(CodeSigning, EachProtectionLevelAcceptsWhatItsDescriptionSays) {
    const Material& m = Fixtures();
    const Bytes trusted = Signed(m.trusted, m.request);
    const Bytes stranger = Signed(m.stranger, m.request);
    Bytes tampered = trusted;
    tampered.back() ^= 0x01;
    struct Row {
        const char* setting;
        RTS_UI32 value;
        RTS_RESULT unsignedResult;
    };
    for (const Row& row : {Row{"", APP_CODE_PROTECTION_ALL, ERR_OK}, Row{"ALL", APP_CODE_PROTECTION_ALL, ERR_OK},
                           Row{"UNPROTECTED", APP_CODE_PROTECTION_UNPROTECTED, ERR_OK},
                           Row{"MIN_SIGNED", APP_CODE_PROTECTION_MIN_SIGNED, ERR_APP_SIGNED_CODE_REQUIRED}}) {
        SCOPED_TRACE(row.setting);
        Trust(m.trusted);
        StartWith(row.setting);
        EXPECT_EQ(AppGetCodeProtection(), row.value);

        Outcome o = Check(m.request);
        EXPECT_EQ(o.result, row.unsignedResult);
        EXPECT_EQ(o.flags, 0u);
        if (o.result == ERR_OK) {
            EXPECT_EQ(o.content, m.request);
        }

        o = Check(trusted);
        EXPECT_EQ(o.result, ERR_OK);
        EXPECT_EQ(o.flags, APP_PROTECTION_SIGNED);
        EXPECT_TRUE(o.signer);
        EXPECT_EQ(o.content, m.request) << "the signed part is the request as it was";

        EXPECT_EQ(Check(stranger).result, ERR_X509_CERT_UNTRUSTED);
        o = Check(tampered);
        EXPECT_EQ(o.result, ERR_SIGNATURE_MISMATCH);
        EXPECT_EQ(o.flags, 0u);
        EXPECT_FALSE(o.signer);
        Stop();
    }
}

TEST_F(CodeSigning, AProtectionTagWithAnotherChildIsRefused) {
    Start();
    Bytes request = TagBuilder().Begin(APP_TAG_PROTECTION).Data(5, Bytes{1, 2, 3, 4}).End().Build();
    const Bytes& download = Fixtures().request;
    request.insert(request.end(), download.begin(), download.end());
    EXPECT_EQ(Check(request).result, ERR_OPERATION_DENIED);
    // A protection tag cut short by the end of the request.
    Bytes cut = Signed(Fixtures().trusted, download);
    cut.resize(40);
    EXPECT_EQ(Check(cut).result, ERR_SIGNATURE_MISMATCH);
}

TEST_F(CodeSigning, WithoutACertificateStoreSignedCodeCannotBeVerifiedAndMinSignedFailsClosed) {
    const Material& m = Fixtures();
    const Bytes trusted = Signed(m.trusted, m.request);
    for (bool securityManager : {true, false}) {
        SCOPED_TRACE(securityManager ? "with the settings registry" : "without it");
        P().certificateStore = false;
        P().securityManager = securityManager;
        Trust(m.trusted);
        StartWith("MIN_SIGNED");
        EXPECT_EQ(AppGetCodeProtection(), APP_CODE_PROTECTION_MIN_SIGNED);
        EXPECT_EQ(Check(m.request).result, ERR_APP_SIGNED_CODE_REQUIRED);
        EXPECT_EQ(Check(trusted).result, ERR_SIGNATURE_MISMATCH);
        EXPECT_FALSE(Logged("No certificate store for code signing").empty());
        Stop();
        StartWith("ALL");
        EXPECT_EQ(Check(m.request).result, ERR_OK);
        Stop();
    }
}

TEST_F(CodeSigning, ABootProjectSignedEarlierFailsOnceItsSignerIsNoLongerTrusted) {
    const Material& m = Fixtures();
    const Bytes trusted = Signed(m.trusted, m.request);
    Trust(m.trusted);
    StartWith("ALL");
    EXPECT_EQ(Check(trusted, 1).result, ERR_OK);
    Stop();
    std::filesystem::remove(dir_.file(".pki/trusted/cert/" + m.trusted.thumbprint + ".der"));
    StartWith("ALL");
    EXPECT_EQ(Check(trusted, 1).result, ERR_X509_CERT_UNTRUSTED);
}

TEST_F(CodeSigning, ASignedDownloadIsCheckedRequestByRequestAndByItsCrc) {
    const Material& m = Fixtures();
    ASSERT_GT(m.requests.size(), 2u);
    Trust(m.trusted);
    Trust(m.stranger);
    P().iecStandIns = true;
    P().retain = true;
    StartWith("ALL");
    // A fresh application with the session the packer's requests name; the replies.
    auto download = [this](const std::vector<Bytes>& requests) {
        EXPECT_EQ(Call(SRV_APP_CREATE, velmora::test::download::CreateContent("App1")).content,
                  TagBuilder().U16(1, 0).Build());
        EXPECT_EQ(AppAddSession2(AppFindApplicationByName("App1", nullptr), kPackedSession, kChannel, kSession), ERR_OK);
        std::vector<velmora::test::ServiceReply> replies;
        for (const Bytes& r : requests) replies.push_back(Call(SRV_APP_DOWNLOAD, r));
        return replies;
    };
    auto signedBy = [&m](const std::vector<const Signer*>& signers, std::vector<Bytes> requests) {
        for (size_t i = 0; i < requests.size(); ++i) requests[i] = Signed(*signers[std::min(i, signers.size() - 1)], requests[i]);
        return requests;
    };

    // Signed by one signer, in sequence, with the CRC of the whole download: loaded.
    std::vector<velmora::test::ServiceReply> replies = download(signedBy({&m.trusted}, m.requests));
    for (const auto& r : replies) EXPECT_EQ(r.Find(0x75), nullptr);
    ASSERT_NE(replies.back().Find(6), nullptr);
    EXPECT_EQ(replies.back().Find(6)->U16(), 0);
    ApplicationRecord* app = AppFindApplicationByName("App1", nullptr);
    EXPECT_TRUE(app::HasOpState(app, OS_PROGRAM_LOADED));
    EXPECT_NE(AppGetApplicationFlags(app, nullptr) & APP_FLAG_CODE_SIGNED, 0u);
    // Its code is changed online only by signed requests.
    const RTS_UI32 appSession = Login("App1");
    EXPECT_EQ(Call(SRV_APP_ONLINE_CHANGE, TagBuilder().Data(0, velmora::test::download::Le32(appSession)).Build()).content,
              TagBuilder().U16(0x75, ERR_APP_SIGNED_CODE_REQUIRED).Build());

    // Another signer within the download.
    replies = download(signedBy({&m.trusted, &m.stranger}, m.requests));
    ASSERT_NE(replies[1].Find(0x75), nullptr);
    EXPECT_EQ(replies[1].Find(0x75)->U16(), ERR_SIGNATURE_MISMATCH);

    // A CRC that does not match the download: no new program.
    std::vector<Bytes> wrongCrc = m.requests;
    wrongCrc.back().back() ^= 0x40;
    replies = download(signedBy({&m.trusted}, wrongCrc));
    ASSERT_NE(replies.back().Find(6), nullptr);
    EXPECT_EQ(replies.back().Find(6)->U16(), ERR_SIGNATURE_MISMATCH);
    app = AppFindApplicationByName("App1", nullptr);
    ASSERT_NE(app, nullptr);
    EXPECT_FALSE(app::HasOpState(app, OS_PROGRAM_LOADED | OS_DOWNLOAD));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("PlcLogic/App1/App1.ap_"))) << "what it wrote is discarded";

    // A signed request whose second tag is not its number.
    Bytes unnumbered = TagBuilder().Data(0, velmora::test::download::Le32(kPackedSession)).Data(1, Bytes(44, 0)).Build();
    replies = download({Signed(m.trusted, unnumbered)});
    EXPECT_EQ(replies[0].content, TagBuilder().U16(1, ERR_APP_DOWNLOAD_SEQUENCE).Build());
}

// A signed download that is refused before it begins (a listener denies it, the operation is
// disabled, the application halts on a breakpoint) leaves the running program as it was: unsigned,
// and open to unsigned online changes.
TEST_F(CodeSigning, ARefusedSignedDownloadDoesNotMarkTheRunningProgramSigned) {
    const Material& m = Fixtures();
    ApplicationRecord* app = CreateWithPackedSession(m);
    ASSERT_NE(app, nullptr);
    for (const Bytes& r : m.requests) Call(SRV_APP_DOWNLOAD, r);
    ASSERT_TRUE(app::HasOpState(app, OS_PROGRAM_LOADED));
    ASSERT_EQ(AppGetApplicationFlags(app, nullptr) & APP_FLAG_CODE_SIGNED, 0u);

    // A new download session, whose first request is signed and denied.
    ASSERT_EQ(AppRemoveSession(app, kPackedSession), ERR_OK);
    ASSERT_EQ(AppAddSession2(app, kPackedSession, kChannel, kSession), ERR_OK);
    Denied().insert(APPEVT_DOWNLOAD_INFO);
    const velmora::test::ServiceReply refused = Call(SRV_APP_DOWNLOAD, Signed(m.trusted, m.requests[0]));
    EXPECT_EQ(refused.Find(6), nullptr);
    EXPECT_TRUE(app::HasOpState(app, OS_PROGRAM_LOADED));
    EXPECT_EQ(AppGetApplicationFlags(app, nullptr) & APP_FLAG_CODE_SIGNED, 0u) << "no signed code was loaded";
    const RTS_UI32 appSession = Login("App1");
    EXPECT_NE(Call(SRV_APP_ONLINE_CHANGE, TagBuilder().Data(0, velmora::test::download::Le32(appSession)).Build()).content,
              TagBuilder().U16(0x75, ERR_APP_SIGNED_CODE_REQUIRED).Build());
}

// The mark says what the loaded code is: each download over the running program sets it or
// clears it, and an unsigned online change stays refused only while the code is signed.
TEST_F(CodeSigning, EachDownloadLeavesTheMarkOfTheCodeItLoaded) {
    const Material& m = Fixtures();
    ApplicationRecord* app = CreateWithPackedSession(m);
    ASSERT_NE(app, nullptr);
    for (const bool signedCode : {false, true, false, true}) {
        SCOPED_TRACE(signedCode ? "signed" : "unsigned");
        // A new download session over the loaded program, without a preparation that exits it.
        ASSERT_EQ(AppRemoveSession(app, kPackedSession), ERR_OK);
        ASSERT_EQ(AppAddSession2(app, kPackedSession, kChannel, kSession), ERR_OK);
        std::vector<velmora::test::ServiceReply> replies;
        for (const Bytes& r : m.requests) replies.push_back(Call(SRV_APP_DOWNLOAD, signedCode ? Signed(m.trusted, r) : r));
        ASSERT_NE(replies.back().Find(6), nullptr);
        EXPECT_EQ(replies.back().Find(6)->U16(), 0);
        ASSERT_TRUE(app::HasOpState(app, OS_PROGRAM_LOADED));
        EXPECT_EQ((AppGetApplicationFlags(app, nullptr) & APP_FLAG_CODE_SIGNED) != 0, signedCode);
    }
}

// A signed download that only stores its boot project leaves the running program as it was: its
// mark stays that of the running code.
TEST_F(CodeSigning, ASignedDownloadThatOnlyStoresDoesNotMarkTheRunningProgram) {
    const Material& m = Fixtures();
    ApplicationRecord* app = CreateWithPackedSession(m);
    ASSERT_NE(app, nullptr);
    for (const Bytes& r : m.requests) Call(SRV_APP_DOWNLOAD, r);
    ASSERT_TRUE(app::HasOpState(app, OS_PROGRAM_LOADED));
    SettgSetIntValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, 1, 10);
    ASSERT_EQ(AppRemoveSession(app, kPackedSession), ERR_OK);
    ASSERT_EQ(AppAddSession2(app, kPackedSession, kChannel, kSession), ERR_OK);
    for (const Bytes& r : m.requests) Call(SRV_APP_DOWNLOAD, Signed(m.trusted, r));
    EXPECT_TRUE(app::HasOpState(app, OS_PROGRAM_LOADED));
    EXPECT_EQ(AppGetApplicationFlags(app, nullptr) & APP_FLAG_CODE_SIGNED, 0u) << "the running code is unsigned";
}

TEST_F(CodeSigning, AnUnsignedDownloadIsNotedAtItsFirstRequest) {
    Start();
    ApplicationRecord* app = Create("App1");
    ASSERT_EQ(AppAddSession(app, 0x80000001u, APP_SESSION_NO_CHANNEL), ERR_OK);
    EXPECT_EQ(Check(Fixtures().request).result, ERR_OK);
    EXPECT_EQ(Logged("Unsigned application code accepted for <app>App1</app>").size(), 1u);
    AppFindSessionById(0x80000001u)->SequenceCounter = 1;
    EXPECT_EQ(Check(Fixtures().request).result, ERR_OK);
    EXPECT_EQ(Logged("Unsigned application code accepted").size(), 1u) << "once per download";
}

}  // namespace
