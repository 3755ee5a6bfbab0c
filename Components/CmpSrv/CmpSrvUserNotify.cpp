// The user-notification tag: the logger's latest entry logged for the user, with the name of
// the component that logged it.
#include "CmpSrvInternal.h"

#include "CMItf.h"

#include <cstring>

namespace srv {

namespace {

// The loggers do not keep entries yet, so there is never a latest user notification.
RTS_RESULT LatestUserNotification(UserNotification* /*pEntry*/) { return ERR_NO_OBJECT; }

void AppendLe32(BTagWriter* pWriter, RTS_UI32 value) {
    const RTS_UI8 bytes[4] = {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8),
                              static_cast<RTS_UI8>(value >> 16), static_cast<RTS_UI8>(value >> 24)};
    BTagWriterAppendBlob(pWriter, bytes, sizeof(bytes));
}

}  // namespace

void WriteUserNotification(BTagWriter* pWriter, RTS_UI32 ulTagId, const UserNotification& entry,
                           const char* pszCmpName) {
    // Writer results show in the caller's BTagWriterFinish.
    BTagWriterStartTag(pWriter, ulTagId, BTAG_ALIGN_4_0, 0);
    AppendLe32(pWriter, entry.CmpId);
    AppendLe32(pWriter, entry.ClassId);
    AppendLe32(pWriter, entry.ErrorId);
    AppendLe32(pWriter, entry.InfoId);
    const char* name = pszCmpName != nullptr ? pszCmpName : "";
    BTagWriterAppendBlob(pWriter, name, static_cast<RTS_UI32>(strnlen(name, 31)));
    BTagWriterAppendBlob(pWriter, "|", 1);
    BTagWriterAppendBlob(pWriter, entry.InfoText, static_cast<RTS_UI32>(strnlen(entry.InfoText, 128)));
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
    UserNotification entry{};
    RTS_RESULT result = LatestUserNotification(&entry);
    if (result != ERR_OK) return result;
    if (ulTagId == BTAG_USER_NOTIFICATION) {
        if (pReply == nullptr) return ERR_PARAMETER;
        BTagWriterInit(pWriter, pReply->pData, pReply->ulCount);
    }
    char name[32] = {};
    if (CMGetCmpName(entry.CmpId, name, sizeof(name)) != ERR_OK) name[0] = '\0';
    WriteUserNotification(pWriter, ulTagId, entry, name);
    return result;
}
