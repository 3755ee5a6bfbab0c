// The operating-system half of SysCom: port numbers to terminal devices.
#include "SysComPrivate.h"

#include "CmpSettingsItf.h"

#include <climits>
#include <cstdio>

namespace syscom {

// Looks up a port's path in the settings on each call, so OpenDevice keeps no mapping between
// opens.
std::string DevicePath(RTS_I16 sPort) {
    char key[32];
    snprintf(key, sizeof(key), SYSCOM_KEY_DEVICE_PATH, static_cast<int>(sPort));
    char path[PATH_MAX];
    RTS_I32 len = sizeof(path);
    const RTS_RESULT read = SettgGetStringValue(SYSCOM_SETTINGS_SECTION, key, path, &len, nullptr, 0);
    // An empty entry counts as unset and falls through to the default.
    if (read == ERR_OK && path[0] != '\0') return path;
    // Ports count from 1 but ttyS devices from 0: port 9 gives "/dev/ttyS8".
    snprintf(path, sizeof(path), SYSCOM_DEFAULT_DEVICE_PATH, static_cast<int>(sPort) - 1);
    return path;
}

RTS_RESULT OpenDevice(RTS_I16 sPort, pal::serial::Port** ppPort) {
    const std::string path = DevicePath(sPort);
    return pal::serial::Open(path.c_str(), ppPort);
}

}  // namespace syscom
