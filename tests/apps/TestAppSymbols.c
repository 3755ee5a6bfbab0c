/* The test application's symbol configuration: one function-block instance that implements the
 * symbol interfaces 72 and 79 (not 164: the runtime browses into the array and the structure
 * itself, through their type descriptions). GlobalInit registers it with
 * iecvaraccregisterinstancebase, GlobalExit unregisters it.
 *
 *     <application>           the root, named as the application (__iec_application_name)
 *       Globals
 *         MainCycles   UDINT                  TestAppMainCycles
 *         Flag         BOOL                   TestAppFlag
 *         Values       ARRAY[0..3] OF INT     TestAppValues (elements through the type)
 *         Record       STRUCT Count: DINT; Ready: BOOL; END_STRUCT (members through the type)
 *
 * Node handles are the numbers 1-8 of the table below, type nodes 101-106; 0 means "none".
 * Paths: "App1.Globals.MainCycles", "App1.Globals.Values[2]", "App1.Globals.Record.Count".
 */
#include "IecApp.h"

IEC_EXTERN(iecvaraccregisterinstancebase);
IEC_EXTERN(iecvaraccunregisterinstance);

extern char __iec_application_name[IEC_APP_NAME_SIZE];
extern uint32_t TestAppMainCycles;

/* --- the variables the configuration describes besides the cycle counter ----------------------- */
typedef struct TestAppRecordType {
    /* The members lie at offsets 0 and 4. Resolve never adds these offsets, because the member
       nodes N_COUNT and N_READY carry their own addresses. */
    int32_t Count;
    uint8_t Ready;
    /* Pads the record to 8 bytes, the size that s_types reports through sizeof and that
       whole-record reads and writes use as their limit. */
    uint8_t abyReserved[3];
} TestAppRecordType;

uint8_t TestAppFlag;
int16_t TestAppValues[4];
TestAppRecordType TestAppRecord;
/* The handle the registration gave, 0 while unregistered. */
void* TestAppSymbolHandle;
/* Non-zero: GlobalExit faults before it unregisters (an exit code that never finishes). */
uint32_t TestAppFailExit;

/* --- nodes and types ------------------------------------------------------------------------------ */
#define NODE_TYPE_FOLDER 4892
#define NODE_TYPE_VARIABLE 1549
#define TYPE_BASE 100
/* A type's handle is TYPE_BASE plus its number here, so T_INT (3) becomes 103. T_NONE must stay 0,
   because entries left out of s_types and folders rely on it. */
enum { T_NONE, T_UDINT, T_BOOL, T_INT, T_VALUES, T_RECORD, T_DINT, T_COUNT };
/* N_COUNT and N_READY must stay adjacent and in this order: Resolve and GetTypeDesc reach the
   second member by adding 1 to the first. */
enum { N_NONE, N_ROOT, N_GLOBALS, N_CYCLES, N_FLAG, N_VALUES, N_RECORD, N_COUNT, N_READY, N_END };

typedef struct SymType {
    int16_t typeClass;
    uint32_t size;
    uint8_t element;  /* arrays: the element type; structures: the first member node */
    uint8_t count;    /* arrays: elements; structures: members */
} SymType;

/* The T_NONE entry is left out and therefore all zero, so looking up the size of a folder or of an
   unknown node yields 0 without a separate check. */
static const SymType s_types[T_COUNT] = {
    [T_UDINT] = {IECVARACC_TYPE_UDINT, 4, 0, 0},
    [T_BOOL] = {IECVARACC_TYPE_BOOL, 1, 0, 0},
    [T_INT] = {IECVARACC_TYPE_INT, 2, 0, 0},
    [T_VALUES] = {IECVARACC_TYPE_ARRAY, 8, T_INT, 4},
    [T_RECORD] = {IECVARACC_TYPE_USERDEF, sizeof(TestAppRecordType), N_COUNT, 2},
    [T_DINT] = {IECVARACC_TYPE_DINT, 4, 0, 0},
};

/* Links are node numbers, not pointers; 0 ends a chain. A uint8_t is enough while N_END stays
   below 256. */
typedef struct SymNode {
    const char* pszName;
    uint8_t parent, firstChild, next, type;  /* type 0: a folder */
    uint8_t* pAddress;
} SymNode;

/* Entry N_NONE is all zero too: no links, no type, no address. Methods that index with NodeOf's
   answer depend on that, since an unknown handle lands there. Values and Record have no
   firstChild, so browsing stops at them and their parts are found through the type. */
static const SymNode s_nodes[N_END] = {
    [N_ROOT] = {__iec_application_name, N_NONE, N_GLOBALS, N_NONE, T_NONE, 0},
    [N_GLOBALS] = {"Globals", N_ROOT, N_CYCLES, N_NONE, T_NONE, 0},
    [N_CYCLES] = {"MainCycles", N_GLOBALS, N_NONE, N_FLAG, T_UDINT, (uint8_t*)&TestAppMainCycles},
    [N_FLAG] = {"Flag", N_GLOBALS, N_NONE, N_VALUES, T_BOOL, &TestAppFlag},
    [N_VALUES] = {"Values", N_GLOBALS, N_NONE, N_RECORD, T_VALUES, (uint8_t*)TestAppValues},
    [N_RECORD] = {"Record", N_GLOBALS, N_NONE, N_NONE, T_RECORD, (uint8_t*)&TestAppRecord},
    /* members: listed by their type only */
    [N_COUNT] = {"Count", N_RECORD, N_NONE, N_NONE, T_DINT, (uint8_t*)&TestAppRecord.Count},
    [N_READY] = {"Ready", N_RECORD, N_NONE, N_NONE, T_BOOL, &TestAppRecord.Ready},
};

/* Handles come from the caller, so everything outside 1 to 8 is mapped to N_NONE before it can
   index s_nodes. A type handle such as 103 is refused the same way. */
static uint32_t NodeOf(void* h) {
    uintptr_t n = (uintptr_t)h;
    return n > N_NONE && n < N_END ? (uint32_t)n : N_NONE;
}
/* The same for type handles: 101 to 106 give 1 to 6, while 100 and 107 give T_NONE. */
static uint32_t TypeOf(void* h) {
    uintptr_t t = (uintptr_t)h;
    return t > TYPE_BASE && t < TYPE_BASE + T_COUNT ? (uint32_t)(t - TYPE_BASE) : T_NONE;
}
static void* NodeHandle(uint32_t n) { return (void*)(uintptr_t)n; }
static void* TypeHandle(uint32_t t) { return t != T_NONE ? (void*)(uintptr_t)(TYPE_BASE + t) : 0; }
/* The result pointer is optional for callers; methods report through here so that a null one is
   skipped. */
static void SetResult(uint32_t* pResult, uint32_t result) {
    if (pResult != 0) *pResult = result;
}

/* --- small string and memory helpers (the application links no library) -------------------------- */
static uint32_t Length(const char* s) {
    uint32_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}
/* The text is a piece of a longer path and has no terminator of its own, hence the length. The
   last test refuses a mere prefix: "Fla" does not match "Flag", because name[3] is 'g'. A shorter
   name fails at its terminator, before anything behind it is read. */
static int SameName(const char* name, const char* text, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (name[i] != text[i]) return 0;
    }
    return name[length] == '\0';
}
/* Copying byte by byte puts no alignment demand on the caller's buffer or on an offset inside a
   variable. */
static void CopyBytes(uint8_t* to, const uint8_t* from, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) to[i] = from[i];
}

/* --- paths ---------------------------------------------------------------------------------------- */
typedef struct Found {
    /* For an array element this is still the array's node; offset and size tell the element apart. */
    uint32_t node;
    uint32_t offset;
    uint32_t size;  /* of the part the path names */
} Found;

/* "App1.Globals.Values[2]": each component names a child (or a member of a structure); an array
 * takes one index. */
static int Resolve(const char* path, Found* found) {
    /* N_NONE means that no component has been matched yet, so the first one is compared with the
       root. */
    uint32_t node = N_NONE;
    found->offset = 0;
    while (*path != '\0') {
        uint32_t length = 0;
        while (path[length] != '\0' && path[length] != '.' && path[length] != '[') ++length;
        uint32_t candidate = N_NONE;
        if (node == N_NONE) {
            candidate = N_ROOT;
        } else if (s_nodes[node].type == T_RECORD) {
            /* Record has no firstChild, so its members are reached through the type: the search
               starts at node 7 and steps to 8. */
            candidate = s_types[T_RECORD].element;  /* the members, in node order */
        } else {
            candidate = s_nodes[node].firstChild;
        }
        /* For the record this counts the members still to try. Elsewhere the sibling chain ends by
           itself, and N_END is just a limit it does not reach. */
        uint32_t members = s_nodes[node].type == T_RECORD ? s_types[T_RECORD].count : N_END;
        /* The members test must come before SameName: after both members fail, candidate is 9, one
           past the end of s_nodes, and must not be read. A match on the last member leaves members
           at 1, so it is not mistaken for a miss. */
        while (candidate != N_NONE && members > 0 && !SameName(s_nodes[candidate].pszName, path, length)) {
            candidate = s_nodes[node].type == T_RECORD ? candidate + 1 : s_nodes[candidate].next;
            --members;
        }
        if (candidate == N_NONE || members == 0) return 0;
        node = candidate;
        path += length;
        /* A folder has type T_NONE and so gets size 0. An index that follows replaces this with
           the element's size. */
        found->size = s_types[s_nodes[node].type].size;
        if (*path == '[') {
            const SymType* type = &s_types[s_nodes[node].type];
            uint32_t index = 0;
            ++path;
            /* At least one digit is required, so "Values[]" fails here, as does an index on a
               scalar such as "Flag[0]". */
            if (type->typeClass != IECVARACC_TYPE_ARRAY || *path < '0' || *path > '9') return 0;
            while (*path >= '0' && *path <= '9') index = index * 10 + (uint32_t)(*path++ - '0');
            /* The closing bracket is consumed in the same test. "Values[4]" fails because count is
               4 and indices start at 0. */
            if (*path++ != ']' || index >= type->count) return 0;
            found->size = s_types[type->element].size;
            /* "Values[2]" gives size 2 and offset 2 * 2 = 4, in bytes from the start of the array. */
            found->offset = index * found->size;
        }
        if (*path == '.') ++path;
        else if (*path != '\0') return 0;
    }
    found->node = node;
    /* An empty path never enters the loop and fails here. Found is complete only when the answer
       is non-zero. */
    return node != N_NONE;
}

/* The size of what a var info names: kept by the lookup in the configuration's part. */
static uint32_t PartSize(uint32_t node, const IecVarAccVarInfo* vi) {
    /* Size is checked first because a caller may pass a shorter structure without aConfiguration.
       A zero there means that no size was kept. For "Values[2]" the kept size is 2; without it the
       whole array's 8 is used. */
    if (vi != 0 && vi->Size >= sizeof(IecVarAccVarInfo) && vi->aConfiguration[0] != 0) {
        return (uint32_t)vi->aConfiguration[0];
    }
    return s_types[s_nodes[node].type].size;
}

/* --- the methods ---------------------------------------------------------------------------------- */
static void QueryInterface(void* p);

/* The configuration is fixed and keeps no list of variables, so there is nothing to add or remove
   and success is reported at once. */
static void Accept(void* p) { ((IecVarAccNodeMethod*)p)->Result = 0; }  /* Append/RemoveVariable */
static void Accept3(void* p) { ((IecVarAccNodeVarInfoMethod*)p)->Result = 0; }
static void BeginConfiguration(void* p) { ((IecVarAccBeginVariableConfigurationMethod*)p)->Result = 0; }
static void EndConfiguration(void* p) { ((IecVarAccEndVariableConfigurationMethod*)p)->Result = 0; }
/* Fills the base interface's other cells, so that the table has no null entries; the parameter
   record is left untouched. */
static void Unused(void* p) { (void)p; }

static void BrowseGetRoot(void* p) {
    IecVarAccBrowseGetRootMethod* r = p;
    r->Node = NodeHandle(N_ROOT);
    SetResult(r->pResult, 0);
}
/* Common end of the three browse steps: 16 tells the caller that there is no node in that
   direction, which is also how a walk over siblings ends. */
static void Browse(IecVarAccNodeToNodeMethod* r, uint32_t answer) {
    r->Node = answer != N_NONE ? NodeHandle(answer) : 0;
    SetResult(r->pResult, answer != N_NONE ? 0 : 16);
}
/* No check of the handle is needed: an unknown one reads entry 0, whose links are all N_NONE, and
   is answered with 16. */
static void BrowseDown(void* p) {
    IecVarAccNodeToNodeMethod* r = p;
    Browse(r, s_nodes[NodeOf(r->hNode)].firstChild);
}
/* From MainCycles the walk goes 3, 4, 5, 6 and then ends. Count has no next node, since members
   are listed by GetTypeDesc instead. */
static void BrowseGetNext(void* p) {
    IecVarAccNodeToNodeMethod* r = p;
    Browse(r, s_nodes[NodeOf(r->hNode)].next);
}
static void BrowseUp(void* p) {
    IecVarAccNodeToNodeMethod* r = p;
    Browse(r, s_nodes[NodeOf(r->hNode)].parent);
}
/* An unknown node is told by the value 0, not by the result, which is 0 in both cases. */
static void GetAccessRights(void* p) {
    IecVarAccNodeToWordMethod* r = p;
    r->Value = NodeOf(r->hNode) != N_NONE ? 3 : 0;
    SetResult(r->pResult, 0);
}
static void GetNodeType(void* p) {
    IecVarAccNodeToWordMethod* r = p;
    uint32_t n = NodeOf(r->hNode);
    r->Value = n == N_NONE ? 0 : s_nodes[n].type == T_NONE ? NODE_TYPE_FOLDER : NODE_TYPE_VARIABLE;
    SetResult(r->pResult, n != N_NONE ? 0 : 2);
}
/* The name is handed out as a pointer to the table's own string, not as a copy; the caller must
   not change or free it. */
static void GetNodeName(void* p) {
    IecVarAccNodeToNameMethod* r = p;
    uint32_t n = NodeOf(r->hNode);
    r->Name = n != N_NONE ? s_nodes[n].pszName : 0;
    SetResult(r->pResult, n != N_NONE ? 0 : 2);
}
static void GetNodeName3(void* p) {
    IecVarAccGetNodeName3Method* r = p;
    uint32_t n = NodeOf(r->hNode);
    r->Name = n != N_NONE ? s_nodes[n].pszName : 0;
    SetResult(r->pResult, n != N_NONE ? 0 : 2);
}
/* The parent links lead from the node to the root, so the numbers are collected first and written
   in reverse. For Flag the chain is 4, 2, 1 and the text "App1.Globals.Flag", with 17 returned as
   the length without the terminator. */
static int32_t WritePath(uint32_t n, char* out, int32_t room, uint32_t* pResult) {
    uint32_t chain[N_END];
    uint32_t depth = 0;
    for (uint32_t at = n; at != N_NONE && depth < N_END; at = s_nodes[at].parent) chain[depth++] = at;
    int32_t used = 0;
    while (depth > 0) {
        const char* name = s_nodes[chain[--depth]].pszName;
        const int32_t length = (int32_t)Length(name);
        /* The 2 covers a dot and the terminator. For Flag the last check is 12 + 4 + 2 = 18,
           exactly the bytes needed; a path of the root alone has no dot and asks for one byte more
           than it uses. When room runs out, components already written stay in the buffer
           unterminated, so the caller must go by the result 15. */
        if (out == 0 || used + length + 2 > room) {
            SetResult(pResult, 15);
            return 0;
        }
        if (used > 0) out[used++] = '.';
        CopyBytes((uint8_t*)out + used, (const uint8_t*)name, (uint32_t)length);
        used += length;
    }
    out[used] = '\0';
    SetResult(pResult, 0);
    return used;
}
static void GetNodeFullPath(void* p) {
    IecVarAccGetNodeFullPathMethod* r = p;
    r->Length = WritePath(NodeOf(r->hNode), r->pszPath, r->iLen, r->pResult);
}
static void GetNodeFullPath3(void* p) {
    IecVarAccGetNodeFullPath3Method* r = p;
    r->Length = WritePath(NodeOf(r->hNode), r->pszPath, r->iLen, r->pResult);
}
/* The offset is all this form can pass on about an element. Later calls with that offset therefore
   reach to the end of the variable: for "Values[2]" GetSize2 answers 8 - 4 = 4, where GetSize3
   answers 2. */
static void GetNode(void* p) {
    IecVarAccGetNodeMethod* r = p;
    Found found;
    if (r->pszName == 0 || !Resolve(r->pszName, &found)) {
        r->Node = 0;
        SetResult(r->pResult, 16);
        return;
    }
    if (r->pulOffset != 0) *r->pulOffset = found.offset;
    r->Node = NodeHandle(found.node);
    SetResult(r->pResult, 0);
}
static void GetNode3(void* p) {
    IecVarAccGetNode3Method* r = p;
    Found found;
    /* The var info is required here, as the offset and the size of the part have no other way back
       to the caller. */
    if (r->pszName == 0 || r->pVarInfo == 0 || !Resolve(r->pszName, &found)) {
        r->Node = 0;
        SetResult(r->pResult, 16);
        return;
    }
    r->pVarInfo->Offset = found.offset;
    /* PartSize repeats this size test before it reads the value back; the two must agree. The
       caller has to pass the same var info to the later calls for them to see the element. */
    if (r->pVarInfo->Size >= sizeof(IecVarAccVarInfo)) r->pVarInfo->aConfiguration[0] = found.size;
    r->Node = NodeHandle(found.node);
    SetResult(r->pResult, 0);
}
/* Folders and unknown nodes have no type class and give -1, while the result stays 0. */
static void GetTypeClass(void* p) {
    IecVarAccNodeToIntMethod* r = p;
    uint32_t n = NodeOf(r->hNode);
    r->Value = n != N_NONE && s_nodes[n].type != T_NONE ? s_types[s_nodes[n].type].typeClass : -1;
    SetResult(r->pResult, 0);
}
static void GetTypeClass3(void* p) {
    IecVarAccGetTypeClass3Method* r = p;
    uint32_t n = NodeOf(r->hNode);
    /* The array and its elements share one node, so the handle alone cannot tell them apart; the
       kept part size can: 2 is an element, 8 the whole array. */
    uint32_t t = s_nodes[n].type;
    /* An element of the array is an INT. */
    if (t == T_VALUES && PartSize(n, r->pVarInfo) == s_types[T_INT].size) t = T_INT;
    r->TypeClass = n != N_NONE && t != T_NONE ? s_types[t].typeClass : -1;
    SetResult(r->pResult, 0);
}
static void GetTypeNode(void* p) {
    IecVarAccNodeToNodeMethod* r = p;
    r->Node = TypeHandle(s_nodes[NodeOf(r->hNode)].type);
    SetResult(r->pResult, r->Node != 0 ? 0 : 16);
}
static void GetTypeNode2(void* p) {
    IecVarAccGetTypeNode2Method* r = p;
    r->TypeNode = TypeHandle(s_nodes[NodeOf(r->hNode)].type);
    SetResult(r->pResult, r->TypeNode != 0 ? 0 : 16);
}
static void GetTypeNode3(void* p) {
    IecVarAccGetTypeNode3Method* r = p;
    r->TypeNode = TypeHandle(s_nodes[NodeOf(r->hNode)].type);
    SetResult(r->pResult, r->TypeNode != 0 ? 0 : 16);
}
/* Describes one type by its handle. Unlike most methods here, it reports in the record's own
   Result field, not through a pointer. */
static void GetTypeDesc(void* p) {
    IecVarAccGetTypeDescMethod* r = p;
    const uint32_t t = TypeOf(r->hTypeNode);
    IecVarAccTypeDesc* d = r->pTypeDesc;
    if (t == T_NONE || d == 0) {
        r->Result = 2;
        return;
    }
    d->TypeClass = s_types[t].typeClass;
    d->ulInfo1 = s_types[t].size;
    if (t == T_RECORD) {
        d->Count.iMemberCount = s_types[t].count;
        /* The caller must set pMembers before the call: null to learn just the count, or an array
           of its own with room for that many handles. This allows one call for the count and a
           second one for the members. */
        if (d->Layout.pMembers != 0) {
            /* Members are ordinary nodes, so the handles are 7 and 8 and work with the other node
               methods. */
            for (uint32_t i = 0; i < s_types[t].count; ++i) d->Layout.pMembers[i] = NodeHandle(s_types[t].element + i);
        }
    } else if (t == T_VALUES) {
        d->Count.iDimensions = 1;
        d->Layout.aDims[0].iLower = 0;
        /* The upper bound is inclusive: 4 elements give 0 to 3. */
        d->Layout.aDims[0].iUpper = s_types[t].count - 1;
        d->hElementType = TypeHandle(s_types[t].element);
    }
    r->Result = 0;
}
/* Folders and unknown nodes have no base; null is returned for them whatever the offset, so that
   callers can test the answer instead of getting a pointer made from the offset alone. */
static uint8_t* Address(void* hNode, uint32_t offset) {
    uint8_t* base = s_nodes[NodeOf(hNode)].pAddress;
    return base != 0 ? base + offset : 0;
}
static void GetAddress(void* p) {
    IecVarAccGetAddressMethod* r = p;
    r->Address = Address(r->hNode, 0);
    SetResult(r->pResult, r->Address != 0 ? 0 : 2);
}
static void GetAddress2(void* p) {
    IecVarAccGetAddress2Method* r = p;
    r->Address = Address(r->hNode, r->ulOffset);
    SetResult(r->pResult, r->Address != 0 ? 0 : 2);
}
/* Without a var info the address is that of the whole variable. With the one looked up for
   "Values[2]" it is 4 bytes into TestAppValues. */
static void GetAddress3(void* p) {
    IecVarAccGetAddress3Method* r = p;
    r->Address = Address(r->hNode, r->pVarInfo != 0 ? r->pVarInfo->Offset : 0);
    SetResult(r->pResult, r->Address != 0 ? 0 : 2);
}
static void GetSize(void* p) {
    IecVarAccNodeToDWordMethod* r = p;
    r->Value = s_types[s_nodes[NodeOf(r->hNode)].type].size;
    SetResult(r->pResult, 0);
}
static void GetSize2(void* p) {
    IecVarAccGetSize2Method* r = p;
    const uint32_t size = s_types[s_nodes[NodeOf(r->hNode)].type].size;
    /* The comparison keeps the unsigned subtraction from wrapping: at offset 8 of the 8-byte array
       the answer is 0. */
    r->Size = r->ulOffset < size ? size - r->ulOffset : 0;
    SetResult(r->pResult, 0);
}
static void GetSize3(void* p) {
    IecVarAccGetSize3Method* r = p;
    r->Size = PartSize(NodeOf(r->hNode), r->pVarInfo);
    SetResult(r->pResult, 0);
}
static void GetSwapSize(void* p) {
    IecVarAccNodeToDWordMethod* r = p;
    const uint32_t t = s_nodes[NodeOf(r->hNode)].type;
    /* An array is swapped per element. The record mixes members of different widths, so no single
       unit fits and 1 stands for no swapping. UnitOf applies the same rule to the swap methods;
       change both together. */
    r->Value = t == T_VALUES ? s_types[T_INT].size : t == T_RECORD ? 1 : s_types[t].size;
    SetResult(r->pResult, 0);
}
/* Copies between a part of a variable and a buffer; at most the part from its start on. */
static uint32_t Move(void* hNode, uint32_t offset, uint32_t size, void* buffer, uint32_t count, int write,
                     uint32_t* pResult) {
    uint8_t* at = Address(hNode, offset);
    if (at == 0 || buffer == 0) {
        SetResult(pResult, 2);
        return 0;
    }
    /* A request that is too long is shortened, not refused: 10 bytes from offset 4 of Values copy
       4. The caller learns the real number from the return value. */
    if (count > size) count = size;
    if (write) CopyBytes(at, buffer, count);
    else CopyBytes(buffer, at, count);
    SetResult(pResult, 0);
    return count;
}
static void GetValue(void* p) {
    IecVarAccValueMethod* r = p;
    const uint32_t size = s_types[s_nodes[NodeOf(r->hNode)].type].size;
    /* The offset is tested before the subtraction, which would otherwise wrap and lift Move's
       limit. An offset equal to the size passes and copies nothing. */
    r->Value = r->ulOffset <= size ? Move(r->hNode, r->ulOffset, size - r->ulOffset, r->pBuffer, r->ulSize, 0, r->pResult) : 0;
}
static void SetValue(void* p) {
    IecVarAccValueMethod* r = p;
    const uint32_t size = s_types[s_nodes[NodeOf(r->hNode)].type].size;
    /* The mirror of GetValue, with the write flag set: the bytes go straight into the
       application's variable. */
    r->Value = r->ulOffset <= size ? Move(r->hNode, r->ulOffset, size - r->ulOffset, r->pBuffer, r->ulSize, 1, r->pResult) : 0;
}
static void GetValue3(void* p) {
    IecVarAccValue3Method* r = p;
    const uint32_t n = NodeOf(r->hNode);
    /* Offset and limit both come from the var info, so reading "Values[2]" delivers at most 2
       bytes, even into a larger buffer. */
    r->Value = Move(r->hNode, r->pVarInfo != 0 ? r->pVarInfo->Offset : 0, PartSize(n, r->pVarInfo), r->pBuffer,
                    r->ulSize, 0, r->pResult);
}
static void SetValue3(void* p) {
    IecVarAccValue3Method* r = p;
    const uint32_t n = NodeOf(r->hNode);
    r->Value = Move(r->hNode, r->pVarInfo != 0 ? r->pVarInfo->Offset : 0, PartSize(n, r->pVarInfo), r->pBuffer,
                    r->ulSize, 1, r->pResult);
}
/* Both sides are little-endian here; a swap turns the bytes of each unit around. */
static uint32_t Turn(void* value, uint32_t size, uint32_t unit) {
    uint8_t* b = value;
    /* The unit > 1 test also keeps a unit of 0, which folders and unknown nodes have, from looping
       forever. Just whole units are turned; left-over bytes at the end stay as they are. */
    for (uint32_t at = 0; unit > 1 && b != 0 && at + unit <= size; at += unit) {
        for (uint32_t i = 0; i < unit / 2; ++i) {
            const uint8_t keep = b[at + i];
            /* Swapping the outer pair and moving inwards turns 11 22 33 44 into 44 33 22 11 in
               place; half the unit is enough, as the rest would undo it. */
            b[at + i] = b[at + unit - 1 - i];
            b[at + unit - 1 - i] = keep;
        }
    }
    return size;
}
static uint32_t UnitOf(uint32_t node) {
    const uint32_t t = s_nodes[node].type;
    return t == T_VALUES ? s_types[T_INT].size : t == T_RECORD ? 1 : s_types[t].size;
}
static void Swap(void* p) {
    IecVarAccSwapMethod* r = p;
    /* The swap is done in the caller's buffer, never in the variable; the node is used just to
       find the unit. */
    r->Value = Turn(r->pValue, r->ulSize, UnitOf(NodeOf(r->hNode)));
    SetResult(r->pResult, 0);
}
static void Swap2(void* p) {
    IecVarAccSwap2Method* r = p;
    const uint32_t n = NodeOf(r->hNode);
    const uint32_t size = s_types[s_nodes[n].type].size;
    /* The length is what remains of the variable behind the offset, and pValue is taken to point
       at that part's first byte, so the offset is not added to it. */
    r->Value = Turn(r->pValue, r->ulOffset < size ? size - r->ulOffset : 0, UnitOf(n));
    SetResult(r->pResult, 0);
}
static void Swap3(void* p) {
    IecVarAccSwap3Method* r = p;
    r->Value = Turn(r->pValue, r->pVarInfo != 0 ? r->pVarInfo->ValueSize : 0, UnitOf(NodeOf(r->hNode)));
    SetResult(r->pResult, 0);
}

/* --- the instance and its method tables ------------------------------------------------------------- */
typedef struct TestAppSymbols {
    uint32_t ulReserved;
    /* Each part starts with the pointer to its method table. The first entry of that table holds
       the part's offset in this structure, taken with offsetof so that it follows changes of the
       layout. */
    IecInterfacePart base;
    IecInterfacePart itf72;
    IecInterfacePart itf79;
    /* the cells QueryInterface answers with */
    IecInterfacePart* ref72;
    IecInterfacePart* ref79;
} TestAppSymbols;

/* Base interface: QueryInterface is method 5. */
static IEC_FUNCTION_CELL s_baseCells[6] = {Unused, Unused, Unused, Unused, QueryInterface, Unused};
/* Interface 72, in its method order. */
static IEC_FUNCTION_CELL s_cells72[IECVARACC_METHODS_72] = {
    Accept, BeginConfiguration, BrowseDown, BrowseGetNext, BrowseGetRoot, BrowseUp, EndConfiguration,
    GetAccessRights, GetAddress, GetAddress2, GetNode, GetNodeFullPath, GetNodeName, GetNodeType, GetSize, GetSize2,
    GetSwapSize, GetTypeClass, GetTypeDesc, GetTypeNode, GetTypeNode2, GetValue, Accept, SetValue, Swap, Swap2};
/* Interface 79. */
static IEC_FUNCTION_CELL s_cells79[12] = {Accept3,       GetAddress3, GetNode3,  GetNodeFullPath3,
                                          GetNodeName3,  GetSize3,    GetTypeClass3, GetTypeNode3,
                                          GetValue3,     Accept3,     SetValue3, Swap3};

/* A table entry holds the address of a cell, and the cell holds the function's address. Since
   entry 0 is the offset, cell i sits in entry i + 1. */
#define M(cells, i) {.pMethod = &cells[i]}
static const IecMethodTableEntry s_baseTable[7] = {
    {.ulOffset = offsetof(TestAppSymbols, base)}, M(s_baseCells, 0), M(s_baseCells, 1), M(s_baseCells, 2),
    M(s_baseCells, 3), M(s_baseCells, 4), M(s_baseCells, 5)};
/* The entries are written out by hand for 26 methods and must cover every cell: one left out would
   be a null entry. The cell order decides which method a caller reaches, so a method must not be
   moved. */
static const IecMethodTableEntry s_table72[IECVARACC_METHODS_72 + 1] = {
    {.ulOffset = offsetof(TestAppSymbols, itf72)},
    M(s_cells72, 0),  M(s_cells72, 1),  M(s_cells72, 2),  M(s_cells72, 3),  M(s_cells72, 4),  M(s_cells72, 5),
    M(s_cells72, 6),  M(s_cells72, 7),  M(s_cells72, 8),  M(s_cells72, 9),  M(s_cells72, 10), M(s_cells72, 11),
    M(s_cells72, 12), M(s_cells72, 13), M(s_cells72, 14), M(s_cells72, 15), M(s_cells72, 16), M(s_cells72, 17),
    M(s_cells72, 18), M(s_cells72, 19), M(s_cells72, 20), M(s_cells72, 21), M(s_cells72, 22), M(s_cells72, 23),
    M(s_cells72, 24), M(s_cells72, 25)};
static const IecMethodTableEntry s_table79[13] = {
    {.ulOffset = offsetof(TestAppSymbols, itf79)},
    M(s_cells79, 0), M(s_cells79, 1), M(s_cells79, 2), M(s_cells79, 3),  M(s_cells79, 4),  M(s_cells79, 5),
    M(s_cells79, 6), M(s_cells79, 7), M(s_cells79, 8), M(s_cells79, 9), M(s_cells79, 10), M(s_cells79, 11)};
#undef M

/* Built entirely from constant addresses, so it is ready before any initialisation code runs. The
   two ref members point into this very object; a copy of it would still refer to the original. */
TestAppSymbols TestAppSymbolConfig = {
    .base = {s_baseTable},
    .itf72 = {s_table72},
    .itf79 = {s_table79},
    .ref72 = &TestAppSymbolConfig.itf72,
    .ref79 = &TestAppSymbolConfig.itf79,
};

static void QueryInterface(void* p) {
    IecVarAccQueryInterfaceMethod* r = p;
    TestAppSymbols* self = r->pThis;
    /* The answer is the address of the ref cell, not of the part itself, so it stays valid as long
       as the instance does. Other interface numbers get 0 and result 16. */
    r->QueryInterface = r->ulItfId == IECVARACC_ITF_MAIN      ? &self->ref72
                        : r->ulItfId == IECVARACC_ITF_VARINFO ? &self->ref79
                                                              : 0;
    SetResult(r->pResult, r->QueryInterface != 0 ? 0 : 16);
}

/* --- registration, from the initialisation and the exit code ---------------------------------------- */
void TestAppRegisterSymbols(void) {
    /* Preset to a failure, so that a call that does not write a result is not taken for a
       registration. */
    uint32_t result = 1;
    iecvaraccregisterinstancebase_struct reg;
    /* Just the base part is handed over; the other two interfaces are reached from it through
       QueryInterface. */
    reg.pItf = &TestAppSymbolConfig.base;
    reg.pResult = &result;
    reg.hInterface = 0;
    IEC_CALL(iecvaraccregisterinstancebase, &reg);
    /* A second GlobalInit finds the first registration. */
    if (result == 0 || result == 18) TestAppSymbolHandle = reg.hInterface;
}

void TestAppUnregisterSymbols(void) {
    if (TestAppFailExit != 0) {
        /* The write to address 0 is meant to fault; volatile keeps the compiler from dropping it.
           The steps below are then not reached, so the instance stays registered and the handle
           keeps its value. */
        volatile uint32_t* nowhere = 0;
        *nowhere = 1;
    }
    iecvaraccunregisterinstance_struct unreg;
    unreg.hInterface = TestAppSymbolHandle;
    unreg.Result = 1;
    IEC_CALL(iecvaraccunregisterinstance, &unreg);
    /* Cleared after the call, which still needs the handle. */
    TestAppSymbolHandle = 0;
}
