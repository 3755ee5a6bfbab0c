// CAN frames as a driver hands them to the layer-2 library, with every receiver kind on the net:
// identifier and flag bits as they come (29-bit, RTR, the transmit bit, lengths up to 15),
// interleaved with reads, writes from a second net of the simulated bus and receiver deletions.
// Every message read carries the net's id, a length of at most 15 and a matching identifier;
// after each input the handles are closed and the nets unregistered.
//
// Input: a pool size byte, then operations of six bytes: an operation byte, four bytes of
// IdFlags (little-endian) and a length byte.
#include "CanFuzz.h"

#include "CmpQRVCanL2Itf.h"
#include "SimCanBus.h"

namespace {

RTS_UI32 U32(velmora::fuzz::Input& in) { return in.U16() | (static_cast<RTS_UI32>(in.U16()) << 16); }

void Check(CL2_Message* m, CL2_Receiver* r, RTS_UI8 net) {
    if (m == nullptr) return;
    if (m->NetId != net || (m->LenPrio & 0x0F) > 15) velmora::fuzz::Fail("a message of another net or length");
    if (r->Kind == CL2_KIND_SINGLE_QUEUED || r->Kind == CL2_KIND_SINGLE_LATEST) {
        if (m->IdFlags != static_cast<RTS_UI32>(r->Word[0])) velmora::fuzz::Fail("a frame the receiver did not ask for");
    }
    CL2_FreeMessage(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::StartCanComponents();
    velmora::fuzz::Input in(data, size);
    const RTS_UI32 pool = 1 + in.Byte() % 40;
    if (simcan::Attach(0) != 0 || simcan::Attach(1, pool) != 0) velmora::fuzz::Fail("the nets do not register");
    QRV_RESULT r = 0;
    CL2_Driver* tx = CL2_DriverOpenH(0, 125, 0, 8, &r);
    CL2_Driver* rx = CL2_DriverOpenH(1, 125, 0, 0, &r);
    if (tx == nullptr || rx == nullptr) velmora::fuzz::Fail("the handles do not open");
    static CL2_ArrayEntry array[3];
    array[0] = {0x10, nullptr};
    array[1] = {0x20 | CL2_FLAG_TX, nullptr};
    array[2] = {0x7FF, nullptr};
    CL2_Receiver* receivers[] = {
        CL2_CreateSingleIdReceiver(rx, 0x10, 0, 0, 0, 0, 0, 0, &r),
        CL2_CreateSingleIdReceiver(rx, 0x1234567, 1, 1, 0, 1, 0, 0, &r),
        CL2_CreateMaskReceiver(rx, 0x100, 0x700, 0, 0, 0, 1, 0, 0, 0, 0, 0, &r),
        CL2_CreateMaskReceiver(rx, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, &r),
        CL2_CreateIdAreaReceiverEx(rx, 0, 1, 0, 0, &r),
        CL2_CreateArrayReceiver(rx, array, 3, 0, 0, &r),
    };
    CL2_RegisterIdArea(receivers[4], 0x7F0, 0x80F, 0, 0, 0, 1, 0, 0);
    while (in.left() >= 6) {
        const RTS_UI8 op = in.Byte();
        const RTS_UI32 idFlags = U32(in);
        const RTS_UI8 length = in.Byte();
        CL2_Receiver* target = receivers[op % 6];
        switch ((op >> 3) % 4) {
            case 0: simcan::Inject(1, idFlags, length & 0x0F, {data, size}); break;
            case 1: {
                CL2_Message* m = CL2_CreateMessage(tx, idFlags, length, (idFlags >> 30) & 1, (idFlags >> 29) & 1, &r);
                if (m != nullptr && CL2_Write(tx, m, length % 9, 0) != 0) CL2_FreeMessage(m);
                break;
            }
            case 2:
                if (target == nullptr) break;
                if (target->Kind == CL2_KIND_ARRAY) {
                    Check(CL2_ReadArrayReceiver(target, length % 4, nullptr, &r), target, 1);
                } else {
                    Check(CL2_Read(target, nullptr, &r), target, 1);
                }
                break;
            default:
                if (CL2_DeleteReceiver(target) == 0) receivers[op % 6] = nullptr;
                break;
        }
    }
    CL2_DriverClose(tx);
    CL2_DriverClose(rx);
    simcan::Reset();
    for (const CL2_ArrayEntry& e : array) {
        if (e.Message != nullptr) velmora::fuzz::Fail("a message left in the array after the close");
    }
    return 0;
}
