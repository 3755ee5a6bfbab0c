// The device's identification: DevGetIdent, DevCheckTargetIdent, and the identify service that
// tells a programming system what it is talking to.
#include "CmpDeviceInternal.h"

#include "CmpSrvItf.h"
#include "SysSocketItf.h"

#include <array>
#include <cstring>

namespace dev {

namespace {

// Capacities in characters, terminator included: a node name can carry at most 49 characters.
constexpr RTS_UI32 kDeviceNameChars = 100;
constexpr RTS_UI32 kVendorNameChars = 100;
constexpr RTS_UI32 kNodeNameChars = 50;
constexpr RTS_UI32 kCommModeComponent = 144;  // the secure channel declares the setting
constexpr const char* kCommModeSetting = "SECURITY.CommunicationMode";
// The adapters that fit into one identify reply; more would not fit a channel's buffer anyway.
constexpr size_t kMaxAddresses = 128;

// The name functions take a signed length, so larger capacities are cut to the highest positive
// value: 0xFFFFFFFF becomes 0x7FFFFFFF instead of -1.
RTS_I32 Capacity(RTS_UI32 characters) {
    return characters > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<RTS_I32>(characters);
}

// {u32 byte length, UTF-16LE text with its terminator, fill}: the text up to its first 0
// inside the buffer, whatever length the name's source reported.
void WriteName(BTagWriter* w, RTS_UI32 ulTagId, const RTS_WCHAR* text, RTS_UI32 capacity) {
    // Counting stops one short of the capacity, so a buffer without a terminator is still sent
    // with one: 50 filled node-name characters give 49 and a 0.
    RTS_UI32 characters = 0;
    while (characters + 1 < capacity && text[characters] != 0) ++characters;
    BTagWriterStartTag(w, ulTagId, BTAG_ALIGN_4_0, 0);
    RTS_UI8 bytes[4];
    // The length counts the terminator but not the fill. "AB" gives (2 + 1) * 2 = 6, and with the
    // 4 length bytes the content is 10 bytes long, filled up to 12.
    PutLe32(bytes, (characters + 1) * 2);
    BTagWriterAppendBlob(w, bytes, 4);
    for (RTS_UI32 k = 0; k <= characters; ++k) {
        const RTS_WCHAR c = k < characters ? text[k] : 0;
        PutLe16(bytes, static_cast<RTS_UI16>(c));
        BTagWriterAppendBlob(w, bytes, 2);
    }
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(w, ulTagId);
}

// 0 only plain, 1 plain and encrypted, 3 only encrypted.
RTS_UI32 CommunicationMode() {
    // A missing security component, setting or row is reported as plain communication, 0.
    const Imports& i = Imp();
    if (i.secManFindSetting == nullptr || i.secManGetSelectableSetting == nullptr) return 0;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hSetting = i.secManFindSetting(kCommModeComponent, kCommModeSetting, &result);
    if (result != ERR_OK || !ValidHandle(hSetting)) return 0;
    const void* row = i.secManGetSelectableSetting(hSetting, &result);
    if (result != ERR_OK || row == nullptr) return 0;
    RTS_UI32 value = 0;
    // Copied bytewise, since the row comes as an untyped pointer; only its leading id is needed.
    memcpy(&value, row, sizeof(value));
    // The setting's row ids differ from the values sent: row 1 is sent as 1, row 2 as 3, and other
    // rows as 0.
    return value == 1 ? 1 : value == 2 ? 3 : 0;
}

// Asks for the length first, with a null buffer, and then for the text. When the number is empty,
// longer than 65 bytes or cannot be read, the tag is left out of the reply.
void WriteSerialNumber(BTagWriter* w) {
    const PFSysTargetGetSerialNumber getSerial = Imp().getSerialNumber;
    if (getSerial == nullptr) return;
    RTS_I32 length = 0;
    if (getSerial(nullptr, &length) != ERR_OK || length <= 0 || length > static_cast<RTS_I32>(DEV_MAX_SERIAL_NUMBER)) {
        return;
    }
    char serial[DEV_MAX_SERIAL_NUMBER] = {};
    char* pSerial = serial;
    RTS_I32 size = sizeof(serial);
    if (getSerial(&pSerial, &size) != ERR_OK) return;
    // The text is measured again, not taken from the reported length. The search ends at 64, so
    // with the terminator at most 65 bytes are sent; "ABC" gives 4.
    const RTS_UI32 bytes = static_cast<RTS_UI32>(strnlen(serial, sizeof(serial) - 1)) + 1;
    RTS_UI8 prefix[2];
    PutLe16(prefix, static_cast<RTS_UI16>(bytes));
    // Starting at offset 2 modulo 4 puts the text behind the 2-byte length on a multiple of 4.
    BTagWriterStartTag(w, DEVTAG_SERIAL_NUMBER, BTAG_ALIGN_4_2, 0);
    BTagWriterAppendBlob(w, prefix, 2);
    BTagWriterAppendBlob(w, serial, bytes);
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(w, DEVTAG_SERIAL_NUMBER);
}

// Every adapter that is present and running, with a usable unicast address.
void WriteAddresses(BTagWriter* w) {
    struct Address {
        RTS_UI32 address;  // network order, as the adapter list holds it
        RTS_UI32 mask;
    };
    std::array<Address, kMaxAddresses> addresses{};
    size_t count = 0;
    RTS_RESULT result = ERR_FAILED;
    for (SysSockAdapterInfo* info = SysSockGetFirstAdapterInfo(&result); info != nullptr && result == ERR_OK;
         info = SysSockGetNextAdapterInfo(info, &result)) {
        if ((info->ulFlags & SYSSOCK_ADAPTER_FLAG_PRESENT) == 0) continue;
        if ((info->ulFlags & SYSSOCK_ADAPTER_FLAG_NOT_OPERATIONAL) != 0) continue;
        const RTS_UI32 host = SysSockNtohl(info->ulIpAddress);
        if (host == 0 || host == 0xFFFFFFFFu || host == 0x7F000001u) continue;
        // Adapters beyond the 128th are dropped, which keeps the count and the pairs in step.
        if (count < addresses.size()) addresses[count++] = Address{info->ulIpAddress, info->ulSubnetMask};
    }
    // The tag is written even without an address; it then holds just the count 0.
    BTagWriterStartTag(w, DEVTAG_IP_ADDRESSES, BTAG_ALIGN_4_2, 3);
    RTS_UI8 bytes[8];
    PutLe16(bytes, static_cast<RTS_UI16>(count));
    BTagWriterAppendBlob(w, bytes, 2);
    for (size_t k = 0; k < count; ++k) {
        PutLe32(bytes, addresses[k].address);
        PutLe32(bytes + 4, addresses[k].mask);
        BTagWriterAppendBlob(w, bytes, 8);
    }
    BTagWriterEndTag(w, DEVTAG_IP_ADDRESSES);
}

}  // namespace

// Compares the identity the client expects with the device's own and then describes the device.
// The order of the writes is the order of the reply tags.
RTS_RESULT ServiceIdentify(ServiceCall& call) {
    SysTargetIdent expected{};
    ForEachTag(call, [&expected](RTS_UI32, RTS_UI32 id, RTS_UI8* data, RTS_UI32 size) {
        if (id != DEVTAG_IDENT) return;
        // Fields the tag is too short for become 0: 8 bytes give type and id, with version 0.
        // Without the tag all three stay 0, and with several the last one counts.
        expected.ulTargetType = ContentU32(data, size);
        expected.ulTargetId = size >= 8 ? Le32(data + 4) : 0;
        expected.ulTargetVersion = size >= 12 ? Le32(data + 8) : 0;
    });

    BTagWriter* w = &call.writer;
    std::array<RTS_WCHAR, kDeviceNameChars> device{};
    std::array<RTS_WCHAR, kVendorNameChars> vendor{};
    std::array<RTS_WCHAR, kNodeNameChars> node{};
    DeviceIdentification ident{0, 0, 0, device.data(), kDeviceNameChars, vendor.data(), kVendorNameChars,
                               node.data(), kNodeNameChars};
    const RTS_RESULT got = DevGetIdent(&ident);
    // The failure travels inside the reply as the check result, the only tag then written, while
    // the service itself ends with ERR_OK.
    if (got != ERR_OK) {
        WriteU16Tag(w, DEVTAG_IDENT_CHECK, static_cast<RTS_UI16>(got));
        return ERR_OK;
    }
    SysTargetIdent own{ident.TargetType, ident.TargetId, ident.TargetVersion};
    // A mismatch is reported but does not end the service: the client still learns which device it
    // has reached.
    WriteU16Tag(w, DEVTAG_IDENT_CHECK, static_cast<RTS_UI16>(DevCheckTargetIdent(&expected, &own)));

    RTS_UI8 triple[12];
    PutLe32(triple, ident.TargetType);
    PutLe32(triple + 4, ident.TargetId);
    PutLe32(triple + 8, ident.TargetVersion);
    BTagWriteSingleTag(w, DEVTAG_IDENT, BTAG_ALIGN_4_0, 0, triple, sizeof(triple));
    WriteU32Tag(w, DEVTAG_RUNTIME_VERSION, DEV_RUNTIME_VERSION);
    WriteName(w, DEVTAG_DEVICE_NAME, device.data(), kDeviceNameChars);
    WriteName(w, DEVTAG_VENDOR_NAME, vendor.data(), kVendorNameChars);
    WriteName(w, DEVTAG_NODE_NAME, node.data(), kNodeNameChars);
    WriteU32Tag(w, DEVTAG_COMM_MODE, CommunicationMode());
    RTS_UI16 channels = 0;
    if (ServerGetMaxChannels(&channels) != ERR_OK) channels = 0;
    WriteU16Tag(w, DEVTAG_CHANNELS, channels);
    WriteSerialNumber(w);
    WriteAddresses(w);
    return ERR_OK;
}

}  // namespace dev

using namespace dev;

// The length fields work both ways: capacity on entry, reported length on return. A caller that
// reuses the structure must therefore set the capacities again.
RTS_RESULT DevGetIdent(DeviceIdentification* pIdent) {
    if (pIdent == nullptr) return ERR_PARAMETER;
    const Imports& i = Imp();
    // Tested before the first call, so ERR_NOT_INITIALIZED leaves the caller's structure
    // untouched.
    if (i.getType == nullptr || i.getId == nullptr || i.getVersion == nullptr || i.getDeviceName == nullptr ||
        i.getVendorName == nullptr || i.getNodeName == nullptr) {
        return ERR_NOT_INITIALIZED;
    }
    i.getType(&pIdent->TargetType);
    i.getId(&pIdent->TargetId);
    i.getVersion(&pIdent->TargetVersion);
    RTS_I32 length = Capacity(pIdent->DeviceNameLen);
    i.getDeviceName(pIdent->pwszDeviceName, &length);
    // A negative length would turn into a huge unsigned one, so it is returned as 0.
    pIdent->DeviceNameLen = length > 0 ? static_cast<RTS_UI32>(length) : 0;
    length = Capacity(pIdent->VendorNameLen);
    i.getVendorName(pIdent->pwszVendorName, &length);
    pIdent->VendorNameLen = length > 0 ? static_cast<RTS_UI32>(length) : 0;
    length = Capacity(pIdent->NodeNameLen);
    i.getNodeName(pIdent->pwszNodeName, &length, 0, 0);
    pIdent->NodeNameLen = length > 0 ? static_cast<RTS_UI32>(length) : 0;
    return ERR_OK;
}

RTS_RESULT DevCheckTargetIdent(SysTargetIdent* pIdent, SysTargetIdent* pOther) {
    if (pIdent == nullptr) return ERR_PARAMETER;
    const PFSysTargetCheckIdent check = Imp().checkIdent;
    if (check == nullptr) return ERR_NOT_INITIALIZED;
    // The bound function takes non-const pointers, so it works on copies and the caller's
    // identities cannot change. A null pOther is passed on as null.
    SysTargetIdent ident = *pIdent;
    if (pOther == nullptr) return check(&ident, nullptr);
    SysTargetIdent other = *pOther;
    return check(&ident, &other);
}
