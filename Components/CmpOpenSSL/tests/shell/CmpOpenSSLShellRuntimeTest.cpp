// The certificate commands in the runtime's PLC shell, reached through its service group as a
// programming system reaches them: the component finds the shell by name, its commands join the
// shell's list, and a listing longer than a page arrives page by page.
#include "CmpAsyncMgrItf.h"
#include "CmpOpenSSLItf.h"
#include "OpenSSLTestSupport.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "ShellTestRuntime.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysSocketItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <gtest/gtest.h>

namespace {

using namespace ossltest;

class ShellRuntimeTest : public ::testing::Test {
protected:
    void Start(RTS_UI32 replySize) {
        Fixtures();
        // The shell's run directory is the device: the store lands in its ".pki/".
        pal::SetProgramDirectoryForTest(rt_.dir().path());
        pal::fs::SetDeviceRoot(rt_.dir().path());
        shelltest::Options options;
        options.replySize = replySize;
        options.components = {
            {"SysFile", SysFile__Entry, 0},       {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0},
            {"CmpOpenSSL", CmpOpenSSL__Entry, 0}, {"SysCpuHandling", SysCpuHandling__Entry, 1},
            {"SysDir", SysDir__Entry, 1},         {"SysEvent", SysEvent__Entry, 1},
            {"SysExcept", SysExcept__Entry, 1},   {"SysMem", SysMem__Entry, 1},
            {"SysSocket", SysSocket__Entry, 1},   {"SysTask", SysTask__Entry, 1},
            {"SysTime", SysTime__Entry, 1},
        };
        ASSERT_TRUE(rt_.Start(options));
    }
    void TearDown() override {
        rt_.Stop();
        pal::fs::SetDeviceRoot("");
    }
    void Place(const std::string& folder, const std::string& pem) {
        WriteFile(rt_.dir().path() + "/.pki/" + folder + "/" + Thumbprint(pem) + ".der", CertDer(pem));
    }

    shelltest::ShellRuntime rt_;
};

TEST_F(ShellRuntimeTest, TheCommandsJoinTheShellAndLongListingsComePageByPage) {
    Place("trusted/cert", Fixtures().caCert);
    Place("trusted/cert", Fixtures().serverCert);
    Start(4096);
    const std::string commands = rt_.All("getcmdlist");
    for (const char* name : {"cert-getapplist", "cert-genselfsigned", "cert-gendhparams", "cert-getcertlist",
                             "cert-createcsr", "cert-import", "cert-export", "cert-remove"}) {
        EXPECT_NE(commands.find(std::string("\r\n") + name), std::string::npos) << name;
    }
    EXPECT_NE(rt_.All("?").find("cert-import <trustlevel> <filename>\r\n\tImport a certificate"), std::string::npos);

    WriteFile(rt_.dir().path() + "/cert/import/mytrustedcert.pem", ReadFile(Fixtures().signerCert));
    EXPECT_EQ(rt_.All("cert-import", "own mytrustedcert.pem"), "Import Succeeded.\r\n");
    EXPECT_EQ(rt_.All("cert-import", "trusted ../VelmoraControl.cfg"),
              "Filename required. Please add the filename of the certificate to be imported\r\n");
    const std::string listing = rt_.All("cert-getcertlist");
    EXPECT_NE(listing.find("List of trusted certificates"), std::string::npos);
    EXPECT_NE(listing.find("List of own certificates"), std::string::npos);
    EXPECT_NE(listing.find(" - commonName: Velmora Signer\r\n"), std::string::npos);
    rt_.Stop();

    // The same listing through a reply of a few hundred characters a page.
    Start(400);
    const shelltest::ShellPage first = rt_.Page("cert-getcertlist");
    EXPECT_TRUE(first.more());
    EXPECT_EQ(rt_.All("cert-getcertlist"), listing);
}

}  // namespace
