// POSTs to "/WebVisuV3" as the web server hands them to the web-visualisation handler, for the
// handler's tests: the body, the query and the browser's address.
#pragma once

#include "CmpWebServerHandlerV3Itf.h"
#include "CmpWebServerItf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace handlertest {

// The handler's response as sent (letters for an encoded request); nothing when there is none.
inline std::optional<std::string> Post(const std::string& body, const std::string& query = "",
                                       const std::string& from = "127.0.0.1") {
    std::vector<char> content(body.begin(), body.end());
    content.push_back('\0');
    WebServerRequest request{};
    request.pContent = content.data();
    request.iContentLength = static_cast<RTS_I32>(body.size());
    request.iHeld = request.iContentLength;
    request.iContentCapacity = request.iContentLength + 1;
    request.ulFlags = WEBSERVER_REQ_POST | WEBSERVER_REQ_HANDLED;
    snprintf(request.szQuery, sizeof(request.szQuery), "%s", query.c_str());
    WebServerConnection connection{};
    snprintf(connection.szPeerAddress, sizeof(connection.szPeerAddress), "%s", from.c_str());
    inet_pton(AF_INET, from.c_str(), &connection.ulPeerIp);
    EXPECT_EQ(WebServerHandlerV3(&connection, &request), ERR_OK);
    std::optional<std::string> response;
    if (request.ulResponsePresent != 0) response = std::string(request.pResponse, static_cast<size_t>(request.iResponseLength));
    if (request.pResponse != nullptr) WebServerFreeDynamicMem(request.pResponse);
    return response;
}

// The encoded form of a request: two kind letters, six letters not read, two letters a byte.
inline std::string Encoded(const char* kind, const std::string& payload) {
    std::string body = std::string(kind) + "AAAAAA";
    for (unsigned char c : payload) {
        body.push_back(static_cast<char>('A' + (c >> 4)));
        body.push_back(static_cast<char>('A' + (c & 15)));
    }
    return body;
}

}  // namespace handlertest
