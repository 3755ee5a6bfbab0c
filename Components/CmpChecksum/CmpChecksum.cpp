/*
 * Computes CRC-16 and CRC-32 for native callers and, through extern "C" wrappers that unpack a
 * parameter record and store the result back in it, for IEC code. The caller holds the register:
 * it takes the value from Init, passes it through the updates and hands it to Finish, so no
 * checksum state lives here. CRC-16 steps through a table built at compile time, while CRC-32 goes
 * to crc32engine::Best. The entry function fills the component record, whose ExportFunctions later
 * registers both tables.
 */
#include "CmpChecksumItf.h"

#include "CmpChecksumCrc32.h"
#include "CmpFrame.h"

#include <array>

namespace {

// Entry i is the register after a top byte of i has been shifted out, high bit first. For i = 1,
// 0x0100 reaches 0x8000 after seven shifts, and the eighth drops that bit and leaves 0x1021.
constexpr std::array<RTS_UI16, 256> MakeTable16() {
    std::array<RTS_UI16, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        RTS_UI16 crc = static_cast<RTS_UI16>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<RTS_UI16>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1));
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto kTable16 = MakeTable16();
static_assert(kTable16[1] == 0x1021);

cmpframe::CmLink s_cm;

}  // namespace

RTS_UI16 CRC16Init(void) { return 0xFFFF; }

RTS_UI16 CRC16Update(RTS_UI16 crc, const void* pData, RTS_UI32 ulLength) {
    const RTS_UI8* bytes = static_cast<const RTS_UI8*>(pData);
    // Null data leaves the register as it was, whatever the length says.
    if (bytes == nullptr) return crc;
    for (RTS_UI32 i = 0; i < ulLength; ++i) {
        // Augmented form: the message byte enters at the low end of the register.
        crc = static_cast<RTS_UI16>(kTable16[crc >> 8] ^ static_cast<RTS_UI16>((crc << 8) | bytes[i]));
    }
    return crc;
}

// Two zero bytes push the last 16 message bits through the register, so call it once, after the
// last update: for "123456789", 0xA69D becomes 0xE5CC.
RTS_UI16 CRC16Finish(RTS_UI16 crc) {
    static const RTS_UI8 zeros[2] = {0, 0};
    return CRC16Update(crc, zeros, 2);
}

RTS_UI32 CRC32Init(void) { return 0xFFFFFFFFu; }

RTS_UI32 CRC32Update2(RTS_UI32 crc, const void* pData, RTS_UI32 ulLength) {
    const RTS_UI8* bytes = static_cast<const RTS_UI8*>(pData);
    if (bytes == nullptr) return crc;
    // Every online message passes here on both ends, so this is on the protocol's bulk path.
    return crc32engine::Best(crc, bytes, ulLength);
}

RTS_UI32 CRC32Update(RTS_UI32 crc, const void* pData, RTS_UI32 ulLength) {
    return ~CRC32Update2(crc, pData, ulLength);
}

// Passes the value through because CRC32Update has already complemented it; registers from
// CRC32Update2 need CRC32Finish2 instead.
RTS_UI32 CRC32Finish(RTS_UI32 crc) { return crc; }

RTS_UI32 CRC32Finish2(RTS_UI32 crc) { return ~crc; }

extern "C" {

void crc16init(crc16init_struct* p) { p->CRC16Init = CRC16Init(); }
void crc16update(crc16update_struct* p) {
    // Only the low 16 bits of the 32-bit field enter the register.
    p->CRC16Update = CRC16Update(static_cast<RTS_UI16>(p->usCRC), p->pData, p->ulSize);
}
void crc16finish(crc16finish_struct* p) { p->CRC16Finish = CRC16Finish(p->usCRC); }
void crc32init(crc32init_struct* p) { p->CRC32Init = CRC32Init(); }
void crc32update(crc32update_struct* p) { p->CRC32Update = CRC32Update(p->ulCRC, p->pData, p->ulSize); }
void crc32update2(crc32update2_struct* p) { p->CRC32Update2 = CRC32Update2(p->ulCRC, p->pData, p->ulSize); }
void crc32finish(crc32finish_struct* p) { p->CRC32Finish = CRC32Finish(p->ulCRC); }

}  // extern "C"

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(crc16init, 0xED70411E, CMP_VERSION_CmpChecksum),
    RTS_EXPORT_ROW(crc16update, 0, CMP_VERSION_CmpChecksum),
    RTS_EXPORT_ROW(crc16finish, 0x614D590C, CMP_VERSION_CmpChecksum),
    RTS_EXPORT_ROW(crc32init, 0x4847BC72, CMP_VERSION_CmpChecksum),
    RTS_EXPORT_ROW(crc32update, 0, CMP_VERSION_CmpChecksum),
    RTS_EXPORT_ROW(crc32update2, 0, CMP_VERSION_CmpChecksum),
    RTS_EXPORT_ROW(crc32finish, 0x4BF5AEF0, CMP_VERSION_CmpChecksum),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(CRC16Init, 0, 0),   RTS_EXPORT_ROW(CRC16Update, 0, 0),  RTS_EXPORT_ROW(CRC16Finish, 0, 0),
    RTS_EXPORT_ROW(CRC32Init, 0, 0),   RTS_EXPORT_ROW(CRC32Update, 0, 0),  RTS_EXPORT_ROW(CRC32Finish, 0, 0),
    RTS_EXPORT_ROW(CRC32Update2, 0, 0), RTS_EXPORT_ROW(CRC32Finish2, 0, 0), RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpChecksum; }

}  // namespace

extern "C" RTS_RESULT CmpChecksum__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpChecksum, ExportFunctions, GetVersion});
}
