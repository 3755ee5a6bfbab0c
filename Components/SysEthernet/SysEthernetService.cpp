// Online service group 7: the device's network adapters (service 118, from the socket
// component's adapter list) and the adapters raw Ethernet can open (service 119, from the
// operating system's list). Adapter names, addresses and gateways are the device's own: a
// session needs the view right on "Device" to see them.
#include "SysEthernetPrivate.h"

#include "CmpByteOrder.h"
#include "SysSocketItf.h"

#include <algorithm>
#include <cstring>

using namespace syseth;

namespace {

// Every tag but the result tag starts its content at offset 0 modulo 4.
constexpr BTagAlignment kAlign = BTAG_ALIGN_4_0;
constexpr RTS_UI32 kNoParent = 0xFFFFFFFFu;
// The texts of service 119: buffers of 88 bytes, of which 79 are offered (78 characters).
constexpr RTS_UI32 kRawTextBuffer = 88;
constexpr RTS_UI32 kRawTextOffered = 79;

using byteorder::Le16;
using byteorder::Le32;
using byteorder::PutLe16;
using byteorder::PutLe32;

struct Call {
    RTS_UI32 channel = 0;
    RTS_UI16 serviceId = 0;
    RTS_UI32 sessionId = 0;
    DataUnit request{};  // the content
    DataUnit reply{};
    BTagWriter writer{};
};

// Ends the request with what the writer holds; the writer's result.
RTS_RESULT Finish(Call& call) {
    RTS_UI8* start = nullptr;
    RTS_UI32 size = 0;
    const RTS_RESULT result = BTagWriterFinish(&call.writer, &start, &size);
    if (result == ERR_OK && Imp().finishRequest != nullptr) Imp().finishRequest(call.channel, call.reply.pData, size);
    return result;
}

// The access check; on a refusal the reply carries the user management's access-error block.
bool AccessGranted(Call& call, RTS_RESULT* pServiceResult) {
    const Imports& i = Imp();
    if (i.hasAccessRights == nullptr) return true;  // no user management: nothing restricts the session
    RTS_RESULT refusal = i.hasAccessRights(SYSETHERNET_ACCESS_OBJECT, call.sessionId, SYSETHERNET_ACCESS_RIGHT);
    if (refusal == ERR_OK) return true;
    LogAdd(STD_LOGGER, CMPID_SysEthernet, LOG_WARNING, refusal, 0,
           "Network adapter list refused to session 0x%08x: no view right on %s", call.sessionId,
           SYSETHERNET_ACCESS_OBJECT);
    if (i.addOnlineAccessError == nullptr) {
        // The service layer's error reply carries the refusal.
        *pServiceResult = refusal;
        return false;
    }
    i.addOnlineAccessError(&call.writer, refusal, SYSETHERNET_ACCESS_OBJECT, SYSETHERNET_ACCESS_RIGHT, call.sessionId);
    *pServiceResult = Finish(call);
    return false;
}

// Wide text into a fixed field of 256 characters, zero-terminated and cut to fit.
void PutWide(RTS_UI8* field, const RTS_WCHAR* text) {
    RTS_UI32 n = 0;
    if (text != nullptr) {
        for (; n < SYSSOCK_ADAPTER_MAX_NAME - 1 && text[n] != 0; ++n) PutLe16(field + 2 * n, text[n]);
    }
    PutLe16(field + 2 * n, 0);
}

void AdapterRecord(const SysSockAdapterInfo& info, RTS_UI8 (&record)[SYSETHERNET_ADAPTER_RECORD_SIZE]) {
    memset(record, 0, sizeof(record));
    PutLe32(record + 0, SYSETHERNET_ADAPTER_RECORD_SIZE);
    PutLe32(record + 4, info.ulVersion);
    PutLe32(record + 8, info.ulAdapterNumber);
    PutLe32(record + 12, info.ulReserved);
    PutWide(record + 16, info.pwszName);
    PutWide(record + 528, info.pwszDescription);
    memcpy(record + 1040, info.byMac, 6);
    PutLe16(record + 1046, info.usType);
    PutLe32(record + 1048, info.ulFlags);
    // Addresses stay in network order, byte for byte.
    memcpy(record + 1052, &info.ulIpAddress, 4);
    memcpy(record + 1056, &info.ulSubnetMask, 4);
    memcpy(record + 1060, &info.ulDefaultGateway, 4);
}

RTS_RESULT WriteData(BTagWriter* w, RTS_UI32 tag, const void* data, RTS_UI32 size, RTS_UI32 minLengthField) {
    RTS_RESULT result = BTagWriterStartTag(w, tag, kAlign, minLengthField);
    if (result == ERR_OK) result = BTagWriterAppendBlob(w, data, size);
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(w, 0, kAlign);
    if (result == ERR_OK) result = BTagWriterEndTag(w, tag);
    return result;
}

RTS_RESULT ServiceAdapterList(Call& call) {
    RTS_UI32 startId = 0;
    BTagReader reader{};
    if (call.request.ulCount > 0 && BTagReaderInit(&reader, call.request.pData, call.request.ulCount) == ERR_OK) {
        RTS_UI32 parent = 0, tag = 0, size = 0;
        RTS_RESULT result = ERR_FAILED;
        for (RTS_UI8* content = BTagReaderGetFirstTag(&reader, &parent, &tag, &size, &result);
             content != nullptr && result == ERR_OK;
             content = BTagReaderGetNextTag(&reader, &parent, &tag, &size, &result)) {
            if (parent == kNoParent && tag == SYSETHERNET_TAG_START_ID && size >= 4) {
                startId = Le32(content);
                break;
            }
        }
    }

    RTS_RESULT listResult = ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    SysSockAdapterInfo* info = SysSockGetFirstAdapterInfo(&result);
    if (result == ERR_NOT_IMPLEMENTED) {
        listResult = ERR_NOT_IMPLEMENTED;
    } else if (result != ERR_OK || info == nullptr) {
        listResult = ERR_FAILED;
    } else {
        while (info != nullptr && info->ulAdapterNumber < startId) info = SysSockGetNextAdapterInfo(info, &result);
        for (; info != nullptr; info = SysSockGetNextAdapterInfo(info, &result)) {
            if (BTagWriterGetAvailableBuffer(&call.writer) < SYSETHERNET_ADAPTER_ROOM) {
                // The rest does not fit: the client asks again from this adapter on.
                RTS_UI8 id[4];
                PutLe32(id, info->ulAdapterNumber);
                WriteData(&call.writer, SYSETHERNET_TAG_START_ID, id, sizeof(id), 0);
                listResult = ERR_ENTRIES_REMAINING;
                break;
            }
            RTS_UI8 record[SYSETHERNET_ADAPTER_RECORD_SIZE];
            AdapterRecord(*info, record);
            WriteData(&call.writer, SYSETHERNET_TAG_ADAPTER, record, sizeof(record), 0);
        }
    }
    RTS_UI8 code[2];
    PutLe16(code, static_cast<RTS_UI16>(listResult));
    BTagWriteSingleTag(&call.writer, SYSETHERNET_TAG_RESULT, BTAG_ALIGN_4_2, 0, code, sizeof(code));
    return Finish(call);
}

RTS_RESULT ServiceRawAdapters(Call& call) {
    RTS_I32 count = 0;
    getnumberofadapters_struct number{&count, ERR_FAILED};
    getnumberofadapters(&number);
    for (RTS_I32 index = 0; index < count; ++index) {
        char name[kRawTextBuffer] = {};
        char description[kRawTextBuffer] = {};
        RTS_UI8 mac[SYSETHERNET_MAC_LENGTH] = {};
        getadapterinfo_struct adapter{static_cast<RTS_UI32>(index), name, description, kRawTextOffered,
                                      sizeof(mac), mac};
        getadapterinfo(&adapter);
        if (std::all_of(mac, mac + sizeof(mac), [](RTS_UI8 b) { return b == 0; })) continue;
        BTagWriter* w = &call.writer;
        BTagWriterStartTag(w, SYSETHERNET_TAG_RAW_ADAPTER, kAlign, 3);
        WriteData(w, SYSETHERNET_TAG_MAC, mac, sizeof(mac), 3);
        WriteData(w, SYSETHERNET_TAG_NAME, name, static_cast<RTS_UI32>(strlen(name) + 1), 3);
        WriteData(w, SYSETHERNET_TAG_DESCRIPTION, description, static_cast<RTS_UI32>(strlen(description) + 1), 3);
        BTagWriterEndTag(w, SYSETHERNET_TAG_RAW_ADAPTER);
    }
    return Finish(call);
}

}  // namespace

RTS_RESULT SysEthernetServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (pHeader == nullptr) return ERR_PARAMETER;
    const auto* header = reinterpret_cast<const RTS_UI8*>(pHeader);
    const RTS_UI32 contentSize = Le32(header + 12);
    if (request.ulCount < contentSize) return ERR_PARAMETER;

    Call call;
    call.channel = ulChannelId;
    call.serviceId = Le16(header + 6);
    call.sessionId = Le32(header + 8);
    call.request = DataUnit{request.pData, contentSize};
    call.reply = reply;
    if (call.serviceId != SYSETHERNET_SVC_ADAPTER_LIST && call.serviceId != SYSETHERNET_SVC_RAW_ADAPTERS) {
        return ERR_SERVICE_NOT_SUPPORTED;
    }
    if (BTagWriterInit(&call.writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;
    RTS_RESULT result = ERR_OK;
    if (!AccessGranted(call, &result)) return result;
    return call.serviceId == SYSETHERNET_SVC_ADAPTER_LIST ? ServiceAdapterList(call) : ServiceRawAdapters(call);
}
