// The security settings as the outside sees them: listed and written through the settings
// service as one section "SECURITY", shown by the shell command, and listed in the log once.
#include "CmpSecurityManagerInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace secman {

namespace {

// Presents the registered settings to the settings service, the shell and the log, and takes
// changed values back from the service. A query walks the list under the registry's lock and fills
// one block of the caller's pool per setting. A write goes from the event through Write, which
// finds the record by owner and key, to Apply, which checks, stores and then takes the value; the
// change event follows once the lock is released. DescribeSettings produces the text lines for
// both the shell and the log.
bool IsSecuritySection(const char* pszSection) {
    return pszSection == nullptr || pszSection[0] == '\0' || std::strcmp(pszSection, SECMAN_SECTION) == 0;
}

// The strings and rows are not copied: info points into the record and the owner's table, so it is
// usable only while the setting stays registered.
void Fill(SettgSettingInfo* info, Setting* s) {
    *info = SettgSettingInfo{};
    info->pszSection = s->cmpName;
    info->pszKey = s->name;
    info->pszDescription = s->description;
    if ((s->flags & SECMAN_FLAG_SELECTABLE) != 0) {
        const RTS_I32 current = Current(s);
        info->ulKind = SETTG_KIND_SELECTION;
        // Index -1 means no current row and must not reach the table; the service then gets a null
        // selection.
        info->pszSelection = current >= 0 ? const_cast<char*>(s->values[current].pszText) : nullptr;
        info->ulNumItems = s->count;
        info->pItems = s->listItems;
        return;
    }
    info->ulKind = SETTG_KIND_VALUE;
    info->ulValueType = s->value.ulType;
    if (s->value.ulType == SECMAN_TYPE_INTEGER) {
        info->ulValueSize = 4;
        // The unsigned word is shown as signed: 0xFFFFFFFF is listed as -1.
        info->iValue = static_cast<RTS_I32>(s->value.ulValue);
        info->iDefault = static_cast<RTS_I32>(s->defaultInteger);
    } else {
        info->ulValueSize = kTextSize;
        // Null tells a text that was never set from one that is set but empty; the default is an
        // empty string in the first case.
        info->pszValue = s->hasText ? s->text : nullptr;
        info->pszDefault = s->defaultText;
    }
}

// The text of a write: a selection's text, or a text value.
const char* TextOf(const SettgSettingInfo& info) {
    // An integer write has no text and gives null, which Apply refuses for selectable and text
    // settings.
    if (info.ulKind == SETTG_KIND_SELECTION) return info.pszSelection;
    return info.ulValueType == SETTG_TYPE_TEXT ? info.pszValue : nullptr;
}

// Applies one write under the lock; *pChanged tells whether the value changed. The value is
// stored first: one that cannot be stored is not taken and the failure is the answer.
RTS_RESULT Apply(Setting* s, const SettgSettingInfo& info, bool* pChanged) {
    *pChanged = false;
    const char* text = TextOf(info);
    if ((s->flags & SECMAN_FLAG_SELECTABLE) != 0) {
        if (text == nullptr) return ERR_PARAMETER;
        const RTS_I32 current = Current(s);
        // Writing the current text again succeeds without storing anything and without a change
        // event.
        if (current >= 0 && std::strcmp(s->values[current].pszText, text) == 0) return ERR_OK;
        // The whole text must match here, whereas ReadStored accepts a row that only begins the
        // stored text: "YES1" is refused as a write but would be read as "YES".
        for (RTS_UI32 i = 0; i < s->count; ++i) {
            if (std::strcmp(s->values[i].pszText, text) != 0) continue;
            const auto length = static_cast<RTS_I32>(strlen(text));
            const RTS_RESULT stored = SettgSetStringValue(s->cmpName, s->name, text, length);
            if (stored != ERR_OK) return stored;
            SetCurrent(s, static_cast<RTS_I32>(i));
            *pChanged = true;
            return ERR_OK;
        }
        return ERR_PARAMETER;
    }
    if (s->value.ulType == SECMAN_TYPE_INTEGER) {
        if (info.ulKind != SETTG_KIND_VALUE || info.ulValueType != SETTG_TYPE_INTEGER) return ERR_PARAMETER;
        const auto value = static_cast<RTS_UI32>(info.iValue);
        // Both sides are unsigned, so a written -1 equals a held 0xFFFFFFFF and counts as
        // unchanged.
        if (value == s->value.ulValue) return ERR_OK;
        const RTS_RESULT stored = SettgSetIntValue(s->cmpName, s->name, info.iValue, 10);
        if (stored != ERR_OK) return stored;
        SetInteger(s, value);
        *pChanged = true;
        return ERR_OK;
    }
    if (text == nullptr) return ERR_PARAMETER;
    // A text that was never set compares as empty, so writing "" to it returns ERR_OK and leaves
    // hasText false.
    if (std::strcmp(s->hasText ? s->text : "", text) == 0) return ERR_OK;
    const size_t length = strlen(text);
    // 254 characters are accepted and 255 are refused, before the store or the record is touched.
    if (length > SECMAN_MAX_TEXT_LEN) return ERR_BUFFERSIZE;
    const RTS_RESULT stored = SettgSetStringValue(s->cmpName, s->name, text, static_cast<RTS_I32>(length));
    if (stored != ERR_OK) return stored;
    // The tail is cleared first, so the text is terminated at every moment of the copy.
    std::memset(s->text + length, 0, sizeof(s->text) - length);
    // The terminator is already there: for a text of 3 characters the line above cleared bytes 3
    // to 255 of the 256.
    std::memcpy(s->text, text, length);
    s->hasText = true;
    // Needed for a setting declared without a default, whose pszValue was null until now.
    s->value.pszValue = s->text;
    *pChanged = true;
    return ERR_OK;
}

// Turns the section, a component name, into the owner's id and looks up the key under it. A
// missing name, an unknown component and an unknown key all give ERR_PARAMETER.
RTS_RESULT Write(const SettgSettingInfo& info) {
    if (info.pszSection == nullptr || info.pszKey == nullptr) return ERR_PARAMETER;
    RTS_UI32 cmpId = 0;
    if (CMGetCmpId(info.pszSection, &cmpId) != ERR_OK) return ERR_PARAMETER;
    bool changed = false;
    RTS_RESULT result = ERR_PARAMETER;
    {
        State& st = S();
        std::lock_guard guard(st.lock);
        if (Setting* s = FindByName(cmpId, info.pszKey)) result = Apply(s, info, &changed);
    }
    // Posted outside the guarded block, so a listener that calls back into the registry does not
    // meet the lock held by this write.
    if (changed) {
        SecManSettingChangedParameter parameter{0};
        const RTS_HANDLE hEvent = S().hChanged.load();
        if (hEvent != RTS_INVALID_HANDLE) {
            EventPost2(hEvent, SECMAN_EVTPARAMID_SETTING_CHANGED, SECMAN_EVTVERSION_SETTING_CHANGED, &parameter);
        }
    }
    return result;
}

}  // namespace

void OnSettingsQuery(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != EVT_SettgQuerySettings) return;
    const auto* query = static_cast<const SettgQueryParameter*>(pEventParam->pParameter);
    // A null or empty filter asks for all sections and so includes this one; another section's
    // name gets no rows.
    if (query == nullptr || !IsSecuritySection(query->pszSectionFilter)) return;
    State& st = S();
    std::lock_guard guard(st.lock);
    for (Setting* s = st.head; s != nullptr; s = s->next) {
        RTS_RESULT result = ERR_FAILED;
        void* block = MemPoolGetBlock2(query->hPool, 1, SECMAN_COMPONENT_NAME, &result);
        // When the pool has no block left the listing ends here; the rows appended so far stay in
        // it.
        if (block == nullptr) return;
        Fill(static_cast<SettgSettingInfo*>(block), s);
        MemPoolAppendUsedBlock(block);
    }
}

void OnSettingsWrite(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != EVT_SettgWriteAccess) return;
    auto* write = static_cast<SettgEventParameter*>(pEventParam->pParameter);
    // Writes of other categories leave with Result untouched, so the service handles them itself.
    if (write == nullptr || write->pszCategory == nullptr || std::strcmp(write->pszCategory, SECMAN_SECTION) != 0) {
        return;
    }
    const RTS_RESULT result = Write(write->Setting);
    // The write was taken over: the settings service must not write the key itself.
    write->Result = result == ERR_OK ? ERR_DONE_BY_LISTENER : result;
}

// Calls emit with the lock held, so emit must not call registry functions. Values come straight
// from the records, since registration has already read the stored ones.
void DescribeSettings(bool forShell, const std::function<void(const char*)>& emit) {
    char line[2 * kTextSize + 64];
    emit("--- Security Settings ---");
    State& st = S();
    std::lock_guard guard(st.lock);
    for (const Setting* s = st.head; s != nullptr; s = s->next) {
        snprintf(line, sizeof(line), "Cmp=%s, Setting=%s", s->cmpName, s->name != nullptr ? s->name : "");
        emit(line);
        if ((s->flags & SECMAN_FLAG_EDITABLE) != 0 && s->value.ulType == SECMAN_TYPE_INTEGER) {
            const long value = static_cast<RTS_I32>(s->value.ulValue);
            char suffix[48] = "";
            // With default 5 and value 7 the shell line ends in " [DEFAULT=5]"; the log never gets
            // this suffix.
            if (forShell && s->value.ulValue != s->defaultInteger) {
                const long defaultValue = static_cast<RTS_I32>(s->defaultInteger);
                snprintf(suffix, sizeof(suffix), " [DEFAULT=%ld]", defaultValue);
            }
            snprintf(line, sizeof(line), "\t\tsettingEditable.INT = %ld%s", value, suffix);
            emit(line);
        } else if ((s->flags & SECMAN_FLAG_EDITABLE) != 0) {
            // A text never set shows as empty in the shell but is marked in the log.
            const char* text = s->hasText ? s->text : (forShell ? "" : "[NULL POINTER]");
            const bool isDefault = forShell && std::strcmp(s->hasText ? s->text : "", s->defaultText) == 0;
            snprintf(line, sizeof(line), "\t\tsettingEditable.STR = %s%s", text, isDefault ? " [DEFAULT]" : "");
            emit(line);
        } else {
            const RTS_I32 current = Current(s);
            for (RTS_UI32 i = 0; i < s->count; ++i) {
                // Both marks can stand on one row: with the default in row 0 and row 0 current, it
                // ends in " [DEFAULT] <==". An index of -1 matches no row.
                snprintf(line, sizeof(line), "\t\tsetting[%ld] = %s%s%s", static_cast<long>(i), s->values[i].pszText,
                         static_cast<RTS_I32>(i) == s->defaultIndex ? " [DEFAULT]" : "",
                         static_cast<RTS_I32>(i) == current ? " <==" : "");
                emit(line);
            }
        }
    }
    if (forShell) emit("");
}

void LogListing() {
    // The exchange lets just one caller through until CH_INIT2 clears the flag again.
    if (S().listingLogged.exchange(true)) return;
    const LogComponentFilter filter = S().logFilter;
    // The line is passed as an argument and not as the format, so a percent sign in a setting's
    // text is printed as it is.
    DescribeSettings(false, [&filter](const char* line) { LogAdd2(filter, LOG_DEBUG, ERR_OK, 0, "%s", line); });
}

}  // namespace secman
