// Settings that the settings service never writes or removes online: the keys that name a folder,
// a file, a module, a device or a certificate or key that the runtime later serves, loads, runs or
// trusts, and the keys that decide how far online file access reaches. A client that could move
// those could have the runtime serve any file of the device, or load or trust one of its own;
// they stay settable in the configuration file. The table is in CmpSettingsOnlineFilter.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace settingsservice {

// The longest key or text value an online write stores: the read service hands back at most 255
// characters of a value, and no component reads a longer key.
inline constexpr size_t kMaxOnlineText = 255;

// True for a section and key (compared without regard to case, blanks around them ignored)
// that only the configuration file may set.
bool IsOnlineWriteRefused(std::string_view section, std::string_view key);

// True for a key or text value that the configuration would not hand back as it was written:
// longer than kMaxOnlineText, or holding a line break (a value ends at its line's end).
bool IsUnreadableText(std::string_view text);

}  // namespace settingsservice
