// The boot-project list of the configuration: [CmpApp] "Application.1", "Application.2", ... up to
// the first missing number, each holding an application name; an empty value is a free place
// that registration reuses. Registration, removal and the walk over the usable entries.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysFileItf.h"

#include <cstring>
#include <mutex>

using namespace app;

namespace {

// Room for every name the list may hold and more: a longer value still reads whole, and is then
// refused as a name instead of ending the list.
constexpr RTS_SIZE kValueSize = 256;
constexpr RTS_SIZE kKeySize = 40;

enum class Entry { Missing, Empty, Name };

// A registration reads the list to find its place and then writes it, a removal moves the later
// entries down one by one: two of them at once (downloads on two channels) would write the same
// place or move an entry over a new one, and a boot project would silently drop out of the list.
// One change of the list at a time; nothing is called back into this component while it is held.
std::mutex s_listChange;

// Entry number n of the list.
Entry ReadEntry(RTS_I32 n, char* pszValue) {
    char key[kKeySize];
    CMUtlsnprintf(key, sizeof(key), CMPAPP_KEY_APPLICATION, static_cast<int>(n));
    RTS_I32 length = static_cast<RTS_I32>(kValueSize);
    pszValue[0] = '\0';
    if (SettgGetStringValue(CMPAPP_SETTINGS_SECTION, key, pszValue, &length, "", 0) != ERR_OK) return Entry::Missing;
    pszValue[kValueSize - 1] = '\0';
    return pszValue[0] == '\0' ? Entry::Empty : Entry::Name;
}

RTS_RESULT WriteEntry(RTS_I32 n, const char* pszValue) {
    char key[kKeySize];
    CMUtlsnprintf(key, sizeof(key), CMPAPP_KEY_APPLICATION, static_cast<int>(n));
    return SettgSetStringValue(CMPAPP_SETTINGS_SECTION, key, pszValue, static_cast<RTS_I32>(strlen(pszValue)));
}

RTS_RESULT RemoveEntry(RTS_I32 n) {
    char key[kKeySize];
    CMUtlsnprintf(key, sizeof(key), CMPAPP_KEY_APPLICATION, static_cast<int>(n));
    return SettgRemoveKey(CMPAPP_SETTINGS_SECTION, key);
}

void RemoveKeyOf(const char* pszName, const char* pszSuffix) {
    char key[APP_MAX_NAME_LEN + 32];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pszName, pszSuffix);
    SettgRemoveKey(CMPAPP_SETTINGS_SECTION, key);
}

// The first place for the name: the number of its entry (*pbPresent), of the first empty one,
// or of the first missing one when none is empty.
RTS_I32 PlaceFor(const char* pszName, bool* pbPresent) {
    char value[kValueSize];
    RTS_I32 firstEmpty = 0;
    *pbPresent = false;
    for (RTS_I32 n = 1;; ++n) {
        switch (ReadEntry(n, value)) {
            case Entry::Missing:
                return firstEmpty != 0 ? firstEmpty : n;
            case Entry::Empty:
                if (firstEmpty == 0) firstEmpty = n;
                break;
            case Entry::Name:
                if (strcmp(value, pszName) == 0) {
                    *pbPresent = true;
                    return n;
                }
                break;
        }
    }
}

// Makes every change of the list reach the configuration file in one write.
class SettingsUpdate {
public:
    SettingsUpdate() { SettgBeginUpdate(); }
    ~SettingsUpdate() { SettgEndUpdate(); }
    SettingsUpdate(const SettingsUpdate&) = delete;
    SettingsUpdate& operator=(const SettingsUpdate&) = delete;
};

}  // namespace

RTS_RESULT AppRegisterBootproject(const char* pszName) {
    if (!AppIsValidName(pszName)) return ERR_PARAMETER;
    {
        const std::lock_guard<std::mutex> change(s_listChange);
        bool present = false;
        const RTS_I32 place = PlaceFor(pszName, &present);
        if (!present) {
            const RTS_RESULT result = WriteEntry(place, pszName);
            if (result != ERR_OK) return result;
        }
    }
    AppEventParamBootproject param{pszName};
    Post(APPEVT_BOOTPROJECT_REGISTERED, APPEVT_PARAMID_BootprojectRegistered, APPEVT_VERSION_1, &param);
    return ERR_OK;
}

RTS_RESULT AppUnregisterBootproject(const char* pszName) {
    if (!AppIsValidName(pszName)) return ERR_PARAMETER;
    const std::lock_guard<std::mutex> change(s_listChange);
    SettingsUpdate update;
    RemoveKeyOf(pszName, CMPAPP_KEY_SUFFIX_FIRST_LOAD_INIT_RETAINS);
    char value[kValueSize];
    RTS_I32 found = 0;
    for (RTS_I32 n = 1; found == 0; ++n) {
        const Entry entry = ReadEntry(n, value);
        if (entry == Entry::Missing) return ERR_NO_OBJECT;
        if (entry == Entry::Name && strcmp(value, pszName) == 0) found = n;
    }
    // Every later entry moves down by one; the last number goes.
    RTS_I32 n = found;
    while (ReadEntry(n + 1, value) != Entry::Missing) {
        WriteEntry(n, value);
        ++n;
    }
    RemoveEntry(n);
    RemoveKeyOf(pszName, CMPAPP_KEY_SUFFIX_LOCKED_STATE);
    return ERR_OK;
}

RTS_I32 AppGetFirstConfiguredBootproject(char* pszName, RTS_UI32 ulNameSize, RTS_UI32 bCheckFile, RTS_RESULT* pResult) {
    return AppGetNextConfiguredBootproject(1, pszName, ulNameSize, bCheckFile, pResult);
}

RTS_I32 AppGetNextConfiguredBootproject(RTS_I32 iIndex, char* pszName, RTS_UI32 ulNameSize, RTS_UI32 bCheckFile,
                                        RTS_RESULT* pResult) {
    if (pszName == nullptr || ulNameSize == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return -1;
    }
    char value[kValueSize];
    for (RTS_I32 n = iIndex < 1 ? 1 : iIndex;; ++n) {
        const Entry entry = ReadEntry(n, value);
        if (entry == Entry::Missing) break;
        if (entry == Entry::Empty) continue;
        if (!AppIsValidName(value)) {
            // A name that could not be a file name never becomes a path.
            Log(LOG_WARNING, ERR_PARAMETER, 1, "Boot project entry %d is not a valid name: passed over", static_cast<int>(n));
            continue;
        }
        if (bCheckFile != 0) {
            char path[APP_PATH_SIZE];
            if (BootprojectPath(value, CMPAPP_EXT_BOOTPROJECT, path, sizeof(path)) != ERR_OK) continue;
            RTS_RESULT result = ERR_FAILED;
            const RTS_HANDLE hFile = SysFileOpen(path, AM_READ, &result);
            if (hFile == RTS_INVALID_HANDLE) continue;
            SysFileClose(hFile);
            if (result != ERR_OK) continue;
        }
        // A name cut to the buffer would name another boot project.
        CMUtlSafeStrCpy(pszName, ulNameSize, value);
        RtsSetResult(pResult, strlen(value) < ulNameSize ? ERR_OK : ERR_BUFFERSIZE);
        return n + 1;
    }
    RtsSetResult(pResult, ERR_NO_MORE_ENTRIES);
    return -1;
}
