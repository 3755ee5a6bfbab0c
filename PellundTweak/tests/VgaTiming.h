// The 640 x 480 active colour panel of the display tests, counts minus the PXA offset of 1.
#pragma once

#include "DisplayTiming.h"

namespace tweak::test {

inline DisplayTiming VgaTiming() {
    DisplayTiming t;
    t.active = 1;
    t.divisor = 3;
    t.width = 639;
    t.height = 479;
    t.hsw = 63;
    t.elw = 15;
    t.blw = 47;
    t.vsw = 1;
    t.efw = 10;
    t.bfw = 33;
    t.bpp = 16;
    t.ldds = 16;
    t.acb = 255;
    return t;
}

}  // namespace tweak::test
