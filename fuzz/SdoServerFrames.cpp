// Requests of an SDO client as the SDO server parses them: frames of eight bytes (and, when the
// first byte of a step says so, of another length) on the server's identifier, each followed by
// one cycle of the server, whose callbacks grant an object of the size the input chooses. The
// server never writes beyond the object's buffer, and every transfer that got access ends with
// at most one end callback.
#include "CanFuzz.h"

#include "CmpQRVSdoServerItf.h"
#include "SimCanBus.h"

#include <cstring>
#include <vector>

namespace {

constexpr RTS_UI8 kNode = 9;

std::vector<RTS_UI8> g_object;  // with a guard behind the part the callbacks name
RTS_UI32 g_objectSize = 0;
bool g_pending = false;  // a begin whose end has not come (the server may refuse after a begin)

RTS_UI8 BeginDownload(RTS_UI16, RTS_UI8, RTS_UI32, CSS_Buffer* b) {
    b->Data = g_object.data();
    b->Length = g_objectSize;
    g_pending = true;
    return 1;
}
RTS_UI8 BeginUpload(RTS_UI16, RTS_UI8, CSS_Buffer* b) {
    b->Data = g_object.data();
    b->Length = g_objectSize;
    g_pending = true;
    return 1;
}
void End() {
    if (!g_pending) velmora::fuzz::Fail("an end callback without its begin");
    g_pending = false;
}
void EndUpload(RTS_UI8, RTS_UI16, RTS_UI8, RTS_UI32) { End(); }
RTS_UI8 EndDownload(RTS_UI8, RTS_UI16, RTS_UI8, RTS_UI32 total, RTS_UI32*) {
    if (total > g_objectSize) velmora::fuzz::Fail("a download longer than its buffer");
    End();
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::StartCanComponents();
    velmora::fuzz::Input in(data, size);
    g_objectSize = in.U16() % 1200;
    g_object.assign(g_objectSize + 16, 0xA5);
    for (RTS_UI32 i = 0; i < g_objectSize; ++i) g_object[i] = static_cast<RTS_UI8>(i);
    g_pending = false;
    if (simcan::Attach(0, 300) != 0 || simcan::Attach(1, 300) != 0) velmora::fuzz::Fail("the nets do not register");
    QRV_RESULT r = 0;
    CL2_Driver* client = CL2_DriverOpenH(0, 125, 0, 8, &r);
    CL2_Driver* serverHandle = CL2_DriverOpenH(1, 125, 0, 0, &r);
    CSS_SDOServer* server = CSS_SDOServerOpen(serverHandle, kNode, BeginDownload, BeginUpload, EndUpload, EndDownload, 0, &r);
    if (client == nullptr || server == nullptr) velmora::fuzz::Fail("the server does not open");
    while (in.left() >= 9) {
        const RTS_UI8 length = in.Byte();
        const std::string_view frame = in.Take(8);
        CL2_Message* m = CL2_CreateMessage(client, 0x600 + kNode, length < 0xF0 ? 8 : length & 0x0F, 0, 0, &r);
        if (m != nullptr) {
            memcpy(m->Data, frame.data(), 8);
            if (CL2_Write(client, m, 1, 0) != 0) CL2_FreeMessage(m);
        }
        CSS_SDOServerDoCycle(server);
    }
    for (size_t i = g_objectSize; i < g_object.size(); ++i) {
        if (g_object[i] != 0xA5) velmora::fuzz::Fail("a transfer wrote behind its buffer");
    }
    CSS_SDOServerClose(server);
    CL2_DriverClose(client);
    CL2_DriverClose(serverHandle);
    simcan::Reset();
    return 0;
}
