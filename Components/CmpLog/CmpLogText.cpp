// The text of a log entry: formatted whole, then handed out in pieces that fit an entry's text
// field. The field is fixed (it crosses the log service's wire and is read by IEC code), so a
// longer text becomes several entries in a row instead of losing its end, which is where the
// advice of a warning usually stands.
#include "CmpLogInternal.h"

#include <cstdio>
#include <cstring>

namespace cmplog {

namespace {

constexpr char kCutMark[] = " [the rest is not logged]";

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

EntryText::EntryText(const char* pszInfo, va_list* pArgs) {
    text_[0] = '\0';
    if (pszInfo == nullptr) return;
    if (pArgs == nullptr) {
        length_ = strnlen(pszInfo, kMaxLength + 1);
        memcpy(text_, pszInfo, length_ > kMaxLength ? kMaxLength : length_);
    } else {
        va_list args;
        va_copy(args, *pArgs);
        const int written = vsnprintf(text_, sizeof(text_), pszInfo, args);
        va_end(args);
        length_ = written < 0 ? 0 : static_cast<RTS_SIZE>(written);
    }
    if (length_ > kMaxLength) {
        // Longer than any message of this runtime: what a peer or application made it carry is
        // bounded, and the entry says so instead of ending mid-word without notice.
        memcpy(text_ + kMaxLength - (sizeof(kCutMark) - 1), kCutMark, sizeof(kCutMark) - 1);
        length_ = kMaxLength;
    }
    text_[length_] = '\0';
}

RTS_SIZE EntryText::PieceLength(RTS_SIZE from, RTS_SIZE room) const {
    const RTS_SIZE rest = length_ - from;
    if (rest <= room) return rest;
    const char* p = text_ + from;
    // Break after the last blank that leaves the piece at least half full. The blank stays at the
    // piece's end, so that the pieces after their marks give the text back exactly.
    for (RTS_SIZE i = room; i > room / 2; --i) {
        if (p[i - 1] == ' ') return i;
    }
    // No blank: a hard break, but not inside a character of several bytes.
    RTS_SIZE cut = room;
    while (cut > room - 3 && IsUtf8Continuation(p[cut])) --cut;
    return cut;
}

bool EntryText::Next(char* pField, RTS_SIZE fieldSize) {
    if (fieldSize == 0 || !More()) return false;
    const bool first = !started_;
    started_ = true;
    RTS_SIZE at = 0;
    if (!first) {
        const RTS_SIZE mark = sizeof(LOG_CONTINUATION_MARK) - 1;
        memcpy(pField, LOG_CONTINUATION_MARK, mark);
        at = mark;
    }
    const RTS_SIZE room = fieldSize - 1 - at;
    const RTS_SIZE length = PieceLength(pos_, room);
    memcpy(pField + at, text_ + pos_, length);
    pField[at + length] = '\0';
    pos_ += length;
    return true;
}

RTS_UI32 EntryText::Pieces(RTS_SIZE firstRoom) const {
    RTS_UI32 pieces = 1;
    RTS_SIZE pos = PieceLength(0, firstRoom);
    const RTS_SIZE room = LOG_INFO_SIZE - 1 - (sizeof(LOG_CONTINUATION_MARK) - 1);
    while (pos < length_) {
        pos += PieceLength(pos, room);
        ++pieces;
    }
    return pieces;
}

}  // namespace cmplog
