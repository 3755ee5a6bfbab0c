// Answers of an SDO server as the SDO client parses them: a transfer of the kind and size the
// first bytes choose (write or read; expedited, segmented or block), and then frames of eight
// bytes on the server's identifier, one before each step of the client. A read never reports more
// than its buffer and never writes beyond it; a request that ends keeps no receiver.
#include "CanFuzz.h"

#include "CmpQRVSdoClientItf.h"
#include "SimCanBus.h"

#include <cstring>
#include <vector>

namespace {

constexpr RTS_UI8 kNode = 9;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::StartCanComponents();
    velmora::fuzz::Input in(data, size);
    const RTS_UI8 choice = in.Byte();
    const RTS_UI32 length = in.U16() % 1200;
    if (simcan::Attach(0, 300) != 0 || simcan::Attach(1, 300) != 0) velmora::fuzz::Fail("the nets do not register");
    QRV_RESULT r = 0;
    CL2_Driver* client = CL2_DriverOpenH(0, 125, 0, 8, &r);
    CL2_Driver* server = CL2_DriverOpenH(1, 125, 0, 8, &r);
    if (client == nullptr || server == nullptr) velmora::fuzz::Fail("the handles do not open");
    // The buffer with a guard behind it that no transfer may touch.
    std::vector<RTS_UI8> buffer(length + 16, 0xA5);
    SDO_Request request{};
    request.NodeId = kNode;
    request.Index = 0x2000;
    request.SubIndex = 1;
    request.Mode = static_cast<RTS_UI8>((choice >> 1) % 4);
    request.CrcVariant = (choice >> 3) & 1;
    request.Length = length;
    request.Data = buffer.data();
    request.Driver = client;
    request.TimeoutGiven = 1;
    request.Timeout = 0;  // waits for ever: the input ends it
    const bool write = (choice & 1) != 0;
    while (in.left() >= 8 && request.State < SDO_STATE_TIMEOUT) {
        const std::string_view frame = in.Take(8);
        CL2_Message* m = CL2_CreateMessage(server, 0x580 + kNode, 8, 0, 0, &r);
        if (m != nullptr) {
            memcpy(m->Data, frame.data(), 8);
            if (CL2_Write(server, m, 1, 0) != 0) CL2_FreeMessage(m);
        }
        write ? SDO_Write2(&request, 0) : SDO_Read2(&request, 0);
        if (!write && request.Length > length) velmora::fuzz::Fail("a read reports more than its buffer");
    }
    for (size_t i = length; i < buffer.size(); ++i) {
        if (buffer[i] != 0xA5) velmora::fuzz::Fail("a transfer wrote behind its buffer");
    }
    if (request.State >= SDO_STATE_TIMEOUT && request.Receiver != nullptr) velmora::fuzz::Fail("an ended request kept its receiver");
    if (request.Receiver != nullptr) CL2_DeleteReceiver(static_cast<CL2_Receiver*>(request.Receiver));
    CL2_DriverClose(client);
    CL2_DriverClose(server);
    simcan::Reset();
    return 0;
}
