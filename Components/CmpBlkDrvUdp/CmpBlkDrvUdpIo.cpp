// The datagrams: the task "BlkDrvUdp" that receives them and hands them to the router, and the
// send operation the router calls.
#include "CmpBlkDrvUdpInternal.h"

#include "CmpLogItf.h"
#include "SysTaskStop.h"
#include "SysTimeItf.h"

#include <cstring>

namespace blkdrvudp {

namespace {

struct Datagram {
    RTS_UI8 data[BLKDRVUDP_RECEIVE_BUFFER];
    RTS_I32 size = 0;
    RTS_UI32 senderAddress = 0;  // host order
    RTS_UI16 senderPort = 0;
};

bool Readable(SysSockHandle h, RTS_UI32 pass, SysSockFdSet* pReadSet) {
    RTS_I32 count = 0;
    if (SysSockIoctl(h, SOCKET_FIONREAD, &count) == ERR_OK && count > 0) return true;
    // An empty datagram reports 0 bytes and would stay in front of every later one: a socket
    // that is ready all the same is read. The task's select tells it; polling asks now.
    if (pReadSet != nullptr) return pass == 0 && SysSockFdIsset(h, pReadSet) != 0;
    SysSockFdSet one;
    SysSockFdZero(&one);
    SysSockFdInit(h, &one);
    SysSockTimeout now{0, 0};
    RTS_I32 ready = 0;
    return SysSockSelect(SOCKET_FD_SETSIZE, &one, nullptr, nullptr, &now, &ready) == ERR_OK && ready > 0;
}

// One datagram of the socket into d; false when there was none.
bool ReadOne(SysSockHandle h, Datagram* d) {
    SysSockAddr from{};
    RTS_RESULT result = ERR_FAILED;
    d->size = SysSockRecvFrom(h, reinterpret_cast<char*>(d->data), sizeof(d->data), 0, &from, sizeof(from), &result);
    if (result != ERR_OK || d->size <= 0) return false;
    d->senderAddress = SysSockNtohl(from.sin_addr);
    d->senderPort = SysSockNtohs(from.sin_port);
    return true;
}

// The datagram a slot's sockets have; the broadcast socket first. Checks of the sender are
// made here, under the driver lock. True when a datagram was read (accepted or not).
bool ReceiveOne(Slot& s, RTS_UI32 pass, SysSockFdSet* pReadSet, Datagram* d, bool* pAccepted) {
    *pAccepted = false;
    if (s.hSocket == RTS_INVALID_HANDLE) return false;
    bool read = false;
    for (SysSockHandle h : {s.hBroadcastSocket, s.hSocket}) {
        if (h == RTS_INVALID_HANDLE || !Readable(h, pass, pReadSet)) continue;
        read = ReadOne(h, d);
        if (read) break;
    }
    if (!read) return false;
    // Router blocks come only from the driver's own ports; a block is at most 512 bytes, so a
    // longer datagram (the buffer is larger to tell them apart) is no block.
    if (d->senderPort < BLKDRVUDP_BASE_PORT || d->senderPort >= BLKDRVUDP_BASE_PORT + BLKDRVUDP_PORT_INDICES) return true;
    if (static_cast<RTS_UI32>(d->size) > BLKDRVUDP_MAX_BLOCK) return true;
    // Our own broadcasts come back to us.
    if (d->senderAddress == s.ulIpAddress && d->senderPort == PortOf(s.ulPortIndex)) return true;
    *pAccepted = true;
    return true;
}

bool InSubnet(const Slot& s, RTS_UI32 address) {
    return (address & ~s.ulHostMask) == (s.ulIpAddress & ~s.ulHostMask);
}

// Reads one datagram of slot j and hands it on; false when the slot had nothing to read.
bool Receive(RTS_UI32 j, RTS_UI32 pass, SysSockFdSet* pReadSet) {
    Datagram d;
    NetworkInterfaceHandle hInterface = NETWORKINTERFACE_INVALID;
    BlkDrvAddress sender{};
    {
        DriverLock lock;
        if (j >= g.ulSlots || !Active(g.pSlots[j])) return false;
        bool accepted = false;
        if (!ReceiveOne(g.pSlots[j], pass, pReadSet, &d, &accepted)) return false;
        if (!accepted) return true;
        const Slot* delivering = &g.pSlots[j];
        if ((g.iSortOption & BLKDRVUDP_SORT_RECEIVE_BY_SUBNET) != 0 && !InSubnet(*delivering, d.senderAddress)) {
            delivering = nullptr;
            for (RTS_UI32 k = 0; k < g.ulSlots && delivering == nullptr; ++k) {
                if (Active(g.pSlots[k]) && InSubnet(g.pSlots[k], d.senderAddress)) delivering = &g.pSlots[k];
            }
            if (delivering == nullptr) return true;
        }
        const RTS_UI32 index = d.senderPort - BLKDRVUDP_BASE_PORT;
        sender = BlkDrvUdpEncodeAddress(d.senderAddress & delivering->ulHostMask, index, delivering->usAddressBytes,
                                        delivering->usHostBits);
        hInterface = delivering->hNetworkInterface;
    }
    // Without the driver lock: the router may send through the driver from this thread.
    if (hInterface != NETWORKINTERFACE_INVALID) {
        RouterHandleData(hInterface, sender, DataUnit{d.data, static_cast<RTS_UI32>(d.size)});
    }
    return true;
}

RTS_UI32 TaskBody(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    while (!p->exitRequest) {
        SysSockFdSet readSet;
        SysSockFdZero(&readSet);
        {
            DriverLock lock;
            RefreshWhenDue();
            for (RTS_UI32 j = 0; j < g.ulSlots; ++j) {
                const Slot& s = g.pSlots[j];
                if (!Active(s)) continue;
                for (SysSockHandle h : {s.hSocket, s.hBroadcastSocket}) {
                    if (h != RTS_INVALID_HANDLE) SysSockFdInit(h, &readSet);
                }
            }
        }
        if (readSet.fd_count == 0) {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
            continue;
        }
        SysSockTimeout timeout{0, 97000};
        RTS_I32 ready = 0;
        const RTS_RESULT result = SysSockSelect(SOCKET_FD_SETSIZE, &readSet, nullptr, nullptr, &timeout, &ready);
        if (result == ERR_SOCK_TIMEDOUT) continue;
        if (result != ERR_OK) {
            if (g.ulSelectFailures < kSelectFailuresLogged) {
                ++g.ulSelectFailures;
                LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_WARNING, result, 12,
                       "CAL_SysSockSelect failed, this may decrease the communication performance");
            }
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 20);
            continue;
        }
        if (!Poll(&readSet)) SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

RTS_RESULT OnException(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP, RTS_UINTPTR ulSP) {
    const char* name = SysTaskGetName(hTask, nullptr);
    LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_EXCEPTION, ulCode, 13,
           "*EXCEPTION* <task>%s</task> <IP>0x%lx</IP> <BP>0x%lx</BP> <SP>0x%lx</SP>", name != nullptr ? name : "",
           static_cast<unsigned long>(ulIP), static_cast<unsigned long>(ulBP), static_cast<unsigned long>(ulSP));
    if (g.bMultitasking) StartTask();
    return ERR_OK;
}

// Sends one datagram from the slot's socket; the caller holds the socket lock.
RTS_RESULT SendTo(const Slot& s, RTS_UI32 address, RTS_UI32 index, const DataUnit& block) {
    SysSockAddr to{};
    to.sin_family = SOCKET_AF_INET;
    to.sin_port = SysSockHtons(PortOf(index));
    to.sin_addr = SysSockHtonl(address);
    RTS_RESULT result = ERR_FAILED;
    const RTS_I32 sent = SysSockSendTo(s.hSocket, reinterpret_cast<const char*>(block.pData),
                                       static_cast<RTS_I32>(block.ulCount), 0, &to, sizeof(to), &result);
    if (result == ERR_SOCK_WOULDBLOCK || result == ERR_SOCK_NOBUFS) return ERR_NO_BUFFER;
    if (result != ERR_OK || sent != static_cast<RTS_I32>(block.ulCount)) return ERR_FAILED;
    return ERR_OK;
}

RTS_RESULT SendBroadcast(const Slot& s, const DataUnit& block) {
    RTS_UI32 destinations[2];
    RTS_UI32 count = 1;
    if (IsLocal(s)) {
        destinations[0] = BLKDRVUDP_LOCAL_ADDRESS;
    } else if (s.ulPppRemoteAddress != 0) {
        destinations[0] = s.ulPppRemoteAddress;
    } else {
        destinations[0] = BroadcastAddressOf(s, g.bSendGlobalBroadcast);
        // The own address reaches the other runtimes of this device on their ports.
        destinations[1] = s.ulIpAddress;
        count = 2;
    }
    RTS_RESULT overall = ERR_OK;
    for (RTS_UI32 i = 0; i < count; ++i) {
        for (RTS_UI32 index = 0; index < BLKDRVUDP_PORT_INDICES; ++index) {
            const RTS_RESULT result = SendTo(s, destinations[i], index, block);
            if (result != ERR_OK) overall = result;
        }
    }
    return overall;
}

bool IsBroadcast(const Slot& s, const BlkDrvAddress& receiver) {
    if (receiver.ulLength == 0) return true;
    const RTS_UI32 bits = s.usHostBits + 2u;
    for (RTS_UI32 bit = 0; bit < bits; ++bit) {
        const RTS_UI8 byte = receiver.byAddress[receiver.ulLength - 1 - bit / 8];
        if ((byte & (1u << (bit % 8))) == 0) return false;
    }
    return true;
}

RTS_UI64 ValueOf(const BlkDrvAddress& a) {
    RTS_UI64 v = 0;
    for (RTS_UI32 i = 0; i < a.ulLength; ++i) v = (v << 8) | a.byAddress[i];
    return v;
}

// The slot a block for an address outside the slot's adapter subnet leaves through (and its
// sender rewritten for), when SortOption asks for it; the slot itself otherwise.
RTS_UI32 SlotForDestination(RTS_UI32 j, RTS_UI32 destination, const DataUnit& block) {
    const Slot& s = g.pSlots[j];
    if ((g.iSortOption & BLKDRVUDP_SORT_SEND_BY_SUBNET) == 0 || s.ulHostMask != 0xFFFFFFFFu || s.ulAdapterMask == 0 ||
        s.ulAdapterMask == kNoAdapterMask || ((destination ^ s.ulIpAddress) & s.ulAdapterMask) == 0) {
        return j;
    }
    for (RTS_UI32 k = 0; k < g.ulSlots; ++k) {
        const Slot& t = g.pSlots[k];
        if (k == j || !Active(t) || t.hSocket == RTS_INVALID_HANDLE || t.ulHostMask != 0xFFFFFFFFu ||
            t.ulAdapterMask == kNoAdapterMask || ((destination ^ t.ulIpAddress) & t.ulAdapterMask) != 0) {
            continue;
        }
        PeerAddress receiver{}, sender{};
        if (RouterGetBlkAddresses(block.pData, block.ulCount, &receiver, &sender, nullptr) != ERR_OK) return j;
        const RTS_UI32 words = (t.usAddressBytes + 1u) / 2u;
        if (sender.ulLength != words) return j;
        const BlkDrvAddress own =
            BlkDrvUdpEncodeAddress(t.ulIpAddress & t.ulHostMask, t.ulPortIndex, t.usAddressBytes, t.usHostBits);
        RTS_UI8* bytes = reinterpret_cast<RTS_UI8*>(sender.pAddress);
        const RTS_UI32 pad = words * 2u - own.ulLength;
        memset(bytes, 0, pad);
        memcpy(bytes + pad, own.byAddress, own.ulLength);
        return k;
    }
    return j;
}

}  // namespace

RTS_RESULT StartTask() {
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle task = SysTaskCreate2(BLKDRVUDP_TASK_NAME, BLKDRVUDP_TASK_GROUP, TaskBody, nullptr,
                                        BLKDRVUDP_TASK_PRIORITY, 0, 0, OnException, &result);
    if (task == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    g.hTask = task;
    return SysTaskResume(task);
}

bool StopTask() {
    SysTaskHandle task = g.hTask.exchange(RTS_INVALID_HANDLE);
    if (task == RTS_INVALID_HANDLE) return true;
    SysTaskSetExit(task);
    return SysTaskExitStopped(SysTaskExit(task, 5000), CMPID_CmpBlkDrvUdp, "the sockets and tables");
}

void RefreshWhenDue() {
    if (g.iCycleTimeS <= 0) return;
    const RTS_UI32 now = SysTimeGetMs();
    if (now - g.ulLastRefresh > static_cast<RTS_UI32>(g.iCycleTimeS) * 1000u) {
        g.ulLastRefresh = now;
        RefreshAdapters();
    }
}

bool Poll(SysSockFdSet* pReadSet) {
    bool any = false;
    for (RTS_UI32 j = 0; j < g.ulSlots; ++j) {
        for (RTS_UI32 pass = 0; pass < kDatagramsPerSlot; ++pass) {
            if (!Receive(j, pass, pReadSet)) break;
            any = true;
        }
    }
    return any;
}

}  // namespace blkdrvudp

using namespace blkdrvudp;

RTS_RESULT BlkDrvUdpSend(RTS_UI32 hInterface, BlkDrvAddress receiver, DataUnit block) {
    if (block.ulCount > BLKDRVUDP_MAX_BLOCK || (block.ulCount > 0 && block.pData == nullptr)) return ERR_PARAMETER;
    std::lock_guard<std::mutex> guard(g.socketLock);
    if (hInterface >= g.ulSlots || g.pSlots == nullptr) return ERR_PARAMETER;
    const Slot& s = g.pSlots[hInterface];
    if (!Active(s) || (receiver.ulLength != 0 && receiver.ulLength != s.usAddressBytes)) return ERR_PARAMETER;
    if (s.hSocket == RTS_INVALID_HANDLE) return ERR_FAILED;
    if (IsBroadcast(s, receiver)) return SendBroadcast(s, block);
    const RTS_UI64 value = ValueOf(receiver);
    const RTS_UI32 index = static_cast<RTS_UI32>((value >> s.usHostBits) & 3u);
    const RTS_UI32 destination = (s.ulIpAddress & ~s.ulHostMask) | (static_cast<RTS_UI32>(value) & s.ulHostMask);
    const RTS_UI32 k = SlotForDestination(hInterface, destination, block);
    return SendTo(g.pSlots[k], destination, index, block);
}
