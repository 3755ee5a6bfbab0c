// The visualisation client controller host: lets a process outside the runtime, a client
// controller of the visualisation, post client requests into an application's visualisation. Each
// instance opens the inter-process channel [CmpVisuClientControllerHost] IpcBasename (CmpIpc puts
// its SharedMemBaseName in front) and serves on it the method "VishSendClientRequest":
//   arguments: a struct with "AppName" (byte array: the application's name with its NUL, at most
//   255 bytes are taken) and, optionally, "dwFlags" (u32, 0 when absent);
//   effect: VishPostClientRequest(AppName, dwFlags), an event 517 in that application's queue;
//   result: none (the caller receives the empty parameter), also for a call that is refused.
// The name in the call decides the application, whichever application the instance was made for.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpVisuClientControllerHost = 306;
inline constexpr RTS_UI32 CMP_VERSION_CmpVisuClientControllerHost = 0x03050000;
inline constexpr const char* VCCH_CMP_NAME = "CmpVisuClientControllerHost";

inline constexpr const char* VCCH_SETTINGS_SECTION = "CmpVisuClientControllerHost";
inline constexpr const char* VCCH_KEY_IPC_BASENAME = "IpcBasename";
inline constexpr const char* VCCH_DEFAULT_IPC_BASENAME = "Ipc__VisuClientController__";
inline constexpr RTS_UI32 VCCH_IPC_BASENAME_SIZE = 255;  // 254 characters and the terminator

inline constexpr const char* VCCH_METHOD = "VishSendClientRequest";
inline constexpr const char* VCCH_ARG_APPNAME = "AppName";
inline constexpr const char* VCCH_ARG_FLAGS = "dwFlags";
inline constexpr RTS_UI32 VCCH_APPNAME_SIZE = 256;  // the buffer "AppName" is read into

// Destroying a handle that is no live instance.
inline constexpr RTS_RESULT VCCH_ERR_NO_INSTANCE = 22;

// An instance for the application: its channel open and the method registered.
// ERR_PARAMETER for a null out-parameter, ERR_NO_MEMORY when no record can be had, else IpcOpen's
// failure (logged with the application's name).
RTS_RESULT VisuClientControllerHostCreateInstance(const char* pszApplication, RTS_HANDLE* phInstance);
// Stops and closes the instance's channel; its client (when it has one) is removed.
RTS_RESULT VisuClientControllerHostDestroyInstance(RTS_HANDLE hInstance);

extern "C" RTS_RESULT CmpVisuClientControllerHost__Entry(ComponentEntryRecord* pRecord);
