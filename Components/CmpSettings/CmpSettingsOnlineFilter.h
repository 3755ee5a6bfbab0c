// Settings that the settings service never writes or removes online: the keys that name a folder,
// a file, a module, a device, memory, or a certificate, key or credential that the runtime later
// serves, loads, runs, writes into or trusts, the keys that decide how far online file access
// reaches, and those that name the host's network interfaces, its clock, the peers the runtime
// talks to and the sizes of the memory it takes. A client that could move those could have the
// runtime serve any file of the device, load or trust one of its own, write where it points,
// talk to other peers or take the host's resources; they stay settable in the configuration
// file. Every other key the runtime reads is classified there as writable online: the table in
// CmpSettingsOnlineFilter.cpp holds the decision for each, and a key of the runtime's own
// sections that it misses is refused rather than written.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace settingsservice {

// The longest key or text value an online write stores: the read service hands back at most 255
// characters of a value, and no component reads a longer key.
inline constexpr size_t kMaxOnlineText = 255;

// The table's decision for a section and key (compared without regard to case, blanks around
// them ignored).
enum class OnlineWrite {
    kRefused,      // only the configuration file sets it
    kWritable,     // a row lets it be written online
    kUnclassified  // no row names it
};
OnlineWrite ClassifyOnlineWrite(std::string_view section, std::string_view key);
// True for a section that a row of the table names by itself (not only through a pattern that
// stands for every section): one the runtime reads.
bool IsSectionOfTable(std::string_view section);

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
