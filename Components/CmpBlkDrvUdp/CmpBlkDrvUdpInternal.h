// State shared by the parts of the UDP block driver.
//
// Locks: the driver lock (a SysSem) guards the slot table against the task's refresh and
// receive; the router calls into the driver (sends) with its own lock held, and the refresh
// calls the router with the driver lock held, so the send path must not take the driver lock.
// It takes the socket lock instead, which guards what a send reads of a slot (addresses,
// masks, the socket) and is never held while calling out of the driver.
#pragma once

#include "CmpBlkDrvUdpItf.h"
#include "SysSemItf.h"
#include "SysSocketItf.h"
#include "SysTaskItf.h"

#include <atomic>
#include <mutex>

namespace blkdrvudp {

inline constexpr RTS_UI32 kMaskNotConfigured = 0x5A5A5A5Au;
inline constexpr RTS_UI32 kNoAdapterMask = 0xFFFFFFFFu;
inline constexpr RTS_UI32 kNameChars = 256;
inline constexpr RTS_UI32 kMaxSortedAdapters = 30;
inline constexpr RTS_UI32 kDatagramsPerSlot = 5;
inline constexpr RTS_UI32 kSelectFailuresLogged = 10;

struct Slot {
    RTS_UI32 ulIpAddress = 0;  // host order; 0 = free
    RTS_UI32 ulHostMask = 0;
    RTS_UI32 ulAdapterMask = 0;
    RTS_UI16 usAddressBytes = 0;
    RTS_UI16 usHostBits = 0;
    NetworkInterfaceHandle hNetworkInterface = NETWORKINTERFACE_INVALID;
    SysSockHandle hSocket = RTS_INVALID_HANDLE;
    SysSockHandle hBroadcastSocket = RTS_INVALID_HANDLE;
    RTS_UI32 ulPortIndex = 0;
    SysSockAdapterInfo* pAdapter = nullptr;
    // Configuration, kept when the slot is reset.
    RTS_UI32 ulCfgIpAddress = 0;
    RTS_UI32 ulCfgMask = kMaskNotConfigured;
    RTS_UI32 ulPppRemoteAddress = 0;
    RTS_I32 lCfgPortIndex = -1;
    RTS_WCHAR wszAdapterName[kNameChars] = {};
    char szName[BLKDRV_NAME_LEN] = {};
};

struct ExcludedAdapter {
    RTS_UI32 ulIpAddress;
    RTS_UI32 ulMask;
    RTS_WCHAR wszAdapterName[kNameChars];
};

struct State {
    bool bInitialized = false;
    std::atomic<bool> bMultitasking{false};
    std::atomic<bool> bRunning{false};
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    std::mutex socketLock;
    std::atomic<SysTaskHandle> hTask{RTS_INVALID_HANDLE};
    // Settings.
    RTS_I32 iCycleTimeS = BLKDRVUDPVALUE_UPDATE_CYCLE_TIME_DEFAULT;
    bool bSortAtStartup = false;
    bool bSendGlobalBroadcast = false;
    RTS_UI32 ulDefaultPortIndex = 0;
    RTS_I32 iBindOption = BLKDRVUDP_BIND_INTERFACE;
    RTS_I32 iSortOption = 0;
    // Tables.
    RTS_UI32 ulSlots = 0;
    RTS_UI32 ulConfiguredSlots = 0;
    Slot* pSlots = nullptr;
    RTS_UI32 ulExcluded = 0;
    ExcludedAdapter* pExcluded = nullptr;
    // Run time.
    RTS_UI32 ulLastRefresh = 0;
    RTS_UI32 ulSelectFailures = 0;
};
extern State g;

// Holds the driver lock for a scope.
class DriverLock {
public:
    DriverLock() { SysSemEnter(g.hLock); }
    ~DriverLock() { SysSemLeave(g.hLock); }
    DriverLock(const DriverLock&) = delete;
    DriverLock& operator=(const DriverLock&) = delete;
};

inline bool Active(const Slot& s) { return s.ulIpAddress != 0; }
inline bool IsLocal(const Slot& s) { return s.ulIpAddress == BLKDRVUDP_LOCAL_ADDRESS; }
inline bool MaskConfigured(const Slot& s) { return s.ulCfgMask != kMaskNotConfigured; }
inline RTS_UI16 PortOf(RTS_UI32 index) { return static_cast<RTS_UI16>(BLKDRVUDP_BASE_PORT + index); }
// Where the slot's broadcasts go (host order): the adapter's subnet for an interface with mask
// 0.0.0.0 unless global broadcasts are asked for, else the interface's own subnet (for mask
// 0.0.0.0 that is 255.255.255.255). Its receive socket for broadcasts listens there too.
inline RTS_UI32 BroadcastAddressOf(const Slot& s, bool sendGlobalBroadcast) {
    if (s.ulHostMask == 0xFFFFFFFFu && s.ulAdapterMask != kNoAdapterMask && !sendGlobalBroadcast) {
        return s.ulIpAddress | ~s.ulAdapterMask;
    }
    return s.ulIpAddress | s.ulHostMask;
}

// Dotted text of a host-order address.
struct Dotted {
    explicit Dotted(RTS_UI32 hostOrder);
    char text[20];
};

// Configuration (CmpBlkDrvUdpConfig.cpp).
RTS_RESULT ReadConfiguration();  // allocates the tables
void FreeTables();

// Adapters and slots (CmpBlkDrvUdpAdapters.cpp); driver lock held.
void ResetSlot(Slot& s);
void CloseSockets(Slot& s);
void SortAdapters();
void RefreshAdapters();
void UnregisterAll();

// Receiving (CmpBlkDrvUdpIo.cpp).
RTS_RESULT StartTask();
// False when the task could not be stopped: it may still use the sockets and tables (logged).
bool StopTask();
// Reads up to five datagrams per slot; true when anything was read. Without a read set
// (polling mode) only sockets with readable bytes are read.
bool Poll(SysSockFdSet* pReadSet);
void RefreshWhenDue();

}  // namespace blkdrvudp
