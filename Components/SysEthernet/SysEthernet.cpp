// Raw Ethernet, the portable half: the adapter table, the frame pool, the native functions and
// the sysethernet* IEC functions. Frames reach the driver through the older IEC family of the
// Linux half, with the same parameter records IEC code hands it.
#include "SysEthernetPrivate.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"
#include "PalThread.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace syseth {

// The function-local static is built on the first call, and C++ makes that safe across threads.
// Every caller shares this one record: ImportFunctions fills it, Init2 and Exit2 read it, and a
// slot whose function was not found stays null, so test it before calling through it.
Imports& Imp() {
    static Imports imports;
    return imports;
}

}  // namespace syseth

using namespace syseth;

namespace {

constexpr const char* kOwner = "SysEthernet";
// Ceiling of the frame count. TakeBlock stops extending the pool once s_frames holds this largest
// 32-bit value, so the count cannot wrap.
constexpr RTS_UI32 kNoMoreFrames = 0xFFFFFFFFu;

// Filled through FillEntry when the component is entered. Bind looks functions up through its
// record and ExportFunctions registers through it, so neither can work before the entry has run.
cmpframe::CmLink s_cm;
srvexit::HandlerExit s_handlerExit{CMPID_SysEthernet, SRVGROUP_NETWORK};

// Guards the adapter table; opens and closes only.
pal::CountedLock<std::mutex> s_lock;
using Mac = std::array<RTS_UI8, SYSETHERNET_MAC_LENGTH>;
// The index of an entry is the value of its adapter handle, and an all-zero address marks a free
// entry. Opening starts its search at 1, so entry 0 is never given out there.
std::array<Mac, SYSETHERNET_TABLE_ENTRIES> s_table{};
// Whose code opened each entry (null: the runtime's).
std::array<pal::Owner, SYSETHERNET_TABLE_ENTRIES> s_owners{};

// First storage of the frame pool, sized for SYSETHERNET_POOL_FRAMES blocks. Frames beyond that
// come from the dynamic extension in TakeBlock.
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(SYSETHERNET_POOL_FRAMES, sizeof(SysEthernetFrame))];
// Holds RTS_INVALID_HANDLE until Init2 has created the pool and again from Exit2 on. Users load it
// once into a local and test that copy, so that test and use see the same value.
std::atomic<MemPoolHandle> s_pool{RTS_INVALID_HANDLE};
// Number of blocks in the pool, extensions included. It sets how much TakeBlock adds next.
std::atomic<RTS_UI32> s_frames{SYSETHERNET_POOL_FRAMES};

// Atomic because the post functions may read the event handles while Exit2 is taking them away.
std::atomic<RTS_HANDLE> s_hFrameReceived{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_hFrameSent{RTS_INVALID_HANDLE};
// Set only after the registration succeeded, so that Exit2 never unregisters a handler that was
// not accepted.
std::atomic<bool> s_serviceRegistered{false};

// The table index of a handle; false for -1 and anything above 14.
bool IndexOf(SysEthernetAdapterHandle h, RTS_UINTPTR* pIndex) {
    // Seen as unsigned, -1 is the largest value, so the single comparison below rejects it
    // together with every index past the table.
    const RTS_UINTPTR index = reinterpret_cast<RTS_UINTPTR>(h);
    if (index >= SYSETHERNET_TABLE_ENTRIES) return false;
    *pIndex = index;
    return true;
}

bool IsFree(const Mac& mac) { return std::all_of(mac.begin(), mac.end(), [](RTS_UI8 b) { return b == 0; }); }

// Lets a function that returns a frame leave with a result code and null in one statement.
SysEthernetFrame* Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return nullptr;
}

// A block of the frame pool; when the pool is used up it doubles (as long as the count allows).
void* TakeBlock(MemPoolHandle pool) {
    void* block = MemPoolGetBlock(pool, nullptr);
    if (block != nullptr) return block;
    const RTS_UI32 frames = s_frames.load();
    if (frames == kNoMoreFrames) return nullptr;
    // Doubles the pool but never past the ceiling: 16 frames gain 16, while 0xC0000000 frames gain
    // only 0x3FFFFFFF, which brings the count to exactly 0xFFFFFFFF.
    const RTS_UI32 more = std::min(frames, kNoMoreFrames - frames);
    if (MemPoolExtendDynamic(pool, kOwner, more) != ERR_OK) return nullptr;
    // Counted only after the extension succeeded; a failed one leaves the count as it was, and the
    // next call tries again with the same amount.
    s_frames.fetch_add(more);
    // Can still be null when other callers took the new blocks first, so callers have to test the
    // result.
    return MemPoolGetBlock(pool, nullptr);
}

// The length must match exactly, because SysEthernetAdapterOpen copies a whole Mac whatever length
// it was given.
bool MacArgumentOk(const RTS_UI8* pMac, RTS_UI32 ulMacLength) {
    return pMac != nullptr && ulMacLength == SYSETHERNET_MAC_LENGTH;
}

// The adapters an application's code opened go with the application: their entries are freed
// and the binding ends, so that its next download opens the adapter again.
class OwnedAdapters : public pal::OwnedResources {
public:
    size_t CloseOwnedBy(pal::Owner owner) override {
        // A null owner marks the runtime's own entries. Without this test the comparison below
        // would match them and free adapters that no application opened.
        if (owner == nullptr) return 0;
        std::lock_guard guard(s_lock);
        size_t ended = 0;
        for (RTS_UINTPTR i = 1; i < SYSETHERNET_TABLE_ENTRIES; ++i) {
            if (IsFree(s_table[i]) || s_owners[i] != owner) continue;
            s_table[i] = Mac{};
            s_owners[i] = nullptr;
            ++ended;
        }
        // The call stands first in the condition so that the binding is closed even when entries
        // were already freed. A binding counts only if no entry did: two entries and a binding
        // give 2, a binding alone gives 1.
        if (SysEthernetCloseBindingOf_(owner) && ended == 0) ended = 1;
        return ended;
    }
};
OwnedAdapters s_owned;

}  // namespace

namespace syseth {

// The handle is copied once, so Exit2 cannot change it between the test and the post. The event
// parameter carries the pointer to the frame, not a copy of its bytes.
void PostFrameReceived(RTS_UI8* pFrame) {
    RTS_HANDLE h = s_hFrameReceived.load();
    if (h == RTS_INVALID_HANDLE) return;
    EVTPARAM_SysEthernetFrameReceived param{pFrame};
    EventPost2(h, EVTPARAMID_SysEthernet, EVTVERSION_SysEthernet, &param);
}

void PostFrameSent() {
    RTS_HANDLE h = s_hFrameSent.load();
    if (h != RTS_INVALID_HANDLE) EventPost2(h, EVTPARAMID_SysEthernet, EVTVERSION_SysEthernet, nullptr);
}

}  // namespace syseth

SysEthernetAdapterHandle SysEthernetAdapterOpen(const RTS_UI8* pMac, RTS_UI32 ulMacLength, RTS_RESULT* pResult) {
    if (!MacArgumentOk(pMac, ulMacLength)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // Held across the search, the driver call and the table update. Otherwise two opens of the
    // same address could both find it absent, or both choose the same free entry.
    std::lock_guard guard(s_lock);
    Mac mac{};
    memcpy(mac.data(), pMac, mac.size());
    // Zero can stand for "none found yet" because the search begins at 1.
    RTS_UINTPTR free = 0;
    // Runs through the whole table instead of stopping at the first gap, since the address may sit
    // behind it. With entry 2 free and the address in entry 3, free becomes 2 and the next step
    // still reports the adapter as open.
    for (RTS_UINTPTR i = 1; i < SYSETHERNET_TABLE_ENTRIES; ++i) {
        if (IsFree(s_table[i])) {
            if (free == 0) free = i;
        } else if (s_table[i] == mac) {
            RtsSetResult(pResult, ERR_FAILED);  // open already
            return RTS_INVALID_HANDLE;
        }
    }
    if (free == 0) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    openethernet_struct open{};
    open.ulSlot = static_cast<RTS_UI32>(free);
    open.ulMacLength = SYSETHERNET_MAC_LENGTH;
    memcpy(open.abyMac, mac.data(), mac.size());
    // The driver reports through the OpenEthernet field of the record, which is passed on to the
    // caller unchanged.
    openethernet(&open);
    RtsSetResult(pResult, open.OpenEthernet);
    if (open.OpenEthernet != ERR_OK) return RTS_INVALID_HANDLE;
    // Entered only after the driver accepted the adapter, so a failed open leaves the entry free.
    s_table[free] = mac;
    s_owners[free] = pal::CallerOwner();
    // The index itself becomes the handle: entry 3 gives a handle of value 3, which IndexOf turns
    // back into 3.
    return reinterpret_cast<SysEthernetAdapterHandle>(free);
}

RTS_RESULT SysEthernetAdapterClose(SysEthernetAdapterHandle hAdapter) {
    RTS_UINTPTR index = 0;
    if (!IndexOf(hAdapter, &index)) return ERR_INVALID_HANDLE;
    std::lock_guard guard(s_lock);
    const pal::Owner caller = pal::CallerOwner();
    // Refuses only when both owners are known and differ. Runtime code, whose owner is null,
    // passes this test for any entry, and an entry opened by the runtime is not refused here to an
    // application.
    const bool foreignEntry = caller != nullptr && s_owners[index] != nullptr && s_owners[index] != caller;
    if (foreignEntry) {
        LogAdd(STD_LOGGER, CMPID_SysEthernet, LOG_ERROR, ERR_INVALID_HANDLE, 0,
               "SysEthernetAdapterClose called with <handle>%p</handle>, which is another application's raw "
               "Ethernet adapter",
               hAdapter);
        return ERR_INVALID_HANDLE;
    }
    if (SysEthernetForeign_("SysEthernetAdapterClose", hAdapter)) return ERR_INVALID_HANDLE;
    // The result starts as ERR_FAILED, so a record the driver leaves untouched counts as a
    // failure.
    closeethernet_struct close{hAdapter, ERR_FAILED};
    closeethernet(&close);
    // The entry is freed whatever the driver reported, so the address can be opened again even
    // after a close that returns ERR_PARAMETER.
    s_table[index] = Mac{};
    s_owners[index] = nullptr;
    return close.CloseEthernet == ERR_OK ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT SysEthernetEthFrameSend(SysEthernetAdapterHandle hAdapter, SysEthernetFrame* pFrame) {
    RTS_UINTPTR index = 0;
    if (!IndexOf(hAdapter, &index)) return ERR_INVALID_HANDLE;
    // The null test comes first because the others read the frame. The upper limit also has to be
    // checked before the length is turned into a signed value for the driver's record.
    if (pFrame == nullptr || pFrame->ulLength == 0 || pFrame->ulLength > SYSETHERNET_MAX_SEND_FRAME ||
        !SysEthernetBound_()) {
        return ERR_PARAMETER;
    }
    sendethframe_struct send{hAdapter, pFrame->abyData, static_cast<RTS_I32>(pFrame->ulLength), ERR_FAILED};
    sendethframe(&send);
    // Narrows the driver's codes to three: success and ERR_PARAMETER pass through, everything else
    // becomes ERR_FAILED.
    switch (send.SendEthFrame) {
        case ERR_OK: return ERR_OK;
        case ERR_PARAMETER: return ERR_PARAMETER;
        default: return ERR_FAILED;
    }
}

SysEthernetFrame* SysEthernetEthFrameReceive(SysEthernetAdapterHandle hAdapter, RTS_RESULT* pResult) {
    RTS_UINTPTR index = 0;
    if (!IndexOf(hAdapter, &index)) return Fail(pResult, ERR_INVALID_HANDLE);
    const MemPoolHandle pool = s_pool.load();
    if (pool == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    // The block is taken before the driver is asked, so a lack of memory shows up before a frame
    // is fetched, and the receive lock is not held while the pool grows.
    auto* frame = static_cast<SysEthernetFrame*>(TakeBlock(pool));
    if (frame == nullptr) return Fail(pResult, ERR_NO_MEMORY);

    RTS_UI8* data = nullptr;
    RTS_I32 length = 0;
    {
        // getethframe hands back a pointer rather than a copy. The lock stays held until memcpy is
        // done, so that no other receive under it can come between fetching the pointer and
        // reading the bytes.
        std::lock_guard receiving(SysEthernetReceiveLock_());
        getethframe_struct receive{hAdapter, &data, &length, ERR_FAILED};
        getethframe(&receive);
        // The limit keeps the copy inside abyData, and a negative length is ruled out before the
        // cast. A length of 0 is accepted and gives an empty frame.
        if (receive.GetEthFrame != ERR_OK || data == nullptr || length < 0 ||
            static_cast<RTS_UI32>(length) > SYSETHERNET_MAX_RECEIVE_FRAME) {
            // The block is not on the used list yet, so it goes straight back to the pool.
            MemPoolPutBlock(frame);
            return Fail(pResult, ERR_FAILED);
        }
        memcpy(frame->abyData, data, static_cast<size_t>(length));
    }
    frame->ulLength = static_cast<RTS_UI32>(length);
    // On the used list: only frames handed out this way can be released.
    if (MemPoolAddUsedBlock(frame) != ERR_OK) {
        MemPoolPutBlock(frame);
        return Fail(pResult, ERR_FAILED);
    }
    RtsSetResult(pResult, ERR_OK);
    return frame;
}

// Checks the handle and the frame as the Ethernet send does, but without asking for a binding.
// Arguments that pass get ERR_NOT_IMPLEMENTED, and nothing is sent.
RTS_RESULT SysEthernetIpFrameSend(SysEthernetAdapterHandle hAdapter, SysEthernetFrame* pFrame) {
    RTS_UINTPTR index = 0;
    if (!IndexOf(hAdapter, &index)) return ERR_INVALID_HANDLE;
    if (pFrame == nullptr || pFrame->ulLength == 0 || pFrame->ulLength > SYSETHERNET_MAX_SEND_FRAME) {
        return ERR_PARAMETER;
    }
    return ERR_NOT_IMPLEMENTED;
}

// Returns null on every path, so the caller has no frame to release. The block comes directly from
// MemPoolGetBlock, so a used-up pool is not extended here and gives ERR_NO_MEMORY.
SysEthernetFrame* SysEthernetIpFrameReceive(SysEthernetAdapterHandle hAdapter, RTS_RESULT* pResult) {
    RTS_UINTPTR index = 0;
    if (!IndexOf(hAdapter, &index)) return Fail(pResult, ERR_INVALID_HANDLE);
    const MemPoolHandle pool = s_pool.load();
    void* block = pool != RTS_INVALID_HANDLE ? MemPoolGetBlock(pool, nullptr) : nullptr;
    if (block == nullptr) return Fail(pResult, ERR_NO_MEMORY);
    RTS_UI8* data = nullptr;
    RTS_I32 length = 0;
    getIPethframe_struct receive{&data, &length, ERR_FAILED};
    getIPethframe(&receive);
    MemPoolPutBlock(block);
    return Fail(pResult, ERR_FAILED);
}

RTS_RESULT SysEthernetFrameRelease(SysEthernetFrame* pFrame) {
    if (pFrame == nullptr) return ERR_PARAMETER;
    const MemPoolHandle pool = s_pool.load();
    if (pool == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    // The frame may come from IEC code: only a frame handed out and not yet given back is taken.
    if (MemPoolIsValidBlock(pool, pFrame) != ERR_OK) return ERR_PARAMETER;
    // Taken off the used list before it returns to the pool, so that a block is never listed as
    // handed out while it is free for the next receive.
    MemPoolRemoveUsedBlock(pFrame);
    MemPoolUnlock(pool);
    return MemPoolPutBlock(pFrame);
}

// On entry ulSize tells how large the caller's structure is: a smaller one is refused, a larger
// one is accepted and ulSize is set to the size known here. Only the size and the version are
// written, and the length argument is ignored.
RTS_RESULT SysEthernetGetPortConfigAndStatus(const RTS_UI8* pMac, RTS_UI32 /*ulMacLength*/,
                                             SysEthernetPortConfigAndStatus* pPortConfigAndStatus) {
    if (pMac == nullptr || pPortConfigAndStatus == nullptr ||
        pPortConfigAndStatus->ulSize < sizeof(SysEthernetPortConfigAndStatus)) {
        return ERR_PARAMETER;
    }
    pPortConfigAndStatus->ulSize = sizeof(SysEthernetPortConfigAndStatus);
    pPortConfigAndStatus->ulVersion = 1;
    return ERR_NOT_IMPLEMENTED;
}

// The three setters look at none of their arguments and change nothing; the caller can tell from
// the result code.
RTS_RESULT SysEthernetSetAutoNegAdvertisedCap(const RTS_UI8*, RTS_UI32, RTS_UI64) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SysEthernetSetAutoNegMode(const RTS_UI8*, RTS_UI32, RTS_UI8) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SysEthernetSetMauType(const RTS_UI8*, RTS_UI32, RTS_UI32) { return ERR_NOT_IMPLEMENTED; }

// --- IEC functions -----------------------------------------------------------------------------

extern "C" {

// Like the functions after it, this unpacks the IEC parameter record, calls the native function
// and stores the result in the record. The length is passed as a constant, so the native length
// check always holds for IEC callers.
void sysethernetadapteropen(sysethernetadapteropen_struct* p) {
    p->SysEthernetAdapterOpen = SysEthernetAdapterOpen(p->abyMac, SYSETHERNET_MAC_LENGTH, p->pResult);
}
void sysethernetadapterclose(sysethernetadapterclose_struct* p) {
    p->SysEthernetAdapterClose = SysEthernetAdapterClose(p->hAdapter);
}
void sysethernetethframesend(sysethernetethframesend_struct* p) {
    p->SysEthernetEthFrameSend = SysEthernetEthFrameSend(p->hAdapter, p->pFrame);
}
void sysethernetethframereceive(sysethernetethframereceive_struct* p) {
    p->SysEthernetEthFrameReceive = SysEthernetEthFrameReceive(p->hAdapter, p->pResult);
}
void sysethernetipframesend(sysethernetipframesend_struct* p) {
    p->SysEthernetIpFrameSend = SysEthernetIpFrameSend(p->hAdapter, p->pFrame);
}
void sysethernetipframereceive(sysethernetipframereceive_struct* p) {
    p->SysEthernetIpFrameReceive = SysEthernetIpFrameReceive(p->hAdapter, p->pResult);
}
void sysethernetframerelease(sysethernetframerelease_struct* p) {
    p->SysEthernetFrameRelease = SysEthernetFrameRelease(p->pFrame);
}
void sysethernetgetportconfigandstatus(sysethernetgetportconfigandstatus_struct* p) {
    if (p->pPortConfigAndStatus == nullptr || p->pulSize == nullptr) {
        p->SysEthernetGetPortConfigAndStatus = ERR_PARAMETER;
        return;
    }
    // IEC code passes the size separately, while the native function expects it inside the
    // structure. It is copied in before the call and back out afterwards, so the caller learns the
    // size that was filled in, or gets its own value back when the size was refused.
    p->pPortConfigAndStatus->ulSize = *p->pulSize;
    p->SysEthernetGetPortConfigAndStatus =
        SysEthernetGetPortConfigAndStatus(p->abyMac, SYSETHERNET_MAC_LENGTH, p->pPortConfigAndStatus);
    *p->pulSize = p->pPortConfigAndStatus->ulSize;
}
void sysethernetsetautonegadvertisedcap(sysethernetsetautonegadvertisedcap_struct* p) {
    p->SysEthernetSetAutoNegAdvertisedCap =
        SysEthernetSetAutoNegAdvertisedCap(p->abyMac, SYSETHERNET_MAC_LENGTH, p->ullCapabilities);
}
void sysethernetsetautonegmode(sysethernetsetautonegmode_struct* p) {
    p->SysEthernetSetAutoNegMode = SysEthernetSetAutoNegMode(p->abyMac, SYSETHERNET_MAC_LENGTH, p->byMode);
}
void sysethernetsetmautype(sysethernetsetmautype_struct* p) {
    p->SysEthernetSetMauType = SysEthernetSetMauType(p->abyMac, SYSETHERNET_MAC_LENGTH, p->ulMauType);
}

}  // extern "C"

// --- component frame ---------------------------------------------------------------------------

namespace {

template <typename T>
void Bind(const char* pszName, T& slot) {
    // Cleared first, so that a failed lookup leaves null and not a pointer from an earlier run.
    slot = nullptr;
    RTS_VOID_FCTPTR function = nullptr;
    if (s_cm.record.CMGetAPI2 != nullptr &&
        s_cm.record.CMGetAPI2(pszName, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK) {
        slot = reinterpret_cast<T>(function);
    }
}

// The service layer and the user management are optional: without them the group is not served
// and every session may see the adapters.
RTS_RESULT ImportFunctions() {
    Imports& i = Imp();
    Bind("ServerRegisterServiceHandler", i.registerHandler);
    Bind("ServerUnRegisterServiceHandler", i.unregisterHandler);
    Bind("ServerFinishRequest", i.finishRequest);
    Bind("UserMgrHasAccessRights", i.hasAccessRights);
    Bind("UserMgrAddOnlineAccessError", i.addOnlineAccessError);
    return ERR_OK;
}

// The pool, the table and the events are set up before the service handler is registered, so they
// are in place when the first request can arrive. Only the result of the pool creation is
// returned; a missing or refused registration does not make the start fail.
RTS_RESULT Init2() {
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateStatic(sizeof(SysEthernetFrame), sizeof(s_poolMemory), s_poolMemory, &result);
    // A failed creation leaves the invalid handle here, and SysEthernetEthFrameReceive then
    // answers ERR_NOT_INITIALIZED.
    s_pool.store(result == ERR_OK ? pool : RTS_INVALID_HANDLE);
    // The new pool has only its static blocks, so a count raised by extensions in an earlier run
    // must not carry over.
    s_frames.store(SYSETHERNET_POOL_FRAMES);
    {
        std::lock_guard guard(s_lock);
        s_table = {};
        s_owners = {};
    }
    s_hFrameReceived.store(EventCreate(EVT_ETH_FRAME_RECEIVED, CMPID_SysEthernet, nullptr));
    s_hFrameSent.store(EventCreate(EVT_ETH_FRAME_SENT, CMPID_SysEthernet, nullptr));
    const Imports& i = Imp();
    if (i.registerHandler != nullptr &&
        i.registerHandler(SRVGROUP_NETWORK, &SysEthernetServiceHandler) == ERR_OK) {
        s_serviceRegistered.store(true);
    }
    return result;
}

RTS_RESULT Exit2() {
    for (std::atomic<RTS_HANDLE>* slot : {&s_hFrameReceived, &s_hFrameSent}) {
        // Exchanging the handle before deleting the event means that later posts find it invalid
        // and return, and that a second exit deletes nothing twice.
        RTS_HANDLE h = slot->exchange(RTS_INVALID_HANDLE);
        if (h != RTS_INVALID_HANDLE) EventDelete(h);
    }
    const Imports& i = Imp();
    // A request still running in the handler uses only the adapter lists, none of what goes here:
    // the wait running out is logged, nothing more.
    if (s_serviceRegistered.exchange(false)) {
        s_handlerExit.Unregister(i.unregisterHandler, &SysEthernetServiceHandler);
    }
    // The handle is withdrawn before the pool is deleted, so a receive or release that starts
    // afterwards is turned away instead of using the deleted pool.
    MemPoolHandle pool = s_pool.exchange(RTS_INVALID_HANDLE);
    if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, kOwner);
    return ERR_OK;
}

// Loading the driver in the first of these phases and unloading it in the last keeps it available
// from before Init2 until after Exit2. Phases not listed need no work and report success.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_PREINIT: return SysEthernetLoadDriver_();
        case CH_INIT2: return Init2();
        case CH_EXIT2: return Exit2();
        case CH_POSTEXIT: return SysEthernetUnloadDriver_();
        default: return ERR_OK;
    }
}

// Both IEC families are exported side by side, so applications using the older calls and those
// using the sysethernet* functions reach the same driver functions.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(sysethernetadapteropen, 0x7E26ED8D, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(sysethernetadapterclose, 0x3AF33BA1, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(sysethernetethframesend, 0x9145ED7E, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(sysethernetethframereceive, 0xAA2055F3, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(sysethernetipframesend, 0x02F5C5D2, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(sysethernetipframereceive, 0x3794F2CE, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(sysethernetframerelease, 0xDF7EE900, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(sysethernetgetportconfigandstatus, 0xE8D0BEEB, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(sysethernetsetautonegadvertisedcap, 0xBC4E06DB, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(sysethernetsetautonegmode, 0xCDFED6BF, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(sysethernetsetmautype, 0x06B2A7F6, SYSETHERNET_IEC_VERSION),
    RTS_EXPORT_ROW(openethernet, 0, 0),
    RTS_EXPORT_ROW(sendethframe, 0, 0),
    RTS_EXPORT_ROW(getethframe, 0, 0),
    RTS_EXPORT_ROW(closeethernet, 0, 0),
    RTS_EXPORT_ROW(getnumberofadapters, 0, 0),
    RTS_EXPORT_ROW(getadapterinfo, 0, 0),
    RTS_EXPORT_ROW(sendIPethframe, 0, 0),
    RTS_EXPORT_ROW(getIPethframe, 0, 0),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysEthernetAdapterOpen, 0, 0),
    RTS_EXPORT_ROW(SysEthernetAdapterClose, 0, 0),
    RTS_EXPORT_ROW(SysEthernetEthFrameSend, 0, 0),
    RTS_EXPORT_ROW(SysEthernetEthFrameReceive, 0, 0),
    RTS_EXPORT_ROW(SysEthernetIpFrameSend, 0, 0),
    RTS_EXPORT_ROW(SysEthernetIpFrameReceive, 0, 0),
    RTS_EXPORT_ROW(SysEthernetFrameRelease, 0, 0),
    RTS_EXPORT_ROW(SysEthernetGetPortConfigAndStatus, 0, 0),
    RTS_EXPORT_ROW(SysEthernetSetAutoNegAdvertisedCap, 0, 0),
    RTS_EXPORT_ROW(SysEthernetSetAutoNegMode, 0, 0),
    RTS_EXPORT_ROW(SysEthernetSetMauType, 0, 0),
    RTS_EXPORT_END,
};

// Registers the IEC and the native table in one call, so a new function needs a row in the table
// of its kind to be exported.
RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysEthernet; }

}  // namespace

// Keeps C linkage so that its name is not mangled. The functions are handed over by position, so
// export, version, hook and import have to stay in this order.
extern "C" RTS_RESULT SysEthernet__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_SysEthernet, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
