// Requests of the trace service group (15) as a channel delivers them: packets made, configured,
// completed, started, read, stored and restored by runs of requests, each naming the packets and
// records the run made by the handles their replies gave. Every reply reads as tags to its end
// and fits the reply space; handles that name nothing are refused.
//
// The input is a run of requests: a byte for the service, two for the reply space, two for the
// content's length and the content; "handle" words 0xFFFFFF00 + n in a content stand for the
// n-th handle a reply gave.
#include "TraceSupport.h"

#include <vector>

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kChannel = 3;
constexpr RTS_UI32 kSession = 0x80001234u;
constexpr RTS_UI32 kHandleMark = 0xFFFFFF00u;

// The u32 handles of tags 0x40 and 0x41 in a reply.
void CollectHandles(const fakechannel::Bytes& reply, std::vector<RTS_UI32>* pHandles) {
    if (reply.size() <= SERVICE_HEADER_SIZE) return;
    std::vector<RTS_UI8> content(reply.begin() + SERVICE_HEADER_SIZE, reply.end());
    BTagReader reader;
    if (BTagReaderInit(&reader, content.data(), static_cast<RTS_UI32>(content.size())) != ERR_OK) return;
    for (size_t step = 0; step < content.size(); ++step) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(&reader, &outcome) != ERR_OK || outcome == BTAG_READ_END) return;
        if (outcome != BTAG_READ_ENTERED) continue;
        RTS_UI32 id = 0;
        RTS_UI8* data = nullptr;
        RTS_UI32 size = 0;
        BTagReaderGetTagId(&reader, &id);
        if ((id == 0x40 || id == 0x41) && BTagReaderGetContent(&reader, &data, &size) == ERR_OK && size == 4) {
            pHandles->push_back(RTS_UI32{data[0]} | RTS_UI32{data[1]} << 8 | RTS_UI32{data[2]} << 16 |
                                RTS_UI32{data[3]} << 24);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::BringUpTrace();
    velmora::fuzz::Input input(data, size);
    std::vector<RTS_UI32> handles;
    for (int request = 0; request < 16 && !input.empty(); ++request) {
        const RTS_UI16 service = static_cast<RTS_UI16>(input.Byte() % 21);
        const RTS_UI32 replySize = SERVICE_HEADER_SIZE + input.U16() % 2048;
        std::string content(input.Take(input.U16() % 2048));
        // Handles of earlier replies where the content asks for them (4-byte words).
        for (size_t at = 0; at + 4 <= content.size(); at += 4) {
            const auto* b = reinterpret_cast<const RTS_UI8*>(content.data() + at);
            const RTS_UI32 word = RTS_UI32{b[0]} | RTS_UI32{b[1]} << 8 | RTS_UI32{b[2]} << 16 | RTS_UI32{b[3]} << 24;
            if ((word & 0xFFFFFF00u) != kHandleMark || handles.empty()) continue;
            const RTS_UI32 h = handles[(word & 0xFF) % handles.size()];
            for (int i = 0; i < 4; ++i) content[at + i] = static_cast<char>(h >> (8 * i));
        }
        const fakechannel::Bytes reply =
            velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_TRACE, service, content, replySize);
        if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");
        CollectHandles(reply, &handles);
    }
    velmora::fuzz::ResetTrace();
    return 0;
}
