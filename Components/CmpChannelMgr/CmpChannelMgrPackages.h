// The packages of the channel layer, byte by byte: data packages (blocks, acknowledgements,
// keepalives) and meta packages (information, open, close). Every field is little-endian and
// read or written byte by byte, so packages need no alignment inside a router message.
#pragma once

#include "CmpStd.h"

#include <cstddef>

// Byte 0 of every package: bit 7 clear is a data package, bit 7 set a meta package.
inline constexpr RTS_UI8 CHPKG_META_BIT = 0x80;
// Meta requests to the server have bits 7 and 6 set.
inline constexpr RTS_UI8 CHPKG_META_REQUEST_BITS = 0xC0;

// Data package types and flags.
inline constexpr RTS_UI8 CHPKG_BLOCK = 1;
inline constexpr RTS_UI8 CHPKG_ACK = 2;
inline constexpr RTS_UI8 CHPKG_KEEPALIVE = 3;
inline constexpr RTS_UI8 PTF_FROM_CLIENT = 0x80;        // the receiver looks among its server channels
inline constexpr RTS_UI8 PTF_FIRSTPACKAGE = 0x01;       // first block of a message
inline constexpr RTS_UI8 PTF_MISSING_PACKAGE = 0x02;    // never written here; only logged

// Meta package types.
inline constexpr RTS_UI8 CHMETA_INFO_REQUEST = 0xC2;
inline constexpr RTS_UI8 CHMETA_OPEN_REQUEST = 0xC3;
inline constexpr RTS_UI8 CHMETA_CLOSE_REQUEST = 0xC4;
inline constexpr RTS_UI8 CHMETA_INFO_REPLY = 0x82;
inline constexpr RTS_UI8 CHMETA_OPEN_REPLY = 0x83;
inline constexpr RTS_UI8 CHMETA_CLOSE_FROM_SERVER = 0x84;
inline constexpr RTS_UI16 CHMETA_VERSION = 0x0101;
// Versions up to this one use the shorter open request and reply.
inline constexpr RTS_UI16 CHMETA_VERSION_OLD = 0x0100;

// Results of an open reply.
inline constexpr RTS_UI16 CHOPEN_RESULT_OK = 0;
inline constexpr RTS_UI16 CHOPEN_RESULT_NO_CHANNEL = 1;
inline constexpr RTS_UI16 CHOPEN_RESULT_REFUSED = 2;
inline constexpr RTS_UI16 CHANNEL_ID_NONE = 0xFFFF;

// Close reasons the client sends besides error codes.
inline constexpr RTS_UI16 CHCLOSE_REASON_USER = 0;
inline constexpr RTS_UI16 CHCLOSE_REASON_UNUSABLE = 1;

namespace chpkg {

inline RTS_UI16 Le16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | (p[1] << 8)); }
inline RTS_UI32 Le32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}
inline void Put16(RTS_UI8* p, RTS_UI16 v) {
    p[0] = static_cast<RTS_UI8>(v);
    p[1] = static_cast<RTS_UI8>(v >> 8);
}
inline void Put32(RTS_UI8* p, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<RTS_UI8>(v >> (8 * i));
}

// --- data packages -----------------------------------------------------------------------------

struct DataHead {
    RTS_UI8 byType;
    RTS_UI8 byFlags;
    RTS_UI16 usChannelId;
};
static_assert(sizeof(DataHead) == 4 && offsetof(DataHead, usChannelId) == 2);

// A block: the head, block and acknowledgement numbers, and on a first block the message's
// size and CRC in front of the data.
struct BlockHead {
    DataHead head;
    RTS_UI32 ulBlockNr;
    RTS_UI32 ulAckNr;
    RTS_UI32 ulMessageSize;  // first block only
    RTS_UI32 ulMessageCrc;   // first block only
};
static_assert(sizeof(BlockHead) == 20 && offsetof(BlockHead, ulBlockNr) == 4 && offsetof(BlockHead, ulAckNr) == 8 &&
              offsetof(BlockHead, ulMessageSize) == 12 && offsetof(BlockHead, ulMessageCrc) == 16);
inline constexpr RTS_UI32 kBlockHeadSize = 12;
inline constexpr RTS_UI32 kFirstBlockHeadSize = 20;

struct AckPkg {
    DataHead head;
    RTS_UI32 ulAckNr;
};
static_assert(sizeof(AckPkg) == 8 && offsetof(AckPkg, ulAckNr) == 4);
inline constexpr RTS_UI32 kAckSize = 8;
inline constexpr RTS_UI32 kKeepaliveSize = 4;

inline void WriteDataHead(RTS_UI8* p, const DataHead& h) {
    p[0] = h.byType;
    p[1] = h.byFlags;
    Put16(p + 2, h.usChannelId);
}
inline DataHead ReadDataHead(const RTS_UI8* p) { return DataHead{p[0], p[1], Le16(p + 2)}; }

// The block's head; the size of what was written (12 or 20).
inline RTS_UI32 WriteBlockHead(RTS_UI8* p, const BlockHead& b) {
    WriteDataHead(p, b.head);
    Put32(p + 4, b.ulBlockNr);
    Put32(p + 8, b.ulAckNr);
    if ((b.head.byFlags & PTF_FIRSTPACKAGE) == 0) return kBlockHeadSize;
    Put32(p + 12, b.ulMessageSize);
    Put32(p + 16, b.ulMessageCrc);
    return kFirstBlockHeadSize;
}
// Reads the numbers of a block of at least 12 bytes (size and CRC from a first block of 20).
inline BlockHead ReadBlockHead(const RTS_UI8* p, RTS_UI32 size) {
    BlockHead b{ReadDataHead(p), Le32(p + 4), Le32(p + 8), 0, 0};
    if ((b.head.byFlags & PTF_FIRSTPACKAGE) != 0 && size >= kFirstBlockHeadSize) {
        b.ulMessageSize = Le32(p + 12);
        b.ulMessageCrc = Le32(p + 16);
    }
    return b;
}

inline void WriteAck(RTS_UI8* p, const AckPkg& a) {
    WriteDataHead(p, a.head);
    Put32(p + 4, a.ulAckNr);
}

// --- meta packages -----------------------------------------------------------------------------

struct MetaHead {
    RTS_UI8 byType;
    RTS_UI8 byReserved;
    RTS_UI16 usVersion;
    RTS_UI32 ulCrc;  // CRC-32 over the package with these four bytes zero
};
static_assert(sizeof(MetaHead) == 8 && offsetof(MetaHead, usVersion) == 2 && offsetof(MetaHead, ulCrc) == 4);
inline constexpr RTS_UI32 kMetaHeadSize = 8;
inline constexpr RTS_UI32 kMetaCrcOffset = 4;

struct InfoReplyPkg {
    MetaHead head;
    RTS_UI16 usMaxChannels;
};
static_assert(offsetof(InfoReplyPkg, usMaxChannels) == 8);
inline constexpr RTS_UI32 kInfoReplySize = 10;

struct OpenRequestPkg {
    MetaHead head;
    RTS_UI32 ulRequestId;
    RTS_UI32 ulBufferSize;
    RTS_UI8 byAddressWords;  // client's words toward the server plus 2 (version 0x0101 only)
    RTS_UI8 byReserved;
    RTS_UI16 usReserved;
};
static_assert(sizeof(OpenRequestPkg) == 20 && offsetof(OpenRequestPkg, ulRequestId) == 8 &&
              offsetof(OpenRequestPkg, ulBufferSize) == 12 && offsetof(OpenRequestPkg, byAddressWords) == 16);
inline constexpr RTS_UI32 kOpenRequestSize = 20;
inline constexpr RTS_UI32 kOpenRequestOldSize = 16;

struct OpenReplyPkg {
    MetaHead head;
    RTS_UI32 ulRequestId;
    RTS_UI16 usResult;
    RTS_UI16 usChannelId;
    RTS_UI32 ulBufferSize;
    RTS_UI8 byFlags;
    RTS_UI8 byAddressWords;
    RTS_UI16 usReserved;
};
static_assert(sizeof(OpenReplyPkg) == 24 && offsetof(OpenReplyPkg, ulRequestId) == 8 &&
              offsetof(OpenReplyPkg, usResult) == 12 && offsetof(OpenReplyPkg, usChannelId) == 14 &&
              offsetof(OpenReplyPkg, ulBufferSize) == 16 && offsetof(OpenReplyPkg, byFlags) == 20 &&
              offsetof(OpenReplyPkg, byAddressWords) == 21);
inline constexpr RTS_UI32 kOpenReplySize = 24;
inline constexpr RTS_UI32 kOpenReplyOldSize = 20;

struct ClosePkg {
    MetaHead head;
    RTS_UI16 usChannelId;
    RTS_UI16 usReason;
};
static_assert(sizeof(ClosePkg) == 12 && offsetof(ClosePkg, usChannelId) == 8 && offsetof(ClosePkg, usReason) == 10);
inline constexpr RTS_UI32 kCloseSize = 12;

inline MetaHead ReadMetaHead(const RTS_UI8* p) { return MetaHead{p[0], p[1], Le16(p + 2), Le32(p + 4)}; }
// The head of a package this system writes; the CRC is filled in when it is sent.
inline void WriteMetaHead(RTS_UI8* p, RTS_UI8 byType) {
    p[0] = byType;
    p[1] = 0;
    Put16(p + 2, CHMETA_VERSION);
    Put32(p + 4, 0);
}

inline void WriteInfoReply(RTS_UI8* p, RTS_UI16 usMaxChannels) {
    WriteMetaHead(p, CHMETA_INFO_REPLY);
    Put16(p + 8, usMaxChannels);
}

inline void WriteOpenRequest(RTS_UI8* p, const OpenRequestPkg& r) {
    WriteMetaHead(p, CHMETA_OPEN_REQUEST);
    Put32(p + 8, r.ulRequestId);
    Put32(p + 12, r.ulBufferSize);
    p[16] = r.byAddressWords;
    p[17] = 0;
    Put16(p + 18, 0);
}
// The fields of an open request of at least 16 bytes (the address words of 20 bytes).
inline OpenRequestPkg ReadOpenRequest(const RTS_UI8* p, RTS_UI32 size) {
    OpenRequestPkg r{ReadMetaHead(p), Le32(p + 8), Le32(p + 12), 0, 0, 0};
    if (size >= kOpenRequestSize) r.byAddressWords = p[16];
    return r;
}

inline void WriteOpenReply(RTS_UI8* p, const OpenReplyPkg& r) {
    WriteMetaHead(p, CHMETA_OPEN_REPLY);
    Put32(p + 8, r.ulRequestId);
    Put16(p + 12, r.usResult);
    Put16(p + 14, r.usChannelId);
    Put32(p + 16, r.ulBufferSize);
    p[20] = r.byFlags;
    p[21] = r.byAddressWords;
    Put16(p + 22, 0);
}
// The fields of an open reply of at least 20 bytes; bytes 20-23 count as zero when missing.
inline OpenReplyPkg ReadOpenReply(const RTS_UI8* p, RTS_UI32 size) {
    OpenReplyPkg r{ReadMetaHead(p), Le32(p + 8), Le16(p + 12), Le16(p + 14), Le32(p + 16), 0, 0, 0};
    if (size >= kOpenReplySize) {
        r.byFlags = p[20];
        r.byAddressWords = p[21];
    }
    return r;
}

inline void WriteClose(RTS_UI8* p, RTS_UI8 byType, RTS_UI16 usChannelId, RTS_UI16 usReason) {
    WriteMetaHead(p, byType);
    Put16(p + 8, usChannelId);
    Put16(p + 10, usReason);
}
inline ClosePkg ReadClose(const RTS_UI8* p) { return ClosePkg{ReadMetaHead(p), Le16(p + 8), Le16(p + 10)}; }

// The meta CRC: CRC-32 over the whole package with bytes 4-7 taken as zero.
RTS_UI32 MetaCrc(const RTS_UI8* pPackage, RTS_UI32 ulSize);

}  // namespace chpkg
