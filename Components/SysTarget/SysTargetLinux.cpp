// The operating-system half of SysTarget: where a serial number can come from on Linux.
#include "SysTargetPrivate.h"

#include "PalRandom.h"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netpacket/packet.h>

namespace systarget {

// Linux offers no serial number here, so neither argument is touched.
RTS_RESULT OsSerialNumber(char* /*pszSerial*/, RTS_SIZE /*size*/) { return ERR_NOT_SUPPORTED; }

RTS_RESULT RandomBytes(RTS_UI8* pBuffer, RTS_SIZE size) {
    if (pBuffer == nullptr) return ERR_PARAMETER;
    return pal::RandomBytes(pBuffer, size) ? ERR_OK : ERR_FAILED;
}

// Returns the first six-byte, non-zero link-layer address in the list; mac is written only
// together with ERR_OK.
RTS_RESULT FirstMacAddress(RTS_UI8 mac[6]) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return ERR_NO_OBJECT;
    RTS_RESULT result = ERR_NO_OBJECT;
    for (ifaddrs* at = list; at != nullptr && result != ERR_OK; at = at->ifa_next) {
        // An entry may carry no address at all, and IP entries have another family.
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(at->ifa_addr);
        if (link->sll_halen != 6) continue;
        static const RTS_UI8 kZero[6] = {};
        // Loopback reports six zero bytes, which would not tell devices apart.
        if (memcmp(link->sll_addr, kZero, 6) == 0) continue;
        memcpy(mac, link->sll_addr, 6);
        result = ERR_OK;
    }
    // The loop ends through its condition, so this one call frees the list on both outcomes.
    freeifaddrs(list);
    return result;
}

}  // namespace systarget
