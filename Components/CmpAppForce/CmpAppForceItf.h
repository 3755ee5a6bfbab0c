// Forcing of application variables (CmpAppForce): the force list of each application, applied at
// the input and output slots of every task cycle, the persistent force file "<app>.frc" and the
// force service group. Application management and monitoring bind these functions by name.
#pragma once

#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpAppForce = 0x74;
inline constexpr RTS_UI32 CMP_VERSION_CmpAppForce = 0x03050F00;
inline constexpr const char* APPFORCE_OWNER = "CmpAppForce";

// The slots of a task cycle at which forces are written: after the inputs, before the outputs.
inline constexpr RTS_I32 APPFORCE_SLOT_INPUTS = 15000;
inline constexpr RTS_I32 APPFORCE_SLOT_OUTPUTS = 45000;
// Entries in the component's static pool; more come from the heap one at a time.
inline constexpr RTS_UI32 APPFORCE_POOL_ENTRIES = 10;
// What one application's force list holds at most: entries, and bytes of forced values (each entry
// keeps its value and the value it saved, so twice that in memory). A programming system forces a
// few hundred variables; the bounds keep clients from filling the heap with byte ranges. Read from
// the configuration file at each new force (values below 1 count as 1); a force beyond them is
// refused with ERR_NO_MEMORY.
inline constexpr const char* APPFORCE_SETTINGS_SECTION = "CmpAppForce";
inline constexpr const char* APPFORCE_KEY_MAX_ENTRIES = "MaxEntriesPerApplication";
inline constexpr RTS_I32 APPFORCE_DEFAULT_MAX_ENTRIES = 4096;
inline constexpr const char* APPFORCE_KEY_MAX_VALUE_BYTES = "MaxValueBytesPerApplication";
inline constexpr RTS_I32 APPFORCE_DEFAULT_MAX_VALUE_BYTES = 4 * 1024 * 1024;

// AppAddForceValue: a bit or property reference of size 0.
inline constexpr RTS_RESULT APPFORCE_ERR_ZERO_SIZE = 54;

// AppForceEntry::Flags
inline constexpr RTS_UI32 APPFORCE_FLAG_SAVED = 0x1;    // SavedValue holds the pre-force value
inline constexpr RTS_UI32 APPFORCE_FLAG_RESTORE = 0x2;  // write it back when the entry is freed

// Service ids of the force group (also answered in the application group).
inline constexpr RTS_UI16 SRV_FORCE_RELEASE_ALL = 32;
inline constexpr RTS_UI16 SRV_FORCE_READ = 33;
// Results of the read service.
inline constexpr RTS_UI16 APPFORCE_READ_NO_FORCES = 2;
inline constexpr RTS_UI16 APPFORCE_READ_GUID_MISMATCH = 0x503;
inline constexpr RTS_UI16 APPFORCE_READ_BUFFER_FULL = 0x303;

// A value holder of an entry: a value above 8 bytes lies in a heap buffer of the entry's value size.
struct AppForceHolder {
    RTS_UI16 IsAllocated;
    RTS_UI16 Reserved;
    union {
        RTS_UI8* pBuffer;
        RTS_UI8 Inline[8];
    };
    RTS_UI8* Data() { return IsAllocated != 0 ? pBuffer : Inline; }
    const RTS_UI8* Data() const { return IsAllocated != 0 ? pBuffer : Inline; }
};
static_assert(sizeof(AppForceHolder) == 16);

// One forced variable. RefCount is 1 while the entry is only on its list; every walk that works
// on the entry outside the list lock holds one more.
struct AppForceEntry {
    RTS_I32 RefCount;
    RTS_UI32 Flags;
    AppForceVarRef Reference;
    AppForceHolder ForceValue;
    AppForceHolder SavedValue;
};
static_assert(sizeof(AppForceEntry) == 64 && offsetof(AppForceEntry, ForceValue) % 8 == 0);

// The bytes of a reference's value: Size for byte ranges and properties, 1 for a bit, 0 for
// anything else.
RTS_UI32 AppForceValueSize(const AppForceVarRef* pRef);

RTS_RESULT AppForceInit(ApplicationRecord* pApp);
RTS_RESULT AppForceExit(ApplicationRecord* pApp, RTS_UI32 bKeepForceFile);
RTS_RESULT AppAddForceValue(ApplicationRecord* pApp, AppForceVarRef* pRef, AppForceValue* pValue);
RTS_RESULT AppReleaseForceValue(ApplicationRecord* pApp, AppForceVarRef* pRef, RTS_UI32 bRestore);
AppForceEntry* AppGetFirstForce(ApplicationRecord* pApp, RTS_RESULT* pResult);
AppForceEntry* AppGetNextForce(ApplicationRecord* pApp, AppForceEntry* hPrevious, RTS_RESULT* pResult);
RTS_RESULT AppReleaseAllForceValues(ApplicationRecord* pApp, RTS_UI32 bKeepForceFile);
RTS_RESULT AppCreatePersistentForce(ApplicationRecord* pApp);
RTS_RESULT AppLoadPersistentForce(ApplicationRecord* pApp);
RTS_RESULT AppDeletePersistentForce(ApplicationRecord* pApp);
RTS_RESULT AppForceServiceHandler2(RTS_UI32 ulChannelId, ServiceHeader* pHeader, RTS_UI8* pRequest,
                                   RTS_UI32 ulRequestSize, DataUnit* pReply);

// The force file: tag ids and the record layout.
inline constexpr RTS_UI32 APPFORCE_TAG_HEADER = 0xC30;
inline constexpr RTS_UI32 APPFORCE_TAG_RECORD = 0xC31;
inline constexpr RTS_UI32 APPFORCE_RECORD_FIXED = 56;  // entry bytes at the start of a record's content

// Encodes one record tag (header, the entry bytes, the buffered values, fill) into pOut; the
// number of bytes, or 0 when ulOutSize is too small.
RTS_UI32 AppForceEncodeRecord(const AppForceEntry* pEntry, RTS_UI8* pOut, RTS_UI32 ulOutSize);
// Reads the content of one record tag: the reference and the forced value (a holder that points
// into pContent when the value is buffered). ERR_OK, or ERR_FAILED for a record that is shorter
// than its reference and value need or names no value size.
RTS_RESULT AppForceDecodeRecord(const RTS_UI8* pContent, RTS_UI32 ulSize, AppForceVarRef* pRef, AppForceValue* pValue);
// Calls fnAdd for every well-formed record of a whole force file image; ERR_OK, or ERR_FAILED
// at the first record without value size, at tags that do not run to the end of the data, or for
// a file that holds another number of records than its header announces (the records before the
// damage were passed on).
typedef RTS_RESULT (*PFAppForceRecordSink)(void* pContext, AppForceVarRef* pRef, AppForceValue* pValue);
RTS_RESULT AppForceParseFile(RTS_UI8* pData, RTS_UI32 ulSize, PFAppForceRecordSink pfSink, void* pContext);
