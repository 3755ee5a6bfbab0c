// Settings that the settings service never writes or removes online: the keys that decide how far
// online file access reaches. A client that could lift those could then read or replace any file
// of the device through the file services; they stay settable in the configuration file.
#pragma once

#include <string_view>

namespace settingsservice {

// True for a section and key (compared without regard to case, blanks around them ignored)
// that only the configuration file may set.
bool IsOnlineWriteRefused(std::string_view section, std::string_view key);

}  // namespace settingsservice
