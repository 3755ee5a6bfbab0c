// Requests of the PLC shell's service group as a channel delivers them: the input is the content
// of one request (its first two bytes choose the channel's reply space), dispatched by the service
// server to the shell with its own commands registered, on a channel with a session. A reply that
// is sent fits the reply space; the output the channel kept is dropped with the channel's close,
// as the channel server announces it.
#include "FuzzRequest.h"

#include "CmpBinTagUtilItf.h"
#include "CmpChannelServerItf.h"
#include "CmpEventMgrItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"
#include "VarOvaVazavItf.h"

namespace {

using velmora::fuzz::Fail;
using velmora::fuzz::MustRun;

constexpr RTS_UI32 kChannel = 2;
constexpr RTS_UI32 kSession = 0x80001234u;

RTS_HANDLE BringUp() {
    static RTS_HANDLE hClosed = RTS_INVALID_HANDLE;
    if (hClosed != RTS_INVALID_HANDLE) return hClosed;
    velmora::fuzz::BringUpBase();
    MustRun(CmpEventMgr__Entry, {CH_INIT});
    MustRun(CmpBinTagUtil__Entry, {CH_INIT});
    MustRun(CmpSecureChannel__Entry, {CH_INIT});
    MustRun(CmpSrv__Entry, {CH_INIT});
    // The channel server's close event, which the shell listens to.
    hClosed = EventCreate(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, nullptr);
    if (hClosed == RTS_INVALID_HANDLE) Fail("cannot create the channel-closed event");
    MustRun(VarOvaVazav__Entry, {CH_INIT, CH_INIT2, CH_INIT3, CH_INIT_TASKS});
    return hClosed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const RTS_HANDLE hClosed = BringUp();
    velmora::fuzz::Input input(data, size);
    const RTS_UI32 replySize = SERVICE_HEADER_SIZE + input.U16() % 8192;
    const std::string_view content = input.Rest();
    if (content.size() > 60000) return 0;  // the channel's request buffer

    velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_PLCSHELL, PLCSHELL_SVC_COMMAND, content, replySize);

    EVTPARAM_ChannelClosed closed{EVT_CHANNEL_HIGH_WORD | kChannel, ERR_OK};
    EventPost2(hClosed, EVTPARAMID_CHANNEL_CLOSED, EVTVERSION_CHANNEL_CLOSED, &closed);
    return 0;
}
