// What tests of online services with logins share: a peer component that stands in for the
// channel server's "channel closed" event, users made in the user database, and the MD5 digests
// the user database keeps. Header-only: the tests that include it link the user database, the MD5
// component and the event manager.
#pragma once

#include "CmpChannelServerItf.h"
#include "CmpCryptMD5Itf.h"
#include "CmpEventMgrItf.h"
#include "CmpUserDBItf.h"
#include "PeerComponent.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace velmora::test {

inline RTS_HANDLE& ChannelClosedEvent() {
    static RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
    return hEvent;
}

inline RTS_RESULT ChannelClosedPeerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    RTS_HANDLE& hEvent = ChannelClosedEvent();
    if (ulHook == CH_INIT) hEvent = EventCreate(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, nullptr);
    if (ulHook == CH_EXIT && hEvent != RTS_INVALID_HANDLE) {
        EventDelete(hEvent);
        hEvent = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}

// The entry of the peer, under the component id given.
template <RTS_UI32 CmpId>
RTS_RESULT ChannelClosedPeerEntry(ComponentEntryRecord* pRecord) {
    return EnterPeer(pRecord, CmpId, {}, &ChannelClosedPeerHook);
}

// The channel server's report that the channel closed.
inline RTS_RESULT PostChannelClosed(RTS_UI32 ulChannel) {
    EVTPARAM_ChannelClosed closed{EVT_CHANNEL_HIGH_WORD | ulChannel, 0};
    return EventPost2(ChannelClosedEvent(), EVTPARAMID_CHANNEL_CLOSED, EVTVERSION_CHANNEL_CLOSED, &closed);
}

// The digest as the user database keeps it: upper-case hexadecimal.
inline std::string Md5Hex(const std::string& text) {
    char hex[CRYPT_MD5_HEX_SIZE] = {};
    CryptMD5Calculate(reinterpret_cast<const RTS_UI8*>(text.data()), static_cast<RTS_UI32>(text.size()), hex,
                      sizeof(hex));
    std::string digest(hex);
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
}

// A user in the user database: password, activated, member of the groups (made when missing).
inline RTS_HANDLE AddTestUser(const std::string& name, const std::vector<std::string>& groups,
                              const std::string& password) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE user = UserDBAdd(name.c_str(), &result);
    EXPECT_EQ(result, ERR_OK) << name;
    EXPECT_EQ(UserDBSetPassword(user, password.c_str()), ERR_OK);
    RTS_UI32 property = 0;
    UserDBGetProperty(user, &property);
    UserDBSetProperty(user, property | USERDB_PROP_ACTIVATED);
    for (const std::string& group : groups) {
        RTS_HANDLE g = UserDBGroupOpen(group.c_str(), &result);
        if (g == RTS_INVALID_HANDLE) g = UserDBGroupAdd(group.c_str(), &result);
        EXPECT_EQ(UserDBGroupAddUser(g, user), ERR_OK) << group;
    }
    return user;
}

}  // namespace velmora::test
