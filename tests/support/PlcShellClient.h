// Requests of the PLC shell (service group 17) for tests: one page of a command line, or every
// page of it, over any ServiceClient (in process or over a channel). The request and the reply
// are built and read here on their own, from the format.
#pragma once

#include "ServiceClient.h"

#include <optional>
#include <string>

namespace velmora::test {

inline constexpr RTS_UI32 kShellGroup = 17;

struct ShellPage {
    bool received = false;
    std::optional<RTS_UI16> error;  // the service layer's error reply
    RTS_UI32 parent = 0;            // 0x81: further pages follow; 0x82: the last page
    std::string text;
    bool wellFormed = false;        // one parent holding a text tag with its NUL, filled to 4

    bool more() const { return parent == 0x81; }
    bool last() const { return parent == 0x82; }
};

class PlcShellClient {
public:
    explicit PlcShellClient(ServiceClient& client) : client_(client) {}

    static Bytes Request(const std::string& command, const std::string& arguments, RTS_UI32 page,
                         std::optional<RTS_UI32> resetParameter);
    static ShellPage Parse(const ServiceReply& reply);

    ShellPage Page(const std::string& command, const std::string& arguments = "", RTS_UI32 page = 0,
                   std::optional<RTS_UI32> resetParameter = std::nullopt);
    // The pages from 0 until the last one (at most maxPages), their texts joined; *pPages gets
    // the number of pages read, *pComplete whether the last one came.
    std::string All(const std::string& command, const std::string& arguments = "", RTS_UI32* pPages = nullptr,
                    bool* pComplete = nullptr, RTS_UI32 maxPages = 10000);

private:
    ServiceClient& client_;
};

}  // namespace velmora::test
