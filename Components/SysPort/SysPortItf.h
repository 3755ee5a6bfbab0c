// I/O ports. Port access does not exist on this platform: every function answers
// ERR_NOT_IMPLEMENTED. The component still holds its own handle of the system driver's device
// "LZS0:" from CH_PREINIT to CH_POSTEXIT, as the other device components do.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysPort = 269;
inline constexpr RTS_UI32 CMP_VERSION_SysPort = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 SYSPORT_IEC_VERSION = 0x03050500;

// 0, with ERR_NOT_IMPLEMENTED through pResult when given.
RTS_UI8 SysPortIn(RTS_UI32 ulPort, RTS_RESULT* pResult);
RTS_UI16 SysPortInW(RTS_UI32 ulPort, RTS_RESULT* pResult);
RTS_UI32 SysPortInD(RTS_UI32 ulPort, RTS_RESULT* pResult);
// ERR_NOT_IMPLEMENTED.
RTS_RESULT SysPortOut(RTS_UI32 ulPort, RTS_UI8 byValue);
RTS_RESULT SysPortOutW(RTS_UI32 ulPort, RTS_UI16 usValue);
RTS_RESULT SysPortOutD(RTS_UI32 ulPort, RTS_UI32 ulValue);

// IEC parameter records: host ABI, the result in the last field.
struct sysportin_struct {
    RTS_UI32 ulPort;
    RTS_RESULT* pResult;
    RTS_UI8 SysPortIn;
};
struct sysportinw_struct {
    RTS_UI32 ulPort;
    RTS_RESULT* pResult;
    RTS_UI16 SysPortInW;
};
struct sysportind_struct {
    RTS_UI32 ulPort;
    RTS_RESULT* pResult;
    RTS_UI32 SysPortInD;
};
struct sysportout_struct {
    RTS_UI32 ulPort;
    RTS_UI8 byValue;
    RTS_RESULT SysPortOut;
};
struct sysportoutw_struct {
    RTS_UI32 ulPort;
    RTS_UI16 usValue;
    RTS_RESULT SysPortOutW;
};
struct sysportoutd_struct {
    RTS_UI32 ulPort;
    RTS_UI32 ulValue;
    RTS_RESULT SysPortOutD;
};

extern "C" {
void sysportin(sysportin_struct* p);
void sysportinw(sysportinw_struct* p);
void sysportind(sysportind_struct* p);
void sysportout(sysportout_struct* p);
void sysportoutw(sysportoutw_struct* p);
void sysportoutd(sysportoutd_struct* p);

RTS_RESULT SysPort__Entry(ComponentEntryRecord* pRecord);
}
