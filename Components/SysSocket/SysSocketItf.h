// IPv4 sockets for the components and for IEC code: wrappers of the operating system's socket
// calls with the runtime's socket result codes, small UDP helpers, socket objects (class 309)
// with the syslog log backend, the list of network adapters with address changes and ping.
//
// Numbers that cross this interface are the device's: option levels and names, message flags,
// the socket error numbers behind the result codes. The Linux half translates them.
#pragma once

#include "CmpLogItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysSocket = 273;
inline constexpr RTS_UI32 CMP_VERSION_SysSocket = RTS_CMP_VERSION;
// Versions of the IEC table's rows: the functions over OS sockets and over socket objects.
inline constexpr RTS_UI32 SYSSOCKET_IEC_VERSION = 0x03050F00;
inline constexpr RTS_UI32 SYSSOCKET2_IEC_VERSION = 0x03050E00;
// Owner name of the component's heap memory and pool extensions; its settings section.
inline constexpr const char* SYSSOCKET_COMPONENT_NAME = "SysSocket";
inline constexpr const char* SYSSOCKET_SETTINGS_SECTION = "SysSocket";

// Classes and interfaces.
inline constexpr RTS_UI32 CLASSID_SysSocket = 309;
inline constexpr RTS_UI32 CLASSID_TlsSocket = 103;
inline constexpr RTS_UI32 ITFID_SysSocketInterface = 304;
// The syslog backend answers the loggers' ILogBackend (ITFID_ILogBackend, CmpLogItf.h).

// ---------------------------------------------------------------------------------------------
// Socket result codes

inline constexpr RTS_RESULT ERR_SOCK_NOTINITIALIZED = 513;
inline constexpr RTS_RESULT ERR_SOCK_NOTSOCKET = 514;
inline constexpr RTS_RESULT ERR_SOCK_AFNOSUPPORT = 515;
inline constexpr RTS_RESULT ERR_SOCK_PROTONOSUPPORT = 516;
inline constexpr RTS_RESULT ERR_SOCK_NOBUFS = 517;
inline constexpr RTS_RESULT ERR_SOCK_WOULDBLOCK = 518;
inline constexpr RTS_RESULT ERR_SOCK_ADDRINUSE = 519;
inline constexpr RTS_RESULT ERR_SOCK_ADDRNOTAVAILABLE = 520;
inline constexpr RTS_RESULT ERR_SOCK_CONNREFUSED = 521;
inline constexpr RTS_RESULT ERR_SOCK_TIMEDOUT = 522;        // also: a select that found nothing ready
inline constexpr RTS_RESULT ERR_SOCK_HOSTNOTFOUND = 523;
inline constexpr RTS_RESULT ERR_SOCK_HOSTUNREACH = 524;
inline constexpr RTS_RESULT ERR_SOCK_ISCONNECTED = 525;
inline constexpr RTS_RESULT ERR_SOCK_NOTCONNECTED = 526;
inline constexpr RTS_RESULT ERR_SOCK_SHUTDOWN = 527;
inline constexpr RTS_RESULT ERR_SOCK_MSGSIZE = 528;
inline constexpr RTS_RESULT ERR_SOCK_CLOSED = 529;          // reset, aborted, network down, or closed by the peer

// The device's socket error numbers that the result codes stand for.
inline constexpr RTS_I32 SOCK_OSERR_NOTINITIALISED = 10093;
inline constexpr RTS_I32 SOCK_OSERR_INTR = 10004;
inline constexpr RTS_I32 SOCK_OSERR_ACCES = 10013;
inline constexpr RTS_I32 SOCK_OSERR_FAULT = 10014;
inline constexpr RTS_I32 SOCK_OSERR_INVAL = 10022;
inline constexpr RTS_I32 SOCK_OSERR_MFILE = 10024;
inline constexpr RTS_I32 SOCK_OSERR_WOULDBLOCK = 10035;
inline constexpr RTS_I32 SOCK_OSERR_ALREADY = 10037;
inline constexpr RTS_I32 SOCK_OSERR_NOTSOCK = 10038;
inline constexpr RTS_I32 SOCK_OSERR_DESTADDRREQ = 10039;
inline constexpr RTS_I32 SOCK_OSERR_MSGSIZE = 10040;
inline constexpr RTS_I32 SOCK_OSERR_PROTOTYPE = 10041;
inline constexpr RTS_I32 SOCK_OSERR_NOPROTOOPT = 10042;
inline constexpr RTS_I32 SOCK_OSERR_PROTONOSUPPORT = 10043;
inline constexpr RTS_I32 SOCK_OSERR_SOCKTNOSUPPORT = 10044;
inline constexpr RTS_I32 SOCK_OSERR_OPNOTSUPP = 10045;
inline constexpr RTS_I32 SOCK_OSERR_AFNOSUPPORT = 10047;
inline constexpr RTS_I32 SOCK_OSERR_ADDRINUSE = 10048;
inline constexpr RTS_I32 SOCK_OSERR_ADDRNOTAVAIL = 10049;
inline constexpr RTS_I32 SOCK_OSERR_NETDOWN = 10050;
inline constexpr RTS_I32 SOCK_OSERR_NETUNREACH = 10051;
inline constexpr RTS_I32 SOCK_OSERR_NETRESET = 10052;
inline constexpr RTS_I32 SOCK_OSERR_CONNABORTED = 10053;
inline constexpr RTS_I32 SOCK_OSERR_CONNRESET = 10054;
inline constexpr RTS_I32 SOCK_OSERR_NOBUFS = 10055;
inline constexpr RTS_I32 SOCK_OSERR_ISCONN = 10056;
inline constexpr RTS_I32 SOCK_OSERR_NOTCONN = 10057;
inline constexpr RTS_I32 SOCK_OSERR_SHUTDOWN = 10058;
inline constexpr RTS_I32 SOCK_OSERR_TIMEDOUT = 10060;
inline constexpr RTS_I32 SOCK_OSERR_CONNREFUSED = 10061;
inline constexpr RTS_I32 SOCK_OSERR_HOSTDOWN = 10064;
inline constexpr RTS_I32 SOCK_OSERR_HOSTUNREACH = 10065;
inline constexpr RTS_I32 SOCK_OSERR_HOST_NOT_FOUND = 11001;
inline constexpr RTS_I32 SOCK_OSERR_TRY_AGAIN = 11002;
inline constexpr RTS_I32 SOCK_OSERR_NO_RECOVERY = 11003;
inline constexpr RTS_I32 SOCK_OSERR_NO_DATA = 11004;

// The result code of one of the device's socket error numbers (ERR_FAILED for any other).
RTS_RESULT SysSockResultFromOsError(RTS_I32 osError);

// ---------------------------------------------------------------------------------------------
// Numbers of the device's socket interface

inline constexpr RTS_I32 SOCKET_AF_INET = 2;
inline constexpr RTS_I32 SOCKET_STREAM = 1;
inline constexpr RTS_I32 SOCKET_DGRAM = 2;
inline constexpr RTS_I32 SOCKET_RAW = 3;
inline constexpr RTS_I32 SOCKET_IPPROTO_IP = 0;
inline constexpr RTS_I32 SOCKET_IPPROTO_ICMP = 1;
inline constexpr RTS_I32 SOCKET_IPPROTO_TCP = 6;
inline constexpr RTS_I32 SOCKET_IPPROTO_UDP = 17;

// Option levels.
inline constexpr RTS_I32 SOCKET_SOL = 0xFFFF;
// Socket-level options.
inline constexpr RTS_I32 SOCKET_SO_DEBUG = 0x0001;
inline constexpr RTS_I32 SOCKET_SO_ACCEPTCONN = 0x0002;
inline constexpr RTS_I32 SOCKET_SO_REUSEADDR = 0x0004;
inline constexpr RTS_I32 SOCKET_SO_KEEPALIVE = 0x0008;
inline constexpr RTS_I32 SOCKET_SO_DONTROUTE = 0x0010;
inline constexpr RTS_I32 SOCKET_SO_BROADCAST = 0x0020;
inline constexpr RTS_I32 SOCKET_SO_LINGER = 0x0080;
inline constexpr RTS_I32 SOCKET_SO_OOBINLINE = 0x0100;
inline constexpr RTS_I32 SOCKET_SO_DONTLINGER = static_cast<RTS_I32>(~0x0080u);
inline constexpr RTS_I32 SOCKET_SO_SNDBUF = 0x1001;
inline constexpr RTS_I32 SOCKET_SO_RCVBUF = 0x1002;
inline constexpr RTS_I32 SOCKET_SO_SNDLOWAT = 0x1003;
inline constexpr RTS_I32 SOCKET_SO_RCVLOWAT = 0x1004;
inline constexpr RTS_I32 SOCKET_SO_SNDTIMEO = 0x1005;  // milliseconds
inline constexpr RTS_I32 SOCKET_SO_RCVTIMEO = 0x1006;  // milliseconds
inline constexpr RTS_I32 SOCKET_SO_ERROR = 0x1007;     // the device's socket error number
inline constexpr RTS_I32 SOCKET_SO_TYPE = 0x1008;
// TCP-level options.
inline constexpr RTS_I32 SOCKET_TCP_NODELAY = 0x0001;
// IP-level options as callers give them; 9-13 reach the operating system as 2-6.
inline constexpr RTS_I32 SOCKET_IP_OPTIONS = 1;
inline constexpr RTS_I32 SOCKET_IP_MULTICAST_IF = 9;
inline constexpr RTS_I32 SOCKET_IP_MULTICAST_TTL = 10;
inline constexpr RTS_I32 SOCKET_IP_MULTICAST_LOOP = 11;
inline constexpr RTS_I32 SOCKET_IP_ADD_MEMBERSHIP = 12;
inline constexpr RTS_I32 SOCKET_IP_DROP_MEMBERSHIP = 13;
inline constexpr RTS_I32 SOCKET_IP_DONTFRAGMENT = 14;
// The operating system's IP-level numbers (what the options above are given to it as).
inline constexpr RTS_I32 SOCKET_OSIP_OPTIONS = 1;
inline constexpr RTS_I32 SOCKET_OSIP_MULTICAST_IF = 2;
inline constexpr RTS_I32 SOCKET_OSIP_MULTICAST_TTL = 3;
inline constexpr RTS_I32 SOCKET_OSIP_MULTICAST_LOOP = 4;
inline constexpr RTS_I32 SOCKET_OSIP_ADD_MEMBERSHIP = 5;
inline constexpr RTS_I32 SOCKET_OSIP_DROP_MEMBERSHIP = 6;
inline constexpr RTS_I32 SOCKET_OSIP_TTL = 7;
inline constexpr RTS_I32 SOCKET_OSIP_TOS = 8;
inline constexpr RTS_I32 SOCKET_OSIP_DONTFRAGMENT = 9;
// The keep-alive setting of the whole system: option 8 with a value of exactly 28 bytes.
inline constexpr RTS_I32 SOCKET_KEEPALIVE_SETTING_LENGTH = 28;

// Message flags.
inline constexpr RTS_I32 SOCKET_MSG_OOB = 0x1;
inline constexpr RTS_I32 SOCKET_MSG_PEEK = 0x2;
inline constexpr RTS_I32 SOCKET_MSG_DONTROUTE = 0x4;
inline constexpr RTS_I32 SOCKET_MSG_WAITALL = 0x8;

// Shutdown directions.
inline constexpr RTS_I32 SOCKET_SD_RECEIVE = 0;
inline constexpr RTS_I32 SOCKET_SD_SEND = 1;
inline constexpr RTS_I32 SOCKET_SD_BOTH = 2;

// SysSockIoctl commands.
inline constexpr RTS_I32 SOCKET_FIONREAD = 1;  // bytes that can be read (u32 written to the argument)
inline constexpr RTS_I32 SOCKET_FIONBIO = 2;   // blocking mode (u32 read: non-zero = non-blocking)

inline constexpr RTS_UI32 SOCKET_INADDR_ANY = 0;
inline constexpr RTS_UI32 SOCKET_INADDR_BROADCAST = 0xFFFFFFFFu;

// Sockets per SysSockFdSet.
inline constexpr RTS_UI32 SOCKET_FD_SETSIZE = 64;
// Addresses of a host entry that SysSockGetHostByName sorts.
inline constexpr RTS_UI32 SOCKET_MAX_SORTED_ADDRESSES = 19;

// ---------------------------------------------------------------------------------------------
// Records

// The operating system's socket; RTS_INVALID_HANDLE (-1) is invalid.
typedef RTS_HANDLE SysSockHandle;

// IPv4 socket address as the operating system takes it: 16 bytes, port and address in network order.
struct SysSockAddr {
    RTS_UI16 sin_family;
    RTS_UI16 sin_port;
    RTS_UI32 sin_addr;
    RTS_UI8 sin_zero[8];
};
static_assert(sizeof(SysSockAddr) == 16);
static_assert(offsetof(SysSockAddr, sin_port) == 2 && offsetof(SysSockAddr, sin_addr) == 4 &&
              offsetof(SysSockAddr, sin_zero) == 8);

struct SysSockFdSet {
    RTS_UI32 fd_count;
    SysSockHandle fd_array[SOCKET_FD_SETSIZE];
};

// A null pointer means: wait without limit.
struct SysSockTimeout {
    RTS_I32 tv_sec;
    RTS_I32 tv_usec;
};

// A resolved host. The pointers lead into per-thread storage that stays valid until the next
// SysSockGetHostByName of the same thread.
struct SysSockHostEntry {
    char* h_name;
    char** h_aliases;
    RTS_I16 h_addrtype;
    RTS_I16 h_length;
    char** h_addr_list;
};

// The system keep-alive setting: word 3 the time, word 5 the interval, in milliseconds.
struct SysSockKeepAlive {
    RTS_UI32 words[7];
};
static_assert(sizeof(SysSockKeepAlive) == SOCKET_KEEPALIVE_SETTING_LENGTH);

// What a UDP receive reports about the datagram.
struct SysSockUdpRecvInfo {
    RTS_UI32 ulSenderAddress;     // network order
    char szSenderAddress[32];     // dotted text
    RTS_I32 iRecv;                // bytes received
    RTS_UI16 usRecvPort;          // host order
};

// The 40-byte form of syssockrecvfromudp, without the port.
struct SysSockIecUdpRecvInfo {
    RTS_UI32 ulSenderAddress;
    char szSenderAddress[32];
    RTS_I32 iRecv;
};
static_assert(sizeof(SysSockIecUdpRecvInfo) == 40);

// The record the create operation of a socket object takes.
inline constexpr RTS_UI32 SOCKET_CREATE_PLAIN = 1;
inline constexpr RTS_UI32 SOCKET_CREATE_TLS = 2;
struct SysSockCreateParameter {
    RTS_UI32 Kind;
    union {
        struct {
            RTS_I32 iFamily;
            RTS_I32 iType;
            RTS_I32 iProtocol;
        } Socket;
        RTS_HANDLE hTlsContext;  // interpreted by the TLS class
    } u;
};

// The IEC form of that record (syssock2create).
struct SysSockIecCreateParameter {
    RTS_I16 Kind;
    union {
        struct {
            RTS_I16 iFamily;
            RTS_I32 iType;
            RTS_I32 iProtocol;
        } Socket;
        RTS_HANDLE hTlsContext;
    } u;
};

// ---------------------------------------------------------------------------------------------
// Socket objects: interface 304 and the log backend (interface 22)

struct SysSocketInterface {
    ObjectBase* pBase;
    SysSockHandle (*Create)(SysSocketInterface* pItf, RTS_UI32 classId, SysSockCreateParameter* pParameter,
                            RTS_RESULT* pResult);
    RTS_RESULT (*Close)(SysSockHandle hSocket);
    RTS_RESULT (*SetOption)(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, char* pOptionValue,
                            RTS_I32 iOptionLength);
    RTS_RESULT (*GetOption)(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, char* pOptionValue,
                            RTS_I32* piOptionLength);
    RTS_RESULT (*Bind)(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32 iSockAddrSize);
    RTS_RESULT (*Listen)(SysSockHandle hSocket, RTS_I32 iMaxConnections);
    SysSockHandle (*Accept)(SysSocketInterface* pItf, RTS_UI32 classId, SysSockHandle hSocket,
                            SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize, RTS_RESULT* pResult);
    RTS_RESULT (*Connect)(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32 iSockAddrSize);
    RTS_RESULT (*Select)(SysSockHandle hSocket, RTS_I32 iWidth, SysSockFdSet* pRead, SysSockFdSet* pWrite,
                         SysSockFdSet* pExcept, SysSockTimeout* pTimeout, RTS_I32* pnReady);
    RTS_RESULT (*Shutdown)(SysSockHandle hSocket, RTS_I32 iHow);
    RTS_RESULT (*Ioctl)(SysSockHandle hSocket, RTS_I32 iCommand, RTS_I32* piParameter);
    RTS_I32 (*FdIsset)(SysSockHandle hSocket, SysSockFdSet* pSet);
    RTS_RESULT (*FdInit)(SysSockHandle hSocket, SysSockFdSet* pSet);
    RTS_I32 (*Recv)(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags, RTS_RESULT* pResult);
    RTS_I32 (*Send)(SysSockHandle hSocket, const char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                    RTS_RESULT* pResult);
    RTS_I32 (*RecvFrom)(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                        SysSockAddr* pFrom, RTS_I32 iFromLength, RTS_RESULT* pResult);
    RTS_I32 (*SendTo)(SysSockHandle hSocket, const char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                      SysSockAddr* pTo, RTS_I32 iToLength, RTS_RESULT* pResult);
    RTS_RESULT (*GetPeerName)(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize);
    RTS_RESULT (*GetSockName)(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize);
    RTS_UI32 (*ClassId)(SysSockHandle hSocket, RTS_RESULT* pResult);
};

// The syslog backend of a socket object (interface 22).
typedef ILogBackend SysSocketLogBackend;

// ---------------------------------------------------------------------------------------------
// Network adapters

// One record per IPv4 address of an adapter; owned by SysSocket, never freed by the caller.
struct SysSockAdapterInfo {
    RTS_UI32 ulSize;  // sizeof(SysSockAdapterInfo)
    RTS_UI32 ulVersion;
    RTS_UI32 ulAdapterNumber;  // 0, 1, 2 ... in order of discovery, never reused
    RTS_UI32 ulReserved;
    RTS_WCHAR* pwszName;         // adapter name, ":<n>" appended for the n-th further address
    RTS_WCHAR* pwszDescription;
    RTS_UI8 byMac[6];
    RTS_UI16 usType;  // SYSSOCK_ADAPTER_TYPE_*
    RTS_UI32 ulFlags;  // SYSSOCK_ADAPTER_FLAG_*
    RTS_UI32 ulIpAddress;  // network order
    RTS_UI32 ulSubnetMask;
    RTS_UI32 ulDefaultGateway;
};
inline constexpr RTS_UI32 SYSSOCK_ADAPTER_VERSION = 1;
inline constexpr RTS_UI32 SYSSOCK_ADAPTER_MAX_NAME = 256;  // characters of name and description

inline constexpr RTS_UI16 SYSSOCK_ADAPTER_TYPE_OTHER = 1;
inline constexpr RTS_UI16 SYSSOCK_ADAPTER_TYPE_LOOPBACK = 2;
inline constexpr RTS_UI16 SYSSOCK_ADAPTER_TYPE_PPP = 3;
inline constexpr RTS_UI16 SYSSOCK_ADAPTER_TYPE_WIRELESS = 4;

inline constexpr RTS_UI32 SYSSOCK_ADAPTER_FLAG_NOT_OPERATIONAL = 0x1;
inline constexpr RTS_UI32 SYSSOCK_ADAPTER_FLAG_SECONDARY = 0x2;
inline constexpr RTS_UI32 SYSSOCK_ADAPTER_FLAG_DHCP = 0x4;
inline constexpr RTS_UI32 SYSSOCK_ADAPTER_FLAG_CHANGEABLE = 0x10;
inline constexpr RTS_UI32 SYSSOCK_ADAPTER_FLAG_VALID = 0x20;
inline constexpr RTS_UI32 SYSSOCK_ADAPTER_FLAG_PRESENT = 0x8000;

// The IEC form of an adapter record: 1064 bytes, no pointers.
struct SysSockIecAdapterInfo {
    RTS_UI32 ulSize;  // 1064
    RTS_UI32 ulVersion;
    RTS_UI32 ulAdapterNumber;
    RTS_UI32 ulReserved;
    RTS_WCHAR wszName[256];
    RTS_WCHAR wszDescription[256];
    RTS_UI8 byMac[6];
    RTS_UI16 usType;
    RTS_UI32 ulFlags;
    RTS_UI32 ulIpAddress;
    RTS_UI32 ulSubnetMask;
    RTS_UI32 ulDefaultGateway;
};
static_assert(sizeof(SysSockIecAdapterInfo) == 1064);
static_assert(offsetof(SysSockIecAdapterInfo, wszName) == 16 && offsetof(SysSockIecAdapterInfo, wszDescription) == 528 &&
              offsetof(SysSockIecAdapterInfo, byMac) == 1040 && offsetof(SysSockIecAdapterInfo, usType) == 1046 &&
              offsetof(SysSockIecAdapterInfo, ulFlags) == 1048 && offsetof(SysSockIecAdapterInfo, ulIpAddress) == 1052 &&
              offsetof(SysSockIecAdapterInfo, ulDefaultGateway) == 1060);

// Settings of [SysSocket]: adapter entries "Adapter.<n>.<key>" from n = 0 without gaps.
inline constexpr const char* SYSSOCKET_KEY_ADAPTER = "Adapter";
inline constexpr const char* SYSSOCKET_KEY_ADAPTER_NAMEUNICODE = "NameUnicode";
inline constexpr const char* SYSSOCKET_KEY_ADAPTER_NAME = "Name";
inline constexpr const char* SYSSOCKET_KEY_ADAPTER_IPADDRESS = "ipaddress";
inline constexpr const char* SYSSOCKET_KEY_ADAPTER_SUBNETMASK = "subnetmask";
inline constexpr const char* SYSSOCKET_KEY_ADAPTER_GATEWAY = "gateway";
inline constexpr const char* SYSSOCKET_KEY_ADAPTER_ENABLESETIPANDMASK = "EnableSetIpAndMask";
// The syslog receiver.
inline constexpr const char* SYSSOCKET_KEY_SYSLOG_PORT = "sysLog.Port";
inline constexpr RTS_I32 SYSSOCKET_SYSLOG_PORT_DEFAULT = 514;
inline constexpr const char* SYSSOCKET_KEY_SYSLOG_IPADDRESS = "sysLog.IPAddress";
inline constexpr const char* SYSSOCKET_SYSLOG_IPADDRESS_DEFAULT = "127.0.0.1";

// Events of provider CMPID_SysSocket.
inline constexpr RTS_UI32 SYSSOCKET_EVT_BEFORE_IP_CHANGE = 0x10001;
inline constexpr RTS_UI32 SYSSOCKET_EVT_AFTER_IP_CHANGE = 0x10002;
inline constexpr RTS_UI32 SYSSOCKET_EVT_BEFORE_GATEWAY_CHANGE = 0x10003;
inline constexpr RTS_UI32 SYSSOCKET_EVT_AFTER_GATEWAY_CHANGE = 0x10004;
inline constexpr RTS_UI16 SYSSOCKET_EVTPARAMID_IpChange = 1;
inline constexpr RTS_UI16 SYSSOCKET_EVTPARAMID_GatewayChange = 2;
inline constexpr RTS_UI16 SYSSOCKET_EVTPARAM_VERSION = 1;

// A callback of a before-event may set Result: ERR_DONE_BY_LISTENER (56) when it made the change
// itself, any other non-zero value refuses it, ERR_OK lets it go on.
struct SysSockEventIpChange {
    RTS_WCHAR* pwszAdapterName;
    RTS_UI32* pIpAddress;
    RTS_UI32* pNetMask;
    RTS_RESULT Result;
};
struct SysSockEventGatewayChange {
    RTS_WCHAR* pwszAdapterName;
    RTS_UI32* pGateway;
    RTS_RESULT Result;
};

// ---------------------------------------------------------------------------------------------
// Native functions

SysSockHandle SysSockCreate(RTS_I32 iAddressFamily, RTS_I32 iType, RTS_I32 iProtocol, RTS_RESULT* pResult);
RTS_RESULT SysSockClose(SysSockHandle hSocket);
// The system keep-alive setting (option 8, 28 bytes) writes 24 into word 2 and 0 into words 4
// and 6 of the caller's value, as the device does.
RTS_RESULT SysSockSetOption(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, char* pOptionValue,
                            RTS_I32 iOptionLength);
RTS_RESULT SysSockGetOption(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, char* pOptionValue,
                            RTS_I32* piOptionLength);
RTS_RESULT SysSockBind(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32 iSockAddrSize);
RTS_RESULT SysSockListen(SysSockHandle hSocket, RTS_I32 iMaxConnections);
SysSockHandle SysSockAccept(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize,
                            RTS_RESULT* pResult);
RTS_RESULT SysSockConnect(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32 iSockAddrSize);
RTS_RESULT SysSockGetPeerName(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize);
RTS_RESULT SysSockGetSockName(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_I32* piSockAddrSize);
// Sets of up to 64 sockets; iWidth is not used. 522 when nothing became ready in time.
RTS_RESULT SysSockSelect(RTS_I32 iWidth, SysSockFdSet* pRead, SysSockFdSet* pWrite, SysSockFdSet* pExcept,
                         SysSockTimeout* pTimeout, RTS_I32* pnReady);
RTS_RESULT SysSockShutdown(SysSockHandle hSocket, RTS_I32 iHow);
RTS_RESULT SysSockIoctl(SysSockHandle hSocket, RTS_I32 iCommand, RTS_I32* piParameter);
RTS_I32 SysSockRecv(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags, RTS_RESULT* pResult);
RTS_I32 SysSockSend(SysSockHandle hSocket, const char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                    RTS_RESULT* pResult);
RTS_I32 SysSockRecvFrom(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                        SysSockAddr* pFrom, RTS_I32 iFromLength, RTS_RESULT* pResult);
RTS_I32 SysSockSendTo(SysSockHandle hSocket, const char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                      SysSockAddr* pTo, RTS_I32 iToLength, RTS_RESULT* pResult);
void SysSockFdZero(SysSockFdSet* pSet);
RTS_RESULT SysSockFdInit(SysSockHandle hSocket, SysSockFdSet* pSet);
RTS_I32 SysSockFdIsset(SysSockHandle hSocket, SysSockFdSet* pSet);
RTS_RESULT SysSockGetHostName(char* pszHostName, RTS_I32 iNameLength);
RTS_RESULT SysSockGetHostByName(const char* pszHostName, SysSockHostEntry* pHost);
RTS_RESULT SysSockInetNtoa(const RTS_UI32* pAddress, char* pszAddress, RTS_I32 iAddressSize);
RTS_RESULT SysSockInetAddr(const char* pszAddress, RTS_UI32* pAddress);
RTS_UI16 SysSockHtons(RTS_UI16 usValue);
RTS_UI32 SysSockHtonl(RTS_UI32 ulValue);
RTS_UI16 SysSockNtohs(RTS_UI16 usValue);
RTS_UI32 SysSockNtohl(RTS_UI32 ulValue);
RTS_HANDLE SysSockGetOSHandle(SysSockHandle hSocket);
// A second handle of the socket behind hSocket (closed with SysSockClose), and the socket's
// identity, the same through every handle of it while it is open. A user that keeps a handle
// across other callers' calls works on exactly the socket it was given through a handle of its
// own, even when another caller closed that handle and its number names another socket now.
SysSockHandle SysSockDuplicate(SysSockHandle hSocket, RTS_RESULT* pResult);
RTS_RESULT SysSockGetIdentity(SysSockHandle hSocket, RTS_UI64* pIdentity);

// UDP helpers.
SysSockHandle SysSockCreateUdp(void* pReserved, RTS_UI16 usPort, RTS_RESULT* pResult);
RTS_RESULT SysSockCloseUdp(SysSockHandle hSocket);
// An address text that does not parse sends nothing: 0 with ERR_PARAMETER (logged once).
RTS_I32 SysSockSendToUdp(SysSockHandle hSocket, RTS_UI16 usPort, const char* pszAddress, const char* pData,
                         RTS_I32 iDataSize, RTS_RESULT* pResult);
RTS_I32 SysSockRecvFromUdp(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, SysSockUdpRecvInfo* pInfo,
                           RTS_RESULT* pResult);
// ulTimeout in ms: 0 does not wait, 0xFFFFFFFF waits without limit.
RTS_I32 SysSockGetRecvSizeUdp(SysSockHandle hSocket, RTS_UI32 ulTimeout, RTS_RESULT* pResult);

// Not available on this platform: ERR_NOT_IMPLEMENTED.
RTS_RESULT SysSockSetIPAddress(char* pszCard, char* pszAddress);
RTS_RESULT SysSockSetSubnetMask(char* pszCard, char* pszMask);

// Adapters, address changes, ping.
SysSockAdapterInfo* SysSockGetFirstAdapterInfo(RTS_RESULT* pResult);
SysSockAdapterInfo* SysSockGetNextAdapterInfo(SysSockAdapterInfo* pPrevious, RTS_RESULT* pResult);
RTS_RESULT SysSockSetIpAddressAndNetMask(RTS_WCHAR* pwszAdapterName, RTS_UI32* pIpAddress, RTS_UI32* pNetMask);
RTS_RESULT SysSockSetDefaultGateway(RTS_WCHAR* pwszAdapterName, RTS_UI32* pGateway);
RTS_RESULT SysSockGetSubnetMask(const char* pszIpAddress, char* pszSubnetMask, RTS_I32 iSize);
RTS_RESULT SysSockPing(const char* pszHost, RTS_UI32 ulTimeout, RTS_UI32* pulReplyTime);

// ---------------------------------------------------------------------------------------------
// The operating-system half. Arguments are checked by the callers; numbers are the device's.
// Failures answer the result code of the translated error number.

SysSockHandle SysSockCreate_(RTS_I32 iAddressFamily, RTS_I32 iType, RTS_I32 iProtocol, RTS_RESULT* pResult);
RTS_RESULT SysSockClose_(SysSockHandle hSocket);
SysSockHandle SysSockDuplicate_(SysSockHandle hSocket, RTS_RESULT* pResult);
RTS_RESULT SysSockGetIdentity_(SysSockHandle hSocket, RTS_UI64* pIdentity);
// iLevel/iOption in the operating system's numbering (IP options already renumbered). On a
// failure *piOsError (optional) receives the device's error number.
RTS_RESULT SysSockSetOption_(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, const char* pOptionValue,
                             RTS_I32 iOptionLength, RTS_I32* piOsError);
RTS_RESULT SysSockGetOption_(SysSockHandle hSocket, RTS_I32 iLevel, RTS_I32 iOption, char* pOptionValue,
                             RTS_I32* piOptionLength);
RTS_RESULT SysSockBind_(SysSockHandle hSocket, const SysSockAddr* pSockAddr);
RTS_RESULT SysSockListen_(SysSockHandle hSocket, RTS_I32 iMaxConnections);
SysSockHandle SysSockAccept_(SysSockHandle hSocket, SysSockAddr* pSockAddr, RTS_RESULT* pResult);
RTS_RESULT SysSockConnect_(SysSockHandle hSocket, const SysSockAddr* pSockAddr);
RTS_RESULT SysSockGetPeerName_(SysSockHandle hSocket, SysSockAddr* pSockAddr);
RTS_RESULT SysSockGetSockName_(SysSockHandle hSocket, SysSockAddr* pSockAddr);
// Waits on the sets (null sets are empty) and leaves only the ready sockets in them; the number
// of ready sockets, or -1 with the result of the error.
RTS_I32 SysSockSelect_(SysSockFdSet* pRead, SysSockFdSet* pWrite, SysSockFdSet* pExcept,
                       const SysSockTimeout* pTimeout, RTS_RESULT* pResult);
RTS_RESULT SysSockShutdown_(SysSockHandle hSocket, RTS_I32 iHow);
RTS_RESULT SysSockIoctl_(SysSockHandle hSocket, RTS_I32 iCommand, RTS_I32* piParameter);
// Byte counts, or -1 with the result of the error.
RTS_I32 SysSockRecv_(SysSockHandle hSocket, char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                     SysSockAddr* pFrom, RTS_RESULT* pResult);
RTS_I32 SysSockSend_(SysSockHandle hSocket, const char* pBuffer, RTS_I32 iBufferSize, RTS_I32 iFlags,
                     const SysSockAddr* pTo, RTS_RESULT* pResult);
RTS_RESULT SysSockGetHostName_(char* pszHostName, RTS_I32 iNameLength);
RTS_RESULT SysSockGetHostByName_(const char* pszHostName, SysSockHostEntry* pHost);
RTS_RESULT SysSockInetNtoa_(RTS_UI32 ulAddress, char* pszAddress, RTS_SIZE size);
RTS_RESULT SysSockInetAddr_(const char* pszAddress, RTS_UI32* pAddress);

// ---------------------------------------------------------------------------------------------
// IEC parameter records (host ABI, the result in the last field)

struct syssockcreate_struct {
    RTS_I32 diAddressFamily;
    RTS_I32 diType;
    RTS_I32 diProtocol;
    RTS_RESULT* pResult;
    SysSockHandle SysSockCreate;
};
struct syssockclose_struct {
    SysSockHandle hSocket;
    RTS_RESULT SysSockClose;
};
struct syssocksetoption_struct {
    SysSockHandle hSocket;
    RTS_I32 diLevel;
    RTS_I32 diOption;
    char* pbyOptionValue;
    RTS_I32 diOptionLength;
    RTS_RESULT SysSockSetOption;
};
struct syssockgetoption_struct {
    SysSockHandle hSocket;
    RTS_I32 diLevel;
    RTS_I32 diOption;
    char* pbyOptionValue;
    RTS_I32* pdiOptionLength;
    RTS_RESULT SysSockGetOption;
};
struct syssockbind_struct {
    SysSockHandle hSocket;
    SysSockAddr* pSockAddr;
    RTS_I32 diSockAddrSize;
    RTS_RESULT SysSockBind;
};
struct syssocklisten_struct {
    SysSockHandle hSocket;
    RTS_I32 diMaxConnections;
    RTS_RESULT SysSockListen;
};
struct syssockaccept_struct {
    SysSockHandle hSocket;
    SysSockAddr* pSockAddr;
    RTS_I32* pdiSockAddrSize;
    RTS_RESULT* pResult;
    SysSockHandle SysSockAccept;
};
struct syssockconnect_struct {
    SysSockHandle hSocket;
    SysSockAddr* pSockAddr;
    RTS_I32 diSockAddrSize;
    RTS_RESULT SysSockConnect;
};
struct syssockgetpeername_struct {
    SysSockHandle hSocket;
    SysSockAddr* pSockAddr;
    RTS_I32* pdiSockAddrSize;
    RTS_RESULT SysSockGetPeerName;
};
struct syssockgetsockname_struct {
    SysSockHandle hSocket;
    SysSockAddr* pSockAddr;
    RTS_I32* pdiSockAddrSize;
    RTS_RESULT SysSockGetSockName;
};
struct syssockselect_struct {
    RTS_I32 diWidth;
    SysSockFdSet* fdRead;
    SysSockFdSet* fdWrite;
    SysSockFdSet* fdExcept;
    SysSockTimeout* ptvTimeout;
    RTS_I32* pnReady;
    RTS_RESULT SysSockSelect;
};
struct syssockshutdown_struct {
    SysSockHandle hSocket;
    RTS_I32 diHow;
    RTS_RESULT SysSockShutdown;
};
struct syssockioctl_struct {
    SysSockHandle hSocket;
    RTS_I32 diCommand;
    RTS_I32* pdiParameter;
    RTS_RESULT SysSockIoctl;
};
struct syssockrecv_struct {
    SysSockHandle hSocket;
    char* pbyBuffer;
    RTS_I32 diBufferSize;
    RTS_I32 diFlags;
    RTS_RESULT* pResult;
    RTS_I32 SysSockRecv;
};
struct syssocksend_struct {
    SysSockHandle hSocket;
    const char* pbyBuffer;
    RTS_I32 diBufferSize;
    RTS_I32 diFlags;
    RTS_RESULT* pResult;
    RTS_I32 SysSockSend;
};
struct syssockrecvfrom_struct {
    SysSockHandle hSocket;
    char* pbyBuffer;
    RTS_I32 diBufferSize;
    RTS_I32 diFlags;
    SysSockAddr* pSockAddr;
    RTS_I32 diSockAddrSize;
    RTS_RESULT* pResult;
    RTS_I32 SysSockRecvFrom;
};
struct syssocksendto_struct {
    SysSockHandle hSocket;
    const char* pbyBuffer;
    RTS_I32 diBufferSize;
    RTS_I32 diFlags;
    SysSockAddr* pSockAddr;
    RTS_I32 diSockAddrSize;
    RTS_RESULT* pResult;
    RTS_I32 SysSockSendTo;
};
struct syssockfdzero_struct {
    SysSockFdSet* pfs;
    RTS_RESULT SysSockFdZero;
};
struct syssockfdinit_struct {
    SysSockHandle hSocket;
    SysSockFdSet* pfs;
    RTS_RESULT SysSockFdInit;
};
struct syssockfdisset_struct {
    SysSockHandle hSocket;
    SysSockFdSet* pfs;
    RTS_I32 SysSockFdIsset;
};
struct syssockgethostname_struct {
    char* pszHostName;
    RTS_I32 diNameLength;
    RTS_RESULT SysSockGetHostName;
};
struct syssockgethostbyname_struct {
    const char* pszHostName;
    SysSockHostEntry* pHost;
    RTS_RESULT SysSockGetHostByName;
};
struct syssockinetntoa_struct {
    const RTS_UI32* pInAddr;
    char* pszIPAddress;
    RTS_I32 diIPAddressSize;
    RTS_RESULT SysSockInetNtoa;
};
struct syssockinetaddr_struct {
    const char* pszIPAddress;
    RTS_UI32* pInAddr;
    RTS_RESULT SysSockInetAddr;
};
struct syssockhtons_struct {
    RTS_UI16 usHost;
    RTS_UI16 SysSockHtons;
};
struct syssockhtonl_struct {
    RTS_UI32 ulHost;
    RTS_UI32 SysSockHtonl;
};
struct syssockntohs_struct {
    RTS_UI16 usNet;
    RTS_UI16 SysSockNtohs;
};
struct syssockntohl_struct {
    RTS_UI32 ulNet;
    RTS_UI32 SysSockNtohl;
};
struct syssockgetoshandle_struct {
    SysSockHandle hSocket;
    RTS_HANDLE SysSockGetOSHandle;
};
struct syssockcreateudp_struct {
    void* pReserved;
    RTS_UI16 usPort;
    RTS_RESULT* pResult;
    SysSockHandle SysSockCreateUdp;
};
struct syssockcloseudp_struct {
    SysSockHandle hSocket;
    RTS_RESULT SysSockCloseUdp;
};
struct syssocksendtoudp_struct {
    SysSockHandle hSocket;
    RTS_UI16 usPort;
    const char* pszAddress;
    const char* pbyData;
    RTS_I32 diDataSize;
    RTS_RESULT* pResult;
    RTS_I32 SysSockSendToUdp;
};
struct syssockrecvfromudp_struct {
    SysSockHandle hSocket;
    char* pbyData;
    RTS_I32 diDataSize;
    SysSockIecUdpRecvInfo* pRecvInfo;
    RTS_RESULT* pResult;
    RTS_I32 SysSockRecvFromUdp;
};
struct syssockrecvfromudp2_struct {
    SysSockHandle hSocket;
    char* pbyData;
    RTS_I32 diDataSize;
    SysSockUdpRecvInfo* pRecvInfo;
    RTS_RESULT* pResult;
    RTS_I32 SysSockRecvFromUdp2;
};
struct syssockgetrecvsizeudp_struct {
    SysSockHandle hSocket;
    RTS_UI32 udiTimeout;
    RTS_RESULT* pResult;
    RTS_I32 SysSockGetRecvSizeUdp;
};
struct syssocksetipaddress_struct {
    char* pszCard;
    char* pszIPAddress;
    RTS_RESULT SysSockSetIPAddress;
};
struct syssocksetsubnetmask_struct {
    char* pszCard;
    char* pszSubnetMask;
    RTS_RESULT SysSockSetSubnetMask;
};
struct syssockgetfirstadapterinfo_struct {
    SysSockIecAdapterInfo* pAdapterInfo;
    RTS_UI32* pulSize;
    RTS_RESULT* pResult;
    RTS_HANDLE SysSockGetFirstAdapterInfo;
};
struct syssockgetnextadapterinfo_struct {
    RTS_HANDLE hPrevious;
    SysSockIecAdapterInfo* pAdapterInfo;
    RTS_UI32* pulSize;
    RTS_RESULT* pResult;
    RTS_HANDLE SysSockGetNextAdapterInfo;
};
struct syssocksetipaddressandnetmask_struct {
    RTS_WCHAR* pwszAdapterName;
    RTS_UI32* pIpAddress;
    RTS_UI32* pNetMask;
    RTS_RESULT SysSockSetIpAddressAndNetMask;
};
struct syssocksetdefaultgateway_struct {
    RTS_WCHAR* pwszAdapterName;
    RTS_UI32* pGateway;
    RTS_RESULT SysSockSetDefaultGateway;
};
struct syssockgetsubnetmask_struct {
    const char* pszIpAddress;
    char* pszSubnetMask;
    RTS_I32 diSize;
    RTS_RESULT SysSockGetSubnetMask;
};
struct syssockping_struct {
    const char* pszHost;
    RTS_UI32 udiTimeout;
    RTS_UI32* pudiReplyTime;
    RTS_RESULT SysSockPing;
};

// Over socket objects: the handle is the SysSocketInterface pointer of syssock2create/accept.
typedef RTS_HANDLE SysSock2Handle;
struct syssock2create_struct {
    SysSockIecCreateParameter* pCreateParameter;
    RTS_RESULT* pResult;
    SysSock2Handle SysSock2Create;
};
struct syssock2accept_struct {
    SysSock2Handle hSocket;
    SysSockAddr* pSockAddr;
    RTS_I32* pdiSockAddrSize;
    RTS_RESULT* pResult;
    SysSock2Handle SysSock2Accept;
};
struct syssock2close_struct {
    SysSock2Handle hSocket;
    RTS_RESULT SysSock2Close;
};
struct syssock2bind_struct {
    SysSock2Handle hSocket;
    SysSockAddr* pSockAddr;
    RTS_I32 diSockAddrSize;
    RTS_RESULT SysSock2Bind;
};
struct syssock2connect_struct {
    SysSock2Handle hSocket;
    SysSockAddr* pSockAddr;
    RTS_I32 diSockAddrSize;
    RTS_RESULT SysSock2Connect;
};
struct syssock2listen_struct {
    SysSock2Handle hSocket;
    RTS_I32 diMaxConnections;
    RTS_RESULT SysSock2Listen;
};
struct syssock2fdinit_struct {
    SysSock2Handle hSocket;
    SysSockFdSet* pfs;
    RTS_RESULT SysSock2FdInit;
};
struct syssock2fdisset_struct {
    SysSock2Handle hSocket;
    SysSockFdSet* pfs;
    RTS_UI8 SysSock2FdIsset;  // TRUE / FALSE
};
struct syssock2getoption_struct {
    SysSock2Handle hSocket;
    RTS_I32 diLevel;
    RTS_I32 diOption;
    char* pbyOptionValue;
    RTS_I32* pdiOptionLength;
    RTS_RESULT SysSock2GetOption;
};
struct syssock2setoption_struct {
    SysSock2Handle hSocket;
    RTS_I32 diLevel;
    RTS_I32 diOption;
    char* pbyOptionValue;
    RTS_I32 diOptionLength;
    RTS_RESULT SysSock2SetOption;
};
struct syssock2getpeername_struct {
    SysSock2Handle hSocket;
    SysSockAddr* pSockAddr;
    RTS_I32* pdiSockAddrSize;
    RTS_RESULT SysSock2GetPeerName;
};
struct syssock2getsockname_struct {
    SysSock2Handle hSocket;
    SysSockAddr* pSockAddr;
    RTS_I32* pdiSockAddrSize;
    RTS_RESULT SysSock2GetSockName;
};
struct syssock2ioctl_struct {
    SysSock2Handle hSocket;
    RTS_I32 diCommand;
    RTS_I32* pdiParameter;
    RTS_RESULT SysSock2Ioctl;
};
struct syssock2recv_struct {
    SysSock2Handle hSocket;
    char* pbyBuffer;
    RTS_I32 diBufferSize;
    RTS_I32 diFlags;
    RTS_RESULT* pResult;
    RTS_I32 SysSock2Recv;
};
struct syssock2send_struct {
    SysSock2Handle hSocket;
    const char* pbyBuffer;
    RTS_I32 diBufferSize;
    RTS_I32 diFlags;
    RTS_RESULT* pResult;
    RTS_I32 SysSock2Send;
};
struct syssock2recvfrom_struct {
    SysSock2Handle hSocket;
    char* pbyBuffer;
    RTS_I32 diBufferSize;
    RTS_I32 diFlags;
    SysSockAddr* pSockAddr;
    RTS_I32 diSockAddrSize;
    RTS_RESULT* pResult;
    RTS_I32 SysSock2RecvFrom;
};
struct syssock2sendto_struct {
    SysSock2Handle hSocket;
    const char* pbyBuffer;
    RTS_I32 diBufferSize;
    RTS_I32 diFlags;
    SysSockAddr* pSockAddr;
    RTS_I32 diSockAddrSize;
    RTS_RESULT* pResult;
    RTS_I32 SysSock2SendTo;
};
struct syssock2select_struct {
    SysSock2Handle hSocket;  // not used
    RTS_I32 diWidth;
    SysSockFdSet* fdRead;
    SysSockFdSet* fdWrite;
    SysSockFdSet* fdExcept;
    SysSockTimeout* ptvTimeout;
    RTS_I32* pnReady;
    RTS_RESULT SysSock2Select;
};
struct syssock2shutdown_struct {
    SysSock2Handle hSocket;
    RTS_I32 diHow;
    RTS_RESULT SysSock2Shutdown;
};

extern "C" {
void syssockcreate(syssockcreate_struct* p);
void syssockclose(syssockclose_struct* p);
void syssocksetoption(syssocksetoption_struct* p);
void syssockgetoption(syssockgetoption_struct* p);
void syssockbind(syssockbind_struct* p);
void syssocklisten(syssocklisten_struct* p);
void syssockaccept(syssockaccept_struct* p);
void syssockconnect(syssockconnect_struct* p);
void syssockgetpeername(syssockgetpeername_struct* p);
void syssockgetsockname(syssockgetsockname_struct* p);
void syssockselect(syssockselect_struct* p);
void syssockshutdown(syssockshutdown_struct* p);
void syssockioctl(syssockioctl_struct* p);
void syssockrecv(syssockrecv_struct* p);
void syssocksend(syssocksend_struct* p);
void syssockrecvfrom(syssockrecvfrom_struct* p);
void syssocksendto(syssocksendto_struct* p);
void syssockfdzero(syssockfdzero_struct* p);
void syssockfdinit(syssockfdinit_struct* p);
void syssockfdisset(syssockfdisset_struct* p);
void syssockgethostname(syssockgethostname_struct* p);
void syssockgethostbyname(syssockgethostbyname_struct* p);
void syssockinetntoa(syssockinetntoa_struct* p);
void syssockinetaddr(syssockinetaddr_struct* p);
void syssockhtons(syssockhtons_struct* p);
void syssockhtonl(syssockhtonl_struct* p);
void syssockntohs(syssockntohs_struct* p);
void syssockntohl(syssockntohl_struct* p);
void syssockgetoshandle(syssockgetoshandle_struct* p);
void syssockcreateudp(syssockcreateudp_struct* p);
void syssockcloseudp(syssockcloseudp_struct* p);
void syssocksendtoudp(syssocksendtoudp_struct* p);
void syssockrecvfromudp(syssockrecvfromudp_struct* p);
void syssockrecvfromudp2(syssockrecvfromudp2_struct* p);
void syssockgetrecvsizeudp(syssockgetrecvsizeudp_struct* p);
void syssocksetipaddress(syssocksetipaddress_struct* p);
void syssocksetsubnetmask(syssocksetsubnetmask_struct* p);
void syssockgetfirstadapterinfo(syssockgetfirstadapterinfo_struct* p);
void syssockgetnextadapterinfo(syssockgetnextadapterinfo_struct* p);
void syssocksetipaddressandnetmask(syssocksetipaddressandnetmask_struct* p);
void syssocksetdefaultgateway(syssocksetdefaultgateway_struct* p);
void syssockgetsubnetmask(syssockgetsubnetmask_struct* p);
void syssockping(syssockping_struct* p);

void syssock2create(syssock2create_struct* p);
void syssock2accept(syssock2accept_struct* p);
void syssock2close(syssock2close_struct* p);
void syssock2bind(syssock2bind_struct* p);
void syssock2connect(syssock2connect_struct* p);
void syssock2listen(syssock2listen_struct* p);
void syssock2fdinit(syssock2fdinit_struct* p);
void syssock2fdisset(syssock2fdisset_struct* p);
void syssock2getoption(syssock2getoption_struct* p);
void syssock2setoption(syssock2setoption_struct* p);
void syssock2getpeername(syssock2getpeername_struct* p);
void syssock2getsockname(syssock2getsockname_struct* p);
void syssock2ioctl(syssock2ioctl_struct* p);
void syssock2recv(syssock2recv_struct* p);
void syssock2send(syssock2send_struct* p);
void syssock2recvfrom(syssock2recvfrom_struct* p);
void syssock2sendto(syssock2sendto_struct* p);
void syssock2select(syssock2select_struct* p);
void syssock2shutdown(syssock2shutdown_struct* p);

RTS_RESULT SysSocket__Entry(ComponentEntryRecord* pRecord);
}
