// The device component: the online service group of the device (identify, login and sessions,
// logout, reset to origin, echo, operating mode, session requests of other components, node
// name), the device's operating mode with its refusals of guarded operations, the access
// object "Device" and the events of the group.
#pragma once

#include "CmpStd.h"
#include "SysTargetItf.h"

inline constexpr RTS_UI32 CMPID_CmpDevice = 14;
inline constexpr RTS_UI32 CMP_VERSION_CmpDevice = 0x03050F0A;
inline constexpr const char* CMPDEVICE_NAME = "CmpDevice";

// --- result codes -----------------------------------------------------------------------
inline constexpr RTS_RESULT ERR_DEV_CHANGE_PASSWORD = ERR_CHANGE_PASSWORD;  // login works, the user must still be activated
inline constexpr RTS_RESULT ERR_DEV_ECHO_LENGTH = 54;      // the echo data differ from the announced length

// --- operating mode -----------------------------------------------------------------------
inline constexpr RTS_UI32 DEV_OPMODE_DEBUG = 1;
inline constexpr RTS_UI32 DEV_OPMODE_LOCKED = 2;
inline constexpr RTS_UI32 DEV_OPMODE_OPERATIONAL = 3;

// Settings of [CmpDevice].
inline constexpr const char* CMPDEVICE_SETTINGS_SECTION = "CmpDevice";
inline constexpr const char* CMPDEVICE_KEY_OPERATION_MODE = "OperationMode";
inline constexpr const char* CMPDEVICE_KEY_OPERATION_MODE_CHECK = "OperationModeCheck";

// The rights object of the group and its rights.
inline constexpr const char* CMPDEVICE_ACCESS_OBJECT = "Device";
inline constexpr RTS_UI32 DEV_RIGHT_VIEW = 0x1;
inline constexpr RTS_UI32 DEV_RIGHT_MODIFY = 0x2;
inline constexpr RTS_UI32 DEV_RIGHT_EXECUTE = 0x4;
inline constexpr RTS_UI32 DEV_RIGHT_CREATE_DELETE = 0x8;
inline constexpr RTS_UI32 DEV_USED_RIGHTS = 0xF;

// --- services of the device group (SRVGROUP_DEVICE) --------------------------------------------
inline constexpr RTS_UI16 DEVSVC_IDENTIFY = 1;
inline constexpr RTS_UI16 DEVSVC_LOGIN = 2;
inline constexpr RTS_UI16 DEVSVC_LOGOUT = 3;
inline constexpr RTS_UI16 DEVSVC_RESET_ORIGIN = 4;
inline constexpr RTS_UI16 DEVSVC_ECHO = 5;
inline constexpr RTS_UI16 DEVSVC_SET_OPERATION_MODE = 6;
inline constexpr RTS_UI16 DEVSVC_GET_OPERATION_MODE = 7;
inline constexpr RTS_UI16 DEVSVC_SESSION_REQUEST = 8;
inline constexpr RTS_UI16 DEVSVC_SET_NODE_NAME = 9;

// Tags of the group. A "u16 tag" starts its content at offset 2 modulo 4.
// Identify: request tag 1 {u32 type, u32 id, u32 version}; reply tags in this order:
inline constexpr RTS_UI32 DEVTAG_IDENT_CHECK = 5;       // u16 tag: the identity check's result
inline constexpr RTS_UI32 DEVTAG_IDENT = 1;             // u32 type, u32 id, u32 version
inline constexpr RTS_UI32 DEVTAG_RUNTIME_VERSION = 6;   // u32 0x03050F0A
inline constexpr RTS_UI32 DEVTAG_DEVICE_NAME = 2;       // {u32 byte length, UTF-16LE with terminator, fill}
inline constexpr RTS_UI32 DEVTAG_VENDOR_NAME = 3;
inline constexpr RTS_UI32 DEVTAG_NODE_NAME = 4;
inline constexpr RTS_UI32 DEVTAG_COMM_MODE = 7;         // u32 0 plain, 1 plain and encrypted, 3 encrypted only
inline constexpr RTS_UI32 DEVTAG_CHANNELS = 8;          // u16 tag: number of server channels
inline constexpr RTS_UI32 DEVTAG_SERIAL_NUMBER = 9;     // u16 tag: {u16 length, bytes with terminator, fill}
inline constexpr RTS_UI32 DEVTAG_IP_ADDRESSES = 10;     // u16 tag: {u16 n, n x {u32 address, u32 mask}}
inline constexpr RTS_UI32 DEV_RUNTIME_VERSION = 0x03050F0A;
inline constexpr RTS_UI32 DEV_MAX_SERIAL_NUMBER = 65;   // bytes with terminator that identify sends
// Login: request tags, and the reply's parent tag with its children.
inline constexpr RTS_UI32 DEVTAG_LOGIN_CRYPT_TYPE = 0x22;
inline constexpr RTS_UI32 DEVTAG_LOGIN_CHALLENGE = 0x23;
inline constexpr RTS_UI32 DEVTAG_LOGIN_USER = 0x81;      // parent of the two below
inline constexpr RTS_UI32 DEVTAG_LOGIN_USER_NAME = 0x10;
inline constexpr RTS_UI32 DEVTAG_LOGIN_PASSWORD = 0x11;
inline constexpr RTS_UI32 DEVTAG_LOGIN_REPLY = 0x82;     // parent of the three below
inline constexpr RTS_UI32 DEVTAG_LOGIN_RESULT = 0x20;    // u16 tag
inline constexpr RTS_UI32 DEVTAG_LOGIN_FEATURES = 0x24;  // u32
inline constexpr RTS_UI32 DEVTAG_SESSION_ID = 0x21;      // u32 (also in the session request's reply)
inline constexpr RTS_UI32 DEV_FEATURE_SCHEDULER = 0x1;
inline constexpr RTS_UI32 DEV_FEATURE_MONITORING = 0x4;
inline constexpr RTS_UI32 DEV_FEATURE_TRACE = 0x8;
// Results of logout (tag 0), reset origin, set operation mode, session request, node name (tag 1).
inline constexpr RTS_UI32 DEVTAG_LOGOUT_RESULT = 0;
inline constexpr RTS_UI32 DEVTAG_RESULT = 1;
inline constexpr RTS_UI32 DEVTAG_RESET_FLAGS = 0x31;     // u32
inline constexpr RTS_UI32 DEVTAG_ECHO_SENT_LENGTH = 0x51;
inline constexpr RTS_UI32 DEVTAG_ECHO_REPLY_LENGTH = 0x52;
inline constexpr RTS_UI32 DEVTAG_ECHO_DATA = 0x53;
inline constexpr RTS_UI32 DEVTAG_OPERATION_MODE = 0x54;  // u32
inline constexpr RTS_UI32 DEVTAG_SESSION_FLAGS = 0x55;
inline constexpr RTS_UI32 DEVTAG_SESSION_DATA = 0x56;
inline constexpr RTS_UI32 DEVTAG_SESSION_KIND = 0x57;
inline constexpr RTS_UI32 DEVTAG_NODE_NAME_REQUEST = 0x58;  // 16-bit characters
// The longest node-name tag accepted, in characters (terminator included).
inline constexpr RTS_UI32 DEV_MAX_NODE_NAME_CHARS = 51;

// Session ids: a header value that asks for a new session when the channel has none.
inline constexpr RTS_UI32 DEV_SESSION_NEW_0 = 0;
inline constexpr RTS_UI32 DEV_SESSION_NEW_17 = 17;
inline constexpr RTS_UI32 DEV_SESSION_NEW_2069 = 2069;
inline constexpr RTS_UI32 DEV_SESSION_FIXED_LOGIN = 0x7E91;  // never handed out: a fresh id instead
// The session id a failed login or session request sends back.
inline constexpr RTS_UI32 DEV_SESSION_NONE = 1;

// --- events (provider CMPID_CmpDevice; parameter id 1, version 1) ------------------------------
inline constexpr RTS_UI32 DEVEVT_SESSION_REQUEST = 0x10001;
inline constexpr RTS_UI32 DEVEVT_RESET_ORIGIN = 0x10002;
inline constexpr RTS_UI32 DEVEVT_OPERATION_MODE_CHANGED = 0x10003;
inline constexpr RTS_UI16 DEVEVTPARAMID = 1;
inline constexpr RTS_UI16 DEVEVTVERSION = 1;

// A consumer of a session request sets Result and may change SessionId.
struct DeviceEventSessionRequest {
    RTS_UI32 Kind;
    RTS_UI32 Flags;
    void* pData;          // the content of request tag 0x56, null without one
    RTS_UI32 Result;      // preset ERR_NOT_SUPPORTED
    RTS_UI32 SessionId;   // preset: the session the session rule gave
};
inline constexpr RTS_UI32 DEV_RESET_KEEP_USER_MANAGEMENT = 0x1;
struct DeviceEventResetOrigin {
    RTS_UI32 Flags;  // bit 0: keep the user management; other bits as the client sent them
};
struct DeviceEventOperationModeChanged {
    RTS_UI32 OperationMode;
};

// --- events of other components this one answers ------------------------------------------
// The component manager's operation query (CMOperationQuery in CMItf.h).
inline constexpr RTS_UI32 DEV_CMPID_APP = 2;             // the application manager
inline constexpr RTS_UI32 DEV_CMPID_FILETRANSFER = 94;   // the file transfer component
// The application manager's "prepare start boot project" event: {application, Deny}.
inline constexpr RTS_UI32 DEV_APPEVT_PREPARE_START_BOOTPROJECT = 0x10014;
struct DeviceAppEventParamDeny {
    void* pApp;
    RTS_UI32 Deny;  // a listener refuses with a non-zero value
};

// --- identification -------------------------------------------------------------------------
// Filled by DevGetIdent; the caller provides the three buffers and their capacities in
// characters; the lengths come back with the terminator.
struct DeviceIdentification {
    RTS_UI32 TargetType;
    RTS_UI32 TargetId;
    RTS_UI32 TargetVersion;
    RTS_WCHAR* pwszDeviceName;
    RTS_UI32 DeviceNameLen;
    RTS_WCHAR* pwszVendorName;
    RTS_UI32 VendorNameLen;
    RTS_WCHAR* pwszNodeName;
    RTS_UI32 NodeNameLen;
};

// --- native functions ---------------------------------------------------------------------------
RTS_RESULT DevGetOperationMode(RTS_UI32* pMode);
// ERR_PARAMETER for a change that is not allowed or a null pDenierCmpId, ERR_OPERATION_DENIED
// when a component refused (its id in *pDenierCmpId), ERR_FAILED when the settings cannot be
// written or the application signature cannot be computed.
RTS_RESULT DevSetOperationMode(RTS_UI32 ulMode, RTS_UI32* pDenierCmpId);
RTS_RESULT DevCheckTargetIdent(SysTargetIdent* pIdent, SysTargetIdent* pOther);
RTS_RESULT DevGetIdent(DeviceIdentification* pIdent);

extern "C" RTS_RESULT CmpDevice__Entry(ComponentEntryRecord* pRecord);
