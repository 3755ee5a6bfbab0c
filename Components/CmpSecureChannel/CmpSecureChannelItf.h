// The secure channel between the channel server and the service server. Every service-layer
// call that concerns a server channel goes through the SecChServer functions. Plain channels
// are passed through to the channel server unchanged; the TLS side is added beside them.
#pragma once

#include "CmpChannelServerItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpSecureChannel = 144;
inline constexpr RTS_UI32 CMP_VERSION_CmpSecureChannel = 0x03050500;

inline constexpr RTS_RESULT ERR_SECURE_REQUEST_REFUSED = 387;
inline constexpr RTS_RESULT ERR_SECURE_CHANNEL_NOT_READY = 396;

// Rows of the security setting "SECURITY.CommunicationMode".
inline constexpr RTS_UI32 SECCH_MODE_ONLY_PLAIN = 0;
inline constexpr RTS_UI32 SECCH_MODE_PLAIN_AND_ENCRYPTED = 1;
inline constexpr RTS_UI32 SECCH_MODE_ONLY_ENCRYPTED = 2;

// Every SecChServer function answers ERR_NOT_SUPPORTED while the component is not active: from
// its entry until its CH_INIT, which finds the target-identity functions it needs bound.

// A complete request from the channel server (bFirstCall 1) or one handed over again (0).
RTS_RESULT SecChServerHandleRequest(RTS_UI32 ulChannelId, DataUnit request, DataUnit reply, RTS_UI32 bFirstCall);
// The finished plaintext reply (service header and content) of the channel's current request.
RTS_RESULT SecChServerFinishRequest(RTS_UI32 ulChannelId, RTS_UI8* pData, RTS_UI32 ulSize);
RTS_RESULT SecChServerGetRequest(RTS_UI32 ulChannelId, DataUnit* pRequest, DataUnit* pReply);
RTS_RESULT SecChServerGetChannelInfoByIndex(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelInfo* pInfo,
                                            RTS_UI32* pulInfoSize);
RTS_RESULT SecChServerGetMaxChannels(RTS_UI16* pusMaxChannels);
RTS_RESULT SecChServerGetStatus(RTS_UI32 ulChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                                RTS_I32* pnTotal);
RTS_RESULT SecChServerSetSessionId(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId);
RTS_RESULT SecChServerGetSessionId(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId);

extern "C" RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord* pRecord);
