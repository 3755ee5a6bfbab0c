// Reading a request tag by tag, writing reply tags, and the event that a request container
// carries (services 4 and 6).
#include "CmpVisuServerInternal.h"

#include "SysMemItf.h"

#include <cstring>

namespace visusrv {

// --- the step-wise walk ----------------------------------------------------------------------------

bool ServiceCall::Next(TagView* pTag) {
    // The outcome starts as an error, so only a move that really entered a tag counts. False
    // covers both a failed read and a move that enters nothing, and the loops that call this end
    // on either.
    RTS_I32 outcome = BTAG_READ_ERROR;
    if (!Check(BTagReaderMoveNext(&reader, &outcome)) || outcome != BTAG_READ_ENTERED) return false;
    *pTag = TagView{};
    // Content and size are read for data tags only. For a container the method still returns true,
    // with both left at their cleared defaults, so callers must look at data before touching
    // content.
    RTS_UI32 isData = 0;
    if (!Check(BTagReaderGetTagId(&reader, &pTag->id)) || !Check(BTagReaderIsDataTag(&reader, &isData))) return false;
    pTag->data = isData != 0;
    if (pTag->data) return Check(BTagReaderGetContent(&reader, &pTag->content, &pTag->size));
    return true;
}

// Leaves the tag that Next() entered: its remaining content is skipped first, then one move steps
// past its end. Where that move lands is not examined, since the following Next() finds out for
// itself.
void ServiceCall::Leave() {
    RTS_I32 outcome = BTAG_READ_ERROR;
    if (Check(BTagReaderSkipContent(&reader))) Check(BTagReaderMoveNext(&reader, &outcome));
}

// --- reply tags --------------------------------------------------------------------------------------

bool ServiceCall::Start(RTS_UI32 tagId, BTagAlignment alignment) {
    return Check(BTagWriterStartTag(&writer, tagId, alignment, 3));
}

bool ServiceCall::U32(RTS_UI32 value) {
    // The bytes are split by shifting, so the wire order is little-endian on any host: 0x00040002
    // goes out as 02 00 04 00.
    const RTS_UI8 bytes[4] = {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8),
                              static_cast<RTS_UI8>(value >> 16), static_cast<RTS_UI8>(value >> 24)};
    return Blob(bytes, 4);
}

bool ServiceCall::Blob(const void* p, RTS_UI32 n) { return Check(BTagWriterAppendBlob(&writer, p, n)); }

bool ServiceCall::Fill() { return Check(BTagWriterAppendFillBytes(&writer, 0, BTAG_ALIGN_4_0)); }

bool ServiceCall::End(RTS_UI32 tagId) { return Check(BTagWriterEndTag(&writer, tagId)); }

// End runs only when Start succeeded, so a tag that could not be opened is not closed.
bool ServiceCall::Empty(RTS_UI32 tagId) { return Start(tagId) && End(tagId); }

// --- the event of a container ----------------------------------------------------------------------

void FreeOwnCopy(ContainerEvent* pEvent) {
    // Pointer, size and the ownership bit kept in the size are all cleared, so the event never
    // refers to freed memory and a second call frees nothing.
    if (pEvent->pOwnCopy != nullptr) SysMemFreeData(kOwner, pEvent->pOwnCopy);
    pEvent->pOwnCopy = nullptr;
    pEvent->event.EventExtensionSize = 0;
    pEvent->event.pEventExtension = nullptr;
}

void FreeOwnCopyUnlessQueued(ContainerEvent* pEvent, RTS_RESULT postResult) {
    // The copy stays with the event only after a successful post of something other than a paint
    // event. A key press posted with ERR_OK keeps it, a refused one loses it, and a paint event
    // loses it whatever the result.
    if (postResult != ERR_OK || pEvent->event.EventType == VISU_EVENT_PAINT) FreeOwnCopy(pEvent);
}

namespace {

void ReadEventTag(ContainerEvent* pEvent, const TagView& tag) {
    // Four little-endian words are needed. Longer tags are accepted and the rest ignored, while
    // after a shorter one the fields keep what they held before and namesClient is not set.
    if (tag.size < 16) {
        // A refused part is logged; the event is posted all the same.
        if (tag.size == 12) {
            LogOfRequest(LOG_ERROR, ERR_OK, 1, "GetPaintdataservice called with old size of 12 bytes!");
        } else {
            LogOfRequest(LOG_ERROR, ERR_OK, 4, "GetPaintdataservice called with an unexpected event size of <size>%u</size> bytes!",
                tag.size);
        }
        return;
    }
    VisuEvent2& e = pEvent->event;
    e.EventType = static_cast<RTS_I32>(Le32(tag.content));
    e.Param1 = Le32(tag.content + 4);
    e.Param2 = Le32(tag.content + 8);
    e.ClientId = static_cast<RTS_I32>(Le32(tag.content + 12));
    e.byInput = e.EventType == VISU_EVENT_PAINT ? 0 : 1;
    pEvent->namesClient = true;
}

bool ReadExtensionData(ContainerEvent* pEvent, const TagView& tag) {
    // An empty tag returns before the release below, so it does not discard the copy of an earlier
    // tag.
    if (tag.size == 0) return true;
    // A second tag 2 replaces the first, whose copy is not leaked.
    FreeOwnCopy(pEvent);
    // The size shares its field with the ownership bit, so one above the mask is never allocated
    // and takes the same path as a failed allocation.
    auto* pCopy = tag.size <= VISU_EVENT_EXTENSION_SIZE_MASK
                      ? static_cast<RTS_UI8*>(SysMemAllocData(kOwner, tag.size, nullptr))
                      : nullptr;
    if (pCopy == nullptr) {
        LogOfRequest(LOG_WARNING, ERR_OK, 2, "Allocating memory for additional visu data failed, requested were <size>%d</size> bytes",
            static_cast<int>(tag.size));
        return false;
    }
    memcpy(pCopy, tag.content, tag.size);
    pEvent->pOwnCopy = pCopy;
    // Eight bytes of data are stored as 8 with the ownership bit added, so a reader has to mask
    // the field to get the length.
    pEvent->event.EventExtensionSize = tag.size | VISU_EVENT_EXTENSION_OWNED;
    pEvent->event.pEventExtension = pCopy;
    return true;
}

}  // namespace

// Defaults come first and each tag then overwrites its own part, so absent tags leave defaults and
// of two equal tags the later usable one wins.
void ReadContainerEvent(ServiceCall& call, ContainerEvent* pEvent, bool bPaintService) {
    VishInitEventStruct2(&pEvent->event);
    TagView tag;
    while (call.Next(&tag)) {
        if (!tag.data) {
            // A nested container is skipped unread. The continue matters, because falling through
            // to the Leave() at the bottom would leave a second tag.
            call.Leave();
            continue;
        }
        switch (tag.id) {
            case TAG_VISU_EVENT:
                ReadEventTag(pEvent, tag);
                break;
            case TAG_VISU_EXTENSION_DATA:
                if (!ReadExtensionData(pEvent, tag)) call.Check(ERR_NO_MEMORY);
                break;
            case TAG_VISU_RECT:
                if (tag.size >= 8) {
                    pEvent->event.Rect = VisuEventRect{static_cast<RTS_I16>(Le16(tag.content)),
                                                       static_cast<RTS_I16>(Le16(tag.content + 2)),
                                                       static_cast<RTS_I16>(Le16(tag.content + 4)),
                                                       static_cast<RTS_I16>(Le16(tag.content + 6))};
                } else {
                    LogOfRequest(LOG_ERROR, ERR_OK, 4,
                        "GetPaintdataservice called with an unexpected invalid rectangle size of <size>%u</size> bytes!",
                        tag.size);
                }
                break;
            case TAG_VISU_CONTINUATION:
                // Only the paint service knows continuations; for posted events the tag is passed
                // over.
                if (!bPaintService) break;
                if (tag.size >= 4) {
                    // The flag is kept apart from the id, so an id of 0 still differs from no
                    // continuation at all.
                    pEvent->hasContinuation = true;
                    pEvent->continuation = Le32(tag.content);
                } else {
                    LogOfRequest(LOG_ERROR, ERR_OK, 4,
                        "GetPaintdataservice called with an unexpected invalid rectangle size of <bytes>%u</bytes> bytes!",
                        tag.size);
                }
                break;
            case TAG_VISU_ID_STACK:
                if (tag.size >= 8) {
                    pEvent->event.IdStack[0] = Le32(tag.content);
                    pEvent->event.IdStack[1] = Le32(tag.content + 4);
                } else {
                    LogOfRequest(LOG_ERROR, ERR_OK, 4,
                        "GetPaintdataservice called with an unexpected id stack size of <size>%u</size> bytes!", tag.size);
                }
                break;
            case TAG_VISU_EXTENSION_RECORD:
                // Unlike tag 2 this is not copied: the record points at the tag's content and can
                // be used only as long as that content exists.
                pEvent->extension = VisuEventExtension{tag.size, tag.content};
                break;
            default:
                break;
        }
        call.Leave();
    }
}

}  // namespace visusrv
