// The component frame of the channel server, the channel memory and the slot table, and the
// look-ups the engine and the service layer make on the slots.
#include "CmpChannelServerInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace chsrv {

// The one state record that the whole component shares: slot table, channel memory, limits, lock
// and event handles. CH_INIT2 fills it and CH_EXIT2 empties it again. The exported functions look
// at bInitialized before they take the lock, because the lock itself exists only between those two
// hooks.
State g;

namespace {

// The class whose object is created beside the logger.
constexpr RTS_UI32 kClassSysFile = 260;

// Views the plain flag word of a channel as an atomic, so that a load reads it in one piece even
// while another thread changes bits through the same kind of view.
std::atomic_ref<RTS_UI16> FlagsOf(ChannelBuffer* ch) { return std::atomic_ref<RTS_UI16>(ch->usFlags); }

// The slot of the channel with this id while it is in that state (lock held).
Slot* SlotOfChannel(RTS_UI32 ulChannelId, RTS_UI32 state) {
    // Without channels the modulo below would divide by zero, so a failed allocation
    // (usMaxChannels 0) ends here, and every look-up then answers null.
    if (ulChannelId > NETSERVER_MAX_CHANNEL_ID || g.usMaxChannels == 0 || g.pSlots == nullptr) return nullptr;
    // The slot index is the id modulo the number of slots. With 4 slots the ids 2, 6 and 10 all
    // land on slot 2, so the stored id has to match as well; otherwise an old id would reach the
    // channel that now uses the slot. Whoever gives a slot a new id must keep channelId %
    // usMaxChannels equal to its index.
    Slot* slot = &g.pSlots[ulChannelId % g.usMaxChannels];
    return slot->state == state && slot->channelId == ulChannelId ? slot : nullptr;
}

}  // namespace

// These three look-ups differ only in the state they ask for. The caller holds the lock and keeps
// it while it uses the slot, since state and id may change as soon as the lock is released.
Slot* OpenSlotOf(RTS_UI32 ulChannelId) { return SlotOfChannel(ulChannelId, NETSERVER_SLOT_OPEN); }
Slot* ClosingSlotOf(RTS_UI32 ulChannelId) { return SlotOfChannel(ulChannelId, NETSERVER_SLOT_CLOSING); }
Slot* FreeSlotOf(RTS_UI32 ulChannelId) { return SlotOfChannel(ulChannelId, NETSERVER_SLOT_FREE); }

// Searches by pointer and ignores the state, so a buffer is also found while its slot is closing;
// NetServerReleaseChannel depends on that to give back the last reference.
Slot* SlotOfBuffer(const ChannelBuffer* pChBuffer) {
    if (pChBuffer == nullptr || g.pSlots == nullptr) return nullptr;
    for (RTS_UI32 i = 0; i < g.usMaxChannels; ++i) {
        if (g.pSlots[i].pChannel == pChBuffer) return &g.pSlots[i];
    }
    return nullptr;
}

// Tells whether a package's sender is the peer the channel belongs to: the same kind of address,
// the same length and the same address words.
bool SamePeer(ChannelBuffer* pChBuffer, const PeerAddress& sender) {
    const bool relative = (FlagsOf(pChBuffer).load() & CHF_RELATIVE) != 0;
    if (relative != (sender.addressType == ADDRTYPE_RELATIVE)) return false;
    // The limit on the length keeps the comparison below inside addrPeer.
    if (pChBuffer->byAddrLen != sender.ulLength || sender.ulLength > MAX_NODEADDR_LEN) return false;
    // Lengths count 16-bit words, so an address of 3 words compares 6 bytes. Two empty addresses
    // are equal without a look at the pointer, which may then be null.
    return sender.ulLength == 0 ||
           (sender.pAddress != nullptr && memcmp(pChBuffer->addrPeer, sender.pAddress, sender.ulLength * 2) == 0);
}

// The returned address points into the caller's array and owns nothing, so the array must live as
// long as the address is used. The whole array is copied, while the length is cut to
// MAX_NODEADDR_LEN so that a reader cannot run past it.
PeerAddress CopyPeer(ChannelBuffer* pChBuffer, RTS_UI16 (&words)[MAX_NODEADDR_LEN]) {
    const bool relative = (FlagsOf(pChBuffer).load() & CHF_RELATIVE) != 0;
    memcpy(words, pChBuffer->addrPeer, sizeof(words));
    return PeerAddress{relative ? ADDRTYPE_RELATIVE : ADDRTYPE_ABSOLUTE, pChBuffer->byParentOffset,
                       std::min<RTS_UI32>(pChBuffer->byAddrLen, MAX_NODEADDR_LEN), words};
}

// A slot that still has references only becomes CLOSING, because its buffer is in use; the last
// NetServerReleaseChannel then makes it FREE. The state is decided from the reference count, so
// both must be seen under one hold of the lock.
void CloseSlot(Slot* slot) { slot->state = slot->refs == 0 ? NETSERVER_SLOT_FREE : NETSERVER_SLOT_CLOSING; }

// Does nothing when the event could not be created at start-up; channels work without it.
void PostClosed(RTS_UI16 usChannelId, RTS_RESULT reason) {
    if (g.hEventClosed == RTS_INVALID_HANDLE) return;
    // Subscribers get a 32-bit id: the 16-bit channel id in the low half, the fixed high word
    // above it.
    EVTPARAM_ChannelClosed param{EVT_CHANNEL_HIGH_WORD | usChannelId, reason};
    EventPost2(g.hEventClosed, EVTPARAMID_CHANNEL_CLOSED, EVTVERSION_CHANNEL_CLOSED, &param);
}

void PostOpened(RTS_UI16 usChannelId) {
    if (g.hEventOpened == RTS_INVALID_HANDLE) return;
    EVTPARAM_ChannelOpened param{EVT_CHANNEL_HIGH_WORD | usChannelId};
    EventPost2(g.hEventOpened, EVTPARAMID_CHANNEL_OPENED, EVTVERSION_CHANNEL_OPENED, &param);
}

}  // namespace chsrv

using namespace chsrv;

namespace {

cmpframe::CmLink s_cm;

// An event this component provides; one that a subscriber opened early already exists.
RTS_HANDLE CreateEvent(RTS_UI32 ulEventId, const char* failure) {
    // The result is preset to a failure, so that the log entry below does not report success if
    // the call leaves it untouched.
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hEvent = EventCreate(ulEventId, CMPID_CmpChannelServer, &result);
    // ERR_DUPLICATE means the event is there already, so it is opened instead. Any other failure
    // is only logged, and the invalid handle goes back to the caller, which lets start-up go on.
    if (hEvent == RTS_INVALID_HANDLE && result == ERR_DUPLICATE) {
        hEvent = EventOpen(ulEventId, CMPID_CmpChannelServer, &result);
    }
    if (hEvent == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_ERROR, result, 0, "%s", failure);
    }
    return hEvent;
}

// Creates the component's own logger and the object registered beside it, but only when the
// settings ask for it. Otherwise both members of the state keep their initial values and CH_EXIT2
// has nothing to delete.
void CreateLogger() {
    RTS_I32 enable = 0;
    SettgGetIntValue(CHANNELSERVER_SETTINGS_SECTION, CHANNELSERVER_KEY_ENABLE_LOGGER, &enable, 0, 0);
    if (enable == 0) return;
    LogOptions options{};
    snprintf(options.Name, sizeof(options.Name), "%s", CHANNELSERVER_LOGGER_NAME);
    options.bEnable = 1;
    options.Type = LT_DUMP_ALWAYS | LT_TIMESTAMP_MS | LT_HIGHSPEED;
    options.Filter = 0x7FFFFFFF;
    options.MaxEntries = 500;
    options.MaxFileSize = 100000;
    options.MaxFiles = 3;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hLogger = LogCreate(&options, &result);
    // A null handle is turned into RTS_INVALID_HANDLE, the one value CH_EXIT2 tests before it
    // deletes the logger.
    g.hLogger = hLogger != nullptr ? hLogger : RTS_INVALID_HANDLE;
    g.pLogFile = CMCreateInstance(kClassSysFile, &result);
    if (g.pLogFile != nullptr) CMRegisterInstance(kClassSysFile, 0, g.pLogFile);
}

// Sizes and allocates the memory of all channels (Algorithm of the start-up).
void AllocateChannels() {
    // Each variable holds its default before the setting is read, and the same default goes into
    // the call.
    RTS_I32 bufferSize = CHANNELSERVER_BUFFER_SIZE_DEFAULT;
    RTS_I32 maxChannels = CHANNELSERVER_MAX_CHANNELS_DEFAULT;
    SettgGetIntValue(CHANNELSERVER_SETTINGS_SECTION, CHANNELSERVER_KEY_BUFFER_SIZE, &bufferSize,
                     CHANNELSERVER_BUFFER_SIZE_DEFAULT, 0);
    SettgGetIntValue(CHANNELSERVER_SETTINGS_SECTION, CHANNELSERVER_KEY_MAX_CHANNELS, &maxChannels,
                     CHANNELSERVER_MAX_CHANNELS_DEFAULT, 0);
    RTS_I32 reclaimMs = CHANNELSERVER_RECLAIM_IDLE_AFTER_MS_DEFAULT;
    SettgGetIntValue(CHANNELSERVER_SETTINGS_SECTION, CHANNELSERVER_KEY_RECLAIM_IDLE_AFTER_MS, &reclaimMs,
                     CHANNELSERVER_RECLAIM_IDLE_AFTER_MS_DEFAULT, 0);
    // Raising the value to the minimum first also removes negative settings, which the cast would
    // turn into huge times.
    g.ulReclaimIdleMs = static_cast<RTS_UI32>(std::max(reclaimMs, CHANNELSERVER_RECLAIM_IDLE_AFTER_MS_MIN));
    RTS_I32 perHost = CHANNELSERVER_CHANNELS_PER_HOST_DEFAULT;
    SettgGetIntValue(CHANNELSERVER_SETTINGS_SECTION, CHANNELSERVER_KEY_CHANNELS_PER_HOST, &perHost,
                     CHANNELSERVER_CHANNELS_PER_HOST_DEFAULT, 0);
    RTS_I32 inProcess = CHANNELSERVER_IN_PROCESS_CHANNELS_DEFAULT;
    SettgGetIntValue(CHANNELSERVER_SETTINGS_SECTION, CHANNELSERVER_KEY_IN_PROCESS_CHANNELS, &inProcess,
                     CHANNELSERVER_IN_PROCESS_CHANNELS_DEFAULT, 0);
    // The sizes are computed in 64 bits so that the products below cannot overflow; a negative
    // setting counts as 0.
    RTS_UI64 B = bufferSize > 0 ? static_cast<RTS_UI64>(bufferSize) : 0;
    // Ids up to 0xFFFD map to slots: more slots than ids could never be reached.
    RTS_UI64 M = static_cast<RTS_UI64>(std::clamp<RTS_I32>(maxChannels, 1, NETSERVER_MAX_CHANNEL_ID + 1));
    // Each channel gets two halves of S bytes, one for the channel buffer and one for the reply. S
    // is rounded down to a multiple of 8 so that every half starts aligned: 100000 bytes for 8
    // channels give 100000 / 16 = 6250, rounded to 6248.
    RTS_UI64 S = (B / (2 * M)) & ~static_cast<RTS_UI64>(7);
    // When the halves would be too small, the configured number of channels gives way and is
    // derived from the memory instead, one channel per 4096 bytes. A budget of 10000 then gives 2
    // channels with halves of 2496 bytes.
    if (S < CHANNELSERVER_MIN_CHANNEL_BUFFER) {
        M = std::min<RTS_UI64>(B / 4096, NETSERVER_MAX_CHANNEL_ID + 1);
        // Less than 4096 bytes would leave no channel at all, so the budget is raised above the
        // setting to serve one channel with two halves of 2048 bytes.
        if (M < 1) {
            M = 1;
            B = 4096;
        }
        S = (B / (2 * M)) & ~static_cast<RTS_UI64>(7);
    }
    RTS_RESULT result = ERR_FAILED;
    // The 8 extra bytes pay for moving the start to an aligned address further down.
    const RTS_UI64 area = 2 * M * S + 8;
    // The allocator takes a 32-bit size. A larger area is treated like a failed allocation instead
    // of being cut off by the cast.
    Slot* slots = area <= 0xFFFFFFFFull
                      ? static_cast<Slot*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(M * sizeof(Slot)), &result))
                      : nullptr;
    RTS_UI8* memory = slots != nullptr
                          ? static_cast<RTS_UI8*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(area), &result))
                          : nullptr;
    // It is all or nothing: a slot table without channel memory is given back. The count of 0
    // makes look-ups fail and loops run empty, while the component itself still starts.
    if (slots == nullptr || memory == nullptr) {
        if (slots != nullptr) SysMemFreeData(kCmpName, slots);
        g.usMaxChannels = 0;
        g.ulChannelSize = 0;
        LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_ERROR, ERR_NO_MEMORY, 0,
               "Failed to allocate memory for channel buffers, no communication channels available");
        return;
    }
    g.pSlots = slots;
    g.pMemory = memory;
    g.usMaxChannels = static_cast<RTS_UI16>(M);
    g.ulChannelSize = static_cast<RTS_UI32>(S);
    // One host never takes the last channel, so that it cannot lock every other client out; a
    // server of one channel leaves it to whoever comes first.
    const RTS_I32 share = M > 1 ? static_cast<RTS_I32>(M - 1) : 1;
    // A setting below 1 means the largest share allowed. With 8 channels the settings 0 and 20
    // both give 7, and 3 stays 3.
    g.usChannelsPerHost = static_cast<RTS_UI16>(perHost >= 1 ? std::min(perHost, share) : share);
    // Channels from within the process may take all M when the setting says so; only a setting
    // below 1 falls back to the share that leaves one free.
    g.usInProcessChannels =
        static_cast<RTS_UI16>(inProcess >= 1 ? std::min<RTS_I32>(inProcess, static_cast<RTS_I32>(M)) : share);
    LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_INFO, ERR_OK, 0,
           "<NumOfChannels>%d</NumOfChannels> channels available, each of the size <BufferSize>%d</BufferSize> Bytes",
           static_cast<int>(M), static_cast<int>(S));
    // The first 8-byte boundary after the start (8 bytes in when the start is aligned already).
    RTS_UI8* start = memory + (8 - reinterpret_cast<RTS_UINTPTR>(memory) % 8);
    for (RTS_UI32 i = 0; i < M; ++i) {
        g.pSlots[i] = Slot{};
        // Starting with its own index as id, each slot already fulfils the modulo rule of
        // SlotOfChannel.
        g.pSlots[i].channelId = static_cast<RTS_UI16>(i);
        // The pairs of halves lie one after the other. With S = 6248 the buffer of slot 1 starts
        // at 12496 and its reply half at 18744.
        g.pSlots[i].pChannel = reinterpret_cast<ChannelBuffer*>(start + 2 * i * S);
        g.pSlots[i].pReply = start + 2 * i * S + S;
    }
}

// The slots point into the channel memory, so both go together. Clearing the pointers and the
// count makes later look-ups answer null, and the null checks allow a call after a failed
// allocation.
void FreeChannels() {
    if (g.pMemory != nullptr) SysMemFreeData(kCmpName, g.pMemory);
    if (g.pSlots != nullptr) SysMemFreeData(kCmpName, g.pSlots);
    g.pMemory = nullptr;
    g.pSlots = nullptr;
    g.usMaxChannels = 0;
    g.ulChannelSize = 0;
}

// Start-up and shut-down of the component. The order of the hooks matters: CH_EXIT_COMM still
// needs the lock and the slots to end the open channels, and CH_EXIT2 takes both away.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2: {
            RTS_RESULT result = ERR_FAILED;
            g.hLock = SysSemCreate(&result);
            // Start-up is given up if either the handle or the result reports a failure, and the
            // returned code is then an error in both cases, even when the result said ERR_OK.
            if (g.hLock == RTS_INVALID_HANDLE || result != ERR_OK) {
                g.hLock = RTS_INVALID_HANDLE;
                return result != ERR_OK ? result : ERR_FAILED;
            }
            CreateLogger();
            g.hEventClosed = CreateEvent(EVT_CHANNEL_CLOSED, "Failed to create the CloseChannel event");
            g.hEventOpened = CreateEvent(EVT_CHANNEL_OPENED, "Failed to create the OpenChannel event");
            AllocateChannels();
            // Set last, because from here on the exported functions take the lock and use the
            // slots.
            g.bInitialized = true;
            return ERR_OK;
        }
        case CH_EXIT_COMM:
            // If start-up failed there is no lock to take.
            if (!g.bInitialized) return ERR_OK;
            for (RTS_UI32 i = 0; i < g.usMaxChannels; ++i) {
                ChannelBuffer* channel = nullptr;
                {
                    // The lock covers only the look at the slot. It is released before the error
                    // call, so that the work of closing a channel does not run inside this hold of
                    // the lock.
                    Lock lock;
                    if (g.pSlots[i].state == NETSERVER_SLOT_OPEN) channel = g.pSlots[i].pChannel;
                }
                if (channel != nullptr) NetServerChannelError(channel, ERR_NETSERVER_SHUTDOWN);
            }
            return ERR_OK;
        case CH_EXIT2:
            // Cleared before anything is taken down, so that calls arriving later return early
            // instead of reaching for the lock or the slots.
            g.bInitialized = false;
            FreeChannels();
            if (g.pLogFile != nullptr) {
                CMDeleteInstance(g.pLogFile);
                CMUnregisterInstance(g.pLogFile);
            }
            g.pLogFile = nullptr;
            if (g.hLogger != RTS_INVALID_HANDLE) LogDelete(g.hLogger);
            g.hLogger = RTS_INVALID_HANDLE;
            if (g.hLock != RTS_INVALID_HANDLE) SysSemDelete(g.hLock);
            g.hLock = RTS_INVALID_HANDLE;
            // Resetting the handles to invalid turns PostClosed and PostOpened into no-ops.
            for (RTS_HANDLE* event : {&g.hEventClosed, &g.hEventOpened}) {
                if (*event != RTS_INVALID_HANDLE) EventDelete(*event);
                *event = RTS_INVALID_HANDLE;
            }
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
// The end marker closes the table, so new rows go in front of it. The table for IEC code consists
// of the marker alone.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(NetServerHandleMetaRequest, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetChannel, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerReleaseChannel, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerForEachChannel, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerMessageReceived3, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerMessageReceived, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerMessageReceived2, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerFinishRequest, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetRequest, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerSetSessionId, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetSessionId, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerIsInProcessChannel, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetChannelAddress, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetPeerText, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetPeerTextOfSession, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetStatus, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetChannelInfoByIndex, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetChannelInfoByIndex2, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetMaxChannels, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerGetMaxChannelBufferSize, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_ROW(NetServerChannelError, 0, CMP_VERSION_CmpChannelServer),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpChannelServer; }

}  // namespace

// Hands the component manager the callbacks of this component; everything else starts from
// HookFunction. The link s_cm given here is the one ExportFunctions later registers through.
extern "C" RTS_RESULT CmpChannelServer__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpChannelServer, ExportFunctions, GetVersion, HookFunction});
}

// ---------------------------------------------------------------------------------------------
// Channels for the engine

RTS_RESULT NetServerGetChannel(PeerAddress sender, RTS_UI32 ulChannelId, ChannelBuffer** ppChBuffer) {
    // Finds the open channel for a package and takes a reference on it. On ERR_OK the caller owes
    // one NetServerReleaseChannel; on a failure the output is null and nothing is owed.
    if (ppChBuffer == nullptr) return ERR_PARAMETER;
    *ppChBuffer = nullptr;
    if (!g.bInitialized) return ERR_FAILED;
    Lock lock;
    Slot* slot = OpenSlotOf(ulChannelId);
    // A known id from the wrong station gets the same answer as an unknown id, so a station cannot
    // use a channel of another one by its number.
    if (slot == nullptr || !SamePeer(slot->pChannel, sender)) return ERR_FAILED;
    // The reference keeps a slot that is closed meanwhile in CLOSING, so its buffer is not handed
    // to a new channel while the caller works on it.
    slot->refs = static_cast<RTS_UI16>(slot->refs + 1);
    // Only this way of taking a reference marks the slot; the walks and status queries below leave
    // dataSeen alone.
    slot->dataSeen = 1;
    *ppChBuffer = slot->pChannel;
    return ERR_OK;
}

// Gives back one reference, from whichever function took it.
RTS_RESULT NetServerReleaseChannel(ChannelBuffer* pChBuffer) {
    if (!g.bInitialized) return ERR_FAILED;
    Lock lock;
    Slot* slot = SlotOfBuffer(pChBuffer);
    if (slot == nullptr) return ERR_PARAMETER;
    // Counting down from 0 would wrap to 65535, and a closing slot would then not become free
    // again. The surplus call is logged and refused.
    if (slot->refs == 0) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_ERROR, ERR_FAILED, 0,
               "FATAL ERROR in L4MetaServ - ReleaseChannel: reference count already less or equal to zero: "
               "<reference>%d</reference>",
               0);
        return ERR_FAILED;
    }
    slot->refs = static_cast<RTS_UI16>(slot->refs - 1);
    // With 2 references at the close, the first release leaves 1 and the slot stays CLOSING; the
    // second reaches 0 and frees it. An open slot simply stays open at 0.
    if (slot->refs == 0 && slot->state == NETSERVER_SLOT_CLOSING) slot->state = NETSERVER_SLOT_FREE;
    return ERR_OK;
}

// Visits the channels that are open when their slot's turn comes. One that opens in a slot already
// passed is missed, and the function called cannot stop the walk. Before start-up there is nothing
// to visit, which counts as success.
RTS_RESULT NetServerForEachChannel(PFCHANNELFUNCTION pfFunction, void* pArgument) {
    if (pfFunction == nullptr) return ERR_PARAMETER;
    if (!g.bInitialized) return ERR_OK;
    for (RTS_UI32 i = 0; i < g.usMaxChannels; ++i) {
        ChannelBuffer* channel = nullptr;
        {
            Lock lock;
            Slot& slot = g.pSlots[i];
            // Leaving the block through continue releases the lock too, since the guard is scoped
            // to it.
            if (slot.state != NETSERVER_SLOT_OPEN) continue;
            slot.refs = static_cast<RTS_UI16>(slot.refs + 1);
            channel = slot.pChannel;
        }
        // Runs on a reference instead of under the lock, so a long call does not hold up other
        // users of the slots, and a close during the call only marks the slot.
        pfFunction(channel, pArgument);
        NetServerReleaseChannel(channel);
    }
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Channels for the service layer

RTS_RESULT NetServerGetRequest(RTS_UI32 ulChannelId, DataUnit* pRequest, DataUnit* pReply) {
    // Nothing is copied for the reply: the caller gets the slot's reply half itself, with the
    // channel's ulComBufferSize as its capacity. No reference is taken either, so the units are of
    // use only while the channel stays in use by other means.
    if (pRequest == nullptr || pReply == nullptr) return ERR_PARAMETER;
    if (!g.bInitialized) return ERR_FAILED;
    Lock lock;
    Slot* slot = OpenSlotOf(ulChannelId);
    // An open channel without a received message fails in the same way as an unknown id.
    if (slot == nullptr || NetworkGetReceivedMessage(slot->pChannel, pRequest) != ERR_OK) return ERR_FAILED;
    *pReply = DataUnit{slot->pReply, slot->pChannel->ulComBufferSize};
    return ERR_OK;
}

// Needs an open channel; a closing one no longer takes a new session, although
// NetServerGetSessionId can still read the old one.
RTS_RESULT NetServerSetSessionId(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId) {
    if (!g.bInitialized) return ERR_FAILED;
    Lock lock;
    Slot* slot = OpenSlotOf(ulChannelId);
    if (slot == nullptr) return ERR_FAILED;
    slot->sessionId = ulSessionId;
    return ERR_OK;
}

RTS_RESULT NetServerGetSessionId(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId) {
    if (pulSessionId == nullptr) return ERR_PARAMETER;
    *pulSessionId = 0;
    if (!g.bInitialized) return ERR_FAILED;
    Lock lock;
    // A channel that is closing keeps its session until the close is announced: the subscribers
    // of the close end that session.
    Slot* slot = OpenSlotOf(ulChannelId);
    // Both look-ups check the same slot and differ only in the state, and the lock is held across
    // them, so a close cannot slip in between.
    if (slot == nullptr) slot = ClosingSlotOf(ulChannelId);
    if (slot == nullptr) return ERR_FAILED;
    *pulSessionId = slot->sessionId;
    return ERR_OK;
}

RTS_RESULT NetServerGetChannelAddress(RTS_UI32 ulChannelId, RTS_UI32* pulAddress) {
    if (pulAddress == nullptr) return ERR_PARAMETER;
    *pulAddress = 0;
    if (!g.bInitialized) return ERR_FAILED;
    Lock lock;
    const Slot* slot = OpenSlotOf(ulChannelId);
    if (slot == nullptr) return ERR_FAILED;
    const Holder& holder = slot->holder;
    // ERR_NO_OBJECT means the channel is open but has no IP address on record, unlike ERR_FAILED
    // for a channel that is not open.
    if ((!holder.byHost && !holder.inProcess) || holder.host.ulIpAddress == 0) return ERR_NO_OBJECT;
    *pulAddress = holder.host.ulIpAddress;
    return ERR_OK;
}

// ERR_OK is the yes. ERR_FAILED stands for a channel from elsewhere, for an id that is not open
// and for a component that is not running, and the caller cannot tell these apart.
RTS_RESULT NetServerIsInProcessChannel(RTS_UI32 ulChannelId) {
    if (!g.bInitialized) return ERR_FAILED;
    Lock lock;
    const Slot* slot = OpenSlotOf(ulChannelId);
    return slot != nullptr && slot->inProcess ? ERR_OK : ERR_FAILED;
}

RTS_RESULT NetServerGetStatus(RTS_UI32 ulChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                              RTS_I32* pnTotal) {
    if (!g.bInitialized) return ERR_FAILED;
    ChannelBuffer* channel = nullptr;
    {
        Lock lock;
        Slot* slot = OpenSlotOf(ulChannelId);
        if (slot == nullptr) return ERR_FAILED;
        // The status is read on a reference, outside the lock; the release below runs whatever the
        // query answers, and the query's result is what the caller gets.
        slot->refs = static_cast<RTS_UI16>(slot->refs + 1);
        channel = slot->pChannel;
    }
    const RTS_RESULT result = NetworkGetStatus(channel, pusStatus, pbyScaleShift, pnDone, pnTotal);
    NetServerReleaseChannel(channel);
    return result;
}

namespace {

// A reference on the channel of a slot that is not FREE; null for a FREE slot.
ChannelBuffer* ReferenceByIndex(RTS_UI32 ulIndex, RTS_UI32* pulState) {
    // State and reference are taken under one lock, so the reported state fits the buffer
    // returned. Closing slots are included. The caller must have checked the index against
    // usMaxChannels and must release a buffer that is not null.
    Lock lock;
    Slot& slot = g.pSlots[ulIndex];
    *pulState = slot.state;
    if (slot.state == NETSERVER_SLOT_FREE) return nullptr;
    slot.refs = static_cast<RTS_UI16>(slot.refs + 1);
    return slot.pChannel;
}

}  // namespace

RTS_RESULT NetServerGetChannelInfoByIndex(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelBufferInfo* pInfo,
                                          RTS_UI32* pulInfoSize) {
    // Takes a slot index, not a channel id. After a failed allocation the count is 0, so every
    // index is refused.
    if (pulState == nullptr || pulInfoSize == nullptr || !g.bInitialized || ulIndex >= g.usMaxChannels) {
        return ERR_PARAMETER;
    }
    ChannelBuffer* channel = ReferenceByIndex(ulIndex, pulState);
    // A free slot is no error: the state says so and the size of 0 tells that there is no
    // information. There is also no reference to give back.
    if (channel == nullptr) {
        *pulInfoSize = 0;
        return ERR_OK;
    }
    const RTS_RESULT result = NetworkGetChannelInfo(channel, pInfo, pulInfoSize);
    NetServerReleaseChannel(channel);
    return result;
}

RTS_RESULT NetServerGetChannelInfoByIndex2(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelInfo* pInfo,
                                           RTS_UI32* pulInfoSize) {
    if (pulState == nullptr || pulInfoSize == nullptr || !g.bInitialized || ulIndex >= g.usMaxChannels) {
        return ERR_PARAMETER;
    }
    // Checked before the reference is taken, so this return owes no release. A null pInfo skips
    // the check and only asks for the size needed.
    if (pInfo != nullptr && *pulInfoSize < sizeof(ChannelInfo)) return ERR_BUFFERSIZE;
    ChannelBuffer* channel = ReferenceByIndex(ulIndex, pulState);
    if (channel == nullptr) {
        *pulInfoSize = 0;
        return ERR_OK;
    }
    ChannelBufferInfo raw{};
    RTS_UI32 rawSize = sizeof(raw);
    const RTS_RESULT result = NetworkGetChannelInfo(channel, &raw, &rawSize);
    // From here on the function works on its own copy in raw, so the channel can be given back
    // before the fields are converted.
    NetServerReleaseChannel(channel);
    if (result != ERR_OK) return result;
    *pulInfoSize = sizeof(ChannelInfo);
    if (pInfo != nullptr) {
        *pInfo = ChannelInfo{};
        pInfo->byParentOffset = raw.header.byParentOffset;
        pInfo->byAddrLen = raw.header.byAddrLen;
        memcpy(pInfo->AddrPeer, raw.header.addrPeer, sizeof(pInfo->AddrPeer));
        pInfo->bRelative = (raw.header.usFlags & CHF_RELATIVE) != 0 ? 1 : 0;
        pInfo->bEncrypted = 0;
        pInfo->ChannelId = raw.header.usChannelId;
        pInfo->ComBufferSize = raw.header.ulComBufferSize;
        pInfo->LastRxTime = raw.header.ulLastRxTime;
        pInfo->LastTxTime = raw.header.ulLastTxTime;
    }
    return ERR_OK;
}

RTS_RESULT NetServerGetMaxChannels(RTS_UI16* pusMaxChannels) {
    // A component that runs without channel memory answers ERR_OK with 0; ERR_NOT_INITIALIZED is
    // kept for one that is not started.
    if (pusMaxChannels == nullptr) return ERR_PARAMETER;
    *pusMaxChannels = g.bInitialized ? g.usMaxChannels : 0;
    return g.bInitialized ? ERR_OK : ERR_NOT_INITIALIZED;
}

RTS_RESULT NetServerGetMaxChannelBufferSize(RTS_UI32* pulBufferSize) {
    // The size is that of one half, S in AllocateChannels, not of the buffer and reply area
    // together.
    if (pulBufferSize == nullptr) return ERR_PARAMETER;
    *pulBufferSize = g.bInitialized ? g.ulChannelSize : 0;
    return g.bInitialized ? ERR_OK : ERR_NOT_INITIALIZED;
}
