// The access-error block of a user manager that test doubles write in place of the real one:
// the refusal's result (tag 0x82 holding 0x20) and the object with the rights asked for (tag 0x83
// holding 0x03 and 0x08), in the real block's tags so that a test recognises it.
// Header-only: the test program links CmpBinTagUtil.
#pragma once

#include "CmpBinTagUtilItf.h"

#include <cstring>

namespace velmora::test {

inline RTS_RESULT WriteAccessErrorBlock(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject,
                                        RTS_UI32 ulRights) {
    const RTS_UI16 code = static_cast<RTS_UI16>(result);
    BTagWriterStartTag(pWriter, 0x82, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(pWriter, 0x20, BTAG_ALIGN_4_2, 0, &code, sizeof(code));
    BTagWriterEndTag(pWriter, 0x82);
    BTagWriterStartTag(pWriter, 0x83, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(pWriter, 0x03, BTAG_ALIGN_4_0, 1, pszObject, static_cast<RTS_UI32>(strlen(pszObject) + 1));
    BTagWriteSingleTag(pWriter, 0x08, BTAG_ALIGN_4_0, 0, &ulRights, sizeof(ulRights));
    BTagWriterEndTag(pWriter, 0x83);
    return ERR_OK;
}

}  // namespace velmora::test
