// The gateway's shared-memory comm driver, for gateway clients on the same device: ten
// connection slots in a named control segment, and per connected slot two data segments of
// 10000 bytes that the client creates, one per direction. Each side hands the other one block
// at a time: it writes the block's bytes, their length and a zero read offset, and only then
// sets the direction's Full flag; the other side clears the flag once it read the block.
//
// The control segment (296 bytes, every field a little-endian u32):
//   0 Magic1, 4 Magic2, 8 reserved 0, 12 NumSlots 10, 16 the slots, slot i at 16 + 28 * i.
// A slot: ToGatewayFull, ToGatewayLength, ToGatewayReadOffset, ToGwClientFull,
// ToGwClientLength, ToGwClientReadOffset, State.
#pragma once

#include "CmpStd.h"

#include <bit>

static_assert(std::endian::native == std::endian::little, "the segments' fields are read as host words");

inline constexpr RTS_UI32 CMPID_CmpGwCommDrvShm = 110;
inline constexpr RTS_UI32 CMP_VERSION_CmpGwCommDrvShm = 0x03050F00;
inline constexpr RTS_UI32 CLASSID_CCmpGwCommDrvShm = 0x4F;
inline constexpr const char* GWCOMMDRVSHM_CMP_NAME = "CmpGwCommDrvShm";

inline constexpr const char* GWSHM_CONTROL_NAME = "GWDrvSharedMemShm";
// Names of a slot's data segments, from the control segment's name and the slot.
inline constexpr const char* GWSHM_TO_GATEWAY_FORMAT = "%s_%d_ToGateway";
inline constexpr const char* GWSHM_TO_GWCLIENT_FORMAT = "%s_%d_ToGwClient";
inline constexpr RTS_UI32 GWSHM_MAX_NAME = 99;

inline constexpr RTS_UI32 GWSHM_MAGIC1 = 0xAB4621FCu;
inline constexpr RTS_UI32 GWSHM_MAGIC2 = 0xF423121Cu;
inline constexpr RTS_UI32 GWSHM_NUM_SLOTS = 10;
inline constexpr RTS_UI32 GWSHM_SLOTS_OFFSET = 16;
inline constexpr RTS_UI32 GWSHM_SLOT_SIZE = 28;
inline constexpr RTS_UI32 GWSHM_CONTROL_SIZE = GWSHM_SLOTS_OFFSET + GWSHM_NUM_SLOTS * GWSHM_SLOT_SIZE;
static_assert(GWSHM_CONTROL_SIZE == 296);
inline constexpr RTS_UI32 GWSHM_DATA_SIZE = 10000;

// Offsets of a slot's fields.
inline constexpr RTS_UI32 GWSHM_TO_GATEWAY_FULL = 0;
inline constexpr RTS_UI32 GWSHM_TO_GATEWAY_LENGTH = 4;
inline constexpr RTS_UI32 GWSHM_TO_GATEWAY_READ_OFFSET = 8;
inline constexpr RTS_UI32 GWSHM_TO_GWCLIENT_FULL = 12;
inline constexpr RTS_UI32 GWSHM_TO_GWCLIENT_LENGTH = 16;
inline constexpr RTS_UI32 GWSHM_TO_GWCLIENT_READ_OFFSET = 20;
inline constexpr RTS_UI32 GWSHM_STATE = 24;
static_assert(GWSHM_STATE + 4 == GWSHM_SLOT_SIZE);

// Slot states: FREE -> CONNECT_REQUEST (client) -> CONNECTED (driver) or CLOSED (refused);
// CONNECTED -> DISCONNECT_REQUEST (client) -> FREE (driver); CONNECTED -> CLOSED (the gateway
// closed the connection).
inline constexpr RTS_UI32 GWSHM_FREE = 0;
inline constexpr RTS_UI32 GWSHM_CONNECT_REQUEST = 2;
inline constexpr RTS_UI32 GWSHM_CONNECTED = 3;
inline constexpr RTS_UI32 GWSHM_DISCONNECT_REQUEST = 4;
inline constexpr RTS_UI32 GWSHM_CLOSED = 5;

extern "C" RTS_RESULT CmpGwCommDrvShm__Entry(ComponentEntryRecord* pRecord);
