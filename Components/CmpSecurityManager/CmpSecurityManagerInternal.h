// What the parts of CmpSecurityManager share: the setting records, the registry's state and the
// walks over the registered settings.
#pragma once

#include "CmpSecurityManagerItf.h"

#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalThread.h"

#include <atomic>
#include <functional>
#include <mutex>

struct EventParameter;

namespace secman {

// Section names are component names of at most this many characters.
inline constexpr RTS_UI32 kCmpNameSize = 32;
inline constexpr RTS_UI32 kTextSize = SECMAN_MAX_TEXT_LEN + 1;

// One declared setting. The records live in the registry's pool and form a list in declaration
// order; every field but the two noted below is written only under the registry's lock.
struct Setting {
    Setting* next;
    const char* name;  // the owner's text: the configuration key and the setting's name
    const char* description;
    RTS_UI32 cmpId;
    char cmpName[kCmpNameSize];  // the owner's section; empty when the component is unknown
    RTS_UI32 flags;              // SECMAN_FLAG_*

    // Selectable settings. current is read without the lock (a plain word, see Current()).
    RTS_I32 current;  // -1: no current row
    RTS_I32 defaultIndex;
    RTS_UI32 count;
    const SecManSelectableValue* values;
    SettgListItem* listItems;  // the rows as the settings service lists them (heap)

    // Editable settings. value.ulValue of an integer setting is read without the lock. A text
    // setting's text lives in its own buffer, which never moves; its last byte stays 0, so a
    // reader that races a write still finds the end of the text inside the buffer.
    SecManEditableValue value;
    RTS_UI32 defaultInteger;
    bool hasText;  // a text setting declared without a default has none until one is read or written
    char text[kTextSize + 1];
    char defaultText[kTextSize + 1];
};

struct State {
    // Guards the list and the records' fields. Nothing is called under it that could come back
    // into the registry: the change event is posted after it is released.
    pal::CountedLock<std::mutex> lock;
    MemPoolHandle pool = RTS_INVALID_HANDLE;
    Setting* head = nullptr;
    Setting* tail = nullptr;
    std::atomic<RTS_I32> createAllOnStartup{0};
    LogComponentFilter logFilter{};
    std::atomic<RTS_HANDLE> hChanged{RTS_INVALID_HANDLE};
    std::atomic<bool> listingLogged{false};
};
State& S();

// Under the lock: the record of a handle that is registered, or null.
Setting* FindByHandle(RTS_HANDLE hSetting);
Setting* FindByName(RTS_UI32 cmpId, const char* pszName);

// Word accessors for the fields read without the lock.
RTS_I32 Current(const Setting* s);
void SetCurrent(Setting* s, RTS_I32 index);
void SetInteger(Setting* s, RTS_UI32 value);

// The registry (CmpSecurityManagerRegistry.cpp).
RTS_RESULT CreateRegistry();
// Unregisters what is left and deletes the pool.
void DeleteRegistry();

// Online listing, online writes, the shell command and the start-up listing
// (CmpSecurityManagerOnline.cpp).
void OnSettingsQuery(EventParameter* pEventParam);
void OnSettingsWrite(EventParameter* pEventParam);
// The settings as text lines, under the lock: for the shell (with the shell's suffixes) or for
// the log. emit receives one line without its line end.
void DescribeSettings(bool forShell, const std::function<void(const char*)>& emit);
void LogListing();

}  // namespace secman
