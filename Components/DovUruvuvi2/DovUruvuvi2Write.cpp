// Writes and forces through monitoring programs: the write list of services 2 and 3, one entry
// with its two passes, the write and force procedures with their events, and the operation
// query that may disable them.
#include "DovUruvuvi2Internal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"

#include <algorithm>

using namespace mon2;

namespace {

constexpr RTS_I32 kInfoWriting = 2;
constexpr RTS_I32 kInfoForcing = 3;

// The word at that depth below the top, when the run left one there.
bool Depth(const Mon2Context& c, RTS_UI32 depth, RTS_UI32* pWord) { return Mon2GetStackValue(&c, depth, pWord) == ERR_OK; }

// The write test of a target, asked as the write pass will run.
bool WritableTarget(Mon2Context& c, RTS_UI32 address, RTS_UI32 size) {
    const RTS_UI32 mode = c.Mode;
    c.Mode = MON2_MODE_WRITE;
    const bool writable = Mon2CheckAccess(&c, address, size, true);
    c.Mode = mode;
    return writable;
}

// The application's area that holds the address and the offset in it.
bool AreaOffset(const ApplicationRecord* pApp, RTS_UI32 address, RTS_UI32 size, RTS_UI16* pusArea, RTS_UI32* pulOffset) {
    RTS_UI16 area = 0;
    if (!InArea(pApp, address, size, &area)) return false;
    *pusArea = area;
    *pulOffset = address - PointerToWord(pApp->AreaAddress[area]);
    return true;
}

// Index of the parameter words in the interpreter's buffer (W-1, W-2, W-3 of the context).
RTS_UI32 ParamWord(const Mon2Context& c, RTS_UI32 back) { return c.StackWords - back; }

// A refusal as a user notification: by a subscriber of a prepare event (denied) or by the
// operation query (disabled).
void LogRefusal(bool bForce, bool bDisabled, ApplicationRecord* pApp, RTS_UI32 refuser) {
    const CmpName name = NameOf(refuser);
    const char* app = pApp != nullptr ? pApp->szName : "";
    const RTS_I32 logClass = LOG_ERROR | LOG_USER_NOTIFY;
    if (bForce && bDisabled) {
        Log(logClass, ERR_FAILED, kInfoForcing, "Forcing disabled on <app>%s</app> from <cmp>%s</cmp>", app, name.text);
    } else if (bForce) {
        Log(logClass, ERR_FAILED, kInfoForcing, "Forcing denied on <app>%s</app> from <cmp>%s</cmp>", app, name.text);
    } else if (bDisabled) {
        Log(logClass, ERR_FAILED, kInfoWriting, "Writing disabled on <app>%s</app> from <cmp>%s</cmp>", app, name.text);
    } else {
        Log(logClass, ERR_FAILED, kInfoWriting, "Writing denied on <app>%s</app> from <cmp>%s</cmp>", app, name.text);
    }
}

bool Post(EventIndex index, RTS_UI16 usParamId, void* pParam) {
    const RTS_HANDLE h = S().events[index].handle.load();
    if (h == RTS_INVALID_HANDLE) return false;
    EventPost2(h, usParamId, MON2EVT_VERSION, pParam);
    return true;
}

// A subscriber's refusal, logged unless the request logged this refuser's refusal of this kind.
void LogDenied(bool bForce, ApplicationRecord* pApp, RTS_UI32 refuser, LoggedRefusals* pLogged) {
    if (pLogged != nullptr) {
        std::vector<RTS_UI32>& logged = bForce ? pLogged->forcing : pLogged->writing;
        if (std::find(logged.begin(), logged.end(), refuser) != logged.end()) return;
        logged.push_back(refuser);
    }
    LogRefusal(bForce, false, pApp, refuser);
}

// The prepare event: true when a subscriber refused the write.
bool PrepareWrite(Mon2WriteEventParam* pParam, ApplicationRecord* pApp, LoggedRefusals* pLogged) {
    if (!Post(kEvtPrepareWrite, MON2EVT_PARAMID_WRITE, pParam) || pParam->Deny == 0) return false;
    LogDenied(false, pApp, pParam->CmpIdDenier, pLogged);
    return true;
}

bool PrepareForce(Mon2ForceEventParam* pParam, ApplicationRecord* pApp, LoggedRefusals* pLogged) {
    if (!Post(kEvtPrepareForce, MON2EVT_PARAMID_FORCE, pParam) || pParam->Deny == 0) return false;
    LogDenied(true, pApp, pParam->CmpIdDenier, pLogged);
    return true;
}

Mon2Result WriteProcedure(Mon2Context& c, ApplicationRecord* pApp, const Mon2WriteEntry& entry, Mon2AddressKind kind,
                          LoggedRefusals* pLogged) {
    RTS_UI32 target = 0;
    switch (kind) {
        case MON2_ADDR_PLAIN: {
            if (!Depth(c, 1, &target)) return MON2_RES_MALFORMED;
            if (!WritableTarget(c, target, entry.Size)) return MON2_RES_ACCESS;
            if (pApp == nullptr) return MON2_RES_REFUSED;
            Mon2WriteEventParam prepare{static_cast<RTS_UI16>(entry.Size), WordToPointer(target), entry.pValue, 0, 0};
            if (PrepareWrite(&prepare, pApp, pLogged)) return MON2_RES_REFUSED;
            break;
        }
        case MON2_ADDR_PROPERTY:
        case MON2_ADDR_SELF:
            break;
        default:
            return MON2_RES_MALFORMED;
    }
    // The same program again, now in write mode: it performs the write itself.
    c.pStack[ParamWord(c, 3)] = 1;
    const Mon2Result result = Mon2RunProtected(&c, MON2_MODE_WRITE, c.CodeLen, c.pCode);
    if (result != MON2_RES_OK) return result;
    if (kind == MON2_ADDR_PLAIN) {
        // The write is done: what a subscriber sets in this record refuses nothing.
        Mon2WriteEventParam done{static_cast<RTS_UI16>(entry.Size), WordToPointer(target), entry.pValue, 0, 0};
        Post(kEvtWriteDone, MON2EVT_PARAMID_WRITE, &done);
    }
    return MON2_RES_OK;
}

// The smallest power of two of bytes that holds the bit.
RTS_UI32 BytesForBit(RTS_UI32 bit) {
    RTS_UI32 bytes = 1;
    while (bit >= bytes * 8) bytes *= 2;
    return bytes;
}

// Fills the reference from what the read-only pass left; 0 or the entry's result.
Mon2Result BuildReference(Mon2Context& c, ApplicationRecord* pApp, const Mon2WriteEntry& entry, Mon2AddressKind kind,
                          AppForceVarRef* pRef, void** ppTarget) {
    *pRef = AppForceVarRef{};
    *ppTarget = nullptr;
    switch (kind) {
        case MON2_ADDR_PLAIN: {
            RTS_UI32 address = 0;
            if (!Depth(c, 1, &address)) return MON2_RES_MALFORMED;
            if (!WritableTarget(c, address, entry.Size)) return MON2_RES_ACCESS;
            if (!AreaOffset(pApp, address, entry.Size, &pRef->Area, &pRef->Offset)) return MON2_RES_MALFORMED;
            pRef->Kind = APP_FORCE_KIND_RANGE;
            pRef->Size = static_cast<RTS_UI16>(entry.Size);
            *ppTarget = WordToPointer(address);
            return MON2_RES_OK;
        }
        case MON2_ADDR_BIT: {
            RTS_UI32 bit = 0, address = 0, bytes = 0;
            if (!Depth(c, 1, &bit) || bit >= 0x10000 || !Depth(c, 2, &address)) return MON2_RES_MALFORMED;
            if (!Depth(c, 3, &bytes)) bytes = BytesForBit(bit);
            // The reference holds the size in 16 bits.
            if (bytes >= 0x10000 || bit >= RTS_UI64{bytes} * 8) return MON2_RES_MALFORMED;
            if (!WritableTarget(c, address, bytes)) return MON2_RES_ACCESS;
            if (!AreaOffset(pApp, address, bytes, &pRef->Area, &pRef->Offset)) return MON2_RES_MALFORMED;
            pRef->Kind = APP_FORCE_KIND_BIT;
            pRef->Bit = static_cast<RTS_UI16>(bit);
            pRef->Size = static_cast<RTS_UI16>(bytes);
            *ppTarget = WordToPointer(address);
            return MON2_RES_OK;
        }
        case MON2_ADDR_PROPERTY: {
            RTS_UI32 instance = 0, setter = 0, getter = 0;
            if (!Depth(c, 1, &instance) || !Depth(c, 2, &setter) || !Depth(c, 3, &getter)) return MON2_RES_MALFORMED;
            RTS_UI16 instanceArea = 0, setterArea = 0, getterArea = 0;
            RTS_UI32 instanceOffset = 0, setterOffset = 0, getterOffset = 0;
            if (!AreaOffset(pApp, instance, 1, &instanceArea, &instanceOffset) ||
                !AreaOffset(pApp, setter, 1, &setterArea, &setterOffset) ||
                !AreaOffset(pApp, getter, 1, &getterArea, &getterOffset) || setterArea != getterArea) {
                return MON2_RES_MALFORMED;
            }
            pRef->Kind = APP_FORCE_KIND_PROPERTY;
            pRef->Area = static_cast<RTS_UI16>(entry.Size);
            pRef->Size = instanceArea;
            pRef->Reserved = getterArea;
            pRef->Offset = instanceOffset;
            pRef->Offset2 = getterOffset;
            pRef->Offset3 = setterOffset;
            return MON2_RES_OK;
        }
        default:
            return MON2_RES_MALFORMED;
    }
}

Mon2Result ForceProcedure(Mon2Context& c, ApplicationRecord* pApp, const Mon2WriteEntry& entry, Mon2AddressKind kind,
                          LoggedRefusals* pLogged) {
    if (entry.Size >= 0x10000) return MON2_RES_MALFORMED;
    if (pApp == nullptr) return MON2_RES_REFUSED;
    AppForceVarRef ref{};
    void* target = nullptr;
    const Mon2Result built = BuildReference(c, pApp, entry, kind, &ref, &target);
    if (built != MON2_RES_OK) return built;

    const RTS_UI16 mode = entry.Kind == MON2_RELEASE_KEEP      ? MON2_FORCEMODE_RELEASE_KEEP
                          : entry.Kind == MON2_RELEASE_RESTORE ? MON2_FORCEMODE_RELEASE_RESTORE
                                                               : MON2_FORCEMODE_FORCE;
    Mon2ForceEventParam prepare{mode, &ref, pApp, target, 0, 0};
    if (PrepareForce(&prepare, pApp, pLogged)) return MON2_RES_REFUSED;

    const Imports& imp = Imp();
    if (entry.Kind == MON2_FORCE) {
        AppForceValue value{};
        if (kind == MON2_ADDR_BIT) {
            value.Value[0] = entry.Size != 0 ? entry.pValue[0] : 0;
        } else if (entry.Size <= sizeof(value.Value)) {
            memcpy(value.Value, entry.pValue, entry.Size);
        } else {
            value.IsPointer = 1;
            value.pValue = entry.pValue;
        }
        if (imp.appAddForceValue == nullptr || imp.appAddForceValue(pApp, &ref, &value) != ERR_OK) {
            return MON2_RES_FORCE_FAILED;
        }
    } else if (imp.appReleaseForceValue != nullptr) {
        // A variable that is not forced has nothing to release, and a release a task's walk holds
        // up is done when the walk ends; any other answer leaves the force in effect.
        const RTS_RESULT released = imp.appReleaseForceValue(pApp, &ref, entry.Kind == MON2_RELEASE_RESTORE ? 1 : 0);
        if (released != ERR_OK && released != ERR_PARAMETER && released != ERR_PENDING) return MON2_RES_FORCE_FAILED;
    }
    // The force is stored (or released): what a subscriber sets in this record refuses nothing.
    Mon2ForceEventParam done{mode, &ref, pApp, target, 0, 0};
    Post(kEvtForceDone, MON2EVT_PARAMID_FORCE, &done);
    return MON2_RES_OK;
}

}  // namespace

namespace mon2 {

bool WritingDisabled(ApplicationRecord* pApp, bool bForce) {
    RTS_UI32 denier = 0;
    if (CMIsOperationDisabled(CMPID_CmpApp, bForce ? MON2_APP_OPERATION_FORCE : MON2_APP_OPERATION_WRITE, &denier) !=
        ERR_OK) {
        return false;
    }
    LogRefusal(bForce, true, pApp, denier);
    return true;
}

Mon2Result ProcessWriteEntry(ApplicationRecord* pApp, const Mon2WriteEntry& entry, RTS_UI32* pStack,
                             RTS_UI32 ulWords, LoggedRefusals* pLogged) {
    if (entry.Kind > MON2_FORCE || pStack == nullptr) return MON2_RES_MALFORMED;
    // The guard and the three parameter words need room beside at least one word of the program.
    if (ulWords < 5) return MON2_RES_MALFORMED;
    ArenaFrame frame;
    const RTS_UI8* code = ArenaCopy(frame, entry.pCode, entry.CodeLen);
    const RTS_UI8* value = ArenaCopy(frame, entry.pValue, entry.Size);
    if (code == nullptr || value == nullptr) return MON2_RES_MALFORMED;

    PlaceGuard(pStack, ulWords);
    Mon2Context c;
    if (Mon2Init(&c, pApp, pStack, ulWords - 1) != ERR_OK) return MON2_RES_MALFORMED;
    c.pValue = value;
    c.ValueLen = entry.Size;
    pStack[ParamWord(c, 1)] = PointerToWord(value);
    pStack[ParamWord(c, 2)] = entry.Size;
    pStack[ParamWord(c, 3)] = 0;

    Mon2Result result = Mon2RunProtected(&c, MON2_MODE_READONLY, entry.CodeLen, code);
    Mon2CheckGuard(pStack[ulWords - 1], code, entry.CodeLen);
    if (result != MON2_RES_OK) return result;
    Mon2AddressKind kind = 0;
    if (!Depth(c, 0, &kind)) return MON2_RES_MALFORMED;
    result = entry.Kind == MON2_WRITE ? WriteProcedure(c, pApp, entry, kind, pLogged)
                                      : ForceProcedure(c, pApp, entry, kind, pLogged);
    Mon2CheckGuard(pStack[ulWords - 1], code, entry.CodeLen);
    return result;
}

Mon2Result ProcessWriteList(ApplicationRecord* pApp, const RTS_UI8* pList, RTS_UI32 ulSize, bool* pbRefused) {
    *pbRefused = false;
    if (pList == nullptr || ulSize <= 8) return MON2_RES_MALFORMED;
    ArenaFrame frame;
    EvalStack stack(frame, nullptr, MON2_STACK_WORDS);
    if (stack.get() == nullptr) return MON2_RES_MALFORMED;
    Mon2Result first = MON2_RES_OK;
    // Asked once per request and kind, on the first entry of that kind: the answer and its log
    // entry hold for every entry of the request (a request of hundreds of entries would
    // otherwise fill the log with one refusal).
    enum class Asked { No, Allowed, Disabled };
    Asked asked[2] = {Asked::No, Asked::No};  // [0] writing, [1] forcing
    // A subscriber's refusals likewise: one line per request, kind and refusing component.
    LoggedRefusals logged;
    RTS_UI32 pos = 0;
    while (ulSize - pos >= 10) {
        Mon2WriteEntry entry{};
        entry.Kind = Le16(pList + pos);
        entry.Size = Le32(pList + pos + 2);
        pos += 6;
        // The value, the program's length and the program must lie in the list.
        if (entry.Size > ulSize - pos || ulSize - pos - entry.Size < 2) return MON2_RES_MALFORMED;
        entry.pValue = pList + pos;
        pos += entry.Size;
        entry.CodeLen = Le16(pList + pos);
        pos += 2;
        if (entry.CodeLen > ulSize - pos) return MON2_RES_MALFORMED;
        entry.pCode = pList + pos;
        pos += entry.CodeLen;

        Mon2Result result = MON2_RES_OK;
        // Writing and forcing are asked about apart: a mode that refuses forces may allow writes.
        bool disabled = false;
        if (entry.Kind <= MON2_FORCE) {
            const bool force = entry.Kind != MON2_WRITE;
            Asked& kind = asked[force ? 1 : 0];
            if (kind == Asked::No) kind = WritingDisabled(pApp, force) ? Asked::Disabled : Asked::Allowed;
            disabled = kind == Asked::Disabled;
        }
        if (disabled) {
            *pbRefused = true;
            result = MON2_RES_REFUSED;
        } else {
            result = ProcessWriteEntry(pApp, entry, stack.get(), MON2_STACK_WORDS, &logged);
        }
        if (first == MON2_RES_OK) first = result;
    }
    return first;
}

}  // namespace mon2
