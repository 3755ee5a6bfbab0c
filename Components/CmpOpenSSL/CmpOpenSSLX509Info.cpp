// The flat description of a certificate (X509CertInfo) and the object identifiers in it. Every
// array and string of a description is heap memory of the component; a description filled only
// part way (the heap ran out) is still safe to hand to X509CertInfoExit.
#include "CmpOpenSSLInternal.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

using namespace cmpopenssl;

namespace {

// The count is widened to RTS_SIZE before it is multiplied. Elements are used without any
// initialisation, so the code depends on Alloc handing out zeroed memory: type 0, length 0 and
// null pointers mark what is not filled yet.
template <typename T>
T* NewArray(RTS_UI32 count) {
    return static_cast<T*>(Alloc(static_cast<RTS_SIZE>(count) * sizeof(T)));
}

// A NUL-terminated heap copy of an ASN.1 string's bytes as stored.
char* CopyString(const ASN1_STRING* pString) {
    // No terminator is written here: the extra byte becomes the NUL only because Alloc's memory is
    // zeroed. An empty string gives a one-byte copy, so nullptr always means failure.
    const int length = ASN1_STRING_length(pString);
    if (length < 0) return nullptr;
    auto* text = static_cast<char*>(Alloc(static_cast<RTS_SIZE>(length) + 1));
    if (text != nullptr && length > 0) memcpy(text, ASN1_STRING_get0_data(pString), static_cast<size_t>(length));
    return text;
}

// count may include an entry whose filling failed. Its OID then still has length 0, and
// RtsOIDClear frees no heap bytes for it.
void FreeEntries(X509CertInfoEntry* pEntries, RTS_UI32 count) {
    if (pEntries == nullptr) return;
    for (RTS_UI32 i = 0; i < count; ++i) {
        RtsOIDClear(&pEntries[i].oid);
        Free(pEntries[i].value);
    }
    Free(pEntries);
}

RTS_RESULT FillAltNames(X509* pCertificate, X509CertInfo* pInfo) {
    // OpenSSL returns NULL for a missing extension, but also for one it cannot decode or finds
    // twice. Each of these leaves the list empty and is no error.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(pCertificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return ERR_OK;
    const int count = sk_GENERAL_NAME_num(names);
    RTS_RESULT result = ERR_OK;
    if (count > 0) {
        pInfo->altNames = NewArray<X509CertInfoAltName>(static_cast<RTS_UI32>(count));
        if (pInfo->altNames == nullptr) result = ERR_NO_MEMORY;
    }
    for (int i = 0; result == ERR_OK && i < count; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        X509CertInfoAltName& entry = pInfo->altNames[i];
        // Counted before it is filled, so that X509CertInfoExit also visits the entry at which an
        // allocation fails: a failure at i = 2 leaves a count of 3.
        pInfo->altNameCount = static_cast<RTS_UI32>(i + 1);
        switch (name->type) {
            case GEN_EMAIL:
            case GEN_DNS:
            case GEN_URI:
                entry.value.text = CopyString(name->d.ia5);
                if (entry.value.text == nullptr) result = ERR_NO_MEMORY;
                // The cast needs X509_ALTNAME_EMAIL, _DNS and _URI to have the numbers of
                // OpenSSL's GEN_ constants. X509CertInfoExit compares the type with them to decide
                // whether value.text is to be freed.
                entry.type = static_cast<X509AltNameType>(name->type);
                break;
            case GEN_IPADD:
                // IPv4 only: an IPv6 address (16 bytes) cut to 4 would read as a wrong IPv4
                // address, so kinds that do not fit stay type 0.
                if (ASN1_STRING_length(name->d.ip) == 4) {
                    memcpy(entry.value.ipv4, ASN1_STRING_get0_data(name->d.ip), 4);
                    entry.type = X509_ALTNAME_IPV4;
                }
                break;
            case GEN_RID:
                // The type is set only after the OID is complete. A failed copy keeps type 0, for
                // which X509CertInfoExit releases nothing.
                result = RtsOIDFromObject(name->d.rid, &entry.value.oid);
                if (result == ERR_OK) entry.type = X509_ALTNAME_RID;
                break;
            default:
                break;
        }
    }
    // Reached on success and failure alike. The entries hold their own copies, so nothing in pInfo
    // points into the freed list.
    GENERAL_NAMES_free(names);
    return result;
}

RTS_RESULT FillExtendedKeyUsage(X509* pCertificate, X509CertInfo* pInfo) {
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(pCertificate, NID_ext_key_usage, nullptr, nullptr));
    if (usages == nullptr) return ERR_OK;
    const int count = sk_ASN1_OBJECT_num(usages);
    RTS_RESULT result = ERR_OK;
    if (count > 0) {
        pInfo->extKeyUsage = NewArray<RtsOID>(static_cast<RTS_UI32>(count));
        if (pInfo->extKeyUsage == nullptr) result = ERR_NO_MEMORY;
    }
    for (int i = 0; result == ERR_OK && i < count; ++i) {
        // As with the alternative names, the count goes up first so that cleanup covers the
        // element being filled.
        pInfo->extKeyUsageCount = static_cast<RTS_UI32>(i + 1);
        result = RtsOIDFromObject(sk_ASN1_OBJECT_value(usages, i), &pInfo->extKeyUsage[i]);
    }
    EXTENDED_KEY_USAGE_free(usages);
    return result;
}

// OpenSSL's key-usage flags to the bits of the X.509 bit string.
RTS_UI32 KeyUsageBits(uint32_t flags) {
    struct Map {
        uint32_t openssl;
        RTS_UI32 bit;
    };
    static const Map kMap[] = {
        {KU_DIGITAL_SIGNATURE, X509_KU_DIGITAL_SIGNATURE}, {KU_NON_REPUDIATION, X509_KU_NON_REPUDIATION},
        {KU_KEY_ENCIPHERMENT, X509_KU_KEY_ENCIPHERMENT},   {KU_DATA_ENCIPHERMENT, X509_KU_DATA_ENCIPHERMENT},
        {KU_KEY_AGREEMENT, X509_KU_KEY_AGREEMENT},         {KU_KEY_CERT_SIGN, X509_KU_KEY_CERT_SIGN},
        {KU_CRL_SIGN, X509_KU_CRL_SIGN},                   {KU_ENCIPHER_ONLY, X509_KU_ENCIPHER_ONLY},
        {KU_DECIPHER_ONLY, X509_KU_DECIPHER_ONLY},
    };
    // OpenSSL reports a missing extension as all bits set. Without this test every mask below
    // would match and the certificate would seem to carry all nine usages.
    if (flags == UINT32_MAX) return 0;  // no keyUsage extension
    RTS_UI32 bits = 0;
    // Flags 0xA0, for example, are KU_DIGITAL_SIGNATURE (0x80) and KU_KEY_ENCIPHERMENT (0x20), so
    // exactly those two rows add their bit. Flags without a row are dropped.
    for (const Map& m : kMap) {
        if ((flags & m.openssl) != 0) bits |= m.bit;
    }
    return bits;
}

// Stops at the first error and frees nothing: what was filled up to then stays in pInfo, and the
// caller releases it with X509CertInfoExit.
RTS_RESULT FillInfo(X509* pCertificate, X509CertInfo* pInfo) {
    RTS_RESULT result = X509NameToEntries(X509_get_subject_name(pCertificate), &pInfo->subjectCount, &pInfo->subject);
    if (result == ERR_OK) {
        result = X509NameToEntries(X509_get_issuer_name(pCertificate), &pInfo->issuerCount, &pInfo->issuer);
    }
    if (result == ERR_OK) result = FillAltNames(pCertificate, pInfo);
    if (result == ERR_OK) {
        pInfo->keyUsage |= KeyUsageBits(X509_get_key_usage(pCertificate));
        result = FillExtendedKeyUsage(pCertificate, pInfo);
    }
    if (result == ERR_OK) {
        pInfo->validUntil = AsnTimeToMs(X509_get0_notAfter(pCertificate));
        pInfo->validFrom = AsnTimeToMs(X509_get0_notBefore(pCertificate));
        const int nid = X509_get_signature_nid(pCertificate);
        // For an algorithm OpenSSL has no NID for, signatureAlgorithm keeps the empty value from
        // X509CertInfoInit. The result is ERR_OK all the same.
        if (nid != NID_undef) RtsOIDFromObject(OBJ_nid2obj(nid), &pInfo->signatureAlgorithm);
    }
    return result;
}

// Shared by RtsOIDGetID and RtsOIDGetName. An empty OID gives ERR_FAILED, because RtsOIDToObject
// makes no object of it.
RTS_RESULT ObjectText(RtsOID* pOid, RtsByteString* pText, int noName) {
    if (pOid == nullptr || pText == nullptr) return ERR_PARAMETER;
    if (pText->data == nullptr || pText->maxSize == 0) return ERR_BUFFERSIZE;
    if (!LibraryStarted()) return ERR_NOT_INITIALIZED;
    ASN1_OBJECT* object = RtsOIDToObject(pOid);
    if (object == nullptr) return ERR_FAILED;
    const int length = OBJ_obj2txt(reinterpret_cast<char*>(pText->data),
                                   static_cast<int>(pText->maxSize > INT_MAX ? INT_MAX : pText->maxSize), object, noName);
    ASN1_OBJECT_free(object);
    if (length <= 0) return ERR_FAILED;
    pText->size = static_cast<RTS_UI32>(length);
    // A cut text names another object ("2.5" of "2.5.4.3"): the size tells the room needed.
    return static_cast<RTS_UI32>(length) < pText->maxSize ? ERR_OK : ERR_BUFFERSIZE;
}

}  // namespace

namespace cmpopenssl {

// The length alone tells where the bytes are, so length and data must always be changed together.
const RTS_UI8* RtsOIDBytes(const RtsOID* pOid) {
    return pOid->length > RTSOID_INLINE_SIZE ? pOid->data.heap : pOid->data.bytes;
}

bool RtsOIDEqual(const RtsOID& a, const RtsOID& b) {
    // Lengths are compared first, so memcmp never reads past the shorter OID. Two empty OIDs are
    // equal.
    return a.length == b.length && (a.length == 0 || memcmp(RtsOIDBytes(&a), RtsOIDBytes(&b), a.length) == 0);
}

RTS_RESULT RtsOIDFromObject(const ASN1_OBJECT* pObject, RtsOID* pOid) {
    if (pObject == nullptr || pOid == nullptr) return ERR_FAILED;
    const int length = OBJ_length(pObject);
    const unsigned char* bytes = OBJ_get0_data(pObject);
    *pOid = RtsOID{};
    if (length <= 0 || bytes == nullptr) return ERR_OK;
    if (static_cast<RTS_UI32>(length) <= RTSOID_INLINE_SIZE) {
        memcpy(pOid->data.bytes, bytes, static_cast<size_t>(length));
    } else {
        pOid->data.heap = static_cast<RTS_UI8*>(Alloc(static_cast<RTS_SIZE>(length)));
        if (pOid->data.heap == nullptr) return ERR_FAILED;
        memcpy(pOid->data.heap, bytes, static_cast<size_t>(length));
    }
    // Set last: if the allocation above fails, the length is still 0 and RtsOIDClear does not
    // touch data.heap.
    pOid->length = static_cast<RTS_UI32>(length);
    return ERR_OK;
}

// ASN1_OBJECT_create copies the bytes, which is why the const_cast does no harm. The caller frees
// the result with ASN1_OBJECT_free. With NID_undef, OpenSSL finds a known name by comparing the
// bytes.
ASN1_OBJECT* RtsOIDToObject(const RtsOID* pOid) {
    if (pOid == nullptr || pOid->length == 0 || pOid->length > INT_MAX) return nullptr;
    return ASN1_OBJECT_create(NID_undef, const_cast<unsigned char*>(RtsOIDBytes(pOid)), static_cast<int>(pOid->length),
                              nullptr, nullptr);
}

RTS_RESULT X509NameToEntries(const X509_NAME* pName, RTS_UI32* pCount, X509CertInfoEntry** ppEntries) {
    const int count = X509_NAME_entry_count(pName);
    // An empty name is valid: count and array keep the values the caller gave them.
    if (count <= 0) return ERR_OK;
    *ppEntries = NewArray<X509CertInfoEntry>(static_cast<RTS_UI32>(count));
    if (*ppEntries == nullptr) return ERR_NO_MEMORY;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(pName, i);
        *pCount = static_cast<RTS_UI32>(i + 1);
        X509CertInfoEntry& out = (*ppEntries)[i];
        out.value = CopyString(X509_NAME_ENTRY_get_data(entry));
        // On failure the array stays with the caller, and the count already includes this entry,
        // so FreeEntries can release it.
        if (out.value == nullptr || RtsOIDFromObject(X509_NAME_ENTRY_get_object(entry), &out.oid) != ERR_OK) {
            return ERR_NO_MEMORY;
        }
    }
    return ERR_OK;
}

RTS_RESULT X509NameAddEntries(const X509CertInfoEntry* pEntries, RTS_UI32 ulCount, X509_NAME* pName) {
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        // An empty OID gives no object and ends the loop with ERR_FAILED. Entries added before it
        // remain in pName, so the caller has to discard the name.
        ASN1_OBJECT* object = RtsOIDToObject(&pEntries[i].oid);
        const char* value = pEntries[i].value != nullptr ? pEntries[i].value : "";
        // Each byte of the value is one Latin-1 character.
        const int added = object != nullptr && X509_NAME_add_entry_by_OBJ(pName, object, MBSTRING_ASC,
                                                                          reinterpret_cast<const unsigned char*>(value),
                                                                          -1, -1, 0) == 1;
        // Freed on both paths, since the name keeps its own copy of the object.
        ASN1_OBJECT_free(object);
        if (!added) return ERR_FAILED;
    }
    return ERR_OK;
}

}  // namespace cmpopenssl

// The size must match exactly, which catches a caller built with another layout of the structure.
// X509CertGetContent checks the stored size again.
RTS_RESULT X509CertInfoInit(X509CertInfo* pInfo, RTS_UI32 ulSize) {
    if (pInfo == nullptr || ulSize != sizeof(X509CertInfo)) return ERR_PARAMETER;
    *pInfo = X509CertInfo{};
    pInfo->size = sizeof(X509CertInfo);
    return ERR_OK;
}

// Besides freeing, this sets size back to 0: a second call finds nothing to free, and
// X509CertInfoInit must run before the description is used again.
RTS_RESULT X509CertInfoExit(X509CertInfo* pInfo) {
    if (pInfo == nullptr) return ERR_PARAMETER;
    if (pInfo->extKeyUsage != nullptr) {
        for (RTS_UI32 i = 0; i < pInfo->extKeyUsageCount; ++i) RtsOIDClear(&pInfo->extKeyUsage[i]);
        Free(pInfo->extKeyUsage);
    }
    if (pInfo->altNames != nullptr) {
        for (RTS_UI32 i = 0; i < pInfo->altNameCount; ++i) {
            X509CertInfoAltName& name = pInfo->altNames[i];
            // The type selects the member of value that owns memory. IPv4 addresses and entries of
            // type 0 own none.
            if (name.type == X509_ALTNAME_EMAIL || name.type == X509_ALTNAME_DNS || name.type == X509_ALTNAME_URI) {
                Free(name.value.text);
            } else if (name.type == X509_ALTNAME_RID) {
                RtsOIDClear(&name.value.oid);
            }
        }
        Free(pInfo->altNames);
    }
    FreeEntries(pInfo->issuer, pInfo->issuerCount);
    FreeEntries(pInfo->subject, pInfo->subjectCount);
    RtsOIDClear(&pInfo->signatureAlgorithm);
    *pInfo = X509CertInfo{};
    return ERR_OK;
}

RTS_RESULT X509CertGetContent(RTS_HANDLE hCert, X509CertInfo* pInfo) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertGetContent", CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    // Only a description fresh from X509CertInfoInit belongs here. One already filled passes this
    // check too, but its arrays would be overwritten without being freed.
    if (pInfo == nullptr || pInfo->size != sizeof(X509CertInfo)) return ERR_PARAMETER;
    // The lock lasts until the return, so it also covers FillInfo reading the record. The handle
    // may be dereferenced only after valid() has confirmed it.
    PoolLock lock(CertPool(), hCert);
    if (!lock.valid()) return ERR_INVALID_HANDLE;
    return FillInfo(static_cast<X509CertRecord*>(hCert)->certificate, pInfo);
}

RTS_RESULT RtsOIDCreate(const char* pszText, RtsOID* pOid) {
    RTS_RESULT result =
        CmpOpenSSLCheckState("RtsOIDCreate", CMPOPENSSL_STATE_RUNNING | CMPOPENSSL_STATE_STOPPED);
    if (result != ERR_OK) return result;
    if (pszText == nullptr || pOid == nullptr) return ERR_PARAMETER;
    ASN1_OBJECT* object = OBJ_txt2obj(pszText, 1);
    if (object == nullptr) return ERR_FAILED;
    RtsOID oid{};
    result = RtsOIDFromObject(object, &oid);
    ASN1_OBJECT_free(object);
    // *pOid changes only on success. The caller then owns any heap bytes and releases them with
    // RtsOIDClear.
    if (result == ERR_OK) *pOid = oid;
    return result;
}

RTS_RESULT RtsOIDGetID(RtsOID* pOid, RtsByteString* pText) { return ObjectText(pOid, pText, 1); }

RTS_RESULT RtsOIDGetName(RtsOID* pOid, RtsByteString* pText) { return ObjectText(pOid, pText, 0); }

RTS_RESULT RtsOIDClear(RtsOID* pOid) {
    if (pOid == nullptr) return ERR_PARAMETER;
    // Must use the same limit as RtsOIDFromObject, or inline bytes would be freed as a pointer.
    // The reset that follows makes a repeated call harmless.
    if (pOid->length > RTSOID_INLINE_SIZE) Free(pOid->data.heap);
    *pOid = RtsOID{};
    return ERR_OK;
}
