// Service 4: with each request a client posts an event and receives the paint commands the
// application prepared for it. Data that does not fit one reply is sent in parts; the client asks
// for the rest with the continuation id it was given, and the paint buffer goes back to the
// application only with the last part. The data goes from the paint buffer straight into the
// reply: whole when it fits, else in chunks of 20 bytes while 40 are free (room for the fill and
// the ends of tags 3, 4 and 132).
#include "CmpVisuServerInternal.h"

namespace visusrv {

namespace {

// The part of the command data still to send: the buffer's head is the application's, read once.
struct Remaining {
    const RTS_UI8* start = nullptr;
    RTS_UI32 bytes = 0;
};

Remaining RemainingOf(const Continuation& entry) {
    const VisuPaintBuffer* pBuffer = entry.pBuffer;
    const auto* first = static_cast<const RTS_UI8*>(__atomic_load_n(&pBuffer->pFirstCommand, __ATOMIC_ACQUIRE));
    const RTS_UI32 size = __atomic_load_n(&pBuffer->ulDataSize, __ATOMIC_ACQUIRE);
    if (first == nullptr || entry.offset >= size) return {};
    return {first + entry.offset, size - entry.offset};
}

void LogWriter(RTS_RESULT result, const char* step) {
    LogOfRequest(LOG_ERROR, result, 3, "A call to the bintagwriter failed during <tag>%s</tag>", step);
}

// Fills tag 3 to a multiple of 4 and closes it.
bool CloseDataTag(ServiceCall& call, bool bQuiet) {
    RTS_RESULT result = BTagWriterAppendFillBytes(&call.writer, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(&call.writer, TAG_PAINT_DATA);
    if (result != ERR_OK && !bQuiet) LogWriter(result, "SaveCloseGetPaintDataDataTag");
    return result == ERR_OK;
}

bool StartTag(BTagWriter* w, RTS_UI32 id) { return BTagWriterStartTag(w, id, BTAG_ALIGN_4_0, 3) == ERR_OK; }

bool EndTags(ServiceCall& call) {
    return StartTag(&call.writer, TAG_PAINT_END) && BTagWriterEndTag(&call.writer, TAG_PAINT_END) == ERR_OK;
}

// Writes tag 3 (and tag 4 when the data is complete) from the entry; true when the transfer is
// complete: its buffer then goes back to the application.
bool WritePaintData(ServiceCall& call, Continuation* pEntry) {
    const Remaining left = RemainingOf(*pEntry);
    BTagWriter* w = &call.writer;

    BTagWriterSavepoint whole;
    RTS_RESULT result = BTagWriterCreateSavepoint(w, &whole);
    if (result != ERR_OK) {
        LogWriter(result, "WritePaintData_1");
        return false;
    }
    if (StartTag(w, TAG_PAINT_DATA) && BTagWriterAppendBlob(w, left.start, left.bytes) == ERR_OK &&
        CloseDataTag(call, true) && EndTags(call)) {
        return true;
    }

    result = BTagWriterRestoreSavepoint(w, &whole);
    if (result != ERR_OK) {
        LogWriter(result, "WritePaintData_2");
        return false;
    }
    if (!StartTag(w, TAG_PAINT_DATA)) return false;
    RTS_UI32 sent = 0;
    while (sent < left.bytes && BTagWriterGetAvailableBuffer(w) >= 2 * VISUSRV_CHUNK) {
        BTagWriterSavepoint chunk;
        result = BTagWriterCreateSavepoint(w, &chunk);
        if (result != ERR_OK) {
            LogWriter(result, "WritePaintData_3");
            break;
        }
        const RTS_UI32 n = left.bytes - sent < VISUSRV_CHUNK ? left.bytes - sent : VISUSRV_CHUNK;
        result = BTagWriterAppendBlob(w, left.start + sent, n);
        if (result != ERR_OK) {
            // Not sent: the part ends before it, and the next request starts with it.
            if (result != ERR_BTAG_BUFFER_END) LogWriter(result, "WritePaintData_4");
            BTagWriterRestoreSavepoint(w, &chunk);
            break;
        }
        if (sent + VISUSRV_CHUNK >= left.bytes) {
            if (CloseDataTag(call, true) && EndTags(call)) return true;
            // The closing tags do not fit: the last chunk is withdrawn.
            result = BTagWriterRestoreSavepoint(w, &chunk);
            if (result != ERR_OK) LogWriter(result, "WritePaintData_5");
            break;
        }
        sent += VISUSRV_CHUNK;
    }
    pEntry->offset += sent;
    CloseDataTag(call, false);
    return false;
}

// The paint buffer the handler holds for the client now, with a frame in it; null for none. A
// paint request is never queued: asking for it changes nothing but the client's last access.
VisuPaintBuffer* CurrentBuffer(VishClientId clientId) {
    VisuEvent2 paint{};
    paint.Size = VISU_EVENT_SIZE_LONG;
    paint.EventType = VISU_EVENT_PAINT;
    paint.ClientId = clientId;
    VisuPaintBuffer* pBuffer = nullptr;
    return VishGetPaintData2(&paint, nullptr, &pBuffer) == ERR_OK ? pBuffer : nullptr;
}

// Continues the entry's transfer; tag 1 with 16 when the id is not one of this caller and client.
void Continue(ServiceCall& call, const ContainerEvent& e) {
    Continuation* pEntry = ContinuationManagerAcquire(e.continuation, call.owner,
                                                      e.namesClient ? e.event.ClientId : VISH_NO_CLIENT);
    // The buffer is the client's only while the client is there and the application has not
    // given it another one: a client that went (removed by its caller, or closed by the
    // application) or was taken over again takes its transfer along.
    if (pEntry != nullptr &&
        (!OwnsClient(call.owner, pEntry->clientId) || VishIsRegistered(pEntry->clientId) != VISH_REGISTERED ||
         CurrentBuffer(pEntry->clientId) != pEntry->pBuffer)) {
        ContinuationManagerRelease(pEntry, true);
        pEntry = nullptr;
    }
    if (pEntry == nullptr) {
        call.Start(TAG_PAINT_ERROR) && call.U32(ERR_NO_OBJECT) && call.End(TAG_PAINT_ERROR);
        return;
    }
    const bool complete = WritePaintData(call, pEntry);
    if (complete) VishReleasePaintBuffer(pEntry->clientId);
    ContinuationManagerRelease(pEntry, complete);
}

void NewTransfer(ServiceCall& call, ContainerEvent& e) {
    // Another caller's client (the local window's, another page's) is unknown here: its event is
    // not posted and its buffer not read.
    if (!OwnsClient(call.owner, e.event.ClientId)) {
        FreeOwnCopy(&e);
        LogForeignClient(call.owner, SRV_VISU_GETPAINTDATA, e.event.ClientId);
        call.Start(TAG_PAINT_ERROR) && call.U32(static_cast<RTS_UI32>(VISH_ERR_UNKNOWN_CLIENT)) &&
            call.End(TAG_PAINT_ERROR);
        return;
    }
    VisuPaintBuffer* pBuffer = nullptr;
    const RTS_RESULT result = VishGetPaintData2(&e.event, e.extension.ulSize != 0 ? &e.extension : nullptr, &pBuffer);
    // The handler owns the copy only when it queued the event.
    FreeOwnCopyUnlessQueued(&e, result);
    if (result != ERR_OK && result != ERR_NO_BUFFER) {
        call.Start(TAG_PAINT_ERROR) && call.U32(static_cast<RTS_UI32>(result)) && call.End(TAG_PAINT_ERROR);
        return;
    }
    const VishClientId clientId = e.event.ClientId;
    RTS_UI32 commands = 0, size = 0, id = 0;
    if (pBuffer != nullptr) {
        commands = static_cast<RTS_UI32>(__atomic_load_n(&pBuffer->iNumCommands, __ATOMIC_ACQUIRE));
        size = __atomic_load_n(&pBuffer->ulDataSize, __ATOMIC_ACQUIRE);
        // An abandoned transfer of this client names the same buffer: it goes.
        ContinuationManagerRemoveClient(call.owner, clientId);
        RTS_RESULT added = ERR_FAILED;
        if (testing::g_beforeStore != nullptr) testing::g_beforeStore(call.owner);
        id = ContinuationManagerAdd(pBuffer, clientId, call.running, &added);
        // A channel that closed meanwhile took its clients along: the transfer is not kept.
        if (id == 0 && added != ERR_NO_OBJECT) {
            LogOfRequest(LOG_ERROR, added, 7, "Adding a continuation entry for the visuclient <client>%d</client> failed",
                static_cast<int>(clientId));
        }
    }
    const RTS_RESULT before = call.error;
    call.Start(TAG_PAINT_TRANSFER) && call.U32(0) && call.U32(commands) && call.U32(size) && call.U32(id) &&
        call.End(TAG_PAINT_TRANSFER);
    if (pBuffer == nullptr) call.Empty(TAG_PAINT_END);
    if (call.error != before) LogWriter(call.error, "TAG_VISU_GETPAINTDATA");
    if (pBuffer == nullptr) return;

    Continuation* pEntry = id != 0 ? ContinuationManagerAcquire(id, call.owner, clientId) : nullptr;
    if (pEntry == nullptr) {
        if (!call.running.OwnerGone()) {
            LogOfRequest(LOG_ERROR, ERR_NO_OBJECT, 5, "ContinuationManagerGetCommandBuffer did not return a valid commandbuffer");
        }
        return;
    }
    const bool complete = WritePaintData(call, pEntry);
    if (complete) VishReleasePaintBuffer(clientId);
    ContinuationManagerRelease(pEntry, complete);
}

}  // namespace

void ServiceGetPaintData(ServiceCall& call) {
    TagView tag;
    while (call.Next(&tag)) {
        if (tag.data || tag.id != TAG_VISU_GETPAINTDATA) {
            call.Leave();
            continue;
        }
        ContainerEvent e;
        ReadContainerEvent(call, &e, true);
        if (!call.Start(TAG_VISU_GETPAINTDATA)) {
            FreeOwnCopy(&e);
            continue;
        }
        if (e.hasContinuation) {
            // A continuation posts nothing: its event goes with its copy.
            FreeOwnCopy(&e);
            Continue(call, e);
        } else {
            NewTransfer(call, e);
        }
        call.End(TAG_VISU_GETPAINTDATA);
    }
}

}  // namespace visusrv
