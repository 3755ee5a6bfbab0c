// Service 1: the packed and the tagged read list, the answer of one entry with its value, and
// consistent reading against the task cycles of the request's application.
#include "DovUruvuvi2Internal.h"

#include "SysExceptItf.h"
#include "SysTimeItf.h"

#include <algorithm>

using namespace mon2;

namespace {

// Kept free behind the answers: the fill bytes that close tag 0x40 and tag 0x41 after it.
constexpr RTS_UI32 kReplyReserve = 12;
// The room an error answer needs.
constexpr RTS_UI32 kErrorAnswerRoom = 8;

// What every entry of one request uses.
struct ReadRun {
    // Null when the request names no application. ReadService then opens no consistency window,
    // and the null goes on to the evaluation.
    ApplicationRecord* pApp;
    BTagWriter* pWriter;
    RTS_UI32* pStack;  // MON2_STACK_WORDS words
    RTS_UI8* pCode;    // room for the longest program
};

// Stops at 0 instead of letting the unsigned subtraction wrap: 20 free bytes give 8, which just
// admits an error answer, while 12 or fewer give 0.
RTS_UI32 Space(BTagWriter* pWriter) {
    const RTS_UI32 available = BTagWriterGetAvailableBuffer(pWriter);
    return available > kReplyReserve ? available - kReplyReserve : 0;
}

// MON2_RES_OK here means the error has been reported in the list, so the caller goes on with the
// next entry. MON2_RES_REPLY_FULL ends the list.
Mon2Result ErrorAnswer(const ReadRun& run, RTS_UI16 usId, Mon2Result error) {
    if (Space(run.pWriter) < kErrorAnswerRoom) return MON2_RES_REPLY_FULL;
    RTS_UI8 answer[6];
    PutLe16(answer, static_cast<RTS_UI16>((usId & MON2_ID_MASK) | MON2_ANSWER_ERROR));
    PutLe32(answer + 2, error);
    return BTagWriterAppendBlob(run.pWriter, answer, sizeof(answer)) == ERR_OK ? MON2_RES_OK : MON2_RES_REPLY_FULL;
}

// Bytes before the first NUL character (and the NUL) within the size bytes; the size when none
// lies there. False when the read faulted.
bool StringLength(const void* pValue, RTS_UI32 ulSize, bool bWide, RTS_UI32* pulLength) {
    // Starts as the full size, the result when no NUL turns up. It is volatile because a local
    // changed after setjmp has no reliable value after the jump back otherwise.
    volatile RTS_UI32 length = ulSize;
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == ERR_OK) {
        if (bWide) {
            const auto* text = static_cast<const RTS_UI8*>(pValue);
            // Compares byte pairs, so the text needs no alignment, and i + 1 keeps the second byte
            // of an odd size in range. With size 5, offsets 0 and 2 are examined; a zero pair at 2
            // gives length 4.
            for (RTS_UI32 i = 0; i + 1 < ulSize; i += 2) {
                if (text[i] == 0 && text[i + 1] == 0) {
                    // Leaves the for loop alone; the protected block ends through the next
                    // SysExceptTry in the while condition.
                    length = i + 2;
                    break;
                }
            }
        } else if (const void* nul = memchr(pValue, 0, ulSize)) {
            length = static_cast<RTS_UI32>(static_cast<const RTS_UI8*>(nul) - static_cast<const RTS_UI8*>(pValue)) + 1;
        }
    }
    // ERR_OK means an exception was caught. The caller's length stays untouched then.
    if (SysExceptCatch(&frame) == ERR_OK) return false;
    *pulLength = length;
    return true;
}

// Evaluates the entry's program and appends its answer: the value, or the error answer.
Mon2Result Answer(const ReadRun& run, const Mon2ReadEntry& entry) {
    // An entry without its program sub-tag has none (and a length of 0).
    if (entry.CodeLen != 0) memcpy(run.pCode, entry.pCode, entry.CodeLen);
    // The evaluation gets the program in the run's buffer, while the entry itself keeps pointing
    // into the request.
    Mon2ReadEntry copy = entry;
    copy.pCode = run.pCode;
    RTS_UI32 address = 0;
    const Mon2Result evaluated = Mon2EvaluateAddress(run.pApp, MON2_STACK_WORDS, run.pStack, &copy, &address);
    // A failed evaluation concerns this entry alone and becomes its answer. A fault while the
    // value itself is read returns MON2_RES_EXCEPTION instead, which ends the whole list.
    if (evaluated != MON2_RES_OK) return ErrorAnswer(run, entry.Id, evaluated);

    const void* value = WordToPointer(address);
    RTS_UI32 length = entry.Size;
    const bool wide = entry.TypeClass == MON2_TYPECLASS_WSTRING;
    if ((entry.TypeClass == MON2_TYPECLASS_STRING || wide) && !StringLength(value, entry.Size, wide, &length)) {
        return MON2_RES_EXCEPTION;
    }
    // The sum is formed in 64 bits because the size comes from the request: 0xFFFFFFFE + 6 would
    // wrap to 4 in 32 bits and pass the test.
    if (Space(run.pWriter) < RTS_UI64{length} + 6) return MON2_RES_REPLY_FULL;
    RTS_UI8 head[6];
    PutLe16(head, entry.Id);
    PutLe32(head + 2, length);
    // A packed answer carries the id without a length, so a 4 byte value takes 6 bytes there and
    // 10 in the tagged format.
    const RTS_UI32 headSize = entry.Format == MON2_FORMAT_TAGGED ? 6 : 2;
    if (BTagWriterAppendBlob(run.pWriter, head, headSize) != ERR_OK) return MON2_RES_REPLY_FULL;
    if (length == 0) return MON2_RES_OK;
    RTS_UI8* raw = nullptr;
    // Reserves the bytes in the reply first, so the value is copied straight into place without a
    // buffer in between.
    if (BTagWriterAppendRaw(run.pWriter, &raw, length) != ERR_OK) return MON2_RES_REPLY_FULL;
    return ProtectedCopyIn(raw, value, length) ? MON2_RES_OK : MON2_RES_EXCEPTION;
}

RTS_RESULT OpenAnswers(BTagWriter* pWriter) { return BTagWriterStartTag(pWriter, MON2_TAG_ANSWERS, BTAG_ALIGN_4_0, 0); }

// Every exit after OpenAnswers passes through here, so the answers gathered before an error still
// stand in a closed tag. The fill has to precede the end of the tag. If closing fails,
// MON2_RES_REPLY_FULL replaces the result handed in.
Mon2Result CloseAnswers(BTagWriter* pWriter, Mon2Result result) {
    if (BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4_0) != ERR_OK ||
        BTagWriterEndTag(pWriter, MON2_TAG_ANSWERS) != ERR_OK) {
        return MON2_RES_REPLY_FULL;
    }
    return result;
}

Mon2Result ReadPacked(const ReadRun& run, const RTS_UI8* pList, RTS_UI32 ulSize) {
    if (OpenAnswers(run.pWriter) != ERR_OK) return MON2_RES_REPLY_FULL;
    Mon2Result result = MON2_RES_OK;
    // Never exceeds ulSize: each advance follows a check of the bytes left, so ulSize - pos cannot
    // wrap.
    RTS_UI32 pos = 0;
    // What is left at the end, 4 bytes or fewer, is fill.
    while (result == MON2_RES_OK && ulSize - pos > 4) {
        Mon2ReadEntry entry{};
        entry.TypeClass = MON2_TYPECLASS_NONE;
        entry.Format = MON2_FORMAT_PACKED;
        const RTS_UI16 head = Le16(pList + pos);
        pos += 2;
        entry.Id = head & MON2_ID_MASK;
        // The top two bits of the head select the size: 0x8005 >> 14 is 2, and class 2 gives 1u <<
        // 1 = 2 bytes below.
        const RTS_UI32 sizeClass = head >> 14;
        if (sizeClass == MON2_SIZECLASS_EXPLICIT) {
            if (ulSize - pos < 4) return CloseAnswers(run.pWriter, MON2_RES_MALFORMED);
            entry.Size = Le32(pList + pos);
            pos += 4;
        } else {
            entry.Size = 1u << (sizeClass - 1);
        }
        if (ulSize - pos < 2) return CloseAnswers(run.pWriter, MON2_RES_MALFORMED);
        entry.CodeLen = Le16(pList + pos);
        pos += 2;
        // Compared with the rest of the list, so a length reaching past its end is refused before
        // pCode is used.
        if (entry.CodeLen > ulSize - pos) return CloseAnswers(run.pWriter, MON2_RES_MALFORMED);
        entry.pCode = pList + pos;
        pos += entry.CodeLen;
        result = Answer(run, entry);
    }
    return CloseAnswers(run.pWriter, result);
}

// Leaves the tag the reader stands in (its content already passed).
bool Leave(BTagReader* pReader) {
    RTS_I32 outcome = BTAG_READ_ERROR;
    return BTagReaderMoveNext(pReader, &outcome) == ERR_OK && outcome == BTAG_READ_LEFT;
}

// Entry can be evaluated. Skip means a sub-tag was unreadable or too short: the entry gets no
// answer and the list continues. Broken means the reader lost its place, which ends the list as
// malformed.
enum class Decoded { Entry, Skip, Broken };

// The sub-tags of one entry (tag 0x82 entered); the reader leaves it.
Decoded DecodeTagged(BTagReader* pReader, Mon2ReadEntry* pEntry, RTS_UI32* pulCodeRoom) {
    *pEntry = Mon2ReadEntry{};
    pEntry->TypeClass = 0;
    pEntry->Format = MON2_FORMAT_TAGGED;
    // Once false, readable stays false, but the remaining sub-tags are still walked so that the
    // reader ends up behind the entry.
    bool readable = true, hasLength = false;
    RTS_UI32 codeRoom = 0;
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(pReader, &outcome) != ERR_OK) return Decoded::Broken;
        if (outcome == BTAG_READ_LEFT) break;
        if (outcome != BTAG_READ_ENTERED) return Decoded::Broken;
        RTS_UI32 id = 0;
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        BTagReaderGetTagId(pReader, &id);
        if (BTagReaderGetContent(pReader, &content, &size) != ERR_OK) {
            readable = false;
            BTagReaderSkipContent(pReader);
        } else {
            switch (id) {
                case MON2_SUBTAG_ID:
                    if (size >= 2) pEntry->Id = Le16(content); else readable = false;
                    break;
                case MON2_SUBTAG_SIZE:
                    if (size >= 4) pEntry->Size = Le32(content); else readable = false;
                    break;
                case MON2_SUBTAG_TYPECLASS:
                    if (size >= 4) pEntry->TypeClass = Le32(content); else readable = false;
                    break;
                case MON2_SUBTAG_CODELEN:
                    if (size >= 2) pEntry->CodeLen = Le16(content); else readable = false;
                    hasLength = true;
                    break;
                case MON2_SUBTAG_CODE:
                    pEntry->pCode = content;
                    // The bytes really present, kept apart from the stated CodeLen so that
                    // ReadTagged can compare the two before the program is copied.
                    codeRoom = size;
                    break;
                default:
                    break;
            }
        }
        if (!Leave(pReader)) return Decoded::Broken;
    }
    // Without a length the program is the whole content of its sub-tag.
    if (!hasLength) pEntry->CodeLen = static_cast<RTS_UI16>(std::min<RTS_UI32>(codeRoom, MON2_MAX_CODE_LEN));
    *pulCodeRoom = codeRoom;
    return readable ? Decoded::Entry : Decoded::Skip;
}

Mon2Result ReadTagged(const ReadRun& run, BTagReader* pReader) {
    if (OpenAnswers(run.pWriter) != ERR_OK) return MON2_RES_REPLY_FULL;
    Mon2Result result = MON2_RES_OK;
    while (result == MON2_RES_OK) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(pReader, &outcome) != ERR_OK || outcome == BTAG_READ_ERROR) {
            return CloseAnswers(run.pWriter, MON2_RES_MALFORMED);
        }
        if (outcome != BTAG_READ_ENTERED) break;  // the end of the list
        RTS_UI32 id = 0;
        BTagReaderGetTagId(pReader, &id);
        if (id != MON2_TAG_READ_ENTRY) {
            // Tags of other kinds are passed over with their content; Leave then expects to step
            // out of them.
            BTagReaderSkipContent(pReader);
            if (!Leave(pReader)) return CloseAnswers(run.pWriter, MON2_RES_MALFORMED);
            continue;
        }
        Mon2ReadEntry entry{};
        RTS_UI32 codeRoom = 0;
        switch (DecodeTagged(pReader, &entry, &codeRoom)) {
            case Decoded::Broken:
                return CloseAnswers(run.pWriter, MON2_RES_MALFORMED);
            case Decoded::Skip:
                break;
            case Decoded::Entry:
                // A program longer than its sub-tag is answered as malformed; nothing behind the
                // sub-tag is read.
                result = entry.CodeLen > codeRoom ? ErrorAnswer(run, entry.Id, MON2_RES_MALFORMED) : Answer(run, entry);
                break;
        }
    }
    return CloseAnswers(run.pWriter, result);
}

}  // namespace

namespace mon2 {

Mon2Result ReadService(ApplicationRecord* pApp, RTS_UI32 ulListTag, BTagReader* pReader, BTagWriter* pWriter) {
    // Declared before the stack that draws on it, so it is destroyed after it.
    ArenaFrame frame;
    EvalStack stack(frame, nullptr, MON2_STACK_WORDS);
    auto* code = static_cast<RTS_UI8*>(frame.Take(MON2_MAX_CODE_LEN));
    if (stack.get() == nullptr || code == nullptr) return MON2_RES_MALFORMED;
    const ReadRun run{pApp, pWriter, stack.get(), code};
    RTS_UI8* packed = nullptr;
    RTS_UI32 packedSize = 0;
    // The packed content is fetched once and each attempt parses the same bytes. The tagged list
    // is consumed through the reader, which therefore has to be set back for a repeat.
    if (ulListTag == MON2_TAG_PACKED && BTagReaderGetContent(pReader, &packed, &packedSize) != ERR_OK) {
        return MON2_RES_MALFORMED;
    }

    const State& s = S();
    const bool consistent = pApp != nullptr && s.consistencyEnable != 0;
    const RTS_UI32 start = SysTimeGetMs();
    BTagReaderSavepoint readerStart;
    BTagWriterSavepoint writerStart;
    BTagReaderCreateSavepoint(pReader, &readerStart);
    BTagWriterCreateSavepoint(pWriter, &writerStart);
    for (;;) {
        // One window spans the whole list, so the values of all entries are checked together
        // against the task cycles.
        const RTS_HANDLE window = consistent ? AppConsistencyCheckBegin(pApp, nullptr) : RTS_INVALID_HANDLE;
        // Remains the result for a packed list shorter than 4 bytes.
        Mon2Result result = MON2_RES_MALFORMED;
        if (ulListTag == MON2_TAG_READS) {
            result = ReadTagged(run, pReader);
        } else if (packedSize >= 4) {
            result = ReadPacked(run, packed, packedSize);
        }
        bool inconsistent = false;
        if (consistent) {
            // A window that could not be opened counts as inconsistent too, since nothing vouches
            // for the values read.
            inconsistent = window == RTS_INVALID_HANDLE || AppConsistencyCheckEnd(window) != ERR_OK;
            if (inconsistent) {
                // A task cycle began meanwhile: the attempt's answers go.
                BTagWriterRestoreSavepoint(pWriter, &writerStart);
                BTagReaderRestoreSavepoint(pReader, &readerStart);
            }
        }
        // A failed attempt is not repeated. If its window was disturbed as well, the caller gets
        // MON2_RES_INCONSISTENT in place of the error.
        if (result != MON2_RES_OK || !inconsistent) return inconsistent ? MON2_RES_INCONSISTENT : result;
        // Tested after an attempt, so a timeout of 0 still allows one. The unsigned difference
        // survives a wrap of the millisecond counter: from 0xFFFFFFF0 to 0x10 it gives 32.
        if (SysTimeGetMs() - start >= static_cast<RTS_UI32>(s.consistencyTimeout)) return MON2_RES_INCONSISTENT;
    }
}

}  // namespace mon2
