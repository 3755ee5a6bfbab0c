// What the files of the variable-access service group share: its tags and flags, the walk over a
// request's top-level tags, the reply helpers, the request context of the read, write and
// address services, the ids that stand for the runtime's handles on the wire, and the services.
//
// Every service runs under the component lock (the frame takes it); the list services, the read,
// the write and the address service also hold the list pool's lock, so that a list a request is
// working on is not deleted under it by the close of its channel.
#pragma once

#include "RazAraZodAvivarInternal.h"

#include "CmpBinTagUtilItf.h"
#include "CmpLogOnline.h"

#include <vector>

struct ApplicationRecord;

namespace varacc::svc {

enum ServiceId : RTS_UI16 {
    kServiceCreateList = 1,
    kServiceDeleteLists = 2,
    kServiceRead = 3,
    kServiceWrite = 4,
    kServiceRoots = 7,
    kServiceBrowse = 8,
    kServiceTypeDesc = 9,
    kServiceAddressInfo = 10,
    kServiceRemoveVars = 11,
    kServiceGetSymbolSetRights = 12,
    kServiceSetSymbolSetRights = 13,
};

// --- tags -----------------------------------------------------------------------------------------
namespace tag {
inline constexpr RTS_UI32 kList = 16;            // u32 list id
inline constexpr RTS_UI32 kFlags = 19;           // u32 list or request flags
inline constexpr RTS_UI32 kResult = 20;          // u16 result of a request step
inline constexpr RTS_UI32 kUserData = 23;        // u32
inline constexpr RTS_UI32 kExpected = 24;        // u32 expected number of variables
inline constexpr RTS_UI32 kName = 25;            // u16 length, name
inline constexpr RTS_UI32 kVariable = 27;        // u32 type class, u32 size, u32 entry id
inline constexpr RTS_UI32 kRefused = 28;         // u16 result refusing an entry or ending a read
inline constexpr RTS_UI32 kValue = 29;           // u32 state, value bytes
inline constexpr RTS_UI32 kWriteValue = 30;      // u32 size, value bytes
inline constexpr RTS_UI32 kEntry = 31;           // u32 entry id (node id in browse replies)
inline constexpr RTS_UI32 kValueResult = 32;     // u16 result of one value
inline constexpr RTS_UI32 kNamed = 33;           // a variable by its name
inline constexpr RTS_UI32 kTimeStamp = 34;       // u32 request flags, 4 or 8 bytes of time
inline constexpr RTS_UI32 kClientOffset = 35;    // u32
inline constexpr RTS_UI32 kOptRequest = 36;      // optimized variable request string
inline constexpr RTS_UI32 kStartEntry = 37;      // u32 entry id
inline constexpr RTS_UI32 kResolved = 38;        // 36-byte resolved variable
inline constexpr RTS_UI32 kFolder = 48;          // a name (root, folder, browse path)
inline constexpr RTS_UI32 kVarEntry = 49;        // a variable of a listing
inline constexpr RTS_UI32 kStartIndex = 50;      // u32
inline constexpr RTS_UI32 kType = 51;            // u32 configuration id, u32 type-node id
inline constexpr RTS_UI32 kTypeClass = 53;       // u32
inline constexpr RTS_UI32 kTypeInfo = 54;
inline constexpr RTS_UI32 kTypeResult = 55;      // u16
inline constexpr RTS_UI32 kInterface = 56;       // u32 configuration id, 16-byte GUID
inline constexpr RTS_UI32 kBrowseInterface = 57; // u32 configuration id
inline constexpr RTS_UI32 kSymbolTimeStamp = 58; // u32
inline constexpr RTS_UI32 kAddress = 59;         // u16 length, address text
inline constexpr RTS_UI32 kFilter = 60;          // string
inline constexpr RTS_UI32 kNextMember = 61;      // u32
inline constexpr RTS_UI32 kBrowseFlags = 64;     // u32
inline constexpr RTS_UI32 kNode = 65;            // u32 node id, u32 client value, u32 size
inline constexpr RTS_UI32 kMemberOffset = 66;    // u32
inline constexpr RTS_UI32 kSize = 67;            // u32
inline constexpr RTS_UI32 kHasAddress = 68;      // u32
inline constexpr RTS_UI32 kOffset = 69;          // u32 offset of a partial value
inline constexpr RTS_UI32 kPart = 70;            // u32 bytes of a partial value
inline constexpr RTS_UI32 kSetName = 80;         // string
inline constexpr RTS_UI32 kAppName = 81;         // string
inline constexpr RTS_UI32 kGroupName = 82;       // string
inline constexpr RTS_UI32 kKeepGroups = 83;
inline constexpr RTS_UI32 kSymbolSet = 129;      // parent of 80, 81, 82, 83
inline constexpr RTS_UI32 kTypeDesc = 180;       // parent of one type description
inline constexpr RTS_UI32 kServiceResult = 0xFF7F;  // u16 result of the symbol-rights services
}  // namespace tag

// --- list and request flags -----------------------------------------------------------------------
namespace flag {
inline constexpr RTS_UI32 kSwap = 0x1;
inline constexpr RTS_UI32 kConsistencyWindow = 0x2;
inline constexpr RTS_UI32 kChangedOnly = 0x4;
inline constexpr RTS_UI32 kImpliesMultiReply = 0x8;
inline constexpr RTS_UI32 kMultiReply = 0x10;
inline constexpr RTS_UI32 kNoValues = 0x20;
inline constexpr RTS_UI32 kPartial = 0x40;
inline constexpr RTS_UI32 kSnapshotList = 0x80;
inline constexpr RTS_UI32 kConsistentWriteList = 0x100;
inline constexpr RTS_UI32 kDerived200 = 0x200;
inline constexpr RTS_UI32 kTakeSnapshot = 0x400;
inline constexpr RTS_UI32 kWriteConsistently = 0x800;
inline constexpr RTS_UI32 kReportResolved = 0x1000;
inline constexpr RTS_UI32 kUtcSeconds = 0x10000;
inline constexpr RTS_UI32 kUtcMilliseconds = 0x20000;
inline constexpr RTS_UI32 kMillisecondCounter = 0x40000;
inline constexpr RTS_UI32 kMicrosecondCounter = 0x80000;
inline constexpr RTS_UI32 kNanosecondCounter = 0x100000;
}  // namespace flag

// The u32 that stands for "none" in requests (-1).
inline constexpr RTS_UI32 kNone = 0xFFFFFFFFu;

// --- the request ------------------------------------------------------------------------------------

// One top-level tag of a request: a data tag's content, or a parent's raw content.
struct Tag {
    RTS_UI32 id = 0;
    RTS_UI8* data = nullptr;
    RTS_UI32 size = 0;
    bool parent = false;
};

// Walks the top-level tags of a request in order; a malformed tag ends the walk.
class TagWalk {
public:
    TagWalk(RTS_UI8* pData, RTS_UI32 ulSize);
    bool Next(Tag* pTag);

private:
    BTagReader reader_{};
    bool ended_ = false;
};

using online::Le16;
using online::Le32;
using online::PutLe32;

// The u32 at the start of a tag's content; false when the content is shorter.
bool U32Of(const Tag& t, RTS_UI32* pValue, RTS_UI32 at = 0);
// A name of the form {u16 length, characters, NUL}: the characters up to the NUL, which must lie
// inside the tag (the length is not trusted). Null when there is none.
const char* LengthNameOf(const Tag& t);
// A string that is the content from `at` on: null unless its NUL lies inside the tag.
const char* StringOf(const Tag& t, RTS_UI32 at = 0);

// --- the reply --------------------------------------------------------------------------------------
inline void WriteU16(BTagWriter* w, RTS_UI32 id, RTS_UI16 value) { online::WriteU16Tag(w, id, value); }
inline void WriteU32(BTagWriter* w, RTS_UI32 id, RTS_UI32 value) { online::WriteU32Tag(w, id, value); }
// A string tag: the string, its NUL, fill to 4.
inline void WriteString(BTagWriter* w, RTS_UI32 id, const char* pszText) {
    online::WriteTextTag(w, id, pszText, BTAG_ALIGN_4_0);
}
void WriteWords(BTagWriter* w, RTS_UI32 id, const RTS_UI32* pWords, RTS_UI32 count);
// A name tag: u16 length with the NUL, the name, the NUL, fill to 4 (content at 2 mod 4).
void WriteName(BTagWriter* w, RTS_UI32 id, const char* pszName);
// Appends a u32 and hands out where it lies, to be filled in later.
RTS_UI8* AppendPlaceholder(BTagWriter* w);

// What the frame hands each service.
struct Call {
    RTS_UI32 channel = 0;
    RTS_UI32 session = 0;
    RTS_UI16 serviceId = 0;
    RTS_UI8* content = nullptr;
    RTS_UI32 contentSize = 0;
    DataUnit reply{};
    BTagWriter* writer = nullptr;
    RTS_HANDLE hUser = RTS_INVALID_HANDLE;  // the session's user
};

// Starts the writer afresh over the reply: everything written so far is dropped.
void RestartWriter(Call& call);

// --- the request context of the read, write and address services --------------------------------
struct RequestContext {
    RequestContext();
    ~RequestContext();
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;

    // Clears TempEntry and sets its var info up for the user (a full record).
    void ResetTempEntry(RTS_HANDLE hUser);
    // Looks a name up into TempEntry: its node, var info and size; the lookup's result.
    RTS_RESULT LookUp(const char* pszName, RTS_HANDLE hUser);
    void ReleaseTempEntry();

    RTS_HANDLE hList = RTS_INVALID_HANDLE;
    IecVarAccVarEntry* hEntry = nullptr;  // null: none
    IecVarAccVarEntry TempEntry{};
    RTS_UI32 ulListFlags = 0;
    RTS_UI32 ulRequestFlags = 0;
    RTS_UI32 ulOffset = 0;
    bool bAbort = false;
    bool bOffsetGiven = false;
    bool bStartEntryGiven = false;
    RTS_UI32 ulStartEntry = 0;  // the id of tag 37
    RTS_UI32 ulValueCount = 0;
    RTS_UI32 ulStartTime = 0;
    bool bParameterOnly = false;
    bool bFlagsGiven = false;
    bool bConsistent = false;
    bool bConsistencyNeeded = false;
};

// The user of a session (the symbol configuration is asked on its behalf); -1 when none.
RTS_HANDLE SessionUser(RTS_UI32 ulSessionId);
// Reads an entry's value with GetValue3 and swaps the bytes read, keeping a 27 of the read.
RTS_UI32 ReadEntryValue(IecVarAccVarEntry* pEntry, void* pBuffer, RTS_UI32 ulSize, RTS_UI8 bSwap, RTS_RESULT* pResult);
// The value store of an entry (its buffer, or the inline bytes of a value of at most 8 bytes).
RTS_UI8* StoreOf(IecVarAccVarEntry* pEntry);
// The application a configuration is bound to, or null (asked without calling the manager).
ApplicationRecord* ApplicationOf(RTS_HANDLE hInterface);

// The exclusive sections of all applications, held once no IEC task is inside its cycle.
RTS_RESULT BeginExclusiveAccess(RTS_UI32 ulTimeoutMs);
void EndExclusiveAccess();

// --- ids on the wire ----------------------------------------------------------------------------------
// Lists and entries get ids valid on the channel that created the list, for the user the list was
// made for (a later login on the channel reaches none of them); configurations, nodes and
// type nodes get ids of a table per channel and session, filled only by what the services handed
// to that session. An id is never an address.
namespace wire {
RTS_UI32 IdOfList(RTS_HANDLE hList, RTS_UI32 ulChannel);
RTS_UI32 IdOfEntry(RTS_HANDLE hList, const IecVarAccVarEntry* pEntry, RTS_UI32 ulChannel);
// The live list of this channel and user with that id; -1 otherwise. The caller holds the list
// pool's lock.
RTS_HANDLE ListOf(RTS_UI32 ulId, RTS_UI32 ulChannel, RTS_HANDLE hUser);
// The entry with that id when it belongs to hList; null otherwise.
IecVarAccVarEntry* EntryOf(RTS_UI32 ulId, RTS_HANDLE hList);
// The entry with that id when it belongs to a live list of this channel and user; null otherwise.
IecVarAccVarEntry* EntryOfChannel(RTS_UI32 ulId, RTS_UI32 ulChannel, RTS_HANDLE hUser, RTS_HANDLE* phList);
// A list or entry that goes: its id is refused from now on.
void Forget(const void* pObject);

enum class Kind { Interface, Node, TypeNode };
// The id of a configuration (h unused), a node or a type node of a configuration, handed to the
// session on the channel.
RTS_UI32 HandOut(RTS_UI32 ulChannel, RTS_UI32 ulSession, Kind kind, RTS_HANDLE hInterface, RTS_HANDLE h = nullptr);
// What an id handed to the session stands for, when its configuration is still the registration
// it was handed out for; false otherwise.
bool Take(RTS_UI32 ulChannel, RTS_UI32 ulSession, RTS_UI32 ulId, Kind kind, RTS_HANDLE* phInterface,
          RTS_HANDLE* ph = nullptr);
// A node the application invalidated (its configuration may free it): every id that stands for
// it, in any configuration, is refused from now on.
void ForgetNode(RTS_HANDLE hNode);
// A closed channel takes its table along (the value of the channel-closed event).
void DropChannel(RTS_UI32 ulChannel);
void Clear();
}  // namespace wire

// --- the optimized variable request ------------------------------------------------------------------
// The grammar of the string, one variable at a time: the full name, its client offset, and an
// error for a name that is too long. False when the string has no further variable (its end, or
// an error that ends the parse, logged).
class OptRequestGrammar {
public:
    static constexpr RTS_UI32 kMaxLevel = 19;
    static constexpr RTS_UI32 kPathSize = 512;

    void Start(const char* pszRequest, RTS_UI32 ulLength);
    void Clear() { bActive_ = false; }
    bool Active() const { return bActive_; }
    bool Next(const char** ppszName, RTS_UI32* pulClientOffset, RTS_RESULT* pError);

private:
    bool bActive_ = false;
    RTS_UI32 ulPos_ = 0;
    RTS_UI32 aPrefix_[kMaxLevel + 2] = {};
    RTS_UI32 ulLevel_ = 1;
    RTS_UI32 ulLength_ = 0;
    const char* pszRequest_ = nullptr;
    char szPath_[kPathSize] = {};
    char szName_[kPathSize] = {};  // the name handed out
};

// The parser of the component (used under the component lock): the grammar and the entry of its
// current variable.
class OptRequestParser {
public:
    OptRequestParser();
    ~OptRequestParser();
    void Clear();
    void Start(const char* pszRequest, RTS_UI32 ulLength) { grammar_.Start(pszRequest, ulLength); }
    bool Active() const { return grammar_.Active(); }
    // The entry of the next variable (EntryResult holds a lookup's error), or null.
    IecVarAccVarEntry* Next(RTS_HANDLE hUser);
    IecVarAccVarEntry* Entry() { return &entry_; }
    void ReleaseEntry();

private:
    OptRequestGrammar grammar_;
    IecVarAccVarEntry entry_{};
};
OptRequestParser& Parser();

// --- the services ----------------------------------------------------------------------------------
RTS_RESULT CreateList(Call& call);
RTS_RESULT DeleteLists(Call& call);
RTS_RESULT RemoveVars(Call& call);
RTS_RESULT Read(Call& call, RequestContext& ctx);
RTS_RESULT Write(Call& call, RequestContext& ctx);
RTS_RESULT AddressInfo(Call& call, RequestContext& ctx);
// The number of roots written (the frame answers 24 when there are none).
RTS_UI32 Roots(Call& call);
RTS_RESULT Browse(Call& call);
RTS_RESULT TypeDescriptions(Call& call);
RTS_RESULT GetSymbolSetRights(Call& call);
RTS_RESULT SetSymbolSetRights(Call& call);

// Drops every user's cached symbol-set mask of every configuration.
void DropAllSymbolSetMasks();

}  // namespace varacc::svc
