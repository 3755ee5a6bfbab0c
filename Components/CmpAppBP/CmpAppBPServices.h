// The services the breakpoint group serves: the handler answers "not supported" to every other
// id, and the share tests ask each one listed here, also where its answer to an empty request
// looks like the answer to an unknown id.
#pragma once

#include "CmpAppBPItf.h"

#include <algorithm>
#include <array>

inline constexpr std::array<RTS_UI16, 9> SRV_BP_SERVICES = {
    SRV_BP_SET,         SRV_BP_DELETE,      SRV_BP_CALLSTACK,       SRV_BP_MOVE_IP,         SRV_BP_SINGLE_CYCLE,
    SRV_BP_FLOW_CONFIG, SRV_BP_FLOW_READ,   SRV_BP_KEEP_EXECPOINTS, SRV_BP_ADOPT_EXECPOINTS};

inline constexpr bool AppBPServes(RTS_UI16 id) {
    return std::find(SRV_BP_SERVICES.begin(), SRV_BP_SERVICES.end(), id) != SRV_BP_SERVICES.end();
}
