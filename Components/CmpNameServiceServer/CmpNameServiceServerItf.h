// The name-service server: answers resolve requests (router protocol 3) for this device's node
// name, for its node address and to everybody with the device's identification. The router
// hands it every such message (NSServerHandleData, declared with the router's receivers); the
// reply leaves at once. Another component may add OEM data to the reply through the event
// NSEVT_OEMDATA.
#pragma once

#include "CmpRouterItf.h"
#include "CmpStd.h"
#include "NameServicePackets.h"

inline constexpr RTS_UI32 CMPID_CmpNameServiceServer = 22;
inline constexpr RTS_UI32 CMP_VERSION_CmpNameServiceServer = RTS_CMP_VERSION;

// The OEM-data event: posted twice per version-0x0400 reply. First with bySize 0 and no
// pointer: a listener writes the size of its data. Then, when that fits, with pData where the
// listener writes its bytes (at most the announced size) and bySize, which it sets to the
// number written.
inline constexpr RTS_UI32 NSEVT_OEMDATA = 1;
inline constexpr RTS_UI16 NSEVTPARAMID_OEMDATA = 1;
inline constexpr RTS_UI16 NSEVTVERSION_OEMDATA = 1;
struct NSOemDataParameter {
    RTS_UI8 bySize;
    RTS_UI8* pData;
};

// What the reply says of the secure communication, from "SECURITY.CommunicationMode".
inline constexpr RTS_UI32 NS_COMMFLAGS_ONLY_PLAIN = 0;
inline constexpr RTS_UI32 NS_COMMFLAGS_PLAIN_AND_ENCRYPTED = 1;
inline constexpr RTS_UI32 NS_COMMFLAGS_ONLY_ENCRYPTED = 3;

extern "C" RTS_RESULT CmpNameServiceServer__Entry(ComponentEntryRecord* pRecord);
