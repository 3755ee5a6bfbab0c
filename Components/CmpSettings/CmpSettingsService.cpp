// The settings service (service group 6): a programming system reads and writes single
// settings, removes keys, lists the settings that other components declare and writes several
// of them at once. Every request needs a right on "Device.Settings"; before a value is handed
// out or written, an event lets other components refuse the access or take the write over.
//
// Texts arrive in tags and must end inside them; they are copied before use. Section names
// longer than the store serves are refused here, before anyone sees them; so are writes of the
// keys that are set in the configuration file only, or that the key table has no decision for in
// one of the runtime's own sections (CmpSettingsOnlineFilter.cpp), of keys of a section that no
// component of the runtime has, and of keys or values that the configuration would not hand back
// as written (ERR_OPERATION_DENIED).
#include "CmpSettingsService.h"
#include "CmpSettingsOnlineFilter.h"
#include "CmpSettingsStore.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpLogOnline.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace settingsservice {

namespace {

constexpr const char* kCmpName = "CmpSettings";

// --- services and tags ------------------------------------------------------------------------
constexpr RTS_UI16 kReadInteger = 1;
constexpr RTS_UI16 kWriteInteger = 2;
constexpr RTS_UI16 kReadText = 3;
constexpr RTS_UI16 kWriteText = 4;
constexpr RTS_UI16 kRemoveKey = 5;
constexpr RTS_UI16 kList = 6;
constexpr RTS_UI16 kWriteSeveral = 7;

constexpr RTS_UI32 kTagRequest = 0x81;  // services 1-5: parent of the data tags below
constexpr RTS_UI32 kTagSection = 0x10;
constexpr RTS_UI32 kTagKey = 0x11;
constexpr RTS_UI32 kTagInteger = 0x12;  // exactly 4 bytes
constexpr RTS_UI32 kTagText = 0x13;
constexpr RTS_UI32 kTagValueResult = 0x01;   // services 1-5: u16 result (then the value)
constexpr RTS_UI32 kTagBufferResult = 0x14;  // services 1-5: the reply did not fit
constexpr RTS_UI32 kTagResult = 0x15;        // services 6 and 7
constexpr RTS_UI32 kTagFilter = 0x20;        // section filter (6) or category (7)
constexpr RTS_UI32 kTagSetting = 0x86;
constexpr RTS_UI32 kTagName = 0x87;
constexpr RTS_UI32 kTagDescription = 0x21;
constexpr RTS_UI32 kTagKind = 0x22;
constexpr RTS_UI32 kTagSelection = 0x88;
constexpr RTS_UI32 kTagSelectionText = 0x23;
constexpr RTS_UI32 kTagItemCount = 0x24;
constexpr RTS_UI32 kTagItem = 0x89;
constexpr RTS_UI32 kTagItemValue = 0x31;
constexpr RTS_UI32 kTagItemName = 0x32;
constexpr RTS_UI32 kTagItemDescription = 0x33;
constexpr RTS_UI32 kTagValue = 0x8A;
constexpr RTS_UI32 kTagValueType = 0x31;
constexpr RTS_UI32 kTagIntegerValue = 0x40;
constexpr RTS_UI32 kTagIntegerDefault = 0x41;
constexpr RTS_UI32 kTagTextValue = 0x42;
constexpr RTS_UI32 kTagTextDefault = 0x43;

constexpr RTS_UI32 kTextBufferSize = 256;
constexpr RTS_UI32 kValueResultLengthField = 4;  // service 3's result tag
// A result tag (u16 at 2 mod 4) with its header.
constexpr RTS_UI32 kRoomForResult = 4;
constexpr RTS_UI32 kListingBlocks = 10;

char s_empty[1] = "";

// --- state ---------------------------------------------------------------------------------------
struct State {
    std::atomic<RTS_HANDLE> hRead{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hWrite{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hQuery{RTS_INVALID_HANDLE};
    std::atomic<MemPoolHandle> hPool{RTS_INVALID_HANDLE};
    // One listing at a time: each empties the one pool when it is done.
    std::mutex listing;
    online::ServiceLayer layer;
    // The bytes clients' writes added to the configuration in this run (removals give theirs
    // back): patterns with '*' admit keys nobody reads, so new keys stop at a bound.
    std::mutex growth;
    RTS_I64 addedOnline = 0;
};
State& S() {
    static State state;
    return state;
}

alignas(16) unsigned char s_poolMemory[MEMPOOL_STATIC_SIZE(kListingBlocks, sizeof(SettgSettingInfo))];

// Posts an event the service could create; ERR_OK otherwise, as if nobody objected.
void Post(const std::atomic<RTS_HANDLE>& event, RTS_UI16 usParamId, void* pParameter) {
    RTS_HANDLE h = event.load();
    if (h != RTS_INVALID_HANDLE) EventPost2(h, usParamId, EVTVERSION_Settg, pParameter);
}

// The refusals below come as often as a client sends the request: the first is written, the
// rest counted with the number of different ones (LogAddRepeating).
void LogRefused(const char* pszWhat) {
    LogAddRepeating(STD_LOGGER, pszWhat, static_cast<RTS_UI32>(strlen(pszWhat)), CMPID_CmpSettings, LOG_WARNING,
                    ERR_PARAMETER, 0, "Settings service: %s refused", pszWhat);
}

// A text of a request tag; false (and a log entry) when it does not end inside its tag.
bool Text(const online::TagVisit& tag, std::string* pText) {
    if (online::TextOf(tag, pText)) return true;
    LogRefused("text without terminator");
    return false;
}

// The section and key of an access; ERR_PARAMETER when one is missing or cannot be served.
RTS_RESULT CheckName(bool haveSection, const std::string& section, bool haveKey, const std::string& key) {
    if (!haveSection || !haveKey) return ERR_PARAMETER;
    // An empty name would be written as "[]" or "=value": no reader finds it again.
    if (section.empty() || key.empty()) {
        LogRefused(section.empty() ? "empty section name" : "empty key name");
        return ERR_PARAMETER;
    }
    if (section.size() > CMPSETTINGS_MAX_SECTION_LEN) {
        LogRefused("section name longer than 31 characters");
        return ERR_PARAMETER;
    }
    return ERR_OK;
}

SettgSettingInfo ValueInfo(const std::string& section, const std::string& key, RTS_UI32 valueType) {
    SettgSettingInfo info{};
    info.pszSection = section.c_str();
    info.pszKey = key.c_str();
    info.ulKind = SETTG_KIND_VALUE;
    info.ulValueType = valueType;
    return info;
}

// A section the runtime reads: one the key table names, or a component's own (components read
// their keys under their names; the store finds a section without regard to case).
bool IsRuntimeSection(const char* pszSection) {
    if (IsSectionOfTable(pszSection)) return true;
    RTS_RESULT result = ERR_FAILED;
    for (ComponentDescriptor* c = CMGetFirstComponent(&result); c != nullptr; c = CMGetNextComponent(c, &result)) {
        if (c->pszName != nullptr && CMUtlStrICmp(c->pszName, pszSection) == 0) return true;
    }
    return false;
}

// Keys that name what the runtime serves, loads, trusts or acts on, and the keys that confine
// online file access, are set in the configuration file only; so is a key of the runtime's own
// sections that the table has no decision for: a setting that slipped past it fails closed. A
// section that no component has is read by nobody: a write there would only add sections to the
// configuration (with split databases a file each), so it is refused too.
bool RefusedOnline(const char* pszSection, const char* pszKey, RTS_UI32 ulChannelId) {
    const OnlineWrite decision = ClassifyOnlineWrite(pszSection, pszKey);
    const bool runtimeSection = decision != OnlineWrite::kRefused && IsRuntimeSection(pszSection);
    if (decision == OnlineWrite::kWritable && runtimeSection) return false;
    const std::string name = std::string(pszSection) + '.' + pszKey;
    const std::string section = settingsstore::PrintableName(pszSection);
    const std::string key = settingsstore::PrintableName(pszKey);
    if (decision == OnlineWrite::kRefused) {
        LogAddRepeating(STD_LOGGER, name.data(), static_cast<RTS_UI32>(name.size()), CMPID_CmpSettings, LOG_WARNING,
                        ERR_OPERATION_DENIED, 0,
                        "Settings service: %s.%s is set in the configuration file only, online change refused",
                        section.c_str(), key.c_str());
    } else if (!runtimeSection) {
        // Every name a client makes up is another section: the line names the client only, so
        // that each client's first refusal is written and the rest counted (by section).
        const std::string peer = S().layer.PeerText(ulChannelId);
        LogAddRepeating(STD_LOGGER, name.data(), static_cast<RTS_UI32>(name.size()), CMPID_CmpSettings, LOG_WARNING,
                        ERR_OPERATION_DENIED, 0,
                        "Settings service: a write of <peer>%s</peer> to a section that no component of the runtime "
                        "has, online change refused",
                        peer.c_str());
    } else {
        LogAddRepeating(STD_LOGGER, name.data(), static_cast<RTS_UI32>(name.size()), CMPID_CmpSettings, LOG_WARNING,
                        ERR_OPERATION_DENIED, 0,
                        "Settings service: %s.%s is not released for online change, online change refused",
                        section.c_str(), key.c_str());
    }
    return true;
}

// The text a write stores: the selection, the text value, or none for an integer.
const char* TextOf(const SettgSettingInfo& info) {
    if (info.ulKind == SETTG_KIND_SELECTION) return info.pszSelection;
    return info.ulValueType == SETTG_TYPE_TEXT ? info.pszValue : nullptr;
}

// A key or value that the configuration would not hand back as written is not stored: an
// unlimited value would only grow the file, and a line break would end the line early.
bool RefusedUnreadable(const SettgSettingInfo& info) {
    const char* pszText = TextOf(info);
    const bool key = IsUnreadableText(info.pszKey);
    if (!key && (pszText == nullptr || !IsUnreadableText(pszText))) return false;
    const std::string name = std::string(info.pszSection) + '.' + info.pszKey;
    // A key and a value refused are two different lines (two causes of the log's count).
    LogAddRepeating(STD_LOGGER, name.data(), static_cast<RTS_UI32>(name.size()), CMPID_CmpSettings, LOG_WARNING,
                    ERR_OPERATION_DENIED, 0,
                    key ? "Settings service: %s.%s: key longer than %u characters or with a line break, online change "
                          "refused"
                        : "Settings service: %s.%s: value longer than %u characters or with a line break, online "
                          "change refused",
                    settingsstore::PrintableName(info.pszSection).c_str(),
                    settingsstore::PrintableName(info.pszKey).c_str(), static_cast<unsigned>(kMaxOnlineText));
    return true;
}

// A client's write that adds a key once clients' writes have added kMaxAddedOnline bytes in this
// run: refused, one line per client. Keys that are there can still be changed.
constexpr RTS_I64 kMaxAddedOnline = 64 * 1024;

bool RefusedNewKey(const char* pszSection, const char* pszKey, RTS_UI32 ulChannelId) {
    {
        std::lock_guard<std::mutex> hold(S().growth);
        if (S().addedOnline < kMaxAddedOnline) return false;
    }
    if (settingsstore::HasKey(pszSection, pszKey)) return false;
    RTS_I64 added = 0;
    {
        std::lock_guard<std::mutex> hold(S().growth);
        added = S().addedOnline;
    }
    const std::string peer = S().layer.PeerText(ulChannelId);
    LogAddRepeating(STD_LOGGER, peer.data(), static_cast<RTS_UI32>(peer.size()), CMPID_CmpSettings, LOG_WARNING,
                    ERR_OPERATION_DENIED, 0,
                    "Settings service: a new key of <peer>%s</peer> refused: clients' writes added %u bytes to the "
                    "configuration since the start (at most %u)",
                    peer.c_str(), static_cast<unsigned>(added), static_cast<unsigned>(kMaxAddedOnline));
    return true;
}

// Runs a client's change and counts what it added to the configuration (or gave back).
template <typename Change>
RTS_RESULT Counted(Change&& change) {
    std::lock_guard<std::mutex> hold(S().growth);
    const RTS_UI64 before = settingsstore::TotalTextSize();
    const RTS_RESULT result = change();
    const RTS_I64 delta = static_cast<RTS_I64>(settingsstore::TotalTextSize()) - static_cast<RTS_I64>(before);
    S().addedOnline = std::max<RTS_I64>(0, S().addedOnline + delta);
    return result;
}

// Who sent the request: the channel names the client in a refusal's line, the session goes to
// the listeners.
struct Requester {
    RTS_UI32 channelId;
    RTS_UI32 sessionId;
};

// The write event, then the write unless a listener refused or did it itself.
template <typename Write>
RTS_RESULT WriteAccess(const char* pszCategory, const SettgSettingInfo& info, const Requester& from, Write&& write) {
    // With split databases a new section names a file: one that cannot be a file of its own is a
    // bad name here (the runtime's own writers put such a section into the main files).
    if (settingsstore::RefusedAsFile(info.pszSection)) {
        LogRefused("section that cannot be a configuration file of its own");
        return ERR_PARAMETER;
    }
    if (RefusedOnline(info.pszSection, info.pszKey, from.channelId) || RefusedUnreadable(info)) return ERR_OPERATION_DENIED;
    if (RefusedNewKey(info.pszSection, info.pszKey, from.channelId)) return ERR_OPERATION_DENIED;
    SettgEventParameter parameter{pszCategory, info, from.sessionId, ERR_OK};
    Post(S().hWrite, EVTPARAMID_SettgWriteAccess, &parameter);
    switch (parameter.Result) {
        case ERR_OK:
            return Counted(write);
        case ERR_DONE_BY_LISTENER:
            return ERR_OK;
        default:
            return parameter.Result;
    }
}

// --- services 1 to 5 ---------------------------------------------------------------------------

struct ValueRequest {
    bool present = false;  // the request holds tag 0x81
    bool terminated = true;
    bool haveSection = false;
    bool haveKey = false;
    bool haveValue = false;
    std::string section;
    std::string key;
    std::string text;
    RTS_UI32 valueSize = 0;
    RTS_I32 integer = 0;
};

// The first top-level 0x81 and its own data tags; valueTag is the service's value tag (or 0).
ValueRequest ParseValueRequest(DataUnit content, RTS_UI32 valueTag) {
    ValueRequest r;
    online::ForEachTag(content, [&](const online::TagVisit& tag) {
        if (tag.depth == 0) {
            if (r.present) return false;
            r.present = tag.parent && tag.id == kTagRequest;
            return true;
        }
        if (!r.present || tag.depth != 1 || tag.parent) return true;
        if (tag.id == kTagSection) {
            r.haveSection = true;
            r.terminated = Text(tag, &r.section) && r.terminated;
        } else if (tag.id == kTagKey) {
            r.haveKey = true;
            r.terminated = Text(tag, &r.key) && r.terminated;
        } else if (tag.id == valueTag && valueTag == kTagInteger) {
            r.haveValue = true;
            r.valueSize = tag.size;
            if (tag.size == 4) r.integer = static_cast<RTS_I32>(online::Le32(tag.data));
        } else if (tag.id == valueTag && valueTag == kTagText) {
            r.haveValue = true;
            r.terminated = Text(tag, &r.text) && r.terminated;
        }
        return true;
    });
    return r;
}

RTS_RESULT WriteValueReply(BTagWriter* w, RTS_UI16 service, RTS_RESULT result, RTS_I32 value, const char* text,
                           RTS_UI32 textLength) {
    RTS_RESULT written =
        BTagWriterStartTag(w, kTagValueResult, BTAG_ALIGN_4_2, service == kReadText ? kValueResultLengthField : 0);
    RTS_UI8 bytes[4];
    online::PutLe16(bytes, static_cast<RTS_UI16>(result));
    if (written == ERR_OK) written = BTagWriterAppendBlob(w, bytes, 2);
    if (written == ERR_OK && service == kReadInteger) {
        online::PutLe32(bytes, static_cast<RTS_UI32>(value));
        written = BTagWriterAppendBlob(w, bytes, 4);
    }
    if (written == ERR_OK && service == kReadText) {
        // The characters without their terminator, then zero bytes to a multiple of 4.
        written = BTagWriterAppendBlob(w, text, textLength);
        if (written == ERR_OK) written = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    }
    if (written == ERR_OK) written = BTagWriterEndTag(w, kTagValueResult);
    return written;
}

void ValueService(BTagWriter* w, RTS_UI16 service, DataUnit content, const Requester& from) {
    const RTS_UI32 ulSessionId = from.sessionId;
    const RTS_UI32 valueTag = service == kWriteInteger ? kTagInteger : service == kWriteText ? kTagText : 0;
    const ValueRequest r = ParseValueRequest(content, valueTag);
    // Without the request's parent the reply stays empty.
    if (!r.present) return;
    RTS_RESULT result = r.terminated ? CheckName(r.haveSection, r.section, r.haveKey, r.key) : ERR_PARAMETER;
    if (result == ERR_OK && valueTag != 0 && !r.haveValue) result = ERR_PARAMETER;
    if (result == ERR_OK && service == kWriteInteger && r.valueSize != 4) result = ERR_PARAMETER;

    RTS_I32 value = 0;
    char text[kTextBufferSize] = {};
    RTS_UI32 textLength = 0;
    const char* section = r.section.c_str();
    const char* key = r.key.c_str();
    if (result == ERR_OK) {
        switch (service) {
            case kReadInteger: {
                SettgEventParameter parameter{s_empty, ValueInfo(r.section, r.key, SETTG_TYPE_INTEGER), ulSessionId,
                                              SettgGetIntValue(section, key, &value, 0, 0)};
                parameter.Setting.ulValueSize = 4;
                parameter.Setting.iValue = value;
                Post(S().hRead, EVTPARAMID_SettgReadAccess, &parameter);
                result = parameter.Result;
                value = result == ERR_OPERATION_DENIED ? 0 : parameter.Setting.iValue;
                break;
            }
            case kReadText: {
                RTS_I32 length = kTextBufferSize;
                SettgEventParameter parameter{s_empty, ValueInfo(r.section, r.key, SETTG_TYPE_TEXT), ulSessionId,
                                              SettgGetStringValue(section, key, text, &length, "", 0)};
                parameter.Setting.ulValueSize = kTextBufferSize;
                parameter.Setting.pszValue = text;
                parameter.Setting.pszDefault = s_empty;
                Post(S().hRead, EVTPARAMID_SettgReadAccess, &parameter);
                result = parameter.Result;
                if (result == ERR_OPERATION_DENIED) memset(text, 0, sizeof(text));
                // A listener may have changed the text: never more than what is there.
                const RTS_UI32 held = static_cast<RTS_UI32>(strnlen(text, kTextBufferSize - 1));
                textLength = length > 0 && static_cast<RTS_UI32>(length) < held ? static_cast<RTS_UI32>(length) : held;
                break;
            }
            case kWriteInteger: {
                SettgSettingInfo info = ValueInfo(r.section, r.key, SETTG_TYPE_INTEGER);
                info.ulValueSize = 4;
                info.iValue = r.integer;
                result = WriteAccess(s_empty, info, from,
                                     [&] { return SettgSetIntValue(section, key, r.integer, 10); });
                break;
            }
            case kWriteText: {
                SettgSettingInfo info = ValueInfo(r.section, r.key, SETTG_TYPE_TEXT);
                std::string copy = r.text;
                info.ulValueSize = static_cast<RTS_UI32>(copy.size());
                info.pszValue = copy.data();
                result = WriteAccess(s_empty, info, from, [&] {
                    return SettgSetStringValue(section, key, copy.c_str(), static_cast<RTS_I32>(copy.size()));
                });
                break;
            }
            default:
                result = RefusedOnline(section, key, from.channelId) ? ERR_OPERATION_DENIED
                                                                  : Counted([&] { return SettgRemoveKey(section, key); });
                break;
        }
    }
    BTagWriterSavepoint savepoint;
    BTagWriterCreateSavepoint(w, &savepoint);
    if (WriteValueReply(w, service, result, value, text, textLength) != ERR_OK) {
        BTagWriterRestoreSavepoint(w, &savepoint);
        online::WriteU16Tag(w, kTagBufferResult, static_cast<RTS_UI16>(ERR_BUFFERSIZE));
    }
}

// --- service 6: the declared settings ------------------------------------------------------------

RTS_RESULT WriteItems(BTagWriter* w, const SettgSettingInfo& s) {
    RTS_RESULT result = BTagWriterStartTag(w, kTagSelection, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) result = online::WriteTextTag(w, kTagSelectionText, s.pszSelection);
    if (result == ERR_OK) result = online::WriteU32Tag(w, kTagItemCount, s.ulNumItems);
    for (RTS_UI32 i = 0; result == ERR_OK && s.pItems != nullptr && i < s.ulNumItems; ++i) {
        const SettgListItem& item = s.pItems[i];
        result = BTagWriterStartTag(w, kTagItem, BTAG_ALIGN_4_0, 0);
        if (result == ERR_OK) result = online::WriteU32Tag(w, kTagItemValue, item.ulValue);
        if (result == ERR_OK) result = online::WriteTextTag(w, kTagItemName, item.pszName);
        if (result == ERR_OK && item.pszDescription != nullptr) {
            result = online::WriteTextTag(w, kTagItemDescription, item.pszDescription);
        }
        if (result == ERR_OK) result = BTagWriterEndTag(w, kTagItem);
    }
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagSelection);
    return result;
}

RTS_RESULT WriteValue(BTagWriter* w, const SettgSettingInfo& s) {
    RTS_RESULT result = BTagWriterStartTag(w, kTagValue, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) result = online::WriteU32Tag(w, kTagValueType, s.ulValueType);
    if (s.ulValueType == SETTG_TYPE_INTEGER) {
        if (result == ERR_OK) result = online::WriteU32Tag(w, kTagIntegerValue, static_cast<RTS_UI32>(s.iValue));
        if (result == ERR_OK && s.iDefault != s.iValue) {
            result = online::WriteU32Tag(w, kTagIntegerDefault, static_cast<RTS_UI32>(s.iDefault));
        }
    } else if (s.ulValueType == SETTG_TYPE_TEXT) {
        if (result == ERR_OK) result = online::WriteTextTag(w, kTagTextValue, s.pszValue);
        if (result == ERR_OK && s.pszValue != nullptr && s.pszDefault != nullptr &&
            strcmp(s.pszValue, s.pszDefault) != 0) {
            result = online::WriteTextTag(w, kTagTextDefault, s.pszDefault);
        }
    }
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagValue);
    return result;
}

RTS_RESULT WriteListed(BTagWriter* w, const SettgSettingInfo& s) {
    RTS_RESULT result = BTagWriterStartTag(w, kTagSetting, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) result = BTagWriterStartTag(w, kTagName, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) result = online::WriteTextTag(w, kTagSection, s.pszSection);
    if (result == ERR_OK) result = online::WriteTextTag(w, kTagKey, s.pszKey);
    if (result == ERR_OK && s.pszDescription != nullptr)
        result = online::WriteTextTag(w, kTagDescription, s.pszDescription);
    if (result == ERR_OK) result = online::WriteU32Tag(w, kTagKind, s.ulKind);
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagName);
    if (result == ERR_OK && s.ulKind == SETTG_KIND_SELECTION) result = WriteItems(w, s);
    if (result == ERR_OK && s.ulKind == SETTG_KIND_VALUE) result = WriteValue(w, s);
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagSetting);
    return result;
}

bool SameName(const char* a, const std::string& b) { return b == (a != nullptr ? a : ""); }

void ReleaseListing(MemPoolHandle pool) {
    for (void* block = MemPoolGetFirstBlock(pool, nullptr); block != nullptr;
         block = MemPoolGetFirstBlock(pool, nullptr)) {
        if (MemPoolRemoveUsedBlock(block) != ERR_OK) return;
        MemPoolPutBlock(block);
    }
}

void ListSettings(BTagWriter* w, DataUnit content, RTS_UI32 ulSessionId) {
    std::string filter, cursorSection, cursorKey;
    bool cursor = false;
    bool terminated = true;
    online::ForEachTag(content, [&](const online::TagVisit& tag) {
        if (tag.parent) return true;
        if (tag.depth == 0 && tag.id == kTagFilter) terminated = Text(tag, &filter) && terminated;
        if (tag.parentId == kTagSetting && (tag.id == kTagSection || tag.id == kTagKey)) {
            cursor = true;
            terminated = Text(tag, tag.id == kTagSection ? &cursorSection : &cursorKey) && terminated;
        }
        return true;
    });
    RTS_RESULT result = ERR_NO_OBJECT;
    MemPoolHandle pool = S().hPool.load();
    if (!terminated) {
        result = ERR_PARAMETER;
    } else if (pool != RTS_INVALID_HANDLE) {
        std::lock_guard<std::mutex> one(S().listing);
        SettgQueryParameter query{filter.c_str(), ulSessionId, pool};
        Post(S().hQuery, EVTPARAMID_SettgQuerySettings, &query);
        MemPoolLock(pool);
        bool skipping = cursor;
        for (void* block = MemPoolGetFirstBlock(pool, nullptr); block != nullptr;
             block = MemPoolGetNextBlock(pool, block, nullptr)) {
            const auto* setting = static_cast<const SettgSettingInfo*>(block);
            if (skipping) {
                skipping = !(SameName(setting->pszSection, cursorSection) && SameName(setting->pszKey, cursorKey));
                continue;
            }
            BTagWriterSavepoint savepoint;
            BTagWriterCreateSavepoint(w, &savepoint);
            // The closing result tag must fit behind the last complete setting.
            if (WriteListed(w, *setting) != ERR_OK || BTagWriterGetAvailableBuffer(w) < kRoomForResult) {
                BTagWriterRestoreSavepoint(w, &savepoint);
                result = ERR_ENTRIES_REMAINING;
                break;
            }
            result = ERR_OK;
        }
        MemPoolUnlock(pool);
        ReleaseListing(pool);
    }
    online::WriteU16Tag(w, kTagResult, static_cast<RTS_UI16>(result));
}

// --- service 7: several writes ---------------------------------------------------------------------

struct MultipleWrite {
    std::string category;
    std::string section;
    std::string key;
    bool categoryValid = true;
    bool haveSection = false;
    bool haveKey = false;
    bool namesValid = true;
};

RTS_RESULT WriteOne(MultipleWrite& m, const online::TagVisit& tag, const Requester& from) {
    RTS_RESULT result =
        m.categoryValid && m.namesValid ? CheckName(m.haveSection, m.section, m.haveKey, m.key) : ERR_PARAMETER;
    std::string text;
    if (tag.id != kTagInteger && !Text(tag, &text)) result = ERR_PARAMETER;
    if (tag.id == kTagInteger && tag.size != 4) result = ERR_PARAMETER;
    if (result != ERR_OK) return result;
    const char* section = m.section.c_str();
    const char* key = m.key.c_str();
    if (tag.id == kTagInteger) {
        const RTS_I32 value = static_cast<RTS_I32>(online::Le32(tag.data));
        SettgSettingInfo info = ValueInfo(m.section, m.key, SETTG_TYPE_INTEGER);
        info.ulValueSize = 4;
        info.iValue = value;
        return WriteAccess(m.category.c_str(), info, from,
                           [&] { return SettgSetIntValue(section, key, value, 10); });
    }
    SettgSettingInfo info = ValueInfo(m.section, m.key, SETTG_TYPE_TEXT);
    if (tag.id == kTagSelectionText) {
        info.ulKind = SETTG_KIND_SELECTION;
        info.pszSelection = text.data();
    } else {
        info.ulValueSize = static_cast<RTS_UI32>(text.size());
        info.pszValue = text.data();
    }
    return WriteAccess(m.category.c_str(), info, from, [&] {
        return SettgSetStringValue(section, key, text.c_str(), static_cast<RTS_I32>(text.size()));
    });
}

void WriteSeveral(BTagWriter* w, DataUnit content, const Requester& from) {
    MultipleWrite m;
    bool started = false;
    RTS_I32 firstSettingDepth = -1;  // depth of the first 0x86 while its first child is awaited
    online::ForEachTag(content, [&](const online::TagVisit& tag) {
        if (!started) {
            if (firstSettingDepth < 0) {
                if (tag.parent && tag.id == kTagSetting) firstSettingDepth = tag.depth;
                return true;
            }
            // The first setting must begin with a data tag; otherwise nothing is written.
            if (tag.parent || tag.depth != firstSettingDepth + 1) return false;
            started = true;
        }
        if (tag.parent) return true;
        if (tag.parentId == kTagSetting && tag.id == kTagFilter) {
            m.categoryValid = Text(tag, &m.category);
        } else if (tag.parentId == kTagName && tag.id == kTagSection) {
            m.haveSection = true;
            m.namesValid = Text(tag, &m.section);
        } else if (tag.parentId == kTagName && tag.id == kTagKey) {
            m.haveKey = true;
            m.namesValid = Text(tag, &m.key) && m.namesValid;
        } else if ((tag.parentId == kTagSelection && tag.id == kTagSelectionText) ||
                   (tag.parentId == kTagValue && (tag.id == kTagInteger || tag.id == kTagText))) {
            // A write whose result could not be reported is not made.
            if (BTagWriterGetAvailableBuffer(w) < kRoomForResult) return false;
            online::WriteU16Tag(w, kTagResult, static_cast<RTS_UI16>(WriteOne(m, tag, from)));
        }
        return true;
    });
}

// --- the handler -----------------------------------------------------------------------------------

RTS_UI32 RightOf(RTS_UI16 service) {
    return service == kReadInteger || service == kReadText || service == kList ? online::RIGHT_VIEW
                                                                               : online::RIGHT_MODIFY;
}

RTS_RESULT SettgServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    const online::RequestHeader header = online::ReadHeader(pHeader);
    if (header.contentSize > request.ulCount) return ERR_PARAMETER;
    if (header.serviceId < kReadInteger || header.serviceId > kWriteSeveral) return ERR_SERVICE_NOT_SUPPORTED;
    const online::ServiceLayer& layer = S().layer;
    BTagWriter writer;
    if (BTagWriterInit(&writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_PARAMETER;
    const DataUnit content{request.pData, header.contentSize};
    if (layer.CheckAccess(SETTG_ACCESS_OBJECT, header.sessionId, RightOf(header.serviceId), &writer, reply) == ERR_OK) {
        switch (header.serviceId) {
            case kList:
                ListSettings(&writer, content, header.sessionId);
                break;
            case kWriteSeveral:
                WriteSeveral(&writer, content, Requester{ulChannelId, header.sessionId});
                break;
            default:
                ValueService(&writer, header.serviceId, content, Requester{ulChannelId, header.sessionId});
                break;
        }
    }
    layer.Finish(ulChannelId, &writer, reply);
    return ERR_OK;
}

RTS_HANDLE CreateEvent(RTS_UI32 ulEventId) {
    const EventCreateOptions options{-1, EVENT_CREATE_FLAG_NO_IEC};
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = EventCreate3(ulEventId, CMPID_CmpSettings, &options, &result);
    return result == ERR_OK ? h : RTS_INVALID_HANDLE;
}

void DeleteEvent(std::atomic<RTS_HANDLE>& event) {
    RTS_HANDLE h = event.exchange(RTS_INVALID_HANDLE);
    if (h != RTS_INVALID_HANDLE) EventDelete(h);
}

}  // namespace

void Bind(PF_CM_GET_API2 getApi) { S().layer.Bind(getApi); }

namespace {
srvexit::HandlerExit s_handlerExit{CMPID_CmpSettings, SRVGROUP_SETTINGS};

void DeletePool() {
    std::lock_guard<std::mutex> one(S().listing);
    MemPoolHandle pool = S().hPool.exchange(RTS_INVALID_HANDLE);
    if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, kCmpName);
}
}  // namespace

void CreateEvents() {
    {
        std::lock_guard<std::mutex> hold(S().growth);
        S().addedOnline = 0;
    }
    S().hQuery.store(CreateEvent(EVT_SettgQuerySettings));
    S().hWrite.store(CreateEvent(EVT_SettgWriteAccess));
    S().hRead.store(CreateEvent(EVT_SettgReadAccess));
}

void DeleteEvents() {
    // A request still running in the handler posts to them (they go with the event manager).
    if (s_handlerExit.Kept()) return;
    DeleteEvent(S().hQuery);
    DeleteEvent(S().hWrite);
    DeleteEvent(S().hRead);
}

RTS_RESULT AddAccessObject() {
    return S().layer.AddAccessObject(SETTG_ACCESS_OBJECT, online::RIGHT_VIEW | online::RIGHT_MODIFY);
}

RTS_RESULT RemoveAccessObject() { return S().layer.RemoveAccessObject(SETTG_ACCESS_OBJECT); }

RTS_RESULT Start() {
    // Kept at the exit of an earlier runtime of this process for a request that outlived it.
    if (s_handlerExit.TakeKept()) DeletePool();
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateStatic(sizeof(SettgSettingInfo), sizeof(s_poolMemory), s_poolMemory, &result);
    if (result != ERR_OK) return result;
    S().hPool.store(pool);
    return S().layer.Register(SRVGROUP_SETTINGS, SettgServiceHandler);
}

RTS_RESULT Stop() {
    const RTS_RESULT result = S().layer.Unregister(SRVGROUP_SETTINGS, SettgServiceHandler);
    // A request still running in the handler keeps the listing's records.
    if (!s_handlerExit.Note(result)) return ERR_OK;
    DeletePool();
    return result;
}

}  // namespace settingsservice
