// The keys of the file component's confinement, refused by the online settings write.
#include "CmpSettingsOnlineFilter.h"

#include <array>

namespace settingsservice {

namespace {

struct GuardedKey {
    std::string_view section;
    std::string_view key;
    bool prefix;  // also the numbered keys and sub-keys that begin with it
};

// [SysFile]: the force flags that confine online names, the anchor of relative names at the root
// and the visu directory, and the configured directories (absolute names inside them are allowed
// online, placeholders name them); [CmpSettings]: the files protected like the configuration.
constexpr std::array<GuardedKey, 10> kGuarded{{
    {"SysFile", "ForceFilePath", false},
    {"SysFile", "ForceIecFilePath", false},
    {"SysFile", "ForceOnlineFilePath", false},
    {"SysFile", "DenyOnlineAccessCfgFile", false},
    {"SysFile", "WinCE.AllowRootAccess", false},
    {"SysFile", "WinCE.VisuFilePath", false},
    {"SysFile", "FilePath", true},
    {"SysFile", "IecFilePath", true},
    {"SysFile", "PlaceholderFilePath", true},
    {"CmpSettings", "FileReference", true},
}};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// The store finds a key with blanks around it as the key itself.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool IsOnlineWriteRefused(std::string_view section, std::string_view key) {
    section = Trimmed(section);
    key = Trimmed(key);
    for (const GuardedKey& guarded : kGuarded) {
        if (!EqualNoCase(section, guarded.section)) continue;
        if (EqualNoCase(key, guarded.key)) return true;
        if (guarded.prefix && key.size() > guarded.key.size() &&
            EqualNoCase(key.substr(0, guarded.key.size()), guarded.key)) {
            return true;
        }
    }
    return false;
}

}  // namespace settingsservice
