/*
 * Stores a display timing as DWORD values under the driver's key, then the screen rotation as an
 * angle under its own. On Tegra both driver keys have fixed paths and go through CreateKey;
 * otherwise the path is itself read from the registry and that key must already exist. Each key is
 * closed before the next is opened, and failing to reach a driver key returns before the rotation
 * is touched.
 */
#include "DisplayRegistry.h"

namespace tweak {

namespace {

bool WriteValues(pal::Registry& registry, pal::RegKeyHandle key, const DisplayTiming& t, uint32_t offset,
                 uint32_t pixelClock) {
    bool ok = true;
    // The write stands left of &&, so one failed value does not stop those behind it.
    for (const DisplayValue& v : DisplayRegistryValues(t, offset, pixelClock))
        ok = registry.SetDword(key, v.name, v.value) == ERR_OK && ok;
    return ok;
}

}  // namespace

bool StoreDisplayRegistry(pal::Registry& registry, const DisplayTiming& t, uint32_t pixelClock, bool tegra,
                          uint32_t rotation, std::string* error) {
    pal::RegKeyHandle key = nullptr;
    if (tegra) {
        if (registry.CreateKey(pal::kRegRoot, kTegraDisplayKey, &key) != ERR_OK) {
            *error = "Error Opening Registry Key \n(Software\\Nvidia Corporation\\NVDDI)";
            return false;
        }
        registry.SetDword(key, "MainPanelBpp", t.bpp);
        registry.SetDword(key, "DesktopWidth", t.width);
        registry.SetDword(key, "DesktopHeight", t.height);
        registry.CloseKey(key);
        if (registry.CreateKey(pal::kRegRoot, kTegraPanelKey, &key) != ERR_OK) {
            *error = "Error Opening Registry Key \n(Software\\Nvidia Corporation\\NVDDI\\LCD)";
            return false;
        }
        // Tegra counts are held as they are, so the offset is 0; the other branch passes 1, so a
        // held width of 319 is stored as 320.
        WriteValues(registry, key, t, 0, pixelClock);
        registry.CloseKey(key);
    } else {
        // The driver's key is the one the graphics system names as its display candidate.
        std::string candidate;
        if (registry.OpenKey(pal::kRegRoot, kDisplayCandidatesKey, &key) == ERR_OK) {
            registry.QueryString(key, "Candidate10", &candidate);
            registry.CloseKey(key);
        }
        if (candidate.empty() || candidate.size() >= 256 ||
            registry.OpenKey(pal::kRegRoot, candidate, &key) != ERR_OK) {
            *error = "Error Opening Registry Key \n(" + (candidate.empty() ? std::string(kDisplayCandidatesKey) : candidate) + ")";
            return false;
        }
        WriteValues(registry, key, t, 1, pixelClock);
        registry.CloseKey(key);
    }
    if (registry.CreateKey(pal::kRegRoot, kRotationKey, &key) == ERR_OK) {
        registry.SetDword(key, "Angle", RotationAngle(rotation));
        registry.CloseKey(key);
    }
    return true;
}

}  // namespace tweak
