// The read-only services that tell a client where an application stands and where its memory
// lies: the status with its debug position and breakpoint hits (20), addresses as area and
// offset (23), the start of one area (56), and the info block the application keeps in one of
// its areas (53). Each asks for the view right on the application; addresses on the wire are
// 32-bit (application memory lies below 4 GiB) and only ever compared with the areas, never
// read, except the info block, which is read only inside its area.
#include "CmpAppInternal.h"

#include "CmpMemPoolItf.h"

#include <cstring>

namespace app {
namespace {

constexpr RTS_UI32 kTagRequest = 0x81;
constexpr RTS_UI32 kTagReply = 0x82;
constexpr RTS_UI32 kTagInfoReply = 0x87;
constexpr RTS_UI32 kTagName = 0x10;
constexpr RTS_UI32 kTagSession = 0x11;
constexpr RTS_UI32 kTagState = 0x13;
constexpr RTS_UI32 kTagAreaIndex = 0x13;
constexpr RTS_UI32 kTagPosition = 0x14;
constexpr RTS_UI32 kTagHitCount = 0x15;
constexpr RTS_UI32 kTagInstance = 0x16;
constexpr RTS_UI32 kTagHaltedTask = 0x17;
constexpr RTS_UI32 kTagWithInstance = 0x18;
constexpr RTS_UI32 kTagNotification = 0x19;
constexpr RTS_UI32 kTagTaskIndex = 0x1A;
constexpr RTS_UI32 kTagStateChange = 0x1B;
constexpr RTS_UI32 kTagBreakpoint = 0x20;
constexpr RTS_UI32 kTagOperationMode = 0x32;
constexpr RTS_UI32 kTagResult = 1;
constexpr RTS_UI32 kTagBlock = 5;
constexpr RTS_UI16 kResultFailed = 771;
constexpr RTS_UI16 kBreakpointHitFlags = 0x1 | 0x2;
constexpr RTS_I32 kNoTask = -1;

ApplicationRecord* ViewableApplication(BTagWriter* pWriter, AppServiceRequest* pRequest, const RTS_UI8* pContent,
                                       RTS_UI32 ulSize) {
    return SessionApplicationWithRight(pWriter, pRequest, pContent, ulSize, APP_RIGHT_VIEW);
}

// A tag with offset 2: a u16 and then a u32.
RTS_RESULT WriteAreaOffsetTag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI16 usArea, RTS_UI32 ulOffset) {
    RTS_RESULT result = BTagWriterStartTag(pWriter, ulTagId, BTAG_ALIGN_4_2, 0);
    if (result == ERR_OK) result = AppendU16(pWriter, usArea);
    if (result == ERR_OK) result = AppendU32(pWriter, ulOffset);
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, ulTagId);
    return result;
}

RTS_RESULT WriteU32Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulValue) {
    RTS_RESULT result = BTagWriterStartTag(pWriter, ulTagId, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) result = AppendU32(pWriter, ulValue);
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, ulTagId);
    return result;
}

// The state part of a status reply (tag 0x11): state, last change, debug position, hit count and
// the hits of the breakpoints, each reported once.
struct StatusPosition {
    bool bValid = false;
    AppBPCallstackEntry entry{};
};

StatusPosition WriteApplicationStatus(BTagWriter* pWriter, ApplicationRecord* pApp, RTS_I32 iTaskIndex) {
    const Imports& imp = Imp();
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    if (iTaskIndex >= 0 && imp.iecGetHandleByIndex != nullptr) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = imp.iecGetHandleByIndex(pApp, static_cast<RTS_UI32>(iTaskIndex), &result);
        if (result == ERR_OK && h != nullptr) hTask = h;
    }
    BTagWriterStartTag(pWriter, kTagState, BTAG_ALIGN_4_2, 0);
    AppendU16(pWriter, 0);
    AppendU32(pWriter, LoadWord(pApp->State));
    AppendU32(pWriter, LoadWord(pApp->OperatingState));
    BTagWriterEndTag(pWriter, kTagState);
    WriteU32Tag(pWriter, kTagStateChange, LoadWord(pApp->tLastStateChange));

    StatusPosition position;
    if (imp.bpGetFirstCallstackEntry2 != nullptr &&
        imp.bpGetFirstCallstackEntry2(pApp, hTask, nullptr, &position.entry) == ERR_OK) {
        position.bValid = true;
        WriteAreaOffsetTag(pWriter, kTagPosition, position.entry.CodeArea, position.entry.CodeOffset);
    }
    RTS_UI32 hitCount = 0;
    if (imp.bpGetHitCount != nullptr && imp.bpGetHitCount(pApp, &hitCount) == ERR_OK) {
        WriteU32Tag(pWriter, kTagHitCount, hitCount);
    }
    const RTS_HANDLE hBreakpoints = pApp->hBreakpointPool;
    const bool lockable = hBreakpoints != RTS_INVALID_HANDLE && hBreakpoints != nullptr;
    if (imp.bpGetFirst != nullptr && imp.bpGetNext != nullptr) {
        // The walk holds the breakpoint list lock from its first step to its last: a task deletes
        // breakpoints of its own (flow, step) at any time, and a step from a record that was
        // deleted meanwhile would walk the pool's free blocks. Not tested: no test can make the
        // deletion fall between two steps reliably.
        if (lockable) MemPoolLock(hBreakpoints);
        for (AppBreakpoint* pBP = imp.bpGetFirst(pApp, nullptr); pBP != nullptr; pBP = imp.bpGetNext(pApp, pBP, nullptr)) {
            if (pBP->Type != APPBP_TYPE_BREAKPOINT && pBP->Type != APPBP_TYPE_EXECPOINT_PATCHED) continue;
            const RTS_UI16 flags = __atomic_load_n(&pBP->Flags, __ATOMIC_ACQUIRE);
            BTagWriterStartTag(pWriter, kTagBreakpoint, BTAG_ALIGN_4_0, 0);
            AppendU16(pWriter, pBP->Area);
            AppendU16(pWriter, flags);
            AppendU32(pWriter, pBP->Offset);
            AppendU32(pWriter, pBP->HitCount);
            BTagWriterEndTag(pWriter, kTagBreakpoint);
            // A hit is reported once: the next status shows the breakpoint without it. Only the
            // bits just reported are cleared, so a hit that comes in between is not lost.
            __atomic_fetch_and(&pBP->Flags, static_cast<RTS_UI16>(~(flags & kBreakpointHitFlags)), __ATOMIC_ACQ_REL);
        }
        if (lockable) MemPoolUnlock(hBreakpoints);
    }
    return position;
}

// The index of the application's halted task among its tasks; -1 when none is halted.
RTS_I32 HaltedTaskIndex(ApplicationRecord* pApp) {
    const Imports& imp = Imp();
    if (pApp->hHaltedTask == RTS_INVALID_HANDLE || pApp->hHaltedTask == nullptr) return kNoTask;
    if (imp.iecGetNumOfTasks == nullptr || imp.iecGetHandleByIndex == nullptr) return kNoTask;
    const RTS_I32 count = imp.iecGetNumOfTasks(pApp, nullptr);
    for (RTS_I32 i = 0; i < count; ++i) {
        RTS_RESULT result = ERR_FAILED;
        if (imp.iecGetHandleByIndex(pApp, static_cast<RTS_UI32>(i), &result) == pApp->hHaltedTask && result == ERR_OK) {
            return i;
        }
    }
    return kNoTask;
}

}  // namespace

RTS_RESULT AppSrvGetStatus(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    BTagWriterStartTag(&writer, kTagReply, BTAG_ALIGN_4_0, 0);
    RTS_I32 taskIndex = kNoTask;
    ApplicationRecord* pApp = nullptr;
    StatusPosition position;
    bool finished = false;
    ForEachDataTag(pRequest->pData, RequestContentSize(pRequest), [&](RTS_UI32 parent, RTS_UI32 id, RTS_UI8* content,
                                                               RTS_UI32 size) {
        if (parent != kTagRequest) return true;
        RTS_UI32 value = 0;
        switch (id) {
            case kTagTaskIndex:
                if (ReadU32(content, size, &value)) taskIndex = static_cast<RTS_I32>(value);
                return false;
            case kTagSession:
                pApp = ViewableApplication(&writer, pRequest, content, size);
                if (pApp == nullptr) {
                    finished = true;
                    return true;
                }
                position = WriteApplicationStatus(&writer, pApp, taskIndex);
                return false;
            case kTagWithInstance:
                if (pApp == nullptr) {
                    // Asked before any application was named: nothing to report.
                    pRequest->pReply->ulCount = 0;
                    finished = true;
                    return true;
                }
                if (!position.bValid) return false;
                WriteAreaOffsetTag(&writer, kTagInstance, position.entry.InstanceArea, position.entry.InstanceOffset);
                if (taskIndex < 0) {
                    const RTS_I32 halted = HaltedTaskIndex(pApp);
                    if (halted >= 0) WriteU16Tag(&writer, kTagHaltedTask, static_cast<RTS_UI16>(halted));
                }
                return false;
            case kTagNotification:
                if (Imp().srvGetUserNotification2 != nullptr) {
                    Imp().srvGetUserNotification2(&writer, pRequest->pReply, kTagNotification);
                }
                return false;
            default:
                return false;
        }
    });
    if (finished) return ERR_OK;
    BTagWriterEndTag(&writer, kTagReply);
    RTS_UI32 mode = 0;
    if (Imp().devGetOperationMode != nullptr && Imp().devGetOperationMode(&mode) == ERR_OK) {
        WriteU32Tag(&writer, kTagOperationMode, mode);
    }
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

RTS_RESULT AppSrvGetAreaOffset(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    bool finished = false;
    ForEachDataTag(pRequest->pData, RequestContentSize(pRequest), [&](RTS_UI32 parent, RTS_UI32 id, RTS_UI8* content,
                                                               RTS_UI32 size) {
        if (parent != kTagRequest) return true;
        if (id != kTagSession) return false;
        ApplicationRecord* pApp = ViewableApplication(&writer, pRequest, content, size);
        if (pApp == nullptr) {
            finished = true;
            return true;
        }
        RTS_UI32 address = 0;
        BTagWriterStartTag(&writer, kTagReply, BTAG_ALIGN_4_0, 0);
        RTS_UI16 area = 0;
        RTS_UI32 offset = 0;
        if (size >= 8 && ReadU32(content + 4, size - 4, &address) &&
            AppGetAreaOffsetByAddress(pApp, reinterpret_cast<const void*>(static_cast<RTS_UINTPTR>(address)), &area,
                                      &offset) == ERR_OK) {
            WriteAreaOffsetTag(&writer, kTagPosition, area, offset);
        }
        BTagWriterEndTag(&writer, kTagReply);
        return false;
    });
    if (!finished) FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

RTS_RESULT AppSrvGetAreaAddress(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    ApplicationRecord* pApp = nullptr;
    RTS_UI32 areaIndex = 0xFFFFFFFFu;
    bool finished = false;
    ForEachDataTag(pRequest->pData, RequestContentSize(pRequest), [&](RTS_UI32, RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id == kTagSession) {
            pApp = ViewableApplication(&writer, pRequest, content, size);
            if (pApp == nullptr) {
                finished = true;
                return true;
            }
        } else if (id == kTagAreaIndex) {
            ReadU32(content, size, &areaIndex);
        }
        return false;
    });
    if (finished) return ERR_FAILED;
    RTS_RESULT result = ERR_PARAMETER;
    RTS_UI8* address = nullptr;
    if (pApp != nullptr && areaIndex < APP_NUM_AREAS) {
        result = AppGetAreaPointer2(pApp, static_cast<RTS_UI16>(areaIndex), &address, nullptr);
        // An area a listener supplied above 4 GiB has no address a client could use.
        if (result == ERR_OK && reinterpret_cast<RTS_UINTPTR>(address) > 0xFFFFFFFFu) result = ERR_FAILED;
    }
    if (result == ERR_OK) {
        WriteU32Tag(&writer, kTagPosition, static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(address)));
    } else {
        WriteU16Tag(&writer, kTagResult, kResultFailed);
    }
    FinishReply(&writer, pRequest->pReply);
    return result;
}

RTS_RESULT AppSrvReadInfoBlock(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    const char* name = nullptr;
    ForEachDataTag(pRequest->pData, RequestContentSize(pRequest), [&](RTS_UI32 parent, RTS_UI32 id, RTS_UI8* content,
                                                               RTS_UI32 size) {
        if (parent == kTagRequest && id == kTagName) name = ContentText(content, size);
        return false;
    });
    BTagWriterStartTag(&writer, kTagInfoReply, BTAG_ALIGN_4_0, 0);
    RecordUse use;
    ApplicationRecord* pApp = name != nullptr ? use.FindByName(name, nullptr) : nullptr;
    if (pApp != nullptr &&
        AppHasAccessRights(pApp->szName, nullptr, APP_RIGHT_VIEW, pRequest->pHeader->SessionId, &writer) != ERR_OK) {
        FinishReply(&writer, pRequest->pReply);
        return ERR_OK;
    }
    // The block's own first word gives its length; it is believed only as far as its area and
    // the reply reach, so a wrong word in application memory cannot read past the area.
    const RTS_UI8* block = nullptr;
    RTS_UI32 length = 0;
    if (pApp != nullptr && pApp->AreaInfoRef.bValid != 0) {
        RTS_UI8* area = nullptr;
        RTS_UI32 areaSize = 0;
        const AppLocationRef& ref = pApp->AreaInfoRef;
        if (AppGetAreaPointer2(pApp, ref.usArea, &area, &areaSize) == ERR_OK && ref.ulOffset <= areaSize &&
            areaSize - ref.ulOffset >= sizeof(RTS_UI32)) {
            block = area + ref.ulOffset;
            ReadU32(block, sizeof(RTS_UI32), &length);
            if (length < sizeof(RTS_UI32) || length > areaSize - ref.ulOffset) block = nullptr;
        }
    }
    RTS_RESULT result = ERR_FAILED;
    if (block != nullptr) {
        result = BTagWriteSingleTag(&writer, kTagBlock, BTAG_ALIGN_4_2, 1, block, length);
        if (result != ERR_OK) {
            RestartWriter(&writer);
            BTagWriterStartTag(&writer, kTagInfoReply, BTAG_ALIGN_4_0, 0);
            LogOfRequest(pRequest->pHeader->SessionId, LOG_WARNING, ERR_BUFFERSIZE, 53,
                         "Info block of <app>%s</app> (%u bytes) does not fit the reply", pApp->szName, length);
        }
    } else if (pApp != nullptr && pApp->AreaInfoRef.bValid != 0) {
        LogOfRequest(pRequest->pHeader->SessionId, LOG_WARNING, ERR_PARAMETER, 53,
                     "Info block of <app>%s</app> lies outside its area", pApp->szName);
    }
    if (result != ERR_OK) WriteU16Tag(&writer, BTAG_RESULT, static_cast<RTS_UI16>(ERR_APP_MISSING));
    BTagWriterEndTag(&writer, kTagInfoReply);
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

}  // namespace app
