// The file dialog of the local visualisation: a modal dialog on the visualisation window's
// thread that lets an operator choose a file to open or a name to save under, answered as
// 8-bit text and completed with the first filter's extension when the operator typed none.
// The calling task runs at priority 254 while the dialog is open.
//
// On X11 the dialog is a small window with a path entry and OK/Cancel (an existing file's
// replacement is asked about); without a display the setting below answers it.
#pragma once

#include "CmpStd.h"
#include "SysWindowItf.h"

inline constexpr RTS_UI32 CMPID_SysWindowFileDialog = 282;
inline constexpr RTS_UI32 CMP_VERSION_SysWindowFileDialog = 0x03050F00;

struct SysWindowFileDialogParams {
    RTS_I32 nFilters;
    char** ppszFilters;    // each a description, a '|' and a file pattern
    RTS_UI8 bSave;         // non-zero: a save dialog, 0: an open dialog
    char* pszInitialName;  // null for none; every '/' in it becomes '\' in place
    char* pszTitle;
};

inline constexpr RTS_SIZE SYSWINDOWFILEDIALOG_PATH_SIZE = 255;  // 254 characters and the terminator
// Characters of the default extension taken from the first filter.
inline constexpr RTS_SIZE SYSWINDOWFILEDIALOG_MAX_EXTENSION = 29;
inline constexpr RTS_UI32 SYSWINDOWFILEDIALOG_PRIORITY = 254;

struct SysWindowFileDialogResult {
    RTS_UI32 ulReserved;  // left as it is
    char szPath[SYSWINDOWFILEDIALOG_PATH_SIZE];
};
static_assert(offsetof(SysWindowFileDialogResult, szPath) == 4);

// --- settings [SysWindowFileDialog] --------------------------------------------------------

inline constexpr const char* SYSWINDOWFILEDIALOG_SETTINGS_SECTION = "SysWindowFileDialog";
// What a dialog without display answers: the path chosen; empty (the default) cancels.
inline constexpr const char* SYSWINDOWFILEDIALOG_KEY_HEADLESS_ANSWER = "Headless.Answer";

// ERR_OK with the chosen path; ERR_NO_OBJECT (empty path) when cancelled or the dialog failed;
// ERR_PARAMETER for window -1 or a null description or result.
RTS_RESULT SysWindowFileDlgOpen(SysWindowHandle hOwner, SysWindowFileDialogParams* pParams,
                                SysWindowFileDialogResult* pResult);

extern "C" RTS_RESULT SysWindowFileDialog__Entry(ComponentEntryRecord* pRecord);
