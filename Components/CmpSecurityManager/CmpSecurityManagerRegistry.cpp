// The registry: declaring, finding and removing settings, reading their stored values once, and
// handing the current values out by handle.
#include "CmpSecurityManagerInternal.h"

#include "CMItf.h"
#include "SysMemItf.h"

#include <atomic>
#include <cstring>

namespace secman {

namespace {

// Room for the settings the runtime declares; the pool grows by one heap record beyond that.
constexpr RTS_UI32 kStaticSettings = 10;
// Keeps the declared settings as pool records in a linked list and answers lookups by handle or by
// owner and name. Registration checks the declaration, takes a record, applies the default,
// appends it and then lets a stored value replace that default. The getters hand out pointers to
// the current row or value. The list, the pool and the records are shared through S() and guarded
// by its lock, which the public functions take and the helpers expect to be held. CreateRegistry
// must have succeeded before a setting can be declared.
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticSettings, sizeof(Setting))];

// The handle is the record's address. With ERR_DUPLICATE a valid handle comes with an error, so
// callers have to look at both.
RTS_HANDLE Answer(RTS_RESULT* pResult, RTS_RESULT result, Setting* s) {
    RtsSetResult(pResult, result);
    return s != nullptr ? static_cast<RTS_HANDLE>(s) : RTS_INVALID_HANDLE;
}

// A bounded copy that always ends in a terminator inside the buffer.
void CopyText(char (&buffer)[kTextSize + 1], const char* pszText) {
    // At most 254 characters are taken into the 256 bytes: a text of 300 is cut to 254 and
    // followed by two zero bytes. Null gives an empty text.
    const size_t length = pszText != nullptr ? strnlen(pszText, SECMAN_MAX_TEXT_LEN) : 0;
    if (length > 0) std::memcpy(buffer, pszText, length);
    std::memset(buffer + length, 0, sizeof(buffer) - length);
}

// tail is null exactly when the list is empty; then the record becomes the head as well.
void Append(Setting* s) {
    State& st = S();
    s->next = nullptr;
    (st.tail != nullptr ? st.tail->next : st.head) = s;
    st.tail = s;
}

// Walks from the head because the records have no link back. A record that is not in the list
// leaves it unchanged.
void Unlink(Setting* s) {
    State& st = S();
    Setting* previous = nullptr;
    for (Setting* it = st.head; it != nullptr; previous = it, it = it->next) {
        if (it != s) continue;
        (previous != nullptr ? previous->next : st.head) = it->next;
        // Removing the last record moves tail back, to null if it was the only one; otherwise the
        // next Append would write into a released record.
        if (st.tail == it) st.tail = previous;
        return;
    }
}

// Does not unlink: the record must be out of the list, or never have been in it. The rows go
// first, because their pointer is stored in the block being returned.
void Release(Setting* s) {
    if (s->listItems != nullptr) SysMemFreeData(SECMAN_COMPONENT_NAME, s->listItems);
    MemPoolPutBlock(s);
}

// A fresh record of the pool (zeroed), or null with the pool's result.
Setting* TakeRecord(RTS_UI32 cmpId, const char* pszName, const char* pszDescription, RTS_UI32 flags,
                    RTS_RESULT* pResult) {
    auto* s = static_cast<Setting*>(MemPoolGetBlock2(S().pool, 1, SECMAN_COMPONENT_NAME, pResult));
    if (s == nullptr) {
        // A null record must never be reported with ERR_OK, since the callers pass this result on.
        if (pResult != nullptr && *pResult == ERR_OK) *pResult = ERR_NO_MEMORY;
        return nullptr;
    }
    std::memset(static_cast<void*>(s), 0, sizeof(Setting));
    s->name = pszName;
    s->description = pszDescription;
    s->cmpId = cmpId;
    s->flags = flags;
    // The cleared record would otherwise name row 0 as both current and default; -1 stands for
    // none.
    s->current = -1;
    s->defaultIndex = -1;
    // An unknown component leaves the section empty, and ReadStored then skips the store and keeps
    // the default.
    if (CMGetCmpName(cmpId, s->cmpName, sizeof(s->cmpName)) != ERR_OK) s->cmpName[0] = '\0';
    s->cmpName[sizeof(s->cmpName) - 1] = '\0';
    return s;
}

// The stored value, once per setting (also when none is stored). The store reads its files
// afresh, so a value edited while the runtime ran counts.
void ReadStored(Setting* s) {
    if ((s->flags & SECMAN_FLAG_VALUE_READ) != 0) return;
    // Set before the attempt, so a failed read is not repeated by the getters. Both register
    // functions come through here, so later calls return at the check above.
    s->flags |= SECMAN_FLAG_VALUE_READ;
    if (s->cmpName[0] == '\0') return;
    if ((s->flags & SECMAN_FLAG_EDITABLE) != 0 && s->value.ulType == SECMAN_TYPE_INTEGER) {
        RTS_I32 value = 0;
        // On failure the default stays in place. A stored -1 is kept as 0xFFFFFFFF.
        if (SettgGetIntValue(s->cmpName, s->name, &value, 0, 1) == ERR_OK) SetInteger(s, static_cast<RTS_UI32>(value));
        return;
    }
    char stored[kTextSize] = {};
    RTS_I32 length = static_cast<RTS_I32>(sizeof(stored));
    // Any failure leaves the declared default as the current value.
    if (SettgGetStringValue(s->cmpName, s->name, stored, &length, "", 1) != ERR_OK) return;
    stored[sizeof(stored) - 1] = '\0';
    if ((s->flags & SECMAN_FLAG_EDITABLE) != 0) {
        CopyText(s->text, stored);
        s->hasText = true;
        s->value.pszValue = s->text;
        return;
    }
    // An empty text selects no row, so the default row stays current.
    if (stored[0] == '\0') return;
    // A row matches when its text begins the stored text: tables list "HTTPS" before "HTTP".
    for (RTS_UI32 i = 0; i < s->count; ++i) {
        const char* row = s->values[i].pszText;
        // Only the row's own length is compared. A stored "HTTPS" would also match a row "HTTP",
        // and the first match wins, so the longer text has to come first in the table.
        if (std::strncmp(stored, row, strnlen(row, SECMAN_MAX_TEXT_LEN)) == 0) {
            SetCurrent(s, static_cast<RTS_I32>(i));
            return;
        }
    }
}

// The rows as the settings service lists them: its list item carries the value in its second word.
SettgListItem* MakeListItems(const SecManSelectableValue* pValues, RTS_UI32 ulCount) {
    // The caller has ruled out a count of 0. The array belongs to the record and is freed by
    // Release.
    auto* items = static_cast<SettgListItem*>(
        SysMemAllocData(SECMAN_COMPONENT_NAME, static_cast<RTS_UI32>(sizeof(SettgListItem) * ulCount), nullptr));
    if (items == nullptr) return nullptr;
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        // Only the text pointers are copied, which is one reason the owner's table must outlive
        // the registration.
        items[i] = SettgListItem{0, pValues[i].ulId, pValues[i].pszText, pValues[i].pszDescription};
    }
    return items;
}

}  // namespace

// Built on first use and kept until the process ends, so a new CH_INIT2 after CH_EXIT2 works on
// the same object.
State& S() {
    static State state;
    return state;
}

// Compares the handle with the address of each listed record and does not read through it before a
// match is found.
Setting* FindByHandle(RTS_HANDLE hSetting) {
    if (hSetting == nullptr || hSetting == RTS_INVALID_HANDLE) return nullptr;
    for (Setting* s = S().head; s != nullptr; s = s->next) {
        if (s == hSetting) return s;
    }
    return nullptr;
}

// The owner is part of the key: two components may each declare a setting of the same name.
Setting* FindByName(RTS_UI32 cmpId, const char* pszName) {
    if (pszName == nullptr) return nullptr;
    for (Setting* s = S().head; s != nullptr; s = s->next) {
        if (s->cmpId == cmpId && std::strcmp(s->name, pszName) == 0) return s;
    }
    return nullptr;
}

// Relaxed order makes only this one word atomic and says nothing about other fields. The
// const_cast serves atomic_ref; the value is just loaded.
RTS_I32 Current(const Setting* s) {
    return std::atomic_ref<RTS_I32>(const_cast<Setting*>(s)->current).load(std::memory_order_relaxed);
}

void SetCurrent(Setting* s, RTS_I32 index) {
    std::atomic_ref<RTS_I32>(s->current).store(index, std::memory_order_relaxed);
}

// Writes into the record itself, so an owner holding the pointer from SecManGetEditableSetting
// sees the new number without asking again.
void SetInteger(Setting* s, RTS_UI32 value) {
    std::atomic_ref<RTS_UI32>(s->value.ulValue).store(value, std::memory_order_relaxed);
}

RTS_RESULT CreateRegistry() {
    State& s = S();
    std::lock_guard guard(s.lock);
    // A repeated call keeps the existing pool and the settings in it.
    if (s.pool != RTS_INVALID_HANDLE) return ERR_OK;
    // The pool does no locking of its own, so blocks may be taken and returned only under the
    // registry's lock.
    const MemPoolOptions options{MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_NO_LOCK, nullptr, sizeof(Setting),
                                 sizeof(s_poolMemory), reinterpret_cast<RTS_UINTPTR>(s_poolMemory)};
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreate(&options, &result);
    // The pool handle stays invalid on failure, and registrations then answer ERR_NOT_INITIALIZED.
    if (result != ERR_OK) return result;
    s.pool = pool;
    s.head = s.tail = nullptr;
    return ERR_OK;
}

void DeleteRegistry() {
    State& s = S();
    std::lock_guard guard(s.lock);
    while (s.head != nullptr) {
        Setting* setting = s.head;
        // The next record is read before Release gives the current one back to the pool.
        s.head = setting->next;
        Release(setting);
    }
    s.tail = nullptr;
    if (s.pool != RTS_INVALID_HANDLE) MemPoolDelete(s.pool, SECMAN_COMPONENT_NAME);
    // Marks the registry as closed: declaring, finding and unregistering are refused until it is
    // created again.
    s.pool = RTS_INVALID_HANDLE;
}

}  // namespace secman

using namespace secman;

RTS_HANDLE SecManRegisterSelectableSetting(RTS_UI32 cmpId, const char* pszName, const char* pszDescription,
                                           const char* pszDefault, const SecManSelectableValue* pValues,
                                           RTS_UI32 ulCount, RTS_RESULT* pResult) {
    if (pszName == nullptr || pValues == nullptr || ulCount == 0) return Answer(pResult, ERR_PARAMETER, nullptr);
    // Checked for all rows up front, because later comparisons use the texts without testing for
    // null.
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        if (pValues[i].pszText == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    }
    State& st = S();
    std::lock_guard guard(st.lock);
    if (st.pool == RTS_INVALID_HANDLE) return Answer(pResult, ERR_NOT_INITIALIZED, nullptr);
    // The existing record is left as it is; the new table and default are ignored.
    if (Setting* existing = FindByName(cmpId, pszName)) return Answer(pResult, ERR_DUPLICATE, existing);

    RTS_RESULT result = ERR_OK;
    Setting* s = TakeRecord(cmpId, pszName, pszDescription, SECMAN_FLAG_SELECTABLE, &result);
    if (s == nullptr) return Answer(pResult, result, nullptr);
    s->values = pValues;
    s->count = ulCount;
    s->listItems = MakeListItems(pValues, ulCount);
    if (s->listItems == nullptr) {
        // The record is not in the list yet, so releasing it is enough.
        Release(s);
        return Answer(pResult, ERR_NO_MEMORY, nullptr);
    }
    for (RTS_UI32 i = 0; pszDefault != nullptr && i < ulCount; ++i) {
        if (std::strcmp(pValues[i].pszText, pszDefault) == 0) {
            // With rows "NO" and "YES" and default "NO" both indexes become 0; a stored "YES" then
            // moves only current to 1. A default that matches no row leaves both at -1.
            s->current = s->defaultIndex = static_cast<RTS_I32>(i);
            break;
        }
    }
    Append(s);
    // Runs after the default is set, so that the stored value has the last word.
    ReadStored(s);
    return Answer(pResult, ERR_OK, s);
}

RTS_HANDLE SecManRegisterEditableSetting(RTS_UI32 cmpId, const char* pszName, const char* pszDescription,
                                         SecManEditableValue defaultValue, RTS_RESULT* pResult) {
    if (pszName == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    // The type decides which union member is valid, so an unknown one is refused before the value
    // is read.
    if (defaultValue.ulType != SECMAN_TYPE_TEXT && defaultValue.ulType != SECMAN_TYPE_INTEGER) {
        return Answer(pResult, ERR_PARAMETER, nullptr);
    }
    State& st = S();
    std::lock_guard guard(st.lock);
    if (st.pool == RTS_INVALID_HANDLE) return Answer(pResult, ERR_NOT_INITIALIZED, nullptr);
    if (Setting* existing = FindByName(cmpId, pszName)) return Answer(pResult, ERR_DUPLICATE, existing);

    RTS_RESULT result = ERR_OK;
    Setting* s = TakeRecord(cmpId, pszName, pszDescription, SECMAN_FLAG_EDITABLE, &result);
    if (s == nullptr) return Answer(pResult, result, nullptr);
    s->value.ulType = defaultValue.ulType;
    if (defaultValue.ulType == SECMAN_TYPE_INTEGER) {
        s->value.ulValue = defaultValue.ulValue;
        s->defaultInteger = defaultValue.ulValue;
    } else {
        CopyText(s->defaultText, defaultValue.pszValue);
        CopyText(s->text, defaultValue.pszValue);
        // A null default means no text yet, while "" is a text that happens to be empty.
        s->hasText = defaultValue.pszValue != nullptr;
        s->value.pszValue = s->hasText ? s->text : nullptr;
    }
    Append(s);
    ReadStored(s);
    return Answer(pResult, ERR_OK, s);
}

RTS_RESULT SecManUnregisterSetting(RTS_HANDLE hSetting) {
    State& st = S();
    std::lock_guard guard(st.lock);
    if (st.pool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    Setting* s = FindByHandle(hSetting);
    if (s == nullptr) return ERR_PARAMETER;
    // Unlinked first, since the list must not lead to a released record. Pointers the getters
    // returned into this record end with it.
    Unlink(s);
    Release(s);
    return ERR_OK;
}

RTS_HANDLE SecManFindSetting(RTS_UI32 cmpId, const char* pszName, RTS_RESULT* pResult) {
    State& st = S();
    std::lock_guard guard(st.lock);
    if (st.pool == RTS_INVALID_HANDLE) return Answer(pResult, ERR_NOT_INITIALIZED, nullptr);
    Setting* s = FindByName(cmpId, pszName);
    return Answer(pResult, s != nullptr ? ERR_OK : ERR_NO_OBJECT, s);
}

const SecManSelectableValue* SecManGetSelectableSetting(RTS_HANDLE hSetting, RTS_RESULT* pResult) {
    State& st = S();
    std::lock_guard guard(st.lock);
    Setting* s = FindByHandle(hSetting);
    if (s == nullptr || (s->flags & SECMAN_FLAG_SELECTABLE) == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // Comes before the stored value and overrides it. A table without a "YES" row falls through to
    // the normal path.
    if (st.createAllOnStartup.load() != 0 && std::strcmp(s->name, SECMAN_KEY_CREATE_SELF_SIGNED_CERT) == 0) {
        for (RTS_UI32 i = 0; i < s->count; ++i) {
            if (std::strcmp(s->values[i].pszText, "YES") == 0) {
                // Listings show this row as current too, but nothing is written to the
                // configuration and no event is posted.
                SetCurrent(s, static_cast<RTS_I32>(i));
                RtsSetResult(pResult, ERR_OK);
                return &s->values[i];
            }
        }
    }
    ReadStored(s);
    const RTS_I32 current = Current(s);
    // A table whose default names no row has no current row until one is read or written.
    if (current < 0 || static_cast<RTS_UI32>(current) >= s->count) {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    // Points into the owner's table, not into the record; after a change the owner must ask again
    // to get the new row.
    return &s->values[current];
}

const SecManEditableValue* SecManGetEditableSetting(RTS_HANDLE hSetting, RTS_RESULT* pResult) {
    State& st = S();
    std::lock_guard guard(st.lock);
    Setting* s = FindByHandle(hSetting);
    if (s == nullptr || (s->flags & SECMAN_FLAG_EDITABLE) == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    ReadStored(s);
    RtsSetResult(pResult, ERR_OK);
    // Points into the live record, so later writes show through it until the setting is
    // unregistered.
    return &s->value;
}

RTS_RESULT SecManFillCertificateInfo(RTS_UI32 /*cmpId*/, void* /*pCertificateInfo*/) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT SecManCheckTlsContext(void* /*pContext*/, void* /*pInfo*/) { return ERR_OK; }
