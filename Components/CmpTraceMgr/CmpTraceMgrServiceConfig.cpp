// Service group 15, the configurations: the tag vocabulary of packets, triggers, conditions,
// records and their variables, and the services that carry them (2 create, 9 a packet's
// configuration, 13 add a record, 14 remove one, 15 a record's variable, 19 a stored file's
// configuration).
//
// Texts and short programs of a request are referred to in place while it is handled; a program
// of more than TRACE_BYTECODE_INLINE bytes is copied into a buffer that the service gives back
// after the operation, which keeps its own copy.
#include "CmpTraceMgrFile.h"
#include "CmpTraceMgrService.h"

#include "SysMemItf.h"

#include <cstdio>

namespace tracemgr::srv {
namespace {

// Variable description sub-tags.
constexpr RTS_UI32 TAG_VAR_NAME = 0x20;
constexpr RTS_UI32 TAG_VAR_FLAGS = 0x21;
constexpr RTS_UI32 TAG_VAR_ADDRESS = 0x22;
constexpr RTS_UI32 TAG_VAR_AREA = 0x23;
constexpr RTS_UI32 TAG_VAR_OFFSET = 0x24;
constexpr RTS_UI32 TAG_VAR_CLASS = 0x25;
constexpr RTS_UI32 TAG_VAR_SIZE = 0x26;
constexpr RTS_UI32 TAG_VAR_PARAMETER = 0x29;
constexpr RTS_UI32 TAG_VAR_MODULE_TYPE = 0x30;
constexpr RTS_UI32 TAG_VAR_INSTANCE = 0x31;
constexpr RTS_UI32 TAG_VAR_INSTANCE_AREA = 0x43;
constexpr RTS_UI32 TAG_VAR_INSTANCE_OFFSET = 0x44;
constexpr RTS_UI32 TAG_VAR_PROPERTY_AREA = 0x45;
constexpr RTS_UI32 TAG_VAR_PROPERTY_OFFSET = 0x46;
constexpr RTS_UI32 TAG_VAR_CODE = 0x4D;
constexpr RTS_UI32 TAG_VAR_CODE_SIZE = 0x4E;
// Trigger sub-tags (inside 0x86).
constexpr RTS_UI32 TAG_TRG_LEVEL = 0x30;
// The trigger's numbers 0x30 and 0x31 are also the module type and instance of a variable. They
// don't collide because the trigger variable lies in its own block 0x83, one level further down,
// and ReadTrigger hands only that block's content to Variable.
constexpr RTS_UI32 TAG_TRG_EDGE = 0x31;
constexpr RTS_UI32 TAG_TRG_POSITION = 0x32;
constexpr RTS_UI32 TAG_TRG_FLAGS = 0x33;
constexpr RTS_UI32 TAG_TRG_UPDATES = 0x34;
// Record sub-tags (inside 0x84).
constexpr RTS_UI32 TAG_REC_GRAPH_TYPE = 0x27;
// Record fields and the fields of the record's variable lie side by side in one block 0x84, so the
// two sets must stay disjoint. ReadRecord offers a tag to Variable first, and a record tag that
// took a variable's number would never reach its own case.
constexpr RTS_UI32 TAG_REC_GRAPH_COLOR = 0x28;
constexpr RTS_UI32 TAG_REC_MIN_ACTIVE = 0x32;
constexpr RTS_UI32 TAG_REC_LOWER = 0x33;
constexpr RTS_UI32 TAG_REC_MIN_COLOR = 0x34;
constexpr RTS_UI32 TAG_REC_MAX_ACTIVE = 0x35;
constexpr RTS_UI32 TAG_REC_UPPER = 0x36;
constexpr RTS_UI32 TAG_REC_MAX_COLOR = 0x37;
constexpr RTS_UI32 TAG_REC_YAXIS = 0x38;

// Limit handed to the first, counting read of a stored file in ServiceFileConfig; the second read
// is limited by the count found there.
constexpr RTS_UI32 kFileMaxRecords = 100;
// Tested with &, so it is true for either of the two I/O parameter forms; both fill the same
// IoParameter fields.
constexpr RTS_UI32 kIoParameterFlags = TRACE_ADDR_IOPARAM | TRACE_ADDR_IOPARAM2;

// The variable descriptions of one request with the programs copied for them; the last failure
// of any sub-tag is the request's result.
class DescReader {
public:
    DescReader() = default;
    // Frees the program copies still in the slots. The service's descriptions point at these
    // copies, so the reader has to outlive the operation that is given them; the services declare
    // it as their first local for that.
    ~DescReader() {
        for (RTS_UI8* p : owned_) {
            if (p != nullptr) SysMemFreeData(CMPTRACEMGR_NAME, p);
        }
    }
    // A copied reader would hold the same buffers and free them a second time.
    DescReader(const DescReader&) = delete;
    DescReader& operator=(const DescReader&) = delete;

    RTS_RESULT Result() const { return result_; }
    // Overwrites an earlier failure: a request with a text lacking its terminator and then a
    // failed allocation answers ERR_NO_MEMORY. A good tag afterwards does not clear a failure, as
    // nothing sets the result back to ERR_OK.
    void Fail(RTS_RESULT result) { result_ = result; }

    // Runs one of the Read functions on the content. Those write their output only on success, so
    // a refused content leaves the field as it was and only marks the request as failed; the walk
    // over the other tags goes on.
    template <typename T, typename Reader>
    void Take(Reader read, const RTS_UI8* content, RTS_UI32 size, T* pField) {
        if (!read(content, size, pField)) Fail(ERR_PARAMETER);
    }
    void U32(const RTS_UI8* content, RTS_UI32 size, RTS_UI32* pField) { Take(ReadU32, content, size, pField); }
    void U16(const RTS_UI8* content, RTS_UI32 size, RTS_UI16* pField) { Take(ReadU16, content, size, pField); }
    void Byte(const RTS_UI8* content, RTS_UI32 size, RTS_UI8* pField) { Take(ReadByte, content, size, pField); }
    void Text(const RTS_UI8* content, RTS_UI32 size, const char** pField) { Take(ReadText, content, size, pField); }
    // A float travels as the 32 bits of its representation, low byte first: the bytes 00 00 80 3F
    // give 0x3F800000, which is 1.0. The detour over an integer keeps this independent of the
    // content's alignment and of the host's byte order.
    void Real(const RTS_UI8* content, RTS_UI32 size, float* pField) {
        RTS_UI32 bits = 0;
        if (!ReadU32(content, size, &bits)) {
            Fail(ERR_PARAMETER);
            return;
        }
        memcpy(pField, &bits, sizeof(bits));
    }

    // One sub-tag of a variable description; false for a tag that is none of them.
    bool Variable(RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size, TraceVariableDesc* v) {
        TraceAddress& a = v->Address;
        // The flags as earlier tags left them decide which address tags count, because the kinds
        // of address share their storage. So 0x21 has to come before the address tags: an area tag
        // 0x23 sent ahead of it finds no TRACE_ADDR_AREA, is dropped without a failure and still
        // counts as a variable's tag.
        const RTS_UI32 flags = a.AddrFlags;
        switch (id) {
            case TAG_VAR_NAME:
                Text(content, size, &v->pszName);
                return true;
            case TAG_VAR_FLAGS:
                U32(content, size, &a.AddrFlags);
                return true;
            case TAG_VAR_CLASS:
                U32(content, size, &v->TypeClass);
                return true;
            case TAG_VAR_SIZE:
                U32(content, size, &v->Size);
                return true;
            case TAG_VAR_ADDRESS:
                // The address may come in 4 or 8 bytes, low byte first, matching the two forms
                // WriteAbsolute produces: 00 10 00 20 gives 0x20001000. Another length fails the
                // request.
                if (flags & TRACE_ADDR_ABSOLUTE) {
                    RTS_UI64 address = 0;
                    if (size == 4 || size == 8) {
                        for (RTS_UI32 i = 0; i < size; ++i) address |= RTS_UI64{content[i]} << (8 * i);
                        a.Address = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
                    } else {
                        Fail(ERR_PARAMETER);
                    }
                }
                return true;
            case TAG_VAR_AREA:
                if (flags & TRACE_ADDR_AREA) U16(content, size, &a.Location.Area);
                return true;
            case TAG_VAR_OFFSET:
                // Tag 0x24 serves two kinds, the offset in an area and the byte offset of an I/O
                // parameter. With flags of both kinds set, the area takes it.
                if (flags & TRACE_ADDR_AREA) U32(content, size, &a.Location.Offset);
                else if (flags & kIoParameterFlags) U32(content, size, &a.IoParameter.ByteOffset);
                return true;
            case TAG_VAR_PARAMETER:
                if (flags & kIoParameterFlags) U32(content, size, &a.IoParameter.ParameterID);
                return true;
            case TAG_VAR_MODULE_TYPE:
                if (flags & kIoParameterFlags) U32(content, size, &a.IoParameter.ModuleType);
                return true;
            case TAG_VAR_INSTANCE:
                if (flags & kIoParameterFlags) U32(content, size, &a.IoParameter.Instance);
                return true;
            case TAG_VAR_INSTANCE_AREA:
                if (flags & TRACE_ADDR_PROPERTY) U16(content, size, &a.Property.Instance.Area);
                return true;
            case TAG_VAR_INSTANCE_OFFSET:
                if (flags & TRACE_ADDR_PROPERTY) U32(content, size, &a.Property.Instance.Offset);
                return true;
            case TAG_VAR_PROPERTY_AREA:
                if (flags & TRACE_ADDR_PROPERTY) U16(content, size, &a.Property.PropertyFunction.Area);
                return true;
            case TAG_VAR_PROPERTY_OFFSET:
                if (flags & TRACE_ADDR_PROPERTY) U32(content, size, &a.Property.PropertyFunction.Offset);
                return true;
            case TAG_VAR_CODE_SIZE:
                if (flags & TRACE_ADDR_BYTECODE) {
                    RTS_UI32 length = 0;
                    // A program may have up to 65535 bytes; an announced length of 65536 fails the
                    // request before anything is allocated for it.
                    if (!ReadU32(content, size, &length) || length > 0xFFFF) {
                        Fail(ERR_PARAMETER);
                    } else {
                        // Must run before the new length is stored: Release looks at the old
                        // length to see whether a copied program is there. With a short length
                        // written first, it would return early and the old copy would keep its
                        // slot until the reader ends.
                        Release(a.ByteCode);
                        a.ByteCode.SizeInBytes = length;
                    }
                }
                return true;
            case TAG_VAR_CODE:
                if (flags & TRACE_ADDR_BYTECODE) Code(content, size, &a.ByteCode);
                return true;
            default:
                // Tells ReadRecord to try the tag as one of the record's own. The other callers
                // ignore the return value, so unknown tags are skipped there.
                return false;
        }
    }

    // After the last sub-tag: the address keeps the fields of the kind its value is read by and
    // nothing else of what the tags wrote into it. Handles of a symbolic address never come from
    // a request, and a long program only from this reader's own copy.
    void Finish(TraceVariableDesc* v) const {
        // Flags can change between tags, so the shared storage may hold bytes written for another
        // kind. Building a fresh address and copying only the fields of the final kind keeps such
        // leftovers from being taken for a pointer or a handle.
        const TraceAddress& a = v->Address;
        TraceAddress clean{};
        clean.AddrFlags = a.AddrFlags;
        switch (KindOf(a.AddrFlags)) {
            case AddrKind::Area:
            case AddrKind::AreaPointer:
                clean.Location = a.Location;
                break;
            case AddrKind::Absolute:
                clean.Address = a.Address;
                break;
            case AddrKind::IoParameter:
                clean.IoParameter = a.IoParameter;
                break;
            case AddrKind::Property:
                clean.Property = a.Property;
                break;
            case AddrKind::Symbolic:
                // Whatever the request put into the storage, the operation gets a symbolic address
                // with invalid handles.
                clean.Symbolic = TraceSymbolic{RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr};
                break;
            case AddrKind::ByteCode:
                clean.ByteCode.SizeInBytes = a.ByteCode.SizeInBytes;
                // The length chooses the form: short programs lie in the description itself and
                // the whole inline array is copied, longer ones are reached through pCode. If 0x4E
                // announced a long program and 0x4D never came, pCode is not one of the reader's
                // buffers and is not carried over.
                if (a.ByteCode.SizeInBytes <= TRACE_BYTECODE_INLINE) {
                    memcpy(clean.ByteCode.abyInline, a.ByteCode.abyInline, TRACE_BYTECODE_INLINE);
                } else if (Owns(a.ByteCode.pCode)) {
                    clean.ByteCode.pCode = a.ByteCode.pCode;
                }
                break;
            case AddrKind::None:
                break;
        }
        v->Address = clean;
    }

private:
    // Compares pointer values only and does not follow p, which may consist of bytes that another
    // kind's tag wrote into the shared storage. Null matches nothing, since empty slots are
    // skipped.
    bool Owns(const RTS_UI8* p) const {
        for (const RTS_UI8* slot : owned_) {
            if (slot != nullptr && slot == p) return true;
        }
        return false;
    }
    // The program of the length announced before; a length announced without a program yet.
    void Code(const RTS_UI8* content, RTS_UI32 size, TraceByteCode* code) {
        const RTS_UI32 length = code->SizeInBytes;
        // Without a length from 0x4E before it, the program is ignored and the request does not
        // fail.
        if (length == 0) return;
        // The content may be longer than the program, since a tag can carry fill bytes; only the
        // announced number of bytes is taken. With 10 announced, a content of 12 is accepted and
        // one of 8 refused.
        if (size == 0 || size < length) {
            Fail(ERR_PARAMETER);
            return;
        }
        if (length <= TRACE_BYTECODE_INLINE) {
            memcpy(code->abyInline, content, length);
            return;
        }
        // Returns the slot of a program sent before for the same description, so that repeating
        // 0x4D doesn't use up the three slots.
        Release(*code);
        auto* copy = static_cast<RTS_UI8*>(SysMemAllocData(CMPTRACEMGR_NAME, length, nullptr));
        if (copy == nullptr) {
            Fail(ERR_NO_MEMORY);
            code->pCode = nullptr;
            return;
        }
        memcpy(copy, content, length);
        code->pCode = copy;
        code->SizeInBytes = length;
        // The copy goes into the first free slot, which makes the reader its owner: Finish accepts
        // it from then on and the destructor frees it.
        for (RTS_UI8*& slot : owned_) {
            if (slot == nullptr) {
                slot = copy;
                return;
            }
        }
        // Every program of this request is kept apart; a fourth buffer replaces none.
        SysMemFreeData(CMPTRACEMGR_NAME, copy);
        code->pCode = nullptr;
        Fail(ERR_NO_MEMORY);
    }
    // Forgets a program copied for this description before (a second 0x4E or 0x4D).
    void Release(TraceByteCode& code) {
        // Only a long program has a buffer, and pCode is meaningful only then. The ownership test
        // also covers a length announced without a program, where pCode may hold anything.
        if (code.SizeInBytes <= TRACE_BYTECODE_INLINE || !Owns(code.pCode)) return;
        for (RTS_UI8*& slot : owned_) {
            if (slot != nullptr && slot == code.pCode) {
                SysMemFreeData(CMPTRACEMGR_NAME, slot);
                // An emptied slot can take the next program and keeps the destructor from freeing
                // the buffer again.
                slot = nullptr;
            }
        }
        code.pCode = nullptr;
    }

    RTS_RESULT result_ = ERR_OK;
    // The trigger variable, the condition and one record at most: three programs per request.
    RTS_UI8* owned_[3] = {};
};

// Fills t from the content of block 0x86. Fields without a tag keep what the caller put there, and
// unknown tags are skipped. The caller still has to call Finish on the variable once all tags are
// read.
void ReadTrigger(DescReader& reader, RTS_UI8* pData, RTS_UI32 ulSize, TraceTriggerDesc* t) {
    ForEachTag(pData, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size, bool parent) {
        if (parent) {
            if (id == TAG_TRIGGER_VARIABLE) {
                ForEachTag(content, size, [&](RTS_UI32 sub, RTS_UI8* c, RTS_UI32 s, bool p) {
                    if (!p) reader.Variable(sub, c, s, &t->Variable);
                });
            }
            return;
        }
        switch (id) {
            case TAG_TRG_LEVEL:
                // The level is taken as raw bytes of the field's full width; its meaning depends
                // on the variable's type, which is not looked at here.
                if (size != sizeof(t->Level)) reader.Fail(ERR_PARAMETER);
                else memcpy(t->Level, content, sizeof(t->Level));
                break;
            case TAG_TRG_EDGE:
                reader.Byte(content, size, &t->Edge);
                break;
            case TAG_TRG_POSITION:
                reader.Byte(content, size, &t->Position);
                // Position and number of updates are two ways to say where the trigger lies, and
                // the flag tells which one counts. The later tag wins: 0x32 after 0x34 clears the
                // flag, 0x34 after 0x32 sets it.
                t->Flags &= ~TRACE_TRIGGER_FLAG_UPDATES_GIVEN;
                break;
            case TAG_TRG_UPDATES:
                reader.U32(content, size, &t->UpdatesAfterTrigger);
                t->Flags |= TRACE_TRIGGER_FLAG_UPDATES_GIVEN;
                break;
            case TAG_TRG_FLAGS:
                // Replaces the whole word, including the bit that 0x32 and 0x34 maintain. A sender
                // that relies on that bit being set for it has to put 0x33 before them, or include
                // the bit in the value.
                reader.U32(content, size, &t->Flags);
                break;
            default:
                break;
        }
    });
}

void ReadRecord(DescReader& reader, RTS_UI8* pData, RTS_UI32 ulSize, TraceRecordConfig* r) {
    ForEachTag(pData, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size, bool parent) {
        // Variable returns true for its tags even when it refuses the content or drops it for lack
        // of a flag, so such a tag is not tried again as a record tag. Nested blocks are skipped.
        if (parent || reader.Variable(id, content, size, &r->Variable)) return;
        switch (id) {
            case TAG_REC_GRAPH_COLOR:
                reader.U32(content, size, &r->GraphColor);
                break;
            case TAG_REC_GRAPH_TYPE:
                reader.U32(content, size, &r->GraphType);
                break;
            case TAG_REC_MIN_COLOR:
                reader.U32(content, size, &r->MinWarningColor);
                break;
            case TAG_REC_MAX_COLOR:
                reader.U32(content, size, &r->MaxWarningColor);
                break;
            case TAG_REC_LOWER:
                reader.Real(content, size, &r->CriticalLowerLimit);
                break;
            case TAG_REC_UPPER:
                reader.Real(content, size, &r->CriticalUpperLimit);
                break;
            case TAG_REC_MIN_ACTIVE:
                reader.Byte(content, size, &r->ActivateMinWarning);
                break;
            case TAG_REC_MAX_ACTIVE:
                reader.Byte(content, size, &r->ActivateMaxWarning);
                break;
            case TAG_REC_YAXIS:
                reader.Byte(content, size, &r->YAxis);
                break;
            default:
                break;
        }
    });
}

// --- writing ---------------------------------------------------------------------------------------

// An absolute address in 32 bits where it fits, else in 64.
void WriteAbsolute(BTagWriter* w, const void* pAddress) {
    const auto address = static_cast<RTS_UI64>(reinterpret_cast<uintptr_t>(pAddress));
    // 0xFFFFFFFF still goes out in 4 bytes, 0x100000000 takes 8. The tag is the same for both, so
    // the receiver tells them apart by the content's length.
    if (address <= 0xFFFFFFFFu) WriteU32(w, TAG_VAR_ADDRESS, static_cast<RTS_UI32>(address));
    else WriteU64(w, TAG_VAR_ADDRESS, address);
}

// The address tags of the kind the value is read by (the union holds that kind's fields only).
void WriteAddress(BTagWriter* w, const TraceVariableDesc& v) {
    const TraceAddress& a = v.Address;
    // The flags go first because a reader such as DescReader::Variable needs them to interpret the
    // address tags that follow.
    WriteU32(w, TAG_VAR_FLAGS, a.AddrFlags);
    switch (KindOf(a.AddrFlags)) {
        case AddrKind::Absolute:
            WriteAbsolute(w, a.Address);
            break;
        case AddrKind::Area:
        case AddrKind::AreaPointer:
            WriteU16(w, TAG_VAR_AREA, a.Location.Area);
            WriteU32(w, TAG_VAR_OFFSET, a.Location.Offset);
            break;
        case AddrKind::ByteCode: {
            const RTS_UI32 size = a.ByteCode.SizeInBytes;
            // The same rule as in Finish: the length decides whether the bytes lie inline or
            // behind pCode. A long program without a buffer shows its length and an empty 0x4D, so
            // nothing is read through null.
            const RTS_UI8* code = size > TRACE_BYTECODE_INLINE ? a.ByteCode.pCode : a.ByteCode.abyInline;
            // Length before program, the order in which DescReader accepts them.
            WriteU32(w, TAG_VAR_CODE_SIZE, size);
            WriteBytes(w, TAG_VAR_CODE, code, code != nullptr ? size : 0);
            break;
        }
        // I/O parameters, properties and symbolic addresses appear here with their flags, type
        // class and size only. ServiceRecordConfig has its own switch, which also gives the
        // location of properties and of one I/O form.
        default:
            break;
    }
    WriteU32(w, TAG_VAR_CLASS, v.TypeClass);
    WriteU32(w, TAG_VAR_SIZE, v.Size);
}

// Writes the packet's part of a configuration, for listed packets and for stored files alike; the
// record blocks are added by the caller. All pointers in c must stay valid until it returns.
void WritePacketConfig(BTagWriter* w, const TracePacketConfig& c) {
    WriteText(w, TAG_NAME, c.pszName);
    if (c.pszComment != nullptr && c.pszComment[0] != '\0') WriteText(w, TAG_COMMENT, c.pszComment);
    WriteText(w, TAG_APPLICATION, c.pszApplicationName);
    WriteText(w, TAG_TASK, c.pszIecTaskName);
    WriteU32(w, TAG_EVERY_N, c.EveryNCycles);
    WriteU32(w, TAG_BUFFER_ENTRIES, c.BufferEntries);
    // The pending store is a state of the running packet and not part of its configuration, so
    // that bit is masked out of the reply.
    WriteU32(w, TAG_FLAGS, c.Flags & ~TRACE_PACKET_FLAG_STORE_PENDING);
    // A packet without a trigger shows a zeroed one, so the block 0x86 with its variable block is
    // in each configuration reply. The condition below is different: it is left out unless it has
    // a name.
    const TraceTriggerDesc none{};
    const TraceTriggerDesc& t = c.pTrigger != nullptr ? *c.pTrigger : none;
    BTagWriterStartTag(w, TAG_TRIGGER, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(w, TAG_TRG_LEVEL, BTAG_ALIGN_4_0, 0, t.Level, sizeof(t.Level));
    WriteByte2(w, TAG_TRG_EDGE, t.Edge);
    WriteByte2(w, TAG_TRG_POSITION, t.Position);
    WriteU32(w, TAG_TRG_UPDATES, t.UpdatesAfterTrigger);
    // Written after position and updates on purpose for a reader like ReadTrigger: 0x32 clears the
    // bit for given updates, 0x34 sets it, and the full word then restores the bit as the packet
    // has it.
    WriteU32(w, TAG_TRG_FLAGS, t.Flags);
    BTagWriterStartTag(w, TAG_TRIGGER_VARIABLE, BTAG_ALIGN_4_0, 0);
    if (t.Variable.pszName != nullptr && t.Variable.pszName[0] != '\0') WriteText(w, TAG_VAR_NAME, t.Variable.pszName);
    WriteAddress(w, t.Variable);
    // Blocks are closed in the reverse order of their opening, the variable inside the trigger.
    BTagWriterEndTag(w, TAG_TRIGGER_VARIABLE);
    BTagWriterEndTag(w, TAG_TRIGGER);
    if (c.pCondition != nullptr && c.pCondition->pszName != nullptr && c.pCondition->pszName[0] != '\0') {
        BTagWriterStartTag(w, TAG_CONDITION, BTAG_ALIGN_4_0, 0);
        WriteText(w, TAG_VAR_NAME, c.pCondition->pszName);
        WriteAddress(w, *c.pCondition);
        BTagWriterEndTag(w, TAG_CONDITION);
    }
}

// One record as a block 0x84, with its variable's tags directly among its own. Records from a file
// have no handle on the wire and are written with kNoHandle.
void WriteRecordBlock(BTagWriter* w, RTS_UI32 ulWireId, const TraceRecordConfig& r) {
    BTagWriterStartTag(w, TAG_RECORD_BLOCK, BTAG_ALIGN_4_0, 0);
    WriteU32(w, TAG_RECORD, ulWireId);
    WriteText(w, TAG_VAR_NAME, r.Variable.pszName);
    WriteU32(w, TAG_REC_GRAPH_TYPE, r.GraphType);
    WriteU32(w, TAG_REC_GRAPH_COLOR, r.GraphColor);
    WriteByte(w, TAG_REC_MIN_ACTIVE, r.ActivateMinWarning);
    RTS_UI32 bits = 0;
    // The limit goes out as the bits of the float, the counterpart of DescReader::Real: 1.0 is
    // written as 0x3F800000. A plain conversion to an integer would lose the fraction.
    memcpy(&bits, &r.CriticalLowerLimit, sizeof(bits));
    WriteU32(w, TAG_REC_LOWER, bits);
    WriteU32(w, TAG_REC_MIN_COLOR, r.MinWarningColor);
    WriteByte(w, TAG_REC_MAX_ACTIVE, r.ActivateMaxWarning);
    memcpy(&bits, &r.CriticalUpperLimit, sizeof(bits));
    WriteU32(w, TAG_REC_UPPER, bits);
    WriteU32(w, TAG_REC_MAX_COLOR, r.MaxWarningColor);
    WriteByte(w, TAG_REC_YAXIS, r.YAxis);
    WriteAddress(w, r.Variable);
    BTagWriterEndTag(w, TAG_RECORD_BLOCK);
}

// The address a configuration read from a file shows: none (it is the file's, not this run's).
void ClearAddress(TraceVariableDesc* v) {
    // Name, type class and size stay, so the reply still tells what was traced. Null is accepted.
    if (v != nullptr) v->Address = TraceAddress{};
}

}  // namespace

// Collects the tags into a configuration on the stack, checks it, checks the rights and only then
// creates the packet. The reply is the new handle, a result, or the access-error block. Texts
// point into the request and trigger and condition into this frame, so nothing here may be kept by
// reference after the service returns.
void ServiceCreate(const Request& rq, BTagWriter* w) {
    DescReader reader;
    TracePacketConfig c{};
    TraceTriggerDesc trigger{};
    TraceVariableDesc condition{};
    ForEachTag(rq.pData, rq.ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size, bool parent) {
        if (parent) {
            if (id == TAG_TRIGGER) {
                // A second trigger block is read into the same description: its tags overwrite,
                // and fields it doesn't mention keep the values of the first.
                c.pTrigger = &trigger;
                ReadTrigger(reader, content, size, &trigger);
            } else if (id == TAG_CONDITION) {
                c.pCondition = &condition;
                ForEachTag(content, size, [&](RTS_UI32 sub, RTS_UI8* cc, RTS_UI32 s, bool p) {
                    if (!p) reader.Variable(sub, cc, s, &condition);
                });
            }
            return;
        }
        switch (id) {
            case TAG_NAME:
                reader.Text(content, size, &c.pszName);
                break;
            case TAG_COMMENT:
                reader.Text(content, size, &c.pszComment);
                break;
            case TAG_APPLICATION:
                reader.Text(content, size, &c.pszApplicationName);
                break;
            case TAG_TASK:
                reader.Text(content, size, &c.pszIecTaskName);
                break;
            case TAG_EVERY_N:
                reader.U32(content, size, &c.EveryNCycles);
                break;
            case TAG_BUFFER_ENTRIES:
                reader.U32(content, size, &c.BufferEntries);
                break;
            case TAG_FLAGS:
                reader.U32(content, size, &c.Flags);
                break;
            default:
                break;
        }
    });
    // Comes before the rights check, so a malformed request gets its result whatever the session
    // may do. In ServiceAddRecord it is the other way round.
    if (reader.Result() != ERR_OK) {
        WriteResult(w, reader.Result());
        return;
    }
    // Must run after the last tag and before the creation. Both descriptions are finished even if
    // their blocks were not sent; CreatePacketHeld sees them only through the pointers set above.
    reader.Finish(&trigger.Variable);
    reader.Finish(&condition);
    if (!HasRights(c.pszApplicationName, RIGHT_MODIFY, rq.ulSessionId, w)) return;
    RTS_RESULT result = ERR_FAILED;
    // The handle is the new packet's own, read while it is held: deleted at once by another
    // client, its block may go to another packet, whose handle this client must not get.
    // Clients' packets outlive their channels: they are counted by the client's host.
    OnlineCreator creator{0};
    // Loaded once into a local, so the null test and the call use the same pointer.
    const PFNetServerGetChannelAddress address = Imp().netServerGetChannelAddress.load();
    // Without the import, or when the call fails, the creator's host is 0 and the packet is
    // created all the same.
    if (address == nullptr || address(rq.ulChannelId, &creator.host) != ERR_OK) creator.host = 0;
    TracePacket* p = CreatePacketHeld(&c, &result, &creator);
    if (p == nullptr) {
        WriteResult(w, result);
        return;
    }
    WriteU32(w, TAG_PACKET, p->WireId);
    // Gives up the hold that CreatePacketHeld returned with; p may not be used after this.
    Release(p);
}

// Replies with the packet's configuration followed by a block for each record whose configuration
// can be read. A successful reply has no result tag.
void ServiceConfig(const Request& rq, BTagWriter* w) {
    PacketTarget t;
    if (!TargetPacket(rq, RIGHT_VIEW, w, &t)) return;
    TracePacketConfig c{};
    const RTS_RESULT result = TraceMgrPacketGetConfig(t.hPacket, &c);
    if (result != ERR_OK) {
        WriteResult(w, result);
        return;
    }
    // The configuration points into the packet: it stays while the list lock is held.
    ListLock lock;
    // The packet may have been deleted between TargetPacket and the lock. Its memory is still held
    // by the target, but it no longer counts as existing, so the answer is the one for an unknown
    // handle.
    if (!IsListed(static_cast<TracePacket*>(t.hPacket))) {
        WriteResult(w, ERR_PARAMETER);
        return;
    }
    WritePacketConfig(w, c);
    RTS_RESULT walk = ERR_FAILED;
    // The walk runs under the list lock taken above. It ends at the first invalid handle or the
    // first result that isn't ERR_OK; what was written up to then remains the reply.
    for (RTS_HANDLE r = TraceMgrRecordGetFirst(t.hPacket, &walk); walk == ERR_OK && IsHandle(r);
         r = TraceMgrRecordGetNext(t.hPacket, r, &walk)) {
        TraceRecordConfig rc{};
        // A record that can't be read is left out, and the others still follow.
        if (TraceMgrRecordGetConfig(t.hPacket, r, &rc) != ERR_OK) continue;
        WriteRecordBlock(w, RecordWireId(t.hPacket, r), rc);
    }
}

void ServiceAddRecord(const Request& rq, BTagWriter* w) {
    DescReader reader;
    TraceRecordConfig rc{};
    bool any = false;
    ForEachTag(rq.pData, rq.ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size, bool parent) {
        if (parent && id == TAG_RECORD_BLOCK) {
            // Of several record blocks the last one counts, and it starts from an empty
            // configuration so that nothing of an earlier block mixes in. A long program of a
            // replaced block keeps its slot in the reader until the service ends.
            rc = TraceRecordConfig{};
            any = true;
            ReadRecord(reader, content, size, &rc);
        }
    });
    PacketTarget t;
    // Answers for the handle and the rights come before those for malformed content: a bad record
    // for an unknown packet gets the handle's error.
    if (!TargetPacket(rq, RIGHT_MODIFY, w, &t)) return;
    // A request without a block 0x84 is refused with ERR_PARAMETER even though no tag failed.
    if (reader.Result() != ERR_OK || !any) {
        WriteResult(w, reader.Result() != ERR_OK ? reader.Result() : ERR_PARAMETER);
        return;
    }
    reader.Finish(&rc.Variable);
    RTS_RESULT result = ERR_FAILED;
    RTS_UI32 id = kNoHandle;
    // The new handle comes back through id. The returned pointer is only compared with null and
    // not followed.
    if (AddRecord(static_cast<TracePacket*>(t.hPacket), &rc, &result, &id) != nullptr) WriteU32(w, TAG_RECORD, id);
    else WriteResult(w, result);
}

// The record's handle is resolved inside the operation's lock: a record removed by another client
// and a new one made in its block meanwhile is never taken for the one the request names.
void ServiceRemoveRecord(const Request& rq, BTagWriter* w) {
    PacketTarget t;
    if (!TargetPacket(rq, RIGHT_MODIFY, w, &t)) return;
    // kNoHandle stands for a request without tag 0x41, so a client that sends 0xFFFFFFFF gets the
    // same ERR_PARAMETER.
    const RTS_UI32 id = HandlesOf(rq).record;
    WriteResult(w, id != kNoHandle ? RemoveRecordByWireId(static_cast<TracePacket*>(t.hPacket), id) : ERR_PARAMETER);
}

void ServiceRecordConfig(const Request& rq, BTagWriter* w) {
    PacketTarget t;
    if (!TargetPacket(rq, RIGHT_VIEW, w, &t)) return;
    const RTS_UI32 id = HandlesOf(rq).record;
    // The configuration points into the record: it is found, read and written under one lock.
    ListLock lock;
    auto* p = static_cast<TracePacket*>(t.hPacket);
    // The packet is checked again under the lock, since it may have left the list after
    // TargetPacket. The order of the tests matters: the records are searched only for a given
    // handle on a listed packet.
    TraceRecord* r = id != kNoHandle && IsListed(p) ? RecordByWireId(p, id) : nullptr;
    if (r == nullptr) {
        WriteResult(w, ERR_PARAMETER);
        return;
    }
    TraceRecordConfig rc{};
    CopyRecordConfig(r, &rc);
    const TraceAddress& a = rc.Variable.Address;
    WriteText(w, TAG_VAR_NAME, rc.Variable.pszName);
    WriteU32(w, TAG_VAR_FLAGS, a.AddrFlags);
    // Unlike WriteAddress, this switch shows properties and I/O parameters, but for a program only
    // the flags, type class and size.
    switch (KindOf(a.AddrFlags)) {
        case AddrKind::Absolute:
            WriteAbsolute(w, a.Address);
            break;
        case AddrKind::Area:
        case AddrKind::AreaPointer:
            WriteU16(w, TAG_VAR_AREA, a.Location.Area);
            WriteU32(w, TAG_VAR_OFFSET, a.Location.Offset);
            break;
        case AddrKind::IoParameter:
            // Of the two I/O parameter forms only the one with its connector is shown.
            if ((a.AddrFlags & TRACE_ADDR_IOPARAM2) == 0) break;
            WriteU32(w, TAG_VAR_PARAMETER, a.IoParameter.ParameterID);
            WriteU32(w, TAG_VAR_MODULE_TYPE, a.IoParameter.ModuleType);
            WriteU32(w, TAG_VAR_INSTANCE, a.IoParameter.Instance);
            // The byte offset shares tag 0x24 with the area offset; the flags written first tell
            // the receiver which one it is.
            WriteU32(w, TAG_VAR_OFFSET, a.IoParameter.ByteOffset);
            break;
        case AddrKind::Property:
            WriteU16(w, TAG_VAR_INSTANCE_AREA, a.Property.Instance.Area);
            WriteU32(w, TAG_VAR_INSTANCE_OFFSET, a.Property.Instance.Offset);
            WriteU16(w, TAG_VAR_PROPERTY_AREA, a.Property.PropertyFunction.Area);
            WriteU32(w, TAG_VAR_PROPERTY_OFFSET, a.Property.PropertyFunction.Offset);
            break;
        default:
            break;
    }
    WriteU32(w, TAG_VAR_CLASS, rc.Variable.TypeClass);
    WriteU32(w, TAG_VAR_SIZE, rc.Variable.Size);
}

// Reads the file twice: once without a record array, to learn the application and the number of
// records, then again into an array of that size. The rights check lies between, because the
// application it depends on is known only from the file.
void ServiceFileConfig(const Request& rq, BTagWriter* w) {
    const char* name = nullptr;
    bool bad = false;
    ForEachTag(rq.pData, rq.ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size, bool parent) {
        // With several path tags the last one decides whether the request is good, since each
        // overwrites bad.
        if (!parent && id == TAG_PATH) bad = !ReadText(content, size, &name);
    });
    char path[TRACE_FILE_PATH_SIZE];
    if (bad || name == nullptr || ClientPath(name, path, sizeof(path), false) != ERR_OK) {
        WriteResult(w, ERR_PARAMETER);
        return;
    }
    TracePacketFileConfig file{};
    RTS_UI32 count = 0;
    // With no array to fill, TRACE_ERR_NO_RECORD_ARRAY is the expected outcome here and not a
    // failure: the packet's part is in file and the number of records in count.
    RTS_RESULT result = TraceMgrGetConfigFromFile(path, &file, nullptr, kFileMaxRecords, &count);
    char app[APP_MAX_NAME_LEN + 1] = {};
    if (result == TRACE_ERR_NO_RECORD_ARRAY) {
        // The name is copied because the release below ends the life of the reader's strings. It
        // is cut to the buffer and terminated; a file without a name leaves it empty, which
        // HasRights checks as "Device".
        snprintf(app, sizeof(app), "%s", file.Config.pszApplicationName != nullptr ? file.Config.pszApplicationName : "");
    }
    // Runs for each outcome of the first read, ahead of the early returns, so that none of them
    // has to release anything.
    TraceMgrGetConfigFromFileRelease(&file, nullptr, 0);
    if (result != TRACE_ERR_NO_RECORD_ARRAY || count == 0) {
        WriteResult(w, result);
        return;
    }
    // The configuration is the application's the file names.
    if (!HasRights(app, RIGHT_VIEW, rq.ulSessionId, w)) return;
    auto* records = static_cast<TraceRecordConfig*>(
        SysMemAllocData(CMPTRACEMGR_NAME, sizeof(TraceRecordConfig) * count, nullptr));
    if (records == nullptr) {
        WriteResult(w, ERR_NO_MEMORY);
        return;
    }
    // The allocated memory has no defined content, so each element is set to an empty
    // configuration before the reader gets the array.
    for (RTS_UI32 i = 0; i < count; ++i) records[i] = TraceRecordConfig{};
    RTS_UI32 read = 0;
    // The array's size is passed as the limit, and read tells how many records were filled; the
    // loop and the release below go by read, not by count.
    result = TraceMgrGetConfigFromFile(path, &file, records, count, &read);
    if (result == ERR_OK) {
        // The reader's copies stay with their addresses until they are released; the reply
        // shows copies without them.
        TracePacketConfig shown = file.Config;
        TraceTriggerDesc trigger{};
        TraceVariableDesc condition{};
        if (shown.pTrigger != nullptr) {
            // The copy is shallow: its texts still belong to the reader, and only the address is
            // replaced. The local must live until WritePacketConfig has returned, because shown
            // points to it.
            trigger = *shown.pTrigger;
            ClearAddress(&trigger.Variable);
            shown.pTrigger = &trigger;
        }
        if (shown.pCondition != nullptr) {
            condition = *shown.pCondition;
            ClearAddress(&condition);
            shown.pCondition = &condition;
        }
        WritePacketConfig(w, shown);
        for (RTS_UI32 i = 0; i < read; ++i) {
            TraceRecordConfig copy = records[i];
            ClearAddress(&copy.Variable);
            WriteRecordBlock(w, kNoHandle, copy);
        }
    } else {
        WriteResult(w, result);
    }
    // Reached after success and failure of the second read. The reader's parts are released first
    // because that call needs the array; the array itself belongs to this function and is freed
    // last.
    TraceMgrGetConfigFromFileRelease(&file, records, read);
    SysMemFreeData(CMPTRACEMGR_NAME, records);
}

}  // namespace tracemgr::srv
