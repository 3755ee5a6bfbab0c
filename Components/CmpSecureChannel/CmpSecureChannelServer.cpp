// The SecChServer functions: plain channels pass each call to the channel server or to the
// service server unchanged; channels that run encrypted are served by the secure channel.
#include "CmpSecureChannelPrivate.h"

#include "CmpBinTagUtilItf.h"
#include "CmpChannelServerItf.h"
#include "CmpLogItf.h"
#include "CmpSrvItf.h"

#include <cstdio>

using secch::g_active;

namespace {

// A plain request this device does not serve: said in words, once per cause and then counted
// by channel (any client can send plain requests as often as it likes).
RTS_RESULT RefusePlain(RTS_UI32 ulChannelId, bool bChannelEncrypted) {
    // The peer comes first, so that the line is rated by the address it names; the line fits one
    // entry.
    char peer[64] = {};
    if (NetServerGetPeerText(ulChannelId, peer, sizeof(peer)) != ERR_OK || peer[0] == '\0') {
        snprintf(peer, sizeof(peer), "channel %u", static_cast<unsigned>(ulChannelId));
    }
    LogAddRepeating(STD_LOGGER, &ulChannelId, sizeof(ulChannelId), CMPID_CmpSecureChannel, LOG_WARNING,
                    ERR_SECURE_REQUEST_REFUSED, 0,
                    "Plain request of <address>%s</address> refused: %s (<channelid>%u</channelid>)", peer,
                    bChannelEncrypted ? "the channel runs encrypted" : "only encrypted communication is allowed",
                    static_cast<unsigned>(ulChannelId));
    return ERR_SECURE_REQUEST_REFUSED;
}

}  // namespace

RTS_RESULT SecChServerHandleRequest(RTS_UI32 ulChannelId, DataUnit request, DataUnit reply, RTS_UI32 bFirstCall) {
    if (!g_active) return ERR_NOT_SUPPORTED;
    const RTS_UI32 mode = secch::g_communicationMode.load();
    const bool securePackage = request.pData != nullptr && request.ulCount >= 2 && mode != SECCH_MODE_ONLY_PLAIN &&
                               (request.pData[0] | request.pData[1] << 8) == SRVPROT_SECURE;
    if (securePackage) return secch::HandleSecurePackage(ulChannelId, request, reply, bFirstCall);
    if (secch::ChannelRunsEncrypted(ulChannelId)) return RefusePlain(ulChannelId, true);
    // A channel of this runtime's own components (the web visualisation) stays inside the
    // process, where nobody listens: only traffic that crossed a wire has to be encrypted.
    if (mode == SECCH_MODE_ONLY_ENCRYPTED && NetServerIsInProcessChannel(ulChannelId) != ERR_OK) {
        return RefusePlain(ulChannelId, false);
    }
    return ServerAppHandleRequest3(ulChannelId, request, reply, bFirstCall);
}

RTS_RESULT SecChServerFinishRequest(RTS_UI32 ulChannelId, RTS_UI8* pData, RTS_UI32 ulSize) {
    if (!g_active) return ERR_NOT_SUPPORTED;
    bool encrypted = false;
    const RTS_RESULT result = secch::FinishEncryptedRequest(ulChannelId, pData, ulSize, &encrypted);
    return encrypted ? result : NetServerFinishRequest(ulChannelId, DataUnit{pData, ulSize});
}

RTS_RESULT SecChServerGetRequest(RTS_UI32 ulChannelId, DataUnit* pRequest, DataUnit* pReply) {
    if (!g_active) return ERR_NOT_SUPPORTED;
    bool encrypted = false;
    const RTS_RESULT result = secch::GetEncryptedRequest(ulChannelId, pRequest, pReply, &encrypted);
    return encrypted ? result : NetServerGetRequest(ulChannelId, pRequest, pReply);
}

RTS_RESULT SecChServerGetChannelInfoByIndex(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelInfo* pInfo,
                                            RTS_UI32* pulInfoSize) {
    if (!g_active) return ERR_NOT_SUPPORTED;
    RTS_RESULT result = NetServerGetChannelInfoByIndex2(ulIndex, pulState, pInfo, pulInfoSize);
    if (result == ERR_OK && pInfo != nullptr && pulInfoSize != nullptr && *pulInfoSize >= sizeof(ChannelInfo) &&
        secch::ChannelRunsEncrypted(pInfo->ChannelId)) {
        pInfo->bEncrypted = 1;
    }
    return result;
}

RTS_RESULT SecChServerGetMaxChannels(RTS_UI16* pusMaxChannels) {
    if (!g_active) return ERR_NOT_SUPPORTED;
    return NetServerGetMaxChannels(pusMaxChannels);
}

RTS_RESULT SecChServerGetStatus(RTS_UI32 ulChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                                RTS_I32* pnTotal) {
    if (!g_active) return ERR_NOT_SUPPORTED;
    return NetServerGetStatus(ulChannelId, pusStatus, pbyScaleShift, pnDone, pnTotal);
}

RTS_RESULT SecChServerSetSessionId(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId) {
    if (!g_active) return ERR_NOT_SUPPORTED;
    return NetServerSetSessionId(ulChannelId, ulSessionId);
}

RTS_RESULT SecChServerGetSessionId(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId) {
    if (!g_active) return ERR_NOT_SUPPORTED;
    return NetServerGetSessionId(ulChannelId, pulSessionId);
}
