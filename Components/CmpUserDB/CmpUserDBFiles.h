// What the user database file and the rights database file share besides the field reader and
// the attribute finder of the interface: the crash-safe rewrite, the take-over of the older file
// names, the check that a load read the whole file, the names the files can keep, and the
// number formats of their attributes.
#pragma once

#include "CmpStd.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace userdbfile {

// Writes the lines (each with its CR LF) as the new content of the file: into "<file>.tmp",
// flushed to the medium, then put in place of the file in one step, so that the file shows
// either its old or its new content whatever happens in between. The first error ends the
// writing, removes the temporary file and is the result (logged under cmpId: the file keeps its
// previous content); ERR_DISK_FULL for a full disk, never ERR_NO_OBJECT. A file that took the new
// content without the disk confirming it holds that content: ERR_OK, with a warning that says so.
// Callers take a failed write back in memory, so that a failure means the file is unchanged.
RTS_RESULT ReplaceFile(const char* pszFile, const std::vector<std::string>& lines, RTS_UI32 cmpId);
std::string TempName(const char* pszFile);

// Loads a file field by field: a missing or empty file first takes over a non-empty file of
// the older name; then each field is handed to onField, which answers whether it was an entry
// of the file, until the field reader stops. ERR_NO_OBJECT when the file cannot be opened, else
// the result of closing it. *pWhole tells whether the file was read to its end (nothing but
// blanks behind the point where the reader stopped) and, unless it held no field at all, gave
// an entry: a file that did not is damaged.
typedef std::function<bool(char* pszField, bool bEndOfLine)> FieldHandler;
RTS_RESULT LoadFields(const char* pszFile, const char* pszOldFile, RTS_UI32 cmpId, const FieldHandler& onField,
                      bool* pWhole);
// Deletes the file, its temporary file, its kept damaged copy and a file of the older name,
// which would be taken over at the next start.
void DeleteFiles(const char* pszFile, const char* pszOldFile);

// A file that a load read only up to its damage holds more than the database took from it.
// Before anything is written over it, its content is kept under "<file>.damaged" (only the
// runtime's user may read it), once: a copy that is there stays, a later damage never replaces
// the first one kept. ERR_OK when the file's content is kept there (now or before), and also
// when the file is gone; ERR_DUPLICATE when the copy there holds another content, so this one
// is not kept; the write's error otherwise. Each outcome but an earlier identical copy is logged
// under cmpId.
std::string DamagedName(const char* pszFile);
RTS_RESULT KeepDamaged(const char* pszFile, RTS_UI32 cmpId);
// ReplaceFile for a file whose last load found it damaged (bDamaged): written only once its
// content is kept (KeepDamaged), else it stays as it is and the result is ERR_FAILED, logged
// with the reason. A file written over that way is logged with where its old content lies.
RTS_RESULT ReplaceFileKeepingDamage(const char* pszFile, const std::vector<std::string>& lines, bool bDamaged,
                                    RTS_UI32 cmpId);

// True when the text can stand as a quoted value in a file and read back as it is: none of
// the characters that the file syntax uses (',' '#' ';' '"' '<' '>' '=') and no control
// character (below 0x20, 0x7F, 0xFF, which the reader takes for the end of the file).
bool IsWritableText(std::string_view text);

// True for an MD5 digest as the database keeps it: 32 hexadecimal digits (either case).
bool IsHexDigest(std::string_view text);

// An attribute value as a number: hexadecimal with an optional "0x", or decimal. Reading stops
// at the first other character; text that is no number gives 0; higher digits than 32 bits
// hold are dropped.
RTS_UI32 ParseHex(const char* pszValue);
RTS_UI32 ParseDecimal(const char* pszValue);

// " name=\"value\"" and " name=0x%08x": the attribute forms the files write.
std::string QuotedAttribute(const char* pszName, std::string_view value);
std::string HexAttribute(const char* pszName, RTS_UI32 value);

namespace testing {
// Called with the name of each step of ReplaceFile ("open", "write", "flush", "close",
// "replace") before it is taken; a test ends the process there to see what stays behind.
typedef void (*PFWriteStep)(const char* pszStep);
void SetWriteStepHook(PFWriteStep pfHook);
}  // namespace testing

}  // namespace userdbfile
