// The TCP block driver: carries router blocks over TCP. It registers one network interface
// (always a main net), listens for programming systems and gateways, opens client
// connections on demand, frames each block with an 8-byte header on the byte stream and
// hands every complete received block to the router. Its task "BlkDrvTcp" does all socket
// work except sending, which runs in the caller's thread.
#pragma once

#include "CmpRouterItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpBlkDrvTcp = 48;
inline constexpr RTS_UI32 CMP_VERSION_CmpBlkDrvTcp = RTS_CMP_VERSION;

// Frame on the wire (little-endian): magic, length including these 8 bytes, one block.
inline constexpr RTS_UI32 BLKDRVTCP_MAGIC = 0xE8170100u;
inline constexpr RTS_UI32 BLKDRVTCP_HEADER_SIZE = 8;
inline constexpr RTS_UI32 BLKDRVTCP_MAX_FRAME = BLKDRVTCP_HEADER_SIZE + ROUTER_MAX_BLOCK_SIZE;

// The driver's handle at the router and the kind of its interface.
inline constexpr RTS_UI32 BLKDRVTCP_INTERFACE_HANDLE = 0x12345678u;
inline constexpr RTS_UI32 BLKDRVTCP_ADDRESS_BITS = 48;
inline constexpr RTS_UI32 BLKDRVTCP_ADDRESS_LEN = 6;  // port (big-endian) + IPv4 in network order

// Connection states; TCPCONN_CLOSE is added to one that is to be closed.
inline constexpr RTS_UI32 TCPCONN_ACCEPTED = 1;
inline constexpr RTS_UI32 TCPCONN_CONNECTED = 2;
inline constexpr RTS_UI32 TCPCONN_CONNECTING = 6;
inline constexpr RTS_UI32 TCPCONN_CLOSE = 8;

// The static pool holds this many connections of both kinds together.
inline constexpr RTS_UI32 BLKDRVTCP_MAX_CONNECTIONS = 5;

// Section [CmpBlkDrvTcp].
inline constexpr const char* BLKDRVTCP_SETTINGS_SECTION = "CmpBlkDrvTcp";
inline constexpr const char* BLKDRVTCPKEY_MAX_SERVER_CONNECTIONS = "MaxServerConnections";
inline constexpr const char* BLKDRVTCPKEY_ENABLE_CLIENT = "EnableClient";
inline constexpr const char* BLKDRVTCPKEY_ENABLE_SERVER = "EnableServer";
inline constexpr const char* BLKDRVTCPKEY_LISTEN_PORT = "ListenPort";
inline constexpr RTS_I32 BLKDRVTCPVALUE_LISTEN_PORT_DEFAULT = 11740;
inline constexpr const char* BLKDRVTCPKEY_INACTIVITY_TIMEOUT = "InactivityTimeout";
inline constexpr RTS_I32 BLKDRVTCPVALUE_INACTIVITY_TIMEOUT_DEFAULT = 60;  // seconds
inline constexpr const char* BLKDRVTCPKEY_LOCAL_ACCESS_ONLY = "LocalAccessOnly";
inline constexpr const char* BLKDRVTCPKEY_LOCAL_ADDRESS = "LocalAddress";
inline constexpr const char* BLKDRVTCPKEY_PEER_ADDRESS = "PeerAddress";
inline constexpr const char* BLKDRVTCPKEY_IPADDRESS = "ipaddress";
inline constexpr const char* BLKDRVTCPKEY_NAME = "Name";
inline constexpr const char* BLKDRVTCPVALUE_NAME_DEFAULT = "BlkDrvTcp";

// The task.
inline constexpr const char* BLKDRVTCP_TASK_NAME = "BlkDrvTcp";
inline constexpr const char* BLKDRVTCP_TASK_GROUP = "Communication";
inline constexpr RTS_UI32 BLKDRVTCP_TASK_PRIORITY = 95;

// The driver's send operation (a BlkDrvSendFunc), called by the router with its lock held.
RTS_RESULT BlkDrvTcpSend(RTS_UI32 hInterface, BlkDrvAddress receiver, DataUnit block);

extern "C" RTS_RESULT CmpBlkDrvTcp__Entry(ComponentEntryRecord* pRecord);
