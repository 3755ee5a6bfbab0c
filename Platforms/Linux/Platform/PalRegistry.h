// The device's registry, emulated: a tree of keys under one root, each key holding typed
// values. Key and value names compare without regard to case (ASCII letters) and keep the
// case they were created with. The tree lives in memory and is persisted on Flush() into
// one text file in a directory the caller gives (the runtime's directory); the file is
// replaced atomically, so a crash leaves either the old or the new content.
//
// File format (UTF-8, one item a line):
//   # comment
//   [Software\ZQ\ZQDriver]                      a key; every key of the tree has its line
//   "Dll"=sz:"/opt/rt/SysDrvZQCE.dll"           REG_SZ / REG_EXPAND_SZ (expand_sz:)
//   "Order"=dword:00000004                      REG_DWORD
//   "Addresses"=multi_sz:"10.0.0.1","10.0.0.2"  REG_MULTI_SZ
//   "Blob"=hex:01,ab,ff                         REG_BINARY
//   "Odd"=hex(1):41,00,42                       any type with its raw bytes (text that is not
//                                               a clean terminated string is kept this way)
// Quoted texts escape \\ \" \n \r \t and other control characters as \xHH.
// A line that does not parse is reported and skipped; the rest of the file still loads.
#pragma once

#include "CmpStd.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pal {

// Value types (the device's numbering).
using RegType = RTS_UI32;
inline constexpr RegType kRegNone = 0;
inline constexpr RegType kRegSz = 1;
inline constexpr RegType kRegExpandSz = 2;
inline constexpr RegType kRegBinary = 3;
inline constexpr RegType kRegDword = 4;
inline constexpr RegType kRegMultiSz = 7;

// A key handle; nullptr (kRegRoot) stands for the root key.
using RegKeyHandle = RTS_HANDLE;
inline constexpr RegKeyHandle kRegRoot = nullptr;

inline constexpr size_t kRegMaxKeyNameLength = 255;
inline constexpr size_t kRegMaxValueNameLength = 16383;

// Name of the registry file inside the directory given to Open().
inline constexpr const char* kRegistryFileName = "Registry.txt";

// One value. Text types hold UTF-16LE code units with their terminating zero, as the
// device stores them; QueryString/SetString convert from and to UTF-8.
struct RegValue {
    std::string name;
    RegType type = kRegNone;
    std::vector<RTS_UI8> data;
};

// A line of a registry text that was skipped.
struct RegProblem {
    unsigned line = 0;
    std::string reason;
    std::string text;
};

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Attaches the registry file in `directory` and loads it, replacing the tree in memory
    // (handles opened before become stale). A missing file gives an empty registry; a file
    // that exists but cannot be read fails with ERR_FAILED and nothing is attached, so a
    // later flush cannot overwrite it. A leftover temporary file of an interrupted flush is
    // ignored. When lines had to be skipped, the file as found is kept as "<file>.damaged"
    // (once: a copy there stays) before a flush writes over it; a flush fails until it is.
    RTS_RESULT Open(const std::string& directory, std::vector<RegProblem>* problems = nullptr);
    // Flushes pending changes and detaches the file; the tree is emptied.
    RTS_RESULT Close();
    // Path of the attached file, empty when none.
    std::string FilePath() const;

    // Merges a registry text (the file format) into the tree: keys are created, values set.
    // Bad lines are reported and skipped. ERR_OK when every line was taken, else ERR_FAILED.
    RTS_RESULT Seed(std::string_view text, std::vector<RegProblem>* problems = nullptr);

    // Keys. `path` is relative to `parent` with "\" between names; an empty path names
    // `parent` itself. Every returned handle must be closed with CloseKey.
    RTS_RESULT CreateKey(RegKeyHandle parent, std::string_view path, RegKeyHandle* phKey, bool* pCreated = nullptr);
    RTS_RESULT OpenKey(RegKeyHandle parent, std::string_view path, RegKeyHandle* phKey);
    RTS_RESULT CloseKey(RegKeyHandle hKey);
    // Deletes the key with all its subkeys and values. Open handles to them become stale:
    // every call with such a handle answers ERR_NO_OBJECT except CloseKey.
    RTS_RESULT DeleteKey(RegKeyHandle parent, std::string_view path);

    // Values. A value name may be empty (the key's default value).
    RTS_RESULT SetValue(RegKeyHandle hKey, std::string_view name, RegType type, const void* pData, RTS_UI32 size);
    RTS_RESULT SetString(RegKeyHandle hKey, std::string_view name, std::string_view utf8, RegType type = kRegSz);
    RTS_RESULT SetDword(RegKeyHandle hKey, std::string_view name, RTS_UI32 value);
    RTS_RESULT SetMultiString(RegKeyHandle hKey, std::string_view name, const std::vector<std::string>& utf8);
    // Copies the data into pBuffer. *pSize holds the buffer size on entry and the data size
    // on return; a buffer that is too small gives ERR_BUFFERSIZE, pBuffer null only asks the size.
    RTS_RESULT QueryValue(RegKeyHandle hKey, std::string_view name, RegType* pType, void* pBuffer, RTS_UI32* pSize);
    RTS_RESULT QueryValue(RegKeyHandle hKey, std::string_view name, RegValue* pValue);
    // REG_SZ or REG_EXPAND_SZ as UTF-8, up to the first zero; other types give ERR_TYPE_MISMATCH.
    RTS_RESULT QueryString(RegKeyHandle hKey, std::string_view name, std::string* pUtf8);
    // REG_DWORD (exactly 4 bytes); other types give ERR_TYPE_MISMATCH.
    RTS_RESULT QueryDword(RegKeyHandle hKey, std::string_view name, RTS_UI32* pValue);
    RTS_RESULT DeleteValue(RegKeyHandle hKey, std::string_view name);

    // Enumeration in name order (case-insensitive); ERR_NO_MORE_ENTRIES past the end.
    RTS_RESULT EnumKey(RegKeyHandle hKey, RTS_UI32 index, std::string* pName);
    RTS_RESULT EnumValue(RegKeyHandle hKey, RTS_UI32 index, RegValue* pValue);

    // Writes the tree to the attached file when it changed since the last write:
    // temporary file, fsync, rename over the file, fsync of the directory.
    // ERR_NOT_INITIALIZED without an attached file.
    RTS_RESULT Flush();

    // Inspection for tests and diagnostics.
    std::string Dump() const;  // the whole tree in the file format
    bool KeyExists(std::string_view path) const;
    std::optional<RegValue> Lookup(std::string_view keyPath, std::string_view name) const;
    size_t OpenHandleCount() const;
    bool Dirty() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The process's registry, used by the runtime and the device manager.
Registry& TheRegistry();

// UTF-8 <-> UTF-16LE helpers for registry text values.
// Encodes with a terminating zero; false for invalid UTF-8.
bool RegEncodeString(std::string_view utf8, std::vector<RTS_UI8>* pData);
// Decodes up to the first zero code unit; unpaired surrogates become U+FFFD.
std::string RegDecodeString(const std::vector<RTS_UI8>& data);

}  // namespace pal
