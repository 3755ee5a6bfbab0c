// The name-service server: every resolve request that concerns this device is answered with
// its identification, gathered afresh for each reply. The server keeps no state between
// requests; it runs on whichever thread delivered the request, with the router lock held.
#include "CmpNameServiceServerItf.h"

#include "CMItf.h"
#include "CMUtlwItf.h"
#include "CmpChannelServerItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "SysTargetItf.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Turns a resolve request into one identification packet sent back through the router.
// NSServerHandleData checks protocol and header, then passes an address request straight to
// Answer, while a name request first goes through ResolveName, which stops unless the name is this
// device's own. Answer settles the version, lets the Gather functions fill a record on its stack,
// writes that into a packet and sends it. A value that cannot be read is mostly left empty instead
// of stopping the reply. The OEM event and the optional security functions are set up by the hooks
// and imports beforehand and read through atomics.
cmpframe::CmLink s_cm;
// Valid from CH_INIT2 to CH_EXIT2; while it is RTS_INVALID_HANDLE, replies carry no OEM data.
std::atomic<RTS_HANDLE> s_hOemEvent{RTS_INVALID_HANDLE};

// The security manager's settings, when one is there.
typedef RTS_HANDLE (*PFSecManFindSetting)(RTS_UI32 cmpId, const char* pszName, RTS_RESULT* pResult);
typedef void* (*PFSecManGetSelectableSetting)(RTS_HANDLE hSetting, RTS_RESULT* pResult);
std::atomic<PFSecManFindSetting> s_findSetting{nullptr};
std::atomic<PFSecManGetSelectableSetting> s_getSelectable{nullptr};
constexpr RTS_UI32 kCommModeComponent = 144;  // the secure channel declares the setting
constexpr const char* kCommModeSetting = "SECURITY.CommunicationMode";

// Room for a sender and a receiver address, both of the greatest length.
constexpr RTS_UI32 kAddressWordsBoth = 2 * MAX_NODEADDR_LEN;

// Leaves null in the slot when the function cannot be had, so users test the slot and need no
// error path. The cast hides the real signature from the compiler: the slot's type must match the
// function of that name exactly.
template <typename T>
void BindOptional(const char* pszName, std::atomic<T>& slot) {
    RTS_VOID_FCTPTR function = nullptr;
    if (s_cm.record.CMGetAPI2 == nullptr ||
        s_cm.record.CMGetAPI2(pszName, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) {
        function = nullptr;
    }
    slot.store(reinterpret_cast<T>(function));
}

RTS_RESULT ImportFunctions() {
    BindOptional("SecManFindSetting", s_findSetting);
    BindOptional("SecManGetSelectableSetting", s_getSelectable);
    return ERR_OK;
}

RTS_UI32 CommunicationFlags() {
    const PFSecManFindSetting find = s_findSetting.load();
    const PFSecManGetSelectableSetting get = s_getSelectable.load();
    // Both functions are needed, so having one alone counts as having none. Each failure further
    // down ends in the same answer, plain communication only.
    if (find == nullptr || get == nullptr) return NS_COMMFLAGS_ONLY_PLAIN;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hSetting = find(kCommModeComponent, kCommModeSetting, &result);
    if (result != ERR_OK || hSetting == nullptr || hSetting == RTS_INVALID_HANDLE) return NS_COMMFLAGS_ONLY_PLAIN;
    const void* row = get(hSetting, &result);
    if (result != ERR_OK || row == nullptr) return NS_COMMFLAGS_ONLY_PLAIN;
    RTS_UI32 id = 0;
    // Only the leading four bytes of the row are used, as its id. They are copied because the row
    // comes as an untyped pointer.
    memcpy(&id, row, sizeof(id));
    // Id 1 gives both modes and 2 encrypted only; another id, such as 0 or 3, falls back to plain
    // only.
    if (id == 1) return NS_COMMFLAGS_PLAIN_AND_ENCRYPTED;
    return id == 2 ? NS_COMMFLAGS_ONLY_ENCRYPTED : NS_COMMFLAGS_ONLY_PLAIN;
}

// Characters up to the first zero, at most limit.
RTS_UI16 CharsIn(const RTS_WCHAR* text, RTS_UI32 limit) {
    // The limit is tested before the character, so a text without a zero is not read past it.
    RTS_UI32 n = 0;
    while (n < limit && text[n] != 0) ++n;
    return static_cast<RTS_UI16>(n);
}

// The stored length of a name read with the given capacity: the returned length less its
// terminator when that is 1..capacity, else 0; never beyond the characters really there.
RTS_UI16 StoredLength(const RTS_WCHAR* text, RTS_I32 returned, RTS_I32 capacity) {
    // With capacity 10, a returned 6 for "Other" gives 5. A returned 0 or 11 gives 0, and a
    // returned 6 for a text that ends after three characters gives 3.
    if (returned < 1 || returned > capacity) return 0;
    return CharsIn(text, static_cast<RTS_UI32>(returned - 1));
}

// The warnings about what the reply cannot hold come from the device's own identification, yet
// every request of anyone on the network brings them about again: each is written once, then
// counted (the log's repeat summaries).

// Everything of the reply that is not in the packet header, gathered for one reply.
struct Gathered {
    // All lengths start at 0, so a step that fails just leaves its part of the reply empty. Answer
    // later points id into the arrays below; a copy of this struct would still point into the
    // first one.
    NSIdentification id{};
    RTS_UI16 parent[MAX_NODEADDR_LEN + 1] = {};
    RTS_WCHAR node[NS_NODE_NAME_CHARS] = {};
    RTS_WCHAR device[NS_DEVICE_VENDOR_CHARS] = {};
    RTS_WCHAR vendor[NS_DEVICE_VENDOR_CHARS] = {};
    char serial[NS_SERIAL_NUMBER_BYTES] = {};
    RTS_UI8 oem[NS_SERIAL_AND_OEM_BYTES] = {};
};

void GatherAddresses(RTS_HANDLE hRouter, RTS_UI16 version, Gathered& g) {
    NodeAddr parent{};
    // A parent address that is too long is left out whole, since a shortened one would name
    // another node.
    if (RouterGetParentAddress(hRouter, &parent) == ERR_OK && parent.ulLength <= NS_MAX_PARENT_WORDS) {
        g.id.usParentAddressLength = static_cast<RTS_UI16>(parent.ulLength);
        memcpy(g.parent, parent.usWords, sizeof(RTS_UI16) * parent.ulLength);
    }
    NodeAddr own{};
    if (version > NSVERSION_0102 && g.id.usParentAddressLength > 0 && RouterGetHostAddress(hRouter, &own) == ERR_OK) {
        // Counted in words: an own address of 3 and a parent of 2 give offset 1. The signed
        // arithmetic makes a parent longer than the own address negative, which the next test
        // drops, instead of a huge number.
        const RTS_I32 offset = static_cast<RTS_I32>(own.ulLength) - g.id.usParentAddressLength;
        if (offset > 0 && offset < 15) g.id.byParentOffset = static_cast<RTS_UI8>(offset);
    }
}

void GatherNodeName(Gathered& g) {
    RTS_I32 length = 0;
    // The call with a null text only asks for the length, which is used for the warning; the name
    // itself is read by the second call.
    if (SysTargetGetNodeName(nullptr, &length, 0, 0) != ERR_OK) return;
    if (length > static_cast<RTS_I32>(NS_NODE_NAME_CHARS)) {
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_CmpNameServiceServer, LOG_WARNING, ERR_OK, 2,
                        "Node name was truncated. Original length: <len>%ld</len> characters", static_cast<long>(length));
    }
    // In: the capacity of the buffer. Out: the length, which StoredLength then checks.
    RTS_I32 returned = NS_NODE_NAME_CHARS;
    if (SysTargetGetNodeName(g.node, &returned, 0, 0) != ERR_OK) return;
    // Ends the text even if the read filled the buffer without a terminator.
    g.node[NS_NODE_NAME_CHARS - 1] = 0;
    g.id.usNodeNameLength = StoredLength(g.node, returned, NS_NODE_NAME_CHARS);
}

void GatherDeviceAndVendor(Gathered& g) {
    RTS_I32 device = 0, vendor = 0;
    // If either length cannot be had, both names stay empty, because the split needs the two of
    // them.
    if (SysTargetGetDeviceName(nullptr, &device) != ERR_OK || SysTargetGetVendorName(nullptr, &vendor) != ERR_OK) return;
    RTS_I32 deviceShare = device, vendorShare = vendor;
    constexpr RTS_I32 kShared = NS_DEVICE_VENDOR_CHARS, kHalf = NS_DEVICE_VENDOR_CHARS / 2;
    // Both names share one space, and a sum that just fits is left alone. A name within half keeps
    // its full length and the other gets the rest; if both exceed half, each gets half. Were the
    // space 100, then 30 and 90 would become 30 and 70, and 60 and 90 would become 50 and 50.
    if (device + vendor > kShared) {
        if (device <= kHalf) {
            vendorShare = kShared - device;
        } else if (vendor <= kHalf) {
            deviceShare = kShared - vendor;
        } else {
            deviceShare = vendorShare = kHalf;
        }
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_CmpNameServiceServer, LOG_WARNING, ERR_OK, 3,
                        "Device and/or vendor name was truncated");
    }
    // The shares serve as capacities and array indexes below. A negative length can slip under the
    // sum test, as -10 with kShared + 5 does; the clamp turns these into 0 and kShared, and a
    // share of 0 skips the read.
    deviceShare = std::clamp(deviceShare, 0, kShared);
    vendorShare = std::clamp(vendorShare, 0, kShared);
    RTS_I32 returned = deviceShare;
    if (deviceShare > 0 && SysTargetGetDeviceName(g.device, &returned) == ERR_OK) {
        // The terminator goes at the end of the share, not of the array: each array could hold the
        // whole shared space, but the reply holds it only once.
        g.device[deviceShare - 1] = 0;
        g.id.usDeviceNameLength = StoredLength(g.device, returned, deviceShare);
    }
    // Must be set anew, as the device name's read has overwritten it.
    returned = vendorShare;
    if (vendorShare > 0 && SysTargetGetVendorName(g.vendor, &returned) == ERR_OK) {
        g.vendor[vendorShare - 1] = 0;
        g.id.usVendorNameLength = StoredLength(g.vendor, returned, vendorShare);
    }
}

void GatherSerialNumber(Gathered& g) {
    RTS_I32 length = 0;
    if (SysTargetGetSerialNumber(nullptr, &length) != ERR_OK) return;
    if (length < 0 || length > static_cast<RTS_I32>(NS_SERIAL_NUMBER_BYTES)) {
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_CmpNameServiceServer, LOG_WARNING, ERR_OK, 4,
                        "Serial number was truncated. Original length: <len>%ld</len> characters",
                        static_cast<long>(length));
    }
    // The call takes the address of a pointer, so it gets a local one; the text is read from
    // g.serial afterwards.
    char* pSerial = g.serial;
    RTS_I32 returned = NS_SERIAL_NUMBER_BYTES;
    if (SysTargetGetSerialNumber(&pSerial, &returned) != ERR_OK) return;
    g.serial[NS_SERIAL_NUMBER_BYTES - 1] = 0;
    if (returned >= 1 && returned <= static_cast<RTS_I32>(NS_SERIAL_NUMBER_BYTES)) {
        // The returned length counts the terminator: 9 allows at most 8 characters, fewer if a
        // zero comes earlier. Outside 1 to the buffer size the length stays 0.
        g.id.bySerialNumberLength = static_cast<RTS_UI8>(strnlen(g.serial, static_cast<size_t>(returned - 1)));
    }
}

void GatherOemData(Gathered& g) {
    const RTS_HANDLE hEvent = s_hOemEvent.load();
    if (hEvent == RTS_INVALID_HANDLE) return;
    // Serial number and OEM data share one area, and the 1 is the serial number's terminator: a
    // serial number of 8 characters takes 9 bytes of it. GatherSerialNumber must therefore have
    // run before.
    const RTS_UI32 room = NS_SERIAL_AND_OEM_BYTES - 1u - g.id.bySerialNumberLength;
    NSOemDataParameter param{0, nullptr};
    // Posted with no buffer, so that a handler of the event can announce its size; without one the
    // size stays 0 and the reply carries no OEM data.
    EventPost2(hEvent, NSEVTPARAMID_OEMDATA, NSEVTVERSION_OEMDATA, &param);
    const RTS_UI8 announced = param.bySize;
    if (announced == 0) return;
    // Data that does not fit is left out whole, not cut.
    if (announced > room) {
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_CmpNameServiceServer, LOG_WARNING, ERR_OK, 5,
                        "OEM data tag is too long <len>%ld</len>. Skipped.", static_cast<long>(announced));
        return;
    }
    param.pData = g.oem;
    EventPost2(hEvent, NSEVTPARAMID_OEMDATA, NSEVTVERSION_OEMDATA, &param);
    // The second post may change the size. Announced 10 and then 12 gives 10, the amount checked
    // against the room; announced 10 and then 6 gives 6.
    g.id.byOemDataLength = std::min(announced, param.bySize);
}

RTS_RESULT Answer(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, const PeerAddress& sender,
                  const NSPacketHeader& request) {
    RTS_UI16 version = 0;
    if (NSAnswerVersion(request.usVersion, &version) != ERR_OK) return ERR_PACKET_VERSION;
    // A reply must fit between two addresses of the greatest length.
    RTS_UI16 room = 0;
    // Asked for the longest addresses and the largest reply, so the outcome does not depend on who
    // asks or how long the names are, and nothing is gathered in vain.
    if (RouterGetMaxMessageSizeByAddressLength(hRouter, kAddressWordsBoth, &room) != ERR_OK ||
        room < NS_MAX_REPLY_SIZE) {
        return ERR_PACKET_INVALID;
    }

    Gathered g;
    NSIdentification& id = g.id;
    id.header = NSPacketHeader{NSCMD_IDENTIFICATION, version, request.ulRequestId};
    id.byReserved = 1;
    RTS_UI16 channels = 0;
    // A failed query leaves the count at 0 and does not stop the reply.
    if (NetServerGetMaxChannels(&channels) == ERR_OK) id.usMaxChannels = channels;
    GatherAddresses(hRouter, version, g);
    SysTargetGetId(&id.ulTargetId);
    SysTargetGetType(&id.ulTargetType);
    SysTargetGetVersion(&id.ulTargetVersion);
    GatherNodeName(g);
    GatherDeviceAndVendor(g);
    // These fields are filled for this version alone; for others they keep their zeros. The serial
    // number comes first because it decides how much room the OEM data has.
    if (version == NSVERSION_0400) {
        GatherSerialNumber(g);
        GatherOemData(g);
        id.ulCommunicationFlags = CommunicationFlags();
        RTS_UI8 type = 0;
        if (RouterGetBlkDrvType(hInterface, &type) == ERR_OK) id.byBlkDrvType = type;
    }
    // The pointers lead into g, so g must live until NSWriteIdentification has run. They are set
    // even for empty parts, where the length of 0 counts.
    id.pParentWords = g.parent;
    id.pwszNodeName = g.node;
    id.pwszDeviceName = g.device;
    id.pwszVendorName = g.vendor;
    id.pszSerialNumber = g.serial;
    id.pOemData = g.oem;

    RTS_UI8 reply[NS_MAX_REPLY_SIZE];
    const RTS_UI32 size = NSWriteIdentification(reply, sizeof(reply), id);
    // A size of 0 means that no packet was written, so nothing is sent.
    if (size == 0) return ERR_PACKET_INVALID;
    // Sent to the client's protocol id, not to the server's one on which the request came.
    return RouterSend2(hRouter, sender, RPROT_NAMESERVICE_CLIENT, 0, 1, DataUnit{reply, size}, 1);
}

RTS_RESULT ResolveName(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, const PeerAddress& sender,
                       const NSPacketHeader& request, const DataUnit& payload) {
    RTS_WCHAR own[NS_NODE_NAME_CHARS] = {};
    RTS_I32 returned = NS_NODE_NAME_CHARS;
    // Without an own name the request cannot be meant for this device as far as it knows, so it
    // counts as handled and gets no reply.
    if (SysTargetGetNodeName(own, &returned, 0, 0) != ERR_OK) return ERR_OK;
    own[NS_NODE_NAME_CHARS - 1] = 0;
    const RTS_UI32 chars = CMUtlwstrlen(own);
    // The payload must hold at least as many characters as the own name, two bytes each and no
    // terminator: for "Other" that is the header and 10 bytes.
    if (payload.ulCount < NS_HEADER_SIZE + 2u * chars) return ERR_PACKET_INVALID;
    // A request for another device is normal traffic on the network, hence ERR_OK and silence, not
    // an error.
    if (!NSRequestNameEquals(payload.pData, payload.ulCount, own, chars)) return ERR_OK;
    return Answer(hRouter, hInterface, sender, request);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2: {
            RTS_RESULT result = ERR_FAILED;
            const RTS_HANDLE h = EventCreate(NSEVT_OEMDATA, CMPID_CmpNameServiceServer, &result);
            s_hOemEvent.store(h);
            return h != RTS_INVALID_HANDLE ? ERR_OK : result;
        }
        case CH_EXIT2: {
            // The handle is taken out before the event is deleted, so a request that reads it
            // afterwards finds RTS_INVALID_HANDLE. A repeated CH_EXIT2 deletes nothing.
            const RTS_HANDLE h = s_hOemEvent.exchange(RTS_INVALID_HANDLE);
            if (h != RTS_INVALID_HANDLE) EventDelete(h);
            return ERR_OK;
        }
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(NSServerHandleData, 0, CMP_VERSION_CmpNameServiceServer),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(nullptr, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpNameServiceServer; }

}  // namespace

RTS_RESULT NSServerHandleData(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, RTS_UI8 byProtocolId,
                              RTS_UI8 /*byMessageId*/, PeerAddress sender, PeerAddress /*receiver*/, DataUnit payload,
                              RTS_UI16 /*usSenderInfo*/) {
    // Tested before the payload is looked at, as data of another protocol need not have this
    // header.
    if (byProtocolId != RPROT_NAMESERVICE_SERVER) return ERR_PACKET_UNHANDLED;
    NSPacketHeader request{};
    if (!NSReadHeader(payload.pData, payload.ulCount, &request)) return ERR_PACKET_INVALID;
    switch (request.usCommand) {
        case NSCMD_RESOLVE_NAME:
            return ResolveName(hRouter, hInterface, sender, request, payload);
        case NSCMD_RESOLVE_ADDRESS:
            return Answer(hRouter, hInterface, sender, request);
        // The key for counting is the sender's address in bytes: 3 words give 6. The word count is
        // capped at the greatest address length, and a null address gives an empty key.
        default:
            // Anyone on the network can send these as often as they like: counted by the sender.
            LogAddRepeating(STD_LOGGER, sender.pAddress,
                            sender.pAddress != nullptr
                                ? std::min<RTS_UI32>(sender.ulLength, MAX_NODEADDR_LEN) * static_cast<RTS_UI32>(sizeof(RTS_UI16))
                                : 0,
                            CMPID_CmpNameServiceServer, LOG_DEBUG, ERR_OK, 1,
                            "Unexpected package type <type>%d</type> in NSServerHandleData",
                            static_cast<int>(request.usCommand));
            return ERR_PACKET_UNHANDLED;
    }
}

extern "C" RTS_RESULT CmpNameServiceServer__Entry(ComponentEntryRecord* pRecord) {
    cmpframe::EntrySpec spec{CMPID_CmpNameServiceServer, ExportFunctions, GetVersion, HookFunction};
    // Has to be set before FillEntry takes the spec; without it the security slots would stay null
    // and each version 0400 reply would announce plain communication only.
    spec.importFunctions = ImportFunctions;
    return cmpframe::FillEntry(pRecord, s_cm, spec);
}
