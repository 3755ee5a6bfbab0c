// POST bodies to "/WebVisuV3" as a browser sends them, handed to the web-visualisation handler as
// the web server hands them over, with the visualisation service group behind it (direct mode).
// The input is a run of requests, each a flags byte (bit 0: a GET in place of a POST; bits 1-2:
// the query names no page, page A, page B, or a malformed token; bit 3: from a second address),
// a 16-bit length and that many bytes of body, so that an input can open connections and then run
// services on them. Checked: a response of an encoded request is letters "A" to "P" of even
// length, a service reply holds its header and what it announces. Every input ends with the
// connections and the clients of their pages gone.
#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpBitmapPoolItf.h"
#include "CmpByteOrder.h"
#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpVisuHandlerItf.h"
#include "CmpVisuServerItf.h"
#include "CmpWebServerHandlerV3Internal.h"
#include "CmpWebServerInternal.h"
#include "FuzzSupport.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using velmora::fuzz::Fail;

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {"CmpBitmapPool", CmpBitmapPool__Entry, 0},
    {"CmpVisuHandler", CmpVisuHandler__Entry, 0},
    {"CmpVisuServer", CmpVisuServer__Entry, 0},
    {nullptr, nullptr, 0},
};

void Start() {
    velmora::fuzz::StartComponentTable(kTable, "[SysFile]\n[CmpBitmapPool]\nBitmapPath=\n[CmpWebServerHandlerV3]\n");
    // The handler without its close task: the input's requests are all that happens.
    velmora::fuzz::MustRun(CmpWebServerHandlerV3__Entry, {CH_INIT});
    websrv::g.memoryType.store(WEBSERVER_MEMORY_HEAP);
}

void CheckResponse(const WebServerRequest& request, bool encoded, bool service) {
    if (request.ulResponsePresent == 0) {
        if (request.iResponseLength != 0) Fail("a length without a response");
        return;
    }
    if (request.pResponse == nullptr || request.iResponseLength <= 0) Fail("a response without bytes");
    std::string body(request.pResponse, static_cast<size_t>(request.iResponseLength));
    if (encoded) {
        if (body.size() % 2 != 0 || body.find_first_not_of("ABCDEFGHIJKLMNOP") != std::string::npos) {
            Fail("an encoded response that is not letters");
        }
        std::string bytes;
        for (size_t i = 0; i < body.size(); i += 2) bytes.push_back(static_cast<char>((body[i] - 'A') << 4 | (body[i + 1] - 'A')));
        body = bytes;
    }
    if (!service) return;
    if (body.size() < SERVICE_HEADER_SIZE) Fail("a service reply shorter than its header");
    const auto* p = reinterpret_cast<const RTS_UI8*>(body.data());
    const RTS_UI32 header = byteorder::Le16(p + 2) + 4u;
    if (header + byteorder::Le32(p + 12) != body.size()) Fail("a service reply that does not hold what it announces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (Start(), true);
    (void)started;
    velmora::fuzz::Input in(data, size);
    static const char* const kQueries[] = {"", "page=0123456789abcdef0123456789ABCDEF",
                                           "x=1&page=fedcba98765432100123456789abcdef", "page=zz"};
    while (!in.empty()) {
        const RTS_UI8 flags = in.Byte();
        const RTS_UI16 length = in.U16();
        const std::string_view body = in.Take(length);
        WebServerConnection connection{};
        strcpy(connection.szPeerAddress, (flags & 8) != 0 ? "127.0.0.2" : "127.0.0.1");
        connection.ulPeerIp = (flags & 8) != 0 ? 0x0200007F : 0x0100007F;
        // The web server's body buffer: the bytes and a terminating zero.
        std::vector<char> content(body.begin(), body.end());
        content.push_back('\0');
        WebServerRequest request{};
        strcpy(request.szQuery, kQueries[(flags >> 1) & 3]);
        request.pContent = content.data();
        request.iContentLength = static_cast<RTS_I32>(body.size());
        request.iHeld = request.iContentLength;
        request.iContentCapacity = request.iContentLength + 1;
        request.ulFlags = ((flags & 1) != 0 ? WEBSERVER_REQ_GET : WEBSERVER_REQ_POST) | WEBSERVER_REQ_HANDLED;
        const bool encoded = !body.empty() && static_cast<int8_t>(body[0]) >= 'A';
        const bool service = !body.empty() && (encoded ? body.size() >= 2 && body[0] == 'A' && body[1] == 'C' : body[0] == 2);
        if (WebServerHandlerV3(&connection, &request) != ERR_OK) Fail("the handler answered other than ERR_OK");
        CheckResponse(request, encoded, service);
        if (request.pResponse != nullptr) WebServerFreeDynamicMem(request.pResponse);
    }
    RemoveClientsAndContinuationInfo(webvisu::SharedOwner());
    for (webvisu::Connection& c : webvisu::g.connections) {
        if (webvisu::IsPage(c) && c.used) webvisu::EndPageConnection(c);
    }
    webvisu::FreeConnection();
    webvisu::g.ulOpenReplies = 0;
    webvisu::g.creationFailed = false;
    webvisu::Shared().bLocalhost = 0;
    return 0;
}
