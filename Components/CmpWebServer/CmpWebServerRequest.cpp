// Reading a request: the header collected until its blank line, parsed, the body collected (or
// decoded from "ZQ-Repl-Content:"), then handed to the dispatcher.
//
// Everything here reads what a client sent: each length is checked before the bytes are moved,
// a header block is held up to WEBSERVER_MAX_HEADER bytes however many receives bring it, and a
// body up to WEBSERVER_MAX_CONTENT bytes. Header names are compared without regard to case, as
// HTTP has them. A request whose end the server cannot tell for sure (a transfer coding, a
// length that is malformed or said twice differently, a length beside content in the header) is
// answered and its connection closed, so that no byte of its body is ever taken for a request of
// its own; bytes behind a complete request are the start of the connection's next one.
#include "CmpWebServerInternal.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpLogItf.h"

#include <climits>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace websrv {

namespace {

// The one receive buffer: only "WebServerTask" reads.
char s_receiveBuffer[WEBSERVER_RECEIVE_SIZE + 1];

constexpr const char kHeaderEnd[] = "\r\n\r\n";
constexpr RTS_I32 kSmallHeaderBuffer = 1000;
constexpr RTS_I32 kGrowth = 1000;
constexpr const char kBadRequest[] = "Bad HTTP request";
constexpr const char kTooLarge[] = "Bad HTTP request: Too large content";
constexpr const char kNoTransferCoding[] = "Transfer-Encoding is not supported";
constexpr const char kNoSuchVersion[] = "HTTP version not supported";
constexpr const char kNoHttpsYet[] =
    "HTTPS is not served yet: the web server serves it from its next start once it has a certificate (with "
    "[CmpWebServer] SECURITY.CreateSelfSignedCert=YES this start makes one). Restart the runtime, then open this "
    "address again";

// Tokens read one after another, as strtok reads them: a token starts after a run of the
// current delimiters and ends before the next delimiter, which becomes a NUL.
class Tokens {
public:
    explicit Tokens(char* pszText) : pNext_(pszText) {}

    char* Next(const char* pszDelimiters) {
        if (pNext_ == nullptr) return nullptr;
        char* p = pNext_;
        while (*p != '\0' && strchr(pszDelimiters, *p) != nullptr) ++p;
        if (*p == '\0') {
            pNext_ = nullptr;
            return nullptr;
        }
        char* pToken = p;
        while (*p != '\0' && strchr(pszDelimiters, *p) == nullptr) ++p;
        if (*p != '\0') {
            *p = '\0';
            pNext_ = p + 1;
        } else {
            pNext_ = nullptr;
        }
        return pToken;
    }

private:
    char* pNext_;
};

bool StartsWith(const char* pszText, const char* pszPrefix) { return strncmp(pszText, pszPrefix, strlen(pszPrefix)) == 0; }

bool IsName(std::string_view name, const char* pszName) {
    return name.size() == strlen(pszName) && strncasecmp(name.data(), pszName, name.size()) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A header name is a token of HTTP: letters, digits and "!#$%&'*+-.^_`|~". A name with any other
// byte (a blank, a control character, a byte above 0x7F) is read one way here and another way by
// a proxy in front, which may take it for a length or a transfer coding: refused.
bool IsToken(std::string_view name) {
    static constexpr char kSigns[] = "!#$%&'*+-.^_`|~";
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        (c != '\0' && strchr(kSigns, c) != nullptr);
        if (!ok) return false;
    }
    return !name.empty();
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A host the redirect may name: letters, digits, '-', '.', ':' and the brackets of an IPv6 literal.
bool IsHostText(const char* pszText) {
    if (*pszText == '\0') return false;
    for (const char* p = pszText; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

void TakeHost(const char* pszValue, char* pszHost) {
    // Any other text leaves no host: the redirect then has no Location line.
    if (strlen(pszValue) < WEBSERVER_PATH_SIZE && IsHostText(pszValue)) {
        CMUtlSafeStrCpy(pszHost, WEBSERVER_PATH_SIZE, pszValue);
    } else {
        pszHost[0] = '\0';
    }
}

// "Connection:" holds a list of tokens, in any case, with optional white space around them.
void ReadConnectionTokens(std::string_view value, RequestFraming* pFraming) {
    while (!value.empty()) {
        const RTS_SIZE comma = value.find(',');
        const std::string_view token = Trimmed(value.substr(0, comma));
        if (IsName(token, "keep-alive")) pFraming->keepAliveToken = true;
        if (IsName(token, "close")) pFraming->closeToken = true;
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal length of at most 2^31 - 1; a second length must say the same.
bool ReadLengthValue(std::string_view value, RequestFraming* pFraming) {
    if (value.empty()) return false;
    RTS_I64 length = 0;
    for (char c : value) {
        if (!IsDigit(c)) return false;
        length = length * 10 + (c - '0');
        if (length > INT_MAX) return false;
    }
    if (pFraming->hasLength && pFraming->contentLength != static_cast<RTS_I32>(length)) return false;
    pFraming->hasLength = true;
    pFraming->contentLength = static_cast<RTS_I32>(length);
    return true;
}

// The header lines behind the request line, up to the blank line; each is changed in place.
RequestVerdict ParseHeaderLines(WebServerRequest* pRequest, char* pszLines, char* pszHost, RequestFraming* pFraming) {
    for (char* pLine = pszLines; pLine != nullptr && *pLine != '\0';) {
        char* pNext = strchr(pLine, '\n');
        if (pNext != nullptr) *pNext++ = '\0';
        RTS_SIZE length = strlen(pLine);
        if (length > 0 && pLine[length - 1] == '\r') pLine[--length] = '\0';
        // Only the header's own blank line ends it: lines behind an earlier one (a bare line
        // feed) would be left unread, a length or a transfer coding among them.
        if (length == 0) return pNext == nullptr || *pNext == '\0' ? RequestVerdict::kParsed : RequestVerdict::kRefused;
        // A line continued from the one before, or a name with white space in it, is read one way
        // here and another way by a proxy in front: refused, as HTTP asks.
        if (IsBlank(pLine[0])) return RequestVerdict::kRefused;
        char* pColon = strchr(pLine, ':');
        if (pColon == nullptr || pColon == pLine) return RequestVerdict::kRefused;
        const std::string_view name(pLine, static_cast<RTS_SIZE>(pColon - pLine));
        if (!IsToken(name)) return RequestVerdict::kRefused;
        const std::string_view trimmed = Trimmed(std::string_view(pColon + 1));
        char* pValue = const_cast<char*>(trimmed.data());
        pValue[trimmed.size()] = '\0';

        if (IsName(name, "Host")) {
            // Two hosts are read as the first by one party and as the last by another: refused,
            // as HTTP asks.
            if (pFraming->hasHost) return RequestVerdict::kRefused;
            pFraming->hasHost = true;
            TakeHost(pValue, pszHost);
        } else if (IsName(name, "Connection")) {
            ReadConnectionTokens(trimmed, pFraming);
        } else if (IsName(name, "If-Modified-Since")) {
            CMUtlSafeStrCpy(pRequest->szIfModifiedSince, sizeof(pRequest->szIfModifiedSince), pValue);
            pRequest->ulFlags |= WEBSERVER_REQ_IF_MODIFIED_SINCE;
        } else if (IsName(name, "ZQ-Repl-Content") && (pRequest->ulFlags & WEBSERVER_REQ_POST) != 0) {
            pValue[strcspn(pValue, " \t")] = '\0';
            if (strlen(pValue) % 4 != 0) {
                Trace(LOG_ERROR, "WebServerRequest : Invalid base64 headeronly content '%s'", pValue);
                return RequestVerdict::kRefused;
            }
            pRequest->pszHeaderContent = pValue;
            pRequest->ulFlags |= WEBSERVER_REQ_HEADER_CONTENT;
        } else if (IsName(name, "Content-Length")) {
            if (!ReadLengthValue(trimmed, pFraming)) return RequestVerdict::kRefused;
        } else if (IsName(name, "Transfer-Encoding")) {
            pFraming->transferEncoding = true;
        }
        pLine = pNext;
    }
    return RequestVerdict::kParsed;
}

enum class HttpVersion { k10, k11, kOther, kMalformed };

// The version of a request line: "HTTP/" and a major and minor number; a request line without
// one counts as malformed, as HTTP/1.x has it.
HttpVersion VersionOf(const char* pszVersion) {
    if (pszVersion == nullptr || !StartsWith(pszVersion, "HTTP/")) return HttpVersion::kMalformed;
    if (strcmp(pszVersion, "HTTP/1.0") == 0) return HttpVersion::k10;
    if (strcmp(pszVersion, "HTTP/1.1") == 0) return HttpVersion::k11;
    const char* p = pszVersion + strlen("HTTP/");
    if (!IsDigit(*p)) return HttpVersion::kMalformed;
    while (IsDigit(*p)) ++p;
    if (*p == '.') {
        ++p;
        if (!IsDigit(*p)) return HttpVersion::kMalformed;
        while (IsDigit(*p)) ++p;
    }
    return *p == '\0' ? HttpVersion::kOther : HttpVersion::kMalformed;
}

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
RTS_UI8 HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<RTS_UI8>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<RTS_UI8>(c - 'a' + 10);
    return static_cast<RTS_UI8>(c - 'A' + 10);
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;  // outside the alphabet
}

// A content buffer of the capacity (and one byte for the NUL), or null.
char* NewContent(RTS_I32 iCapacity) {
    return static_cast<char*>(WebServerGetDynamicMem(static_cast<RTS_UI32>(iCapacity) + 1));
}

void ReleaseContent(WebServerRequest* pRequest) {
    if (pRequest->pContent != nullptr) WebServerFreeDynamicMem(pRequest->pContent);
    pRequest->pContent = nullptr;
    pRequest->iContentCapacity = 0;
    pRequest->iHeld = 0;
}

void SetContent(WebServerRequest* pRequest, char* pBuffer, RTS_I32 iCapacity, RTS_I32 iHeld) {
    pRequest->pContent = pBuffer;
    pRequest->iContentCapacity = iCapacity;
    pRequest->iHeld = iHeld;
    pBuffer[iHeld] = '\0';
}

// Appends received bytes behind those held; false when no bigger buffer can be had.
bool AppendToContent(WebServerRequest* pRequest, const char* pData, RTS_I32 iCount) {
    const RTS_I32 needed = pRequest->iHeld + iCount;
    if (needed > pRequest->iContentCapacity) {
        char* pBigger = NewContent(needed + kGrowth);
        if (pBigger == nullptr) return false;
        memcpy(pBigger, pRequest->pContent, static_cast<RTS_SIZE>(pRequest->iHeld));
        WebServerFreeDynamicMem(pRequest->pContent);
        pRequest->pContent = pBigger;
        pRequest->iContentCapacity = needed + kGrowth;
    }
    memcpy(pRequest->pContent + pRequest->iHeld, pData, static_cast<RTS_SIZE>(iCount));
    pRequest->iHeld = needed;
    pRequest->pContent[needed] = '\0';
    return true;
}

// Keeps the bytes behind the request for the next one. Only a connection that stays open needs
// them; one whose bytes cannot be kept is closed after this response instead.
void KeepLeftover(WebServerRequest* pRequest, const char* pData, RTS_I32 iCount) {
    if (iCount <= 0 || (pRequest->ulFlags & WEBSERVER_REQ_KEEP_ALIVE) == 0) return;
    DropLeftover(pRequest);
    char* pCopy = static_cast<char*>(WebServerGetDynamicMem(static_cast<RTS_UI32>(iCount) + 1));
    if (pCopy == nullptr) {
        pRequest->ulFlags &= ~WEBSERVER_REQ_KEEP_ALIVE;
        return;
    }
    memcpy(pCopy, pData, static_cast<RTS_SIZE>(iCount));
    pCopy[iCount] = '\0';
    pRequest->pLeftover = pCopy;
    pRequest->iLeftoverLength = iCount;
}

// The body part of this receive moved to the front of a buffer that holds the whole body.
bool TakeBody(WebServerRequest* pRequest, const char* pBody, RTS_I32 iBodyBytes) {
    const RTS_I32 length = pRequest->iContentLength;
    const RTS_I32 take = iBodyBytes < length ? iBodyBytes : length;
    if (pRequest->pContent != nullptr && pRequest->iContentCapacity > length) {
        memmove(pRequest->pContent, pBody, static_cast<RTS_SIZE>(take));
        pRequest->iHeld = take;
        pRequest->pContent[take] = '\0';
        return true;
    }
    char* pBuffer = NewContent(length);
    if (pBuffer == nullptr) {
        ReleaseContent(pRequest);
        return false;
    }
    memcpy(pBuffer, pBody, static_cast<RTS_SIZE>(take));
    ReleaseContent(pRequest);
    SetContent(pRequest, pBuffer, length, take);
    return true;
}

// The body given in "ZQ-Repl-Content:", decoded into a buffer of its own.
bool TakeHeaderContent(WebServerRequest* pRequest) {
    const RTS_I32 length = pRequest->iContentLength;
    if (length <= 0) {
        ReleaseContent(pRequest);
        return true;
    }
    char* pBuffer = NewContent(length);
    if (pBuffer == nullptr) return false;
    if (!Base64Decode(pRequest->pszHeaderContent, reinterpret_cast<RTS_UI8*>(pBuffer), length)) {
        WebServerFreeDynamicMem(pBuffer);
        return false;
    }
    ReleaseContent(pRequest);
    SetContent(pRequest, pBuffer, length, length);
    return true;
}

// Answers a request that cannot be read on; the connection closes after the answer, since the
// bytes behind it cannot be told apart from a request.
void RefuseAndClose(WebServerConnection* pConnection, RTS_I32 iStatus, const char* pszText) {
    WebServerRequest* pRequest = pConnection->pRequest;
    pRequest->ulFlags &= ~WEBSERVER_REQ_KEEP_ALIVE;
    DropLeftover(pRequest);
    WebServerUtilSendError(pConnection, iStatus, "%s", pszText);
}

// Parses a complete header; false when the request was answered (refused or redirected).
bool ReadHeader(WebServerConnection* pConnection, char* pText, RTS_I32 iTextLength, RTS_I32 iHeaderLength) {
    WebServerRequest* pRequest = pConnection->pRequest;
    pRequest->ulFlags = 0;
    // The header ends with its blank line; its last line feed becomes the end of the text, so
    // that the parser never reads into the body.
    pText[iHeaderLength - 1] = '\0';
    // A NUL byte would end the text before the header does and hide the lines behind it.
    if (memchr(pText, '\0', static_cast<RTS_SIZE>(iHeaderLength - 1)) != nullptr) {
        RefuseAndClose(pConnection, 400, kBadRequest);
        return false;
    }
    RequestFraming framing{};
    // The redirect names the host this request names, never one another client's request left.
    g.szHost[0] = '\0';
    const RequestVerdict verdict = WebServerParseRequest(pConnection, pText, g.szHost, &framing);
    if (verdict == RequestVerdict::kNotImplemented) {
        RefuseAndClose(pConnection, 501, kNoTransferCoding);
        return false;
    }
    if (verdict == RequestVerdict::kVersionNotSupported) {
        RefuseAndClose(pConnection, 505, kNoSuchVersion);
        return false;
    }
    if (verdict != RequestVerdict::kParsed) {
        RefuseAndClose(pConnection, 400, kBadRequest);
        return false;
    }
    if (g.ulConnectionType == WEBSERVER_CONNECTION_REDIRECT && pConnection->ulClassId == CLASSID_SysSocket) {
        // Until HTTPS listens (its certificate is made at this start and used from the next) a
        // redirect would send the browser to a port where nobody answers. Nothing is served in
        // plain instead: the answer says why.
        if (g.pTlsListener == nullptr) {
            RefuseAndClose(pConnection, 503, kNoHttpsYet);
            return false;
        }
        // The body is not read: the connection ends with the redirect.
        pRequest->ulFlags &= ~WEBSERVER_REQ_KEEP_ALIVE;
        pRequest->iResponseLength = 0;
        WebServerSendResponseHeader(pConnection, 301, g.szHost[0] != '\0' ? g.szHost : nullptr, g.iSecurePort, nullptr);
        return false;
    }
    const char* pBehind = pText + iHeaderLength;
    const RTS_I32 behind = iTextLength - iHeaderLength;
    if ((pRequest->ulFlags & WEBSERVER_REQ_HEADER_CONTENT) != 0) {
        pRequest->iContentLength = Base64DecodedLength(pRequest->pszHeaderContent);
        Trace(kTrace, "WebServerRequest : (header only) Content length : %d", static_cast<int>(pRequest->iContentLength));
        // A body besides would be read as the next request.
        if (framing.contentLength > 0) {
            RefuseAndClose(pConnection, 400, kBadRequest);
            return false;
        }
        if (pRequest->iContentLength > WEBSERVER_MAX_CONTENT) {
            RefuseAndClose(pConnection, 400, kTooLarge);
            return false;
        }
        pConnection->ulState &= ~WEBSERVER_STATE_HEADER;
        KeepLeftover(pRequest, pBehind, behind);
        if (!TakeHeaderContent(pRequest)) {
            RefuseAndClose(pConnection, 400, kBadRequest);
            return false;
        }
        pRequest->pszHeaderContent = nullptr;
        return true;
    }
    pRequest->pszHeaderContent = nullptr;
    const RTS_I32 contentLength = framing.contentLength;
    pRequest->iContentLength = contentLength;
    Trace(kTrace, "WebServerRequest : Content length : %d", static_cast<int>(contentLength));
    if (contentLength > WEBSERVER_MAX_CONTENT) {
        RefuseAndClose(pConnection, 400, kTooLarge);
        return false;
    }
    pConnection->ulState = (pConnection->ulState & ~WEBSERVER_STATE_HEADER) | WEBSERVER_STATE_BODY;
    if (behind > contentLength) KeepLeftover(pRequest, pBehind + contentLength, behind - contentLength);
    if (contentLength <= 0) {
        ReleaseContent(pRequest);
        return true;
    }
    if (!TakeBody(pRequest, pBehind, behind)) {
        RefuseAndClose(pConnection, 400, kBadRequest);
        return false;
    }
    return true;
}

// Goes on with the bytes of the request read so far: the text is the receive buffer or, once a
// request needs more than one receive, the request's content buffer.
void ProcessText(WebServerConnection* pConnection, char* pText, RTS_I32 iTextLength) {
    WebServerRequest* pRequest = pConnection->pRequest;
    if ((pConnection->ulState & WEBSERVER_STATE_HEADER) != 0) {
        const char* pEnd = static_cast<const char*>(
            memmem(pText, static_cast<RTS_SIZE>(iTextLength), kHeaderEnd, sizeof(kHeaderEnd) - 1));
        if (pEnd == nullptr) {
            // However many receives bring it, a header is held only so far.
            if (iTextLength >= WEBSERVER_MAX_HEADER) {
                RefuseAndClose(pConnection, 400, kBadRequest);
                return;
            }
            if (pRequest->pContent != nullptr) return;
            const RTS_I32 capacity = iTextLength < kSmallHeaderBuffer ? kSmallHeaderBuffer : WEBSERVER_MAX_HEADER;
            char* pBuffer = NewContent(capacity);
            if (pBuffer == nullptr) {
                RefuseAndClose(pConnection, 400, kBadRequest);
                return;
            }
            memcpy(pBuffer, pText, static_cast<RTS_SIZE>(iTextLength));
            SetContent(pRequest, pBuffer, capacity, iTextLength);
            return;
        }
        const RTS_I32 headerLength = static_cast<RTS_I32>(pEnd - pText) + static_cast<RTS_I32>(sizeof(kHeaderEnd) - 1);
        if (headerLength > WEBSERVER_MAX_HEADER) {
            RefuseAndClose(pConnection, 400, kBadRequest);
            return;
        }
        if (!ReadHeader(pConnection, pText, iTextLength, headerLength)) return;
    } else if ((pConnection->ulState & WEBSERVER_STATE_BODY) != 0 && pRequest->iHeld > pRequest->iContentLength &&
               pRequest->pContent != nullptr) {
        // The last receive of a body brought the start of the next request with it.
        KeepLeftover(pRequest, pRequest->pContent + pRequest->iContentLength,
                     pRequest->iHeld - pRequest->iContentLength);
        pRequest->iHeld = pRequest->iContentLength;
        pRequest->pContent[pRequest->iHeld] = '\0';
    }
    if ((pConnection->ulState & WEBSERVER_STATE_BODY) != 0 && pRequest->iContentLength > 0 &&
        pRequest->iHeld < pRequest->iContentLength) {
        return;
    }
    WebServerHandleRequest(pConnection);
}

}  // namespace

void ResetToHeaderReading(WebServerConnection* pConnection) {
    pConnection->ulState = (pConnection->ulState & ~WEBSERVER_STATE_BODY) | WEBSERVER_STATE_HEADER;
    WebServerRequest* pRequest = pConnection->pRequest;
    if (pRequest == nullptr) return;
    pRequest->iContentLength = 0;
    ReleaseContent(pRequest);
    pRequest->pszHeaderContent = nullptr;
}

void DropLeftover(WebServerRequest* pRequest) {
    if (pRequest->pLeftover != nullptr) WebServerFreeDynamicMem(pRequest->pLeftover);
    pRequest->pLeftover = nullptr;
    pRequest->iLeftoverLength = 0;
}

void StartNextRequest(WebServerConnection* pConnection) {
    ResetToHeaderReading(pConnection);
    WebServerRequest* pRequest = pConnection->pRequest;
    if (pRequest == nullptr || pRequest->pLeftover == nullptr) return;
    // The bytes become the header read so far; the task goes on with them before it reads again.
    SetContent(pRequest, pRequest->pLeftover, pRequest->iLeftoverLength, pRequest->iLeftoverLength);
    pRequest->pLeftover = nullptr;
    pRequest->iLeftoverLength = 0;
    pConnection->ulState |= WEBSERVER_STATE_INPUT_PENDING;
}

void WebServerReadRequest(WebServerConnection* pConnection) {
    WebServerRequest* pRequest = pConnection->pRequest;
    if (pRequest == nullptr) return;
    if ((pConnection->ulState & WEBSERVER_STATE_INPUT_PENDING) != 0) {
        pConnection->ulState &= ~WEBSERVER_STATE_INPUT_PENDING;
        if (pRequest->pContent != nullptr) ProcessText(pConnection, pRequest->pContent, pRequest->iHeld);
        return;
    }
    const RTS_I32 received = WebTcpReceiveIncomingData(pConnection, s_receiveBuffer, WEBSERVER_RECEIVE_SIZE);
    if (pConnection->lastResult != ERR_OK && pConnection->lastResult != ERR_SOCK_WOULDBLOCK) {
        if (pConnection->lastResult == ERR_SOCK_CLOSED) {
            Trace(kTraceDetail, "WebServerReadRequest: Socket %p remotely closed, resetting connection",
                  static_cast<void*>(pConnection));
        } else {
            // A connection whose receive failed (a TLS handshake or record that failed, a reset)
            // cannot carry an answer either: the send would fail too and cost the task the pause
            // of a failed send, at the will of a peer that sends bytes of no TLS to the HTTPS port.
            Trace(kTraceSocketError, "WebServerReadRequest: Socket %p receive failed (%d), closing connection",
                  static_cast<void*>(pConnection), static_cast<int>(pConnection->lastResult));
        }
        pConnection->ulState |= WEBSERVER_STATE_CLOSE;
        return;
    }
    if (received <= 0) return;

    if (pRequest->pContent != nullptr) {
        if (!AppendToContent(pRequest, s_receiveBuffer, received)) {
            RefuseAndClose(pConnection, 400, kBadRequest);
            return;
        }
        ProcessText(pConnection, pRequest->pContent, pRequest->iHeld);
        return;
    }
    s_receiveBuffer[received] = '\0';
    ProcessText(pConnection, s_receiveBuffer, received);
}

RequestVerdict WebServerParseRequest(WebServerConnection* pConnection, char* pszText, char* pszHost,
                                     RequestFraming* pFraming) {
    WebServerRequest* pRequest = pConnection->pRequest;
    // The request line alone; the header lines follow it.
    char* pszLines = strchr(pszText, '\n');
    if (pszLines != nullptr) *pszLines++ = '\0';
    const RTS_SIZE lineLength = strlen(pszText);
    if (lineLength > 0 && pszText[lineLength - 1] == '\r') pszText[lineLength - 1] = '\0';

    Tokens tokens(pszText);
    const char* pszMethod = tokens.Next(" \t");
    if (pszMethod == nullptr) return RequestVerdict::kRefused;
    if (strcmp(pszMethod, "GET") == 0) {
        pRequest->ulFlags |= WEBSERVER_REQ_GET;
    } else if (strcmp(pszMethod, "POST") == 0) {
        pRequest->ulFlags |= WEBSERVER_REQ_POST;
    } else if (strcmp(pszMethod, "HEAD") == 0) {
        pRequest->ulFlags |= WEBSERVER_REQ_HEAD;
    } else {
        return RequestVerdict::kRefused;
    }
    Trace(kTrace, "WebServerParseRequest: Request type %s.", pszMethod);

    char* pszUrl = tokens.Next(" \t");
    if (pszUrl == nullptr || StartsWith(pszUrl, "http://")) return RequestVerdict::kRefused;
    // Tokens up to the version belong to the URL: a URL with unencoded blanks stays whole.
    char* pUrlEnd = pszUrl + strlen(pszUrl);
    const char* pszVersion = nullptr;
    for (char* pszToken = tokens.Next(" \t"); pszToken != nullptr; pszToken = tokens.Next(" \t")) {
        if (StartsWith(pszToken, "HTTP")) {
            pszVersion = pszToken;
            break;
        }
        *pUrlEnd = ' ';
        pUrlEnd = pszToken + strlen(pszToken);
    }
    if (strlen(pszUrl) >= static_cast<RTS_SIZE>(WEBSERVER_MAX_URL)) return RequestVerdict::kRefused;
    // Only HTTP/1.0 and HTTP/1.1 are spoken. HTTP/1.1 keeps the connection unless told
    // otherwise; HTTP/1.0 only when asked.
    const HttpVersion version = VersionOf(pszVersion);
    if (version == HttpVersion::kMalformed) return RequestVerdict::kRefused;
    if (version == HttpVersion::kOther) return RequestVerdict::kVersionNotSupported;
    pFraming->http11 = version == HttpVersion::k11;

    const RequestVerdict verdict = ParseHeaderLines(pRequest, pszLines, pszHost, pFraming);
    if (verdict != RequestVerdict::kParsed) return verdict;
    // The length of a request with a transfer coding cannot be told: it is not read at all.
    if (pFraming->transferEncoding) return RequestVerdict::kNotImplemented;
    if (!pFraming->closeToken && (pFraming->http11 || pFraming->keepAliveToken)) {
        pRequest->ulFlags |= WEBSERVER_REQ_KEEP_ALIVE;
        Trace(kTrace, "WebServerRequest : Connection: keep-alive");
    }

    if (!UrlDecode(pszUrl)) return RequestVerdict::kRefused;
    char* pQuery = strchr(pszUrl, '?');
    pRequest->szQuery[0] = '\0';
    if (pQuery != nullptr) {
        *pQuery = '\0';
        char* pFragment = strchr(pQuery + 1, '#');
        if (pFragment != nullptr) *pFragment = '\0';
        CMUtlSafeStrCpy(pRequest->szQuery, sizeof(pRequest->szQuery), pQuery + 1);
    }
    // No path may hide a control character from the file system.
    for (const char* p = pszUrl; *p != '\0'; ++p) {
        if (IsControl(static_cast<unsigned char>(*p))) return RequestVerdict::kRefused;
    }
    CMUtlSafeStrCpy(pRequest->szPath, sizeof(pRequest->szPath), pszUrl);
    return RequestVerdict::kParsed;
}

bool UrlDecode(char* pszUrl) {
    if (strchr(pszUrl, '%') == nullptr) return true;
    enum class Expect { Normal, AfterPercent, SecondDigit, Continuation };
    Expect state = Expect::Normal;
    RTS_UI8 high = 0;
    RTS_UI32 codePoint = 0;
    int missing = 0;  // bytes of the UTF-8 sequence still to come
    char* pOut = pszUrl;
    for (const char* p = pszUrl; *p != '\0'; ++p) {
        const char c = *p;
        switch (state) {
            case Expect::Normal:
                if (c == '%') {
                    state = Expect::AfterPercent;
                } else if (static_cast<unsigned char>(c) < 0x80) {
                    *pOut++ = c;
                } else {
                    return false;
                }
                break;
            case Expect::Continuation:
                if (c != '%') return false;
                state = Expect::AfterPercent;
                break;
            case Expect::AfterPercent:
                if (c == '%' && missing == 0) {
                    *pOut++ = '%';
                    state = Expect::Normal;
                } else if (IsHexDigit(c)) {
                    high = HexValue(c);
                    state = Expect::SecondDigit;
                } else {
                    return false;
                }
                break;
            case Expect::SecondDigit: {
                if (!IsHexDigit(c)) return false;
                const RTS_UI8 byte = static_cast<RTS_UI8>((high << 4) | HexValue(c));
                if (missing == 0) {
                    if (byte < 0x80) {
                        codePoint = byte;
                    } else if (byte >= 0xC0 && byte <= 0xDF) {
                        codePoint = byte & 0x1Fu;
                        missing = 1;
                    } else if (byte >= 0xE0 && byte <= 0xEF) {
                        codePoint = byte & 0x0Fu;
                        missing = 2;
                    } else {
                        return false;
                    }
                } else {
                    if (byte < 0x80 || byte > 0xBF) return false;
                    codePoint = (codePoint << 6) | (byte & 0x3Fu);
                    --missing;
                }
                if (missing > 0) {
                    state = Expect::Continuation;
                    break;
                }
                const RTS_WCHAR wide[2] = {static_cast<RTS_WCHAR>(codePoint), 0};
                char narrow[2] = {};
                // A decoded NUL would cut the path short behind every check.
                if (codePoint == 0 || CMUtlWToStr(wide, narrow, sizeof(narrow)) != ERR_OK || narrow[0] == '\0') {
                    return false;
                }
                *pOut++ = narrow[0];
                state = Expect::Normal;
                break;
            }
        }
    }
    if (state != Expect::Normal) return false;
    *pOut = '\0';
    return true;
}

RTS_I32 Base64DecodedLength(const char* pszText) {
    const RTS_SIZE length = strlen(pszText);
    if (length % 4 != 0 || length > static_cast<RTS_SIZE>(INT_MAX / 3)) return -1;
    RTS_I32 decoded = static_cast<RTS_I32>(length / 4 * 3);
    if (length >= 2 && pszText[length - 2] == '=') {
        decoded -= 2;
    } else if (length >= 1 && pszText[length - 1] == '=') {
        decoded -= 1;
    }
    return decoded;
}

bool Base64Decode(const char* pszText, RTS_UI8* pOut, RTS_I32 iOutSize) {
    const RTS_I32 expected = Base64DecodedLength(pszText);
    if (expected < 0 || expected > iOutSize) return false;
    const RTS_SIZE length = strlen(pszText);
    RTS_I32 written = 0;
    for (RTS_SIZE i = 0; i < length; i += 4) {
        const char* g4 = pszText + i;
        const RTS_UI32 bits = (static_cast<RTS_UI32>(Base64Value(g4[0])) << 18) |
                              (static_cast<RTS_UI32>(Base64Value(g4[1])) << 12) |
                              (static_cast<RTS_UI32>(Base64Value(g4[2])) << 6) | static_cast<RTS_UI32>(Base64Value(g4[3]));
        const int bytes = g4[2] == '=' ? 1 : (g4[3] == '=' ? 2 : 3);
        // Fill characters end only the last group: anything else leaves bytes undecoded.
        if (bytes < 3 && i + 4 != length) return false;
        if (written + bytes > iOutSize) return false;
        pOut[written++] = static_cast<RTS_UI8>(bits >> 16);
        if (bytes > 1) pOut[written++] = static_cast<RTS_UI8>(bits >> 8);
        if (bytes > 2) pOut[written++] = static_cast<RTS_UI8>(bits);
    }
    return written == expected;
}

}  // namespace websrv
