// The functions that downloaded applications call: each takes its parameter record and stores
// its result in the record's last field. Most forward to the native function of the same name;
// appgetcurrent also finds the application of code that runs outside its tasks, the retain-file
// functions map the application's file name, and the stop and reset run as jobs of a worker task
// so that a task can stop or reset its own application without waiting for itself.
#include "CmpAppInternal.h"
#include "PalThread.h"

#include "SysFileItf.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

using namespace app;

namespace {

constexpr RTS_UI32 kJobPriority = 64;
constexpr RTS_UI32 kIecPathType = 3;
constexpr RTS_UI32 kNoJobYet = 0xFFFFFFFFu;

// The record of a stop or reset job; State is the job manager's. The job manager writes State
// until the job is done, also after the job's function has returned, so a record is taken again
// only once its job is done (or never had one), and is never freed while the component runs.
struct IecJob {
    ApplicationRecord* pApp;
    RTS_UI16 usResetOption;
    RTS_RESULT Result;
    RTS_UI32 State;
};

// The job records of the stops and of the resets: as many as the applications ask for at once.
// Each application has at most one stop on its way; resets asked for while earlier ones still
// run (or wind up in their worker) are queued behind them, each with its own record, up to a few
// per application, which bounds what a task that asks every cycle can queue without holding back
// another application's.
constexpr int kStopsPerApplication = 1;
constexpr int kResetsPerApplication = 4;
pal::CountedLock<std::mutex> s_jobLock;
std::vector<std::unique_ptr<IecJob>> s_stopJobs;
std::vector<std::unique_ptr<IecJob>> s_resetJobs;
// Records of jobs of an earlier run of the component that had not ended when it ended.
std::vector<std::unique_ptr<IecJob>> s_endedRunJobs;
AsyncTaskInfo s_stopTask{"StopTask", kJobPriority, 0, RTS_INVALID_HANDLE, 0};
AsyncTaskInfo s_resetTask{"ResetTask", kJobPriority, 0, RTS_INVALID_HANDLE, 0};

bool Pending(const IecJob& job) {
    const RTS_UI32 state = __atomic_load_n(&job.State, __ATOMIC_ACQUIRE);
    return state == ASYNCJOB_STATE_QUEUED || state == ASYNCJOB_STATE_RUNNING;
}

// A record for a job of the application, marked queued: null when `limit` jobs of the application
// are queued or running already (*pbBusy set), or when no memory is left for another record.
IecJob* TakeJobRecord(std::vector<std::unique_ptr<IecJob>>& jobs, ApplicationRecord* pApp, int limit, bool* pbBusy) {
    std::lock_guard guard(s_jobLock);
    int pending = 0;
    IecJob* pFree = nullptr;
    for (const std::unique_ptr<IecJob>& job : jobs) {
        if (Pending(*job)) {
            pending += job->pApp == pApp ? 1 : 0;
        } else if (pFree == nullptr) {
            pFree = job.get();
        }
    }
    if (pending >= limit) {
        *pbBusy = true;
        return nullptr;
    }
    if (pFree == nullptr) {
        try {
            jobs.push_back(std::make_unique<IecJob>());
        } catch (const std::bad_alloc&) {
            Log(LOG_ERROR, ERR_NO_MEMORY, 0, "Stop or reset of <app>%s</app> not queued: no memory for its job",
                pApp->szName);
            return nullptr;
        }
        pFree = jobs.back().get();
    }
    *pFree = IecJob{pApp, 0, ERR_OK, ASYNCJOB_STATE_QUEUED};
    return pFree;
}

// The jobs work on a record that the call pinned: an application deleted in between is not
// stopped or reset, and its record is not another application's yet.
// The stop waits for the tasks as every other stop does: the task that asked is still inside the
// cycle it asked from, and a wait of no time at all would take it for a task that does not react
// and end its cycle with a watchdog exception, which puts the application in exception.
void StopAsync(void* pParam) {
    auto* job = static_cast<IecJob*>(pParam);
    job->Result =
        OnList(job->pApp) ? AppStopApplication(job->pApp, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_IEC) : ERR_PARAMETER;
    UnpinRecord(job->pApp);
}

void ResetAsync(void* pParam) {
    auto* job = static_cast<IecJob*>(pParam);
    job->Result = OnList(job->pApp) ? AppReset(job->pApp, job->usResetOption, 0) : ERR_PARAMETER;
    UnpinRecord(job->pApp);
}

// ERR_PENDING when the job was queued, ERR_PARAMETER when pApp is no application, else
// ERR_FAILED. A queued job holds the application's record until it has run.
RTS_RESULT QueueJob(ApplicationRecord* pApp, PFASYNCJOB pfJob, void* pParam, RTS_UI32* pState, AsyncTaskInfo* pTask) {
    if (!PinRecord(pApp)) {
        __atomic_store_n(pState, kNoJobYet, __ATOMIC_RELEASE);
        return ERR_PARAMETER;
    }
    if (Imp().asyncAdd3 == nullptr) {
        __atomic_store_n(pState, kNoJobYet, __ATOMIC_RELEASE);
        UnpinRecord(pApp);
        return ERR_FAILED;
    }
    AsyncJobHandle hJob = RTS_INVALID_HANDLE;
    AsyncJobDescription2 job{};
    job.pfJob = pfJob;
    job.pParam = pParam;
    job.pState = pState;
    job.type = ASYNCJOB_TYPE_TASK;
    job.pTypeInfo = pTask;
    job.phJob = &hJob;
    __atomic_store_n(pState, ASYNCJOB_STATE_QUEUED, __ATOMIC_RELEASE);
    const RTS_RESULT result = Imp().asyncAdd3(&job);
    if (result != ERR_OK || hJob == RTS_INVALID_HANDLE) {
        // No job runs: the next call may try again.
        __atomic_store_n(pState, kNoJobYet, __ATOMIC_RELEASE);
        UnpinRecord(pApp);
        return ERR_FAILED;
    }
    return ERR_PENDING;
}

// The application's retain file under the name the application gave, mapped as its files are.
RTS_RESULT RetainFile(const char* pszFileName, char* pszPath, RTS_SIZE size) {
    if (pszFileName == nullptr) return ERR_PARAMETER;
    return SysFileGetIecPath2(pszFileName, kIecPathType, pszPath, size);
}

// Application code names an application by its record's address, which it may have kept from a
// walk: only a record on the list, or one whose deletion is still running (its exit code asks
// about it), is one; it is held while the call works on it (a deletion does not hand it to
// another application under the call). Anything else is refused with ERR_PARAMETER (and *pResult
// where the function reports one), never read or written.
template <typename T, typename Call>
T OnLiveApp(ApplicationRecord* pApp, RTS_RESULT* pResult, T refused, Call&& call) {
    RecordUse use;
    if (!use.HoldLiveOrDeleting(pApp)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return refused;
    }
    return call();
}

template <typename Call>
RTS_RESULT OnLiveApp(ApplicationRecord* pApp, Call&& call) {
    return OnLiveApp<RTS_RESULT>(pApp, nullptr, ERR_PARAMETER, call);
}

}  // namespace

extern "C" {

void appcheckfileconsistency(appcheckfileconsistency_struct* p) {
    p->Result = OnLiveApp(p->pApp, [p] { return AppCheckFileConsistency(p->pApp, p->pConsistency, p->pResult2); });
}

void appstoreretainsinfile(appstoreretainsinfile_struct* p) {
    RecordUse use;
    if (p->pApp != nullptr && !use.HoldLiveOrDeleting(p->pApp)) {
        p->Result = ERR_PARAMETER;
        return;
    }
    char path[APP_PATH_SIZE];
    RTS_RESULT result = RetainFile(p->pszFileName, path, sizeof(path));
    // The name may be a client's that the application passes on: never one of the runtime's own
    // files but retain files.
    if (result == ERR_OK && p->pApp != nullptr &&
        !RetainFileAllowed(p->pApp->szBootproject, path, SYSFILE_CLIENT_WRITE)) {
        result = ERR_PARAMETER;
    }
    p->Result = result != ERR_OK ? result : AppStoreRetainsInFile(p->pApp, path);
}

void apprestoreretainsfromfile(apprestoreretainsfromfile_struct* p) {
    RecordUse use;
    if (p->pApp != nullptr && !use.HoldLiveOrDeleting(p->pApp)) {
        p->Result = ERR_PARAMETER;
        return;
    }
    char path[APP_PATH_SIZE];
    RTS_RESULT result = RetainFile(p->pszFileName, path, sizeof(path));
    if (result == ERR_OK && p->pApp != nullptr &&
        !RetainFileAllowed(p->pApp->szBootproject, path, SYSFILE_CLIENT_READ)) {
        result = ERR_PARAMETER;
    }
    p->Result = result != ERR_OK ? result : AppRestoreRetainsFromFile2(p->pApp, path, 0);
}

void appstopapplication(appstopapplication_struct* p) {
    if (p->pApp == nullptr) {
        p->Result = ERR_PARAMETER;
        return;
    }
    // Every application's stop is queued with a record of its own; a stop of this application
    // that is already on its way leaves the call's result as it is.
    bool busy = false;
    IecJob* job = TakeJobRecord(s_stopJobs, p->pApp, kStopsPerApplication, &busy);
    if (busy) return;
    if (job == nullptr) {
        p->Result = ERR_FAILED;
        return;
    }
    job->Result = p->Result;
    p->Result = QueueJob(p->pApp, &StopAsync, job, &job->State, &s_stopTask);
}

void appstartapplication(appstartapplication_struct* p) {
    p->Result = OnLiveApp(p->pApp, [p] { return AppStartApplication(p->pApp); });
}

void appreset(appreset_struct* p) {
    if (p->pApp == nullptr || p->usResetOption > APP_RESET_ORIGIN) {
        p->Result = ERR_PARAMETER;
        return;
    }
    bool busy = false;
    IecJob* job = TakeJobRecord(s_resetJobs, p->pApp, kResetsPerApplication, &busy);
    // The application has as many resets queued as it may: this one is not added.
    if (job == nullptr) {
        p->Result = ERR_FAILED;
        return;
    }
    job->usResetOption = p->usResetOption;
    job->Result = p->Result;
    p->Result = QueueJob(p->pApp, &ResetAsync, job, &job->State, &s_resetTask);
}

void appregisterpropaccessfunctions(appregisterpropaccessfunctions_struct* p) {
    p->Result = OnLiveApp(p->pApp, [p] {
        // Application code names the variables: each lies in the application's areas, whose release
        // drops it again. One in other memory (another application's, a stack) would be read and
        // called through after that memory is gone.
        for (RTS_VOID_FCTPTR* variable : {p->ppfBoolean, p->ppfText, p->ppfNumber, p->ppfVersion}) {
            const auto* last = reinterpret_cast<const RTS_UI8*>(variable) + sizeof(*variable) - 1;
            if (variable != nullptr &&
                (AppHasAddress(p->pApp, variable) != ERR_OK || AppHasAddress(p->pApp, last) != ERR_OK)) {
                Log(LOG_WARNING, ERR_PARAMETER, 82,
                    "Property accessors of <app>%s</app> refused: a variable lies outside its areas", p->pApp->szName);
                return ERR_PARAMETER;
            }
        }
        return AppRegisterPropAccessFunctions(p->pApp, p->ppfBoolean, p->ppfText, p->ppfNumber, p->ppfVersion);
    });
}

void appnumofactivesessions(appnumofactivesessions_struct* p) {
    RTS_UI32 count = 0;
    const RTS_RESULT result = OnLiveApp(p->pApp, [&] { return AppNumOfActiveSessions(p->pApp, &count); });
    RtsSetResult(p->pResult, result);
    p->Result = count;
}

void appgetsegmentsize(appgetsegmentsize_struct* p) {
    p->Result = OnLiveApp<RTS_UI32>(p->pApp, p->pResult, 0, [p] { return AppGetSegmentSize(p->pApp, p->usType, p->pResult); });
}

void appgetsegmentaddress(appgetsegmentaddress_struct* p) {
    p->Result = OnLiveApp<RTS_UI8*>(p->pApp, p->pResult, nullptr,
                                    [p] { return AppGetSegmentAddress(p->pApp, p->usType, p->pResult); });
}

void appgetsegment(appgetsegment_struct* p) {
    p->Result = OnLiveApp<AppSegment*>(p->pApp, p->pResult, nullptr,
                                       [p] { return AppGetSegment(p->pApp, p->usType, p->pResult); });
}

void appgetprojectinformation(appgetprojectinformation_struct* p) {
    p->Result = OnLiveApp(p->pApp, [p] { return AppGetProjectInformation(p->pApp, p->pInfo); });
}

// Called directly by application code: its walk is known by the place in that code.
__attribute__((noinline)) void appgetnextapp(appgetnextapp_struct* p) {
    p->Result = WalkNext(__builtin_return_address(0), p->pApp, p->pResult);
}

__attribute__((noinline)) void appgetfirstapp(appgetfirstapp_struct* p) {
    p->Result = WalkFirst(__builtin_return_address(0), p->pResult);
}

// Called directly by application code: the return address lies in the code of the caller.
__attribute__((noinline)) void appgetcurrent(appgetcurrent_struct* p) {
    ApplicationRecord* pApp = AppGetCurrent(p->pResult);
    if (pApp == nullptr) {
        pApp = AppGetApplicationByAreaAddress(__builtin_extract_return_addr(__builtin_return_address(0)), p->pResult);
    }
    if (pApp == nullptr) {
        // Initialisation code the runtime calls while it downloads, resets or changes an application.
        pApp = FindInList([](ApplicationRecord* a) { return HasOpState(a, OS_DOWNLOAD | OS_RESET | OS_ONLINE_CHANGE); });
        if (pApp != nullptr) RtsSetResult(p->pResult, ERR_OK);
    }
    p->Result = pApp;
}

void appgetareasize(appgetareasize_struct* p) {
    p->Result = OnLiveApp<RTS_UI32>(p->pApp, p->pResult, 0,
                                    [p] { return AppGetAreaSize(p->pApp, p->usTypeMask, p->pResult); });
}

void appgetareapointer(appgetareapointer_struct* p) {
    p->Result = p->ulArea > 0xFFFF ? ERR_PARAMETER : OnLiveApp(p->pApp, [p] {
        return AppGetAreaPointer(p->pApp, static_cast<RTS_UI16>(p->ulArea), p->ppArea);
    });
}

void appgetareaoffsetbyaddress(appgetareaoffsetbyaddress_struct* p) {
    RTS_UI32 offset = 0;
    p->Result = OnLiveApp(p->pApp, [&] { return AppGetAreaOffsetByAddress(p->pApp, p->pAddress, p->pusArea, &offset); });
    if (p->pulOffset != nullptr) *p->pulOffset = offset;
}

void appgetareaaddress(appgetareaaddress_struct* p) {
    p->Result = OnLiveApp<RTS_UI8*>(p->pApp, p->pResult, nullptr,
                                    [p] { return AppGetAreaAddress(p->pApp, p->usTypeMask, p->pResult); });
}

void appgetapplicationinfo(appgetapplicationinfo_struct* p) {
    p->Result = OnLiveApp<AppApplicationInfo*>(p->pApp, p->pResult, nullptr,
                                               [p] { return AppGetApplicationInfo(p->pApp, p->pResult); });
}

void appgetapplicationflags(appgetapplicationflags_struct* p) {
    p->Result = OnLiveApp<RTS_UI32>(p->pApp, p->pResult, 0, [p] { return AppGetApplicationFlags(p->pApp, p->pResult); });
}

void appgetapplicationbyareaaddress(appgetapplicationbyareaaddress_struct* p) {
    p->Result = AppGetApplicationByAreaAddress(p->pAddress, nullptr);
}

void appgenerateexception(appgenerateexception_struct* p) {
    // Without an application the caller's own is meant.
    if (p->pApp == nullptr) {
        p->Result = AppGenerateException(nullptr, p->ulExceptionCode);
        return;
    }
    p->Result = OnLiveApp(p->pApp, [p] { return AppGenerateException(p->pApp, p->ulExceptionCode); });
}

void appfindapplicationbyname(appfindapplicationbyname_struct* p) {
    p->Result = AppFindApplicationByName(p->pszName, p->pResult);
}

void appcallsetproperty2(appcallsetproperty2_struct* p) {
    p->Result = AppCallSetProperty2(p->pInstance, p->ppfSetter, p->pValue, p->ulValueSize, p->iOffset);
}

void appcallsetproperty(appcallsetproperty_struct* p) {
    p->Result = AppCallSetProperty(p->pInstance, p->ppfSetter, p->pValue, p->ulValueSize);
}

void appcallgetproperty3(appcallgetproperty3_struct* p) {
    p->Result = AppCallGetProperty3(p->pInstance, p->ppfGetter, p->ppValue, p->ulValueSize, p->iOffset);
}

void appcallgetproperty2release(appcallgetproperty2release_struct* p) {
    p->Result = AppCallGetProperty2Release(p->pValue);
}

void appcallgetproperty2(appcallgetproperty2_struct* p) {
    p->Result = AppCallGetProperty2(p->pInstance, p->ppfGetter, p->ppValue, p->ulValueSize);
}

void appcallgetproperty(appcallgetproperty_struct* p) {
    p->Result = AppCallGetProperty(p->pInstance, p->ppfGetter, p->pValue, p->ulValueSize);
}

}  // extern "C"

namespace app {

// The stop and reset jobs of an earlier run of the component are forgotten. A job that has not
// ended keeps its record (it may still be written), but no longer counts for an application,
// whose record may have gone to an application of this run.
void IecJobsReset() {
    std::lock_guard guard(s_jobLock);
    for (std::vector<std::unique_ptr<IecJob>>* jobs : {&s_stopJobs, &s_resetJobs}) {
        for (std::unique_ptr<IecJob>& job : *jobs) {
            if (!Pending(*job)) continue;
            try {
                s_endedRunJobs.push_back(std::move(job));
            } catch (const std::bad_alloc&) {
                static_cast<void>(job.release());  // kept for the job, which may still write it
            }
        }
        std::erase(*jobs, nullptr);
        for (std::unique_ptr<IecJob>& job : *jobs) *job = IecJob{nullptr, 0, ERR_OK, kNoJobYet};
    }
}

}  // namespace app
