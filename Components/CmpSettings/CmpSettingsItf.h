// The configuration store: settings by section (usually the component's name) and dotted key,
// kept in INI-style text files.
//
// Callers' conventions rest on two results: a missing key answers ERR_FAILED with the
// caller's default stored; components serving named instances read "<instance>.<key>" first
// and the plain key only when that read answers ERR_FAILED.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpSettings = 26;
inline constexpr RTS_UI32 CMP_VERSION_CmpSettings = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 CMPSETTINGS_IEC_VERSION = 0x03050700;

// The component's own settings.
inline constexpr const char* CMPSETTINGS_SECTION = "CmpSettings";
inline constexpr const char* CMPSETTINGS_KEY_FILEREFERENCE = "FileReference";  // numbered "%s.%d" from 0
inline constexpr const char* CMPSETTINGS_KEY_SPLITDATABASES = "SplitDatabases";
// Copied to the configuration file's name when that file is missing.
inline constexpr const char* CMPSETTINGS_MASTER_FILE = "Master.cfg";

// Longest section name the store serves.
inline constexpr RTS_SIZE CMPSETTINGS_MAX_SECTION_LEN = 31;
// Size of a database's file name field (at most 254 characters used).
inline constexpr RTS_SIZE CMPSETTINGS_MAX_FILENAME = 255;

// SettgSetOptions: non-zero switches split databases on (sections in "<section>.cfg").
inline constexpr RTS_UI32 CMPSETTINGS_OPTION_SPLIT_DATABASES = 0x1;

// --- the store -------------------------------------------------------------------------
// Opens the main configuration file (".cfg" appended unless the name contains ".cfg" or
// ".ini"), copying "Master.cfg" when it is missing, then the FileReference files.
RTS_RESULT SettgSetDatabaseName(const char* pszDatabaseName);
RTS_RESULT SettgGetDatabaseName(char* pszDatabaseName, RTS_I32 iLen);

// --- reading -------------------------------------------------------------------------
// bReload 1 reloads every database from its file first.
RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_I32 bReload);
// With a buffer *piLen is its size in bytes and becomes the characters copied; without one
// *piLen becomes the size needed.
RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piLen,
                               const char* pszDefault, RTS_I32 bReload);
// As SettgGetStringValue in 16-bit characters.
RTS_RESULT SettgGetWStringValue(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue, RTS_I32* piLen,
                                const RTS_WCHAR* pwszDefault, RTS_I32 bReload);

// --- writing -------------------------------------------------------------------------
// Bases 2, 10 and 16 (any other is 10). Base 2 text reads back as a decimal number.
RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iBase);
// Stores the first min(iLen, strlen) characters. Control characters, "[" and "]" in the
// value, and section or key names with control characters, "[", "]", "=" or ";", are
// refused with ERR_NOT_SUPPORTED; a section name longer than 31 characters with ERR_PARAMETER.
RTS_RESULT SettgSetStringValue(const char* pszSection, const char* pszKey, const char* pszValue, RTS_I32 iLen);
RTS_RESULT SettgSetWStringValue(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszValue, RTS_I32 iLen);
RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey);
// Removes every line of the section except its header.
RTS_RESULT SettgClearComponent(const char* pszSection);

// Update brackets: writes stay in memory until the outermost SettgEndUpdate, which rewrites
// every open configuration file once.
RTS_RESULT SettgBeginUpdate(void);
RTS_RESULT SettgEndUpdate(void);
RTS_I32 SettgGetAccessCounter_(RTS_RESULT* pResult);

RTS_RESULT SettgSetOptions(RTS_UI32 ulOptions);
RTS_UI32 SettgIsOptionSplitDatabases(void);

// --- the settings service (service group 6) ----------------------------------------------
// Every request needs a right on this access object (RIGHT_VIEW to read, RIGHT_MODIFY to change).
inline constexpr const char* SETTG_ACCESS_OBJECT = "Device.Settings";

// SettgSettingInfo::ulKind and ::ulValueType.
inline constexpr RTS_UI32 SETTG_KIND_SELECTION = 0x1;  // a choice from a list of items
inline constexpr RTS_UI32 SETTG_KIND_VALUE = 0x2;
inline constexpr RTS_UI32 SETTG_TYPE_TEXT = 0x1;
inline constexpr RTS_UI32 SETTG_TYPE_INTEGER = 0x2;

// One item of a selection. The service does not send the first field.
struct SettgListItem {
    RTS_UI32 ulReserved;
    RTS_UI32 ulValue;
    const char* pszName;
    const char* pszDescription;  // or null
};

// One setting as the service and the event listeners exchange it. The three unions hold, for a
// selection: the current text, the number of items, the items; for a value: its size in bytes
// (4 for an integer; for a text the buffer size when reading, the text length when writing),
// the integer or the text, and the default.
struct SettgSettingInfo {
    const char* pszSection;  // listed settings: the owning component's name
    const char* pszKey;
    const char* pszDescription;  // or null
    RTS_UI32 ulKind;
    union {
        char* pszSelection;
        RTS_UI32 ulValueSize;
    };
    union {
        RTS_UI32 ulNumItems;
        RTS_I32 iValue;
        char* pszValue;
    };
    union {
        SettgListItem* pItems;
        RTS_I32 iDefault;
        char* pszDefault;
    };
    RTS_UI32 ulValueType;
};

// Events of CmpSettings (provider CMPID_CmpSettings), created in CH_INIT2.
// Before a value is handed out: ERR_OPERATION_DENIED withholds it; any other result becomes the
// service's result.
inline constexpr RTS_UI32 EVT_SettgReadAccess = 0x10001;
inline constexpr RTS_UI16 EVTPARAMID_SettgReadAccess = 1;
// Before a value is written: ERR_OPERATION_DENIED refuses; ERR_DONE_BY_LISTENER (56) tells that
// a listener has applied the write itself; ERR_OK lets CmpSettings write; any other result
// refuses and is reported.
inline constexpr RTS_UI32 EVT_SettgWriteAccess = 0x10002;
inline constexpr RTS_UI16 EVTPARAMID_SettgWriteAccess = 2;
// Before a listing: listeners add the settings they declare to the listing pool.
inline constexpr RTS_UI32 EVT_SettgQuerySettings = 0x10003;
inline constexpr RTS_UI16 EVTPARAMID_SettgQuerySettings = 3;
inline constexpr RTS_UI16 EVTVERSION_Settg = 1;

struct SettgEventParameter {
    const char* pszCategory;  // the empty text, except for a multiple write that names one
    SettgSettingInfo Setting;
    RTS_UI32 ulSessionId;
    RTS_RESULT Result;  // in: the read's result (read access) or ERR_OK (write access); out: the verdict
};

// Listeners take blocks of the pool with MemPoolGetBlock2 (extending it as they need), fill each
// as a SettgSettingInfo and link it with MemPoolAppendUsedBlock. The texts they point to must
// stay valid while the event is posted and the listing is written.
struct SettgQueryParameter {
    const char* pszSectionFilter;  // the empty text for every section
    RTS_UI32 ulSessionId;
    RTS_HANDLE hPool;
};

// IEC parameter records: the native arguments in order (host ABI), the result last.
struct settggetintvalue_struct {
    const char* pszSection;
    const char* pszKey;
    RTS_I32* piValue;
    RTS_I32 iDefault;
    RTS_I32 bReload;
    RTS_RESULT SettgGetIntValue;
};
struct settgsetintvalue_struct {
    const char* pszSection;
    const char* pszKey;
    RTS_I32 iValue;
    RTS_I32 iBase;
    RTS_RESULT SettgSetIntValue;
};
struct settggetstringvalue_struct {
    const char* pszSection;
    const char* pszKey;
    char* pszValue;
    RTS_I32* piLen;
    const char* pszDefault;
    RTS_I32 bReload;
    RTS_RESULT SettgGetStringValue;
};
struct settgsetstringvalue_struct {
    const char* pszSection;
    const char* pszKey;
    const char* pszValue;
    RTS_I32 iLen;
    RTS_RESULT SettgSetStringValue;
};
struct settggetwstringvalue_struct {
    const char* pszSection;
    const char* pszKey;
    RTS_WCHAR* pwszValue;
    RTS_I32* piLen;
    const RTS_WCHAR* pwszDefault;
    RTS_I32 bReload;
    RTS_RESULT SettgGetWStringValue;
};
struct settgsetwstringvalue_struct {
    const char* pszSection;
    const char* pszKey;
    const RTS_WCHAR* pwszValue;
    RTS_I32 iLen;
    RTS_RESULT SettgSetWStringValue;
};
struct settgremovekey_struct {
    const char* pszSection;
    const char* pszKey;
    RTS_RESULT SettgRemoveKey;
};
struct settgbeginupdate_struct {
    RTS_RESULT SettgBeginUpdate;
};
struct settgendupdate_struct {
    RTS_RESULT SettgEndUpdate;
};

extern "C" {
void settggetintvalue(settggetintvalue_struct* p);
void settgsetintvalue(settgsetintvalue_struct* p);
void settggetstringvalue(settggetstringvalue_struct* p);
void settgsetstringvalue(settgsetstringvalue_struct* p);
void settggetwstringvalue(settggetwstringvalue_struct* p);
void settgsetwstringvalue(settgsetwstringvalue_struct* p);
void settgremovekey(settgremovekey_struct* p);
void settgbeginupdate(settgbeginupdate_struct* p);
void settgendupdate(settgendupdate_struct* p);

RTS_RESULT CmpSettings__Entry(ComponentEntryRecord* pRecord);
}
