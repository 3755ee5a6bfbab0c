// Dispatch and responses: the URL handler table, the response header, the body from memory or
// from a file in pieces, the end of a response (close, or keep the connection for the next
// request) and the error answers.
//
// A response that does not go out in one cycle (a full socket buffer) is continued through the
// connection's sending state whenever the socket is writable again; its unsent bytes wait in
// the request's pending tail.
#include "CmpWebServerInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpLogItf.h"
#include "SysFileItf.h"
#include "SysTimeItf.h"
#include "SysTimeRtcItf.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string_view>

namespace websrv {

namespace {

constexpr RTS_SIZE kHeaderSize = 2000;
constexpr RTS_SIZE kLineSize = 256;
constexpr RTS_UI32 kErrorTextSize = 4096;
constexpr const char* kServerName = "ZQ_WebServer";

struct StatusRow {
    RTS_I32 code;
    const char* text;
};
constexpr StatusRow kStatusTexts[] = {
    {200, "OK"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Moved temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
};

bool HasBody(RTS_I32 iStatus) { return !((iStatus >= 100 && iStatus <= 199) || iStatus == 204 || iStatus == 304); }

// The longest redirect location: a host, a port, and a path and a query percent-encoded.
constexpr RTS_SIZE kLocationSize = 1024;

// Appends the text to the location, percent-encoded where a URL needs it: the request keeps its
// path and query decoded, so a byte that would end the header line or change what the URL means
// goes out as "%XX". False when the location is full.
bool AppendEncoded(std::string_view text, bool bQuery, char* pszLocation) {
    static constexpr char kKept[] = "-._~!$&'()*+,;=:@/";
    RTS_SIZE used = strlen(pszLocation);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = isalnum(byte) != 0 || (byte != 0 && strchr(kKept, c) != nullptr) || (bQuery && c == '?');
        const RTS_SIZE needed = kept ? 1 : 3;
        if (used + needed >= kLocationSize) return false;
        if (kept) {
            pszLocation[used] = c;
        } else {
            CMUtlsnprintf(pszLocation + used, 4, "%%%02X", static_cast<unsigned>(byte));
        }
        used += needed;
        pszLocation[used] = '\0';
    }
    return true;
}

// The address of the request's resource over HTTPS on the host the client named (without its
// port; an IPv6 literal keeps its brackets), its query included; false when it does not fit.
bool HttpsLocation(const char* pszHost, RTS_I32 iPort, const WebServerRequest* pRequest, char* pszLocation) {
    char host[WEBSERVER_PATH_SIZE];
    CMUtlSafeStrCpy(host, sizeof(host), pszHost);
    char* pCut = host[0] == '[' ? strchr(host, ']') : nullptr;
    pCut = pCut != nullptr ? strchr(pCut, ':') : strchr(host, ':');
    if (pCut != nullptr) *pCut = '\0';
    const int written = CMUtlsnprintf(pszLocation, kLocationSize, "https://%s:%d", host, static_cast<int>(iPort));
    if (written < 0 || static_cast<RTS_SIZE>(written) >= kLocationSize) return false;
    if (!AppendEncoded(pRequest->szPath, false, pszLocation)) return false;
    if (pRequest->szQuery[0] == '\0') return true;
    return AppendEncoded("?", true, pszLocation) && AppendEncoded(pRequest->szQuery, true, pszLocation);
}

bool EndsWith(const char* pszText, const char* pszSuffix) {
    const RTS_SIZE length = strlen(pszText);
    const RTS_SIZE suffix = strlen(pszSuffix);
    return length >= suffix && strcmp(pszText + length - suffix, pszSuffix) == 0;
}

// Appends one formatted line (at most kLineSize - 1 characters) to the header.
void AddLine(char* pszHeader, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void AddLine(char* pszHeader, const char* pszFormat, ...) {
    char line[kLineSize];
    va_list args;
    va_start(args, pszFormat);
    CMUtlvsnprintf(line, sizeof(line), pszFormat, args);
    va_end(args);
    CMUtlSafeStrCat(pszHeader, kHeaderSize, line);
}

// Whether the response has body bytes to send after its header.
bool BodyDue(const WebServerRequest* pRequest) {
    return HasBody(pRequest->iStatus) && (pRequest->ulFlags & WEBSERVER_REQ_HEAD) == 0 &&
           pRequest->iResponseLength > 0;
}

// Keeps the bytes a send did not take, the first headerBytes of them the rest of the header;
// false when no memory could be had for them.
bool KeepTail(WebServerRequest* pRequest, const char* pRest, RTS_I32 iCount, RTS_I32 iHeaderBytes) {
    char* pTail = static_cast<char*>(WebServerGetDynamicMem(static_cast<RTS_UI32>(iCount)));
    if (pTail == nullptr) return false;
    memcpy(pTail, pRest, static_cast<RTS_SIZE>(iCount));
    pRequest->pPendingTail = pTail;
    pRequest->iPendingTailLength = iCount;
    pRequest->ulPendingTailHeaderBytes = static_cast<RTS_UI32>(iHeaderBytes > 0 ? iHeaderBytes : 0);
    return true;
}

void DropTail(WebServerRequest* pRequest) {
    if (pRequest->pPendingTail != nullptr) WebServerFreeDynamicMem(pRequest->pPendingTail);
    pRequest->pPendingTail = nullptr;
    pRequest->iPendingTailLength = 0;
    pRequest->ulPendingTailHeaderBytes = 0;
}

// Sends what an earlier send left; true when nothing is left over.
bool FlushTail(WebServerConnection* pConnection) {
    WebServerRequest* pRequest = pConnection->pRequest;
    const RTS_I32 written = WebServerWriteDataNonBlock(pConnection, pRequest->pPendingTail, pRequest->iPendingTailLength);
    if (written < 0) return false;
    const RTS_I32 header = written < static_cast<RTS_I32>(pRequest->ulPendingTailHeaderBytes)
                               ? written
                               : static_cast<RTS_I32>(pRequest->ulPendingTailHeaderBytes);
    pRequest->ulPendingTailHeaderBytes -= static_cast<RTS_UI32>(header);
    pRequest->iSent += written - header;
    if (written < pRequest->iPendingTailLength) {
        memmove(pRequest->pPendingTail, pRequest->pPendingTail + written,
                static_cast<RTS_SIZE>(pRequest->iPendingTailLength - written));
        pRequest->iPendingTailLength -= written;
        return false;
    }
    DropTail(pRequest);
    return true;
}

void FinishResponse(WebServerConnection* pConnection) {
    WebServerRequest* pRequest = pConnection->pRequest;
    if (pRequest->hFile != RTS_INVALID_HANDLE) SysFileClose(pRequest->hFile);
    pRequest->hFile = RTS_INVALID_HANDLE;
    // A connection marked for closing (a file that changed while it was sent) ends here, even
    // when the client asked to keep it.
    const bool keepAlive = (pRequest->ulFlags & WEBSERVER_REQ_KEEP_ALIVE) != 0 &&
                           (pConnection->ulState & WEBSERVER_STATE_CLOSE) == 0;
    if (!keepAlive) pRequest->ulFlags &= ~WEBSERVER_REQ_KEEP_ALIVE;
    ReleaseRequest(pConnection);
    if (!keepAlive) {
        CloseSocketConnection(pConnection);
        return;
    }
    pConnection->ulState = WEBSERVER_STATE_READABLE;
    pConnection->ulInterest = WEBSERVER_INTEREST_READ;
    // The next request is due from now on.
    pConnection->ulWaitingSince = SysTimeGetMs();
    ++pConnection->ulAnswered;
    StartNextRequest(pConnection);
    pRequest->ulFlags = 0;
    pRequest->iSent = 0;
    pRequest->iResponseLength = 0;
    pRequest->ulResponsePresent = 0;
    pRequest->ulFileTime = 0;
    pRequest->iStatus = 0;
}

void CompleteResponse(WebServerConnection* pConnection) {
    WebServerRequest* pRequest = pConnection->pRequest;
    Trace(kTrace, "Wrote : %u , Written complete: %u , File size: %u ", static_cast<unsigned>(pRequest->iSent),
          static_cast<unsigned>(pRequest->iSent), static_cast<unsigned>(pRequest->iResponseLength));
    pRequest->ulResponsePresent = 0;
    FinishResponse(pConnection);
}

// The body from the response buffer; false while bytes are still to go.
bool SendFromMemory(WebServerConnection* pConnection) {
    WebServerRequest* pRequest = pConnection->pRequest;
    const RTS_I32 total = pRequest->iResponseLength;
    if (pRequest->pResponse == nullptr) return true;
    while (pRequest->iSent < total) {
        const RTS_I32 piece = total - pRequest->iSent < WEBSERVER_SEND_CHUNK ? total - pRequest->iSent : WEBSERVER_SEND_CHUNK;
        const RTS_I32 written = WebServerWriteDataNonBlock(pConnection, pRequest->pResponse + pRequest->iSent, piece);
        if (written < 0) return false;
        pRequest->iSent += written;
        Trace(kTrace, "SendResponseContent POST: %u of: %u , written: %u", static_cast<unsigned>(pRequest->iSent),
              static_cast<unsigned>(total), static_cast<unsigned>(written));
        if (written < piece) return false;
    }
    return true;
}

// The body read from the file block by block; false while bytes are still to go. What a send
// does not take is read again from the file next time, so that one block, only "WebServerTask"
// uses, serves every connection.
bool SendFromFile(WebServerConnection* pConnection) {
    alignas(8) static char s_block[WEBSERVER_FILE_BLOCK];
    char* pBlock = s_block;
    WebServerRequest* pRequest = pConnection->pRequest;
    const RTS_I32 total = pRequest->iResponseLength;
    bool blocked = false;
    while (pRequest->iSent < total && !blocked) {
        const RTS_I32 want = total - pRequest->iSent < WEBSERVER_FILE_BLOCK ? total - pRequest->iSent : WEBSERVER_FILE_BLOCK;
        RTS_RESULT result = ERR_OK;
        const RTS_I32 part = pRequest->hFile != RTS_INVALID_HANDLE
                                 ? static_cast<RTS_I32>(SysFileRead(pRequest->hFile, pBlock, static_cast<RTS_SIZE>(want), &result))
                                 : 0;
        Trace(kTrace, "Read new content from file size: %u", static_cast<unsigned>(part));
        if (part <= 0) break;
        const RTS_I32 written = WebServerWriteDataNonBlock(pConnection, pBlock, part);
        if (written < 0) {
            Trace(kTrace, "WriteDataNonBlock, Wrote == -1 ");
            blocked = true;
            break;
        }
        pRequest->iSent += written;
        Trace(kTrace, "SendResponseContent GET: %u of: %u , written: %u ", static_cast<unsigned>(pRequest->iSent),
              static_cast<unsigned>(total), static_cast<unsigned>(written));
        if (written < part) {
            Trace(kTrace, "Time: %u, Wrote != Len ", static_cast<unsigned>(SysTimeGetMs()));
            if (SysFileSetPos(pRequest->hFile, static_cast<RTS_SIZE>(pRequest->iSent)) != ERR_OK &&
                !KeepTail(pRequest, pBlock + written, part - written, 0)) {
                pConnection->ulState |= WEBSERVER_STATE_CLOSE;
            }
            blocked = true;
        }
    }
    if (blocked) return false;
    // A file that changed while it was sent, or that ended early, ends the connection after it.
    RTS_UI32 fileTime = 0;
    if (!FileModificationTime(pRequest->szPath, &fileTime) || fileTime != pRequest->ulFileTime || pRequest->iSent != total) {
        pConnection->ulState |= WEBSERVER_STATE_CLOSE;
    }
    return pRequest->iSent >= total;
}

// The body's first piece (at most WEBSERVER_SEND_CHUNK bytes) into the buffer: read from the
// file, or copied from the response in memory; the number of bytes.
RTS_I32 FirstPiece(WebServerRequest* pRequest, char* pBuffer) {
    const RTS_I32 want = pRequest->iResponseLength < WEBSERVER_SEND_CHUNK ? pRequest->iResponseLength : WEBSERVER_SEND_CHUNK;
    if ((pRequest->ulFlags & WEBSERVER_REQ_GET) != 0) {
        if (pRequest->hFile == RTS_INVALID_HANDLE) return 0;
        RTS_RESULT result = ERR_OK;
        const RTS_SIZE read = SysFileRead(pRequest->hFile, pBuffer, static_cast<RTS_SIZE>(want), &result);
        Trace(kTrace, "Read new content from file size: %u", static_cast<unsigned>(read));
        return static_cast<RTS_I32>(read);
    }
    if (pRequest->pResponse == nullptr) return 0;
    memcpy(pBuffer, pRequest->pResponse, static_cast<RTS_SIZE>(want));
    return want;
}

}  // namespace

const char* StatusText(RTS_I32 iStatus) {
    for (const StatusRow& row : kStatusTexts) {
        if (row.code == iStatus) return row.text;
    }
    return "Service Unavailable";
}

void FillUrlHandlers() {
    RTS_VOID_FCTPTR pfVisu = nullptr;
    if (CMGetAPI2(WEBSERVER_VISU_HANDLER_NAME, &pfVisu, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) pfVisu = nullptr;
    g.urlHandlers[0] = UrlHandlerRow{WebServerHandleImagePoolRequest, WEBSERVER_IMAGE_POOL_PREFIX,
                                     static_cast<RTS_UI32>(strlen(WEBSERVER_IMAGE_POOL_PREFIX)), WEBSERVER_REQ_GET};
    g.urlHandlers[1] = UrlHandlerRow{reinterpret_cast<PF_WEBSERVER_URL_HANDLER>(pfVisu), WEBSERVER_VISU_PREFIX,
                                     static_cast<RTS_UI32>(strlen(WEBSERVER_VISU_PREFIX)), WEBSERVER_REQ_POST};
    g.urlHandlers[2] = UrlHandlerRow{WebServerHandleFileRequest, "", 0, WEBSERVER_REQ_GET};
}

void CollapseSlashes(char* pszPath) {
    char* pOut = pszPath;
    for (const char* p = pszPath; *p != '\0'; ++p) {
        if (*p == '/' && pOut > pszPath && pOut[-1] == '/') continue;
        *pOut++ = *p;
    }
    *pOut = '\0';
}

void WebServerHandleRequest(WebServerConnection* pConnection) {
    WebServerRequest* pRequest = pConnection->pRequest;
    if (pRequest == nullptr) return;
    // A response under way goes on, whatever row its request matches now.
    if ((pConnection->ulInterest & WEBSERVER_INTEREST_SENDING) != 0) {
        WebServerSendResponseContent(pConnection);
        return;
    }
    CollapseSlashes(pRequest->szPath);
    for (const UrlHandlerRow& row : g.urlHandlers) {
        if (row.pfHandler == nullptr || (row.ulMethods & pRequest->ulFlags) == 0) continue;
        if (strncmp(pRequest->szPath, row.pszPrefix, row.ulPrefixLength) != 0) continue;
        Trace(kTrace, "WebServerHandleRequest: Handler prefix %s path %s", row.pszPrefix, pRequest->szPath);
        pRequest->ulFlags |= WEBSERVER_REQ_HANDLED;
        // The web visualisation's answers are the session's own: no cache keeps them.
        if (&row == &g.urlHandlers[1]) pRequest->ulFlags |= WEBSERVER_REQ_NO_STORE;
        const RTS_RESULT result = row.pfHandler(pConnection, pRequest);
        if (result == WEBSERVER_HANDLER_DONE) {
            WebServerSendResponseHeader(pConnection, 200, nullptr, 0, nullptr);
            return;
        }
        if (result == WEBSERVER_HANDLER_ANSWERED || result == WEBSERVER_HANDLER_NOT_MODIFIED) return;
    }
    Trace(kTrace, "WebServerHandleRequest: Request not successfully handled.");
    WebServerUtilSendError(pConnection, 405, "No handler for this URL");
}

void WebServerSendResponseHeader(WebServerConnection* pConnection, RTS_I32 iStatus, const char* pszHost,
                                 RTS_I32 iPort, const char* pszLocation) {
    WebServerRequest* pRequest = pConnection->pRequest;
    Trace(kTrace, "WebServerSendResponseHeader: called ...");
    pRequest->iStatus = iStatus;
    char header[kHeaderSize] = {};
    char date[kDateTextSize];
    RTS_RESULT result = ERR_OK;
    const RTS_UI32 now = SysTimeRtcGet(&result);
    DateText(now, date);
    AddLine(header, "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: %s\r\n", static_cast<int>(iStatus), StatusText(iStatus), date,
            kServerName);
    if ((pRequest->ulFlags & WEBSERVER_REQ_NO_STORE) != 0) {
        AddLine(header, "Cache-Control: no-store\r\n");
    } else if (EndsWith(pRequest->szPath, "imagepoolcollection.csv") || EndsWith(pRequest->szPath, "cfg.json")) {
        AddLine(header, "Pragma: no-cache\r\nCache-Control: no-cache, must-revalidate\r\n");
    } else {
        DateText(pRequest->ulFileTime != 0 ? pRequest->ulFileTime : now, date);
        AddLine(header, "Last-modified: %s\r\nCache-Control: must-revalidate\r\n", date);
    }
    if (HasBody(iStatus)) {
        AddLine(header, "Content-length: %u\r\n", static_cast<unsigned>(pRequest->iResponseLength > 0 ? pRequest->iResponseLength : 0));
        Trace(kTrace, "Content-length: %u", static_cast<unsigned>(pRequest->iResponseLength));
        AddLine(header, "Content-type: %s\r\n", MimeTypeOf(pRequest->szPath));
    }
    // No browser may take a body for another type than the one named.
    AddLine(header, "X-Content-Type-Options: nosniff\r\n");
    if (iStatus == 301) {
        char location[kLocationSize];
        const bool hasHost = pszHost != nullptr && pszHost[0] != '\0';
        if (hasHost && HttpsLocation(pszHost, iPort, pRequest, location) &&
            strlen(header) + strlen(location) + 16 < kHeaderSize) {
            // Longer than a line of its own: the whole location or none.
            CMUtlSafeStrCat(header, kHeaderSize, "Location: ");
            CMUtlSafeStrCat(header, kHeaderSize, location);
            CMUtlSafeStrCat(header, kHeaderSize, "\r\n");
        } else if (hasHost) {
            LogRepeating(pConnection->szPeerAddress, LOG_WARNING, ERR_BUFFERSIZE, 0,
                         "Redirect to HTTPS without a location: the address of <ipaddress>%s</ipaddress>'s request "
                         "is too long",
                         pConnection->szPeerAddress);
        } else {
            // A client that sends no "Host:" line makes this happen at will.
            LogRepeating(pConnection->szPeerAddress, LOG_ERROR, ERR_FAILED, 0,
                         "WebServerSendResponse error : code 301 no host name available.");
        }
    } else if (iStatus == 302) {
        if (pszLocation != nullptr) {
            AddLine(header, "Location: %s\r\n", pszLocation);
        } else {
            Log(LOG_ERROR, ERR_FAILED, 0, "WebServerSendResponse error : code 302 moved temporarily.");
        }
    }
    if ((pRequest->ulFlags & WEBSERVER_REQ_KEEP_ALIVE) != 0) {
        AddLine(header, "Connection: keep-alive\r\n");
        Trace(kTrace, "WebServerResponse : Connection: keep-alive");
    } else {
        // An HTTP/1.1 client would otherwise send its next request on this connection.
        AddLine(header, "Connection: close\r\n");
    }
    AddLine(header, "\r\n");

    // The first piece of the body goes out with the header: one send, and a small answer in one
    // segment.
    const RTS_I32 length = static_cast<RTS_I32>(strlen(header));
    char out[kHeaderSize + WEBSERVER_SEND_CHUNK];
    memcpy(out, header, static_cast<RTS_SIZE>(length));
    const RTS_I32 piece = BodyDue(pRequest) ? FirstPiece(pRequest, out + length) : 0;
    const RTS_I32 total = length + piece;
    const RTS_I32 written = WebServerWriteDataNonBlock(pConnection, out, total);
    pConnection->ulState &= ~WEBSERVER_STATE_READABLE;
    pConnection->ulInterest =
        (pConnection->ulInterest & ~WEBSERVER_INTEREST_READ) | WEBSERVER_INTEREST_WRITE | WEBSERVER_INTEREST_SENDING;
    ResetToHeaderReading(pConnection);
    // A failed send shows in the connection's last result; the next poll closes it.
    if (written < 0) return;
    pRequest->iSent = written > length ? written - length : 0;
    if (written < total) {
        if (!KeepTail(pRequest, out + written, total - written, length - written)) {
            pConnection->ulState |= WEBSERVER_STATE_CLOSE;
        }
        return;
    }
    WebServerSendResponseContent(pConnection);
}

void WebServerSendResponseContent(WebServerConnection* pConnection) {
    WebServerRequest* pRequest = pConnection->pRequest;
    Trace(kTrace, "WebServerSendResponseContent called ...");
    if (pRequest->pPendingTail != nullptr && !FlushTail(pConnection)) return;
    if (BodyDue(pRequest)) {
        const bool done = (pRequest->ulFlags & WEBSERVER_REQ_GET) != 0 ? SendFromFile(pConnection)
                                                                        : SendFromMemory(pConnection);
        if (!done) return;
    }
    CompleteResponse(pConnection);
}

}  // namespace websrv

using namespace websrv;

RTS_RESULT WebServerUtilSendError(WebServerConnection* pConnection, RTS_I32 iStatus, const char* pszFormat, ...) {
    if (pConnection == nullptr || pConnection->pRequest == nullptr || pszFormat == nullptr) return 2;
    WebServerRequest* pRequest = pConnection->pRequest;
    char text[kErrorTextSize];
    va_list args;
    va_start(args, pszFormat);
    CMUtlvsnprintf(text, sizeof(text), pszFormat, args);
    va_end(args);
    if (pRequest->pResponse != nullptr) WebServerFreeDynamicMem(pRequest->pResponse);
    pRequest->pResponse = static_cast<char*>(WebServerGetDynamicMem(kErrorTextSize));
    if (pRequest->pResponse != nullptr) {
        const RTS_SIZE length = strlen(text);
        memcpy(pRequest->pResponse, text, length + 1);
        pRequest->iResponseLength = static_cast<RTS_I32>(length);
        Trace(kTrace, "WebServerUtilSendError: ErrorCode %d ErrorMessage %s", static_cast<int>(iStatus), text);
    } else {
        // Without memory the status line still goes out, with an empty body.
        pRequest->iResponseLength = 0;
    }
    if ((pRequest->ulFlags & WEBSERVER_REQ_GET) != 0) {
        pRequest->ulFlags = (pRequest->ulFlags & ~WEBSERVER_REQ_GET) | WEBSERVER_REQ_POST;
    }
    WebServerSendResponseHeader(pConnection, iStatus, nullptr, 0, text);
    return 2;
}
