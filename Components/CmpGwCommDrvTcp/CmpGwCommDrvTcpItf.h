// The gateway's TCP comm driver: gateway clients reach the gateway over TCP. It listens on
// [CmpGwCommDrvTcp] ListenPort, accepts clients in the comm cycle and hands each connection to
// the gateway; its task "GwCommDrvTcp" waits on the connections the gateway wants to read from
// or write to and reports them ready. Other threads wake the task through a local signalling
// connection with one-byte signals. Sockets are non-blocking throughout.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpGwCommDrvTcp = 16;
inline constexpr RTS_UI32 CMP_VERSION_CmpGwCommDrvTcp = RTS_CMP_VERSION;
inline constexpr RTS_UI32 CLASSID_CCmpGwCommDrvTcp = 17;
inline constexpr const char* GWCOMMDRVTCP_CMP_NAME = "CmpGwCommDrvTcp";

// Section [CmpGwCommDrvTcp].
inline constexpr const char* GWCOMMDRVTCP_SETTINGS_SECTION = "CmpGwCommDrvTcp";
inline constexpr const char* GWCOMMDRVTCPKEY_LISTEN_PORT = "ListenPort";
inline constexpr RTS_I32 GWCOMMDRVTCPVALUE_LISTEN_PORT_DEFAULT = 1217;
inline constexpr const char* GWCOMMDRVTCPKEY_LOCAL_ADDRESS = "LocalAddress";
inline constexpr const char* GWCOMMDRVTCPVALUE_LOCAL_ADDRESS_DEFAULT = "0.0.0.0";
// Present: the only peer allowed, or the network address of the local subnet whose hosts are.
inline constexpr const char* GWCOMMDRVTCPKEY_PEER_ADDRESS = "PeerAddress";

// A listen socket that cannot be had is tried again this long after the last attempt.
inline constexpr RTS_UI32 GWCOMMDRVTCP_LISTEN_RETRY_MS = 60000;
inline constexpr RTS_I32 GWCOMMDRVTCP_LISTEN_BACKLOG = 32;

// The task.
inline constexpr const char* GWCOMMDRVTCP_TASK_NAME = "GwCommDrvTcp";
inline constexpr const char* GWCOMMDRVTCP_TASK_GROUP = "Communication";
inline constexpr RTS_UI32 GWCOMMDRVTCP_TASK_PRIORITY = 95;
inline constexpr RTS_UI32 GWCOMMDRVTCP_STOP_WAIT_MS = 2000;

// The signals: a connection waits for data, for room to send, is to be closed; the task stops.
inline constexpr char GWCOMMDRVTCP_SIGNAL_READ = 'r';
inline constexpr char GWCOMMDRVTCP_SIGNAL_WRITE = 'w';
inline constexpr char GWCOMMDRVTCP_SIGNAL_DISCONNECT = 'd';
inline constexpr char GWCOMMDRVTCP_SIGNAL_EXIT = 'x';
// The signal sender proves itself with a key drawn at every start.
inline constexpr RTS_UI32 GWCOMMDRVTCP_KEY_SIZE = 16;

extern "C" RTS_RESULT CmpGwCommDrvTcp__Entry(ComponentEntryRecord* pRecord);
