// What the files of CmpQRVSdoClient share.
#pragma once

#include "CmpQRVSdoClientItf.h"
#include "QrvFrame.h"

namespace sdoclient {

// [CmpQRVSdoClient] MaxSegmentsPerCycle: block-download segments one call sends (0: no limit).
extern RTS_UI32 g_maxSegmentsPerCycle;

// One step of a transfer; record is the caller's record when it is not r itself (legacy form).
QRV_RESULT Step(SDO_Request* r, bool write, RTS_I16 event, const void* record = nullptr);
// A write to node 0: the local object 0x2005 configures a NODESET; record is the caller's record.
QRV_RESULT WriteLocalObject(SDO_Request* r, const void* record);

}  // namespace sdoclient
