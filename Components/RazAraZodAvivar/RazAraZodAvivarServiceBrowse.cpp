// The browse and type services: the application roots of the registered configurations
// (service 7), the children of a node (service 8) and type descriptions (service 9). Listings
// answer in pages: a reply that is full ends with result 27 and the client asks again from a
// start index. Every configuration, node and type node handed out becomes an id of the session.
#include "RazAraZodAvivarService.h"

#include "CmpAppItf.h"
#include "SysMemItf.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace varacc::svc {

namespace {

using R = IecVarAccInterface;

// Browse tells just these two types apart: a folder is written as a bare name, a variable goes
// through VariableEntry, and a child of another type ends the listing with
// VARACC_RESULT_NOT_BROWSABLE.
constexpr RTS_UI16 kNodeTypeFolder = 4892;
constexpr RTS_UI16 kNodeTypeVariable = 1549;
constexpr RTS_UI32 kBrowseTypeThroughVarInfo = 0x1;  // flag bit 0: type nodes of interface 79, tag 31
constexpr RTS_UI32 kBrowseHasAddress = 0x2;          // flag bit 1: tag 68
constexpr RTS_UI64 kNamespaceFiltered = 1ull << 45;  // children carry flags that may hide them
// Tested as a bit, while the next constant is compared with the child's whole flag word: a child
// with exactly 0x20000 is hidden, one with 0x20001 is listed.
constexpr RTS_UI64 kNamespaceHidden = 0x1000000;
constexpr RTS_UI64 kNamespaceHiddenExactly = 0x20000;
constexpr RTS_UI32 kNodeFlagNotListed = 0x10;
// Room for "Sim.", 54 characters of the client's text, the closing dot and the terminator: 4 + 54
// + 1 + 1.
constexpr size_t kFilterSize = 60;

// Widens through the signed types so that a negative 16-bit value keeps its sign on the wire:
// 0xFFFF becomes 0xFFFFFFFF, 0x0005 stays 5.
RTS_UI32 SignExtend16(RTS_UI16 value) { return static_cast<RTS_UI32>(static_cast<RTS_I32>(static_cast<RTS_I16>(value))); }

// The root query: version 2 with a var info, the old one when a configuration lacks it.
RTS_HANDLE Root(RTS_HANDLE hInterface, IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult) {
    RTS_HANDLE root = IecVarAccBrowseGetRoot2(hInterface, pVarInfo, pResult);
    // Only ERR_NOT_SUPPORTED leads to the older call; any other failure stays in pResult for the
    // caller.
    if (*pResult == ERR_NOT_SUPPORTED) root = IecVarAccBrowseGetRoot(hInterface, pResult);
    return root;
}

// A variable of a listing: tag 49 and the tags that follow it. False when the variable is not
// listed (its node flags hide it, or it has no type node).
bool VariableEntry(Call& call, RTS_HANDLE hInterface, RTS_HANDLE hNode, const char* pszName, RTS_UI32 ulFlags,
                   bool bMember) {
    BTagWriter* w = call.writer;
    RTS_RESULT result = ERR_FAILED;
    // The entry carries whatever these queries return. Only the node flags and the type node
    // decide whether the variable is listed.
    const RTS_I32 typeClass = IecVarAccGetTypeClass(hInterface, hNode, &result);
    const RTS_UI16 rights = IecVarAccGetAccessRights(hInterface, hNode, &result);
    const RTS_UI32 size = IecVarAccGetSize(hInterface, hNode, &result);
    const RTS_UI32 nodeFlags = IecVarAccGetNodeFlags(hInterface, hNode, &result);
    if (nodeFlags & kNodeFlagNotListed) return false;
    RTS_HANDLE hType = RTS_INVALID_HANDLE;
    if (ulFlags & kBrowseTypeThroughVarInfo) {
        LocalVarInfo info(static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), call.hUser);
        info.get()->Flags |= 0x11;
        hType = IecVarAccGetTypeNode3(hInterface, hNode, info.get(), &result);
    } else {
        hType = IecVarAccGetTypeNode(hInterface, hNode, &result);
    }
    // Both refusals come before the first write and the first HandOut, so a variable that is not
    // listed leaves neither bytes in the reply nor ids in the session.
    if (!Valid(hType)) return false;

    // Counts the terminator. The cap of 0xFFFE keeps the sum within the 16-bit length field: "abc"
    // gives 4, sent as the bytes 4 and 0.
    const RTS_UI32 nameLength = static_cast<RTS_UI32>(strnlen(pszName, 0xFFFE)) + 1;
    RTS_UI8 head[2 + 12];
    head[0] = static_cast<RTS_UI8>(nameLength);
    head[1] = static_cast<RTS_UI8>(nameLength >> 8);
    PutLe32(head + 2, static_cast<RTS_UI32>(typeClass));
    PutLe32(head + 6, SignExtend16(rights));
    PutLe32(head + 10, size);
    RTS_UI8 tail[8];
    PutLe32(tail, wire::HandOut(call.channel, call.session, wire::Kind::Interface, hInterface));
    // The type node is registered together with its configuration, which lets TypeDescriptions
    // reject a type id that is paired with another configuration's id.
    PutLe32(tail + 4, wire::HandOut(call.channel, call.session, wire::Kind::TypeNode, hInterface, hType));
    static const RTS_UI8 kNul = 0;
    BTagWriterStartTag(w, tag::kVarEntry, BTAG_ALIGN_4_2, 0);
    BTagWriterAppendBlob(w, head, sizeof(head));
    BTagWriterAppendBlob(w, pszName, nameLength - 1);
    // The terminator is appended on its own because a name cut at the cap has none at that place.
    // The fill bytes then realign the two ids after a name of arbitrary length.
    BTagWriterAppendBlob(w, &kNul, 1);
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    BTagWriterAppendBlob(w, tail, sizeof(tail));
    BTagWriterEndTag(w, tag::kVarEntry);

    if (ulFlags & kBrowseTypeThroughVarInfo) {
        // This id is what CreateList accepts in its node tag. Without flag bit 0 the listing hands
        // out no node id.
        WriteU32(w, tag::kEntry, wire::HandOut(call.channel, call.session, wire::Kind::Node, hInterface, hNode));
        if (bMember) {
            RTS_RESULT offsetResult = ERR_FAILED;
            RTS_UI32 offset = IecVarAccGetClientOffset(hInterface, hNode, &offsetResult);
            if (offsetResult == ERR_NOT_SUPPORTED) {
                // Application memory lies below 4 GiB: its addresses travel in 32 bits.
                offset = static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(IecVarAccGetAddress(hInterface, hNode, nullptr)));
            }
            WriteU32(w, tag::kMemberOffset, offset);
        }
    }
    // The reply says only whether an address can be had, not which one; members of a type do not
    // get this tag.
    if (!bMember && (ulFlags & kBrowseHasAddress)) {
        LocalVarInfo info(static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), call.hUser);
        RTS_I32 length = 0;
        const bool hasAddress = IecVarAccGetAddressInfo(hInterface, hNode, info.get(), nullptr, &length) == ERR_OK;
        WriteU32(w, tag::kHasAddress, hasAddress ? 1 : 0);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Service 7

RTS_UI32 Roots(Call& call) {
    // Each named node yields three tags in a fixed order: its name, its configuration id with the
    // data GUID, and the symbol time stamp. The return value counts the named nodes only.
    BTagWriter* w = call.writer;
    char filter[kFilterSize] = "";
    TagWalk walk(call.content, call.contentSize);
    Tag t;
    // The filter is read completely before the first root is written, so its place in the request
    // does not matter. If it is given more than once, the last readable one counts.
    while (walk.Next(&t)) {
        if (t.id != tag::kFilter) continue;
        const char* text = StringOf(t);
        if (text != nullptr) snprintf(filter, sizeof(filter), "Sim.%s.", text);
    }

    RTS_UI32 written = 0;
    RTS_RESULT walked = ERR_OK;
    // The walk keeps its own result variable, so a configuration that fails below is passed over
    // without disturbing the enumeration.
    for (RTS_HANDLE h = IecVarAccGetFirstInterface(&walked); Valid(h); h = IecVarAccGetNextInterface(h, &walked)) {
        LocalVarInfo info(static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), call.hUser);
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE root = Root(h, info.get(), &result);
        if (!Valid(root)) continue;
        if (filter[0] != '\0') {
            ApplicationRecord* pApp = AppGetApplicationByAreaAddress(root, nullptr);
            // The closing dot makes this match whole name parts: the text "Dev" becomes
            // "Sim.Dev.", which accepts "Sim.Dev.App" but not "Sim.Device.App". A root without an
            // application never passes a filter.
            if (pApp == nullptr || strncmp(pApp->szName, filter, strlen(filter)) != 0) continue;
        }
        const char* rootName = IecVarAccGetNodeName(h, root, &result);
        // A root with the generic root name is only a container, and its children are reported in
        // its place. Any other root is reported itself, as the single pass of the loop below.
        const bool several = rootName != nullptr && strcmp(rootName, IECVARACC_ROOT_NODE_NAME) == 0;
        RTS_HANDLE node = root;
        if (several) {
            node = IecVarAccBrowseDown3(h, root, info.get(), 0, &result);
            if (result == ERR_NOT_SUPPORTED) node = IecVarAccBrowseDown(h, root, &result);
        }
        // The result is tested along with the handle: for a single root it is the answer of the
        // name query above, for several it is that of the last browse step.
        while (Valid(node) && result == ERR_OK) {
            const char* name = IecVarAccGetNodeName(h, node, &result);
            if (name != nullptr) {
                ++written;
                WriteName(w, tag::kFolder, name);
                // The configuration id followed by the data GUID, the layout CreateList reads back
                // from its interface tag. The GUID stays zero when no application has this name.
                RTS_UI8 guid[4 + sizeof(RTS_GUID)] = {};
                PutLe32(guid, wire::HandOut(call.channel, call.session, wire::Kind::Interface, h));
                if (ApplicationRecord* pApp = AppFindApplicationByName(name, nullptr)) {
                    memcpy(guid + 4, &pApp->DataGuid, sizeof(RTS_GUID));
                }
                BTagWriteSingleTag(w, tag::kInterface, BTAG_ALIGN_4_0, 0, guid, sizeof(guid));
                WriteU32(w, tag::kSymbolTimeStamp, SymbolTimeStamp());
            } else {
                // A missing name is always reported as an error, even if the query itself claimed
                // success.
                WriteU16(w, tag::kResult, static_cast<RTS_UI16>(result != ERR_OK ? result : ERR_FAILED));
            }
            if (!several) break;
            RTS_RESULT next = ERR_FAILED;
            RTS_HANDLE sibling = IecVarAccBrowseGetNext3(h, node, info.get(), 0, &next);
            if (next == ERR_NOT_SUPPORTED) sibling = IecVarAccBrowseGetNext(h, node, &next);
            node = sibling;
            // The answer of the last sibling query ends the loop and is not sent, unlike in
            // Listing::Run, where the client gets it.
            result = next;
        }
    }
    // Address data servers have no form in this runtime: the application manager reports none.
    return written;
}

// ---------------------------------------------------------------------------------------------
// Service 8

namespace {

// One page of one node's children. Browse makes a new object for each path, so the two counters
// start afresh. Run drives First and Next, which pick the best browse operation the configuration
// offers.
class Listing {
public:
    Listing(Call& call, RTS_HANDLE hInterface, RTS_UI32 ulStart, RTS_UI32 ulFlags)
        : call_(call), w_(call.writer), hInterface_(hInterface), start_(ulStart), flags_(ulFlags),
          info_(static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), call.hUser) {}
    RTS_RESULT Run(const char* pszPath);

private:
    RTS_HANDLE First(RTS_HANDLE hNode, RTS_RESULT* pResult);
    RTS_HANDLE Next(RTS_HANDLE hParent, RTS_HANDLE hChild, RTS_RESULT* pResult);

    Call& call_;
    BTagWriter* w_;
    RTS_HANDLE hInterface_;
    RTS_UI32 start_;
    RTS_UI32 flags_;
    LocalVarInfo info_;
    bool byIndex_ = false;
    // Index of the next child to fetch, counting hidden children too; Next uses it where children
    // are fetched by index.
    RTS_UI32 position_ = 0;
    // Children that passed the namespace filter so far, including those skipped before the start
    // index. The client's start index is measured in this count.
    RTS_UI32 counted_ = 0;
};

RTS_HANDLE Listing::First(RTS_HANDLE hNode, RTS_RESULT* pResult) {
    const RTS_UI64 nsFlags = IecVarAccGetNamespaceNodeFlags(hInterface_, hNode, nullptr);
    if (HasMethod(hInterface_, &R::pfBrowseDown3)) return IecVarAccBrowseDown3(hInterface_, hNode, info_.get(), 0, pResult);
    // A filtered node cannot be entered at the start index, because that index counts visible
    // children only. With children A, hidden B and C, start 1 means C, but the child at index 1 is
    // B. Such a node is walked from its beginning.
    if (!HasMethod(hInterface_, &R::pfBrowseGetChildByIndex) || (nsFlags & kNamespaceFiltered) != 0) {
        return IecVarAccBrowseDown(hInterface_, hNode, pResult);
    }
    byIndex_ = true;
    // Both counters begin at the start index, as if the earlier children had been walked. With
    // start 5 the first child raises the count to 6 and is written.
    position_ = counted_ = start_;
    return IecVarAccBrowseGetChildByIndex(hInterface_, hNode, start_, pResult);
}

RTS_HANDLE Listing::Next(RTS_HANDLE hParent, RTS_HANDLE hChild, RTS_RESULT* pResult) {
    if (HasMethod(hInterface_, &R::pfBrowseGetNext3)) {
        return IecVarAccBrowseGetNext3(hInterface_, hChild, info_.get(), 0, pResult);
    }
    // Works for filtered nodes as well, since Run advances the position for hidden children too.
    // The position must already be past hChild when this is called.
    if (HasMethod(hInterface_, &R::pfBrowseGetChildByIndex)) {
        return IecVarAccBrowseGetChildByIndex(hInterface_, hParent, position_, pResult);
    }
    return IecVarAccBrowseGetNext(hInterface_, hChild, pResult);
}

RTS_RESULT Listing::Run(const char* pszPath) {
    RTS_RESULT result = ERR_FAILED;
    // The configuration is passed by address, so all later calls use the one the lookup leaves
    // there.
    RTS_HANDLE node = IecVarAccGetNode3(pszPath, &hInterface_, info_.get(), &result);
    if (result == ERR_NOT_SUPPORTED) {
        RTS_UI32 offset = 0;
        node = IecVarAccGetNode(pszPath, &offset, &hInterface_, &result);
    }
    // A lookup that reports success without a valid node becomes ERR_NO_OBJECT; Browse would
    // otherwise tell the client nothing.
    if (!Valid(node)) return result != ERR_OK ? result : ERR_NO_OBJECT;

    const bool filtered = (IecVarAccGetNamespaceNodeFlags(hInterface_, node, nullptr) & kNamespaceFiltered) != 0;
    // A node without children answers 2305. Otherwise each next-child query answers into the
    // listing's result: at the end of the children that is the last query's answer (the browse
    // operations' ERR_FAILED preset, or what the configuration reported), which the client gets.
    result = VARACC_RESULT_NO_CHILDREN;
    // The first query answers into its own variable. If it wrote into the listing's result, a node
    // without children would report that query's error in place of VARACC_RESULT_NO_CHILDREN.
    RTS_RESULT first = ERR_FAILED;
    for (RTS_HANDLE child = First(node, &first); Valid(child); child = Next(node, child, &result)) {
        bool visible = true;
        if (filtered) {
            const RTS_UI64 f = IecVarAccGetNamespaceNodeFlags(hInterface_, child, nullptr);
            visible = (f & kNamespaceHidden) == 0 && f != kNamespaceHiddenExactly;
        }
        // Must come before both skips below: fetching by index would otherwise return the same
        // child again and never end.
        ++position_;
        if (!visible) continue;
        // With start 2, the children counted 1 and 2 are skipped and the third is the first one
        // written.
        if (++counted_ <= start_) continue;
        BTagWriterSavepoint before;
        // Taken for each child, so that a full buffer withdraws only the child that did not fit
        // and the page ends on a whole entry.
        BTagWriterCreateSavepoint(w_, &before);
        RTS_RESULT named = ERR_FAILED;
        const char* name = IecVarAccGetNodeName(hInterface_, child, &named);
        if (name != nullptr) {
            const RTS_UI16 type = IecVarAccGetNodeType(hInterface_, child, &named);
            if (type == kNodeTypeFolder) {
                WriteName(w_, tag::kFolder, name);
            } else if (type == kNodeTypeVariable) {
                // A variable that is not listed writes nothing but has already been counted, so it
                // keeps its place in the start index.
                VariableEntry(call_, hInterface_, child, name, flags_, false);
            } else {
                return VARACC_RESULT_NOT_BROWSABLE;
            }
            result = ERR_OK;
        }
        // Checked after the write, so the child that fills the buffer is withdrawn even if it
        // fitted exactly. The space this returns takes the result tag Browse writes next.
        if (BTagWriterGetAvailableBuffer(w_) < 4) {
            BTagWriterRestoreSavepoint(w_, &before);
            return VARACC_RESULT_MORE_DATA;
        }
    }
    return result;
}

}  // namespace

RTS_RESULT Browse(Call& call) {
    // Tags act in the order they arrive: the start index, flags and configuration apply to the
    // paths that follow and stay in force until replaced.
    RTS_UI32 start = 0, flags = 0;
    RTS_HANDLE hInterface = RTS_INVALID_HANDLE;
    bool refused = false;
    TagWalk walk(call.content, call.contentSize);
    Tag t;
    while (walk.Next(&t)) {
        RTS_UI32 value = 0;
        switch (t.id) {
            case tag::kStartIndex: U32Of(t, &start); break;
            case tag::kBrowseFlags: U32Of(t, &flags); break;
            case tag::kBrowseInterface:
                // Cleared first, so that a bad id cannot leave the previous configuration
                // selected. An id of kNone selects none and lets the lookup go by path alone,
                // while an id unknown to the session refuses all following paths until the next
                // configuration tag.
                hInterface = RTS_INVALID_HANDLE;
                refused = false;
                if (U32Of(t, &value) && value != kNone &&
                    !wire::Take(call.channel, call.session, value, wire::Kind::Interface, &hInterface)) {
                    refused = true;
                }
                break;
            case tag::kFolder: {
                const char* path = LengthNameOf(t);
                RTS_RESULT result = ERR_INVALID_HANDLE;
                if (!refused) result = path != nullptr ? Listing(call, hInterface, start, flags).Run(path) : ERR_PARAMETER;
                if (result != ERR_OK) WriteU16(call.writer, tag::kResult, static_cast<RTS_UI16>(result));
                break;
            }
            default: break;
        }
    }
    // Failures belong to single paths and travel as result tags, so the service itself succeeds.
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Service 9

namespace {

// Writes one type description, or one page of a structure's members. On an error it may leave its
// tag open and half written; the caller must hold a savepoint and restore it.
class TypeWriter {
public:
    TypeWriter(Call& call, RTS_HANDLE hInterface, RTS_UI32 ulStart, bool bStartGiven, RTS_UI32 ulFlags)
        : call_(call), w_(call.writer), hInterface_(hInterface), start_(ulStart), startGiven_(bStartGiven),
          flags_(ulFlags) {}
    // ERR_OK, or what replaces the description (tag 28).
    RTS_RESULT Run(const IecVarAccTypeDesc& desc, RTS_HANDLE hType);

private:
    RTS_RESULT Members(const IecVarAccTypeDesc& desc, RTS_HANDLE hType);

    Call& call_;
    BTagWriter* w_;
    RTS_HANDLE hInterface_;
    RTS_UI32 start_;
    bool startGiven_;
    RTS_UI32 flags_;
};

RTS_RESULT TypeWriter::Run(const IecVarAccTypeDesc& desc, RTS_HANDLE hType) {
    BTagWriterStartTag(w_, tag::kTypeDesc, BTAG_ALIGN_4_0, 3);
    // A page that continues at a later member leaves out the type class, which belongs to the
    // first page.
    if (start_ == 0) WriteU32(w_, tag::kTypeClass, SignExtend16(static_cast<RTS_UI16>(desc.TypeClass)));
    RTS_RESULT result = ERR_OK;
    if (desc.TypeClass == IECVARACC_TYPE_ARRAY) {
        // Three words, the dimension count with a zero byte, room for three pairs of bounds, and
        // two closing zero bytes: 40 in all. They are sent in full whatever the number of
        // dimensions, unused bounds as zero.
        RTS_UI8 bytes[12 + 2 + 24 + 2] = {};
        PutLe32(bytes, desc.ulInfo1);
        PutLe32(bytes + 4, desc.ulInfo2);
        PutLe32(bytes + 8, wire::HandOut(call_.channel, call_.session, wire::Kind::TypeNode, hInterface_, desc.hElementType));
        // The count comes from the configuration. Clamping it keeps the loop inside the buffer,
        // which holds three pairs: the last upper bound ends at byte 38.
        const RTS_I16 dims = std::max<RTS_I16>(0, std::min<RTS_I16>(desc.Count.iDimensions, IECVARACC_MAX_DIMENSIONS));
        bytes[12] = static_cast<RTS_UI8>(dims);
        bytes[13] = 0;
        for (RTS_I16 d = 0; d < dims; ++d) {
            PutLe32(bytes + 14 + 8 * d, static_cast<RTS_UI32>(desc.Layout.aDims[d].iLower));
            PutLe32(bytes + 18 + 8 * d, static_cast<RTS_UI32>(desc.Layout.aDims[d].iUpper));
        }
        BTagWriteSingleTag(w_, tag::kTypeInfo, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
    } else if (desc.TypeClass == IECVARACC_TYPE_USERDEF) {
        result = Members(desc, hType);
    } else {
        const RTS_UI32 words[2] = {desc.ulInfo1, desc.ulInfo2};
        WriteWords(w_, tag::kTypeInfo, words, 2);
    }
    if (result == ERR_OK) {
        BTagWriterEndTag(w_, tag::kTypeDesc);
        // A writer error, or fewer than 4 bytes left, counts as not fitting, and the caller then
        // withdraws the whole description.
        if (w_->bError || BTagWriterGetAvailableBuffer(w_) < 4) result = VARACC_RESULT_MORE_DATA;
    }
    return result;
}

RTS_RESULT TypeWriter::Members(const IecVarAccTypeDesc& desc, RTS_HANDLE hType) {
    const RTS_I32 count = desc.Count.iMemberCount;
    if (count <= 0) {
        const RTS_UI32 zeros[3] = {};
        WriteWords(w_, tag::kTypeInfo, zeros, 3);
        return ERR_OK;
    }
    // Holds one handle per member, as many as the first description call reported. It is freed at
    // the single exit below, so the loop must leave by break and not by return.
    auto* members = static_cast<void**>(
        SysMemAllocData(RAZARAZODAVIVAR_NAME, static_cast<RTS_SIZE>(count) * sizeof(void*), nullptr));
    if (members == nullptr) return ERR_NO_MEMORY;
    // Cleared so that a slot the next call does not fill holds no leftover bytes that could pass
    // for a handle.
    memset(members, 0, static_cast<RTS_SIZE>(count) * sizeof(void*));
    IecVarAccTypeDesc withMembers{};
    withMembers.Layout.pMembers = members;
    IecVarAccGetTypeDesc(hInterface_, hType, &withMembers);

    RTS_UI8* placeholder = nullptr;
    if (start_ == 0) {
        BTagWriterStartTag(w_, tag::kTypeInfo, BTAG_ALIGN_4_0, 0);
        RTS_UI8 words[8];
        PutLe32(words, desc.ulInfo1);
        PutLe32(words + 4, desc.ulInfo2);
        BTagWriterAppendBlob(w_, words, sizeof(words));
        // The number of listed members is known only after the loop, so its word is reserved here
        // and patched later. On a continued page there is no such word and the pointer stays null.
        placeholder = AppendPlaceholder(w_);
        BTagWriterEndTag(w_, tag::kTypeInfo);
    }
    RTS_RESULT result = ERR_OK;
    // Starts at the full count and drops by one for each member that VariableEntry refuses: 10
    // members with 2 refused give 8. It describes the whole type, not this page.
    RTS_I32 listed = count;
    RTS_I32 cut = -1;
    BTagWriterSavepoint atCut;
    // The start index is the client's u32: one at or past the count lists no member (a value above
    // 2^31 must not turn into a negative index).
    const RTS_I32 first = start_ < static_cast<RTS_UI32>(count) ? static_cast<RTS_I32>(start_) : count;
    for (RTS_I32 i = first; i < count; ++i) {
        BTagWriterSavepoint before;
        if (cut < 0) BTagWriterCreateSavepoint(w_, &before);
        // A member the description did not fill in is no node of the configuration's.
        if (!Valid(members[i])) break;
        RTS_RESULT named = ERR_FAILED;
        const char* name = IecVarAccGetNodeName(hInterface_, members[i], &named);
        if (name == nullptr) break;
        if (!VariableEntry(call_, hInterface_, members[i], name, flags_, true)) {
            --listed;
            continue;
        }
        if (cut < 0 && BTagWriterGetAvailableBuffer(w_) < 24) {
            // If not even the first member of the page fits, asking again from the same index
            // would make no progress, so this is an error and not a further page.
            if (i == first) {
                result = ERR_NO_BUFFER;
                break;
            }
            // If member 5 leaves too little room, its bytes are withdrawn and the client is told
            // to continue at 5.
            cut = i;
            atCut = before;
            // The first page runs on past the cut because the listed count must still take in the
            // remaining members; what they write is dropped by the restore below. A continued page
            // has no count to complete and can stop.
            if (start_ != 0) break;
        }
    }
    // Patched before the restore; the word lies ahead of the savepoint and therefore survives it.
    if (placeholder != nullptr) PutLe32(placeholder, static_cast<RTS_UI32>(listed));
    if (result == ERR_OK && cut >= 0) {
        BTagWriterRestoreSavepoint(w_, &atCut);
        WriteU32(w_, tag::kNextMember, static_cast<RTS_UI32>(cut));
        WriteU16(w_, tag::kTypeResult, static_cast<RTS_UI16>(VARACC_RESULT_MORE_DATA));
        // Only a client that sent a start index gets a partial page. For any other, this result
        // makes the caller withdraw the description and send the reason alone.
        if (!startGiven_) result = VARACC_RESULT_MORE_DATA;
    }
    SysMemFreeData(RAZARAZODAVIVAR_NAME, members);
    return result;
}

}  // namespace

RTS_RESULT TypeDescriptions(Call& call) {
    RTS_RESULT serviceResult = ERR_OK;
    RTS_UI32 start = 0, flags = 0;
    bool startGiven = false;
    TagWalk walk(call.content, call.contentSize);
    Tag t;
    while (walk.Next(&t)) {
        if (t.id == tag::kStartIndex) {
            // Remembered apart from the value, since a start index of 0 that was sent asks for
            // pages, while a missing one does not.
            startGiven = U32Of(t, &start);
            continue;
        }
        if (t.id == tag::kBrowseFlags) {
            U32Of(t, &flags);
            continue;
        }
        if (t.id != tag::kType) continue;
        // A type is named by two ids of 4 bytes each, the configuration's and the type node's. A
        // malformed one ends the request, so later types are not answered.
        if (t.size < 8 || Le32(t.data) == kNone) {
            WriteU16(call.writer, tag::kResult, static_cast<RTS_UI16>(ERR_INVALID_HANDLE));
            break;
        }
        // Ids this session was not given stand for no configuration or type: their description
        // cannot be had, as IecVarAccGetTypeDesc answers for handles it does not know.
        RTS_HANDLE hInterface = RTS_INVALID_HANDLE, hOwner = RTS_INVALID_HANDLE, hType = RTS_INVALID_HANDLE;
        IecVarAccTypeDesc desc{};
        RTS_RESULT described = ERR_FAILED;
        // The ids are resolved in this order, and the type must have been handed out for this same
        // configuration. If a check fails, the description call is skipped and the preset
        // ERR_FAILED remains.
        if (wire::Take(call.channel, call.session, Le32(t.data), wire::Kind::Interface, &hInterface) &&
            wire::Take(call.channel, call.session, Le32(t.data + 4), wire::Kind::TypeNode, &hOwner, &hType) &&
            hOwner == hInterface) {
            described = IecVarAccGetTypeDesc(hInterface, hType, &desc);
        }
        if (described != ERR_OK) {
            WriteU16(call.writer, tag::kTypeResult, static_cast<RTS_UI16>(ERR_NO_OBJECT));
            // The client reads ERR_NO_OBJECT whatever the cause, while the service result keeps
            // the actual error. A later type that succeeds does not clear it.
            serviceResult = described;
            continue;
        }
        BTagWriterSavepoint before;
        // Marks the state before this type, so that withdrawing it leaves the descriptions already
        // written intact.
        BTagWriterCreateSavepoint(call.writer, &before);
        const RTS_RESULT result = TypeWriter(call, hInterface, start, startGiven, flags).Run(desc, hType);
        if (result != ERR_OK) {
            // The description that could not be written ends the request, which succeeds: the
            // client reads why from tag 28.
            BTagWriterRestoreSavepoint(call.writer, &before);
            WriteU16(call.writer, tag::kRefused, static_cast<RTS_UI16>(result));
            serviceResult = ERR_OK;
            break;
        }
    }
    return serviceResult;
}

}  // namespace varacc::svc
