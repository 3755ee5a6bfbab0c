// State and helpers shared by the parts of the channel engine. One engine lock guards the engine
// fields of every channel; it is held only for short sections and never across a call into the
// router or a channel's owner.
#pragma once

#include "CmpChannelMgrItf.h"
#include "CmpChannelMgrPackages.h"
#include "SysSemItf.h"

#include <atomic>

namespace chmgr {

struct State {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    std::atomic<bool> bInitialized{false};
    RTS_UI32 ulChannelTimeout = CHANNELMGR_CHANNEL_TIMEOUT_DEFAULT;
    RTS_UI32 ulLogFilter = CHANNELMGR_PACKAGE_LOG_FILTER_DEFAULT;
    // Set once a channel set-up found the key in the configuration.
    std::atomic<bool> bFixedWindow{false};
    std::atomic<bool> bFixedRto{false};
    std::atomic<RTS_UI32> ulRtoPrintInterval{static_cast<RTS_UI32>(CHANNELMGR_RTO_PRINT_INTERVAL_DEFAULT)};
    // The configured RTO that was refused last (said once per value, not at every set-up).
    std::atomic<bool> bInvalidRtoLogged{false};
    std::atomic<RTS_I32> iInvalidRto{0};
};
extern State g;

class Lock {
public:
    Lock() { SysSemEnter(g.hLock); }
    ~Lock() { SysSemLeave(g.hLock); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// The flags word; bits 1, 3 and 4 change while other threads read it.
inline std::atomic_ref<RTS_UI16> Flags(ChannelBuffer* ch) { return std::atomic_ref<RTS_UI16>(ch->usFlags); }
inline bool HasFlag(ChannelBuffer* ch, RTS_UI16 flag) { return (Flags(ch).load() & flag) != 0; }
inline void SetFlag(ChannelBuffer* ch, RTS_UI16 flag) { Flags(ch).fetch_or(flag); }
inline void ClearFlag(ChannelBuffer* ch, RTS_UI16 flag) { Flags(ch).fetch_and(static_cast<RTS_UI16>(~flag)); }
inline bool IsServer(ChannelBuffer* ch) { return HasFlag(ch, CHF_SERVER); }

inline ChannelBlockSlot* Slots(ChannelBuffer* ch) {
    return reinterpret_cast<ChannelBlockSlot*>(reinterpret_cast<RTS_UI8*>(ch) + CHANNEL_HEADER_SIZE);
}
// The slot count is a power of two.
inline ChannelBlockSlot& SlotOf(ChannelBuffer* ch, RTS_UI32 ulBlockNr) {
    return Slots(ch)[ulBlockNr & static_cast<RTS_UI32>(ch->usSlots - 1)];
}
inline void FreeSlot(ChannelBlockSlot& slot) { slot = ChannelBlockSlot{}; }

inline PeerAddress PeerOf(ChannelBuffer* ch) {
    return PeerAddress{HasFlag(ch, CHF_RELATIVE) ? ADDRTYPE_RELATIVE : ADDRTYPE_ABSOLUTE, ch->byParentOffset,
                       ch->byAddrLen, ch->addrPeer};
}

inline bool Traced(RTS_UI32 bit) { return (g.ulLogFilter & bit) != 0; }

// Sending half: an acknowledgement number received in a package with these flags (engine lock
// held). True when the package asked for a block that was never sent (the caller logs it).
bool Acknowledge(ChannelBuffer* ch, RTS_UI32 ulAckNr, RTS_UI8 byPackageFlags, RTS_UI32 now);
// Window adaptation after every prepared block (engine lock held).
void AdaptWindow(ChannelBuffer* ch, bool retransmitted, RTS_UI32 now);

// The complete CRC-32 of a message.
RTS_UI32 MessageCrc(const RTS_UI8* pData, RTS_UI32 ulSize);

}  // namespace chmgr
