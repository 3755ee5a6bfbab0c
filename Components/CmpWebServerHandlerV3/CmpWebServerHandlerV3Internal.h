// What the parts of the web-visualisation handler share: the one connection of every browser,
// the settings, and the logging functions.
//
// Only "WebServerTask" runs the handler; the close task is the only other thread. The request
// lock, made at CH_INIT, serialises the two; the state lock guards the state word.
#pragma once

#include "CmpCommunicationLibItf.h"
#include "CmpWebServerHandlerV3Itf.h"

#include <atomic>

namespace webvisu {

inline constexpr const char* kOwner = WEBVISU_CMP_NAME;

// Connection states.
inline constexpr RTS_I32 kStateNotInitialised = 0;
inline constexpr RTS_I32 kStateInitialised = 1;
inline constexpr RTS_I32 kStateOpening = 2;
inline constexpr RTS_I32 kStateConnected = 3;
inline constexpr RTS_I32 kStateError = 5;
inline constexpr RTS_I32 kStateWaitReconnect = 7;

// Info ids of the runtime log's entries.
inline constexpr RTS_I32 kInfoInitFailed = 4;
inline constexpr RTS_I32 kInfoConnectFailed = 5;
inline constexpr RTS_I32 kInfoTaskFailed = 9;
inline constexpr RTS_I32 kInfoEventFailed = 11;
inline constexpr RTS_I32 kInfoBufferFailed = 23;
inline constexpr RTS_I32 kInfoSemaphoreFailed = 25;
inline constexpr RTS_I32 kInfoRefused = 30;
inline constexpr RTS_I32 kInfoDirectMode = 31;
inline constexpr RTS_I32 kInfoAddressInvalid = 1;
inline constexpr RTS_I32 kInfoSendFailed = 3;
inline constexpr RTS_I32 kInfoCheckService = 4;
inline constexpr RTS_I32 kInfoOpenFailed = 6;
inline constexpr RTS_I32 kInfoReconnect = 29;

// The one connection that every browser shares.
inline constexpr RTS_UI16 kChannelOpening = 0xFFFE;
inline constexpr RTS_SIZE kAddressTextSize = 256;

struct Connection {
    RTS_UI32 hOpen = 0;     // channel mode: the pending open
    RTS_UI16 hChannel = 0;  // direct mode: always channel 0; channel mode: kChannelOpening until open
    RTS_UI32 ulBufferSize = 0;
    char szAddress[kAddressTextSize] = {};  // of the last parsed open request
    RTS_I32 bLocalhost = 0;
    RTS_I32 iPeerFlag = 0;
    std::atomic<RTS_I32> state{kStateNotInitialised};
    RTS_UI8* pBuffer = nullptr;  // replies of direct mode, ulBufferSize bytes
    const RTS_UI8* pRequest = nullptr;
    RTS_UI32 ulRequestSize = 0;
    const RTS_UI8* pReply = nullptr;
    RTS_UI32 ulReplySize = 0;
    RTS_RESULT resultError = ERR_OK;  // of the channel: of the last reply, or its error
    RTS_HANDLE hRequestLock = RTS_INVALID_HANDLE;
    RTS_HANDLE hStateLock = RTS_INVALID_HANDLE;
    RTS_HANDLE hReplyEvent = RTS_INVALID_HANDLE;
    std::atomic<RTS_UI32> bChannelError{0};
    RTS_UI32 ulReconnectMs = 0;  // the last reconnect attempt
};

struct Settings {
    RTS_I32 reconnectTimeMs = WEBVISU_DEFAULT_RECONNECT_TIME;
    std::atomic<RTS_I32> closeChannelTimeMs{WEBVISU_DEFAULT_CLOSE_CHANNEL_TIME};
    RTS_I32 allowFileTransfer = 0;
    RTS_I32 callDirectly = 1;
    RTS_I32 allowClientAddress = 0;
    RTS_UI32 replyTimeoutMs = WEBVISU_DEFAULT_REPLY_TIMEOUT;
};

struct State {
    Connection connection;
    Settings settings;
    bool ready = false;  // the locks and the event exist
    std::atomic<RTS_UI32> ulLastRequestMs{0};  // 0: none since the last close
    RTS_UI32 ulFailedCreationMs = 0;           // when creating the connection last failed
    bool creationFailed = false;
    RTS_UI32 ulOpenReplies = 0;
    std::atomic<RTS_HANDLE> hLogger{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hCloseTask{RTS_INVALID_HANDLE};
};
extern State g;

// An entry of the runtime log under the component's id.
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// A refused request of a browser (kInfoRefused): written the first time, then counted by its
// format and the reason (pszWhy, may be null) and summarised now and then, since a client can
// send it as often as it likes.
void LogRefused(const char* pszWhy, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
// An entry of "WebServerHandlerV3Log"; dropped while that logger does not exist.
void Trace(RTS_I32 iClass, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

void SetState(RTS_I32 state);
// The transition after an operation of the state, by its result; a failure is logged.
void ApplyTransition(RTS_I32 fromState, RTS_RESULT result);

// --- channel mode (CmpWebServerHandlerV3Channel.cpp) -----------------------------------------------
// One step of the connection's state machine, for an open request.
void ChannelStep();
// Sends pRequest/ulRequestSize and waits for the reply, at most ReplyTimeoutMs.
RTS_RESULT ChannelSendAndWait();
// Closes the channel for the close task: true when the connection was ended.
bool ChannelCloseIdle();
// The instance object of class 83 (the channel's NetClientAppInterface).
ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult);
// The node address text: parts of 1-4 hex digits separated by '.', one word each; 262 for an
// empty text, an empty part, a part of more than 4 characters or a 16th part.
inline constexpr RTS_RESULT ERR_WEBVISU_ADDRESS = 262;
RTS_RESULT ParseNodeAddress(const char* pszText, NodeAddr* pAddr);
// The idle check of the close task; takes the request lock.
void CloseIdleConnection();
// Frees the communication buffer and forgets the connection (CH_EXIT).
void FreeConnection();

namespace testing {
// Called by the idle check of the close task after it found the connection idle and before it
// takes the request lock. Null (the default): none.
typedef void (*PFIdleCheckHook)();
void SetIdleCheckHook(PFIdleCheckHook pfHook);
}  // namespace testing

}  // namespace webvisu
