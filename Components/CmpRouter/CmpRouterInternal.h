// State and helpers shared by the parts of the router. All of it is guarded by the one
// router lock (g.hLock), which is recursive within a thread.
#pragma once

#include "CmpMemPoolItf.h"
#include "CmpRouterItf.h"
#include "SysSemItf.h"

#include <atomic>
#include <cstring>
#include <type_traits>

namespace router {

inline constexpr const char* kCmpName = "CmpRouter";
inline constexpr RTS_UI32 kMaxBlock = ROUTER_MAX_BLOCK_SIZE;
inline constexpr RTS_UI32 kQueuePerInterface = 3;
inline constexpr RTS_UI32 kQueueRecords = 5;
inline constexpr RTS_UI32 kQueueMaxAgeMs = 3000;
inline constexpr RTS_UI32 kLoopEntries = 20;
inline constexpr RTS_UI32 kLoopLifetimeMs = 10000;
inline constexpr RTS_UI32 kNumProtocolIds = ROUTER_MAX_PROTOCOL_ID + 1;
inline constexpr RTS_UI32 kAddressUpdatePeriodMs = 1000;
inline constexpr RTS_UI32 kNotificationSize = 42;
inline constexpr RTS_I32 kDefaultParallelOffset = 8;
// Longest header: 8 fixed bytes + 2 x 15 + 2 x 15 words, rounded up.
inline constexpr RTS_UI32 kMaxHeader = 68;

// A block deferred in an interface's send queue.
struct QueuedBlock {
    BlkDrvAddress receiver;
    RTS_UI32 ulQueuedAt;
    RTS_UI32 ulSize;
    RTS_UI8 data[kMaxBlock];
};
static_assert(sizeof(QueuedBlock) == 532);

// Memory of an interface's queue head: a pool without blocks whose used list holds the
// interface's QueuedBlocks.
inline constexpr RTS_UI32 kQueueHeadMemory = static_cast<RTS_UI32>(MEMPOOL_HEADER_SIZE + 8);

struct NetworkInterface {
    BlkDrvInterfaceInfo info;  // last registered; the name stays after unregistration
    RTS_UI32 ulAddressWords;   // node-address words this interface adds
    RTS_I32 iByteOffset;       // where a block address starts inside those words
    RTS_UI8 byMask;            // 0xF0: the subnet index shares the address's first byte
    RTS_UI8 prefix[4];
    RTS_UI32 ulLastAddressUpdate;
    RTS_UI32 ulAddressUpdateInterval;  // ms, 0 = none
    RTS_UI32 ulQueued;
    MemPoolHandle hQueue;
    RTS_UI32 bActive;
    NetworkInterfaceHandle hHandle;
    char szConfiguredName[ROUTER_NAME_LEN];
    RTS_UI32 ulLastUnregistration;
    RTS_UI32 bSubnet;
    RTS_UI32 ulSubnetIndex;
    alignas(16) RTS_UI8 queueHeadMemory[kQueueHeadMemory];
};

struct RouterInstance {
    NetworkInterface mainNet;  // first: the instance and its main net share one address
    RTS_UI32 ulNumSubnets;
    NetworkInterface* pSubnets;
    RTS_UI32 ulFreeBits;
    char szName[ROUTER_NAME_LEN];
    BlkDrvAddress parentBlkAddr;  // length 0: no parent known
    NodeAddr parentAddr;
    NodeAddr ownAddr;
    RTS_UI32 ulIndex;
};
// Instance and subnet arrays come zeroed from the heap.
static_assert(std::is_trivially_copyable_v<RouterInstance> && std::is_trivially_copyable_v<NetworkInterface>);

struct LoopEntry {
    RTS_UI16 usPacketId;  // 0 = free
    RTS_UI32 ulTime;
};

struct State {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    std::atomic<bool> bInitialized{false};
    std::atomic<bool> bRegistrationClosed{false};
    std::atomic<bool> bLogAddresses{false};
    RouterInstance* pInstances = nullptr;
    RTS_I32 iMaxRouters = 0;
    RTS_I32 iConfigured = 0;
    RTS_I32 iParallelOffset = kDefaultParallelOffset;
    RTS_I32 iEnableLoopDetection = 1;
    RTS_I32 iEnableParallelRouting = 2;
    RTS_UI32 ulLastAddressUpdate = 0;
    RouterProtocolHandler handlers[kNumProtocolIds] = {};
    bool bAnyHandler = false;
    LoopEntry loop[kLoopEntries] = {};
    MemPoolHandle hQueuePool = RTS_INVALID_HANDLE;
};
extern State g;

// Holds the router lock for a scope.
class Lock {
public:
    Lock() { SysSemEnter(g.hLock); }
    ~Lock() { SysSemLeave(g.hLock); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Gives up one level of the router lock for a scope (calls that take other locks first).
class Unlock {
public:
    Unlock() { SysSemLeave(g.hLock); }
    ~Unlock() { SysSemEnter(g.hLock); }
    Unlock(const Unlock&) = delete;
    Unlock& operator=(const Unlock&) = delete;
};

// ---------------------------------------------------------------------------------------------
// Byte helpers (address words are big-endian byte strings)

inline RTS_UI8* Bytes(RTS_UI16* p) { return reinterpret_cast<RTS_UI8*>(p); }
inline const RTS_UI8* Bytes(const RTS_UI16* p) { return reinterpret_cast<const RTS_UI8*>(p); }
inline constexpr RTS_UI32 RoundUp4(RTS_UI32 v) { return (v + 3u) & ~3u; }
// Bits the address occupies in its most significant word when right-aligned in words.
inline constexpr RTS_UI32 LastBits(RTS_I32 bits) { return bits <= 0 ? 16 : static_cast<RTS_UI32>((bits - 1) % 16) + 1; }

// The last `bits` bits of bytes[0, len) are all ones.
bool TailAllOnes(const RTS_UI8* bytes, RTS_UI32 len, RTS_UI32 bits);
// A block address that stands for every station of a net with that many address bits.
bool IsBroadcastBlkAddr(const BlkDrvAddress& addr, RTS_UI32 bits);
// The block address right-aligned in whole words.
void BlkAddrToNodeAddr(const BlkDrvAddress& blk, NodeAddr* pNode);
RTS_UI16 PacketId(RTS_UI32 tick, const NodeAddr& own);
// The id of this node's next broadcast: never one that a broadcast of this node carried within
// the loop lifetime.
RTS_UI16 NextBroadcastPacketId(RTS_UI32 now, const NodeAddr& own);

// ---------------------------------------------------------------------------------------------
// Lookups (router lock held)

RouterInstance* InstanceAt(RTS_I32 index);
// nullOrInvalidIsZero: null and -1 stand for instance 0.
RouterInstance* InstanceFromHandle(RTS_HANDLE hRouter, bool nullOrInvalidIsZero);
NetworkInterface* InterfaceFromHandle(NetworkInterfaceHandle h);
inline bool IsMainNet(const RouterInstance* I, const NetworkInterface* T) { return T == &I->mainNet; }
RouterInstance* OwnerOf(const NetworkInterface* T);
bool HasParent(const RouterInstance* I);
RTS_UI32 FreeBitsOf(const RouterInstance* I);
void LogAddress(const RouterInstance* I);

// ---------------------------------------------------------------------------------------------
// Headers

struct Packet {
    RTS_UI8* pBlock;
    RTS_UI32 ulSize;
    RTS_UI32 ulHeaderLength;
    PeerAddress receiver;
    PeerAddress sender;
    BlkDrvAddress senderBlk;
    RTS_I32 iTrimmedWords;  // words cut from a relative receiver when the header was written
};

// Writes the 6-byte form; sets the header length and the sender that points into it.
RTS_RESULT WriteHeader6(const RouterInstance* I, const PeerAddress& receiver, RTS_UI8 protocol, RTS_UI8 messageId,
                        RTS_UI8 priority, RTS_UI8* pOut, Packet* pPacket);
// Writes the 8-byte (broadcast) form with a fresh packet id.
void WriteHeader8(const RouterInstance* I, RTS_UI8 protocol, RTS_UI8 messageId, RTS_UI8 priority, RTS_UI8* pOut,
                  Packet* pPacket);

// ---------------------------------------------------------------------------------------------
// Routing (router lock held)

RTS_RESULT Route(RouterInstance* I, NetworkInterface* A, Packet& packet, bool bQueue);
RTS_RESULT SendOnInterface(NetworkInterface* T, const BlkDrvAddress& target, RTS_UI8* pBlock, RTS_UI32 ulSize,
                           bool bQueue);
void DiscardQueue(NetworkInterface* T);
void ResendQueued();
void ResetLoopTable(RTS_UI32 now);

// ---------------------------------------------------------------------------------------------
// Address services

// A request or notification that arrived on A (router lock held).
RTS_RESULT AddressServiceReceive(RouterInstance* I, NetworkInterface* A, const BlkDrvAddress& senderBlk,
                                 bool bFromMainNet, RTS_UI8 protocol, DataUnit payload);
RTS_RESULT SendAddressRequest(RouterInstance* I);
RTS_RESULT SendAddressNotification(RouterInstance* I, NetworkInterface* subnet);
// The comm cycle's update: requests on due main nets, notifications on due subnets.
void PeriodicAddressUpdate();

// ---------------------------------------------------------------------------------------------
// Parallel routing

bool NeedsExtraWord(const RouterInstance* X);
// Rewrites a unicast for instance J into pOut (kMaxBlock bytes); packet then describes pOut.
RTS_RESULT RewriteUnicast(const RouterInstance* I, const RouterInstance* J, Packet& packet, RTS_UI8* pOut);
// Writes a copy of a broadcast for instance J into pOut; *pulSize is the copy's size.
RTS_RESULT RewriteBroadcast(const RouterInstance* I, const RouterInstance* J, const Packet& packet, RTS_UI8* pOut,
                            RTS_UI32* pulSize);

}  // namespace router
