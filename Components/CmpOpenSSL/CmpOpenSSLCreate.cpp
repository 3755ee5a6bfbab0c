// Certificate creation: a new RSA key with a self-signed certificate or a signing request
// (PKCS #10) from a description, the key kept in the store's key folder, and the same as jobs of
// the worker task "X509AsyncTask" (key generation takes seconds on a device).
#include "CmpOpenSSLInternal.h"

#include "CmpSettingsItf.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

using namespace cmpopenssl;

namespace {

// The length of a SHA-1 digest. AddIdentity uses it both for its buffer and as the room it gives
// X509KeyIdentifier, so another hash there needs another size here.
constexpr RTS_UI32 kKeyIdentifierSize = 20;

// One deleter for the library types this code owns: the overload is picked by the pointer type, so
// Owned<T> compiles only for a T that has a matching release function here.
struct ExtraFree {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    // ASN1_BIT_STRING and ASN1_OCTET_STRING are both ASN1_STRING.
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(AUTHORITY_KEYID* p) const { AUTHORITY_KEYID_free(p); }
    void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    // Frees the extensions together with the stack, so a pushed extension belongs to the list and
    // must not be freed again by whoever pushed it.
    void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, ExtraFree>;

// The longest RSA modulus a peer's verification takes (the crypto library's own bound): a longer
// key is of no use, and its generation, which a client may ask for, would hold the one
// certificate worker for hours while every other key job waits behind it.
constexpr RTS_UI32 kMaxKeyBits = 16384;

// The key size of a creation: the caller's, or the setting's for 0; below the setting or beyond
// what a peer verifies refused.
RTS_RESULT KeySize(RTS_UI32 ulKeyBits, RTS_UI32* pBits) {
    // Preset with the default because the result of the read is not looked at: a read that fails
    // without writing still leaves a usable minimum.
    RTS_I32 minimum = CMPOPENSSL_DEFAULT_MIN_ASYMMETRIC_KEY_SIZE;
    SettgGetIntValue(CMPOPENSSL_SETTINGS_SECTION, CMPOPENSSL_KEY_MIN_ASYMMETRIC_KEY_SIZE, &minimum,
                     CMPOPENSSL_DEFAULT_MIN_ASYMMETRIC_KEY_SIZE, 0);
    // A negative setting counts as 0, which means no lower bound. With a setting of 2048, a
    // request for 0 gives 2048, 1024 is refused and 4096 is taken.
    const RTS_UI32 least = minimum > 0 ? static_cast<RTS_UI32>(minimum) : 0;
    if (ulKeyBits == 0) ulKeyBits = least;
    // The second condition matters only when the setting gives no minimum: then 0 from the caller
    // stays 0 and no key size can be derived from it.
    if (ulKeyBits < least || ulKeyBits == 0) {
        Log(LOG_ERROR, ERR_PARAMETER, "The minimum size of new created private keys is %d bits.", minimum);
        return ERR_PARAMETER;
    }
    // Checked after the setting has been applied, so it bounds the setting too: with a setting of
    // 20000 a request for 0 becomes 20000 and is refused. It also keeps the value within the int
    // that GenerateKey casts it to.
    if (ulKeyBits > kMaxKeyBits) {
        Log(LOG_ERROR, ERR_PARAMETER, "The maximum size of new created private keys is %u bits.",
            static_cast<unsigned>(kMaxKeyBits));
        return ERR_PARAMETER;
    }
    *pBits = ulKeyBits;
    return ERR_OK;
}

// An RSA key with public exponent 65537. A job that is to stop gives up through the callback.
RTS_RESULT GenerateKey(RTS_UI32 bits, OsslPtr<EVP_PKEY>* pKey) {
    OsslPtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    Owned<BIGNUM> exponent(BN_new());
    if (!context || !exponent) return ERR_NO_MEMORY;
    EVP_PKEY* key = nullptr;
    // The context copies the exponent (set1), so the BIGNUM stays owned here and is released on
    // return. The size and exponent can only be set after the keygen init.
    if (BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1) {
        return ERR_FAILED;
    }
    // Has to be installed before the generation starts, since the call below returns only when the
    // key is complete or given up. A callback that returns 0 ends it, and the caller then sees
    // ERR_FAILED like any other generation error. Direct calls outside a job run through the same
    // callback.
    EVP_PKEY_CTX_set_cb(context.get(), X509JobGenerationCallback);
    if (EVP_PKEY_keygen(context.get(), &key) != 1) return ERR_FAILED;
    pKey->reset(key);
    return ERR_OK;
}

// A positive serial number of 63 random bits: a certificate made again for the same subject
// never repeats issuer and serial.
RTS_RESULT SetRandomSerial(X509* pCertificate) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return ERR_FAILED;
    // The bytes are read as a big-endian number, so clearing the top bit keeps it below 2^63 and
    // its DER form needs no leading zero octet. A first byte of 0xFF becomes 0x7F; 0x80 becomes
    // 0x00 and then 0x01, so the serial is never zero and has eight octets.
    bytes[0] &= 0x7F;
    if (bytes[0] == 0) bytes[0] = 0x01;
    Owned<BIGNUM> serial(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    if (!serial) return ERR_NO_MEMORY;
    // Converts into the integer the certificate already owns; nothing new is allocated that would
    // have to be freed or set.
    return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(pCertificate)) != nullptr ? ERR_OK : ERR_FAILED;
}

// --- extension values ---------------------------------------------------------------------------

RTS_RESULT KeyUsageValue(RTS_UI32 bits, Owned<ASN1_BIT_STRING>* pValue) {
    // Bit n of the mask becomes the named bit n of the X.509 KeyUsage, counted from 0: a mask of
    // 0x21 sets bits 0 and 5, digitalSignature and keyCertSign. This differs from the library's
    // own KU_ masks, which must not be passed in. Bits above 8 (decipherOnly) are ignored.
    pValue->reset(ASN1_BIT_STRING_new());
    if (!*pValue) return ERR_NO_MEMORY;
    for (int bit = 0; bit <= 8; ++bit) {
        if ((bits & (1u << bit)) != 0 && ASN1_BIT_STRING_set_bit(pValue->get(), bit, 1) != 1) return ERR_NO_MEMORY;
    }
    return ERR_OK;
}

// Converts the object ids one by one, keeping their order. After an error the part already built
// stays in pValue, and the caller's Owned releases it.
RTS_RESULT ExtKeyUsageValue(const X509CertInfo& info, Owned<EXTENDED_KEY_USAGE>* pValue) {
    pValue->reset(sk_ASN1_OBJECT_new_null());
    if (!*pValue) return ERR_NO_MEMORY;
    for (RTS_UI32 i = 0; i < info.extKeyUsageCount; ++i) {
        ASN1_OBJECT* usage = RtsOIDToObject(&info.extKeyUsage[i]);
        if (usage == nullptr) return ERR_FAILED;
        // The stack takes over the object only when the push succeeds, so a failed push has to
        // free it here.
        if (sk_ASN1_OBJECT_push(pValue->get(), usage) <= 0) {
            ASN1_OBJECT_free(usage);
            return ERR_NO_MEMORY;
        }
    }
    return ERR_OK;
}

// Returns a name that owns its text, or null when memory runs out or the text is null;
// AltNamesValue reports both as ERR_NO_MEMORY. Until the set0 call the two objects are separate
// and both must be freed on failure, and the free functions accept null for the one that was not
// made.
GENERAL_NAME* TextName(int type, const char* pszText) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (text == nullptr || name == nullptr || pszText == nullptr ||
        ASN1_STRING_set(text, pszText, static_cast<int>(strlen(pszText))) != 1) {
        ASN1_IA5STRING_free(text);
        GENERAL_NAME_free(name);
        return nullptr;
    }
    // set0 hands the text over to the name: from here on, freeing the name frees the text as well.
    GENERAL_NAME_set0_value(name, type, text);
    return name;
}

GENERAL_NAME* AddressName(const RTS_UI8 (&address)[4]) {
    ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (bytes == nullptr || name == nullptr || ASN1_OCTET_STRING_set(bytes, address, 4) != 1) {
        ASN1_OCTET_STRING_free(bytes);
        GENERAL_NAME_free(name);
        return nullptr;
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, bytes);
    return name;
}

// Follows the ownership of TextName: the converted object id goes into the name, and on failure
// whichever half exists is freed.
GENERAL_NAME* RidName(const RtsOID& oid) {
    ASN1_OBJECT* object = RtsOIDToObject(&oid);
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (object == nullptr || name == nullptr) {
        ASN1_OBJECT_free(object);
        GENERAL_NAME_free(name);
        return nullptr;
    }
    GENERAL_NAME_set0_value(name, GEN_RID, object);
    return name;
}

// The alternative names of kinds e-mail, DNS, URI, IPv4 and registered id; others are left out.
RTS_RESULT AltNamesValue(const X509CertInfo& info, Owned<GENERAL_NAMES>* pValue) {
    pValue->reset(sk_GENERAL_NAME_new_null());
    if (!*pValue) return ERR_NO_MEMORY;
    for (RTS_UI32 i = 0; i < info.altNameCount; ++i) {
        const X509CertInfoAltName& alt = info.altNames[i];
        GENERAL_NAME* name = nullptr;
        switch (alt.type) {
            case X509_ALTNAME_EMAIL: name = TextName(GEN_EMAIL, alt.value.text); break;
            case X509_ALTNAME_DNS: name = TextName(GEN_DNS, alt.value.text); break;
            case X509_ALTNAME_URI: name = TextName(GEN_URI, alt.value.text); break;
            case X509_ALTNAME_IPV4: name = AddressName(alt.value.ipv4); break;
            case X509_ALTNAME_RID: name = RidName(alt.value.oid); break;
            // Goes on with the next entry of the loop, so an unsupported kind does not reach the
            // null check below, which would fail the whole creation.
            default: continue;
        }
        if (name == nullptr) return ERR_NO_MEMORY;
        if (sk_GENERAL_NAME_push(pValue->get(), name) <= 0) {
            GENERAL_NAME_free(name);
            return ERR_NO_MEMORY;
        }
    }
    return ERR_OK;
}

// The requested extensions of a description: key usage (with extra bits), extended key usage and
// alternative names, each only when the description has it.
RTS_RESULT AddRequested(const X509CertInfo& info, RTS_UI32 extraKeyUsage, bool allCritical,
                        STACK_OF(X509_EXTENSION) * pList) {
    // Encodes the value into a new extension and appends it. The extension keeps no pointer to the
    // value, so each block below may release its own value when it ends.
    auto add = [pList](int nid, bool critical, void* value) {
        X509_EXTENSION* extension = X509V3_EXT_i2d(nid, critical ? 1 : 0, value);
        if (extension == nullptr) return ERR_FAILED;
        if (sk_X509_EXTENSION_push(pList, extension) <= 0) {
            X509_EXTENSION_free(extension);
            return ERR_NO_MEMORY;
        }
        return ERR_OK;
    };
    RTS_RESULT result = ERR_OK;
    // A description without key usage gets no such extension at all, and extraKeyUsage is then not
    // added on its own either. Key usage and extended key usage are critical in both certificates
    // and requests; only the alternative names follow allCritical.
    if (info.keyUsage != 0) {
        Owned<ASN1_BIT_STRING> usage;
        result = KeyUsageValue(info.keyUsage | extraKeyUsage, &usage);
        if (result == ERR_OK) result = add(NID_key_usage, true, usage.get());
    }
    if (result == ERR_OK && info.extKeyUsageCount > 0) {
        Owned<EXTENDED_KEY_USAGE> usages;
        result = ExtKeyUsageValue(info, &usages);
        if (result == ERR_OK) result = add(NID_ext_key_usage, true, usages.get());
    }
    if (result == ERR_OK && info.altNameCount > 0) {
        Owned<GENERAL_NAMES> names;
        result = AltNamesValue(info, &names);
        if (result == ERR_OK) result = add(NID_subject_alt_name, allCritical, names.get());
    }
    return result;
}

// Subject key identifier, authority key identifier (the same 20 bytes, nothing else) and the
// basic constraints of a self-signed CA that issues nothing below it.
RTS_RESULT AddIdentity(EVP_PKEY* pKey, STACK_OF(X509_EXTENSION) * pList) {
    RTS_UI8 identifier[kKeyIdentifierSize];
    RTS_RESULT result = X509KeyIdentifier(pKey, CRYPTOID_SHA1, sizeof(identifier), identifier);
    if (result != ERR_OK) return result;
    Owned<ASN1_OCTET_STRING> subjectKeyId(ASN1_OCTET_STRING_new());
    Owned<AUTHORITY_KEYID> authorityKeyId(AUTHORITY_KEYID_new());
    Owned<BASIC_CONSTRAINTS> constraints(BASIC_CONSTRAINTS_new());
    if (!subjectKeyId || !authorityKeyId || !constraints) return ERR_NO_MEMORY;
    // The key id and the path length are optional fields and null in a new structure, so they are
    // allocated here. From then on they belong to their parents and are freed with them, also on
    // the error return below.
    authorityKeyId->keyid = ASN1_OCTET_STRING_new();
    constraints->pathlen = ASN1_INTEGER_new();
    if (authorityKeyId->keyid == nullptr || constraints->pathlen == nullptr ||
        ASN1_OCTET_STRING_set(subjectKeyId.get(), identifier, sizeof(identifier)) != 1 ||
        ASN1_OCTET_STRING_set(authorityKeyId->keyid, identifier, sizeof(identifier)) != 1 ||
        ASN1_INTEGER_set(constraints->pathlen, 0) != 1) {
        return ERR_NO_MEMORY;
    }
    // Any nonzero value means TRUE; 0xFF is the octet DER uses for it. Together with path length 0
    // this allows end certificates below the CA but no further CA.
    constraints->ca = 0xFF;
    // The table only borrows the pointers; the Owned objects above must outlive the loop. Just the
    // basic constraints are marked critical.
    const struct {
        int nid;
        int critical;
        void* value;
    } extensions[] = {{NID_subject_key_identifier, 0, subjectKeyId.get()},
                      {NID_authority_key_identifier, 0, authorityKeyId.get()},
                      {NID_basic_constraints, 1, constraints.get()}};
    for (const auto& e : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_i2d(e.nid, e.critical, e.value);
        if (extension == nullptr) return ERR_FAILED;
        if (sk_X509_EXTENSION_push(pList, extension) <= 0) {
            X509_EXTENSION_free(extension);
            return ERR_NO_MEMORY;
        }
    }
    return ERR_OK;
}

// The private key as DER into the store's key folder.
RTS_RESULT StoreKey(EVP_PKEY* pKey) {
    // Starting from null makes the library allocate the DER buffer itself, so it has to be
    // released with the library's own free function.
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(pKey, &der);
    if (length <= 0) return ERR_FAILED;
    RtsByteString bytes{static_cast<RTS_UI32>(length), static_cast<RTS_UI32>(length), der, 0};
    const RTS_RESULT result = X509StoreBackendStorePrivateKey(RTS_INVALID_HANDLE, X509_FORMAT_DER, &bytes);
    // Wipes the memory before freeing it, whether or not the store took the key, because the
    // buffer holds the private key unencrypted.
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    return result;
}

bool ValidStore(RTS_HANDLE hStore) {
    return hStore != RTS_INVALID_HANDLE && hStore != nullptr && IsHandleOf(StorePool(), hStore);
}

// The signed certificate of a new key.
RTS_RESULT BuildCertificate(const X509CertInfo& info, EVP_PKEY* pKey, OsslPtr<X509>* pCertificate) {
    OsslPtr<X509> x(X509_new());
    Owned<STACK_OF(X509_EXTENSION)> extensions(sk_X509_EXTENSION_new_null());
    if (!x || !extensions) return ERR_NO_MEMORY;
    // This points into the certificate and is not owned here. The entries must be added before the
    // issuer is set below, because that call copies the name as it is at that moment; issuer and
    // subject of a self-signed certificate have to be equal.
    X509_NAME* subject = X509_get_subject_name(x.get());
    RTS_RESULT result = X509_set_version(x.get(), X509_VERSION_3) == 1 ? SetRandomSerial(x.get()) : ERR_FAILED;
    if (result == ERR_OK && X509NameAddEntries(info.subject, info.subjectCount, subject) != ERR_OK) result = ERR_FAILED;
    // The times of a description are in milliseconds and the library takes seconds: 1700000000500
    // becomes 1700000000, the fraction is dropped.
    if (result == ERR_OK &&
        (X509_set_issuer_name(x.get(), subject) != 1 ||
         ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(info.validFrom / 1000)) == nullptr ||
         ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(info.validUntil / 1000)) == nullptr ||
         X509_set_pubkey(x.get(), pKey) != 1)) {
        result = ERR_FAILED;
    }
    // The certificate signs itself and is marked as a CA, so certificate signing joins any key
    // usage that was asked for. The alternative names stay non-critical here, unlike in a request.
    if (result == ERR_OK) result = AddRequested(info, X509_KU_KEY_CERT_SIGN, false, extensions.get());
    if (result == ERR_OK) result = AddIdentity(pKey, extensions.get());
    // Each extension is copied into the certificate, and -1 appends it, so the list still owns its
    // own ones and frees them on return.
    for (int i = 0; result == ERR_OK && i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
        if (X509_add_ext(x.get(), sk_X509_EXTENSION_value(extensions.get(), i), -1) != 1) result = ERR_FAILED;
    }
    // Has to come last, since the signature covers every field set above. The call returns the
    // signature's length, hence the test for zero or less.
    if (result == ERR_OK && X509_sign(x.get(), pKey, EVP_sha256()) <= 0) result = ERR_FAILED;
    if (result == ERR_OK) *pCertificate = std::move(x);
    return result;
}

// A handle of the new certificate: an own certificate whose key the store keeps.
RTS_HANDLE OwnHandle(X509* pCertificate, RTS_RESULT* pResult) {
    // Encodes the certificate and parses it again, so the handle gets its record from the parser
    // like one made from outside data. The encoded bytes are freed once the parser has returned.
    unsigned char* der = nullptr;
    const int length = i2d_X509(pCertificate, &der);
    if (length <= 0) {
        *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    RtsByteString bytes{static_cast<RTS_UI32>(length), static_cast<RTS_UI32>(length), der, 0};
    RTS_HANDLE h = X509ParseCertificate(&bytes, X509_FORMAT_DER, pResult);
    OPENSSL_free(der);
    if (h != RTS_INVALID_HANDLE) {
        // The record is changed under its pool lock, because other threads may reach it through
        // the pool. The flag is set before the key is written; X509CertCreateSelfSigned closes the
        // handle if storing the key then fails.
        PoolLock lock(CertPool(), h);
        static_cast<X509CertRecord*>(h)->hasPrivateKey = 1;
        static_cast<X509CertRecord*>(h)->trustLevel = X509_TRUSTLEVEL_OWN;
    }
    return h;
}

// The request into the caller's byte string, in memory of its own.
RTS_RESULT WriteRequest(X509_REQ* pRequest, RTS_UI16 usFormat, RtsByteString* pOut) {
    if (usFormat == X509_FORMAT_DER) {
        // With a null output the encoder only measures, which gives the exact size to allocate.
        const int length = i2d_X509_REQ(pRequest, nullptr);
        if (length <= 0) return ERR_FAILED;
        if (CryptoRtsByteStringInit2(pOut, static_cast<RTS_UI32>(length), nullptr) != ERR_OK) return ERR_NO_MEMORY;
        // The encoder moves the pointer it is given past the written bytes, so it gets a copy and
        // pOut->data keeps pointing to the start.
        unsigned char* p = pOut->data;
        if (i2d_X509_REQ(pRequest, &p) != length) return ERR_FAILED;
        pOut->size = static_cast<RTS_UI32>(length);
        return ERR_OK;
    }
    OsslPtr<BIO> bio(BIO_new_rtsbytestring());
    if (!bio) return ERR_FAILED;
    // The text's length first, then the text into memory of that size.
    RtsByteString counter{};
    // A first pass with no memory behind the string only counts the characters in counter.size;
    // the second pass below must end at the same size, otherwise the text is incomplete and the
    // call fails.
    BIO_set_rtsbytestrings(bio.get(), nullptr, &counter);
    if (PEM_write_bio_X509_REQ(bio.get(), pRequest) != 1 || counter.size == 0) return ERR_FAILED;
    if (CryptoRtsByteStringInit2(pOut, counter.size, nullptr) != ERR_OK) return ERR_NO_MEMORY;
    BIO_set_rtsbytestrings(bio.get(), nullptr, pOut);
    return PEM_write_bio_X509_REQ(bio.get(), pRequest) == 1 && pOut->size == counter.size ? ERR_OK : ERR_FAILED;
}

// Builds the request in the same order as a certificate: subject, public key, extensions, then the
// signature over all of it, made with the new key itself to prove its possession. Only a signed
// request is written to pOut.
RTS_RESULT BuildRequest(const X509CertInfo& info, EVP_PKEY* pKey, RTS_UI16 usFormat, RtsByteString* pOut) {
    Owned<X509_REQ> request(X509_REQ_new());
    Owned<STACK_OF(X509_EXTENSION)> extensions(sk_X509_EXTENSION_new_null());
    if (!request || !extensions) return ERR_NO_MEMORY;
    RTS_RESULT result = X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) == 1 ? ERR_OK : ERR_FAILED;
    if (result == ERR_OK &&
        X509NameAddEntries(info.subject, info.subjectCount, X509_REQ_get_subject_name(request.get())) != ERR_OK) {
        result = ERR_FAILED;
    }
    if (result == ERR_OK && X509_REQ_set_pubkey(request.get(), pKey) != 1) result = ERR_FAILED;
    // Exactly the key usages asked for; every requested extension critical.
    if (result == ERR_OK) result = AddRequested(info, 0, true, extensions.get());
    // Packs the extensions into a single attribute of the request, since a PKCS #10 request has no
    // extension field of its own.
    if (result == ERR_OK && X509_REQ_add_extensions(request.get(), extensions.get()) != 1) result = ERR_FAILED;
    if (result == ERR_OK && X509_REQ_sign(request.get(), pKey, EVP_sha256()) <= 0) result = ERR_FAILED;
    if (result == ERR_OK) result = WriteRequest(request.get(), usFormat, pOut);
    return result;
}

// What a signing request is for: its subject, key usage and extended key usages.
std::string RequestUse(const X509CertInfo& info) {
    std::string use;
    Owned<X509_NAME> name(X509_NAME_new());
    unsigned char* der = nullptr;
    // If the name cannot be built the length is -1 and the string begins directly with the
    // separator. Otherwise it reads as the DER name, then for key usage 5 "|5", then one "|" and
    // the raw id bytes per extended usage. It holds binary data, and the same usages in another
    // order give another string.
    const int length = name && X509NameAddEntries(info.subject, info.subjectCount, name.get()) == ERR_OK
                           ? i2d_X509_NAME(name.get(), &der)
                           : -1;
    if (length > 0) use.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    use += "|" + std::to_string(info.keyUsage);
    for (RTS_UI32 i = 0; i < info.extKeyUsageCount; ++i) {
        const RtsOID& oid = info.extKeyUsage[i];
        // An id of up to RTSOID_INLINE_SIZE bytes lies in the structure itself, a longer one
        // behind the heap pointer; reading the wrong member of the two would take id bytes for an
        // address.
        const RTS_UI8* bytes = oid.length <= RTSOID_INLINE_SIZE ? oid.data.bytes : oid.data.heap;
        use += "|";
        if (bytes != nullptr) use.append(reinterpret_cast<const char*>(bytes), oid.length);
    }
    return use;
}

// Queues a creation job with its own copy of the description (the caller's may go at once).
RTS_RESULT QueueCreation(X509AsyncJob* pJob, const X509CertInfo* pInfo, void* pUserContext,
                         X509AsyncCallback pfCallback) {
    pJob->pfCallback = pfCallback;
    pJob->result.userContext = pUserContext;
    if (pInfo != nullptr) {
        // A missing description is not refused here: the flag makes X509CreationJob pass null on,
        // and the creation reports ERR_PARAMETER as the job's result.
        pJob->infoGiven = 1;
        if (X509CertInfoCopy(pInfo, &pJob->info) != ERR_OK) {
            // A copy that failed may be partly filled, so its contents are released before the job
            // itself. The caller has handed the job over and must not free it again.
            X509CertInfoExit(&pJob->info);
            Free(pJob);
            return ERR_NO_MEMORY;
        }
    }
    return X509AsyncJobQueue(pJob);
}

}  // namespace

namespace cmpopenssl {

// Days are added as milliseconds, 86400000 each, in 64 bits: 30 days are already 2592000000, more
// than a signed 32-bit number holds. Negative days go back in time.
RTS_RESULT X509TimeAddDays(const RTS_UI64* pFrom, RTS_I32 iDays, RTS_UI64* pTo) {
    if (pFrom == nullptr || pTo == nullptr) return ERR_PARAMETER;
    *pTo = static_cast<RTS_UI64>(static_cast<RTS_I64>(*pFrom) + static_cast<RTS_I64>(iDays) * 86400000LL);
    return ERR_OK;
}

// Hashes the whole DER SubjectPublicKeyInfo, algorithm included, and not just the key bits.
// Anything that compares identifiers depends on this choice, so changing it would no longer match
// those in certificates already made.
RTS_RESULT X509KeyIdentifier(EVP_PKEY* pKey, RTS_UI32 ulAlgorithmId, RTS_UI32 ulSize, RTS_UI8* pBuffer) {
    if (pKey == nullptr || pBuffer == nullptr) return ERR_PARAMETER;
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(pKey, &der);
    if (length <= 0) return ERR_FAILED;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE algorithm = CryptoGetAlgorithmById(ulAlgorithmId, &result);
    if (algorithm != RTS_INVALID_HANDLE && result == ERR_OK) {
        RtsByteString data{static_cast<RTS_UI32>(length), static_cast<RTS_UI32>(length), der, 0};
        // The digest goes straight into the caller's buffer: the string starts empty, with ulSize
        // as its room.
        RtsByteString hash{0, ulSize, pBuffer, 0};
        result = CryptoGenerateHash(algorithm, &data, &hash);
    } else {
        result = ERR_FAILED;
    }
    OPENSSL_free(der);
    return result;
}

// Runs the same functions a direct caller uses, so state, store handle, key size and description
// are checked when the job runs, not when it is queued.
void X509CreationJob(X509AsyncJob* pJob) {
    X509CertInfo* info = pJob->infoGiven != 0 ? &pJob->info : nullptr;
    if (pJob->kind == X509_JOB_SELF_SIGNED) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = X509CertCreateSelfSigned(pJob->hStore, RTS_INVALID_HANDLE, info, pJob->keyBits, &result);
        // Nobody receives the handle: the certificate stays in the store, the handle goes.
        if (pJob->pfCallback == nullptr && h != RTS_INVALID_HANDLE) {
            X509CertClose(h);
            h = RTS_INVALID_HANDLE;
        }
        pJob->result.result = result;
        // With a callback the open handle is passed on as a number, and closing it is up to the
        // receiver; after a failure it is the invalid handle.
        pJob->result.value = reinterpret_cast<RTS_UINTPTR>(h);
    } else if (pJob->kind == X509_JOB_CSR) {
        pJob->result.result =
            X509CertCreateCSR(pJob->hStore, RTS_INVALID_HANDLE, info, pJob->keyBits, pJob->format, pJob->pRequest);
        pJob->result.value = reinterpret_cast<RTS_UINTPTR>(pJob->pRequest);
    }
}

}  // namespace cmpopenssl

// Checks everything that can be refused before the slow key generation, and touches the store only
// once certificate and handle exist. The call blocks until the key is made. On success the caller
// owns the returned handle; on failure pResult carries the reason.
RTS_HANDLE X509CertCreateSelfSigned(RTS_HANDLE hStore, RTS_HANDLE hBackend, X509CertInfo* pInfo, RTS_UI32 ulKeyBits,
                                    RTS_RESULT* pResult) {
    auto fail = [pResult](RTS_RESULT result) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    };
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertCreateSelfSigned", CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return fail(result);
    if (!ValidStore(hStore)) return fail(ERR_INVALID_HANDLE);
    if (pInfo == nullptr) return fail(ERR_PARAMETER);
    RTS_UI32 bits = 0;
    if ((result = KeySize(ulKeyBits, &bits)) != ERR_OK) return fail(result);
    OsslPtr<EVP_PKEY> key;
    if ((result = GenerateKey(bits, &key)) != ERR_OK) return fail(result);
    OsslPtr<X509> certificate;
    if ((result = BuildCertificate(*pInfo, key.get(), &certificate)) != ERR_OK) return fail(result);
    RTS_HANDLE h = OwnHandle(certificate.get(), &result);
    if (h == RTS_INVALID_HANDLE) return fail(result);
    // The key is in place before the certificate is announced: whoever the change event sends
    // to the new certificate finds its key.
    if ((result = StoreKey(key.get())) != ERR_OK) {
        X509CertClose(h);
        return fail(result);
    }
    result = X509CertStoreAddCert(hStore, hBackend, h, X509_TRUSTLEVEL_OWN);
    if (result != ERR_OK) {
        // Nothing of a failed creation stays: a list entry without its file goes too.
        X509StoreBackendRemoveCertificate(h, X509_TRUSTLEVEL_OWN, 0);
        X509StoreBackendDeletePrivateKey(key.get());
        X509CertClose(h);
        return fail(result);
    }
    RtsSetResult(pResult, ERR_OK);
    return h;
}

RTS_RESULT X509CertCreateCSR(RTS_HANDLE hStore, RTS_HANDLE /*hBackend*/, X509CertInfo* pInfo, RTS_UI32 ulKeyBits,
                             RTS_UI16 usFormat, RtsByteString* pRequest) {
    RTS_RESULT result = CmpOpenSSLCheckState("X509CertCreateCSR", CMPOPENSSL_ALLOW_USE);
    if (result != ERR_OK) return result;
    // The invalid handle is reported before the other parameters are looked at, a null or foreign
    // one only after them: a null store together with a null pRequest gives ERR_PARAMETER.
    if (hStore == RTS_INVALID_HANDLE) return ERR_INVALID_HANDLE;
    if (pRequest == nullptr) return ERR_PARAMETER;
    if (usFormat != X509_FORMAT_DER && usFormat != X509_FORMAT_PEM) return ERR_PARAMETER;
    if (!ValidStore(hStore)) return ERR_INVALID_HANDLE;
    if (pInfo == nullptr) return ERR_PARAMETER;
    RTS_UI32 bits = 0;
    if ((result = KeySize(ulKeyBits, &bits)) != ERR_OK) return result;
    OsslPtr<EVP_PKEY> key;
    if ((result = GenerateKey(bits, &key)) != ERR_OK) return result;
    // Empties the caller's string only now, so a call refused earlier, or one whose key generation
    // failed, leaves its contents alone. The string must be initialised before the call, since its
    // old contents are released here.
    CryptoRtsByteStringExit(pRequest);
    result = BuildRequest(*pInfo, key.get(), usFormat, pRequest);
    // The authority's certificate finds this key later by its public key.
    if (result == ERR_OK) result = StoreKey(key.get());
    // A request whose key could not be stored is withdrawn as well, because a certificate issued
    // for it would have no private key here.
    if (result != ERR_OK) CryptoRtsByteStringExit(pRequest);
    // The request before for the same use will not be answered into a key of use.
    if (result == ERR_OK) X509StoreBackendReplaceRequestKey(RequestUse(*pInfo), key.get());
    return result;
}

// Returns as soon as the job is queued, so ERR_OK says nothing about the creation itself; its
// outcome is in the job's result. Even a bad store handle is reported only there.
RTS_RESULT X509CertCreateSelfSignedAsync(RTS_HANDLE hStore, RTS_HANDLE /*hBackend*/, X509CertInfo* pInfo,
                                         RTS_UI32 ulKeyBits, void* pUserContext, X509AsyncCallback pfCallback) {
    X509AsyncJob* job = X509AsyncJobNew(X509_JOB_SELF_SIGNED);
    if (job == nullptr) return ERR_NO_MEMORY;
    job->hStore = hStore;
    job->keyBits = ulKeyBits;
    return QueueCreation(job, pInfo, pUserContext, pfCallback);
}

RTS_RESULT X509CertCreateCSRAsync(RTS_HANDLE hStore, RTS_HANDLE /*hBackend*/, X509CertInfo* pInfo,
                                  RTS_UI32 /*ulReserved*/, RTS_UI32 ulKeyBits, RTS_UI16 usFormat,
                                  RtsByteString* pRequest, void* pUserContext, X509AsyncCallback pfCallback) {
    X509AsyncJob* job = X509AsyncJobNew(X509_JOB_CSR);
    if (job == nullptr) return ERR_NO_MEMORY;
    job->hStore = hStore;
    job->keyBits = ulKeyBits;
    job->format = usFormat;
    // Only the pointer is kept, unlike the description, which is copied: the caller's byte string
    // must stay alive and untouched until the job has finished, because the worker writes the
    // request into it.
    job->pRequest = pRequest;
    return QueueCreation(job, pInfo, pUserContext, pfCallback);
}
