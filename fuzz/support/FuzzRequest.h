// A request of a service group as a channel delivers it: a plain service header and the content
// into the channel double's buffer (the targets compile the service server's channel doubles),
// then the service server's entry. At most one reply may be sent, and it fits the reply space.
#pragma once

#include "FakeChannelServer.h"
#include "FuzzSupport.h"

#include "CMItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpSrvItf.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PalTime.h"

#include <functional>
#include <string_view>
#include <vector>

namespace velmora::fuzz {

// Starts the components of the table as the runtime does, with the channel doubles of the service
// server reset first (StartComponentTable).
inline void StartComponents(const StaticComponentTable* pTable, std::string_view configuration) {
    static const bool up = [&] {
        fakechannel::Reset();
        StartComponentTable(pTable, configuration);
        return true;
    }();
    (void)up;
}

// The content of a whole reply (header first) reads tag by tag to its end.
inline bool ReplyReadsAsTags(const fakechannel::Bytes& reply) {
    if (reply.size() < SERVICE_HEADER_SIZE) return false;
    std::vector<RTS_UI8> content(reply.begin() + SERVICE_HEADER_SIZE, reply.end());
    BTagReader reader;
    if (BTagReaderInit(&reader, content.data(), static_cast<RTS_UI32>(content.size())) != ERR_OK) return false;
    for (size_t step = 0; step < 4 * content.size() + 8; ++step) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(&reader, &outcome) != ERR_OK) return false;
        if (outcome == BTAG_READ_END) return true;
        if (outcome == BTAG_READ_ERROR) return false;
    }
    return false;
}

// The reply the request got, empty when none was sent. received, when given, sees the request
// (header first) where the channel holds it, before it is handled.
inline fakechannel::Bytes DeliverRequest(RTS_UI32 channel, RTS_UI32 session, RTS_UI16 group, RTS_UI16 service,
                                         std::string_view content, RTS_UI32 replySize,
                                         const std::function<void(const DataUnit&)>& received = {}) {
    std::vector<RTS_UI8> request;
    auto put = [&request](RTS_UI32 value, int bytes) {
        for (int i = 0; i < bytes; ++i) request.push_back(static_cast<RTS_UI8>(value >> (8 * i)));
    };
    put(SRVPROT_PLAIN, 2);
    put(SERVICE_HEADER_SIZE_FIELD, 2);
    put(group, 2);
    put(service, 2);
    put(session, 4);
    put(static_cast<RTS_UI32>(content.size()), 4);
    put(0, 4);
    request.insert(request.end(), content.begin(), content.end());

    fakechannel::Reset();
    fakechannel::Open(channel, replySize);
    fakechannel::SetSession(channel, session);
    DataUnit req{}, reply{};
    fakechannel::Receive(channel, request, &req, &reply);
    if (received) received(req);
    ServerAppHandleRequest3(channel, req, reply, 1);
    const std::vector<fakechannel::Bytes> sent = fakechannel::Sent(channel);
    if (sent.size() > 1) Fail("more than one reply to a request");
    if (!sent.empty() && sent[0].size() > replySize) Fail("a reply larger than the reply space");
    return sent.empty() ? fakechannel::Bytes{} : sent[0];
}

}  // namespace velmora::fuzz
