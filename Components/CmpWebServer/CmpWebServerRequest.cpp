// Reading a request: the header collected until its blank line, parsed, the body collected (or
// decoded from "ZQ-Repl-Content:"), then handed to the dispatcher.
//
// Everything here reads what a client sent: each length is checked before the bytes are moved,
// an unfinished header is held up to WEBSERVER_MAX_HEADER bytes however many receives bring
// it, and a body up to WEBSERVER_MAX_CONTENT bytes.
#include "CmpWebServerInternal.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpLogItf.h"

#include <climits>
#include <cstring>

namespace websrv {

namespace {

// The one receive buffer: only "WebServerTask" reads.
char s_receiveBuffer[WEBSERVER_RECEIVE_SIZE + 1];

constexpr const char kHeaderEnd[] = "\r\n\r\n";
constexpr RTS_I32 kSmallHeaderBuffer = 1000;
constexpr RTS_I32 kGrowth = 1000;
constexpr const char kBadRequest[] = "Bad HTTP request";
constexpr const char kTooLarge[] = "Bad HTTP request: Too large content";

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
    char szValue[WEBSERVER_PATH_SIZE];
    CMUtlSafeStrCpy(szValue, sizeof(szValue), pszValue);
    const RTS_SIZE length = strlen(szValue);
    if (length > 0 && szValue[length - 1] == '\r') szValue[length - 1] = '\0';
    // Any other text leaves no host: the redirect then has no Location line.
    if (IsHostText(szValue)) {
        CMUtlSafeStrCpy(pszHost, WEBSERVER_PATH_SIZE, szValue);
    } else {
        pszHost[0] = '\0';
    }
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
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

// The body part of this receive moved to the front of a buffer that holds the whole body.
bool TakeBody(WebServerRequest* pRequest, const char* pBody, RTS_I32 iBodyBytes) {
    const RTS_I32 length = pRequest->iContentLength;
    // Bytes beyond the announced length are dropped.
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

// Parses a complete header; false when the request was answered (refused or redirected).
bool ReadHeader(WebServerConnection* pConnection, char* pText, RTS_I32 iTextLength, RTS_I32 iHeaderLength) {
    WebServerRequest* pRequest = pConnection->pRequest;
    RTS_I32 contentLength = 0;
    const bool lengthOk = ReadContentLength(pText, static_cast<RTS_SIZE>(iHeaderLength), &contentLength);
    pRequest->ulFlags = 0;
    // The header ends with its blank line; its last line feed becomes the end of the text, so
    // that the parser never reads into the body.
    pText[iHeaderLength - 1] = '\0';
    if (!lengthOk || WebServerParseRequest(pConnection, pText, g.szHost) != 0) {
        WebServerUtilSendError(pConnection, 400, kBadRequest);
        return false;
    }
    if (g.ulConnectionType == WEBSERVER_CONNECTION_REDIRECT && pConnection->ulClassId == CLASSID_SysSocket) {
        pRequest->iResponseLength = 0;
        WebServerSendResponseHeader(pConnection, 301, g.szHost[0] != '\0' ? g.szHost : nullptr, g.iSecurePort, nullptr);
        return false;
    }
    if ((pRequest->ulFlags & WEBSERVER_REQ_HEADER_CONTENT) != 0) {
        pRequest->iContentLength = Base64DecodedLength(pRequest->pszHeaderContent);
        Trace(kTrace, "WebServerRequest : (header only) Content length : %d", static_cast<int>(pRequest->iContentLength));
        if (pRequest->iContentLength > WEBSERVER_MAX_CONTENT) {
            WebServerUtilSendError(pConnection, 400, kTooLarge);
            return false;
        }
        pConnection->ulState &= ~WEBSERVER_STATE_HEADER;
        if (!TakeHeaderContent(pRequest)) {
            WebServerUtilSendError(pConnection, 400, kBadRequest);
            return false;
        }
        pRequest->pszHeaderContent = nullptr;
        return true;
    }
    pRequest->pszHeaderContent = nullptr;
    pRequest->iContentLength = contentLength;
    Trace(kTrace, "WebServerRequest : Content length : %d", static_cast<int>(contentLength));
    if (contentLength > WEBSERVER_MAX_CONTENT) {
        WebServerUtilSendError(pConnection, 400, kTooLarge);
        return false;
    }
    pConnection->ulState = (pConnection->ulState & ~WEBSERVER_STATE_HEADER) | WEBSERVER_STATE_BODY;
    if (contentLength <= 0) {
        ReleaseContent(pRequest);
        return true;
    }
    if (!TakeBody(pRequest, pText + iHeaderLength, iTextLength - iHeaderLength)) {
        WebServerUtilSendError(pConnection, 400, kBadRequest);
        return false;
    }
    return true;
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

void WebServerReadRequest(WebServerConnection* pConnection) {
    WebServerRequest* pRequest = pConnection->pRequest;
    if (pRequest == nullptr) return;
    const RTS_I32 received = WebTcpReceiveIncomingData(pConnection, s_receiveBuffer, WEBSERVER_RECEIVE_SIZE);
    if (pConnection->lastResult != ERR_OK && pConnection->lastResult != ERR_SOCK_WOULDBLOCK) {
        if (pConnection->lastResult == ERR_SOCK_CLOSED) {
            Trace(kTraceDetail, "WebServerReadRequest: Socket %p remotely closed, resetting connection",
                  static_cast<void*>(pConnection));
            pConnection->ulState |= WEBSERVER_STATE_CLOSE;
        } else {
            WebServerUtilSendError(pConnection, 400, kBadRequest);
        }
        return;
    }
    if (received <= 0) return;

    char* pText = s_receiveBuffer;
    RTS_I32 textLength = received;
    if (pRequest->pContent != nullptr) {
        if (!AppendToContent(pRequest, s_receiveBuffer, received)) {
            WebServerUtilSendError(pConnection, 400, kBadRequest);
            return;
        }
        pText = pRequest->pContent;
        textLength = pRequest->iHeld;
    } else {
        s_receiveBuffer[received] = '\0';
    }

    if ((pConnection->ulState & WEBSERVER_STATE_HEADER) != 0) {
        const char* pEnd = static_cast<const char*>(
            memmem(pText, static_cast<RTS_SIZE>(textLength), kHeaderEnd, sizeof(kHeaderEnd) - 1));
        if (pEnd == nullptr) {
            if (pRequest->pContent != nullptr) {
                // However many receives brought it, an unfinished header is held only so far.
                if (pRequest->iHeld >= WEBSERVER_MAX_HEADER) WebServerUtilSendError(pConnection, 400, kBadRequest);
                return;
            }
            if (received >= WEBSERVER_MAX_HEADER) {
                WebServerUtilSendError(pConnection, 400, kBadRequest);
                return;
            }
            const RTS_I32 capacity = received < kSmallHeaderBuffer ? kSmallHeaderBuffer : WEBSERVER_MAX_HEADER;
            char* pBuffer = NewContent(capacity);
            if (pBuffer == nullptr) {
                WebServerUtilSendError(pConnection, 400, kBadRequest);
                return;
            }
            memcpy(pBuffer, s_receiveBuffer, static_cast<RTS_SIZE>(received));
            SetContent(pRequest, pBuffer, capacity, received);
            return;
        }
        const RTS_I32 headerLength = static_cast<RTS_I32>(pEnd - pText) + static_cast<RTS_I32>(sizeof(kHeaderEnd) - 1);
        if (!ReadHeader(pConnection, pText, textLength, headerLength)) return;
    }
    if ((pConnection->ulState & WEBSERVER_STATE_BODY) != 0 && pRequest->iContentLength > 0 &&
        pRequest->iHeld < pRequest->iContentLength) {
        return;
    }
    WebServerHandleRequest(pConnection);
}

RTS_I32 WebServerParseRequest(WebServerConnection* pConnection, char* pszText, char* pszHost) {
    WebServerRequest* pRequest = pConnection->pRequest;
    Tokens tokens(pszText);
    const char* pszMethod = tokens.Next(" \t");
    if (pszMethod == nullptr) return 1;
    if (strcmp(pszMethod, "GET") == 0) {
        pRequest->ulFlags |= WEBSERVER_REQ_GET;
    } else if (strcmp(pszMethod, "POST") == 0) {
        pRequest->ulFlags |= WEBSERVER_REQ_POST;
    } else if (strcmp(pszMethod, "HEAD") == 0) {
        pRequest->ulFlags |= WEBSERVER_REQ_HEAD;
    } else {
        return 1;
    }
    Trace(kTrace, "WebServerParseRequest: Request type %s.", pszMethod);

    char* pszUrl = tokens.Next(" \t\n");
    if (pszUrl == nullptr || StartsWith(pszUrl, "http://")) return 1;
    // Tokens up to the version belong to the URL: a URL with unencoded blanks stays whole.
    char* pUrlEnd = pszUrl + strlen(pszUrl);
    for (char* pszToken = tokens.Next(" \t\n"); pszToken != nullptr && !StartsWith(pszToken, "HTTP");
         pszToken = tokens.Next(" \t\n")) {
        *pUrlEnd = ' ';
        pUrlEnd = pszToken + strlen(pszToken);
    }
    if (strlen(pszUrl) >= static_cast<RTS_SIZE>(WEBSERVER_MAX_URL)) return 1;

    for (char* pszToken = tokens.Next(" \t\n"); pszToken != nullptr; pszToken = tokens.Next(" \t\n")) {
        if (StartsWith(pszToken, "Host:")) {
            const char* pszValue = tokens.Next("\t\n");
            if (pszValue == nullptr) break;
            TakeHost(pszValue, pszHost);
        } else if (StartsWith(pszToken, "Connection:")) {
            const char* pszValue = tokens.Next("\t\n");
            if (pszValue == nullptr) break;
            if (CMUtlStrNICmp(pszValue, "keep-alive", 10) == 0) {
                pRequest->ulFlags |= WEBSERVER_REQ_KEEP_ALIVE;
                Trace(kTrace, "WebServerRequest : Connection: keep-alive");
            }
        } else if (StartsWith(pszToken, "If-Modified-Since:")) {
            const char* pszValue = tokens.Next("\t\n");
            if (pszValue == nullptr) break;
            CMUtlSafeStrCpy(pRequest->szIfModifiedSince, sizeof(pRequest->szIfModifiedSince), pszValue);
            pRequest->ulFlags |= WEBSERVER_REQ_IF_MODIFIED_SINCE;
        } else if ((pRequest->ulFlags & WEBSERVER_REQ_POST) != 0 && StartsWith(pszToken, "ZQ-Repl-Content:")) {
            const char* pszValue = tokens.Next(" \t\r\n");
            if (pszValue == nullptr) break;
            if (strlen(pszValue) % 4 != 0) {
                Trace(LOG_ERROR, "WebServerRequest : Invalid base64 headeronly content '%s'", pszValue);
                return 1;
            }
            pRequest->pszHeaderContent = pszValue;
            pRequest->ulFlags |= WEBSERVER_REQ_HEADER_CONTENT;
        }
    }

    if (!UrlDecode(pszUrl)) return 1;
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
        if (IsControl(static_cast<unsigned char>(*p))) return 1;
    }
    CMUtlSafeStrCpy(pRequest->szPath, sizeof(pRequest->szPath), pszUrl);
    return 0;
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

bool ReadContentLength(const char* pHeader, RTS_SIZE headerLength, RTS_I32* piLength) {
    *piLength = 0;
    const char* pName = nullptr;
    for (const char* pszForm : {"Content-length:", "Content-Length:"}) {
        pName = static_cast<const char*>(memmem(pHeader, headerLength, pszForm, strlen(pszForm)));
        if (pName != nullptr) break;
    }
    if (pName == nullptr) return true;
    const char* pEnd = pHeader + headerLength;
    const char* p = pName + strlen("Content-length:");
    while (p < pEnd && (*p == ' ' || *p == '\t')) ++p;
    if (p == pEnd || *p < '0' || *p > '9') return false;
    RTS_I64 value = 0;
    for (; p < pEnd && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return false;
    }
    while (p < pEnd && (*p == ' ' || *p == '\t')) ++p;
    if (p < pEnd && *p != '\r' && *p != '\n') return false;
    *piLength = static_cast<RTS_I32>(value);
    return true;
}

}  // namespace websrv
