// Service requests as a programming system sends them, through the service server's dispatch
// to the device, log and settings services. Each input runs on a node as it started: its own
// channel client opens a channel to its server across the cable and logs in, then sends the input
// as one request and waits for the reply. A session id with bit 31 set is replaced with the
// channel's session, so requests reach the services behind the session check; others are
// refused there. Every reply must be a service header with a well-formed tag payload.
#include "CmpBinTagUtilItf.h"
#include "CmpChannelServerItf.h"
#include "CmpChannelMgrPackages.h"
#include "CmpSrvItf.h"
#include "FuzzSupport.h"
#include "OnlineNode.h"

#include <cstring>

namespace {

using namespace velmora::fuzz;

// The login of the device group: user and password empty.
Bytes LoginContent() {
    RTS_UI8 buffer[256];
    BTagWriter w;
    BTagWriterInit(&w, buffer, sizeof(buffer));
    BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_4_0, 1, "", 1);
    BTagWriteSingleTag(&w, 0x11, BTAG_ALIGN_4_0, 1, "", 1);
    BTagWriterEndTag(&w, 0x81);
    RTS_UI8* out = nullptr;
    RTS_UI32 size = 0;
    if (BTagWriterFinish(&w, &out, &size) != ERR_OK) Fail("the login request cannot be written");
    return Bytes(out, out + size);
}

// Steps through every tag of a reply's payload: false when it does not parse to its end.
bool WellFormed(Bytes payload) {
    BTagReader r;
    BTagReaderInit(&r, payload.data(), static_cast<RTS_UI32>(payload.size()));
    for (size_t step = 0; step < 4 * payload.size() + 8; ++step) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(&r, &outcome) != ERR_OK) return false;
        if (outcome == BTAG_READ_END) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BeginInput();
    const RTS_UI16 handle = OpenClientChannel();
    if (handle == 0) Fail("no channel to the node's own server");
    if (!Exchange(handle, ServiceRequest(SRVGROUP_DEVICE, 2, 0, LoginContent()))) Fail("no reply to the login");
    RTS_UI32 session = 0;
    NetServerGetSessionId(ServerChannelIdOfClient(), &session);

    Bytes request(data, data + size);
    if (request.size() >= 12 && (chpkg::Le32(&request[8]) & SRV_SESSION_FLAG) != 0) chpkg::Put32(&request[8], session);
    // The services answer at once; five seconds leave room for the engine's retransmissions.
    if (const auto reply = Exchange(handle, request, 5000)) {
        if (reply->size() < SERVICE_HEADER_SIZE) Fail("a reply without its header");
        const RTS_UI32 headerBytes = 4u + chpkg::Le16(reply->data() + 2);
        const RTS_UI32 contentSize = chpkg::Le32(reply->data() + 12);
        if (headerBytes > reply->size() || contentSize != reply->size() - headerBytes) Fail("a reply of the wrong size");
        if (!WellFormed(Bytes(reply->begin() + headerBytes, reply->end()))) Fail("a reply that is not well-formed");
    }
    CloseClientChannel(handle);
    EndInput();
    return 0;
}
