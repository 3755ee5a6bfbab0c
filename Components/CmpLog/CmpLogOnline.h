// What the online services of the core components share: the service layer and the user
// manager reached by name (both are optional parts of a runtime, and the core components are
// linked into programs without them), the access check whose refusal carries the user manager's
// access-error block, and small helpers for reading request tags and writing reply tags.
//
// CmpLog (service group 5) and CmpSettings (service group 6) use it; each keeps its own
// ServiceLayer bound through its own component-manager link.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "CmpStd.h"

#include <atomic>
#include <string>

namespace online {

// The service layer's handler signature (PFServiceHandler of the service server).
typedef RTS_RESULT (*PFHandler)(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

// Rights on access objects.
inline constexpr RTS_UI32 RIGHT_VIEW = 0x1;
inline constexpr RTS_UI32 RIGHT_MODIFY = 0x2;

// The fields of a request header the services read (little-endian on the wire).
struct RequestHeader {
    RTS_UI16 serviceId = 0;
    RTS_UI32 sessionId = 0;
    RTS_UI32 contentSize = 0;
};
RequestHeader ReadHeader(const ServiceHeader* pHeader);

// Functions of the service server and the user manager, bound by name at the import step.
class ServiceLayer {
public:
    // Binds every function that the runtime offers; the others stay absent.
    void Bind(PF_CM_GET_API2 getApi);
    void Unbind();

    // ERR_OK without a service layer: there is nobody to register with.
    RTS_RESULT Register(RTS_UI32 ulGroup, PFHandler pfHandler) const;
    RTS_RESULT Unregister(RTS_UI32 ulGroup, PFHandler pfHandler) const;

    // Finishes the writer and sends what it holds as the reply content (nothing after an
    // overflow of the writer: an empty reply).
    RTS_RESULT Finish(RTS_UI32 ulChannelId, BTagWriter* pWriter, DataUnit reply) const;

    // The session's rights on the object. ERR_OK when granted, and when the runtime has no user
    // manager. On a refusal the writer is started afresh over the reply and holds the user
    // manager's access-error block; the answer is the refusal.
    RTS_RESULT CheckAccess(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights, BTagWriter* pWriter,
                           DataUnit reply) const;
    // Starts the writer afresh over the reply with the access-error block of a refusal that the
    // service decided itself (a service nobody may use).
    void Refuse(RTS_RESULT refusal, const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights,
                BTagWriter* pWriter, DataUnit reply) const;

    // The access objects of the user manager ("Device.Logger", "Device.Settings"). Without a
    // user manager both answer ERR_OK. A failure other than ERR_NOT_IMPLEMENTED without an
    // object answers ERR_FAILED.
    RTS_RESULT AddAccessObject(const char* pszObject, RTS_UI32 ulUsedRights) const;
    RTS_RESULT RemoveAccessObject(const char* pszObject) const;

    // The client an open channel serves, as a refusal's log line names it (the channel server's
    // peer text); "channel <id>" when the runtime has no channel server or the channel is gone.
    std::string PeerText(RTS_UI32 ulChannelId) const;
    // The IPv4 address of the host an open channel serves (the channel server's number, its
    // first octet highest); 0 where none is known.
    RTS_UI32 ChannelHost(RTS_UI32 ulChannelId) const;

private:
    typedef RTS_RESULT (*PFRegister)(RTS_UI32, PFHandler);
    typedef RTS_RESULT (*PFFinish)(RTS_UI32, RTS_UI8*, RTS_UI32);
    typedef RTS_RESULT (*PFHasAccessRights)(const char*, RTS_UI32, RTS_UI32);
    typedef RTS_RESULT (*PFAddOnlineAccessError)(BTagWriter*, RTS_RESULT, const char*, RTS_UI32, RTS_UI32);
    typedef RTS_HANDLE (*PFObjectByPath)(const char*, RTS_RESULT*);
    typedef RTS_RESULT (*PFObjectRemove)(RTS_HANDLE);
    typedef RTS_RESULT (*PFObjectSetUsedRights)(RTS_HANDLE, RTS_UI32);
    typedef RTS_RESULT (*PFPeerText)(RTS_UI32, char*, RTS_UI32);
    typedef RTS_RESULT (*PFChannelAddress)(RTS_UI32, RTS_UI32*);

    std::atomic<PFRegister> register_{nullptr};
    std::atomic<PFRegister> unregister_{nullptr};
    std::atomic<PFFinish> finish_{nullptr};
    std::atomic<PFHasAccessRights> hasAccessRights_{nullptr};
    std::atomic<PFAddOnlineAccessError> addAccessError_{nullptr};
    std::atomic<PFObjectByPath> objectAdd_{nullptr};
    std::atomic<PFObjectByPath> objectOpen_{nullptr};
    std::atomic<PFObjectRemove> objectRemove_{nullptr};
    std::atomic<PFObjectSetUsedRights> objectSetUsedRights_{nullptr};
    std::atomic<PFPeerText> peerText_{nullptr};
    std::atomic<PFChannelAddress> channelAddress_{nullptr};
};

// --- reply tags ---------------------------------------------------------------------------
RTS_RESULT WriteU16Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI16 value);  // content at 2 mod 4
RTS_RESULT WriteU32Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 value);  // content at 0 mod 4
// A text with its NUL, then zero bytes until the tag ends on a multiple of 4. A null text is
// written as the empty text.
RTS_RESULT WriteTextTag(BTagWriter* pWriter, RTS_UI32 ulTagId, const char* pszText,
                        BTagAlignment alignment = BTAG_ALIGN_4_2, RTS_UI32 ulMinLengthSize = 0);
// The same into the open data tag.
RTS_RESULT AppendText(BTagWriter* pWriter, const char* pszText, RTS_SIZE maxLength);

// --- request tags ---------------------------------------------------------------------------
inline constexpr RTS_UI32 TOP_LEVEL = 0xFFFFFFFFu;

// One tag of a request: a parent (data null) or a data tag with its content.
struct TagVisit {
    RTS_UI32 id = 0;
    RTS_UI32 parentId = TOP_LEVEL;  // the innermost parent
    RTS_I32 depth = 0;              // 0 at the top level
    bool parent = false;
    const RTS_UI8* data = nullptr;
    RTS_UI32 size = 0;
};

// Calls fn(const TagVisit&) for every tag of the content in document order, parents before
// their children; fn answers false to stop. False when the content is not well formed (the
// tags before the fault were visited).
template <typename Fn>
bool ForEachTag(DataUnit content, Fn&& fn) {
    BTagReader reader;
    if (BTagReaderInit(&reader, content.pData, content.ulCount) != ERR_OK) return false;
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(&reader, &outcome) != ERR_OK) return false;
        if (outcome == BTAG_READ_END) return true;
        if (outcome == BTAG_READ_LEFT) continue;
        if (outcome != BTAG_READ_ENTERED) return false;
        TagVisit visit;
        if (BTagReaderGetTagId(&reader, &visit.id) != ERR_OK) return false;
        visit.depth = reader.iDepth;
        visit.parentId = reader.iDepth > 0 ? reader.TagStack[reader.iDepth - 1].TagId : TOP_LEVEL;
        visit.parent = (visit.id & 0x80) != 0;
        if (!visit.parent) {
            RTS_UI8* data = nullptr;
            if (BTagReaderGetContent(&reader, &data, &visit.size) != ERR_OK) return false;
            visit.data = data;
        }
        if (!fn(static_cast<const TagVisit&>(visit))) return true;
    }
}

// The text of a data tag: its characters up to the first NUL, which must lie inside the tag.
// False (and the empty text) for a tag without its terminator.
bool TextOf(const TagVisit& tag, std::string* pText);

inline RTS_UI16 Le16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }
inline RTS_UI32 Le32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}
inline void PutLe16(RTS_UI8* p, RTS_UI16 value) {
    p[0] = static_cast<RTS_UI8>(value);
    p[1] = static_cast<RTS_UI8>(value >> 8);
}
inline void PutLe32(RTS_UI8* p, RTS_UI32 value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<RTS_UI8>(value >> (8 * i));
}

}  // namespace online
