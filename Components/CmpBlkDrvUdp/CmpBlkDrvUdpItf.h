// The UDP block driver: carries router blocks as UDP datagrams over IPv4, one datagram per
// block. It gives the router one network interface per usable network adapter (a local one on
// 127.0.0.1 when there is none), each on UDP port 1740 plus a port index 0-3 so that up to four
// runtimes share an address. Its task "BlkDrvUdp" receives and follows changes of the adapter
// list; sends run on the caller's thread. The component exports no functions.
#pragma once

#include "CmpRouterItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpBlkDrvUdp = 7;
inline constexpr RTS_UI32 CMP_VERSION_CmpBlkDrvUdp = RTS_CMP_VERSION;
inline constexpr const char* BLKDRVUDP_CMP_NAME = "CmpBlkDrvUdp";

inline constexpr RTS_UI16 BLKDRVUDP_BASE_PORT = 1740;
inline constexpr RTS_UI32 BLKDRVUDP_PORT_INDICES = 4;  // ports 1740-1743
inline constexpr RTS_UI32 BLKDRVUDP_MAX_BLOCK = 512;
inline constexpr RTS_UI32 BLKDRVUDP_RECEIVE_BUFFER = 600;  // a longer datagram is cut and dropped
inline constexpr RTS_I32 BLKDRVUDP_SOCKET_BUFFER = 65536;
inline constexpr RTS_UI32 BLKDRVUDP_LOCAL_ADDRESS = 0x7F000001u;  // host order
inline constexpr const char* BLKDRVUDP_LOCAL_NAME = "ether local";

// Section [CmpBlkDrvUdp].
inline constexpr const char* BLKDRVUDP_SETTINGS_SECTION = "CmpBlkDrvUdp";
inline constexpr const char* BLKDRVUDPKEY_MAX_INTERFACES = "MaxInterfaces";
inline constexpr RTS_I32 BLKDRVUDPVALUE_MAX_INTERFACES_DEFAULT = 8;
inline constexpr RTS_I32 BLKDRVUDPVALUE_MAX_INTERFACES_LIMIT = 15;
inline constexpr const char* BLKDRVUDPKEY_UPDATE_CYCLE_TIME = "UdpSysSocketUpdateCycleTime";
inline constexpr RTS_I32 BLKDRVUDPVALUE_UPDATE_CYCLE_TIME_DEFAULT = 5;  // seconds
inline constexpr const char* BLKDRVUDPKEY_SORT_ADAPTERS = "SortAdaptersAtStartup";
inline constexpr const char* BLKDRVUDPKEY_SEND_GLOBAL_BROADCAST = "SendGlobalBroadcast";
inline constexpr const char* BLKDRVUDPKEY_DEFAULT_PORT_INDEX = "DefaultPortIndex";
inline constexpr const char* BLKDRVUDPKEY_BIND_OPTION = "BindOption";
inline constexpr const char* BLKDRVUDPKEY_SORT_OPTION = "SortOption";
// Interface entries "itf.<n>.<key>".
inline constexpr const char* BLKDRVUDPKEY_ITF = "itf";
inline constexpr const char* BLKDRVUDPKEY_ADAPTER_NAME_UNICODE = "AdapterNameUnicode";
inline constexpr const char* BLKDRVUDPKEY_ADAPTER_NAME = "AdapterName";
inline constexpr const char* BLKDRVUDPKEY_IPADDRESS = "ipaddress";
inline constexpr const char* BLKDRVUDPKEY_NETWORKMASK = "networkmask";
inline constexpr const char* BLKDRVUDPKEY_DO_NOT_USE = "DoNotUse";
inline constexpr const char* BLKDRVUDPKEY_NAME = "name";
inline constexpr const char* BLKDRVUDPKEY_PORTINDEX = "portindex";
inline constexpr const char* BLKDRVUDPKEY_PPP_REMOTE_ADDRESS = "PPPRemoteAddress";

// BindOption: 0 each socket on its interface's address (plus a receive socket on the subnet
// broadcast address, since Linux gives broadcasts only to sockets bound to them or to any
// address); 1 on any address; 2 exclusive probe, shared bind, and the broadcast socket.
inline constexpr RTS_I32 BLKDRVUDP_BIND_INTERFACE = 0;
inline constexpr RTS_I32 BLKDRVUDP_BIND_ANY = 1;
inline constexpr RTS_I32 BLKDRVUDP_BIND_SHARED = 2;
// SortOption bits.
inline constexpr RTS_I32 BLKDRVUDP_SORT_RECEIVE_BY_SUBNET = 1;
inline constexpr RTS_I32 BLKDRVUDP_SORT_SEND_BY_SUBNET = 2;

// The task.
inline constexpr const char* BLKDRVUDP_TASK_NAME = "BlkDrvUdp";
inline constexpr const char* BLKDRVUDP_TASK_GROUP = "Communication";
inline constexpr RTS_UI32 BLKDRVUDP_TASK_PRIORITY = 95;

// The driver's send operation (a BlkDrvSendFunc); hInterface is the slot index.
RTS_RESULT BlkDrvUdpSend(RTS_UI32 hInterface, BlkDrvAddress receiver, DataUnit block);

// The (n + 2)-bit block address of host part h and port index p, most significant byte first.
BlkDrvAddress BlkDrvUdpEncodeAddress(RTS_UI32 ulHostPart, RTS_UI32 ulPortIndex, RTS_UI16 usAddressBytes,
                                     RTS_UI16 usHostBits);

extern "C" RTS_RESULT CmpBlkDrvUdp__Entry(ComponentEntryRecord* pRecord);
