// The byte stream of a gateway client, as a comm driver hands it to the gateway: requests of
// every group read in pieces, dispatched to the gateway's own commands, the channel manager
// (over the channel client and the router) and the name-service manager (over the name-service
// client). The first byte of the input chooses the version the client agrees first (or none),
// whether the name service's searches are answered, and in which version; the rest is the
// stream. The replies the gateway writes must be a well-formed stream, and once the client is
// gone and the searches and opens have run out, nothing of it may be left.
#include "CmpChannelClientItf.h"
#include "CmpChannelMgrItf.h"
#include "CmpEventMgrItf.h"
#include "CmpGatewayInternal.h"
#include "CmpNameServiceClientItf.h"
#include "CmpRouterItf.h"
#include "FuzzRouter.h"
#include "FuzzSupport.h"
#include "GatewayClient.h"
#include "NameServicePackets.h"
#include "PalTime.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using velmora::fuzz::Fail;
using velmora::fuzz::Hook;
using velmora::fuzz::MustRun;

constexpr RTS_UI32 kConn = 7;
constexpr RTS_UI32 kMaxCycles = 3000;

std::vector<RTS_UI8> s_in;
size_t s_read = 0;
std::vector<RTS_UI8> s_out;
bool s_open = false;
std::vector<std::vector<RTS_UI8>> s_sent;
RTS_HANDLE s_hRouter = RTS_INVALID_HANDLE;
NetworkInterfaceHandle s_hInterface = NETWORKINTERFACE_INVALID;
RTS_UI32 s_driverId = 0;

RTS_RESULT DrvSend(RTS_UI32 hConn, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32* pulSent) {
    *pulSent = 0;
    if (hConn != kConn || !s_open) return ERR_GW_CONNECTION_CLOSED;
    // Room for 1000 bytes at a time: replies go out in pieces.
    const RTS_UI32 n = std::min<RTS_UI32>(ulSize, 1000);
    s_out.insert(s_out.end(), pData, pData + n);
    *pulSent = n;
    return ERR_OK;
}

RTS_RESULT DrvReceive(RTS_UI32 hConn, GWCommDrvBuffer* pBuffer) {
    const RTS_UI32 room = pBuffer->ulSize;
    pBuffer->ulSize = 0;
    if (hConn != kConn || !s_open) return ERR_GW_CONNECTION_CLOSED;
    if (s_read == s_in.size()) return ERR_PENDING;
    const RTS_UI32 n = static_cast<RTS_UI32>(std::min<size_t>(room, s_in.size() - s_read));
    memcpy(pBuffer->pData, s_in.data() + s_read, n);
    s_read += n;
    pBuffer->ulSize = n;
    return ERR_OK;
}

RTS_RESULT DrvClose(RTS_UI32) {
    s_open = false;
    return ERR_OK;
}

RTS_RESULT RouterSend(RTS_UI32, BlkDrvAddress, DataUnit block) {
    if (s_sent.size() < 64) s_sent.emplace_back(block.pData, block.pData + block.ulCount);
    return ERR_OK;
}

void BringUp() {
    static bool done = false;
    if (done) return;
    done = true;
    velmora::fuzz::BringUpBase();
    velmora::fuzz::OpenConfiguration("gateway.cfg",
                                     "[CmpRouter]\n0.MainNet.AddressUpdateInterval=0\n"
                                     "[CmpNameServiceClient]\nScanTimeSeconds=1\n[CmpGateway]\nMaxClients=2\n");
    MustRun(CmpEventMgr__Entry, {CH_INIT});
    MustRun(CmpRouter__Entry, {CH_INIT, CH_INIT2});
    s_hInterface = velmora::fuzz::RegisterFuzzInterface(RouterSend);
    if (RouterGetInstanceByName(nullptr, &s_hRouter) != ERR_OK) Fail("no router");
    MustRun(CmpChannelMgr__Entry, {CH_INIT2});
    MustRun(CmpChannelClient__Entry, {CH_INIT2});
    MustRun(CmpNameServiceClient__Entry, {CH_INIT2});
    MustRun(CmpGateway__Entry, {CH_INIT, CH_INIT2});
    const GWCommDrvInterface itf{DrvSend, DrvReceive, DrvClose};
    if (GWRegisterCommDrv(&itf, &s_driverId) != ERR_OK) Fail("the driver was not taken");
    MustRun(CmpGateway__Entry, {CH_INIT3, CH_INIT_COMM});
}

// Every search that went out is answered by one device, in the version chosen.
void AnswerSearches(RTS_UI16 version, RTS_UI8 nameLength) {
    std::vector<std::vector<RTS_UI8>> sent;
    sent.swap(s_sent);
    for (std::vector<RTS_UI8>& block : sent) {
        PeerAddress receiver{}, sender{};
        RTS_UI32 header = 0;
        if (RouterGetBlkAddresses(block.data(), static_cast<RTS_UI32>(block.size()), &receiver, &sender, &header) !=
                ERR_OK ||
            block.size() < header + NS_HEADER_SIZE || block[3] != RPROT_NAMESERVICE_SERVER) {
            continue;
        }
        NSPacketHeader request{};
        NSReadHeader(block.data() + header, static_cast<RTS_UI32>(block.size() - header), &request);
        const std::u16string node(nameLength, u'n');
        const std::u16string device = u"Device", vendor = u"Vendor";
        NSIdentification id{};
        id.header = NSPacketHeader{NSCMD_IDENTIFICATION, version, request.ulRequestId};
        id.usMaxChannels = 4;
        id.usNodeNameLength = nameLength;
        id.usDeviceNameLength = static_cast<RTS_UI16>(device.size());
        id.usVendorNameLength = static_cast<RTS_UI16>(vendor.size());
        id.bySerialNumberLength = 3;
        id.byOemDataLength = 2;
        const RTS_UI8 oem[2] = {1, 2};
        id.pwszNodeName = node.c_str();
        id.pwszDeviceName = device.c_str();
        id.pwszVendorName = vendor.c_str();
        id.pszSerialNumber = "SN1";
        id.pOemData = oem;
        std::vector<RTS_UI8> reply(NS_MAX_REPLY_SIZE);
        reply.resize(NSWriteIdentification(reply.data(), static_cast<RTS_UI32>(reply.size()), id));
        alignas(2) RTS_UI8 station[4] = {0x03, 0x04, 0x05, 0x06};
        const PeerAddress from{ADDRTYPE_ABSOLUTE, 0, 2, reinterpret_cast<RTS_UI16*>(station)};
        NSClientHandleData(s_hRouter, s_hInterface, RPROT_NAMESERVICE_CLIENT, 0, from, PeerAddress{},
                           DataUnit{reply.data(), static_cast<RTS_UI32>(reply.size())}, 0);
    }
}

void Cycle(RTS_UI32 ms) {
    pal::fakeclock::AdvanceMs(ms);
    Hook(CmpRouter__Entry, CH_COMM_CYCLE);
    Hook(CmpChannelMgr__Entry, CH_COMM_CYCLE);
    Hook(CmpNameServiceClient__Entry, CH_COMM_CYCLE);
    Hook(CmpGateway__Entry, CH_COMM_CYCLE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BringUp();
    velmora::fuzz::Input in(data, size);
    const RTS_UI8 choice = in.Byte();
    const std::string_view stream = in.Rest();
    s_in.clear();
    // The version the client agrees first (none, 0.5, 1.0, 2.0) and then authentication.
    static const RTS_UI16 kVersions[4][2] = {{0, 0}, {0, 5}, {1, 0}, {2, 0}};
    const RTS_UI16* version = kVersions[choice & 3];
    if (version[0] != 0 || version[1] != 0) {
        for (const auto& r : {velmora::test::GatewayRequest(1, GWCMD_VERSION, 0xF0000001u,
                                                           velmora::test::GwVersionContent(version[0], version[1])),
                              velmora::test::GatewayRequest(1, GWCMD_BEGIN_AUTHENTICATION, 0xF0000002u)}) {
            s_in.insert(s_in.end(), r.begin(), r.end());
        }
    }
    s_in.insert(s_in.end(), stream.begin(), stream.end());
    s_read = 0;
    s_out.clear();
    s_sent.clear();
    s_open = true;
    static const RTS_UI16 kIdentVersions[4] = {NSVERSION_0101, NSVERSION_0102, NSVERSION_0103, NSVERSION_0400};
    const bool answer = (choice & 4) != 0;

    if (GWClientConnect(s_driverId, kConn) != ERR_OK) Fail("the client was not taken");
    for (RTS_UI32 i = 0; i < kMaxCycles && s_open && (s_read < s_in.size() || i < 60); ++i) {
        Cycle(20);
        if (answer) AnswerSearches(kIdentVersions[(choice >> 3) & 3], static_cast<RTS_UI8>((choice >> 5) * 7));
    }
    GWClientDisconnect(s_driverId, kConn);
    // Searches end without a word; opens run out (9 s) and what they opened is closed.
    Hook(CmpNameServiceClient__Entry, CH_EXIT3);
    for (int i = 0; i < 110; ++i) Cycle(100);
    s_sent.clear();

    velmora::test::GatewayReplyParser parser;
    parser.Feed(s_out.data(), s_out.size());
    while (parser.Next()) {
    }
    if (parser.broken()) Fail("the gateway wrote a broken reply stream");
    gw::DataLock lock;
    if (gw::g.clients.count() != 0 || gw::g.queue.count() != 0 || gw::g.pending.count() != 0) {
        Fail("requests or clients outlived their client");
    }
    if (gw::g.retired != nullptr) Fail("message bytes of a channel stayed after the channel went");
    return 0;
}
