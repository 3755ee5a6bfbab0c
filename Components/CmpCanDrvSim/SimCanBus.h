// SimCanBus: a CAN driver of our own for tests and benchmarks. Every net attached to it hangs on
// one in-process wire: a frame sent on one net is received on all others and acknowledged to the
// sender, synchronously inside Send, so tests run deterministically. Bus state, counters, driver
// answers, "not taken" and send errors can be injected per net; what the library asked of the
// driver is recorded.
#pragma once

#include "CmpQRVCanL2Driver.h"

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace simcan {

enum class SendMode {
    Deliver,  // take, put on the wire, acknowledge
    Hold,     // take and keep until Complete
    Refuse,   // do not take ("not taken")
    Error,    // answer SendError
};

// What a test sets and reads of one net. Read and written under the bus lock (Lock()).
struct NetControl {
    // Answers of the driver; OpenAnswer < 0: 0 for the supported rates, else 2.
    RTS_I16 InitAnswer = 0;
    RTS_I16 OpenAnswer = -1;
    SendMode Mode = SendMode::Deliver;
    RTS_I16 SendError = 1;
    RTS_UI8 Caps[8] = {0x02, 0x01};
    RTS_I16 SetCiAAnswer = 0;
    bool HasSync = true;  // slots 4, 7 and 8
    // What the library asked.
    std::vector<RTS_UI16> Opens;
    int Closes = 0;
    int BusAlarmResets = 0;
    std::vector<RTS_UI8> CiAStates;
    RTS_UI32 SyncPeriod = 0;
    CL2_Message* SyncMessage = nullptr;
    // The frames taken, in order, as (IdFlags, LenPrio), while RecordSent is set.
    bool RecordSent = true;
    std::vector<std::pair<RTS_UI32, RTS_UI8>> Sent;
    std::deque<CL2_Message*> Held;
    CL2_NetCounters* Counters = nullptr;
};

// Registers the net with the library as a net of this bus; the CL2 result.
QRV_RESULT Attach(RTS_UI8 net, RTS_UI32 poolSize = 0, RTS_I16 initAnswer = 0);
// Unregisters it (messages it holds are released first).
QRV_RESULT Detach(RTS_UI8 net);
// Detaches every net and forgets every setting.
void Reset();
// The control record of an attached net (created on first use).
NetControl& Control(RTS_UI8 net);
// Completes the oldest held send of the net: the frame goes on the wire and is acknowledged with
// the transmitter free, so the library pushes the next one. False when none is held.
bool Complete(RTS_UI8 net);
// A frame from outside the bus arrives at the net; the CL2 result (MBM code when the net's pool
// is exhausted, then Counters->Lost rises). The frame carries the bytes its length code asks for
// as far as data holds them, zeros after them.
QRV_RESULT Inject(RTS_UI8 net, RTS_UI32 idFlags, RTS_UI8 length, std::span<const RTS_UI8> data = {});
// The supported baud rates in kbit/s.
bool BaudrateSupported(RTS_UI16 baud);

inline constexpr RTS_UI32 CMPID_CmpCanDrvSim = 0x4106;
inline constexpr const char* kSection = "CmpCanDrvSim";

// The library's driver functions: linked or bound by name in the module.
const CL2_DriverApi& Cl2();
bool BindLibrary(const cmpframe::CmLink& link);

}  // namespace simcan

// The component: at CH_INIT3 it attaches every net n with a setting [CmpCanDrvSim]
// Net.<n>.PoolSize (the net's message pool, 0 for the default), and detaches them at CH_EXIT3.
extern "C" RTS_RESULT CmpCanDrvSim__Entry(ComponentEntryRecord* pRecord);
