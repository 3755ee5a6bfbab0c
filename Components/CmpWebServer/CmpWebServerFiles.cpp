// The two URL handlers that serve files: every GET path mapped into the root directory, and the
// images of the bitmap pool by name ("/ImageByImagePoolId?id=<name>"); with them the resolution
// of a request path and the default page.
//
// Whatever names it, a served file lies below the folders it may come from once every symbolic
// link is followed: the root for files, the pool's folder or the root for images; and it is none
// of the runtime's own files, whatever folder an administrator made the root (IsPrivateFile, by
// the file layer's rule for names a client gives).
//
// A request path never leaves the root: "." and ".." are resolved before the root is put in
// front, placeholders and device names are refused, and once the name is mapped the file must
// lie below the root with every symbolic link followed.
#include "CmpWebServerInternal.h"

#include "CMUtlItf.h"
#include "CmpBitmapPoolItf.h"
#include "CmpSettingsItf.h"
#include "SysFileItf.h"
#include "SysSemItf.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace websrv {

namespace {

constexpr RTS_SIZE kMaxComponents = 64;
constexpr const char* kNotFound = "The requested URL was not found on this server.";

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (RTS_SIZE i = 0; i < a.size(); ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// "con", "nul", "aux", "clock$", "config$", alone or with one more character that is neither a
// letter nor a digit. Harmless where the file system has no such names, so applied everywhere.
bool IsDeviceName(std::string_view component) {
    for (const char* pszDevice : {"con", "nul", "aux", "clock$", "config$"}) {
        const std::string_view device(pszDevice);
        if (EqualsNoCase(component, device)) return true;
        if (component.size() == device.size() + 1 && EqualsNoCase(component.substr(0, device.size()), device) &&
            !isalnum(static_cast<unsigned char>(component.back()))) {
            return true;
        }
    }
    return false;
}

bool IsPlaceholder(std::string_view component) {
    return !component.empty() && component.front() == '$' && component.back() == '$';
}

bool HasControl(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// What makes the log lines of a request one cause: the client and the name it asked for. A
// browser that asks for the same file again and again, or a client that floods the server,
// leaves a line now and then with the count.
struct Subject {
    explicit Subject(const WebServerConnection* pConnection, const char* pszName) {
        CMUtlsnprintf(text, sizeof(text), "%s %s", pConnection->szPeerAddress, pszName);
    }
    char text[WEBSERVER_PEER_ADDRESS_SIZE + WEBSERVER_PATH_SIZE];
};

void LogRequested(const Subject& subject, const char* pszFormat, const char* pszName) {
    LogRepeating(subject.text, LOG_INFO, ERR_OK, 0, pszFormat, pszName);
    Trace(kTrace, pszFormat, pszName);
}

// The state lines say what the answer was in words; none is an error of the server (a browser asks
// for a favicon that is not there, and for what it has cached), so none carries an error id.
RTS_RESULT NotFound(WebServerConnection* pConnection, const Subject& subject) {
    LogRepeating(subject.text, LOG_INFO, ERR_OK, 0, "State: not found (404)");
    WebServerUtilSendError(pConnection, 404, "%s", kNotFound);
    return WEBSERVER_HANDLER_ANSWERED;
}

bool IsNotModified(const WebServerRequest* pRequest) {
    char fileDate[kDateTextSize];
    DateText(pRequest->ulFileTime, fileDate);
    if (strncmp(pRequest->szIfModifiedSince, fileDate, strlen(fileDate)) == 0) return true;
    HttpDate date{};
    if (!ParseHttpDate(pRequest->szIfModifiedSince, &date)) return false;
    char askedDate[kDateTextSize];
    DateTextOf(date, askedDate);
    // The weekday is left out: the client's may be wrong or missing.
    return strlen(askedDate) > 4 && strcmp(askedDate + 4, fileDate + 4) == 0;
}

// Serves the file named in the request's path, which must lie below one of the folders.
RTS_RESULT ServeFile(WebServerConnection* pConnection, WebServerRequest* pRequest, const char* const* ppszFolders,
                     RTS_SIZE folderCount) {
    const Subject subject(pConnection, pRequest->szPath);
    LogRequested(subject, "File <file>%s</file> requested ...", pRequest->szPath);
    // The look at where the file lies also gives its size and time.
    FileFacts facts;
    const FilePlace place = PlaceOfFile(ppszFolders, folderCount, pRequest->szPath, &facts);
    if (place != FilePlace::kInside) {
        // The client and the reason first: a long name is cut at the end of the line.
        if (place == FilePlace::kOutside) {
            LogRepeating(subject.text, LOG_WARNING, ERR_OPERATION_DENIED, 0,
                         "File outside the folders it may come from, not served to <ipaddress>%s</ipaddress>: "
                         "<file>%s</file>",
                         pConnection->szPeerAddress, pRequest->szPath);
        } else if (place == FilePlace::kPrivate) {
            // Whatever folder is served: the runtime's secrets, code, state and log stay its own.
            LogRepeating(subject.text, LOG_WARNING, ERR_OPERATION_DENIED, kInfoPrivateFile,
                         "File private to the runtime, not served to <ipaddress>%s</ipaddress>: <file>%s</file>",
                         pConnection->szPeerAddress, pRequest->szPath);
        }
        return NotFound(pConnection, subject);
    }
    if (facts.size == 0 || facts.size > static_cast<RTS_SIZE>(0x7FFFFFFF)) return NotFound(pConnection, subject);
    pRequest->iResponseLength = static_cast<RTS_I32>(facts.size);
    pRequest->ulFileTime = facts.modifiedUtc;
    RTS_RESULT result = ERR_FAILED;
    if ((pRequest->ulFlags & WEBSERVER_REQ_IF_MODIFIED_SINCE) != 0 && IsNotModified(pRequest)) {
        WebServerUtilSendError(pConnection, 304, "Not Modified");
        LogRepeating(subject.text, LOG_INFO, ERR_OK, 0, "State: not modified (304)");
        return WEBSERVER_HANDLER_NOT_MODIFIED;
    }
    pRequest->hFile = SysFileOpen(pRequest->szPath, AM_READ, &result);
    if (pRequest->hFile == RTS_INVALID_HANDLE || pRequest->hFile == nullptr) {
        pRequest->hFile = RTS_INVALID_HANDLE;
        return NotFound(pConnection, subject);
    }
    LogRepeating(subject.text, LOG_INFO, ERR_OK, 0, "State: successful");
    return WEBSERVER_HANDLER_DONE;
}

}  // namespace

bool IsPrivateFile(const char* pszName, const char* pszRealName) {
    for (const char* pszFile : {pszName, pszRealName}) {
        // A server of a folder touches none of the runtime's own files, of whatever kind.
        if (SysFileClientMay(pszFile, SYSFILE_CLIENT_READ, 0) != ERR_OK || SysFileIsBlacklisted(pszFile) == 0) {
            return true;
        }
    }
    return false;
}

bool ResolvePath(const char* pszRoot, const char* pszRequestPath, char* pszOut, RTS_SIZE outSize) {
    if (pszRoot == nullptr || pszRoot[0] == '\0' || outSize == 0) return false;
    char path[WEBSERVER_PATH_SIZE];
    if (CMUtlSafeStrCpy(path, sizeof(path), pszRequestPath) != ERR_OK) return false;
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == '\\') *p = '/';
    }
    if (HasControl(path)) return false;
    std::string_view kept[kMaxComponents];
    RTS_SIZE count = 0;
    const RTS_SIZE rootLength = strlen(pszRoot);
    RTS_SIZE length = rootLength + 1 + 2;
    std::string_view rest(path);
    while (!rest.empty()) {
        const RTS_SIZE slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (count > 0) --count;
            continue;
        }
        if (count >= kMaxComponents) return false;
        kept[count++] = component;
        length += component.size() + 1;
    }
    if (count == 0 && strcmp(path, "/") != 0 && path[0] != '\0') return false;
    if (length > WEBSERVER_PATH_SIZE) return false;
    for (RTS_SIZE i = 0; i < count; ++i) {
        // A placeholder would send the name to another directory of the device.
        if (IsDeviceName(kept[i]) || IsPlaceholder(kept[i])) return false;
    }
    if (CMUtlSafeStrCpy(pszOut, outSize, pszRoot) != ERR_OK) return false;
    if (pszRoot[rootLength - 1] != '/' && CMUtlSafeStrCat(pszOut, outSize, "/") != ERR_OK) return false;
    for (RTS_SIZE i = 0; i < count; ++i) {
        RTS_SIZE used = strlen(pszOut);
        if (used + kept[i].size() + 2 > outSize) return false;
        memcpy(pszOut + used, kept[i].data(), kept[i].size());
        used += kept[i].size();
        pszOut[used] = '\0';
        if (i + 1 < count) CMUtlSafeStrCat(pszOut, outSize, "/");
    }
    return true;
}

RTS_RESULT WebServerHandleFileRequest(WebServerConnection* pConnection, WebServerRequest* pRequest) {
    if ((pRequest->ulFlags & WEBSERVER_REQ_GET) == 0) return ERR_PARAMETER;
    char resolved[WEBSERVER_PATH_SIZE];
    if (!ResolvePath(g.szRoot, pRequest->szPath, resolved, sizeof(resolved))) {
        WebServerUtilSendError(pConnection, 400, "Bad Request");
        return WEBSERVER_HANDLER_ANSWERED;
    }
    char page[WEBSERVER_DEFAULT_PAGE_SIZE];
    if (g.hLock != RTS_INVALID_HANDLE) SysSemEnter(g.hLock);
    CMUtlSafeStrCpy(page, sizeof(page), g.szDefaultPage);
    if (g.hLock != RTS_INVALID_HANDLE) SysSemLeave(g.hLock);
    // The root directory itself goes to the default page, wherever the root lies.
    char rootItself[WEBSERVER_PATH_SIZE];
    const bool isRoot = ResolvePath(g.szRoot, "/", rootItself, sizeof(rootItself)) && strcmp(resolved, rootItself) == 0;
    if (page[0] != '\0' && isRoot) {
        const Subject subject(pConnection, resolved);
        LogRequested(subject, "File <file>%s</file> requested ...", resolved);
        LogRepeating(subject.text, LOG_INFO, ERR_OK, 0, "State: redirected to the default page (302)");
        WebServerUtilSendError(pConnection, 302, "%s.htm", page);
        return WEBSERVER_HANDLER_ANSWERED;
    }
    CMUtlSafeStrCpy(pRequest->szPath, sizeof(pRequest->szPath), resolved);
    const char* const folders[] = {g.szRoot};
    return ServeFile(pConnection, pRequest, folders, 1);
}

RTS_RESULT WebServerHandleImagePoolRequest(WebServerConnection* pConnection, WebServerRequest* pRequest) {
    if ((pRequest->ulFlags & WEBSERVER_REQ_GET) == 0) return ERR_PARAMETER;
    const char* pId = strstr(pRequest->szQuery, "id=");
    const Subject subject(pConnection, pRequest->szQuery);
    LogRequested(subject, "File <fileid>%s</fileid> requested ...", pRequest->szQuery);
    if (pId == nullptr || pId[3] == '\0') {
        LogRepeating(subject.text, LOG_INFO, ERR_OK, 0, "State: bad request, no image id (400)");
        WebServerUtilSendError(pConnection, 400, "Bad Request: id value missing.");
        return WEBSERVER_HANDLER_ANSWERED;
    }
    char path[WEBSERVER_PATH_SIZE];
    if (BmpPoolGetPath(pId + 3, path, sizeof(path)) != ERR_OK) {
        LogRepeating(subject.text, LOG_INFO, ERR_OK, 0, "State: not found, no image of that id (404)");
        WebServerUtilSendError(pConnection, 404, "Bad Request: imageid unknown.");
        return WEBSERVER_HANDLER_ANSWERED;
    }
    CMUtlSafeStrCpy(pRequest->szPath, sizeof(pRequest->szPath), path);
    // An image lies where the pool puts images (BitmapPath, or the program's directory without
    // it) or in the visualisation's root; a path or a link that leads elsewhere is not served.
    char poolFolder[BMPPOOL_BITMAP_PATH_SIZE];
    RTS_I32 length = static_cast<RTS_I32>(sizeof(poolFolder));
    if (SettgGetStringValue(BMPPOOL_SETTINGS_SECTION, BMPPOOL_KEY_BITMAP_PATH, poolFolder, &length, "", 0) != ERR_OK ||
        poolFolder[0] == '\0') {
        CMUtlSafeStrCpy(poolFolder, sizeof(poolFolder), ".");
    }
    const char* const folders[] = {g.szRoot, poolFolder};
    return ServeFile(pConnection, pRequest, folders, 2);
}

}  // namespace websrv
