// The registry of security settings. A component declares each of its security-relevant options
// here, as a selectable setting (one row of a fixed table of texts) or as an editable setting (a
// free integer or text). The value lives in the owner's own configuration section, under a key
// that by convention begins with "SECURITY."; the registry reads it once, hands it out by handle,
// lists every security setting through the settings service as one section "SECURITY", writes
// changed values back to the owner's section, and announces every change.
//
// Handles are the addresses of the records; RTS_INVALID_HANDLE (-1) is the invalid handle. Every
// function checks a handle against the registered settings before it uses it.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpSecurityManager = 142;
inline constexpr RTS_UI32 CMP_VERSION_CmpSecurityManager = 0x03050600;
inline constexpr const char* SECMAN_COMPONENT_NAME = "CmpSecurityManager";

// --- settings of the registry itself ([CmpSecurityManager]) -----------------------------------
// Non-zero: every selectable setting named SECMAN_KEY_CREATE_SELF_SIGNED_CERT reads as its row
// "YES", whatever is stored.
inline constexpr const char* SECMAN_KEY_CREATE_ALL_ON_STARTUP = "CreateAllOnStartup";
inline constexpr const char* SECMAN_KEY_CREATE_SELF_SIGNED_CERT = "SECURITY.CreateSelfSignedCert";

// The section name under which the settings service lists and writes the security settings.
inline constexpr const char* SECMAN_SECTION = "SECURITY";

// --- flags of a setting -------------------------------------------------------------------------
inline constexpr RTS_UI32 SECMAN_FLAG_SELECTABLE = 0x1;
inline constexpr RTS_UI32 SECMAN_FLAG_EDITABLE = 0x2;
inline constexpr RTS_UI32 SECMAN_FLAG_VALUE_READ = 0x10;  // the stored value has been read

// Types of an editable setting.
inline constexpr RTS_UI32 SECMAN_TYPE_TEXT = 1;
inline constexpr RTS_UI32 SECMAN_TYPE_INTEGER = 2;

// The longest text of an editable text setting; its buffer holds the terminator too and never
// moves, so that a reader of the text never sees freed memory.
inline constexpr RTS_UI32 SECMAN_MAX_TEXT_LEN = 254;

// One row of a selectable setting's table: static data of the declaring component.
struct SecManSelectableValue {
    RTS_UI32 ulId;        // the value the owner acts on
    RTS_UI32 ulReserved;  // 0
    const char* pszText;  // stored in the configuration and shown to clients
    const char* pszDescription;
};

// The value of an editable setting. A text setting's pszValue refers to the setting's own buffer.
struct SecManEditableValue {
    RTS_UI32 ulType;  // SECMAN_TYPE_TEXT or SECMAN_TYPE_INTEGER
    union {
        RTS_UI32 ulValue;
        const char* pszValue;
    };
};

// --- events (provider CMPID_CmpSecurityManager) ------------------------------------------------
// Posted whenever an online write changed a setting's value; it does not say which.
inline constexpr RTS_UI32 SECMAN_EVT_SETTING_CHANGED = 0x10001;
inline constexpr RTS_UI16 SECMAN_EVTPARAMID_SETTING_CHANGED = 1;
inline constexpr RTS_UI16 SECMAN_EVTVERSION_SETTING_CHANGED = 1;
struct SecManSettingChangedParameter {
    RTS_UI32 ulReserved;  // 0
};

// --- the PLC shell command ------------------------------------------------------------------------
inline constexpr const char* SECMAN_SHELL_COMMAND = "showsecuritysettings";
inline constexpr const char* SECMAN_SHELL_HELP =
    "showsecuritysettings\r\n\tShow the list of all security settings and the current configuration.";

// --- functions ------------------------------------------------------------------------------------
// Declares a selectable setting of the component cmpId: the name (the configuration key) and the
// row table must stay valid while the setting is registered. The first row whose text equals
// the default text is the default. -1 with ERR_PARAMETER for a null name or table, a count of 0 or
// a row without text; ERR_NOT_INITIALIZED before CH_INIT2; the handle of an existing setting of
// that owner and name with ERR_DUPLICATE; ERR_NO_MEMORY.
RTS_HANDLE SecManRegisterSelectableSetting(RTS_UI32 cmpId, const char* pszName, const char* pszDescription,
                                           const char* pszDefault, const SecManSelectableValue* pValues,
                                           RTS_UI32 ulCount, RTS_RESULT* pResult);
// Declares an editable setting; a text default is copied (at most SECMAN_MAX_TEXT_LEN characters).
RTS_HANDLE SecManRegisterEditableSetting(RTS_UI32 cmpId, const char* pszName, const char* pszDescription,
                                         SecManEditableValue defaultValue, RTS_RESULT* pResult);
RTS_RESULT SecManUnregisterSetting(RTS_HANDLE hSetting);
// The setting of that owner whose name equals pszName; -1 with ERR_NO_OBJECT when there is none.
RTS_HANDLE SecManFindSetting(RTS_UI32 cmpId, const char* pszName, RTS_RESULT* pResult);
// The current row; null with ERR_PARAMETER for an invalid handle or an editable setting, null with
// ERR_NO_OBJECT while the setting has no current row.
const SecManSelectableValue* SecManGetSelectableSetting(RTS_HANDLE hSetting, RTS_RESULT* pResult);
// The value; null with ERR_PARAMETER for an invalid handle or a selectable setting.
const SecManEditableValue* SecManGetEditableSetting(RTS_HANDLE hSetting, RTS_RESULT* pResult);
// Fixed answers: ERR_NOT_IMPLEMENTED (the record is not touched) and ERR_OK.
RTS_RESULT SecManFillCertificateInfo(RTS_UI32 cmpId, void* pCertificateInfo);
RTS_RESULT SecManCheckTlsContext(void* pContext, void* pInfo);

extern "C" RTS_RESULT CmpSecurityManager__Entry(ComponentEntryRecord* pRecord);
