// The text machinery every context shares: the Pango font map over fontconfig, the lock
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

// The map text is laid out with, and the maps it replaced (see FontsChanged). Under TextLock.
PangoFontMap* s_fontMap = nullptr;
std::vector<PangoFontMap*> s_replacedMaps;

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
    if (s_fontMap == nullptr) s_fontMap = NewFontMap();
    return s_fontMap;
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
    // Fonts looked up from now on come from a new map, and the old one is kept as it is. Pango
    // sorts the fallback fonts of every lookup on a thread of its own and does not wait for it;
    // clearing the old map's caches (pango_fc_font_map_config_changed) could leave such a thread
    // holding the last reference to a lookup, which it then removes from the map's tables while
    // they are freed or rebuilt here: memory used after it was freed, seen as a crash. A map
    // that is never cleared keeps every lookup referenced by its cached font sets, so its
    // threads end without touching its tables. Font files change at start and stop only, so
    // the kept maps stay few. Contexts move to the new map on their next use (Prepare).
    if (s_fontMap != nullptr) s_replacedMaps.push_back(s_fontMap);
    s_fontMap = NewFontMap();
}

}  // namespace pal::draw
