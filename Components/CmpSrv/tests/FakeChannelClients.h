// A service client per channel double, whose requests reach the service layer as the channel
// server hands them on: through the secure channel. Header-only; the tests that use it link the
// secure channel and FakeChannelServer.cpp.
#pragma once

#include "CmpSecureChannelItf.h"
#include "FakeChannelServer.h"
#include "ServiceClient.h"

#include <map>
#include <memory>

namespace fakechannel {

class Clients {
public:
    velmora::test::ServiceClient& operator[](RTS_UI32 channel) {
        auto& client = clients_[channel];
        if (client == nullptr) {
            transports_[channel] = std::make_unique<velmora::test::DirectTransport>(
                channel, &fakechannel::Receive, &SecChServerHandleRequest, &fakechannel::Sent);
            client = std::make_unique<velmora::test::ServiceClient>(*transports_[channel]);
        }
        return *client;
    }
    void Clear() {
        clients_.clear();
        transports_.clear();
    }

private:
    std::map<RTS_UI32, std::unique_ptr<velmora::test::DirectTransport>> transports_;
    std::map<RTS_UI32, std::unique_ptr<velmora::test::ServiceClient>> clients_;
};

}  // namespace fakechannel
