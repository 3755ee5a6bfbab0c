// The security side of the web server: its security settings decide the connection type when
// ConnectionType is not set, and with SECURITY.CreateSelfSignedCert=YES the start asks the
// certificate store for a self-signed server certificate that describes the device.
#include "WebServerTestSupport.h"

#include "CmpSecurityManagerItf.h"

#include <filesystem>

namespace wstest {
namespace {

using velmora::test::RunCommand;

class SecurityTest : public WebServerTest {
protected:
    // The own certificates of the store, as files (not the temporary ones being written).
    std::vector<std::string> OwnCertificates() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.file(".pki/own/cert"), ec)) {
            if (entry.path().extension() != ".tmp") files.push_back(entry.path().string());
        }
        return files;
    }
};

TEST_F(SecurityTest, TheSecuritySettingsAreDeclaredWithTheirDefaults) {
    Start("StartupType=2\n");
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hMode = SecManFindSetting(CMPID_CmpWebServer, WEBSERVER_KEY_COMMUNICATION_MODE, &result);
    ASSERT_EQ(result, ERR_OK);
    const SecManSelectableValue* pMode = SecManGetSelectableSetting(hMode, &result);
    ASSERT_NE(pMode, nullptr);
    EXPECT_STREQ(pMode->pszText, "HTTP, HTTPS");
    EXPECT_EQ(pMode->ulId, WEBSERVER_CONNECTION_BOTH);
    const RTS_HANDLE hSelfSigned = SecManFindSetting(CMPID_CmpWebServer, WEBSERVER_KEY_CREATE_SELF_SIGNED, &result);
    ASSERT_EQ(result, ERR_OK);
    const SecManSelectableValue* pSelfSigned = SecManGetSelectableSetting(hSelfSigned, &result);
    ASSERT_NE(pSelfSigned, nullptr);
    EXPECT_STREQ(pSelfSigned->pszText, "NO");
    EXPECT_TRUE(OwnCertificates().empty());
}

TEST_F(SecurityTest, WithoutConnectionTypeTheCommunicationModeDecides) {
    WriteVisu("x.htm", "x");
    Start("StartupType=0\nSECURITY.CommunicationMode=REDIRECT_HTTP_TO_HTTPS\n");
    EXPECT_FALSE(Logged("      Connection type : REDIRECT_HTTP_TO_HTTPS").empty());
    // The redirect (or, while HTTPS waits for its certificate, the refusal) is all a plain client
    // gets: no warning about plain HTTP served.
    EXPECT_TRUE(Logged("Webserver serves unencrypted HTTP").empty());
}

TEST_F(SecurityTest, ASelfSignedCertificateDescribesTheServer) {
    Start("StartupType=2\nURL=plc.example\nSECURITY.CreateSelfSignedCert=YES\n");
    // The creation runs on the lowest-priority worker, which a busy machine starves for a minute
    // or more: the bound only guards against a hang.
    ASSERT_TRUE(Eventually([&] { return !OwnCertificates().empty(); }, 300000)) << "the creation runs in the background";
    EXPECT_TRUE(Eventually([&] { return !Logged("HTTPS: the self-signed certificate is made").empty(); }));
    const auto files = OwnCertificates();
    ASSERT_EQ(files.size(), 1u);
    const auto shown = RunCommand({"openssl", "x509", "-inform", "DER", "-in", files[0], "-noout", "-subject",
                                   "-ext", "subjectAltName,extendedKeyUsage", "-startdate", "-enddate"});
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("CN = plc.example"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("DNS:plc.example"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("TLS Web Server Authentication"), std::string::npos) << shown.output;
    // Valid for 30 days from the start.
    const auto days = RunCommand({"openssl", "x509", "-inform", "DER", "-in", files[0], "-noout", "-checkend",
                                  std::to_string(29 * 86400)});
    EXPECT_EQ(days.status, 0) << "still valid in 29 days: " << days.output;
    const auto expired = RunCommand({"openssl", "x509", "-inform", "DER", "-in", files[0], "-noout", "-checkend",
                                     std::to_string(31 * 86400)});
    EXPECT_NE(expired.status, 0) << "expired in 31 days: " << expired.output;
    // It is the one the store assigns to the web server.
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hCert = X509CertStoreGetRegisteredCert(websrv::g.hCertStore, websrv::g.hCertRegistration, &result);
    ASSERT_NE(hCert, RTS_INVALID_HANDLE) << result;
    X509CertClose(hCert);
}

}  // namespace
}  // namespace wstest
