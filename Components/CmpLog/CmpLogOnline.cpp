// The service layer and the user manager as the online services of the core components reach
// them, the access check with its access-error block, and the tag helpers.
#include "CmpLogOnline.h"

#include "CMItf.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace online {

namespace {

// Calls the service server, the user manager and the channel server through function pointers
// looked up by name, and converts request headers, texts and reply tags between bytes and values.
// Bind fills one atomic pointer per function; a call loads the pointer into a local, tests it and
// uses that same copy, so an Unbind in between cannot turn it null. CheckAccess and Refuse only
// fill the writer with the error block. Nothing goes out until Finish is called with that writer
// and its reply buffer.
template <typename Fn>
Fn Resolve(PF_CM_GET_API2 getApi, const char* pszName) {
    RTS_VOID_FCTPTR pf = nullptr;
    if (getApi == nullptr || getApi(pszName, &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) return nullptr;
    // The cast is unchecked: Fn must match the real signature of the function behind the name.
    return reinterpret_cast<Fn>(pf);
}

}  // namespace

RequestHeader ReadHeader(const ServiceHeader* pHeader) {
    RequestHeader header;
    // Without a header the defaults of RequestHeader stand: all fields 0.
    if (pHeader == nullptr) return header;
    // The header lies in the channel's receive buffer as the peer sent it.
    const auto* bytes = reinterpret_cast<const RTS_UI8*>(pHeader);
    // Reading byte by byte makes host byte order and buffer alignment irrelevant: 0x34 0x12 gives
    // 0x1234.
    header.serviceId = Le16(bytes + offsetof(ServiceHeader, ServiceId));
    header.sessionId = Le32(bytes + offsetof(ServiceHeader, SessionId));
    header.contentSize = Le32(bytes + offsetof(ServiceHeader, ContentSize));
    return header;
}

// A name that cannot be resolved stores null, so a repeated Bind also clears what an earlier one
// had found. The stores are separate steps, which is why callers test each pointer on its own.
void ServiceLayer::Bind(PF_CM_GET_API2 getApi) {
    register_.store(Resolve<PFRegister>(getApi, "ServerRegisterServiceHandler"));
    unregister_.store(Resolve<PFRegister>(getApi, "ServerUnRegisterServiceHandler"));
    finish_.store(Resolve<PFFinish>(getApi, "ServerFinishRequest"));
    hasAccessRights_.store(Resolve<PFHasAccessRights>(getApi, "UserMgrHasAccessRights"));
    addAccessError_.store(Resolve<PFAddOnlineAccessError>(getApi, "UserMgrAddOnlineAccessError"));
    objectAdd_.store(Resolve<PFObjectByPath>(getApi, "UserMgrObjectAdd"));
    objectOpen_.store(Resolve<PFObjectByPath>(getApi, "UserMgrObjectOpen"));
    objectRemove_.store(Resolve<PFObjectRemove>(getApi, "UserMgrObjectRemove"));
    objectSetUsedRights_.store(Resolve<PFObjectSetUsedRights>(getApi, "UserMgrObjectSetUsedRights"));
    peerText_.store(Resolve<PFPeerText>(getApi, "NetServerGetPeerText"));
    channelAddress_.store(Resolve<PFChannelAddress>(getApi, "NetServerGetChannelAddress"));
}

std::string ServiceLayer::PeerText(RTS_UI32 ulChannelId) const {
    char text[64] = "";
    PFPeerText fn = peerText_.load();
    // The buffer starts out empty, so a function that reports success without writing a text also
    // leads to the fallback, such as "channel 7".
    if (fn == nullptr || fn(ulChannelId, text, sizeof(text)) != ERR_OK || text[0] == '\0') {
        snprintf(text, sizeof(text), "channel %u", static_cast<unsigned>(ulChannelId));
    }
    return text;
}

RTS_UI32 ServiceLayer::ChannelHost(RTS_UI32 ulChannelId) const {
    RTS_UI32 address = 0;
    PFChannelAddress fn = channelAddress_.load();
    if (fn == nullptr || fn(ulChannelId, &address) != ERR_OK) return 0;
    return address;
}

// With a null getApi, Resolve answers null for each name, and later calls take their fallbacks. It
// does not wait for a call that has already loaded its pointer.
void ServiceLayer::Unbind() { Bind(nullptr); }

RTS_RESULT ServiceLayer::Register(RTS_UI32 ulGroup, PFHandler pfHandler) const {
    PFRegister fn = register_.load();
    return fn != nullptr ? fn(ulGroup, pfHandler) : ERR_OK;
}

RTS_RESULT ServiceLayer::Unregister(RTS_UI32 ulGroup, PFHandler pfHandler) const {
    PFRegister fn = unregister_.load();
    return fn != nullptr ? fn(ulGroup, pfHandler) : ERR_OK;
}

// The writer must have been started over this same reply buffer: only the size comes from the
// writer, the bytes are taken from reply.pData.
RTS_RESULT ServiceLayer::Finish(RTS_UI32 ulChannelId, BTagWriter* pWriter, DataUnit reply) const {
    RTS_UI32 size = 0;
    // An overflow that nobody caught leaves a reply that cannot be parsed: send none instead.
    if (BTagWriterFinish(pWriter, nullptr, &size) != ERR_OK) size = 0;
    PFFinish fn = finish_.load();
    // Unlike Register, a missing function is an error here, since the reply reaches nobody.
    return fn != nullptr ? fn(ulChannelId, reply.pData, size) : ERR_NOT_INITIALIZED;
}

RTS_RESULT ServiceLayer::CheckAccess(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights,
                                     BTagWriter* pWriter, DataUnit reply) const {
    PFHasAccessRights hasRights = hasAccessRights_.load();
    // Without a user manager nothing restricts a session.
    if (hasRights == nullptr) return ERR_OK;
    RTS_RESULT refusal = hasRights(pszObject, ulSessionId, ulRights);
    if (refusal == ERR_OK) return ERR_OK;
    // Only a refusal touches the writer; after a grant it is as the caller left it.
    Refuse(refusal, pszObject, ulSessionId, ulRights, pWriter, reply);
    return refusal;
}

void ServiceLayer::Refuse(RTS_RESULT refusal, const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights,
                          BTagWriter* pWriter, DataUnit reply) const {
    // Starting afresh drops any tags already written, so a refusal never carries part of a normal
    // reply.
    BTagWriterInit(pWriter, reply.pData, reply.ulCount);
    if (PFAddOnlineAccessError addError = addAccessError_.load()) {
        // Rights come before the session here, the reverse of hasRights. Both are RTS_UI32, so the
        // compiler would not notice a swap.
        addError(pWriter, refusal, pszObject, ulRights, ulSessionId);
    }
}

RTS_RESULT ServiceLayer::AddAccessObject(const char* pszObject, RTS_UI32 ulUsedRights) const {
    PFObjectByPath add = objectAdd_.load();
    if (add == nullptr) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hObject = add(pszObject, &result);
    // A user manager that answers ERR_NOT_IMPLEMENTED is treated like an absent one.
    if (hObject == RTS_INVALID_HANDLE) return result == ERR_NOT_IMPLEMENTED ? ERR_OK : ERR_FAILED;
    // A handle that comes with another result still counts as success, but the used rights of that
    // object are left alone.
    if (result == ERR_OK) {
        if (PFObjectSetUsedRights setRights = objectSetUsedRights_.load()) setRights(hObject, ulUsedRights);
    }
    return ERR_OK;
}

RTS_RESULT ServiceLayer::RemoveAccessObject(const char* pszObject) const {
    PFObjectByPath open = objectOpen_.load();
    PFObjectRemove remove = objectRemove_.load();
    // Removal needs both functions, because remove takes the handle that open delivers.
    if (open == nullptr || remove == nullptr) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hObject = open(pszObject, &result);
    if (hObject == RTS_INVALID_HANDLE) return result == ERR_NOT_IMPLEMENTED ? ERR_OK : ERR_FAILED;
    return remove(hObject) == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_RESULT WriteU16Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI16 value) {
    RTS_UI8 bytes[2];
    PutLe16(bytes, value);
    // Two bytes that start at 2 mod 4 end on a multiple of 4, so no fill is needed.
    return BTagWriteSingleTag(pWriter, ulTagId, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
}

RTS_RESULT WriteU32Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 value) {
    RTS_UI8 bytes[4];
    PutLe32(bytes, value);
    return BTagWriteSingleTag(pWriter, ulTagId, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

RTS_RESULT AppendText(BTagWriter* pWriter, const char* pszText, RTS_SIZE maxLength) {
    const char* text = pszText != nullptr ? pszText : "";
    // The cap counts characters without the NUL: "abcdef" with maxLength 4 is written as "abcd".
    // strnlen also keeps the read within maxLength when the text has no NUL there.
    const RTS_SIZE length = strnlen(text, maxLength);
    static const RTS_UI8 kNul = 0;
    RTS_RESULT result = BTagWriterAppendBlob(pWriter, text, static_cast<RTS_UI32>(length));
    // The NUL is appended separately because a capped text stops before its own. "abcd" thus takes
    // 5 bytes, and from an aligned start 3 fill bytes follow.
    if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, &kNul, 1);
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4_0);
    return result;
}

RTS_RESULT WriteTextTag(BTagWriter* pWriter, RTS_UI32 ulTagId, const char* pszText, BTagAlignment alignment,
                        RTS_UI32 ulMinLengthSize) {
    RTS_RESULT result = BTagWriterStartTag(pWriter, ulTagId, alignment, ulMinLengthSize);
    // The largest 32-bit value serves as no practical cap.
    if (result == ERR_OK) result = AppendText(pWriter, pszText, 0xFFFFFFFFu);
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, ulTagId);
    return result;
}

bool TextOf(const TagVisit& tag, std::string* pText) {
    pText->clear();
    if (tag.parent || tag.data == nullptr) return false;
    // The search is bounded by the tag's size, so it cannot run into the next tag. Content "ab"
    // with two zero bytes gives a text of length 2; the fill is ignored.
    const void* nul = memchr(tag.data, 0, tag.size);
    if (nul == nullptr) return false;
    pText->assign(reinterpret_cast<const char*>(tag.data),
                  static_cast<size_t>(static_cast<const RTS_UI8*>(nul) - tag.data));
    return true;
}

}  // namespace online
