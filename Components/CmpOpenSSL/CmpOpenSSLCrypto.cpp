// The crypto functions of CmpOpenSSL: the fixed algorithm table callers address by id, byte
// strings and keys, symmetric ciphers, hashes, HMAC, random numbers and Base64. Every call
// makes and frees its own OpenSSL contexts; the table is built at CH_INIT and only read later.
#include "CmpOpenSSLInternal.h"

#include "SysMemItf.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <climits>
#include <cstring>

using namespace cmpopenssl;

namespace {

using CipherGetter = const EVP_CIPHER* (*)(void);
using DigestGetter = const EVP_MD* (*)(void);
using PaddingSetter = int (*)(EVP_PKEY_CTX*, const CryptoAlgorithm*, RTS_UI32*);

int PaddingOfRow(EVP_PKEY_CTX* pContext, const CryptoAlgorithm* pRow, RTS_UI32* pulOverhead);

// The rows in their fixed order; enumeration follows it.
struct RowSpec {
    RTS_UI32 type;
    RTS_UI32 id;
    CipherGetter cipher;
    DigestGetter digest;
    const char* name;  // rows without an OpenSSL object of their own
};
const std::array<RowSpec, CRYPTO_ALGORITHM_COUNT> kRows{{
    {CRYPTO_SYMMETRIC, CRYPTOID_AES_128_CBC, EVP_aes_128_cbc, nullptr, nullptr},
    {CRYPTO_SYMMETRIC, CRYPTOID_AES_128_CFB, EVP_aes_128_cfb128, nullptr, nullptr},
    {CRYPTO_SYMMETRIC, CRYPTOID_AES_256_CBC, EVP_aes_256_cbc, nullptr, nullptr},
    {CRYPTO_SYMMETRIC, CRYPTOID_DES_CBC, EVP_des_cbc, nullptr, nullptr},
    {CRYPTO_ASYMMETRIC, CRYPTOID_RSA, nullptr, nullptr, "RSA"},
    {CRYPTO_ASYMMETRIC, CRYPTOID_RSA_OAEP, nullptr, nullptr, "RSA-OAEP"},
    {CRYPTO_ASYMMETRIC, CRYPTOID_RSA_PKCS1_V15, nullptr, nullptr, "RSA-PKCS1-V15"},
    {CRYPTO_HASH, CRYPTOID_MD5, nullptr, EVP_md5, nullptr},
    {CRYPTO_HASH, CRYPTOID_SHA1, nullptr, EVP_sha1, nullptr},
    {CRYPTO_HASH, CRYPTOID_SHA224, nullptr, EVP_sha224, nullptr},
    {CRYPTO_HASH, CRYPTOID_SHA256, nullptr, EVP_sha256, nullptr},
    {CRYPTO_HASH, CRYPTOID_SHA384, nullptr, EVP_sha384, nullptr},
    {CRYPTO_HASH, CRYPTOID_SHA512, nullptr, EVP_sha512, nullptr},
    {CRYPTO_HMAC, CRYPTOID_HMAC_MD5, nullptr, EVP_md5, nullptr},
    {CRYPTO_HMAC, CRYPTOID_HMAC_SHA1, nullptr, EVP_sha1, nullptr},
    {CRYPTO_HMAC, CRYPTOID_HMAC_SHA224, nullptr, EVP_sha224, nullptr},
    {CRYPTO_HMAC, CRYPTOID_HMAC_SHA256, nullptr, EVP_sha256, nullptr},
    {CRYPTO_HMAC, CRYPTOID_HMAC_SHA384, nullptr, EVP_sha384, nullptr},
    {CRYPTO_HMAC, CRYPTOID_HMAC_SHA512, nullptr, EVP_sha512, nullptr},
    {CRYPTO_SIGNATURE, CRYPTOID_RSA_SHA1_OAEP, nullptr, EVP_sha1, "RSA-SHA1"},
    {CRYPTO_SIGNATURE, CRYPTOID_RSA_SHA256_OAEP, nullptr, EVP_sha256, "RSA-SHA256"},
    {CRYPTO_SIGNATURE, CRYPTOID_RSA_SHA1_PKCS1, nullptr, EVP_sha1, "RSA-SHA1"},
    {CRYPTO_SIGNATURE, CRYPTOID_RSA_SHA256_PKCS1, nullptr, EVP_sha256, "RSA-SHA256"},
    {CRYPTO_SYMMETRIC, CRYPTOID_AES_256_CTR, EVP_aes_256_ctr, nullptr, nullptr},
    {CRYPTO_SIGNATURE, CRYPTOID_RSA_SHA256_PSS, nullptr, EVP_sha256, "RSA-SHA256"},
}};

std::array<CryptoAlgorithm, CRYPTO_ALGORITHM_COUNT> s_table{};

RTS_HANDLE HandleOfRow(const CryptoAlgorithm& row) { return const_cast<CryptoAlgorithm*>(&row); }

// The row of a valid handle, whatever its type.
const CryptoAlgorithm* RowOf(RTS_HANDLE hAlgorithm) {
    const auto address = reinterpret_cast<RTS_UINTPTR>(hAlgorithm);
    const auto first = reinterpret_cast<RTS_UINTPTR>(s_table.data());
    if (address < first) return nullptr;
    const RTS_UINTPTR offset = address - first;
    if (offset % sizeof(CryptoAlgorithm) != 0 || offset / sizeof(CryptoAlgorithm) >= s_table.size()) return nullptr;
    return &s_table[offset / sizeof(CryptoAlgorithm)];
}

void CopyName(const CryptoAlgorithm& row, char* pszName, RTS_I32 iNameLength, RTS_UI32* pulId) {
    if (pulId != nullptr) *pulId = row.id;
    // Like strncpy: not terminated when the name fills the characters given.
    if (pszName != nullptr && iNameLength > 0) strncpy(pszName, row.name, static_cast<size_t>(iNameLength));
}

RTS_HANDLE FindRowOfType(size_t from, RTS_UI32 ulType, char* pszName, RTS_I32 iNameLength, RTS_UI32* pulId) {
    for (size_t i = from; i < s_table.size(); ++i) {
        if (s_table[i].type != ulType) continue;
        CopyName(s_table[i], pszName, iNameLength, pulId);
        return HandleOfRow(s_table[i]);
    }
    return RTS_INVALID_HANDLE;
}

// Key and IV checks shared by both directions; ERR_OK when they fit the row.
RTS_RESULT CheckKeyAndIv(const CryptoAlgorithm* pRow, const CryptoKey& key, const RtsByteString* pIv) {
    if (key.keyType != CRYPTO_KEY_RAW || key.key.byteString.size != pRow->size || key.key.byteString.data == nullptr) {
        return ERR_PARAMETER;
    }
    if (pIv->size != pRow->ivLength || (pIv->data == nullptr && pRow->ivLength > 0)) return ERR_PARAMETER;
    return ERR_OK;
}

// The checks both directions begin with: the state, the arguments and the algorithm's row;
// null with the refusal in *pResult.
const CryptoAlgorithm* SymmetricRow(const char* pszCaller, RTS_HANDLE hAlgorithm, const RtsByteString* pIn,
                                    const RtsByteString* pIv, const RtsByteString* pOut, RTS_RESULT* pResult) {
    *pResult = CmpOpenSSLCheckState(pszCaller, CMPOPENSSL_ALLOW_CREATE);
    if (*pResult != ERR_OK) return nullptr;
    if (hAlgorithm == RTS_INVALID_HANDLE || pIn == nullptr || pIv == nullptr || pOut == nullptr) {
        *pResult = ERR_PARAMETER;
        return nullptr;
    }
    const CryptoAlgorithm* row = AlgorithmRow(hAlgorithm, CRYPTO_SYMMETRIC);
    if (row == nullptr) *pResult = ERR_INVALID_HANDLE;
    return row;
}

// One symmetric pass (encryption or decryption) of in into out, which has room for maxSize.
RTS_RESULT RunCipher(const CryptoAlgorithm* pRow, const CryptoKey& key, const RtsByteString* pIv, RTS_BOOL bPadding,
                     const RtsByteString* pIn, RtsByteString* pOut, bool encrypt) {
    OsslPtr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    if (!context) return ERR_NO_MEMORY;
    if (EVP_CipherInit_ex(context.get(), CipherOf(pRow), nullptr, key.key.byteString.data, pIv->data,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), bPadding ? 1 : 0) != 1 || pIn->size > INT_MAX) {
        return ERR_FAILED;
    }
    int first = 0;
    int last = 0;
    const RTS_UI8 empty = 0;
    if (EVP_CipherUpdate(context.get(), pOut->data, &first, pIn->data != nullptr ? pIn->data : &empty,
                         static_cast<int>(pIn->size)) != 1 ||
        EVP_CipherFinal_ex(context.get(), pOut->data + first, &last) != 1) {
        return ERR_FAILED;
    }
    pOut->size = static_cast<RTS_UI32>(first + last);
    return ERR_OK;
}

RTS_UI32 CountTrailingPadding(const RTS_UI8* pText, RTS_UI32 size) {
    // EVP_DecodeBlock skips white space around the text: so does the padding count.
    while (size > 0 && (pText[size - 1] == ' ' || pText[size - 1] == '\t' || pText[size - 1] == '\r' ||
                        pText[size - 1] == '\n')) {
        --size;
    }
    RTS_UI32 count = 0;
    while (count < 2 && size > count && pText[size - 1 - count] == '=') ++count;
    return count;
}

}  // namespace

namespace cmpopenssl {

void Wipe(RtsByteString* pOut, const RtsByteString* pIn) {
    if (pOut == nullptr || pOut->data == nullptr || pOut->maxSize == 0) return;
    if (pIn != nullptr && pIn->data == pOut->data) return;
    OPENSSL_cleanse(pOut->data, pOut->maxSize);
    pOut->size = 0;
}

void BuildAlgorithmTable() {
    for (size_t i = 0; i < kRows.size(); ++i) {
        const RowSpec& spec = kRows[i];
        CryptoAlgorithm row{};
        row.type = spec.type;
        row.id = spec.id;
        row.name = spec.name;
        if (spec.cipher != nullptr) {
            const EVP_CIPHER* cipher = spec.cipher();
            row.name = OBJ_nid2sn(EVP_CIPHER_get_nid(cipher));
            row.size = static_cast<RTS_UI32>(EVP_CIPHER_get_key_length(cipher));
            row.blockSize = static_cast<RTS_UI32>(EVP_CIPHER_get_block_size(cipher));
            row.ivLength = static_cast<RTS_UI32>(EVP_CIPHER_get_iv_length(cipher));
            row.pfPrimary = reinterpret_cast<RTS_VOID_FCTPTR>(spec.cipher);
        } else if (spec.type == CRYPTO_HASH || spec.type == CRYPTO_HMAC) {
            const EVP_MD* digest = spec.digest();
            row.name = OBJ_nid2sn(EVP_MD_get_type(digest));
            row.size = static_cast<RTS_UI32>(EVP_MD_get_size(digest));
            row.pfPrimary = reinterpret_cast<RTS_VOID_FCTPTR>(spec.digest);
        } else {
            row.pfPrimary = reinterpret_cast<RTS_VOID_FCTPTR>(&PaddingOfRow);
            if (spec.digest != nullptr) row.pfDigest = reinterpret_cast<RTS_VOID_FCTPTR>(spec.digest);
        }
        s_table[i] = row;
    }
}

const CryptoAlgorithm* AlgorithmRow(RTS_HANDLE hAlgorithm, RTS_UI32 ulType) {
    const CryptoAlgorithm* row = RowOf(hAlgorithm);
    if (row == nullptr || (ulType != 0 && row->type != ulType)) return nullptr;
    return row;
}

const EVP_CIPHER* CipherOf(const CryptoAlgorithm* pRow) {
    return pRow->type == CRYPTO_SYMMETRIC ? reinterpret_cast<CipherGetter>(pRow->pfPrimary)() : nullptr;
}

const EVP_MD* DigestOf(const CryptoAlgorithm* pRow) {
    if (pRow->type == CRYPTO_HASH || pRow->type == CRYPTO_HMAC) return reinterpret_cast<DigestGetter>(pRow->pfPrimary)();
    if (pRow->type == CRYPTO_SIGNATURE) return reinterpret_cast<DigestGetter>(pRow->pfDigest)();
    return nullptr;
}

int SetPadding(EVP_PKEY_CTX* pContext, const CryptoAlgorithm* pRow, RTS_UI32* pulOverhead) {
    if (pRow->type != CRYPTO_ASYMMETRIC && pRow->type != CRYPTO_SIGNATURE) return 0;
    return reinterpret_cast<PaddingSetter>(pRow->pfPrimary)(pContext, pRow, pulOverhead);
}

}  // namespace cmpopenssl

namespace {

int PaddingOfRow(EVP_PKEY_CTX* pContext, const CryptoAlgorithm* pRow, RTS_UI32* pulOverhead) {
    int padding = 0;
    RTS_UI32 overhead = 0;
    switch (pRow->id) {
        case CRYPTOID_RSA:
            padding = RSA_NO_PADDING;
            break;
        case CRYPTOID_RSA_OAEP:
        case CRYPTOID_RSA_SHA1_OAEP:
        case CRYPTOID_RSA_SHA256_OAEP:
            padding = RSA_PKCS1_OAEP_PADDING;
            overhead = 42;
            break;
        case CRYPTOID_RSA_PKCS1_V15:
        case CRYPTOID_RSA_SHA1_PKCS1:
        case CRYPTOID_RSA_SHA256_PKCS1:
            padding = RSA_PKCS1_PADDING;
            overhead = 11;
            break;
        case CRYPTOID_RSA_SHA256_PSS: {
            const int set = EVP_PKEY_CTX_set_rsa_padding(pContext, RSA_PKCS1_PSS_PADDING);
            if (set != 1) return set;
            return EVP_PKEY_CTX_set_rsa_pss_saltlen(pContext, RSA_PSS_SALTLEN_DIGEST);
        }
        default:
            return 0;
    }
    if (pulOverhead != nullptr) *pulOverhead = overhead;
    return EVP_PKEY_CTX_set_rsa_padding(pContext, padding);
}

}  // namespace

// --- the algorithm table ----------------------------------------------------------------------

RTS_HANDLE CryptoGetAlgorithmById(RTS_UI32 ulId, RTS_RESULT* pResult) {
    for (const CryptoAlgorithm& row : s_table) {
        if (row.id == ulId && row.type != 0) {
            RtsSetResult(pResult, ERR_OK);
            return HandleOfRow(row);
        }
    }
    RtsSetResult(pResult, ERR_NOT_SUPPORTED);
    return RTS_INVALID_HANDLE;
}

RTS_HANDLE CryptoGetFirstAlgorithm(RTS_UI32 ulType, char* pszName, RTS_I32 iNameLength, RTS_UI32* pulId,
                                   RTS_RESULT* pResult) {
    RTS_HANDLE h = FindRowOfType(0, ulType, pszName, iNameLength, pulId);
    RtsSetResult(pResult, h != RTS_INVALID_HANDLE ? ERR_OK : ERR_FAILED);
    return h;
}

RTS_HANDLE CryptoGetNextAlgorithm(RTS_HANDLE hPrevious, RTS_UI32 ulType, char* pszName, RTS_I32 iNameLength,
                                  RTS_UI32* pulId, RTS_RESULT* pResult) {
    const CryptoAlgorithm* previous = AlgorithmRow(hPrevious, ulType);
    if (previous == nullptr) {
        RtsSetResult(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE h = FindRowOfType(static_cast<size_t>(previous - s_table.data()) + 1, ulType, pszName, iNameLength, pulId);
    RtsSetResult(pResult, h != RTS_INVALID_HANDLE ? ERR_OK : ERR_INVALID_HANDLE);
    return h;
}

const CryptoAlgorithm* CryptoGetAlgorithmInfo(RTS_HANDLE hAlgorithm, RTS_RESULT* /*pResult*/) {
    if (CmpOpenSSLCheckState("CryptoGetAlgorithmInfo", CMPOPENSSL_ALLOW_CREATE) != ERR_OK) return nullptr;
    return AlgorithmRow(hAlgorithm, 0);
}

// --- byte strings and keys --------------------------------------------------------------------

RTS_RESULT CryptoRtsByteStringInit(RtsByteString* pByteString) {
    if (pByteString == nullptr) return ERR_PARAMETER;
    *pByteString = RtsByteString{};
    return ERR_OK;
}

RTS_RESULT CryptoRtsByteStringInit2(RtsByteString* pByteString, RTS_UI32 ulSize, RTS_UI8* pData) {
    if (pByteString == nullptr) return ERR_PARAMETER;
    *pByteString = RtsByteString{};
    if (ulSize == 0) return ERR_OK;
    if (pData == nullptr) {
        pData = static_cast<RTS_UI8*>(Alloc(ulSize));
        if (pData == nullptr) return ERR_FAILED;
        pByteString->allocated = 1;
    }
    pByteString->data = pData;
    pByteString->maxSize = ulSize;
    return ERR_OK;
}

RTS_RESULT CryptoRtsByteStringExit(RtsByteString* pByteString) {
    if (pByteString == nullptr) return ERR_PARAMETER;
    if (pByteString->allocated != 0) Free(pByteString->data);
    *pByteString = RtsByteString{};
    return ERR_OK;
}

RTS_RESULT CryptoKeyInit(CryptoKey* pKey, CryptoKeyValue key, RTS_UI32 ulKeyType) {
    if (pKey == nullptr || (ulKeyType != CRYPTO_KEY_RAW && ulKeyType != CRYPTO_KEY_HANDLE)) return ERR_PARAMETER;
    pKey->keyType = ulKeyType;
    pKey->key = key;
    return ERR_OK;
}

RTS_RESULT CryptoKeyExit(CryptoKey* pKey) {
    if (pKey == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    if (pKey->keyType == CRYPTO_KEY_RAW) {
        result = CryptoRtsByteStringExit(&pKey->key.byteString);
    } else if (pKey->keyType == CRYPTO_KEY_HANDLE) {
        result = X509CertKeyCloseInternal(pKey);
    }
    *pKey = CryptoKey{};
    return result;
}

// --- symmetric ciphers ------------------------------------------------------------------------

RTS_RESULT CryptoSymmetricEncrypt(RTS_HANDLE hAlgorithm, RtsByteString* pPlain, CryptoKey key, RtsByteString* pIv,
                                  RTS_BOOL bPadding, RtsByteString* pCipher) {
    RTS_RESULT result = ERR_OK;
    const CryptoAlgorithm* row = SymmetricRow("CryptoSymmetricEncrypt", hAlgorithm, pPlain, pIv, pCipher, &result);
    if (row == nullptr) return result;
    if ((result = CheckKeyAndIv(row, key, pIv)) != ERR_OK) return result;
    if (pPlain->data == nullptr && pPlain->size != 0) return ERR_PARAMETER;
    const RTS_UI64 blocks = bPadding ? pPlain->size / row->blockSize + 1
                                     : (static_cast<RTS_UI64>(pPlain->size) + row->blockSize - 1) / row->blockSize;
    const RTS_UI64 needed = blocks * row->blockSize;
    if (needed > UINT32_MAX) return ERR_PARAMETER;
    if (pCipher->data == nullptr) {
        pCipher->size = static_cast<RTS_UI32>(needed);
        return ERR_OK;
    }
    result = pCipher->maxSize < needed ? ERR_FAILED : RunCipher(row, key, pIv, bPadding, pPlain, pCipher, true);
    if (result != ERR_OK) Wipe(pCipher, pPlain);
    return result;
}

RTS_RESULT CryptoSymmetricDecrypt(RTS_HANDLE hAlgorithm, RtsByteString* pCipher, CryptoKey key, RtsByteString* pIv,
                                  RTS_BOOL bPadding, RtsByteString* pPlain) {
    RTS_RESULT result = ERR_OK;
    const CryptoAlgorithm* row = SymmetricRow("CryptoSymmetricDecrypt", hAlgorithm, pCipher, pIv, pPlain, &result);
    if (row == nullptr) return result;
    if (key.keyType != CRYPTO_KEY_RAW || key.key.byteString.size != row->size || key.key.byteString.data == nullptr ||
        pCipher->size % row->blockSize != 0 || (pCipher->data == nullptr && pCipher->size != 0)) {
        return ERR_PARAMETER;
    }
    if (pPlain->data == nullptr) {
        pPlain->size = pCipher->size;
        return ERR_OK;
    }
    if ((result = CheckKeyAndIv(row, key, pIv)) != ERR_OK) return result;
    // Decryption never writes more than the cipher text's length (the padding only shortens it).
    result = pPlain->maxSize < pCipher->size ? ERR_FAILED : RunCipher(row, key, pIv, bPadding, pCipher, pPlain, false);
    if (result != ERR_OK) Wipe(pPlain, pCipher);
    return result;
}

// --- hashes and HMAC --------------------------------------------------------------------------

RTS_RESULT CryptoGenerateHash(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsByteString* pHash) {
    if (!HasBytes(pData) || pHash == nullptr) return ERR_PARAMETER;
    if (!LibraryStarted()) return ERR_NOT_INITIALIZED;
    OsslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context) return ERR_NO_MEMORY;
    const CryptoAlgorithm* row = AlgorithmRow(hAlgorithm, CRYPTO_HASH);
    if (row == nullptr) return ERR_INVALID_HANDLE;
    if (pHash->data == nullptr || pHash->maxSize < row->size) return ERR_PARAMETER;
    unsigned int length = 0;
    if (EVP_DigestInit_ex(context.get(), DigestOf(row), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), pData->data, pData->size) != 1 ||
        EVP_DigestFinal_ex(context.get(), pHash->data, &length) != 1) {
        OPENSSL_cleanse(pHash->data, pHash->maxSize);
        return ERR_FAILED;
    }
    pHash->size = length;
    return ERR_OK;
}

RTS_RESULT CryptoHMACSign(RTS_HANDLE hAlgorithm, RtsByteString* pData, CryptoKey key, RtsByteString* pMac) {
    if (!HasBytes(pData) || pMac == nullptr || key.keyType != CRYPTO_KEY_RAW || !HasBytes(&key.key.byteString)) {
        return ERR_PARAMETER;
    }
    if (!LibraryStarted()) return ERR_NOT_INITIALIZED;
    const CryptoAlgorithm* row = AlgorithmRow(hAlgorithm, CRYPTO_HMAC);
    if (row == nullptr) return ERR_INVALID_HANDLE;
    if (pMac->data == nullptr || pMac->maxSize < row->size) return ERR_PARAMETER;
    size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, EVP_MD_get0_name(DigestOf(row)), nullptr, key.key.byteString.data,
                  key.key.byteString.size, pData->data, pData->size, pMac->data, pMac->maxSize, &length) == nullptr) {
        OPENSSL_cleanse(pMac->data, pMac->maxSize);
        return ERR_FAILED;
    }
    pMac->size = static_cast<RTS_UI32>(length);
    return ERR_OK;
}

RTS_RESULT CryptoHMACVerify(RTS_HANDLE hAlgorithm, RtsByteString* pData, CryptoKey key, RtsByteString* pExpected) {
    if (!HasBytes(pData) || pExpected == nullptr || key.keyType != CRYPTO_KEY_RAW || !HasBytes(&key.key.byteString)) {
        return ERR_PARAMETER;
    }
    const CryptoAlgorithm* row = AlgorithmRow(hAlgorithm, CRYPTO_HMAC);
    if (row == nullptr) return ERR_INVALID_HANDLE;
    if (pExpected->data == nullptr || pExpected->size < row->size) return ERR_PARAMETER;
    RTS_UI8 computed[EVP_MAX_MD_SIZE] = {};
    RtsByteString mac{0, sizeof(computed), computed, 0};
    if (CryptoHMACSign(hAlgorithm, pData, key, &mac) != ERR_OK) return ERR_SIGNATURE_MISMATCH;
    // Constant time: how far a guess matched must not show in the time of the answer.
    const RTS_UI32 compared = pExpected->size < mac.size ? pExpected->size : mac.size;
    const bool equal = CRYPTO_memcmp(pExpected->data, computed, compared) == 0;
    OPENSSL_cleanse(computed, sizeof(computed));
    return equal ? ERR_OK : ERR_SIGNATURE_MISMATCH;
}

// --- random numbers ---------------------------------------------------------------------------

RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ulBytes, RtsByteString* pOut) {
    if (pOut == nullptr || pOut->data == nullptr || pOut->maxSize == 0 || ulBytes == 0 || pOut->maxSize < ulBytes ||
        ulBytes > INT_MAX) {
        return ERR_PARAMETER;
    }
    // Before the library runs, OpenSSL must not be touched (it would refuse the memory
    // functions of the start): the random source counts as failed.
    if (!LibraryStarted()) return ERR_FAILED;
    if (RAND_bytes(pOut->data, static_cast<int>(ulBytes)) <= 0) return ERR_FAILED;
    pOut->size = ulBytes;
    return ERR_OK;
}

// --- Base64 -----------------------------------------------------------------------------------

RTS_RESULT CryptoBase64Encode(RtsByteString* pData, RtsByteString* pText) {
    if (!HasBytes(pData) || pText == nullptr || pText->data == nullptr) return ERR_PARAMETER;
    if (!LibraryStarted()) return ERR_NOT_INITIALIZED;
    const RTS_UI64 needed = 4 * ((static_cast<RTS_UI64>(pData->size) + 2) / 3);
    if (pText->maxSize < needed) return ERR_BUFFERSIZE;
    // EVP_EncodeBlock terminates its text: encode in pieces through a buffer with room for
    // that terminator, so that exactly the text's length suffices in the caller's memory.
    constexpr RTS_UI32 kPiece = 3 * 256;
    unsigned char piece[4 * (kPiece / 3) + 1];
    RTS_UI32 written = 0;
    for (RTS_UI32 done = 0; done < pData->size; done += kPiece) {
        const RTS_UI32 take = pData->size - done < kPiece ? pData->size - done : kPiece;
        const int n = EVP_EncodeBlock(piece, pData->data + done, static_cast<int>(take));
        memcpy(pText->data + written, piece, static_cast<size_t>(n));
        written += static_cast<RTS_UI32>(n);
    }
    pText->size = written;
    return ERR_OK;
}

RTS_RESULT CryptoBase64Decode(RtsByteString* pText, RtsByteString* pData) {
    if (!HasBytes(pText) || pData == nullptr || pData->data == nullptr || pText->size > INT_MAX) return ERR_PARAMETER;
    if (!LibraryStarted()) return ERR_NOT_INITIALIZED;
    const RTS_UI64 needed = 3 * ((static_cast<RTS_UI64>(pText->size) + 3) / 4);
    if (pData->maxSize < needed) return ERR_BUFFERSIZE;
    const int n = EVP_DecodeBlock(pData->data, pText->data, static_cast<int>(pText->size));
    if (n < 0) return ERR_PARAMETER;
    // The decoder counts 3 bytes for every group, its padding included.
    const RTS_UI32 padding = CountTrailingPadding(pText->data, pText->size);
    pData->size = static_cast<RTS_UI32>(n) >= padding ? static_cast<RTS_UI32>(n) - padding : 0;
    return ERR_OK;
}
