// Requests of the certificate service (online service group 34) as a programming system sends
// them: the input chooses the service, the access answer and the size of the reply buffer, the
// rest is the request's binary-tag content. The store holds the device's own certificate (also
// trusted) and one certificate application. Every reply the service finishes must be a
// well-formed sequence of tags that begins with the result tag or with the access-error block.
// Whatever a request changed in the store is undone before the next input; creation jobs find
// no job manager and end at once, without a thread.
#include "CmpLogOnline.h"
#include "CmpOpenSSLFuzz.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using velmora::fuzz::Fail;

constexpr size_t kMaxReply = 8192;

// The reply the service finished, and the answer of the stand-in access check.
const RTS_UI8* g_reply = nullptr;
RTS_UI32 g_replySize = 0;
int g_finished = 0;
RTS_RESULT g_access = ERR_OK;

RTS_RESULT ServerFinishRequest(RTS_UI32 /*ulChannelId*/, RTS_UI8* pContent, RTS_UI32 ulSize) {
    g_reply = pContent;
    g_replySize = ulSize;
    ++g_finished;
    return ERR_OK;
}

RTS_RESULT UserMgrHasAccessRights(const char* /*pszObject*/, RTS_UI32 /*ulSession*/, RTS_UI32 /*ulRights*/) {
    return g_access;
}

// The service layer and the user manager as the component binds them by name.
RTS_RESULT GetApi(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32, RTS_UI32, RTS_UI32) {
    if (strcmp(pszName, "ServerFinishRequest") == 0) {
        *ppfFunction = reinterpret_cast<RTS_VOID_FCTPTR>(&ServerFinishRequest);
        return ERR_OK;
    }
    if (strcmp(pszName, "UserMgrHasAccessRights") == 0) {
        *ppfFunction = reinterpret_cast<RTS_VOID_FCTPTR>(&UserMgrHasAccessRights);
        return ERR_OK;
    }
    return ERR_FAILED;
}

// The thumbprints of the store at the start, per trust level.
std::set<std::string> g_baseline[5];

std::set<std::string> LevelContent(X509TrustLevel level, std::vector<RTS_HANDLE>* pHandles = nullptr) {
    std::set<std::string> thumbprints;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreGetFirstCert(opensslfuzz::Store(), RTS_INVALID_HANDLE, level, &result);
    while (h != RTS_INVALID_HANDLE) {
        char text[41] = "";
        cmpopenssl::X509CertGetThumbprintText(h, sizeof(text), text);
        thumbprints.insert(text);
        RTS_HANDLE next = X509CertStoreGetNextCert(opensslfuzz::Store(), RTS_INVALID_HANDLE, h, &result);
        if (pHandles != nullptr && g_baseline[level].count(text) == 0) {
            pHandles->push_back(h);
        } else {
            X509CertClose(h);
        }
        h = next;
    }
    return thumbprints;
}

RTS_HANDLE OwnParsed() {
    std::string pem = opensslfuzz::kOwnCertificatePem;
    RtsByteString text{static_cast<RTS_UI32>(pem.size()), static_cast<RTS_UI32>(pem.size()),
                       reinterpret_cast<RTS_UI8*>(pem.data()), 0};
    RTS_RESULT result = ERR_FAILED;
    return X509ParseCertificate(&text, X509_FORMAT_PEM, &result);
}

void BringUp() {
    static bool done = false;
    if (done) return;
    done = true;
    opensslfuzz::BringUp();
    cmpopenssl::X509CertServiceBind(&GetApi);
    velmora::fuzz::MustRun(CmpOpenSSL__Entry, {CH_INIT_COMM});
    X509CertClose(opensslfuzz::OwnCertificate());
    opensslfuzz::WriteOwnKeyFile();
    RTS_HANDLE own = OwnParsed();
    X509CertStoreAddCert(opensslfuzz::Store(), RTS_INVALID_HANDLE, own, X509_TRUSTLEVEL_TRUSTED);
    X509CertClose(own);
    // One application for the use cases; its description is the own certificate's.
    own = opensslfuzz::OwnCertificate();
    X509CertInfo info{};
    X509CertInfoInit(&info, sizeof(info));
    X509CertGetContent(own, &info);
    RTS_RESULT result = ERR_FAILED;
    if (X509CertStoreRegister(opensslfuzz::Store(), 0x7E62, &info, &result) == RTS_INVALID_HANDLE) {
        Fail("no certificate application");
    }
    X509CertInfoExit(&info);
    X509CertClose(own);
    for (X509TrustLevel level = X509_TRUSTLEVEL_UNTRUSTED; level <= X509_TRUSTLEVEL_QUARANTINE; ++level) {
        g_baseline[level] = LevelContent(level);
    }
}

// Puts the store back as it was at the start: what a request added goes, what it removed comes
// back, and the service forgets its jobs.
void Restore() {
    for (X509TrustLevel level = X509_TRUSTLEVEL_UNTRUSTED; level <= X509_TRUSTLEVEL_QUARANTINE; ++level) {
        std::vector<RTS_HANDLE> extra;
        const std::set<std::string> now = LevelContent(level, &extra);
        // Most requests leave a level as it was: walking the store again to prove it costs as
        // much as the request.
        if (extra.empty() && now == g_baseline[level]) continue;
        for (RTS_HANDLE h : extra) {
            X509CertStoreRemoveCert(opensslfuzz::Store(), RTS_INVALID_HANDLE, h, 0);
            X509CertClose(h);
        }
        if (now.size() - extra.size() != g_baseline[level].size()) {
            RTS_HANDLE own = OwnParsed();
            X509CertStoreAddCert(opensslfuzz::Store(), RTS_INVALID_HANDLE, own, level);
            X509CertClose(own);
        }
        if (LevelContent(level) != g_baseline[level]) Fail("the store cannot be put back");
    }
    opensslfuzz::WriteOwnKeyFile();
    cmpopenssl::X509CertServiceHook(CH_EXIT_COMM);
    cmpopenssl::X509CertServiceHook(CH_INIT_COMM);
}

// A reply is tags from its start: the result first, or the access-error block.
void CheckReply() {
    if (g_finished != 1) Fail("a request was not finished exactly once");
    if (g_replySize == 0) return;
    bool first = true, wellFormed = true;
    wellFormed = online::ForEachTag(DataUnit{const_cast<RTS_UI8*>(g_reply), g_replySize},
                                    [&](const online::TagVisit& tag) {
                                        if (first && tag.id != 0xFF7F && tag.id != 0x22) Fail("the reply starts wrong");
                                        first = false;
                                        return true;
                                    });
    if (!wellFormed) Fail("the reply is no sequence of tags");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BringUp();
    velmora::fuzz::Input input(data, size);
    const RTS_UI8 choice = input.Byte();
    const RTS_UI16 service = static_cast<RTS_UI16>(choice & 0x0F);
    g_access = (choice & 0x80) != 0 ? ERR_ACCESS_DENIED : ERR_OK;
    const size_t replySize = 1 + input.U16() % kMaxReply;
    const std::string_view content = input.Rest();

    // The request and the reply as the channel keeps them: 8-aligned buffers of their own.
    std::vector<uint64_t> request((content.size() + 7) / 8 + 1), reply((replySize + 7) / 8);
    memcpy(request.data(), content.data(), content.size());
    ServiceHeader header{};
    header.ProtocolId = SRVPROT_PLAIN;
    header.HeaderSize = SERVICE_HEADER_SIZE_FIELD;
    header.ServiceGroup = 34;
    header.ServiceId = service;
    header.SessionId = 0x80000001u;
    header.ContentSize = static_cast<RTS_UI32>(content.size());
    g_finished = 0;
    g_replySize = 0;
    const RTS_RESULT handled = cmpopenssl::X509CertServiceHandler(
        7, &header, DataUnit{reinterpret_cast<RTS_UI8*>(request.data()), static_cast<RTS_UI32>(content.size())},
        DataUnit{reinterpret_cast<RTS_UI8*>(reply.data()), static_cast<RTS_UI32>(replySize)});
    if (handled != ERR_OK) Fail("the handler refused a request with header and buffers");
    CheckReply();
    Restore();
    return 0;
}
