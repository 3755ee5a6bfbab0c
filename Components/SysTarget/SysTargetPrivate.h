// What the portable half of SysTarget and its Linux half share, and the records of the
// settings service's write event that the component listens to.
#pragma once

#include "SysTargetItf.h"

#include <cstddef>

namespace systarget {

// The settings service's events (provider CmpSettings) and its record of one setting.
inline constexpr RTS_UI32 SETTINGS_CMPID = 26;
inline constexpr RTS_UI32 SETTINGS_EVT_WRITE = 0x10002;
inline constexpr RTS_UI32 SETTING_KIND_VALUE = 0x2;
inline constexpr RTS_UI32 SETTING_TYPE_TEXT = 0x1;      // 8-bit (UTF-8) text
inline constexpr RTS_UI32 SETTING_TYPE_WTEXT = 0x4;     // 16-bit text

struct SettingInfo {
    const char* pszSection;
    const char* pszKey;
    const char* pszDescription;
    RTS_UI32 ulKind;
    union {
        const char* pszCurrent;  // a selection: the current text
        RTS_UI32 ulSize;         // a value: its size in bytes (a text: its length when writing)
    } u5;
    union {
        RTS_UI32 ulItems;  // a selection: number of list items
        RTS_I32 iValue;    // an integer value
        void* pValue;      // a text value
    } u6;
    union {
        void* pItems;
        RTS_I32 iDefault;
        const void* pDefault;
    } u7;
    RTS_UI32 ulValueType;
};

struct SettingsEventParam {
    const char* pszCategory;
    SettingInfo setting;
    RTS_UI32 ulSessionId;
    RTS_RESULT Result;  // in: ERR_OK; out: the listeners' verdict
};

// The operating system's serial number of the device: Linux offers none (ERR_NOT_SUPPORTED).
RTS_RESULT OsSerialNumber(char* pszSerial, RTS_SIZE size);
// Bytes from the cryptographic random source; ERR_FAILED when it fails.
RTS_RESULT RandomBytes(RTS_UI8* pBuffer, RTS_SIZE size);
// The MAC address of the first network adapter whose address is not all zero; ERR_NO_OBJECT
// without one.
RTS_RESULT FirstMacAddress(RTS_UI8 mac[6]);

}  // namespace systarget

namespace systarget::testing {
// Replace the random source and the adapter list (null: the real ones), and empty the
// serial-number cache as at process start.
using RandomSource = RTS_RESULT (*)(RTS_UI8* pBuffer, RTS_SIZE size);
using MacSource = RTS_RESULT (*)(RTS_UI8 mac[6]);
void SetRandomSource(RandomSource source);
void SetMacSource(MacSource source);
void ForgetSerialNumber();
}  // namespace systarget::testing
