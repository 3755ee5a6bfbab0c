/*
 * Compares the data layout of this build with what a platform expects. Sizes, record offsets and
 * packing are worked out by the compiler into constants and compared with a BasicCheckTable, while
 * byte order and GUID conversion are tried out at run time. CMBasicChecks picks the table of the
 * platform, and RunBasicChecks goes through all groups without stopping at a failure, so that one
 * run logs each failing group. The checks keep no state between them and do not depend on their
 * order.
 */
#include "CMBasicChecks.h"

#include "CMPrivate.h"
#include "CMUtlItf.h"

#include <cstring>

namespace cm {
namespace {

// Records exchanged with IEC code use natural alignment.
struct AlignmentRecord {
    RTS_UI8 a;
    RTS_UI8 b;
    RTS_UI32 c;
    RTS_UI64 d;
};
// Expected as {1, 4, 8, 16}: b directly follows a, two bytes of padding bring c to 4, d starts at
// 8 and ends the record at 16.
constexpr std::array<RTS_UI32, 4> kAlignmentFigures = {
    offsetof(AlignmentRecord, b), offsetof(AlignmentRecord, c), offsetof(AlignmentRecord, d), sizeof(AlignmentRecord)};

// Packing must take effect where asked and end where the pack region ends.
#pragma pack(push, 2)
struct PackedRecord {
    RTS_UI8 a;
    RTS_UI32 b;
};
#pragma pack(pop)
struct UnpackedRecord {
    RTS_UI8 a;
    RTS_UI32 b;
};
// With packing 2, b moves from offset 4 to 2 and the record shrinks from 8 to 6 bytes; the
// unpacked record, declared after the pop, must still have 8. The order of the figures has to
// match the pack array {6, 2, 8}.
constexpr std::array<RTS_UI32, 3> kPackFigures = {sizeof(PackedRecord), offsetof(PackedRecord, b),
                                                  sizeof(UnpackedRecord)};

#define CM_SIZE_ROW(type, expected, info, atLeast) \
    TypeSizeRow { #type, static_cast<RTS_UI32>(sizeof(type)), (expected), (info), (atLeast) }

// LP64 hosts (x86-64, AArch64): pointers and sizes take 8 bytes.
constexpr TypeSizeRow kLp64Rows[] = {
    CM_SIZE_ROW(RTS_I8, 1, 73, false),     CM_SIZE_ROW(RTS_I16, 2, 54, false),
    CM_SIZE_ROW(RTS_I32, 4, 55, false),    CM_SIZE_ROW(RTS_UI8, 1, 56, false),
    CM_SIZE_ROW(RTS_UI16, 2, 57, false),   CM_SIZE_ROW(RTS_UI32, 4, 58, false),
    CM_SIZE_ROW(RTS_WCHAR, 2, 61, false),  CM_SIZE_ROW(RTS_UINTPTR, 8, 67, false),
    CM_SIZE_ROW(RTS_SIZE, 8, 68, false),   CM_SIZE_ROW(RTS_GUID, 16, 80, false),
    CM_SIZE_ROW(RTS_RESULT, 2, 59, true),
};

// 32-bit ARM: pointers and sizes take 4 bytes.
constexpr TypeSizeRow kArm32Rows[] = {
    CM_SIZE_ROW(RTS_I8, 1, 73, false),     CM_SIZE_ROW(RTS_I16, 2, 54, false),
    CM_SIZE_ROW(RTS_I32, 4, 55, false),    CM_SIZE_ROW(RTS_UI8, 1, 56, false),
    CM_SIZE_ROW(RTS_UI16, 2, 57, false),   CM_SIZE_ROW(RTS_UI32, 4, 58, false),
    CM_SIZE_ROW(RTS_WCHAR, 2, 61, false),  CM_SIZE_ROW(RTS_UINTPTR, 4, 67, false),
    CM_SIZE_ROW(RTS_SIZE, 4, 68, false),   CM_SIZE_ROW(RTS_GUID, 16, 80, false),
    CM_SIZE_ROW(RTS_RESULT, 2, 59, true),
};

#undef CM_SIZE_ROW

constexpr BasicCheckTable kLp64 = {kLp64Rows, sizeof(kLp64Rows) / sizeof(kLp64Rows[0]), {1, 4, 8, 16}, {6, 2, 8}};
constexpr BasicCheckTable kArm32 = {kArm32Rows, sizeof(kArm32Rows) / sizeof(kArm32Rows[0]), {1, 4, 8, 16}, {6, 2, 8}};

constexpr const char* kName = "CMBasicChecks";

bool CheckTypeSizes(const BasicCheckTable& table) {
    bool ok = true;
    for (size_t i = 0; i < table.nRows; ++i) {
        const TypeSizeRow& row = table.pRows[i];
        // The RTS_RESULT row sets bAtLeast with 2 expected, so 4 bytes pass and 1 byte fails; for
        // the other rows only equality does.
        bool pass = row.ulActual == row.ulExpected || (row.bAtLeast && row.ulActual > row.ulExpected);
        if (!pass) {
            Log(LOG_ERROR, 1, row.iInfoId, "<cmp>%s</cmp>: sizeof(%s) is <size>%u</size> instead of %u byte", kName,
                row.pszType, row.ulActual, row.ulExpected);
            ok = false;
        }
    }
    return ok;
}

template <typename T, size_t N>
bool BytesAre(T value, const RTS_UI8 (&expected)[N], RTS_UI8 (&actual)[N]) {
    static_assert(sizeof(T) == N);
    memcpy(actual, &value, N);
    return memcmp(actual, expected, N) == 0;
}

bool CheckByteOrder() {
    bool ok = true;
    RTS_UI8 b2[2];
    RTS_UI8 b4[4];
    static const RTS_UI8 k16u[2] = {0x72, 0xD3};
    static const RTS_UI8 k16s[2] = {0x72, 0x53};
    static const RTS_UI8 k32[4] = {0x86, 0x5A, 0x72, 0xD3};
    // A little-endian host stores the low byte first, so 0xD372 lies in memory as 72 D3. A
    // big-endian one would give D3 72 and fail here.
    if (!BytesAre(static_cast<RTS_UI16>(0xD372), k16u, b2)) {
        Log(LOG_ERROR, 1, 62, "<cmp>%s</cmp>: SWAP16u failed with values <swap>{%x, %x}</swap>", kName, b2[0], b2[1]);
        ok = false;
    }
    if (!BytesAre(static_cast<RTS_I16>(0x5372), k16s, b2)) {
        Log(LOG_ERROR, 1, 63, "<cmp>%s</cmp>: SWAP16s failed with values <swap>{%x, %x}</swap>", kName, b2[0], b2[1]);
        ok = false;
    }
    if (!BytesAre(static_cast<RTS_UI32>(0xD3725A86u), k32, b4)) {
        Log(LOG_ERROR, 1, 64, "<cmp>%s</cmp>: SWAP32u failed with values <swap>{%x, %x, %x, %x}</swap>", kName, b4[0],
            b4[1], b4[2], b4[3]);
        ok = false;
    }
    if (!BytesAre(static_cast<RTS_I32>(0xD3725A86u), k32, b4)) {
        Log(LOG_ERROR, 1, 65, "<cmp>%s</cmp>: SWAP32s failed with values <swap>{%x, %x, %x, %x}</swap>", kName, b4[0],
            b4[1], b4[2], b4[3]);
        ok = false;
    }
    return ok;
}

bool CheckGuidTexts() {
    static const RTS_UI8 kGuid[16] = {0xAE, 0x4F, 0x1D, 0xF8, 0xEC, 0x7D, 0xD0, 0x11,
                                      0xA7, 0x65, 0x00, 0xA0, 0xC9, 0x1E, 0x6B, 0xF6};
    // Differs from kGuid at each of the 16 positions, so a byte that the parser leaves unwritten
    // makes the comparison fail.
    static const RTS_UI8 kFill[16] = {0x00, 0x11, 0x22, 0x03, 0x04, 0x55, 0x66, 0x07,
                                      0x08, 0x99, 0xAA, 0x0B, 0x0C, 0xDD, 0xEE, 0xFF};
    static const char* const kText = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
    static_assert(sizeof(RTS_GUID) == sizeof(kGuid));

    auto parses = [&](const char* text) {
        RTS_GUID guid;
        memcpy(&guid, kFill, sizeof(guid));
        return CMUtlStringToGUID(text, &guid) == ERR_OK && memcmp(&guid, kGuid, sizeof(kGuid)) == 0;
    };
    if (!parses(kText)) return false;

    RTS_GUID guid;
    memcpy(&guid, kGuid, sizeof(guid));
    char text[37];
    // The filler has '0' where the hyphens belong, so the conversion passes only if it writes the
    // hyphens itself. The 37 bytes are 36 characters and the terminator.
    memcpy(text, "xxxxxxxx0xxxx0xxxx0xxxx0xxxxxxxxxxxx", sizeof(text));
    if (CMUtlGUIDToString(&guid, text, sizeof(text)) != ERR_OK || strcmp(text, kText) != 0) return false;

    // Braces and displaced hyphens must not matter as long as the 32 digits keep their order.
    if (!parses("{f81d4fae-7dec11d0-a76500a0-c91e6bf6}")) return false;
    // Here the digits form four 32-bit words, each stored low byte first: 11d07dec gives EC 7D D0
    // 11, the same bytes as 7dec-11d0 in the usual form. The text after the last digit has to be
    // ignored.
    if (!parses("f81d4fae-11d07dec-a00065a7-f66b1ec9 XX")) return false;

    memcpy(&guid, kFill, sizeof(guid));
    // Only 26 digits: a text that ends too early must be refused, not filled up.
    return CMUtlStringToGUID("f81d4fae-11d07dec-a00065a7-f6", &guid) == ERR_NOT_A_GUID;
}

}  // namespace

// Both tables carry the sizes of this build as actual values, so on an LP64 build the ARM table
// reports RTS_UINTPTR as 8 instead of 4.
const BasicCheckTable& Lp64BasicChecks() { return kLp64; }
const BasicCheckTable& Arm32BasicChecks() { return kArm32; }

const BasicCheckTable& PlatformBasicChecks() {
#if defined(__x86_64__) || defined(__aarch64__)
    return kLp64;
#elif defined(__arm__)
    return kArm32;
#else
#error "No self-test table for this platform"
#endif
}

RTS_I32 RunBasicChecks(const BasicCheckTable& table) {
    bool ok = CheckTypeSizes(table);
    if (kAlignmentFigures != table.alignment) {
        Log(LOG_ERROR, 1, 72, "<cmp>%s</cmp>: ExernalLib alignment check failed", kName);
        ok = false;
    }
    if (!CheckByteOrder()) ok = false;
    if (kPackFigures != table.pack) {
        Log(LOG_ERROR, 1, 77, "<cmp>%s</cmp>: Pack mode check failed", kName);
        ok = false;
    }
    if (!CheckGuidTexts()) {
        Log(LOG_ERROR, 1, 81, "<cmp>%s</cmp>: CMUtlStringToGUID()/CMUtlGUIDToString() check failed", kName);
        ok = false;
    }
    return ok ? 1 : 0;
}

}  // namespace cm

RTS_I32 CMBasicChecks(void) { return cm::RunBasicChecks(cm::PlatformBasicChecks()); }
