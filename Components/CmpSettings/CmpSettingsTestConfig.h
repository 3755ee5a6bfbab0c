// For tests: a configuration file opened as the settings database, the way the component
// manager opens it at start, and closed again so that the next test reads a file of its own.
#pragma once

#include "CmpSettingsItf.h"
#include "ComponentRecords.h"
#include "TestDir.h"

#include <string>

namespace cmpsettings::testing {

// Makes `name` the settings database and starts the store on it: ERR_OK or the first failure.
inline RTS_RESULT OpenDatabase(const char* name) {
    const RTS_RESULT result = SettgSetDatabaseName(name);
    if (result != ERR_OK) return result;
    return velmora::test::Component(CmpSettings__Entry).HookFunction(CH_INIT, 0, 0);
}

// Writes the configuration text into the test's directory and opens the store on that file.
inline RTS_RESULT OpenConfiguration(const velmora::test::TestDir& dir, const std::string& name,
                                    const std::string& text) {
    dir.write(name, text);
    return OpenDatabase(dir.file(name).c_str());
}

// Ends the store; it forgets every database it opened.
inline void CloseConfiguration() { velmora::test::Component(CmpSettings__Entry).HookFunction(CH_POSTEXIT, 0, 0); }

}  // namespace cmpsettings::testing
