// The network settings file "\SD card\setup.txt" (8-bit text):
//
//   ip_addr=192.168.1.10
//   ip_mask=255.255.255.0
//
// ("ip_addr =" and "ip_mask =" are taken as well). An address is only used together with a
// mask; each of the four parts lies in 0-255.
#pragma once

#include <cstdint>
#include <string_view>

namespace obrelin {

struct NetworkSettings {
    bool addressRead = false;  // address and mask key were read
    uint32_t address = 0;      // first octet in the lowest byte
    uint32_t mask = 0xFFFFFFFFu;
};

NetworkSettings ParseNetworkSettings(std::string_view text);

}  // namespace obrelin
