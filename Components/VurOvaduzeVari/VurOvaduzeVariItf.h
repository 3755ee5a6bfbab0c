// Text lists: texts by list and id for application code (chiefly visualisations), a default text
// that is the same in every language and a text in the current language.
//
// The texts come from text-list files: one file per list (its base name, lower case, without the
// extension, names the list), one line per id, a column for the default text and one per
// language. ".txt" files separate their fields with tabulators, all others with ';'. Files are
// 8-bit (code page 1252) or UTF-16 with a byte-order mark (either byte order). Files are
// registered at start ([VurOvaduzeVari] TextListFile.<n>) or by application code; their texts are
// loaded only by a change of language or by the explicit loads, and a registered file that is not
// found is looked for once more in the text-list directory.
//
// Texts handed out stay valid until the next reload of their kind (default or language): they
// live in large chunks that a reload rewinds and fills again. A lookup that finds nothing gives an
// empty text, never a null pointer. The component offers no online service and no native exports.
#pragma once

#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_VurOvaduzeVari = 81;
inline constexpr RTS_UI32 CMP_VERSION_VurOvaduzeVari = RTS_CMP_VERSION;
inline constexpr const char* VUROVADUZEVARI_NAME = "VurOvaduzeVari";

// --- settings ([VurOvaduzeVari]) -----------------------------------------------------------------
inline constexpr const char* DYNTEXT_SETTINGS_SECTION = "VurOvaduzeVari";
// Size in bytes of the read buffer for text-list files: the longest line it reads.
inline constexpr const char* DYNTEXT_KEY_MAX_LINE = "MaxTextListLine";
inline constexpr RTS_I32 DYNTEXT_DEFAULT_MAX_LINE = 50000;
// Bounds of MaxTextListLine: a smaller or larger value is logged and replaced by the bound.
inline constexpr RTS_I32 DYNTEXT_MIN_MAX_LINE = 16;
inline constexpr RTS_I32 DYNTEXT_MAX_MAX_LINE = 16 * 1024 * 1024;
// The text-list directory, where a registered file that is not found is looked for.
inline constexpr const char* DYNTEXT_KEY_PATH = "TextListPath";
inline constexpr const char* DYNTEXT_DEFAULT_PATH = "$visu$";
// Files registered at start: TextListFile.0, TextListFile.1, ... up to the first missing number.
inline constexpr const char* DYNTEXT_KEY_FILE = "TextListFile";
// The language switched to at start; empty or missing: none.
inline constexpr const char* DYNTEXT_KEY_STARTUP_LANGUAGE = "StartupLanguage";

// Buffer size of file names, of the text-list directory and of the names IEC code hands over.
inline constexpr RTS_SIZE DYNTEXT_MAX_PATH = 256;
// IEC STRING of the default length (80 characters) with its terminator.
inline constexpr RTS_SIZE DYNTEXT_IEC_STRING_SIZE = 81;

// --- IEC functions (host ABI, the result in the last field) ---------------------------------------
// The getters answer a pointer into the component's memory, valid until the next reload of its
// kind; an empty text when the list, the id or the texts are not there.
struct visufctgettext_struct {
    char* pszTextList;
    char* pszTextIndex;
    char* VisuFctGetText;
};
struct visufctgettextw_struct {
    char* pszTextList;
    char* pszTextIndex;
    RTS_WCHAR* VisuFctGetTextW;
};
typedef visufctgettext_struct visufctgetdefaulttext_struct;
typedef visufctgettextw_struct visufctgetdefaulttextw_struct;
typedef visufctgettext_struct dynamictextgettext_struct;
typedef visufctgettextw_struct dynamictextgettextw_struct;
typedef visufctgettext_struct dynamictextgetdefaulttext_struct;
typedef visufctgettextw_struct dynamictextgetdefaulttextw_struct;

// The language as an IEC STRING at the start of the record; it is lower-cased in place.
struct visufctchangelanguage_struct {
    char sLanguage[DYNTEXT_IEC_STRING_SIZE];
};
typedef visufctchangelanguage_struct dynamictextchangelanguage_struct;

struct dynamictextgetcurrentlanguage_struct {
    char DynamicTextGetCurrentLanguage[DYNTEXT_IEC_STRING_SIZE];
};
struct dynamictextloaddefaulttexts_struct {
    RTS_UI32 DynamicTextLoadDefaultTexts;
};
struct dynamictextreloadtexts_struct {
    RTS_UI32 DynamicTextReloadTexts;
};
// 0 done, 1 failed; untouched when the name cannot be mapped.
struct dynamictextregisterfile_struct {
    char* pszFileName;
    RTS_UI32 DynamicTextRegisterFile;
};
struct dynamictextunregisterfile_struct {
    char* pszFileName;
    RTS_UI32 DynamicTextUnregisterFile;
};
struct dynamictextregisterpath_struct {
    char* pszPath;
    RTS_UI32 DynamicTextRegisterPath;
};

// The id walk: the IEC function in the cell is called once per id of the list's default texts
// with DynTextIterateParams and the walk goes on while it answers TRUE. Result: 0, ERR_PARAMETER
// for a null pointer or an empty list name, ERR_NO_OBJECT when the list has no default texts,
// ERR_EXCEPTION when the IEC function raised an exception (the walk ends there).
struct DynTextIterateParams {
    char* pszTextIndex;  // the id, NUL-terminated
    RTS_UI32 ulUserValue;
    RTS_UI8 bContinue;   // out: TRUE (non-zero) to go on
};
struct dynamictextiterateindices_struct {
    char* pszTextList;
    RTS_VOID_FCTPTR* ppfIecFunction;  // the cell that holds the IEC function's address
    RTS_UI32 ulUserValue;
    RTS_UI32 DynamicTextIterateIndices;
};

// Host layout: pointers where the records hold them, natural alignment.
static_assert(offsetof(visufctgettext_struct, VisuFctGetText) == 2 * sizeof(void*));
static_assert(offsetof(visufctgettextw_struct, VisuFctGetTextW) == 2 * sizeof(void*));
static_assert(sizeof(visufctchangelanguage_struct) == DYNTEXT_IEC_STRING_SIZE);
static_assert(offsetof(dynamictextregisterfile_struct, DynamicTextRegisterFile) == sizeof(void*));
static_assert(offsetof(DynTextIterateParams, ulUserValue) == sizeof(void*) &&
              offsetof(DynTextIterateParams, bContinue) == sizeof(void*) + 4);
static_assert(offsetof(dynamictextiterateindices_struct, ulUserValue) == 2 * sizeof(void*) &&
              offsetof(dynamictextiterateindices_struct, DynamicTextIterateIndices) == 2 * sizeof(void*) + 4);

extern "C" {
void visufctgettext(visufctgettext_struct* p);
void visufctgettextw(visufctgettextw_struct* p);
void visufctgetdefaulttext(visufctgetdefaulttext_struct* p);
void visufctgetdefaulttextw(visufctgetdefaulttextw_struct* p);
void dynamictextgettext(dynamictextgettext_struct* p);
void dynamictextgettextw(dynamictextgettextw_struct* p);
void dynamictextgetdefaulttext(dynamictextgetdefaulttext_struct* p);
void dynamictextgetdefaulttextw(dynamictextgetdefaulttextw_struct* p);
void visufctchangelanguage(visufctchangelanguage_struct* p);
void dynamictextchangelanguage(dynamictextchangelanguage_struct* p);
void dynamictextgetcurrentlanguage(dynamictextgetcurrentlanguage_struct* p);
void dynamictextloaddefaulttexts(dynamictextloaddefaulttexts_struct* p);
void dynamictextreloadtexts(dynamictextreloadtexts_struct* p);
void dynamictextregisterfile(dynamictextregisterfile_struct* p);
void dynamictextunregisterfile(dynamictextunregisterfile_struct* p);
void dynamictextregisterpath(dynamictextregisterpath_struct* p);
void dynamictextiterateindices(dynamictextiterateindices_struct* p);

RTS_RESULT VurOvaduzeVari__Entry(ComponentEntryRecord* pRecord);
}
