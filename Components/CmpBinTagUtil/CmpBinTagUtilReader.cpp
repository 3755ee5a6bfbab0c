// The reader: steps through nested tags in place, without copying content; in file mode the
// headers come from the file and each content taken is read into the caller's buffer.
#include "CmpBinTagUtilInternal.h"

#include "SysFileItf.h"

#include <algorithm>
#include <cstring>

using namespace btag;

namespace {

// Walks nested tags by keeping a byte position and a stack of entered tags in the caller's reader
// record. A move first peeks: a position at the current tag's end pops that tag, otherwise the
// next header is decoded, checked against the parent and the data end, and pushed. Entering a data
// tag already puts the position behind its content, so the content is fetched through the stack
// entry and the following move leaves the tag. One of the two init functions must run first, since
// the other calls test the mode, handle and depth it sets. The flat iteration at the end is built
// on these same moves.
bool IsFileMode(const BTagReader* r) { return r->Mode == BTAG_MODE_FILE; }

// Guards against records that were never initialised or hold a depth outside the stack. Null data
// passes only with size 0.
bool Usable(const BTagReader* r) {
    if (r == nullptr || (r->pData == nullptr && r->ulSize > 0) || r->iDepth < -1 || r->iDepth >= BTAG_MAX_DEPTH) {
        return false;
    }
    // In file mode ulSize is the room left in the content buffer, not the data size, so ulPos
    // cannot be compared with it here.
    if (r->Mode == BTAG_MODE_FILE) return IsFileHandle(r->hFile);
    return r->Mode == BTAG_MODE_MEMORY && r->ulPos <= r->ulSize;
}

// Where the data ends: the payload's size, or the file's (positions are 32-bit). False when the
// file cannot tell its size.
bool DataEnd(const BTagReader* r, RTS_UI64* pEnd) {
    if (!IsFileMode(r)) {
        *pEnd = r->ulSize;
        return true;
    }
    RTS_RESULT result = ERR_FAILED;
    // The size is asked anew on each call rather than stored. It is capped at 0xFFFFFFFF because
    // ulPos and the stack entries hold 32-bit positions.
    const RTS_SIZE size = SysFileGetSizeByHandle(r->hFile, &result);
    if (result != ERR_OK) return false;
    *pEnd = std::min<RTS_UI64>(size, 0xFFFFFFFFu);
    return true;
}

// Null means either an unusable reader or no entered tag; callers ask Usable again to choose
// between ERR_PARAMETER and ERR_BTAG_NO_TAG.
const BTagReaderTagEntry* Current(const BTagReader* r) {
    return Usable(r) && r->iDepth >= 0 ? &r->TagStack[r->iDepth] : nullptr;
}

// The sum is formed in 64 bits so that a large length cannot wrap: position 0xFFFFFFF0 with length
// 0x20 gives 0x100000010, which the checks against the data end then reject.
RTS_UI64 EndOf(const BTagReaderTagEntry& e) { return static_cast<RTS_UI64>(e.ulContentPos) + e.ulContentLength; }

// The test is on the decoded id, not on the first wire byte, whose top bit only says that another
// byte follows. The bytes 0x81 0x01 decode to 1 + (1 << 7) = 0x81, a parent tag; the single byte
// 0x01 is a data tag.
bool IsDataTagId(RTS_UI32 id) { return (id & 0x80) == 0; }

// Decodes a header field from the file at ulPos, reading the bytes below bound in small pieces.
VarIntStatus ReadFileVarInt(BTagReader* r, RTS_UI64 bound, RTS_UI32* pValue, RTS_UI32* pBytes) {
    // The decoder lives across pieces, so a padded field may span several reads. A piece may also
    // hold bytes behind the field; that does no harm, because ulPos stays put here and the caller
    // advances it by the decoded byte count alone.
    VarIntDecoder decoder;
    RTS_UI64 at = r->ulPos;
    while (at < bound) {
        RTS_UI8 piece[16];
        // The last piece is cut at the bound, since ReadFromFileAt fails when it cannot deliver
        // every byte asked for.
        const RTS_UI32 take = static_cast<RTS_UI32>(std::min<RTS_UI64>(sizeof(piece), bound - at));
        // A file that delivers less than its size promised ends like the data.
        if (ReadFromFileAt(r->hFile, at, piece, take) != ERR_OK) return VarIntStatus::End;
        for (RTS_UI32 i = 0; i < take; ++i) {
            const VarIntStatus status = decoder.Feed(piece[i]);
            // End means that the field continues, so Ok and Overflow both leave the loop here. The
            // values stored on Overflow are not used by the caller.
            if (status == VarIntStatus::End) continue;
            *pValue = decoder.value;
            *pBytes = decoder.bytes;
            return status;
        }
        at += take;
    }
    return VarIntStatus::End;
}

// Reads one variable-length header field at ulPos. Byte by byte, a byte at or beyond the end
// of the data is ERR_BTAG_BUFFER_END and one at or beyond the parent's end (limit) is
// ERR_BTAG_PARENT_EXCEEDED.
RTS_RESULT ReadHeaderField(BTagReader* r, RTS_UI64 limit, RTS_UI64 dataEnd, RTS_UI32* pValue) {
    // The nearer of the two ends stops the field and also picks the error. With a parent ending at
    // 20 and data ending at 40, a field still unfinished at 20 gives ERR_BTAG_PARENT_EXCEEDED; if
    // both end at 20, it gives ERR_BTAG_BUFFER_END.
    const RTS_UI64 bound = limit < dataEnd ? limit : dataEnd;
    const RTS_UI32 available = bound > r->ulPos ? static_cast<RTS_UI32>(bound - r->ulPos) : 0;
    RTS_UI32 value = 0, bytes = 0;
    const VarIntStatus status = IsFileMode(r) ? ReadFileVarInt(r, bound, &value, &bytes)
                                              : ReadVarInt(r->pData + r->ulPos, available, &value, &bytes);
    switch (status) {
        case VarIntStatus::Overflow:
            return ERR_VALUE_OVERFLOW;
        case VarIntStatus::End:
            return bound >= dataEnd ? ERR_BTAG_BUFFER_END : ERR_BTAG_PARENT_EXCEEDED;
        case VarIntStatus::Ok:
            break;
    }
    // The position moves only after a complete field, so the length field is read right behind the
    // id.
    r->ulPos += bytes;
    *pValue = value;
    return ERR_OK;
}

// Decodes id and length at ulPos and pushes the tag. On any error neither position nor depth has
// changed, so the caller still stands where it was.
RTS_RESULT EnterNext(BTagReader* r) {
    // The new entry goes to index iDepth + 1, so index 49 is the last that fits and a tag below it
    // is refused.
    if (r->iDepth + 1 >= BTAG_MAX_DEPTH) return ERR_BTAG_TOO_DEEP;
    RTS_UI64 dataEnd = 0;
    if (!DataEnd(r, &dataEnd)) return ERR_FAILED;
    const bool inParent = r->iDepth >= 0;
    const RTS_UI64 limit = inParent ? EndOf(r->TagStack[r->iDepth]) : dataEnd;
    const RTS_UI32 start = r->ulPos;
    RTS_UI32 id = 0, length = 0;
    RTS_RESULT result = ReadHeaderField(r, limit, dataEnd, &id);
    if (result == ERR_OK) result = ReadHeaderField(r, limit, dataEnd, &length);
    if (result == ERR_OK) {
        // Subtracting from the limit cannot underflow, as a successful header read leaves ulPos at
        // or before it. With a parent ending at 16 and the child's content starting at 6, a length
        // of 10 fits and 11 does not. Since each parent passed the same check, a child that fits
        // its parent also lies within the data.
        if (inParent && length > limit - r->ulPos) result = ERR_BTAG_PARENT_EXCEEDED;
        else if (!inParent && length > dataEnd - r->ulPos) result = ERR_BTAG_BUFFER_END;
    }
    if (result != ERR_OK) {
        r->ulPos = start;
        return result;
    }
    // The entry is pushed only after all checks, because later calls use its position and length
    // to address content without checking them again.
    BTagReaderTagEntry& e = r->TagStack[++r->iDepth];
    e.TagId = id;
    e.ulContentLength = length;
    e.ulContentPos = r->ulPos;
    // A data tag's content is stepped over at once; it is taken with BTagReaderGetContent.
    if (IsDataTagId(id)) r->ulPos += length;
    return ERR_OK;
}

}  // namespace

// The payload is not copied, so it must outlive the reader and the content pointers taken from it.
// An empty payload is valid: the first move then reports BTAG_READ_END.
RTS_RESULT BTagReaderInit(BTagReader* pReader, RTS_UI8* pData, RTS_UI32 ulSize) {
    if (pReader == nullptr || (pData == nullptr && ulSize > 0)) return ERR_PARAMETER;
    memset(pReader, 0, sizeof(*pReader));
    pReader->pData = pData;
    pReader->ulSize = ulSize;
    pReader->hFile = RTS_INVALID_HANDLE;
    pReader->iDepth = -1;
    pReader->Mode = BTAG_MODE_MEMORY;
    return ERR_OK;
}

// ulPos starts at 0 and reads use absolute positions, so the file's own current position does not
// matter. The buffer receives contents only; headers are decoded from a small local piece.
RTS_RESULT BTagReaderFileInit(BTagReader* pReader, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_HANDLE hFile) {
    if (pReader == nullptr || pBuffer == nullptr || !IsFileHandle(hFile)) return ERR_PARAMETER;
    memset(pReader, 0, sizeof(*pReader));
    pReader->pData = pBuffer;
    pReader->ulSize = ulBufferSize;
    pReader->hFile = hFile;
    pReader->iDepth = -1;
    pReader->Mode = BTAG_MODE_FILE;
    return ERR_OK;
}

RTS_I32 BTagReaderPeekNext(BTagReader* pReader) {
    if (!Usable(pReader)) return BTAG_READ_ERROR;
    if (const BTagReaderTagEntry* e = Current(pReader)) {
        // This test must precede the data tag test: a data tag just entered already has ulPos at
        // its end and has to answer BTAG_READ_LEFT. An empty parent does the same.
        if (pReader->ulPos == EndOf(*e)) return BTAG_READ_LEFT;
        if (IsDataTagId(e->TagId)) return BTAG_READ_ERROR;
        return BTAG_READ_ENTERED;
    }
    RTS_UI64 dataEnd = 0;
    if (!DataEnd(pReader, &dataEnd)) return BTAG_READ_ERROR;
    return pReader->ulPos >= dataEnd ? BTAG_READ_END : BTAG_READ_ENTERED;
}

// Carries out what BTagReaderPeekNext announces. pnResult may be null; at the end of the data the
// call succeeds without changing anything, so it can be repeated.
RTS_RESULT BTagReaderMoveNext(BTagReader* pReader, RTS_I32* pnResult) {
    RTS_I32 outcome = BTAG_READ_ERROR;
    RTS_RESULT result = ERR_PARAMETER;
    if (Usable(pReader)) {
        outcome = BTagReaderPeekNext(pReader);
        switch (outcome) {
            case BTAG_READ_LEFT:
                // Dropping the entry is enough, because ulPos already stands behind the tag, where
                // its next sibling or the parent's end lies.
                --pReader->iDepth;
                result = ERR_OK;
                break;
            case BTAG_READ_END:
                result = ERR_OK;
                break;
            case BTAG_READ_ENTERED:
                result = EnterNext(pReader);
                if (result != ERR_OK) outcome = BTAG_READ_ERROR;
                break;
            default:
                result = ERR_FAILED;
                break;
        }
    }
    if (pnResult != nullptr) *pnResult = outcome;
    return result;
}

// Moves to the end of the current tag without leaving it, so the next BTagReaderMoveNext reports
// BTAG_READ_LEFT. For a parent this passes over all children not yet read.
RTS_RESULT BTagReaderSkipContent(BTagReader* pReader) {
    const BTagReaderTagEntry* e = Current(pReader);
    if (e == nullptr) return Usable(pReader) ? ERR_BTAG_NO_TAG : ERR_PARAMETER;
    // The cast loses nothing for an entered tag, whose end was checked against a data end of at
    // most 0xFFFFFFFF.
    pReader->ulPos = static_cast<RTS_UI32>(EndOf(*e));
    return ERR_OK;
}

RTS_RESULT BTagReaderGetTagId(BTagReader* pReader, RTS_UI32* pulTagId) {
    const BTagReaderTagEntry* e = Current(pReader);
    if (e == nullptr) return Usable(pReader) ? ERR_BTAG_NO_TAG : ERR_PARAMETER;
    if (pulTagId == nullptr) return ERR_PARAMETER;
    *pulTagId = e->TagId;
    return ERR_OK;
}

RTS_RESULT BTagReaderGetTagLen(BTagReader* pReader, RTS_UI32* pulLength) {
    const BTagReaderTagEntry* e = Current(pReader);
    if (e == nullptr) return Usable(pReader) ? ERR_BTAG_NO_TAG : ERR_PARAMETER;
    if (pulLength == nullptr) return ERR_PARAMETER;
    *pulLength = e->ulContentLength;
    return ERR_OK;
}

RTS_RESULT BTagReaderIsDataTag(BTagReader* pReader, RTS_UI32* pbDataTag) {
    const BTagReaderTagEntry* e = Current(pReader);
    if (e == nullptr) return Usable(pReader) ? ERR_BTAG_NO_TAG : ERR_PARAMETER;
    if (pbDataTag == nullptr) return ERR_PARAMETER;
    *pbDataTag = IsDataTagId(e->TagId) ? 1 : 0;
    return ERR_OK;
}

// Also works on a parent tag, whose content is then its children in encoded form. ulPos stays
// unchanged, so taking content does not disturb the walk.
RTS_RESULT BTagReaderGetComplexContent(BTagReader* pReader, RTS_UI8** ppContent, RTS_UI32* pulSize) {
    const BTagReaderTagEntry* e = Current(pReader);
    if (e == nullptr) return Usable(pReader) ? ERR_BTAG_NO_TAG : ERR_PARAMETER;
    if (ppContent == nullptr || pulSize == nullptr) return ERR_PARAMETER;
    if (IsFileMode(pReader)) {
        // Into the caller's buffer, behind the content read before.
        const RTS_UI32 length = e->ulContentLength;
        // A content that does not fit leaves buffer and room untouched, so the walk can go on
        // without it.
        if (length > pReader->ulSize) return ERR_FAILED;
        if (ReadFromFileAt(pReader->hFile, e->ulContentPos, pReader->pData, length) != ERR_OK) return ERR_FAILED;
        *ppContent = pReader->pData;
        *pulSize = length;
        // Moving the start keeps earlier contents intact: with 100 bytes of room, a content of 12
        // leaves 88 for the next. Taking the same content twice uses the room twice.
        pReader->pData += length;
        pReader->ulSize -= length;
        return ERR_OK;
    }
    *ppContent = pReader->pData + e->ulContentPos;
    *pulSize = e->ulContentLength;
    return ERR_OK;
}

RTS_RESULT BTagReaderGetContent(BTagReader* pReader, RTS_UI8** ppContent, RTS_UI32* pulSize) {
    const BTagReaderTagEntry* e = Current(pReader);
    if (e != nullptr && !IsDataTagId(e->TagId)) return ERR_BTAG_NOT_DATA_TAG;
    return BTagReaderGetComplexContent(pReader, ppContent, pulSize);
}

// The length returned includes the terminator if there is one: content "ab" followed by two zero
// bytes has size 4 and gives 3.
RTS_RESULT BTagReaderGetString(BTagReader* pReader, char** ppsz, RTS_UI32* pulLength, RTS_UI32 bForceTerminate) {
    if (ppsz == nullptr || pulLength == nullptr) return ERR_PARAMETER;
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    RTS_RESULT result = BTagReaderGetContent(pReader, &content, &size);
    if (result != ERR_OK) return result;
    if (size == 0) {
        static char s_empty[1] = {'\0'};
        s_empty[0] = '\0';  // in case a caller wrote into it
        *ppsz = s_empty;
        *pulLength = bForceTerminate ? 1 : 0;
        return ERR_OK;
    }
    *ppsz = reinterpret_cast<char*>(content);
    const void* zero = memchr(content, 0, size);
    if (zero != nullptr) {
        *pulLength = static_cast<RTS_UI32>(static_cast<const RTS_UI8*>(zero) - content) + 1;
    } else {
        // The terminator replaces the last character, as there is no room behind the content:
        // "abcd" becomes "abc" with length 4. In memory mode this changes the payload itself.
        // Without bForceTerminate the text stays unterminated and the caller must rely on the
        // length.
        if (bForceTerminate) content[size - 1] = 0;
        *pulLength = size;
    }
    return ERR_OK;
}

// Content pointer and buffer room are not saved. In file mode a restore therefore rewinds the tags
// but not the buffer, and contents taken in between stay where they are.
RTS_RESULT BTagReaderCreateSavepoint(BTagReader* pReader, BTagReaderSavepoint* pSavepoint) {
    if (pReader == nullptr || pSavepoint == nullptr) return ERR_PARAMETER;
    pSavepoint->ulPos = pReader->ulPos;
    memcpy(pSavepoint->TagStack, pReader->TagStack, sizeof(pSavepoint->TagStack));
    pSavepoint->iDepth = pReader->iDepth;
    return ERR_OK;
}

RTS_RESULT BTagReaderRestoreSavepoint(BTagReader* pReader, const BTagReaderSavepoint* pSavepoint) {
    if (!Usable(pReader) || pSavepoint == nullptr) return ERR_PARAMETER;
    const BTagReaderSavepoint& sp = *pSavepoint;
    // Only backwards, and only to a state that lies within the data.
    if (pReader->ulPos < sp.ulPos || sp.iDepth < -1 || sp.iDepth >= BTAG_MAX_DEPTH) return ERR_PARAMETER;
    RTS_UI64 dataEnd = 0;
    if (!DataEnd(pReader, &dataEnd)) return ERR_FAILED;
    // Only the levels in use are checked; entries above iDepth may hold leftovers. All checks come
    // before the first write, so a refused savepoint leaves the reader as it was.
    for (RTS_I32 level = 0; level <= sp.iDepth; ++level) {
        if (EndOf(sp.TagStack[level]) > dataEnd) return ERR_PARAMETER;
    }
    pReader->ulPos = sp.ulPos;
    memcpy(pReader->TagStack, sp.TagStack, sizeof(pReader->TagStack));
    pReader->iDepth = sp.iDepth;
    return ERR_OK;
}

// --- flat iteration -----------------------------------------------------------------------------

namespace {

RTS_UI8* Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return nullptr;
}

// Step 3 of the iteration: the content of the entered data tag, then out of it.
RTS_UI8* TakeDataTag(BTagReader* r, RTS_UI32* pulSize, RTS_RESULT* pResult) {
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    if (BTagReaderGetContent(r, &content, &size) != ERR_OK) return Fail(pResult, ERR_FAILED);
    // The reader must be out of the data tag before returning, so that the next call's peek speaks
    // about the enclosing parent or the top level.
    BTagReaderSkipContent(r);
    RTS_I32 outcome = BTAG_READ_ERROR;
    if (BTagReaderMoveNext(r, &outcome) != ERR_OK) return Fail(pResult, ERR_FAILED);
    if (pulSize != nullptr) *pulSize = size;
    RtsSetResult(pResult, ERR_OK);
    return content;
}

// Step 2: an entered tag; a parent is entered down to its first child.
RTS_UI8* TakeEnteredTag(BTagReader* r, RTS_UI32* pulParentTagId, RTS_UI32* pulTagId, RTS_UI32* pulSize,
                        RTS_RESULT* pResult) {
    RTS_UI32 id = 0;
    if (BTagReaderGetTagId(r, &id) != ERR_OK) return Fail(pResult, ERR_FAILED);
    if (IsDataTagId(id)) {
        *pulParentTagId = 0xFFFFFFFFu;
        *pulTagId = id;
        return TakeDataTag(r, pulSize, pResult);
    }
    // The iteration has no way to report a parent without children, so it fails here instead of
    // passing over it.
    if (BTagReaderPeekNext(r) != BTAG_READ_ENTERED) return Fail(pResult, ERR_FAILED);  // empty parent
    *pulParentTagId = id;
    RTS_I32 outcome = BTAG_READ_ERROR;
    if (BTagReaderMoveNext(r, &outcome) != ERR_OK || outcome != BTAG_READ_ENTERED) return Fail(pResult, ERR_FAILED);
    if (BTagReaderGetTagId(r, pulTagId) != ERR_OK) return Fail(pResult, ERR_FAILED);
    // A child that is itself a parent fails in BTagReaderGetContent and ends up as ERR_FAILED: the
    // iteration covers a single parent level.
    return TakeDataTag(r, pulSize, pResult);
}

}  // namespace

RTS_UI8* BTagReaderGetFirstTag(BTagReader* pReader, RTS_UI32* pulParentTagId, RTS_UI32* pulTagId, RTS_UI32* pulSize,
                               RTS_RESULT* pResult) {
    if (pulParentTagId == nullptr || pulTagId == nullptr || !Usable(pReader)) return Fail(pResult, ERR_PARAMETER);
    RTS_I32 outcome = BTAG_READ_ERROR;
    if (BTagReaderMoveNext(pReader, &outcome) != ERR_OK) return Fail(pResult, ERR_FAILED);
    if (outcome != BTAG_READ_ENTERED) return Fail(pResult, ERR_NO_OBJECT);
    return TakeEnteredTag(pReader, pulParentTagId, pulTagId, pulSize, pResult);
}

// Continues from where the previous call left the reader. For a top-level data tag A followed by
// parent P holding B and C, the calls deliver A with parent 0xFFFFFFFF, B with P, C with P, then
// ERR_NO_OBJECT.
RTS_UI8* BTagReaderGetNextTag(BTagReader* pReader, RTS_UI32* pulParentTagId, RTS_UI32* pulTagId, RTS_UI32* pulSize,
                              RTS_RESULT* pResult) {
    if (pulParentTagId == nullptr || pulTagId == nullptr || !Usable(pReader)) return Fail(pResult, ERR_PARAMETER);
    RTS_I32 outcome = BTAG_READ_ERROR;
    switch (BTagReaderPeekNext(pReader)) {
        case BTAG_READ_ENTERED: {
            // Another tag in the same parent, or at the top level.
            if (BTagReaderMoveNext(pReader, &outcome) != ERR_OK) return Fail(pResult, ERR_FAILED);
            RTS_UI32 id = 0;
            if (BTagReaderGetTagId(pReader, &id) != ERR_OK) return Fail(pResult, ERR_FAILED);
            // A parent that follows a top-level data tag starts its own group.
            if (!IsDataTagId(id)) return TakeEnteredTag(pReader, pulParentTagId, pulTagId, pulSize, pResult);
            *pulTagId = id;
            // pulParentTagId is not written on this path, so the caller must pass the variable
            // still holding the id from the previous call.
            return TakeDataTag(pReader, pulSize, pResult);
        }
        case BTAG_READ_LEFT:
            // The current parent has no children left: out of it and into the next tag.
            BTagReaderSkipContent(pReader);
            // The first move pops the finished parent and the second enters its successor; at the
            // end of the data the second reports BTAG_READ_END, which becomes ERR_NO_OBJECT.
            if (BTagReaderMoveNext(pReader, &outcome) != ERR_OK) return Fail(pResult, ERR_FAILED);
            if (BTagReaderMoveNext(pReader, &outcome) != ERR_OK || outcome != BTAG_READ_ENTERED) {
                return Fail(pResult, ERR_NO_OBJECT);
            }
            return TakeEnteredTag(pReader, pulParentTagId, pulTagId, pulSize, pResult);
        case BTAG_READ_END:
            return Fail(pResult, ERR_NO_OBJECT);
        default:
            return Fail(pResult, ERR_FAILED);
    }
}
