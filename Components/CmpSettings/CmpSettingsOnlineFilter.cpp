// The settings refused by the online settings write, in one table: a section and a key pattern
// in which '*' stands for any run of characters (a number, an instance or namespace name).
#include "CmpSettingsOnlineFilter.h"

namespace settingsservice {

namespace {

struct GuardedKey {
    std::string_view section;
    std::string_view pattern;
};

// Rule: a key is here when the runtime takes from it a folder, a file, a module, a device, or a
// certificate or key, that it later serves, loads, runs, writes into or trusts, or when it decides
// how far online file access reaches. Network addresses and ports, names of network adapters,
// selections and numbers are not.
constexpr GuardedKey kGuarded[] = {
    // The file component: the force flags that confine online names, the anchor of relative
    // names at the root, the configured directories (absolute names inside them are allowed
    // online, placeholders name them) and where application files lie.
    {"SysFile", "ForceFilePath"},
    {"SysFile", "ForceIecFilePath"},
    {"SysFile", "ForceOnlineFilePath"},
    {"SysFile", "DenyOnlineAccessCfgFile"},
    {"SysFile", "WinCE.AllowRootAccess"},
    {"SysFile", "WinCE.VisuFilePath"},
    {"SysFile", "FilePath*"},
    {"SysFile", "IecFilePath*"},
    {"SysFile", "PlaceholderFilePath*"},
    {"SysFile", "PlcLogicPrefix"},
    // The check sums the loader trusts, by file name.
    {"SysFileMap", "*"},
    // Which files the configuration itself is read from.
    {"CmpSettings", "FileReference*"},
    {"CmpSettings", "SplitDatabases"},
    {"ComponentManager", "CmpSettings.SplitDatabases"},
    // Modules loaded at start.
    {"ComponentManager", "Component.*"},
    // Boot projects and persistent trace packets loaded at start, core dumps written.
    {"CmpApp", "Application.*"},
    {"CmpApp", "*.Bootproject"},
    {"CmpTraceMgr", "Packet.*"},
    {"CmpCoreDump", "StoragePath"},
    // Folders the web server serves.
    {"CmpWebServer", "FileUploadDirectory"},
    {"CmpBitmapPool", "BitmapPath"},
    // Certificates, keys and parameters of TLS contexts, by namespace, and the own certificate of
    // encrypted channels.
    {"CmpOpenSSL", "CertStoreBase"},
    {"CmpOpenSSL", "*.Cert"},
    {"CmpOpenSSL", "*.PrivateKey"},
    {"CmpOpenSSL", "*.DHParams"},
    {"CmpSecureChannel", "CertificateHash"},
    // Log files (named after their logger), fonts, text lists, the visualisation's file dialogs.
    {"CmpLog", "Logger.*.Name"},
    {"SysGraphic", "Graphics.Font.*"},
    {"VurOvaduzeVari", "TextListPath"},
    {"VurOvaduzeVari", "TextListFile.*"},
    {"CmpTargetVisu", "FileOpenSavePath*"},
    {"SysWindowFileDialog", "Headless.Answer"},
    // Programs that application code may start.
    {"SysProcess", "Command*"},
    // Devices and shared memory opened.
    {"SysCom", "Linux.COM*"},
    {"CmpCanDrvSlcan", "Net.*.Device"},
    {"CmpCanDrvSocket", "Net.*.Interface"},
    {"CmpIpc", "SharedMemBaseName"},
    {"CmpVisuClientControllerHost", "IpcBasename"},
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The pattern's '*' matches any run of characters, the rest is compared without regard to case.
bool Matches(std::string_view pattern, std::string_view text) {
    constexpr size_t kNone = std::string_view::npos;
    size_t p = 0, t = 0;
    size_t star = kNone, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && Lower(pattern[p]) == Lower(text[t])) {
            ++p;
            ++t;
        } else if (star != kNone) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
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
        if (Matches(guarded.section, section) && Matches(guarded.pattern, key)) return true;
    }
    return false;
}

bool IsUnreadableText(std::string_view text) {
    return text.size() > kMaxOnlineText || text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace settingsservice
