// The name service's packets: requests to the name-service server (router protocol 3) and the
// identification replies to the client (protocol 4). The server, the client and the gateway
// read and write them only through these functions.
//
// Every integer is little-endian on the wire; names are UTF-16LE, each with a 16-bit
// terminator; the serial number is 8-bit text with a zero byte. Parent-address words are
// copied as they stand in a NodeAddr (router wire order), never converted.
#pragma once

#include "CmpStd.h"

#include <bit>

static_assert(std::endian::native == std::endian::little, "UTF-16LE names are copied as host characters");

// Results of protocol handlers (the router's numbers).
inline constexpr RTS_RESULT NS_ERR_PACKET_INVALID = 288;
inline constexpr RTS_RESULT NS_ERR_PACKET_UNHANDLED = 289;
inline constexpr RTS_RESULT NS_ERR_PACKET_VERSION = 290;

inline constexpr RTS_UI16 NSCMD_RESOLVE_NAME = 0xC201;
inline constexpr RTS_UI16 NSCMD_RESOLVE_ADDRESS = 0xC202;
inline constexpr RTS_UI16 NSCMD_IDENTIFICATION = 0xC280;

inline constexpr RTS_UI16 NSVERSION_0101 = 0x0101;
inline constexpr RTS_UI16 NSVERSION_0102 = 0x0102;
inline constexpr RTS_UI16 NSVERSION_0103 = 0x0103;
inline constexpr RTS_UI16 NSVERSION_0400 = 0x0400;
inline constexpr RTS_UI16 NSVERSION_REQUEST = NSVERSION_0400;

inline constexpr RTS_UI32 NS_HEADER_SIZE = 8;
// Fixed parts of the identification reply, header included.
inline constexpr RTS_UI32 NS_FIXED_SIZE_0101 = 22;
inline constexpr RTS_UI32 NS_FIXED_SIZE_0102 = 32;
inline constexpr RTS_UI32 NS_FIXED_SIZE_0400 = 48;

// What a reply built by a server may hold.
inline constexpr RTS_UI32 NS_MAX_PARENT_WORDS = 15;
inline constexpr RTS_UI32 NS_NODE_NAME_CHARS = 50;         // terminator included
inline constexpr RTS_UI32 NS_DEVICE_VENDOR_CHARS = 100;    // both names with their terminators
inline constexpr RTS_UI32 NS_SERIAL_NUMBER_BYTES = 65;     // terminator included
inline constexpr RTS_UI32 NS_SERIAL_AND_OEM_BYTES = 66;    // serial with its terminator, then OEM data
inline constexpr RTS_UI32 NS_MAX_REPLY_SIZE = 444;         // a version-0x0400 reply at every limit

// The first 8 bytes of every packet.
struct NSPacketHeader {
    RTS_UI16 usCommand;
    RTS_UI16 usVersion;
    RTS_UI32 ulRequestId;
};

// The identification of a device, as a reply carries it. On reading, the Off fields are byte
// offsets of the variable parts in the packet; on writing, the pointers give the parts.
struct NSIdentification {
    NSPacketHeader header;
    RTS_UI16 usMaxChannels;
    RTS_UI8 byReserved;
    RTS_UI8 byParentOffset;
    RTS_UI16 usParentAddressLength;  // words
    RTS_UI16 usNodeNameLength;       // characters, terminator not counted
    RTS_UI16 usDeviceNameLength;
    RTS_UI16 usVendorNameLength;
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
    RTS_UI32 ulCommunicationFlags;
    RTS_UI8 bySerialNumberLength;  // bytes, terminator not counted
    RTS_UI8 byOemDataLength;
    RTS_UI8 byBlkDrvType;

    // Reading: offsets into the packet.
    RTS_UI32 ulParentOff;
    RTS_UI32 ulNodeNameOff;
    RTS_UI32 ulDeviceNameOff;
    RTS_UI32 ulVendorNameOff;
    RTS_UI32 ulSerialNumberOff;
    RTS_UI32 ulOemDataOff;

    // Writing: the parts (names without terminators; absent parts may be null when empty).
    const RTS_UI16* pParentWords;
    const RTS_WCHAR* pwszNodeName;
    const RTS_WCHAR* pwszDeviceName;
    const RTS_WCHAR* pwszVendorName;
    const char* pszSerialNumber;
    const RTS_UI8* pOemData;
};

// Little-endian access to packet bytes.
inline RTS_UI16 NSGet16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | (p[1] << 8)); }
inline RTS_UI32 NSGet32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | (static_cast<RTS_UI32>(p[1]) << 8) | (static_cast<RTS_UI32>(p[2]) << 16) |
           (static_cast<RTS_UI32>(p[3]) << 24);
}
inline void NSPut16(RTS_UI8* p, RTS_UI16 v) {
    p[0] = static_cast<RTS_UI8>(v);
    p[1] = static_cast<RTS_UI8>(v >> 8);
}
inline void NSPut32(RTS_UI8* p, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<RTS_UI8>(v >> (8 * i));
}

// A version written in the other byte order (0x0201, 0x0301) read as meant.
RTS_UI16 NSNormalizeVersion(RTS_UI16 usVersion);

// False when fewer than 8 bytes are there.
bool NSReadHeader(const RTS_UI8* pPacket, RTS_UI32 ulSize, NSPacketHeader* pHeader);
void NSWriteHeader(RTS_UI8* pPacket, const NSPacketHeader& header);

// The version a server answers a request of this version with: ERR_OK, or 290 for a version
// below 0x0101 or from 0x0104 to 0x03FF.
RTS_RESULT NSAnswerVersion(RTS_UI16 usRequestVersion, RTS_UI16* pusReplyVersion);

// A resolve-by-name request for ulChars characters of the name; its size, 0 without room.
RTS_UI32 NSWriteResolveName(RTS_UI8* pPacket, RTS_UI32 ulCapacity, RTS_UI32 ulRequestId, const RTS_WCHAR* pwszName,
                            RTS_UI32 ulChars);
// A resolve-address request (also the resolve-all broadcast); its size, 0 without room.
RTS_UI32 NSWriteResolveAddress(RTS_UI8* pPacket, RTS_UI32 ulCapacity, RTS_UI32 ulRequestId);
// True when the name of a resolve-by-name request is exactly this name: its characters and its
// terminator lie inside the packet. A name left unterminated in the packet never matches.
bool NSRequestNameEquals(const RTS_UI8* pPacket, RTS_UI32 ulSize, const RTS_WCHAR* pwszName, RTS_UI32 ulChars);

// The bytes an identification of this version takes with its length fields; 0 for a version
// that has no reply layout.
RTS_UI32 NSIdentificationSize(const NSIdentification& id, RTS_UI16 usVersion);
// The client's check of a reply: ERR_OK with the fields and offsets filled, or 288 (malformed),
// 289 (not an identification) or 290 (version not accepted). The version in the packet is
// normalised in place.
RTS_RESULT NSReadIdentification(RTS_UI8* pPacket, RTS_UI32 ulSize, NSIdentification* pId);
// Writes an identification in the version of id.header.usVersion (0x0101, 0x0102, 0x0103 or
// 0x0400), dropping the fields the version lacks. Its size, 0 without room or for another version.
RTS_UI32 NSWriteIdentification(RTS_UI8* pPacket, RTS_UI32 ulCapacity, const NSIdentification& id);
