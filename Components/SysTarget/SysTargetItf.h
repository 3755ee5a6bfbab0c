// What device this runtime runs on: the identity triple (type, id, version) that applications
// and the programming system are checked against, device and vendor names, the node name,
// operating-system, processor and device-mask ids, and the serial number.
#pragma once

#include "CmpStd.h"
#include "CmpEventMgrItf.h"

inline constexpr RTS_UI32 CMPID_SysTarget = 274;
// The component's version is the target version.
inline constexpr RTS_UI32 CMP_VERSION_SysTarget = RTS_CMP_VERSION_TARGET;
inline constexpr RTS_UI32 SYSTARGET_IEC_VERSION = 0x03050500;

// The identity of this device.
inline constexpr RTS_UI32 SYSTARGET_TYPE = 0x1000;
inline constexpr RTS_UI32 SYSTARGET_ID = 0x166F0001;
inline constexpr RTS_UI32 SYSTARGET_VERSION = RTS_CMP_VERSION_TARGET;
inline constexpr RTS_UI16 SYSTARGET_DEVICE_MASK = 0;

// Operating-system ids (the start banner's numbering); this runtime runs on Linux.
inline constexpr RTS_UI32 SYSTARGET_OS_LINUX = 5;
// Processor ids; the one this runtime was built for.
inline constexpr RTS_UI32 SYSTARGET_CPU_UNKNOWN = 0;
inline constexpr RTS_UI32 SYSTARGET_CPU_X86 = 1;
inline constexpr RTS_UI32 SYSTARGET_CPU_ARM = 2;
#if defined(__x86_64__) || defined(__i386__)
inline constexpr RTS_UI32 SYSTARGET_PROCESSOR_ID = SYSTARGET_CPU_X86;
#elif defined(__aarch64__) || defined(__arm__)
inline constexpr RTS_UI32 SYSTARGET_PROCESSOR_ID = SYSTARGET_CPU_ARM;
#else
inline constexpr RTS_UI32 SYSTARGET_PROCESSOR_ID = SYSTARGET_CPU_UNKNOWN;
#endif
inline constexpr RTS_UI32 SYSTARGET_OPERATING_SYSTEM_ID = SYSTARGET_OS_LINUX;

// Settings of [SysTarget]; the masks fall back to [CmpDevice].
inline constexpr const char* SYSTARGET_SETTINGS_SECTION = "SysTarget";
inline constexpr const char* SYSTARGET_FALLBACK_SECTION = "CmpDevice";
inline constexpr const char* SYSTARGET_KEY_TARGET_VERSION = "TargetVersion";
inline constexpr const char* SYSTARGET_KEY_VERSION_MASK = "TargetVersionMask";
inline constexpr const char* SYSTARGET_KEY_VERSION_COMPATIBILITY_MASK = "TargetVersionCompatibilityMask";
inline constexpr const char* SYSTARGET_KEY_DEVICE_NAME_UNICODE = "DeviceNameUnicode";
inline constexpr const char* SYSTARGET_KEY_DEVICE_NAME = "DeviceName";
inline constexpr const char* SYSTARGET_KEY_VENDOR_NAME_UNICODE = "VendorNameUnicode";
inline constexpr const char* SYSTARGET_KEY_VENDOR_NAME = "VendorName";
inline constexpr const char* SYSTARGET_KEY_NODE_NAME_UNICODE = "NodeNameUnicode";
inline constexpr const char* SYSTARGET_KEY_NODE_NAME = "NodeName";
inline constexpr const char* SYSTARGET_KEY_SERIAL_NUMBER = "SerialNumber";

inline constexpr RTS_UI32 SYSTARGET_DEFAULT_VERSION_MASK = 0xFFFF0000u;
inline constexpr RTS_UI32 SYSTARGET_DEFAULT_VERSION_COMPATIBILITY_MASK = 0xFFFFFF00u;

// Built-in names.
inline constexpr const char* SYSTARGET_DEVICE_NAME = "VEPT ARM WinCE (QOR AP)";
inline constexpr const char* SYSTARGET_VENDOR_NAME = "QOR AP (VEPT)";
inline constexpr const char* SYSTARGET_NODE_NAME = "Velmora Control WinCE V3";
// A node name that is set has fewer characters than this.
inline constexpr RTS_UI32 SYSTARGET_MAX_NODE_NAME_LEN = 50;
// The 8-bit settings are read into buffers of these sizes.
inline constexpr RTS_I32 SYSTARGET_NAME_BUFFER = 100;
inline constexpr RTS_I32 SYSTARGET_NODE_NAME_BUFFER = 512;
// The serial number's text, terminator included.
inline constexpr RTS_I32 SYSTARGET_SERIAL_NUMBER_SIZE = 256;
inline constexpr const char* SYSTARGET_SERIAL_PREFIX = "RTS-";

// Events of provider 274: the node name is about to change (a callback may refuse by writing
// a result) and has changed.
inline constexpr RTS_UI32 SYSTARGET_EVT_NODENAME_CHANGING = 0x10001;
inline constexpr RTS_UI32 SYSTARGET_EVT_NODENAME_CHANGED = 0x10002;
inline constexpr RTS_UI16 SYSTARGET_EVTPARAMID_NODENAME = 1;
inline constexpr RTS_UI16 SYSTARGET_EVTVERSION_NODENAME = 1;
struct SysTargetEventNodeName {
    const RTS_WCHAR* pwszNodeName;
    RTS_RESULT Result;  // set by a callback of 0x10001 to refuse or take over the change
};

// Identity triple; a field of 0 in an identity under comparison matches any value.
struct SysTargetIdent {
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
};

RTS_RESULT SysTargetGetType(RTS_UI32* pulType);
RTS_RESULT SysTargetGetId(RTS_UI32* pulId);
RTS_RESULT SysTargetGetVersion(RTS_UI32* pulVersion);
RTS_RESULT SysTargetGetOperatingSystemId(RTS_UI32* pulOperatingSystemId);
RTS_RESULT SysTargetGetProcessorId(RTS_UI32* pulProcessorId);
RTS_RESULT SysTargetGetDeviceMask(RTS_UI16* pusDeviceMask);
// Names as 16-bit text. *pnMaxLength: in the buffer size in characters, out the length
// including the terminator (without a buffer: the length the name needs).
RTS_RESULT SysTargetGetDeviceName(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength);
RTS_RESULT SysTargetGetVendorName(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength);
// The configured node name only; the settings' result when none is configured.
RTS_RESULT SysTargetGetConfiguredNodeName(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength);
RTS_RESULT SysTargetGetNodeName(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength, RTS_UI32 ulNotUsed1, RTS_UI32 ulNotUsed2);
// Stores the node name (fewer than 50 characters; empty: the built-in name applies again).
RTS_RESULT SysTargetSetNodeName(const RTS_WCHAR* pwszNodeName);
// *ppszSerialNumber: a caller buffer of *pnMaxLength bytes, or null to receive the internal
// text. Without ppszSerialNumber only the length (terminator included) is reported.
RTS_RESULT SysTargetGetSerialNumber(char** ppszSerialNumber, RTS_I32* pnMaxLength);
// ERR_OK, ERR_TYPE_MISMATCH, ERR_ID_MISMATCH or ERR_VERSION_MISMATCH; pTargetIdent null
// compares with this device.
RTS_RESULT SysTargetCheckIdent(SysTargetIdent* pIdentToCheck, SysTargetIdent* pTargetIdent);
// This target offers no functions through the component manager's API hook.
RTS_RESULT SysTargetGetAPI(const char* pszName, RTS_UI32 ulFlags, RTS_UI32 ulSignatureId, RTS_UI32 ulVersion,
                           RTS_VOID_FCTPTR* ppfFunction);

// Listener of the settings service's write event: applies an online write of
// [SysTarget] NodeName itself.
void SysTargetOnSettingChanged(EventParameter* pEventParam);

// IEC parameter records (host ABI, result last). The "2" forms carry a first field that is
// not read.
struct systargetgettype_struct {
    RTS_UI32* pulType;
    RTS_RESULT SysTargetGetType;
};
struct systargetgettype2_struct {
    RTS_UI32 ulNotUsed;
    RTS_UI32* pulType;
    RTS_RESULT SysTargetGetType2;
};
struct systargetgetid_struct {
    RTS_UI32* pulId;
    RTS_RESULT SysTargetGetId;
};
struct systargetgetid2_struct {
    RTS_UI32 ulNotUsed;
    RTS_UI32* pulId;
    RTS_RESULT SysTargetGetId2;
};
struct systargetgetversion_struct {
    RTS_UI32* pulVersion;
    RTS_RESULT SysTargetGetVersion;
};
struct systargetgetversion2_struct {
    RTS_UI32 ulNotUsed;
    RTS_UI32* pulVersion;
    RTS_RESULT SysTargetGetVersion2;
};
struct systargetgetdevicename_struct {
    RTS_WCHAR* pwszName;
    RTS_I32* pnMaxLength;
    RTS_RESULT SysTargetGetDeviceName;
};
struct systargetgetdevicename2_struct {
    RTS_UI32 ulNotUsed;
    RTS_WCHAR* pwszName;
    RTS_I32* pnMaxLength;
    RTS_RESULT SysTargetGetDeviceName2;
};
struct systargetgetvendorname_struct {
    RTS_WCHAR* pwszName;
    RTS_I32* pnMaxLength;
    RTS_RESULT SysTargetGetVendorName;
};
struct systargetgetvendorname2_struct {
    RTS_UI32 ulNotUsed;
    RTS_WCHAR* pwszName;
    RTS_I32* pnMaxLength;
    RTS_RESULT SysTargetGetVendorName2;
};
struct systargetgetnodename_struct {
    RTS_WCHAR* pwszName;
    RTS_I32* pnMaxLength;
    RTS_RESULT SysTargetGetNodeName;
};
struct systargetgetnodename2_struct {
    RTS_UI32 ulNotUsed;
    RTS_WCHAR* pwszName;
    RTS_I32* pnMaxLength;
    RTS_RESULT SysTargetGetNodeName2;
};
struct systargetgetserialnumber_struct {
    char** ppszSerialNumber;
    RTS_I32* pnMaxLength;
    RTS_RESULT SysTargetGetSerialNumber;
};
struct systargetgetprocessorid_struct {
    RTS_UI32* pulProcessorId;
    RTS_RESULT SysTargetGetProcessorId;
};
struct systargetgetoperatingsystemid_struct {
    RTS_UI32* pulOperatingSystemId;
    RTS_RESULT SysTargetGetOperatingSystemId;
};

extern "C" {
void systargetgettype(systargetgettype_struct* p);
void systargetgettype2(systargetgettype2_struct* p);
void systargetgetid(systargetgetid_struct* p);
void systargetgetid2(systargetgetid2_struct* p);
void systargetgetversion(systargetgetversion_struct* p);
void systargetgetversion2(systargetgetversion2_struct* p);
void systargetgetdevicename(systargetgetdevicename_struct* p);
void systargetgetdevicename2(systargetgetdevicename2_struct* p);
void systargetgetvendorname(systargetgetvendorname_struct* p);
void systargetgetvendorname2(systargetgetvendorname2_struct* p);
void systargetgetnodename(systargetgetnodename_struct* p);
void systargetgetnodename2(systargetgetnodename2_struct* p);
void systargetgetserialnumber(systargetgetserialnumber_struct* p);
void systargetgetprocessorid(systargetgetprocessorid_struct* p);
void systargetgetoperatingsystemid(systargetgetoperatingsystemid_struct* p);

RTS_RESULT SysTarget__Entry(ComponentEntryRecord* pRecord);
}
