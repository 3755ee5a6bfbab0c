// A component in a module for the end-to-end tests of requests served by asynchronous jobs: it
// holds the worker inside a job at a point the test chooses, so that further requests wait as
// queued jobs while the test closes their channels. A gate is a pair of files in the runtime's
// directory: the module creates "<gate>.reached" when a job arrives at it and lets the job go on
// once "<gate>.open" exists (it removes both then), or after a minute as a hang guard.
// - "ft-gate": the start of a file transfer of a file whose name begins with "gate" (the
//   transfer notification, posted inside the job of the start request);
// - "dl-gate": an application download's tag of the family 0x89 (handed to other components
//   through the download-tag event, inside the download request), while "dl-gate.armed" exists.
#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "RarUvezIzezoruzItf.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr RTS_UI32 kCmpId = 0x7E07;
cmpframe::CmLink s_cm;

decltype(&EventOpen) s_open = nullptr;
decltype(&EventClose) s_close = nullptr;
decltype(&EventRegisterCallbackFunction) s_register = nullptr;
decltype(&EventUnregisterCallbackFunction) s_unregister = nullptr;

bool Exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

void Gate(const std::string& gate) {
    const std::string reached = gate + ".reached", open = gate + ".open";
    const int fd = ::open(reached.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    fprintf(stderr, "E2EJobGate: a job waits at %s\n", gate.c_str());
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!Exists(open) && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    unlink(open.c_str());
    unlink(reached.c_str());
    fprintf(stderr, "E2EJobGate: a job passed %s\n", gate.c_str());
}

void OnTransfer(EventParameter* p) {
    const auto* param = static_cast<const FileTransferNotificationParam*>(p->pParameter);
    if (param == nullptr || param->bStart == 0 || param->pszFile == nullptr) return;
    const char* slash = strrchr(param->pszFile, '/');
    const char* base = slash != nullptr ? slash + 1 : param->pszFile;
    if (strncmp(base, "gate", 4) == 0) Gate("ft-gate");
}

void OnDownloadTag(EventParameter*) {
    if (Exists("dl-gate.armed")) Gate("dl-gate");
}

struct Subscription {
    RTS_UI32 eventId;
    RTS_UI32 provider;
    PFEVENTCALLBACKFUNCTION callback;
    RTS_HANDLE hEvent;
};
Subscription s_subscriptions[] = {
    {FILETRANSFER_EVT_NOTIFICATION, CMPID_RarUvezIzezoruz, &OnTransfer, RTS_INVALID_HANDLE},
    {APPEVT_DOWNLOAD_TAG, CMPID_CmpApp, &OnDownloadTag, RTS_INVALID_HANDLE},
};

template <typename T>
void Bind(const char* name, T& slot) {
    RTS_VOID_FCTPTR f = nullptr;
    slot = s_cm.record.CMGetAPI2(name, &f, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK ? reinterpret_cast<T>(f) : nullptr;
}

RTS_RESULT ImportFunctions() {
    Bind("EventOpen", s_open);
    Bind("EventClose", s_close);
    Bind("EventRegisterCallbackFunction", s_register);
    Bind("EventUnregisterCallbackFunction", s_unregister);
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (s_open == nullptr || s_close == nullptr || s_register == nullptr || s_unregister == nullptr) return ERR_OK;
    if (hook == CH_INIT3) {
        int subscribed = 0;
        for (Subscription& s : s_subscriptions) {
            RTS_RESULT result = ERR_FAILED;
            s.hEvent = s_open(s.eventId, s.provider, &result);
            if (s.hEvent != RTS_INVALID_HANDLE && s_register(s.hEvent, s.callback, 0) == ERR_OK) ++subscribed;
        }
        fprintf(stderr, "E2EJobGate: %d events subscribed\n", subscribed);
    } else if (hook == CH_EXIT3) {
        for (Subscription& s : s_subscriptions) {
            if (s.hEvent == RTS_INVALID_HANDLE) continue;
            s_unregister(s.hEvent, s.callback);
            s_close(s.hEvent);
            s.hEvent = RTS_INVALID_HANDLE;
        }
    }
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
