// The certificate service of the runtime program over TCP, with the test's own client stack: a
// certificate made by the openssl command line is imported as trusted, listed (also by the PLC
// shell's "cert-getcertlist"), exported byte for byte, moved to the untrusted certificates (the
// file moves with it below the program's ".pki/") and deleted; and the rights of the store's
// folders and files whatever the umask.
#include "OnlineClient.h"
#include "PlcShellClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using velmora::test::Bytes;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

constexpr uint32_t kStartMs = 120000;
// Every certificate request below goes to this group; within it the test uses service 1 to import,
// 2 to export, 3 to delete, 4 to move and 5 to list.
constexpr RTS_UI32 kGroup = 34;

// A file that cannot be opened reads as empty instead of failing, so callers compare the size or
// the content with something known to be non-empty.
Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the command's exit code, or -1 when it did not exit normally. The command's output is
// discarded, and paths in it need their own quotes because a shell parses the line.
int Shell(const std::string& command) {
    const int status = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string HexOf(const Bytes& bytes) {
    std::string text;
    // Two digits and the terminating zero that snprintf writes; the byte 0x0a becomes "0a", so the
    // text always has twice as many characters as there are bytes.
    char two[3];
    for (RTS_UI8 b : bytes) {
        snprintf(two, sizeof(two), "%02x", b);
        text += two;
    }
    return text;
}

// Reads the result only from the first tag, which must be 0xFF7F. A reply that is lost, malformed,
// empty or starts with another tag gives 0xFFFF, which no check below expects, so such a reply
// fails the comparison without a separate assertion.
RTS_UI16 ResultOf(const ServiceReply& reply) {
    return reply.received && reply.wellFormed && !reply.tags.empty() && reply.tags[0].id == 0xFF7F
               ? reply.tags[0].U16()
               : 0xFFFF;
}

// A self-signed peer certificate made by the openssl command line, as "peer.der" in the folder
// (empty when it could not be made).
Bytes PeerCertificate(const velmora::test::TestDir& work) {
    const std::string der = work.file("peer.der");
    // With -nodes the key is written without a passphrase, so openssl does not stop to ask for
    // one. Each call makes a new key and therefore a different certificate and thumbprint.
    if (Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + work.file("peer.key") +
              "' -subj '/CN=Velmora Peer' -days 30 -outform DER -out '" + der + "'") != 0) {
        return Bytes();
    }
    return ReadBytes(der);
}

TEST(CertificateServiceE2E, ImportListExportMoveAndDeleteOverAChannel) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    velmora::test::TestDir work;
    const std::string der = work.file("peer.der");
    const Bytes certificate = PeerCertificate(work);
    ASSERT_FALSE(certificate.empty());
    Bytes thumbprint(20);
    {
        // The expected thumbprint is the SHA-1 of the whole DER file, computed by openssl so that
        // it does not depend on the runtime's own calculation.
        const std::string sha1 = work.file("sha1");
        ASSERT_EQ(Shell("openssl dgst -sha1 -binary -out '" + sha1 + "' '" + der + "'"), 0);
        thumbprint = ReadBytes(sha1);
        ASSERT_EQ(thumbprint.size(), 20u);
    }

    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)}};
    RuntimeProcess runtime(options);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    {
        // The scope ends the shell and the client before the runtime is told to exit.
        OnlineClient online;
        ASSERT_EQ(online.Connect(port), ERR_OK) << runtime.Output();
        ServiceClient client(online);
        ASSERT_TRUE(client.Login().received);

        // Tag 1 selects the list, where 2 is the trusted one, and tag 5 carries the DER bytes.
        EXPECT_EQ(ResultOf(client.Call(kGroup, 1, TagBuilder().U32(1, 2).Data(5, certificate).Build())), ERR_OK)
            << runtime.Output();
        // The store names a file after its thumbprint in lower-case hex, 40 digits and the ending,
        // and the name stays the same when the certificate moves.
        const std::string file = HexOf(thumbprint) + ".der";
        EXPECT_TRUE(std::filesystem::exists(runtime.File(".pki/trusted/cert/" + file)));
        // Importing the same bytes again is answered with 18 instead of ERR_OK.
        EXPECT_EQ(ResultOf(client.Call(kGroup, 1, TagBuilder().U32(1, 2).Data(5, certificate).Build())), 18);

        ServiceReply list = client.Call(kGroup, 5, TagBuilder().U32(1, 2).Build());
        EXPECT_EQ(ResultOf(list), ERR_OK);
        // The result, one more tag and the thumbprint of the single certificate imported; the
        // count is asserted first because the next line indexes the third tag.
        ASSERT_EQ(list.tags.size(), 3u);
        EXPECT_EQ(list.tags[2].content, thumbprint);

        velmora::test::PlcShellClient shell(client);
        const std::string listing = shell.All("cert-getcertlist", "trusted");
        EXPECT_NE(listing.find("List of trusted certificates\r\n"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Thumbprint: " + HexOf(thumbprint)), std::string::npos) << listing;
        EXPECT_NE(listing.find(" - commonName: Velmora Peer\r\n"), std::string::npos) << listing;

        ServiceReply exported = client.Call(kGroup, 2, TagBuilder().U32(1, 2).Data(4, thumbprint).Build());
        EXPECT_EQ(ResultOf(exported), ERR_OK);
        ASSERT_NE(exported.Find(5), nullptr);
        Bytes back = exported.Find(5)->content;
        // Cut to the certificate's length, so bytes that follow it in the tag are not compared.
        back.resize(certificate.size());
        EXPECT_EQ(back, certificate);

        // Tag 1 names the list the certificate leaves and tag 7 the one it enters: from 2,
        // trusted, to 1, untrusted. The delete below must therefore name list 1.
        EXPECT_EQ(ResultOf(client.Call(kGroup, 4, TagBuilder().U32(1, 2).Data(4, thumbprint).U32(7, 1).Build())),
                  ERR_OK);
        EXPECT_FALSE(std::filesystem::exists(runtime.File(".pki/trusted/cert/" + file)));
        EXPECT_EQ(ReadBytes(runtime.File(".pki/untrusted/" + file)), certificate);

        EXPECT_EQ(ResultOf(client.Call(kGroup, 3, TagBuilder().U32(1, 1).Data(4, thumbprint).Build())), ERR_OK);
        EXPECT_FALSE(std::filesystem::exists(runtime.File(".pki/untrusted/" + file)));
        EXPECT_EQ(online.Close(), ERR_OK);
    }
    runtime.Signal(SIGTERM);
    const auto status = runtime.WaitExit(kStartMs);
    EXPECT_TRUE(status.has_value() && *status == 0) << runtime.Output();
}

// The first file of a folder whose name ends so, or "".
std::string FileEndingIn(const std::string& folder, const std::string& ending) {
    // With the error code, a folder that does not exist yet gives an empty iteration instead of an
    // exception, which lets the caller poll for it.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // The name must be longer than the ending, so a file called just ".key" does not count.
        if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            return entry.path().string();
        }
    }
    return "";
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // The mask keeps the set-id and sticky bits as well. A failed stat gives 07777, which no
    // expected mode equals and which also fails the masked check, so a missing file cannot pass.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Under a umask that lets everyone in: the store's folders and keys are the runtime's user's
// alone, and nobody else may write its certificates or the shell's exchange folders.
TEST(CertificateServiceE2E, TheStoreIsTheRuntimeUsersWhateverTheUmask) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    velmora::test::TestDir work;
    const Bytes certificate = PeerCertificate(work);
    ASSERT_FALSE(certificate.empty());
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)}};
    // A umask of 0 removes no bits, so the modes found are the runtime's own doing; under 022 a
    // file created with 0666 would show up as 0644 and hide the difference.
    options.umask = 0;
    RuntimeProcess runtime(options);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    // The secure channel's self-signed certificate and its key, made in the background (a hang
    // guard: the lowest-priority worker makes the key).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    std::string key, own;
    // Both files are awaited, since either may appear first; on a timeout the assertion after the
    // loop reports it.
    while ((key.empty() || own.empty()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        key = FileEndingIn(runtime.File(".pki/own/key"), ".key");
        own = FileEndingIn(runtime.File(".pki/own/cert"), ".der");
    }
    ASSERT_FALSE(key.empty() || own.empty()) << runtime.Output();
    {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port), ERR_OK) << runtime.Output();
        ServiceClient client(online);
        ASSERT_TRUE(client.Login().received);
        // Puts a file into the trusted folder, so that an imported certificate is checked as well
        // as the runtime's own.
        EXPECT_EQ(ResultOf(client.Call(kGroup, 1, TagBuilder().U32(1, 2).Data(5, certificate).Build())), ERR_OK)
            << runtime.Output();
        EXPECT_EQ(online.Close(), ERR_OK);
    }
    const std::string trusted = FileEndingIn(runtime.File(".pki/trusted/cert"), ".der");
    ASSERT_FALSE(trusted.empty());
    EXPECT_EQ(ModeOf(key), 0600u);
    for (const std::string& certificate : {own, trusted}) EXPECT_EQ(ModeOf(certificate), 0644u) << certificate;
    size_t folders = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime.File(".pki"))) {
        if (entry.is_directory()) {
            ++folders;
            EXPECT_EQ(ModeOf(entry.path().string()), 0700u) << entry.path();
        } else {
            // Files may have fewer rights than 0644 but no others: 0600 leaves 0, while 0664
            // leaves 0020 and fails.
            EXPECT_EQ(ModeOf(entry.path().string()) & ~0644u, 0u) << entry.path();
        }
    }
    // The recursive iteration does not visit its starting folder, so that one is checked by
    // itself.
    EXPECT_EQ(ModeOf(runtime.File(".pki")), 0700u);
    // Keeps the loop from passing merely because it found few folders to check.
    EXPECT_GE(folders, 8u) << "own, its cert, key and tls, trusted, its cert and crl, untrusted, quarantine";
    // Others may list and enter these folders, but only the owner may write to them.
    for (const char* folder : {"cert", "cert/import", "cert/export"}) {
        EXPECT_EQ(ModeOf(runtime.File(folder)), 0755u) << folder;
    }
    runtime.Signal(SIGTERM);
    const auto status = runtime.WaitExit(kStartMs);
    EXPECT_TRUE(status.has_value() && *status == 0) << runtime.Output();
}

}  // namespace
