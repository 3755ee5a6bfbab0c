// The store's file access, through the file component (SysFile): names are mapped like every
// other file name, so relative names lie in the program's directory.
//
// Every rewrite is crash-safe: the new text is written completely into a replacement file in
// the target's directory (an unnamed file, or a named scratch file where the file system has
// none), flushed, given the temporary name (the file's name with its last character replaced
// by "_") and then renamed over the file, and the directory is synced. The temporary name
// therefore only ever shows a complete file, which a later load takes as the newest content.
#pragma once

#include "CmpStd.h"

#include <string>

namespace settingsfile {

// The writer's temporary name: the last character replaced by '_'.
std::string TempName(const std::string& name);

// Size in bytes; 0 when the file is missing or is no regular file.
RTS_UI64 Size(const char* name);
// Reads exactly size bytes from the start. ERR_NO_OBJECT when the file cannot be opened,
// ERR_FAILED when fewer bytes arrive.
RTS_RESULT ReadAll(const char* name, char* buffer, RTS_UI32 size);
// True when the file can be opened for appending (the test handle is closed at once).
bool CanAppend(const char* name);
// Creates the file empty when it does not exist; an existing file is never emptied.
RTS_RESULT CreateIfMissing(const char* name);
// Renames from over to and makes the rename durable.
RTS_RESULT Rename(const char* from, const char* to);
// Replaces the file's content crash-safely (see above). ERR_ACCESS_DENIED when no temporary
// file can be made, ERR_FAILED when writing, flushing or renaming fails; the old file then
// stays as it was.
RTS_RESULT Replace(const char* name, const char* data, RTS_UI32 size);
// Copies src to dst the same way. ERR_NO_OBJECT when src cannot be read.
RTS_RESULT Copy(const char* src, const char* dst);

// Test seams: a hook called when the temporary file is complete, just before the rename; and
// a switch that writes through a named scratch file as on file systems without unnamed files.
using BeforeRenameHook = void (*)(const char* tempName, const char* name);
void SetBeforeRenameHook(BeforeRenameHook hook);
void SetUseNamedScratchForTest(bool on);

}  // namespace settingsfile
