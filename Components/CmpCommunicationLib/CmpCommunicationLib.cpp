/*
 * Compares node addresses and copies address words under explicit length limits, then offers these
 * functions as native exports through the component entry; the IEC table holds only its end row.
 */
#include "CmpCommunicationLibItf.h"

#include "CmpFrame.h"

#include <cstring>

namespace {

cmpframe::CmLink s_cm;

// Zero words count as equal even with null pointers; otherwise a null on either side means unequal
// and memcmp is not reached.
bool WordsEqual(const RTS_UI16* a, const RTS_UI16* b, RTS_UI32 words) {
    if (words == 0) return true;
    if (a == nullptr || b == nullptr) return false;
    return memcmp(a, b, static_cast<size_t>(words) * 2) == 0;
}

}  // namespace

RTS_I32 AddrEquals(NodeAddr a, NodeAddr b) {
    // The limit keeps the comparison inside usWords, whatever length the caller filled in.
    if (a.ulLength != b.ulLength || a.ulLength > MAX_NODEADDR_LEN) return 0;
    return WordsEqual(a.usWords, b.usWords, a.ulLength) ? 1 : 0;
}

RTS_I32 AddrEqualsBuffer(NodeAddr a, const RTS_UI16* pWords, RTS_UI32 ulLength) {
    if (a.ulLength != ulLength || ulLength > MAX_NODEADDR_LEN) return 0;
    return WordsEqual(a.usWords, pWords, ulLength) ? 1 : 0;
}

RTS_RESULT CopyAddrToBuffer(RTS_UI16* pDest, RTS_UI32* pulLength, const RTS_UI16* pSrc, RTS_UI32 ulLength) {
    // A refusal leaves *pulLength as it was: capacity 4 with 6 source words returns ERR_PARAMETER
    // and still reads 4.
    if (pulLength == nullptr || *pulLength < ulLength) return ERR_PARAMETER;
    if (ulLength > 0 && (pDest == nullptr || pSrc == nullptr)) return ERR_PARAMETER;
    // memmove lets source and destination overlap.
    if (ulLength > 0) memmove(pDest, pSrc, static_cast<size_t>(ulLength) * 2);
    *pulLength = ulLength;
    return ERR_OK;
}

namespace {

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(AddrEquals, 0, CMP_VERSION_CmpCommunicationLib),
    RTS_EXPORT_ROW(AddrEqualsBuffer, 0, CMP_VERSION_CmpCommunicationLib),
    RTS_EXPORT_ROW(CopyAddrToBuffer, 0, CMP_VERSION_CmpCommunicationLib),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpCommunicationLib; }

}  // namespace

extern "C" RTS_RESULT CmpCommunicationLib__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpCommunicationLib, ExportFunctions, GetVersion});
}
