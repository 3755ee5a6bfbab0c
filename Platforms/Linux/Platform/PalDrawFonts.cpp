// The text machinery every context shares: one Pango font map over fontconfig, the lock
// around it, and the font files added to fontconfig's application fonts.
#include "PalDrawPrivate.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pal::draw {

namespace {

// The font files added, in order. Fontconfig cannot remove one application font, so a
// removal marks the list and FontsChanged builds the application fonts again from it.
std::vector<std::string> s_fontFiles;
bool s_fontFilesChanged = false;

int ApplicationFontCount() {
    FcFontSet* set = FcConfigGetFonts(nullptr, FcSetApplication);
    return set != nullptr ? set->nfont : 0;
}

}  // namespace

std::mutex& TextLock() {
    static std::mutex lock;
    return lock;
}

namespace {

PangoFontMap* NewFontMap() {
    PangoFontMap* map = pango_cairo_font_map_new();
    // The map sets fontconfig up on a thread of its own and waits for it wherever it uses
    // fontconfig itself; the application fonts below use fontconfig directly, so the set-up is
    // waited for here (asking for the map's configuration waits), and no two threads ever set
    // fontconfig up at once.
    if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_get_config(PANGO_FC_FONT_MAP(map));
    return map;
}

}  // namespace

PangoFontMap* FontMap() {
    // Made once and kept: contexts of any thread lay out text with it (under TextLock).
    static PangoFontMap* const map = NewFontMap();
    return map;
}

int AddFontFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(TextLock());
    FontMap();  // fontconfig is set up with the map
    const int before = ApplicationFontCount();
    FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str()));
    const int added = ApplicationFontCount() - before;
    if (added > 0) s_fontFiles.push_back(path);
    return added;
}

bool RemoveFontFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(TextLock());
    auto it = std::find(s_fontFiles.begin(), s_fontFiles.end(), path);
    if (it == s_fontFiles.end()) return false;
    s_fontFiles.erase(it);
    s_fontFilesChanged = true;
    return true;
}

void FontsChanged() {
    std::lock_guard<std::mutex> guard(TextLock());
    if (s_fontFilesChanged) {
        FcConfigAppFontClear(nullptr);
        for (const std::string& path : s_fontFiles) {
            FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str()));
        }
        s_fontFilesChanged = false;
    }
    // Layouts look their fonts up again on their next use.
    pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(FontMap()));
}

}  // namespace pal::draw
