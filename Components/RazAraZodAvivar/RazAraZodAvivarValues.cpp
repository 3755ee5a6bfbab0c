// Values, sizes, swapping and addresses: the operations of interface 79 that fall back to the
// older methods when a configuration lacks them (passing the var info's Offset on), the write
// with its prepare and after events, and a variable's address as an IEC direct address.
#include "RazAraZodAvivarInternal.h"

#include "CMUtlItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"

#include <cstdio>
#include <cstring>

using namespace varacc;

namespace {

using R = IecVarAccInterface;

// ApplicationFlags bits read for direct addresses.
constexpr RTS_UI32 kAppFlagByteOffsets = 0x20000;  // words and double words keep byte offsets
constexpr RTS_UI32 kAppFlagWordBits = 0x40000;     // bits count in 16-bit words

bool Bad(RTS_HANDLE h) { return h == RTS_INVALID_HANDLE; }
// A null var info counts as offset 0, so the older methods can be called with it directly.
RTS_UI32 OffsetOf(const IecVarAccVarInfo* pVarInfo) { return pVarInfo != nullptr ? pVarInfo->Offset : 0; }

// Stores the result through pResult and hands the value back, so one return statement sets both.
// Callers whose value is a bare 0 name T explicitly, since the literal would make it int.
template <typename T>
T Answer(RTS_RESULT* pResult, RTS_RESULT result, T value) {
    RtsSetResult(pResult, result);
    return value;
}

// An invalid event handle means nothing is posted. Handlers get the caller's own struct, not a
// copy, which is how a bDeny set in the prepare event gets back to SetValueWithContext.
void PostSetValue(RTS_HANDLE hEvent, IecVarAccSetValueEventParam* pParam) {
    if (Valid(hEvent)) EventPost2(hEvent, EVTPARAMID_VARACC_SETVALUE, EVTVERSION_VARACC_SETVALUE, pParam);
}

// The size letter and the number of an IEC direct address.
struct DirectAddress {
    // The letter B with a plain byte offset is what remains when Classify finds no better fit.
    char letter = 'B';
    RTS_UI32 offset = 0;
    bool bit = false;
    RTS_UI32 bitNumber = 0;
};

// Starts from a byte address and changes letter and offset only where type, alignment and
// application flags allow it. Without kAppFlagByteOffsets a WORD at byte 6 becomes W3 and a DWORD
// at byte 8 becomes D2; with the flag they are W6 and D8.
DirectAddress Classify(RTS_I32 typeClass, RTS_UI32 offset, const IecVarAccVarInfo* pVarInfo, RTS_UI32 appFlags) {
    DirectAddress a;
    a.offset = offset;
    const bool bitFlag = pVarInfo != nullptr && (pVarInfo->Flags & IECVARACC_VARINFO_FLAG_BIT) != 0;
    RTS_UI32 bitAddition = 0;
    switch (typeClass) {
        case IECVARACC_TYPE_BIT:
        case IECVARACC_TYPE_BOOL:
        case IECVARACC_TYPE_BYTE:
            // A BOOL or BYTE without the bit flag keeps its byte address; a BIT takes the letter X
            // either way.
            if (typeClass != IECVARACC_TYPE_BIT && !bitFlag) break;
            a.letter = 'X';
            if (appFlags & kAppFlagWordBits) {
                // With word-counted bits the odd byte is the upper half of its word, so its bits
                // move up by 8. Byte 5, bit 3 gives 8 * 1 = 8 and offset 2, hence X2.11; byte 4,
                // bit 3 gives X2.3.
                bitAddition = 8 * (offset % 2);
                a.offset = offset / 2;
            }
            break;
        case IECVARACC_TYPE_WORD:
        case IECVARACC_TYPE_INT:
        case IECVARACC_TYPE_UINT:
            if (appFlags & kAppFlagByteOffsets) a.letter = 'W';
            else if (offset % 2 == 0) {
                // The number counts words here, so an odd byte offset has none: a WORD at byte 5
                // stays B5.
                a.letter = 'W';
                a.offset = offset / 2;
            }
            break;
        case IECVARACC_TYPE_DWORD:
        case IECVARACC_TYPE_DINT:
        case IECVARACC_TYPE_UDINT:
            if (appFlags & kAppFlagByteOffsets) a.letter = 'D';
            else if (offset % 4 == 0) {
                // Likewise only multiples of 4 have a double word number: byte 6 stays B6.
                a.letter = 'D';
                a.offset = offset / 4;
            }
            break;
        default:
            break;
    }
    // The flag alone decides whether a bit number follows, whatever the type class. bitAddition is
    // nonzero only for X addresses counted in words.
    if (bitFlag) {
        a.bit = true;
        a.bitNumber = pVarInfo->BitNumber + bitAddition;
    }
    return a;
}

}  // namespace

namespace varacc {

// IecVarAccGetSize3 already falls back to IecVarAccGetSize2, so IecVarAccGetSize, which takes no
// offset, is the last resort. It is asked only on ERR_NOT_IMPLEMENTED; other errors go to the
// caller as they are.
RTS_UI32 SizeOfVariable(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_FAILED;
    RTS_UI32 size = IecVarAccGetSize3(hInterface, hNode, pVarInfo, &result);
    if (result == ERR_NOT_IMPLEMENTED) size = IecVarAccGetSize(hInterface, hNode, &result);
    return Answer(pResult, result, size);
}

// The order is prepare event, write, after event. A denied write returns before anything is
// written and posts no after event; every other outcome posts one, a failed write or an invalid
// handle included.
RTS_UI32 SetValueWithContext(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, void* pValue,
                             RTS_UI32 ulSize, void* pContext, RTS_RESULT* pResult) {
    IecVarAccSetValueEventParam prepare{hInterface, hNode, pVarInfo, pContext, ulSize, pValue, 0, 0};
    RTS_RESULT result = ERR_FAILED;
    RTS_UI32 value = 0;
    bool registered = false;
    bool called = false;
    if (!Bad(hInterface) && !Bad(hNode)) {
        LockedInterface itf(hInterface);
        if (itf) {
            // registered and called outlive the locked block and pick the path behind it: the
            // older write runs only for an interface that was found but has no pfSetValue3.
            registered = true;
            // Callbacks run on the writer's thread with the registry lock held.
            PostSetValue(S().hEvtPrepareSetValue.load(), &prepare);
            // The handlers' answer must be read before the method lookup, as this is the last
            // point where the write can still be stopped.
            if (prepare.bDeny != 0) return Answer<RTS_UI32>(pResult, ERR_OPERATION_DENIED, 0);
            if (IEC_FUNCTION_CELL* pCell = itf->pfSetValue3) {
                IecVarAccValue3Method p{nullptr, hNode, pVarInfo, pValue, ulSize, &result, 0};
                CallMethod(itf.get(), pCell, p);
                value = p.Value;
                called = true;
            }
        }
    }
    // This stands behind the block so that the lock taken there is released first. An unregistered
    // interface skips it and keeps ERR_FAILED and 0.
    if (registered && !called) value = IecVarAccSetValue(hInterface, hNode, pValue, OffsetOf(pVarInfo), ulSize, &result);
    // A fresh struct, so that nothing a prepare handler wrote into the first one reaches the after
    // handlers.
    IecVarAccSetValueEventParam after{hInterface, hNode, pVarInfo, pContext, ulSize, pValue, 0, 0};
    PostSetValue(S().hEvtAfterSetValue.load(), &after);
    return Answer(pResult, result, value);
}

}  // namespace varacc

// CallSlot's answer picks one of three ways: the method ran and own holds its result, the slot is
// empty and the older method reports through pResult itself, or the call failed with ERR_FAILED
// and 0. IecVarAccGetValue3 and IecVarAccSwap3 follow the same pattern.
RTS_UI32 IecVarAccGetSize3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult) {
    if (Bad(hInterface) || Bad(hNode)) return Answer<RTS_UI32>(pResult, ERR_FAILED, 0);
    RTS_RESULT own = ERR_FAILED;
    IecVarAccGetSize3Method p{nullptr, hNode, pVarInfo, &own, 0};
    switch (CallSlot(hInterface, &R::pfGetSize3, p)) {
        case Called::Yes: return Answer(pResult, own, p.Size);
        case Called::NoMethod: return IecVarAccGetSize2(hInterface, hNode, OffsetOf(pVarInfo), pResult);
        default: return Answer<RTS_UI32>(pResult, ERR_FAILED, 0);
    }
}

// The request travels as a flag in the caller's var info, which is why null is refused. The flag
// is clear on return, even if the caller had set it.
RTS_UI32 IecVarAccGetNativeSize(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                RTS_RESULT* pResult) {
    if (pVarInfo == nullptr) return Answer<RTS_UI32>(pResult, ERR_PARAMETER, 0);
    pVarInfo->Flags |= IECVARACC_VARINFO_FLAG_NATIVE_SIZE;
    const RTS_UI32 size = IecVarAccGetSize3(hInterface, hNode, pVarInfo, pResult);
    pVarInfo->Flags &= static_cast<RTS_UI16>(~IECVARACC_VARINFO_FLAG_NATIVE_SIZE);
    return size;
}

RTS_UI32 IecVarAccGetValue3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, void* pBuffer,
                            RTS_UI32 ulSize, RTS_RESULT* pResult) {
    if (Bad(hInterface) || Bad(hNode)) return Answer<RTS_UI32>(pResult, ERR_FAILED, 0);
    RTS_RESULT own = ERR_FAILED;
    IecVarAccValue3Method p{nullptr, hNode, pVarInfo, pBuffer, ulSize, &own, 0};
    switch (CallSlot(hInterface, &R::pfGetValue3, p)) {
        case Called::Yes: return Answer(pResult, own, p.Value);
        case Called::NoMethod:
            return IecVarAccGetValue(hInterface, hNode, pBuffer, OffsetOf(pVarInfo), ulSize, pResult);
        default: return Answer<RTS_UI32>(pResult, ERR_FAILED, 0);
    }
}

RTS_UI32 IecVarAccSetValue3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, void* pValue,
                            RTS_UI32 ulSize, RTS_RESULT* pResult) {
    return SetValueWithContext(hInterface, hNode, pVarInfo, pValue, ulSize, nullptr, pResult);
}

RTS_UI32 IecVarAccSwap3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, void* pValue,
                        RTS_UI32 ulSize, RTS_UI8 bSwap, RTS_RESULT* pResult) {
    // Nothing to swap counts as success, even with invalid handles, because this test comes first.
    if (bSwap == 0) return Answer<RTS_UI32>(pResult, ERR_OK, 0);
    if (Bad(hInterface) || Bad(hNode)) return Answer<RTS_UI32>(pResult, ERR_FAILED, 0);
    // The parameters of pfSwap3 have no size field, so the size goes along in the var info;
    // IecVarAccSwap2 gets it as an argument.
    if (HasValueSize(pVarInfo)) pVarInfo->ValueSize = ulSize;
    RTS_RESULT own = ERR_FAILED;
    IecVarAccSwap3Method p{nullptr, hNode, pVarInfo, pValue, bSwap, &own, 0};
    switch (CallSlot(hInterface, &R::pfSwap3, p)) {
        case Called::Yes: return Answer(pResult, own, p.Value);
        case Called::NoMethod:
            return IecVarAccSwap2(hInterface, hNode, pValue, ulSize, bSwap, OffsetOf(pVarInfo), pResult);
        default: return Answer<RTS_UI32>(pResult, ERR_FAILED, 0);
    }
}

void* IecVarAccGetAddress2(RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulOffset, RTS_RESULT* pResult) {
    if (Bad(hInterface) || Bad(hNode)) return Answer<void*>(pResult, ERR_FAILED, nullptr);
    RTS_RESULT own = ERR_FAILED;
    void* address = nullptr;
    IecVarAccGetAddress2Method p{nullptr, hNode, ulOffset, &own, nullptr};
    switch (CallSlot(hInterface, &R::pfGetAddress2, p)) {
        case Called::Yes: address = p.Address; break;
        case Called::NoMethod:
            address = IecVarAccGetAddress(hInterface, hNode, &own);
            // Adding the offset to a null address would make it non-null, and the return below
            // would report it as ERR_OK.
            if (address != nullptr) address = static_cast<RTS_UI8*>(address) + ulOffset;
            break;
        default: break;
    }
    // A non-null address decides success, whatever own says; own is passed on only when there is
    // no address.
    return Answer(pResult, address != nullptr ? ERR_OK : own, address);
}

void* IecVarAccGetAddress3(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult) {
    if (pVarInfo == nullptr || Bad(hInterface) || Bad(hNode)) return Answer<void*>(pResult, ERR_FAILED, nullptr);
    // Changes the caller's var info: a Size left at 0 is filled in before the method sees it.
    if (pVarInfo->Size == 0) pVarInfo->Size = static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_VALUE);
    RTS_RESULT own = ERR_FAILED;
    void* address = nullptr;
    IecVarAccGetAddress3Method p{nullptr, hNode, pVarInfo, &own, nullptr};
    switch (CallSlot(hInterface, &R::pfGetAddress3, p)) {
        case Called::Yes: address = p.Address; break;
        // An empty slot steps down to IecVarAccGetAddress2, which in turn can step down to
        // IecVarAccGetAddress plus the offset.
        case Called::NoMethod: address = IecVarAccGetAddress2(hInterface, hNode, pVarInfo->Offset, &own); break;
        default: break;
    }
    return Answer(pResult, address != nullptr ? ERR_OK : own, address);
}

// Finds the variable's address, the segment it lies in and its distance from the segment's start,
// then turns these into text such as "%MW3". piLen is both input and output: the room offered,
// then the length needed.
RTS_RESULT IecVarAccGetAddressInfo(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo,
                                   char* pszAddress, RTS_I32* piLen) {
    if (Bad(hInterface) || Bad(hNode) || piLen == nullptr) return ERR_PARAMETER;
    BindApplications();
    RTS_RESULT result = ERR_FAILED;
    void* address = pVarInfo != nullptr ? IecVarAccGetAddress3(hInterface, hNode, pVarInfo, &result)
                                        : IecVarAccGetAddress(hInterface, hNode, &result);
    ApplicationRecord* pApp = nullptr;
    {
        // Only the pointer is fetched under the lock; the segment and type lookups below run
        // without it.
        LockedInterface itf(hInterface);
        if (!itf) return ERR_FAILED;
        pApp = static_cast<ApplicationRecord*>(itf->pApplication);
    }
    if (address == nullptr || pApp == nullptr) return ERR_FAILED;
    RTS_RESULT segmentResult = ERR_FAILED;
    const AppSegment* segment = AppGetSegmentByAddress(pApp, address, &segmentResult);
    if (segment == nullptr || segmentResult != ERR_OK) return ERR_FAILED;
    const char* prefix = nullptr;
    // The tests run in this order, so a type with several of these bits takes the first match.
    if (segment->usType & APP_SEGMENT_MEMORY) prefix = "%M";
    else if (segment->usType & APP_SEGMENT_INPUTS) prefix = "%I";
    else if (segment->usType & APP_SEGMENT_OUTPUTS) prefix = "%Q";
    if (prefix == nullptr) return ERR_NO_OBJECT;

    const RTS_UI8* start = AppGetSegmentAddress(pApp, segment->usType, &segmentResult);
    if (start == nullptr) return ERR_FAILED;
    const RTS_UI32 offset = static_cast<RTS_UI32>(static_cast<const RTS_UI8*>(address) - start);
    RTS_RESULT classResult = ERR_FAILED;
    // A class that Classify does not list yields a byte address, so a failed class lookup does not
    // end the call.
    RTS_I32 typeClass = -1;
    if (pVarInfo != nullptr) typeClass = IecVarAccGetTypeClass3(hInterface, hNode, pVarInfo, &classResult);
    // Without interface 79 the class comes from the older method.
    if (pVarInfo == nullptr || classResult == ERR_NOT_IMPLEMENTED) {
        typeClass = IecVarAccGetTypeClass(hInterface, hNode, &classResult);
    }
    const DirectAddress a = Classify(typeClass, offset, pVarInfo, pApp->ApplicationFlags);

    // Room for the longest text: "%IX4294967295.4294967295". A text cut to fit would name
    // another address, so a room too small for all of it is refused.
    char text[32];
    if (a.bit) {
        snprintf(text, sizeof(text), "%s%c%u.%u", prefix, a.letter, static_cast<unsigned>(a.offset),
                 static_cast<unsigned>(a.bitNumber));
    } else {
        snprintf(text, sizeof(text), "%s%c%u", prefix, a.letter, static_cast<unsigned>(a.offset));
    }
    // The terminating zero counts: "%MW3" needs 5.
    const RTS_I32 needed = static_cast<RTS_I32>(strlen(text) + 1);
    // A null buffer only asks for the length, so the value passed in *piLen does not matter here.
    if (pszAddress == nullptr) {
        *piLen = needed;
        return ERR_OK;
    }
    if (*piLen <= 0) return ERR_PARAMETER;
    // The buffer stays untouched and the caller learns the length for a second try.
    if (*piLen < needed) {
        *piLen = needed;
        return ERR_BUFFERSIZE;
    }
    memcpy(pszAddress, text, static_cast<size_t>(needed));
    *piLen = needed;
    return ERR_OK;
}
