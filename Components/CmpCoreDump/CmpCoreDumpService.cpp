// The core dump service group: the stack memory of an application's failed task (1) and the
// name and time of its newest dump (2). The application comes from its session id, accepted
// only from the channel that logged in with it, and the client needs the right to view it.
#include "CmpCoreDumpInternal.h"

#include "CmpByteOrder.h"
#include "CmpSrvItf.h"
#include "SysFileItf.h"

#include <cstring>

using namespace coredump;
using namespace byteorder;

namespace {

constexpr RTS_UI32 kTagSession = 2;
constexpr RTS_UI32 kTagFrame = 0x83;
constexpr RTS_UI32 kTagNewest = 0x84;
constexpr RTS_UI32 kTagFrameSize = 4;
constexpr RTS_UI32 kTagFrameMemory = 5;
constexpr RTS_UI32 kTagFrameStart = 6;
constexpr RTS_UI32 kTagFileName = 2;
constexpr RTS_UI32 kTagFileTime = 3;
constexpr RTS_UI32 kFrameOverhead = 40;

// The session id of the last data tag 2 of the request (flat over all levels), 0 when none.
RTS_UI32 SessionOf(RTS_UI8* pData, RTS_UI32 ulSize) {
    if (pData == nullptr || ulSize == 0) return 0;
    BTagReader r;
    if (BTagReaderInit(&r, pData, ulSize) != ERR_OK) return 0;
    RTS_UI32 parent = 0, id = 0, size = 0, session = 0;
    RTS_RESULT result = ERR_OK;
    for (RTS_UI8* c = BTagReaderGetFirstTag(&r, &parent, &id, &size, &result); c != nullptr && result == ERR_OK;
         c = BTagReaderGetNextTag(&r, &parent, &id, &size, &result)) {
        if (id == kTagSession && size >= 4) session = Le32(c);
    }
    return session;
}

// The application logged in with the session on this channel: the application manager finds
// it under its own locks and shows a request only the sessions of its channel and online session,
// so no session record is handed out here.
ApplicationRecord* Application(RTS_UI32 ulSession) {
    return ulSession != 0 ? AppFindApplicationBySessionId(ulSession, nullptr) : nullptr;
}

void PutU32Tag(BTagWriter* w, RTS_UI32 id, RTS_UI32 value) {
    RTS_UI8 b[4];
    PutLe32(b, value);
    BTagWriteSingleTag(w, id, BTAG_ALIGN_4_0, 0, b, sizeof(b));
}

void StackService(BTagWriter* w, ApplicationRecord* pApp) {
    WalkFrames(pApp, [&](const StackFrame& f, const AppBPCallstackEntry&, RTS_UINTPTR) {
        if (BTagWriterGetAvailableBuffer(w) < f.Size + kFrameOverhead) return false;
        BTagWriterStartTag(w, kTagFrame, BTAG_ALIGN_4_0, 0);
        PutU32Tag(w, kTagFrameSize, f.Size);
        PutU32Tag(w, kTagFrameStart, static_cast<RTS_UI32>(f.Start));
        BTagWriterStartTag(w, kTagFrameMemory, BTAG_ALIGN_4_0, 0);
        BTagWriterAppendBlob(w, reinterpret_cast<const void*>(f.Start), f.Size);
        BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
        BTagWriterEndTag(w, kTagFrameMemory);
        BTagWriterEndTag(w, kTagFrame);
        return true;
    });
}

void NewestService(BTagWriter* w, ApplicationRecord* pApp) {
    char name[256] = "";
    const bool found = CoreDumpFindFile(pApp, name, sizeof(name)) == ERR_OK;
    if (!found) name[0] = '\0';
    BTagWriterStartTag(w, kTagNewest, BTAG_ALIGN_4_0, 0);
    SysFileTime t{};
    if (found && SysFileGetTime(name, &t) == ERR_OK) PutU32Tag(w, kTagFileTime, t.ulLastModification);
    BTagWriterStartTag(w, kTagFileName, BTAG_ALIGN_4_0, 0);
    BTagWriterAppendBlob(w, name, static_cast<RTS_UI32>(strlen(name) + 1));
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(w, kTagFileName);
    BTagWriterEndTag(w, kTagNewest);
}

}  // namespace

RTS_RESULT CoreDumpServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (pHeader == nullptr) return ERR_PARAMETER;
    if (request.ulCount < pHeader->ContentSize) return ERR_PARAMETER;
    const RTS_UI16 id = pHeader->ServiceId;
    if (id != SRV_COREDUMP_STACK && id != SRV_COREDUMP_NEWEST) return ERR_SERVICE_NOT_SUPPORTED;
    BTagWriter w;
    RTS_UI32 size = 0;
    if (BTagWriterInit(&w, reply.pData, reply.ulCount) == ERR_OK) {
        ApplicationRecord* pApp = Application(SessionOf(request.pData, pHeader->ContentSize));
        if (pApp != nullptr && AppHasAccessRights(pApp->szName, nullptr, APP_RIGHT_VIEW, pHeader->SessionId, &w) == ERR_OK) {
            if (id == SRV_COREDUMP_STACK) {
                StackService(&w, pApp);
            } else {
                NewestService(&w, pApp);
            }
        }
        BTagWriterFinish(&w, nullptr, &size);
    }
    if (Imp().srvFinish != nullptr) Imp().srvFinish(ulChannelId, reply.pData, size);
    return ERR_OK;
}
