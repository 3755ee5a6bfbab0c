// Configuration files as the runtime opens them at start: the text becomes the settings
// database (with the files it references), every key the text seems to hold is read as text
// and as a number, a section the store adds leaves them as they read, and a value written into a
// section of the text must read back, from memory and after the files were read again, and be
// gone once removed.
//
// The store reaches its files through the file layer, whose program directory and device root
// are the temporary directory. File names in the text could still point anywhere on the
// machine: every '/' and '\' of the input becomes '_', so every file the store opens or
// creates lies there. The directory is emptied before each input.
#include "CmpSettingsItf.h"
#include "FuzzSupport.h"

#include <cstring>
#include <strings.h>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using velmora::fuzz::Fail;

constexpr const char* kAddedSection = "FuzzAddedSection";

// (section, key) pairs as a reader of the text would guess them.
std::vector<std::pair<std::string, std::string>> GuessKeys(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string section;
    size_t at = 0;
    while (at < text.size() && keys.size() < 32) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.find(']') != std::string::npos) {
            section = line.substr(1, line.find(']') - 1);
        } else if (const size_t eq = line.find('='); eq != std::string::npos && eq > 0 && line.front() != ';') {
            keys.emplace_back(section, line.substr(0, eq));
        }
    }
    return keys;
}

void EmptyDirectory() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(velmora::fuzz::TempDir(), ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

std::string Read(const std::string& section, const std::string& key, RTS_RESULT* pResult) {
    char value[512];
    RTS_I32 length = sizeof(value);
    *pResult = SettgGetStringValue(section.c_str(), key.c_str(), value, &length, "", 0);
    if (*pResult != ERR_OK) return {};
    if (length < 0 || length > static_cast<RTS_I32>(sizeof(value))) Fail("a read reports more than its buffer");
    return std::string(value, strnlen(value, static_cast<size_t>(length)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::BringUpFiles();
    velmora::fuzz::CloseConfiguration();  // each input opens its own database
    EmptyDirectory();
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text) {
        if (c == '/' || c == '\\') c = '_';
    }
    velmora::fuzz::WriteTempFile("fuzz.cfg", text);
    if (SettgSetDatabaseName("fuzz.cfg") == ERR_OK) {
        velmora::fuzz::Hook(CmpSettings__Entry, CH_INIT);
        const auto keys = GuessKeys(text);
        std::vector<std::pair<RTS_RESULT, std::string>> before;
        for (const auto& [section, key] : keys) {
            RTS_RESULT result = ERR_FAILED;
            std::string value = Read(section, key, &result);
            before.emplace_back(result, std::move(value));
            RTS_I32 number = 0;
            SettgGetIntValue(section.c_str(), key.c_str(), &number, 0, 0);
        }
        // A section the store adds must leave every key of the text as it read.
        if (SettgSetStringValue(kAddedSection, "k", "v", 1) == ERR_OK) {
            for (size_t i = 0; i < keys.size(); ++i) {
                if (strcasecmp(keys[i].first.c_str(), kAddedSection) == 0) continue;
                RTS_RESULT result = ERR_FAILED;
                const std::string value = Read(keys[i].first, keys[i].second, &result);
                if (result != before[i].first || value != before[i].second) Fail("an added section changed a key");
            }
        }
        if (!keys.empty()) {
            const std::string& section = keys.front().first;
            const std::string& key = keys.front().second;
            RTS_RESULT result = ERR_FAILED;
            if (SettgSetStringValue(section.c_str(), key.c_str(), "fuzz", 4) == ERR_OK &&
                (Read(section, key, &result) != "fuzz" || result != ERR_OK)) {
                Fail("a value written does not read back");
            }
            if (SettgSetIntValue(section.c_str(), "FuzzAdded", 1234, 10) == ERR_OK) {
                RTS_I32 number = 0;
                if (SettgGetIntValue(section.c_str(), "FuzzAdded", &number, 0, 0) != ERR_OK || number != 1234) {
                    Fail("a key added does not read back");
                }
                if (SettgGetIntValue(section.c_str(), "FuzzAdded", &number, 0, 1) != ERR_OK || number != 1234) {
                    Fail("a key added is not in the file read again");
                }
                if (SettgRemoveKey(section.c_str(), "FuzzAdded") == ERR_OK) {
                    Read(section, "FuzzAdded", &result);
                    if (result == ERR_OK) Fail("a key removed still reads");
                }
            }
        }
    }
    velmora::fuzz::CloseConfiguration();
    return 0;
}
