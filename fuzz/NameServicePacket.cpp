// Name-service packets as the router hands them over: a request to the server (router protocol
// 3) or an identification reply to the client (protocol 4), from a station of a block driver
// that records what the router sends. The first byte of the input chooses the receiver, the
// client's record form and the length of the reply's sender address; the rest is the packet.
// Every reply the server sends must pass the client's check; every record the client hands
// out must hold its names where its lengths say.
#include "CmpEventMgrItf.h"
#include "CmpNameServiceClientItf.h"
#include "CmpNameServiceServerItf.h"
#include "CmpRouterItf.h"
#include "FuzzRouter.h"
#include "FuzzSupport.h"
#include "NameServicePackets.h"

#include <cstring>
#include <vector>

namespace {

using velmora::fuzz::Fail;
using velmora::fuzz::MustRun;

std::vector<std::vector<RTS_UI8>> s_sent;
RTS_HANDLE s_hRouter = RTS_INVALID_HANDLE;
NetworkInterfaceHandle s_hInterface = NETWORKINTERFACE_INVALID;
// The station the packets come from, in router wire order (big-endian words).
alignas(2) RTS_UI8 s_stationBytes[2 * MAX_NODEADDR_LEN] = {0x01, 0x02};

RTS_RESULT Send(RTS_UI32, BlkDrvAddress, DataUnit block) {
    s_sent.emplace_back(block.pData, block.pData + block.ulCount);
    return ERR_OK;
}

void BringUp() {
    static bool done = false;
    if (done) return;
    done = true;
    velmora::fuzz::BringUpBase();
    velmora::fuzz::OpenConfiguration("ns.cfg",
                                     "[CmpRouter]\n0.MainNet.AddressUpdateInterval=0\n"
                                     "[SysTarget]\nNodeName=Fuzz\nDeviceName=Device\nVendorName=Vendor\nSerialNumber=SN-1\n");
    MustRun(CmpEventMgr__Entry, {CH_INIT});
    MustRun(CmpRouter__Entry, {CH_INIT, CH_INIT2});
    MustRun(CmpNameServiceServer__Entry, {CH_INIT2});
    MustRun(CmpNameServiceClient__Entry, {CH_INIT2});
    s_hInterface = velmora::fuzz::RegisterFuzzInterface(Send);
    if (RouterGetInstanceByName(nullptr, &s_hRouter) != ERR_OK) Fail("no router");
}

// The payload of a block the router sent.
bool PayloadOf(std::vector<RTS_UI8>& block, DataUnit* pPayload) {
    PeerAddress receiver{}, sender{};
    RTS_UI32 header = 0;
    if (RouterGetBlkAddresses(block.data(), static_cast<RTS_UI32>(block.size()), &receiver, &sender, &header) != ERR_OK) {
        return false;
    }
    *pPayload = DataUnit{block.data() + header, static_cast<RTS_UI32>(block.size() - header)};
    return true;
}

void CheckName(const RTS_WCHAR* name, RTS_UI16 length) {
    for (RTS_UI16 i = 0; i < length; ++i) {
        if (name[i] == 0) Fail("a zero inside a handed-out name");
    }
    if (name[length] != 0) Fail("a handed-out name without its terminator");
}

void CheckParts(const NSNodeInfoParts& parts, RTS_UI16 node, RTS_UI16 device) {
    CheckName(parts.pwszNodeName, node);
    CheckName(parts.pwszDeviceName, device);
}

void Callback1(RTS_RESULT status, NodeAddr, NSNodeInfo* pInfo, RTS_UI32, RTS_UI32, RTS_UI32) {
    if (status == ERR_OK && pInfo != nullptr) {
        CheckParts(NSNodeInfoGetParts(pInfo), pInfo->usNodeNameLength, pInfo->usDeviceNameLength);
    }
}

void Callback2(RTS_RESULT status, NodeAddr, NSNodeInfo2* pInfo, RTS_UI32, RTS_UI32, RTS_UI32) {
    if (status != ERR_OK || pInfo == nullptr) return;
    const NSNodeInfoParts parts = NSNodeInfo2GetParts(pInfo);
    CheckParts(parts, pInfo->usNodeNameLength, pInfo->usDeviceNameLength);
    CheckName(parts.pwszVendorName, pInfo->usVendorNameLength);
}

void Callback3(RTS_RESULT status, NodeAddr addr, NSNodeInfo3* pInfo, RTS_UI32, RTS_UI32, RTS_UI32, RTS_UI32) {
    if (status != ERR_OK || pInfo == nullptr) return;
    if (addr.ulLength > MAX_NODEADDR_LEN) Fail("a node address longer than 15 words");
    const NSNodeInfoParts parts = NSNodeInfo3GetParts(pInfo);
    CheckParts(parts, pInfo->info.usNodeNameLength, pInfo->info.usDeviceNameLength);
    CheckName(parts.pwszVendorName, pInfo->info.usVendorNameLength);
    if (parts.pszSerialNumber[pInfo->bySerialNumberLength] != 0) Fail("a serial number without its terminator");
}

void AskServer(std::vector<RTS_UI8>& packet) {
    const PeerAddress station{ADDRTYPE_ABSOLUTE, 0, 1, reinterpret_cast<RTS_UI16*>(s_stationBytes)};
    NSServerHandleData(s_hRouter, s_hInterface, RPROT_NAMESERVICE_SERVER, 0, station, PeerAddress{},
                       DataUnit{packet.data(), static_cast<RTS_UI32>(packet.size())}, 0);
    for (std::vector<RTS_UI8>& block : s_sent) {
        DataUnit payload{};
        NSIdentification id{};
        if (!PayloadOf(block, &payload) || NSReadIdentification(payload.pData, payload.ulCount, &id) != ERR_OK) {
            Fail("the server sent a reply its clients refuse");
        }
    }
}

void AnswerClient(std::vector<RTS_UI8>& packet, RTS_UI8 choice) {
    // A request to the station, whose id the reply then carries.
    NodeAddr station{1, {0x0201}};
    memcpy(station.usWords, s_stationBytes, 2);
    const RTS_UI32 form = choice % 3;
    RTS_RESULT started = ERR_FAILED;
    if (form == 0) started = NSResolveAddress(station, 1, Callback1);
    if (form == 1) started = NSResolveAddress2(station, 1, Callback2);
    if (form == 2) started = NSResolveAddress3(station, 0, 1, Callback3);
    NSPacketHeader request{};
    DataUnit payload{};
    if (started != ERR_OK || s_sent.empty() || !PayloadOf(s_sent.back(), &payload) ||
        !NSReadHeader(payload.pData, payload.ulCount, &request)) {
        Fail("the client's request did not leave");
    }
    if (packet.size() >= NS_HEADER_SIZE) NSPut32(packet.data() + 4, request.ulRequestId);
    const PeerAddress sender{ADDRTYPE_ABSOLUTE, 0, (choice / 3u) % (MAX_NODEADDR_LEN + 1u),
                             reinterpret_cast<RTS_UI16*>(s_stationBytes)};
    NSClientHandleData(s_hRouter, s_hInterface, RPROT_NAMESERVICE_CLIENT, 0, sender, PeerAddress{},
                       DataUnit{packet.data(), static_cast<RTS_UI32>(packet.size())}, 0);
    // Whatever did not end the request: it goes, without a call.
    velmora::fuzz::Hook(CmpNameServiceClient__Entry, CH_EXIT3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BringUp();
    s_sent.clear();
    velmora::fuzz::Input in(data, size);
    const RTS_UI8 choice = in.Byte();
    const std::string_view rest = in.Rest();
    std::vector<RTS_UI8> packet(rest.begin(), rest.end());
    if ((choice & 1) == 0) {
        AskServer(packet);
    } else {
        AnswerClient(packet, static_cast<RTS_UI8>(choice >> 1));
    }
    s_sent.clear();
    return 0;
}
