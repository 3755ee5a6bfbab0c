/*
 * Builds and parses name service packets: the two resolve requests and the identification packet
 * in its several versions. Packets are handled as bytes through NSGet and NSPut calls at fixed
 * offsets, followed by variable parts in a set order: parent address, names, serial number, OEM
 * data. NSIdentificationSize is the common measure, since the writer checks its capacity with it
 * and the reader demands an exact match. The reader hands back offsets into the packet, while the
 * writer takes its variable parts from pointers in the same structure.
 */
#include "NameServicePackets.h"

#include <cstring>

namespace {

// Byte offsets of the fixed fields, header included.
namespace v0101 {
constexpr RTS_UI32 kTargetId = 8, kMaxChannels = 12, kReserved = 14, kParentOffset = 15, kParentLength = 16,
                   kNodeNameLength = 18, kDeviceNameLength = 20;
}
namespace v0400 {
// NSVERSION_0102 and NSVERSION_0103 share this layout up to kTargetVersion; the fields from offset
// 32 on are read and written for NSVERSION_0400 only.
constexpr RTS_UI32 kMaxChannels = 8, kReserved = 10, kParentOffset = 11, kParentLength = 12, kNodeNameLength = 14,
                   kDeviceNameLength = 16, kVendorNameLength = 18, kTargetType = 20, kTargetId = 24,
                   kTargetVersion = 28, kCommunicationFlags = 32, kSerialLength = 36, kOemLength = 37,
                   kBlkDrvType = 38, kZero8 = 39, kZero32a = 40, kZero32b = 44;
}

bool HasVendor(RTS_UI16 version) { return version != NSVERSION_0101; }

// A result of 0 marks an unknown version, and the callers rely on it to refuse the packet.
RTS_UI32 FixedSize(RTS_UI16 version) {
    switch (version) {
        case NSVERSION_0101: return NS_FIXED_SIZE_0101;
        case NSVERSION_0102:
        case NSVERSION_0103: return NS_FIXED_SIZE_0102;
        case NSVERSION_0400: return NS_FIXED_SIZE_0400;
        default: return 0;
    }
}

// A UTF-16 name of `chars` characters whose terminator is its first zero, inside the packet.
bool NameWellFormed(const RTS_UI8* p, RTS_UI32 chars) {
    // A zero before the stated length would make the name shorter for code that stops at the
    // terminator than for code that uses the length. The caller must have checked the size first:
    // 3 characters read 8 bytes.
    for (RTS_UI32 i = 0; i < chars; ++i) {
        if (NSGet16(p + 2 * i) == 0) return false;
    }
    return NSGet16(p + 2 * chars) == 0;
}

// Same rule for single bytes: no zero among the counted bytes, then one zero right after them.
bool BytesWellFormed(const RTS_UI8* p, RTS_UI32 bytes) {
    return memchr(p, 0, bytes) == nullptr && p[bytes] == 0;
}

// Returns the position just past the terminator so that consecutive names can be chained; a name
// of 3 characters moves it 8 bytes on.
RTS_UI8* PutName(RTS_UI8* p, const RTS_WCHAR* name, RTS_UI32 chars) {
    for (RTS_UI32 i = 0; i < chars; ++i) NSPut16(p + 2 * i, static_cast<RTS_UI16>(name[i]));
    NSPut16(p + 2 * chars, 0);
    return p + 2 * (chars + 1);
}

}  // namespace

// Maps the two alternative values to their constants and passes everything else through, so later
// code compares against one value per version.
RTS_UI16 NSNormalizeVersion(RTS_UI16 usVersion) {
    if (usVersion == 0x0201) return NSVERSION_0102;
    if (usVersion == 0x0301) return NSVERSION_0103;
    return usVersion;
}

// On failure *pHeader stays untouched. Command and version are not judged here; that is left to
// the caller.
bool NSReadHeader(const RTS_UI8* pPacket, RTS_UI32 ulSize, NSPacketHeader* pHeader) {
    if (pPacket == nullptr || ulSize < NS_HEADER_SIZE) return false;
    pHeader->usCommand = NSGet16(pPacket);
    pHeader->usVersion = NSGet16(pPacket + 2);
    pHeader->ulRequestId = NSGet32(pPacket + 4);
    return true;
}

void NSWriteHeader(RTS_UI8* pPacket, const NSPacketHeader& header) {
    NSPut16(pPacket, header.usCommand);
    NSPut16(pPacket + 2, header.usVersion);
    NSPut32(pPacket + 4, header.ulRequestId);
}

// Versions above NSVERSION_0400 are answered with NSVERSION_0400, while those below NSVERSION_0101
// or between NSVERSION_0103 and NSVERSION_0400 are refused. *pusReplyVersion is written only on
// success.
RTS_RESULT NSAnswerVersion(RTS_UI16 usRequestVersion, RTS_UI16* pusReplyVersion) {
    const RTS_UI16 version = NSNormalizeVersion(usRequestVersion);
    if (version < NSVERSION_0101 || (version > NSVERSION_0103 && version < NSVERSION_0400)) {
        return NS_ERR_PACKET_VERSION;
    }
    *pusReplyVersion = version >= NSVERSION_0400 ? NSVERSION_0400 : version;
    return ERR_OK;
}

RTS_UI32 NSWriteResolveName(RTS_UI8* pPacket, RTS_UI32 ulCapacity, RTS_UI32 ulRequestId, const RTS_WCHAR* pwszName,
                            RTS_UI32 ulChars) {
    // Computed in 64 bits so that a huge count cannot wrap: 0xFFFFFFFF characters give 2^33 bytes
    // plus the header, which fails the capacity check. A return of 0 means nothing was written.
    const RTS_UI64 size = NS_HEADER_SIZE + 2ull * (ulChars + 1ull);
    if (pPacket == nullptr || size > ulCapacity || (ulChars > 0 && pwszName == nullptr)) return 0;
    NSWriteHeader(pPacket, NSPacketHeader{NSCMD_RESOLVE_NAME, NSVERSION_REQUEST, ulRequestId});
    PutName(pPacket + NS_HEADER_SIZE, pwszName, ulChars);
    return static_cast<RTS_UI32>(size);
}

// This request has no body, so the header is the whole packet.
RTS_UI32 NSWriteResolveAddress(RTS_UI8* pPacket, RTS_UI32 ulCapacity, RTS_UI32 ulRequestId) {
    if (pPacket == nullptr || ulCapacity < NS_HEADER_SIZE) return 0;
    NSWriteHeader(pPacket, NSPacketHeader{NSCMD_RESOLVE_ADDRESS, NSVERSION_REQUEST, ulRequestId});
    return NS_HEADER_SIZE;
}

bool NSRequestNameEquals(const RTS_UI8* pPacket, RTS_UI32 ulSize, const RTS_WCHAR* pwszName, RTS_UI32 ulChars) {
    if (pPacket == nullptr || ulSize < NS_HEADER_SIZE) return false;
    // The name and its terminator must both lie inside the received bytes.
    const RTS_UI64 needed = NS_HEADER_SIZE + 2ull * (ulChars + 1ull);
    // Also bounds ulChars, so the 32-bit offsets below cannot wrap. Bytes after the terminator are
    // tolerated.
    if (needed > ulSize) return false;
    const RTS_UI8* p = pPacket + NS_HEADER_SIZE;
    for (RTS_UI32 i = 0; i < ulChars; ++i) {
        if (NSGet16(p + 2 * i) != static_cast<RTS_UI16>(pwszName[i])) return false;
    }
    // Without this check the name "AB" would match a request for "ABC".
    return NSGet16(p + 2 * ulChars) == 0;
}

// Names and the serial number count one terminator each, the parent address and OEM data none. For
// NSVERSION_0102 with 2 parent words and names of 4, 0 and 3 characters, the variable part is 4 +
// 10 + 2 + 8 = 24 bytes.
RTS_UI32 NSIdentificationSize(const NSIdentification& id, RTS_UI16 usVersion) {
    const RTS_UI32 fixed = FixedSize(usVersion);
    if (fixed == 0) return 0;
    RTS_UI32 size = fixed + 2u * id.usParentAddressLength + 2u * (id.usNodeNameLength + 1u) +
                    2u * (id.usDeviceNameLength + 1u);
    if (HasVendor(usVersion)) size += 2u * (id.usVendorNameLength + 1u);
    if (usVersion == NSVERSION_0400) size += id.bySerialNumberLength + 1u + id.byOemDataLength;
    return size;
}

// Works in a local copy, so *pId changes only when the whole packet has been accepted. Version is
// checked before command, so an unknown version is reported as such even for other commands.
RTS_RESULT NSReadIdentification(RTS_UI8* pPacket, RTS_UI32 ulSize, NSIdentification* pId) {
    if (pId == nullptr) return ERR_PARAMETER;
    NSIdentification id{};
    if (!NSReadHeader(pPacket, ulSize, &id.header)) return NS_ERR_PACKET_INVALID;
    const RTS_UI16 version = NSNormalizeVersion(id.header.usVersion);
    if (FixedSize(version) == 0) return NS_ERR_PACKET_VERSION;
    // Writes the normalised version back into the caller's packet, which is why the buffer is not
    // const. It happens before the remaining checks, so a packet refused further down has been
    // changed too.
    NSPut16(pPacket + 2, version);
    id.header.usVersion = version;
    if (id.header.usCommand != NSCMD_IDENTIFICATION) return NS_ERR_PACKET_UNHANDLED;
    // The fixed part and at least the smallest variable part (one empty name).
    if (ulSize < FixedSize(version) + 2) return NS_ERR_PACKET_INVALID;

    const RTS_UI8* p = pPacket;
    id.byReserved = 1;
    if (version == NSVERSION_0101) {
        id.ulTargetId = NSGet32(p + v0101::kTargetId);
        id.usMaxChannels = NSGet16(p + v0101::kMaxChannels);
        id.byReserved = p[v0101::kReserved];
        id.byParentOffset = p[v0101::kParentOffset];
        id.usParentAddressLength = NSGet16(p + v0101::kParentLength);
        id.usNodeNameLength = NSGet16(p + v0101::kNodeNameLength);
        id.usDeviceNameLength = NSGet16(p + v0101::kDeviceNameLength);
    } else {
        id.usMaxChannels = NSGet16(p + v0400::kMaxChannels);
        id.byReserved = p[v0400::kReserved];
        id.byParentOffset = p[v0400::kParentOffset];
        id.usParentAddressLength = NSGet16(p + v0400::kParentLength);
        id.usNodeNameLength = NSGet16(p + v0400::kNodeNameLength);
        id.usDeviceNameLength = NSGet16(p + v0400::kDeviceNameLength);
        id.usVendorNameLength = NSGet16(p + v0400::kVendorNameLength);
        id.ulTargetType = NSGet32(p + v0400::kTargetType);
        id.ulTargetId = NSGet32(p + v0400::kTargetId);
        id.ulTargetVersion = NSGet32(p + v0400::kTargetVersion);
    }
    if (version == NSVERSION_0400) {
        // These fields must be zero on the wire; NSWriteIdentification meets this by clearing the
        // fixed part first.
        if (p[v0400::kZero8] != 0 || NSGet32(p + v0400::kZero32a) != 0 || NSGet32(p + v0400::kZero32b) != 0) {
            return NS_ERR_PACKET_INVALID;
        }
        id.ulCommunicationFlags = NSGet32(p + v0400::kCommunicationFlags);
        id.bySerialNumberLength = p[v0400::kSerialLength];
        id.byOemDataLength = p[v0400::kOemLength];
        id.byBlkDrvType = p[v0400::kBlkDrvType];
    }
    if (id.usParentAddressLength > NS_MAX_PARENT_WORDS) return NS_ERR_PACKET_INVALID;
    // Requires equality, so both a truncated packet and one with surplus bytes are refused. It
    // must come before the name checks below, which read at offsets derived from the lengths in
    // the packet.
    if (NSIdentificationSize(id, version) != ulSize) return NS_ERR_PACKET_INVALID;

    // The length matches exactly, so every part lies inside the packet.
    RTS_UI32 off = FixedSize(version);
    id.ulParentOff = off;
    off += 2u * id.usParentAddressLength;
    id.ulNodeNameOff = off;
    if (!NameWellFormed(p + off, id.usNodeNameLength)) return NS_ERR_PACKET_INVALID;
    off += 2u * (id.usNodeNameLength + 1u);
    id.ulDeviceNameOff = off;
    if (!NameWellFormed(p + off, id.usDeviceNameLength)) return NS_ERR_PACKET_INVALID;
    off += 2u * (id.usDeviceNameLength + 1u);
    // NSVERSION_0101 has no vendor name, so this offset and the two after it all equal the packet
    // size. For NSVERSION_0102 and NSVERSION_0103 the same holds for the serial number and OEM
    // offsets.
    id.ulVendorNameOff = off;
    if (HasVendor(version)) {
        if (!NameWellFormed(p + off, id.usVendorNameLength)) return NS_ERR_PACKET_INVALID;
        off += 2u * (id.usVendorNameLength + 1u);
    }
    id.ulSerialNumberOff = off;
    if (version == NSVERSION_0400) {
        if (!BytesWellFormed(p + off, id.bySerialNumberLength)) return NS_ERR_PACKET_INVALID;
        off += id.bySerialNumberLength + 1u;
    }
    id.ulOemDataOff = off;
    *pId = id;
    return ERR_OK;
}

// Returns the bytes written, or 0 with the buffer untouched. The version is used as it stands in
// the header, without normalising, and the command is set to NSCMD_IDENTIFICATION whatever
// id.header holds.
RTS_UI32 NSWriteIdentification(RTS_UI8* pPacket, RTS_UI32 ulCapacity, const NSIdentification& id) {
    const RTS_UI16 version = id.header.usVersion;
    const RTS_UI32 size = NSIdentificationSize(id, version);
    if (pPacket == nullptr || size == 0 || size > ulCapacity || id.usParentAddressLength > NS_MAX_PARENT_WORDS) return 0;
    // Clears the fields that have no assignment below, among them those the reader requires to be
    // zero for NSVERSION_0400.
    memset(pPacket, 0, FixedSize(version));
    NSWriteHeader(pPacket, NSPacketHeader{NSCMD_IDENTIFICATION, version, id.header.ulRequestId});
    RTS_UI8* p = pPacket;
    if (version == NSVERSION_0101) {
        NSPut32(p + v0101::kTargetId, id.ulTargetId);
        NSPut16(p + v0101::kMaxChannels, id.usMaxChannels);
        p[v0101::kReserved] = id.byReserved;
        p[v0101::kParentOffset] = 0;
        NSPut16(p + v0101::kParentLength, id.usParentAddressLength);
        NSPut16(p + v0101::kNodeNameLength, id.usNodeNameLength);
        NSPut16(p + v0101::kDeviceNameLength, id.usDeviceNameLength);
    } else {
        NSPut16(p + v0400::kMaxChannels, id.usMaxChannels);
        p[v0400::kReserved] = id.byReserved;
        // The parent offset goes out only for NSVERSION_0103 and NSVERSION_0400; the older two
        // versions carry 0 whatever the caller set.
        p[v0400::kParentOffset] = version == NSVERSION_0102 ? 0 : id.byParentOffset;
        NSPut16(p + v0400::kParentLength, id.usParentAddressLength);
        NSPut16(p + v0400::kNodeNameLength, id.usNodeNameLength);
        NSPut16(p + v0400::kDeviceNameLength, id.usDeviceNameLength);
        NSPut16(p + v0400::kVendorNameLength, id.usVendorNameLength);
        NSPut32(p + v0400::kTargetType, id.ulTargetType);
        NSPut32(p + v0400::kTargetId, id.ulTargetId);
        NSPut32(p + v0400::kTargetVersion, id.ulTargetVersion);
    }
    if (version == NSVERSION_0400) {
        NSPut32(p + v0400::kCommunicationFlags, id.ulCommunicationFlags);
        p[v0400::kSerialLength] = id.bySerialNumberLength;
        p[v0400::kOemLength] = id.byOemDataLength;
        p[v0400::kBlkDrvType] = id.byBlkDrvType;
    }
    RTS_UI8* out = p + FixedSize(version);
    // Parent words are copied as raw bytes, with no byte-order conversion, unlike the names, which
    // go through NSPut16. With a length of 0 the pointer is not used.
    if (id.usParentAddressLength > 0) memcpy(out, id.pParentWords, 2u * id.usParentAddressLength);
    out += 2u * id.usParentAddressLength;
    out = PutName(out, id.pwszNodeName, id.usNodeNameLength);
    out = PutName(out, id.pwszDeviceName, id.usDeviceNameLength);
    if (HasVendor(version)) out = PutName(out, id.pwszVendorName, id.usVendorNameLength);
    if (version == NSVERSION_0400) {
        if (id.bySerialNumberLength > 0) memcpy(out, id.pszSerialNumber, id.bySerialNumberLength);
        out[id.bySerialNumberLength] = 0;
        out += id.bySerialNumberLength + 1u;
        // OEM data closes the packet without a terminator; its length field alone marks the end.
        if (id.byOemDataLength > 0) memcpy(out, id.pOemData, id.byOemDataLength);
    }
    return size;
}
