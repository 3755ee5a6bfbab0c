// Stations of a test net and the router blocks between them, byte by byte: address words as
// numbers (big-endian on the wire), block addresses, and a block in the router's 6-byte form.
// Header-only, without GoogleTest, for the tests and the fuzz targets alike.
#pragma once

#include "CmpRouterItf.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace velmora::test {

using StationWords = std::vector<RTS_UI16>;

inline std::vector<RTS_UI8> BytesOfWords(const StationWords& words) {
    std::vector<RTS_UI8> b;
    for (RTS_UI16 w : words) {
        b.push_back(static_cast<RTS_UI8>(w >> 8));
        b.push_back(static_cast<RTS_UI8>(w));
    }
    return b;
}

// The block address of a station of a cable: its node address, of which a cable's 48-bit
// stations take the first three words (the words after them name stations behind it).
inline BlkDrvAddress StationBlkAddr(const StationWords& station) {
    BlkDrvAddress a{};
    const std::vector<RTS_UI8> b = BytesOfWords(station);
    a.ulLength = static_cast<RTS_UI32>(b.size() < 6 ? b.size() : 6);
    memcpy(a.byAddress, b.data(), a.ulLength);
    return a;
}

// A cable of the tests: a block driver of TCP's kind with 48-bit station addresses that carries
// blocks of the router's largest size.
inline BlkDrvInterfaceInfo CableInterface(const char* name, RTS_UI32 hInterface, BlkDrvSendFunc pfSend,
                                          const StationWords& own) {
    BlkDrvInterfaceInfo info{};
    info.pfSend = pfSend;
    info.hInterface = hInterface;
    info.ulMaxBlockSize = ROUTER_MAX_BLOCK_SIZE;
    info.ulAddressBits = 48;
    info.addrOwn = StationBlkAddr(own);
    snprintf(info.szName, sizeof(info.szName), "%s", name);
    info.BlkDrvType = BLKDRV_TYPE_TCP;
    return info;
}

// Writes the words over an address that lies in a block (as long as the words).
inline void OverwriteAddress(PeerAddress& a, const StationWords& words) {
    const std::vector<RTS_UI8> b = BytesOfWords(words);
    memcpy(a.pAddress, b.data(), b.size());
}

// A router block in the 6-byte form from sender to receiver around the payload.
inline std::vector<RTS_UI8> StationRouterBlock(const StationWords& receiver, const StationWords& sender,
                                               RTS_UI8 protocol, const std::vector<RTS_UI8>& payload) {
    std::vector<RTS_UI8> b = {0xC5, static_cast<RTS_UI8>((15 << 3) | 3), 0, protocol, 0,
                              static_cast<RTS_UI8>(receiver.size() | (sender.size() << 4))};
    for (const StationWords* words : {&receiver, &sender}) {
        const std::vector<RTS_UI8> w = BytesOfWords(*words);
        b.insert(b.end(), w.begin(), w.end());
    }
    while (b.size() % 4 != 0) b.push_back(0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace velmora::test
