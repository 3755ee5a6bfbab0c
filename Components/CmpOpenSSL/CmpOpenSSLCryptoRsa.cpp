// RSA with the keys behind handles: a certificate's public key encrypts and verifies, a
// private-key handle decrypts and signs. Texts longer than one block go block by block; the
// padding of each algorithm row decides the room per block.
#include "CmpOpenSSLInternal.h"

#include <openssl/rsa.h>

using namespace cmpopenssl;

namespace {

using Pkey = OsslPtr<EVP_PKEY>;
using PkeyContext = OsslPtr<EVP_PKEY_CTX>;
using DigestContext = OsslPtr<EVP_MD_CTX>;

// Runs RSA encryption, decryption, signing and verification through OpenSSL's EVP interface. The
// four operations take the same course: check the strings, find the algorithm row for the handle,
// turn the key handle into an owned EVP_PKEY, then do the work. Encryption and decryption pass
// through PaddedContext and a block loop, while signatures set their padding on the context inside
// a digest context. Keys and contexts sit in owning pointers, so early returns release them, and
// nothing is kept between calls.
enum class Direction { kEncrypt, kDecrypt };

// A context of the key with the row's padding; null when OpenSSL refuses a step.
PkeyContext PaddedContext(EVP_PKEY* pKey, const CryptoAlgorithm* pRow, Direction direction, RTS_UI32* pulOverhead) {
    PkeyContext context(EVP_PKEY_CTX_new(pKey, nullptr));
    if (!context) return nullptr;
    const int init = direction == Direction::kEncrypt ? EVP_PKEY_encrypt_init(context.get())
                                                      : EVP_PKEY_decrypt_init(context.get());
    // The init has to come first: OpenSSL accepts a padding only on a context whose operation is
    // already chosen.
    if (init != 1 || SetPadding(context.get(), pRow, pulOverhead) != 1) return nullptr;
    return context;
}

RTS_RESULT EncryptBlocks(EVP_PKEY* pKey, const CryptoAlgorithm* pRow, const RtsByteString* pPlain,
                         RtsByteString* pCipher) {
    RTS_UI32 overhead = 0;
    PkeyContext context = PaddedContext(pKey, pRow, Direction::kEncrypt, &overhead);
    if (!context) return ERR_FAILED;
    const RTS_UI32 keyBytes = static_cast<RTS_UI32>(EVP_PKEY_get_size(pKey));
    // Without this test perBlock would be zero or wrap around, and the division below would fail.
    if (keyBytes <= overhead) return ERR_FAILED;
    const RTS_UI32 perBlock = keyBytes - overhead;
    // Rounds up in 64 bits so that a size near the 32-bit limit cannot wrap. With a 256-byte key
    // and an overhead of 11, a block takes 245 bytes; 300 bytes give (300 + 244) / 245 = 2 blocks
    // and 512 bytes of cipher.
    const RTS_UI64 blocks = (static_cast<RTS_UI64>(pPlain->size) + perBlock - 1) / perBlock;
    const RTS_UI64 needed = blocks * keyBytes;
    if (needed > UINT32_MAX) return ERR_PARAMETER;
    // A null buffer is a size query: the caller learns the exact size, allocates and calls again.
    if (pCipher->data == nullptr) {
        pCipher->size = static_cast<RTS_UI32>(needed);
        return ERR_OK;
    }
    if (pCipher->maxSize < needed) return ERR_BUFFERSIZE;
    pCipher->size = 0;
    // Goes from the last block to the first, so that both strings may share one buffer. Cipher
    // blocks are wider than plain ones: block 1 of the example is read at 245 and written at 256,
    // which leaves the unread bytes 0 to 244 of block 0 untouched.
    for (RTS_UI64 i = blocks; i-- > 0;) {
        const RTS_UI64 offset = i * perBlock;
        const RTS_UI64 left = pPlain->size - offset;
        // On entry this is the room for the block; OpenSSL replaces it with the length it wrote.
        size_t written = keyBytes;
        if (EVP_PKEY_encrypt(context.get(), pCipher->data + i * keyBytes, &written, pPlain->data + offset,
                             static_cast<size_t>(left < perBlock ? left : perBlock)) != 1) {
            Wipe(pCipher, pPlain);
            return ERR_FAILED;
        }
        pCipher->size += static_cast<RTS_UI32>(written);
    }
    return ERR_OK;
}

RTS_RESULT DecryptBlocks(EVP_PKEY* pKey, const CryptoAlgorithm* pRow, const RtsByteString* pCipher,
                         RtsByteString* pPlain) {
    PkeyContext context = PaddedContext(pKey, pRow, Direction::kDecrypt, nullptr);
    if (!context) return ERR_FAILED;
    const RTS_UI32 keyBytes = static_cast<RTS_UI32>(EVP_PKEY_get_size(pKey));
    // Each cipher block is exactly as long as the key, so a remainder means a damaged or cut text.
    if (keyBytes == 0 || pCipher->size % keyBytes != 0) return ERR_FAILED;
    if (pPlain->data == nullptr) {
        // An upper bound, not the exact size: the padding makes each block shrink, but by how much
        // is known only after decryption.
        pPlain->size = pCipher->size;
        return ERR_OK;
    }
    if (pPlain->maxSize < pCipher->size) return ERR_BUFFERSIZE;
    pPlain->size = 0;
    // Runs forward, as plain blocks are packed without gaps and never overtake the cipher being
    // read. The room test holds throughout: after a first block of 245 bytes in a 512-byte buffer,
    // 267 remain for the 256 that are asked for.
    for (RTS_UI32 in = 0; in < pCipher->size && pPlain->maxSize - pPlain->size >= keyBytes; in += keyBytes) {
        size_t written = keyBytes;
        if (EVP_PKEY_decrypt(context.get(), pPlain->data + pPlain->size, &written, pCipher->data + in, keyBytes) != 1) {
            Wipe(pPlain, pCipher);
            return ERR_FAILED;
        }
        pPlain->size += static_cast<RTS_UI32>(written);
    }
    return ERR_OK;
}

}  // namespace

RTS_RESULT CryptoAsymmetricEncrypt(RTS_HANDLE hAlgorithm, RtsByteString* pPlain, CryptoKey publicKey,
                                   RtsByteString* pCipher) {
    if (!HasBytes(pPlain) || pCipher == nullptr) return ERR_PARAMETER;
    const CryptoAlgorithm* row = AlgorithmRow(hAlgorithm, CRYPTO_ASYMMETRIC);
    if (row == nullptr) return ERR_INVALID_HANDLE;
    Pkey key(PublicKeyOf(publicKey));
    // An unusable key is ERR_PARAMETER here and in decryption, but ERR_FAILED in the two signature
    // functions.
    if (!key) return ERR_PARAMETER;
    return EncryptBlocks(key.get(), row, pPlain, pCipher);
}

RTS_RESULT CryptoAsymmetricDecrypt(RTS_HANDLE hAlgorithm, RtsByteString* pCipher, CryptoKey privateKey,
                                   RtsByteString* pPlain) {
    if (!HasBytes(pCipher) || pPlain == nullptr) return ERR_PARAMETER;
    const CryptoAlgorithm* row = AlgorithmRow(hAlgorithm, CRYPTO_ASYMMETRIC);
    if (row == nullptr) return ERR_INVALID_HANDLE;
    Pkey key(PrivateKeyOf(privateKey));
    if (!key) return ERR_PARAMETER;
    return DecryptBlocks(key.get(), row, pCipher, pPlain);
}

RTS_RESULT CryptoSignatureGenerate(RTS_HANDLE hAlgorithm, RtsByteString* pData, CryptoKey privateKey,
                                   RtsByteString* pSignature) {
    if (!HasBytes(pData) || pSignature == nullptr) return ERR_PARAMETER;
    if (!LibraryStarted()) return ERR_NOT_INITIALIZED;
    DigestContext context(EVP_MD_CTX_new());
    if (!context) return ERR_NO_MEMORY;
    const CryptoAlgorithm* row = AlgorithmRow(hAlgorithm, CRYPTO_SIGNATURE);
    if (row == nullptr) return ERR_INVALID_HANDLE;
    Pkey key(PrivateKeyOf(privateKey));
    if (!key) return ERR_FAILED;
    EVP_PKEY_CTX* keyContext = nullptr;  // owned by the digest context
    size_t length = 0;
    // The order matters: the init creates keyContext, the padding must be set on it before the
    // signature is made, and the final call with a null buffer only reports the length.
    if (EVP_DigestSignInit(context.get(), &keyContext, DigestOf(row), nullptr, key.get()) != 1 ||
        SetPadding(keyContext, row, nullptr) != 1 || EVP_DigestSignUpdate(context.get(), pData->data, pData->size) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
        Wipe(pSignature, pData);
        return ERR_FAILED;
    }
    // A missing buffer counts as too small. Unlike encryption, this is no size query, and the size
    // field stays as it was.
    if (pSignature->data == nullptr || pSignature->maxSize < length) return ERR_BUFFERSIZE;
    if (EVP_DigestSignFinal(context.get(), pSignature->data, &length) != 1) {
        Wipe(pSignature, pData);
        return ERR_FAILED;
    }
    pSignature->size = static_cast<RTS_UI32>(length);
    return ERR_OK;
}

RTS_RESULT CryptoSignatureVerify(RTS_HANDLE hAlgorithm, RtsByteString* pData, CryptoKey publicKey,
                                 RtsByteString* pSignature) {
    if (!HasBytes(pData) || pSignature == nullptr || pSignature->data == nullptr) return ERR_PARAMETER;
    if (!LibraryStarted()) return ERR_NOT_INITIALIZED;
    DigestContext context(EVP_MD_CTX_new());
    if (!context) return ERR_NO_MEMORY;
    const CryptoAlgorithm* row = AlgorithmRow(hAlgorithm, CRYPTO_SIGNATURE);
    if (row == nullptr) return ERR_INVALID_HANDLE;
    Pkey key(PublicKeyOf(publicKey));
    if (!key) return ERR_FAILED;
    // A signature of another length cannot be the key's: no need to ask OpenSSL.
    if (pSignature->size != static_cast<RTS_UI32>(EVP_PKEY_get_size(key.get()))) return ERR_SIGNATURE_MISMATCH;
    EVP_PKEY_CTX* keyContext = nullptr;
    // A failure while setting up is ERR_FAILED, so callers can tell it from a signature that does
    // not match.
    if (EVP_DigestVerifyInit(context.get(), &keyContext, DigestOf(row), nullptr, key.get()) != 1 ||
        SetPadding(keyContext, row, nullptr) != 1 ||
        EVP_DigestVerifyUpdate(context.get(), pData->data, pData->size) != 1) {
        return ERR_FAILED;
    }
    // OpenSSL answers 1 only for a match; zero and negative error values both become a mismatch.
    return EVP_DigestVerifyFinal(context.get(), pSignature->data, pSignature->size) == 1 ? ERR_OK
                                                                                         : ERR_SIGNATURE_MISMATCH;
}

// Answers in bits, not bytes: 2048 for a key whose blocks are 256 bytes long. The handle is tried
// as a private key first and then as a public one, so either kind works; 0 comes with an error in
// pResult.
RTS_UI32 CryptoGetAsymmetricKeyLength(CryptoKey key, RTS_RESULT* pResult) {
    Pkey pkey(PrivateKeyOf(key));
    if (!pkey) pkey.reset(PublicKeyOf(key));
    if (!pkey) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    const int bits = EVP_PKEY_get_bits(pkey.get());
    RtsSetResult(pResult, bits > 0 ? ERR_OK : ERR_FAILED);
    return bits > 0 ? static_cast<RTS_UI32>(bits) : 0;
}
