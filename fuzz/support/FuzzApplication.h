// The application the fuzz targets of application services feed: "App1" with a code area and a
// data area of the same size, its program marked loaded, made once per process after the
// component table is up. Header-only: the target links CmpApp.
#pragma once

#include "CmpAppItf.h"
#include "FuzzSupport.h"

namespace velmora::fuzz {

inline ApplicationRecord* MakeFuzzApplication(RTS_UI32 areaSize) {
    static constexpr RTS_GUID kDataGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    ApplicationRecord* a = AppCreateApplication("App1", nullptr, nullptr);
    if (a == nullptr) Fail("the application cannot be made");
    const AppAreaListEntry areas[] = {{areaSize, 0, DA_CODE}, {areaSize, 1, DA_DATA}};
    if (AppAllocAreas(a, areas, 2, &kDataGuid, 0, nullptr, 0) != ERR_OK || a->AreaAddress[0] == nullptr ||
        a->AreaAddress[1] == nullptr) {
        Fail("the application's areas cannot be allocated");
    }
    AppSetProgramLoaded(a, 1);
    return a;
}

}  // namespace velmora::fuzz
