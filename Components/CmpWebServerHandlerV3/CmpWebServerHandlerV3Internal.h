// What the parts of the web-visualisation handler share: the connections of the browsers, the
// settings, and the logging functions.
//
// Requests that name no page share one connection (the shared one), which serves what needs no
// owner: the direct mode's open and login. A page that names itself with its token (128 random
// bits) has a record of its own: in channel mode its channel and its device login, in direct
// mode an owner id of its own at the visualisation service group; either way its requests reach
// only the clients it registered. One client address holds at most MaxPagesPerAddress records,
// and a record with a login never gives way to a new page; in channel mode an address opens one
// channel without a login at a time, and the channels are shared out by address.
//
// Only "WebServerTask" runs the handler; the close task is the only other thread. The request
// lock, made at CH_INIT, serialises the two; the state lock guards what the channel callbacks
// read and write of a connection.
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
inline constexpr RTS_I32 kInfoPageGone = 32;
inline constexpr RTS_I32 kInfoAddressInvalid = 1;
inline constexpr RTS_I32 kInfoSendFailed = 3;
inline constexpr RTS_I32 kInfoCheckService = 4;
inline constexpr RTS_I32 kInfoOpenFailed = 6;
inline constexpr RTS_I32 kInfoReconnect = 29;

inline constexpr RTS_UI16 kChannelOpening = 0xFFFE;
inline constexpr RTS_SIZE kAddressTextSize = 256;
// A page's peer address as text (dotted IPv4, its terminator included).
inline constexpr RTS_SIZE kPeerTextSize = 16;
void AddressText(RTS_UI32 ulPeerIp, char (&text)[kPeerTextSize]);
// The page records beside the shared connection.
inline constexpr RTS_UI32 kMaxPages = 32;
inline constexpr RTS_UI32 kMaxConnections = 1 + kMaxPages;

// A page's token; all zero names no page.
struct PageToken {
    RTS_UI8 bytes[WEBVISU_TOKEN_BYTES] = {};
    bool Named() const;
    bool operator==(const PageToken& other) const;
};

struct Connection {
    PageToken token;     // the page's; none for the shared connection
    // Written under the request lock; atomic for the close task's look without it.
    std::atomic<bool> used{false};  // a page's record holds a connection (the shared one always does)
    RTS_UI32 ulPeerIp = 0;   // the address of the browser whose page it is (network order)
    RTS_UI32 ulSerial = 0;   // the order in which page records were taken
    RTS_UI32 owner = 0;      // direct mode: its caller id at the visualisation service group
    RTS_UI32 ulSession = 0;  // channel mode: the session its device login bound to its channel; 0 none
    std::atomic<RTS_UI32> ulChannelSinceMs{0};  // channel mode: when its channel was asked for, then opened; 0 none
    RTS_UI32 hOpen = 0;     // channel mode: the pending open
    RTS_UI16 hChannel = 0;  // direct mode: always channel 0; channel mode: kChannelOpening until open
    RTS_UI32 ulBufferSize = 0;
    char szAddress[kAddressTextSize] = {};  // of the last parsed open request
    RTS_I32 bLocalhost = 0;
    RTS_I32 iPeerFlag = 0;
    std::atomic<RTS_I32> state{kStateNotInitialised};
    const RTS_UI8* pReply = nullptr;
    RTS_UI32 ulReplySize = 0;
    RTS_RESULT resultError = ERR_OK;  // of the channel: of the last reply, or its error
    std::atomic<RTS_UI32> bReplied{0};
    std::atomic<RTS_UI32> bChannelError{0};
    RTS_UI32 ulReconnectMs = 0;  // the last reconnect attempt
    std::atomic<RTS_UI32> ulLastRequestMs{0};  // 0: none since the last close
};

struct Settings {
    RTS_I32 reconnectTimeMs = WEBVISU_DEFAULT_RECONNECT_TIME;
    std::atomic<RTS_I32> closeChannelTimeMs{WEBVISU_DEFAULT_CLOSE_CHANNEL_TIME};
    RTS_I32 allowFileTransfer = 0;
    RTS_I32 callDirectly = 1;
    RTS_I32 allowClientAddress = 0;
    RTS_UI32 replyTimeoutMs = WEBVISU_DEFAULT_REPLY_TIMEOUT;
    RTS_UI32 pageTimeoutMs = WEBVISU_DEFAULT_PAGE_TIMEOUT;
    RTS_UI32 maxPagesPerAddress = WEBVISU_DEFAULT_MAX_PAGES_PER_ADDRESS;
};

struct State {
    Connection connections[kMaxConnections];  // [0]: the shared connection (no token)
    Settings settings;
    bool ready = false;  // the locks and the event exist
    RTS_UI8* pBuffer = nullptr;  // direct mode: the replies, as large as the largest connection's buffer
    RTS_UI32 ulBufferCapacity = 0;
    const RTS_UI8* pRequest = nullptr;  // the service request being run
    RTS_UI32 ulRequestSize = 0;
    RTS_HANDLE hRequestLock = RTS_INVALID_HANDLE;
    RTS_HANDLE hStateLock = RTS_INVALID_HANDLE;
    RTS_HANDLE hReplyEvent = RTS_INVALID_HANDLE;
    RTS_UI32 ulFailedCreationMs = 0;  // when creating the shared connection last failed
    bool creationFailed = false;
    RTS_UI32 ulOpenReplies = 0;
    RTS_UI32 ulLastOwner = 0;  // direct mode: the owner id the last page got
    RTS_UI32 ulPageSerial = 0;
    std::atomic<RTS_HANDLE> hLogger{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hCloseTask{RTS_INVALID_HANDLE};
};
extern State g;

// The shared connection, of the requests that name no page.
inline Connection& Shared() { return g.connections[0]; }
inline bool IsPage(const Connection& c) { return &c != &Shared(); }

// An entry of the runtime log under the component's id.
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// A refused request of a browser (kInfoRefused): written the first time, then counted by its
// format and the reason (pszWhy, may be null) and summarised now and then, since a client can
// send it as often as it likes.
void LogRefused(const char* pszWhy, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
// An entry about a connection: a page's, which its browser can make the handler write again and
// again, is written the first time and then counted per address and summarised now and then.
void LogOfConnection(const struct Connection& c, RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId,
                     const char* pszFormat, ...) __attribute__((format(printf, 5, 6)));
// An entry of "WebServerHandlerV3Log"; dropped while that logger does not exist.
void Trace(RTS_I32 iClass, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

void SetState(Connection& c, RTS_I32 state);
// The transition after an operation of the state, by its result; a failure is logged.
void ApplyTransition(Connection& c, RTS_I32 fromState, RTS_RESULT result);

// --- channel mode (CmpWebServerHandlerV3Channel.cpp) -----------------------------------------------
// One step of the connection's state machine, for an open request.
void ChannelStep(Connection& c);
// Sends g.pRequest/g.ulRequestSize and waits for the reply, at most ReplyTimeoutMs.
RTS_RESULT ChannelSendAndWait(Connection& c);
// Closes the channel for the close task: true when the connection was ended.
bool ChannelCloseIdle(Connection& c);
// Closes the connection's channel, whatever its state (request lock held).
void CloseChannel(Connection& c);
// The instance object of class 83 (the channel's NetClientAppInterface).
ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult);
// The node address text: parts of 1-4 hex digits separated by '.', one word each; 262 for an
// empty text, an empty part, a part of more than 4 characters or a 16th part.
inline constexpr RTS_RESULT ERR_WEBVISU_ADDRESS = 262;
RTS_RESULT ParseNodeAddress(const char* pszText, NodeAddr* pAddr);

// Channel mode: one address opens channels for its pages one at a time, so that an address that
// never logs in holds one channel, not all: false while another page of the address holds a
// channel without a login, for less than PageTimeoutMs (one that went silent or held it longer
// without logging in ends here: asking on and on, it would keep its address's pages out).
bool MayOpenChannel(const Connection& page);
// Channel mode: the page's open failed for want of a channel. A page that has held its channel
// for PageTimeoutMs without logging in gives way, else a page without a login of the address that
// holds the most page channels, at least two more than the requester's; a logged-in page never
// does: true when one did (request lock held).
bool GiveChannelTo(const Connection& requester);
// Channel mode: the pages that asked nothing for PageTimeoutMs have gone; their connections end
// with their channels (request lock held). Whether there is one (no lock needed: a look).
void EndSilentPageChannels();
bool AnySilentPageChannel();
// The page's channel is asked for or gone: its login goes with it.
void ChannelBegins(Connection& c);
void ChannelEnds(Connection& c);

// --- pages (CmpWebServerHandlerV3Pages.cpp) -----------------------------------------------------
// The token a request names in its query ("page=" and 32 hexadecimal digits). False for a query
// that names one in another form; a query without one names none.
bool ReadPageToken(const char* pszQuery, PageToken* pToken);
// The connection a request names (request lock held): the shared one for no token; a page's own,
// made for it when `create` is set (its address's share and the free records permitting). Null
// when there is none.
Connection* ConnectionOf(const PageToken& token, RTS_UI32 ulPeerIp, bool create);
// Ends a page's connection: its channel closes (with it its login and its clients) or, in direct
// mode, its clients and transfers go; its record is free again (request lock held).
void EndPageConnection(Connection& c);
// The caller id of the shared connection at the visualisation service group in direct mode.
RTS_UI32 SharedOwner();
// The idle check of the close task; takes the request lock.
void CloseIdleConnection();
// Channel mode: the close task ends the channels of pages that have gone as soon as it finds them
// (a page asks several times a second); takes the request lock when there is one.
void CloseGonePages();
// Frees the communication buffer and forgets every connection (CH_EXIT).
void FreeConnection();
// A record back to the state it had at start (request lock held).
void Forget(Connection& c);

namespace testing {
// Called by the idle check of the close task after it found a connection idle and before it
// takes the request lock. Null (the default): none.
typedef void (*PFIdleCheckHook)();
void SetIdleCheckHook(PFIdleCheckHook pfHook);
}  // namespace testing

}  // namespace webvisu
