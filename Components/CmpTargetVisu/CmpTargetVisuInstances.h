// The instances of the target visualisation: one client of one application's visualisation in
// a window of the device's display. Internal to the component.
//
// An instance runs in its own task "TargetVisuThread" (mode 1, when the window layer has no
// window task) or inside the window layer's window task (mode 2). Its window block (the
// SysWindowClient and the TargetVisuInstanceData) belongs to that thread; the record itself is
// shared with the creating and destroying threads and with the IEC functions, which reach the
// block only under the list lock.
#pragma once

#include "CmpAppItf.h"
#include "CmpTargetVisuInstance.h"
#include "CmpVisuHandlerItf.h"

#include <atomic>

// An application name whole (60 characters and the zero): a name cut short would be another
// application's, both for the client's registration and for whose code may end the instance.
inline constexpr RTS_UI32 TARGETVISU_APPLICATION_NAME_SIZE = APP_MAX_NAME_LEN + 1;
inline constexpr RTS_UI32 TARGETVISU_START_VISUALISATION_SIZE = 40;
inline constexpr RTS_UI8 TARGETVISU_MODE_OWN_TASK = 1;
inline constexpr RTS_UI8 TARGETVISU_MODE_WINDOW_TASK = 2;

// The client type an instance registers with.
inline constexpr RTS_UI32 TARGETVISU_CLIENT_TYPE = 0x40002;

struct TargetVisuWindowBlock {
    SysWindowClient Client;
    TargetVisuInstanceData Data;
};

struct TargetVisuInstance {
    TargetVisuInstance* pNext;
    char ApplicationName[TARGETVISU_APPLICATION_NAME_SIZE];
    RTS_UI32 ClientId;
    std::atomic<RTS_UI32> StopRequest;
    std::atomic<RTS_UI32> Closed;
    std::atomic<RTS_UI32> DestroyRequested;
    // Destroyed while the window task did not tear down in time: the record waits for the
    // teardown, which returns it to the pool.
    std::atomic<RTS_UI32> Zombie;
    RTS_UI8 Mode;
    RTS_HANDLE hTask;  // mode 1
    std::atomic<TargetVisuWindowBlock*> pBlock;  // null before the start and after the teardown
    RTS_UI32 Options;
    RTS_UI32 AntiAliasingMode;
    char StartVisualisation[TARGETVISU_START_VISUALISATION_SIZE];
    RTS_HANDLE hClientController;
};

// Notification codes of the event handlers.
inline constexpr RTS_UI32 TARGETVISU_NOTIFY_LOOP_STARTS = 0;
inline constexpr RTS_UI32 TARGETVISU_NOTIFY_TORN_DOWN = 1;
inline constexpr RTS_UI32 TARGETVISU_NOTIFY_CREATED = 2;
inline constexpr RTS_UI32 TARGETVISU_NOTIFY_NOT_ACCEPTED = 3;
inline constexpr RTS_UI32 TARGETVISU_NOTIFY_STARTED = 4;
inline constexpr RTS_UI32 TARGETVISU_NOTIFY_START_FAILED = 5;

// Custom events are of type TARGETVISU_CUSTOM_EVENT | number.
inline constexpr RTS_I32 TARGETVISU_CUSTOM_EVENT = 0x10000;
inline constexpr RTS_UI32 TARGETVISUEVT_PAINTED = 0x10002;

// A handler of the instances' life events.
typedef void (*PFTARGETVISUEVENTHANDLER)(RTS_HANDLE hInstance, RTS_UI32 ulCode, void* pUserData, RTS_UINTPTR ulParam1,
                                          RTS_UINTPTR ulParam2);

// --- exports ------------------------------------------------------------------------------
RTS_RESULT CreateTargetvisuInstance(const char* pszApplication, const SysGraphicRect* pWindowRect, RTS_HANDLE* phInstance);
RTS_RESULT CreateTargetvisuInstance2(const TargetVisuStartInfo* pStartInfo, RTS_HANDLE* phInstance);
RTS_RESULT DestroyTargetvisuInstance(RTS_HANDLE hInstance);
RTS_RESULT TargetVisuRegisterEventHandler(PFTARGETVISUEVENTHANDLER pfHandler, void* pUserData);
RTS_RESULT TargetVisuUnregisterEventHandler(PFTARGETVISUEVENTHANDLER pfHandler, void* pUserData);
RTS_RESULT TargetVisuRaiseCustomEventAll(RTS_UI16 usNumber, RTS_UI32 ulParam1, RTS_UI32 ulParam2, void* pExtension,
                                         RTS_UI32 ulExtensionSize);
extern "C" {
void targetvisunotify(targetvisunotify_struct* p);
void targetvisufindbyid(targetvisufindbyid_struct* p);
void targetvisucyclic(targetvisucyclic_struct* p);
}

// --- hooks --------------------------------------------------------------------------------
RTS_RESULT TargetVisuInstancesInit(void);           // CH_INIT2
void TargetVisuInstancesDestroyAll(void);           // CH_EXIT_SYSTEM_TASKS
void TargetVisuInstancesExit(void);                 // CH_EXIT2

// --- between the instances and their window input (CmpTargetVisuInput.cpp) --------------------
// Fills the client's slots (the close slot only in mode 2).
void TargetVisuSetSlots(SysWindowClient* pClient, RTS_UI8 mode);
// Destroys the main window under the window semaphore; a mode-1 message loop ends with it.
void TargetVisuDestroyMainWindow(SysWindowClient* pClient);
// The close slot of mode 2, also used after an invalid client id: tears the window down.
RTS_RESULT TargetVisuShutdownSingletasking(SysWindowClient* pClient);
// The instance record of a window client, or null.
TargetVisuInstance* TargetVisuInstanceOf(SysWindowClient* pClient);
// Posts the painted event.
void TargetVisuPostPainted(void);
// Posts the client size event (516) with the rectangle.
void TargetVisuPostClientSize(SysWindowClient* pClient, SysGraphicRect rect);

namespace targetvisu::testing {
// Asked before each task of an instance is created, with the task's name: a result other than
// ERR_OK makes that creation fail with it. Null (the default): no hook.
typedef RTS_RESULT (*PFTaskCreateHook)(const char* pszTaskName);
void SetTaskCreateHook(PFTaskCreateHook pfHook);
// Instances created and not yet removed.
RTS_I32 InstanceCount();
// Called by a task whose start failed while it removes its own record, inside the component's
// locks; and as the component's exit begins, before it waits for such tasks. Null: no hook.
typedef void (*PFOrderHook)(void);
void SetOwnRemovalHook(PFOrderHook pfHook);
void SetExitHook(PFOrderHook pfHook);
}  // namespace targetvisu::testing
