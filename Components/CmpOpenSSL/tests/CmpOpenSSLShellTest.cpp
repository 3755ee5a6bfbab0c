// The certificate commands of the PLC shell, run as the shell runs them: every registered
// handler sees the command line, the one of that name answers into the shell's output. Files
// come from "cert/import/" and go to "cert/export/"; what the creations did shows in the logger.
#include "CmpLogTestEntries.h"
#include "CmpOpenSSLTestHooks.h"
#include "OpenSSLTestInfo.h"
#include "OpenSSLTestPeers.h"
#include "OpenSSLTestSupport.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace ossltest;
using cmplog::testing::CountLogged;

// Settings text for the two tests that queue creations; the others start with the defaults.
constexpr const char* kSmallKeys = "[CmpOpenSSL]\nMinAsymmetricKeySize=1024\n";
// Commands put this behind what they have already printed, which is why it is appended to other
// texts below.
constexpr const char* kNothing = "No certificate found with given parameters.\r\n";
constexpr const char* kLevelRequired =
    "Trustlevel required. Please specify one of the following trustlevels: 'untrusted', 'trusted', 'own' or "
    "'quarantine'.\r\n";
constexpr const char* kFileRequired = "Filename required. Please add the filename of the certificate to be imported\r\n";

// Waits until the logger holds the text (a job's end shows there).
bool Logged(const std::string& text) {
    // A steady clock, so a change of the system time neither cuts the wait short nor stretches it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountLogged(CMPID_CmpOpenSSL, text) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Counted once more after the loop, so a text that arrived during the last sleep is still
    // found.
    return CountLogged(CMPID_CmpOpenSSL, text) > 0;
}

std::vector<RTS_UI32> g_dhBits;
// Takes the place of the real generation: it notes the size and answers pending, so the command
// reports a start and nothing is computed.
RTS_RESULT RecordDh(RTS_UI32 bits) {
    g_dhBits.push_back(bits);
    return ERR_PENDING;
}

class ShellTest : public OpenSSLTest {
protected:
    // Null and the empty string are different inputs here: cert-createcsr refuses null but runs
    // with "".
    std::string Run(const std::string& command, const char* pszArguments = "") {
        return Shell().Run(command, pszArguments);
    }
    void Import(const std::string& name, const Bytes& bytes) { WriteFile(Host("cert/import/" + name), bytes); }
};

TEST_F(ShellTest, EightCommandsAnswerTheirOwnNameOnlyAndGoWithTheComponent) {
    Start();
    std::vector<std::string> names;
    // Kept in the order of registration: the comparison is by position, and the help text below is
    // taken from index 5.
    for (const auto& c : Shell().commands) names.push_back(c.name);
    const std::vector<std::string> expected{"cert-getapplist", "cert-genselfsigned", "cert-gendhparams",
                                            "cert-getcertlist", "cert-createcsr",    "cert-import",
                                            "cert-export",      "cert-remove"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(Shell().commands[5].help, "cert-import <trustlevel> <filename>\r\n\tImport a certificate");
    // This begins with a registered name, so a handler that compared just the prefix would answer
    // it.
    EXPECT_EQ(Run("cert-importer", "trusted a.pem"), "");
    EXPECT_EQ(Run("getcmdlist"), "");
    // "?" anywhere asks for the long help; nothing is done.
    EXPECT_EQ(Run("cert-import", "own x.pem ?").rfind("Import certificate(s) from import folder\r\n", 0), 0u);
    // A search backwards from position 0 can match at the start alone, so a result of 0 means that
    // the output begins with this text.
    EXPECT_EQ(Run("cert-getapplist", "?").rfind("- Get a list of all registered CertificateApplications", 0), 0u);
    EXPECT_NE(Run("cert-gendhparams", "?").find("It may run for SEVERAL hours"), std::string::npos);
    // The mark counts even when it hangs on a word: "all?" brings the help and is not read as
    // "all".
    EXPECT_EQ(Run("cert-remove", "own all?").rfind("Remove certificate(s) from store", 0), 0u);
    EXPECT_EQ(Shell().pages, std::vector<RTS_UI32>{0});
    Stop();
    // Handlers left registered would let the shell call into a stopped component.
    EXPECT_TRUE(Shell().commands.empty());
}

TEST_F(ShellTest, ImportTakesTheLevelFromTheFirstWordAndAPlainFileName) {
    Start();
    // One PEM and two DER files: the command is not told the format, and the store keeps each as
    // .der under its thumbprint, whatever the imported file was called.
    WriteFile(Host("cert/import/server.pem"), ReadFile(Fixtures().serverCert));
    Import("ca.der", CertDer(Fixtures().caCert));
    Import("mytrustedcert.der", CertDer(Fixtures().signerCert));
    EXPECT_EQ(Run("cert-import", "trusted server.pem"), "Import Succeeded.\r\n");
    EXPECT_EQ(Run("cert-import", "  untrusted   ca.der  "), "Import Succeeded.\r\n");
    // The word "trusted" inside the file name names no level.
    EXPECT_EQ(Run("cert-import", "own mytrustedcert.der"), "Import Succeeded.\r\n");
    EXPECT_EQ(FolderFiles("own/cert"), std::vector<std::string>{Thumbprint(Fixtures().signerCert) + ".der"});
    EXPECT_EQ(FolderFiles("trusted/cert"), std::vector<std::string>{Thumbprint(Fixtures().serverCert) + ".der"});
    // The untrusted level has no "cert" folder beneath it, unlike own and trusted.
    EXPECT_EQ(FolderFiles("untrusted"), std::vector<std::string>{Thumbprint(Fixtures().caCert) + ".der"});
    // The level already holds this certificate, so a second import is an error and not a silent
    // success.
    EXPECT_EQ(Run("cert-import", "trusted server.pem"), "Failed to add certificate to store: Result=18.\r\n");

    // The level has to be the whole first word in lower case: "trustedx" is too long, "server.pem
    // trusted" has it second, and "Own" differs in case.
    for (const char* arguments : {"trustedx server.pem", "server.pem trusted", "", "Own server.pem"}) {
        EXPECT_EQ(Run("cert-import", arguments), kLevelRequired) << arguments;
    }
    // A name that is no plain file of the import folder reads nothing.
    WriteFile(Host("cert/secret.pem"), ReadFile(Fixtures().caCert));
    // secret.pem is a real certificate one folder above the import folder, so a path that got
    // through would end in a successful import and change the answer.
    for (const char* arguments : {"trusted", "trusted   ", "trusted ../secret.pem", "trusted ..", "trusted sub/x.pem",
                                  "trusted $cert$", "trusted ..\\secret.pem"}) {
        EXPECT_EQ(Run("cert-import", arguments), kFileRequired) << arguments;
    }
    // A plain name passes the check and fails at opening; the message shows the path with its
    // placeholder unresolved.
    EXPECT_EQ(Run("cert-import", "trusted missing.pem"), "Failed to open file $cert$/import/missing.pem: Result=16.\r\n");
    Import("junk.der", BytesOf("not a certificate"));
    EXPECT_EQ(Run("cert-import", "trusted junk.der"), "Failed to add certificate to store: Result=1.\r\n");
}

// The import file is read whole. One far larger than any certificate (here 4 GiB beyond a valid
// PEM, the file sparse) is refused before it is read: it is neither taken into memory nor parsed
// from its size cut to 32 bits, which would be the PEM's own and import it.
TEST_F(ShellTest, AnImportFileFarLargerThanACertificateIsRefusedUnread) {
    Start();
    const Bytes pem = ReadFile(Fixtures().serverCert);
    Import("huge.pem", pem);
    // The cast is needed, as shifting a plain int by 32 bits is undefined.
    std::filesystem::resize_file(Host("cert/import/huge.pem"), pem.size() + (std::uintmax_t{1} << 32));
    EXPECT_EQ(Run("cert-import", "trusted huge.pem"), "Failed to add certificate to store: Result=15.\r\n");
    EXPECT_TRUE(FolderFiles("trusted/cert").empty());
    // A certificate file of ordinary size still comes in.
    Import("server.pem", pem);
    EXPECT_EQ(Run("cert-import", "trusted server.pem"), "Import Succeeded.\r\n");
}

TEST_F(ShellTest, ListExportAndRemoveWalkALevelByNumber) {
    Start();
    EXPECT_EQ(Run("cert-getcertlist"), kNothing);
    PlaceCert("trusted/cert", Fixtures().caCert);
    PlaceCert("trusted/cert", Fixtures().serverCert);
    PlaceOwn(Fixtures().signerCert, Fixtures().signerKey);
    PlaceOwn(Fixtures().otherCert, Fixtures().otherKey);
    // The files were put into the folders directly, behind the running store's back; the restart
    // makes it read them.
    Stop();
    Start();

    // The level's order is the store's: the numbers of the listing.
    const std::vector<std::string> order = LevelThumbprints(X509_TRUSTLEVEL_TRUSTED);
    ASSERT_EQ(order.size(), 2u);
    // The test does not presume which of the two comes first and derives the server's number from
    // the order found.
    const bool serverFirst = order[0] == Thumbprint(Fixtures().serverCert);
    const std::string rule(54, '-');

    const std::string list = Run("cert-getcertlist", "trusted");
    EXPECT_EQ(list.rfind("\r\n" + rule + "\r\nList of trusted certificates\r\n" + rule + "\r\nNumber: 0\r\nThumbprint: " +
                             order[0] + "\r\nSubjects: \r\n",
                         0),
              0u)
        << list;
    EXPECT_NE(list.find("Number: 1\r\nThumbprint: " + order[1] + "\r\n"), std::string::npos);
    EXPECT_NE(list.find(" - commonName: Velmora Test CA\r\n"), std::string::npos);
    EXPECT_NE(list.find("Key usage(s): Digital Signature, Key Encipherment\r\n"), std::string::npos);
    EXPECT_NE(list.find("Key usage(s): Certificate Sign, CRL Sign\r\n"), std::string::npos);
    // Each usage brings its own line end and the comma follows it, so the separator stands at the
    // start of the next line.
    EXPECT_NE(list.find("Extended key usage(s): TLS Web Server Authentication\r\n, TLS Web Client Authentication\r\n"),
              std::string::npos);
    EXPECT_NE(list.find("Valid from: "), std::string::npos);
    EXPECT_EQ(list.find("List of own"), std::string::npos);
    // Without a level the listing goes through several of them, trusted ahead of own.
    const std::string all = Run("cert-getcertlist");
    EXPECT_LT(all.find("List of trusted certificates"), all.find("List of own certificates"));

    // Export: one by number, in PEM, named by its thumbprint.
    const std::string server = Thumbprint(Fixtures().serverCert);
    // Numbers count from 0, so with two certificates the server's is 0 or 1.
    const int serverNumber = serverFirst ? 0 : 1;
    EXPECT_EQ(Run("cert-export", ("trusted " + std::to_string(serverNumber)).c_str()),
              "Export certificate Nr. " + std::to_string(serverNumber) + " of specified trustlevel.\r\nCertificate Nr. " +
                  std::to_string(serverNumber) + " exported to $cert$/export/" + server + ".cer.\r\n");
    // Converts the exported PEM back to DER and hashes that. The 40 hex digits of SHA-1 have to
    // equal the file's name, which checks content and name at once.
    EXPECT_EQ(MustShell("openssl x509 -in '" + Host("cert/export/" + server + ".cer") + "' -outform DER | openssl dgst "
                        "-sha1 -r")
                  .substr(0, 40),
              server);
    EXPECT_EQ(Run("cert-export", "trusted x"), std::string("Invalid Parameter.\r\n") + kNothing);
    // 5 is a valid number but the level holds just 0 and 1: the command announces the export and
    // then finds nothing, whereas "x" is rejected as a parameter.
    EXPECT_EQ(Run("cert-export", "trusted 5"), std::string("Export certificate Nr. 5 of specified trustlevel.\r\n") + kNothing);
    // For the export a missing number means all certificates; the removal below refuses the same
    // input, so nothing is deleted by leaving a word out.
    EXPECT_NE(Run("cert-export", "trusted").find("Export all certificates of specified trustlevel.\r\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::exists(Host("cert/export/" + Thumbprint(Fixtures().caCert) + ".cer")), true);
    EXPECT_EQ(Run("cert-export", "quarantine"), std::string("Export all certificates of specified trustlevel.\r\n") + kNothing);

    // Remove: a number or the word "all", nothing else.
    const std::string invalid = "Invalid Parameter. Number of certificate from \"cert-getcertlist\" or 'all' required.\r\n";
    // "allx" and "small" contain the letters of "all" without being that word. Had one been
    // accepted, the count of 2 checked afterwards would be lower.
    for (const char* arguments : {"trusted", "trusted allx", "trusted small", "trusted x"}) {
        EXPECT_EQ(Run("cert-remove", arguments), invalid + kNothing) << arguments;
    }
    EXPECT_EQ(FolderFiles("trusted/cert").size(), 2u);
    EXPECT_EQ(Run("cert-remove", ("trusted " + std::to_string(serverNumber)).c_str()),
              "Remove certificate Nr. " + std::to_string(serverNumber) + " of specified trustlevel.\r\nSuccessfully "
              "removed certificate Nr. " + std::to_string(serverNumber) + ".\r\n");
    EXPECT_EQ(FolderFiles("trusted/cert"), std::vector<std::string>{Thumbprint(Fixtures().caCert) + ".der"});
    // Two keys are there before the removal, which gives the check for an empty key folder its
    // meaning.
    EXPECT_EQ(FolderFiles("own/key").size(), 2u);
    // The numbers run 0 and 1 although the level shrinks meanwhile: they are those of the listing,
    // not the place each certificate has at the moment it goes.
    EXPECT_EQ(Run("cert-remove", "own all"), "Remove all certificates of specified trustlevel.\r\nSuccessfully removed "
                                             "certificate Nr. 0.\r\nSuccessfully removed certificate Nr. 1.\r\n");
    EXPECT_TRUE(FolderFiles("own/cert").empty());
    EXPECT_TRUE(FolderFiles("own/key").empty()) << "the keys go with their certificates";
    EXPECT_EQ(Run("cert-remove", "own all"), std::string("Remove all certificates of specified trustlevel.\r\n") + kNothing);
}

TEST_F(ShellTest, CreationsRunForTheRegisteredApplicationsAndReportInTheLogger) {
    Start(kSmallKeys);
    cmpopenssl::testing::SetDhStarter(&RecordDh);
    g_dhBits.clear();
    // Nothing is registered yet; the registration below creates the application that the commands
    // then address as number 0.
    EXPECT_EQ(Run("cert-getapplist"), "No registered certificate applications available");
    Info info;
    info.Subject(kOidCommonName, "plc.example.test").Subject(kOidOrganization, "Velmora");
    info.KeyUsage(X509_KU_DIGITAL_SIGNATURE).ExtKeyUsage(kOidServerAuth);
    RTS_RESULT result = ERR_FAILED;
    ASSERT_NE(X509CertStoreRegister(store_, CMPID_CmpOpenSSL, info.get(), &result), RTS_INVALID_HANDLE);

    const std::string invalid = "Invalid parameter given.\r\n";
    // The number has to come first, so an option standing alone is invalid, and so is an option
    // whose value is no number.
    EXPECT_EQ(Run("cert-genselfsigned", "expdays=30"), invalid);
    EXPECT_EQ(Run("cert-genselfsigned", "0 expdays=x"), invalid);
    EXPECT_EQ(Run("cert-genselfsigned", nullptr), invalid);
    EXPECT_EQ(Run("cert-createcsr", nullptr), invalid);
    // 7 is well formed, so the shell prints its usual line; that no such application exists shows
    // in the logger alone.
    EXPECT_EQ(Run("cert-genselfsigned", "7"),
              "Generate selfsigned certificate with given index (7). Check logger to see when finished.\r\n");
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "No certificate application available!"), 1u);
    EXPECT_TRUE(FolderFiles("own/cert").empty());

    EXPECT_EQ(Run("cert-genselfsigned", "0 expdays=30"),
              "Generate selfsigned certificate with given index (0) with valid time of 30 day(s). Check logger to see "
              "when finished.\r\n");
    // The creation runs as a job after the command has answered, so the test has to wait here
    // before it looks into the store.
    ASSERT_TRUE(Logged("[0] SelfSigned cert created, subject='commonName=plc.example.test organizationName=Velmora'"));
    RTS_HANDLE own = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_OWN, &result);
    ASSERT_NE(own, RTS_INVALID_HANDLE);
    handles_.push_back(own);
    RTS_UI64 from = 0, until = 0;
    cmpopenssl::X509CertGetValidity(own, &from, &until);
    // Times are in milliseconds and a day has 86400000. Thirty of them are 2592000000, more than a
    // 32-bit int holds, hence the ull.
    EXPECT_EQ(until - from, 30ull * 86400000);
    // Room for 40 hex digits and the terminating null.
    char thumbprint[41] = "";
    cmpopenssl::X509CertGetThumbprintText(own, sizeof(thumbprint), thumbprint);

    // The application list shows the certificate that serves it now.
    const std::string apps = Run("cert-getapplist");
    // The comparison stops before the dates, which depend on when the test runs; the thumbprint at
    // the end of the row is checked separately.
    EXPECT_EQ(apps.rfind("Nr.\tComponentName\t\t\tCommonName\t\t\t\tCertAvailable\tDateNotBefore\t\t\tDateNotAfter\t\t\t"
                         "Thumbprint\r\n" + std::string(177, '-') + "\r\n0\tCmpOpenSSL\t\t\tplc.example.test\t\t\tTRUE\t\t",
                         0),
              0u)
        << apps;
    EXPECT_NE(apps.find(std::string(thumbprint) + "\r\n"), std::string::npos);

    // A signing request goes to the export folder under the application's number and component.
    EXPECT_EQ(Run("cert-createcsr", "abc"), "Create CSR for application with given index. Check logger to see when "
                                            "finished.\r\n");
    // The count includes the entry that index 7 left above. Here "abc" is not called invalid: the
    // command prints its usual line and the logger gets a second entry.
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "No certificate application available!"), 2u);
    EXPECT_EQ(Run("cert-createcsr", "0"), "Create CSR for application with given index. Check logger to see when "
                                          "finished.\r\n");
    ASSERT_TRUE(Logged("[0] CSR file created, subject='commonName=plc.example.test organizationName=Velmora'"));
    const std::string csr = Host("cert/export/0_CmpOpenSSL.csr");
    // A request is signed with its own key, so openssl can verify it without any other
    // certificate.
    EXPECT_NE(MustShell("openssl req -inform DER -in '" + csr + "' -verify -noout").find("verify OK"), std::string::npos);

    EXPECT_EQ(Run("cert-gendhparams").rfind("Generation of the parameter started.", 0), 0u);
    Run("cert-gendhparams", "4096");
    // The first call gave no size and got 2048; the second one's 4096 was passed on.
    EXPECT_EQ(g_dhBits, (std::vector<RTS_UI32>{2048, 4096}));
    cmpopenssl::testing::SetDhStarter(nullptr);
}

TEST_F(ShellTest, ASecondCreationForAnApplicationWaitsForTheFirst) {
    Start(kSmallKeys);
    Info info;
    info.Subject(kOidCommonName, "plc.example.test");
    RTS_RESULT result = ERR_FAILED;
    ASSERT_NE(X509CertStoreRegister(store_, CMPID_CmpOpenSSL, info.get(), &result), RTS_INVALID_HANDLE);
    // The worker is held: the creation queued stays pending.
    HeldWorker held;
    // The first call queues the job and marks the application. The second finds the mark and logs
    // the error checked below, once.
    Run("cert-genselfsigned", "0");
    Run("cert-genselfsigned", "0");
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL,
                          "Error occurred generating selfsigned certificate(s) with command 'cert-genselfsigned': Error=10"),
              1u);
    // With no number given the command passes over an application whose request is pending without
    // logging an error, unlike the numbered creation above.
    Run("cert-createcsr", "");
    Run("cert-createcsr", "");
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "Error occurred creating CSR file"), 0u) << "a pending one is skipped";
    auto* app = cmpopenssl::X509CertAppGetFirst(nullptr);
    // Both marks are 1 and not 2: the second calls neither queued another job nor touched them.
    EXPECT_EQ(app->selfSignedPending, 1u);
    EXPECT_EQ(app->csrPending, 1u);
    // Released at the stop: the creations end failed and clear their marks.
    cmpopenssl::X509JobsStop();
    // Released after the jobs were told to stop; the other way round the worker could begin the
    // queued creations.
    held.Release();
    Stop();
}

}  // namespace
