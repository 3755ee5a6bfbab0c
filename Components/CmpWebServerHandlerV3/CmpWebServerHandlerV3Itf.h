// The web visualisation's protocol: a browser posts every message to "/WebVisuV3" and the
// handler answers in the same HTTP response. A message is a kind and a payload, either raw
// (kind in byte 0, payload from byte 4) or letter-encoded (each byte as two letters 'A' + nibble,
// kind in letters 0-1, payload from letter 8); an encoded request gets an encoded reply. What
// lies between kind and payload (raw bytes 1-3, letters 2-7) is not read. A page names itself in
// the request's query, "/WebVisuV3?page=" and a token of 32 hexadecimal digits (128 random bits);
// a request without one names no page.
//
//   1   open connection  "|address|buffer size|localhost|"  ->  "|size|peer flag|counter|false|handled|"
//   2   run one service  ServiceHeader (20 bytes) and its binary-tag content  ->  the service reply
//   3   own address      none  ->  "IPv4:a.b.c.d|" and its zero byte
//   100 probe            none  ->  WEBVISU_PROBE_ANSWER (encoded only: "GE")
//
// Services run directly against the visualisation service group on channel 0 (direct mode, the
// default): the device login is answered with the fixed reply below, since the visualisation's
// own user management runs in the application. In channel mode (CallVisuServicesDirectly=0) the
// services go over a client channel to the runtime's own node, through the service server with
// the device login and its session check: each page that names itself with a token has a channel
// and a login of its own (a page's goodbye, the removal of its client, ends it). The channel to
// the own node stays inside the process, so it is served in the secure channel's ONLY_ENCRYPTED
// mode too. In direct mode each page is a caller of its own at the visualisation service group.
// Either way a page reaches only the clients it registered, and a request with another session
// than the page's login ends nothing of it. A request that names no page has no owner: it gets
// the probe, its address and, in direct mode, the open reply and the fixed login, and nothing
// else.
//
// Everything in this header is shared with the browser-side test client and the protocol tests.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpWebServerHandlerV3 = 114;
inline constexpr RTS_UI32 CMP_VERSION_CmpWebServerHandlerV3 = 0x03050800;
inline constexpr const char* WEBVISU_CMP_NAME = "CmpWebServerHandlerV3";
// The instance object's class, which answers the channel client's interface (ItfId 48).
inline constexpr RTS_UI32 CLASSID_CWebServerHandlerV3 = 83;

// --- settings ([CmpWebServerHandlerV3]) --------------------------------------------------------
inline constexpr const char* WEBVISU_SETTINGS_SECTION = "CmpWebServerHandlerV3";
inline constexpr const char* WEBVISU_KEY_RECONNECT_TIME = "ReconnectTimeMs";
inline constexpr RTS_I32 WEBVISU_DEFAULT_RECONNECT_TIME = 5000;
inline constexpr const char* WEBVISU_KEY_CLOSE_CHANNEL_TIME = "CloseChannelTimeMs";
inline constexpr RTS_I32 WEBVISU_DEFAULT_CLOSE_CHANNEL_TIME = 60000;
inline constexpr const char* WEBVISU_KEY_ALLOW_FILE_TRANSFER = "AllowFileTransferServices";
inline constexpr const char* WEBVISU_KEY_CALL_DIRECTLY = "CallVisuServicesDirectly";
inline constexpr const char* WEBVISU_KEY_FORCE_LOCALHOST = "ForceLocalhostConnection";
inline constexpr const char* WEBVISU_KEY_FORCE_ADDRESS = "ForceAddressConnection";
// Non-zero: channel mode opens its channel to the node the browser names; otherwise to the
// runtime's own node (or ForceAddressConnection).
inline constexpr const char* WEBVISU_KEY_ALLOW_CLIENT_ADDRESS = "AllowClientAddress";
// Channel mode: the longest wait for a service's reply before the connection enters its error state.
inline constexpr const char* WEBVISU_KEY_REPLY_TIMEOUT = "ReplyTimeoutMs";
inline constexpr RTS_UI32 WEBVISU_DEFAULT_REPLY_TIMEOUT = 10000;
// A page that carried no request for this long has gone (a page asks several times a second
// while it is shown): in channel mode its channel is closed at once, and its record goes when
// another page needs one.
inline constexpr const char* WEBVISU_KEY_PAGE_TIMEOUT = "PageTimeoutMs";
inline constexpr RTS_UI32 WEBVISU_DEFAULT_PAGE_TIMEOUT = 3000;
// The page records one client address holds at most; a further page of that address takes one
// of its own without a login (the one that asked nothing for the longest first), never one that
// logged in.
inline constexpr const char* WEBVISU_KEY_MAX_PAGES_PER_ADDRESS = "MaxPagesPerAddress";
inline constexpr RTS_UI32 WEBVISU_DEFAULT_MAX_PAGES_PER_ADDRESS = 8;
inline constexpr const char* WEBVISU_KEY_ENABLE_LOGGER = "EnableLogger";
inline constexpr const char* WEBVISU_KEY_LOG_FILTER = "LogFilter";
inline constexpr RTS_I32 WEBVISU_DEFAULT_LOG_FILTER = 0x7FFFFFFF;

// --- request kinds -----------------------------------------------------------------------------
inline constexpr RTS_UI32 WEB_CLIENT_OPENCONNECTION = 1;
inline constexpr RTS_UI32 WEB_CLIENT_RUN_SERVICE = 2;
inline constexpr RTS_UI32 WEB_CLIENT_GETADDRESS = 3;
inline constexpr RTS_UI32 WEB_CLIENT_PROBE = 100;
inline constexpr RTS_UI32 WEB_CLIENT_STRINGENCODED = 0x08000000;

// The raw form's header before the payload, and the encoded form's letters before it.
inline constexpr RTS_I32 WEBVISU_RAW_HEADER = 4;
inline constexpr RTS_I32 WEBVISU_ENCODED_HEADER = 8;
// A page's token: the query's "page=" and 32 hexadecimal digits, 128 random bits.
inline constexpr const char* WEBVISU_PAGE_PARAMETER = "page=";
inline constexpr RTS_SIZE WEBVISU_TOKEN_BYTES = 16;
// Text replies (open connection, address) are at most this long, terminator included.
inline constexpr RTS_UI32 WEBVISU_TEXT_REPLY_SIZE = 40;

// The communication buffer a browser asks for is held to these bounds; the open reply's first
// field tells the browser the size it got.
inline constexpr RTS_UI32 WEBVISU_MIN_BUFFER = 4096;
inline constexpr RTS_UI32 WEBVISU_MAX_BUFFER = 1048576;
// A service reply needs at least this much room behind its header.
inline constexpr RTS_UI32 WEBVISU_MIN_REPLY_ROOM = 64;

// --- fixed answers -----------------------------------------------------------------------------
// The probe's answer, the letters of "VZ3P"'s bytes as sent: 0x56 0x5A 0x33 0x50.
inline constexpr RTS_UI8 WEBVISU_PROBE_ANSWER[4] = {0x56, 0x5A, 0x33, 0x50};

// Direct mode's login reply: a service header (group 0x81, service 2, this session id, content
// 24) and the device group's login reply {0x82: 0x20 result u16 0, 0x24 features u32 0,
// 0x21 session id u32}.
inline constexpr RTS_UI32 WEBVISU_SESSION_ID = 0x5756A001;
inline constexpr RTS_UI32 WEBVISU_LOGIN_REPLY_SIZE = 44;
inline constexpr RTS_UI32 WEBVISU_LOGIN_CONTENT_SIZE = 24;
inline constexpr RTS_UI8 WEBVISU_LOGIN_CONTENT[WEBVISU_LOGIN_CONTENT_SIZE] = {
    0x82, 0x01, 0x94, 0x00,                          // parent 0x82, 20 bytes
    0x20, 0x02, 0x00, 0x00,                          // result: 0
    0x24, 0x84, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,  // features: none
    0x21, 0x84, 0x80, 0x00,                          // session id
    WEBVISU_SESSION_ID & 0xFF, (WEBVISU_SESSION_ID >> 8) & 0xFF, (WEBVISU_SESSION_ID >> 16) & 0xFF,
    WEBVISU_SESSION_ID >> 24};

// --- functions ---------------------------------------------------------------------------------
struct WebServerConnection;
struct WebServerRequest;
// The URL handler of "/WebVisuV3" (POST); always ERR_OK: the answer is a 200 with or without content.
RTS_RESULT WebServerHandlerV3(WebServerConnection* pConnection, WebServerRequest* pRequest);

extern "C" RTS_RESULT CmpWebServerHandlerV3__Entry(ComponentEntryRecord* pRecord);
