// The services the force group serves: the handler answers "not supported" to every other id,
// and the share tests ask each one listed here, also where its answer to an empty request looks
// like the answer to an unknown id.
#pragma once

#include "CmpAppForceItf.h"

#include <algorithm>
#include <array>

inline constexpr std::array<RTS_UI16, 2> SRV_FORCE_SERVICES = {SRV_FORCE_RELEASE_ALL, SRV_FORCE_READ};

inline constexpr bool AppForceServes(RTS_UI16 id) {
    return std::find(SRV_FORCE_SERVICES.begin(), SRV_FORCE_SERVICES.end(), id) != SRV_FORCE_SERVICES.end();
}
