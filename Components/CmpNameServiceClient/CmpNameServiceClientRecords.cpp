// The identification records the callbacks get, made from a checked reply.
#include "CmpNameServiceClientInternal.h"

#include <cstring>

namespace nsclient {

namespace {

// Writes the variable parts behind a fixed part; returns the end.
class Out {
public:
    // Both pointers must belong to one buffer with p at or before end, because the room left is
    // worked out as their difference.
    Out(RTS_UI8* p, RTS_UI8* end) : p_(p), end_(end) {}
    // Compares the size with the room left, so no pointer past the buffer is ever formed. On false
    // nothing is written and the position stays; the callers chain the calls with &&, so the first
    // part that does not fit ends the record.
    bool Put(const void* bytes, RTS_UI32 size) {
        if (size > static_cast<RTS_UI32>(end_ - p_)) return false;
        // A part of length 0 may come with a pointer that must not reach memcpy, which requires
        // valid pointers even for size 0.
        if (size > 0) memcpy(p_, bytes, size);
        p_ += size;
        return true;
    }
    // Stands in for a part the reply lacks: two bytes make an empty UTF-16 name, one byte an empty
    // 8-bit text.
    bool PutZeros(RTS_UI32 size) {
        if (size > static_cast<RTS_UI32>(end_ - p_)) return false;
        memset(p_, 0, size);
        p_ += size;
        return true;
    }

private:
    RTS_UI8* p_;
    RTS_UI8* end_;
};

// The length fields leave out the terminator, so it is added here: 49 characters take 100 bytes.
// The sum is unsigned 32-bit, so even 65535 characters do not wrap.
RTS_UI32 NameBytes(RTS_UI16 chars) { return 2u * (chars + 1u); }

// The parent address handed out: with a parent offset in the reply, the device's own address
// less that many words tells its parent better than what the device knows of it.
struct Parent {
    // Borrowed from the reply's packet or from the sender address inside the Reply, so it must not
    // outlive either.
    const RTS_UI8* bytes;
    RTS_UI16 words;
};
Parent ParentOf(const Reply& r) {
    const NSIdentification& id = r.id;
    Parent parent{r.packet + id.ulParentOff, id.usParentAddressLength};
    // An offset as long as the sender's address or longer names no part of it (taken modulo 256,
    // the difference would reach into words behind the address).
    if (id.header.usVersion > NSVERSION_0102 && id.usParentAddressLength > 0 && id.byParentOffset != 0 &&
        id.byParentOffset < r.sender.ulLength) {
        // A sender of 14 words with offset 1 gives a parent of 13 words; 3 words with offset 2
        // give 1.
        const RTS_UI32 e = r.sender.ulLength - id.byParentOffset;
        // Outside 1 to 13 words the reply's own parent stays. Since a replaced parent had at least
        // one word, the record grows by at most 24 bytes, which the spare room in RecordBuffer
        // covers.
        if (e >= 1 && e <= 13) parent = Parent{reinterpret_cast<const RTS_UI8*>(r.sender.usWords), static_cast<RTS_UI16>(e)};
    }
    return parent;
}

}  // namespace

// Form 1 hands out the parent address just as the reply holds it, without ParentOf, and drops the
// vendor name.
bool MakeRecord1(const Reply& r, RecordBuffer* pOut) {
    const NSIdentification& id = r.id;
    NSNodeInfo info{id.ulTargetId, id.usMaxChannels, id.byReserved, 0, id.usParentAddressLength, id.usNodeNameLength,
                    id.usDeviceNameLength};
    RTS_UI8* base = pOut->bytes;
    // Only 14 of the structure's 16 bytes are copied, as the parent address starts where the tail
    // padding would be.
    memcpy(base, &info, NSNODEINFO_VARIABLE_OFFSET);
    Out out(base + NSNODEINFO_VARIABLE_OFFSET, base + sizeof(pOut->bytes));
    return out.Put(r.packet + id.ulParentOff, 2u * id.usParentAddressLength) &&
           out.Put(r.packet + id.ulNodeNameOff, NameBytes(id.usNodeNameLength)) &&
           out.Put(r.packet + id.ulDeviceNameOff, NameBytes(id.usDeviceNameLength));
}

bool MakeRecord23(const Reply& r, bool form3, RecordBuffer* pOut) {
    const NSIdentification& id = r.id;
    const Parent parent = ParentOf(r);
    // A 0x0101 reply has no vendor name. Length 0 plus a bare terminator keeps the layout that
    // PartsFrom walks.
    const bool hasVendor = id.header.usVersion != NSVERSION_0101;
    NSNodeInfo3 info{};
    // The length must be parent.words, not the reply's, or every name behind a replaced parent
    // would be looked for in the wrong place.
    info.info = NSNodeInfo2{id.usMaxChannels, id.byReserved, 0, parent.words, id.usNodeNameLength,
                            id.usDeviceNameLength, hasVendor ? id.usVendorNameLength : static_cast<RTS_UI16>(0),
                            id.ulTargetType, id.ulTargetId, id.ulTargetVersion};
    info.ulCommunicationFlags = id.ulCommunicationFlags;
    info.bySerialNumberLength = id.bySerialNumberLength;
    info.byOemDataLength = id.byOemDataLength;
    info.byBlkDrvType = id.byBlkDrvType;
    RTS_UI8* base = pOut->bytes;
    const RTS_UI32 fixed = form3 ? sizeof(NSNodeInfo3) : sizeof(NSNodeInfo2);
    // The form 2 fields are the first member of form 3, so copying 24 bytes instead of 40 yields a
    // form 2 record from the same structure.
    memcpy(base, &info, fixed);
    Out out(base + fixed, base + sizeof(pOut->bytes));
    // The order must match PartsFrom, which finds each part only by adding up the lengths before
    // it.
    bool ok = out.Put(parent.bytes, 2u * parent.words) &&
              out.Put(r.packet + id.ulNodeNameOff, NameBytes(id.usNodeNameLength)) &&
              out.Put(r.packet + id.ulDeviceNameOff, NameBytes(id.usDeviceNameLength)) &&
              (hasVendor ? out.Put(r.packet + id.ulVendorNameOff, NameBytes(id.usVendorNameLength)) : out.PutZeros(2));
    if (ok && form3) {
        // Older replies have no serial number: an empty one stands for it.
        ok = id.header.usVersion == NSVERSION_0400
                 ? out.Put(r.packet + id.ulSerialNumberOff, id.bySerialNumberLength + 1u) &&
                       out.Put(r.packet + id.ulOemDataOff, id.byOemDataLength)
                 : out.PutZeros(1);
    }
    return ok;
}

// Clears 47 bytes for form 3 and 31 for form 2, where the last byte is surplus; the rest of the
// buffer is left as it was.
void MakeEmptyRecord(bool form3, RecordBuffer* pOut) {
    // Every field 0, empty node, device and vendor names (and serial number).
    memset(pOut->bytes, 0, (form3 ? sizeof(NSNodeInfo3) : sizeof(NSNodeInfo2)) + 3 * 2 + 1);
}

}  // namespace nsclient

namespace {

const RTS_UI8* Skip(const RTS_UI8* p, RTS_UI32 bytes) { return p + bytes; }

// Walks the parts by the given lengths with no bounds check, so the record must be complete. With
// a parent of 1 word and node and device names of 3 characters, the names start at bytes 2 and 10
// and the vendor name at 18.
NSNodeInfoParts PartsFrom(const RTS_UI8* variable, RTS_UI16 parent, RTS_UI16 node, RTS_UI16 device, RTS_UI16 vendor,
                          bool hasVendor, RTS_UI8 serial, bool hasSerial) {
    NSNodeInfoParts parts{};
    const RTS_UI8* p = variable;
    parts.pParentAddress = reinterpret_cast<const RTS_UI16*>(p);
    p = Skip(p, 2u * parent);
    parts.pwszNodeName = reinterpret_cast<const RTS_WCHAR*>(p);
    p = Skip(p, 2u * (node + 1u));
    parts.pwszDeviceName = reinterpret_cast<const RTS_WCHAR*>(p);
    p = Skip(p, 2u * (device + 1u));
    // Parts that the form does not have keep their null pointers.
    if (!hasVendor) return parts;
    parts.pwszVendorName = reinterpret_cast<const RTS_WCHAR*>(p);
    p = Skip(p, 2u * (vendor + 1u));
    if (!hasSerial) return parts;
    parts.pszSerialNumber = reinterpret_cast<const char*>(p);
    parts.pOemData = Skip(p, serial + 1u);
    return parts;
}

}  // namespace

// Uses the fixed offset 14, since pInfo + 1 would point 2 bytes too far, behind the padding. A
// null record gives all null pointers.
NSNodeInfoParts NSNodeInfoGetParts(const NSNodeInfo* pInfo) {
    if (pInfo == nullptr) return NSNodeInfoParts{};
    return PartsFrom(reinterpret_cast<const RTS_UI8*>(pInfo) + NSNODEINFO_VARIABLE_OFFSET, pInfo->usParentAddressLength,
                     pInfo->usNodeNameLength, pInfo->usDeviceNameLength, 0, false, 0, false);
}

NSNodeInfoParts NSNodeInfo2GetParts(const NSNodeInfo2* pInfo) {
    if (pInfo == nullptr) return NSNodeInfoParts{};
    return PartsFrom(reinterpret_cast<const RTS_UI8*>(pInfo + 1), pInfo->usParentAddressLength, pInfo->usNodeNameLength,
                     pInfo->usDeviceNameLength, pInfo->usVendorNameLength, true, 0, false);
}

// Forms 2 and 3 have no tail padding, so pInfo + 1 is exactly where the variable part starts.
NSNodeInfoParts NSNodeInfo3GetParts(const NSNodeInfo3* pInfo) {
    if (pInfo == nullptr) return NSNodeInfoParts{};
    const NSNodeInfo2& i = pInfo->info;
    return PartsFrom(reinterpret_cast<const RTS_UI8*>(pInfo + 1), i.usParentAddressLength, i.usNodeNameLength,
                     i.usDeviceNameLength, i.usVendorNameLength, true, pInfo->bySerialNumberLength, true);
}
