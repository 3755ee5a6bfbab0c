// Who a channel serves, as log lines name it: a refused login or access says which user tried
// from where. The address is the one the channel server counts the channel's host by, or, for a
// channel that a component of this runtime opened for a client of its own (a web page), the
// address of that client.
#include "CmpChannelServerInternal.h"

#include "CMUtlItf.h"

#include <cstdio>
#include <cstring>

using namespace chsrv;

namespace {

// Appends one number in the format; a text that is full stays as it is.
void Append(char* pszText, RTS_UI32 ulSize, RTS_UI32* pAt, const char* pszFormat, unsigned value) {
    if (*pAt >= ulSize) return;
    const int n = snprintf(pszText + *pAt, ulSize - *pAt, pszFormat, value);
    if (n > 0) *pAt += static_cast<RTS_UI32>(n);
}

// A client as text: its IPv4 address where one is known, this runtime for its own channels
// without one, the station of its host, else its node address.
void DescribeClient(RTS_UI32 ip, bool inProcess, const BlkDrvAddress* pStation, const RTS_UI16* pNode,
                    RTS_UI32 nodeWords, char* pszText, RTS_UI32 ulSize) {
    pszText[0] = '\0';
    RTS_UI32 at = 0;
    if (ip != 0) {
        snprintf(pszText, ulSize, "%u.%u.%u.%u", static_cast<unsigned>(ip >> 24), static_cast<unsigned>((ip >> 16) & 0xFF),
                 static_cast<unsigned>((ip >> 8) & 0xFF), static_cast<unsigned>(ip & 0xFF));
        return;
    }
    if (inProcess) {
        CMUtlSafeStrCpy(pszText, ulSize, "this runtime");
        return;
    }
    if (pStation != nullptr && pStation->ulLength != 0 && pStation->ulLength <= sizeof(pStation->byAddress)) {
        snprintf(pszText, ulSize, "station ");
        at = static_cast<RTS_UI32>(strlen(pszText));
        for (RTS_UI32 i = 0; i < pStation->ulLength; ++i) Append(pszText, ulSize, &at, "%02X", pStation->byAddress[i]);
        return;
    }
    if (pNode == nullptr || nodeWords == 0 || nodeWords > MAX_NODEADDR_LEN) return;
    snprintf(pszText, ulSize, "node ");
    at = static_cast<RTS_UI32>(strlen(pszText));
    for (RTS_UI32 i = 0; i < nodeWords; ++i) Append(pszText, ulSize, &at, i == 0 ? "%04X" : ".%04X", pNode[i]);
}

// The slot's client as text (lock held).
void Describe(const Slot& s, char* pszText, RTS_UI32 ulSize) {
    const ChannelBuffer* channel = s.pChannel;
    DescribeClient(s.clientIp, s.inProcess, s.holder.byHost ? &s.holder.host.host : nullptr,
                   channel != nullptr ? channel->addrPeer : nullptr, channel != nullptr ? channel->byAddrLen : 0, pszText,
                   ulSize);
}

template <typename Find>
RTS_RESULT PeerText(char* pszText, RTS_UI32 ulSize, Find find) {
    if (pszText == nullptr || ulSize == 0) return ERR_PARAMETER;
    pszText[0] = '\0';
    if (!g.bInitialized) return ERR_FAILED;
    Lock lock;
    const Slot* slot = find();
    if (slot == nullptr) return ERR_FAILED;
    Describe(*slot, pszText, ulSize);
    return ERR_OK;
}

}  // namespace

namespace chsrv {

void DescribeHolder(const Holder& holder, const PeerAddress& sender, char* pszText, RTS_UI32 ulSize) {
    if (pszText == nullptr || ulSize == 0) return;
    DescribeClient(holder.byHost || holder.inProcess ? holder.host.ulIpAddress : 0, holder.inProcess,
                   holder.byHost ? &holder.host.host : nullptr, sender.pAddress, sender.ulLength, pszText, ulSize);
}

}  // namespace chsrv

RTS_RESULT NetServerGetPeerText(RTS_UI32 ulChannelId, char* pszText, RTS_UI32 ulSize) {
    return PeerText(pszText, ulSize, [ulChannelId] { return OpenSlotOf(ulChannelId); });
}

RTS_RESULT NetServerGetPeerTextOfSession(RTS_UI32 ulSessionId, char* pszText, RTS_UI32 ulSize) {
    return PeerText(pszText, ulSize, [ulSessionId]() -> const Slot* {
        if (ulSessionId == 0) return nullptr;
        for (RTS_UI32 i = 0; i < g.usMaxChannels; ++i) {
            const Slot& s = g.pSlots[i];
            if (s.state == NETSERVER_SLOT_OPEN && s.sessionId == ulSessionId) return &s;
        }
        return nullptr;
    });
}
