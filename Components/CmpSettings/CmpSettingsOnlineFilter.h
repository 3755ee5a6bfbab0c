// Settings that the settings service never writes or removes online: the keys that name a folder,
// a file, a module, a device, memory, or a certificate, key or credential that the runtime later
// serves, loads, runs, writes into or trusts, and the keys that decide how far online file access
// reaches. A client that could move those could have the runtime serve any file of the device,
// load or trust one of its own, or write where it points; they stay settable in the
// configuration file. Every other key the runtime reads is classified there as writable online:
// the table in CmpSettingsOnlineFilter.cpp holds the decision for each.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace settingsservice {

// The longest key or text value an online write stores: the read service hands back at most 255
// characters of a value, and no component reads a longer key.
inline constexpr size_t kMaxOnlineText = 255;

// True for a section and key (compared without regard to case, blanks around them ignored)
// that only the configuration file may set.
bool IsOnlineWriteRefused(std::string_view section, std::string_view key);

// One pattern of the table: '*' stands for any run of characters; the section may be a pattern too.
struct KeyRule {
    std::string_view section;
    std::string_view pattern;
    bool onlineWritable;
};
// Every pattern of the table, in its order (for the check that every key read is classified).
std::vector<KeyRule> KeyRules();
// The table's matching: '*' matches any run of characters, the rest is compared without regard to case.
bool PatternMatches(std::string_view pattern, std::string_view text);

// True for a key or text value that the configuration would not hand back as it was written:
// longer than kMaxOnlineText, or holding a line break (a value ends at its line's end).
bool IsUnreadableText(std::string_view text);

}  // namespace settingsservice
