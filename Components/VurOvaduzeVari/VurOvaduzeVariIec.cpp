// The IEC functions of the text lists: lookups, language switch and loads, the file registry and
// the text-list directory, and the id walk. Each takes the component lock (the getters inside
// the lookup).
#include "VurOvaduzeVariInternal.h"

#include "CMUtlItf.h"
#include "SysFileItf.h"

#include <cstring>

using namespace dyntext;

namespace {

// An IEC STRING of the default length in place: lower-cased up to its terminator or its end,
// also when it names the current language already.
void ChangeLanguageInPlace(char (&language)[DYNTEXT_IEC_STRING_SIZE]) {
    char copy[DYNTEXT_IEC_STRING_SIZE];
    const RTS_SIZE length = strnlen(language, sizeof(language) - 1);
    memcpy(copy, language, length);
    copy[length] = '\0';
    CMUtlStrToLower(copy);
    memcpy(language, copy, length);
    Guard guard;
    // An empty name changes nothing; no result goes back.
    ChangeLanguage(copy);
}

// Maps a name from IEC code; false when it cannot be mapped.
bool MapIecName(const char* pszName, RTS_UI32 ulUse, char (&mapped)[DYNTEXT_MAX_PATH]) {
    return pszName != nullptr && SysFileGetIecPath2(pszName, ulUse, mapped, DYNTEXT_MAX_PATH - 1) == ERR_OK;
}

}  // namespace

extern "C" {

void visufctgettext(visufctgettext_struct* p) {
    if (p != nullptr) p->VisuFctGetText = const_cast<char*>(GetText(p->pszTextList, p->pszTextIndex, kLanguage));
}

void visufctgettextw(visufctgettextw_struct* p) {
    if (p != nullptr) p->VisuFctGetTextW = const_cast<RTS_WCHAR*>(GetTextW(p->pszTextList, p->pszTextIndex, kLanguage));
}

void visufctgetdefaulttext(visufctgetdefaulttext_struct* p) {
    if (p != nullptr) p->VisuFctGetText = const_cast<char*>(GetText(p->pszTextList, p->pszTextIndex, kDefault));
}

void visufctgetdefaulttextw(visufctgetdefaulttextw_struct* p) {
    if (p != nullptr) p->VisuFctGetTextW = const_cast<RTS_WCHAR*>(GetTextW(p->pszTextList, p->pszTextIndex, kDefault));
}

void dynamictextgettext(dynamictextgettext_struct* p) { visufctgettext(p); }
void dynamictextgettextw(dynamictextgettextw_struct* p) { visufctgettextw(p); }
void dynamictextgetdefaulttext(dynamictextgetdefaulttext_struct* p) { visufctgetdefaulttext(p); }
void dynamictextgetdefaulttextw(dynamictextgetdefaulttextw_struct* p) { visufctgetdefaulttextw(p); }

void visufctchangelanguage(visufctchangelanguage_struct* p) {
    if (p != nullptr) ChangeLanguageInPlace(p->sLanguage);
}

void dynamictextchangelanguage(dynamictextchangelanguage_struct* p) { visufctchangelanguage(p); }

void dynamictextgetcurrentlanguage(dynamictextgetcurrentlanguage_struct* p) {
    if (p == nullptr) return;
    Guard guard;
    const char* language = S().pszLanguage != nullptr ? S().pszLanguage : "";
    CMUtlSafeStrCpy(p->DynamicTextGetCurrentLanguage, sizeof(p->DynamicTextGetCurrentLanguage), language);
}

void dynamictextloaddefaulttexts(dynamictextloaddefaulttexts_struct* p) {
    if (p == nullptr) return;
    Guard guard;
    Reload(true, false);
    p->DynamicTextLoadDefaultTexts = ERR_OK;
}

void dynamictextreloadtexts(dynamictextreloadtexts_struct* p) {
    if (p == nullptr) return;
    Guard guard;
    Reload(true, true);
    p->DynamicTextReloadTexts = ERR_OK;
}

void dynamictextregisterfile(dynamictextregisterfile_struct* p) {
    char mapped[DYNTEXT_MAX_PATH] = "";
    if (p == nullptr || !MapIecName(p->pszFileName, SYSFILE_TYPE_FILE, mapped)) return;
    Guard guard;
    p->DynamicTextRegisterFile = RegisterFile(mapped);
}

void dynamictextunregisterfile(dynamictextunregisterfile_struct* p) {
    char mapped[DYNTEXT_MAX_PATH] = "";
    if (p == nullptr || !MapIecName(p->pszFileName, SYSFILE_TYPE_FILE, mapped)) return;
    Guard guard;
    p->DynamicTextUnregisterFile = UnregisterFile(mapped);
}

void dynamictextregisterpath(dynamictextregisterpath_struct* p) {
    char mapped[DYNTEXT_MAX_PATH] = "";
    if (p == nullptr || !MapIecName(p->pszPath, SYSFILE_TYPE_DIRECTORY, mapped)) return;
    Guard guard;
    SetTextListPath(mapped);
    p->DynamicTextRegisterPath = ERR_OK;
}

void dynamictextiterateindices(dynamictextiterateindices_struct* p) {
    if (p == nullptr) return;
    if (p->pszTextList == nullptr || p->pszTextList[0] == '\0' || p->ppfIecFunction == nullptr ||
        *p->ppfIecFunction == nullptr) {
        p->DynamicTextIterateIndices = ERR_PARAMETER;
        return;
    }
    Guard guard;
    p->DynamicTextIterateIndices = IterateIds(p->pszTextList, *p->ppfIecFunction, p->ulUserValue);
}

}  // extern "C"
