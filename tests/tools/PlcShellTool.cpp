// plcshell [--port PORT] COMMAND [ARGUMENTS...]: runs one command of the runtime's PLC shell over
// the online protocol, as a programming system's shell view does, and prints its answer. It
// connects to 127.0.0.1 (the TCP block driver's port, 11740 by default) and logs in without a
// user name, which the device accepts as long as its user management is not enforced.
#include "OnlineClient.h"
#include "PlcShellClient.h"
#include "ServiceClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace velmora::test;

namespace {

int Usage() {
    fprintf(stderr,
            "usage: plcshell [--port PORT] COMMAND [ARGUMENTS...]\n"
            "  runs one PLC shell command on the runtime at 127.0.0.1:PORT (default 11740);\n"
            "  \"plcshell ?\" lists the commands with their help\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 11740;
    int at = 1;
    if (at + 1 < argc && strcmp(argv[at], "--port") == 0) {
        char* end = nullptr;
        port = strtoul(argv[at + 1], &end, 10);
        if (end == argv[at + 1] || *end != '\0' || port == 0 || port > 65535) return Usage();
        at += 2;
    }
    if (at >= argc) return Usage();
    const std::string command = argv[at++];
    std::string arguments;
    for (; at < argc; ++at) arguments += (arguments.empty() ? "" : " ") + std::string(argv[at]);

    OnlineClient online;
    const RTS_RESULT connected = online.Connect(static_cast<uint16_t>(port));
    if (connected != ERR_OK) {
        fprintf(stderr, "plcshell: no channel to 127.0.0.1:%lu (result %d)\n", port, static_cast<int>(connected));
        return 1;
    }
    ServiceClient client(online);
    if (!client.Login().received || client.session() == 0) {
        fprintf(stderr, "plcshell: the device refused the login (is its user management enforced?)\n");
        return 1;
    }
    bool complete = false;
    const std::string text = PlcShellClient(client).All(command, arguments, nullptr, &complete);
    fputs(text.c_str(), stdout);
    if (!text.empty() && text.back() != '\n') fputc('\n', stdout);
    online.Close();
    if (!complete) {
        fprintf(stderr, "plcshell: the answer did not come complete\n");
        return 1;
    }
    return 0;
}
