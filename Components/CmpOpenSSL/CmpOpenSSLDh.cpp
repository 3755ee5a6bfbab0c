// Diffie-Hellman parameters for the TLS servers and the worker tasks of the certificate jobs.
// Making 2048-bit parameters takes minutes, so it runs on a worker of its own, "X509DhTask": a
// key or certificate job of "X509AsyncTask" never waits behind it;
// the security setting SECURITY.DiffieHellmanParameter_Generate asks for it at every start when
// no parameter file exists yet. The setting is declared through the security manager, bound by
// name: without one, parameters are made on request only.
#include "CmpOpenSSLInternal.h"
#include "CmpOpenSSLTestHooks.h"

#include "CMItf.h"
#include "CmpAsyncMgrItf.h"
#include "SysFileItf.h"
#include "SysTaskItf.h"

#include <openssl/dh.h>
#include <openssl/buffer.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace cmpopenssl;

namespace {

constexpr const char* kWorkerName = "X509AsyncTask";
constexpr const char* kParameterWorkerName = "X509DhTask";
constexpr RTS_UI32 kWorkerPriority = 255;

// --- the security setting, through the security manager's functions ---------------------------

// A row of a selectable security setting, as the security manager keeps it (by reference).
struct SelectableValue {
    RTS_UI32 id;
    RTS_UI32 reserved;
    const char* value;
    const char* description;
};
constexpr RTS_UI32 kOnStartup = 1;
constexpr RTS_UI32 kOnRequest = 0;
const SelectableValue kDhValues[] = {
    {kOnStartup, 0, "ON_STARTUP", "Create Diffie-Hellman parameters on startup"},
    {kOnRequest, 0, "ON_REQUEST", "Create Diffie-Hellman parameters only on request"},
};
constexpr const char* kDhDescription =
    "When the Diffie-Hellman parameters of the TLS servers are created: at startup (when none exist) or on request";

using PfRegisterSelectable = RTS_HANDLE (*)(RTS_UI32 cmpId, const char* pszName, const char* pszDescription,
                                            const char* pszDefault, const SelectableValue* pValues, RTS_UI32 count,
                                            RTS_RESULT* pResult);
using PfGetSelectable = const SelectableValue* (*)(RTS_HANDLE hSetting, RTS_RESULT* pResult);
using PfUnregister = RTS_RESULT (*)(RTS_HANDLE hSetting);

RTS_HANDLE s_dhSetting = RTS_INVALID_HANDLE;
PfUnregister s_unregister = nullptr;
std::atomic<testing::DhStarter> s_starter{nullptr};

template <typename T>
T Bind(const char* pszName) {
    RTS_VOID_FCTPTR function = nullptr;
    if (CMGetAPI2(pszName, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) return nullptr;
    return reinterpret_cast<T>(function);
}

void SettingAtStartup() {
    if (s_dhSetting != RTS_INVALID_HANDLE) return;  // declared at an earlier start already
    const auto registerSelectable = Bind<PfRegisterSelectable>("SecManRegisterSelectableSetting");
    const auto getSelectable = Bind<PfGetSelectable>("SecManGetSelectableSetting");
    s_unregister = Bind<PfUnregister>("SecManUnregisterSetting");
    if (registerSelectable == nullptr || getSelectable == nullptr) return;
    RTS_RESULT result = ERR_FAILED;
    s_dhSetting = registerSelectable(CMPID_CmpOpenSSL, CMPOPENSSL_SETTING_DH_GENERATE, kDhDescription, "ON_REQUEST",
                                     kDhValues, sizeof(kDhValues) / sizeof(kDhValues[0]), &result);
    if (s_dhSetting == RTS_INVALID_HANDLE || result != ERR_OK) {
        s_dhSetting = RTS_INVALID_HANDLE;
        return;
    }
    const SelectableValue* row = getSelectable(s_dhSetting, &result);
    if (row == nullptr || row->id == kOnRequest) return;
    if (EVP_PKEY* stored = DhReadStored(); stored != nullptr) {
        EVP_PKEY_free(stored);
        return;
    }
    DhStartGeneration(CMPOPENSSL_DH_PRIME_BITS, nullptr, nullptr);
}

void SettingAtExit() {
    if (s_dhSetting != RTS_INVALID_HANDLE && s_unregister != nullptr) s_unregister(s_dhSetting);
    s_dhSetting = RTS_INVALID_HANDLE;
}

// --- the worker's jobs ------------------------------------------------------------------------

// Set from CH_EXIT_COMM on: jobs that start skip their work, generations running give up.
std::atomic<bool> s_jobsStopped{false};
// Job bodies running now; the exit waits for none before the store's records go.
std::atomic<int> s_jobsRunning{0};
// Set while this thread runs a job body: only jobs give up, never a caller's own creation.
thread_local bool t_inJob = false;

// How long the exit waits for a job body to give up (a generation asks its callback often).
constexpr auto kJobsIdleWait = std::chrono::seconds(30);
std::atomic<RTS_UI32> s_idleWaitMs{0};        // tests: another wait
std::atomic<void (*)()> s_jobBodySeam{nullptr};  // tests: holds a job body
// A parameter generation queued or running. Each one holds the worker for minutes or hours and
// replaces the parameter file when it ends, so one is under way at a time: a client that asks
// again and again would otherwise queue jobs without end.
std::atomic<bool> s_dhUnderWay{false};

// The tasks that run a job body now. The worker runs at the lowest priority: on a busy device a
// generation that is told to give up could wait for the processor until the task manager's exit
// ends its task by force, inside OpenSSL and before the job could let go of its records. A stop
// lifts these tasks to a common system priority, so that they reach the give-up point at once.
constexpr RTS_UI32 kGiveUpPriority = 128;
constexpr int kRunningSlots = 4;
std::mutex s_runningLock;
SysTaskHandle s_running[kRunningSlots] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                                          RTS_INVALID_HANDLE};

// A job that starts after the stop skips its work: only the ones noted before need the lift.
void NoteRunning(SysTaskHandle hTask, bool running) {
    if (hTask == RTS_INVALID_HANDLE) return;
    std::lock_guard<std::mutex> guard(s_runningLock);
    for (SysTaskHandle& slot : s_running) {
        if (slot == (running ? RTS_INVALID_HANDLE : hTask)) {
            slot = running ? hTask : RTS_INVALID_HANDLE;
            return;
        }
    }
}

void LiftRunning() {
    std::lock_guard<std::mutex> guard(s_runningLock);
    for (SysTaskHandle slot : s_running) {
        if (slot != RTS_INVALID_HANDLE) SysTaskSetPriority(slot, kGiveUpPriority);
    }
}

void RunJob(void* pParam) {
    auto* job = static_cast<X509AsyncJob*>(pParam);
    const bool parameters = job->kind == X509_JOB_DH_PARAMETERS;
    SysTaskHandle self = RTS_INVALID_HANDLE;
    if (SysTaskGetCurrent(&self) != ERR_OK) self = RTS_INVALID_HANDLE;
    NoteRunning(self, true);
    ++s_jobsRunning;
    if (void (*seam)() = s_jobBodySeam.load()) seam();
    t_inJob = true;
    job->result.kind = job->kind;
    if (s_jobsStopped.load()) {
        // Stopping: the callback still runs, so that its starter clears what it marked.
        job->result.result = ERR_FAILED;
        job->result.value = 0;
        if (job->kind == X509_JOB_SELF_SIGNED) job->result.value = reinterpret_cast<RTS_UINTPTR>(RTS_INVALID_HANDLE);
        if (job->kind == X509_JOB_CSR) job->result.value = reinterpret_cast<RTS_UINTPTR>(job->pRequest);
    } else if (job->kind == X509_JOB_DH_PARAMETERS) {
        DhGenerateJob(job->primeBits);
        job->result.result = ERR_OK;
        job->result.value = 0;
    } else {
        X509CreationJob(job);
    }
    if (job->pfCallback != nullptr) job->pfCallback(&job->result);
    if (parameters) s_dhUnderWay.store(false);
    AsyncRemove(job->hJob);
    X509CertInfoExit(&job->info);
    Free(job->pTaskInfo);
    Free(job);
    t_inJob = false;
    NoteRunning(self, false);
    --s_jobsRunning;
}

}  // namespace

namespace cmpopenssl {

X509AsyncJob* X509AsyncJobNew(RTS_UI32 kind) {
    auto* job = static_cast<X509AsyncJob*>(Alloc(sizeof(X509AsyncJob)));
    if (job == nullptr) return nullptr;
    *job = X509AsyncJob{};
    job->kind = kind;
    job->hStore = RTS_INVALID_HANDLE;
    X509CertInfoInit(&job->info, sizeof(job->info));
    return job;
}

RTS_RESULT X509AsyncJobQueue(X509AsyncJob* pJob) {
    if (pJob == nullptr) return ERR_NO_MEMORY;
    auto* info = static_cast<AsyncTaskInfo*>(Alloc(sizeof(AsyncTaskInfo)));
    if (info == nullptr) {
        X509CertInfoExit(&pJob->info);
        Free(pJob);
        return ERR_NO_MEMORY;
    }
    // One generation at a time (s_dhUnderWay) on its own worker; key jobs in their order on theirs.
    const char* worker = pJob->kind == X509_JOB_DH_PARAMETERS ? kParameterWorkerName : kWorkerName;
    *info = AsyncTaskInfo{worker, kWorkerPriority, 0, RTS_INVALID_HANDLE, 1};
    pJob->pTaskInfo = info;
    pJob->hJob = RTS_INVALID_HANDLE;
    AsyncJobDescription description{};
    description.pfJob = &RunJob;
    description.pParam = pJob;
    description.type = ASYNCJOB_TYPE_TASK;
    description.pTypeInfo = info;
    description.phJob = &pJob->hJob;
    const RTS_RESULT result = AsyncAdd2(&description);
    if (result != ERR_OK) {
        // A refused job leaves nothing behind.
        X509CertInfoExit(&pJob->info);
        Free(info);
        Free(pJob);
        return result;
    }
    return ERR_PENDING;
}

void X509JobsStart() { s_jobsStopped.store(false); }

void X509JobsStop() {
    s_jobsStopped.store(true);
    LiftRunning();
}

bool X509JobsWaitIdle() {
    const RTS_UI32 waitMs = s_idleWaitMs.load();
    const auto deadline = std::chrono::steady_clock::now() +
                          (waitMs != 0 ? std::chrono::milliseconds(waitMs) : std::chrono::milliseconds(kJobsIdleWait));
    while (s_jobsRunning.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (s_jobsRunning.load() > 0) {
        Log(LOG_ERROR, ERR_TIMEOUT, "A certificate job still runs while the certificate store stops");
        return false;
    }
    return true;
}

int X509JobGenerationCallback(EVP_PKEY_CTX* /*pContext*/) { return t_inJob && s_jobsStopped.load() ? 0 : 1; }

RTS_RESULT DhStartGeneration(RTS_UI32 primeBits, void* pUserContext, X509AsyncCallback pfCallback) {
    if (const testing::DhStarter starter = s_starter.load(); starter != nullptr) return starter(primeBits);
    if (s_dhUnderWay.exchange(true)) return ERR_DUPLICATE;
    X509AsyncJob* job = X509AsyncJobNew(X509_JOB_DH_PARAMETERS);
    if (job == nullptr) {
        s_dhUnderWay.store(false);
        return ERR_NO_MEMORY;
    }
    job->primeBits = primeBits;
    job->pfCallback = pfCallback;
    job->result.userContext = pUserContext;
    const RTS_RESULT result = X509AsyncJobQueue(job);
    if (result != ERR_PENDING) s_dhUnderWay.store(false);
    return result;
}

RTS_RESULT DhGenerateJob(RTS_UI32 primeBits) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* parameters = nullptr;
    const bool made = context != nullptr && EVP_PKEY_paramgen_init(context) == 1 &&
                      EVP_PKEY_CTX_set_dh_paramgen_prime_len(context, static_cast<int>(primeBits)) == 1 &&
                      EVP_PKEY_CTX_set_dh_paramgen_generator(context, 2) == 1 &&
                      (EVP_PKEY_CTX_set_cb(context, X509JobGenerationCallback), true) &&
                      EVP_PKEY_paramgen(context, &parameters) == 1;
    EVP_PKEY_CTX_free(context);
    if (made) {
        // A crash while the file is written leaves the parameters of before, never half a file.
        OsslPtr<BIO> text(BIO_new(BIO_s_mem()));
        BUF_MEM* written = nullptr;
        if (text && PEM_write_bio_Parameters(text.get(), parameters) == 1 && BIO_get_mem_ptr(text.get(), &written) == 1) {
            X509WriteStoreFile(CMPOPENSSL_DH_PARAMS_FILE, reinterpret_cast<const RTS_UI8*>(written->data),
                               static_cast<RTS_UI32>(written->length), false);
        }
        Log(LOG_INFO, ERR_OK, "Diffie-Hellman parameter generated successful.");
    } else {
        Log(LOG_INFO, ERR_FAILED, "Diffie-Hellman parameter generation failed.");
    }
    EVP_PKEY_free(parameters);
    return ERR_OK;
}

EVP_PKEY* DhReadStored() {
    BIO* file = BIO_new_sysfile(CMPOPENSSL_DH_PARAMS_FILE, AM_READ);
    if (file == nullptr) return nullptr;
    EVP_PKEY* parameters = PEM_read_bio_Parameters(file, nullptr);
    BIO_free(file);
    if (parameters != nullptr && EVP_PKEY_is_a(parameters, "DH") != 1) {
        EVP_PKEY_free(parameters);
        parameters = nullptr;
    }
    return parameters;
}

RTS_RESULT DhSettingHook(RTS_UI32 ulHook) {
    if (ulHook == CH_INIT_TASKS) SettingAtStartup();
    if (ulHook == CH_EXIT3) SettingAtExit();
    return ERR_OK;
}

}  // namespace cmpopenssl

namespace cmpopenssl::testing {

void SetDhStarter(DhStarter starter) { s_starter.store(starter); }

int JobsRunning() { return s_jobsRunning.load(); }

void SetJobBodySeam(void (*pfSeam)()) { s_jobBodySeam.store(pfSeam); }

void SetJobsIdleWaitMs(RTS_UI32 ulMs) { s_idleWaitMs.store(ulMs); }

}  // namespace cmpopenssl::testing
