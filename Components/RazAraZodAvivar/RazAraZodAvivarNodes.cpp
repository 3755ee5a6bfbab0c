// Node lookup by path across the registered configurations (versions 1, 3 and 4 with the tree
// walk that fills the browse info), node names with the array indices that only the browse info
// knows, and full paths.
#include "RazAraZodAvivarInternal.h"

#include "CMUtlItf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

using namespace varacc;

namespace {

using R = IecVarAccInterface;

constexpr const char kRootPrefix[] = IECVARACC_ROOT_NODE_NAME ".";

// The node's name with its indices, however long up to the shared limit: a name cut to a buffer
// would match nothing, or make a path that names no node. ERR_BUFFERSIZE past the limit.
RTS_RESULT WholeNodeName4(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, std::string* pName) {
    std::vector<char> name;
    for (size_t room = 256; room <= kMaxNodeText; room *= 4) {
        name.assign(room, '\0');
        const RTS_RESULT result =
            IecVarAccGetNodeName4(hInterface, hNode, pVarInfo, name.data(), static_cast<RTS_I32>(room));
        if (result != ERR_BUFFERSIZE) {
            if (result == ERR_OK) *pName = name.data();
            return result;
        }
    }
    return ERR_BUFFERSIZE;
}

// The node of a path in one configuration by its version-1 method. The caller holds the lock.
RTS_HANDLE GetNodeV1(IecVarAccInterface* pItf, const char* pszName, RTS_UI32* pulOffset, RTS_RESULT* pOwn) {
    if (pItf->pfGetNode == nullptr) return RTS_INVALID_HANDLE;
    RTS_UI32 offset = 0;
    RTS_UI32* pOffset = pulOffset != nullptr ? pulOffset : &offset;
    *pOffset = 0;
    IecVarAccGetNodeMethod p{nullptr, pszName, pOffset, pOwn, nullptr};
    CallMethod(pItf, pItf->pfGetNode, p);
    if (p.Node == nullptr) return RTS_INVALID_HANDLE;
    *pOwn = ERR_OK;
    return p.Node;
}

// GetNode3 of one configuration, or its version-1 GetNode with the var info's offset.
RTS_HANDLE GetNodeV3(IecVarAccInterface* pItf, const char* pszName, IecVarAccVarInfo* pVarInfo, RTS_RESULT* pOwn) {
    BindApplication(pItf);
    if (pItf->pfGetNode3 == nullptr) return GetNodeV1(pItf, pszName, &pVarInfo->Offset, pOwn);
    IecVarAccGetNode3Method p{nullptr, pszName, pVarInfo, pOwn, nullptr};
    CallMethod(pItf, pItf->pfGetNode3, p);
    if (p.Node == nullptr) return RTS_INVALID_HANDLE;
    *pOwn = ERR_OK;
    return p.Node;
}

// Visits the registered configurations in order until f answers a node; the registry lock is held.
template <typename F>
RTS_HANDLE Search(RTS_HANDLE* phInterface, RTS_RESULT* pResult, F f) {
    BindApplications();
    RegistryLock lock;
    RTS_RESULT iteration = ERR_NO_OBJECT;
    for (RTS_HANDLE h = IecVarAccGetFirstInterface(&iteration); Valid(h); h = IecVarAccGetNextInterface(h, &iteration)) {
        RTS_RESULT own = ERR_FAILED;
        RTS_HANDLE node = f(static_cast<IecVarAccInterface*>(h), &own);
        if (node != RTS_INVALID_HANDLE) {
            if (phInterface != nullptr) *phInterface = h;
            RtsSetResult(pResult, ERR_OK);
            return node;
        }
    }
    RtsSetResult(pResult, ERR_NO_OBJECT);
    return RTS_INVALID_HANDLE;
}

// --- the tree walk -------------------------------------------------------------------------------

// How many characters of the path's leading component a node name is compared over.
size_t CompareLength(const char* path, const char* name) {
    const size_t componentLength = strcspn(path, ".");
    const size_t nameLength = strlen(name);
    const char* bracket = static_cast<const char*>(memchr(path, '[', componentLength));
    if (bracket != nullptr && nameLength < static_cast<size_t>(bracket - path)) {
        return static_cast<size_t>(bracket - path);
    }
    const char* close = nullptr;
    for (const char* c = path; c < path + componentLength; ++c) {
        if (*c == ']') close = c;
    }
    if (close != nullptr) return std::min(static_cast<size_t>(close - path + 1), nameLength);
    return std::max(componentLength, nameLength);
}

// The rest of the path once a component matched over `length` characters.
const char* Consume(const char* path, size_t length) {
    if (path[length] == '.' && strchr(path, '.') == path + length) return path + length + 1;
    if (strchr(path, '.') == nullptr && length == strlen(path)) return path + length;
    return path;
}

RTS_UI32 BrowseDepth(IecVarAccVarInfo* pVarInfo) {
    RTS_UI32 depth = 0;
    RTS_RESULT result = ERR_OK;
    for (IecVarAccNodeInfoEntry* e = IecVarAccNodeInfoFind(pVarInfo, IECVARACC_NODEINFO_BROWSEINFO, &result);
         e != nullptr; e = IecVarAccNodeInfoGetNext(pVarInfo, e, &result)) {
        ++depth;
    }
    return depth;
}

class TreeWalk {
public:
    TreeWalk(RTS_HANDLE hInterface, IecVarAccVarInfo* pLocal) : hInterface_(hInterface), local_(pLocal) {}

    // True when the walk consumed the whole path; the local var info then holds its browse info.
    bool Run(const char* pszPath) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE node = IecVarAccBrowseGetRoot(hInterface_, &result);
        if (node == RTS_INVALID_HANDLE) return false;
        // Paths never name a root that holds several applications: the walk starts below it.
        const char* rootName = IecVarAccGetNodeName(hInterface_, node, &result);
        if (rootName != nullptr && strcmp(rootName, IECVARACC_ROOT_NODE_NAME) == 0 &&
            strncmp(pszPath, kRootPrefix, sizeof(kRootPrefix) - 1) != 0) {
            node = IecVarAccBrowseDown2(hInterface_, node, local_, &result);
        }
        const char* text = pszPath;
        while (node != RTS_INVALID_HANDLE && *text != '\0') {
            if (Matches(node, &text)) {
                if (*text != '\0') node = IecVarAccBrowseDown2(hInterface_, node, local_, &result);
                continue;
            }
            RTS_HANDLE last = node;
            RTS_HANDLE matched = RTS_INVALID_HANDLE;
            for (RTS_HANDLE sibling = IecVarAccBrowseGetNext2(hInterface_, node, local_, &result);
                 sibling != RTS_INVALID_HANDLE; sibling = IecVarAccBrowseGetNext2(hInterface_, sibling, local_, &result)) {
                last = sibling;
                if (Matches(sibling, &text)) {
                    matched = sibling;
                    break;
                }
            }
            if (matched != RTS_INVALID_HANDLE) {
                node = *text != '\0' ? IecVarAccBrowseDown2(hInterface_, matched, local_, &result) : matched;
            } else {
                node = IecVarAccBrowseUp2(hInterface_, last, local_, &result);
            }
        }
        return *text == '\0';
    }

private:
    // Compares the node's name (with its indices) with the leading component and consumes it on a
    // match. A match that leaves the path as it was (an array whose elements come next) leads down
    // once per node, path position and browse depth, so a missing element ends the walk.
    bool Matches(RTS_HANDLE hNode, const char** pText) {
        std::string name;
        if (WholeNodeName4(hInterface_, hNode, local_, &name) != ERR_OK) return false;
        const size_t length = CompareLength(*pText, name.c_str());
        if (strncmp(name.c_str(), *pText, length) != 0) return false;
        const char* rest = Consume(*pText, length);
        if (rest == *pText) {
            const auto key = std::make_tuple(hNode, rest, BrowseDepth(local_));
            if (std::find(descents_.begin(), descents_.end(), key) != descents_.end()) return false;
            descents_.push_back(key);
        }
        *pText = rest;
        return true;
    }

    RTS_HANDLE hInterface_;
    IecVarAccVarInfo* local_;
    std::vector<std::tuple<RTS_HANDLE, const char*, RTS_UI32>> descents_;
};

// Fills the caller's browse info for a path that the configuration knows.
void FillBrowseInfo(RTS_HANDLE hInterface, const char* pszName, IecVarAccVarInfo* pVarInfo) {
    LocalVarInfo local(pVarInfo->Size, pVarInfo->hUser);
    if (TreeWalk(hInterface, local.get()).Run(pszName)) IecVarAccCopyVarInfo(pVarInfo, local.get());
}

// Version 4 in one configuration: ERR_OK when it knows the path.
RTS_HANDLE GetNodeV4(IecVarAccInterface* pItf, const char* pszName, IecVarAccVarInfo* pVarInfo, bool useMethod,
                     RTS_RESULT* pOwn) {
    BindApplication(pItf);
    RTS_HANDLE node = RTS_INVALID_HANDLE;
    RTS_RESULT own = ERR_NOT_SUPPORTED;
    if (useMethod && pItf->pfGetNode4 != nullptr) {
        IecVarAccGetNode3Method p{nullptr, pszName, pVarInfo, &own, nullptr};
        CallMethod(pItf, pItf->pfGetNode4, p);
        node = p.Node != nullptr ? p.Node : RTS_INVALID_HANDLE;
    }
    if (own == ERR_NOT_SUPPORTED) {
        RTS_HANDLE hInterface = pItf;
        node = IecVarAccGetNode3(pszName, &hInterface, pVarInfo, &own);
        if (node != RTS_INVALID_HANDLE) FillBrowseInfo(pItf, pszName, pVarInfo);
    }
    *pOwn = own;
    return own == ERR_OK ? node : RTS_INVALID_HANDLE;
}

// The index group of one array level, "[i,j]": the linear index split into one index per
// dimension, the last dimension varying fastest.
std::string IndexGroup(RTS_HANDLE hInterface, const IecVarAccBrowseInfo& info) {
    IecVarAccTypeDesc desc{};
    if (IecVarAccGetTypeDesc(hInterface, info.TypeNode, &desc) != ERR_OK) return "";
    const int dims = std::clamp<int>(desc.Count.iDimensions, 1, IECVARACC_MAX_DIMENSIONS);
    auto extent = [&desc](int d) {
        const RTS_I64 n = static_cast<RTS_I64>(desc.Layout.aDims[d].iUpper) - desc.Layout.aDims[d].iLower + 1;
        return n > 0 ? n : 1;
    };
    RTS_I64 remaining = info.ArrayIndex;
    std::string group = "[";
    for (int d = 0; d < dims; ++d) {
        RTS_I64 digit = remaining;
        if (d + 1 < dims) {
            RTS_I64 divisor = 1;
            for (int later = d + 1; later < dims; ++later) divisor *= extent(later);
            digit = remaining / divisor;
            remaining %= divisor;
        }
        char text[100];
        snprintf(text, sizeof(text), "%s%lld", d == 0 ? "" : ",",
                 static_cast<long long>(digit + desc.Layout.aDims[d].iLower));
        group += text;
    }
    return group + "]";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lookups

RTS_HANDLE IecVarAccGetNode(const char* pszName, RTS_UI32* pulOffset, RTS_HANDLE* phInterface, RTS_RESULT* pResult) {
    if (pszName == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    if (phInterface != nullptr && *phInterface != RTS_INVALID_HANDLE) {
        BindApplications();
        LockedInterface itf(*phInterface);
        if (!itf) {
            RtsSetResult(pResult, ERR_PARAMETER);
            return RTS_INVALID_HANDLE;
        }
        BindApplication(itf.get());
        RTS_RESULT own = ERR_FAILED;
        RTS_HANDLE node = GetNodeV1(itf.get(), pszName, pulOffset, &own);
        RtsSetResult(pResult, own);
        return node;
    }
    return Search(phInterface, pResult, [&](IecVarAccInterface* pItf, RTS_RESULT* pOwn) {
        BindApplication(pItf);
        return GetNodeV1(pItf, pszName, pulOffset, pOwn);
    });
}

RTS_HANDLE IecVarAccGetNode3(const char* pszName, RTS_HANDLE* phInterface, IecVarAccVarInfo* pVarInfo,
                             RTS_RESULT* pResult) {
    if (pszName == nullptr || pVarInfo == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    if (pVarInfo->Size == 0) pVarInfo->Size = static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_VALUE);
    pVarInfo->Offset = 0;
    pVarInfo->Flags = 0;
    if (phInterface != nullptr && *phInterface != RTS_INVALID_HANDLE) {
        BindApplications();
        LockedInterface itf(*phInterface);
        if (!itf) {
            RtsSetResult(pResult, ERR_PARAMETER);
            return RTS_INVALID_HANDLE;
        }
        RTS_RESULT own = ERR_FAILED;
        RTS_HANDLE node = GetNodeV3(itf.get(), pszName, pVarInfo, &own);
        RtsSetResult(pResult, own);
        return node;
    }
    return Search(phInterface, pResult, [&](IecVarAccInterface* pItf, RTS_RESULT* pOwn) {
        return GetNodeV3(pItf, pszName, pVarInfo, pOwn);
    });
}

RTS_HANDLE IecVarAccGetNode4(const char* pszName, RTS_HANDLE* phInterface, IecVarAccVarInfo* pVarInfo,
                             RTS_RESULT* pResult) {
    if (!IsFull(pVarInfo) || pszName == nullptr || phInterface == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // A caller that presets its result word to ERR_NOT_SUPPORTED asks for the tree walk.
    const bool useMethod = pResult == nullptr || *pResult != ERR_NOT_SUPPORTED;
    BindApplications();
    if (*phInterface != RTS_INVALID_HANDLE) {
        LockedInterface itf(*phInterface);
        if (!itf) {
            RtsSetResult(pResult, ERR_INVALID_HANDLE);
            return RTS_INVALID_HANDLE;
        }
        RTS_RESULT own = ERR_FAILED;
        RTS_HANDLE node = GetNodeV4(itf.get(), pszName, pVarInfo, useMethod, &own);
        if (node != RTS_INVALID_HANDLE) RtsSetResult(pResult, ERR_OK);
        return node;
    }
    RegistryLock lock;
    RTS_RESULT iteration = ERR_NO_OBJECT;
    for (RTS_HANDLE h = IecVarAccGetFirstInterface(&iteration); Valid(h); h = IecVarAccGetNextInterface(h, &iteration)) {
        RTS_RESULT own = ERR_FAILED;
        RTS_HANDLE node = GetNodeV4(static_cast<IecVarAccInterface*>(h), pszName, pVarInfo, useMethod, &own);
        if (node != RTS_INVALID_HANDLE) {
            *phInterface = h;
            RtsSetResult(pResult, ERR_OK);
            return node;
        }
    }
    // Not found: the caller's result word stays as it was.
    return RTS_INVALID_HANDLE;
}

// ---------------------------------------------------------------------------------------------
// Names and paths

RTS_RESULT IecVarAccGetNodeName4(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, char* pszName,
                                 RTS_I32 iLen) {
    if (!IsFull(pVarInfo) || pszName == nullptr || iLen <= 0) return ERR_PARAMETER;
    RTS_RESULT result = ERR_FAILED;
    const char* name = IecVarAccGetNodeName(hInterface, hNode, &result);
    if (name == nullptr) return ERR_FAILED;
    const RTS_RESULT copied = CMUtlSafeStrCpy(pszName, static_cast<RTS_SIZE>(iLen), name);

    // The elements of an array are its own node: the browse-info levels tell which one. The
    // innermost level (most recent entry) gives the last group.
    std::string suffix;
    bool used = false;
    RTS_RESULT walk = ERR_OK;
    for (IecVarAccNodeInfoEntry* e = IecVarAccNodeInfoFind(pVarInfo, IECVARACC_NODEINFO_BROWSEINFO, &walk);
         e != nullptr; e = IecVarAccNodeInfoGetNext(pVarInfo, e, &walk)) {
        const IecVarAccBrowseInfo& info = e->Data.BrowseInfo;
        if (info.Node != hNode || info.ArrayIndex == -1) break;
        suffix = IndexGroup(hInterface, info) + suffix;
        used = true;
    }
    if (!used) return copied;
    return CMUtlSafeStrCat(pszName, static_cast<RTS_SIZE>(iLen), suffix.c_str());
}

RTS_I32 IecVarAccGetNodeFullPath3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, char* pszPath,
                                  RTS_I32 iLen, RTS_RESULT* pResult) {
    RTS_RESULT own = ERR_FAILED;
    RTS_I32 length = 0;
    if (hNode != RTS_INVALID_HANDLE) {
        IecVarAccGetNodeFullPath3Method p{nullptr, hNode, pVarInfo, pszPath, iLen, &own, 0};
        switch (CallSlot(hInterface, &R::pfGetNodeFullPath3, p)) {
            case Called::Yes: length = p.Length; break;
            case Called::NoMethod: own = ERR_NOT_IMPLEMENTED; break;
            default: break;
        }
    }
    // ".Prog.x" names a node below an unnamed root: the leading '.' goes.
    if (length > 0 && own == ERR_OK && pszPath != nullptr && pszPath[0] == '.' && strchr(pszPath + 1, '.') != nullptr) {
        memmove(pszPath, pszPath + 1, strlen(pszPath));
        --length;
    }
    RtsSetResult(pResult, own);
    return length;
}

RTS_I32 IecVarAccGetNodeFullPath4(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, char* pszPath,
                                  RTS_I32 iLen, RTS_RESULT* pResult) {
    if (hInterface == RTS_INVALID_HANDLE || hNode == RTS_INVALID_HANDLE || pszPath == nullptr || iLen <= 0 ||
        !IsFull(pVarInfo)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    // The walk up consumes browse info: it runs on a copy.
    LocalVarInfo local(pVarInfo->Size, pVarInfo->hUser);
    IecVarAccCopyVarInfo(local.get(), pVarInfo);
    pszPath[0] = '\0';
    RTS_RESULT result = IecVarAccGetNodeName4(hInterface, hNode, local.get(), pszPath, iLen);
    RtsSetResult(pResult, result);
    if (result == ERR_OK) {
        bool overflow = false;
        RTS_HANDLE visited = hNode;
        RTS_RESULT up = ERR_OK;
        for (RTS_HANDLE parent = IecVarAccBrowseUp2(hInterface, visited, local.get(), &up); parent != RTS_INVALID_HANDLE;
             parent = IecVarAccBrowseUp2(hInterface, visited, local.get(), &up)) {
            const bool sameNode = parent == visited;  // an array level: its elements are the array
            visited = parent;
            if (sameNode || overflow) continue;
            // The parent's name whole, however long: one cut to a fixed buffer made the path fail
            // for every room the caller offered.
            std::string prefix;
            const RTS_RESULT named = WholeNodeName4(hInterface, parent, local.get(), &prefix);
            if (named != ERR_OK && named != ERR_BUFFERSIZE) continue;
            prefix += '.';
            const size_t pathLength = strlen(pszPath);
            const size_t prefixLength = prefix.size();
            if (named == ERR_OK && pathLength + prefixLength < static_cast<size_t>(iLen)) {
                memmove(pszPath + prefixLength, pszPath, pathLength + 1);
                memcpy(pszPath, prefix.data(), prefixLength);
            } else {
                // A path that does not fit is no path: it stays empty however the walk goes on.
                pszPath[0] = '\0';
                overflow = true;
                RtsSetResult(pResult, ERR_BUFFERSIZE);
            }
        }
        // A level whose own path passes the limit ends the walk up early: what was put together
        // is no full path.
        if (up == ERR_BUFFERSIZE) {
            pszPath[0] = '\0';
            RtsSetResult(pResult, ERR_BUFFERSIZE);
        }
    }
    const size_t prefixLength = sizeof(kRootPrefix) - 1;
    if (strncmp(pszPath, kRootPrefix, prefixLength) == 0 && strlen(pszPath) > prefixLength) {
        memmove(pszPath, pszPath + prefixLength, strlen(pszPath + prefixLength) + 1);
    }
    return static_cast<RTS_I32>(strlen(pszPath));
}
