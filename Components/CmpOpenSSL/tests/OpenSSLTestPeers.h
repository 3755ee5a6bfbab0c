// Stand-ins for the tests: the security manager declares selectable settings and answers the
// value a test gives; the PLC shell takes commands and collects what they print. Read at every
// start of the components.
#pragma once

#include "CmpEventMgrItf.h"
#include "CmpStd.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ossltest {

struct SecManPeer {
    bool present = false;
    std::string value = "ON_REQUEST";     // the row the setting reads as
    std::vector<std::string> registered;  // "<cmpId>:<name>:<default>"
    int unregistered = 0;
    // What the component's state check answered while the runtime stopped (at CH_EXIT_TASKS,
    // between CH_EXIT_COMM and CH_EXIT3): the state, then the checks with masks 4 and 12.
    RTS_UI32 stoppingState = 0;
    RTS_RESULT stoppingCreate = 0;
    RTS_RESULT stoppingUse = 0;
    // Run in the peer's CH_EXIT_COMM hook, which comes after the component's own.
    std::function<void()> atExitComm;
};
SecManPeer& SecMan();

}  // namespace ossltest

namespace ossltest {

// The PLC shell's stand-in: the functions the certificate commands bind by name.
struct ShellPeer {
    bool present = true;
    // Registered commands in order: name, help and handler.
    struct Command {
        std::string name;
        std::string help;
        PFEVENTCALLBACKFUNCTION handler;
    };
    std::vector<Command> commands;
    std::string output;  // what the commands appended since the last Run
    std::vector<RTS_UI32> pages;

    // Runs a command line as the shell does: every registered handler sees it. Null arguments
    // stand for a request without an argument text. The output comes back.
    std::string Run(const std::string& command, const char* pszArguments = "", RTS_UI32 page = 0);
};
ShellPeer& Shell();

}  // namespace ossltest
