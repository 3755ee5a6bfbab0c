// The visualisation client controller host: instances with their inter-process channel, and the
// method "VishSendClientRequest" that posts a client request into an application's event queue.
#include "CmpVisuClientControllerHostItf.h"

#include "CmpFrame.h"
#include "CmpIpcItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpVisuHandlerItf.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

constexpr RTS_UI32 kStaticInstances = 2;
constexpr RTS_UI32 kAppNameSize = 61;  // 60 characters and the terminator

cmpframe::CmLink s_cm;

struct Instance {
    // The instance's handle: a number that no other instance of this process gets, so that a
    // handle kept after its destruction never names the next instance in the same record.
    RTS_UINTPTR serial;
    RTS_HANDLE hChannel;
    char szApplication[kAppNameSize];
    // The client the creator registered for the instance; -1 for none (nothing is removed then).
    VishClientId clientId;
};

struct State {
    MemPoolHandle hPool = RTS_INVALID_HANDLE;
    std::atomic<RTS_I32> live{0};
    std::atomic<RTS_UINTPTR> lastSerial{0};
    alignas(16) RTS_UI8 memory[MEMPOOL_STATIC_SIZE(kStaticInstances, sizeof(Instance))];
};
State s_state;

// The channels the instances use, one per channel name. Two channels of one name in this process
// would be two servers on one connection: only the one that set it up serves, and once it is
// closed the other never answers. So the instances share the channel of a name, and the last of
// them closes it. Guarded by its own lock, which nothing else takes: opening and closing a
// channel, which waits for its server task, holds up only other creations and destructions.
constexpr RTS_UI32 kSharedChannels = 4;
struct SharedChannel {
    char szName[VCCH_IPC_BASENAME_SIZE];
    RTS_HANDLE hChannel;
    RTS_UI32 users;
};
std::mutex s_channelLock;
SharedChannel s_channels[kSharedChannels] = {};

void CloseChannel(RTS_HANDLE hChannel) {
    IpcStop(hChannel);
    IpcUnregisterHandler(hChannel, VCCH_METHOD);
    IpcClose(hChannel);
}

void Log(RTS_I32 iClass, RTS_RESULT errorId, const char* pszFormat, const char* pszText) {
    LogAdd(STD_LOGGER, CMPID_CmpVisuClientControllerHost, iClass, errorId, 0, pszFormat, pszText);
}

// The first member of the struct with exactly this name, or -1.
IpcParam Member(IpcParam hStruct, const char* pszName) {
    RTS_UI32 count = 0;
    if (IpcParamGetMemberCount(hStruct, &count) != ERR_OK) return RTS_INVALID_HANDLE;
    for (RTS_UI32 i = 0; i < count; ++i) {
        IpcParam hMember = RTS_INVALID_HANDLE;
        const char* name = nullptr;
        if (IpcParamGetMember(hStruct, static_cast<RTS_I32>(i), &hMember) == ERR_OK &&
            IpcParamGetName(hMember, &name) == ERR_OK && strcmp(name, pszName) == 0) {
            return hMember;
        }
    }
    return RTS_INVALID_HANDLE;
}

bool HasType(IpcParam hParam, RTS_UI32 type) {
    RTS_UI32 actual = IPC_TYPE_NONE;
    return IpcParamGetType(hParam, &actual) == ERR_OK && actual == type;
}

// "VishSendClientRequest" on the channel's server task.
RTS_RESULT OnClientRequest(IpcParam hArguments, IpcParam* phResult, void* pUserData) {
    if (hArguments == RTS_INVALID_HANDLE || phResult == nullptr || pUserData == nullptr) return ERR_PARAMETER;
    const IpcParam hName = Member(hArguments, VCCH_ARG_APPNAME);
    if (hName == RTS_INVALID_HANDLE || !HasType(hName, IPC_TYPE_BYTEARRAY)) return ERR_PARAMETER;
    // Bytes of another process: terminated within the buffer whatever they hold.
    char application[VCCH_APPNAME_SIZE] = {};
    RTS_UI32 length = sizeof(application) - 1;
    if (IpcParamGetValue(hName, &length, application) != ERR_OK) return ERR_PARAMETER;
    RTS_UI32 flags = 0;
    const IpcParam hFlags = Member(hArguments, VCCH_ARG_FLAGS);
    if (hFlags != RTS_INVALID_HANDLE) {
        if (!HasType(hFlags, IPC_TYPE_UINT32) || IpcParamGetValue(hFlags, nullptr, &flags) != ERR_OK) return ERR_PARAMETER;
    }
    VishPostClientRequest(application, flags);
    return ERR_OK;
}

// A serial for a new instance: neither 0 nor the invalid handle.
RTS_UINTPTR NextSerial() {
    for (;;) {
        const RTS_UINTPTR serial = s_state.lastSerial.fetch_add(1) + 1;
        if (serial != 0 && serial != reinterpret_cast<RTS_UINTPTR>(RTS_INVALID_HANDLE)) return serial;
    }
}

// The channel of the name for one more instance: the shared one, or a new one with the method
// registered (an instance of its own when every shared record is taken by other names).
RTS_RESULT UseChannel(const char* pszName, RTS_HANDLE* phChannel) {
    std::lock_guard<std::mutex> lock(s_channelLock);
    SharedChannel* pFree = nullptr;
    for (SharedChannel& shared : s_channels) {
        if (shared.users == 0) {
            if (pFree == nullptr) pFree = &shared;
        } else if (strcmp(shared.szName, pszName) == 0) {
            ++shared.users;
            *phChannel = shared.hChannel;
            return ERR_OK;
        }
    }
    RTS_HANDLE hChannel = RTS_INVALID_HANDLE;
    RTS_RESULT result = IpcOpen(pszName, &hChannel);
    if (result == ERR_OK && hChannel == RTS_INVALID_HANDLE) result = ERR_FAILED;
    if (result != ERR_OK) return result;
    result = IpcRegisterHandler(hChannel, VCCH_METHOD, &OnClientRequest, &s_state);
    if (result != ERR_OK) {
        IpcStop(hChannel);
        IpcClose(hChannel);
        return result;
    }
    if (pFree != nullptr) {
        strncpy(pFree->szName, pszName, sizeof(pFree->szName) - 1);
        pFree->szName[sizeof(pFree->szName) - 1] = '\0';
        pFree->hChannel = hChannel;
        pFree->users = 1;
    }
    *phChannel = hChannel;
    return ERR_OK;
}

// One instance less on the channel; the last one closes it.
void LeaveChannel(RTS_HANDLE hChannel) {
    std::lock_guard<std::mutex> lock(s_channelLock);
    for (SharedChannel& shared : s_channels) {
        if (shared.users == 0 || shared.hChannel != hChannel) continue;
        if (--shared.users > 0) return;
        shared = SharedChannel{};
        break;
    }
    CloseChannel(hChannel);
}

// The instance behind a handle, taken off the list; null when it is no live instance.
Instance* TakeLive(RTS_HANDLE hInstance) {
    if (s_state.hPool == RTS_INVALID_HANDLE) return nullptr;
    const auto serial = reinterpret_cast<RTS_UINTPTR>(hInstance);
    MemPoolScopedLock lock(s_state.hPool);
    RTS_RESULT result = ERR_FAILED;
    for (void* p = MemPoolGetFirstBlock(s_state.hPool, &result); p != nullptr;
         p = MemPoolGetNextBlock(s_state.hPool, p, &result)) {
        if (static_cast<const Instance*>(p)->serial == serial) {
            MemPoolRemoveUsedBlock(p);
            return static_cast<Instance*>(p);
        }
    }
    return nullptr;
}

void Destroy(Instance* pInstance) {
    if (pInstance->clientId != VISH_NO_CLIENT) VishRemoveClient(pInstance->clientId);
    LeaveChannel(pInstance->hChannel);
    *pInstance = Instance{0, RTS_INVALID_HANDLE, {}, VISH_NO_CLIENT};
    MemPoolPutBlock(pInstance);
    s_state.live.fetch_sub(1);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT: {
            RTS_RESULT result = ERR_FAILED;
            s_state.live.store(0);
            s_state.hPool = MemPoolCreateStatic(sizeof(Instance), sizeof(s_state.memory), s_state.memory, &result);
            return s_state.hPool != RTS_INVALID_HANDLE ? ERR_OK : (result != ERR_OK ? result : ERR_NO_MEMORY);
        }
        case CH_EXIT_TASKS:
            if (s_state.hPool == RTS_INVALID_HANDLE) return ERR_OK;
            for (;;) {
                RTS_RESULT result = ERR_FAILED;
                void* p = nullptr;
                {
                    MemPoolScopedLock lock(s_state.hPool);
                    p = MemPoolGetFirstBlock(s_state.hPool, &result);
                    if (p != nullptr) MemPoolRemoveUsedBlock(p);
                }
                if (p == nullptr) break;
                Destroy(static_cast<Instance*>(p));
            }
            return ERR_OK;
        case CH_EXIT:
            if (s_state.hPool != RTS_INVALID_HANDLE) MemPoolDelete(s_state.hPool, VCCH_CMP_NAME);
            s_state.hPool = RTS_INVALID_HANDLE;
            if (const RTS_I32 left = s_state.live.load()) {
                LogAdd(STD_LOGGER, CMPID_CmpVisuClientControllerHost, LOG_WARNING, ERR_OK, 0,
                       "There were some <instances>%d</instances> VisuClientControllerinstances left!", left);
            }
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(VisuClientControllerHostCreateInstance, 0, 0),
    RTS_EXPORT_ROW(VisuClientControllerHostDestroyInstance, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpVisuClientControllerHost; }

}  // namespace

RTS_RESULT VisuClientControllerHostCreateInstance(const char* pszApplication, RTS_HANDLE* phInstance) {
    if (phInstance == nullptr) return ERR_PARAMETER;
    *phInstance = RTS_INVALID_HANDLE;
    if (s_state.hPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    RTS_RESULT result = ERR_FAILED;
    auto* pInstance = static_cast<Instance*>(MemPoolGetBlock2(s_state.hPool, 1, VCCH_CMP_NAME, &result));
    if (pInstance == nullptr) return ERR_NO_MEMORY;
    *pInstance = Instance{0, RTS_INVALID_HANDLE, {}, VISH_NO_CLIENT};
    char basename[VCCH_IPC_BASENAME_SIZE];
    RTS_I32 length = static_cast<RTS_I32>(sizeof(basename));
    SettgGetStringValue(VCCH_SETTINGS_SECTION, VCCH_KEY_IPC_BASENAME, basename, &length, VCCH_DEFAULT_IPC_BASENAME, 0);
    result = UseChannel(basename, &pInstance->hChannel);
    if (result != ERR_OK) {
        Log(LOG_WARNING, result, "Could not create targetvisu-ipc for application <app>%s</app>",
            pszApplication != nullptr ? pszApplication : "");
        MemPoolPutBlock(pInstance);
        return result;
    }
    if (pszApplication != nullptr) {
        strncpy(pInstance->szApplication, pszApplication, sizeof(pInstance->szApplication) - 1);
    }
    s_state.live.fetch_add(1);
    pInstance->serial = NextSerial();
    MemPoolAddUsedBlock(pInstance);
    *phInstance = reinterpret_cast<RTS_HANDLE>(pInstance->serial);
    return ERR_OK;
}

RTS_RESULT VisuClientControllerHostDestroyInstance(RTS_HANDLE hInstance) {
    if (hInstance == RTS_INVALID_HANDLE || hInstance == nullptr) return ERR_PARAMETER;
    Instance* pInstance = TakeLive(hInstance);
    if (pInstance == nullptr) return VCCH_ERR_NO_INSTANCE;
    Destroy(pInstance);
    return ERR_OK;
}

extern "C" RTS_RESULT CmpVisuClientControllerHost__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpVisuClientControllerHost, ExportFunctions, GetVersion, HookFunction});
}
