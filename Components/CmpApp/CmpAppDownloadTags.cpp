// The content tags of a download: the area list (tag 1), the content of the areas (0x82), the
// external references (0x85), the application information (0x87) and the property accessors
// (0x88). Every length is checked against its tag and every place against the size of its
// area before anything is written: the first failure is the download's and the tag's reply
// reports it.
#include "CmpAppDownloadRequest.h"

#include "CMUtlItf.h"
#include "SysExceptItf.h"
#include "SysMemItf.h"

#include <cstring>

using namespace app;

namespace {

constexpr RTS_UI32 kReplyAreaList = 1;
constexpr RTS_UI32 kReplyAreaContent = 2;
// Area list: u16 count, 10 bytes, CodeGuid @12, DataGuid @28, descriptors @44 {u32 size, u16
// area, u16 type}, then one u32 retain identifier per area.
constexpr RTS_UI32 kAreaListHeader = 44;
constexpr RTS_UI32 kAreaDescriptor = 8;
constexpr RTS_UI32 kAreaRetainId = 4;
// The retain component's "no room" is reported as the area's "no memory".
constexpr RTS_RESULT kRetainNoRoom = 51;
// Area content: 0x82 { 0xA0 { 0x21 location, 0x22 {u32 length, data} }... }
constexpr RTS_UI32 kTagChunk = 0xA0;
constexpr RTS_UI32 kTagChunkLocation = 0x21;
constexpr RTS_UI32 kTagChunkData = 0x22;
// External references: 0x85 { 0x80 { 1 descriptor, 2 function | 3 system application } }.
constexpr RTS_UI32 kTagReference = 0x80;
constexpr RTS_UI32 kTagReferenceDescriptor = 1;
constexpr RTS_UI32 kTagReferenceFunction = 2;
constexpr RTS_UI32 kTagReferenceSystemApp = 3;
constexpr RTS_UI32 kReferenceDescriptorSize = 18;
constexpr RTS_UI32 kReplyFunctionFailed = 1;
constexpr RTS_UI32 kReplyReferenceFailed = 2;
constexpr RTS_UI32 kReplySystemAppFailed = 3;
// Application information: texts 1, 2, 4, 5, 6, 8 and u32 3.
constexpr RTS_UI32 kInfoNumber = 3;
constexpr RTS_UI32 kInfoTextMinBlock = 256;
// Property accessors: 1 location of the variable holding the accessor, 2 its name.
constexpr RTS_UI32 kTagAccessorLocation = 1;
constexpr RTS_UI32 kTagAccessorName = 2;
const char* const kAccessorNames[] = {"GetBooleanProperty", "GetTextProperty", "GetNumberProperty",
                                      "GetVersionProperty"};

// What an unresolved external function is replaced with: it returns at once.
void UnresolvedExternal(void* /*pParams*/) {}

// Where bytes of the application go: the address, or the failure (the area missing, or the
// bytes leaving it).
RTS_RESULT PlaceOf(ApplicationRecord* pApp, const AppLocationRef& location, RTS_UI32 ulBytes, RTS_UI8** ppAt) {
    *ppAt = LocationAddress(pApp, location, ulBytes);
    if (*ppAt != nullptr) return ERR_OK;
    if (location.bValid == 0 || location.usArea >= APP_NUM_AREAS || pApp->AreaAddress[location.usArea] == nullptr) {
        return ERR_PARAMETER;
    }
    return ERR_OUT_OF_RANGE;
}

RTS_RESULT WritePointer(ApplicationRecord* pApp, const AppLocationRef& slot, const void* pValue) {
    RTS_UI8* at = nullptr;
    const RTS_RESULT result = PlaceOf(pApp, slot, sizeof(void*), &at);
    if (result == ERR_OK) memcpy(at, &pValue, sizeof(void*));
    return result;
}

void WriteResultTag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_RESULT result) {
    BTagWriterStartTag(pWriter, ulTagId, BTAG_ALIGN_4_0, 0);
    WriteU16Tag(pWriter, APP_TAG_RESULT, static_cast<RTS_UI16>(result));
    BTagWriterEndTag(pWriter, ulTagId);
}

// --- area content ----------------------------------------------------------------------------

RTS_RESULT CopyChunk(DownloadRequest& d, const AppLocationRef& at, const RTS_UI8* pContent, RTS_UI32 ulSize) {
    RTS_UI32 length = 0;
    if (!ReadU32(pContent, ulSize, &length) || length > ulSize - 4) return ERR_PARAMETER;
    if (d.bStoreOnly) return ERR_OK;
    RTS_UI8* target = nullptr;
    const RTS_RESULT result = PlaceOf(d.pApp, at, length, &target);
    if (result == ERR_OK) memcpy(target, pContent + 4, length);
    return result;
}

// --- external references ---------------------------------------------------------------------

struct Reference {
    AppLocationRef slot{};
    RTS_UI32 signatureId = 0;
    RTS_UI32 refId = 0;
    RTS_UI32 version = 0;
    bool failed = false;
};

bool ReadReference(const RTS_UI8* pContent, RTS_UI32 ulSize, Reference* pRef) {
    if (ulSize < kReferenceDescriptorSize) return false;
    ReadLocation(pContent, ulSize, &pRef->slot);
    ReadU32(pContent + 6, 4, &pRef->signatureId);
    ReadU32(pContent + 10, 4, &pRef->refId);
    ReadU32(pContent + 14, 4, &pRef->version);
    return true;
}

void LinkFunction(DownloadRequest& d, Reference& ref, const char* pszName) {
    ApplicationRecord* pApp = d.pApp;
    const char* name = pszName != nullptr ? pszName : "";
    RTS_UI32 signature = ref.signatureId;
    RTS_UI32 version = ref.version;
    RTS_VOID_FCTPTR function = nullptr;
    RTS_RESULT result = AppLinkExternalFunction(name, &function, &signature, &version);
    if (function == nullptr) {
        if (result == ERR_OK) result = ERR_APP_EXTERNAL_MISSING;
        Log(LOG_ERROR, result, 12, "Could not link external function <extref>%s</extref>", name);
        if (result == ERR_APP_SIGNATURE_MISMATCH) {
            Log(LOG_ERROR, result, 21, "Signature mismatch: <sign_req>0x%x</sign_req> != <sign_impl>0x%x</sign_impl>",
                ref.signatureId, signature);
        } else if (result == ERR_APP_VERSION_MISMATCH) {
            Log(LOG_ERROR, result, 20,
                "Version mismatch: <version_req>0x%x</version_req> != <version_impl>0x%x</version_impl>", ref.version,
                version);
        }
        function = reinterpret_cast<RTS_VOID_FCTPTR>(&UnresolvedExternal);
        ref.failed = true;
    }
    const RTS_RESULT placed = WritePointer(pApp, ref.slot, reinterpret_cast<const void*>(function));
    if (placed != ERR_OK) {
        Log(LOG_ERROR, ERR_OK, 13, "Invalid function area of function <extref>%s</extref>", name);
        ref.failed = true;
        result = placed;
    }
    if (result == ERR_OK) return;
    BTagWriter* w = d.pWriter;
    BTagWriterStartTag(w, kReplyFunctionFailed, BTAG_ALIGN_4_0, 0);
    AppendU32(w, ref.refId);
    AppendU32(w, result);
    if (result == ERR_APP_SIGNATURE_MISMATCH) {
        AppendU32(w, ref.signatureId);
        AppendU32(w, signature);
    } else if (result == ERR_APP_VERSION_MISMATCH) {
        AppendU32(w, ref.version);
        AppendU32(w, version);
    }
    BTagWriterEndTag(w, kReplyFunctionFailed);
}

// The slot points into area 0 of the named system application, at its entry.
void LinkSystemApplication(DownloadRequest& d, Reference& ref, const char* pszName) {
    const char* name = pszName != nullptr ? pszName : "";
    RTS_RESULT result = ERR_PARAMETER;
    RecordUse use;
    ApplicationRecord* pSystem = name[0] != '\0' ? use.FindByName(name, &result) : nullptr;
    if (pSystem == nullptr && name[0] != '\0' && d.Replay() && AppIsValidName(name)) {
        AppLoadBootproject(name, nullptr);
        pSystem = use.FindByName(name, &result);
    }
    if (pSystem != nullptr) {
        RTS_UI8* entry = nullptr;
        result = pSystem->SystemAppEntryOffset == APP_NO_SYSTEM_ENTRY
                     ? ERR_PARAMETER
                     : PlaceOf(pSystem, AppLocationRef{1, 0, pSystem->SystemAppEntryOffset}, 1, &entry);
        if (result == ERR_OK) result = WritePointer(d.pApp, ref.slot, entry);
    }
    if (result == ERR_OK) return;
    // A slot left as the download wrote it would be called as a link: the reference fails.
    Log(LOG_ERROR, ERR_OK, 13, "Invalid system application link <extref>%s</extref>", name);
    ref.failed = true;
    BTagWriter* w = d.pWriter;
    BTagWriterStartTag(w, kReplySystemAppFailed, BTAG_ALIGN_4_0, 0);
    AppendU32(w, ref.refId);
    AppendU32(w, result);
    BTagWriterEndTag(w, kReplySystemAppFailed);
}

// One reference (child 0x80); true when a replay ends here.
bool LinkReference(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize) {
    ApplicationRecord* pApp = d.pApp;
    Reference ref;
    const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id == kTagReferenceDescriptor) {
            // A short descriptor leaves the slot unknown: the link then fails on it.
            ref.slot = AppLocationRef{};
            ReadReference(content, size, &ref);
        } else if ((id == kTagReferenceFunction || id == kTagReferenceSystemApp) && !d.bStoreOnly) {
            const char* name = ContentText(content, size);
            if (id == kTagReferenceFunction) {
                LinkFunction(d, ref, name);
            } else {
                LinkSystemApplication(d, ref, name);
            }
        }
        return false;
    });
    if (!complete) ref.failed = true;
    if (ref.failed && d.bStoreOnly) {
        // The running application links nothing of a download that only stores: the download fails.
        NoteDownloadError(pApp, ERR_PARAMETER);
    } else if (ref.failed) {
        // The download goes on to its end, which reports the application's exception.
        AppExceptionHandler(pApp, RTSEXCPT_UNRESOLVED_EXTREFS, nullptr);
        if (d.Replay()) NoteDownloadError(pApp, ERR_FAILED);
    }
    if (!d.Replay()) WriteU16Tag(d.pWriter, kReplyReferenceFailed, ref.failed ? 1 : 0);
    return d.Replay() && pApp->DownloadError != ERR_OK;
}

// --- application information -------------------------------------------------------------------

char** InfoText(AppApplicationInfo& info, RTS_UI32 ulChild) {
    switch (ulChild) {
        case 1:
            return &info.pszInfo1;
        case 2:
            return &info.pszInfo2;
        case 4:
            return &info.pszInfo4;
        case 5:
            return &info.pszInfo5;
        case 6:
            return &info.pszInfo6;
        case 8:
            return &info.pszInfo8;
        default:
            return nullptr;
    }
}

RTS_RESULT StoreText(char** ppszField, const char* pszText) {
    if (*ppszField != nullptr && strcmp(*ppszField, pszText) == 0) return ERR_OK;
    const RTS_SIZE length = strlen(pszText) + 1;
    const RTS_SIZE size = length > kInfoTextMinBlock ? length : kInfoTextMinBlock;
    auto* copy = static_cast<char*>(SysMemAllocData(CMPAPP_NAME, static_cast<RTS_UI32>(size), nullptr));
    if (copy == nullptr) return ERR_NO_MEMORY;
    memcpy(copy, pszText, length);
    if (*ppszField != nullptr) SysMemFreeData(CMPAPP_NAME, *ppszField);
    *ppszField = copy;
    return ERR_OK;
}

}  // namespace

namespace app {

void ServeAreaList(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize) {
    ApplicationRecord* pApp = d.pApp;
    BTagWriter* w = d.pWriter;
    if (ulSize < kAreaListHeader) {
        NoteDownloadError(pApp, ERR_PARAMETER);
        d.bStop = true;
        return;
    }
    const RTS_UI16 count = ReadU16(pContent);
    BTagWriterStartTag(w, kReplyAreaList, BTAG_ALIGN_4_0, 0);
    AppendU16(w, count);
    // A list longer than its content, or of more areas than there are, is refused whole.
    if (count > APP_NUM_AREAS || ulSize < kAreaListHeader + kAreaDescriptor * count) {
        NoteDownloadError(pApp, ERR_PARAMETER);
        AppendU16(w, ERR_PARAMETER);
        BTagWriterEndTag(w, kReplyAreaList);
        return;
    }
    RTS_GUID codeGuid{};
    RTS_GUID dataGuid{};
    memcpy(&codeGuid, pContent + 12, sizeof(codeGuid));
    memcpy(&dataGuid, pContent + 28, sizeof(dataGuid));
    const bool withRetainIds = ulSize >= kAreaListHeader + (kAreaDescriptor + kAreaRetainId) * count;
    AppAreaListEntry list[APP_NUM_AREAS] = {};
    RTS_UI32 results[APP_NUM_AREAS] = {};
    RTS_UI32 retainIds[APP_NUM_AREAS] = {};
    bool valid = true;
    for (RTS_UI16 i = 0; i < count; ++i) {
        const RTS_UI8* descriptor = pContent + kAreaListHeader + kAreaDescriptor * i;
        ReadU32(descriptor, 4, &list[i].ulSize);
        list[i].usArea = ReadU16(descriptor + 4);
        list[i].usType = ReadU16(descriptor + 6);
        // An area beyond the ten, or larger than any the runtime gives, refuses the list whole:
        // no area of it changes.
        if (list[i].usArea >= APP_NUM_AREAS || !AreaSizeAllowed(pApp, list[i].usArea, list[i].ulSize, list[i].usType)) {
            results[i] = ERR_NO_MEMORY;
            valid = false;
            NoteDownloadError(pApp, ERR_NO_MEMORY);
        } else if (d.bOnlineChange && !OnlineChangeKeepsArea(pApp, list[i].usArea, list[i].ulSize, list[i].usType)) {
            results[i] = ERR_NOT_SUPPORTED;
            valid = false;
            NoteDownloadError(pApp, ERR_NOT_SUPPORTED);
        } else if (withRetainIds) {
            ReadU32(pContent + kAreaListHeader + kAreaDescriptor * count + kAreaRetainId * i, 4, &retainIds[i]);
        }
    }
    // The identifiers the retain data of the areas are stored under change with the areas: not
    // for a list refused whole, nor for a running application whose download only stores.
    if (valid && withRetainIds && !d.bStoreOnly) {
        for (RTS_UI16 i = 0; i < count; ++i) pApp->AreaRetainId[list[i].usArea] = retainIds[i];
    }
    if (valid && !d.bOnlineChange && !d.bStoreOnly) {
        NoteDownloadError(pApp, AppAllocAreas(pApp, list, count, &dataGuid, d.pRequest->bReplay, results, sizeof(results)));
    }
    for (RTS_UI16 i = 0; i < count; ++i) {
        RTS_RESULT result = static_cast<RTS_RESULT>(results[i]);
        // A kept area that holds no retain data needs nothing: allocating it again would clear
        // the running program's variables and code.
        const RTS_UI16 area = list[i].usArea;
        const bool keptPlain = valid && pApp->AreaAddress[area] != nullptr && (pApp->AreaType[area] & DA_RETAIN) == 0;
        if (valid && d.bOnlineChange && !keptPlain) {
            result = AppAllocArea(pApp->szName, list[i].usArea, list[i].ulSize, list[i].usType, pApp->DataGuid,
                                  &dataGuid, d.pRequest->bReplay);
            NoteDownloadError(pApp, result);
        }
        AppendU16(w, static_cast<RTS_UI16>(result == kRetainNoRoom ? ERR_NO_MEMORY : result));
    }
    if (pApp->DownloadError == ERR_OK && !HasOpState(pApp, OS_EXCEPTION)) {
        if (!d.bStoreOnly) {
            AppSetCodeGuid(pApp, &codeGuid);
            AppSetDataGuid(pApp, &dataGuid);
        } else if (pApp->hBootprojectFile != RTS_INVALID_HANDLE) {
            // The boot project gets the new program's GUIDs; the running application keeps its own.
            AppBootprojectPatchGuids(pApp, &codeGuid, &dataGuid);
        }
    }
    if (count % 2 == 0) AppendU16(w, 0);
    BTagWriterEndTag(w, kReplyAreaList);
}

void ServeAreaContent(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize) {
    RTS_RESULT result = ERR_FAILED;  // no data child
    bool failed = false;
    const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* chunk, RTS_UI32 chunkSize) {
        if (id != kTagChunk) return false;
        AppLocationRef at{};
        const bool chunkComplete = ForEachChild(chunk, chunkSize, [&](RTS_UI32 child, RTS_UI8* content, RTS_UI32 size) {
            if (child == kTagChunkLocation) {
                if (!ReadLocation(content, size, &at)) result = ERR_PARAMETER;
            } else if (child == kTagChunkData && at.bValid != 0) {
                result = CopyChunk(d, at, content, size);
            }
            failed = result != ERR_OK && result != ERR_FAILED;
            return failed;
        });
        if (!chunkComplete && !failed) {
            result = ERR_PARAMETER;
            failed = true;
        }
        return failed;
    });
    if (!complete && !failed) {
        result = ERR_PARAMETER;
        failed = true;
    }
    if (failed) NoteDownloadError(d.pApp, result);
    BTagWriterStartTag(d.pWriter, kReplyAreaContent, BTAG_ALIGN_4_0, 0);
    AppendU16(d.pWriter, static_cast<RTS_UI16>(result));
    AppendU16(d.pWriter, 0);
    BTagWriterEndTag(d.pWriter, kReplyAreaContent);
}

void ServeExternals(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize) {
    BTagWriter* w = d.pWriter;
    BTagWriterStartTag(w, APP_DL_TAG_EXTERNALS, BTAG_ALIGN_4_0, 0);
    const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id != kTagReference) return false;
        if (!LinkReference(d, content, size)) return false;
        d.bStop = true;
        return true;
    });
    if (!complete) NoteDownloadError(d.pApp, ERR_PARAMETER);
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(w, APP_DL_TAG_EXTERNALS);
}

void ServeApplicationInfo(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize) {
    AppApplicationInfo& info = d.pApp->ApplicationInfo;
    RTS_RESULT result = ERR_OK;
    auto note = [&result](RTS_RESULT r) {
        if (result == ERR_OK) result = r;
    };
    // A download that only stores its boot project leaves the running application's information.
    RTS_UI32 number = 0;
    std::unique_lock<std::mutex> guard(ApplicationInfoLock());
    const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id == kInfoNumber) {
            if (!ReadU32(content, size, &number)) {
                note(ERR_PARAMETER);
            } else if (!d.bStoreOnly) {
                info.ulInfo3 = number;
            }
        } else if (char** field = InfoText(info, id)) {
            const char* text = ContentText(content, size);
            note(text == nullptr ? ERR_PARAMETER : d.bStoreOnly ? ERR_OK : StoreText(field, text));
        }
        return false;
    });
    guard.unlock();
    if (!complete) note(ERR_PARAMETER);
    WriteResultTag(d.pWriter, APP_DL_TAG_APPLICATION_INFO, result);
}

void ServePropertyAccessors(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize) {
    ApplicationRecord* pApp = d.pApp;
    RTS_VOID_FCTPTR* accessors[4] = {};
    RTS_VOID_FCTPTR* current = nullptr;
    AppLocationRecord location{};
    RTS_RESULT result = ERR_OK;
    const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id == kTagAccessorLocation) {
            AppLocationRef at{};
            RTS_UI8* variable = nullptr;
            result = ReadLocation(content, size, &at) ? PlaceOf(pApp, at, sizeof(RTS_VOID_FCTPTR), &variable)
                                                      : ERR_PARAMETER;
            current = reinterpret_cast<RTS_VOID_FCTPTR*>(variable);
            location = AppLocationRecord{0, at.usArea, at.ulOffset};
        } else if (id == kTagAccessorName && current != nullptr) {
            const char* name = ContentText(content, size);
            if (name == nullptr) {
                result = ERR_PARAMETER;
                return true;
            }
            bool known = false;
            for (RTS_UI32 i = 0; i < 4; ++i) {
                if (CMUtlStrICmp(name, kAccessorNames[i]) == 0) {
                    accessors[i] = current;
                    known = true;
                }
            }
            if (!known) {
                AppEventParamPropertyAccessor param{pApp, &location, name};
                Post(APPEVT_PROPERTY_ACCESSOR, APPEVT_PARAMID_PropertyAccessor, APPEVT_VERSION_1, &param);
            }
        }
        return result != ERR_OK;
    });
    if (!complete && result == ERR_OK) result = ERR_PARAMETER;
    if (result != ERR_OK) {
        NoteDownloadError(pApp, result);
    } else if (!d.bStoreOnly) {
        // A download that only stores its boot project keeps the running application's accessors.
        result = AppRegisterPropAccessFunctions(pApp, accessors[APP_PROP_BOOLEAN], accessors[APP_PROP_TEXT],
                                                accessors[APP_PROP_NUMBER], accessors[APP_PROP_VERSION]);
    }
    WriteResultTag(d.pWriter, APP_DL_TAG_PROPERTY_ACCESSORS, result);
}

}  // namespace app
