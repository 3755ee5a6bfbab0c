// The security manager's stand-in for the tests: it declares selectable settings and answers
// the value a test gives. Read at every start of the components.
#pragma once

#include "CmpStd.h"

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
};
SecManPeer& SecMan();

}  // namespace ossltest
