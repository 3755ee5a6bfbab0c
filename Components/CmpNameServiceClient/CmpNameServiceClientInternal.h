// Parts of the name-service client shared by its files.
#pragma once

#include "CmpNameServiceClientItf.h"
#include "NameServicePackets.h"

namespace nsclient {

// A checked identification reply and who sent it.
struct Reply {
    const RTS_UI8* packet;
    NSIdentification id;
    NodeAddr sender;
};

// Room for the largest record: a whole block's worth of variable parts, the fields an older
// reply lacks, and a parent address that the device's own address makes longer.
struct RecordBuffer {
    alignas(8) RTS_UI8 bytes[sizeof(NSNodeInfo3) + ROUTER_MAX_BLOCK_SIZE + 32];
};

// False when the record does not fit (the reply is not handed out).
bool MakeRecord1(const Reply& r, RecordBuffer* pOut);
bool MakeRecord23(const Reply& r, bool form3, RecordBuffer* pOut);
// The record of the immediate answer for the own device: version 0x0101, all zero.
void MakeEmptyRecord(bool form3, RecordBuffer* pOut);

}  // namespace nsclient
