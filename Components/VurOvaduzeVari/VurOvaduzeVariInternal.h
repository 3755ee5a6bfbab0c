// What the parts of the text lists share: the chunk pools that hold keys and texts, the indexes
// and per-list tables, the component state and its lock, and the operations of the store, the
// file registry and the file parsers.
//
// Everything below runs under the component's one lock (Guard), which is recursive: the id
// walk's IEC function may read texts on the same thread.
#pragma once

#include "VurOvaduzeVariItf.h"

#include "CMHashTableItf.h"

struct ApplicationRecord;
struct IecTask;

namespace dyntext {

inline constexpr const char* kOwner = VUROVADUZEVARI_NAME;

// The two kinds of texts, each with its own index, key pool and text pool.
enum Kind : int { kDefault = 0, kLanguage = 1 };
inline constexpr int kKinds = 2;

inline constexpr RTS_UI32 kIndexBuckets = 100;
inline constexpr RTS_UI32 kTableBuckets = 10000;
// Records in static memory before the pools grow from the heap.
inline constexpr RTS_UI32 kStaticEntries = 500;
inline constexpr RTS_UI32 kStaticValues = 500;
inline constexpr RTS_UI32 kStaticFileEntries = 100;

// --- chunk pools (VurOvaduzeVariStore.cpp) ---------------------------------------------------------
// Keys and texts are packed into chunks of kChunkElements elements with a bump pointer and are
// never freed one by one; a reload rewinds the pool of its kind and fills the same chunks again.
inline constexpr RTS_UI32 kChunkElements = 30000;
inline constexpr RTS_UI32 kMaxChunks = 1000;
struct TextChunkPool {
    RTS_UI32 ulElementSize;   // 1 for keys, 2 for texts
    RTS_I32 iCurrent;         // the chunk being filled, -1 none
    RTS_I32 iLastAllocated;   // the last chunk allocated, -1 none
    RTS_UI8* pNext;           // the next free byte of the current chunk
    RTS_UI8* apChunks[kMaxChunks];
};
// Element room of n bytes in a pool; null when it cannot be had (logged).
void* ChunkAlloc(TextChunkPool& pool, RTS_UI32 ulElements);

// --- indexes, tables and values ----------------------------------------------------------------------
// One list's texts of one kind: id (bytes, case kept) -> DynamicTextValue. Head and buckets are
// one heap block.
struct TextListTable {
    CMHashTable table;
    CMHashEntry** ppBuckets;  // right behind the head
};
// List name (lower case) -> TextListTable, per kind.
struct TextListIndex {
    CMHashTable table;
    CMHashEntry* apBuckets[kIndexBuckets];
};

inline constexpr RTS_UI32 kTypeWide = 3;  // pText: NUL-terminated UTF-16
inline constexpr RTS_UI32 kTypePair = 4;  // pText: TextPair, the 8-bit form made on first demand
inline constexpr RTS_UI32 kFlagsInChunk = 0x101;
struct DynamicTextValue {
    void* pText;
    RTS_UI32 Type;
    RTS_UI32 Flags;
};
struct TextPair {
    char* psz;
    RTS_WCHAR* pwsz;
};

// --- functions bound by name (absent without the IEC task layer) ---------------------------------------
typedef IecTask* (*PFIecTaskGetCurrent)(RTS_RESULT* pResult);
typedef RTS_RESULT (*PFIecTaskCallIecFuncWithParams)(IecTask* hTask, ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc,
                                                     void* pParam, RTS_UI32 ulParamSize);
typedef void (*PFIecTaskRunCall)(void* pContext);
typedef RTS_RESULT (*PFIecTaskRunOutsideCall)(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc, PFIecTaskRunCall pfRun,
                                              void* pContext);
struct Imports {
    PFIecTaskGetCurrent iecTaskGetCurrent = nullptr;
    PFIecTaskCallIecFuncWithParams iecTaskCallIecFunc = nullptr;
    PFIecTaskRunOutsideCall iecTaskRunOutsideCall = nullptr;
};
// Written at the import step, before any hook; read-only afterwards.
Imports& Imp();

// --- the component state ---------------------------------------------------------------------------
struct State {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    // Key pools and text pools, each per kind.
    TextChunkPool keys[kKinds];
    TextChunkPool texts[kKinds];
    RTS_HANDLE hEntryPool = RTS_INVALID_HANDLE;  // CMHashEntry of every table and index
    RTS_HANDLE hValuePool = RTS_INVALID_HANDLE;  // DynamicTextValue
    RTS_UI32 ulEntryCapacity = 0;
    RTS_UI32 ulValueCapacity = 0;
    TextListIndex* pIndex[kKinds] = {nullptr, nullptr};
    char* pszLanguage = nullptr;  // lower case, heap; null: none
    bool bTextsAvailable = false;
    bool bHeapFailureLogged = false;
    // Depth of running id walks: a reload from inside one would free the table being walked.
    RTS_UI32 ulWalking = 0;

    // The file registry and the parsers' buffers (VurOvaduzeVariFiles.cpp).
    RTS_HANDLE hFilePool = RTS_INVALID_HANDLE;
    char szTextListPath[DYNTEXT_MAX_PATH] = "";
    RTS_UI32 ulMaxLine = 0;
    RTS_UI8* pReadBuffer = nullptr;   // ulMaxLine + 1 bytes
    char* pScratch = nullptr;         // ulMaxLine + 1 bytes: an 8-bit text with its escapes decoded
    RTS_WCHAR* pText = nullptr;       // ulMaxLine + 1 units: the text handed to the store
};
State& S();

// The component lock for the scope; without a lock (its creation failed) nothing is locked.
class Guard {
public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    RTS_HANDLE hLock_;
};

// Heap memory of the component; a failure is logged once per run.
void* AllocHeap(RTS_SIZE ulSize);
void FreeHeap(void* p);

// --- the store (VurOvaduzeVariStore.cpp) --------------------------------------------------------------
void PrepareChunkPools();
void FreeChunks();
RTS_RESULT CreateRecordPools();
void DeleteRecordPools();
// The list's table in the index of the kind, created when missing; null without the index or
// memory.
TextListTable* OpenList(Kind kind, const char* pszList, RTS_UI32 ulListLength);
// Stores a text under an id; the last text stored under an id wins. Nothing for an empty id or
// a null table.
void StoreText(TextListTable* pTable, Kind kind, const char* pId, RTS_UI32 ulIdLength, const RTS_WCHAR* pwszText);
// Rebuilds the texts of the kinds asked from every registered file.
void Reload(bool bDefaults, bool bLanguage);
// Both indexes and the current language are freed.
void DropAllTexts();
RTS_RESULT ChangeLanguage(char* pszLanguage);
// The text of an id (pointer into the component's memory), or an empty text.
const char* GetText(const char* pszList, const char* pszId, Kind kind);
const RTS_WCHAR* GetTextW(const char* pszList, const char* pszId, Kind kind);
// The id walk over a list's default texts.
RTS_RESULT IterateIds(const char* pszList, RTS_VOID_FCTPTR pfIecFunction, RTS_UI32 ulUserValue);

// --- files (VurOvaduzeVariFiles.cpp) -------------------------------------------------------------------
RTS_RESULT CreateFileRegistry();
void DeleteFileRegistry();
RTS_RESULT AllocateBuffers(RTS_UI32 ulMaxLine);
void FreeBuffers();
// 0 registered, 1 failed.
RTS_UI32 RegisterFile(const char* pszName);
// Drops all texts first; 0 when a registered file of that name (any letter case) was removed.
RTS_UI32 UnregisterFile(const char* pszName);
// Sets the text-list directory; it always ends with a separator.
void SetTextListPath(const char* pszPath);
// Every registered file: checked (and logged) in a first round, loaded in a second.
void LoadRegisteredFiles(bool bDefaults, bool bLanguage);

// --- the parsers (VurOvaduzeVariParse.cpp) ----------------------------------------------------------
// Reads one opened file whose first text byte is at the file's position; bUtf16 with bBigEndian
// for UTF-16 files. pszName is the name the file was opened by.
void ParseFile(RTS_HANDLE hFile, const char* pszName, bool bUtf16, bool bBigEndian, bool bDefaults, bool bLanguage);

}  // namespace dyntext
