// The serial-line CAN driver: one port and one reader thread per net.
#include "SlcanDriver.h"

#include "PalSerial.h"
#include "SlcanCodec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace slcan {

namespace {

// Joins one serial port per net to the library through the line codec. AttachNet opens the port
// and hands the Instance, the driver functions and ReaderLoop to s_nets, where Of finds the
// Instance again on later calls. The reader thread cuts the incoming bytes into lines and Deliver
// passes their frames on, while Open, Close and Send write lines to the same port. Writers take
// writeLock so that their lines do not mix; the reader does not take it.
struct Instance {
    pal::serial::Port* port = nullptr;
    std::mutex writeLock;
    std::thread reader;
    std::atomic<bool> stop{false};
    CL2_NetCounters* counters = nullptr;
    void Close() {
        if (port != nullptr) pal::serial::Close(port);
        port = nullptr;
    }
};

CL2_DriverNets<Instance> s_nets;

Instance* Of(RTS_UI8 net) { return s_nets.Of(net); }

bool WriteLine(Instance* in, const std::string& line) {
    std::lock_guard<std::mutex> guard(in->writeLock);
    uint32_t written = 0;
    return pal::serial::Write(in->port, line.data(), static_cast<uint32_t>(line.size()), &written) == ERR_OK &&
           written == line.size();
}

void Deliver(RTS_UI8 net, Instance* in, const Frame& f) {
    QRV_RESULT r = 0;
    // Without a message the frame is dropped and counted as lost, and the reader goes on with the
    // next line.
    CL2_Message* m = Cl2().MsgAlloc(net, &r);
    if (m == nullptr) {
        ++in->counters->Lost;
        return;
    }
    m->IdFlags = f.id | (f.ext ? CL2_FLAG_EXT : 0) | (f.rtr ? CL2_FLAG_RTR : 0);
    m->LenPrio = f.length;
    m->NetId = net;
    // All eight bytes are copied whatever the length: ParseLine leaves zeros behind the data, so
    // nothing the message held before stays in it.
    memcpy(m->Data, f.data, sizeof(m->Data));
    ++in->counters->RxCount;
    Cl2().MsgPutRQueue(net, m);
}

void ReaderLoop(RTS_UI8 net, Instance* in) {
    // Lives outside the loop because a line may be split over several reads; its first part waits
    // here for the rest.
    LineReader lines;
    uint8_t buffer[256];
    while (!in->stop.load()) {
        uint32_t got = 0;
        if (pal::serial::Read(in->port, buffer, sizeof(buffer), &got) != ERR_OK && got == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the peer has gone
            continue;
        }
        lines.Feed(buffer, got, [&](const char* line, size_t size) {
            Frame f;
            switch (ParseLine(line, size, &f)) {
                case LineKind::Frame: Deliver(net, in, f); break;
                case LineKind::Malformed: ++in->counters->RxErrors; break;
                case LineKind::Ignored: break;
            }
        });
    }
}

RTS_I16 Init(RTS_UI8) { return 0; }

RTS_I16 Open(RTS_UI8 net, RTS_UI16 baud) {
    Instance* in = Of(net);
    const int code = BitrateCode(baud);
    if (in == nullptr) return 1;
    if (code < 0) return 2;
    // The channel is closed first because the protocol sets a rate only on a closed channel. 250
    // kbit/s gives "C", "S5" and "O", each ended by CR; success means only that they were written.
    const std::string setup = "C\rS" + std::to_string(code) + "\rO\r";
    return WriteLine(in, setup) ? 0 : 1;
}

RTS_I16 Close(RTS_UI8 net) {
    if (Instance* in = Of(net)) WriteLine(in, "C\r");
    return 0;
}

RTS_UI8 Send(RTS_UI8 net, CL2_Message* msg, RTS_UI8, RTS_I16* pError) {
    Instance* in = Of(net);
    if (in == nullptr) {
        *pError = 1;
        return 0;
    }
    Frame f;
    f.id = msg->IdFlags & CL2_ID_MASK_29;
    f.ext = (msg->IdFlags & CL2_FLAG_EXT) != 0;
    f.rtr = (msg->IdFlags & CL2_FLAG_RTR) != 0;
    f.length = CL2_MsgDataBytes(msg);
    memcpy(f.data, msg->Data, sizeof(f.data));
    if (!WriteLine(in, FormatFrame(f))) {
        ++in->counters->TxErrors;
        *pError = 1;
        return 0;
    }
    ++in->counters->TxCount;
    // Acknowledged last, once the line is written in full; msg is not used after this call.
    Cl2().MsgSendAcknNoIRQ(net, msg);
    return 1;
}

}  // namespace

QRV_RESULT AttachNet(RTS_UI8 net, const char* pszDevice, RTS_UI32 poolSize) {
    if (net >= CL2_NETS) return CL2_ERR_NET;
    auto in = std::make_unique<Instance>();
    if (pszDevice == nullptr || pal::serial::Open(pszDevice, &in->port) != ERR_OK) return CL2_ERR_DRIVER;
    // Reads end after 50 ms without data, so that the reader sees a stop soon.
    pal::serial::SetTimeouts(in->port, pal::serial::Timeouts{5, 0, 50, 0, 1000});
    CL2_DriverCmdTable table{};
    table.Init = Init;
    table.Open = Open;
    table.Send = Send;
    table.Close = Close;
    return s_nets.Attach(Cl2(), net, std::move(in), table, poolSize, ReaderLoop);
}

QRV_RESULT DetachNet(RTS_UI8 net) { return s_nets.Detach(Cl2(), net); }

const CL2_NetCounters* Counters(RTS_UI8 net) {
    Instance* in = Of(net);
    return in != nullptr ? in->counters : nullptr;
}

}  // namespace slcan
