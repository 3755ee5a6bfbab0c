// The check after a test has done its worst to the runtime's TCP port: a client on the project's
// own stack opens a channel and identifies the device as always.
#pragma once

#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

namespace velmora::test {

inline void ExpectIdentifiesAsAlways(uint16_t port, RuntimeProcess& runtime) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port), ERR_OK) << runtime.Output();
    ServiceClient client(online);
    const auto ident = client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build());
    ASSERT_TRUE(ident.received) << runtime.Output();
    EXPECT_TRUE(ident.wellFormed);
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace velmora::test
