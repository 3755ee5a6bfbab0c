// The tags of one level of a service request in order, for services that handle their request
// tag by tag: a data tag's content, or a parent's children as raw bytes to walk in turn. A
// malformed tag ends the walk.
#pragma once

#include "CmpBinTagUtilItf.h"

namespace btag {

struct Tag {
    RTS_UI32 id = 0;
    bool parent = false;
    RTS_UI8* data = nullptr;
    RTS_UI32 size = 0;
};

class TagWalk {
public:
    TagWalk(RTS_UI8* pData, RTS_UI32 ulSize) {
        if (pData == nullptr || ulSize == 0 || BTagReaderInit(&reader_, pData, ulSize) != ERR_OK) ended_ = true;
    }
    bool Next(Tag* pTag) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (ended_ || BTagReaderMoveNext(&reader_, &outcome) != ERR_OK || outcome != BTAG_READ_ENTERED) return End();
        Tag t;
        if (BTagReaderGetTagId(&reader_, &t.id) != ERR_OK) return End();
        t.parent = (t.id & 0x80) != 0;
        const RTS_RESULT content = t.parent ? BTagReaderGetComplexContent(&reader_, &t.data, &t.size)
                                            : BTagReaderGetContent(&reader_, &t.data, &t.size);
        if (content != ERR_OK || BTagReaderSkipContent(&reader_) != ERR_OK ||
            BTagReaderMoveNext(&reader_, &outcome) != ERR_OK || outcome != BTAG_READ_LEFT) {
            return End();
        }
        *pTag = t;
        return true;
    }

private:
    bool End() {
        ended_ = true;
        return false;
    }
    BTagReader reader_{};
    bool ended_ = false;
};

}  // namespace btag
