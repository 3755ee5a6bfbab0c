// For the targets that run the router: one main net whose block driver is the target's own
// send function (a UDP-like interface with a 16-bit station address 0x0001).
#pragma once

#include "CmpRouterItf.h"
#include "FuzzSupport.h"

#include <cstring>

namespace velmora::fuzz {

// Registers the interface with the started router; aborts when it is refused.
inline NetworkInterfaceHandle RegisterFuzzInterface(BlkDrvSendFunc send) {
    BlkDrvInterfaceInfo info{};
    info.pfSend = send;
    info.hInterface = 1;
    info.ulMaxBlockSize = ROUTER_MAX_BLOCK_SIZE;
    info.ulAddressBits = 16;
    info.addrOwn = BlkDrvAddress{2, {0x00, 0x01}};
    memcpy(info.szName, "fuzz", 5);
    info.BlkDrvType = BLKDRV_TYPE_UDP;
    NetworkInterfaceHandle handle = NETWORKINTERFACE_INVALID;
    if (RouterRegisterNetworkInterface2(&info, &handle) != ERR_OK) Fail("no network interface");
    return handle;
}

}  // namespace velmora::fuzz
