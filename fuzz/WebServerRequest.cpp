// HTTP requests as a client sends them to the web server: one connection receives the input's
// bytes in pieces of a size the input chooses, and its answers go to a socket that takes as
// many bytes a send as the input chooses, so that responses are continued over several sends.
// The connection runs through reading, parsing, dispatch to the file and image handlers (over a
// small visualisation directory) and the responses, as "WebServerTask" drives it, requests sent
// behind each other included.
//
// Input: byte 0 the receive size (0: up to 65535), byte 1 the send size in its low 7 bits
// (0: no limit) and in its high bit the redirect of plain requests to HTTPS; the rest is what
// the client sends. Checked: whatever the server sends begins with a status line, and once the
// connection is closed no request record, buffer or file is left over.
#include "CmpBitmapPoolItf.h"
#include "CmpWebServerInternal.h"
#include "FuzzSupport.h"
#include "SysFileItf.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using velmora::fuzz::Fail;

struct FakeSocket {
    std::string_view pending;
    size_t receiveSize = 0;
    size_t sendSize = 0;
    std::string sent;
};
FakeSocket s_socket;

RTS_I32 Recv(SysSockHandle, char* pBuffer, RTS_I32 iSize, RTS_I32, RTS_RESULT* pResult) {
    const size_t count = std::min(std::min(s_socket.pending.size(), s_socket.receiveSize), static_cast<size_t>(iSize));
    if (count == 0) {
        *pResult = ERR_SOCK_WOULDBLOCK;
        return 0;
    }
    memcpy(pBuffer, s_socket.pending.data(), count);
    s_socket.pending.remove_prefix(count);
    *pResult = ERR_OK;
    return static_cast<RTS_I32>(count);
}

RTS_I32 Send(SysSockHandle, const char* pData, RTS_I32 iSize, RTS_I32, RTS_RESULT* pResult) {
    const size_t count = std::min(static_cast<size_t>(iSize), s_socket.sendSize);
    s_socket.sent.append(pData, count);
    *pResult = count == 0 ? ERR_SOCK_WOULDBLOCK : ERR_OK;
    return static_cast<RTS_I32>(count);
}

RTS_RESULT Ok(SysSockHandle) { return ERR_OK; }
RTS_RESULT Shutdown(SysSockHandle, RTS_I32) { return ERR_OK; }
RTS_RESULT Ioctl(SysSockHandle, RTS_I32, RTS_I32*) { return ERR_OK; }

ObjectBase s_object{};
SysSocketInterface s_itf{};

void StartServer() {
    velmora::fuzz::BringUpFiles("[SysFile]\n[CmpWebServer]\n");
    std::filesystem::create_directories(velmora::fuzz::TempFile("visu"));
    std::filesystem::create_directories(velmora::fuzz::TempFile("images"));
    velmora::fuzz::WriteTempFile("visu/index.htm", "<html>index</html>");
    velmora::fuzz::WriteTempFile("visu/empty.htm", "");
    velmora::fuzz::WriteTempFile("visu/a b.css", "body {}");
    velmora::fuzz::WriteTempFile("visu/big.bin", std::string(10000, 'b'));
    velmora::fuzz::WriteTempFile("images/logo.png", "png");
    velmora::fuzz::MustRun(CmpBitmapPool__Entry, {CH_INIT, CH_INIT2});
    BmpPoolRegister("Lib.Logo", "images/logo.png");
    websrv::g.memoryType.store(WEBSERVER_MEMORY_REUSABLE);
    websrv::CreatePools();
    strcpy(websrv::g.szRoot, WEBSERVER_DEFAULT_ROOT);
    websrv::BuildMimeTable();
    websrv::FillUrlHandlers();
    WebServerSetDefaultPage("index");
    s_object.hInstance = reinterpret_cast<RTS_HANDLE>(0x1234);
    s_itf.pBase = &s_object;
    s_itf.Recv = Recv;
    s_itf.Send = Send;
    s_itf.Close = Ok;
    s_itf.Shutdown = Shutdown;
    s_itf.Ioctl = Ioctl;
}

bool AnyInUse(MemPoolHandle hPool) {
    for (void* p = MemPoolGetFirstBlock(hPool, nullptr); p != nullptr; p = MemPoolGetNextBlock(hPool, p, nullptr)) {
        if (static_cast<websrv::ReusableBlock*>(p)->ulInUse != 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (StartServer(), true);
    (void)started;
    velmora::fuzz::Input input(data, size);
    const uint8_t receive = input.Byte();
    const uint8_t send = input.Byte();
    s_socket.pending = input.Rest();
    s_socket.receiveSize = receive == 0 ? WEBSERVER_RECEIVE_SIZE : receive;
    s_socket.sendSize = (send & 0x7F) == 0 ? SIZE_MAX : static_cast<size_t>(send & 0x7F) * 7;
    s_socket.sent.clear();
    websrv::g.ulConnectionType = (send & 0x80) != 0 ? WEBSERVER_CONNECTION_REDIRECT : WEBSERVER_CONNECTION_HTTP;
    websrv::g.szHost[0] = '\0';

    WebServerConnection connection{};
    connection.pItf = &s_itf;
    connection.ulClassId = CLASSID_SysSocket;
    connection.ulState = WEBSERVER_STATE_READABLE;
    connection.ulInterest = WEBSERVER_INTEREST_READ;
    connection.pRequest = websrv::MemAllocateRequest();
    if (connection.pRequest == nullptr) Fail("no request record for a new connection");
    websrv::ResetToHeaderReading(&connection);

    // As the task's cycle drives a connection; every step reads or sends at least one byte.
    for (int steps = 0; steps < 100000 && connection.ulState != WEBSERVER_STATE_RELEASED; ++steps) {
        const bool failed = connection.lastResult != ERR_OK && connection.lastResult != ERR_SOCK_WOULDBLOCK;
        if (failed || (connection.ulState & WEBSERVER_STATE_CLOSE) != 0) break;
        if ((connection.ulInterest & WEBSERVER_INTEREST_SENDING) != 0) {
            websrv::WebServerHandleRequest(&connection);
        } else if ((connection.ulState & WEBSERVER_STATE_INPUT_PENDING) != 0 || !s_socket.pending.empty()) {
            websrv::WebServerReadRequest(&connection);
        } else {
            break;
        }
    }
    if (connection.ulState != WEBSERVER_STATE_RELEASED) {
        WebServerRequest* pRequest = connection.pRequest;
        if (pRequest != nullptr) {
            pRequest->ulFlags &= ~WEBSERVER_REQ_KEEP_ALIVE;
            if (pRequest->hFile != RTS_INVALID_HANDLE) SysFileClose(pRequest->hFile);
            pRequest->hFile = RTS_INVALID_HANDLE;
            websrv::ReleaseRequest(&connection);
        }
        websrv::CloseSocketConnection(&connection);
    }

    if (!s_socket.sent.empty() && s_socket.sent.compare(0, 9, "HTTP/1.1 ") != 0) Fail("an answer without a status line");
    if (MemPoolGetFirstBlock(websrv::g.hRequestPool, nullptr) != nullptr) Fail("a request record is left over");
    if (AnyInUse(websrv::g.hReusablePool.load())) Fail("a buffer is left in use");
    return 0;
}
