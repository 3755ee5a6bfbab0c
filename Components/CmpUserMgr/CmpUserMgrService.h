// What the services of the user-management group share: one request as the services see it, the
// walk over its tags, the reply helpers and the tags of the group.
#pragma once

#include "CmpUserMgrInternal.h"

#include "CmpLogOnline.h"

#include <string>

namespace usermgr::service {

// --- services -----------------------------------------------------------------------------------------
inline constexpr RTS_UI16 kReadUsers = 1;
inline constexpr RTS_UI16 kWriteUsers = 2;
inline constexpr RTS_UI16 kReadRights = 3;
inline constexpr RTS_UI16 kWriteRights = 4;
inline constexpr RTS_UI16 kAddUser = 5;
inline constexpr RTS_UI16 kRemoveUser = 6;
inline constexpr RTS_UI16 kChangePassword = 7;

// --- tags ---------------------------------------------------------------------------------------------
inline constexpr RTS_UI32 kTagUserMask = 0x01;      // u32 configurable user properties
inline constexpr RTS_UI32 kTagGroupMask = 0x02;     // u32 configurable group properties
inline constexpr RTS_UI32 kTagUser = 0x81;          // parent: one user
inline constexpr RTS_UI32 kTagGroup = 0x82;         // parent: one group (or a group entry of an object)
inline constexpr RTS_UI32 kTagObject = 0x83;        // parent: one access object
inline constexpr RTS_UI32 kTagName = 0x03;          // text
inline constexpr RTS_UI32 kTagProperty = 0x04;      // u32
inline constexpr RTS_UI32 kTagPassword = 0x05;      // text: a digest (services 1, 2) or a password (5, 7)
inline constexpr RTS_UI32 kTagMemberGroup = 0x06;   // text
inline constexpr RTS_UI32 kTagMemberUser = 0x07;    // text
inline constexpr RTS_UI32 kTagRights = 0x08;        // u32 granted rights of a group entry
inline constexpr RTS_UI32 kTagDenied = 0x09;        // u32 denied rights of a group entry
inline constexpr RTS_UI32 kTagObjectId = 0x0A;      // u32
inline constexpr RTS_UI32 kTagParentId = 0x0B;      // u32, 0xFFFFFFFF at the top level
inline constexpr RTS_UI32 kTagContinuation = 0x0C;  // u32: the id of the object a listing resumes at
inline constexpr RTS_UI32 kTagUsedRights = 0x0E;    // u32
inline constexpr RTS_UI32 kTagActivated = 0x0F;     // u32 activation flag of service 2
inline constexpr RTS_UI32 kTagResult = 0xFF7F;      // u16 result (BTAG_RESULT)

inline constexpr RTS_UI32 kNoParent = 0xFFFFFFFFu;
// The property of a user that services 5 and 7 take when the request names none.
inline constexpr RTS_UI32 kDefaultProperty = 0x0FFFFF7F;
// Room for every name the database keeps, with its terminator.
inline constexpr RTS_UI32 kNameBuffer = 256;

// One request as the services see it.
struct Call {
    RTS_UI32 channel = 0;
    RTS_UI16 serviceId = 0;
    RTS_UI32 sessionId = 0;
    DataUnit request{};  // content
    DataUnit reply{};    // reply content space
    BTagWriter writer{};
    RTS_UI32 userDbChanged = 0;
    RTS_UI32 rightsDbChanged = 0;
};

// Calls fn(const online::TagVisit&) for every tag of the request content in document order; fn
// answers false to stop. ERR_OK, or the reader's error when the content is not well formed (the
// tags before the fault were visited). A data tag whose text does not end inside the tag counts
// as malformed where the services read texts: see Text().
template <typename Fn>
RTS_RESULT Walk(DataUnit content, Fn&& fn) {
    BTagReader reader;
    RTS_RESULT result = BTagReaderInit(&reader, content.pData, content.ulCount);
    if (result != ERR_OK) return result;
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        result = BTagReaderMoveNext(&reader, &outcome);
        if (result != ERR_OK) return result;
        if (outcome == BTAG_READ_END) return ERR_OK;
        if (outcome == BTAG_READ_LEFT) continue;
        if (outcome != BTAG_READ_ENTERED) return ERR_PARAMETER;
        online::TagVisit visit;
        result = BTagReaderGetTagId(&reader, &visit.id);
        if (result != ERR_OK) return result;
        visit.depth = reader.iDepth;
        visit.parentId = reader.iDepth > 0 ? reader.TagStack[reader.iDepth - 1].TagId : online::TOP_LEVEL;
        visit.parent = (visit.id & 0x80) != 0;
        if (!visit.parent) {
            RTS_UI8* data = nullptr;
            result = BTagReaderGetContent(&reader, &data, &visit.size);
            if (result != ERR_OK) return result;
            visit.data = data;
        }
        if (!fn(static_cast<const online::TagVisit&>(visit))) return ERR_OK;
    }
}

// A data tag's u32 (false when it holds fewer than 4 bytes).
inline bool U32Of(const online::TagVisit& tag, RTS_UI32* pValue) {
    if (tag.parent || tag.size < 4) return false;
    *pValue = online::Le32(tag.data);
    return true;
}

// The request is well formed: its tags read to the end and every text the group reads (names and
// passwords) ends inside its tag. ERR_OK or the reader's error (ERR_PARAMETER for a text).
RTS_RESULT CheckRequest(DataUnit content);

// Reply helpers.
inline RTS_RESULT WriteResult(BTagWriter* pWriter, RTS_RESULT result) {
    return online::WriteU16Tag(pWriter, kTagResult, static_cast<RTS_UI16>(result));
}
// A text tag (content at 2 mod 4, NUL, zero fill).
inline RTS_RESULT WriteText(BTagWriter* pWriter, RTS_UI32 ulTagId, const char* pszText) {
    return online::WriteTextTag(pWriter, ulTagId, pszText, BTAG_ALIGN_4_2);
}

// The user database handle of the session's user; -1 when the session has no (living) login.
RTS_HANDLE RequesterOf(const Call& call);
bool IsAnonymous(RTS_HANDLE hUserDB);
// 0x81 { 0x03 name, 0x04 property } of a user, or 0x82 of a group.
void WriteEntry(BTagWriter* pWriter, RTS_UI32 ulTagId, const char* pszName, RTS_UI32 ulProperty);
// Both databases to their files; the first failure.
RTS_RESULT StoreBoth();

// The services (CmpUserMgrService.cpp, CmpUserMgrServiceUsers.cpp, CmpUserMgrServiceRights.cpp).
void ReadUsers(Call& call);
RTS_RESULT WriteUsers(Call& call);
void ReadRights(Call& call);
RTS_RESULT WriteRights(Call& call);
void AddUser(Call& call);
void RemoveUser(Call& call);
void ChangePassword(Call& call);

}  // namespace usermgr::service
