// The frame of the variable-access service group: the handler that waits while an application
// is being changed and runs one service under the component lock, the request walk and reply
// helpers the services share, the request context, the exclusive access of consistent reads and
// writes, and the flag that tells whether consistent access is possible at all.
#include "RazAraZodAvivarService.h"

#include "CmpAppItf.h"
#include "SysSemItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <cstring>

namespace varacc::svc {

// ---------------------------------------------------------------------------------------------
// The request

TagWalk::TagWalk(RTS_UI8* pData, RTS_UI32 ulSize) {
    if (BTagReaderInit(&reader_, pData, ulSize) != ERR_OK) ended_ = true;
}

bool TagWalk::Next(Tag* pTag) {
    if (ended_) return false;
    RTS_I32 outcome = BTAG_READ_ERROR;
    if (BTagReaderMoveNext(&reader_, &outcome) != ERR_OK || outcome != BTAG_READ_ENTERED) {
        ended_ = true;
        return false;
    }
    Tag t;
    RTS_UI8* data = nullptr;
    RTS_UI32 size = 0;
    if (BTagReaderGetTagId(&reader_, &t.id) != ERR_OK) {
        ended_ = true;
        return false;
    }
    t.parent = (t.id & 0x80) != 0;
    const RTS_RESULT content = t.parent ? BTagReaderGetComplexContent(&reader_, &data, &size)
                                        : BTagReaderGetContent(&reader_, &data, &size);
    if (content != ERR_OK || BTagReaderSkipContent(&reader_) != ERR_OK ||
        BTagReaderMoveNext(&reader_, &outcome) != ERR_OK || outcome != BTAG_READ_LEFT) {
        ended_ = true;
        return false;
    }
    t.data = data;
    t.size = size;
    *pTag = t;
    return true;
}

bool U32Of(const Tag& t, RTS_UI32* pValue, RTS_UI32 at) {
    if (t.parent || t.data == nullptr || t.size < at || t.size - at < 4) return false;
    *pValue = Le32(t.data + at);
    return true;
}

const char* StringOf(const Tag& t, RTS_UI32 at) {
    if (t.parent || t.data == nullptr || at >= t.size) return nullptr;
    const void* nul = memchr(t.data + at, 0, t.size - at);
    return nul != nullptr ? reinterpret_cast<const char*>(t.data + at) : nullptr;
}

const char* LengthNameOf(const Tag& t) { return t.size >= 2 ? StringOf(t, 2) : nullptr; }

// ---------------------------------------------------------------------------------------------
// The reply

void WriteWords(BTagWriter* w, RTS_UI32 id, const RTS_UI32* pWords, RTS_UI32 count) {
    RTS_UI8 bytes[16 * 4];
    if (count > 16) return;
    for (RTS_UI32 i = 0; i < count; ++i) PutLe32(bytes + 4 * i, pWords[i]);
    BTagWriteSingleTag(w, id, BTAG_ALIGN_4_0, 0, bytes, 4 * count);
}

void WriteName(BTagWriter* w, RTS_UI32 id, const char* pszName) {
    const char* name = pszName != nullptr ? pszName : "";
    const RTS_UI32 length = static_cast<RTS_UI32>(strnlen(name, 0xFFFE)) + 1;
    const RTS_UI8 prefix[2] = {static_cast<RTS_UI8>(length), static_cast<RTS_UI8>(length >> 8)};
    BTagWriterStartTag(w, id, BTAG_ALIGN_4_2, 0);
    BTagWriterAppendBlob(w, prefix, sizeof(prefix));
    online::AppendText(w, name, 0xFFFE);
    BTagWriterEndTag(w, id);
}

RTS_UI8* AppendPlaceholder(BTagWriter* w) {
    RTS_UI8* p = nullptr;
    if (BTagWriterAppendRaw(w, &p, 4) != ERR_OK) return nullptr;
    memset(p, 0, 4);
    return p;
}

void RestartWriter(Call& call) { BTagWriterInit(call.writer, call.reply.pData, call.reply.ulCount); }

// ---------------------------------------------------------------------------------------------
// The request context

RequestContext::RequestContext() {
    TempEntry.hInterface = RTS_INVALID_HANDLE;
    TempEntry.hNode = RTS_INVALID_HANDLE;
    TempEntry.ClientOffset = kNone;
}

RequestContext::~RequestContext() { ReleaseTempEntry(); }

void RequestContext::ReleaseTempEntry() {
    if (TempEntry.VarInfo.Size != 0) IecVarAccExitVarInfo(&TempEntry.VarInfo);
}

void RequestContext::ResetTempEntry(RTS_HANDLE hUser) {
    ReleaseTempEntry();
    TempEntry = IecVarAccVarEntry{};
    TempEntry.hInterface = RTS_INVALID_HANDLE;
    TempEntry.hNode = RTS_INVALID_HANDLE;
    TempEntry.ClientOffset = kNone;
    IecVarAccInitVarInfo2(&TempEntry.VarInfo, static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), hUser);
}

RTS_RESULT RequestContext::LookUp(const char* pszName, RTS_HANDLE hUser) {
    ResetTempEntry(hUser);
    RTS_RESULT result = ERR_FAILED;
    TempEntry.hNode = IecVarAccGetNode3(pszName, &TempEntry.hInterface, &TempEntry.VarInfo, &result);
    if (TempEntry.hNode == RTS_INVALID_HANDLE) {
        TempEntry.hInterface = RTS_INVALID_HANDLE;
        return result != ERR_OK ? result : ERR_NO_OBJECT;
    }
    TempEntry.Size = IecVarAccGetSize3(TempEntry.hInterface, TempEntry.hNode, &TempEntry.VarInfo, nullptr);
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Shared by the services

RTS_HANDLE SessionUser(RTS_UI32 ulSessionId) {
    if (Imp().userFindBySessionId == nullptr) return RTS_INVALID_HANDLE;
    RTS_HANDLE hUser = Imp().userFindBySessionId(ulSessionId, nullptr);
    return hUser != nullptr ? hUser : RTS_INVALID_HANDLE;
}

RTS_UI32 ReadEntryValue(IecVarAccVarEntry* pEntry, void* pBuffer, RTS_UI32 ulSize, RTS_UI8 bSwap, RTS_RESULT* pResult) {
    // As IecVarAccReadVar: nothing to read into is no read (a variable whose size the
    // configuration cannot tell has size 0).
    if (pBuffer == nullptr || ulSize == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    if (!Valid(pEntry->hInterface) || !Valid(pEntry->hNode)) {
        RtsSetResult(pResult, ERR_INVALID_HANDLE);
        return 0;
    }
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 read = IecVarAccGetValue3(pEntry->hInterface, pEntry->hNode, &pEntry->VarInfo, pBuffer, ulSize, &result);
    if ((result == ERR_OK || result == VARACC_RESULT_MORE_DATA) && (bSwap & 1) != 0 && read != 0) {
        RTS_RESULT swapped = ERR_FAILED;
        IecVarAccSwap3(pEntry->hInterface, pEntry->hNode, &pEntry->VarInfo, pBuffer, read, 1, &swapped);
        if (swapped == ERR_NOT_IMPLEMENTED) IecVarAccSwap(pEntry->hInterface, pEntry->hNode, pBuffer, read, 1, &swapped);
        // The swap's success keeps the read's 27: more bytes remain behind this part.
        if (swapped != ERR_OK) result = swapped;
    }
    RtsSetResult(pResult, result);
    return read;
}

RTS_UI8* StoreOf(IecVarAccVarEntry* pEntry) {
    if (pEntry->bBufferOwned != 0) return static_cast<RTS_UI8*>(pEntry->pBuffer);
    return pEntry->Size <= VARACC_ENTRY_INLINE_VALUE ? pEntry->abyInlineValue : nullptr;
}

ApplicationRecord* ApplicationOf(RTS_HANDLE hInterface) {
    LockedInterface itf(hInterface);
    return itf ? static_cast<ApplicationRecord*>(itf->pApplication) : nullptr;
}

RTS_RESULT BeginExclusiveAccess(RTS_UI32 ulTimeoutMs) {
    const Imports& i = Imp();
    // Without the IEC task layer no task runs that could be inside its cycle.
    if (i.iecEnterExclusiveSection == nullptr || i.iecLeaveExclusiveSection == nullptr ||
        i.iecWaitTasksActive == nullptr) {
        return ERR_OK;
    }
    const RTS_UI32 start = SysTimeGetMs();
    // Not entered (memory ran out): the values would be read while tasks run, and the leave that
    // follows would let go a level that an outer caller of this thread holds.
    const RTS_RESULT entered = i.iecEnterExclusiveSection();
    if (entered != ERR_OK) return entered;
    for (;;) {
        const RTS_RESULT active = i.iecWaitTasksActive(nullptr, 0);
        if (active == 0) return ERR_OK;
        if (active != 1 || static_cast<RTS_I32>(SysTimeGetMs() - start) >= static_cast<RTS_I32>(ulTimeoutMs)) {
            i.iecLeaveExclusiveSection();
            return active != 1 ? active : ERR_TIMEOUT;
        }
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
    }
}

void EndExclusiveAccess() {
    if (Imp().iecLeaveExclusiveSection != nullptr) Imp().iecLeaveExclusiveSection();
}

}  // namespace varacc::svc

namespace varacc {

void UpdateConsistencyFlag() {
    bool possible = true;
    for (ApplicationRecord* pApp = AppGetFirstApp(nullptr); pApp != nullptr; pApp = AppGetNextApp(pApp, nullptr)) {
        if ((pApp->ApplicationFlags & VARACC_APP_FLAG_CONSISTENT) == 0) {
            possible = false;
            break;
        }
    }
    S().bConsistentAccessPossible.store(possible ? 1 : 0);
}

}  // namespace varacc

// ---------------------------------------------------------------------------------------------
// The handler

using namespace varacc;
using namespace varacc::svc;

namespace {

bool Known(RTS_UI16 serviceId) {
    switch (serviceId) {
        case kServiceCreateList:
        case kServiceDeleteLists:
        case kServiceRead:
        case kServiceWrite:
        case kServiceRoots:
        case kServiceBrowse:
        case kServiceTypeDesc:
        case kServiceAddressInfo:
        case kServiceRemoveVars:
        case kServiceGetSymbolSetRights:
        case kServiceSetSymbolSetRights:
            return true;
        default:
            return false;
    }
}

// Takes the component lock once no application is being changed; waits for the change with the
// lock released (the change's exit code may need it) up to VARACC_APP_CHANGE_WAIT_MS.
bool EnterWhenNoAppChanges() {
    const RTS_HANDLE hLock = S().hLock;
    if (!Valid(hLock)) return false;
    const RTS_UI32 start = SysTimeGetMs();
    SysSemEnter(hLock);
    while (IsAppChanging() && SysTimeGetMs() - start < VARACC_APP_CHANGE_WAIT_MS) {
        SysSemLeave(hLock);
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 10);
        SysSemEnter(hLock);
    }
    if (!IsAppChanging()) return true;
    SysSemLeave(hLock);
    return false;
}

RTS_RESULT RunService(Call& call) {
    switch (call.serviceId) {
        case kServiceCreateList: return CreateList(call);
        case kServiceDeleteLists: return DeleteLists(call);
        case kServiceRemoveVars: return RemoveVars(call);
        case kServiceRead: {
            RequestContext ctx;
            ctx.ulStartTime = SysTimeGetMs();
            return Read(call, ctx);
        }
        case kServiceWrite: {
            RequestContext ctx;
            return Write(call, ctx);
        }
        case kServiceAddressInfo: {
            RequestContext ctx;
            return AddressInfo(call, ctx);
        }
        case kServiceRoots:
            // Neither an application root nor an address data server: nothing to browse here.
            if (Roots(call) == 0) WriteU16(call.writer, tag::kResult, static_cast<RTS_UI16>(ERR_NOT_SUPPORTED));
            return ERR_OK;
        case kServiceBrowse: return Browse(call);
        case kServiceTypeDesc: return TypeDescriptions(call);
        case kServiceGetSymbolSetRights: return GetSymbolSetRights(call);
        case kServiceSetSymbolSetRights: return SetSymbolSetRights(call);
        default: return ERR_SERVICE_NOT_SUPPORTED;
    }
}

}  // namespace

RTS_RESULT IecVarAccServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (pHeader == nullptr) return ERR_PARAMETER;
    // The header lies in the channel's receive buffer as the peer sent it.
    const auto* header = reinterpret_cast<const RTS_UI8*>(pHeader);
    Call call;
    call.channel = ulChannelId;
    call.serviceId = Le16(header + offsetof(ServiceHeader, ServiceId));
    call.session = Le32(header + offsetof(ServiceHeader, SessionId));
    call.contentSize = Le32(header + offsetof(ServiceHeader, ContentSize));
    if (request.ulCount < call.contentSize || (request.pData == nullptr && call.contentSize != 0)) return ERR_PARAMETER;
    call.content = request.pData;
    call.reply = reply;
    BTagWriter writer;
    if (BTagWriterInit(&writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_PARAMETER;
    call.writer = &writer;
    call.hUser = SessionUser(call.session);

    // Every request waits for an application change first, also one for a service that the
    // group does not have.
    if (!EnterWhenNoAppChanges()) return ERR_FAILED;
    if (!Known(call.serviceId)) {
        SysSemLeave(S().hLock);
        return ERR_SERVICE_NOT_SUPPORTED;
    }
    // Configurations are bound to their applications here, outside the registry lock, and nodes
    // that a download invalidated while a service ran are worked off.
    BindApplications();
    if (TakeDeferredInvalidation()) IecVarAccProcessInvalidatedNodes();
    const RTS_RESULT result = RunService(call);
    SysSemLeave(S().hLock);

    if (result != ERR_OK) return result;
    RTS_UI32 size = 0;
    const RTS_RESULT finished = BTagWriterFinish(&writer, nullptr, &size);
    if (finished != ERR_OK) return finished;
    if (Imp().serverFinishRequest == nullptr) return ERR_NOT_INITIALIZED;
    return Imp().serverFinishRequest(ulChannelId, reply.pData, size);
}
