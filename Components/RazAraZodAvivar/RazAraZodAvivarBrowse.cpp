// Browsing below the declared tree: the version-2 operations ask the configuration's browse
// methods of interface 164 first; when it has none they walk the type descriptions themselves
// into the members of structures and the elements of arrays, and keep where they came from in
// the browse-info stack of the caller's var info. And the recursive walk over a subtree.
#include "RazAraZodAvivarInternal.h"

#include "CmpLogItf.h"

#include <vector>

using namespace varacc;

namespace {

constexpr RTS_UI8 kBrowseMode = 1;

bool IsNode(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// A type description with, for a structure, its member list.
struct TypeView {
    IecVarAccTypeDesc desc{};
    std::vector<void*> members;

    bool Read(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode) {
        desc = IecVarAccTypeDesc{};
        members.clear();
        if (!IsNode(hTypeNode) || IecVarAccGetTypeDesc(hInterface, hTypeNode, &desc) != ERR_OK) return false;
        if (desc.TypeClass == IECVARACC_TYPE_USERDEF && desc.Count.iMemberCount > 0) {
            // The description again, this time with room for the members' node handles.
            members.assign(static_cast<size_t>(desc.Count.iMemberCount), nullptr);
            IecVarAccTypeDesc withMembers{};
            withMembers.Layout.pMembers = members.data();
            if (IecVarAccGetTypeDesc(hInterface, hTypeNode, &withMembers) != ERR_OK) members.clear();
        }
        return true;
    }
    bool IsStructure() const { return desc.TypeClass == IECVARACC_TYPE_USERDEF && !members.empty(); }
    bool IsArray() const { return desc.TypeClass == IECVARACC_TYPE_ARRAY; }
    RTS_I64 ElementCount() const {
        RTS_I64 count = 1;
        const int dims = desc.Count.iDimensions;
        for (int d = 0; d < dims && d < IECVARACC_MAX_DIMENSIONS; ++d) {
            const RTS_I64 n = static_cast<RTS_I64>(desc.Layout.aDims[d].iUpper) - desc.Layout.aDims[d].iLower + 1;
            count *= n > 0 ? n : 0;
        }
        return count;
    }
};

RTS_HANDLE DownFallback(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE child = IecVarAccBrowseDown(hInterface, hNode, &result);
    if (child != RTS_INVALID_HANDLE) return child;

    IecVarAccBrowseInfo* top = IecVarAccTopBrowseInfo(pVarInfo, &result);
    const bool onElement = top != nullptr && top->Node == hNode;  // the node stands for an element
    RTS_HANDLE hType = onElement ? top->TypeNode : IecVarAccGetTypeNode(hInterface, hNode, &result);
    TypeView type;
    if (!type.Read(hInterface, hType)) return RTS_INVALID_HANDLE;
    if (type.IsStructure()) {
        if (IecVarAccPushBrowseInfo(pVarInfo, hNode, hType, -1, 0) != ERR_OK) return RTS_INVALID_HANDLE;
        return type.members[0];
    }
    if (!type.IsArray()) return RTS_INVALID_HANDLE;
    if (onElement) {
        hType = type.desc.hElementType;
        if (!type.Read(hInterface, hType)) return RTS_INVALID_HANDLE;
    }
    if (type.IsStructure()) {
        if (IecVarAccPushBrowseInfo(pVarInfo, hNode, hType, -1, 0) != ERR_OK) return RTS_INVALID_HANDLE;
        return type.members[0];
    }
    if (type.IsArray()) {
        if (IecVarAccPushBrowseInfo(pVarInfo, hNode, hType, 0, -1) != ERR_OK) return RTS_INVALID_HANDLE;
        return hNode;  // element 0
    }
    return RTS_INVALID_HANDLE;
}

RTS_HANDLE NextFallback(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo) {
    RTS_RESULT result = ERR_FAILED;
    IecVarAccBrowseInfo* top = IecVarAccTopBrowseInfo(pVarInfo, &result);
    const bool onElement = top != nullptr && top->Node == hNode;
    RTS_HANDLE candidate = onElement ? hNode : IecVarAccBrowseGetNext(hInterface, hNode, &result);
    if (top == nullptr) return candidate;

    TypeView type;
    if (!type.Read(hInterface, top->TypeNode)) return candidate;
    if (type.IsStructure()) {
        const RTS_I32 count = static_cast<RTS_I32>(type.members.size());
        RTS_I32 at = top->MemberIndex;
        if (at < 0 || at >= count || type.members[static_cast<size_t>(at)] != hNode) {
            at = -1;
            for (RTS_I32 i = 0; i < count; ++i) {
                if (type.members[static_cast<size_t>(i)] == hNode) at = i;
            }
            if (at < 0) return RTS_INVALID_HANDLE;
        }
        if (at + 1 >= count) return RTS_INVALID_HANDLE;
        top->MemberIndex = at + 1;
        return type.members[static_cast<size_t>(at + 1)];
    }
    if (type.IsArray() && (candidate != RTS_INVALID_HANDLE || onElement)) {
        if (top->ArrayIndex + 1 >= type.ElementCount()) return RTS_INVALID_HANDLE;
        ++top->ArrayIndex;
        return candidate;
    }
    return candidate;
}

// True when the entry stands for hNode's parent: the array hNode is an element of, or the
// structure that lists hNode among its members.
bool IsParentLevel(RTS_HANDLE hInterface, const IecVarAccBrowseInfo& info, RTS_HANDLE hNode) {
    if (info.Node == hNode) return true;
    TypeView type;
    if (!type.Read(hInterface, info.TypeNode) || !type.IsStructure()) return false;
    for (void* member : type.members) {
        if (member == hNode) return true;
    }
    return false;
}

RTS_HANDLE UpFallback(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo) {
    RTS_RESULT result = ERR_FAILED;
    for (IecVarAccNodeInfoEntry* e = IecVarAccNodeInfoFind(pVarInfo, IECVARACC_NODEINFO_BROWSEINFO, &result);
         e != nullptr; e = IecVarAccNodeInfoGetNext(pVarInfo, e, &result)) {
        if (!IsParentLevel(hInterface, e->Data.BrowseInfo, hNode)) continue;
        RTS_HANDLE parent = e->Data.BrowseInfo.Node;
        IecVarAccPopBrowseInfo(pVarInfo);
        return parent;
    }
    return IecVarAccBrowseUp(hInterface, hNode, &result);
}

// The browse levels of a var info, top first, as a step found them: a step whose var info cannot
// follow it is taken back.
class SavedLevels {
public:
    explicit SavedLevels(IecVarAccVarInfo* pVarInfo) : pVarInfo_(pVarInfo) {
        for (IecVarAccNodeInfoEntry* e = IecVarAccNodeInfoFind(pVarInfo, IECVARACC_NODEINFO_BROWSEINFO, nullptr);
             e != nullptr; e = IecVarAccNodeInfoGetNext(pVarInfo, e, nullptr)) {
            levels_.push_back(e->Data.BrowseInfo);
        }
    }
    void Restore() const {
        while (IecVarAccPopBrowseInfo(pVarInfo_) == ERR_OK) {
        }
        for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
            IecVarAccPushBrowseInfo(pVarInfo_, level->Node, level->TypeNode, level->ArrayIndex, level->MemberIndex);
        }
    }

private:
    IecVarAccVarInfo* pVarInfo_;
    std::vector<IecVarAccBrowseInfo> levels_;
};

using Browse3Fn = RTS_HANDLE (*)(RTS_HANDLE, RTS_HANDLE, IecVarAccVarInfo*, RTS_UI8, RTS_RESULT*);
using FallbackFn = RTS_HANDLE (*)(RTS_HANDLE, RTS_HANDLE, IecVarAccVarInfo*);

// The frame of the three version-2 operations. Down and next move onto a level's children: a
// child whose path passes the limit is passed over for the next one that the var info can
// follow, so that one such child does not end every walk over its siblings (onlyFollowing: the
// next-sibling step). The same node again (the next element of an array) is never passed over:
// an array's elements have paths of nearly one length, and stepping through all of them would
// take as long as the array is.
RTS_HANDLE Browse2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, Browse3Fn browse3,
                   FallbackFn fallback, FallbackFn onlyFollowing, RTS_RESULT notFound, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE node = browse3(hInterface, hNode, pVarInfo, kBrowseMode, &result);
    if (result != ERR_NOT_SUPPORTED) {
        RtsSetResult(pResult, result);
        return node;
    }
    if (!IsFull(pVarInfo)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    const SavedLevels before(pVarInfo);
    node = fallback(hInterface, hNode, pVarInfo);
    if (node == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, notFound);
        return RTS_INVALID_HANDLE;
    }
    // A var info that could not follow (a path past the limit) still names the node before: a
    // success would hand out its offset for the new one.
    // Other failures of the refresh are the root's and nodes' that no path names, as before.
    RTS_HANDLE from = hNode;
    RTS_RESULT refreshed = IecVarAccRefreshVarInfo(hInterface, node, pVarInfo);
    while (refreshed == ERR_BUFFERSIZE && onlyFollowing != nullptr && node != from) {
        // Lookups of names a client gives browse too: written once, then counted.
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_RazAraZodAvivar, LOG_WARNING, refreshed, 0, "%s",
                        "A browse step passes over a node whose path is past the limit");
        from = node;
        node = onlyFollowing(hInterface, from, pVarInfo);
        // None of the following ones fits either: the step is refused as for the one it met.
        if (node == RTS_INVALID_HANDLE) break;
        refreshed = IecVarAccRefreshVarInfo(hInterface, node, pVarInfo);
    }
    if (refreshed == ERR_BUFFERSIZE || node == RTS_INVALID_HANDLE) {
        before.Restore();
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_RazAraZodAvivar, LOG_WARNING, ERR_BUFFERSIZE, 0, "%s",
                        "A browse step is refused: the var info cannot follow it (a path past the limit)");
        RtsSetResult(pResult, ERR_BUFFERSIZE);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return node;
}

// --- the recursive walk ------------------------------------------------------------------------

struct Walk {
    RTS_HANDLE hInterface;
    IecVarAccVarInfo* pVarInfo;
    RTS_VOID_FCTPTR pfCallback;
    bool iec;
    void* pUserData;

    void Report(RTS_HANDLE hNode, RTS_UI32 ulReason) const {
        IecVarAccBrowseCallbackParam param{hInterface, hNode, pVarInfo, ulReason, pUserData};
        if (!iec) {
            reinterpret_cast<PFIECVARACCBROWSECALLBACK>(pfCallback)(&param);
            return;
        }
        // IEC code may fault: that ends its call, not the walk.
        IecVarAccBrowseCallbackIecParams record{&param, 1};
        SysExceptTryFrame frame;
        frame.entered = 0;
        SYSEXCEPT_SETJMP(&frame);
        while (SysExceptTry(&frame) == 0) {
            SysCpuCallIecFuncWithParams(pfCallback, &record, sizeof(record));
        }
        if (SysExceptCatch(&frame) == ERR_OK) {
            Log(LOG_EXCEPTION, ERR_EXCEPTION, 4, "Exception 0x%x in a browse callback", static_cast<unsigned>(frame.code));
        }
    }

    // The node's subtree, its following siblings with theirs, then its parent.
    RTS_RESULT From(RTS_HANDLE hStart) const {
        RTS_RESULT result = ERR_OK;
        RTS_RESULT ignored = ERR_OK;  // a browse that finds nothing ends a loop, it is no error
        if (RTS_HANDLE child = IecVarAccBrowseDown2(hInterface, hStart, pVarInfo, &ignored); child != RTS_INVALID_HANDLE) {
            Report(child, IECVARACC_BROWSE_FIRST_CHILD);
            result = From(child);
        }
        for (RTS_HANDLE sibling = IecVarAccBrowseGetNext2(hInterface, hStart, pVarInfo, &ignored);
             sibling != RTS_INVALID_HANDLE; sibling = IecVarAccBrowseGetNext2(hInterface, sibling, pVarInfo, &ignored)) {
            Report(sibling, IECVARACC_BROWSE_NEXT_SIBLING);
            if (RTS_HANDLE child = IecVarAccBrowseDown2(hInterface, sibling, pVarInfo, &ignored);
                child != RTS_INVALID_HANDLE) {
                Report(child, IECVARACC_BROWSE_FIRST_CHILD);
                const RTS_RESULT sub = From(child);
                if (result == ERR_OK) result = sub;
            }
        }
        if (RTS_HANDLE parent = IecVarAccBrowseUp2(hInterface, hStart, pVarInfo, &ignored); parent != RTS_INVALID_HANDLE) {
            Report(parent, IECVARACC_BROWSE_PARENT);
        }
        return result;
    }
};

}  // namespace

RTS_HANDLE IecVarAccBrowseDown2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                RTS_RESULT* pResult) {
    return Browse2(hInterface, hNode, pVarInfo, IecVarAccBrowseDown3, DownFallback, NextFallback, ERR_FAILED, pResult);
}

RTS_HANDLE IecVarAccBrowseGetNext2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                   RTS_RESULT* pResult) {
    return Browse2(hInterface, hNode, pVarInfo, IecVarAccBrowseGetNext3, NextFallback, NextFallback, ERR_PARAMETER,
                   pResult);
}

RTS_HANDLE IecVarAccBrowseUp2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                              RTS_RESULT* pResult) {
    return Browse2(hInterface, hNode, pVarInfo, IecVarAccBrowseUp3, UpFallback, nullptr, ERR_FAILED, pResult);
}

RTS_RESULT IecVarAccBrowseRecursive(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                    RTS_VOID_FCTPTR pfCallback, RTS_UI32 bIecCallback, void* pUserData) {
    if (pfCallback == nullptr) return ERR_PARAMETER;
    LocalVarInfo local;
    if (pVarInfo == nullptr) pVarInfo = local.get();
    // Bound before the lock is taken (binding asks the application manager): the first
    // configuration may be one that nothing has used yet.
    if (hInterface == RTS_INVALID_HANDLE) BindApplications();
    RegistryLock lock;
    RTS_RESULT result = ERR_OK;
    if (hInterface == RTS_INVALID_HANDLE) {
        hInterface = IecVarAccGetFirstInterface(&result);
        if (hInterface == RTS_INVALID_HANDLE) return result;
    }
    const Walk walk{hInterface, pVarInfo, pfCallback, bIecCallback != 0, pUserData};
    if (hNode == RTS_INVALID_HANDLE) {
        hNode = IecVarAccBrowseGetRoot(hInterface, &result);
        if (hNode == RTS_INVALID_HANDLE) return result;
        walk.Report(hNode, IECVARACC_BROWSE_START);
    }
    return walk.From(hNode);
}
