// CRC-16 (polynomial 0x1021, augmented form) and the standard CRC-32, for components and IEC code.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpChecksum = 0xB;
inline constexpr RTS_UI32 CMP_VERSION_CmpChecksum = 0x03050500;

RTS_UI16 CRC16Init(void);
RTS_UI16 CRC16Update(RTS_UI16 crc, const void* pData, RTS_UI32 ulLength);
RTS_UI16 CRC16Finish(RTS_UI16 crc);
RTS_UI32 CRC32Init(void);
// Complements its result: a finished CRC. Chained calls therefore differ from one call
// over the whole message; stored file CRCs depend on exactly that.
RTS_UI32 CRC32Update(RTS_UI32 crc, const void* pData, RTS_UI32 ulLength);
RTS_UI32 CRC32Finish(RTS_UI32 crc);
// Not complemented: chains over any split of the message.
RTS_UI32 CRC32Update2(RTS_UI32 crc, const void* pData, RTS_UI32 ulLength);
RTS_UI32 CRC32Finish2(RTS_UI32 crc);

// IEC parameter records: host ABI, result in the last field.
struct crc16init_struct {
    RTS_UI16 CRC16Init;
};
struct crc16update_struct {
    RTS_UI32 usCRC;  // u16 value in a 32-bit field
    const RTS_UI8* pData;
    RTS_UI32 ulSize;
    RTS_UI16 CRC16Update;
};
struct crc16finish_struct {
    RTS_UI16 usCRC;
    RTS_UI16 CRC16Finish;
};
struct crc32init_struct {
    RTS_UI32 CRC32Init;
};
struct crc32update_struct {
    RTS_UI32 ulCRC;
    const RTS_UI8* pData;
    RTS_UI32 ulSize;
    RTS_UI32 CRC32Update;
};
struct crc32update2_struct {
    RTS_UI32 ulCRC;
    const RTS_UI8* pData;
    RTS_UI32 ulSize;
    RTS_UI32 CRC32Update2;
};
struct crc32finish_struct {
    RTS_UI32 ulCRC;
    RTS_UI32 CRC32Finish;
};

extern "C" {
void crc16init(crc16init_struct* p);
void crc16update(crc16update_struct* p);
void crc16finish(crc16finish_struct* p);
void crc32init(crc32init_struct* p);
void crc32update(crc32update_struct* p);
void crc32update2(crc32update2_struct* p);
void crc32finish(crc32finish_struct* p);

RTS_RESULT CmpChecksum__Entry(ComponentEntryRecord* pRecord);
}
