// Creating and destroying instances, their tasks, the registration wait, the start of the
// window with its buffers and first events, the teardown, the life-event handlers, custom
// events and the IEC functions.
#include "CmpTargetVisuInstances.h"

#include "CMUtlItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"
#include "CmpVisuClientControllerHostItf.h"
#include "PalOwners.h"
#include "SysMemItf.h"
#include "SysSemItf.h"
#include "SysTaskItf.h"
#include "SysTaskStop.h"
#include "SysTimeItf.h"

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

constexpr const char* kOwner = "CmpTargetVisu";
constexpr const char* kTaskGroup = "Visualization";
// Every instance task gets this priority: CreateTask passes it on for the window threads and the
// registering threads alike.
constexpr RTS_UI32 kTaskPriority = 128;
// The same interval serves three waits: the registration poll, the wait of a destruction for the
// window block, and the wait of the exit for running tasks.
constexpr RTS_UI32 kRegistrationPollMs = 50;
constexpr RTS_UI32 kTaskExitTimeoutMs = 3000;
// A destruction waits this long for the window task to give up the window block. With a poll every
// 50 ms that is about 100 looks before the record is left to the window task.
constexpr RTS_UI32 kWindowTaskTimeoutMs = 5000;
constexpr RTS_UI32 kClientTagKind = 1;
// Characters of a client name that fit the tag behind its two leading bytes; CopyCut gets one more
// for the terminator.
constexpr RTS_UI32 kClientNameChars = 40;
// The client information event's extension: version word, length word, flags.
constexpr RTS_UI32 kClientInfoVersion = 0x70000;
constexpr RTS_UI32 kClientInfoWords = 7;
constexpr RTS_UI32 kStartVisualisationTag = 1;
constexpr RTS_UI16 kHiddenCursor = 14;

// One registered handler, a node of the list at s.pHandlers. New nodes go in at the head, so
// Notify calls the handler registered last first. The same pair of handler and user data can be
// registered more than once and then runs once per registration.
struct EventHandler {
    EventHandler* pNext;
    PFTARGETVISUEVENTHANDLER pfHandler;
    void* pUserData;
};

// The component's shared state. Where locks are nested, the global lock is taken before the list
// lock or the handler lock, and the list lock before a client's window lock. Code that adds
// another nesting has to keep this order, or two tasks can wait for each other.
struct State {
    RTS_HANDLE hGlobalLock = RTS_INVALID_HANDLE;   // creation, the count, removals
    RTS_HANDLE hListLock = RTS_INVALID_HANDLE;     // walks of the instance list
    RTS_HANDLE hHandlerLock = RTS_INVALID_HANDLE;  // the handler list, held while handlers run
    TargetVisuInstance* pInstances = nullptr;
    EventHandler* pHandlers = nullptr;
    // Changed together with the list of instances, with both the global and the list lock held, so
    // it equals the number of linked records, zombies included.
    RTS_I32 count = 0;
    // Read from the settings once, at init; a later change of the setting has no effect until the
    // component is initialised again.
    RTS_I32 asyncInitialization = 0;
    // Stays invalid when the event could not be created; TargetVisuPostPainted then does nothing.
    RTS_HANDLE hPainted = RTS_INVALID_HANDLE;
};
State s;

// Holds a semaphore for the length of a scope, so every early return releases it. An invalid
// handle makes the object do nothing, which lets the same code run before the locks exist or after
// the exit has deleted them.
class Lock {
public:
    explicit Lock(RTS_HANDLE h) : h_(h) {
        if (h_ != RTS_INVALID_HANDLE) SysSemEnter(h_);
    }
    ~Lock() {
        if (h_ != RTS_INVALID_HANDLE) SysSemLeave(h_);
    }
    // A copy would leave the semaphore a second time in its destructor.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    RTS_HANDLE h_;
};

// Lets a test make the creation of a task fail: CreateTask asks the hook first and takes any
// answer but ERR_OK as the failure.
std::atomic<targetvisu::testing::PFTaskCreateHook> s_taskCreateHook{nullptr};

// Tasks of instances that have not left their body. A task whose start failed removes its own
// record, under the component's locks, once its instance is no longer found: nothing else waits
// for it, so the exit waits for this count before it deletes those locks.
std::atomic<RTS_I32> s_tasksInBody{0};
std::atomic<targetvisu::testing::PFOrderHook> s_ownRemovalHook{nullptr};
std::atomic<targetvisu::testing::PFOrderHook> s_exitHook{nullptr};

// A task of an instance ("TargetVisuThread" or "TargetVisuRegisteringThread"), not yet resumed.
RTS_HANDLE CreateTask(const char* pszName, PFSYSTASKENTRY pfBody, TargetVisuInstance* pInstance, RTS_RESULT* pResult);

// Copies at most srcMax characters of the source, cut to what the destination holds, terminated.
void CopyCut(char* pszDest, size_t destSize, const char* pszSource, size_t srcMax) {
    size_t n = strnlen(pszSource, srcMax);
    if (n > destSize - 1) n = destSize - 1;
    memcpy(pszDest, pszSource, n);
    pszDest[n] = '\0';
}

// The result of the read is ignored on purpose of the default: value starts as iDefault and the
// settings call gets it too, so a key that cannot be read yields iDefault.
RTS_I32 IntSetting(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(TARGETVISU_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

// A window key: "<application>.<key>" first, the plain key when that one is missing.
RTS_I32 WindowSetting(const TargetVisuInstance* pInstance, const char* pszKey) {
    char key[TARGETVISU_APPLICATION_NAME_SIZE + 64];
    snprintf(key, sizeof(key), "%s.%s", pInstance->ApplicationName, pszKey);
    RTS_I32 value = 0;
    if (SettgGetIntValue(TARGETVISU_SETTINGS_SECTION, key, &value, 0, 0) == ERR_OK) return value;
    return IntSetting(pszKey, 0);
}

// Runs the handlers on the calling task with the handler lock held, so registering and
// unregistering from another task wait until the walk is over. The walk reads p->pNext after the
// handler returned, hence a handler must not unregister itself from inside the call.
void Notify(TargetVisuInstance* pInstance, RTS_UI32 ulCode, RTS_UINTPTR ulParam1) {
    Lock lock(s.hHandlerLock);
    for (EventHandler* p = s.pHandlers; p != nullptr; p = p->pNext) p->pfHandler(pInstance, ulCode, p->pUserData, ulParam1, 0);
}

// The caller holds the list lock. The handle is only compared with the linked records and read
// once it matched, so a stale or made-up value is never dereferenced. A zombie counts as not live:
// it is still linked, but its destruction has already been answered.
bool IsLiveLocked(const TargetVisuInstance* pInstance) {
    for (const TargetVisuInstance* p = s.pInstances; p != nullptr; p = p->pNext) {
        if (p == pInstance) return p->Zombie.load() == 0;
    }
    return false;
}

// Unlinks the record and gives it back. The client controller made for it goes with it when no
// destruction took it before (an instance whose start failed removes its own record); under the
// global lock, which its creation holds until the controller is stored and which also orders the
// creation's calls into the controller host.
void RemoveRecord(TargetVisuInstance* pInstance, targetvisu::testing::PFOrderHook pfRemoved = nullptr) {
    // Waiting here also keeps the record alive for CreateTargetvisuInstance2, which goes on
    // writing to it after the task was resumed and holds this lock until it returns.
    Lock global(s.hGlobalLock);
    {
        Lock list(s.hListLock);
        // Walks by the address of the link, so the head and an inner record are unlinked the same
        // way. The count drops only when the record was found.
        for (TargetVisuInstance** pp = &s.pInstances; *pp != nullptr; pp = &(*pp)->pNext) {
            if (*pp == pInstance) {
                *pp = pInstance->pNext;
                --s.count;
                break;
            }
        }
    }
    const RTS_HANDLE hController = pInstance->hClientController;
    if (hController != nullptr && hController != RTS_INVALID_HANDLE) VisuClientControllerHostDestroyInstance(hController);
    if (pfRemoved != nullptr) pfRemoved();
    // The record was built with placement new in memory from SysMemAllocData, so destruction and
    // freeing are two steps. Nobody may use pInstance after this.
    pInstance->~TargetVisuInstance();
    SysMemFreeData(kOwner, pInstance);
}

// The block goes under the list lock: the IEC functions read the client only under it.
void ReleaseBlock(TargetVisuInstance* pInstance) {
    TargetVisuWindowBlock* pBlock;
    {
        Lock list(s.hListLock);
        pBlock = pInstance->pBlock.exchange(nullptr);
    }
    if (pBlock == nullptr) return;
    if (pBlock->Client.hWindowLock != RTS_INVALID_HANDLE) SysSemDelete(pBlock->Client.hWindowLock);
    SysMemFreeData(kOwner, pBlock);
}

// Makes the window block with its lock but without a window. It reads pInstance->Mode for the
// slots, so the mode has to be set before. The caller stores the block in the instance; on null,
// *pResult holds the reason and nothing is left allocated.
TargetVisuWindowBlock* NewBlock(TargetVisuInstance* pInstance, RTS_RESULT* pResult) {
    auto* pBlock = static_cast<TargetVisuWindowBlock*>(SysMemAllocData(kOwner, sizeof(TargetVisuWindowBlock), nullptr));
    if (pBlock == nullptr) {
        *pResult = ERR_NO_MEMORY;
        return nullptr;
    }
    SysWindowClient& c = pBlock->Client;
    // The teardown functions compare these handles with RTS_INVALID_HANDLE to tell what was
    // created, so each has to hold that value before the first step that can fail.
    c.hWindow = RTS_INVALID_HANDLE;
    c.hEditWindow = RTS_INVALID_HANDLE;
    c.hWindowBuffer = RTS_INVALID_HANDLE;
    c.hBackground = RTS_INVALID_HANDLE;
    c.hEditFont = RTS_INVALID_HANDLE;
    c.hTargetOverride = RTS_INVALID_HANDLE;
    c.reserved = static_cast<RTS_UINTPTR>(-1);
    c.ulClientId = static_cast<RTS_UI32>(-1);
    TargetVisuSetSlots(&c, pInstance->Mode);
    RTS_RESULT result = ERR_OK;
    c.hWindowLock = SysSemCreate(&result);
    // A handle without ERR_OK counts as a failure too, and a failure reported with ERR_OK becomes
    // ERR_FAILED, so the caller never sees success together with a null block.
    if (c.hWindowLock == RTS_INVALID_HANDLE || result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 0, 29, "Creation of window access semaphore failed.");
        c.hWindowLock = RTS_INVALID_HANDLE;
        SysMemFreeData(kOwner, pBlock);
        *pResult = result != ERR_OK ? result : ERR_FAILED;
        return nullptr;
    }
    pBlock->Data.pInstance = pInstance;
    *pResult = ERR_OK;
    return pBlock;
}

// --- the first events of a window ---------------------------------------------------------------

RTS_UI32 TouchFlags(TargetVisuInstance* pInstance, SysWindowClient* pClient, TargetVisuInstanceData* pData) {
    if ((pData->Options & TARGETVISU_OPTION_TOUCH) == 0) return 0;
    const RTS_I32 support = IntSetting("Touchsupport", 1);
    RTS_UI32 flags = 0;
    // The value 1, also the default, means ask the operating system; 0 means no touch; other
    // values are taken as bits that state the support directly.
    if (support == 1) {
        RTS_RESULT result = ERR_OK;
        const RTS_UI32 info = SysWindowSupportInfo(pClient->hWindow, &result);
        if (result == ERR_OK) {
            flags = ((info & 0x2) != 0 ? 2u : 0u) | ((info & 0x1) != 0 ? 1u : 0u);
        } else {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 0,
                   "Deriving touch support from operating system not supported. Touchhandling will not be active");
        }
    } else if (support != 0) {
        flags = ((support & 0x2) != 0 ? 1u : 0u) | ((support & 0x6) != 0 ? 2u : 0u);
    }
    if (flags == 0) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 0,
               "Touchhandling activated by application but not supported by the device. Touchhandling disabled");
        pData->Options &= ~TARGETVISU_OPTION_TOUCH;
    }
    (void)pInstance;
    return flags;
}

// Sends the client's version and ability flags as an event whose extension holds three 32-bit
// words, hence the 12 bytes. Example: an update rate of 100 ms gives 4; without touch and without
// the client info option, feature flags of 0x6 add 0x40 and leave 0x20 out, so the word is 0x44.
void PostClientInfo(TargetVisuInstance* pInstance, SysWindowClient* pClient, TargetVisuInstanceData* pData) {
    RTS_UI32 flags = 0;
    if (IntSetting("Updaterate_ms", 200) != 200) flags |= 4;
    flags |= TouchFlags(pInstance, pClient, pData);
    if ((pData->Options & TARGETVISU_OPTION_CLIENT_INFO_18) != 0) flags |= 0x18;
    if ((pData->GraphicFeatureFlags & 0x2) == 0) flags |= 0x20;
    if ((pData->GraphicFeatureFlags & 0x4) != 0) flags |= 0x40;
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, VISU_EVENT_INVALIDATE);
    auto* words = static_cast<RTS_UI32*>(TargetVisuAllocEventExtension(&event, 12));
    if (words == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22, "Could not allocate memory for setting the client version");
        return;
    }
    words[0] = kClientInfoVersion;
    words[1] = kClientInfoWords;
    words[2] = flags;
    // The extension is given back here only when the post failed; after a successful post it
    // belongs to the event.
    if (VishPostEvent(&event) != ERR_OK) TargetVisuFreeEventExtension(&event);
}

// The extension is a 4-byte tag followed by the name with its terminator. For a name of 4
// characters that is 4 + 4 + 1 = 9 bytes. The text is copied, so the event does not depend on the
// instance record.
void PostStartVisualisation(SysWindowClient* pClient, const char* pszName) {
    const RTS_UI32 length = static_cast<RTS_UI32>(strlen(pszName));
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, VISU_EVENT_INVALIDATE);
    auto* bytes = static_cast<RTS_UI8*>(TargetVisuAllocEventExtension(&event, 4 + length + 1));
    if (bytes == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22,
               "Could not allocate memory for optionally assigning the startvisualization");
        return;
    }
    memcpy(bytes, &kStartVisualisationTag, 4);
    memcpy(bytes + 4, pszName, length + 1);
    if (VishPostEvent(&event) != ERR_OK) TargetVisuFreeEventExtension(&event);
}

// Numbered ranges "<key>.<n>" from n = 0 up to the first whose minimum or maximum is missing.
void ReadKeyRanges(TargetVisuInstanceData* pData) {
    for (RTS_I32 n = 0;; ++n) {
        char key[64];
        RTS_I32 min = 0;
        RTS_I32 max = 0;
        RTS_I32 offset = 0;
        snprintf(key, sizeof(key), "%s.%d", "AdditionalKeyCodeRangeMin", n);
        if (SettgGetIntValue(TARGETVISU_SETTINGS_SECTION, key, &min, 0, 0) != ERR_OK) return;
        snprintf(key, sizeof(key), "%s.%d", "AdditionalKeyCodeRangeMax", n);
        if (SettgGetIntValue(TARGETVISU_SETTINGS_SECTION, key, &max, 0, 0) != ERR_OK) return;
        snprintf(key, sizeof(key), "%s.%d", "AdditionalKeyCodeOffset", n);
        SettgGetIntValue(TARGETVISU_SETTINGS_SECTION, key, &offset, 0, 0);
        // The table grows by one entry per range: a new block of n + 1 entries, the n old ones
        // copied, the old block freed. KeyRanges and KeyRangeCount are changed only after the
        // copy, so they always describe the same table.
        auto* ranges = static_cast<TargetVisuKeyRange*>(
            SysMemAllocData(kOwner, static_cast<RTS_UI32>((n + 1) * sizeof(TargetVisuKeyRange)), nullptr));
        if (ranges == nullptr) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 0, "Allocation of memory for additional key ranges failed.");
            // Without memory all ranges read so far are dropped and the count goes back to 0; the
            // window then starts without additional ranges.
            SysMemFreeData(kOwner, pData->KeyRanges);
            pData->KeyRanges = nullptr;
            pData->KeyRangeCount = 0;
            return;
        }
        if (pData->KeyRanges != nullptr) {
            memcpy(ranges, pData->KeyRanges, n * sizeof(TargetVisuKeyRange));
            SysMemFreeData(kOwner, pData->KeyRanges);
        }
        ranges[n] = TargetVisuKeyRange{min, max, offset};
        pData->KeyRanges = ranges;
        pData->KeyRangeCount = n + 1;
    }
}

// --- windows and buffers ---------------------------------------------------------------------

RTS_RESULT CreateBuffers(SysWindowClient* pClient) {
    RTS_RESULT result = SysGraphicCreateCompatibleDeviceContext(pClient->hWindow, &pClient->hWindowBuffer);
    if (result != ERR_OK) {
        pClient->hWindowBuffer = RTS_INVALID_HANDLE;
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 10, "Could not create backbuffer");
        return result;
    }
    result = SysGraphicCreateCompatibleDeviceContext(pClient->hWindow, &pClient->hBackground);
    if (result != ERR_OK) {
        pClient->hBackground = RTS_INVALID_HANDLE;
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 12, "Could not create backgroundbuffer");
        return result;
    }
    SysGraphicRect client{};
    SysWindowGetClientRectangle(pClient->hWindow, &client);
    // The whole of both buffers: their size is the window's outer size.
    SysGraphicRect outer{};
    SysWindowGetPos(pClient->hWindow, &outer);
    // The window position is in outer coordinates, the buffers start at 0. A window from (100, 50)
    // to (900, 650) gives the rectangle (0, 0, 800, 600).
    const SysGraphicRect all{0, 0, static_cast<RTS_I16>(outer.right - outer.left), static_cast<RTS_I16>(outer.bottom - outer.top)};
    for (SysGraphicDeviceContext hDc : {pClient->hWindowBuffer, pClient->hBackground}) {
        RTS_HANDLE paint = RTS_INVALID_HANDLE;
        SysGraphicBeginPaint(hDc, &paint);
        SysGraphicSetBackgroundColor(hDc, 0xFFFFFFFF);
        SysGraphicClearRectangle(hDc, all);
        SysGraphicResetInvalidation(hDc);
        SysGraphicEndPaint(hDc, paint);
        const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
        if (pData->AntiAliasingMode != 0) SysGraphicSetAntiAliasingMode(hDc, pData->AntiAliasingMode);
        result = TargetVisuSelectDefaultObjects(pClient, hDc);
        if (result != ERR_OK) return result;
    }
    SysGraphicInvalidateClientArea(pClient->hBackground);
    return ERR_OK;
}

// The window layer calls this cyclically on the window's task. It is how a StopRequest set by
// another task reaches the window: the answer 1 ends it, 0 lets it go on.
RTS_I32 CheckStop(SysWindowHandle /*hWindow*/, RTS_UI32 /*ulType*/, void* pUser, RTS_UI32 /*ulMessage*/, RTS_UINTPTR /*r*/) {
    return static_cast<TargetVisuInstance*>(pUser)->StopRequest.load() != 0 ? 1 : 0;
}

// The edit window goes before the main window, which is its parent. Each handle is set to invalid
// after its window was destroyed, so calling this on a client with only some of the windows works.
void DestroyWindows(SysWindowClient* pClient) {
    TargetVisuReleaseEditFont(pClient);
    if (pClient->hEditWindow != RTS_INVALID_HANDLE) SysWindowDestroy(pClient->hEditWindow);
    pClient->hEditWindow = RTS_INVALID_HANDLE;
    TargetVisuDestroyMainWindow(pClient);
}

// The two buffers (their default objects freed first), then the edit and the main window.
void DestroyWindowsAndBuffers(SysWindowClient* pClient) {
    for (SysGraphicDeviceContext* phDc : {&pClient->hWindowBuffer, &pClient->hBackground}) {
        if (*phDc == RTS_INVALID_HANDLE) continue;
        TargetVisuReleaseBufferObjects(*phDc);
        SysGraphicDeleteDeviceContext(pClient->hWindow, *phDc);
        *phDc = RTS_INVALID_HANDLE;
    }
    DestroyWindows(pClient);
}

// Creates the main window, its cyclic callback, the edit window and the buffers, in this order.
// Each failure undoes the steps before it, so on an error the client holds no window and no buffer
// and the caller only has the data record and the image cache to free.
RTS_RESULT CreateWindows(TargetVisuInstance* pInstance, SysWindowClient* pClient, TargetVisuInstanceData* pData) {
    const RTS_I32 x = WindowSetting(pInstance, "WindowPositionX");
    const RTS_I32 y = WindowSetting(pInstance, "WindowPositionY");
    const RTS_I32 width = WindowSetting(pInstance, "WindowSizeWidth");
    const RTS_I32 height = WindowSetting(pInstance, "WindowSizeHeight");
    const RTS_I32 type = WindowSetting(pInstance, "WindowType");
    SysGraphicRect rect{static_cast<RTS_I16>(x), static_cast<RTS_I16>(y), static_cast<RTS_I16>(x + width),
                        static_cast<RTS_I16>(y + height)};
    // Only when all four values are 0 is the window left without a rectangle and given type 1; the
    // configured type is then not used. One value is enough for a rectangle: a width of 800 and a
    // height of 600 alone give (0, 0, 800, 600), and x = 100 with that width gives right = 900.
    const bool noGeometry = x == 0 && y == 0 && width == 0 && height == 0;
    SysWindowCreateParams params{};
    params.pszTitle = "Targetvisualization";
    params.pszClassName = SYSWINDOW_TARGETVISU_CLASS;
    params.pRect = noGeometry ? nullptr : &rect;
    params.hParent = RTS_INVALID_HANDLE;
    params.ulType = noGeometry ? 1 : static_cast<RTS_UI32>(type);
    // The window starts hidden and ShowAtFirstPaint is set below, so nothing is shown before there
    // is something painted.
    params.ulFlags = SYSWINDOW_CREATE_HIDDEN | ((pData->Options & TARGETVISU_OPTION_TOUCH) != 0 ? SYSWINDOW_CREATE_TOUCH : 0);
    RTS_RESULT result = ERR_OK;
    pClient->hWindow = SysWindowCreate(&params, pClient, &result);
    pData->ShowAtFirstPaint = 1;
    if (pClient->hWindow == RTS_INVALID_HANDLE || result != ERR_OK) {
        pClient->hWindow = RTS_INVALID_HANDLE;
        // An invalid handle reported with ERR_OK must not look like success to StartWindow, which
        // goes on to use the window.
        if (result == ERR_OK) result = ERR_FAILED;
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 15, "Could not create Targetvisuwindow");
        return result;
    }
    result = SysWindowRegisterCallback(pClient->hWindow, SYSWINDOW_CALLBACK_CYCLIC, CheckStop, pInstance);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 16, "Could not register cyclic callback");
        TargetVisuDestroyMainWindow(pClient);
        return result;
    }
    // The copy takes over the type and the flags of the main window, hidden and touch included;
    // only title, class, rectangle and parent differ.
    SysWindowCreateParams edit = params;
    edit.pszTitle = "";
    edit.pszClassName = SYSWINDOW_EDIT_CONTROL_CLASS;
    edit.pRect = nullptr;
    edit.hParent = pClient->hWindow;
    pClient->hEditWindow = SysWindowCreate(&edit, pClient, &result);
    if (pClient->hEditWindow == RTS_INVALID_HANDLE || result != ERR_OK) {
        pClient->hEditWindow = RTS_INVALID_HANDLE;
        if (result == ERR_OK) result = ERR_FAILED;
        TargetVisuDestroyMainWindow(pClient);
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 15, "Could not create Targetvisuwindow edit control");
        return result;
    }
    if (pData->HideCursorCompletely != 0) {
        SysWindowSetCursor(pClient->hWindow, kHiddenCursor);
        SysWindowSetCursor(pClient->hEditWindow, kHiddenCursor);
    }
    result = CreateBuffers(pClient);
    if (result != ERR_OK) {
        // The cached fonts are freed through a context, so the cache is emptied before the buffers
        // are deleted. StartWindow afterwards releases the data record without a context.
        TargetVisuFontCacheClear(&pData->FontCache, pClient->hWindowBuffer);
        DestroyWindowsAndBuffers(pClient);
    }
    return result;
}

// Fills the data record, creates the windows and posts the first events; runs on the task that
// will serve the window. A failure frees everything but the window block, tells the handlers the
// real error code and returns 1. The block stays with the caller, which has to release it.
RTS_RESULT StartWindow(TargetVisuInstance* pInstance, SysWindowClient* pClient, TargetVisuInstanceData* pData) {
    // The result is looked at only further down: the image cache and the client fields are set in
    // any case, and one failure branch then cleans up for both this call and CreateWindows.
    RTS_RESULT result = TargetVisuInstanceDataInit(pData, pInstance->Options, pInstance->AntiAliasingMode);
    pData->pInstance = pInstance;
    // An instance without an image cache still starts; null is only worth a warning.
    pData->ImageCache = TargetVisuImageCacheCreate(IntSetting(TARGETVISU_KEY_BITMAP_BUFFER_SIZE, TARGETVISU_DEFAULT_BITMAP_BUFFER_SIZE));
    if (pData->ImageCache == nullptr) LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 17, "No Bitmapbuffer created");
    pClient->ulUpdateIntervalMs = static_cast<RTS_UI32>(IntSetting("Updaterate_ms", 200));
    pData->HideCursorCompletely = IntSetting("HideCursorCompletely", 0) != 0 ? 1 : 0;
    pClient->ulClientId = pInstance->ClientId;
    // Has to come before CreateWindows, whose buffers read the record through the client. It also
    // marks the client as ready for TargetVisuRaiseCustomEventAll, which passes over a block
    // without it, so the client id is set first.
    pClient->pInstanceData = pData;
    if (result == ERR_OK) {
        ReadKeyRanges(pData);
        result = CreateWindows(pInstance, pClient, pData);
    }
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 19,
               "Error during initializing the targetvisu window so terminating the targetvisutask");
        TargetVisuImageCacheDestroy(pData->ImageCache);
        pData->ImageCache = nullptr;
        TargetVisuInstanceDataRelease(pData, RTS_INVALID_HANDLE);
        Notify(pInstance, TARGETVISU_NOTIFY_START_FAILED, static_cast<RTS_UINTPTR>(result));
        return 1;
    }
    // The order of the posts is kept for the visualisation: the client size first, then the client
    // information, then the start visualisation if one was named. The handlers hear of the start
    // only after these.
    SysGraphicRect client{};
    SysWindowGetClientRectangle(pClient->hWindow, &client);
    TargetVisuPostClientSize(pClient, client);
    PostClientInfo(pInstance, pClient, pData);
    if (pInstance->StartVisualisation[0] != '\0') PostStartVisualisation(pClient, pInstance->StartVisualisation);
    Notify(pInstance, TARGETVISU_NOTIFY_STARTED, 0);
    return ERR_OK;
}

// 0 once the visualisation took the client over; 1 when it refused, the client vanished or the
// instance shall stop.
RTS_RESULT WaitForRegistration(TargetVisuInstance* pInstance) {
    RTS_I32 answer = VISH_REGISTERED_PENDING;
    for (RTS_UI32 attempt = 1;; ++attempt) {
        answer = VishIsRegistered(static_cast<VishClientId>(pInstance->ClientId));
        if (answer != VISH_REGISTERED_PENDING || pInstance->StopRequest.load() != 0) break;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, kRegistrationPollMs);
        if (attempt % 100 == 0) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_INFO, 0, 0,
                   "Waiting for registration in the iec visualization (Is the visu application stopped?)");
        }
    }
    // A wait broken off by StopRequest ends with the answer still pending and so returns 1 like a
    // refusal. If the client was registered in the same moment, the result is ERR_OK and the
    // window's cyclic callback sees the stop instead.
    return answer == VISH_REGISTERED ? ERR_OK : 1;
}

// Takes down a window that was started successfully. It does not free the window block or the
// record: the callers release the block afterwards. bByItself tells the handlers that the window
// ended without a destruction having asked for it.
void Teardown(TargetVisuInstance* pInstance, SysWindowClient* pClient, TargetVisuInstanceData* pData, bool bByItself) {
    // Set first, so that the IEC functions and the custom events turn away from the instance
    // before its window and data go.
    pInstance->Closed = 1;
    // Needs the window buffer alive, because the fonts are freed through a context; therefore it
    // stands before the destruction of the buffers.
    TargetVisuInstanceDataRelease(pData, pClient->hWindowBuffer);
    DestroyWindowsAndBuffers(pClient);
    // This memory belongs to the window layer, so it is freed under that layer's owner name and
    // not under this component's.
    if (pClient->pSpecificData != nullptr) SysMemFreeData(SYSWINDOW_MEMORY_OWNER, pClient->pSpecificData);
    pClient->pSpecificData = nullptr;
    TargetVisuImageCacheDestroy(pData->ImageCache);
    pData->ImageCache = nullptr;
    Notify(pInstance, TARGETVISU_NOTIFY_TORN_DOWN, bByItself ? 1 : 0);
}

// --- own-task mode -------------------------------------------------------------------------------

RTS_UI32 TargetVisuThread(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    auto* pInstance = static_cast<TargetVisuInstance*>(pParam->pParam);
    RTS_RESULT result = ERR_OK;
    TargetVisuWindowBlock* pBlock = NewBlock(pInstance, &result);
    if (pBlock != nullptr) {
        {
            Lock list(s.hListLock);
            // Published under the list lock, under which targetvisunotify and the custom events
            // load it. The block is already complete apart from pInstanceData, which StartWindow
            // sets.
            pInstance->pBlock = pBlock;
        }
        if (s.asyncInitialization != 0) {
            // Waiting in a task of its own is for the window task; this instance has its own task.
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_INFO, 0, 0,
                   "Asynchronous targetvisu startup not possible because of multitasking SysWindow component");
            result = 1;
        } else {
            result = WaitForRegistration(pInstance);
        }
        if (result != ERR_OK) {
            Notify(pInstance, TARGETVISU_NOTIFY_NOT_ACCEPTED, static_cast<RTS_UINTPTR>(result));
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 1, 18, "Could not get Client ID so terminating Visuthread");
        } else {
            result = StartWindow(pInstance, &pBlock->Client, &pBlock->Data);
        }
        if (result == ERR_OK) {
            Notify(pInstance, TARGETVISU_NOTIFY_LOOP_STARTS, 0);
            SysWindowMessageLoop(pBlock->Client.hWindow);
            // Read before the teardown. The window ended by itself only if nobody asked the
            // instance to stop and the client id had not turned out invalid.
            const bool byItself = pInstance->StopRequest.load() == 0 && pBlock->Data.Closing == 0;
            Teardown(pInstance, &pBlock->Client, &pBlock->Data, byItself);
        }
        ReleaseBlock(pInstance);
    }
    if (result != ERR_OK) {
        // A failed start ends the instance: a later destruction answers 22. A destroyer that
        // came first waits for the task and removes the record itself.
        pInstance->Closed = 1;
        bool selfRemove = false;
        {
            Lock list(s.hListLock);
            // The exchange decides who removes the record. If it returns 0, this task came first
            // and a later DestroyTargetvisuInstance finds DestroyRequested set and answers that
            // there is no instance. If it returns 1, a destruction is already waiting for this
            // task. Both sides do the exchange under the list lock.
            selfRemove = pInstance->DestroyRequested.exchange(1) == 0;
        }
        if (selfRemove) {
            // No destruction will wait for this task, so it has to release itself when it ends.
            SysTaskAutoReleaseOnExit(pParam->hTask);
            RemoveRecord(pInstance, s_ownRemovalHook.load());
        }
    }
    // Must follow the removal of the record: once the count is 0, TargetVisuInstancesExit may
    // delete the locks that RemoveRecord takes. Code that needs a lock of the component does not
    // belong below this line.
    s_tasksInBody.fetch_sub(1);
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

// Logs the task and the registers of an exception in an instance's task. The name can come back
// null, and an empty text then stands in, since the format prints it as a string.
RTS_RESULT ThreadExceptionHandler(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                  RTS_UINTPTR ulSP) {
    const char* name = SysTaskGetName(hTask, nullptr);
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_EXCEPTION, static_cast<RTS_RESULT>(ulCode), 0,
           "*EXCEPTION* task=<task>%s</task>, IP=<IP>0x%x</IP>, BP=<BP>0x%x</BP>, SP=<SP>0x%x</SP>", name != nullptr ? name : "",
           static_cast<unsigned>(ulIP), static_cast<unsigned>(ulBP), static_cast<unsigned>(ulSP));
    return ERR_OK;
}

// --- window-task mode ----------------------------------------------------------------------------

void StartInWindowTask(void* pParameter) {
    auto* pInstance = static_cast<TargetVisuInstance*>(pParameter);
    TargetVisuWindowBlock* pBlock = pInstance->pBlock.load();
    if (pInstance->Mode != TARGETVISU_MODE_WINDOW_TASK || pBlock == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 1, 0, "No singletasking Targetvisu information");
        return;
    }
    if (StartWindow(pInstance, &pBlock->Client, &pBlock->Data) != ERR_OK) {
        // StartWindow has freed its own part already, so only the block is left. Its release is
        // what a waiting destruction looks for.
        pInstance->StopRequest = 1;
        ReleaseBlock(pInstance);
        // Zombie is set when a destruction gave up while the block was still there; the record was
        // then left for this side to remove.
        if (pInstance->Zombie.load() != 0) RemoveRecord(pInstance);
    }
}

// Does the waiting for the registration outside the window task, which stays free for its windows
// in the meantime. The window itself must be created in the window task, so a successful wait
// hands the instance back through SysWindowInvokeInWindowTask and this task ends.
RTS_UI32 RegisteringThread(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    auto* pInstance = static_cast<TargetVisuInstance*>(pParam->pParam);
    const RTS_RESULT result = WaitForRegistration(pInstance);
    if (result == ERR_OK) {
        SysWindowInvokeInWindowTask(StartInWindowTask, pInstance);
    } else {
        Notify(pInstance, TARGETVISU_NOTIFY_NOT_ACCEPTED, static_cast<RTS_UINTPTR>(result));
        // After a refusal no window will come, so no teardown would release the block; it has to
        // go here.
        ReleaseBlock(pInstance);
        if (pInstance->Zombie.load() != 0) RemoveRecord(pInstance);
    }
    s_tasksInBody.fetch_sub(1);
    // Nobody keeps the handle of this task: StartSingletasking only resumes it. It therefore
    // releases itself on exit.
    SysTaskAutoReleaseOnExit(pParam->hTask);
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

// The start in the window task ended before there was a window: no teardown will ever run for
// this instance, so the window block goes now and a destruction finds nothing to wait for.
void StartInWindowTaskFailed(TargetVisuInstance* pInstance, RTS_RESULT result) {
    Notify(pInstance, TARGETVISU_NOTIFY_NOT_ACCEPTED, static_cast<RTS_UINTPTR>(result));
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 1, 18, "Could not get Client ID so terminating Visuthread");
    pInstance->StopRequest = 1;
    ReleaseBlock(pInstance);
    if (pInstance->Zombie.load() != 0) RemoveRecord(pInstance);
}

// First step of an instance in window-task mode, invoked there by CreateTargetvisuInstance2. With
// asynchronous initialisation it only starts RegisteringThread; without it, it waits for the
// registration right here and then starts the window. Every way that ends without a window goes
// through StartInWindowTaskFailed, except the refusal of an instance that has no block.
void StartSingletasking(void* pParameter) {
    auto* pInstance = static_cast<TargetVisuInstance*>(pParameter);
    if (pInstance->Mode != TARGETVISU_MODE_WINDOW_TASK || pInstance->pBlock.load() == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 1, 0, "No singletasking Targetvisu information");
        return;
    }
    if (s.asyncInitialization != 0) {
        RTS_RESULT result = ERR_OK;
        RTS_HANDLE hTask = CreateTask("TargetVisuRegisteringThread", RegisteringThread, pInstance, &result);
        if (hTask != RTS_INVALID_HANDLE && hTask != nullptr) {
            SysTaskResume(hTask);
            // From here on the registering task goes on with the instance, so this function must
            // not touch it any more.
            return;
        }
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_INFO, 0, 0, "Could not start task for asynchronous targetvisu startup");
        StartInWindowTaskFailed(pInstance, result != ERR_OK ? result : ERR_FAILED);
        return;
    }
    const RTS_RESULT result = WaitForRegistration(pInstance);
    if (result != ERR_OK) {
        StartInWindowTaskFailed(pInstance, result);
        return;
    }
    StartInWindowTask(pInstance);
}

// Creates an instance's task suspended, so the caller can store the handle and link the record
// before SysTaskResume lets the body run. An error injected by the hook returns before the counter
// is touched.
RTS_HANDLE CreateTask(const char* pszName, PFSYSTASKENTRY pfBody, TargetVisuInstance* pInstance, RTS_RESULT* pResult) {
    const targetvisu::testing::PFTaskCreateHook hook = s_taskCreateHook.load();
    if (hook != nullptr) {
        const RTS_RESULT injected = hook(pszName);
        if (injected != ERR_OK) {
            *pResult = injected;
            return RTS_INVALID_HANDLE;
        }
    }
    // Counted by the creator and not by the body, so that the exit also waits for a task that was
    // created but has not run yet. The body takes the count back as it ends; if there is no task,
    // this function does.
    s_tasksInBody.fetch_add(1);
    const RTS_HANDLE hTask =
        SysTaskCreate2(pszName, kTaskGroup, pfBody, pInstance, kTaskPriority, 0, 0, ThreadExceptionHandler, pResult);
    if (hTask == RTS_INVALID_HANDLE || hTask == nullptr) s_tasksInBody.fetch_sub(1);
    return hTask;
}

}  // namespace

// --- between the instances and the input -----------------------------------------------------------

TargetVisuInstance* TargetVisuInstanceOf(SysWindowClient* pClient) {
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    return pData != nullptr ? static_cast<TargetVisuInstance*>(pData->pInstance) : nullptr;
}

void TargetVisuDestroyMainWindow(SysWindowClient* pClient) {
    // targetvisunotify holds the same lock while it uses the window handle, so the window cannot
    // be destroyed in the middle of a notification, and afterwards it finds the handle invalid.
    Lock window(pClient->hWindowLock);
    if (pClient->hWindow != RTS_INVALID_HANDLE) SysWindowDestroy(pClient->hWindow);
    pClient->hWindow = RTS_INVALID_HANDLE;
}

// Ends an instance in window-task mode when its window goes. The client must be the one inside the
// instance's block; it is part of that block, so pClient must not be used after ReleaseBlock. If a
// destruction is waiting, the release of the block is also its signal to go on and remove the
// record.
RTS_RESULT TargetVisuShutdownSingletasking(SysWindowClient* pClient) {
    TargetVisuInstance* pInstance = TargetVisuInstanceOf(pClient);
    if (pInstance == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 1, 0, "Shutdown singletasking Targetvisu called with unknown parameters");
        return 1;
    }
    TargetVisuWindowBlock* pBlock = pInstance->pBlock.load();
    if (pInstance->Mode != TARGETVISU_MODE_WINDOW_TASK || pBlock == nullptr || &pBlock->Client != pClient) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 1, 0,
               "Shutdown singletasking Targetvisu called without singletasking information");
        return 1;
    }
    Teardown(pInstance, &pBlock->Client, &pBlock->Data, pInstance->DestroyRequested.load() == 0);
    ReleaseBlock(pInstance);
    // A destruction that gave up waiting left the record to this teardown.
    if (pInstance->Zombie.load() != 0) RemoveRecord(pInstance);
    return ERR_OK;
}

// Tells the subscribers of the painted event; without the event it does nothing.
void TargetVisuPostPainted(void) {
    if (s.hPainted != RTS_INVALID_HANDLE) EventPost2(s.hPainted, 2, 1, nullptr);
}

// --- exports ---------------------------------------------------------------------------------------

RTS_RESULT CreateTargetvisuInstance(const char* pszApplication, const SysGraphicRect* pWindowRect, RTS_HANDLE* phInstance) {
    if (pszApplication == nullptr || phInstance == nullptr) return ERR_PARAMETER;
    TargetVisuStartInfo info{};
    info.ApplicationName = pszApplication;
    info.WindowRect = pWindowRect;
    return CreateTargetvisuInstance2(&info, phInstance);
}

// Registers the client, prepares the task or the window block, links the record and only then lets
// the instance run. ERR_OK means that the start is under way, not that a window exists: a refused
// registration or a failed window is reported later through the handlers.
RTS_RESULT CreateTargetvisuInstance2(const TargetVisuStartInfo* pStartInfo, RTS_HANDLE* phInstance) {
    if (pStartInfo == nullptr || phInstance == nullptr || pStartInfo->ApplicationName == nullptr) return ERR_PARAMETER;
    auto* pInstance = static_cast<TargetVisuInstance*>(SysMemAllocData(kOwner, sizeof(TargetVisuInstance), nullptr));
    if (pInstance == nullptr) return ERR_NO_MEMORY;
    // The record has atomic members and default values, so it needs its constructor; the memory
    // alone is not enough. The fail helper undoes both steps and may be used only while the record
    // is not linked and no task runs on it.
    new (pInstance) TargetVisuInstance();
    const auto fail = [pInstance](RTS_RESULT result) {
        pInstance->~TargetVisuInstance();
        SysMemFreeData(kOwner, pInstance);
        return result;
    };
    // Held until the function returns. A task that fails at once and wants to remove its own
    // record waits in RemoveRecord until the handle, the controller and the created notification
    // are done.
    Lock global(s.hGlobalLock);
    // Longer names than an application's are cut and terminated.
    CopyCut(pInstance->ApplicationName, sizeof(pInstance->ApplicationName), pStartInfo->ApplicationName, SIZE_MAX);
    // Without a client name no tag is sent. With one, the tag has the kind in byte 0, a 0 in byte
    // 1 and the name from byte 2 on, at most 40 characters and a terminator.
    VishClientTag tag{};
    RTS_UI32 tags = 0;
    if (pStartInfo->ClientName[0] != '\0') {
        tag.abyData[0] = static_cast<RTS_UI8>(kClientTagKind);
        tag.abyData[1] = 0;
        CopyCut(reinterpret_cast<char*>(tag.abyData + 2), kClientNameChars + 1, pStartInfo->ClientName,
                sizeof(pStartInfo->ClientName));
        tags = 1;
    }
    const VishClientId id = VishRegisterClient2(pInstance->ApplicationName, TARGETVISU_CLIENT_TYPE, tags, tags != 0 ? &tag : nullptr);
    pInstance->ClientId = static_cast<RTS_UI32>(id);
    pInstance->Options = pStartInfo->OptionFlags;
    pInstance->AntiAliasingMode = pStartInfo->AntiAliasingMode;
    CopyCut(pInstance->StartVisualisation, sizeof(pInstance->StartVisualisation), pStartInfo->StartVisualisation,
            sizeof(pStartInfo->StartVisualisation));
    // Values above this limit are errors in place of an id, for example 0xFFFFFFFF. No client was
    // registered then, so this branch does not remove one, while each later failure calls
    // VishRemoveClient before it gives the record up.
    if (pInstance->ClientId > 0xAFFFFFFFu) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 1, 5,
               "Invalid Extern ID returned so TargetVisu is not started, returned error: <id>0x%X</id>", pInstance->ClientId);
        return fail(1);
    }
    if (IntSetting("SimulateSingletasking", 0) != 0) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 0, 26,
               "Creating the targetvisualization failed because of an invalid runtime system configuration "
               "(SysWindowNative/SysGraphicNative not implemented)");
        VishRemoveClient(id);
        return fail(ERR_NOT_SUPPORTED);
    }
    RTS_RESULT result = ERR_OK;
    if (!SysWindowSupportsSeveralTasks()) {
        pInstance->Mode = TARGETVISU_MODE_OWN_TASK;
        pInstance->hTask = CreateTask("TargetVisuThread", TargetVisuThread, pInstance, &result);
        if (pInstance->hTask == nullptr || pInstance->hTask == RTS_INVALID_HANDLE || result != ERR_OK) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 6, "Could not create Visuthread");
            VishRemoveClient(id);
            return fail(result != ERR_OK ? result : ERR_FAILED);
        }
    } else {
        pInstance->Mode = TARGETVISU_MODE_WINDOW_TASK;
        TargetVisuWindowBlock* pBlock = NewBlock(pInstance, &result);
        if (pBlock == nullptr) {
            if (result == ERR_NO_MEMORY) {
                LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 0, "Could not alloc memory for singletasking targetvisu");
            }
            VishRemoveClient(id);
            return fail(result);
        }
        pInstance->pBlock = pBlock;
    }
    {
        // The record is linked before it starts, so that a start failing at once finds it in the
        // list and can take it out again.
        Lock list(s.hListLock);
        pInstance->pNext = s.pInstances;
        s.pInstances = pInstance;
        ++s.count;
    }
    if (pInstance->Mode == TARGETVISU_MODE_OWN_TASK) {
        SysTaskResume(pInstance->hTask);
    } else if (SysWindowInvokeInWindowTask(StartSingletasking, pInstance) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 1, 0, "Could not invoke start targetvisu in window task");
        {
            Lock list(s.hListLock);
            // Taking off the head is enough: insertions and removals need the global lock, which
            // is held since before the record was linked, so it is still the first.
            s.pInstances = pInstance->pNext;
            --s.count;
        }
        ReleaseBlock(pInstance);
        VishRemoveClient(id);
        return fail(1);
    }
    *phInstance = pInstance;
    // Stored while the global lock is held, so RemoveRecord, which waits for that lock, sees the
    // handle and destroys the controller with the record.
    VisuClientControllerHostCreateInstance(pInstance->ApplicationName, &pInstance->hClientController);
    Notify(pInstance, TARGETVISU_NOTIFY_CREATED, reinterpret_cast<RTS_UINTPTR>(pStartInfo));
    return ERR_OK;
}

// Ends an instance in stages: check the caller, claim the destruction, ask the instance to stop,
// wait, remove the record. ERR_OK is also returned when the wait ran out and the record stayed as
// a zombie. The handle is checked against the list before it is read, so an unknown value gives
// TARGETVISU_ERR_NO_INSTANCE.
RTS_RESULT DestroyTargetvisuInstance(RTS_HANDLE hInstance) {
    if (hInstance == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    auto* pInstance = static_cast<TargetVisuInstance*>(hInstance);
    // Application code (vishstartvisu) ends only the instances of its own application or of an
    // ancestor, whose memory a child runs over: the handle is only a value another
    // application's code can find or guess. The application list's lock is taken outside ours.
    char application[TARGETVISU_APPLICATION_NAME_SIZE] = "";
    // A caller without an owner skips the application check; its handle is still looked up in the
    // list.
    const bool bCallerChecked = pal::CallerOwner() != nullptr;
    if (bCallerChecked) {
        {
            Lock list(s.hListLock);
            if (!IsLiveLocked(pInstance)) return TARGETVISU_ERR_NO_INSTANCE;
            // The name is copied because the list lock is left before the application list is
            // asked, and the record can go in between. The copy later tells whether the handle
            // still means the same application's instance.
            memcpy(application, pInstance->ApplicationName, sizeof(application));
        }
        // A listed application of the name is the one it names. Only where none is, the caller's
        // own record of that name: while the application is deleted, its code's exit runs with
        // the record off the list, where no name finds it; once a new application of the name
        // is listed (another channel's download meanwhile), the old code does not act for it.
        const auto* pCaller = static_cast<const ApplicationRecord*>(pal::CallerOwner());
        RTS_RESULT result = ERR_OK;
        const ApplicationRecord* pNamed = AppFindApplicationByName(application, &result);
        if (pNamed == nullptr && application[0] != '\0' && CMUtlStrICmp(pCaller->szName, application) == 0) {
            pNamed = pCaller;
        }
        if (pNamed == nullptr || !pal::MayUse(pal::CallerOwner(), pNamed)) {
            char printable[TARGETVISU_APPLICATION_NAME_SIZE];
            LogPrintableText(printable, sizeof(printable), application);
            LogAddRepeating(STD_LOGGER, printable, static_cast<RTS_UI32>(strlen(printable)), CMPID_CmpTargetVisu,
                            LOG_WARNING, ERR_OPERATION_DENIED, 0,
                            "DestroyTargetvisuInstance: refused to the code of another application, for the instance "
                            "of application=<app>%s</app>",
                            printable);
            return ERR_OPERATION_DENIED;
        }
    }
    {
        // The lock was released for the application check, so the liveness has to be tested again.
        // The claim through DestroyRequested is made under the same lock, which leaves no gap
        // between the test and the claim.
        Lock list(s.hListLock);
        if (!IsLiveLocked(pInstance)) return TARGETVISU_ERR_NO_INSTANCE;
        // Gone meanwhile, its record another application's instance now.
        if (bCallerChecked && strcmp(pInstance->ApplicationName, application) != 0) return TARGETVISU_ERR_NO_INSTANCE;
        // A second destruction of the same record waits for this one's end.
        if (pInstance->DestroyRequested.exchange(1) != 0) return TARGETVISU_ERR_NO_INSTANCE;
    }
    VishRemoveClient(static_cast<VishClientId>(pInstance->ClientId));
    if (pInstance->hClientController != nullptr && pInstance->hClientController != RTS_INVALID_HANDLE) {
        VisuClientControllerHostDestroyInstance(pInstance->hClientController);
    }
    // Marks the controller as destroyed, so that RemoveRecord does not destroy it a second time.
    pInstance->hClientController = RTS_INVALID_HANDLE;
    // Seen in two places: WaitForRegistration breaks off a pending wait, and CheckStop tells the
    // window to end. One flag therefore stops an instance in either phase.
    pInstance->StopRequest = 1;
    if (pInstance->Mode == TARGETVISU_MODE_OWN_TASK) {
        // The window's next update tick destroys it; the message loop ends with it.
        const RTS_RESULT exited = SysTaskExit(pInstance->hTask, kTaskExitTimeoutMs);
        if (exited == ERR_TIMEOUT) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 8, "Targetvisuthread not yet shutdown, so it has been killed");
        }
        if (!SysTaskExitStopped(exited, CMPID_CmpTargetVisu, "its instance")) {
            // The thread still runs the instance: the record stays, out of every client's reach.
            Lock list(s.hListLock);
            pInstance->Closed = 1;
            pInstance->Zombie = 1;
            return ERR_OK;
        }
        RemoveRecord(pInstance);
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_INFO, 0, 9, "Targetvisuthread finished");
        return ERR_OK;
    }
    RTS_UI32 start = SysTimeGetMs();
    while (pInstance->pBlock.load() != nullptr) {
        SysTaskWaitSleep(RTS_INVALID_HANDLE, kRegistrationPollMs);
        // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0
        // to 0x10 it gives 32.
        if (SysTimeGetMs() - start >= kWindowTaskTimeoutMs) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 0, 0, "TargetVisu Task not responding. Removing Instace! ");
            // The window task still holds the window block: its teardown frees the record.
            Lock list(s.hListLock);
            // Looked at again under the lock that ReleaseBlock takes. If the block is still there,
            // Zombie is set before it can be released, and the window side then removes the
            // record. If it went in the last moment, the loop ends and the record is removed
            // below.
            if (pInstance->pBlock.load() != nullptr) {
                pInstance->Closed = 1;
                pInstance->Zombie = 1;
                return ERR_OK;
            }
            break;
        }
    }
    RemoveRecord(pInstance);
    return ERR_OK;
}

// The handler hears only of events raised after this call; instances that already exist are not
// reported to it. The node is allocated before the lock is taken, so running handlers are not held
// up by it.
RTS_RESULT TargetVisuRegisterEventHandler(PFTARGETVISUEVENTHANDLER pfHandler, void* pUserData) {
    if (pfHandler == nullptr) return ERR_PARAMETER;
    auto* p = static_cast<EventHandler*>(SysMemAllocData(kOwner, sizeof(EventHandler), nullptr));
    if (p == nullptr) return ERR_NO_MEMORY;
    Lock lock(s.hHandlerLock);
    *p = EventHandler{s.pHandlers, pfHandler, pUserData};
    s.pHandlers = p;
    return ERR_OK;
}

// Removes every registration with exactly this handler and user data, and answers ERR_OK even if
// there was none. It waits for a notification under way, so after it returns from another task the
// handler is no longer running and its user data can go.
RTS_RESULT TargetVisuUnregisterEventHandler(PFTARGETVISUEVENTHANDLER pfHandler, void* pUserData) {
    Lock lock(s.hHandlerLock);
    for (EventHandler** pp = &s.pHandlers; *pp != nullptr;) {
        EventHandler* p = *pp;
        if (p->pfHandler == pfHandler && p->pUserData == pUserData) {
            *pp = p->pNext;
            SysMemFreeData(kOwner, p);
        } else {
            pp = &p->pNext;
        }
    }
    return ERR_OK;
}

// Posts one event to each instance that is open and has a client. An owned extension must have
// been allocated under this component's owner name, because it is freed here, even if no instance
// took a copy. An extension that is not owned is passed on by pointer to all events alike. The
// result is ERR_OK even when single posts failed.
RTS_RESULT TargetVisuRaiseCustomEventAll(RTS_UI16 usNumber, RTS_UI32 ulParam1, RTS_UI32 ulParam2, void* pExtension,
                                         RTS_UI32 ulExtensionSize) {
    // Data the event shall own is freed by each event that holds it: every instance's event gets
    // a copy of its own, and the caller's block goes once all are posted.
    const bool owned = pExtension != nullptr && (ulExtensionSize & VISU_EVENT_EXTENSION_OWNED) != 0;
    const RTS_UI32 size = ulExtensionSize & VISU_EVENT_EXTENSION_SIZE_MASK;
    {
        Lock list(s.hListLock);
        for (TargetVisuInstance* p = s.pInstances; p != nullptr; p = p->pNext) {
            // Loaded and used under the list lock, which keeps ReleaseBlock from taking the block
            // away during the walk.
            TargetVisuWindowBlock* pBlock = p->pBlock.load();
            // An instance without a window client yet has no client to send to.
            if (p->Closed.load() != 0 || p->Zombie.load() != 0 || pBlock == nullptr ||
                pBlock->Client.pInstanceData == nullptr) {
                continue;
            }
            VisuEvent event;
            TargetVisuInitEvent(&event, &pBlock->Client, TARGETVISU_CUSTOM_EVENT | usNumber);
            event.Param1 = ulParam1;
            event.Param2 = ulParam2;
            event.pEventExtension = pExtension;
            event.EventExtensionSize = ulExtensionSize;
            if (owned) {
                // Replaces the caller's pointer in the event by a block of its own. With a size of
                // 0 there is nothing to copy and null is no error; otherwise this instance is left
                // out and the walk goes on with the next.
                void* pCopy = TargetVisuAllocEventExtension(&event, size);
                if (pCopy == nullptr && size != 0) {
                    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22,
                           "Could not allocate memory for the custom event %u of client %u", static_cast<unsigned>(usNumber),
                           pBlock->Client.ulClientId);
                    continue;
                }
                if (size != 0) memcpy(pCopy, pExtension, size);
            }
            if (VishPostEvent(&event) != ERR_OK) TargetVisuFreeEventExtension(&event);
        }
    }
    if (owned) SysMemFreeData(kOwner, pExtension);
    return ERR_OK;
}

// --- IEC functions ---------------------------------------------------------------------------------

extern "C" void targetvisunotify(targetvisunotify_struct* p) {
    if (p == nullptr) return;
    auto* pInstance = static_cast<TargetVisuInstance*>(p->hTargetVisu);
    if (pInstance == nullptr || pInstance == RTS_INVALID_HANDLE) {
        p->TargetVisuNotify = ERR_PARAMETER;
        return;
    }
    // Held to the end: it keeps both the record and its block alive while the window is notified.
    // The window lock is taken inside it, so code holding a window lock must not ask for the list
    // lock.
    Lock list(s.hListLock);
    if (!IsLiveLocked(pInstance)) {
        p->TargetVisuNotify = TARGETVISU_ERR_NO_INSTANCE;
        return;
    }
    if (pInstance->Closed.load() != 0) {
        p->TargetVisuNotify = TARGETVISU_ERR_CLOSED;
        return;
    }
    // The answer for each case that does not reach the window: no block, no window in it, or a
    // notification other than 1.
    p->TargetVisuNotify = TARGETVISU_ERR_NO_WINDOW;
    TargetVisuWindowBlock* pBlock = pInstance->pBlock.load();
    if (pBlock == nullptr) return;
    Lock window(pBlock->Client.hWindowLock);
    if (pBlock->Client.hWindow != RTS_INVALID_HANDLE && p->ulNotification == 1) {
        p->TargetVisuNotify = SysWindowNotify(pBlock->Client.hWindow, 1, 0);
    }
}

// Finds only instances that are open and not given up. The handle it returns is not protected
// after the lock is left; the functions that take it look it up in the list again.
extern "C" void targetvisufindbyid(targetvisufindbyid_struct* p) {
    if (p == nullptr) return;
    Lock list(s.hListLock);
    for (TargetVisuInstance* i = s.pInstances; i != nullptr; i = i->pNext) {
        if (i->ClientId == p->ulClientId && i->Closed.load() == 0 && i->Zombie.load() == 0) {
            p->TargetVisuFindById = i;
            p->ulResult = ERR_OK;
            return;
        }
    }
    p->TargetVisuFindById = RTS_INVALID_HANDLE;
    p->ulResult = ERR_NO_OBJECT;
}

// There is no cyclic work to do from application code: a handle that is present gets
// ERR_NOT_SUPPORTED without being looked up.
extern "C" void targetvisucyclic(targetvisucyclic_struct* p) {
    if (p == nullptr) return;
    const bool none = p->hTargetVisu == nullptr || p->hTargetVisu == RTS_INVALID_HANDLE;
    p->TargetVisuCyclic = none ? ERR_PARAMETER : ERR_NOT_SUPPORTED;
}

// --- hooks -----------------------------------------------------------------------------------------

RTS_RESULT TargetVisuInstancesInit(void) {
    RTS_RESULT result = ERR_OK;
    s.hListLock = SysSemCreate(&result);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 1, "Could not create Targetvisupool");
        return 1;
    }
    s.hHandlerLock = SysSemCreate(&result);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 2, "Could not create Targetvisucallbackpool.");
        return 1;
    }
    s.hGlobalLock = SysSemCreate(&result);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 3, "Could not create global semaphore");
        return 1;
    }
    s.asyncInitialization = IntSetting("AsyncInitialization", 0) != 0 ? 1 : 0;
    s.hPainted = EventCreate(TARGETVISUEVT_PAINTED, CMPID_CmpTargetVisu, &result);
    if (s.hPainted == nullptr) s.hPainted = RTS_INVALID_HANDLE;
    return ERR_OK;
}

// Starts again from the head after each success, because the record and its link may be freed by
// then. A success either removes the record or turns it into a zombie, which is passed over, so
// the loop comes to an end. An instance that refuses is skipped by its link.
void TargetVisuInstancesDestroyAll(void) {
    TargetVisuInstance* p = s.pInstances;
    while (p != nullptr) {
        if (p->Zombie.load() == 0 && DestroyTargetvisuInstance(p) == ERR_OK) {
            p = s.pInstances;
        } else {
            p = p->pNext;
        }
    }
}

// Waits for the tasks, frees the handlers, and then deletes the event and the locks only if no
// task is left in its body. It does not destroy instances; those still linked are only counted in
// the log.
void TargetVisuInstancesExit(void) {
    // A task whose start failed may still be on its way out: it notifies the handlers, posts and
    // takes the locks. Nothing it uses goes before it has ended.
    if (targetvisu::testing::PFOrderHook hook = s_exitHook.load()) hook();
    const RTS_UI32 start = SysTimeGetMs();
    // Limited to 3 seconds, so a task that hangs cannot hold up the shutdown for good.
    while (s_tasksInBody.load() > 0 && SysTimeGetMs() - start < kTaskExitTimeoutMs) {
        SysTaskWaitSleep(RTS_INVALID_HANDLE, kRegistrationPollMs);
    }
    // One reading serves both the decision and the log entry, so the number logged is the one that
    // kept the locks.
    const RTS_I32 running = s_tasksInBody.load();
    if (s.count != 0) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 4,
               "There were some <instances>%d</instances> Targetvisuinstances left!", s.count);
    }
    {
        // Under the lock that a notification holds while it walks them.
        Lock handlers(s.hHandlerLock);
        while (s.pHandlers != nullptr) {
            EventHandler* p = s.pHandlers;
            s.pHandlers = p->pNext;
            SysMemFreeData(kOwner, p);
        }
    }
    if (running > 0) {
        // Deleting the event and the locks under a task still using them would leave it on freed
        // memory; the event goes with the event manager's exit.
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 0,
               "<tasks>%d</tasks> Targetvisu tasks did not end: their locks are kept", static_cast<int>(running));
        return;
    }
    if (s.hPainted != RTS_INVALID_HANDLE) EventDelete(s.hPainted);
    s.hPainted = RTS_INVALID_HANDLE;
    // Each handle becomes invalid after its deletion, which turns later uses of Lock on it into no
    // operation.
    for (RTS_HANDLE* ph : {&s.hGlobalLock, &s.hListLock, &s.hHandlerLock}) {
        if (*ph != RTS_INVALID_HANDLE) SysSemDelete(*ph);
        *ph = RTS_INVALID_HANDLE;
    }
}

namespace targetvisu::testing {

void SetTaskCreateHook(PFTaskCreateHook pfHook) { s_taskCreateHook = pfHook; }
void SetOwnRemovalHook(PFOrderHook pfHook) { s_ownRemovalHook = pfHook; }
void SetExitHook(PFOrderHook pfHook) { s_exitHook = pfHook; }

// Takes the global lock, so a test gets the count after a creation or removal under way has
// finished, not from the middle of it.
RTS_I32 InstanceCount() {
    Lock global(s.hGlobalLock);
    return s.count;
}

}  // namespace targetvisu::testing
