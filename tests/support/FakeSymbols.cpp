/*
 * Plays the symbol interface of an IEC application inside the test process. The constructor builds
 * a small tree of nodes and types over the memory of FakeSymbolData and lays out a function-block
 * instance with its method tables; Register then hands that instance to the runtime. A call runs
 * from an interface part through its table and a cell to a static function of FakeMethods, which
 * finds the fake again through pThis. Handles are the plain addresses of nodes and types: answers
 * note them as handed out, and questions about any other address are kept as strangers. The call
 * log, the handed-out set and the strangers share callsMutex_, which a method must not hold while
 * it calls a helper that takes it.
 */
#include "FakeSymbols.h"

#include "RazAraZodAvivarItf.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

namespace velmora::test {

// ---------------------------------------------------------------------------------------------
// The symbol model

struct FakeType {
    // GetTypeName answers a pointer into this string, so the name must not change once the type is
    // built.
    std::string name;
    int16_t typeClass = 0;
    // In bytes, for an array the whole array. Resolve multiplies an index by the size of the
    // element type, so the dimensions and the element size together must give this number.
    uint32_t size = 0;
    std::vector<IecVarAccArrayDim> dims;  // class 26
    FakeType* element = nullptr;          // class 26
    // These are nodes, not types, and they carry offsets of their own. They belong to the one
    // variable of the type, in the order GetTypeDesc lists them.
    std::vector<FakeNode*> members;       // class 28
};

// One entry of the tree, either a folder or a variable. The links are plain pointers without
// ownership: Impl::nodes owns the objects, and the address of a node is also the handle the
// runtime gets.
struct FakeNode {
    std::string name;
    FakeNode* parent = nullptr;
    std::vector<FakeNode*> children;  // the declared tree
    // Such a node knows its parent, but the parent's children do not contain it. Browsing down
    // never reaches it, while a path lookup through the type's members does, and BrowseUp from it
    // still answers the parent.
    bool hidden = false;              // a member only its type lists
    bool folder = false;
    FakeType* type = nullptr;
    // Counted from the start of FakeSymbolData and not from the parent: member y of stListed holds
    // the offset of stListed.y itself. That is why Resolve never adds up offsets along a path.
    size_t offset = 0;                // in FakeSymbolData
    // When set, Address starts here and ignores the offset. For abyLarge it points into
    // Impl::large, so that vector must keep its size after Build.
    uint8_t* storage = nullptr;       // memory of its own instead
    // Reported in a var info by FillVarInfo, together with bitNumber. Address, size and value
    // transfers take no notice of it and work on whole bytes.
    bool bit = false;
    uint8_t bitNumber = 0;
};

namespace {

constexpr uint16_t kNodeTypeFolder = 4892;
constexpr uint16_t kNodeTypeVariable = 1549;
constexpr uint16_t kRightsReadWrite = 3;
constexpr uint16_t kRightsRead = 1;

// Every method of every interface; the cells hold their code addresses.
enum Method {
    mStub,
    mQueryInterface,
    mAppendVariable, mBeginVariableConfiguration, mBrowseDown, mBrowseGetNext, mBrowseGetRoot, mBrowseUp,
    mEndVariableConfiguration, mGetAccessRights, mGetAddress, mGetAddress2, mGetNode, mGetNodeFullPath, mGetNodeName,
    mGetNodeType, mGetSize, mGetSize2, mGetSwapSize, mGetTypeClass, mGetTypeDesc, mGetTypeNode, mGetTypeNode2,
    mGetValue, mRemoveVariable, mSetValue, mSwap, mSwap2,
    mAppendVariable3, mGetAddress3, mGetNode3, mGetNodeFullPath3, mGetNodeName3, mGetSize3, mGetTypeClass3,
    mGetTypeNode3, mGetValue3, mRemoveVariable3, mSetValue3, mSwap3,
    mBrowseGetChildByIndex,
    mGetAttributeByIndex, mGetEnumValues, mGetNodeFlags, mGetNumOfAttributes, mGetNumOfTypes, mGetTypeClassFromType,
    mGetTypeName, mGetTypeNodeByIndex,
    mGetDerivedBaseType, mIsDerivedType,
    mGetClientOffset, mGetNode4,
    mGetNamespaceNodeFlags,
    mExecuteCall, mGetEnumMemberAttributeList, mGetNumOfTypeAttributes, mGetTypeAttributeByIndex,
    mGetContentFeatureFlags, mGetRange,
    mBrowseDown3, mBrowseGetChildByIndex2, mBrowseGetNext3, mBrowseGetRoot2, mBrowseUp3, mGetAccessRights2,
    mGetApplicationName,
    mGetReferenceBaseType,
    // Must stay last: it sizes the cells array and ends the loop that fills it. A method added
    // above also needs its case in CodeOf, otherwise its cell holds a null code address.
    kMethodCount
};

// The method order of each interface, as the symbol interfaces define it.
const std::vector<Method> kBase = {mStub, mStub, mStub, mStub, mQueryInterface, mStub};
// The place in such a list is the slot a caller uses. Table puts list index i at table entry i +
// 1, since entry 0 holds the offset: GetNode has index 7 here and lands in entry 8. Adding or
// removing a method moves all the slots behind it.
const std::vector<Method> kV1 = {mAppendVariable, mBrowseDown, mBrowseGetNext, mBrowseGetRoot, mBrowseUp,
                                 mGetAccessRights, mGetAddress, mGetNode, mGetNodeFullPath, mGetNodeName, mGetNodeType,
                                 mGetSize, mGetSwapSize, mGetTypeClass, mGetValue, mRemoveVariable, mSetValue, mSwap};
// 22 methods: the 18 of kV1 in the same relative order, with the begin and end of a configuration,
// GetTypeDesc and GetTypeNode put in between, so the slots of the two lists do not match.
const std::vector<Method> kV2 = {mAppendVariable, mBeginVariableConfiguration, mBrowseDown, mBrowseGetNext,
                                 mBrowseGetRoot, mBrowseUp, mEndVariableConfiguration, mGetAccessRights, mGetAddress,
                                 mGetNode, mGetNodeFullPath, mGetNodeName, mGetNodeType, mGetSize, mGetSwapSize,
                                 mGetTypeClass, mGetTypeDesc, mGetTypeNode, mGetValue, mRemoveVariable, mSetValue, mSwap};
// 24 methods: kV2 with GetSize2 after GetSize and Swap2 at the end. It serves twice, as the
// registered table of Table24 and as the compat part of every registration.
const std::vector<Method> kV3 = {mAppendVariable, mBeginVariableConfiguration, mBrowseDown, mBrowseGetNext,
                                 mBrowseGetRoot, mBrowseUp, mEndVariableConfiguration, mGetAccessRights, mGetAddress,
                                 mGetNode, mGetNodeFullPath, mGetNodeName, mGetNodeType, mGetSize, mGetSize2,
                                 mGetSwapSize, mGetTypeClass, mGetTypeDesc, mGetTypeNode, mGetValue, mRemoveVariable,
                                 mSetValue, mSwap, mSwap2};
// kV3 with GetAddress2 and GetTypeNode2 put in next to their older forms. GetNode moves from index
// 9 to index 10 by this, so a caller must know which of the two tables it holds.
const std::vector<Method> k72 = {mAppendVariable, mBeginVariableConfiguration, mBrowseDown, mBrowseGetNext,
                                 mBrowseGetRoot, mBrowseUp, mEndVariableConfiguration, mGetAccessRights, mGetAddress,
                                 mGetAddress2, mGetNode, mGetNodeFullPath, mGetNodeName, mGetNodeType, mGetSize,
                                 mGetSize2, mGetSwapSize, mGetTypeClass, mGetTypeDesc, mGetTypeNode, mGetTypeNode2,
                                 mGetValue, mRemoveVariable, mSetValue, mSwap, mSwap2};
// The variants that take a var info record instead of a bare offset. They have implementations of
// their own because the parameter records differ from those of the older methods.
const std::vector<Method> k79 = {mAppendVariable3, mGetAddress3, mGetNode3, mGetNodeFullPath3, mGetNodeName3,
                                 mGetSize3, mGetTypeClass3, mGetTypeNode3, mGetValue3, mRemoveVariable3, mSetValue3,
                                 mSwap3};
const std::vector<Method> k107 = {mBrowseGetChildByIndex};
// A slot with mStub logs the call as "Stub" and writes nothing to the parameter record, so the
// caller sees its own presets again. The stub takes the instance pointer from the first field of
// the record.
const std::vector<Method> k108 = {mStub, mGetAttributeByIndex, mGetEnumValues, mGetNodeFlags, mGetNumOfAttributes,
                                  mGetNumOfTypes, mGetTypeClassFromType, mGetTypeName, mGetTypeNodeByIndex, mStub};
const std::vector<Method> k112 = {mStub, mStub, mGetDerivedBaseType, mIsDerivedType};
const std::vector<Method> k114 = {mStub, mStub, mStub, mStub, mStub, mStub, mStub, mGetClientOffset, mGetNode4,
                                  mStub, mStub, mStub};
const std::vector<Method> k119 = {mGetNamespaceNodeFlags};
const std::vector<Method> k121 = {mExecuteCall, mGetEnumMemberAttributeList, mGetNumOfTypeAttributes,
                                  mGetTypeAttributeByIndex};
const std::vector<Method> k160 = {mGetContentFeatureFlags, mGetRange};
const std::vector<Method> k164 = {mBrowseDown3, mBrowseGetChildByIndex2, mBrowseGetNext3, mBrowseGetRoot2,
                                  mBrowseUp3, mGetAccessRights2, mGetApplicationName, mStub};
const std::vector<Method> k165 = {mGetReferenceBaseType};

}  // namespace

// The function-block instance: the instance data, then one part per interface.
struct FakeInstance {
    // Self casts the pThis of a parameter record to FakeInstance and reads this field. pThis must
    // therefore be the start of the instance, never the address of one of the interface parts
    // below.
    FakeSymbols* owner;
    IecInterfacePart base;
    IecInterfacePart main;  // the registered table, or interface 72
    IecInterfacePart compat;
    IecInterfacePart itf79, itf107, itf108, itf112, itf114, itf119, itf121, itf160, itf164, itf165;
    // The cells QueryInterface answers with: each holds one reference.
    IecInterfacePart* refCompat;
    // QueryInterface answers the address of one of these fields, not the part behind it. The
    // instance must stay where it is as long as a caller may keep such an answer; it lives by
    // value in Impl, which sits on the heap.
    IecInterfacePart* refMain;
    IecInterfacePart* ref79;
    IecInterfacePart *ref107, *ref108, *ref112, *ref114, *ref119, *ref121, *ref160, *ref164, *ref165;
};

// The model and the instance of one fake. Node and type addresses leave this object as handles,
// and the tables hold addresses inside it, so nothing here may be moved, copied or removed before
// the fake ends.
struct FakeSymbols::Impl {
    FakeSymbols& owner;
    std::vector<std::unique_ptr<FakeNode>> nodes;
    std::vector<std::unique_ptr<FakeType>> types;
    // Every node Build made, whether or not its handle was given out. It is filled during
    // construction and only read afterwards, so lookups take no lock; handedOut changes at run
    // time and needs one.
    std::set<const void*> knownNodes;
    std::set<const void*> knownTypes;
    FakeNode* root = nullptr;
    FakeInstance instance{};
    // Table entries point at these cells, and the cells hold the code addresses. Entries of
    // several tables can share one cell: GetNode of the main part and GetNode of the compat part
    // run the same code.
    std::array<IEC_FUNCTION_CELL, kMethodCount> cells{};
    // The method tables by the part they belong to. A part keeps a raw pointer to the vector's
    // data, so a table must not grow after Table has set that pointer.
    std::map<const IecInterfacePart*, std::vector<IecMethodTableEntry>> tables;
    std::vector<uint8_t> large;

    explicit Impl(FakeSymbols& o) : owner(o) {}

    // The vector holds unique_ptrs, so the returned pointer stays valid while more types are
    // added. The name is not checked for duplicates.
    FakeType* NewType(const std::string& name, int16_t typeClass, uint32_t size) {
        types.push_back(std::make_unique<FakeType>());
        FakeType* t = types.back().get();
        t->name = name;
        t->typeClass = typeClass;
        t->size = size;
        knownTypes.insert(t);
        return t;
    }
    // The first type with exactly this name, or null.
    FakeType* TypeNamed(const std::string& name) const {
        for (const auto& t : types) {
            if (t->name == name) return t.get();
        }
        return nullptr;
    }
    // A null type makes the node a folder, which has no memory, no size and no type handle. With
    // listed false the node gets its parent but is not entered among the parent's children.
    FakeNode* NewNode(const std::string& name, FakeNode* parent, FakeType* type, size_t offset, bool listed = true) {
        nodes.push_back(std::make_unique<FakeNode>());
        FakeNode* n = nodes.back().get();
        n->name = name;
        n->parent = parent;
        n->type = type;
        n->folder = type == nullptr;
        n->offset = offset;
        n->hidden = !listed;
        if (parent != nullptr && listed) parent->children.push_back(n);
        knownNodes.insert(n);
        return n;
    }

    // Compares the address alone and casts only after a match. A stale or foreign handle is thus
    // never dereferenced; it becomes null, which most methods answer with ERR_PARAMETER.
    FakeNode* KnownNode(const void* h) const {
        return knownNodes.count(h) != 0 ? static_cast<FakeNode*>(const_cast<void*>(h)) : nullptr;
    }
    FakeType* KnownType(const void* h) const {
        return knownTypes.count(h) != 0 ? static_cast<FakeType*>(const_cast<void*>(h)) : nullptr;
    }
    // The node or type a method was asked about: each is checked against what this registration
    // handed out.
    FakeNode* AsNode(const void* h) {
        // Noted before the lookup, so that an address this fake never built is recorded as well. A
        // node that exists but was not handed out is recorded and still answered normally.
        Asked(h);
        return KnownNode(h);
    }
    FakeType* AsType(const void* h) {
        Asked(h);
        return KnownType(h);
    }

    // --- the handles of this registration -------------------------------------------------------
    // A handle a method answers: from now on the runtime may ask about it.
    template <typename T>
    T* Give(T* h) {
        // Null means "none" and is not a handle. If it were stored, HandedOut would count it, and
        // a later question about null would no longer appear among the strangers.
        if (h != nullptr) {
            std::lock_guard<std::mutex> guard(owner.callsMutex_);
            handedOut.insert(h);
        }
        return h;
    }
    void Asked(const void* h);
    // Strangers already recorded stay: a test can still read them after Unregister.
    void ForgetHandles() {
        std::lock_guard<std::mutex> guard(owner.callsMutex_);
        handedOut.clear();
    }
    std::set<const void*> handedOut;  // guarded by the owner's callsMutex_
    // One text per question, the method name and the address, also guarded by callsMutex_. The
    // same handle asked about twice gives two entries.
    std::vector<std::string> strangers;

    void Build(const FakeSymbolsOptions& options);
    void BuildTables(FakeRegistration registration);
    // Lays out the table of one part: an entry with the offset, then one entry per method. kV1
    // with its 18 methods gives 19 entries. The cells need not be filled yet, because only their
    // addresses are taken.
    std::vector<IecMethodTableEntry>& Table(IecInterfacePart* part, const std::vector<Method>& methods) {
        auto& table = tables[part];
        table.assign(methods.size() + 1, IecMethodTableEntry{});
        // The distance from the start of the instance to this part. With it a caller that holds
        // only the part gets back to the instance, which the methods expect as pThis.
        table[0].ulOffset = reinterpret_cast<uintptr_t>(part) - reinterpret_cast<uintptr_t>(&instance);
        for (size_t i = 0; i < methods.size(); ++i) table[i + 1].pMethod = &cells[methods[i]];
        part->pMethodTable = table.data();
        return table;
    }

    // --- paths ---------------------------------------------------------------------------------
    struct Resolved {
        // The last node named in the path. Indices behind the name do not change it; they move
        // offset and part.
        FakeNode* node = nullptr;
        // Bytes from the start of the node to the addressed element, 0 without indices.
        uint32_t offset = 0;
        // The type of what the whole path addresses: for "aiMatrix[1,0]" the node stays aiMatrix
        // and the part is INT. Null for a folder.
        FakeType* part = nullptr;
    };
    bool Resolve(std::string_view path, Resolved* pOut) const;
    // Builds the path from the node upwards, putting each parent's name in front. With several
    // applications the common root is left out, so paths start with the application; the path of
    // that root itself is empty. With one application the root is the application and its name
    // stays.
    std::string PathOf(const FakeNode* node) const {
        std::string path;
        for (const FakeNode* n = node; n != nullptr; n = n->parent) {
            if (owner.options_.multiRoot && n == root) break;
            path = path.empty() ? n->name : n->name + "." + path;
        }
        return path;
    }

    // --- memory --------------------------------------------------------------------------------
    uint8_t* Address(const FakeNode* node, uint32_t offset) const {
        // Folders have no memory. The address methods turn this null into ERR_PARAMETER, and
        // Transfer does the same for values.
        if (node == nullptr || node->folder) return nullptr;
        if (node->storage != nullptr) return node->storage + offset;
        return reinterpret_cast<uint8_t*>(owner.data_) + node->offset + offset;
    }
    // The type of the part a var info addresses: kept by the lookup in the configuration's part.
    FakeType* PartType(const FakeNode* node, const IecVarAccVarInfo* vi) const {
        // The size is tested first because a short var info does not reach as far as
        // aConfiguration. The stored value is looked up among the known types before it is used as
        // a pointer. After a lookup of "aiMatrix[1,2]" with a full record, GetSize3 thus answers
        // the 2 bytes of an INT; with a short record it answers the whole matrix.
        if (vi != nullptr && vi->Size >= IECVARACC_VARINFO_SIZE_FULL && vi->aConfiguration[0] != 0) {
            if (FakeType* t = KnownType(reinterpret_cast<void*>(vi->aConfiguration[0]))) return t;
        }
        return node->type;
    }
    static uint32_t SwapUnit(const FakeType* t) {
        while (t != nullptr && t->typeClass == IECVARACC_TYPE_ARRAY) t = t->element;
        // The loop above has gone down to the innermost element: Nested leads to Row, Row to INT,
        // which gives 2. Structures and strings have no common unit, and 1 makes Reverse leave the
        // bytes as they are.
        if (t == nullptr || t->typeClass == IECVARACC_TYPE_USERDEF || t->typeClass == IECVARACC_TYPE_STRING) return 1;
        return t->size;
    }
    // Turns a resolved path into the record the caller hands back to the methods of interface 79.
    // Flags are added to what the caller has set, and fields behind the short form are written
    // only when the record's size says they exist.
    void FillVarInfo(const Resolved& r, IecVarAccVarInfo* vi) const {
        vi->Offset = r.offset;
        vi->Flags |= owner.lookupFlags_;
        // The bit belongs to the node as a whole, so an element type reached through indices does
        // not get the flag.
        if (r.node->bit && r.part == r.node->type) {
            vi->Flags |= IECVARACC_VARINFO_FLAG_BIT;
            vi->BitNumber = r.node->bitNumber;
        }
        if (vi->Size >= IECVARACC_VARINFO_SIZE_FULL) {
            // PartType reads this entry back later. The next one holds the size of the part, 0 for
            // a folder.
            vi->aConfiguration[0] = reinterpret_cast<uintptr_t>(r.part);
            vi->aConfiguration[1] = r.part != nullptr ? r.part->size : 0;
        }
    }
};

namespace {

FakeSymbols& Self(void* pThis) { return *static_cast<FakeInstance*>(pThis)->owner; }

// The method running on this thread, for the record of strangers.
thread_local const char* t_method = "";

// Every method call: logged, counted for overlaps, lingering a moment when asked.
class CallScope {
public:
    // Counts the calls running at the same time, over all threads. The destructor takes the count
    // back, so the scope must be a named local that lives until the method returns.
    CallScope(FakeSymbols& s, std::atomic<int>& inside, std::atomic<int>& maxInside, bool linger)
        : inside_(inside) {
        const int now = ++inside_;
        int seen = maxInside.load();
        // Raises the maximum without a lock. A failed exchange loads the current maximum into
        // seen, so the loop ends either when this value is stored or when another thread has
        // stored one at least as high. With a maximum of 1 and two threads arriving as 2 and 3, it
        // ends at 3 in either order.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        // Keeps the method open for 300 microseconds, so that a call from another thread has time
        // to enter and show in the maximum. Yielding lets that thread run even on a single
        // processor.
        if (linger) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
            while (std::chrono::steady_clock::now() < until) sched_yield();
        }
        (void)s;
    }
    ~CallScope() { --inside_; }

private:
    std::atomic<int>& inside_;
};

}  // namespace

// The methods reach the fake's private state through this friend.
struct FakeMethods {
    static FakeSymbols::Impl& I(void* pThis) { return Self(pThis).impl(); }
    // First line of the methods: logs the name, sets it for the record of strangers and opens the
    // scope. The name is copied into the log, but t_method keeps the pointer, so the text must
    // live as long as the method may ask about a handle.
    static CallScope Enter(void* pThis, const char* name) {
        FakeSymbols& s = Self(pThis);
        {
            // Released at the end of this block, before the scope can linger. Held any longer, it
            // would keep other calls from overlapping, and the method's own Give or AsNode would
            // lock the same mutex again.
            std::lock_guard<std::mutex> guard(s.callsMutex_);
            s.calls_.push_back(name);
        }
        t_method = name;
        // Returned as a temporary, so it is built in the caller's variable without a copy. A copy
        // would run the destructor twice and make the count wrong.
        return CallScope(s, s.inside_, s.maxInside_, s.linger_.load());
    }
    // The result pointer in a parameter record is optional; without one the code is dropped.
    static void Set(uint32_t* pResult, RTS_RESULT result) {
        if (pResult != nullptr) *pResult = result;
    }

    // --- the base interface ----------------------------------------------------------------------
    static void Stub(void* p) { auto scope = Enter(*static_cast<void**>(p), "Stub"); }
    // The interface id becomes part of the logged name, so a test asks Called for
    // "QueryInterface:" followed by the number; the bare method name does not match.
    static void QueryInterface(void* p) {
        auto* r = static_cast<IecVarAccQueryInterfaceMethod*>(p);
        FakeSymbols& s = Self(r->pThis);
        const std::string name = "QueryInterface:" + std::to_string(r->ulItfId);
        auto scope = Enter(r->pThis, name.c_str());
        FakeInstance& in = s.impl().instance;
        r->QueryInterface = nullptr;
        // All parts have their tables whatever the options say. This test alone decides which
        // interfaces the fake admits to, so a test can play an application that lacks one.
        if (s.options_.interfaces.count(r->ulItfId) != 0) {
            switch (r->ulItfId) {
                case IECVARACC_ITF_COMPAT: r->QueryInterface = &in.refCompat; break;
                case IECVARACC_ITF_MAIN: r->QueryInterface = &in.refMain; break;
                case IECVARACC_ITF_VARINFO: r->QueryInterface = &in.ref79; break;
                case IECVARACC_ITF_CHILD: r->QueryInterface = &in.ref107; break;
                case IECVARACC_ITF_TYPES: r->QueryInterface = &in.ref108; break;
                case IECVARACC_ITF_DERIVED: r->QueryInterface = &in.ref112; break;
                case IECVARACC_ITF_NODE4: r->QueryInterface = &in.ref114; break;
                case IECVARACC_ITF_NAMESPACE: r->QueryInterface = &in.ref119; break;
                case IECVARACC_ITF_ATTRIBUTES: r->QueryInterface = &in.ref121; break;
                case IECVARACC_ITF_CONTENT: r->QueryInterface = &in.ref160; break;
                case IECVARACC_ITF_BROWSE3: r->QueryInterface = &in.ref164; break;
                case IECVARACC_ITF_REFERENCE: r->QueryInterface = &in.ref165; break;
                default: break;
            }
        }
        Set(r->pResult, r->QueryInterface != nullptr ? ERR_OK : ERR_NO_OBJECT);
    }

    // --- variable configuration ----------------------------------------------------------------------
    static void AppendVariable(void* p) {
        auto* r = static_cast<IecVarAccNodeMethod*>(p);
        auto scope = Enter(r->pThis, "AppendVariable");
        r->Result = I(r->pThis).AsNode(r->hNode) != nullptr ? ERR_OK : ERR_PARAMETER;
    }
    static void RemoveVariable(void* p) {
        auto* r = static_cast<IecVarAccNodeMethod*>(p);
        auto scope = Enter(r->pThis, "RemoveVariable");
        r->Result = I(r->pThis).AsNode(r->hNode) != nullptr ? ERR_OK : ERR_PARAMETER;
    }
    static void AppendVariable3(void* p) {
        auto* r = static_cast<IecVarAccNodeVarInfoMethod*>(p);
        auto scope = Enter(r->pThis, "AppendVariable3");
        r->Result = I(r->pThis).AsNode(r->hNode) != nullptr ? ERR_OK : ERR_PARAMETER;
    }
    static void RemoveVariable3(void* p) {
        auto* r = static_cast<IecVarAccNodeVarInfoMethod*>(p);
        auto scope = Enter(r->pThis, "RemoveVariable3");
        r->Result = I(r->pThis).AsNode(r->hNode) != nullptr ? ERR_OK : ERR_PARAMETER;
    }
    // Begin and end of a configuration succeed without any state between them. Whether they come
    // in pairs can be seen from the order in the call log.
    static void BeginVariableConfiguration(void* p) {
        auto* r = static_cast<IecVarAccBeginVariableConfigurationMethod*>(p);
        auto scope = Enter(r->pThis, "BeginVariableConfiguration");
        r->Result = ERR_OK;
    }
    static void EndVariableConfiguration(void* p) {
        auto* r = static_cast<IecVarAccEndVariableConfigurationMethod*>(p);
        auto scope = Enter(r->pThis, "EndVariableConfiguration");
        r->Result = ERR_OK;
    }

    // --- browsing the declared tree ------------------------------------------------------------------
    static FakeNode* FirstChild(FakeNode* n) { return n != nullptr && !n->children.empty() ? n->children[0] : nullptr; }
    // The root, a hidden member and the last child all have no next sibling. Hidden members are
    // turned away early because the parent's list does not contain them.
    static FakeNode* NextSibling(FakeNode* n) {
        if (n == nullptr || n->parent == nullptr || n->hidden) return nullptr;
        auto& siblings = n->parent->children;
        auto it = std::find(siblings.begin(), siblings.end(), n);
        return it != siblings.end() && it + 1 != siblings.end() ? *(it + 1) : nullptr;
    }
    // The index starts at 0; anything at or above the number of children gives null, as does an
    // unknown node.
    static FakeNode* ChildAt(FakeNode* n, uint32_t index) {
        return n != nullptr && index < n->children.size() ? n->children[index] : nullptr;
    }
    // Common ending of the browse methods, for any record with Node, pThis and pResult. A node
    // found is handed out and answered with ERR_OK. Without a node the result is browseNoneResult,
    // and when that option is not set the result is not written, so the caller's preset stays.
    template <typename Rec>
    static void Answer(Rec* r, FakeNode* node) {
        r->Node = I(r->pThis).Give(node);
        const std::optional<RTS_RESULT>& none = Self(r->pThis).options_.browseNoneResult;
        if (node != nullptr) Set(r->pResult, ERR_OK);
        else if (none) Set(r->pResult, *none);
    }
    static void BrowseGetRoot(void* p) {
        auto* r = static_cast<IecVarAccBrowseGetRootMethod*>(p);
        auto scope = Enter(r->pThis, "BrowseGetRoot");
        // With one application this is the application's own folder; with several it is the folder
        // above them.
        Answer(r, I(r->pThis).root);
    }
    static void BrowseDown(void* p) {
        auto* r = static_cast<IecVarAccNodeToNodeMethod*>(p);
        auto scope = Enter(r->pThis, "BrowseDown");
        Answer(r, FirstChild(I(r->pThis).AsNode(r->hNode)));
    }
    static void BrowseGetNext(void* p) {
        auto* r = static_cast<IecVarAccNodeToNodeMethod*>(p);
        auto scope = Enter(r->pThis, "BrowseGetNext");
        Answer(r, NextSibling(I(r->pThis).AsNode(r->hNode)));
    }
    // The root has no parent and gives the "none" answer, the same as an unknown handle.
    static void BrowseUp(void* p) {
        auto* r = static_cast<IecVarAccNodeToNodeMethod*>(p);
        auto scope = Enter(r->pThis, "BrowseUp");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        Answer(r, n != nullptr ? n->parent : nullptr);
    }
    // The parameter ulIndex counts the listed children. The members of stHidden are not among
    // them, so every index there answers none.
    static void BrowseGetChildByIndex(void* p) {
        auto* r = static_cast<IecVarAccBrowseGetChildByIndexMethod*>(p);
        auto scope = Enter(r->pThis, "BrowseGetChildByIndex");
        Answer(r, ChildAt(I(r->pThis).AsNode(r->hNode), r->ulIndex));
    }
    static void BrowseGetRoot2(void* p) {
        auto* r = static_cast<IecVarAccBrowseGetRoot2Method*>(p);
        auto scope = Enter(r->pThis, "BrowseGetRoot2");
        Answer(r, I(r->pThis).root);
    }
    static void BrowseDown3(void* p) {
        auto* r = static_cast<IecVarAccBrowse3Method*>(p);
        auto scope = Enter(r->pThis, "BrowseDown3");
        Answer(r, FirstChild(I(r->pThis).AsNode(r->hNode)));
    }
    static void BrowseGetNext3(void* p) {
        auto* r = static_cast<IecVarAccBrowse3Method*>(p);
        auto scope = Enter(r->pThis, "BrowseGetNext3");
        Answer(r, NextSibling(I(r->pThis).AsNode(r->hNode)));
    }
    static void BrowseUp3(void* p) {
        auto* r = static_cast<IecVarAccBrowse3Method*>(p);
        auto scope = Enter(r->pThis, "BrowseUp3");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        Answer(r, n != nullptr ? n->parent : nullptr);
    }
    static void BrowseGetChildByIndex2(void* p) {
        auto* r = static_cast<IecVarAccBrowseGetChildByIndex2Method*>(p);
        auto scope = Enter(r->pThis, "BrowseGetChildByIndex2");
        Answer(r, ChildAt(I(r->pThis).AsNode(r->hNode), r->ulIndex));
    }

    // --- node properties -------------------------------------------------------------------------
    static void GetNodeName(void* p) {
        auto* r = static_cast<IecVarAccNodeToNameMethod*>(p);
        auto scope = Enter(r->pThis, "GetNodeName");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        // Points into the node and is not a copy: it stays valid as long as the fake exists, and
        // the caller must not free it.
        r->Name = n != nullptr ? n->name.c_str() : nullptr;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void GetNodeName3(void* p) {
        auto* r = static_cast<IecVarAccGetNodeName3Method*>(p);
        auto scope = Enter(r->pThis, "GetNodeName3");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Name = n != nullptr ? n->name.c_str() : nullptr;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void GetNodeType(void* p) {
        auto* r = static_cast<IecVarAccNodeToWordMethod*>(p);
        auto scope = Enter(r->pThis, "GetNodeType");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Value = n == nullptr ? 0 : n->folder ? kNodeTypeFolder : kNodeTypeVariable;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void GetAccessRights(void* p) {
        auto* r = static_cast<IecVarAccNodeToWordMethod*>(p);
        auto scope = Enter(r->pThis, "GetAccessRights");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Value = n == nullptr ? 0 : n->folder ? kRightsRead : kRightsReadWrite;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void GetAccessRights2(void* p) {
        auto* r = static_cast<IecVarAccGetAccessRights2Method*>(p);
        auto scope = Enter(r->pThis, "GetAccessRights2");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Rights = n == nullptr ? 0 : n->folder ? kRightsRead : kRightsReadWrite;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    // A null type gives -1. A folder is a known node without a type, so GetTypeClass answers -1
    // for it together with ERR_OK, while an unknown handle gives -1 with ERR_PARAMETER.
    static int32_t ClassOf(const FakeType* t) { return t != nullptr ? t->typeClass : -1; }
    static void GetTypeClass(void* p) {
        auto* r = static_cast<IecVarAccNodeToIntMethod*>(p);
        auto scope = Enter(r->pThis, "GetTypeClass");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Value = ClassOf(n != nullptr ? n->type : nullptr);
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    // Asks for the class of the addressed part: with the full var info of "aiMatrix[1,0]" it
    // answers INT where GetTypeClass answers the array class.
    static void GetTypeClass3(void* p) {
        auto* r = static_cast<IecVarAccGetTypeClass3Method*>(p);
        auto scope = Enter(r->pThis, "GetTypeClass3");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->TypeClass = ClassOf(n != nullptr ? I(r->pThis).PartType(n, r->pVarInfo) : nullptr);
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    // Nodes and types are different handles, and this is a step from one to the other. Folders
    // have no type and get ERR_NO_OBJECT, as does an unknown node.
    static void GetTypeNode(void* p) {
        auto* r = static_cast<IecVarAccNodeToNodeMethod*>(p);
        auto scope = Enter(r->pThis, "GetTypeNode");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Node = I(r->pThis).Give(n != nullptr ? n->type : nullptr);
        Set(r->pResult, r->Node != nullptr ? ERR_OK : ERR_NO_OBJECT);
    }
    static void GetTypeNode2(void* p) {
        auto* r = static_cast<IecVarAccGetTypeNode2Method*>(p);
        auto scope = Enter(r->pThis, "GetTypeNode2");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->TypeNode = I(r->pThis).Give(n != nullptr ? n->type : nullptr);
        Set(r->pResult, r->TypeNode != nullptr ? ERR_OK : ERR_NO_OBJECT);
    }
    static void GetTypeNode3(void* p) {
        auto* r = static_cast<IecVarAccGetTypeNode3Method*>(p);
        auto scope = Enter(r->pThis, "GetTypeNode3");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        // A type kept in the var info by the lookup goes before the node's own type, and it is
        // handed out here before the runtime may ask about it.
        r->TypeNode = I(r->pThis).Give(n != nullptr ? I(r->pThis).PartType(n, r->pVarInfo) : nullptr);
        Set(r->pResult, r->TypeNode != nullptr ? ERR_OK : ERR_NO_OBJECT);
    }
    // Describes a type by its handle. The class and the size are filled for all types, members
    // only for structures, dimensions and the element type only for arrays; for a simple type the
    // other fields keep what the caller had there.
    static void GetTypeDesc(void* p) {
        auto* r = static_cast<IecVarAccGetTypeDescMethod*>(p);
        auto scope = Enter(r->pThis, "GetTypeDesc");
        FakeType* t = I(r->pThis).AsType(r->hTypeNode);
        if (t == nullptr || r->pTypeDesc == nullptr) {
            r->Result = ERR_PARAMETER;
            return;
        }
        IecVarAccTypeDesc* d = r->pTypeDesc;
        d->TypeClass = t->typeClass;
        d->ulInfo1 = t->size;
        if (t->typeClass == IECVARACC_TYPE_USERDEF) {
            d->Count.iMemberCount = static_cast<int32_t>(t->members.size());
            // Allows two calls: the first with pMembers null to learn the count, the second with
            // an array of at least that many entries. The members are handed out here, and for
            // stHidden this is the way to them besides a path lookup, since browsing does not show
            // them.
            if (d->Layout.pMembers != nullptr) {
                for (size_t i = 0; i < t->members.size(); ++i) d->Layout.pMembers[i] = I(r->pThis).Give(t->members[i]);
            }
        } else if (t->typeClass == IECVARACC_TYPE_ARRAY) {
            d->Count.iDimensions = static_cast<int16_t>(t->dims.size());
            // Copies all dimensions, at most two in the types built here, with both bounds
            // inclusive.
            std::copy(t->dims.begin(), t->dims.end(), d->Layout.aDims);
            d->hElementType = I(r->pThis).Give(t->element);
        }
        r->Result = ERR_OK;
    }
    static void GetTypeName(void* p) {
        auto* r = static_cast<IecVarAccNodeToNameMethod*>(p);
        auto scope = Enter(r->pThis, "GetTypeName");
        // The record is the one for nodes, but its hNode carries a type handle here, so it is
        // checked against the types.
        FakeType* t = I(r->pThis).AsType(r->hNode);
        r->Name = t != nullptr ? t->name.c_str() : nullptr;
        Set(r->pResult, t != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    // Gives the upper end for GetTypeNodeByIndex: 12 types, or 14 when a large array was asked
    // for. Row and Pair count too, even where no listed variable has them directly.
    static void GetNumOfTypes(void* p) {
        auto* r = static_cast<IecVarAccGetNumOfTypesMethod*>(p);
        auto scope = Enter(r->pThis, "GetNumOfTypes");
        r->Count = static_cast<int32_t>(I(r->pThis).types.size());
        Set(r->pResult, ERR_OK);
    }
    // Indices run from 0 in the order Build made the types, so BOOL is 0 and INT is 1. The
    // negative case is tested before the cast to an unsigned size.
    static void GetTypeNodeByIndex(void* p) {
        auto* r = static_cast<IecVarAccGetTypeNodeByIndexMethod*>(p);
        auto scope = Enter(r->pThis, "GetTypeNodeByIndex");
        auto& types = I(r->pThis).types;
        r->TypeNode = I(r->pThis).Give(
            r->iIndex >= 0 && static_cast<size_t>(r->iIndex) < types.size() ? types[r->iIndex].get() : nullptr);
        Set(r->pResult, r->TypeNode != nullptr ? ERR_OK : ERR_NO_OBJECT);
    }
    static void GetTypeClassFromType(void* p) {
        auto* r = static_cast<IecVarAccGetTypeClassFromTypeMethod*>(p);
        auto scope = Enter(r->pThis, "GetTypeClassFromType");
        FakeType* t = I(r->pThis).AsType(r->hTypeNode);
        r->Value = t != nullptr ? static_cast<uint32_t>(t->typeClass) : VARACC_TYPECLASS_INVALID;
        // Mode 2 asks for the POU class too: structured types answer kFakePouClass above the class.
        if (t != nullptr && r->ulMode == 2 && t->typeClass == IECVARACC_TYPE_USERDEF) r->Value |= kFakePouClass;
        Set(r->pResult, t != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void GetDerivedBaseType(void* p) {
        auto* r = static_cast<IecVarAccGetDerivedBaseTypeMethod*>(p);
        auto scope = Enter(r->pThis, "GetDerivedBaseType");
        r->TypeNode = nullptr;  // no derived types
    }
    static void IsDerivedType(void* p) {
        auto* r = static_cast<IecVarAccIsDerivedTypeMethod*>(p);
        auto scope = Enter(r->pThis, "IsDerivedType");
        // A processor exception, as faulting IEC code raises one (an invalid instruction, which
        // no sanitizer reports before the processor does).
        if (Self(r->pThis).faultIsDerived_.load()) __builtin_trap();
        r->bDerived = 0;
    }
    // For methods that answer 0 for any node. The handle is not looked at, so these calls neither
    // fail nor add a stranger.
    static void Zero32(void* p, const char* name) {
        auto* r = static_cast<IecVarAccNodeToDWordMethod*>(p);
        auto scope = Enter(r->pThis, name);
        r->Value = 0;
        Set(r->pResult, ERR_OK);
    }
    static void GetNodeFlags(void* p) { Zero32(p, "GetNodeFlags"); }
    // No node has attributes. The answer 0 here and ERR_NO_OBJECT from GetAttributeByIndex must
    // stay in step, or a caller looping over the count would ask for something that is not there.
    static void GetNumOfAttributes(void* p) {
        auto* r = static_cast<IecVarAccNodeToIntMethod*>(p);
        auto scope = Enter(r->pThis, "GetNumOfAttributes");
        r->Value = 0;
        Set(r->pResult, ERR_OK);
    }
    static void GetAttributeByIndex(void* p) {
        auto* r = static_cast<IecVarAccAttributeByIndexMethod*>(p);
        auto scope = Enter(r->pThis, "GetAttributeByIndex");
        r->Attribute = nullptr;
        Set(r->pResult, ERR_NO_OBJECT);
    }
    static void GetTypeAttributeByIndex(void* p) {
        auto* r = static_cast<IecVarAccAttributeByIndexMethod*>(p);
        auto scope = Enter(r->pThis, "GetTypeAttributeByIndex");
        r->Attribute = nullptr;
        Set(r->pResult, ERR_NO_OBJECT);
    }
    static void GetEnumValues(void* p) {
        auto* r = static_cast<IecVarAccTypeDataMethod*>(p);
        auto scope = Enter(r->pThis, "GetEnumValues");
        r->Value = 0;
        Set(r->pResult, ERR_OK);
    }
    static void GetEnumMemberAttributeList(void* p) {
        auto* r = static_cast<IecVarAccTypeDataMethod*>(p);
        auto scope = Enter(r->pThis, "GetEnumMemberAttributeList");
        r->Value = 0;
        Set(r->pResult, ERR_OK);
    }
    static void GetNumOfTypeAttributes(void* p) {
        auto* r = static_cast<IecVarAccNodeToWordMethod*>(p);
        auto scope = Enter(r->pThis, "GetNumOfTypeAttributes");
        r->Value = 0;
        Set(r->pResult, ERR_OK);
    }
    // The offset within FakeSymbolData. Folders answer 0, and so does abyLarge, whose memory lies
    // outside that structure.
    static void GetClientOffset(void* p) {
        auto* r = static_cast<IecVarAccNodeToDWordMethod*>(p);
        auto scope = Enter(r->pThis, "GetClientOffset");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Value = n != nullptr ? static_cast<uint32_t>(n->offset) : 0;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void GetNamespaceNodeFlags(void* p) {
        auto* r = static_cast<IecVarAccNamespaceNodeFlagsMethod*>(p);
        auto scope = Enter(r->pThis, "GetNamespaceNodeFlags");
        r->Flags = 0;
        Set(r->pResult, ERR_OK);
    }
    static void ExecuteCall(void* p) {
        auto* r = static_cast<IecVarAccExecuteCallMethod*>(p);
        auto scope = Enter(r->pThis, "ExecuteCall");
        r->Result = ERR_OK;
    }
    static void GetContentFeatureFlags(void* p) {
        auto* r = static_cast<IecVarAccGetContentFeatureFlagsMethod*>(p);
        auto scope = Enter(r->pThis, "GetContentFeatureFlags");
        if (r->pulFlags != nullptr) *r->pulFlags = 0;
        r->Result = ERR_OK;
    }
    static void GetRange(void* p) {
        auto* r = static_cast<IecVarAccGetRangeMethod*>(p);
        auto scope = Enter(r->pThis, "GetRange");
        r->Value = 0;
        Set(r->pResult, ERR_NO_OBJECT);
    }
    static void GetReferenceBaseType(void* p) {
        auto* r = static_cast<IecVarAccNodeToNodeMethod*>(p);
        auto scope = Enter(r->pThis, "GetReferenceBaseType");
        r->Node = nullptr;
        Set(r->pResult, ERR_NO_OBJECT);
    }
    static void GetApplicationName(void* p) {
        auto* r = static_cast<IecVarAccGetApplicationNameMethod*>(p);
        auto scope = Enter(r->pThis, "GetApplicationName");
        const std::string& name = Self(r->pThis).options_.application;
        // The terminating zero needs room too: a name of 4 characters takes a buffer of at least
        // 5. The name comes from the application option, even when applicationNode gives the node
        // in the tree another name.
        if (r->pszName == nullptr || r->iLen <= static_cast<int32_t>(name.size())) return;  // the preset stays
        memcpy(r->pszName, name.c_str(), name.size() + 1);
        r->Result = ERR_OK;
    }

    // --- paths -----------------------------------------------------------------------------------
    static void Lookup(void* pThis, const char* name, IecVarAccVarInfo* vi, uint32_t* pOffset, uint32_t* pResult,
                       void** pNode) {
        // Common to the three GetNode variants. The node is cleared before the path is resolved,
        // so a failure leaves null and not an old handle; the offset and the var info are written
        // only on success.
        FakeSymbols::Impl::Resolved found;
        *pNode = nullptr;
        if (name == nullptr || !I(pThis).Resolve(name, &found)) {
            Set(pResult, ERR_NO_OBJECT);
            return;
        }
        // The older GetNode passes the element's position beside the node, and the caller gives it
        // back as ulOffset to GetAddress2, GetSize2, GetValue or Swap2. The newer variants carry
        // it in the var info.
        if (pOffset != nullptr) *pOffset = found.offset;
        if (vi != nullptr) I(pThis).FillVarInfo(found, vi);
        *pNode = I(pThis).Give(found.node);
        Set(pResult, ERR_OK);
    }
    static void GetNode(void* p) {
        auto* r = static_cast<IecVarAccGetNodeMethod*>(p);
        auto scope = Enter(r->pThis, "GetNode");
        Lookup(r->pThis, r->pszName, nullptr, r->pulOffset, r->pResult, &r->Node);
    }
    static void GetNode3(void* p) {
        auto* r = static_cast<IecVarAccGetNode3Method*>(p);
        auto scope = Enter(r->pThis, "GetNode3");
        Lookup(r->pThis, r->pszName, r->pVarInfo, nullptr, r->pResult, &r->Node);
    }
    // Uses the same record and the same lookup as GetNode3. Only the name in the log tells which
    // interface the runtime took.
    static void GetNode4(void* p) {
        auto* r = static_cast<IecVarAccGetNode3Method*>(p);
        auto scope = Enter(r->pThis, "GetNode4");
        Lookup(r->pThis, r->pszName, r->pVarInfo, nullptr, r->pResult, &r->Node);
    }
    // The length passed in includes the terminating zero, the length returned does not: a path of
    // 9 characters needs iLen of 10 or more and answers 9. If it does not fit, nothing is written
    // to the buffer.
    static int32_t WritePath(const std::string& path, char* pszPath, int32_t iLen, uint32_t* pResult) {
        if (pszPath == nullptr || iLen <= static_cast<int32_t>(path.size())) {
            Set(pResult, ERR_BUFFERSIZE);
            return 0;
        }
        memcpy(pszPath, path.c_str(), path.size() + 1);
        Set(pResult, ERR_OK);
        return static_cast<int32_t>(path.size());
    }
    static void GetNodeFullPath(void* p) {
        auto* r = static_cast<IecVarAccGetNodeFullPathMethod*>(p);
        auto scope = Enter(r->pThis, "GetNodeFullPath");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Length = n != nullptr ? WritePath(I(r->pThis).PathOf(n), r->pszPath, r->iLen, r->pResult) : 0;
    }
    // Interface 79 answers the path below an unnamed root: ".App1.Prg.x".
    static void GetNodeFullPath3(void* p) {
        auto* r = static_cast<IecVarAccGetNodeFullPath3Method*>(p);
        auto scope = Enter(r->pThis, "GetNodeFullPath3");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Length = n != nullptr ? WritePath("." + I(r->pThis).PathOf(n), r->pszPath, r->iLen, r->pResult) : 0;
    }

    // --- addresses, sizes and values ---------------------------------------------------------------
    static void GetAddress(void* p) {
        auto* r = static_cast<IecVarAccGetAddressMethod*>(p);
        auto scope = Enter(r->pThis, "GetAddress");
        r->Address = I(r->pThis).Address(I(r->pThis).AsNode(r->hNode), 0);
        Set(r->pResult, r->Address != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void GetAddress2(void* p) {
        auto* r = static_cast<IecVarAccGetAddress2Method*>(p);
        auto scope = Enter(r->pThis, "GetAddress2");
        // The offset is the one GetNode answered. For a folder the result is null whatever the
        // offset.
        r->Address = I(r->pThis).Address(I(r->pThis).AsNode(r->hNode), r->ulOffset);
        Set(r->pResult, r->Address != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void GetAddress3(void* p) {
        auto* r = static_cast<IecVarAccGetAddress3Method*>(p);
        auto scope = Enter(r->pThis, "GetAddress3");
        // Without a var info the address is that of the whole variable.
        const uint32_t offset = r->pVarInfo != nullptr ? r->pVarInfo->Offset : 0;
        r->Address = I(r->pThis).Address(I(r->pThis).AsNode(r->hNode), offset);
        Set(r->pResult, r->Address != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static uint32_t SizeOf(const FakeType* t) { return t != nullptr ? t->size : 0; }
    static void GetSize(void* p) {
        auto* r = static_cast<IecVarAccNodeToDWordMethod*>(p);
        auto scope = Enter(r->pThis, "GetSize");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Value = n != nullptr ? SizeOf(n->type) : 0;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    // What is left of the variable from the offset on: a DINT at offset 1 has 3 bytes left. At or
    // behind the end the answer is 0, which also keeps the unsigned subtraction from wrapping.
    static void GetSize2(void* p) {
        auto* r = static_cast<IecVarAccGetSize2Method*>(p);
        auto scope = Enter(r->pThis, "GetSize2");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        const uint32_t size = n != nullptr ? SizeOf(n->type) : 0;
        r->Size = r->ulOffset < size ? size - r->ulOffset : 0;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    // The full size of the addressed part; unlike GetSize2, the position inside the variable does
    // not reduce it.
    static void GetSize3(void* p) {
        auto* r = static_cast<IecVarAccGetSize3Method*>(p);
        auto scope = Enter(r->pThis, "GetSize3");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Size = n != nullptr ? SizeOf(I(r->pThis).PartType(n, r->pVarInfo)) : 0;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void GetSwapSize(void* p) {
        auto* r = static_cast<IecVarAccNodeToDWordMethod*>(p);
        auto scope = Enter(r->pThis, "GetSwapSize");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Value = n != nullptr ? FakeSymbols::Impl::SwapUnit(n->type) : 0;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    // Copies between a variable's part and a buffer: at most what the part holds from `from` on.
    static uint32_t Transfer(void* pThis, FakeNode* n, uint32_t offset, uint32_t partSize, uint32_t from,
                             void* buffer, uint32_t size, bool write, uint32_t* pResult) {
        uint8_t* at = I(pThis).Address(n, offset);
        // The start is compared with the part's size before the subtraction below, which would
        // wrap otherwise. A start exactly at the end is accepted and moves 0 bytes with ERR_OK.
        if (at == nullptr || buffer == nullptr || from > partSize) {
            Set(pResult, ERR_PARAMETER);
            return 0;
        }
        // Shortens a request that is too long and does not refuse it: 8 bytes wanted from a DINT,
        // starting at byte 1, moves 3. The count goes back to the caller.
        const uint32_t count = std::min(size, partSize - from);
        if (write) memcpy(at + from, buffer, count);
        else memcpy(buffer, at + from, count);
        Set(pResult, ERR_OK);
        return count;
    }
    static void GetValue(void* p) {
        auto* r = static_cast<IecVarAccValueMethod*>(p);
        auto scope = Enter(r->pThis, "GetValue");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        const uint32_t size = n != nullptr ? SizeOf(n->type) : 0;
        // The part is the whole variable here and ulOffset the start in it. For one array element
        // the caller must therefore limit ulSize itself; a larger size goes on into the next
        // elements.
        r->Value = Transfer(r->pThis, n, 0, size, r->ulOffset, r->pBuffer, r->ulSize, false, r->pResult);
    }
    static void SetValue(void* p) {
        auto* r = static_cast<IecVarAccValueMethod*>(p);
        auto scope = Enter(r->pThis, "SetValue");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        const uint32_t size = n != nullptr ? SizeOf(n->type) : 0;
        r->Value = Transfer(r->pThis, n, 0, size, r->ulOffset, r->pBuffer, r->ulSize, true, r->pResult);
    }
    // A var info with flag 0x8 addresses the part from ClientValue on (a partial value).
    static void Value3(void* p, bool write) {
        auto* r = static_cast<IecVarAccValue3Method*>(p);
        auto scope = Enter(r->pThis, write ? "SetValue3" : "GetValue3");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        const IecVarAccVarInfo* vi = r->pVarInfo;
        // Two positions add up: Offset leads to the part inside the variable, and from leads into
        // that part. For an INT with the partial flag and ClientValue 1, one byte is moved, the
        // second.
        const uint32_t offset = vi != nullptr ? vi->Offset : 0;
        const uint32_t from = vi != nullptr && (vi->Flags & IECVARACC_VARINFO_FLAG_PARTIAL) ? vi->ClientValue : 0;
        const uint32_t size = n != nullptr ? SizeOf(I(r->pThis).PartType(n, vi)) : 0;
        r->Value = Transfer(r->pThis, n, offset, size, from, r->pBuffer, r->ulSize, write, r->pResult);
        // Keeps the hUser of the latest value call for the test. A short var info does not have
        // the field, so the value from before stays.
        if (vi != nullptr && vi->Size >= IECVARACC_VARINFO_SIZE_FULL) Self(r->pThis).lastValueUser_.store(vi->hUser);
        // Runs on the calling thread, after the copy and while the call still counts as running. A
        // probe that blocks therefore keeps the runtime inside the method.
        if (Self(r->pThis).valueProbe_) Self(r->pThis).valueProbe_(write);
    }
    static void GetValue3(void* p) { Value3(p, false); }
    static void SetValue3(void* p) { Value3(p, true); }
    // Reverses the bytes of each complete unit and leaves a remainder alone: 01 02 03 04 05 with
    // unit 2 becomes 02 01 04 03 05. The answer is the given size, also for unit 1 where no byte
    // moves; it is 0 only for a null value or a size of 0.
    static uint32_t Reverse(void* pValue, uint32_t size, uint32_t unit) {
        if (pValue == nullptr) return 0;
        auto* bytes = static_cast<uint8_t*>(pValue);
        if (unit > 1) {
            for (uint32_t at = 0; at + unit <= size; at += unit) std::reverse(bytes + at, bytes + at + unit);
        }
        return size;
    }
    static void Swap(void* p) {
        auto* r = static_cast<IecVarAccSwapMethod*>(p);
        auto scope = Enter(r->pThis, "Swap");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        r->Value = n != nullptr ? Reverse(r->pValue, r->ulSize, FakeSymbols::Impl::SwapUnit(n->type)) : 0;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void Swap2(void* p) {
        auto* r = static_cast<IecVarAccSwap2Method*>(p);
        auto scope = Enter(r->pThis, "Swap2");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        // The caller gives no size, so the value is taken to reach from the offset to the end of
        // the variable. The comparison first keeps the subtraction from wrapping.
        const uint32_t size = n != nullptr && SizeOf(n->type) > r->ulOffset ? SizeOf(n->type) - r->ulOffset : 0;
        r->Value = n != nullptr ? Reverse(r->pValue, size, FakeSymbols::Impl::SwapUnit(n->type)) : 0;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
    static void Swap3(void* p) {
        auto* r = static_cast<IecVarAccSwap3Method*>(p);
        auto scope = Enter(r->pThis, "Swap3");
        FakeNode* n = I(r->pThis).AsNode(r->hNode);
        // The size comes from the var info alone. Without one it is 0 and no byte is touched,
        // though the result is still ERR_OK for a known node.
        const uint32_t size = r->pVarInfo != nullptr ? r->pVarInfo->ValueSize : 0;
        r->Value = n != nullptr ? Reverse(r->pValue, size, FakeSymbols::Impl::SwapUnit(I(r->pThis).PartType(n, r->pVarInfo)))
                                : 0;
        Set(r->pResult, n != nullptr ? ERR_OK : ERR_PARAMETER);
    }
};

// Notes a question about an address that is not handed out at the moment: never given, given in an
// earlier registration, or invalidated since. The method name comes from t_method, which Enter set
// on this thread. A null handle is noted as well, since Give never stores null.
void FakeSymbols::Impl::Asked(const void* h) {
    std::lock_guard<std::mutex> guard(owner.callsMutex_);
    if (handedOut.count(h) != 0) return;
    char text[96];
    snprintf(text, sizeof(text), "%s %p", t_method, h);
    strangers.push_back(text);
}

namespace {

// Connects the enum with the code. The switch has no default on purpose of use: a compiler that
// checks switches over enums can then point out an enumerator without a case.
IEC_FUNCTION CodeOf(Method m) {
    using F = FakeMethods;
    switch (m) {
        case mStub: return F::Stub;
        case mQueryInterface: return F::QueryInterface;
        case mAppendVariable: return F::AppendVariable;
        case mBeginVariableConfiguration: return F::BeginVariableConfiguration;
        case mBrowseDown: return F::BrowseDown;
        case mBrowseGetNext: return F::BrowseGetNext;
        case mBrowseGetRoot: return F::BrowseGetRoot;
        case mBrowseUp: return F::BrowseUp;
        case mEndVariableConfiguration: return F::EndVariableConfiguration;
        case mGetAccessRights: return F::GetAccessRights;
        case mGetAddress: return F::GetAddress;
        case mGetAddress2: return F::GetAddress2;
        case mGetNode: return F::GetNode;
        case mGetNodeFullPath: return F::GetNodeFullPath;
        case mGetNodeName: return F::GetNodeName;
        case mGetNodeType: return F::GetNodeType;
        case mGetSize: return F::GetSize;
        case mGetSize2: return F::GetSize2;
        case mGetSwapSize: return F::GetSwapSize;
        case mGetTypeClass: return F::GetTypeClass;
        case mGetTypeDesc: return F::GetTypeDesc;
        case mGetTypeNode: return F::GetTypeNode;
        case mGetTypeNode2: return F::GetTypeNode2;
        case mGetValue: return F::GetValue;
        case mRemoveVariable: return F::RemoveVariable;
        case mSetValue: return F::SetValue;
        case mSwap: return F::Swap;
        case mSwap2: return F::Swap2;
        case mAppendVariable3: return F::AppendVariable3;
        case mGetAddress3: return F::GetAddress3;
        case mGetNode3: return F::GetNode3;
        case mGetNodeFullPath3: return F::GetNodeFullPath3;
        case mGetNodeName3: return F::GetNodeName3;
        case mGetSize3: return F::GetSize3;
        case mGetTypeClass3: return F::GetTypeClass3;
        case mGetTypeNode3: return F::GetTypeNode3;
        case mGetValue3: return F::GetValue3;
        case mRemoveVariable3: return F::RemoveVariable3;
        case mSetValue3: return F::SetValue3;
        case mSwap3: return F::Swap3;
        case mBrowseGetChildByIndex: return F::BrowseGetChildByIndex;
        case mGetAttributeByIndex: return F::GetAttributeByIndex;
        case mGetEnumValues: return F::GetEnumValues;
        case mGetNodeFlags: return F::GetNodeFlags;
        case mGetNumOfAttributes: return F::GetNumOfAttributes;
        case mGetNumOfTypes: return F::GetNumOfTypes;
        case mGetTypeClassFromType: return F::GetTypeClassFromType;
        case mGetTypeName: return F::GetTypeName;
        case mGetTypeNodeByIndex: return F::GetTypeNodeByIndex;
        case mGetDerivedBaseType: return F::GetDerivedBaseType;
        case mIsDerivedType: return F::IsDerivedType;
        case mGetClientOffset: return F::GetClientOffset;
        case mGetNode4: return F::GetNode4;
        case mGetNamespaceNodeFlags: return F::GetNamespaceNodeFlags;
        case mExecuteCall: return F::ExecuteCall;
        case mGetEnumMemberAttributeList: return F::GetEnumMemberAttributeList;
        case mGetNumOfTypeAttributes: return F::GetNumOfTypeAttributes;
        case mGetTypeAttributeByIndex: return F::GetTypeAttributeByIndex;
        case mGetContentFeatureFlags: return F::GetContentFeatureFlags;
        case mGetRange: return F::GetRange;
        case mBrowseDown3: return F::BrowseDown3;
        case mBrowseGetChildByIndex2: return F::BrowseGetChildByIndex2;
        case mBrowseGetNext3: return F::BrowseGetNext3;
        case mBrowseGetRoot2: return F::BrowseGetRoot2;
        case mBrowseUp3: return F::BrowseUp3;
        case mGetAccessRights2: return F::GetAccessRights2;
        case mGetApplicationName: return F::GetApplicationName;
        case mGetReferenceBaseType: return F::GetReferenceBaseType;
        case kMethodCount: break;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building the tree, the instance and its tables

void FakeSymbols::Impl::Build(const FakeSymbolsOptions& options) {
    // The order of the NewType calls is the order of the type indices, so a type put in between
    // moves the index of those behind it.
    FakeType* tBool = NewType("BOOL", IECVARACC_TYPE_BOOL, 1);
    FakeType* tInt = NewType("INT", IECVARACC_TYPE_INT, 2);
    FakeType* tDint = NewType("DINT", IECVARACC_TYPE_DINT, 4);
    FakeType* tUdint = NewType("UDINT", IECVARACC_TYPE_UDINT, 4);
    FakeType* tLreal = NewType("LREAL", IECVARACC_TYPE_LREAL, 8);
    // 80 characters and the terminating zero.
    FakeType* tString = NewType("STRING(80)", IECVARACC_TYPE_STRING, 81);
    FakeType* tMatrix = NewType("Matrix", IECVARACC_TYPE_ARRAY, sizeof(FakeSymbolData::aiMatrix));
    // Bounds are inclusive: 1..2 by 0..2 makes 6 elements. They must agree with the declaration in
    // FakeSymbolData, from which the size above is taken.
    tMatrix->dims = {{1, 2}, {0, 2}};
    tMatrix->element = tInt;
    // Row is a type of its own so that Nested can be an array of arrays: its elements are
    // addressed as "aaiNested[1][2]" with two groups, those of Matrix as "aiMatrix[1,2]" with one
    // group.
    FakeType* tRow = NewType("Row", IECVARACC_TYPE_ARRAY, sizeof(FakeSymbolData::aaiNested[0]));
    tRow->dims = {{0, 3}};
    tRow->element = tInt;
    FakeType* tNested = NewType("Nested", IECVARACC_TYPE_ARRAY, sizeof(FakeSymbolData::aaiNested));
    tNested->dims = {{0, 1}};
    tNested->element = tRow;
    // Three types with the same layout. They cannot be one, because a type's members are nodes
    // with fixed offsets: a second variable of the same type would resolve its members to the
    // memory of the first.
    FakeType* tPoint = NewType("Point", IECVARACC_TYPE_USERDEF, sizeof(FakePoint));
    FakeType* tPair = NewType("Pair", IECVARACC_TYPE_USERDEF, sizeof(FakePoint));
    FakeType* tHidden = NewType("Hidden", IECVARACC_TYPE_USERDEF, sizeof(FakePoint));

    const bool multi = options.multiRoot;
    const std::string& nodeName = options.applicationNode.empty() ? options.application : options.applicationNode;
    // With one application the root is the application's folder itself. With several, a folder
    // with the fixed root name stands above them, and the first application hangs below it.
    root = NewNode(multi ? IECVARACC_ROOT_NODE_NAME : nodeName, nullptr, nullptr, 0);
    FakeNode* app1 = multi ? NewNode(nodeName, root, nullptr, 0) : root;
    FakeNode* prg = NewNode("Prg", app1, nullptr, 0);
    // A BOOL that stands for one bit: the node addresses the byte holding it, and the bit number
    // travels in the var info.
    FakeNode* x = NewNode("xInput", prg, tBool, offsetof(FakeSymbolData, abyInputs) + kFakeInputByte);
    x->bit = true;
    x->bitNumber = kFakeInputBit;
    NewNode("iMarker", prg, tInt, offsetof(FakeSymbolData, abyMarkers) + kFakeMarkerByte);
    NewNode("aiMatrix", prg, tMatrix, offsetof(FakeSymbolData, aiMatrix));
    NewNode("aaiNested", prg, tNested, offsetof(FakeSymbolData, aaiNested));
    FakeNode* listed = NewNode("stListed", prg, tPoint, offsetof(FakeSymbolData, stListed));
    // The members are in the tree and in the type alike. The expressions in braces run from left
    // to right, so both lists have x before y.
    tPoint->members = {NewNode("x", listed, tDint, offsetof(FakeSymbolData, stListed.x)),
                       NewNode("y", listed, tDint, offsetof(FakeSymbolData, stListed.y))};
    FakeNode* hidden = NewNode("stHidden", prg, tHidden, offsetof(FakeSymbolData, stHidden));
    // The last argument keeps these nodes out of the tree. BrowseDown on stHidden finds nothing,
    // while GetTypeDesc lists hx and hy and a path ending in "stHidden.hx" resolves.
    tHidden->members = {NewNode("hx", hidden, tDint, offsetof(FakeSymbolData, stHidden.x), false),
                        NewNode("hy", hidden, tDint, offsetof(FakeSymbolData, stHidden.y), false)};
    NewNode("lrValue", prg, tLreal, offsetof(FakeSymbolData, lrValue));
    NewNode("sText", prg, tString, offsetof(FakeSymbolData, sText));
    NewNode("udiCounter", prg, tUdint, offsetof(FakeSymbolData, udiCounter));
    if (options.largeSize != 0) {
        FakeType* tByte = NewType("BYTE", IECVARACC_TYPE_BYTE, 1);
        FakeType* tLarge = NewType("Large", IECVARACC_TYPE_ARRAY, options.largeSize);
        // One dimension starting at 0, so the upper bound is one less than the size. A size of 0
        // never gets here and makes no node at all.
        tLarge->dims = {{0, static_cast<int32_t>(options.largeSize - 1)}};
        tLarge->element = tByte;
        // Must come before the node takes large.data(): setting the size afterwards could move the
        // memory and leave the node pointing at the old place.
        large.assign(options.largeSize, 0);
        NewNode("abyLarge", prg, tLarge, 0)->storage = large.data();
    }
    if (multi) {
        FakeNode* app2 = NewNode("App2", root, nullptr, 0);
        FakeNode* prg2 = NewNode("Prg2", app2, nullptr, 0);
        NewNode("diOther", prg2, tDint, offsetof(FakeSymbolData, diOther));
        FakeNode* pair = NewNode("stPair", prg2, tPair, offsetof(FakeSymbolData, stPair));
        // Named a and b although the structure's fields are x and y; lookups go by the node names.
        tPair->members = {NewNode("a", pair, tDint, offsetof(FakeSymbolData, stPair.x)),
                          NewNode("b", pair, tDint, offsetof(FakeSymbolData, stPair.y))};
    }
}

// Fills the cells and the tables of all parts. The registration kind changes only the main part;
// the others are the same for every fake, and the options decide later which of them
// QueryInterface answers.
void FakeSymbols::Impl::BuildTables(FakeRegistration registration) {
    for (int m = 0; m < kMethodCount; ++m) cells[m] = CodeOf(static_cast<Method>(m));
    FakeInstance& in = instance;
    in.owner = &owner;
    Table(&in.base, kBase);
    switch (registration) {
        case FakeRegistration::Table18: Table(&in.main, kV1); break;
        case FakeRegistration::Table22: Table(&in.main, kV2); break;
        case FakeRegistration::Table24: Table(&in.main, kV3); break;
        // Here the runtime is registered with the base part, whose table offers little more than
        // QueryInterface, and has to ask for the main part with its 26 methods.
        case FakeRegistration::Base: Table(&in.main, k72); break;
    }
    Table(&in.compat, kV3);
    Table(&in.itf79, k79);
    Table(&in.itf107, k107);
    Table(&in.itf108, k108);
    Table(&in.itf112, k112);
    Table(&in.itf114, k114);
    Table(&in.itf119, k119);
    Table(&in.itf121, k121);
    Table(&in.itf160, k160);
    Table(&in.itf164, k164);
    Table(&in.itf165, k165);
    in.refCompat = &in.compat;
    in.refMain = &in.main;
    in.ref79 = &in.itf79;
    in.ref107 = &in.itf107;
    in.ref108 = &in.itf108;
    in.ref112 = &in.itf112;
    in.ref114 = &in.itf114;
    in.ref119 = &in.itf119;
    in.ref121 = &in.itf121;
    in.ref160 = &in.itf160;
    in.ref164 = &in.itf164;
    in.ref165 = &in.itf165;
}

// Walks a path such as "App1.Prg.aiMatrix[2,1]" component by component. Fails on an unknown name,
// an index on something that is no array, a wrong number of indices or one out of bounds, and
// leaves pOut unwritten then.
bool FakeSymbols::Impl::Resolve(std::string_view path, Resolved* pOut) const {
    const std::string_view rootPrefix = IECVARACC_ROOT_NODE_NAME ".";
    // With several applications the root's name may stand in front or be left out. The root is not
    // itself a component there: the search starts among its children.
    if (owner.options_.multiRoot && path.substr(0, rootPrefix.size()) == rootPrefix) path.remove_prefix(rootPrefix.size());
    Resolved r;
    bool first = true;
    while (!path.empty()) {
        // One component: a name and its index groups.
        size_t end = 0;
        // Counts open brackets, so that a dot ends the component only outside an index group.
        int depth = 0;
        while (end < path.size() && (depth > 0 || path[end] != '.')) {
            if (path[end] == '[') ++depth;
            if (path[end] == ']') --depth;
            ++end;
        }
        std::string_view component = path.substr(0, end);
        path.remove_prefix(end < path.size() ? end + 1 : end);
        const std::string_view name = component.substr(0, component.find('['));
        std::string_view indices = component.substr(name.size());

        const std::vector<FakeNode*>* candidates = nullptr;
        std::vector<FakeNode*> top;
        if (first) {
            // A path starts with an application: one of the root's children, or the root itself
            // when there is one application.
            top = owner.options_.multiRoot ? root->children : std::vector<FakeNode*>{root};
            candidates = &top;
        } else if (r.part != nullptr && r.part->typeClass == IECVARACC_TYPE_USERDEF && r.part == r.node->type) {
            // The type's members are used because they include the hidden ones. The condition
            // before it makes sure the node was not indexed, so that the members belong to the
            // variable as a whole.
            candidates = &r.part->members;
        } else {
            candidates = &r.node->children;
        }
        first = false;
        // Names are compared exactly, including upper and lower case.
        auto it = std::find_if(candidates->begin(), candidates->end(), [&](FakeNode* n) { return n->name == name; });
        if (it == candidates->end()) return false;
        r.node = *it;
        // Starts again at 0 for each component, because the offset of a node already counts from
        // the start of the data.
        r.offset = 0;
        r.part = r.node->type;

        while (!indices.empty()) {
            // After each group the part becomes the element type, so a second group is accepted
            // only when the elements are arrays themselves.
            if (indices.front() != '[' || r.part == nullptr || r.part->typeClass != IECVARACC_TYPE_ARRAY) return false;
            const size_t close = indices.find(']');
            if (close == std::string_view::npos) return false;
            std::string_view group = indices.substr(1, close - 1);
            indices.remove_prefix(close + 1);
            // Indices: decimal numbers, optionally negative, separated by commas.
            std::vector<int64_t> values;
            for (;;) {
                // Without a comma find answers npos, and the minimum turns that into the end of
                // the group; the loop stops there after this index.
                const size_t comma = std::min(group.find(','), group.size());
                std::string_view digits = group.substr(0, comma);
                const bool negative = !digits.empty() && digits.front() == '-';
                if (negative) digits.remove_prefix(1);
                // Up to 9 digits keep the value far inside 64 bits. An empty text is refused,
                // which covers "[]", "[-]" and the end of "[1,]".
                if (digits.empty() || digits.size() > 9) return false;
                int64_t value = 0;
                for (char c : digits) {
                    if (c < '0' || c > '9') return false;
                    value = value * 10 + (c - '0');
                }
                values.push_back(negative ? -value : value);
                if (comma == group.size()) break;
                group.remove_prefix(comma + 1);
            }
            // All dimensions must be given in one group; "aiMatrix[1]" does not address a row.
            if (values.size() != r.part->dims.size()) return false;
            int64_t linear = 0;
            for (size_t d = 0; d < values.size(); ++d) {
                const IecVarAccArrayDim& dim = r.part->dims[d];
                if (values[d] < dim.iLower || values[d] > dim.iUpper) return false;
                // Row by row, the last index running fastest, counted from the lower bounds. For
                // "aiMatrix[2,1]" with bounds 1..2 and 0..2 the first step gives 0 * 2 + 1 = 1,
                // the second 1 * 3 + 1 = 4, so the element lies 4 INTs or 8 bytes from the start.
                linear = linear * (dim.iUpper - dim.iLower + 1) + (values[d] - dim.iLower);
            }
            // Added up because each group goes one level deeper: "aaiNested[1][2]" moves by one
            // Row first and then by two INTs within it.
            r.offset += static_cast<uint32_t>(linear * r.part->element->size);
            r.part = r.part->element;
        }
    }
    // An empty path has named nothing, and also one that held only the root prefix.
    if (r.node == nullptr) return false;
    *pOut = r;
    return true;
}

// ---------------------------------------------------------------------------------------------
// FakeSymbols

FakeSymbols::FakeSymbols(const FakeSymbolsOptions& options)
    : options_(options), data_(options.data), impl_(std::make_unique<Impl>(*this)) {
    // Data passed in by the test stays the test's and must live as long as the fake, because
    // Address works on it directly. Otherwise the fake makes and owns a block.
    if (data_ == nullptr) {
        ownData_ = std::make_unique<FakeSymbolData>();
        data_ = ownData_.get();
    }
    impl_->Build(options_);
    impl_->BuildTables(options_.registration);
}

FakeSymbols::~FakeSymbols() {
    // The runtime must let go of the instance while it still exists: the members, with the tables
    // and nodes, are destroyed only after this body.
    if (registered_) Unregister();
}

IecInterfacePart* FakeSymbols::Reference() const {
    // For Base the runtime gets the part it can query for interfaces; for the other kinds it gets
    // the main table directly.
    return options_.registration == FakeRegistration::Base ? &impl_->instance.base : &impl_->instance.main;
}

// Offers the instance to the runtime and keeps the handle that comes back. Both results that leave
// the instance registered, ERR_OK and ERR_DUPLICATE, count as registered; after any other result
// the earlier state stays.
RTS_RESULT FakeSymbols::Register() {
    // Preset to a failure, so a call that writes no result is not taken for a success.
    RTS_RESULT result = ERR_FAILED;
    iecvaraccregisterinstance_struct p{Reference(), &result, RTS_INVALID_HANDLE};
    // A new registration starts with nothing handed out; a duplicate is the same registration.
    if (!registered_) impl_->ForgetHandles();
    // The handles are forgotten before this call, not after it: nodes the runtime asks for while
    // it registers the instance belong to the new registration.
    FakeRegisterCall(options_.registration, &p);
    if (result == ERR_OK || result == ERR_DUPLICATE) {
        hInterface_ = p.hInterface;
        registered_ = true;
    }
    return result;
}

// Handles are forgotten after the call, so questions asked during it are still answered as known.
// From then on a question about an old handle is a stranger. The state is cleared whatever the
// result is.
RTS_RESULT FakeSymbols::Unregister() {
    iecvaraccunregisterinstance_struct p{hInterface_, ERR_FAILED};
    FakeUnregisterCall(&p);
    registered_ = false;
    impl_->ForgetHandles();
    return p.Result;
}

RTS_RESULT FakeSymbols::Invalidate(const std::string& path) {
    Impl::Resolved r;
    if (!impl_->Resolve(path, &r)) return ERR_NO_OBJECT;
    {
        std::lock_guard<std::mutex> guard(callsMutex_);
        // Taken back before the runtime is told, so that any use from that point on shows as a
        // stranger until a lookup hands the node out again. This covers the node alone, not its
        // children or its type. The lock ends before the call, since methods reached from it take
        // the same mutex.
        impl_->handedOut.erase(r.node);
    }
    iecvaraccinvalidatenode_struct p{r.node, ERR_FAILED};
    FakeInvalidateCall(&p);
    return p.Result;
}

RTS_HANDLE FakeSymbols::Node(const std::string& path) const {
    Impl::Resolved r;
    // Accepts only paths to a whole node. Both tests are needed: the first element of an array has
    // offset 0 too, and only its type tells it from the array.
    if (!impl_->Resolve(path, &r) || r.offset != 0 || r.part != r.node->type) return RTS_INVALID_HANDLE;
    // Counts as handed out, so a test may pass the handle to the runtime without causing a
    // stranger. Type does the same.
    return impl_->Give(r.node);
}

RTS_HANDLE FakeSymbols::Type(const std::string& name) const {
    FakeType* t = impl_->TypeNamed(name);
    return t != nullptr ? static_cast<RTS_HANDLE>(impl_->Give(t)) : RTS_INVALID_HANDLE;
}

// Works for both kinds of handle and goes past AsNode and AsType, so a test may ask about any
// address without leaving a trace in the strangers.
const char* FakeSymbols::NameOf(RTS_HANDLE hNode) const {
    if (FakeNode* n = impl_->KnownNode(hNode)) return n->name.c_str();
    if (FakeType* t = impl_->KnownType(hNode)) return t->name.c_str();
    return nullptr;
}

// The memory behind abyLarge itself, empty when no large array was built. A test may change the
// bytes but not the size, as the node keeps a pointer to them.
std::vector<uint8_t>& FakeSymbols::Large() const { return impl_->large; }

// The methods read the probe without a lock, so it has to be set while no value call can be
// running.
void FakeSymbols::OnValue(std::function<void(bool write)> probe) { valueProbe_ = std::move(probe); }

// Answers a copy taken under the lock, so the test can go through it while the runtime goes on
// calling.
std::vector<std::string> FakeSymbols::Calls() const {
    std::lock_guard<std::mutex> guard(callsMutex_);
    return calls_;
}

// Empties the log alone; the strangers, the handed-out handles and the highest overlap stay.
void FakeSymbols::ClearCalls() {
    std::lock_guard<std::mutex> guard(callsMutex_);
    calls_.clear();
}

std::vector<std::string> FakeSymbols::Strangers() const {
    std::lock_guard<std::mutex> guard(callsMutex_);
    return impl_->strangers;
}

// The number of different handles given out since the registration began or ended, nodes and types
// together; a handle given twice counts once.
size_t FakeSymbols::HandedOut() const {
    std::lock_guard<std::mutex> guard(callsMutex_);
    return impl_->handedOut.size();
}

// Looks for exactly this text in the log since it was last cleared. Variants are different names:
// a call of GetNode3 does not make GetNode count as called.
bool FakeSymbols::Called(const std::string& method) const {
    std::lock_guard<std::mutex> guard(callsMutex_);
    return std::find(calls_.begin(), calls_.end(), method) != calls_.end();
}

}  // namespace velmora::test
