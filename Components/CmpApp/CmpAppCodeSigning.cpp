// Code signing: the security setting SECURITY.CodeProtection and the check of the protection tag
// at the front of a download request against the certificate store.
//
// The setting is read wherever it can be: from the security settings registry when the setting
// is registered there, otherwise from the configuration directly. So a configured "MIN_SIGNED"
// holds even when the registry or the certificate store is missing: unsigned code is refused,
// and signed code cannot be verified without a store and is refused too.
#include "CmpAppInternal.h"

#include "CmpSettingsItf.h"

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

const SecManSelectableValue kProtectionValues[] = {
    {APP_CODE_PROTECTION_UNPROTECTED, 0, "UNPROTECTED",
     "The application code is unprotected (neither signed nor encrypted)"},
    {APP_CODE_PROTECTION_ALL, 0, "ALL", "All types of application code accepted"},
    {APP_CODE_PROTECTION_MIN_SIGNED, 0, "MIN_SIGNED",
     "At least signed application code accepted (prevention of loading application out of untrusted sources)"},
};
constexpr const char* kDescription =
    "Setting to specify the protection level of the downloaded IEC application code and boot application.";
constexpr const char* kDefaultValue = "ALL";
constexpr RTS_UI16 kCmsFormatDer = 0;

std::atomic<RTS_HANDLE> s_hSetting{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_hStore{RTS_INVALID_HANDLE};

// The stored text as the registry reads it: a row matches when its text begins the value.
RTS_UI32 ValueOfText(const char* pszText) {
    for (const SecManSelectableValue& row : kProtectionValues) {
        if (strncmp(pszText, row.pszText, strlen(row.pszText)) == 0) return row.ulId;
    }
    return APP_CODE_PROTECTION_ALL;
}

RTS_UI32 ConfiguredValue() {
    char text[64] = "";
    RTS_I32 length = static_cast<RTS_I32>(sizeof(text));
    if (SettgGetStringValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_CODE_PROTECTION, text, &length, kDefaultValue, 0) !=
        ERR_OK) {
        return APP_CODE_PROTECTION_ALL;
    }
    text[sizeof(text) - 1] = '\0';
    return ValueOfText(text);
}

// The certificate store of the component, opened when first needed if it was not at start-up.
RTS_HANDLE Store() {
    RTS_HANDLE store = s_hStore.load();
    const app::Imports& imp = app::Imp();
    if (store != RTS_INVALID_HANDLE || imp.x509StoreOpen == nullptr) return store;
    RTS_HANDLE opened = imp.x509StoreOpen(CMPID_CmpApp, nullptr);
    if (opened == RTS_INVALID_HANDLE) return RTS_INVALID_HANDLE;
    if (!s_hStore.compare_exchange_strong(store, opened)) {
        if (imp.x509StoreClose != nullptr) imp.x509StoreClose(opened);
        return store;
    }
    return opened;
}

// 30 when the signature does not verify (or cannot: no store), 1818 when its signer is not trusted.
RTS_RESULT Verify(RTS_UI8* pSignature, RTS_UI32 ulSignatureSize, RTS_UI8* pSigned, RTS_UI32 ulSignedSize,
                  RTS_HANDLE* phSigner) {
    const app::Imports& imp = app::Imp();
    const RTS_HANDLE store = Store();
    if (store == RTS_INVALID_HANDLE || imp.x509CmsVerify2 == nullptr) return ERR_SIGNATURE_MISMATCH;
    RtsByteString cms{ulSignatureSize, ulSignatureSize, pSignature, 0};
    RtsByteString content{ulSignedSize, ulSignedSize, pSigned, 0};
    RTS_HANDLE signer = RTS_INVALID_HANDLE;
    const RTS_RESULT result = imp.x509CmsVerify2(store, &cms, kCmsFormatDer, &content, nullptr, &signer);
    if (result == ERR_OK) {
        *phSigner = signer;
        return ERR_OK;
    }
    if (signer != RTS_INVALID_HANDLE && imp.x509CertClose != nullptr) imp.x509CertClose(signer);
    return result == ERR_X509_CERT_UNTRUSTED ? ERR_X509_CERT_UNTRUSTED : ERR_SIGNATURE_MISMATCH;
}

// The id of the first tag, decoded from its bytes (base-128, low bits first): known also when
// the tag itself is cut short.
bool LeadingTagId(const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32* pulId) {
    RTS_UI32 id = 0;
    for (RTS_UI32 i = 0; i < ulSize && i < 4; ++i) {
        id |= static_cast<RTS_UI32>(pData[i] & 0x7F) << (7 * i);
        if ((pData[i] & 0x80) == 0) {
            *pulId = id;
            return true;
        }
    }
    return false;
}

// Unsigned code is noted once per download: at its first request.
void LogUnsignedDownload(RTS_UI8* pRequest, RTS_UI32 ulSize, RTS_UI32 bReplay) {
    RTS_UI8* header = nullptr;
    RTS_UI32 headerSize = 0;
    RTS_UI32 appSessionId = 0;
    constexpr RTS_UI32 kDownloadHeaderTag = 0;
    if (!app::FindDataTag(pRequest, ulSize, kDownloadHeaderTag, &header, &headerSize) ||
        !app::ReadU32(header, headerSize, &appSessionId)) {
        return;
    }
    const AppSession* session = AppFindSessionById(appSessionId);
    if (session == nullptr || session->SequenceCounter != 0 || session->pApp == nullptr) return;
    // A download without numbered requests: its later requests find it running.
    if (app::HasOpState(session->pApp, OS_DOWNLOAD | OS_ONLINE_CHANGE)) return;
    if (bReplay != 0) {
        app::Log(LOG_WARNING, ERR_OK, 80, "Boot project of <app>%s</app> holds unsigned application code",
                 session->pApp->szName);
    } else {
        app::Log(LOG_WARNING, ERR_OK, 80, "Unsigned application code accepted for <app>%s</app>",
                 session->pApp->szName);
    }
}

}  // namespace

namespace app {

void CodeProtectionInit() {
    const Imports& imp = Imp();
    if (imp.x509StoreOpen != nullptr && s_hStore.load() == RTS_INVALID_HANDLE) {
        s_hStore.store(imp.x509StoreOpen(CMPID_CmpApp, nullptr));
    }
    if (s_hStore.load() == RTS_INVALID_HANDLE) {
        Log(LOG_WARNING, ERR_FAILED, 81,
            "No certificate store for code signing: signed application code cannot be verified");
    }
    // Declared whatever the store does: the value in force is what the configuration says.
    if (imp.secManRegisterSelectable != nullptr && s_hSetting.load() == RTS_INVALID_HANDLE) {
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE h = imp.secManRegisterSelectable(CMPID_CmpApp, CMPAPP_KEY_CODE_PROTECTION, kDescription,
                                                          kDefaultValue, kProtectionValues,
                                                          static_cast<RTS_UI32>(std::size(kProtectionValues)), &result);
        if (result == ERR_OK) s_hSetting.store(h);
    }
}

void CodeProtectionExit() {
    const Imports& imp = Imp();
    const RTS_HANDLE setting = s_hSetting.exchange(RTS_INVALID_HANDLE);
    if (setting != RTS_INVALID_HANDLE && imp.secManUnregister != nullptr) imp.secManUnregister(setting);
    const RTS_HANDLE store = s_hStore.exchange(RTS_INVALID_HANDLE);
    if (store != RTS_INVALID_HANDLE && imp.x509StoreClose != nullptr) imp.x509StoreClose(store);
}

}  // namespace app

using namespace app;

RTS_UI32 AppGetCodeProtection(void) {
    const Imports& imp = Imp();
    if (imp.secManFind != nullptr && imp.secManGetSelectable != nullptr) {
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE h = imp.secManFind(CMPID_CmpApp, CMPAPP_KEY_CODE_PROTECTION, &result);
        if (result == ERR_OK && h != RTS_INVALID_HANDLE) {
            const SecManSelectableValue* row = imp.secManGetSelectable(h, &result);
            if (result == ERR_OK && row != nullptr) return row->ulId;
        }
    }
    return ConfiguredValue();
}

RTS_RESULT AppCheckCodeProtection(const ServiceHeader* pHeader, RTS_UI8* pRequest, RTS_UI32 ulRequestSize,
                                  RTS_UI32 bReplay, RTS_UI32* pulProtectionFlags, RTS_HANDLE* phSignerCert,
                                  RTS_UI8** ppContent, RTS_UI32* pulContentSize) {
    if ((pRequest == nullptr && ulRequestSize != 0) || ppContent == nullptr || pulContentSize == nullptr) {
        return ERR_PARAMETER;
    }
    if (phSignerCert != nullptr) *phSignerCert = RTS_INVALID_HANDLE;
    *ppContent = pRequest;
    *pulContentSize = ulRequestSize;
    // The signed part ends where the header says the content ends.
    const RTS_UI32 end =
        pHeader != nullptr && pHeader->ContentSize < ulRequestSize ? pHeader->ContentSize : ulRequestSize;
    const RTS_UI32 protection = AppGetCodeProtection();

    BTagReader reader;
    RTS_I32 state = BTAG_READ_ERROR;
    RTS_UI32 id = 0;
    const bool protectedRequest = pRequest != nullptr && BTagReaderInit(&reader, pRequest, end) == ERR_OK &&
                                  BTagReaderMoveNext(&reader, &state) == ERR_OK && state == BTAG_READ_ENTERED &&
                                  BTagReaderGetTagId(&reader, &id) == ERR_OK && id == APP_TAG_PROTECTION;
    if (!protectedRequest) {
        // A protection tag the reader refuses is a broken signature, not unsigned code.
        RTS_UI32 leading = 0;
        if (pRequest != nullptr && LeadingTagId(pRequest, end, &leading) && leading == APP_TAG_PROTECTION) {
            *ppContent = nullptr;
            *pulContentSize = 0;
            return ERR_SIGNATURE_MISMATCH;
        }
        if (protection == APP_CODE_PROTECTION_MIN_SIGNED) return ERR_APP_SIGNED_CODE_REQUIRED;
        LogUnsignedDownload(pRequest, ulRequestSize, bReplay);
        return ERR_OK;
    }

    *ppContent = nullptr;
    *pulContentSize = 0;
    RTS_RESULT result = ERR_OK;
    RTS_UI8* signature = nullptr;
    RTS_UI32 signatureSize = 0;
    RTS_UI8* childEnd = nullptr;
    // The children of the protection tag, up to its end.
    while (BTagReaderMoveNext(&reader, &state) == ERR_OK && state == BTAG_READ_ENTERED) {
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (BTagReaderGetTagId(&reader, &id) != ERR_OK) return ERR_SIGNATURE_MISMATCH;
        if (BTagReaderGetContent(&reader, &content, &size) != ERR_OK || id != APP_TAG_PROTECTION_SIGNATURE) {
            result = ERR_OPERATION_DENIED;
        } else {
            signature = content;
            signatureSize = size;
            childEnd = content + size;
        }
        BTagReaderSkipContent(&reader);
        if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_LEFT) return ERR_SIGNATURE_MISMATCH;
    }
    // A protection tag that does not end inside the request is no request at all.
    if (state != BTAG_READ_LEFT) return ERR_SIGNATURE_MISMATCH;
    if (result != ERR_OK) return result;
    if (signature == nullptr) {
        return protection == APP_CODE_PROTECTION_MIN_SIGNED ? ERR_APP_SIGNED_CODE_REQUIRED : ERR_OK;
    }
    RTS_UI8* signedPart = childEnd;
    const auto signedSize = static_cast<RTS_UI32>(pRequest + end - signedPart);
    RTS_HANDLE signer = RTS_INVALID_HANDLE;
    result = Verify(signature, signatureSize, signedPart, signedSize, &signer);
    if (result != ERR_OK) return result;
    if (pulProtectionFlags != nullptr) *pulProtectionFlags |= APP_PROTECTION_SIGNED;
    if (phSignerCert != nullptr) {
        *phSignerCert = signer;
    } else if (Imp().x509CertClose != nullptr) {
        Imp().x509CertClose(signer);
    }
    *ppContent = signedPart;
    *pulContentSize = signedSize;
    return ERR_OK;
}
