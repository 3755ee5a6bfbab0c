// Text handles, BLOB handles, dates and randomness.
//
// A text is one block from SQLite's allocator, {reference count, length, bytes, 0}, so that a
// statement can take it as a binding and release it itself. Texts from WSTRING encode each
// 16-bit code unit on its own in one to three bytes.
#include "StoragePrivate.h"
#include "PalThread.h"

#include "QrvFrame.h"
#include "SysTimeRtcItf.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace stistorage {
namespace {

using qrvframe::Fail;
using qrvframe::FailWith;
using qrvframe::SetResult;

// Distance from the start of the block, which is the handle, to the bytes. Bytes adds it and
// ReleaseTextBytes takes it off again, so both depend on the header keeping this size.
constexpr RTS_SIZE kTextHeader = 8;

// The length counts bytes without the final 0. The reference count changes only under the
// registry's lock, while the length stays fixed once NewText has set it.
struct TextHead {
    RTS_UI32 refs;
    RTS_UI32 length;
};
static_assert(sizeof(TextHead) == kTextHeader);

// The texts alive now: a handle is used only when it names one of them. Their reference counts
// change under the same lock, so that a text found here is not freed by another task before the
// reference the finder takes.
struct TextRegistry {
    pal::CountedLock<std::mutex> lock;
    std::unordered_set<const void*> texts;
};
TextRegistry& Texts() {
    // Built at the first use, which C++ makes safe between threads, so it doesn't depend on the
    // order in which other static objects are set up.
    static TextRegistry registry;
    return registry;
}

// Adds a reference to a live text (a call's own, for as long as it uses the text); null when
// the handle names none.
TextHead* Acquire(STO_TEXT handle) {
    std::lock_guard guard(Texts().lock);
    // Only the pointer's value is compared, so a stale or made-up handle is refused without
    // reading the memory it points to.
    if (Texts().texts.count(handle) == 0) return nullptr;
    auto* t = static_cast<TextHead*>(handle);
    ++t->refs;
    return t;
}

char* Bytes(TextHead* t) { return reinterpret_cast<char*>(t) + kTextHeader; }

TextHead* NewText(RTS_SIZE length) {
    // The limit keeps the length within 32 bits, and header and ending can't overflow the size.
    // Setup comes first because the block is taken from SQLite's allocator.
    if (EnsureSetup() != 0 || length > 0x7FFFFFF0) return nullptr;
    auto* t = static_cast<TextHead*>(sqlite3_malloc64(length + kTextHeader + 2));
    if (t == nullptr) return nullptr;
    // This first reference belongs to whoever asked for the text. The bytes are still unset apart
    // from the final 0, so the caller must fill them before giving the handle out.
    t->refs = 1;
    t->length = static_cast<RTS_UI32>(length);
    Bytes(t)[length] = '\0';
    std::lock_guard guard(Texts().lock);
    Texts().texts.insert(t);
    return t;
}

// For callers that own a reference: the handle is not looked up, so calling it without one would
// touch freed memory. ReleaseLive is the variant for handles from outside.
void Release(TextHead* t) {
    {
        std::lock_guard guard(Texts().lock);
        if (--t->refs > 0) return;
        // Taken out of the registry under the lock and freed after it: from here on no task can
        // find the text, so the free needs no lock.
        Texts().texts.erase(t);
    }
    sqlite3_free(t);
}

// Releases a reference of a live text; false when the handle names none.
bool ReleaseLive(STO_TEXT handle) {
    TextHead* t = nullptr;
    {
        std::lock_guard guard(Texts().lock);
        // Lookup and decrement share one hold of the lock; between two separate holds another task
        // could release the last reference.
        if (Texts().texts.count(handle) == 0) return false;
        t = static_cast<TextHead*>(handle);
        if (--t->refs > 0) return true;
        Texts().texts.erase(t);
    }
    sqlite3_free(t);
    return true;
}

// A call's reference to a text, released at its end.
class TextUse {
public:
    explicit TextUse(STO_TEXT handle) : text_(Acquire(handle)) {}
    ~TextUse() {
        if (text_ != nullptr) Release(text_);
    }
    // A copy would release the same reference a second time.
    TextUse(const TextUse&) = delete;
    TextUse& operator=(const TextUse&) = delete;
    TextHead* get() const { return text_; }

private:
    TextHead* text_;
};

// Has to agree with the loop in STO_CreateTextFromWString, which writes into a block of exactly
// this length. The units 0x41, 0xE9 and 0x20AC take 1 + 2 + 3 = 6 bytes, and 0xFFFF takes none
// because that loop skips it.
RTS_SIZE EncodedLength(const RTS_WCHAR* w) {
    RTS_SIZE length = 0;
    for (; *w != 0; ++w) {
        const RTS_UI16 u = *w;
        length += u == 0xFFFF ? 0 : u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
    return length;
}

// The caller's reference, given back when asked to; the call's own goes at its end.
QRV_RESULT ReleaseIfAsked(TextHead* t, RTS_BOOL bRelease) {
    // The block outlives this release even if it was the caller's last reference, because the
    // TextUse of the calling function still holds its own.
    if (bRelease) Release(t);
    return 0;
}

// The zone offset in force at the instant of the value (seconds), as the runtime's clock has it.
RTS_I64 ZoneShiftMs(RTS_I64 value, bool toLocal) {
    const RTS_I64 unixSeconds = (value - STI_JULIAN_EPOCH_MS) / 1000;
    // The clock functions take unsigned 32-bit seconds, so instants outside that range use the
    // offset at its nearest end.
    const RTS_UI32 at = unixSeconds < 0 ? 0 : unixSeconds > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<RTS_UI32>(unixSeconds);
    RTS_UI32 shifted = at;
    const RTS_RESULT result = toLocal ? SysTimeRtcConvertUtcToLocal(at, &shifted) : SysTimeRtcConvertLocalToUtc(at, &shifted);
    // Without an answer from the clock the shift is 0, and the callers hand back the value
    // unchanged and report success.
    if (result != ERR_OK) return 0;
    // Widened before subtracting, as the shift can be negative: a zone two hours ahead gives 7200
    // s, so 7200000 ms to local time. Adding only the difference keeps the value's milliseconds.
    return (static_cast<RTS_I64>(shifted) - static_cast<RTS_I64>(at)) * 1000;
}

}  // namespace

// Has the form of a SQLite destructor, which is given the address of the bytes and not the handle.
// The address must come from Bytes, and the reference given up must be one the binding was
// granted.
void ReleaseTextBytes(void* bytes) {
    if (bytes != nullptr) Release(reinterpret_cast<TextHead*>(static_cast<char*>(bytes) - kTextHeader));
}

STO_TEXT TextFromBytes(const void* bytes, RTS_SIZE length) {
    TextHead* t = NewText(length);
    if (t == nullptr) return nullptr;
    // An empty text may come with a null pointer, which memcpy must not be given.
    if (length > 0) memcpy(Bytes(t), bytes, length);
    return t;
}

// Keeps the reference that Acquire took; the caller has to balance it with TextRelease or
// ReleaseTextBytes.
bool TextAddRef(STO_TEXT text) { return Acquire(text) != nullptr; }

void TextRelease(STO_TEXT text) { ReleaseLive(text); }

// Does no lookup and takes no reference: the caller must hold one already, and the bytes stay
// valid only as long as it does.
const char* TextBytes(STO_TEXT text, RTS_UI32* pLength) {
    auto* t = static_cast<TextHead*>(text);
    *pLength = t->length;
    return Bytes(t);
}

void ForgetTexts() {
    std::lock_guard guard(Texts().lock);
    // Empties the registry but frees no block. Older handles are refused from then on, while a
    // reference given up through ReleaseTextBytes still counts down and frees its block.
    Texts().texts.clear();
}

}  // namespace stistorage

using namespace stistorage;

QRV_RESULT STO_CreateTextFromString(const char* pszString, STO_TEXT* pText) {
    if (pszString == nullptr || pText == nullptr) return STI_ERR_PARAMETER;
    const RTS_SIZE length = strlen(pszString);
    TextHead* t = NewText(length);
    if (t == nullptr) return STI_ERR_PARAMETER;
    // The final 0 is already in place from NewText, so only the bytes themselves are copied.
    memcpy(Bytes(t), pszString, length);
    *pText = t;
    return 0;
}

QRV_RESULT STO_CreateTextFromWString(const RTS_WCHAR* pwszString, STO_TEXT* pText) {
    if (pwszString == nullptr || pText == nullptr) return STI_ERR_PARAMETER;
    // The first pass measures and the second one writes, so the string must not change in between.
    TextHead* t = NewText(EncodedLength(pwszString));
    if (t == nullptr) return STI_ERR_PARAMETER;
    auto* out = reinterpret_cast<RTS_UI8*>(Bytes(t));
    // 0x20AC takes the last branch and becomes E2 82 AC: its top 4 bits, then 6 and 6. The two
    // halves of a surrogate pair are encoded separately, so such a character takes six bytes.
    for (const RTS_WCHAR* w = pwszString; *w != 0; ++w) {
        const RTS_UI16 u = *w;
        if (u == 0xFFFF) continue;
        if (u < 0x80) {
            *out++ = static_cast<RTS_UI8>(u);
        } else if (u < 0x800) {
            *out++ = static_cast<RTS_UI8>(0xC0 | (u >> 6));
            *out++ = static_cast<RTS_UI8>(0x80 | (u & 0x3F));
        } else {
            *out++ = static_cast<RTS_UI8>(0xE0 | (u >> 12));
            *out++ = static_cast<RTS_UI8>(0x80 | ((u >> 6) & 0x3F));
            *out++ = static_cast<RTS_UI8>(0x80 | (u & 0x3F));
        }
    }
    *out = 0;
    *pText = t;
    return 0;
}

QRV_RESULT STO_TextCopyToString(STO_TEXT* pText, char* pszBuffer, RTS_UI32 ulSize, RTS_BOOL bRelease) {
    if (pText == nullptr || pszBuffer == nullptr) return STI_ERR_PARAMETER;
    const TextUse use(*pText);
    TextHead* t = use.get();
    if (t == nullptr) return STI_ERR_PARAMETER;
    // ulSize leaves out the final 0, so the buffer needs ulSize + 1 bytes: "Hello" with 3 gives
    // "Hel" and a 0 at index 3. The cut goes by bytes and can split a longer character.
    const RTS_UI32 n = t->length < ulSize ? t->length : ulSize;
    memcpy(pszBuffer, Bytes(t), n);
    pszBuffer[n] = '\0';
    return ReleaseIfAsked(t, bRelease);
}

QRV_RESULT STO_TextCopyToWString(STO_TEXT* pText, RTS_WCHAR* pwszBuffer, RTS_UI32 ulCount, RTS_BOOL bRelease) {
    if (pText == nullptr || pwszBuffer == nullptr) return STI_ERR_PARAMETER;
    const TextUse use(*pText);
    TextHead* t = use.get();
    if (t == nullptr) return STI_ERR_PARAMETER;
    const auto* in = reinterpret_cast<const RTS_UI8*>(Bytes(t));
    // The budget counts encoded bytes, not units written. As a unit uses up at least one byte, at
    // most ulCount units are written, plus the final 0.
    RTS_UI32 budget = t->length < ulCount ? t->length : ulCount;
    RTS_WCHAR* out = pwszBuffer;
    while (budget > 0 && in[0] != 0) {
        RTS_UI32 used = 0;
        RTS_UI16 unit = 0;
        if (in[0] < 0x80) {
            used = 1;
            unit = in[0];
        } else if (in[0] >= 0xC0 && in[0] <= 0xDF && in[1] != 0) {
            used = 2;
            // C3 A9 gives 0x0C0 | 0x29 = 0xE9; the mask removes the marker bits of the first byte.
            unit = static_cast<RTS_UI16>(((in[0] << 6) & 0x7FF) | (in[1] & 0x3F));
        } else if (in[0] >= 0xE0 && in[1] != 0 && in[2] != 0) {
            used = 3;
            // The cast to 16 bits drops the first byte's marker: E2 82 AC gives 0x2000 | 0x080 |
            // 0x2C = 0x20AC.
            unit = static_cast<RTS_UI16>((in[0] << 12) | ((in[1] << 6) & 0xFFF) | (in[2] & 0x3F));
        } else {
            // A byte that can't start a sequence ends the conversion. The units before it are
            // kept, and the call still succeeds.
            break;
        }
        // A sequence that only partly fits the budget is left out whole.
        if (used > budget) break;
        *out++ = unit;
        in += used;
        budget -= used;
    }
    *out = 0;
    return ReleaseIfAsked(t, bRelease);
}

QRV_RESULT STO_TextFree(STO_TEXT* pText) {
    if (pText == nullptr) return STI_ERR_PARAMETER;
    // Gives up one reference only, so the text lives on while a binding or another holder has one.
    // The caller's variable keeps the old handle.
    return ReleaseLive(*pText) ? 0 : STI_ERR_PARAMETER;
}

STO_BLOB STO_BlobAlloc(RTS_UI32, QRV_RESULT* pResult) { return Fail(pResult, STI_ERR_NOT_IMPLEMENTED); }
QRV_RESULT STO_BlobFree(STO_BLOB) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_BlobCopyToData(RTS_UI32, RTS_UI32, RTS_UI32) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_DataCopyToBlob(RTS_UI32, RTS_UI32, RTS_UI32) { return STI_ERR_NOT_IMPLEMENTED; }

QRV_RESULT STO_INT64_TO_LOCALTIME(RTS_I64 value, RTS_I64* pOut) {
    if (pOut == nullptr) return STI_ERR_PARAMETER;
    *pOut = value + ZoneShiftMs(value, true);
    return 0;
}

QRV_RESULT STO_INT64_TO_UTC(RTS_I64 value, RTS_I64* pOut) {
    if (pOut == nullptr) return STI_ERR_PARAMETER;
    *pOut = value + ZoneShiftMs(value, false);
    return 0;
}

QRV_RESULT STO_INT64_TO_DT(RTS_I64 value, RTS_UI32* pOut) {
    if (pOut == nullptr) return STI_ERR_PARAMETER;
    // Values in this range are passed through as they are instead of being converted.
    if (value <= 2440588 || value < 0) {
        *pOut = static_cast<RTS_UI32>(value);
        return 0;
    }
    // Here the value counts days, unlike the milliseconds of the two functions above: 2440589
    // gives 1.5 * 86400 + 10200 = 139800. The result is limited before the cast, since converting
    // a double outside the target's range is undefined.
    const double seconds = (static_cast<double>(value) - 2440587.5) * 86400.0 + 10200.0;
    *pOut = seconds <= 0.0 ? 0u : seconds >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<RTS_UI32>(seconds);
    return 0;
}

QRV_RESULT STO_INT64_TO_ISO8601(RTS_I64, STO_TEXT* pOut) {
    return pOut == nullptr ? STI_ERR_PARAMETER : STI_ERR_NOT_IMPLEMENTED;
}

// These succeed without converting: the caller's variable keeps what it held.
QRV_RESULT STO_REAL8_TO_DT(double, RTS_UI32*) { return 0; }
QRV_RESULT STO_REAL8_TO_LTIME(double, RTS_UI64*) { return 0; }
QRV_RESULT STO_REAL8_TO_TIME(double, RTS_UI32*) { return 0; }

// Not available: none of these writes anything.
QRV_RESULT STO_DT_TO_INT64(RTS_UI32, RTS_I64*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_DT_TO_ISO8601(RTS_UI32, STO_TEXT*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_DT_TO_REAL8(RTS_UI32, double*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_INT64_TO_LTIME(RTS_I64, RTS_UI64*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_INT64_TO_REAL8(RTS_I64, double*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_INT64_TO_TIME(RTS_I64, RTS_UI32*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_ISO8601_TO_DT(STO_TEXT, RTS_UI32*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_ISO8601_TO_LTIME(STO_TEXT, RTS_UI64*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_ISO8601_TO_TIME(STO_TEXT, RTS_UI32*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_LTIME_TO_INT64(RTS_UI64, RTS_I64*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_LTIME_TO_ISO8601(RTS_UI64, STO_TEXT*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_LTIME_TO_REAL8(RTS_UI64, double*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_TIME_TO_INT64(RTS_UI32, RTS_I64*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_TIME_TO_ISO8601(RTS_UI32, STO_TEXT*) { return STI_ERR_NOT_IMPLEMENTED; }
QRV_RESULT STO_TIME_TO_REAL8(RTS_UI32, double*) { return STI_ERR_NOT_IMPLEMENTED; }

RTS_UI16 STO_GetSupplierVersion(RTS_BOOL) { return 0; }

RTS_I64 STI_UtilityGetCurrentDateAndTime(RTS_UI32, QRV_RESULT* pResult) {
    RTS_UI64 ms = 0;
    if (SysTimeRtcHighResGet(&ms) != ERR_OK) return FailWith<RTS_I64>(pResult, STI_ERR_PARAMETER, 0);
    SetResult(pResult, 0);
    // The clock's milliseconds are moved to the epoch that ZoneShiftMs subtracts again, so the
    // result can go straight into STO_INT64_TO_LOCALTIME.
    return static_cast<RTS_I64>(ms) + STI_JULIAN_EPOCH_MS;
}

QRV_RESULT STI_UtilityRandomness(RTS_UI32, RTS_UI32 ulCount, void* pBuffer) {
    if (pBuffer == nullptr && ulCount != 0) return STI_ERR_PARAMETER;
    const QRV_RESULT result = EnsureSetup();
    if (result != 0) return result;
    // SQLite takes the count as a signed int, so a larger one would turn negative in the cast.
    if (ulCount > 0x7FFFFFFF) return STI_ERR_PARAMETER;
    // With a count of 0 nothing is written, and SQLite resets its generator, which seeds itself
    // again at the next use.
    sqlite3_randomness(static_cast<int>(ulCount), pBuffer);
    return 0;
}
