// The crypto functions against the openssl command line: every cipher, digest and HMAC of the
// table on the same vectors, RSA encryption and signatures in both directions, and the size,
// handle and failure rules of the table and the byte strings.
#include "CmpLogTestEntries.h"
#include "OpenSSLTestSupport.h"

#include <cstring>
#include <filesystem>

namespace {

using namespace ossltest;

// A failed lookup is reported with the id in hex but does not stop the test, so the handle comes
// back even then and the call that uses it fails as well.
RTS_HANDLE Algorithm(RTS_UI32 id) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = CryptoGetAlgorithmById(id, &result);
    EXPECT_EQ(result, ERR_OK) << std::hex << id;
    return h;
}

// Byte i is start + 7 * i modulo 256, so Pattern(3, 1) gives 1, 8, 15. As 7 is odd, the values
// repeat only after 256 bytes, which makes swapped or shifted blocks show up in a comparison.
Bytes Pattern(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + 7 * i);
    return b;
}

// Each test gets a started component with its own RSA certificate. privateKey_ comes with that
// certificate and publicKey_ is taken out of it, so the two belong together and also match the
// serverKey and serverCert files given to the openssl commands.
class CryptoTest : public OpenSSLTest {
protected:
    void SetUp() override {
        OpenSSLTest::SetUp();
        // The certificate and key are placed before Start, and OwnCertificate asks for them only
        // afterwards; keep this order.
        PlaceOwn(Fixtures().serverCert, Fixtures().serverKey);
        Start();
        own_ = OwnCertificate(&privateKey_);
        // A fatal failure here skips the test body, but TearDown still runs. It then exits a
        // publicKey_ that may never have been filled, which is why both keys start out zeroed.
        ASSERT_EQ(X509CertGetPublicKey(own_, &publicKey_), ERR_OK);
    }
    void TearDown() override {
        // The keys go first, so that the log check below also covers the blocks they free, and
        // before the base class takes down what Start brought up.
        CryptoKeyExit(&privateKey_);
        CryptoKeyExit(&publicKey_);
        // OpenSSL allocates and frees through the runtime's heap, and only blocks of it.
        EXPECT_TRUE(cmplog::testing::EntriesWith("is no block of the heap").empty());
        OpenSSLTest::TearDown();
    }

    // Writes bytes to a file of the test directory and gives its path.
    std::string Put(const std::string& name, const Bytes& bytes) {
        // The path comes back in single quotes, ready for a shell command. Tests also pass empty
        // bytes to get the quoted path of a file that openssl is about to write.
        WriteFile(dir_.file(name), bytes);
        return "'" + dir_.file(name) + "'";
    }
    // Takes the bare name that was given to Put, not the quoted path Put returned.
    Bytes Get(const std::string& name) { return ReadFile(dir_.file(name)); }

    RTS_HANDLE own_ = RTS_INVALID_HANDLE;
    CryptoKey privateKey_{};
    CryptoKey publicKey_{};
};

// --- the algorithm table ---------------------------------------------------------------------

TEST_F(CryptoTest, TableRowsComeFromOpenSSLAndEnumerateInTheirFixedOrder) {
    RTS_RESULT result = ERR_FAILED;
    const CryptoAlgorithm* cfb = CryptoGetAlgorithmInfo(CryptoGetAlgorithmById(CRYPTOID_AES_128_CFB, &result), nullptr);
    ASSERT_NE(cfb, nullptr);
    EXPECT_STREQ(cfb->name, "AES-128-CFB");
    // Sizes are in bytes: a 128 bit key is 16. The block size of 1 marks a mode that works like a
    // stream cipher, while the IV still has the 16 bytes of an AES block.
    EXPECT_EQ(cfb->size, 16u);
    EXPECT_EQ(cfb->blockSize, 1u);
    EXPECT_EQ(cfb->ivLength, 16u);
    // One past 0x1005, the highest symmetric id in the walks below; a new cipher with this id
    // would need another unknown id here.
    EXPECT_EQ(CryptoGetAlgorithmById(0x1006, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);

    // The expected order is that of the table's rows, not of the ids: the signature walk starts
    // with 0x5003 and 0x5004 before 0x5001. Names do not identify a row either, since 0x5003 and
    // 0x5001 both read RSA-SHA1, so ids and names are compared separately.
    const struct {
        RTS_UI32 type;
        std::vector<RTS_UI32> ids;
        std::vector<std::string> names;
    } walks[] = {
        {CRYPTO_SIGNATURE,
         {0x5003, 0x5004, 0x5001, 0x5002, 0x5005},
         {"RSA-SHA1", "RSA-SHA256", "RSA-SHA1", "RSA-SHA256", "RSA-SHA256"}},
        {CRYPTO_SYMMETRIC,
         {0x1001, 0x1002, 0x1003, 0x1004, 0x1005},
         {"AES-128-CBC", "AES-128-CFB", "AES-256-CBC", "DES-CBC", "AES-256-CTR"}},
        {CRYPTO_HASH, {0x3001, 0x3002, 0x3003, 0x3004, 0x3005, 0x3006}, {"MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}},
        {CRYPTO_ASYMMETRIC, {0x2001, 0x2002, 0x2003}, {"RSA", "RSA-OAEP", "RSA-PKCS1-V15"}},
    };
    for (const auto& walk : walks) {
        std::vector<RTS_UI32> ids;
        std::vector<std::string> names;
        char name[32];
        RTS_UI32 id = 0;
        RTS_HANDLE h = CryptoGetFirstAlgorithm(walk.type, name, sizeof(name), &id, &result);
        // Each step overwrites id and name, so both are stored before moving on. The room of 32
        // leaves space for a terminator behind the longest name, RSA-PKCS1-V15 with 13 characters.
        while (h != RTS_INVALID_HANDLE) {
            ids.push_back(id);
            names.push_back(name);
            h = CryptoGetNextAlgorithm(h, walk.type, name, sizeof(name), &id, &result);
        }
        // The normal end of a walk reports the same result as a bad handle, so a caller has to
        // stop on the returned handle and cannot tell the two cases apart by the result.
        EXPECT_EQ(result, ERR_INVALID_HANDLE);
        EXPECT_EQ(ids, walk.ids);
        EXPECT_EQ(names, walk.names);
    }
    // Names are copied like strncpy: a name that fills the room stays unterminated.
    char cut[4] = {'#', '#', '#', '#'};
    // The first symmetric row is AES-128-CBC, so a room of 3 takes "AES" and leaves the fourth
    // character alone. The string is built with an explicit length because cut has no terminator.
    CryptoGetFirstAlgorithm(CRYPTO_SYMMETRIC, cut, 3, nullptr, &result);
    EXPECT_EQ(std::string(cut, 4), "AES#");
}

// Handles are pointers to table rows. The three bad ones point 4 bytes into a row, one row behind
// the end and one row before the start. This relies on AES-128-CBC being the first row and
// CRYPTOID_RSA_SHA256_PSS the last; a row added at either end means picking new ones here.
TEST_F(CryptoTest, HandlesMustBeWholeRowsOfTheAskedType) {
    auto* first = static_cast<CryptoAlgorithm*>(Algorithm(CRYPTOID_AES_128_CBC));
    auto* last = static_cast<CryptoAlgorithm*>(Algorithm(CRYPTOID_RSA_SHA256_PSS));
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(reinterpret_cast<char*>(first) + 4), static_cast<RTS_HANDLE>(last + 1),
                           static_cast<RTS_HANDLE>(first - 1)}) {
        EXPECT_EQ(CryptoGetNextAlgorithm(bad, CRYPTO_SYMMETRIC, nullptr, 0, nullptr, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_INVALID_HANDLE);
        EXPECT_EQ(CryptoGetAlgorithmInfo(bad, nullptr), nullptr);
    }
    Bytes key = Pattern(16, 1), iv = Pattern(16, 2), plain = Pattern(16, 3), cipher;
    RtsByteString p = In(plain), v = In(iv), c = Out(cipher, 64);
    // A genuine row of the wrong type is an invalid handle, whereas RTS_INVALID_HANDLE itself
    // counts as a bad parameter.
    EXPECT_EQ(CryptoSymmetricEncrypt(Algorithm(CRYPTOID_SHA256), &p, RawKey(key), &v, 1, &c), ERR_INVALID_HANDLE);
    EXPECT_EQ(CryptoSymmetricEncrypt(RTS_INVALID_HANDLE, &p, RawKey(key), &v, 1, &c), ERR_PARAMETER);
}

// --- symmetric ciphers -----------------------------------------------------------------------

TEST_F(CryptoTest, CiphersAgreeWithOpensslEncInBothDirections) {
    // The command text lands behind "openssl enc -", so it can carry further options. Single DES
    // lives in OpenSSL's legacy provider, and naming one provider stops the default one from
    // loading by itself, hence both are named.
    const struct {
        RTS_UI32 id;
        const char* command;
        size_t keySize;
        size_t ivSize;
    } ciphers[] = {
        {CRYPTOID_AES_128_CBC, "aes-128-cbc", 16, 16},
        {CRYPTOID_AES_128_CFB, "aes-128-cfb", 16, 16},
        {CRYPTOID_AES_256_CBC, "aes-256-cbc", 32, 16},
        {CRYPTOID_DES_CBC, "des-cbc -provider legacy -provider default", 8, 8},
        {CRYPTOID_AES_256_CTR, "aes-256-ctr", 32, 16},
    };
    for (const auto& cipher : ciphers) {
        for (bool padding : {false, true}) {
            SCOPED_TRACE(std::string(cipher.command) + (padding ? " padded" : " nopad"));
            Bytes key = Pattern(cipher.keySize, 0x11), iv = Pattern(cipher.ivSize, 0x22);
            // Without padding a whole number of blocks; with padding an odd length.
            Bytes plain = Pattern(padding ? 37 : 48, 0x33);
            // With -K and -iv the key and IV are used as given, with no password derivation and no
            // salt header, so the output is bare cipher text that can be compared byte for byte.
            const std::string peer = "openssl enc -" + std::string(cipher.command) + " -K " + Hex(key) + " -iv " +
                                     Hex(iv) + (padding ? "" : " -nopad");
            MustShell(peer + " -in " + Put("plain", plain) + " -out " + Put("theirs", {}));
            const Bytes theirs = Get("theirs");

            Bytes ours;
            // A byte string without data asks for the size: the first call only fills query.size,
            // and the second encrypts into a buffer of just that size. For 37 padded bytes that is
            // 48 with AES-CBC and 40 with DES.
            RtsByteString p = In(plain), v = In(iv), query{};
            ASSERT_EQ(CryptoSymmetricEncrypt(Algorithm(cipher.id), &p, RawKey(key), &v, padding, &query), ERR_OK);
            RtsByteString c = Out(ours, query.size);
            ASSERT_EQ(CryptoSymmetricEncrypt(Algorithm(cipher.id), &p, RawKey(key), &v, padding, &c), ERR_OK);
            EXPECT_EQ(Hex(Used(c)), Hex(theirs));

            MustShell(peer + " -d -in " + Put("ours", Used(c)) + " -out " + Put("back", {}));
            EXPECT_EQ(Get("back"), plain);
            Bytes decrypted, theirsCopy = theirs;
            // The room is that of the cipher text, not of the plain text, because decryption asks
            // for that much even if padding is removed afterwards.
            RtsByteString t = In(theirsCopy), d = Out(decrypted, theirs.size());
            ASSERT_EQ(CryptoSymmetricDecrypt(Algorithm(cipher.id), &t, RawKey(key), &v, padding, &d), ERR_OK);
            EXPECT_EQ(Used(d), plain);
        }
    }
}

TEST_F(CryptoTest, CipherSizesFollowThePaddingAndFailuresLeaveNothingBehind) {
    const RTS_HANDLE cbc = Algorithm(CRYPTOID_AES_128_CBC);
    Bytes key = Pattern(16, 1), iv = Pattern(16, 2);
    RtsByteString v = In(iv);
    // Padding always adds at least one byte, so 16 bytes grow to 32 and an empty text to 16.
    // Without padding the size is still rounded up to whole blocks: 15 gives 16, although such a
    // text cannot be encrypted.
    const struct {
        size_t plain;
        RTS_BOOL padding;
        RTS_UI32 needed;
    } sizes[] = {{16, 1, 32}, {15, 1, 16}, {15, 0, 16}, {32, 0, 32}, {0, 1, 16}};
    for (const auto& s : sizes) {
        Bytes plain = Pattern(s.plain, 3);
        RtsByteString p = In(plain), query{};
        EXPECT_EQ(CryptoSymmetricEncrypt(cbc, &p, RawKey(key), &v, s.padding, &query), ERR_OK);
        EXPECT_EQ(query.size, s.needed) << s.plain << " padding " << s.padding;
    }
    // 15 bytes without padding pass the size check and fail in OpenSSL; nothing of them stays.
    Bytes plain = Pattern(15, 3), cipher(16, 0xEE);
    // The size of 5 and the 0xEE bytes are there to be wiped: the failing call must set the size
    // to 0 and clear all 16 bytes of room.
    RtsByteString p = In(plain), c{5, 16, cipher.data(), 0};
    EXPECT_EQ(CryptoSymmetricEncrypt(cbc, &p, RawKey(key), &v, 0, &c), ERR_FAILED);
    EXPECT_EQ(c.size, 0u);
    EXPECT_EQ(cipher, Bytes(16, 0));
    // The padded text needs 16 bytes. A short buffer gives ERR_FAILED for the ciphers, where the
    // RSA and Base64 functions answer ERR_BUFFERSIZE.
    RtsByteString small = Out(cipher, 15);
    EXPECT_EQ(CryptoSymmetricEncrypt(cbc, &p, RawKey(key), &v, 1, &small), ERR_FAILED);

    // A stream cipher keeps the length with or without padding.
    Bytes key32 = Pattern(32, 4), five = Pattern(5, 5), out;
    for (RTS_BOOL padding : {0, 1}) {
        RtsByteString f = In(five), o = Out(out, 16);
        EXPECT_EQ(CryptoSymmetricEncrypt(Algorithm(CRYPTOID_AES_256_CTR), &f, RawKey(key32), &v, padding, &o), ERR_OK);
        EXPECT_EQ(o.size, 5u);
    }

    // Wrong key length, IV length and cipher text length; a wrong key fails the padding check.
    Bytes shortKey = Pattern(15, 1), shortIv = Pattern(8, 1), cipher17 = Pattern(17, 1), plainOut;
    // With 64 bytes of room, the output buffer cannot be the reason for the three refusals that
    // follow.
    RtsByteString sv = In(shortIv), c17 = In(cipher17), po = Out(plainOut, 64);
    EXPECT_EQ(CryptoSymmetricEncrypt(cbc, &p, RawKey(shortKey), &v, 1, &po), ERR_PARAMETER);
    EXPECT_EQ(CryptoSymmetricEncrypt(cbc, &p, RawKey(key), &sv, 1, &po), ERR_PARAMETER);
    EXPECT_EQ(CryptoSymmetricDecrypt(cbc, &c17, RawKey(key), &v, 1, &po), ERR_PARAMETER);
    // Two whole blocks, 32 bytes, so the length check passes and only the padding can be wrong.
    Bytes sixteen = Pattern(32, 9);
    RtsByteString s16 = In(sixteen), query{};
    EXPECT_EQ(CryptoSymmetricDecrypt(cbc, &s16, RawKey(key), &v, 1, &query), ERR_OK);
    EXPECT_EQ(query.size, 32u) << "decryption asks for the cipher text's length";
    Bytes garbage;
    RtsByteString g = Out(garbage, 32);
    // These bytes were never encrypted under this key, so the last block does not end in valid
    // padding. The first block may be decrypted before that shows, which is why the whole buffer
    // must be zero afterwards. Other pattern values could by chance decrypt to valid padding,
    // roughly once in 256.
    EXPECT_EQ(CryptoSymmetricDecrypt(cbc, &s16, RawKey(key), &v, 1, &g), ERR_FAILED);
    EXPECT_EQ(g.size, 0u);
    EXPECT_EQ(garbage, Bytes(32, 0));
}

// --- hashes and HMAC -------------------------------------------------------------------------

TEST_F(CryptoTest, DigestsAndHmacsAgreeWithOpensslDgst) {
    const struct {
        RTS_UI32 hash;
        RTS_UI32 hmac;
        const char* name;
    } digests[] = {
        {CRYPTOID_MD5, CRYPTOID_HMAC_MD5, "md5"},          {CRYPTOID_SHA1, CRYPTOID_HMAC_SHA1, "sha1"},
        {CRYPTOID_SHA224, CRYPTOID_HMAC_SHA224, "sha224"}, {CRYPTOID_SHA256, CRYPTOID_HMAC_SHA256, "sha256"},
        {CRYPTOID_SHA384, CRYPTOID_HMAC_SHA384, "sha384"}, {CRYPTOID_SHA512, CRYPTOID_HMAC_SHA512, "sha512"},
    };
    // The -hmac option below spells out the same key, so the two must change together.
    Bytes data = Pattern(1000, 0x42), key = BytesOf("velmora-hmac-key");
    const std::string file = Put("data", data);
    for (const auto& d : digests) {
        SCOPED_TRACE(d.name);
        // With -r the hex digest comes first and the file name behind it. 128 digits cover the
        // longest digest, the 64 bytes of SHA-512; for a shorter one the comparison cuts again,
        // for MD5 to 2 * 16 = 32 digits.
        const std::string hash = MustShell(std::string("openssl dgst -") + d.name + " -r " + file).substr(0, 128);
        const std::string mac =
            MustShell(std::string("openssl dgst -") + d.name + " -hmac velmora-hmac-key -r " + file).substr(0, 128);
        Bytes out;
        RtsByteString in = In(data), o = Out(out, 64);
        ASSERT_EQ(CryptoGenerateHash(Algorithm(d.hash), &in, &o), ERR_OK);
        EXPECT_EQ(Hex(Used(o)), hash.substr(0, 2 * o.size));
        // Sets up the full 64 bytes again, since o still describes the hash just made.
        o = Out(out, 64);
        ASSERT_EQ(CryptoHMACSign(Algorithm(d.hmac), &in, RawKey(key), &o), ERR_OK);
        EXPECT_EQ(Hex(Used(o)), mac.substr(0, 2 * o.size));
        Bytes expected = Used(o);
        RtsByteString e = In(expected);
        EXPECT_EQ(CryptoHMACVerify(Algorithm(d.hmac), &in, RawKey(key), &e), ERR_OK);
    }
}

TEST_F(CryptoTest, HmacCheckComparesTheDigestSizedPrefix) {
    const RTS_HANDLE sha256 = Algorithm(CRYPTOID_HMAC_SHA256);
    Bytes data = BytesOf("message"), key = BytesOf("key"), mac;
    RtsByteString in = In(data), m = Out(mac, 32);
    ASSERT_EQ(CryptoHMACSign(sha256, &in, RawKey(key), &m), ERR_OK);
    // Copies are taken of the good MAC because mac itself is reused as a short buffer at the end.
    Bytes longer = mac;
    longer.insert(longer.end(), {1, 2, 3, 4});
    RtsByteString l = In(longer);
    EXPECT_EQ(CryptoHMACVerify(sha256, &in, RawKey(key), &l), ERR_OK) << "bytes behind the digest are not compared";
    Bytes wrong = mac;
    // The last byte of the digest is changed, and only by one bit, to show that the comparison
    // reaches the end of the 32 bytes.
    wrong[31] ^= 1;
    RtsByteString w = In(wrong);
    EXPECT_EQ(CryptoHMACVerify(sha256, &in, RawKey(key), &w), ERR_SIGNATURE_MISMATCH);
    Bytes shorter(mac.begin(), mac.begin() + 31);
    RtsByteString s = In(shorter);
    // Too few bytes are a bad parameter rather than a mismatch, as there is no whole digest to
    // compare.
    EXPECT_EQ(CryptoHMACVerify(sha256, &in, RawKey(key), &s), ERR_PARAMETER);
    Bytes emptyKey;
    EXPECT_EQ(CryptoHMACSign(sha256, &in, RawKey(emptyKey), &m), ERR_PARAMETER);
    RtsByteString small = Out(mac, 31);
    EXPECT_EQ(CryptoHMACSign(sha256, &in, RawKey(key), &small), ERR_PARAMETER);
}

// --- RSA -------------------------------------------------------------------------------------

TEST_F(CryptoTest, RsaEncryptionAgreesWithOpensslPkeyutl) {
    // The key has 256 bytes and each text must fit one block: PKCS1 leaves 256 - 11 = 245, OAEP
    // with SHA-1, the pkeyutl default, 256 - 42 = 214, and the raw row takes exactly 256.
    const struct {
        RTS_UI32 id;
        const char* mode;
        size_t plain;
    } paddings[] = {{CRYPTOID_RSA_PKCS1_V15, "pkcs1", 200}, {CRYPTOID_RSA_OAEP, "oaep", 100}, {CRYPTOID_RSA, "none", 256}};
    const std::string key = "'" + Fixtures().serverKey + "'";
    const std::string cert = "'" + Fixtures().serverCert + "'";
    for (const auto& padding : paddings) {
        SCOPED_TRACE(padding.mode);
        Bytes plain = Pattern(padding.plain, 0x10);
        // The raw row compares all 256 bytes, so this leading zero must also survive the way back.
        plain[0] = 0;  // below the modulus for the raw rows
        Bytes cipher;
        RtsByteString p = In(plain), c = Out(cipher, 256);
        ASSERT_EQ(CryptoAsymmetricEncrypt(Algorithm(padding.id), &p, publicKey_, &c), ERR_OK);
        ASSERT_EQ(c.size, 256u);
        // PKCS1 and OAEP encryption mix in random bytes, so two cipher texts of one plain text
        // differ. Agreement is therefore shown by letting each side decrypt what the other
        // encrypted.
        MustShell("openssl pkeyutl -decrypt -inkey " + key + " -pkeyopt rsa_padding_mode:" + padding.mode + " -in " +
                  Put("c", Used(c)) + " -out " + Put("p", {}));
        EXPECT_EQ(Get("p"), plain);

        MustShell("openssl pkeyutl -encrypt -certin -inkey " + cert + " -pkeyopt rsa_padding_mode:" + padding.mode +
                  " -in " + Put("p2", plain) + " -out " + Put("c2", {}));
        Bytes theirs = Get("c2"), back;
        RtsByteString t = In(theirs), b = Out(back, 256);
        ASSERT_EQ(CryptoAsymmetricDecrypt(Algorithm(padding.id), &t, privateKey_, &b), ERR_OK);
        EXPECT_EQ(Used(b), plain);
    }
}

TEST_F(CryptoTest, LongTextsGoInBlocksOfTheKeySize) {
    const RTS_HANDLE pkcs1 = Algorithm(CRYPTOID_RSA_PKCS1_V15);
    // 245 bytes just fill one PKCS1 block of the 256 byte key; the 246th byte opens a second block
    // and doubles the cipher text to 512.
    for (const auto& [plainSize, cipherSize] : {std::pair<size_t, RTS_UI32>{245, 256}, {246, 512}}) {
        Bytes plain = Pattern(plainSize, 1);
        RtsByteString p = In(plain), query{};
        ASSERT_EQ(CryptoAsymmetricEncrypt(pkcs1, &p, publicKey_, &query), ERR_OK);
        EXPECT_EQ(query.size, cipherSize);
    }
    Bytes plain = Pattern(246, 1), cipher, back;
    RtsByteString p = In(plain), c = Out(cipher, 511);
    EXPECT_EQ(CryptoAsymmetricEncrypt(pkcs1, &p, publicKey_, &c), ERR_BUFFERSIZE);
    c = Out(cipher, 512);
    ASSERT_EQ(CryptoAsymmetricEncrypt(pkcs1, &p, publicKey_, &c), ERR_OK);
    // The blocks decrypt one by one with the openssl command line too.
    const Bytes second(cipher.begin() + 256, cipher.end());
    MustShell("openssl pkeyutl -decrypt -inkey '" + Fixtures().serverKey + "' -in " + Put("b2", second) + " -out " +
              Put("p2", {}));
    EXPECT_EQ(Get("p2"), Bytes(plain.begin() + 245, plain.end()));
    RtsByteString all = In(cipher), b = Out(back, 512);
    ASSERT_EQ(CryptoAsymmetricDecrypt(pkcs1, &all, privateKey_, &b), ERR_OK);
    EXPECT_EQ(Used(b), plain);
    // Decryption wants room for the whole cipher text, 512 bytes, even though only 246 come out.
    RtsByteString small = Out(back, 511);
    EXPECT_EQ(CryptoAsymmetricDecrypt(pkcs1, &all, privateKey_, &small), ERR_BUFFERSIZE);
    // Keys the wrong way round are no keys for the operation.
    EXPECT_EQ(CryptoAsymmetricEncrypt(pkcs1, &p, privateKey_, &c), ERR_PARAMETER);
    EXPECT_EQ(CryptoAsymmetricDecrypt(pkcs1, &all, publicKey_, &b), ERR_PARAMETER);
}

TEST_F(CryptoTest, SignaturesAgreeWithOpensslAndOaepRowsFailCleanly) {
    Bytes data = Pattern(300, 0x5A);
    const std::string file = Put("data", data);
    const std::string key = "'" + Fixtures().serverKey + "'";
    // The -verify option of openssl dgst reads a public key file, not a certificate, so the key is
    // extracted first.
    MustShell("openssl x509 -in '" + Fixtures().serverCert + "' -pubkey -noout -out " + Put("pub.pem", {}));
    const std::string pub = "'" + dir_.file("pub.pem") + "'";
    // PKCS1 signatures hold nothing random, so both sides must produce the same bytes. PSS uses a
    // fresh salt for each signature, which leaves only verification in both directions; the salt
    // length is set to that of the digest, 32 bytes for SHA-256.
    const struct {
        RTS_UI32 id;
        const char* digest;
        const char* options;
        bool deterministic;
    } rows[] = {
        {CRYPTOID_RSA_SHA1_PKCS1, "sha1", "", true},
        {CRYPTOID_RSA_SHA256_PKCS1, "sha256", "", true},
        {CRYPTOID_RSA_SHA256_PSS, "sha256", " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        Bytes signature;
        RtsByteString d = In(data), s = Out(signature, 256);
        ASSERT_EQ(CryptoSignatureGenerate(Algorithm(row.id), &d, privateKey_, &s), ERR_OK);
        ASSERT_EQ(s.size, 256u);
        const std::string dgst = std::string("openssl dgst -") + row.digest + row.options;
        EXPECT_NE(MustShell(dgst + " -verify " + pub + " -signature " + Put("ours.sig", signature) + " " + file)
                      .find("Verified OK"),
                  std::string::npos);
        MustShell(dgst + " -sign " + key + " -out " + Put("theirs.sig", {}) + " " + file);
        Bytes theirs = Get("theirs.sig");
        if (row.deterministic) {
            EXPECT_EQ(Hex(signature), Hex(theirs));
        }
        RtsByteString t = In(theirs);
        EXPECT_EQ(CryptoSignatureVerify(Algorithm(row.id), &d, publicKey_, &t), ERR_OK);

        Bytes changed = data;
        changed[10] ^= 1;
        RtsByteString c = In(changed);
        EXPECT_EQ(CryptoSignatureVerify(Algorithm(row.id), &c, publicKey_, &t), ERR_SIGNATURE_MISMATCH);
        // A signature of 255 bytes counts as a mismatch, unlike a short HMAC, which is a bad
        // parameter.
        Bytes shorter(theirs.begin(), theirs.end() - 1);
        RtsByteString sh = In(shorter);
        EXPECT_EQ(CryptoSignatureVerify(Algorithm(row.id), &d, publicKey_, &sh), ERR_SIGNATURE_MISMATCH);
    }
    for (RTS_UI32 oaep : {CRYPTOID_RSA_SHA1_OAEP, CRYPTOID_RSA_SHA256_OAEP}) {
        Bytes signature(256, 0x77);
        RtsByteString d = In(data), s = Out(signature, 256);
        // Fills the buffer again after Out has prepared it, so that zeros afterwards must come
        // from the failed call. The length stays 256, so the vector keeps its memory and s still
        // points to it.
        signature.assign(256, 0x77);
        EXPECT_EQ(CryptoSignatureGenerate(Algorithm(oaep), &d, privateKey_, &s), ERR_FAILED);
        EXPECT_EQ(signature, Bytes(256, 0)) << "nothing of a failed signature stays";
        // ERR_FAILED rather than a mismatch: for these rows the operation itself fails, whatever
        // the signature holds.
        RtsByteString full = In(signature);
        EXPECT_EQ(CryptoSignatureVerify(Algorithm(oaep), &d, publicKey_, &full), ERR_FAILED);
    }
    Bytes small;
    RtsByteString d = In(data), s = Out(small, 255);
    EXPECT_EQ(CryptoSignatureGenerate(Algorithm(CRYPTOID_RSA_SHA256_PKCS1), &d, privateKey_, &s), ERR_BUFFERSIZE);
}

TEST_F(CryptoTest, KeyLengthOfPublicAndPrivateKeys) {
    RTS_RESULT result = ERR_FAILED;
    // The length is in bits, 256 bytes times 8, while the buffer sizes elsewhere are in bytes.
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(publicKey_, &result), 2048u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(privateKey_, &result), 2048u);
    Bytes raw = Pattern(16, 0);
    // A raw key has no RSA length, so the value is 0 and the result tells why.
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(RawKey(raw), &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
}

// --- byte strings, keys and Base64 -----------------------------------------------------------

TEST_F(CryptoTest, ByteStringsOwnOnlyWhatTheyAllocated) {
    RtsByteString s{};
    // Null memory makes the function allocate, and the allocated flag records that Exit has to
    // free it.
    ASSERT_EQ(CryptoRtsByteStringInit2(&s, 100, nullptr), ERR_OK);
    EXPECT_EQ(s.allocated, 1);
    EXPECT_EQ(s.maxSize, 100u);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(CryptoRtsByteStringExit(&s), ERR_OK);
    // Exit also clears the pointer, so the same byte string can be initialised again below.
    EXPECT_EQ(s.data, nullptr);
    RTS_UI8 mine[8];
    ASSERT_EQ(CryptoRtsByteStringInit2(&s, sizeof(mine), mine), ERR_OK);
    EXPECT_EQ(s.allocated, 0);
    EXPECT_EQ(CryptoRtsByteStringExit(&s), ERR_OK);  // the caller's memory stays the caller's
    EXPECT_EQ(CryptoRtsByteStringInit(nullptr), ERR_PARAMETER);
    CryptoKey key{};
    CryptoKeyValue value{};
    // A key type of 2 is refused, while a raw key is accepted even with an empty value and can be
    // exited again.
    EXPECT_EQ(CryptoKeyInit(&key, value, 2), ERR_PARAMETER);
    EXPECT_EQ(CryptoKeyInit(&key, value, CRYPTO_KEY_RAW), ERR_OK);
    EXPECT_EQ(CryptoKeyExit(&key), ERR_OK);
}

TEST_F(CryptoTest, Base64NeedsNoRoomForATerminatorAndDecodesExactLengths) {
    // Three bytes encode to four characters. The capacity is 4 but the vector has a fifth byte as
    // a guard, because OpenSSL's block encoder adds a terminator that would land there.
    Bytes abc = BytesOf("abc"), text(5, 0x7E);
    RtsByteString in = In(abc), out{0, 4, text.data(), 0};
    ASSERT_EQ(CryptoBase64Encode(&in, &out), ERR_OK);
    EXPECT_EQ(std::string(text.begin(), text.begin() + out.size), "YWJj");
    EXPECT_EQ(text[4], 0x7E) << "nothing written behind the capacity";
    out.maxSize = 3;
    EXPECT_EQ(CryptoBase64Encode(&in, &out), ERR_BUFFERSIZE);

    Bytes big = Pattern(2000, 3), bigText;
    // 2000 bytes make 667 groups of three, the last one incomplete, and each gives four
    // characters: exactly 2668, with no room for a terminator. The -A option keeps the openssl
    // output on one line, so it compares directly.
    RtsByteString b = In(big), bt = Out(bigText, 4 * 667);
    ASSERT_EQ(CryptoBase64Encode(&b, &bt), ERR_OK);
    EXPECT_EQ(std::string(bigText.begin(), bigText.begin() + bt.size),
              MustShell("openssl base64 -A -in " + Put("big", big)));

    // A newline at the end is accepted. A character outside the alphabet and a text whose length
    // is no multiple of four are bad parameters.
    const struct {
        const char* text;
        const char* bytes;
        RTS_RESULT result;
    } decodes[] = {{"YQ==", "a", ERR_OK}, {"YWI=", "ab", ERR_OK}, {"YWJj", "abc", ERR_OK},
                   {"YWJjZA==\n", "abcd", ERR_OK}, {"Y!==", "", ERR_PARAMETER}, {"YWJ", "", ERR_PARAMETER}};
    for (const auto& d : decodes) {
        Bytes t = BytesOf(d.text), data;
        RtsByteString ts = In(t), ds = Out(data, 9);
        EXPECT_EQ(CryptoBase64Decode(&ts, &ds), d.result) << d.text;
        if (d.result == ERR_OK) {
            EXPECT_EQ(std::string(data.begin(), data.begin() + ds.size), d.bytes) << d.text;
        }
    }
    Bytes t = BytesOf("YWJjZA=="), data;
    // The text decodes to 4 bytes, yet a room of 5 is refused: two groups of four characters can
    // stand for up to 6 bytes, so a buffer sized to the decoded length alone is not enough.
    RtsByteString ts = In(t), ds = Out(data, 5);
    EXPECT_EQ(CryptoBase64Decode(&ts, &ds), ERR_BUFFERSIZE);
}

}  // namespace
