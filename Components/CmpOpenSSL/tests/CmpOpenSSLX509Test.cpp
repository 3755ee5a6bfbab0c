// Certificate handles: what a certificate made with the openssl command line holds, read back
// through X509CertGetContent and compared with `openssl x509 -text`; bytes, thumbprints, keys,
// the predicates and the object ids.
#include "CmpOpenSSLInternal.h"
#include "OpenSSLTestCerts.h"
#include "OpenSSLTestSupport.h"
#include "CmpLogTestEntries.h"
#include "PalOwners.h"

#include <openssl/objects.h>

#include <arpa/inet.h>
#include <ctime>
#include <sstream>

namespace {

using namespace ossltest;

// The line behind the one that contains the label in `openssl x509 -text`, trimmed.
std::string LineAfter(const std::string& text, const std::string& label) {
    // A missing label gives an empty string, which is also what the text helpers build for a
    // certificate without that extension, so both sides still compare equal. The label may be
    // followed by more on its line, such as "critical", because the value is taken from the next
    // line.
    const size_t at = text.find(label);
    if (at == std::string::npos) return "";
    const size_t start = text.find_first_not_of(' ', text.find('\n', at) + 1);
    return text.substr(start, text.find('\n', start) - start);
}

std::string Trim(const std::string& s) {
    // A string of nothing but spaces has no first character to keep and gives "". Otherwise the
    // length runs from the first kept character to the last one, hence the + 1.
    const size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \n") - a + 1);
}

// The value behind "label" on its own line ("Subject: C = DE, ...").
std::string LineOf(const std::string& text, const std::string& label) {
    // The first occurrence counts. "Signature Algorithm:" stands twice in the openssl text, and
    // this takes the one inside the signed part. The colon in "Subject:" keeps it from matching
    // "Subject Public Key Info:".
    const size_t at = text.find(label);
    if (at == std::string::npos) return "";
    const size_t start = at + label.size();
    return Trim(text.substr(start, text.find('\n', start) - start));
}

std::string ShortName(const RtsOID& oid) {
    // The conversion makes a new ASN1_OBJECT that has to be freed here. The short name comes from
    // OpenSSL's own table and not from that object, so it can still be used after the free.
    ASN1_OBJECT* object = cmpopenssl::RtsOIDToObject(&oid);
    const char* name = OBJ_nid2sn(OBJ_obj2nid(object));
    ASN1_OBJECT_free(object);
    return name != nullptr ? name : "?";
}

std::string OidText(RtsOID oid, bool numeric) {
    Bytes buffer;
    // The 128 bytes must hold the text and its terminating zero, because the string is built up to
    // that zero and not from the reported size.
    RtsByteString text = Out(buffer, 128);
    const RTS_RESULT result = numeric ? RtsOIDGetID(&oid, &text) : RtsOIDGetName(&oid, &text);
    EXPECT_EQ(result, ERR_OK);
    return std::string(reinterpret_cast<char*>(buffer.data()));
}

std::string NameText(const X509CertInfoEntry* entries, RTS_UI32 count) {
    std::string text;
    // The entries are joined in the order in which they are stored, such as "C = DE, O = ...", so
    // a comparison with openssl's line checks the order of the name parts as well as their values.
    for (RTS_UI32 i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += ShortName(entries[i].oid) + " = " + entries[i].value;
    }
    return text;
}

// "Dec 13 18:43:00 2026 GMT", as openssl prints validity times.
std::string GmtText(RTS_UI64 ms) {
    // The certificate times are in milliseconds since 1970, and time_t takes seconds. A value of 0
    // prints as "Jan  1 00:00:00 1970 GMT".
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm broken {};
    gmtime_r(&seconds, &broken);
    char text[64];
    // %e pads a one-digit day with a space, as openssl does; %d would write "01" and fail on the
    // first nine days of a month.
    strftime(text, sizeof(text), "%b %e %H:%M:%S %Y GMT", &broken);
    return text;
}

std::string AltNamesText(const X509CertInfo& info) {
    std::string text;
    for (RTS_UI32 i = 0; i < info.altNameCount; ++i) {
        const X509CertInfoAltName& name = info.altNames[i];
        std::string one;
        switch (name.type) {
            case X509_ALTNAME_EMAIL: one = std::string("email:") + name.value.text; break;
            case X509_ALTNAME_DNS: one = std::string("DNS:") + name.value.text; break;
            case X509_ALTNAME_URI: one = std::string("URI:") + name.value.text; break;
            case X509_ALTNAME_IPV4: {
                char address[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, name.value.ipv4, address, sizeof(address));
                one = std::string("IP Address:") + address;
                break;
            }
            case X509_ALTNAME_RID: one = "Registered ID:" + OidText(name.value.oid, true); break;
            // The continue skips the append below, so an entry of another type leaves neither text
            // nor a stray separator.
            default: continue;  // not carried (IPv6)
        }
        text += (text.empty() ? "" : ", ") + one;
    }
    return text;
}

std::string KeyUsageText(RTS_UI32 bits) {
    static const char* kNames[] = {"Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment",
                                   "Key Agreement",     "Certificate Sign", "CRL Sign",        "Encipher Only",
                                   "Decipher Only"};
    std::string text;
    // Bit i stands for the name at index i, so the order of the table is part of the mapping. Bits
    // 0 and 2 (0x5) give "Digital Signature, Key Encipherment".
    for (int i = 0; i < 9; ++i) {
        if ((bits & (1u << i)) != 0) text += (text.empty() ? "" : ", ") + std::string(kNames[i]);
    }
    return text;
}

class X509Test : public OpenSSLTest {
protected:
    // The runtime starts as part of the set-up because these tests put no files into the store's
    // folders first. The base set-up has to come before it.
    void SetUp() override {
        OpenSSLTest::SetUp();
        Start();
    }
    X509CertInfo Content(RTS_HANDLE h) {
        X509CertInfo info{};
        // The description must be initialised with its size before it can be filled. The caller
        // has to release the returned one with X509CertInfoExit.
        EXPECT_EQ(X509CertInfoInit(&info, sizeof(info)), ERR_OK);
        EXPECT_EQ(X509CertGetContent(h, &info), ERR_OK);
        return info;
    }
};

TEST_F(X509Test, ContentEqualsWhatOpensslX509TextShows) {
    const Material& m = Fixtures();
    // The three certificates cover both cases: the server's carries the extensions compared below,
    // while the signer's has none of them and must give empty texts.
    for (const std::string& pem : {m.serverCert, m.signerCert, m.caCert}) {
        SCOPED_TRACE(pem);
        const std::string text = MustShell("openssl x509 -in '" + pem + "' -noout -text");
        X509CertInfo info = Content(Parse(pem));
        EXPECT_EQ(NameText(info.subject, info.subjectCount), LineOf(text, "Subject:"));
        EXPECT_EQ(NameText(info.issuer, info.issuerCount), LineOf(text, "Issuer:"));
        EXPECT_EQ(GmtText(info.validFrom), LineOf(text, "Not Before:"));
        EXPECT_EQ(GmtText(info.validUntil), LineOf(text, "Not After :"));
        EXPECT_EQ(OidText(info.signatureAlgorithm, false), LineOf(text, "Signature Algorithm:"));
        EXPECT_EQ(KeyUsageText(info.keyUsage), LineAfter(text, "X509v3 Key Usage"));
        std::string eku;
        for (RTS_UI32 i = 0; i < info.extKeyUsageCount; ++i) {
            // The usages are compared by their long names, in the order of the certificate,
            // because that is how openssl lists them.
            eku += (i > 0 ? ", " : "") + OidText(info.extKeyUsage[i], false);
        }
        EXPECT_EQ(eku, LineAfter(text, "X509v3 Extended Key Usage"));
        // OpenSSL shows the IPv6 address too; the description carries IPv4 only.
        std::string san = LineAfter(text, "X509v3 Subject Alternative Name");
        const size_t v6 = san.find("IP Address:FE80");
        // The erased range runs from the address through the ", " behind it, so the neighbours
        // stay joined by one separator. This relies on another name following the IPv6 address, as
        // it does in the server certificate, where it is fourth of seven.
        if (v6 != std::string::npos) san.erase(v6, san.find(", ", v6) + 2 - v6);
        EXPECT_EQ(AltNamesText(info), san);
        X509CertInfoExit(&info);
    }
}

TEST_F(X509Test, AlternativeNamesKeepTheirKindsAndIpv6StaysUncarried) {
    X509CertInfo info = Content(Parse(Fixtures().serverCert));
    // The IPv6 address still takes a place: it counts among the seven and leaves an entry of type
    // 0 at index 3, so the indexes of the later names match the certificate.
    ASSERT_EQ(info.altNameCount, 7u);
    const X509AltNameType expected[] = {X509_ALTNAME_DNS, X509_ALTNAME_DNS,   X509_ALTNAME_IPV4, 0,
                                        X509_ALTNAME_EMAIL, X509_ALTNAME_URI, X509_ALTNAME_RID};
    for (RTS_UI32 i = 0; i < 7; ++i) EXPECT_EQ(info.altNames[i].type, expected[i]) << i;
    const RTS_UI8 address[4] = {192, 168, 7, 3};
    EXPECT_EQ(memcmp(info.altNames[2].value.ipv4, address, 4), 0);
    EXPECT_EQ(info.keyUsage, X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_ENCIPHERMENT);
    X509CertInfoExit(&info);
    // Exit clears the size, and that is how the next call recognises a description that was not
    // initialised again.
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(X509CertGetContent(Parse(Fixtures().serverCert), &info), ERR_PARAMETER) << "exited: init first";

    X509CertInfo plain = Content(Parse(Fixtures().signerCert));
    EXPECT_EQ(plain.keyUsage, 0u) << "no keyUsage extension";
    EXPECT_EQ(plain.altNameCount, 0u);
    EXPECT_EQ(plain.extKeyUsageCount, 0u);
    X509CertInfoExit(&plain);
    // A caller that passes a smaller structure than the component knows is turned away, since
    // filling it would write past its end.
    EXPECT_EQ(X509CertInfoInit(&plain, sizeof(plain) - 8), ERR_PARAMETER);
}

TEST_F(X509Test, DerAndPemGiveTheSameCertificateAndAskForTheirLength) {
    Bytes der = CertDer(Fixtures().serverCert);
    RtsByteString derIn = In(der);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE fromDer = X509ParseCertificate(&derIn, X509_FORMAT_DER, &result);
    ASSERT_EQ(result, ERR_OK);
    handles_.push_back(fromDer);
    const RTS_HANDLE fromPem = Parse(Fixtures().serverCert);
    // Parsing the same certificate twice gives two handles, so equality has to be asked of
    // X509CertCompare and not of the handle values.
    EXPECT_NE(fromDer, fromPem);
    EXPECT_TRUE(X509CertCompare(fromDer, fromPem));
    EXPECT_FALSE(X509CertCompare(fromDer, Parse(Fixtures().signerCert)));
    EXPECT_FALSE(X509CertCompare(fromDer, RTS_INVALID_HANDLE));

    const Bytes pemFile = ReadFile(Fixtures().serverCert);
    for (const auto& [format, expected] : {std::pair<RTS_UI16, Bytes>{X509_FORMAT_DER, der}, {X509_FORMAT_PEM, pemFile}}) {
        SCOPED_TRACE(format);
        // An all-zero string asks for the length: the call succeeds, writes no data and sets the
        // size.
        RtsByteString query{};
        ASSERT_EQ(X509CertGetBinary(fromDer, format, &query), ERR_OK);
        EXPECT_EQ(query.size, expected.size());
        // The buffer is one byte short and filled with 0x55, so even a partial write would show in
        // the comparison that follows.
        Bytes small(query.size - 1, 0x55);
        RtsByteString s{0, query.size - 1, small.data(), 0};
        EXPECT_EQ(X509CertGetBinary(fromDer, format, &s), ERR_BUFFERSIZE);
        EXPECT_EQ(small, Bytes(query.size - 1, 0x55)) << "nothing written into a buffer too small";
        Bytes out;
        RtsByteString o = Out(out, query.size);
        ASSERT_EQ(X509CertGetBinary(fromDer, format, &o), ERR_OK);
        EXPECT_EQ(Used(o), expected);
    }
    // Like the length query, this string has no buffer, but its first field is 5 instead of 0.
    // That contradiction is refused and not taken for a query.
    RtsByteString bad{5, 0, nullptr, 0};
    EXPECT_EQ(X509CertGetBinary(fromDer, X509_FORMAT_DER, &bad), ERR_PARAMETER);
    EXPECT_EQ(X509CertGetBinary(fromDer, 2, &bad), ERR_PARAMETER);

    // The inputs include a PEM frame with no certificate inside and a DER sequence that announces
    // three bytes but has two. Both formats are tried with each, and the handle must be invalid
    // every time.
    for (const char* garbage : {"", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "\x30\x03\x02\x01"}) {
        Bytes g = BytesOf(garbage);
        RtsByteString gs = In(g);
        EXPECT_EQ(X509ParseCertificate(&gs, X509_FORMAT_PEM, &result), RTS_INVALID_HANDLE);
        EXPECT_NE(result, ERR_OK);
        EXPECT_EQ(X509ParseCertificate(&gs, X509_FORMAT_DER, &result), RTS_INVALID_HANDLE);
    }
}

TEST_F(X509Test, ThumbprintIsTheSha1OfTheDerBytes) {
    const RTS_HANDLE h = Parse(Fixtures().serverCert);
    RTS_UI32 algorithm = 0xABCD;
    RtsByteString query{};
    ASSERT_EQ(X509CertGetThumbprint(h, &algorithm, &query), ERR_OK);
    // A SHA-1 digest has 160 bits, which are 20 bytes, so the 19-byte buffer further down is the
    // largest that must still fail.
    EXPECT_EQ(query.size, 20u);
    EXPECT_EQ(algorithm, 0xABCDu) << "a size query leaves the algorithm alone";
    Bytes out;
    RtsByteString small = Out(out, 19);
    EXPECT_EQ(X509CertGetThumbprint(h, &algorithm, &small), ERR_BUFFERSIZE);
    RtsByteString full = Out(out, 20);
    ASSERT_EQ(X509CertGetThumbprint(h, &algorithm, &full), ERR_OK);
    EXPECT_EQ(algorithm, static_cast<RTS_UI32>(CRYPTOID_SHA1));
    EXPECT_EQ(Hex(Used(full)), Thumbprint(Fixtures().serverCert));
}

TEST_F(X509Test, APublicKeyKeepsItsCertificateAliveUntilItIsReleased) {
    Bytes pem = ReadFile(Fixtures().serverCert);
    RtsByteString in = In(pem);
    RTS_RESULT result = ERR_FAILED;
    // This handle is not put into handles_, because the test closes it itself and then checks that
    // it is gone.
    RTS_HANDLE h = X509ParseCertificate(&in, X509_FORMAT_PEM, &result);
    CryptoKey key{};
    // The key holds a reference to the certificate of its own. Closing h drops one reference, and
    // X509CertKeyClose drops the last, after which h is no longer a valid handle.
    ASSERT_EQ(X509CertGetPublicKey(h, &key), ERR_OK);
    EXPECT_EQ(X509CertClose(h), ERR_OK);
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(key, &result), 2048u) << "the certificate lives on for its key";
    EXPECT_EQ(X509CertKeyClose(&key), ERR_OK);
    EXPECT_EQ(key.keyType, 0u);
    EXPECT_EQ(X509CertClose(h), ERR_INVALID_HANDLE) << "freed with its last reference";
    EXPECT_EQ(X509CertGetPublicKey(RTS_INVALID_HANDLE, &key), ERR_INVALID_HANDLE);
    CryptoKey none{};
    EXPECT_EQ(X509CertGetPrivateKey(store_, Parse(Fixtures().serverCert), &none), ERR_FAILED) << "not an own certificate";
}

// Certificates, keys and stores that an application's code opened are its own: another
// application's code is refused them, and they are closed when the application goes.
TEST_F(X509Test, AnApplicationsCertificatesKeysAndStoresAreRefusedToAnotherAndEndWithIt) {
    // The addresses of these two variables identify the applications; their equal values play no
    // part.
    const int appA = 0;
    const int appB = 0;
    RTS_HANDLE cert = RTS_INVALID_HANDLE, store = RTS_INVALID_HANDLE;
    CryptoKey key{};
    Bytes pem = ReadFile(Fixtures().serverCert);
    RtsByteString in = In(pem);
    RTS_RESULT result = ERR_FAILED;
    {
        // What is opened while the scope lives belongs to appA. The scope ends with the block, so
        // the variables are declared outside to be usable in the later ones.
        pal::OwnerScope a(&appA);
        cert = X509ParseCertificate(&in, X509_FORMAT_PEM, &result);
        ASSERT_EQ(result, ERR_OK);
        store = X509CertStoreOpen(0x7E52, &result);
        ASSERT_EQ(result, ERR_OK);
        ASSERT_EQ(X509CertGetPublicKey(cert, &key), ERR_OK);
    }
    {
        pal::OwnerScope b(&appB);
        RtsByteString thumbprint{};
        RTS_UI32 algorithm = 0;
        EXPECT_EQ(X509CertGetThumbprint(cert, &algorithm, &thumbprint), ERR_INVALID_HANDLE);
        EXPECT_FALSE(X509CertIsDateValid(cert, &result));
        // The predicates answer false and report the refused handle as ERR_PARAMETER, where the
        // other certificate calls here return ERR_INVALID_HANDLE.
        EXPECT_EQ(result, ERR_PARAMETER);
        EXPECT_EQ(CryptoGetAsymmetricKeyLength(key, &result), 0u);
        EXPECT_EQ(X509CertClose(cert), ERR_INVALID_HANDLE);
        // A successful close clears the key structure it is given, so the attempt is made on a
        // copy and the first application's key stays usable below.
        CryptoKey copy = key;  // the other application's own variable
        EXPECT_EQ(X509CertKeyClose(&copy), ERR_INVALID_HANDLE);
        EXPECT_EQ(X509CertStoreClose(store), ERR_INVALID_HANDLE);
        EXPECT_EQ(X509CertStoreGetFirstCert(store, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_OWN, &result), RTS_INVALID_HANDLE);
    }
    EXPECT_GE(cmplog::testing::CountLogged(CMPID_CmpOpenSSL, "which is another application's certificate"), 1u);
    {
        // Its own code still uses them, and so does the runtime.
        pal::OwnerScope a(&appA);
        EXPECT_TRUE(X509CertIsDateValid(cert, &result));
        EXPECT_EQ(CryptoGetAsymmetricKeyLength(key, &result), 2048u);
    }
    // Outside of both scopes no application is the caller, and the runtime itself is let through.
    EXPECT_TRUE(X509CertIsDateValid(cert, &result));

    // Closing by owner removes the certificate even though its public key was not closed first, so
    // the later uses of the handle are refused.
    EXPECT_EQ(pal::CloseOwned(&appA), 2u) << "the certificate (with the key that names it) and the store";
    EXPECT_FALSE(X509CertIsDateValid(cert, &result));
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(X509CertStoreClose(store), ERR_INVALID_HANDLE);
}

TEST_F(X509Test, PredicatesAnswerForValidHandlesOnly) {
    const RTS_HANDLE server = Parse(Fixtures().serverCert);
    const RTS_HANDLE signer = Parse(Fixtures().signerCert);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_TRUE(X509CertIsDateValid(server, &result));
    EXPECT_EQ(result, ERR_OK);
    EXPECT_FALSE(X509CertIsSelfSigned(server, &result));
    EXPECT_TRUE(X509CertIsSelfSigned(signer, &result));
    // Besides the invalid and the null handle, this tries the address of an ordinary variable:
    // readable memory that is no certificate and has to be recognised as such.
    for (RTS_HANDLE bad : {RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(nullptr), static_cast<RTS_HANDLE>(&result)}) {
        EXPECT_FALSE(X509CertIsDateValid(bad, &result));
        EXPECT_EQ(result, ERR_PARAMETER);
    }

    Key key = LoadKey(Fixtures().signerKey);
    // The first pair gives a validity that has already ended, the second one that has not begun,
    // so both ends of the check are covered.
    for (const auto& [before, after] : {std::pair<long, long>{-10, -1}, {1, 10}}) {
        Bytes der = MakeCertDer({"Out of time", 7, before, after}, key.get(), nullptr, key.get());
        RtsByteString d = In(der);
        RTS_HANDLE h = X509ParseCertificate(&d, X509_FORMAT_DER, &result);
        handles_.push_back(h);
        EXPECT_FALSE(X509CertIsDateValid(h, &result)) << before << ".." << after;
    }

    RtsOID usages[2] = {};
    ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.1", &usages[0]), ERR_OK);  // serverAuth
    ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.2", &usages[1]), ERR_OK);  // clientAuth
    EXPECT_TRUE(X509CertHasExtendedKeyUsage(server, 2, usages, &result));
    RtsOID codeSigning{};
    ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.3", &codeSigning), ERR_OK);
    // An absent usage is a proper answer, false with ERR_OK. Asking with an empty list, as below,
    // is a mistake of the caller and gives ERR_PARAMETER, so the result has to be read along with
    // the false.
    EXPECT_FALSE(X509CertHasExtendedKeyUsage(server, 1, &codeSigning, &result));
    EXPECT_EQ(result, ERR_OK);
    // A certificate without the extension is treated as not having the usage, although X.509
    // itself sets no restriction in that case.
    EXPECT_FALSE(X509CertHasExtendedKeyUsage(signer, 1, usages, &result));
    EXPECT_FALSE(X509CertHasExtendedKeyUsage(server, 0, usages, &result));
    EXPECT_EQ(result, ERR_PARAMETER);

    EXPECT_TRUE(X509CertCheckHost(server, "plc.example.test", 0, &result));
    EXPECT_TRUE(X509CertCheckHost(server, "line1.plant.example.test", 0, &result));
    // The same host name passed without the flag, so it matches through a wildcard name of the
    // certificate. Forbidding wildcards must turn the answer into false.
    EXPECT_FALSE(X509CertCheckHost(server, "line1.plant.example.test", X509_CHECK_NO_WILDCARDS, &result));
    EXPECT_FALSE(X509CertCheckHost(server, "other.example.test", 0, &result));
    EXPECT_FALSE(X509CertCheckHost(server, nullptr, 0, &result));
    EXPECT_EQ(result, ERR_PARAMETER);
    // The two addresses differ in the last byte, so a comparison that stopped early would accept
    // the wrong one.
    const RTS_UI8 ours[4] = {192, 168, 7, 3}, theirs[4] = {192, 168, 7, 4};
    EXPECT_TRUE(X509CertCheckIP(server, ours, 0, &result));
    EXPECT_FALSE(X509CertCheckIP(server, theirs, 0, &result));
}

TEST_F(X509Test, ObjectIdsConvertBetweenTextAndBytes) {
    RtsOID cn{};
    ASSERT_EQ(RtsOIDCreate("2.5.4.3", &cn), ERR_OK);
    EXPECT_EQ(cn.length, 3u);
    // The first two numbers share one byte, 2 * 40 + 5 = 85 = 0x55, followed by 04 and 03. That is
    // why four numbers take three bytes.
    EXPECT_EQ(Hex(cn.data.bytes, 3), "550403");
    EXPECT_EQ(OidText(cn, false), "commonName");
    EXPECT_EQ(OidText(cn, true), "2.5.4.3");
    Bytes small;
    RtsByteString four = Out(small, 4);
    // A text cut to the buffer names another object: no success, and the size asks for room.
    EXPECT_EQ(RtsOIDGetID(&cn, &four), ERR_BUFFERSIZE);
    EXPECT_STREQ(reinterpret_cast<char*>(small.data()), "2.5");
    EXPECT_EQ(four.size, 7u) << "the full length of the text";
    Bytes exact;
    RtsByteString eight = Out(exact, 8);
    EXPECT_EQ(RtsOIDGetID(&cn, &eight), ERR_OK) << "the text and its end fit";
    EXPECT_STREQ(reinterpret_cast<char*>(exact.data()), "2.5.4.3");
    RtsByteString none{};
    // An empty string also gives ERR_BUFFERSIZE here, unlike the length queries for a
    // certificate's bytes and thumbprint, which return ERR_OK.
    EXPECT_EQ(RtsOIDGetID(&cn, &none), ERR_BUFFERSIZE);

    RtsOID longer{};
    ASSERT_EQ(RtsOIDCreate("1.3.6.1.4.1.99999.1.2.3.4.5.6.7.8.9", &longer), ERR_OK);
    EXPECT_EQ(longer.length, 17u) << "kept on the heap";
    EXPECT_EQ(OidText(longer, true), "1.3.6.1.4.1.99999.1.2.3.4.5.6.7.8.9");
    EXPECT_EQ(RtsOIDClear(&longer), ERR_OK);
    EXPECT_EQ(longer.length, 0u);

    RtsOID untouched = cn;
    // Names are not accepted as input, although RtsOIDGetName returns them. The failed call leaves
    // the target as it was, so an id that is already set survives it.
    EXPECT_EQ(RtsOIDCreate("commonName", &untouched), ERR_FAILED);
    EXPECT_EQ(untouched.length, 3u);
    EXPECT_EQ(RtsOIDClear(nullptr), ERR_PARAMETER);
}

}  // namespace
