// Service group 17: reads a shell request, checks the session's right on the shell, runs the
// command line through every handler (or answers a later page of the channel's previous command
// line from what was kept of it) and replies with the page.
#include "VarOvaVazavInternal.h"

#include "CmpByteOrder.h"
#include "CmpSrvItf.h"

#include <algorithm>
#include <cstring>

namespace plcshell {
namespace {

using byteorder::Le16;
using byteorder::Le32;

// The text of a tag up to its first NUL, or its whole content when it has none.
std::string TagText(const RTS_UI8* content, RTS_UI32 size) {
    const char* text = reinterpret_cast<const char*>(content);
    return content != nullptr ? std::string(text, strnlen(text, size)) : std::string();
}

bool AccessGranted(RTS_UI32 ulSessionId) {
    const PFUserMgrHasAccessRights hasRights = Imp().userHasAccessRights;
    // Without a user manager nothing restricts the session.
    if (hasRights == nullptr) return true;
    const RTS_RESULT result = hasRights(PLCSHELL_ACCESS_OBJECT, ulSessionId, PLCSHELL_RIGHT_MODIFY);
    if (result == ERR_OK) return true;
    // The refusal goes to the log with the user and the address, as the user manager writes it.
    if (const PFUserMgrAddOnlineAccessError logRefusal = Imp().userAddOnlineAccessError) {
        logRefusal(nullptr, result, PLCSHELL_ACCESS_OBJECT, PLCSHELL_RIGHT_MODIFY, ulSessionId);
    }
    return false;
}

RTS_RESULT WriteReply(RTS_UI32 ulChannelId, DataUnit reply, const std::string& text, RTS_UI32 more) {
    BTagWriter writer;
    if (BTagWriterInit(&writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;
    const RTS_UI32 parent = more != 0 ? PLCSHELL_TAG_MORE : PLCSHELL_TAG_LAST;
    BTagWriterStartTag(&writer, parent, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(&writer, PLCSHELL_TAG_TEXT, BTAG_ALIGN_4_2, 1, text.c_str(),
                       static_cast<RTS_UI32>(text.size() + 1));
    BTagWriterEndTag(&writer, parent);
    RTS_UI32 size = 0;
    // The page size leaves room for the tags; a reply that still did not fit is no reply.
    if (BTagWriterFinish(&writer, nullptr, &size) != ERR_OK) return ERR_NO_BUFFER;
    return ServerFinishRequest(ulChannelId, reply.pData, size);
}

}  // namespace

RTS_RESULT ParseRequest(RTS_UI8* pData, RTS_UI32 ulSize, Request* pRequest) {
    BTagReader reader;
    RTS_RESULT result = BTagReaderInit(&reader, pData, ulSize);
    if (result != ERR_OK) return result;
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        result = BTagReaderMoveNext(&reader, &outcome);
        if (result != ERR_OK) return result;
        if (outcome == BTAG_READ_END) return ERR_OK;
        if (outcome != BTAG_READ_ENTERED) continue;
        RTS_UI32 id = 0;
        RTS_UI32 isData = 0;
        BTagReaderGetTagId(&reader, &id);
        BTagReaderIsDataTag(&reader, &isData);
        if (isData == 0) {
            // Only top-level tags count; a parent is stepped over with everything in it.
            BTagReaderSkipContent(&reader);
            continue;
        }
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        result = BTagReaderGetContent(&reader, &content, &size);
        if (result != ERR_OK) return result;
        switch (id) {
            case PLCSHELL_TAG_COMMAND: pRequest->command = TagText(content, size); break;
            case PLCSHELL_TAG_ARGUMENTS: pRequest->arguments = TagText(content, size); break;
            case PLCSHELL_TAG_RESET_PARAM:
                if (size >= 4) {
                    pRequest->hasResetParameter = true;
                    pRequest->resetParameter = Le32(content);
                }
                break;
            case PLCSHELL_TAG_PAGE:
                if (size >= 4) pRequest->page = Le32(content);
                break;
            default: break;
        }
    }
}

void RunCommandLine(const Request& request, Output* pOutput) {
    // Handlers may write into the texts they are handed; the request keeps its own.
    std::string command = request.command;
    std::string arguments = request.arguments;
    PlcShellCommandParam param{command.data(), arguments.data(), request.page, pOutput->pageSize()};
    OutputScope scope(pOutput);
    RTS_HANDLE hEvent = S().hHandlerEvent.load();
    // The event runs every handler inside an exception frame of its own (the event is created
    // protected), so a fault ends that handler only and leaves the event manager's post intact.
    if (hEvent != RTS_INVALID_HANDLE &&
        EventPost2(hEvent, PLCSHELL_EVTPARAMID, PLCSHELL_EVTVERSION, &param) == ERR_EXCEPTION) {
        pOutput->Append(PLCSHELL_TEXT_EXCEPTION, request.page);
    }
    pOutput->SetEof(pOutput->position());
}

}  // namespace plcshell

using namespace plcshell;

RTS_RESULT PlcShellServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (pHeader == nullptr) return ERR_PARAMETER;
    const auto* header = reinterpret_cast<const RTS_UI8*>(pHeader);
    const RTS_UI32 contentSize = Le32(header + 12);
    if (request.ulCount < contentSize) return ERR_PARAMETER;

    BTagWriter writer;
    if (BTagWriterInit(&writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;
    const RTS_UI32 free = BTagWriterGetAvailableBuffer(&writer);
    if (free <= PLCSHELL_REPLY_RESERVE) return ERR_NO_BUFFER;
    const RTS_UI32 pageSize = std::min(free - PLCSHELL_REPLY_RESERVE, PLCSHELL_PAGE_BUFFER_SIZE);
    if (Le16(header + 6) != PLCSHELL_SVC_COMMAND) return ERR_SERVICE_NOT_SUPPORTED;

    if (!AccessGranted(Le32(header + 8))) {
        ForgetOutput(ulChannelId);
        Output refused(0, pageSize);
        refused.Append(PLCSHELL_TEXT_NO_ACCESS, 0);
        refused.SetEof(refused.position());
        return WriteReply(ulChannelId, reply, refused.PageText(), refused.Eof(0));
    }

    Request req;
    // A request that cannot be read runs nothing: the service layer answers with the failure.
    RTS_RESULT result = ParseRequest(request.pData, contentSize, &req);
    if (result != ERR_OK) return result;
    if (req.hasResetParameter) S().resetParameter.store(req.resetParameter);
    const RTS_UI32 resetParameter = S().resetParameter.load();

    std::string text;
    RTS_UI32 more = 0;
    if (req.page > 0 &&
        PageFromKept(ulChannelId, req.command, req.arguments, resetParameter, req.page, pageSize, &text, &more)) {
        return WriteReply(ulChannelId, reply, text, more);
    }
    Output output(req.page, pageSize);
    RunCommandLine(req, &output);
    text = output.PageText();
    more = output.Eof(req.page);
    if (output.Complete()) {
        KeptOutput kept;
        kept.command = req.command;
        kept.arguments = req.arguments;
        kept.resetParameter = resetParameter;
        kept.position = output.position();
        kept.end = output.end();
        kept.stream = output.TakeStream();
        KeepOutput(ulChannelId, std::move(kept));
    } else {
        ForgetOutput(ulChannelId);
    }
    return WriteReply(ulChannelId, reply, text, more);
}
