// The services that tell a client which applications the runtime holds and what is known of
// them: the names (24), the names with a state byte (37), the application information of the
// download (41) and the project information the application reports itself (49). Only
// applications whose program is loaded count. Each asks for the view right: on "Device.PlcLogic"
// for the lists, on the application for its information.
#include "CmpAppInternal.h"

#include "CmpSrvItf.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace app {
namespace {

constexpr RTS_UI32 kTagList = 0x81;
constexpr RTS_UI32 kTagName = 0x10;
constexpr RTS_UI32 kTagApplicationInfo = 0x87;
constexpr RTS_UI32 kTagProjectInfo = 0x88;
constexpr RTS_UI32 kTagResult = 1;
constexpr RTS_UI32 kTagWindow = 1;
constexpr RTS_UI32 kTagFirst = 2;
constexpr RTS_UI32 kTagEntry = 3;
constexpr RTS_UI32 kTagStateEntry = 4;
constexpr RTS_UI32 kTagWithInfo = 6;
constexpr RTS_UI32 kInfoGuids = 9;
constexpr RTS_UI32 kInfoValue3 = 3;
constexpr RTS_UI16 kResultListFull = 771;
constexpr RTS_UI8 kStateSystemApplication = 255;
constexpr RTS_UI32 kDefaultEnd = 8;

// The position window of a list: {u32 first, u32 end}; end is a position, not a count.
struct Window {
    RTS_UI32 first = 0;
    RTS_UI32 end = kDefaultEnd;
};
void ReadWindow(const RTS_UI8* pContent, RTS_UI32 ulSize, Window* pWindow) {
    if (ulSize >= 8) {
        ReadU32(pContent, 4, &pWindow->first);
        ReadU32(pContent + 4, 4, &pWindow->end);
    }
}

// True when the list's result tag still fits behind what is written.
bool RoomForResult(BTagWriter* pWriter) {
    BTagWriterSavepoint savepoint;
    BTagWriterCreateSavepoint(pWriter, &savepoint);
    const bool fits = WriteU16Tag(pWriter, kTagResult, kResultListFull) == ERR_OK;
    BTagWriterRestoreSavepoint(pWriter, &savepoint);
    return fits;
}

// Writes one entry per loaded application inside the window; an entry that does not fit, with
// the result behind it, is dropped whole and ends the list with 771, so the client can ask again
// from a later position. The end is tested after an entry: a window with end 0 still lists its
// first entry.
template <typename WriteEntry>
RTS_UI16 WriteList(BTagWriter* pWriter, const Window& window, WriteEntry&& writeEntry) {
    RTS_UI16 result = ERR_OK;
    RTS_UI32 position = 0;
    FindInList([&](ApplicationRecord* pApp) {
        if (!HasOpState(pApp, OS_PROGRAM_LOADED)) return false;
        if (position >= window.first) {
            BTagWriterSavepoint savepoint;
            BTagWriterCreateSavepoint(pWriter, &savepoint);
            if (writeEntry(pApp) != ERR_OK || !RoomForResult(pWriter)) {
                BTagWriterRestoreSavepoint(pWriter, &savepoint);
                result = kResultListFull;
                return true;
            }
        }
        ++position;
        return position >= window.end;
    });
    return result;
}

// The view right on "Device.PlcLogic"; a refusal leaves the access-error block and the refusal.
bool MayViewList(BTagWriter* pWriter, AppServiceRequest* pRequest) {
    const RTS_RESULT result = AppHasAccessRights(nullptr, nullptr, APP_RIGHT_VIEW, pRequest->pHeader->SessionId, pWriter);
    if (result == ERR_OK) return true;
    WriteU16Tag(pWriter, kTagResult, static_cast<RTS_UI16>(result));
    FinishReply(pWriter, pRequest->pReply);
    return false;
}

}  // namespace

RTS_RESULT AppSrvWriteApplicationInfo(ApplicationRecord* pApp, BTagWriter* pWriter) {
    if (pApp == nullptr) {
        WriteU16Tag(pWriter, BTAG_RESULT, static_cast<RTS_UI16>(ERR_APP_MISSING));
        return ERR_PARAMETER;
    }
    // A copy taken under the lock: the texts may be replaced and freed while the reply is
    // written (a stream writer writes to a file meanwhile).
    struct Text {
        RTS_UI32 id;
        std::optional<std::string> text;
    };
    Text before[2], after[4];
    RTS_UI32 ulInfo3 = 0;
    {
        const std::lock_guard<std::mutex> guard(ApplicationInfoLock());
        const AppApplicationInfo& info = pApp->ApplicationInfo;
        const auto take = [](RTS_UI32 id, const char* psz) {
            return Text{id, psz != nullptr ? std::optional<std::string>(psz) : std::nullopt};
        };
        before[0] = take(1, info.pszInfo1);
        before[1] = take(2, info.pszInfo2);
        ulInfo3 = info.ulInfo3;
        after[0] = take(4, info.pszInfo4);
        after[1] = take(5, info.pszInfo5);
        after[2] = take(8, info.pszInfo8);
        after[3] = take(6, info.pszInfo6);
    }
    RTS_RESULT result = ERR_OK;
    for (const Text& t : before) {
        if (result == ERR_OK && t.text) result = WriteTextTag(pWriter, t.id, t.text->c_str());
    }
    if (result == ERR_OK && ulInfo3 != 0) {
        RTS_UI8 bytes[4];
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<RTS_UI8>(ulInfo3 >> (8 * i));
        result = BTagWriteSingleTag(pWriter, kInfoValue3, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
    }
    for (const Text& t : after) {
        if (result == ERR_OK && t.text) result = WriteTextTag(pWriter, t.id, t.text->c_str());
    }
    if (result == ERR_OK) result = BTagWriterStartTag(pWriter, kInfoGuids, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) result = BTagWriterAppendGUID(pWriter, &pApp->CodeGuid);
    if (result == ERR_OK) result = BTagWriterAppendGUID(pWriter, &pApp->DataGuid);
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, kInfoGuids);
    return result;
}

RTS_RESULT AppSrvWriteProjectInfo(ApplicationRecord* pApp, BTagWriter* pWriter) {
    AppProjectInformation info{};
    RTS_RESULT result = AppGetProjectInformation(pApp, &info);
    if (result != ERR_OK) return result;
    struct Text {
        RTS_UI32 id;
        char* psz;
    };
    for (const Text& t : {Text{1, info.szProject}, Text{7, info.szTitle}, Text{4, info.szAuthor},
                          Text{5, info.szDescription}, Text{2, info.szVersion}}) {
        t.psz[APP_PROJECT_INFO_TEXT - 1] = '\0';
        if (result == ERR_OK) result = WriteTextTag(pWriter, t.id, t.psz);
    }
    return result;
}

RTS_RESULT AppSrvGetList(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    if (!MayViewList(&writer, pRequest)) return ERR_OK;
    Window window;
    bool withInfo = false;
    ForEachDataTag(pRequest->pData, RequestContentSize(pRequest), [&](RTS_UI32, RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id == kTagWindow) ReadWindow(content, size, &window);
        if (id == kTagWithInfo) withInfo = true;
        return false;
    });
    BTagWriterStartTag(&writer, kTagList, BTAG_ALIGN_4_0, 0);
    RTS_UI8 first[4];
    for (int i = 0; i < 4; ++i) first[i] = static_cast<RTS_UI8>(window.first >> (8 * i));
    BTagWriteSingleTag(&writer, kTagFirst, BTAG_ALIGN_4_0, 0, first, sizeof(first));
    const RTS_UI16 result = WriteList(&writer, window, [&](ApplicationRecord* pApp) {
        RTS_RESULT written = WriteTextTag(&writer, kTagEntry, pApp->szName);
        if (written == ERR_OK && withInfo) {
            written = BTagWriterStartTag(&writer, kTagApplicationInfo, BTAG_ALIGN_4_0, 0);
            if (written == ERR_OK) written = AppSrvWriteApplicationInfo(pApp, &writer);
            if (written == ERR_OK) written = BTagWriterEndTag(&writer, kTagApplicationInfo);
        }
        return written;
    });
    WriteU16Tag(&writer, kTagResult, result);
    BTagWriterEndTag(&writer, kTagList);
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

RTS_RESULT AppSrvGetStateList(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    if (!MayViewList(&writer, pRequest)) return ERR_OK;
    Window window;
    ForEachDataTag(pRequest->pData, RequestContentSize(pRequest), [&](RTS_UI32, RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id != kTagWindow) return false;
        ReadWindow(content, size, &window);
        return true;
    });
    BTagWriterStartTag(&writer, kTagList, BTAG_ALIGN_4_0, 0);
    const RTS_UI16 result = WriteList(&writer, window, [&](ApplicationRecord* pApp) {
        const RTS_UI8 state = (pApp->ApplicationFlags & APP_FLAG_SYSTEM_APPLICATION) != 0
                                  ? kStateSystemApplication
                                  : static_cast<RTS_UI8>(LoadWord(pApp->State));
        const RTS_UI32 nameSize = static_cast<RTS_UI32>(strlen(pApp->szName) + 1);
        RTS_RESULT written = BTagWriterStartTag(&writer, kTagStateEntry, BTAG_ALIGN_4_2, 0);
        if (written == ERR_OK) written = BTagWriterAppendBlob(&writer, &state, 1);
        if (written == ERR_OK) written = BTagWriterAppendBlob(&writer, pApp->szName, nameSize);
        if (written == ERR_OK) written = BTagWriterAppendFillBytes(&writer, 0, BTAG_ALIGN_4_0);
        if (written == ERR_OK) written = BTagWriterEndTag(&writer, kTagStateEntry);
        return written;
    });
    WriteU16Tag(&writer, kTagResult, result);
    BTagWriterEndTag(&writer, kTagList);
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

RTS_RESULT AppSrvGetInfo(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    const bool project = pRequest->pHeader->ServiceId == SRV_APP_PROJECT_INFO;
    const char* name = nullptr;
    bool named = false;
    ForEachDataTag(pRequest->pData, RequestContentSize(pRequest), [&](RTS_UI32 parent, RTS_UI32 id, RTS_UI8* content,
                                                               RTS_UI32 size) {
        if (parent == kTagList && id == kTagName) {
            name = ContentText(content, size);
            named = true;
        }
        return false;
    });
    const RTS_UI32 parentTag = project ? kTagProjectInfo : kTagApplicationInfo;
    BTagWriterStartTag(&writer, parentTag, BTAG_ALIGN_4_0, 0);
    RecordUse use;
    ApplicationRecord* pApp = name != nullptr ? use.FindByName(name, nullptr) : nullptr;
    if (pApp == nullptr && project && !named) {
        // Without a name: the first loaded application that reports project information. Its
        // accessors are application code, so they run outside the list lock, on a held record.
        std::vector<ApplicationRecord*> loaded;
        FindInList([&](ApplicationRecord* p) {
            if (HasOpState(p, OS_PROGRAM_LOADED)) loaded.push_back(p);
            return false;
        });
        for (ApplicationRecord* candidate : loaded) {
            RecordUse held;
            if (!held.Hold(candidate)) continue;
            // No application code runs for a client that may not view the application: the walk
            // ends at it, and the reply is the refusal.
            if (AppHasAccessRights(candidate->szName, nullptr, APP_RIGHT_VIEW, pRequest->pHeader->SessionId, nullptr) !=
                ERR_OK) {
                if (use.Hold(candidate)) pApp = candidate;
                break;
            }
            AppProjectInformation info{};
            if (AppGetProjectInformation(candidate, &info) != ERR_OK) continue;
            if (use.Hold(candidate)) pApp = candidate;
            break;
        }
    }
    if (pApp != nullptr &&
        AppHasAccessRights(pApp->szName, nullptr, APP_RIGHT_VIEW, pRequest->pHeader->SessionId, &writer) != ERR_OK) {
        FinishReply(&writer, pRequest->pReply);
        return ERR_OK;
    }
    if (pApp == nullptr) {
        WriteU16Tag(&writer, BTAG_RESULT, static_cast<RTS_UI16>(ERR_APP_MISSING));
    } else if (!HasOpState(pApp, OS_PROGRAM_LOADED)) {
        WriteU16Tag(&writer, BTAG_RESULT, static_cast<RTS_UI16>(ERR_APP_NO_PROGRAM));
    } else if (project) {
        BTagWriterSavepoint savepoint;
        BTagWriterCreateSavepoint(&writer, &savepoint);
        const RTS_RESULT result = AppSrvWriteProjectInfo(pApp, &writer);
        if (result != ERR_OK) {
            BTagWriterRestoreSavepoint(&writer, &savepoint);
            WriteU16Tag(&writer, BTAG_RESULT, static_cast<RTS_UI16>(ERR_NO_OBJECT));
        }
    } else {
        AppSrvWriteApplicationInfo(pApp, &writer);
    }
    BTagWriterEndTag(&writer, parentTag);
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

}  // namespace app
