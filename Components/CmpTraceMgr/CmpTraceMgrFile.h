// What the writer and the reader of the packet file share: the file's version, its line limits,
// the value formats by type class and the Base64 of monitoring programs.
//
// A file is 8-bit text of "key; value" lines. Values of a sample or of the trigger level are
// written in the format of their type class; REAL and LREAL with as many digits as it takes to
// read the same bits back, in their own width. Files of the older fixed-point form still read.
#pragma once

#include "CmpTraceMgrInternal.h"

namespace tracemgr {

inline constexpr RTS_UI32 TRACE_FILE_VERSION = 0x03050F0A;
// A packet file is written under its name with this suffix and then renamed into place.
inline constexpr const char* TRACE_FILE_TEMP_SUFFIX = ".tmp";
// A line's characters with its line feed; the byte-code line alone may be longer.
inline constexpr RTS_SIZE kFileLineSize = 256;
// The longest byte-code line the reader takes: a 16-bit program in Base64 and its key.
inline constexpr RTS_SIZE kFileLongLineSize = ((0xFFFF + 2) / 3) * 4 + kFileLineSize;
// The reader's limit of records of one file when no array is given.
inline constexpr RTS_RESULT TRACE_ERR_NO_RECORD_ARRAY = 22;

// The bytes a sample of that type class takes in the file (0: the class is not written).
RTS_UI32 FileValueWidth(RTS_UI32 typeClass);
// Formats the value (the first FileValueWidth bytes of pValue) into pszOut; "0" for a class
// without a format.
void FormatFileValue(const RTS_UI8* pValue, RTS_UI32 typeClass, char* pszOut, RTS_SIZE outSize);
// Scans a value of that class from the text into an 8-byte buffer (zero-filled first); false
// when the text does not scan or the class has no format. A number beyond the class's range
// is false as well, and sets *pbOutOfRange where given.
bool ScanFileValue(const char* pszText, RTS_UI32 typeClass, RTS_UI8* pValue, bool* pbOutOfRange = nullptr);
// True when the first character after the blanks that strtoul and its kin skip is a minus sign:
// they would take the number negated, as a large unsigned one.
bool HasSignAfterBlanks(const char* pszText);

// RFC 4648 Base64 with '=' padding.
RTS_SIZE Base64Size(RTS_SIZE bytes);
void Base64Encode(const RTS_UI8* pData, RTS_SIZE bytes, char* pszOut);
// Decodes exactly `bytes` bytes from the text; false for text that is not that many bytes of
// Base64.
bool Base64Decode(const char* pszText, RTS_SIZE textLength, RTS_UI8* pOut, RTS_SIZE bytes);

// What a file holds beyond the configuration: the state of a stopped packet whose trigger fired.
struct FileTriggerExtras {
    bool present;  // the four lines were there
    RTS_UI32 Date;
    RTS_UI64 Timestamp;
    RTS_UI32 State;
    RTS_UI64 StartTime;
};

// The writer (CmpTraceMgrFileWrite.cpp): the packet's file at that path, written whole under a
// temporary name and put in place in one step.
RTS_RESULT WritePacketFile(TracePacket* pPacket, const char* pszPath);

// The reader (CmpTraceMgrFileRead.cpp). pfSample null: sample lines are skipped; else each is
// handed over as a whole entry (time offset and value in the record's size) for the record
// numbered ulRecord.
typedef RTS_RESULT (*PFFileSample)(void* pContext, RTS_UI32 ulRecord, const RTS_UI8* pEntry, RTS_UI32 ulEntrySize);
struct FileRecordSink {
    // Called once the packet's part was read; another result than ERR_OK ends the read with it.
    RTS_RESULT (*pfPacket)(void* pContext, TracePacketFileConfig* pConfig, const FileTriggerExtras* pExtras);
    // Called after each record's configuration was read (before its samples): false skips the
    // record's samples (a record that was not added).
    bool (*pfRecord)(void* pContext, RTS_UI32 ulRecord, TraceRecordConfig* pRecord, bool bResolved);
    PFFileSample pfSample;
    void* pContext;
    // May be null: set when the records ended at a line that is none of theirs, or in the middle
    // of one (a damaged or cut file), not at the file's end, or when a line among a record's
    // samples is no sample (a damaged one, or a damaged first line of the next record).
    bool* pbDamaged = nullptr;
};
// Reads the file. pRecords may be null (only counted then, up to ulMaxRecords); with a sink the
// records are handed over one by one instead and pRecords is not used.
RTS_RESULT ReadPacketFile(const char* pszPath, TracePacketFileConfig* pConfig, FileTriggerExtras* pExtras,
                          TraceRecordConfig* pRecords, RTS_UI32 ulMaxRecords, RTS_UI32* pulNumRecords,
                          const FileRecordSink* pSink);
// Frees what the reader allocated in one record configuration.
void ReleaseFileRecord(TraceRecordConfig* pRecord);
void ReleaseFileConfig(TracePacketFileConfig* pConfig);

// The restore (CmpTraceMgrRestore.cpp): a packet with its records from the file. A packet that
// was stored stopped with its samples comes back so, also at start-up; any other begins a new
// recording. pulWireId (may be null) gets the packet's handle in the online services.
RTS_HANDLE RestorePacket(const char* pszPath, RTS_RESULT* pResult, RTS_UI32* pulWireId = nullptr);

}  // namespace tracemgr
