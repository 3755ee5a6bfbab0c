// The bitmap pool: the runtime's one table of images. It maps the names a visualisation uses for
// its images (a bare image id, or an id qualified by a library and a namespace, written with
// dots: "Ns.Lib.Logo") to the paths of image files on the device. Applications fill it through
// bmppoolregister and bmppoolunregister; the paint commands and the web server ask it for a path;
// the whole table can be written to a temporary content file and a content file read back.
//
// Every operation holds the pool's lock; paths and file names are copied into the caller's
// buffer under it.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpBitmapPool = 80;
inline constexpr RTS_UI32 CMP_VERSION_CmpBitmapPool = 0x03050F00;
inline constexpr const char* BMPPOOL_CMP_NAME = "CmpBitmapPool";

// [CmpBitmapPool] BitmapPath: the directory put in front of relative image paths given to
// BmpPoolRegister, and the directory of the temporary content files; read anew at each use.
inline constexpr const char* BMPPOOL_SETTINGS_SECTION = "CmpBitmapPool";
inline constexpr const char* BMPPOOL_KEY_BITMAP_PATH = "BitmapPath";
inline constexpr RTS_SIZE BMPPOOL_BITMAP_PATH_SIZE = 256;  // with the terminator

// BmpPoolGetPath: no entry fits the name.
inline constexpr RTS_RESULT BMPPOOL_ERR_NO_ENTRY = 13;

// A content file line is "<name> = <path>"; lines of this length or more are ignored.
inline constexpr RTS_SIZE BMPPOOL_MAX_LINE = 510;
// Temporary content files: "<BitmapPath>/IPCBitmapPool.tmb", then "IPCBitmapPool<n>.tmb".
inline constexpr const char* BMPPOOL_CONTENT_FILE_STEM = "IPCBitmapPool";
inline constexpr const char* BMPPOOL_CONTENT_FILE_EXTENSION = ".tmb";
// At start, temporary content files older than this are deleted.
inline constexpr RTS_UI32 BMPPOOL_CONTENT_FILE_MAX_AGE_S = 120;
// Every online client may have the pool written, and a file stays until it is read back or is
// old: without a bound, a client asking in a loop would fill the disk that boot projects and
// retain data are stored on. Younger files than this many are not written.
inline constexpr RTS_UI32 BMPPOOL_MAX_CONTENT_FILES = 100;

// Called for each entry in array order until it answers non-zero; it must not change the pool.
typedef RTS_I32 (*PF_BMPPOOL_FOREACH)(RTS_UINTPTR context, const char* pszName, const char* pszPath);

RTS_RESULT BmpPoolForeachEntry(RTS_UINTPTR context, PF_BMPPOOL_FOREACH pfCallback);
// Writes every entry into a new temporary content file and copies its name into the buffer;
// ERR_BUFFERSIZE, with no file created, when the name would not fit.
RTS_RESULT BmpPoolWriteContents(char* pszFileName, RTS_SIZE fileNameSize);
// Adds the entries of a content file (paths as they stand) and sorts the pool by name;
// bDelete deletes the file afterwards.
RTS_RESULT BmpPoolReadContents(const char* pszFileName, RTS_I32 bDelete);
RTS_RESULT BmpPoolClear(void);
// Copies the path of the image into the buffer: by the exact name (case ignored), else by its
// parts. BMPPOOL_ERR_NO_ENTRY when none fits, ERR_BUFFERSIZE (empty text) when the path is longer
// than the buffer takes.
RTS_RESULT BmpPoolGetPath(const char* pszName, char* pszPath, RTS_SIZE pathSize);
RTS_RESULT BmpPoolUnregister(const char* pszName);
// ERR_OK also when nothing could be added (empty name or path, BitmapPath too long, no memory).
RTS_RESULT BmpPoolRegister(const char* pszName, const char* pszPath);

extern "C" {
void bmppoolregister(bmppoolregister_struct* p);
void bmppoolunregister(bmppoolunregister_struct* p);

RTS_RESULT CmpBitmapPool__Entry(ComponentEntryRecord* pRecord);
}
