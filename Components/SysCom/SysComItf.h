// Serial ports: open by port number, line parameters, flow control and time-outs, reads and
// writes that end after a time-out of their own with the bytes moved so far.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysCom = 256;
inline constexpr RTS_UI32 CMP_VERSION_SysCom = RTS_CMP_VERSION;
inline constexpr RTS_UI32 SYSCOM_IEC_VERSION = 0x03050500;

// The device's ports "COM1:" to "COM9:" and "\$device\COM10" on are terminal devices here:
// [SysCom] "Linux.COM<n>" names the device behind port n, read at every open; without it
// port n is "/dev/ttyS<n-1>".
inline constexpr const char* SYSCOM_SETTINGS_SECTION = "SysCom";
inline constexpr const char* SYSCOM_KEY_DEVICE_PATH = "Linux.COM%d";
inline constexpr const char* SYSCOM_DEFAULT_DEVICE_PATH = "/dev/ttyS%d";

// SysComSettings.stopBits
inline constexpr RTS_UI8 SYS_ONESTOPBIT = 1;
inline constexpr RTS_UI8 SYS_ONE5STOPBITS = 2;  // refused: termios has no 1.5 stop bits
inline constexpr RTS_UI8 SYS_TWOSTOPBITS = 3;
// SysComSettings.parity
inline constexpr RTS_UI8 SYS_NOPARITY = 0;
inline constexpr RTS_UI8 SYS_ODDPARITY = 1;
inline constexpr RTS_UI8 SYS_EVENPARITY = 2;

// Defaults applied when SysComSetSettings gets no extended record.
inline constexpr RTS_UI8 SYSCOM_DEFAULT_XON = 17;
inline constexpr RTS_UI8 SYSCOM_DEFAULT_XOFF = 19;
inline constexpr RTS_UI16 SYSCOM_DEFAULT_XON_LIMIT = 128;
inline constexpr RTS_UI16 SYSCOM_DEFAULT_XOFF_LIMIT = 128;

// Shared with IEC code.
struct SysComSettings {
    RTS_I16 sPort;          // greater than 0
    RTS_UI8 byStopBits;     // SYS_ONESTOPBIT, SYS_ONE5STOPBITS, SYS_TWOSTOPBITS
    RTS_UI8 byParity;       // SYS_NOPARITY, SYS_ODDPARITY, SYS_EVENPARITY
    RTS_UI32 ulBaudrate;    // bits per second
    RTS_UI32 ulTimeout;     // ms; 0: no time-out
    RTS_UI32 ulBufferSize;  // receive and send queue size
};
static_assert(sizeof(SysComSettings) == 16);
static_assert(offsetof(SysComSettings, byStopBits) == 2 && offsetof(SysComSettings, byParity) == 3 &&
              offsetof(SysComSettings, ulBaudrate) == 4 && offsetof(SysComSettings, ulTimeout) == 8 &&
              offsetof(SysComSettings, ulBufferSize) == 12);

// Flags use their lowest bit, byDtrControl and byRtsControl their two lowest bits.
struct SysComSettingsEx {
    RTS_UI8 byByteSize;
    RTS_UI8 bBinary;
    RTS_UI8 bOutxCtsFlow;
    RTS_UI8 bOutxDsrFlow;
    RTS_UI8 byDtrControl;  // 0 off, 1 on, 2 handshake
    RTS_UI8 bDsrSensitivity;
    RTS_UI8 byRtsControl;  // 0 off, 1 on, 2 handshake, 3 toggle
    RTS_UI8 bTXContinueOnXoff;
    RTS_UI8 bOutX;
    RTS_UI8 bInX;
    RTS_UI8 byXonChar;
    RTS_UI8 byXoffChar;
    RTS_UI16 wXonLim;
    RTS_UI16 wXoffLim;
};
static_assert(sizeof(SysComSettingsEx) == 16);
static_assert(offsetof(SysComSettingsEx, byXoffChar) == 11 && offsetof(SysComSettingsEx, wXonLim) == 12 &&
              offsetof(SysComSettingsEx, wXoffLim) == 14);

// Handles are addresses of the component's port records; RTS_INVALID_HANDLE is invalid and
// answers ERR_PARAMETER, as does any value that is no open port.
RTS_HANDLE SysComOpen(RTS_I16 sPort, RTS_RESULT* pResult);
RTS_HANDLE SysComOpen2(SysComSettings* pSettings, SysComSettingsEx* pSettingsEx, RTS_RESULT* pResult);
RTS_RESULT SysComClose(RTS_HANDLE hCom);
// Native only, for a close that finds the port in use: a read or write waiting on the line
// returns now with what it has, and later ones wait no more.
void SysComWakeWaiting(RTS_HANDLE hCom);
RTS_RESULT SysComSetSettings(RTS_HANDLE hCom, SysComSettings* pSettings, SysComSettingsEx* pSettingsEx);
RTS_RESULT SysComGetSettings(RTS_HANDLE hCom, SysComSettings* pSettings, SysComSettingsEx* pSettingsEx);
RTS_RESULT SysComSetTimeout(RTS_HANDLE hCom, RTS_UI32 ulTimeout);
RTS_RESULT SysComPurge(RTS_HANDLE hCom);
// Bytes moved; *pResult ERR_OK when all were, ERR_TIMEOUT when the time-out ended the call
// first, ERR_FAILED when the device failed. ulTimeout 0: one pass over the device. A size of 2^31
// or more (negative in IEC code) is ERR_PARAMETER.
RTS_UI32 SysComRead(RTS_HANDLE hCom, RTS_UI8* pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout, RTS_RESULT* pResult);
RTS_UI32 SysComWrite(RTS_HANDLE hCom, const RTS_UI8* pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout,
                     RTS_RESULT* pResult);

// IEC parameter records (host ABI, result last).
struct syscomopen_struct {
    RTS_I16 sPort;
    RTS_RESULT* pResult;
    RTS_HANDLE SysComOpen;
};
struct syscomopen2_struct {
    SysComSettings* pSettings;
    SysComSettingsEx* pSettingsEx;
    RTS_RESULT* pResult;
    RTS_HANDLE SysComOpen2;
};
struct syscomclose_struct {
    RTS_HANDLE hCom;
    RTS_RESULT SysComClose;
};
struct syscomsetsettings_struct {
    RTS_HANDLE hCom;
    SysComSettings* pSettings;
    SysComSettingsEx* pSettingsEx;
    RTS_RESULT SysComSetSettings;
};
struct syscomgetsettings_struct {
    RTS_HANDLE hCom;
    SysComSettings* pSettings;
    SysComSettingsEx* pSettingsEx;
    RTS_RESULT SysComGetSettings;
};
struct syscomsettimeout_struct {
    RTS_HANDLE hCom;
    RTS_UI32 ulTimeout;
    RTS_RESULT SysComSetTimeout;
};
struct syscompurge_struct {
    RTS_HANDLE hCom;
    RTS_RESULT SysComPurge;
};
struct syscomread_struct {
    RTS_HANDLE hCom;
    RTS_UI8* pbyBuffer;
    RTS_UI32 ulSize;
    RTS_UI32 ulTimeout;
    RTS_RESULT* pResult;
    RTS_UI32 SysComRead;
};
struct syscomwrite_struct {
    RTS_HANDLE hCom;
    const RTS_UI8* pbyBuffer;
    RTS_UI32 ulSize;
    RTS_UI32 ulTimeout;
    RTS_RESULT* pResult;
    RTS_UI32 SysComWrite;
};

extern "C" {
void syscomopen(syscomopen_struct* p);
void syscomopen2(syscomopen2_struct* p);
void syscomclose(syscomclose_struct* p);
void syscomsetsettings(syscomsetsettings_struct* p);
void syscomgetsettings(syscomgetsettings_struct* p);
void syscomsettimeout(syscomsettimeout_struct* p);
void syscompurge(syscompurge_struct* p);
void syscomread(syscomread_struct* p);
void syscomwrite(syscomwrite_struct* p);

RTS_RESULT SysCom__Entry(ComponentEntryRecord* pRecord);
}
