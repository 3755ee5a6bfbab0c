// The visualisation service group (SRVGROUP_VISU, 4): remote visualisation clients register with
// the visualisation handler, post their input, fetch the paint commands the application wrote for
// them, check their registration, have the bitmap pool's content file written, hand user-management
// questions to the application's visualisation through four events, and post client requests.
//
// Requests come from the service server (the group's ServiceHandler, after its session check) or
// from the web-visualisation handler by a direct call of HandleVisuService. The component keeps
// which client registered over which channel, and the paint-data transfers that need more than one
// reply (continuations); both go when their channel closes.
//
// Service ids and their request tags (u32 values little endian; a tag shorter than its values is
// ignored):
//   1  register      every top-level data tag: application name with its NUL, padded to 4; then
//                    optionally the client type (u32), then optionally the extension: size E (u32,
//                    8 + 84 N), count N (u32) and N records of {i16 id, 82 bytes of text}
//                    reply tag 1: i32 client id or the handler's negative error
//   2  remove        tag 2: client id                      reply: empty tag 2
//   3  state         tag 3: client id                      per tag, tag 3: 0 taken over, 1 waiting,
//                                                          2 refused, 3 unknown
//   4  paint data    containers 132 with an event          per container, tag 132 (below)
//   5  valid id      tag 5: client id, IEC client id       per tag, tag 5: 1 valid, else 0
//   6  post event    containers 134 with an event          per container, tag 6: result
//   7  image pool    tag 7                                 per tag, tag 7: result, on 0 the file name
//   8-11 user management (IecAbiVisu.h)                    tags 1 to 4
//   16 client request tag 1: application, tag 2: flags      tag 16: u16 result
// The event of a container: data tag 1 {type, param 1, param 2, client id} (16 bytes at least),
// 2 extension data (copied), 3 rectangle (4 x i16), 4 continuation id, 5 id stack (2 x u32),
// 6 extension record (passed to the application's event buffer).
// Tag 132 of a reply: tag 1 {result} alone; or tag 2 {0, commands, data size, continuation id},
// tag 3 (the next part of the command data, padded to 4) and, when the data is complete, an empty
// tag 4; a continuation has tags 3 [and 4]; nothing to paint is tag 2 {0, 0, 0, 0} and tag 4.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpVisuServer = VISU_SERVER_CMPID;
inline constexpr RTS_UI32 CMP_VERSION_CmpVisuServer = 0x03050000;
inline constexpr const char* VISUSRV_CMP_NAME = "CmpVisuServer";

// --- services ------------------------------------------------------------------------------------
inline constexpr RTS_UI16 SRV_VISU_REGISTERCLIENT = 1;
inline constexpr RTS_UI16 SRV_VISU_REMOVECLIENT = 2;
inline constexpr RTS_UI16 SRV_VISU_ISREGISTERED = 3;
inline constexpr RTS_UI16 SRV_VISU_GETPAINTDATA = 4;
inline constexpr RTS_UI16 SRV_VISU_ISVALIDCLIENTID = 5;
inline constexpr RTS_UI16 SRV_VISU_POSTEVENT = 6;
inline constexpr RTS_UI16 SRV_VISU_WRITEIMAGEPOOL = 7;
inline constexpr RTS_UI16 SRV_VISU_USERMGMT_GETUSERCOUNT = 8;
inline constexpr RTS_UI16 SRV_VISU_USERMGMT_GETUSERS = 9;
inline constexpr RTS_UI16 SRV_VISU_USERMGMT_CHECKCHANGEUSER = 10;
inline constexpr RTS_UI16 SRV_VISU_USERMGMT_GETSETDB = 11;
inline constexpr RTS_UI16 SRV_VISU_POSTCLIENTREQUEST = 16;

// --- tags ----------------------------------------------------------------------------------------
inline constexpr RTS_UI32 TAG_VISU_GETPAINTDATA = 132;  // container of service 4, request and reply
inline constexpr RTS_UI32 TAG_VISU_POSTEVENT = 134;     // container of service 6
inline constexpr RTS_UI32 TAG_VISU_EVENT = 1;
inline constexpr RTS_UI32 TAG_VISU_EXTENSION_DATA = 2;
inline constexpr RTS_UI32 TAG_VISU_RECT = 3;
inline constexpr RTS_UI32 TAG_VISU_CONTINUATION = 4;
inline constexpr RTS_UI32 TAG_VISU_ID_STACK = 5;
inline constexpr RTS_UI32 TAG_VISU_EXTENSION_RECORD = 6;
// Inside a reply container 132.
inline constexpr RTS_UI32 TAG_PAINT_ERROR = 1;
inline constexpr RTS_UI32 TAG_PAINT_TRANSFER = 2;
inline constexpr RTS_UI32 TAG_PAINT_DATA = 3;
inline constexpr RTS_UI32 TAG_PAINT_END = 4;

// A registration's client tag record on the wire: i16 id and 82 bytes of text.
inline constexpr RTS_UI32 VISUSRV_WIRE_TAG_SIZE = 84;
inline constexpr RTS_UI32 VISUSRV_WIRE_TAG_TEXT = 82;
// What a client type given by a client always gets, and the type of a client that gives none.
inline constexpr RTS_UI32 VISUSRV_CLIENT_TYPE_BIT = 0x2;
inline constexpr RTS_UI32 VISUSRV_DEFAULT_CLIENT_TYPE = 0x00010002;
// Client ids at most this (taken unsigned) are ids; above are the handler's errors.
inline constexpr RTS_UI32 VISUSRV_MAX_CLIENT_ID = 0xAFFFFFFFu;
// The first continuation id after a start is this plus one.
inline constexpr RTS_UI32 VISUSRV_CONTINUATION_START = 0x123654ABu;
// Paint data goes in one piece when it fits, else in chunks of this size while twice that is free.
inline constexpr RTS_UI32 VISUSRV_CHUNK = 20;
// Size of the name buffer of the image pool's content file.
inline constexpr RTS_UI32 VISUSRV_IMAGE_POOL_NAME = 256;

// A request acts only on the clients that its own caller registered, and continues only its own
// transfers: a client of another caller, the local window's among them, is answered as unknown
// (service 3: 3, services 4 and 6: 0xFFFF, service 5: 0) and service 2 leaves it. The caller is
// the channel (its id's low 16 bits; the channel server's events give the id with the high word
// all ones), or, for a caller of HandleVisuService that is no channel (the web visualisation's
// pages in direct mode), an owner id of its own from VISUSRV_OWNER_FIRST on, below 0xFFFF0000.
inline constexpr RTS_UI32 VISUSRV_OWNER_FIRST = 0x10000;
inline constexpr RTS_UI32 VISUSRV_OWNER_LAST = 0xFFFEFFFFu;

// --- functions -----------------------------------------------------------------------------------
// Serves one request of the group: pRequest holds the request's content (ulRequestSize bytes,
// at least the header's content size), pReply the space for the reply's content and, on return,
// the written content. ERR_PARAMETER for a missing reply or a short request, ERR_SERVICE_NOT_SUPPORTED
// (770) for an unknown service id, ERR_OK otherwise (problems travel inside the reply).
// Does not send the reply.
RTS_RESULT HandleVisuService(RTS_UI32 ulChannelId, ServiceHeader* pHeader, RTS_UI8* pRequest, RTS_UI32 ulRequestSize,
                             DataUnit* pReply);
// HandleVisuService for a caller that tells the address it serves (IPv4, host order; 0 for none):
// a page of the web visualisation in direct mode names its browser's. A channel's address is the
// channel server's. A caller waits for a place in the application's order with that address.
RTS_RESULT HandleVisuService2(RTS_UI32 ulChannelId, RTS_UI32 ulAddress, ServiceHeader* pHeader, RTS_UI8* pRequest,
                              RTS_UI32 ulRequestSize, DataUnit* pReply);
// Removes every client registered by the caller (a channel or an owner id, as above) and every
// continuation of it.
RTS_RESULT RemoveClientsAndContinuationInfo(RTS_UI32 ulChannelId);

extern "C" RTS_RESULT CmpVisuServer__Entry(ComponentEntryRecord* pRecord);
