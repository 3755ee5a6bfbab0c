// Verification against the certificate store: certificates, chains and revocation lists, CMS
// messages signed and encrypted with `openssl cms`, and the quarantine that keeps rejected
// certificates (within its bound).
#include "CmpLogTestEntries.h"
#include "OpenSSLTestCerts.h"
#include "OpenSSLTestSupport.h"

#include <algorithm>
#include <filesystem>

namespace {

using namespace ossltest;
using cmplog::testing::CountLogged;

// What `openssl verify` says of a certificate with the trusted one as anchor, in the store's
// results (its error number n as the store maps it).
RTS_RESULT OpensslVerdict(const std::string& trustedPem, const std::string& certPem) {
    // With -partial_chain, openssl accepts the certificate in the CAfile as an anchor even when it
    // is not a self-signed root. This matches the store, where a certificate in the trusted folder
    // verifies without its issuer.
    const Run run = Shell("openssl verify -partial_chain -CAfile '" + trustedPem + "' '" + certPem + "'");
    if (run.status == 0) return ERR_OK;
    const size_t at = run.out.find("error ");
    if (at == std::string::npos) return ERR_FAILED;
    // The digits start six characters after the match, and stoi stops at the first non-digit. From
    // "error 18 at 0 depth lookup" it reads 18, which the next line turns into 0x700 + 17 = 0x711.
    const int n = std::stoi(run.out.substr(at + 6));
    if (n >= 2 && n <= 49) return static_cast<RTS_RESULT>(0x700 + n - 1);
    return ERR_X509_CERT_VERIFY_UNKNOWN;
}

class VerifyTest : public OpenSSLTest {
protected:
    // "<dir>/content.bin": what the messages carry.
    std::string Content() {
        // Each call rebuilds content_ and its file, so a test can compare an output with content_
        // after Signed. The zero byte and 0xFF behind the text show up code that treats the
        // content as a C string or as text.
        content_ = BytesOf("Velmora boot project 1.2.3\n");
        content_.push_back(0);
        content_.push_back(0xFF);
        WriteFile(dir_.file("content.bin"), content_);
        return "'" + dir_.file("content.bin") + "'";
    }
    // A message signed by the signer of the fixtures' certificate and key.
    Bytes Signed(const std::string& cert, const std::string& key, const std::string& options) {
        const std::string out = dir_.file("message");
        // Without -binary, openssl would convert line ends to CR LF before signing, and the output
        // would no longer equal content_. The options decide whether the content travels inside
        // the message: -nodetach puts it in, and leaving that out gives a detached signature.
        MustShell("openssl cms -sign -binary -in " + Content() + " -signer '" + cert + "' -inkey '" + key + "' " +
                  options + " -out '" + out + "'");
        return ReadFile(out);
    }
    RTS_RESULT Verify(Bytes& message, RTS_UI16 format, Bytes* pOutput, RTS_HANDLE* phSigner = nullptr,
                      Bytes* pContent = nullptr) {
        // The output buffer is set up anew with room for 256 bytes on each call, so a test can
        // pass the same Bytes again after a failure.
        RtsByteString cms = In(message), output = Out(*pOutput, 256), content{};
        if (pContent != nullptr) content = In(*pContent);
        const RTS_RESULT result =
            X509CertCmsVerify2(store_, &cms, format, pContent != nullptr ? &content : nullptr, &output, phSigner);
        // Cutting the buffer to the reported size lets tests compare it directly with content_, or
        // check with empty() that a failed call delivered nothing.
        pOutput->resize(output.size);
        return result;
    }
    RTS_HANDLE Handle(const Bytes& der) {
        Bytes copy = der;
        RtsByteString d = In(copy);
        // Starting from ERR_FAILED means that a parse which forgets to set the result does not
        // pass as a success.
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = X509ParseCertificate(&d, X509_FORMAT_DER, &result);
        EXPECT_EQ(result, ERR_OK);
        handles_.push_back(h);
        return h;
    }
    Bytes content_;
};

TEST_F(VerifyTest, CertificatesVerifyAgainstTheTrustedFolderAndRejectsGoToQuarantine) {
    // The folders are filled before Start. Later changes to them in this test are also made
    // between Stop and Start.
    PlaceCert("trusted/cert", Fixtures().caCert);
    PlaceCert("untrusted", Fixtures().otherCert);
    Start();
    EXPECT_EQ(X509CertVerify(store_, Parse(Fixtures().serverCert)), ERR_OK) << "issued by a trusted CA";
    EXPECT_EQ(X509CertVerify(store_, Parse(Fixtures().caCert)), ERR_OK);
    // The signer's certificate is its own issuer and is not in the trusted folder, so the chain
    // ends at once without an anchor.
    EXPECT_EQ(X509CertVerify(store_, Parse(Fixtures().signerCert)), ERR_X509_CERT_SELF_SIGNED);
    // The same verdicts from the openssl command line.
    EXPECT_EQ(OpensslVerdict(Fixtures().caCert, Fixtures().serverCert), ERR_OK);
    EXPECT_EQ(OpensslVerdict(Fixtures().caCert, Fixtures().signerCert), ERR_X509_CERT_SELF_SIGNED);
    EXPECT_EQ(X509CertVerify(store_, Parse(Fixtures().otherCert)), ERR_X509_CERT_UNTRUSTED) << "listed as untrusted";
    // The file names are thumbprints, so their order is not known beforehand and the expected list
    // is sorted. Comparing the whole list also proves that the server and CA certificates, which
    // passed, were not quarantined.
    std::vector<std::string> expected{Thumbprint(Fixtures().signerCert) + ".der", Thumbprint(Fixtures().otherCert) + ".der"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderFiles("quarantine"), expected);
    // The quarantined file holds the certificate's DER bytes.
    EXPECT_EQ(ReadFile(Host(".pki/quarantine/" + Thumbprint(Fixtures().signerCert) + ".der")),
              CertDer(Fixtures().signerCert));

    // Trusted itself, a certificate verifies without its issuer.
    Stop();
    // Moving the self-signed certificate into the trusted folder is the one change here, and it
    // turns the earlier ERR_X509_CERT_SELF_SIGNED into ERR_OK.
    PlaceCert("trusted/cert", Fixtures().signerCert);
    Start();
    EXPECT_EQ(X509CertVerify(store_, Parse(Fixtures().signerCert)), ERR_OK);
    EXPECT_EQ(X509CertVerify(RTS_INVALID_HANDLE, Parse(Fixtures().signerCert)), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertVerify(store_, RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);
}

TEST_F(VerifyTest, ChainsExpiryAndRevocationListsDecide) {
    PlaceCert("trusted/cert", Fixtures().caCert);
    Start("[CmpOpenSSL]\nVerifyUseCRL=1\n");
    Key caKey = LoadKey(Fixtures().caKey), key = LoadKey(Fixtures().signerKey);
    Cert ca = LoadCert(Fixtures().caCert);
    // The CA's key signs the intermediate, whose own key is the signer's. The leaf must therefore
    // be signed with that same key, which gives the chain leaf, intermediate, CA.
    const Bytes intermediate = MakeCertDer({"Velmora Line CA", 10, -1, 365, true}, key.get(), ca.get(), caKey.get());
    Cert intermediateCert = CertOf(intermediate);
    const Bytes leaf = MakeCertDer({"line1.example.test", 11}, key.get(), intermediateCert.get(), key.get());
    // The validity runs from -30 to -1, so it ended before now. The CA's signature on it is good,
    // which leaves the date as the reason for rejection.
    const Bytes expired = MakeCertDer({"old.example.test", 12, -30, -1}, key.get(), ca.get(), caKey.get());
    WriteFile(dir_.file("expired.der"), expired);
    // MakeCertDer delivers DER, while the command line comparison further down is given a PEM file
    // like those of the fixtures.
    MustShell("openssl x509 -inform DER -in '" + dir_.file("expired.der") + "' -out '" + dir_.file("expired.pem") + "'");

    // No CRL of the CA in the store: nothing issued by it passes a check with CRLs.
    EXPECT_EQ(X509CertVerify(store_, Parse(Fixtures().serverCert)), ERR_X509_CERT_CRL_MISSING);
    Stop();
    // The list is signed with the CA's key and names serial 2, the server certificate's. With the
    // list present, the verdict changes from a missing CRL to a revoked certificate.
    WriteFile(Host(".pki/trusted/crl/ca.crl"), MakeCrlDer(ca.get(), caKey.get(), {2}));
    Start("[CmpOpenSSL]\nVerifyUseCRL=1\n");
    EXPECT_EQ(X509CertVerify(store_, Parse(Fixtures().serverCert)), ERR_X509_CERT_REVOKED) << "serial 2 is revoked";
    Stop();
    // The CRL file is still in place and still lists serial 2. ERR_OK now shows that the setting,
    // not the presence of a list, decides whether revocation counts.
    Start("[CmpOpenSSL]\nVerifyUseCRL=0\n");
    EXPECT_EQ(X509CertVerify(store_, Parse(Fixtures().serverCert)), ERR_OK);
    EXPECT_EQ(X509CertVerify(store_, Handle(expired)), ERR_X509_CERT_EXPIRED);
    EXPECT_EQ(OpensslVerdict(Fixtures().caCert, dir_.file("expired.pem")), ERR_X509_CERT_EXPIRED);

    // The leaf's issuer is known only to a store handle that holds it in its chain list.
    const RTS_HANDLE hLeaf = Handle(leaf);
    // The store knows the CA but not the intermediate between it and the leaf, so the path cannot
    // be built.
    EXPECT_EQ(X509CertVerify(store_, hLeaf), ERR_X509_CERT_ISSUER_UNKNOWN);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE withChain = X509CertStoreOpen(0x7E52, &result);
    ASSERT_EQ(X509CertStoreAddCert(withChain, RTS_INVALID_HANDLE, Handle(intermediate), X509_TRUSTLEVEL_CHAIN), ERR_OK);
    EXPECT_EQ(X509CertVerify(withChain, hLeaf), ERR_OK);
    // Asking the first handle again proves that the intermediate was added to withChain alone and
    // did not leak into other open handles.
    EXPECT_EQ(X509CertVerify(store_, hLeaf), ERR_X509_CERT_ISSUER_UNKNOWN);
    EXPECT_EQ(X509CertStoreClose(withChain), ERR_OK);
}

TEST_F(VerifyTest, SignedMessagesVerifyForTrustedSignersOnly) {
    PlaceCert("trusted/cert", Fixtures().signerCert);
    Start();
    Bytes message = Signed(Fixtures().signerCert, Fixtures().signerKey, "-nodetach -outform DER");
    Bytes output;
    RTS_HANDLE signer = RTS_INVALID_HANDLE;
    // The later steps need this message and its signer handle, hence ASSERT. The returned handle
    // belongs to the caller and is recorded in handles_ like the parsed ones.
    ASSERT_EQ(Verify(message, X509_FORMAT_DER, &output, &signer), ERR_OK);
    EXPECT_EQ(output, content_);
    ASSERT_NE(signer, RTS_INVALID_HANDLE);
    handles_.push_back(signer);
    EXPECT_TRUE(X509CertCompare(signer, Parse(Fixtures().signerCert)));

    Bytes pem = Signed(Fixtures().signerCert, Fixtures().signerKey, "-nodetach -outform PEM");
    EXPECT_EQ(Verify(pem, X509_FORMAT_PEM, &output), ERR_OK);
    // The format is taken at its word: PEM text offered as DER is a malformed argument, not a bad
    // signature.
    EXPECT_EQ(Verify(pem, X509_FORMAT_DER, &output), ERR_PARAMETER);

    // A changed byte of the content breaks the signature.
    Bytes tampered = message;
    // CMS places the content before the certificates, so the first match for "Velmora" is the
    // content itself. The byte at offset 3 is 'm' (0x6D), which the XOR turns into 'M' (0x4D).
    // Lengths and structure stay intact, so the message still parses and the signature check is
    // what fails.
    auto at = std::search(tampered.begin(), tampered.end(), content_.begin(), content_.begin() + 7);
    ASSERT_NE(at, tampered.end());
    *(at + 3) ^= 0x20;
    EXPECT_EQ(Verify(tampered, X509_FORMAT_DER, &output), ERR_SIGNATURE_MISMATCH);
    EXPECT_TRUE(output.empty()) << "no content of a message that failed";

    // Detached: the content comes from the caller.
    Bytes detached = Signed(Fixtures().signerCert, Fixtures().signerKey, "-outform DER");
    // A detached message without its content cannot be checked at all, which is reported as a
    // parameter error and not as a mismatch.
    EXPECT_EQ(Verify(detached, X509_FORMAT_DER, &output), ERR_PARAMETER);
    Bytes content = content_;
    EXPECT_EQ(Verify(detached, X509_FORMAT_DER, &output, nullptr, &content), ERR_OK);
    // The change is made in a copy, turning the 'V' into 'W', so content_ keeps the signed bytes.
    content[0] ^= 1;
    EXPECT_EQ(Verify(detached, X509_FORMAT_DER, &output, nullptr, &content), ERR_SIGNATURE_MISMATCH);

    // Content larger than the output: said so, not taken for a bad signature.
    RtsByteString cms = In(message);
    Bytes small;
    RtsByteString tooSmall = Out(small, 8);
    // The call is made directly because the Verify helper offers 256 bytes. Eight bytes cannot
    // hold the text of 27 characters, and the size comes back as 0, not as the length needed.
    EXPECT_EQ(X509CertCmsVerify(store_, &cms, X509_FORMAT_DER, nullptr, &tooSmall), ERR_BUFFERSIZE);
    EXPECT_EQ(tooSmall.size, 0u);
}

TEST_F(VerifyTest, AnUntrustedSignerGives1818AndLandsInTheQuarantine) {
    PlaceCert("trusted/cert", Fixtures().signerCert);
    Start();
    // The message is intact and correctly signed, and its signer is not listed in the untrusted
    // folder either. Being absent from the trusted folder is enough for the rejection. 1818 is
    // 0x71A, which OpensslVerdict's formula gives for error number 27.
    Bytes message = Signed(Fixtures().otherCert, Fixtures().otherKey, "-nodetach -outform DER");
    Bytes output;
    RTS_HANDLE signer = RTS_INVALID_HANDLE;
    EXPECT_EQ(Verify(message, X509_FORMAT_DER, &output, &signer), ERR_X509_CERT_UNTRUSTED);
    EXPECT_EQ(signer, RTS_INVALID_HANDLE);
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(FolderFiles("quarantine"), std::vector<std::string>{Thumbprint(Fixtures().otherCert) + ".der"});
    // The quarantine is a level of the store like the others.
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE quarantined = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_QUARANTINE, &result);
    ASSERT_EQ(result, ERR_OK);
    handles_.push_back(quarantined);
    EXPECT_TRUE(X509CertCompare(quarantined, Parse(Fixtures().otherCert)));
    // The walk goes on from the handle it is given. Ending with ERR_NO_OBJECT after the first
    // certificate confirms a single entry.
    EXPECT_EQ(X509CertStoreGetNextCert(store_, RTS_INVALID_HANDLE, quarantined, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(VerifyTest, EnvelopedMessagesDecryptWithTheOwnKey) {
    PlaceOwn(Fixtures().serverCert, Fixtures().serverKey);
    Start();
    const std::string out = dir_.file("enveloped");
    MustShell("openssl cms -encrypt -binary -aes256 -in " + Content() + " -outform DER -out '" + out + "' '" +
              Fixtures().serverCert + "'");
    Bytes message = ReadFile(out);
    const RTS_HANDLE own = OwnCertificate(nullptr);
    Bytes plain;
    RtsByteString cms = In(message), output = Out(plain, 256);
    ASSERT_EQ(X509CertCmsDecrypt(store_, own, &cms, X509_FORMAT_DER, &output), ERR_OK);
    EXPECT_EQ(Used(output), content_);
    // Only a certificate whose key the store keeps can open it.
    output = Out(plain, 256);
    // This handle names the same certificate, parsed afresh from its file. Equal bytes are not
    // enough: the handle has to be the one that comes from the store's own certificates.
    EXPECT_EQ(X509CertCmsDecrypt(store_, Parse(Fixtures().serverCert), &cms, X509_FORMAT_DER, &output), ERR_PARAMETER);
    RtsByteString small = Out(plain, 4);
    EXPECT_EQ(X509CertCmsDecrypt(store_, own, &cms, X509_FORMAT_DER, &small), ERR_BUFFERSIZE);
    Bytes broken = message;
    // Half of a DER structure is incomplete, so it is refused while being read, before any key is
    // used.
    broken.resize(broken.size() / 2);
    RtsByteString half = In(broken);
    output = Out(plain, 256);
    EXPECT_EQ(X509CertCmsDecrypt(store_, own, &half, X509_FORMAT_DER, &output), ERR_PARAMETER);
}

TEST_F(VerifyTest, ADamagedKeyFileIsNoKeyOfItsCertificate) {
    PlaceOwn(Fixtures().serverCert, Fixtures().serverKey);
    // Bytes of the private exponent and of the first prime changed (OpenSSL works around either
    // alone): the public half still matches the certificate.
    const std::string keyFile = Host(".pki/own/key/" + KeyFileName(Fixtures().serverKey) + ".key");
    Bytes key = ReadFile(keyFile);
    // The offsets fit the layout of this 2048-bit key file: the modulus comes first, then the
    // private exponent around 400 and the first prime around 600. A fixture key of another size or
    // encoding would need other offsets.
    key[400] ^= 0x5A;
    key[600] ^= 0x5A;
    WriteFile(keyFile, key);
    Start();
    CryptoKey privateKey{};
    const RTS_HANDLE own = OwnCertificate(nullptr);
    EXPECT_EQ(X509CertGetPrivateKey(store_, own, &privateKey), ERR_FAILED);
    // A failed call leaves the key empty, so a caller cannot go on with half a key.
    EXPECT_EQ(privateKey.keyType, 0u);
    std::filesystem::remove(keyFile);
    EXPECT_EQ(X509CertGetPrivateKey(store_, own, &privateKey), ERR_FAILED) << "no key file";
}

TEST_F(VerifyTest, TheQuarantineTakesABoundedNumberOfCertificates) {
    Start();
    Key key = LoadKey(Fixtures().signerKey);
    RTS_HANDLE last = RTS_INVALID_HANDLE;
    // The loop runs once more than the bound. With 100 entries, i = 0 to 99 are accepted and i =
    // 100 meets the full quarantine.
    for (RTS_UI32 i = 0; i <= X509_QUARANTINE_MAX_ENTRIES; ++i) {
        // One key serves for all the peers: the name and the serial differ with i, so the bytes
        // and thumbprints differ and none counts as a duplicate.
        last = Handle(MakeCertDer({"peer " + std::to_string(i), 100 + i}, key.get(), nullptr, key.get()));
        const RTS_RESULT expected = i < X509_QUARANTINE_MAX_ENTRIES ? ERR_OK : ERR_OVERFLOW;
        ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, last, X509_TRUSTLEVEL_QUARANTINE), expected) << i;
    }
    EXPECT_EQ(FolderFiles("quarantine").size(), X509_QUARANTINE_MAX_ENTRIES);
    // A rejected peer still gets its verdict; it is only not kept.
    EXPECT_EQ(X509CertVerify(store_, last), ERR_X509_CERT_SELF_SIGNED);
    EXPECT_EQ(FolderFiles("quarantine").size(), X509_QUARANTINE_MAX_ENTRIES);
    // Two certificates' worth of attempts hit the full quarantine, the add in the loop and the
    // verification above, yet the message is logged once.
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "The quarantine holds 100 certificates"), 1u);
    // Adding what a level holds already is a duplicate, not an overflow.
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE first = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_QUARANTINE, &result);
    handles_.push_back(first);
    // The quarantine is still full here, so this result shows that the search for a duplicate
    // comes before the check of the bound.
    EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, first, X509_TRUSTLEVEL_QUARANTINE), ERR_DUPLICATE);
    EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, first, X509_TRUSTLEVEL_NONE), ERR_PARAMETER);
}

}  // namespace
