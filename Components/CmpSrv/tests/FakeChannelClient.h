// A client on a further channel of the channel-server double, with a session, whose requests the
// secure channel's server takes as a client's requests over the wire.
#pragma once

#include "CmpSecureChannelItf.h"
#include "FakeChannelServer.h"
#include "ServiceClient.h"

namespace fakechannel {

struct Client {
    Client(RTS_UI32 channel, RTS_UI32 replySize, RTS_UI32 session)
        : transport(Opened(channel, replySize, session), &Receive, &SecChServerHandleRequest, &Sent), client(transport) {
        client.setSession(session);
    }
    velmora::test::DirectTransport transport;
    velmora::test::ServiceClient client;

private:
    static RTS_UI32 Opened(RTS_UI32 channel, RTS_UI32 replySize, RTS_UI32 session) {
        Open(channel, replySize);
        SetSession(channel, session);
        return channel;
    }
};

}  // namespace fakechannel
