// Font files of the [SysGraphic] Graphics.Font.<n> keys: installed at CH_INIT2, removed again
// at CH_POSTEXIT. The values are paths relative to the program's directory.
#include "SysGraphicPrivate.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "PalProgram.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace sysgraphic {

namespace {

// Directory and value together, as the program's path buffer held them.
constexpr size_t kMaxPath = 510;
// Characters of the directory kept.
constexpr size_t kMaxDirectory = 254;

}  // namespace

void ProcessFontFiles(bool install) {
    std::string directory = pal::ProgramDirectory();
    if (directory.empty()) return;
    if (directory.size() > kMaxDirectory - 1) directory.resize(kMaxDirectory - 1);
    directory.push_back('/');

    char path[kMaxPath + 1];
    std::copy(directory.begin(), directory.end(), path);
    int changed = 0;
    for (int n = 0;; ++n) {
        char key[64];
        snprintf(key, sizeof(key), "%s.%d", SYSGRAPHIC_KEY_FONT, n);
        char* value = path + directory.size();
        RTS_I32 room = static_cast<RTS_I32>(kMaxPath + 1 - directory.size());
        // A key that is missing, or a value that does not fit, ends the list.
        if (SettgGetStringValue(SYSGRAPHIC_SETTINGS_SECTION, key, value, &room, "", 0) != ERR_OK) break;
        // Written the device's way ("visu\arial.ttf"): the separators become ours.
        std::replace(value, value + room, '\\', '/');
        const std::string file(path);
        const bool done = install ? pal::draw::AddFontFile(file) >= 1 : pal::draw::RemoveFontFile(file);
        if (!done) {
            LogAdd(STD_LOGGER, CMPID_SysGraphic, LOG_ERROR, 1, 0, "Loading font failed");
            continue;
        }
        ++changed;
    }
    if (changed > 0) pal::draw::FontsChanged();
}

}  // namespace sysgraphic
