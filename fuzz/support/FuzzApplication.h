// The application the fuzz targets of application services feed: "App1" with a code area and a
// data area of the same size, its program marked loaded, made once per process after the
// component table is up. Header-only: the target links CmpApp.
#pragma once

#include "CmpAppItf.h"
#include "FuzzSupport.h"

#include <string>
#include <string_view>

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

// A request's rest inside a tag 129, behind the tag (0x11) of the application's session id,
// filled to 4 bytes: the form the application's service groups read. Laid out by hand: the tag
// writer takes no raw bytes into a parent tag.
inline std::string InApplicationSession(std::string_view rest, RTS_UI32 appSession) {
    std::string children = {'\x11', '\x84', '\x80', '\x00'};
    for (int shift = 0; shift < 32; shift += 8) children += static_cast<char>((appSession >> shift) & 0xFF);
    children.append(rest.data(), rest.size());
    children.append((4 - children.size() % 4) % 4, '\0');
    // Id 0x81 and the length in two 7-bit groups: the children start 4-aligned.
    const size_t length = children.size();
    std::string tag = {'\x81', '\x01', static_cast<char>(0x80 | (length & 0x7F)), static_cast<char>(length >> 7)};
    return tag + children;
}

}  // namespace velmora::fuzz
