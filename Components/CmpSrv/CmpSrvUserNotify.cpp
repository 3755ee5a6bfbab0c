// The user-notification tag: the logger's latest entry logged for the user, with the name of
// the component that logged it.
#include "CmpSrvInternal.h"

#include "CMItf.h"

#include <cstring>

namespace srv {

namespace {

void AppendLe32(BTagWriter* pWriter, RTS_UI32 value) {
    const RTS_UI8 bytes[4] = {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8),
                              static_cast<RTS_UI8>(value >> 16), static_cast<RTS_UI8>(value >> 24)};
    BTagWriterAppendBlob(pWriter, bytes, sizeof(bytes));
}

}  // namespace

void WriteUserNotification(BTagWriter* pWriter, RTS_UI32 ulTagId, const LogEntry& entry, const char* pszCmpName) {
    // Writer results show in the caller's BTagWriterFinish.
    BTagWriterStartTag(pWriter, ulTagId, BTAG_ALIGN_4_0, 0);
    AppendLe32(pWriter, entry.CmpId);
    AppendLe32(pWriter, entry.ClassId);
    AppendLe32(pWriter, entry.ErrorId);
    AppendLe32(pWriter, entry.InfoId);
    const char* name = pszCmpName != nullptr ? pszCmpName : "";
    BTagWriterAppendBlob(pWriter, name, static_cast<RTS_UI32>(strnlen(name, 31)));
    BTagWriterAppendBlob(pWriter, "|", 1);
    BTagWriterAppendBlob(pWriter, entry.InfoText, static_cast<RTS_UI32>(strnlen(entry.InfoText, sizeof(entry.InfoText))));
    BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(pWriter, ulTagId);
}

}  // namespace srv

RTS_RESULT SrvGetUserNotificationService(BTagWriter* pWriter, DataUnit* pReply) {
    return SrvGetUserNotificationService2(pWriter, pReply, BTAG_USER_NOTIFICATION);
}

RTS_RESULT SrvGetUserNotificationService2(BTagWriter* pWriter, DataUnit* pReply, RTS_UI32 ulTagId) {
    using namespace srv;
    if (pWriter == nullptr) return ERR_PARAMETER;
    if (ulTagId == BTAG_USER_NOTIFICATION && pReply == nullptr) return ERR_PARAMETER;
    // Handed out once: the logger forgets it with this call. The entry lives in the logger's
    // ring, where a later entry may overwrite it, so it is copied at once.
    LogEntry* pLatest = nullptr;
    RTS_RESULT result = LogGetUserNotify(&pLatest);
    if (result != ERR_OK) return result;
    LogEntry entry = *pLatest;
    entry.InfoText[sizeof(entry.InfoText) - 1] = '\0';
    if (ulTagId == BTAG_USER_NOTIFICATION) BTagWriterInit(pWriter, pReply->pData, pReply->ulCount);
    char name[32] = {};
    if (CMGetCmpName(entry.CmpId, name, sizeof(name)) != ERR_OK) name[0] = '\0';
    WriteUserNotification(pWriter, ulTagId, entry, name);
    return result;
}
