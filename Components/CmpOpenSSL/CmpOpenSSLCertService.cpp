// The certificate service (online service group 34): a programming system imports, exports,
// deletes and moves certificates, lists a trust level and the certificate applications, starts a
// self-signed certificate for an application and asks how that job went. Every service is
// guarded by a rights object below "Device.X509"; requests are read as the network brings them:
// every tag is checked for its place and size before its content is used.
//
// Jobs: a fixed table of 17 records under its own lock. A record lives until its final status
// was read once, or until its request's channel closed (a job still running then is marked
// orphaned and its record freed when it ends). A client that never reads its jobs' ends keeps
// their records, so the last few go only to hosts that hold none: one host never takes them all
// (a host not known counts in the total only). A running job names its record by the job id,
// which is never handed out twice, and finds it again under the lock when it ends: a record freed
// and taken by another job meanwhile is never the one it writes. Lock order: job table, then the
// registry lock; the request handler never holds both.
#include "CmpOpenSSLInternal.h"
#include "CmpOpenSSLCertServices.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogOnline.h"
#include "CmpSettingsItf.h"
#include "CmpSrvHandlerExit.h"
#include "SysTimeRtcItf.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace cmpopenssl;

namespace {

constexpr RTS_UI32 kServiceGroup = 34;  // SRVGROUP_CERTIFICATE
srvexit::HandlerExit s_handlerExit{CMPID_CmpOpenSSL, kServiceGroup};
// The channel server's event of a closed channel; its parameter starts with 0xFFFF0000 | channel.
constexpr RTS_UI32 kChannelServerCmpId = 10;
constexpr RTS_UI32 kEvtChannelClosed = 0x10001;
constexpr RTS_UI16 kParamIdChannelClosed = 1;

// --- services, rights and tags -------------------------------------------------------------------
constexpr RTS_UI16 kImport = X509SVC_IMPORT;
constexpr RTS_UI16 kExport = X509SVC_EXPORT;
constexpr RTS_UI16 kDelete = X509SVC_DELETE;
constexpr RTS_UI16 kMove = X509SVC_MOVE;
constexpr RTS_UI16 kList = X509SVC_LIST;
constexpr RTS_UI16 kUseCases = X509SVC_USE_CASES;
constexpr RTS_UI16 kCreateSelfSigned = X509SVC_CREATE_SELF_SIGNED;
constexpr RTS_UI16 kStatus = X509SVC_STATUS;

struct Right {
    const char* object;
    RTS_UI32 used;  // the rights the object uses
};
constexpr const char* kRootObject = "Device.X509";
constexpr const char* kUnknownObject = "Device.X509.Unknown";
// Index = service id; the root object first, then one object per service (8 has none).
constexpr Right kObjects[] = {
    {kRootObject, online::RIGHT_VIEW | online::RIGHT_MODIFY},
    {"Device.X509.ImportCertificate", online::RIGHT_MODIFY},
    {"Device.X509.ExportCertificate", online::RIGHT_VIEW},
    {"Device.X509.DeleteCertificate", online::RIGHT_MODIFY},
    {"Device.X509.MoveCertificate", online::RIGHT_MODIFY},
    {"Device.X509.ListCertificates", online::RIGHT_VIEW},
    {"Device.X509.ListUseCases", online::RIGHT_VIEW},
    {"Device.X509.CreateSelfSignedCertificate", online::RIGHT_MODIFY},
    {"Device.X509.CreateCertificateSigningRequest", online::RIGHT_VIEW},
    {"Device.X509.GetStatus", online::RIGHT_VIEW},
};
// The object and right a request of the service is checked against; null for a service nobody
// may use.
const Right* RightOf(RTS_UI16 serviceId) {
    static_assert(*std::max_element(X509SVC_SERVICES.begin(), X509SVC_SERVICES.end()) < std::size(kObjects));
    if (!X509CertServiceServes(serviceId)) return nullptr;
    return &kObjects[serviceId];
}

constexpr RTS_UI32 kTagResult = 0xFF7F;
constexpr RTS_UI32 kTagLevel = 1;
constexpr RTS_UI32 kTagExportAny = 2;
constexpr RTS_UI32 kTagAppId = 3;
constexpr RTS_UI32 kTagThumbprint = 4;
constexpr RTS_UI32 kTagCertificate = 5;
constexpr RTS_UI32 kTagTarget = 7;
constexpr RTS_UI32 kTagKeyBits = 9;
constexpr RTS_UI32 kTagSubjectOid = 12;
constexpr RTS_UI32 kTagSubjectValue = 13;
constexpr RTS_UI32 kTagEmail = 14;
constexpr RTS_UI32 kTagDns = 15;
constexpr RTS_UI32 kTagUri = 16;
constexpr RTS_UI32 kTagIpv4 = 18;
constexpr RTS_UI32 kTagRid = 19;
constexpr RTS_UI32 kTagKeyUsage = 20;
constexpr RTS_UI32 kTagExtKeyUsage = 21;
constexpr RTS_UI32 kTagComponent = 22;
constexpr RTS_UI32 kTagDeleteKey = 23;
constexpr RTS_UI32 kTagDays = 24;
constexpr RTS_UI32 kTagSelfSignedPending = 25;
constexpr RTS_UI32 kTagCsrPending = 26;
constexpr RTS_UI32 kTagJobId = 27;
constexpr RTS_UI32 kTagJobKind = 28;
constexpr RTS_UI32 kTagApplication = 0x81;

constexpr RTS_UI32 kThumbprintSize = 20;
constexpr RTS_I32 kDefaultDays = 365;

online::ServiceLayer& Layer() {
    static online::ServiceLayer layer;
    return layer;
}

RTS_HANDLE s_store = RTS_INVALID_HANDLE;
RTS_HANDLE s_channelClosed = RTS_INVALID_HANDLE;
bool s_registered = false;

// --- job table ---------------------------------------------------------------------------------

struct X509ServiceJob {
    bool used;
    RTS_UI32 channelId;
    RTS_UI32 host;  // IPv4 address of the client's host; 0 when not known
    RTS_UI32 jobId;
    RTS_UI32 kind;  // the service that started it
    X509CertificateApplication* application;  // cleared when the job ends
    RTS_RESULT status;                         // ERR_PENDING while it runs; ERR_OK or ERR_FAILED after
    bool orphaned;                             // its channel closed while it ran
};
constexpr size_t kJobRecords = 17;
// The records that only a host holding none may take: the setting, read at each new job.
size_t KeptForNewHosts() {
    RTS_I32 kept = CMPOPENSSL_DEFAULT_CERT_JOBS_KEPT_FOR_NEW_HOSTS;
    SettgGetIntValue(CMPOPENSSL_SETTINGS_SECTION, CMPOPENSSL_KEY_CERT_JOBS_KEPT_FOR_NEW_HOSTS, &kept,
                     CMPOPENSSL_DEFAULT_CERT_JOBS_KEPT_FOR_NEW_HOSTS, 0);
    if (kept < 0 || kept >= static_cast<RTS_I32>(kJobRecords)) {
        Log(LOG_WARNING, ERR_PARAMETER, "%s=%d is outside 0..%u; %d is used", CMPOPENSSL_KEY_CERT_JOBS_KEPT_FOR_NEW_HOSTS,
            static_cast<int>(kept), static_cast<unsigned>(kJobRecords - 1),
            static_cast<int>(CMPOPENSSL_DEFAULT_CERT_JOBS_KEPT_FOR_NEW_HOSTS));
        kept = CMPOPENSSL_DEFAULT_CERT_JOBS_KEPT_FOR_NEW_HOSTS;
    }
    return static_cast<size_t>(kept);
}
std::mutex s_jobLock;
std::array<X509ServiceJob, kJobRecords> s_jobs{};
// Process-wide: a job id is never handed out twice while the process runs.
RTS_UI32 s_nextJobId = 0;

// The records in use, and those of one host.
struct JobCount {
    size_t used = 0;
    size_t ofHost = 0;
};

// A new job's id; false when every record is taken, or when the host holds some already and
// only the kept ones are left (*pCount then says what is held).
bool X509ServiceJobNew(RTS_UI32 kind, RTS_UI32 channelId, RTS_UI32 host, X509CertificateApplication* pApplication,
                       RTS_UI32* pJobId, JobCount* pCount) {
    const size_t keptForNewHosts = KeptForNewHosts();
    std::lock_guard<std::mutex> guard(s_jobLock);
    JobCount n;
    X509ServiceJob* vacant = nullptr;
    for (X509ServiceJob& job : s_jobs) {
        if (!job.used) {
            if (vacant == nullptr) vacant = &job;
            continue;
        }
        ++n.used;
        if (host != 0 && job.host == host) ++n.ofHost;
    }
    *pCount = n;
    if (vacant == nullptr || (n.ofHost > 0 && kJobRecords - n.used <= keptForNewHosts)) return false;
    *vacant = X509ServiceJob{true, channelId, host, s_nextJobId++, kind, pApplication, ERR_PENDING, false};
    *pJobId = vacant->jobId;
    return true;
}

// Under the job lock: the record of the job, null once it is gone.
X509ServiceJob* JobOf(RTS_UI32 kind, RTS_UI32 jobId) {
    for (X509ServiceJob& job : s_jobs) {
        if (job.used && job.kind == kind && job.jobId == jobId) return &job;
    }
    return nullptr;
}

// Under the job lock: the job ended with that status; its application is done with it, and a
// job whose channel closed meanwhile leaves no record behind.
void EndJob(X509ServiceJob* job, RTS_RESULT status) {
    {
        AppLock lock;
        job->status = status;
        if (X509CertificateApplication* app = job->application) {
            app->selfSignedPending = 0;
            X509CertAppRelease(app);
        }
        job->application = nullptr;
    }
    if (job->orphaned) *job = X509ServiceJob{};
}

void* JobContext(RTS_UI32 jobId) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(jobId)); }

// The job's status, to the channel that started it only (job ids are counted, so another client
// could read and free them); a final one is reported once (the record is freed).
RTS_RESULT X509ServiceJobStatus(RTS_UI32 kind, RTS_UI32 jobId, RTS_UI32 channelId) {
    std::lock_guard<std::mutex> guard(s_jobLock);
    X509ServiceJob* job = JobOf(kind, jobId);
    if (job == nullptr || job->channelId != channelId) return ERR_INVALID_HANDLE;
    const RTS_RESULT status = job->status;
    if (status != ERR_PENDING) *job = X509ServiceJob{};
    return status;
}

void X509ServiceJobDone(X509AsyncResult* pResult) {
    if (pResult == nullptr || pResult->kind != X509_JOB_SELF_SIGNED) return;
    const auto jobId = static_cast<RTS_UI32>(reinterpret_cast<std::uintptr_t>(pResult->userContext));
    const auto hCert = reinterpret_cast<RTS_HANDLE>(pResult->value);
    {
        std::lock_guard<std::mutex> guard(s_jobLock);
        if (X509ServiceJob* job = JobOf(kCreateSelfSigned, jobId)) EndJob(job, hCert == RTS_INVALID_HANDLE ? ERR_FAILED : ERR_OK);
    }
    // The certificate stays in the store as the application's own.
    if (hCert != RTS_INVALID_HANDLE) X509CertClose(hCert);
}

void X509OnChannelClosed(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != kEvtChannelClosed ||
        pEventParam->usParamId != kParamIdChannelClosed || pEventParam->pParameter == nullptr) {
        return;
    }
    RTS_UI32 channel = 0;
    memcpy(&channel, pEventParam->pParameter, sizeof(channel));
    channel &= 0xFFFF;
    std::lock_guard<std::mutex> guard(s_jobLock);
    for (X509ServiceJob& job : s_jobs) {
        if (!job.used || (job.channelId & 0xFFFF) != channel) continue;
        if (job.status == ERR_PENDING) {
            job.orphaned = true;
        } else {
            job = X509ServiceJob{};
        }
    }
}

// At the service's end: ended jobs go, running ones end orphaned.
void ForgetJobs() {
    std::lock_guard<std::mutex> guard(s_jobLock);
    for (X509ServiceJob& job : s_jobs) {
        if (job.used && job.status == ERR_PENDING) {
            job.orphaned = true;
        } else {
            job = X509ServiceJob{};
        }
    }
}

// --- reading requests ----------------------------------------------------------------------------

struct Bytes {
    const RTS_UI8* data = nullptr;
    RTS_UI32 size = 0;
};

// What the services read of a request; one parse serves every service.
struct Request {
    RTS_RESULT error = ERR_OK;  // ERR_PARAMETER for a request that breaks the rules
    X509TrustLevel level = X509_TRUSTLEVEL_NONE;
    X509TrustLevel target = X509_TRUSTLEVEL_NONE;
    bool haveThumbprint = false;
    Bytes thumbprint;
    RTS_HANDLE certificate = RTS_INVALID_HANDLE;  // service 1: the first tag 5 that parsed
    RTS_RESULT certificateResult = ERR_INVALID_HANDLE;
    bool deleteKey = false;
    bool haveAppId = false;
    RTS_UI32 appId = 0;
    RTS_UI32 keyBits = 0;
    RTS_UI32 days = 0;
    RTS_UI32 jobId = 0;
    RTS_UI32 jobKind = 0;

    ~Request() {
        if (certificate != RTS_INVALID_HANDLE) X509CertClose(certificate);
    }
};

RTS_RESULT ReadLevel(const online::TagVisit& tag, X509TrustLevel* pLevel) {
    if (tag.size != 4) return ERR_PARAMETER;
    const RTS_UI32 value = online::Le32(tag.data);
    if (value < X509_TRUSTLEVEL_UNTRUSTED || value > X509_TRUSTLEVEL_QUARANTINE) return ERR_PARAMETER;
    *pLevel = static_cast<X509TrustLevel>(value);
    return ERR_OK;
}

// One tag of a request for the service; ERR_PARAMETER ends the reading.
RTS_RESULT ReadTag(RTS_UI16 serviceId, const online::TagVisit& tag, std::array<bool, 32>& seen, Request* r) {
    if (tag.parent) return ERR_OK;
    if (tag.depth != 0) return ERR_PARAMETER;
    if (serviceId == kExport && tag.id != kTagLevel && tag.id != kTagExportAny && tag.id != kTagThumbprint) {
        return ERR_PARAMETER;
    }
    const bool once = tag.id < seen.size();
    const bool repeated = once && seen[tag.id];
    const bool word = tag.size >= 4;
    switch (tag.id) {
        case kTagLevel:
            if (repeated) return ERR_PARAMETER;
            seen[tag.id] = true;
            return ReadLevel(tag, &r->level);
        case kTagTarget:
            if (serviceId != kMove) return ERR_OK;
            if (repeated) return ERR_PARAMETER;
            seen[tag.id] = true;
            return ReadLevel(tag, &r->target);
        case kTagThumbprint:
            if (serviceId == kImport || serviceId == kUseCases || serviceId == kCreateSelfSigned ||
                serviceId == kStatus) {
                return ERR_OK;
            }
            if (repeated) return ERR_PARAMETER;
            seen[tag.id] = true;
            r->haveThumbprint = true;
            r->thumbprint = Bytes{tag.data, tag.size};
            return ERR_OK;
        case kTagCertificate: {
            if (serviceId != kImport || tag.size == 0) return ERR_OK;
            if (r->certificate != RTS_INVALID_HANDLE) return ERR_PARAMETER;
            RtsByteString der{tag.size, tag.size, const_cast<RTS_UI8*>(tag.data), 0};
            r->certificate = X509ParseCertificate(&der, X509_FORMAT_DER, &r->certificateResult);
            return ERR_OK;
        }
        case kTagDeleteKey:
            if (serviceId == kDelete) r->deleteKey = true;
            return ERR_OK;
        case kTagAppId:
            if (serviceId == kUseCases) {
                if (repeated || tag.size != 4) return ERR_PARAMETER;
            } else if (serviceId == kCreateSelfSigned) {
                if (repeated) return ERR_PARAMETER;
                if (!word) return ERR_OK;
            } else {
                return ERR_OK;
            }
            seen[tag.id] = true;
            r->haveAppId = true;
            r->appId = online::Le32(tag.data);
            return ERR_OK;
        case kTagKeyBits:
        case kTagDays:
            if (serviceId != kCreateSelfSigned) return ERR_OK;
            if (repeated) return ERR_PARAMETER;
            if (!word) return ERR_OK;
            seen[tag.id] = true;
            (tag.id == kTagKeyBits ? r->keyBits : r->days) = online::Le32(tag.data);
            // Days are added as a signed count: a larger one would wrap into the past and make a
            // certificate that expired before it was made.
            return tag.id == kTagDays && r->days > static_cast<RTS_UI32>(INT32_MAX) ? ERR_PARAMETER : ERR_OK;
        case kTagJobId:
        case kTagJobKind:
            if (serviceId != kStatus) return ERR_OK;
            if (repeated || !word) return ERR_PARAMETER;
            seen[tag.id] = true;
            (tag.id == kTagJobId ? r->jobId : r->jobKind) = online::Le32(tag.data);
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

void ReadRequest(RTS_UI16 serviceId, DataUnit content, Request* r) {
    std::array<bool, 32> seen{};
    if (content.ulCount == 0) return;
    const bool wellFormed = online::ForEachTag(content, [&](const online::TagVisit& tag) {
        r->error = ReadTag(serviceId, tag, seen, r);
        return r->error == ERR_OK;
    });
    if (!wellFormed && r->error == ERR_OK) r->error = ERR_PARAMETER;
}

// --- writing replies ---------------------------------------------------------------------------

// The 2 bytes of the result tag, filled when the service knows its result.
RTS_UI8* ReserveResult(BTagWriter* w) {
    RTS_UI8* raw = nullptr;
    if (BTagWriterStartTag(w, kTagResult, BTAG_ALIGN_4_2, 0) != ERR_OK || BTagWriterAppendRaw(w, &raw, 2) != ERR_OK ||
        BTagWriterEndTag(w, kTagResult) != ERR_OK) {
        return nullptr;
    }
    return raw;
}

void FillResult(RTS_UI8* raw, RTS_RESULT result) {
    if (raw != nullptr) online::PutLe16(raw, static_cast<RTS_UI16>(result));
}

// Bytes, then zero fill to a multiple of 4 (the fill is content).
RTS_RESULT WriteFilled(BTagWriter* w, RTS_UI32 tagId, const void* pData, RTS_UI32 size) {
    RTS_RESULT result = BTagWriterStartTag(w, tagId, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK && size > 0) result = BTagWriterAppendBlob(w, pData, size);
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(w, tagId);
    return result;
}

RTS_RESULT WriteText(BTagWriter* w, RTS_UI32 tagId, const char* pszText) {
    return WriteFilled(w, tagId, pszText, static_cast<RTS_UI32>(strlen(pszText)));
}

// Tag 5: the certificate's DER written straight into the reply, then zero fill.
RTS_RESULT WriteCertificate(BTagWriter* w, RTS_HANDLE hCert) {
    RtsByteString query{};
    RTS_RESULT result = X509CertGetBinary(hCert, X509_FORMAT_DER, &query);
    RTS_UI8* raw = nullptr;
    if (result == ERR_OK) result = BTagWriterStartTag(w, kTagCertificate, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) result = BTagWriterAppendRaw(w, &raw, query.size);
    if (result == ERR_OK) {
        RtsByteString out{0, query.size, raw, 0};
        result = X509CertGetBinary(hCert, X509_FORMAT_DER, &out);
    }
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagCertificate);
    return result;
}

RTS_RESULT WriteThumbprint(BTagWriter* w, RTS_HANDLE hCert) {
    RTS_UI8 digest[kThumbprintSize];
    RtsByteString thumbprint{0, sizeof(digest), digest, 0};
    RTS_UI32 algorithm = 0;
    RTS_RESULT result = X509CertGetThumbprint(hCert, &algorithm, &thumbprint);
    if (result == ERR_OK) result = BTagWriteSingleTag(w, kTagThumbprint, BTAG_ALIGN_4_0, 0, digest, thumbprint.size);
    return result;
}

// --- the services ------------------------------------------------------------------------------

// The certificate of the level with the thumbprint the request names, as a new handle.
RTS_HANDLE FindCertificate(const Request& r, RTS_RESULT* pResult) {
    RtsByteString thumbprint{r.thumbprint.size, r.thumbprint.size, const_cast<RTS_UI8*>(r.thumbprint.data), 0};
    X509SearchFilter filters[2] = {};
    RTS_UI32 count = 0;
    if (r.level != X509_TRUSTLEVEL_NONE) {
        filters[count].kind = X509_FILTER_TRUSTLEVEL;
        filters[count++].value.trustLevel = r.level;
    }
    filters[count].kind = X509_FILTER_THUMBPRINT;
    filters[count++].value.thumbprint = &thumbprint;
    return X509CertStoreSearchGetFirst(s_store, filters, count, pResult);
}

RTS_RESULT Import(const Request& r) {
    if (r.level == X509_TRUSTLEVEL_NONE) return ERR_PARAMETER;
    if (r.certificate == RTS_INVALID_HANDLE) return ERR_INVALID_HANDLE;
    return X509CertStoreAddCert(s_store, RTS_INVALID_HANDLE, r.certificate, r.level);
}

RTS_RESULT Export(const Request& r, BTagWriter* w) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = FindCertificate(r, &result);
    if (h == RTS_INVALID_HANDLE) return result;
    BTagWriterSavepoint savepoint;
    BTagWriterCreateSavepoint(w, &savepoint);
    result = WriteCertificate(w, h);
    X509CertClose(h);
    if (result == ERR_OK) return ERR_OK;
    // A certificate larger than the reply: said so, and nothing of it sent.
    BTagWriterRestoreSavepoint(w, &savepoint);
    return ERR_BUFFERSIZE;
}

RTS_RESULT Delete(const Request& r) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = FindCertificate(r, &result);
    if (h == RTS_INVALID_HANDLE) return result;
    result = X509CertStoreRemoveCert(s_store, RTS_INVALID_HANDLE, h, r.deleteKey ? 1 : 0);
    X509CertClose(h);
    return result;
}

// The target is checked before anything moves, and a certificate that cannot be added there
// goes back where it was: a move never loses a certificate.
RTS_RESULT Move(const Request& r) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = FindCertificate(r, &result);
    if (h == RTS_INVALID_HANDLE) return result;
    if (r.target == X509_TRUSTLEVEL_NONE) {
        X509CertClose(h);
        return ERR_PARAMETER;
    }
    result = X509CertStoreRemoveCert(s_store, RTS_INVALID_HANDLE, h, 0);
    if (result == ERR_OK) {
        result = X509CertStoreAddCert(s_store, RTS_INVALID_HANDLE, h, r.target);
        // Already in the target: it is there now and only there.
        if (result != ERR_OK && result != ERR_DUPLICATE) {
            const RTS_RESULT back = X509CertStoreAddCert(s_store, RTS_INVALID_HANDLE, h, r.level);
            if (back != ERR_OK) {
                Log(LOG_ERROR, back, "A certificate moved from trust level %u could not be put back", r.level);
            }
        }
    }
    X509CertClose(h);
    return result;
}

RTS_RESULT List(const Request& r, BTagWriter* w) {
    if (r.level == X509_TRUSTLEVEL_NONE) return ERR_OK;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (r.haveThumbprint) {
        RTS_HANDLE last = FindCertificate(r, &result);
        if (last == RTS_INVALID_HANDLE) return result;
        h = X509CertStoreGetNextCert(s_store, RTS_INVALID_HANDLE, last, &result);
        X509CertClose(last);
    } else {
        h = X509CertStoreGetFirstCert(s_store, RTS_INVALID_HANDLE, r.level, &result);
    }
    result = ERR_OK;
    while (h != RTS_INVALID_HANDLE) {
        BTagWriterSavepoint savepoint;
        BTagWriterCreateSavepoint(w, &savepoint);
        if (WriteCertificate(w, h) != ERR_OK || WriteThumbprint(w, h) != ERR_OK) {
            BTagWriterRestoreSavepoint(w, &savepoint);
            X509CertClose(h);
            return ERR_ENTRIES_REMAINING;
        }
        RTS_RESULT next = ERR_OK;
        const RTS_HANDLE following = X509CertStoreGetNextCert(s_store, RTS_INVALID_HANDLE, h, &next);
        X509CertClose(h);
        h = following;
    }
    return result;
}

RTS_RESULT WriteOid(BTagWriter* w, RTS_UI32 tagId, const RtsOID& oid) {
    char text[55] = "";
    RtsByteString out{0, sizeof(text) - 1, reinterpret_cast<RTS_UI8*>(text), 0};
    RtsOID copy = oid;
    // An identifier too long for its tag is sent empty, never cut into another one.
    if (RtsOIDGetID(&copy, &out) != ERR_OK) text[0] = '\0';
    return WriteText(w, tagId, text);
}

RTS_RESULT WriteApplication(BTagWriter* w, X509CertificateApplication* app) {
    RTS_RESULT result = BTagWriterStartTag(w, kTagApplication, BTAG_ALIGN_4_0, 0);
    RTS_UI8 id[4];
    online::PutLe32(id, app->id);
    if (result == ERR_OK) result = BTagWriteSingleTag(w, kTagAppId, BTAG_ALIGN_4_0, 0, id, sizeof(id));
    char name[32];
    if (CMGetCmpName(app->cmpId, name, sizeof(name)) != ERR_OK) snprintf(name, sizeof(name), "0x%x", app->cmpId);
    if (result == ERR_OK) result = WriteText(w, kTagComponent, name);
    const X509CertInfo& info = app->info;
    for (RTS_UI32 i = 0; result == ERR_OK && i < info.subjectCount; ++i) {
        result = WriteOid(w, kTagSubjectOid, info.subject[i].oid);
        if (result == ERR_OK) result = WriteText(w, kTagSubjectValue, info.subject[i].value ? info.subject[i].value : "");
    }
    for (RTS_UI32 i = 0; result == ERR_OK && i < info.altNameCount; ++i) {
        const X509CertInfoAltName& alt = info.altNames[i];
        const char* text = alt.value.text != nullptr ? alt.value.text : "";
        switch (alt.type) {
            case X509_ALTNAME_EMAIL: result = WriteText(w, kTagEmail, text); break;
            case X509_ALTNAME_DNS: result = WriteText(w, kTagDns, text); break;
            case X509_ALTNAME_URI: result = WriteText(w, kTagUri, text); break;
            case X509_ALTNAME_IPV4: {
                char dotted[16];
                snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", alt.value.ipv4[0], alt.value.ipv4[1],
                         alt.value.ipv4[2], alt.value.ipv4[3]);
                result = WriteText(w, kTagIpv4, dotted);
                break;
            }
            case X509_ALTNAME_RID: result = WriteOid(w, kTagRid, alt.value.oid); break;
            default: break;
        }
    }
    if (result == ERR_OK && info.keyUsage != 0) {
        RTS_UI8 usage[4];
        online::PutLe32(usage, info.keyUsage);
        result = BTagWriteSingleTag(w, kTagKeyUsage, BTAG_ALIGN_4_0, 0, usage, sizeof(usage));
    }
    for (RTS_UI32 i = 0; result == ERR_OK && i < info.extKeyUsageCount; ++i) {
        result = WriteOid(w, kTagExtKeyUsage, info.extKeyUsage[i]);
    }
    if (result == ERR_OK) {
        RTS_RESULT found = ERR_FAILED;
        RTS_HANDLE h = X509CertStoreGetRegisteredCert(s_store, app, &found);
        if (h != RTS_INVALID_HANDLE) {
            result = WriteThumbprint(w, h);
            X509CertClose(h);
        }
    }
    if (result == ERR_OK && app->selfSignedPending != 0) {
        result = BTagWriteSingleTag(w, kTagSelfSignedPending, BTAG_ALIGN_4_0, 0, nullptr, 0);
    }
    if (result == ERR_OK && app->csrPending != 0) {
        result = BTagWriteSingleTag(w, kTagCsrPending, BTAG_ALIGN_4_0, 0, nullptr, 0);
    }
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagApplication);
    return result;
}

RTS_RESULT UseCases(const Request& r, BTagWriter* w) {
    AppLock lock;
    for (auto* app = X509CertAppGetFirst(nullptr); app != nullptr; app = X509CertAppGetNext(app, nullptr)) {
        if (r.haveAppId && app->id <= r.appId) continue;
        BTagWriterSavepoint savepoint;
        BTagWriterCreateSavepoint(w, &savepoint);
        if (WriteApplication(w, app) != ERR_OK) {
            BTagWriterRestoreSavepoint(w, &savepoint);
            return ERR_ENTRIES_REMAINING;
        }
    }
    return ERR_OK;
}

RTS_RESULT CreateSelfSigned(RTS_UI32 channelId, const Request& r, BTagWriter* w) {
    X509CertificateApplication* app = nullptr;
    {
        AppLock lock;
        app = r.haveAppId ? X509CertAppFind(r.appId) : nullptr;
        // An application that is not registered: nothing to do.
        if (app == nullptr) return ERR_OK;
        if (app->selfSignedPending != 0) return ERR_PENDING;
        app->selfSignedPending = 1;
    }
    RTS_UI32 jobId = 0;
    JobCount held;
    const RTS_UI32 host = Layer().ChannelHost(channelId);
    if (!X509ServiceJobNew(kCreateSelfSigned, channelId, host, app, &jobId, &held)) {
        {
            AppLock lock;
            app->selfSignedPending = 0;
            X509CertAppRelease(app);
        }
        // The text stays the same for a host, so that its first refusal is written and the rest
        // counted; another host's is a line of its own.
        const bool full = held.used >= kJobRecords;
        LogRepeating(&host, sizeof(host), LOG_WARNING, ERR_FAILED, 0,
                     "Certificate job refused for <peer>%s</peer>: %s of the %u job records (the last %u are kept "
                     "for hosts that hold none; a record is freed when its job's end is read or its channel closes)",
                     Layer().PeerText(channelId).c_str(), full ? "jobs hold every one" : "that host holds its share",
                     static_cast<unsigned>(kJobRecords), static_cast<unsigned>(KeptForNewHosts()));
        return ERR_FAILED;
    }
    RTS_RESULT result = ERR_FAILED;
    {
        AppLock lock;
        RTS_UI64 now = 0;
        SysTimeRtcHighResGet(&now);
        app->info.validFrom = now;
        X509TimeAddDays(&now, r.days != 0 ? static_cast<RTS_I32>(r.days) : kDefaultDays, &app->info.validUntil);
        result = X509CertCreateSelfSignedAsync(s_store, RTS_INVALID_HANDLE, &app->info, r.keyBits, JobContext(jobId),
                                               &X509ServiceJobDone);
    }
    if (result != ERR_OK && result != ERR_PENDING) {
        // Never started: nothing will end it, so it ends here, failed (gone already when its
        // channel closed meanwhile).
        std::lock_guard<std::mutex> guard(s_jobLock);
        if (X509ServiceJob* job = JobOf(kCreateSelfSigned, jobId)) EndJob(job, ERR_FAILED);
    }
    RTS_UI8 id[4];
    online::PutLe32(id, jobId);
    BTagWriteSingleTag(w, kTagJobId, BTAG_ALIGN_4_0, 0, id, sizeof(id));
    return result;
}

RTS_RESULT HandleService(RTS_UI32 channelId, RTS_UI16 serviceId, DataUnit request, BTagWriter* w) {
    Request r;
    ReadRequest(serviceId, request, &r);
    if (serviceId == kImport) {
        // The result tag follows the work here.
        const RTS_RESULT result = r.error != ERR_OK ? r.error : Import(r);
        FillResult(ReserveResult(w), result);
        return result;
    }
    RTS_UI8* raw = ReserveResult(w);
    RTS_RESULT result = r.error;
    if (result == ERR_OK) {
        switch (serviceId) {
            case kExport: result = Export(r, w); break;
            case kDelete: result = Delete(r); break;
            case kMove: result = Move(r); break;
            case kList: result = List(r, w); break;
            case kUseCases: result = UseCases(r, w); break;
            case kCreateSelfSigned: result = CreateSelfSigned(channelId, r, w); break;
            case kStatus: result = X509ServiceJobStatus(r.jobKind, r.jobId, channelId); break;
            default: result = ERR_PARAMETER; break;
        }
    }
    FillResult(raw, result);
    return result;
}

}  // namespace

namespace cmpopenssl {

RTS_RESULT X509CertServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (pHeader == nullptr || reply.pData == nullptr || reply.ulCount == 0 ||
        (request.pData == nullptr && request.ulCount != 0)) {
        return ERR_FAILED;
    }
    const online::RequestHeader header = online::ReadHeader(pHeader);
    BTagWriter writer;
    BTagWriterInit(&writer, reply.pData, reply.ulCount);
    const Right* right = RightOf(header.serviceId);
    if (right == nullptr) {
        Layer().Refuse(ERR_ACCESS_DENIED, kUnknownObject, header.sessionId, online::RIGHT_MODIFY, &writer, reply);
    } else if (Layer().CheckAccess(right->object, header.sessionId, right->used, &writer, reply) == ERR_OK) {
        HandleService(ulChannelId, header.serviceId, request, &writer);
    }
    Layer().Finish(ulChannelId, &writer, reply);
    return ERR_OK;
}

}  // namespace cmpopenssl

namespace {

// --- hooks -------------------------------------------------------------------------------------

RTS_RESULT Init3() {
    RTS_RESULT first = ERR_OK;
    for (const Right& object : kObjects) {
        const RTS_RESULT result = Layer().AddAccessObject(object.object, object.used);
        if (first == ERR_OK) first = result;
    }
    return first;
}

void InitComm() {
    // A store kept at an earlier exit for a request that outlived it went with the stores at the
    // component's end.
    s_handlerExit.TakeKept();
    {
        // A job of an earlier start that still runs keeps its record until it ends.
        std::lock_guard<std::mutex> guard(s_jobLock);
        for (X509ServiceJob& job : s_jobs) {
            if (!job.used || job.status != ERR_PENDING) job = X509ServiceJob{};
        }
    }
    RTS_RESULT result = ERR_FAILED;
    s_store = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
    s_channelClosed = EventOpen(kEvtChannelClosed, kChannelServerCmpId, &result);
    if (s_channelClosed != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_channelClosed, &X509OnChannelClosed, 0);
    s_registered = Layer().Register(kServiceGroup, &X509CertServiceHandler) == ERR_OK;
}

void ExitComm() {
    if (s_registered) s_handlerExit.Note(Layer().Unregister(kServiceGroup, &X509CertServiceHandler));
    s_registered = false;
    ForgetJobs();
    // A request still running in the handler keeps the store.
    if (!s_handlerExit.Kept() && s_store != RTS_INVALID_HANDLE) X509CertStoreClose(s_store);
    s_store = RTS_INVALID_HANDLE;
    if (s_channelClosed != RTS_INVALID_HANDLE) {
        EventUnregisterCallbackFunction(s_channelClosed, &X509OnChannelClosed);
        EventClose(s_channelClosed);
    }
    s_channelClosed = RTS_INVALID_HANDLE;
}

// The objects below the root go; the root stays.
void Exit3() {
    for (size_t i = 1; i < sizeof(kObjects) / sizeof(kObjects[0]); ++i) Layer().RemoveAccessObject(kObjects[i].object);
}

}  // namespace

namespace cmpopenssl {

RTS_RESULT X509CertServiceHook(RTS_UI32 ulHook) {
    switch (ulHook) {
        case CH_INIT3: return Init3();
        case CH_INIT_COMM: InitComm(); return ERR_OK;
        case CH_EXIT_COMM: ExitComm(); return ERR_OK;
        case CH_EXIT3: Exit3(); return ERR_OK;
        default: return ERR_OK;
    }
}

void X509CertServiceBind(PF_CM_GET_API2 getApi) { Layer().Bind(getApi); }

}  // namespace cmpopenssl
