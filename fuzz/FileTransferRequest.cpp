// Requests of the file service group as a channel delivers them: the input's first byte chooses
// the service (1 to 20), the next two the channel's reply space, the rest is the request's
// content. The service server dispatches it to the file transfer on a channel with a session;
// every name lands in the temporary directory. A reply that is sent fits the reply space and
// reads as tags; the channel's close, as the channel server announces it, ends what the request
// left open (transfers and listings), so inputs stay apart.
#include "FuzzRequest.h"

#include "CmpBinTagUtilItf.h"
#include "CmpChannelServerItf.h"
#include "CmpEventMgrItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"
#include "RarUvezIzezoruzItf.h"
#include "SysDirItf.h"

namespace {

using velmora::fuzz::Fail;
using velmora::fuzz::MustRun;

constexpr RTS_UI32 kChannel = 3;
constexpr RTS_UI32 kSession = 0x80005678u;

RTS_HANDLE BringUp() {
    static RTS_HANDLE hClosed = RTS_INVALID_HANDLE;
    if (hClosed != RTS_INVALID_HANDLE) return hClosed;
    velmora::fuzz::BringUpBase();
    MustRun(CmpEventMgr__Entry, {CH_INIT});
    velmora::fuzz::BringUpFiles("[SysFile]\n");
    velmora::fuzz::EnterTempDir();
    MustRun(SysDir__Entry, {CH_INIT, CH_INIT2, CH_INIT3});
    MustRun(CmpBinTagUtil__Entry, {CH_INIT});
    MustRun(CmpSecureChannel__Entry, {CH_INIT});
    MustRun(CmpSrv__Entry, {CH_INIT});
    hClosed = EventCreate(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, nullptr);
    if (hClosed == RTS_INVALID_HANDLE) Fail("cannot create the channel-closed event");
    MustRun(RarUvezIzezoruz__Entry, {CH_INIT, CH_INIT2, CH_INIT3});
    return hClosed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const RTS_HANDLE hClosed = BringUp();
    velmora::fuzz::Input input(data, size);
    const RTS_UI16 service = static_cast<RTS_UI16>(1 + input.Byte() % 20);
    const RTS_UI32 replySize = SERVICE_HEADER_SIZE + input.U16() % 8192;
    const std::string_view content = input.Rest();
    if (content.size() > 60000) return 0;  // the channel's request buffer

    const auto reply = velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_FILE, service, content, replySize);
    if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");

    EVTPARAM_ChannelClosed closed{EVT_CHANNEL_HIGH_WORD | kChannel, ERR_OK};
    EventPost2(hClosed, EVTPARAMID_CHANNEL_CLOSED, EVTVERSION_CHANNEL_CLOSED, &closed);
    return 0;
}
