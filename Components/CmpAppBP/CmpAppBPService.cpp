// The breakpoint service group: setting and deleting breakpoints and execution points, the call
// stack of a task, moving the resume position of the halted task, single cycles and the owner
// of execution points. Every position from a request is checked against the application's code
// areas before anything is written or resumed there.
#include "CmpAppBPInternal.h"
#include "CmpAppBPServices.h"

#include "BTagWalk.h"
#include "CMItf.h"
#include "CmpByteOrder.h"
#include "SysCpuHandlingItf.h"

#include <cstring>

using namespace appbp;

namespace {

using byteorder::Le16;
using byteorder::Le32;
using byteorder::PutLe16;
using byteorder::PutLe32;

// A tag number has a meaning only within one service, so several constants share a value: 0x16 is
// the execute code in a set request, the instance in a call stack frame and the position in a flow
// read. One constant may also serve twice: 0x1A carries an execution point when setting and a task
// index when asking for the call stack. Check the service before reusing or renumbering one.
constexpr RTS_UI32 kTagRequest = 0x81;
constexpr RTS_UI32 kTagFrames = 0x82;
constexpr RTS_UI32 kTagSession = 0x11;
constexpr RTS_UI32 kTagPosition = 0x12;
constexpr RTS_UI32 kTagCondition = 0x13;
constexpr RTS_UI32 kTagConditionCode = 0x15;
constexpr RTS_UI32 kTagExecuteCode = 0x16;
constexpr RTS_UI32 kTagExecPointMarker = 0x17;
constexpr RTS_UI32 kTagKeep = 0x18;
constexpr RTS_UI32 kTagOwner = 0x19;
constexpr RTS_UI32 kTagExecPoint = 0x1A;
constexpr RTS_UI32 kTagFramePointer = 0x21;
constexpr RTS_UI32 kTagCodePosition = 0x14;
constexpr RTS_UI32 kTagInstance = 0x16;
constexpr RTS_UI32 kTagRefuseWhileHalted = 0x01;
constexpr RTS_UI32 kCmpIdApp = 2;
constexpr RTS_UI32 kOperationSetBreakpoint = 6;
constexpr RTS_UI32 kRightsModifyExecute = APP_RIGHT_MODIFY | APP_RIGHT_EXECUTE;

using btag::Tag;
using btag::TagWalk;

// Calls fn(tag) for every data tag at any depth up to the binary tags' own nesting limit
// (services that take their tags anywhere). Deeper tags are not looked at: a request nested
// without bound would otherwise recurse until the stack ends.
template <typename Fn>
void ForEachDataTag(RTS_UI8* pData, RTS_UI32 ulSize, Fn&& fn, RTS_I32 iDepth = 0) {
    // Depth counts from 0, and a parent tag found at depth BTAG_MAX_DEPTH - 1 is skipped with all
    // its content, while data tags at that depth still reach fn.
    TagWalk walk(pData, ulSize);
    Tag t;
    while (walk.Next(&t)) {
        if (!t.parent) {
            fn(t);
        } else if (iDepth + 1 < BTAG_MAX_DEPTH) {
            ForEachDataTag(t.data, t.size, fn, iDepth + 1);
        }
    }
}

// Reads the first four bytes and ignores the rest of a longer tag. On false *pValue keeps its old
// value, so callers preset it or look at the return value first.
bool U32Of(const Tag& t, RTS_UI32* pValue) {
    if (t.parent || t.size < 4) return false;
    *pValue = Le32(t.data);
    return true;
}

// The write's own result is dropped here; a writer that can't be completed shows up in Finish,
// which then sends an empty reply.
void WriteU16(BTagWriter* w, RTS_UI32 id, RTS_UI16 value) {
    RTS_UI8 bytes[2];
    PutLe16(bytes, value);
    BTagWriteSingleTag(w, id, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
}

void WriteResult(BTagWriter* w, RTS_UI16 result) { WriteU16(w, BTAG_RESULT, result); }

// What a service handler works with.
struct Call {
    ServiceHeader* pHeader;
    RTS_UI8* pRequest;
    // ulCount has two meanings over time: the room in pData when the handler starts the writer,
    // and the length of the reply once Finish has run.
    DataUnit* pReply;
    BTagWriter writer;
    // Set by whoever completes the reply early. It stops the tag loops and keeps the handler from
    // running Finish a second time.
    bool ended = false;  // the reply is written; nothing more goes into it
    RTS_UI32 channel = 0;
};

// The IPv4 address of the host a channel serves; 0 where none is known.
RTS_UI32 HostOf(RTS_UI32 ulChannelId) {
    RTS_UI32 address = 0;
    const PFNetServerGetChannelAddress get = Imp().netServerGetChannelAddress;
    if (get == nullptr || get(ulChannelId, &address) != ERR_OK) return 0;
    return address;
}

// Turns ulCount from the buffer's room into the reply's length. A writer that can't be finished
// gives length 0 rather than a half-built reply. Nothing may be written through the writer
// afterwards, so each caller in a service sets ended next to it.
void Finish(Call* c) {
    RTS_UI32 size = 0;
    if (BTagWriterFinish(&c->writer, nullptr, &size) != ERR_OK) size = 0;
    c->pReply->ulCount = size;
}

// The application of a session tag; null when the reply already says why not (no application,
// rights refused) and the service ends.
ApplicationRecord* SessionApplication(Call* c, const Tag& t, RTS_UI32 ulRights, RTS_UI32* pulSession) {
    // A session tag too short to hold an id names no session.
    RTS_UI32 session = 0;
    if (!U32Of(t, &session)) session = 0;
    ApplicationRecord* pApp = AppSrvGetApplication(c->pReply, nullptr, &c->writer, session);
    if (pApp == nullptr) {
        // Marking the call as ended without Finish leaves the reply just as the lookup, which was
        // given both reply and writer, has left it.
        c->ended = true;
        return nullptr;
    }
    // Rights are checked per application and for the session in the service header, not for the id
    // in the session tag. Passing 0 for ulRights skips the check.
    if (ulRights != 0 &&
        AppHasAccessRights(pApp->szName, nullptr, ulRights, c->pHeader->SessionId, &c->writer) != ERR_OK) {
        Finish(c);
        c->ended = true;
        return nullptr;
    }
    if (pulSession != nullptr) *pulSession = session;
    return pApp;
}

// ---------------------------------------------------------------------------------------------
// 19: set a breakpoint or an execution point

struct SetRequest {
    // Collects the tags of one group so that they can come in any order. The pointers lead into
    // the request buffer and nothing is copied here, so the structure is only good for the
    // duration of the call.
    ApplicationRecord* pApp = nullptr;
    RTS_UI32 session = 0;
    // Layout, little endian: area at byte 0 (16 bits), number of alternative offsets at 2 (16
    // bits), step flag at 4, offset at 8, then the alternative offsets at 12 and 16 if the tag is
    // long enough.
    const RTS_UI8* position = nullptr;  // tag 18, at least 12 bytes
    RTS_UI32 positionSize = 0;
    // Layout, little endian: area at byte 0 (16 bits), info at 2 (16 bits), offset at 4 (32 bits).
    const RTS_UI8* execPoint = nullptr;  // tag 26, 8 bytes
    bool haveCondition = false;
    AppBPCondition condition{};
    const RTS_UI8* conditionCode = nullptr;
    RTS_UI16 conditionCodeSize = 0;
    const RTS_UI8* executeCode = nullptr;
    RTS_UI16 executeCodeSize = 0;
    bool marker = false;
    bool haveOwner = false;
    RTS_UI32 owner = 0;
};

// The breakpoint a set request describes, created and patched; ERR_OK or why not.
RTS_RESULT CreateFromRequest(const SetRequest& r, RTS_UI32 ulHost) {
    ApplicationRecord* pApp = r.pApp;
    AppBreakpointRequest request{};
    request.pApp = pApp;
    // The owner is the session id from the request's session tag; the adopt service later compares
    // and rewrites this same value in the record.
    request.Owner = r.session;
    request.Host = ulHost;
    request.AltOffset1 = APPBP_NO_OFFSET;
    request.AltOffset2 = APPBP_NO_OFFSET;
    // With both kinds of position in one request the execution point tag wins and the plain
    // position is not read. No patch code is fetched on this branch, so Code and CodeSize stay
    // zero from the initialisation.
    if (r.execPoint != nullptr) {
        request.Type = r.marker ? APPBP_TYPE_EXECPOINT : APPBP_TYPE_EXECPOINT_BREAKPOINT;
        request.Area = Le16(r.execPoint);
        request.ExecPointInfo = Le16(r.execPoint + 2);
        request.Offset = Le32(r.execPoint + 4);
    } else {
        request.Type = r.marker ? APPBP_TYPE_EXECPOINT_PATCHED : APPBP_TYPE_BREAKPOINT;
        request.Area = Le16(r.position);
        const RTS_UI16 altCount = Le16(r.position + 2);
        // A nonzero word at byte 4 makes it a step, and this overrides the type chosen from the
        // marker just above.
        if (Le32(r.position + 4) != 0) request.Type = APPBP_TYPE_STEP;
        request.Offset = Le32(r.position + 8);
        // Both the count and the real tag size must allow an alternative offset. A count of 2 in a
        // 16 byte tag fills only AltOffset1; the same count in 20 bytes fills both. What is not
        // filled stays APPBP_NO_OFFSET.
        if (altCount >= 1 && r.positionSize >= 16) request.AltOffset1 = Le32(r.position + 12);
        if (altCount == 2 && r.positionSize >= 20) request.AltOffset2 = Le32(r.position + 16);
        RTS_UI8* start = AreaStart(pApp, request.Area);
        // The whole breakpoint code has to fit into the area at this offset, not just its first
        // byte, because these bytes are overwritten later. The test comes before start + offset is
        // formed for the next call.
        if (start == nullptr || CodeAt(pApp, request.Area, request.Offset, SYSCPU_BREAKPOINT_CODE_SIZE) == nullptr) {
            return ERR_PARAMETER;
        }
        // Fetched before the record is created, so that a failure here leaves nothing in the list
        // to clean up.
        RTS_RESULT code = SysCpuGetBreakpointCode(start, start + request.Offset, request.Code, &request.CodeSize);
        if (code != ERR_OK) return code;
    }
    AppBreakpoint* bp = nullptr;
    RTS_RESULT result = AppBPCreate(&request, 0, &bp, r.haveCondition ? &r.condition : nullptr, r.conditionCode,
                                    r.conditionCodeSize, r.executeCode, r.executeCodeSize);
    // Success without a record is turned into ERR_FAILED, so below this line bp is not null.
    if (result != ERR_OK || bp == nullptr) return result != ERR_OK ? result : ERR_FAILED;
    {
        ListLock lock(pApp);
        // Made under the lock, but the lock was left since: the end of the owner's session may
        // have deleted it, and its block may be another's now.
        bool listed = false;
        for (AppBreakpoint* p = AppBPGetFirst(pApp, nullptr); p != nullptr && !listed; p = AppBPGetNext(pApp, p, nullptr)) {
            // Only the address is compared. bp must not be dereferenced until the walk has found
            // it in the list.
            listed = p == bp;
        }
        if (!listed) return ERR_FAILED;
        if (IsExecPointWithoutPatch(bp->Type)) {
            // No entry of execution points without a patch on this host: the record stays.
            result = ExecPointHook();
        } else if (RTS_UI8* site = CodeAt(pApp, bp->Area, bp->Offset, bp->CodeSize)) {
            result = AppBPWriteCode(pApp, site, bp->Code, bp->CodeSize, 0);
        }
    }
    // Also reached when the hook or the patch above returned an error: the record is still listed
    // then, so its owner and the operating state are recorded all the same.
    if (r.marker && r.haveOwner) {
        pApp->ExecPointOwner = r.owner;
        AppSetOperatingState(pApp, OS_EXECUTIONPOINTS_ACTIVE);
    }
    return result;
}

bool SetDenied(ApplicationRecord* pApp) {
    RTS_UI32 denier = 0;
    // The sense is easy to misread: ERR_OK means that the operation is disabled, and denier then
    // holds the component that disabled it. Any other result means that setting is allowed.
    if (CMIsOperationDisabled(kCmpIdApp, kOperationSetBreakpoint, &denier) != ERR_OK) return false;
    char name[32] = "";
    CMGetCmpName(denier, name, sizeof(name));
    Log(LOG_USER_NOTIFY | LOG_ERROR, 1, 4, "Set breakpoint denied on <app>%s</app> from <cmp>%s</cmp>", pApp->szName,
        name);
    return true;
}

void ServiceSet(Call* c, const Tag& group) {
    // The loop only gathers; the breakpoint is created after it, when the condition, code, marker
    // and owner tags have been seen wherever they stand in the group. The session tag is the
    // exception: it is resolved, checked and answered at once.
    SetRequest r;
    bool failed = false;
    TagWalk walk(group.data, group.size);
    Tag t;
    while (!c->ended && walk.Next(&t)) {
        switch (t.id) {
            case kTagSession:
                r.pApp = SessionApplication(c, t, kRightsModifyExecute, &r.session);
                if (r.pApp == nullptr) {
                    c->ended = true;
                    return;
                }
                // Tested before the acknowledging tag is written, so a denied request carries the
                // user notification, where that import is present, and no acknowledgement.
                if (SetDenied(r.pApp)) {
                    if (Imp().srvUserNotification != nullptr) Imp().srvUserNotification(&c->writer, c->pReply);
                    Finish(c);
                    c->ended = true;
                    return;
                }
                // Acknowledges the session with tag 0, value 0. A failure to set the breakpoint is
                // reported later by a separate result tag, so a reply may hold both.
                WriteU16(&c->writer, 0, 0);
                break;
            case kTagPosition:
                // Twelve bytes cover everything up to the offset at byte 8, which is read without
                // a further size check. A shorter tag is ignored, as if no position had been sent.
                if (t.size >= 12) {
                    r.position = t.data;
                    r.positionSize = t.size;
                }
                break;
            case kTagCondition:
                // Decoded field by field from bytes 0 to 19, so neither the host's byte order nor
                // the alignment of the tag's data matters.
                if (t.size >= sizeof(AppBPCondition)) {
                    r.haveCondition = true;
                    r.condition = AppBPCondition{Le32(t.data), Le16(t.data + 4), Le16(t.data + 6), Le32(t.data + 8),
                                                 Le32(t.data + 12), Le32(t.data + 16)};
                }
                break;
            case kTagConditionCode:
                // The limit itself is already too long: a tag of exactly APPBP_MAX_CONDITION_CODE
                // bytes is refused.
                if (t.size >= APPBP_MAX_CONDITION_CODE) {
                    r.conditionCode = nullptr;
                    r.position = nullptr;
                    WriteResult(&c->writer, APPBP_RESULT_CONDITION_TOO_LONG);
                } else {
                    r.conditionCode = t.data;
                    r.conditionCodeSize = static_cast<RTS_UI16>(t.size);
                }
                break;
            case kTagExecuteCode:
                // As with the condition, a size equal to the limit is refused. The pointer kept
                // otherwise still leads into the request.
                if (t.size >= APPBP_MAX_EXECUTE_CODE) {
                    r.executeCode = nullptr;
                    r.position = nullptr;
                    WriteResult(&c->writer, APPBP_RESULT_EXECUTE_TOO_LONG);
                } else {
                    r.executeCode = t.data;
                    r.executeCodeSize = static_cast<RTS_UI16>(t.size);
                }
                break;
            case kTagExecPointMarker:
                r.marker = true;
                break;
            case kTagOwner:
                // An owner tag shorter than four bytes clears haveOwner, even if a good one came
                // before it.
                r.haveOwner = U32Of(t, &r.owner);
                break;
            case kTagExecPoint:
                if (t.size >= 8) r.execPoint = t.data;
                break;
            default:
                break;
        }
    }
    // A group without a usable position creates nothing and gets no result tag. Whatever went
    // wrong inside CreateFromRequest, the client sees the single code APPBP_RESULT_NOT_SET.
    if (r.pApp != nullptr && (r.position != nullptr || r.execPoint != nullptr)) failed = CreateFromRequest(r, HostOf(c->channel)) != ERR_OK;
    if (failed) WriteResult(&c->writer, APPBP_RESULT_NOT_SET);
}

// ---------------------------------------------------------------------------------------------
// 21: delete a breakpoint or an execution point

bool AnyExecPoint(ApplicationRecord* pApp) {
    // The list has to exist before its lock is taken and it is walked; without a list there is
    // nothing to find.
    if (!ListExists(pApp)) return false;
    // One walk under the lock: a record deleted between two steps would lead into the free list.
    ListLock lock(pApp);
    for (AppBreakpoint* p = AppBPGetFirst(pApp, nullptr); p != nullptr; p = AppBPGetNext(pApp, p, nullptr)) {
        if (IsExecPoint(p->Type)) return true;
    }
    return false;
}

void ServiceDelete(Call* c, const Tag& group) {
    // Position tags only fill these variables, and the deletion runs once after the loop. If
    // several positions are sent, the last one counts.
    ApplicationRecord* pApp = nullptr;
    RTS_UI32 session = 0;
    bool havePosition = false;
    RTS_UI16 area = 0;
    RTS_UI32 offset = 0;
    bool marker = false;
    bool haveOwner = false;
    RTS_UI32 owner = 0;
    TagWalk walk(group.data, group.size);
    Tag t;
    while (!c->ended && walk.Next(&t)) {
        switch (t.id) {
            case kTagSession:
                pApp = SessionApplication(c, t, kRightsModifyExecute, &session);
                if (pApp == nullptr) {
                    c->ended = true;
                    return;
                }
                WriteU16(&c->writer, 0, 0);
                break;
            case kTagPosition:
                // Shorter than the position of a set request: the offset follows the area
                // directly. The bytes 02 00 10 00 00 00 give area 2 and offset 16.
                if (t.size >= 6) {
                    havePosition = true;
                    area = Le16(t.data);
                    offset = Le32(t.data + 2);
                }
                break;
            case kTagExecPoint:
                // Same layout as when setting an execution point; the 16 bits of info at byte 2
                // are not needed to find the record and are skipped.
                if (t.size >= 8) {
                    havePosition = true;
                    area = Le16(t.data);
                    offset = Le32(t.data + 4);
                }
                break;
            case kTagExecPointMarker:
                marker = true;
                break;
            case kTagOwner:
                haveOwner = U32Of(t, &owner);
                break;
            default:
                break;
        }
    }
    if (pApp == nullptr) return;
    // A missing position counts as a failed deletion, so the client gets APPBP_RESULT_NOT_DELETED
    // for it as well.
    const RTS_RESULT result =
        havePosition ? AppBPDeleteAtPosition(pApp, area, offset, session) : static_cast<RTS_RESULT>(ERR_FAILED);
    if (marker && haveOwner) {
        // The owner is taken over whether or not the deletion worked. The operating state is
        // looked at after the deletion, so removing the last execution point clears it, while one
        // remaining keeps it set.
        pApp->ExecPointOwner = owner;
        if (!AnyExecPoint(pApp)) AppResetOperatingState(pApp, OS_EXECUTIONPOINTS_ACTIVE);
    }
    if (result != ERR_OK) WriteResult(&c->writer, APPBP_RESULT_NOT_DELETED);
}

// ---------------------------------------------------------------------------------------------
// 22: call stack

// false when the reply has no room for the frame (nothing of it stays).
bool WriteFrame(BTagWriter* w, const SysCpuContext& context, const AppBPCallstackEntry& entry) {
    // A frame is three tags that belong together. The savepoint lets a frame that fits only in
    // part be taken back, so that the client does not read a frame pointer without its code
    // position.
    BTagWriterSavepoint save;
    BTagWriterCreateSavepoint(w, &save);
    RTS_UI8 bytes[6];
    // The frame pointer is sent relative to the monitoring base and cut to the 32 bits of its tag.
    PutLe32(bytes, static_cast<RTS_UI32>(context.BP + SysCpuGetMonitoringBase(0)));
    bool written = BTagWriteSingleTag(w, kTagFramePointer, BTAG_ALIGN_4_0, 0, bytes, 4) == ERR_OK;
    // The buffer is reused: area in the first two bytes, offset in the next four. The offset is
    // therefore not aligned, which is why PutLe32 writes it and not a plain store.
    PutLe16(bytes, entry.CodeArea);
    PutLe32(bytes + 2, entry.CodeOffset);
    written = written && BTagWriteSingleTag(w, kTagCodePosition, BTAG_ALIGN_4_2, 0, bytes, 6) == ERR_OK;
    PutLe16(bytes, entry.InstanceArea);
    PutLe32(bytes + 2, entry.InstanceOffset);
    written = written && BTagWriteSingleTag(w, kTagInstance, BTAG_ALIGN_4_2, 0, bytes, 6) == ERR_OK;
    if (!written) BTagWriterRestoreSavepoint(w, &save);
    return written;
}

void ServiceCallstack(Call* c, const Tag& group) {
    ApplicationRecord* pApp = nullptr;
    RTS_I64 taskIndex = -1;
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    TagWalk walk(group.data, group.size);
    Tag t;
    while (!c->ended && walk.Next(&t)) {
        RTS_UI32 value = 0;
        if (t.id == kTagExecPoint && U32Of(t, &value)) {
            // The signed cast makes 0xFFFFFFFF into -1 and any value from 0x80000000 up negative;
            // these count as no index, and the halted task is used.
            taskIndex = static_cast<RTS_I32>(value);
        } else if (t.id == kTagSession) {
            pApp = SessionApplication(c, t, APP_RIGHT_VIEW, nullptr);
            if (pApp == nullptr) return;
            // The default is the halted task. It also stays in use when the index below names no
            // task.
            hTask = pApp->hHaltedTask;
            // Only an index given before the application names another task.
            if (taskIndex >= 0) {
                IecTask* task = IecTaskGetHandleByIndex(pApp, static_cast<RTS_UI32>(taskIndex), nullptr);
                if (task != nullptr && task != RTS_INVALID_HANDLE) hTask = task;
            }
        }
    }
    if (pApp == nullptr) return;
    // The frames tag is opened even if no task can be examined, so a valid request is answered
    // with an empty list rather than with no list.
    BTagWriterStartTag(&c->writer, kTagFrames, BTAG_ALIGN_4_0, 0);
    SysCpuContext context{};
    AppBPCallstackEntry entry{};
    if (hTask != RTS_INVALID_HANDLE && AppBPGetFirstCallstackEntry2(pApp, hTask, &context, &entry) == ERR_OK) {
        // The chain comes from the task's stack, which may be damaged: each caller's frame lies
        // above the one before, or the walk ends (a chain that loops would never end), and so it
        // does when the reply is full.
        RTS_UINTPTR below = 0;
        bool first = true;
        do {
            // The first frame has no predecessor and is exempt from the comparison. With frame
            // pointers 0x1000, 0x1040 and 0x1020 two frames are written, and the walk ends at the
            // third because 0x1020 is not above 0x1040.
            if ((!first && context.BP <= below) || !WriteFrame(&c->writer, context, entry)) break;
            below = context.BP;
            first = false;
        } while (AppBPGetNextCallstackEntry(pApp, &context, &entry) == ERR_OK);
    }
    BTagWriterEndTag(&c->writer, kTagFrames);
}

// ---------------------------------------------------------------------------------------------
// 25: move the resume position of the halted task

void ServiceMoveIp(Call* c, const Tag& group) {
    // This service writes no result tag of its own: a refused position shows in the log, and the
    // other early returns leave no trace in the reply.
    ApplicationRecord* pApp = nullptr;
    bool havePosition = false;
    RTS_UI16 area = 0;
    RTS_UI32 offset = 0;
    bool haveRegister = false;
    RTS_UI16 registerIndex = 0;
    RTS_UI16 registerArea = 0;
    RTS_UI32 registerOffset = 0;
    TagWalk walk(group.data, group.size);
    Tag t;
    while (!c->ended && walk.Next(&t)) {
        if (t.id == kTagSession) {
            pApp = SessionApplication(c, t, kRightsModifyExecute, nullptr);
            if (pApp == nullptr) return;
        } else if (t.id == kTagPosition && t.size >= 6) {
            havePosition = true;
            area = Le16(t.data);
            offset = Le32(t.data + 2);
        } else if (t.id == kTagCondition && t.size >= 8) {
            // Tag 19 holds a register here, not a condition: its index at byte 0, an area at 2 and
            // an offset at 4. The register is to receive the address of that place.
            haveRegister = true;
            registerIndex = Le16(t.data);
            registerArea = Le16(t.data + 2);
            registerOffset = Le32(t.data + 4);
        }
    }
    if (pApp == nullptr || !havePosition || !ListExists(pApp)) return;
    // The halted task's context lives in its debug handler's frame, which it leaves only under
    // the list lock.
    ListLock lock(pApp);
    auto* halted = static_cast<AppDebugContext*>(pApp->pHaltContext);
    // Without a halted task there is no context to change, and the request has no effect.
    if (halted == nullptr) return;
    // The task may only resume at an instruction of the application's code.
    RTS_UI8* ip = CodeAt(pApp, area, offset, 1);
    if (ip == nullptr) {
        // The client decides how often: written once, then counted.
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_CmpAppBP, LOG_WARNING, ERR_PARAMETER, 5,
                        "Resume position outside the code refused: area <area>%d</area>, <off>%lu</off>",
                        static_cast<int>(area), static_cast<unsigned long>(offset));
        return;
    }
    if (haveRegister) {
        // The register is set before the resume position, so a bad area, offset or register index
        // leaves the task where it was. AreaStart comes first because the area number indexes
        // AreaSize next. The offset must lie below the size: with 0x100 bytes, 0xFF is accepted
        // and 0x100 is not.
        RTS_UI8* value = AreaStart(pApp, registerArea);
        if (value == nullptr || static_cast<RTS_UI64>(registerOffset) >= pApp->AreaSize[registerArea] ||
            SysCpuSetRegisterValue(halted->pRegisters, registerIndex, reinterpret_cast<RTS_UINTPTR>(value) +
                                                                          registerOffset) != ERR_OK) {
            return;
        }
    }
    halted->IP = reinterpret_cast<RTS_UINTPTR>(ip);
    // The new position is passed on to the task's own context as well, with the frame and stack
    // pointers unchanged, so that it agrees with the debug handler's.
    IecTaskContext context{halted->IP, halted->BP, halted->SP};
    IecTaskSetContext(static_cast<IecTask*>(pApp->hHaltedTask), &context);
}

// ---------------------------------------------------------------------------------------------
// 34: single cycle

void ServiceSingleCycle(Call* c, const Tag& group) {
    // The cycle is started only after all tags are read, so that a refuse tag can still prevent
    // it. That tag needs the application's state and takes effect only behind the session tag.
    ApplicationRecord* pApp = nullptr;
    TagWalk walk(group.data, group.size);
    Tag t;
    while (!c->ended && walk.Next(&t)) {
        if (t.id == kTagSession) {
            pApp = SessionApplication(c, t, APP_RIGHT_EXECUTE, nullptr);
            if (pApp == nullptr) return;
        } else if (t.id == kTagRefuseWhileHalted && pApp != nullptr && AppGetState(pApp, nullptr) == AS_DEBUG_HALT_ON_BP) {
            WriteResult(&c->writer, APPBP_RESULT_HALTED);
            Finish(c);
            c->ended = true;
            return;
        }
    }
    if (pApp == nullptr) return;
    // The outcome goes out under tag 1, cut to 16 bits; the set, delete and flow configuration
    // services use tag 0 for their acknowledgement.
    WriteU16(&c->writer, 1, static_cast<RTS_UI16>(AppSingleCycle(pApp)));
}

// ---------------------------------------------------------------------------------------------
// 50 and 51: flow control

constexpr RTS_UI32 kTagFlowGroup = 0x14;
constexpr RTS_UI32 kTagValueProgram = 0x15;
constexpr RTS_UI32 kTagFlowPosition = 0x16;

// The positions of a tag 130, each value program (tag 21) making one flow entry.
void FlowPositions(ApplicationRecord* pApp, RTS_UI32 session, const Tag& list, RTS_UI8* pRequest, RTS_UI32 ulSize) {
    // These values carry over from tag to tag: a value program uses the position, condition and
    // group seen last. Position P1, programs A and B, position P2, program C makes two entries at
    // P1 and one at P2, and a condition sent once applies to all that follow until replaced.
    const RTS_UI8* position = nullptr;
    RTS_UI32 positionSize = 0;
    AppBPCondition condition{0, 0, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    RTS_UI32 flowId = 0xFFFFFFFFu;
    RTS_UI16 mode = 0;
    TagWalk walk(list.data, list.size);
    Tag t;
    while (walk.Next(&t)) {
        if (t.id == kTagPosition && t.size >= 12) {
            position = t.data;
            positionSize = t.size;
        } else if (t.id == kTagCondition && t.size >= sizeof(AppBPCondition)) {
            condition = AppBPCondition{Le32(t.data), Le16(t.data + 4), Le16(t.data + 6), Le32(t.data + 8),
                                       Le32(t.data + 12), Le32(t.data + 16)};
        } else if (t.id == kTagFlowGroup && t.size >= 6) {
            flowId = Le32(t.data);
            mode = Le16(t.data + 4);
        } else if (t.id == kTagValueProgram && position != nullptr) {
            const RTS_UI16 area = Le16(position);
            const RTS_UI16 altCount = Le16(position + 2);
            const RTS_UI32 offset = Le32(position + 8);
            // Unlike a breakpoint, a flow position needs one or two alternative offsets, and the
            // tag must really hold them: 16 bytes for one, 20 for two. A program at an unusable
            // position is skipped and the walk goes on.
            if (altCount < 1 || altCount > 2 || positionSize < 12 + 4u * altCount) continue;
            RTS_UI8* start = AreaStart(pApp, area);
            // Used only as a place for the patch code and its size; no breakpoint is created from
            // it.
            AppBreakpointRequest code{};
            if (start == nullptr || CodeAt(pApp, area, offset, SYSCPU_BREAKPOINT_CODE_SIZE) == nullptr ||
                SysCpuGetBreakpointCode(start, start + offset, code.Code, &code.CodeSize) != ERR_OK) {
                continue;
            }
            AppFlowEntry* entry = nullptr;
            const RTS_UI32 alt2 = altCount == 2 ? Le32(position + 16) : APPBP_NO_OFFSET;
            if (AppBPFlowAdd(pApp, area, offset, Le32(position + 12), alt2, APPBP_TYPE_FLOW, code.CodeSize, code.Code,
                             session, &entry) != ERR_OK) {
                continue;
            }
            // The entry is listed already: filled in under its list's lock, and only while the
            // owner's end (its channel's close) has not deleted it meanwhile.
            FlowLock lock(pApp);
            if (!FlowEntryListed(pApp, entry)) continue;
            // The entry outlives the request, so it must not keep t.data itself. FlowCopyOf gives
            // the matching place in the session's copy of the request; if there is none, the size
            // is set to 0 along with the null pointer.
            entry->pValueProgram = FlowCopyOf(pApp, session, pRequest, ulSize, t.data);
            entry->ValueProgramSize = entry->pValueProgram != nullptr ? t.size : 0;
            entry->InstanceArea = condition.CondArea;
            entry->InstanceOffset = condition.CondOffset;
            entry->FrameOffset = condition.CondFrameOffset;
            entry->TaskMask = condition.TaskMask;
            entry->FlowId = flowId;
            entry->Mode = mode;
        }
    }
}

void ServiceFlowConfig(Call* c, const Tag& group, RTS_UI32 ulSize) {
    // Order matters here: the session tag configures the flow, and only lists behind it are used.
    // Lists in front of it, or after a failed configuration, are passed over.
    ApplicationRecord* pApp = nullptr;
    RTS_UI32 session = 0;
    bool configured = false;
    bool wasEmpty = true;
    TagWalk walk(group.data, group.size);
    Tag t;
    while (!c->ended && walk.Next(&t)) {
        if (t.id == kTagSession) {
            pApp = SessionApplication(c, t, kRightsModifyExecute, &session);
            if (pApp == nullptr) return;
            // The task index is an optional second word of the session tag; a tag of only four
            // bytes means task 0.
            const RTS_UI32 taskIndex = t.size >= 8 ? Le32(t.data + 4) : 0;
            // Has to be sampled before any entry is added, since FlowPositions fills the list and
            // FlowConfigured is told at the end whether it was empty before.
            wasEmpty = !FlowListExists(pApp) || MemPoolGetFirstBlock(pApp->hFlowPool, nullptr) == nullptr;
            const RTS_RESULT result = FlowConfigure(pApp, session, taskIndex, c->pRequest, ulSize);
            WriteU16(&c->writer, 0, static_cast<RTS_UI16>(result));
            // A pending configuration ends the service with that result: no position is added and
            // FlowConfigured is not called.
            if (result == ERR_PENDING) {
                Finish(c);
                c->ended = true;
                return;
            }
            // Without a copy of the request no position may point into it.
            configured = result == ERR_OK;
        } else if (t.id == kTagFrames && t.parent && pApp != nullptr && configured) {
            FlowPositions(pApp, session, t, c->pRequest, ulSize);
        }
    }
    // Called once, after all lists of the group are in place.
    if (pApp != nullptr && configured) FlowConfigured(pApp, wasEmpty);
}

void ServiceFlowRead(Call* c, const Tag& group) {
    ApplicationRecord* pApp = nullptr;
    TagWalk walk(group.data, group.size);
    Tag t;
    while (!c->ended && walk.Next(&t)) {
        if (t.id == kTagSession) {
            pApp = SessionApplication(c, t, APP_RIGHT_VIEW, nullptr);
            if (pApp == nullptr) return;
        } else if (t.id == kTagFlowPosition && t.size >= 12 && pApp != nullptr) {
            const RTS_UI16 area = Le16(t.data);
            const RTS_UI16 instanceArea = Le16(t.data + 2);
            const RTS_UI32 offset = Le32(t.data + 4);
            const RTS_UI32 instanceOffset = Le32(t.data + 8);
            if (AreaStart(pApp, area) == nullptr || !FlowListExists(pApp)) continue;
            // Found and read under one hold of the list's lock: another client's configuration or
            // the end of its session deletes entries meanwhile.
            FlowLock lock(pApp);
            // An instance offset of 0xFFFFFFFF stands for no instance. The area sent with it is
            // then replaced by 0xFFFF, so its value makes no difference to the search.
            AppFlowEntry* entry = AppBPFlowFind(pApp, area, offset, instanceOffset != 0xFFFFFFFFu ? instanceArea : 0xFFFF,
                                                instanceOffset);
            if (entry != nullptr && entry->Type == APPBP_TYPE_FLOW) {
                AppBPFlowValues(pApp, entry->pValueProgram, entry->ValueProgramSize, &c->writer, entry->Reached);
            }
        }
    }
    if (pApp != nullptr) {
        // The reply is completed before the next cycle is armed. Setting ended also means that
        // only the first group with a usable session is answered in one request.
        Finish(c);
        c->ended = true;
        // Reading arms the next cycle.
        if (pApp->FlowEnabled != 0) FlowArmNextCycle(pApp);
    }
}

// ---------------------------------------------------------------------------------------------
// 57 and 64: execution points kept on delete-all, and adopted from an earlier client

struct SessionAndValue {
    // Both flags show whether the last tag of their kind was long enough, which keeps a value of 0
    // that was sent apart from one that was missing.
    bool haveSession = false;
    RTS_UI32 session = 0;
    bool haveValue = false;
    RTS_UI32 value = 0;
};

SessionAndValue ReadSessionAndValue(Call* c, RTS_UI32 ulSize, RTS_UI32 ulValueTag) {
    SessionAndValue v;
    // Session and value may stand in either order and at different depths, so both are read before
    // anything is done with them. If a tag is repeated, the last one decides.
    ForEachDataTag(c->pRequest, ulSize, [&](const Tag& t) {
        if (t.id == kTagSession) v.haveSession = U32Of(t, &v.session);
        if (t.id == ulValueTag) v.haveValue = U32Of(t, &v.value);
    });
    return v;
}

ApplicationRecord* ApplicationOf(Call* c, const SessionAndValue& v) {
    if (!v.haveSession) return nullptr;
    // Packs the id into a session tag again, so that the lookup, the rights check and the refusal
    // in the reply go through SessionApplication as in the other services.
    Tag t;
    RTS_UI8 bytes[4];
    PutLe32(bytes, v.session);
    t.id = kTagSession;
    t.data = bytes;
    t.size = 4;
    return SessionApplication(c, t, kRightsModifyExecute, nullptr);
}

void ServiceKeepExecPoints(Call* c, RTS_UI32 ulSize) {
    const SessionAndValue v = ReadSessionAndValue(c, ulSize, kTagKeep);
    ApplicationRecord* pApp = ApplicationOf(c, v);
    if (pApp == nullptr || !v.haveValue) return;
    pApp->KeepExecutionPoints = v.value;
    // When nothing is to be kept any longer, the remembered owner is cleared too. The service
    // writes no tag on success.
    if (v.value == 0) pApp->ExecPointOwner = 0;
}

void ServiceAdoptExecPoints(Call* c, RTS_UI32 ulSize) {
    const SessionAndValue v = ReadSessionAndValue(c, ulSize, kTagOwner);
    ApplicationRecord* pApp = ApplicationOf(c, v);
    if (pApp == nullptr || !v.haveValue) return;
    RTS_UI32 result = 0;
    if (ListExists(pApp)) {
        ListLock lock(pApp);
        // A match hands all execution points to the calling session and answers 1. Otherwise those
        // of other sessions are deleted, the caller's own stay, and the answer is 0, as it is when
        // there is no list.
        if (pApp->ExecPointOwner == v.value) {
            result = 1;
            for (AppBreakpoint* p = AppBPGetFirst(pApp, nullptr); p != nullptr; p = AppBPGetNext(pApp, p, nullptr)) {
                if (IsExecPoint(p->Type)) p->Owner = v.session;
            }
        } else {
            bool deleted = true;
            // Repeats until a complete walk deletes nothing. A deletion that fails does not count
            // as progress, so a record that can't be removed does not keep the loop running.
            while (deleted) {
                deleted = false;
                for (AppBreakpoint* p = AppBPGetFirst(pApp, nullptr); p != nullptr && !deleted;
                     p = AppBPGetNext(pApp, p, nullptr)) {
                    if (IsExecPoint(p->Type) && p->Owner != v.session) {
                        // This record: the first one at its position may be a breakpoint.
                        deleted = AppBPDelete2(p, 1, 0) == ERR_OK;
                    }
                }
            }
        }
    }
    RTS_UI8 bytes[4];
    PutLe32(bytes, result);
    BTagWriteSingleTag(&c->writer, kTagKeep, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

}  // namespace

RTS_RESULT AppBPServiceHandler2(RTS_UI32 ulChannelId, ServiceHeader* pHeader, RTS_UI8* pRequest,
                                RTS_UI32 ulRequestSize, DataUnit* pReply) {
    if (pHeader == nullptr || pReply == nullptr) return ERR_PARAMETER;
    // The content size comes from the header and must not exceed what was received, since the
    // walks below use it as their limit.
    if (ulRequestSize < pHeader->ContentSize) return ERR_PARAMETER;
    const RTS_UI16 id = pHeader->ServiceId;
    if (!AppBPServes(id)) return ERR_NOT_SUPPORTED;
    Call c{pHeader, pRequest, pReply, {}};
    c.channel = ulChannelId;
    // The writer takes ulCount as the room available, so the field must not be changed before
    // this. If the writer can't start, the reply is empty but the service still counts as handled.
    if (BTagWriterInit(&c.writer, pReply->pData, pReply->ulCount) != ERR_OK) {
        pReply->ulCount = 0;
        return ERR_OK;
    }
    const RTS_UI32 size = pHeader->ContentSize;
    // These two services search the whole request for their tags. The others only work on the
    // content of top-level request tags, each of which is handled in turn into the same reply.
    if (id == SRV_BP_KEEP_EXECPOINTS) {
        ServiceKeepExecPoints(&c, size);
    } else if (id == SRV_BP_ADOPT_EXECPOINTS) {
        ServiceAdoptExecPoints(&c, size);
    } else {
        TagWalk walk(pRequest, size);
        Tag t;
        while (!c.ended && walk.Next(&t)) {
            if (t.id != kTagRequest) continue;
            switch (id) {
                case SRV_BP_SET:
                    ServiceSet(&c, t);
                    break;
                case SRV_BP_DELETE:
                    ServiceDelete(&c, t);
                    break;
                case SRV_BP_CALLSTACK:
                    ServiceCallstack(&c, t);
                    break;
                case SRV_BP_MOVE_IP:
                    ServiceMoveIp(&c, t);
                    break;
                case SRV_BP_FLOW_CONFIG:
                    ServiceFlowConfig(&c, t, size);
                    break;
                case SRV_BP_FLOW_READ:
                    ServiceFlowRead(&c, t);
                    break;
                default:
                    // Reached by any id that AppBPServes accepts and that has no case above. A new
                    // service needs its own case here, or it would run a single cycle.
                    ServiceSingleCycle(&c, t);
                    break;
            }
            // These services write tags with two bytes of data; the padding brings the writer back
            // to a multiple of four before the next group's answer or the end of the reply.
            if (!c.ended && (id == SRV_BP_SET || id == SRV_BP_DELETE || id == SRV_BP_FLOW_CONFIG)) {
                BTagWriterAppendFillBytes(&c.writer, 0, BTAG_ALIGN_4_0);
            }
        }
    }
    // A service that ended early has its reply in place already.
    if (!c.ended) Finish(&c);
    return ERR_OK;
}

namespace appbp {

RTS_RESULT ServiceEntry(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    // reply is this function's own copy, so the length set by the handler is seen here and passed
    // to srvFinish, but not by the caller. On an error nothing is sent from here and the caller
    // gets the code.
    const RTS_RESULT result = AppBPServiceHandler2(ulChannelId, pHeader, request.pData, request.ulCount, &reply);
    if (result == ERR_OK && Imp().srvFinish != nullptr) Imp().srvFinish(ulChannelId, reply.pData, reply.ulCount);
    return result;
}

}  // namespace appbp
