// The forwarding operations: each calls one method of a registered configuration with its
// record, under the registry lock, and answers for an invalid handle or a missing method itself.
//
// The method always gets the runtime's own result word, preset as the operation says; the word
// is copied to the caller's pResult afterwards. Handles and pointers the method answers as 0
// come back as -1 (null); "ok on value" operations report ERR_OK for any non-zero answer.
#include "RazAraZodAvivarInternal.h"

using namespace varacc;

namespace {

using R = IecVarAccInterface;

// Refuses -1 alone. A handle of 0 passes this test and reaches the configuration's method, which
// has to answer for it.
bool Bad(RTS_HANDLE h) { return h == RTS_INVALID_HANDLE; }
// The stricter test, paired below with the TypeRow operations: a 0 handle is answered with
// ERR_PARAMETER and the configuration is not called.
bool BadOrZero(RTS_HANDLE h) { return h == nullptr || h == RTS_INVALID_HANDLE; }
// Methods answer "no node" as null, callers of this component compare with RTS_INVALID_HANDLE;
// every node that leaves these operations goes through this mapping, so a caller needs one test
// only.
RTS_HANDLE NodeOrNone(void* node) { return node != nullptr ? node : RTS_INVALID_HANDLE; }

// What a forwarding operation answers without a call: its result preset, and the result for a
// configuration that lacks the method.
struct Row {
    // Picks the method within IecVarAccInterface. CallSlot looks it up in the configuration behind
    // hInterface, so one row serves any registered configuration.
    Slot slot;
    // The answer when the operation refuses a handle or the interface is invalid. In Query it is
    // also what the caller sees after a call whose method never wrote its result word.
    RTS_RESULT preset;
    // Used when the interface is valid but its method pointer is absent. Where it differs from the
    // preset, the caller can tell a configuration without the method from a bad handle. Protected
    // does not read it and answers ERR_NOT_SUPPORTED itself.
    RTS_RESULT missing;
};

// The rows of interfaces 108, 112, 114 and 119: preset to ERR_PARAMETER, ERR_NOT_SUPPORTED without
// the method; they take neither 0 nor -1 as a handle.
Row TypeRow(Slot slot) { return Row{slot, ERR_PARAMETER, ERR_NOT_SUPPORTED}; }

// Calls the slot's method; false when nothing was called. A missing method sets the result word
// to the row's answer; an invalid interface leaves the preset.
template <typename P>
bool Invoke(RTS_HANDLE hInterface, const Row& row, P& params, RTS_RESULT* pOwn) {
    // The record goes in by reference and the method writes its answers into it, so the caller may
    // read them after true. After false the answer fields still hold their initial values and only
    // *pOwn counts.
    switch (CallSlot(hInterface, row.slot, params)) {
        case Called::Yes: return true;
        case Called::NoMethod: *pOwn = row.missing; return false;
        default: return false;
    }
}

// One forwarding operation whose method reports through pResult: `call` false answers the none
// value at once (a handle the row refuses); `read` turns the method's record into the answer.
template <typename V, typename P, typename Read>
V Query(RTS_HANDLE hInterface, bool call, const Row& row, V none, P params, Read read, RTS_RESULT* pResult) {
    // The method writes to this local word and not to the caller's. The preset is therefore in
    // place before the call, and it stands if the method leaves the word alone.
    RTS_RESULT own = row.preset;
    V value = none;
    if (call) {
        // The operations build their records with a null pResult; it is set here. It points into
        // this stack frame, so it is valid for the duration of the call only.
        params.pResult = &own;
        // The reader runs after a real call only. It also gets the result word, because some
        // readers change it (kNodeOk) or decide by it (IecVarAccGetTypeNode3).
        if (Invoke(hInterface, row, params, &own)) value = read(params, &own);
    }
    // Reached on every path, a refused handle included, so the caller's word is always brought up
    // to date along with the returned value.
    RtsSetResult(pResult, own);
    return value;
}

// A method that answers an RTS_RESULT of its own.
template <typename P>
RTS_RESULT Command(RTS_HANDLE hInterface, bool call, const Row& row, P params) {
    // Used for methods whose result is a field of the record. Three outcomes come from here: the
    // preset for a refused handle or an invalid interface, row.missing without the method, and
    // otherwise what the method left in Result.
    RTS_RESULT own = row.preset;
    if (!call || !Invoke(hInterface, row, params, &own)) return own;
    // The operations initialise Result with ERR_FAILED, so a method that returns without setting
    // it counts as failed and not as successful.
    return params.Result;
}

// As Query, inside an exception frame: a fault in the method gives the none value and
// ERR_NOT_SUPPORTED.
template <typename V, typename P, typename Read>
V Protected(RTS_HANDLE hInterface, bool call, const Row& row, V none, P params, Read read, RTS_RESULT* pResult) {
    // Differs from Query in the call only: CallSlotProtected reports a fault in the method as
    // Called::Exception instead of letting it reach the caller.
    RTS_RESULT own = row.preset;
    V value = none;
    if (call) {
        // Not every record has a pResult: that of IecVarAccIsDerivedType has none. The requires
        // test drops the assignment at compile time for such a record, and its reader must then
        // set the result word.
        if constexpr (requires { params.pResult; }) params.pResult = &own;
        switch (CallSlotProtected(hInterface, row.slot, params)) {
            // A faulted call does not get here, so a half-written record is never read and value
            // keeps the none value.
            case Called::Yes: value = read(params, &own); break;
            // The assignment also replaces whatever a faulting method may already have written
            // into the result word. To the caller a fault and a missing method look the same.
            case Called::NoMethod:
            case Called::Exception: own = ERR_NOT_SUPPORTED; break;
            default: break;
        }
    }
    // An invalid interface or a refused handle arrives here with the preset and the none value
    // unchanged.
    RtsSetResult(pResult, own);
    return value;
}

// Readers of the answer.
constexpr auto kValue = [](auto& p, RTS_RESULT*) { return p.Value; };
// Leaves the result word as the method set it. A node can thus come back together with an error,
// unlike with kNodeOk.
constexpr auto kNode = [](auto& p, RTS_RESULT*) { return NodeOrNone(p.Node); };
// "ok on value": a non-zero answer is a success.
constexpr auto kNodeOk = [](auto& p, RTS_RESULT* pOwn) {
    // The node outweighs the result word: with ERR_FAILED preset, a method that answers a node
    // without touching pResult yields ERR_OK, and so does one that wrote an error beside its node.
    // A null node leaves the word alone and comes back as -1.
    if (p.Node != nullptr) *pOwn = ERR_OK;
    return NodeOrNone(p.Node);
};
// The same rule as kNodeOk for answers that are no handles, here addresses and names: a non-null
// pointer means ERR_OK, a null one keeps the preset or the method's own error.
template <typename T>
T OkOnValue(T value, RTS_RESULT* pOwn) {
    if (value) *pOwn = ERR_OK;
    return value;
}

// In these three rows both answers are ERR_FAILED, so a caller cannot tell a missing browse method
// from an invalid handle by the result.
const Row kBrowseDown{&R::pfBrowseDown, ERR_FAILED, ERR_FAILED};
const Row kBrowseGetNext{&R::pfBrowseGetNext, ERR_FAILED, ERR_FAILED};
const Row kBrowseUp{&R::pfBrowseUp, ERR_FAILED, ERR_FAILED};

// Common body of the three browse operations that take a pVarInfo and a mode. It reads with kNode,
// so the method must report success itself: a node without a written result comes back together
// with ERR_NOT_SUPPORTED.
RTS_HANDLE Browse3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_UI8 bMode, Slot slot,
                   RTS_RESULT* pResult) {
    return Query(hInterface, !Bad(hNode), Row{slot, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED}, RTS_INVALID_HANDLE,
                 IecVarAccBrowse3Method{nullptr, hNode, pVarInfo, bMode, nullptr, nullptr}, kNode, pResult);
}

// Common body of the plain browse steps; the rows differ, the record is the same. Here a node
// alone is proof of success.
RTS_HANDLE NodeToNode(RTS_HANDLE hInterface, RTS_HANDLE hNode, const Row& row, RTS_RESULT* pResult) {
    return Query(hInterface, !Bad(hNode), row, RTS_INVALID_HANDLE,
                 IecVarAccNodeToNodeMethod{nullptr, hNode, nullptr, nullptr}, kNodeOk, pResult);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The main interface and interface 79

RTS_RESULT IecVarAccAppendVariable(RTS_HANDLE hInterface, RTS_HANDLE hNode) {
    // A node of -1 ends with ERR_FAILED before the configuration is looked up. The same value in
    // the record covers a method that sets no result.
    return Command(hInterface, !Bad(hNode), Row{&R::pfAppendVariable, ERR_FAILED, ERR_FAILED},
                   IecVarAccNodeMethod{nullptr, hNode, ERR_FAILED});
}

RTS_RESULT IecVarAccRemoveVariable(RTS_HANDLE hInterface, RTS_HANDLE hNode) {
    return Command(hInterface, !Bad(hNode), Row{&R::pfRemoveVariable, ERR_FAILED, ERR_FAILED},
                   IecVarAccNodeMethod{nullptr, hNode, ERR_FAILED});
}

RTS_RESULT IecVarAccBeginVariableConfiguration(RTS_HANDLE hInterface, RTS_UI8 bInit) {
    // There is no node to check, so the call is always tried and the interface handle alone
    // decides: ERR_FAILED if it is invalid, ERR_NOT_IMPLEMENTED if the configuration has no such
    // method.
    return Command(hInterface, true, Row{&R::pfBeginVariableConfiguration, ERR_FAILED, ERR_NOT_IMPLEMENTED},
                   IecVarAccBeginVariableConfigurationMethod{nullptr, bInit, ERR_FAILED});
}

RTS_RESULT IecVarAccEndVariableConfiguration(RTS_HANDLE hInterface) {
    return Command(hInterface, true, Row{&R::pfEndVariableConfiguration, ERR_FAILED, ERR_NOT_IMPLEMENTED},
                   IecVarAccEndVariableConfigurationMethod{nullptr, ERR_FAILED});
}

RTS_RESULT IecVarAccAppendVariable3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo) {
    // Unlike in IecVarAccAppendVariable, a missing method has an answer of its own,
    // ERR_NOT_IMPLEMENTED, and is not mixed up with a failed append.
    return Command(hInterface, !Bad(hNode), Row{&R::pfAppendVariable3, ERR_FAILED, ERR_NOT_IMPLEMENTED},
                   IecVarAccNodeVarInfoMethod{nullptr, hNode, pVarInfo, ERR_FAILED});
}

RTS_RESULT IecVarAccRemoveVariable3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo) {
    return Command(hInterface, !Bad(hNode), Row{&R::pfRemoveVariable3, ERR_FAILED, ERR_NOT_IMPLEMENTED},
                   IecVarAccNodeVarInfoMethod{nullptr, hNode, pVarInfo, ERR_FAILED});
}

RTS_HANDLE IecVarAccBrowseGetRoot(RTS_HANDLE hInterface, RTS_RESULT* pResult) {
    // A null root comes back as -1, with ERR_FAILED unless the method wrote a more precise error.
    return Query(hInterface, true, Row{&R::pfBrowseGetRoot, ERR_FAILED, ERR_FAILED}, RTS_INVALID_HANDLE,
                 IecVarAccBrowseGetRootMethod{nullptr, nullptr, nullptr}, kNodeOk, pResult);
}

RTS_HANDLE IecVarAccBrowseDown(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    return NodeToNode(hInterface, hNode, kBrowseDown, pResult);
}

RTS_HANDLE IecVarAccBrowseGetNext(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    // At the last sibling a method that answers null gives -1, and the result is then ERR_FAILED
    // or the method's own word. A browse loop should therefore end on the handle and not take the
    // result as a fault.
    return NodeToNode(hInterface, hNode, kBrowseGetNext, pResult);
}

RTS_HANDLE IecVarAccBrowseUp(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    return NodeToNode(hInterface, hNode, kBrowseUp, pResult);
}

RTS_HANDLE IecVarAccBrowseGetRoot2(RTS_HANDLE hInterface, IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult) {
    // Same reading as for IecVarAccBrowseGetRoot, but a configuration without this method answers
    // ERR_NOT_SUPPORTED instead of ERR_FAILED.
    return Query(hInterface, true, Row{&R::pfBrowseGetRoot2, ERR_FAILED, ERR_NOT_SUPPORTED}, RTS_INVALID_HANDLE,
                 IecVarAccBrowseGetRoot2Method{nullptr, pVarInfo, nullptr, nullptr}, kNodeOk, pResult);
}

RTS_HANDLE IecVarAccBrowseDown3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_UI8 bMode,
                                RTS_RESULT* pResult) {
    return Browse3(hInterface, hNode, pVarInfo, bMode, &R::pfBrowseDown3, pResult);
}

RTS_HANDLE IecVarAccBrowseGetNext3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_UI8 bMode,
                                   RTS_RESULT* pResult) {
    return Browse3(hInterface, hNode, pVarInfo, bMode, &R::pfBrowseGetNext3, pResult);
}

RTS_HANDLE IecVarAccBrowseUp3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_UI8 bMode,
                              RTS_RESULT* pResult) {
    return Browse3(hInterface, hNode, pVarInfo, bMode, &R::pfBrowseUp3, pResult);
}

// ulIndex is passed on unchecked; the configuration alone knows how many children the node has. An
// index it answers with a null node becomes -1.
RTS_HANDLE IecVarAccBrowseGetChildByIndex(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulIndex,
                                          RTS_RESULT* pResult) {
    // Without the method (interface 107), as its siblings of interface 164 answer.
    return Query(hInterface, !Bad(hNode), Row{&R::pfBrowseGetChildByIndex, ERR_FAILED, ERR_NOT_SUPPORTED},
                 RTS_INVALID_HANDLE, IecVarAccBrowseGetChildByIndexMethod{nullptr, hNode, ulIndex, nullptr, nullptr},
                 kNodeOk, pResult);
}

RTS_HANDLE IecVarAccBrowseGetChildByIndex2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                           RTS_UI32 ulIndex, RTS_RESULT* pResult) {
    return Query(hInterface, !Bad(hNode), Row{&R::pfBrowseGetChildByIndex2, ERR_FAILED, ERR_NOT_SUPPORTED},
                 RTS_INVALID_HANDLE,
                 IecVarAccBrowseGetChildByIndex2Method{nullptr, hNode, pVarInfo, ulIndex, nullptr, nullptr}, kNodeOk,
                 pResult);
}

RTS_UI16 IecVarAccGetAccessRights(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    // The value type is named explicitly because the literal 0 would make Query deduce int. The 0
    // also stands for failure, so only pResult tells "no rights" from "not determined".
    return Query<RTS_UI16>(hInterface, !Bad(hNode), Row{&R::pfGetAccessRights, ERR_FAILED, ERR_FAILED}, 0,
                           IecVarAccNodeToWordMethod{nullptr, hNode, nullptr, 0}, kValue, pResult);
}

RTS_UI16 IecVarAccGetAccessRights2(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_UI8 bMode,
                                   RTS_RESULT* pResult) {
    return Query<RTS_UI16>(hInterface, !Bad(hNode), Row{&R::pfGetAccessRights2, ERR_FAILED, ERR_NOT_SUPPORTED}, 0,
                           IecVarAccGetAccessRights2Method{nullptr, hNode, pVarInfo, bMode, nullptr, 0},
                           [](auto& p, RTS_RESULT*) { return p.Rights; }, pResult);
}

void* IecVarAccGetAddress(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    // A non-null address is reported as ERR_OK whatever the method wrote; for null, ERR_FAILED or
    // the method's error stays.
    return Query<void*>(hInterface, !Bad(hNode), Row{&R::pfGetAddress, ERR_FAILED, ERR_FAILED}, nullptr,
                        IecVarAccGetAddressMethod{nullptr, hNode, nullptr, nullptr},
                        [](auto& p, RTS_RESULT* pOwn) { return OkOnValue(p.Address, pOwn); }, pResult);
}

const char* IecVarAccGetNodeName(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    // The pointer is handed on as the method gave it. No copy is made here, so the caller must not
    // free it and depends on the configuration for its lifetime.
    return Query<const char*>(hInterface, !Bad(hNode), Row{&R::pfGetNodeName, ERR_FAILED, ERR_FAILED}, nullptr,
                              IecVarAccNodeToNameMethod{nullptr, hNode, nullptr, nullptr},
                              [](auto& p, RTS_RESULT* pOwn) { return OkOnValue(p.Name, pOwn); }, pResult);
}

const char* IecVarAccGetNodeName3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                  RTS_RESULT* pResult) {
    return Query<const char*>(hInterface, !Bad(hNode), Row{&R::pfGetNodeName3, ERR_FAILED, ERR_NOT_IMPLEMENTED},
                              nullptr, IecVarAccGetNodeName3Method{nullptr, hNode, pVarInfo, nullptr, nullptr},
                              [](auto& p, RTS_RESULT* pOwn) { return OkOnValue(p.Name, pOwn); }, pResult);
}

RTS_I32 IecVarAccGetNodeFullPath(RTS_HANDLE hInterface, RTS_HANDLE hNode, char* pszPath, RTS_I32 iLen,
                                 RTS_RESULT* pResult) {
    // Length is returned as the method reported it and does not count as success by itself: the
    // method has to write ERR_OK, or ERR_FAILED stays beside the length.
    return Query<RTS_I32>(hInterface, !Bad(hNode), Row{&R::pfGetNodeFullPath, ERR_FAILED, ERR_FAILED}, 0,
                          IecVarAccGetNodeFullPathMethod{nullptr, hNode, pszPath, iLen, nullptr, 0},
                          [](auto& p, RTS_RESULT*) { return p.Length; }, pResult);
}

RTS_UI16 IecVarAccGetNodeType(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    return Query<RTS_UI16>(hInterface, !Bad(hNode), Row{&R::pfGetNodeType, ERR_FAILED, ERR_FAILED}, 0,
                           IecVarAccNodeToWordMethod{nullptr, hNode, nullptr, 0}, kValue, pResult);
}

RTS_UI32 IecVarAccGetSize(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    // The reader is kValue, so a size other than 0 does not imply success. Callers such as
    // Swap2Reach look at the result and not at the size.
    return Query<RTS_UI32>(hInterface, !Bad(hNode), Row{&R::pfGetSize, ERR_FAILED, ERR_FAILED}, 0,
                           IecVarAccNodeToDWordMethod{nullptr, hNode, nullptr, 0}, kValue, pResult);
}

RTS_UI32 IecVarAccGetSize2(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulOffset, RTS_RESULT* pResult) {
    return Query<RTS_UI32>(hInterface, !Bad(hNode), Row{&R::pfGetSize2, ERR_FAILED, ERR_NOT_IMPLEMENTED}, 0,
                           IecVarAccGetSize2Method{nullptr, hNode, ulOffset, nullptr, 0},
                           [](auto& p, RTS_RESULT*) { return p.Size; }, pResult);
}

RTS_UI32 IecVarAccGetSwapSize(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    return Query<RTS_UI32>(hInterface, !Bad(hNode), Row{&R::pfGetSwapSize, ERR_FAILED, ERR_FAILED}, 0,
                           IecVarAccNodeToDWordMethod{nullptr, hNode, nullptr, 0}, kValue, pResult);
}

RTS_I32 IecVarAccGetTypeClass(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    // The none value is -1 and the record starts with it too, so a method that leaves Value
    // untouched gives the same answer as a refused handle.
    return Query<RTS_I32>(hInterface, !Bad(hNode), Row{&R::pfGetTypeClass, ERR_FAILED, ERR_FAILED}, -1,
                          IecVarAccNodeToIntMethod{nullptr, hNode, nullptr, -1}, kValue, pResult);
}

RTS_I32 IecVarAccGetTypeClass3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                               RTS_RESULT* pResult) {
    // Without the method, as its siblings of interface 79 answer.
    return Query<RTS_I32>(hInterface, !Bad(hNode), Row{&R::pfGetTypeClass3, ERR_FAILED, ERR_NOT_IMPLEMENTED}, -1,
                          IecVarAccGetTypeClass3Method{nullptr, hNode, pVarInfo, nullptr, -1},
                          [](auto& p, RTS_RESULT*) { return p.TypeClass; }, pResult);
}

RTS_RESULT IecVarAccGetTypeDesc(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, IecVarAccTypeDesc* pTypeDesc) {
    // Tested before the interface and the node, so a null description gives ERR_PARAMETER even if
    // both handles are invalid; a -1 node alone gives ERR_FAILED.
    if (pTypeDesc == nullptr) return ERR_PARAMETER;
    return Command(hInterface, !Bad(hTypeNode), Row{&R::pfGetTypeDesc, ERR_FAILED, ERR_FAILED},
                   IecVarAccGetTypeDescMethod{nullptr, hTypeNode, pTypeDesc, ERR_FAILED});
}

RTS_HANDLE IecVarAccGetTypeNode(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    // The node is handed on whatever the result says, so a caller has to check pResult as well as
    // the handle. IecVarAccGetTypeNode3 is stricter.
    return Query(hInterface, !Bad(hNode), Row{&R::pfGetTypeNode, ERR_FAILED, ERR_FAILED}, RTS_INVALID_HANDLE,
                 IecVarAccNodeToNodeMethod{nullptr, hNode, nullptr, nullptr}, kNode, pResult);
}

RTS_HANDLE IecVarAccGetTypeNode2(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulParam, RTS_RESULT* pResult) {
    return Query(hInterface, !Bad(hNode), Row{&R::pfGetTypeNode2, ERR_FAILED, ERR_FAILED}, RTS_INVALID_HANDLE,
                 IecVarAccGetTypeNode2Method{nullptr, hNode, ulParam, nullptr, nullptr},
                 [](auto& p, RTS_RESULT*) { return NodeOrNone(p.TypeNode); }, pResult);
}

// The reader checks the result word before it takes the node. Since ERR_FAILED is preset, a method
// that answers a node but does not write pResult yields -1.
RTS_HANDLE IecVarAccGetTypeNode3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                 RTS_RESULT* pResult) {
    // A type node that comes with an error is no type node.
    return Query(hInterface, !Bad(hNode), Row{&R::pfGetTypeNode3, ERR_FAILED, ERR_NOT_IMPLEMENTED}, RTS_INVALID_HANDLE,
                 IecVarAccGetTypeNode3Method{nullptr, hNode, pVarInfo, nullptr, nullptr},
                 [](auto& p, RTS_RESULT* pOwn) { return *pOwn == ERR_OK ? NodeOrNone(p.TypeNode) : RTS_INVALID_HANDLE; },
                 pResult);
}

RTS_UI32 IecVarAccGetValue(RTS_HANDLE hInterface, RTS_HANDLE hNode, void* pBuffer, RTS_UI32 ulOffset, RTS_UI32 ulSize,
                           RTS_RESULT* pResult) {
    // Offset and size go to the method as they are, and only the node handle is checked here. The
    // caller has to provide a buffer that fits ulSize.
    return Query<RTS_UI32>(hInterface, !Bad(hNode), Row{&R::pfGetValue, ERR_FAILED, ERR_FAILED}, 0,
                           IecVarAccValueMethod{nullptr, hNode, pBuffer, ulOffset, ulSize, nullptr, 0}, kValue, pResult);
}

RTS_UI32 IecVarAccSetValue(RTS_HANDLE hInterface, RTS_HANDLE hNode, void* pValue, RTS_UI32 ulOffset, RTS_UI32 ulSize,
                           RTS_RESULT* pResult) {
    // Shares its record with IecVarAccGetValue; the slot alone decides the direction, and pBuffer
    // is the source here.
    return Query<RTS_UI32>(hInterface, !Bad(hNode), Row{&R::pfSetValue, ERR_FAILED, ERR_FAILED}, 0,
                           IecVarAccValueMethod{nullptr, hNode, pValue, ulOffset, ulSize, nullptr, 0}, kValue, pResult);
}

namespace {

// How many bytes Swap2 changes for the part at ulOffset: the size of that part as the
// configuration reports it, else the rest of the node behind the offset. Unknown: as much as can be.
RTS_UI64 Swap2Reach(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulOffset) {
    RTS_RESULT result = ERR_FAILED;
    // The size of the part comes first because it may be smaller than the rest of the node. For a
    // node of 8 bytes with a 2-byte part at offset 4 the reach is 2, where the fallback would give
    // 4.
    const RTS_UI32 part = IecVarAccGetSize2(hInterface, hNode, ulOffset, &result);
    if (result == ERR_OK) return part;
    const RTS_UI32 whole = IecVarAccGetSize(hInterface, hNode, &result);
    // The return type is 64 bits wide for this case: the value is larger than any RTS_UI32 buffer
    // size, so an unknown reach always fails the comparison in IecVarAccSwap2. A 32-bit maximum
    // could equal ulSize and pass.
    if (result != ERR_OK) return ~static_cast<RTS_UI64>(0);
    // The comparison keeps the unsigned subtraction from wrapping: 8 bytes at offset 2 leave 6,
    // while offset 8 or 9 leaves 0 and not a huge number.
    return whole > ulOffset ? whole - ulOffset : 0;
}

}  // namespace

RTS_UI32 IecVarAccSwap(RTS_HANDLE hInterface, RTS_HANDLE hNode, void* pValue, RTS_UI32 ulSize, RTS_UI8 bSwap,
                       RTS_RESULT* pResult) {
    // Nothing to swap is a success and is answered before any handle is looked at, so even an
    // invalid interface gives ERR_OK and 0 here.
    if (bSwap == 0) {
        RtsSetResult(pResult, ERR_OK);
        return 0;
    }
    return Query<RTS_UI32>(hInterface, !Bad(hNode), Row{&R::pfSwap, ERR_FAILED, ERR_FAILED}, 0,
                           IecVarAccSwapMethod{nullptr, hNode, pValue, ulSize, bSwap, nullptr, 0}, kValue, pResult);
}

RTS_UI32 IecVarAccSwap2(RTS_HANDLE hInterface, RTS_HANDLE hNode, void* pValue, RTS_UI32 ulSize, RTS_UI8 bSwap,
                        RTS_UI32 ulOffset, RTS_RESULT* pResult) {
    // This comes before the size queries below, so a call that swaps nothing costs no call into
    // the configuration.
    if (bSwap == 0) {
        RtsSetResult(pResult, ERR_OK);
        return 0;
    }
    // The method takes the part at ulOffset and no size: it swaps as far as the configuration
    // reckons that part. A buffer that ends before is not handed to it (the swap would change
    // bytes behind it); answered as without the method, the caller swaps with the sized Swap.
    if (!Bad(hNode) && HasMethod(hInterface, &R::pfSwap2) && Swap2Reach(hInterface, hNode, ulOffset) > ulSize) {
        // Example: the configuration reports 8 bytes for the part and the buffer has 4, so 8 > 4
        // ends here with the buffer untouched; a buffer of 8 passes. A -1 node or a missing method
        // skips this block and gets its answer from the row below.
        RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
        return 0;
    }
    return Query<RTS_UI32>(hInterface, !Bad(hNode), Row{&R::pfSwap2, ERR_FAILED, ERR_NOT_IMPLEMENTED}, 0,
                           IecVarAccSwap2Method{nullptr, hNode, pValue, ulOffset, bSwap, nullptr, 0}, kValue, pResult);
}

// ---------------------------------------------------------------------------------------------
// Interfaces 108, 112, 114, 119 (result preset to ERR_PARAMETER)

RTS_I32 IecVarAccGetNumOfTypes(RTS_HANDLE hInterface, RTS_RESULT* pResult) {
    // No node is involved, yet an invalid interface is answered with ERR_PARAMETER, because
    // TypeRow presets it.
    return Query<RTS_I32>(hInterface, true, TypeRow(&R::pfGetNumOfTypes), 0,
                          IecVarAccGetNumOfTypesMethod{nullptr, nullptr, 0},
                          [](auto& p, RTS_RESULT*) { return p.Count; }, pResult);
}

RTS_HANDLE IecVarAccGetTypeNodeByIndex(RTS_HANDLE hInterface, RTS_I32 iIndex, RTS_RESULT* pResult) {
    // A negative index is refused like a bad handle, with ERR_PARAMETER and -1. The upper bound is
    // left to the configuration; IecVarAccGetNumOfTypes gives the count.
    return Query(hInterface, iIndex >= 0, TypeRow(&R::pfGetTypeNodeByIndex), RTS_INVALID_HANDLE,
                 IecVarAccGetTypeNodeByIndexMethod{nullptr, iIndex, nullptr, nullptr},
                 [](auto& p, RTS_RESULT*) { return NodeOrNone(p.TypeNode); }, pResult);
}

const char* IecVarAccGetTypeName(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult) {
    // Unlike in IecVarAccGetNodeName, a non-null name does not turn the result into ERR_OK; the
    // method's own word stands, and ERR_PARAMETER if it wrote none.
    return Query<const char*>(hInterface, !BadOrZero(hTypeNode), TypeRow(&R::pfGetTypeName), nullptr,
                              IecVarAccNodeToNameMethod{nullptr, hTypeNode, nullptr, nullptr},
                              [](auto& p, RTS_RESULT*) { return p.Name; }, pResult);
}

RTS_UI32 IecVarAccGetTypeClassFromType(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_UI32 ulMode,
                                       RTS_RESULT* pResult) {
    // VARACC_TYPECLASS_INVALID is both the none value and the start value of the record, so a
    // method that writes nothing cannot pass for one that answered class 0.
    return Query<RTS_UI32>(hInterface, !BadOrZero(hTypeNode), TypeRow(&R::pfGetTypeClassFromType),
                           VARACC_TYPECLASS_INVALID,
                           IecVarAccGetTypeClassFromTypeMethod{nullptr, hTypeNode, ulMode, nullptr,
                                                               VARACC_TYPECLASS_INVALID},
                           kValue, pResult);
}

RTS_UI32 IecVarAccGetNodeFlags(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    return Query<RTS_UI32>(hInterface, !BadOrZero(hNode), TypeRow(&R::pfGetNodeFlags), 0,
                           IecVarAccNodeToDWordMethod{nullptr, hNode, nullptr, 0}, kValue, pResult);
}

RTS_I32 IecVarAccGetNumOfAttributes(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    // Uses the same record as IecVarAccGetTypeClass but starts from 0 instead of -1: on failure
    // the count is 0, and a loop over the attributes does not run.
    return Query<RTS_I32>(hInterface, !BadOrZero(hNode), TypeRow(&R::pfGetNumOfAttributes), 0,
                          IecVarAccNodeToIntMethod{nullptr, hNode, nullptr, 0}, kValue, pResult);
}

void* IecVarAccGetAttributeByIndex(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI16 usIndex, RTS_RESULT* pResult) {
    // A null attribute does not change the result word, so pResult must be read to learn whether
    // the index was refused or the call failed.
    return Query<void*>(hInterface, !BadOrZero(hNode), TypeRow(&R::pfGetAttributeByIndex), nullptr,
                        IecVarAccAttributeByIndexMethod{nullptr, hNode, usIndex, nullptr, nullptr},
                        [](auto& p, RTS_RESULT*) { return p.Attribute; }, pResult);
}

RTS_UI32 IecVarAccGetEnumValues(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, void* pValues, RTS_RESULT* pResult) {
    return Query<RTS_UI32>(hInterface, !BadOrZero(hTypeNode), TypeRow(&R::pfGetEnumValues), 0,
                           IecVarAccTypeDataMethod{nullptr, hTypeNode, pValues, nullptr, 0}, kValue, pResult);
}

RTS_HANDLE IecVarAccGetDerivedBaseType(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult) {
    // Written out instead of going through Query, because the record has no pResult for Query to
    // set.
    RTS_RESULT own = ERR_PARAMETER;
    RTS_HANDLE node = RTS_INVALID_HANDLE;
    if (!BadOrZero(hTypeNode)) {
        IecVarAccGetDerivedBaseTypeMethod p{nullptr, hTypeNode, nullptr};
        // On false Invoke has already settled the word: ERR_NOT_SUPPORTED without the method, or
        // still ERR_PARAMETER for an invalid interface. The node stays -1 in both cases.
        if (Invoke(hInterface, TypeRow(&R::pfGetDerivedBaseType), p, &own)) {
            // The method reports no result of its own: its answer decides.
            own = p.TypeNode != nullptr ? ERR_OK : ERR_NO_OBJECT;
            node = NodeOrNone(p.TypeNode);
        }
    }
    RtsSetResult(pResult, own);
    return node;
}

RTS_UI8 IecVarAccIsDerivedType(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult) {
    // The record carries no result, so a call that returns without a fault counts as success. A 0
    // with ERR_OK means "not derived"; a 0 with any other result means that the question was not
    // answered.
    return Protected<RTS_UI8>(hInterface, !BadOrZero(hTypeNode), TypeRow(&R::pfIsDerivedType), 0,
                              IecVarAccIsDerivedTypeMethod{nullptr, hTypeNode, 0},
                              [](auto& p, RTS_RESULT* pOwn) {
                                  *pOwn = ERR_OK;
                                  return p.bDerived;
                              },
                              pResult);
}

RTS_UI32 IecVarAccGetClientOffset(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    // Runs in the exception frame: a fault in the method ends as offset 0 with ERR_NOT_SUPPORTED.
    // As 0 may also be a real answer, the result has to be checked.
    return Protected<RTS_UI32>(hInterface, !BadOrZero(hNode), TypeRow(&R::pfGetClientOffset), 0,
                               IecVarAccNodeToDWordMethod{nullptr, hNode, nullptr, 0}, kValue, pResult);
}

RTS_UI64 IecVarAccGetNamespaceNodeFlags(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_RESULT* pResult) {
    // The flags are 64 bits wide, unlike those of IecVarAccGetNodeFlags; naming the type keeps
    // Query's counterpart from deducing int from the 0.
    return Protected<RTS_UI64>(hInterface, !BadOrZero(hNode), TypeRow(&R::pfGetNamespaceNodeFlags), 0,
                               IecVarAccNamespaceNodeFlagsMethod{nullptr, hNode, nullptr, 0},
                               [](auto& p, RTS_RESULT*) { return p.Flags; }, pResult);
}

// ---------------------------------------------------------------------------------------------
// Interfaces 121, 160, 165

RTS_RESULT IecVarAccExecuteCall(RTS_HANDLE hInterface, void* p1, void* p2, void* p3, void* p4) {
    // The four pointers are passed through without a look at them; what they must point to is a
    // matter between the caller and the configuration.
    return Command(hInterface, true, Row{&R::pfExecuteCall, ERR_FAILED, ERR_NOT_SUPPORTED},
                   IecVarAccExecuteCallMethod{nullptr, p1, p2, p3, p4, ERR_FAILED});
}

RTS_UI32 IecVarAccGetEnumMemberAttributeList(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, void* pList,
                                             RTS_RESULT* pResult) {
    // From here on only -1 is refused again: a type node of 0, which the operations of interfaces
    // 108 to 119 answer themselves, reaches the method.
    return Query<RTS_UI32>(hInterface, !Bad(hTypeNode), Row{&R::pfGetEnumMemberAttributeList, ERR_FAILED, ERR_NOT_SUPPORTED},
                           0, IecVarAccTypeDataMethod{nullptr, hTypeNode, pList, nullptr, 0}, kValue, pResult);
}

RTS_UI16 IecVarAccGetNumOfTypeAttributes(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult) {
    return Query<RTS_UI16>(hInterface, !Bad(hTypeNode), Row{&R::pfGetNumOfTypeAttributes, ERR_FAILED, ERR_NOT_SUPPORTED},
                           0, IecVarAccNodeToWordMethod{nullptr, hTypeNode, nullptr, 0}, kValue, pResult);
}

void* IecVarAccGetTypeAttributeByIndex(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_UI16 usIndex,
                                       RTS_RESULT* pResult) {
    // The counterpart of IecVarAccGetAttributeByIndex for type nodes, with ERR_FAILED instead of
    // ERR_PARAMETER as the answer for a refused handle.
    return Query<void*>(hInterface, !Bad(hTypeNode), Row{&R::pfGetTypeAttributeByIndex, ERR_FAILED, ERR_NOT_SUPPORTED},
                        nullptr, IecVarAccAttributeByIndexMethod{nullptr, hTypeNode, usIndex, nullptr, nullptr},
                        [](auto& p, RTS_RESULT*) { return p.Attribute; }, pResult);
}

RTS_RESULT IecVarAccGetContentFeatureFlags(RTS_HANDLE hInterface, RTS_UI32* pulFlags) {
    // The flags travel through the caller's pointer and not through the return value. If no method
    // is called, *pulFlags keeps its old content, so it may be used after ERR_OK only.
    return Command(hInterface, true, Row{&R::pfGetContentFeatureFlags, ERR_FAILED, ERR_NOT_SUPPORTED},
                   IecVarAccGetContentFeatureFlagsMethod{nullptr, pulFlags, ERR_FAILED});
}

RTS_UI32 IecVarAccGetRange(RTS_HANDLE hInterface, RTS_HANDLE hNode, void* pLow, void* pHigh, RTS_RESULT* pResult) {
    return Query<RTS_UI32>(hInterface, !Bad(hNode), Row{&R::pfGetRange, ERR_FAILED, ERR_NOT_SUPPORTED}, 0,
                           IecVarAccGetRangeMethod{nullptr, hNode, pLow, pHigh, nullptr, 0}, kValue, pResult);
}

RTS_HANDLE IecVarAccGetReferenceBaseType(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult) {
    // Not preset: the caller's word reaches the method as it is, and stays for an invalid handle.
    const RTS_RESULT callers = pResult != nullptr ? *pResult : ERR_OK;
    // Query copies the caller's word into its own and passes that on. With ERR_OK in *pResult and
    // a method that writes nothing, ERR_OK comes back, so the caller must initialise the word.
    // Only a missing method replaces it, with ERR_NOT_SUPPORTED.
    return Query(hInterface, !Bad(hTypeNode), Row{&R::pfGetReferenceBaseType, callers, ERR_NOT_SUPPORTED},
                 RTS_INVALID_HANDLE, IecVarAccNodeToNodeMethod{nullptr, hTypeNode, nullptr, nullptr}, kNode, pResult);
}

RTS_UI32 IecVarAccGetPOUClass(RTS_HANDLE hInterface, RTS_HANDLE hTypeNode, RTS_RESULT* pResult) {
    // Asks for the type class in mode 2 and keeps the bits of the mask. The mask is applied to
    // VARACC_TYPECLASS_INVALID as well, so a failure shows in pResult and must not be looked for
    // in the returned value.
    return IecVarAccGetTypeClassFromType(hInterface, hTypeNode, 2, pResult) & VARACC_POU_CLASS_MASK;
}
