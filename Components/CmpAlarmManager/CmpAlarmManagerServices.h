// The services the alarm group serves itself (beyond what the subscribers of its service event
// answer): every other id gets an empty reply, and the share tests ask each one listed here,
// also where its answer to an empty request looks like the answer to an unknown id.
#pragma once

#include "CmpAlarmManagerItf.h"

#include <algorithm>
#include <array>

inline constexpr std::array<RTS_UI16, 2> ALARMSVC_SERVICES = {ALARMSVC_GET_COUNT, ALARMSVC_GET_ALARMS};

inline constexpr bool AlarmManagerServes(RTS_UI16 id) {
    return std::find(ALARMSVC_SERVICES.begin(), ALARMSVC_SERVICES.end(), id) != ALARMSVC_SERVICES.end();
}
