// Core dumps of applications stopped by an exception (CmpCoreDump): one file "<app>.core" with
// the application's identity, the call stack and stack memory of the failed task, the default
// logger's entries and the packed data areas, written by a task of its own while most
// application operations wait; and the core dump service group. The component exports no
// functions; what stands here is for its tests and fuzz targets.
#pragma once

#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpStd.h"

#include <vector>

inline constexpr RTS_UI32 CMPID_CmpCoreDump = 0x83;
inline constexpr RTS_UI32 CMP_VERSION_CmpCoreDump = 0x03050F00;
inline constexpr const char* COREDUMP_OWNER = "CmpCoreDump";

// Settings [CmpCoreDump].
inline constexpr const char* COREDUMP_SETTINGS_SECTION = "CmpCoreDump";
inline constexpr const char* COREDUMP_KEY_STORAGE_PATH = "StoragePath";
inline constexpr const char* COREDUMP_KEY_ADD_TIMESTAMP = "AddTimestampToFilename";
inline constexpr const char* COREDUMP_EXTENSION = ".core";

// Events of the component (parameter id 1, version 1).
inline constexpr RTS_UI32 COREDUMPEVT_PREPARE = 0x10001;  // CoreDumpEventParamPrepare: a Deny prevents the dump
inline constexpr RTS_UI32 COREDUMPEVT_DONE = 0x10002;     // CoreDumpEventParamDone
inline constexpr RTS_UI16 COREDUMPEVT_PARAMID = 1;
inline constexpr RTS_UI16 COREDUMPEVT_VERSION = 1;
struct CoreDumpEventParamPrepare {
    ApplicationRecord* pApp;
    RTS_UI32 Deny;
};
struct CoreDumpEventParamDone {
    ApplicationRecord* pApp;
};

// Exception codes that decide about a dump.
inline constexpr RTS_UI32 COREDUMP_EXCEPTION_RETAIN_IDENTITY = 0x24;
inline constexpr RTS_UI32 COREDUMP_EXCEPTION_PROCESSOR_LOAD_WATCHDOG = 0x105;

// The file: header, directory, sections (little-endian, nothing aligned).
inline constexpr RTS_UI32 COREDUMP_HEADER_SIZE = 35;
inline constexpr RTS_UI32 COREDUMP_SECTION_ENTRY_SIZE = 13;
inline constexpr RTS_UI32 COREDUMP_SECTION_AREA = 0;
inline constexpr RTS_UI32 COREDUMP_SECTION_CALLSTACK = 1;
inline constexpr RTS_UI32 COREDUMP_SECTION_STACK = 2;
inline constexpr RTS_UI32 COREDUMP_SECTION_LOG = 3;
inline constexpr RTS_UI8 COREDUMP_SECTION_FAILED = 0x01;
// Runs of the packed areas.
inline constexpr RTS_UI8 COREDUMP_RUN_LITERAL = 0x80;
inline constexpr RTS_UI8 COREDUMP_RUN_LONG = 0x40;
inline constexpr RTS_UI32 COREDUMP_MAX_RUN = 16383;
inline constexpr RTS_UI32 COREDUMP_MAX_CHUNK = 0x20000;
// A stack frame larger than this, or a frame chain that does not climb, ends the walk: the chain
// comes from memory that faulted.
inline constexpr RTS_UI32 COREDUMP_MAX_FRAME = 1024 * 1024;
inline constexpr RTS_UI32 COREDUMP_MAX_FRAMES = 1024;

// Service group 31.
inline constexpr RTS_UI16 SRV_COREDUMP_STACK = 1;
inline constexpr RTS_UI16 SRV_COREDUMP_NEWEST = 2;

// Packs bytes into runs, appended to pOut (the whole input as one chunk).
void CoreDumpPack(const RTS_UI8* pData, RTS_UI32 ulSize, std::vector<RTS_UI8>* pOut);
// Repeat runs of zeros for ulSize bytes, appended to pOut.
void CoreDumpPackZeros(RTS_UI32 ulSize, std::vector<RTS_UI8>* pOut);
// Expands runs; false for runs that are malformed or expand beyond ulMax bytes.
bool CoreDumpUnpack(const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32 ulMax, std::vector<RTS_UI8>* pOut);

// The file name of the application's dump (a new one per call with time stamps).
RTS_RESULT CoreDumpMakeFileName(ApplicationRecord* pApp, char* pszName, RTS_SIZE size);
// The application's newest dump: ERR_OK, or ERR_NO_OBJECT.
RTS_RESULT CoreDumpFindFile(ApplicationRecord* pApp, char* pszName, RTS_SIZE size);
// Writes the dump of the application now, in the calling thread; bOwnTask: pauses between pieces.
RTS_RESULT CoreDumpWrite(ApplicationRecord* pApp, RTS_UI32 bOwnTask);
// Whether an exception of the application gets a dump (the rules, event 0x10001 included).
RTS_UI32 CoreDumpShouldCreate(ApplicationRecord* pApp, RTS_UI32 ulExceptionCode);

RTS_RESULT CoreDumpServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);
