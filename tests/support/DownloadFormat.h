// The byte formats of a download as the runtime receives it and keeps it: the tags of the
// application service group's download requests, the boot-project file (".app") with its
// records and the check file (".crc"). Tests that build or check these write them with the
// helpers here, on the independent TagBuilder of ServiceClient.h.
//
// Alignments: every tag's content starts on a 4-byte boundary, except where "offset 2" is
// said: then it starts 2 bytes after one (a location, a u16 result, the creation's name).
#pragma once

#include "CmpStd.h"
#include "ServiceClient.h"

#include <string>

namespace velmora::test::download {

// --- service group 2 ----------------------------------------------------------------------------
inline constexpr RTS_UI16 kAppGroup = 2;
inline constexpr RTS_UI16 kSrvAppLogin = 1;
inline constexpr RTS_UI16 kSrvAppCreate = 3;
inline constexpr RTS_UI16 kSrvAppDownload = 5;
inline constexpr RTS_UI16 kSrvAppOnlineChange = 6;
inline constexpr RTS_UI16 kSrvAppStart = 16;
inline constexpr RTS_UI16 kSrvAppDownload2 = 52;

// --- download request: top-level tags -------------------------------------------------------------
inline constexpr RTS_UI32 kTagHeader = 0;         // first: {u32 AppSessionId, u16 Flags, u16 0, CodeGuid, DataGuid}
inline constexpr RTS_UI32 kTagSequence = 9;       // second when present: u32 sequence number
inline constexpr RTS_UI32 kTagAreaList = 1;       // layout below
inline constexpr RTS_UI32 kTagAreaContent = 0x82; // children kTagAreaChunk
inline constexpr RTS_UI32 kTagExternals = 0x85;   // children kTagExternal
inline constexpr RTS_UI32 kTagCodeInit = 0x86;    // ends the download; children kInit*
inline constexpr RTS_UI32 kTagAppInfo = 0x87;     // texts 1, 2, 4, 5, 6, 8 and u32 3
inline constexpr RTS_UI32 kTagPropAccessors = 0x88;
inline constexpr RTS_UI32 kTagCModule = 0xB0;
inline constexpr RTS_UI32 kTagProtection = 0x8A;  // code protection, first when present

inline constexpr RTS_UI32 kHeaderContentSize = 40;
inline constexpr RTS_UI16 kHeaderCreateValid = 0x2;       // Flags: kHeaderCreateBootproject is valid
inline constexpr RTS_UI16 kHeaderCreateBootproject = 0x4; // Flags: create the boot project

// Area list (tag 1): u16 count @0, 10 bytes unused, CodeGuid @12, DataGuid @28, then count
// descriptors {u32 Size, u16 Area, u16 Type} @44, then count u32 AreaRetainId.
inline constexpr RTS_UI32 kAreaListHeaderSize = 44;
inline constexpr RTS_UI32 kAreaDescriptorSize = 8;
inline constexpr RTS_UI16 kAreaTypeData = 0x1;
inline constexpr RTS_UI16 kAreaTypeMarker = 0x10;
inline constexpr RTS_UI16 kAreaTypeRetain = 0x20;
inline constexpr RTS_UI16 kAreaTypeCode = 0x40;
inline constexpr RTS_UI16 kAreaTypePersistent = 0x100;
inline constexpr RTS_UI16 kMaxAreas = 10;

// Area content: 0x82 { 0xA0 { 0x21 location, 0x22 {u32 Length, Length bytes} }... }
inline constexpr RTS_UI32 kTagAreaChunk = 0xA0;
inline constexpr RTS_UI32 kTagChunkLocation = 0x21;
inline constexpr RTS_UI32 kTagChunkData = 0x22;

// External references: 0x85 { 0x80 { 1 descriptor (offset 2), 2 "function\0" | 3 "app\0" }... }
// Descriptor: u16 Area, u32 Offset (the slot), u32 SignatureId, u32 RefId, u32 Version.
inline constexpr RTS_UI32 kTagExternal = 0x80;
inline constexpr RTS_UI32 kTagExternalDescriptor = 1;
inline constexpr RTS_UI32 kTagExternalFunction = 2;
inline constexpr RTS_UI32 kTagExternalSystemApp = 3;
inline constexpr RTS_UI32 kExternalDescriptorSize = 18;

// Code initialisation (0x86) children: locations (offset 2) unless said otherwise.
inline constexpr RTS_UI32 kInitCodeInit = 0x60;       // entry
inline constexpr RTS_UI32 kInitGlobalInit = 0x61;     // cell
inline constexpr RTS_UI32 kInitRelocate = 0x62;       // entry
inline constexpr RTS_UI32 kInitDownloadPou = 0x63;    // cell
inline constexpr RTS_UI32 kInitGlobalExit = 0x64;     // cell
inline constexpr RTS_UI32 kInitRuntimeVersion = 0x65; // four u16
inline constexpr RTS_UI32 kInitValue66 = 0x66;        // u32
inline constexpr RTS_UI32 kInitValue67 = 0x67;        // u32
inline constexpr RTS_UI32 kInitLinkedArea = 0x68;     // u32 start [, u32 index]
inline constexpr RTS_UI32 kInitSystemAppEntry = 0x69;
inline constexpr RTS_UI32 kInitSegmentTable = 0x6B;
inline constexpr RTS_UI32 kInitOcConcurrentBefore = 0x6C;
inline constexpr RTS_UI32 kInitOc2Repeatable = 0x6D;
inline constexpr RTS_UI32 kInitFlags = 0x6E;          // u32
inline constexpr RTS_UI32 kInitInfoBlock = 0x6F;
inline constexpr RTS_UI32 kInitOcConcurrentAfter = 0x70;
inline constexpr RTS_UI32 kInitCoreDumpTable = 0x71;
inline constexpr RTS_UI32 kInitCrc = 0x72;            // u32 CRC-32 of the download
inline constexpr RTS_UI32 kInitCodeFormatVersion = 0x73;

// A place in application memory: u16 area (0-9), u32 offset; 6 bytes at offset 2.
struct Location {
    RTS_UI16 area = 0;
    RTS_UI32 offset = 0;
    bool operator==(const Location&) const = default;
};
inline constexpr RTS_UI32 kLocationSize = 6;

// --- creation request (SRV_APP_CREATE, also the boot project's first record) --------------------
inline constexpr RTS_UI32 kTagCreate = 0x81;
inline constexpr RTS_UI32 kTagCreateName = 0x10;    // offset 2
inline constexpr RTS_UI32 kTagCreateParent = 0x12;  // offset 2

// --- boot-project file ".app" ---------------------------------------------------------------------
// Header 0x81 first, then records: a 20-byte ServiceHeader (0xCD55, HeaderSize 16, group 2,
// session 0) and its content; the creation record first, then the download requests.
inline constexpr RTS_UI32 kTagBootHeader = 0x81;
inline constexpr RTS_UI32 kTagBootName = 0x70;
inline constexpr RTS_UI32 kTagBootGuids = 0x71;         // CodeGuid, DataGuid
inline constexpr RTS_UI32 kTagBootParentName = 0x72;
inline constexpr RTS_UI32 kTagBootParentGuids = 0x73;
inline constexpr RTS_UI32 kTagBootSession = 0x74;       // u32 AppSessionId of the records
inline constexpr RTS_UI32 kTagBootTargetId = 0x75;      // u32
inline constexpr RTS_UI32 kTagBootTargetVersion = 0x76; // u32
inline constexpr RTS_UI32 kTagBootTargetType = 0x77;    // u32
inline constexpr RTS_UI32 kTagBootOldFormat = 0xB30;    // older files, read only

// --- check file ".crc" -----------------------------------------------------------------------------
inline constexpr RTS_UI32 kTagCrc = 0xD31;              // u32 CRC-32 of the ".app", name, NUL, fill
inline constexpr RTS_UI32 kTagCrcFlags = 0xD32;         // one byte; bit 0: first load

// --- builders ---------------------------------------------------------------------------------------
Bytes Le16(RTS_UI16 value);
Bytes Le32(RTS_UI32 value);
Bytes GuidBytes(const RTS_GUID& guid);
// Text with its NUL (the tag's fill pads it to 4 bytes).
Bytes Text(const std::string& text);

void AddHeader(TagBuilder& tags, RTS_UI32 sessionId, RTS_UI16 flags, const RTS_GUID& codeGuid,
               const RTS_GUID& dataGuid);
void AddLocation(TagBuilder& tags, RTS_UI32 tagId, Location location);
// The content of SRV_APP_CREATE (and of the boot project's creation record).
Bytes CreateContent(const std::string& name, const std::string& parent = "");
// A whole request or boot-project record: ServiceHeader (HeaderSize 16) and content.
Bytes ServiceRecord(RTS_UI16 serviceId, RTS_UI32 sessionId, const Bytes& content);

// Reads a location from a tag's content (6 bytes); false when it is shorter.
bool ReadLocation(const Bytes& content, Location* pLocation);

}  // namespace velmora::test::download
