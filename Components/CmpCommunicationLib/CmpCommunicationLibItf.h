// Node addresses of the router network and the small helpers every layer above the block
// drivers uses to compare and copy them.
//
// Address words are held in wire order (more significant byte first) also in memory; they
// are compared, copied and sliced as bytes and never converted to host order.
#pragma once

#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpCommunicationLib = 12;
inline constexpr RTS_UI32 CMP_VERSION_CmpCommunicationLib = RTS_CMP_VERSION;

// Longest node address in words.
inline constexpr RTS_UI32 MAX_NODEADDR_LEN = 15;

// A node's address: ulLength valid words of usWords (the 16th word is spare).
struct NodeAddr {
    RTS_UI32 ulLength;
    RTS_UI16 usWords[MAX_NODEADDR_LEN + 1];
};
static_assert(sizeof(NodeAddr) == 36 && offsetof(NodeAddr, usWords) == 4);

// A station's address at block-driver level: TCP = port (big-endian) + IPv4 in network order.
inline constexpr RTS_UI32 MAX_BLKDRV_ADDRESS_LEN = 8;
struct BlkDrvAddress {
    RTS_UI32 ulLength;
    RTS_UI8 byAddress[MAX_BLKDRV_ADDRESS_LEN];
};
static_assert(sizeof(BlkDrvAddress) == 12 && offsetof(BlkDrvAddress, byAddress) == 4);

inline constexpr RTS_UI32 ADDRTYPE_ABSOLUTE = 0;
inline constexpr RTS_UI32 ADDRTYPE_RELATIVE = 1;

// A reference to address words that live elsewhere, as a rule inside a received block; valid
// only as long as that buffer. The words may stand at any byte address: read them as bytes.
struct PeerAddress {
    RTS_UI32 addressType;
    RTS_I32 parentOffset;  // relative addresses only, else 0
    RTS_UI32 ulLength;     // words
    RTS_UI16* pAddress;
};

// 1 when both lengths are equal, at most MAX_NODEADDR_LEN, and the words are equal.
RTS_I32 AddrEquals(NodeAddr a, NodeAddr b);
RTS_I32 AddrEqualsBuffer(NodeAddr a, const RTS_UI16* pWords, RTS_UI32 ulLength);
// *pulLength: capacity in words in, words copied out. ERR_PARAMETER when the capacity is
// below ulLength (nothing copied) or a pointer is missing.
RTS_RESULT CopyAddrToBuffer(RTS_UI16* pDest, RTS_UI32* pulLength, const RTS_UI16* pSrc, RTS_UI32 ulLength);

extern "C" RTS_RESULT CmpCommunicationLib__Entry(ComponentEntryRecord* pRecord);
