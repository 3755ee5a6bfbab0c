// For tests: a configuration file opened as the settings database, the way the component
// manager opens it at start, and closed again so that the next test reads a file of its own.
#pragma once

#include "CmpSettingsItf.h"
#include "ComponentRecords.h"
#include "PalFs.h"
#include "TestDir.h"

#include <string>

namespace cmpsettings::testing {

// Makes `name` the settings database and starts the store on it: ERR_OK or the first failure.
inline RTS_RESULT OpenDatabase(const char* name) {
    const RTS_RESULT result = SettgSetDatabaseName(name);
    if (result != ERR_OK) return result;
    return velmora::test::Component(CmpSettings__Entry).HookFunction(CH_INIT, 0, 0);
}

// The name by which the runtime reaches a host file: below a device root (which tests set to
// their directory), the part after the root; otherwise the host path itself.
inline std::string DeviceNameOf(const std::string& hostPath) {
    const std::string& root = pal::fs::DeviceRoot();
    if (!root.empty() && hostPath.size() > root.size() && hostPath.compare(0, root.size(), root) == 0 &&
        hostPath[root.size()] == '/') {
        return hostPath.substr(root.size());
    }
    return hostPath;
}

// Writes the configuration text into the test's directory and opens the store on that file.
inline RTS_RESULT OpenConfiguration(const velmora::test::TestDir& dir, const std::string& name,
                                    const std::string& text) {
    dir.write(name, text);
    return OpenDatabase(DeviceNameOf(dir.file(name)).c_str());
}

// Ends the store; it forgets every database it opened.
inline void CloseConfiguration() { velmora::test::Component(CmpSettings__Entry).HookFunction(CH_POSTEXIT, 0, 0); }

}  // namespace cmpsettings::testing
