// The router: layer 3 of the online protocol. Block drivers register their network
// interfaces and hand it every received block; the protocols above it (name service,
// channel layer) send messages through it. Several router instances may run in one device,
// each with one main net and up to 14 subnets; instances route to each other in parallel.
//
// Router headers and node-address words are big-endian on the wire and held in wire order
// in memory.
#pragma once

#include "CmpCommunicationLibItf.h"
#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpRouter = 24;
inline constexpr RTS_UI32 CMP_VERSION_CmpRouter = RTS_CMP_VERSION;

// ---------------------------------------------------------------------------------------------
// Result codes

inline constexpr RTS_RESULT ERR_MSGSIZE = 258;            // the payload does not fit into one block
inline constexpr RTS_RESULT ERR_ROUTER_NO_ROUTE = 259;    // no way to the receiver
inline constexpr RTS_RESULT ERR_ROUTER_BAD_OFFSET = 262;  // relative offset beyond the address
// Results of protocol handlers.
inline constexpr RTS_RESULT ERR_PACKET_INVALID = 288;
inline constexpr RTS_RESULT ERR_PACKET_UNHANDLED = 289;
inline constexpr RTS_RESULT ERR_PACKET_VERSION = 290;

// ---------------------------------------------------------------------------------------------
// Router header

inline constexpr RTS_UI8 ROUTER_HEADER_MARKER = 0xC5;
inline constexpr RTS_UI32 ROUTER_MAX_BLOCK_SIZE = 512;
inline constexpr RTS_UI8 ROUTER_HOPCOUNT_START = 15;

// Protocol ids (header byte 3). 0, 5-63 and 65 are free for registered handlers.
inline constexpr RTS_UI8 RPROT_ADDRESS_REQUEST = 1;
inline constexpr RTS_UI8 RPROT_ADDRESS_NOTIFICATION = 2;
inline constexpr RTS_UI8 RPROT_NAMESERVICE_SERVER = 3;
inline constexpr RTS_UI8 RPROT_NAMESERVICE_CLIENT = 4;
inline constexpr RTS_UI8 RPROT_CHANNEL = 64;
inline constexpr RTS_UI32 ROUTER_MAX_PROTOCOL_ID = 65;

// ---------------------------------------------------------------------------------------------
// Network interfaces

// Instance index * 0x10000 + 0xFFFF for a main net, + subnet index for a subnet.
typedef RTS_UI32 NetworkInterfaceHandle;
inline constexpr NetworkInterfaceHandle NETWORKINTERFACE_INVALID = 0xFFFFFFFFu;
inline constexpr RTS_UI32 NETWORKINTERFACE_MAINNET = 0xFFFF;

// Kinds of block driver.
inline constexpr RTS_UI16 BLKDRV_TYPE_UNKNOWN = 0;
inline constexpr RTS_UI16 BLKDRV_TYPE_TCP = 1;
inline constexpr RTS_UI16 BLKDRV_TYPE_UDP = 5;

// Sends one block to one station, or to every station of the net for a broadcast receiver
// (length 0 or all bits ones). ERR_OK when taken (also when it waits in the driver),
// ERR_NO_BUFFER when busy (offer it again later), anything else when it cannot be delivered.
// Called with the router lock held.
typedef RTS_RESULT (*BlkDrvSendFunc)(RTS_UI32 hInterface, BlkDrvAddress receiver, DataUnit block);

// What a block driver registers for one network interface.
inline constexpr RTS_UI32 BLKDRV_NAME_LEN = 20;
struct BlkDrvInterfaceInfo {
    BlkDrvSendFunc pfSend;
    RTS_UI32 hInterface;      // the driver's own handle, passed back on every send
    RTS_UI32 ulMaxBlockSize;  // stored rounded down to a multiple of 32
    RTS_UI32 ulAddressBits;   // significant bits of a block address (TCP 48)
    // Where a station's block address holds only the host part of its IPv4 address (UDP): the
    // interface's own IPv4 address (host order), from which the router tells a station's; 0
    // where the driver gives none (the field was reserved).
    RTS_UI32 ulIpAddress;
    BlkDrvAddress addrOwn;
    char szName[BLKDRV_NAME_LEN];
    RTS_UI16 BlkDrvType;
    RTS_UI16 usReserved;
    RTS_UI32 ulReserved2;
};
// The older registration takes the record up to and including the name.
inline constexpr RTS_SIZE BLKDRV_INTERFACE_INFO_OLD_SIZE = offsetof(BlkDrvInterfaceInfo, BlkDrvType);

// ---------------------------------------------------------------------------------------------
// Protocol handlers

// A handler registered with RouterRegisterProtocolHandler. The address words of the
// PeerAddress arguments lie in the received block and are valid only during the call.
typedef RTS_RESULT (*RouterProtocolHandler)(RTS_HANDLE hRouter, RTS_UI8 byProtocolId, PeerAddress sender,
                                            PeerAddress receiver, DataUnit payload, RTS_UI8 byMessageId,
                                            RTS_UI16 usSenderInfo);

// The receivers of the router's own protocol ids, called by name: the name-service server (3)
// and client (4) with the router lock held, the channel layer (64) with it released. The
// components that own them define them; hInterface is the arrival interface, or
// NETWORKINTERFACE_INVALID for a block sent by this device.
RTS_RESULT NSServerHandleData(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, RTS_UI8 byProtocolId,
                              RTS_UI8 byMessageId, PeerAddress sender, PeerAddress receiver, DataUnit payload,
                              RTS_UI16 usSenderInfo);
RTS_RESULT NSClientHandleData(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, RTS_UI8 byProtocolId,
                              RTS_UI8 byMessageId, PeerAddress sender, PeerAddress receiver, DataUnit payload,
                              RTS_UI16 usSenderInfo);
RTS_RESULT ChannelMgrHandleData(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, RTS_UI8 byProtocolId,
                                RTS_UI8 byMessageId, PeerAddress sender, PeerAddress receiver, DataUnit payload,
                                RTS_UI16 usSenderInfo);

// ---------------------------------------------------------------------------------------------
// [CmpRouter] settings

inline constexpr const char* ROUTER_SETTINGS_SECTION = "CmpRouter";
inline constexpr const char* ROUTERKEY_MAX_ROUTERS = "MaxRouters";
inline constexpr RTS_I32 ROUTERVALUE_MAX_ROUTERS_DEFAULT = 7;
inline constexpr RTS_I32 ROUTER_MAX_INSTANCES = 15;
inline constexpr const char* ROUTERKEY_ENABLE_LOOP_DETECTION = "EnableLoopDetection";
inline constexpr const char* ROUTERKEY_ENABLE_PARALLEL_ROUTING = "EnableParallelRouting";
inline constexpr const char* ROUTERKEY_MAINNET = "MainNet";
inline constexpr const char* ROUTERKEY_NUM_SUBNETS = "NumSubnets";
inline constexpr const char* ROUTERKEY_NAME = "Name";
inline constexpr const char* ROUTERKEY_SUBNET = "Subnet";
inline constexpr const char* ROUTERKEY_INTERFACE = "Interface";
inline constexpr const char* ROUTERKEY_ADDRESS_UPDATE_INTERVAL = "AddressUpdateInterval";
inline constexpr RTS_I32 ROUTERVALUE_ADDRESS_UPDATE_INTERVAL_DEFAULT = 60;  // seconds
inline constexpr RTS_I32 ROUTER_MAX_SUBNETS = 14;
inline constexpr RTS_UI32 ROUTER_NAME_LEN = 20;
// A configured main-net name that takes any interface whose name begins with "ether ".
inline constexpr const char* ROUTER_ANY_ETHER_NAME = "ether x";

// ---------------------------------------------------------------------------------------------
// Header and addresses

// Parses a router header. ERR_PARAMETER for missing records; ERR_FAILED for a malformed
// header. The results point into the block.
RTS_RESULT RouterGetBlkAddresses(RTS_UI8* pBlock, RTS_UI32 ulBlockSize, PeerAddress* pReceiver,
                                 PeerAddress* pSender, RTS_UI32* pulHeaderLength);
RTS_I32 RouterCompareAddresses(const PeerAddress* pA, const PeerAddress* pB);

// ---------------------------------------------------------------------------------------------
// Network interfaces and data

RTS_RESULT RouterRegisterNetworkInterface2(const BlkDrvInterfaceInfo* pInfo, NetworkInterfaceHandle* phInterface);
RTS_RESULT RouterRegisterNetworkInterface(const BlkDrvInterfaceInfo* pInfo, NetworkInterfaceHandle* phInterface);
RTS_RESULT RouterRegisterOnDemandNWInterface(const BlkDrvInterfaceInfo* pInfo, void* pIgnored,
                                             NetworkInterfaceHandle* phInterface);
RTS_RESULT RouterUnregisterNetworkInterface(NetworkInterfaceHandle hInterface);
// Called by a block driver, in its own thread, for every received block.
RTS_RESULT RouterHandleData(NetworkInterfaceHandle hInterface, BlkDrvAddress sender, DataUnit block);
RTS_RESULT RouterGetBlkDrvType(NetworkInterfaceHandle hInterface, RTS_UI8* pbyType);

// ---------------------------------------------------------------------------------------------
// Sending and protocols

RTS_RESULT RouterSend2(RTS_HANDLE hRouter, PeerAddress receiver, RTS_UI8 byProtocolId, RTS_UI8 byMessageId,
                       RTS_UI8 byPriority, DataUnit payload, RTS_I32 bQueue);
RTS_RESULT RouterSend(RTS_HANDLE hRouter, PeerAddress receiver, RTS_UI8 byProtocolId, RTS_UI8 byMessageId,
                      RTS_UI8 byPriority, DataUnit payload);
RTS_RESULT RouterRegisterProtocolHandler(RTS_UI32 ulProtocolId, RouterProtocolHandler pfHandler);

RTS_RESULT RouterGetMaxMessageSize(RTS_HANDLE hRouter, PeerAddress receiver, RTS_UI16* pusMaxSize);
RTS_RESULT RouterGetMaxMessageSizeByAddressLength(RTS_HANDLE hRouter, RTS_UI16 usAddressLength,
                                                  RTS_UI16* pusMaxSize);
RTS_RESULT RouterGetMaxAddressSize(RTS_HANDLE hRouter, PeerAddress receiver, RTS_UI8* pbyMaxSize);

// The host behind a peer address, as far as this device can tell: the network interface it is
// reached through and its station's block address with the part cleared that only tells the
// programs of one host apart (a TCP station's port, a UDP station's port index); and the
// station's IPv4 address (host order) where the interface tells it (TCP always, UDP when its
// driver gave the interface's own address), else 0.
struct RouterPeerHost {
    NetworkInterfaceHandle hInterface;
    BlkDrvAddress host;
    RTS_UI32 ulIpAddress;
};
// ERR_OK for a station of one of the instance's own nets (also through a parallel instance);
// ERR_ROUTER_NO_ROUTE for this device itself, a peer beyond another router (the parent) and an
// address that leads nowhere.
RTS_RESULT RouterGetPeerHost(RTS_HANDLE hRouter, PeerAddress peer, RouterPeerHost* pHost);
// ERR_OK when a block to the peer address would be delivered here, by the instance or through a
// parallel one (this device's own address in any of the forms that lead to it); ERR_FAILED
// otherwise.
RTS_RESULT RouterIsOwnAddress(RTS_HANDLE hRouter, PeerAddress peer);

// ---------------------------------------------------------------------------------------------
// Instances and addresses

// A null name gives instance 0. *phRouter is RTS_INVALID_HANDLE unless found.
RTS_RESULT RouterGetInstanceByName(const char* pszName, RTS_HANDLE* phRouter);
RTS_RESULT RouterGetName(RTS_HANDLE hRouter, char* pszName, RTS_UI32 ulBufferSize);
// A null or invalid (-1) router handle stands for instance 0.
RTS_RESULT RouterGetHostAddress(RTS_HANDLE hRouter, NodeAddr* pAddr);
RTS_RESULT RouterGetParentAddress(RTS_HANDLE hRouter, NodeAddr* pAddr);
// The node address of a station from its block address; type 0 gives instance 0's address.
RTS_RESULT RouterCalculateNodeAddr(RTS_UI16 usBlkDrvType, RTS_UI8 byAddressBits, const BlkDrvAddress* pBlkAddr,
                                   NodeAddr* pNodeAddr);

// ---------------------------------------------------------------------------------------------
// IEC parameter records (host ABI, result in the last field)

struct routergetinstancebyname_struct {
    const char* pszName;
    RTS_RESULT* pResult;  // may be null
    RTS_HANDLE RouterGetInstanceByName;
};
struct routergetname_struct {
    RTS_HANDLE hRouter;
    char* pszName;
    RTS_UI32 ulBufferSize;
    RTS_RESULT RouterGetName;
};
// The address record need not be aligned: it is written byte by byte.
struct routergethostaddress_struct {
    RTS_HANDLE hRouter;
    NodeAddr* pAddr;
    RTS_RESULT RouterGetHostAddress;
};
struct routergetparentaddress_struct {
    RTS_HANDLE hRouter;
    NodeAddr* pAddr;
    RTS_RESULT RouterGetParentAddress;
};

extern "C" {
void routergetinstancebyname(routergetinstancebyname_struct* p);
void routergetname(routergetname_struct* p);
void routergethostaddress(routergethostaddress_struct* p);
void routergetparentaddress(routergetparentaddress_struct* p);

RTS_RESULT CmpRouter__Entry(ComponentEntryRecord* pRecord);
}
