/*
 * Drives the CMString functions through creation, extension, copying and deletion and checks the
 * record they leave behind: flags, capacity, owner and text. A record holds its text in a
 * 32-character inline buffer until more room is needed or the heap is forced, and the tests probe
 * the border between the two. StringScope wraps a record so that it is deleted however a test
 * ends. The out-of-memory test does its work in a child process, because it caps the address space
 * of the whole process.
 */
#include "CMStringItf.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kOwner = "CmpTest";
constexpr RTS_UI32 kInlineFlags = CMSTRING_FLAG_INLINE | CMSTRING_FLAG_INITIALISED;
constexpr RTS_UI32 kHeapFlags = CMSTRING_FLAG_HEAP | CMSTRING_FLAG_INITIALISED;

// A string record whose heap buffer is freed at the end of the test.
struct StringScope {
    CMString str;
    StringScope() { memset(&str, 0x5A, sizeof(str)); }  // Create must not rely on a clean record
    ~StringScope() { CMStringDelete(&str); }
    std::string text() const { return CMStringText(&str); }
};

TEST(CMString, CreateKeepsTextsUpTo31CharactersInline) {
    const std::string text31(31, 'a');
    const std::string text32(32, 'b');
    struct Case {
        const char* text;
        RTS_I32 forceHeap;
        RTS_UI32 flags, capacity;
    };
    // Capacity counts the terminator: 31 characters fill the 32 inline places, 32 characters need
    // 33 on the heap, and the forced "short" gets exactly 5 + 1 = 6.
    const Case cases[] = {
        {nullptr, 0, kInlineFlags, 32},       {"", 0, kInlineFlags, 32},
        {text31.c_str(), 0, kInlineFlags, 32}, {text32.c_str(), 0, kHeapFlags, 33},
        {"short", 1, kHeapFlags, 6},
        {nullptr, 1, kHeapFlags, 1},  // a forced heap string without text still holds its terminator
    };
    for (const Case& c : cases) {
        StringScope s;
        const std::string label = (c.text != nullptr ? std::to_string(strlen(c.text)) : "null") + " chars, force " +
                                  std::to_string(c.forceHeap);
        EXPECT_EQ(CMStringCreate2(&s.str, kOwner, c.text, c.forceHeap), ERR_OK) << label;
        EXPECT_EQ(s.str.flags, c.flags) << label;
        EXPECT_EQ(s.str.capacity, c.capacity) << label;
        // EXPECT_EQ compares character pointers by address, so the record must hold the caller's
        // owner pointer itself, not merely an equal text.
        EXPECT_EQ(s.str.owner, kOwner) << label;
        EXPECT_EQ(s.text(), c.text != nullptr ? c.text : "") << label;
        const bool onHeap = (c.flags & CMSTRING_FLAG_HEAP) != 0;
        EXPECT_EQ(CMStringText(&s.str) == s.str.buffer, !onHeap) << label;
    }

    StringScope s;
    EXPECT_EQ(CMStringCreate(&s.str, kOwner, text32.c_str()), ERR_OK);
    EXPECT_EQ(s.str.capacity, 33u);
    EXPECT_EQ(s.text(), text32);
    EXPECT_EQ(CMStringDelete(&s.str), ERR_OK);
    // Delete must leave every byte of the record zero, the owner included. The scope's destructor
    // then deletes this zeroed record once more.
    CMString cleared{};
    EXPECT_EQ(memcmp(&s.str, &cleared, sizeof(cleared)), 0);
}

TEST(CMString, ExtendDropsTheTextAndCopyFillsTheNewBuffer) {
    StringScope s;
    ASSERT_EQ(CMStringCreate(&s.str, kOwner, "hello"), ERR_OK);
    EXPECT_EQ(CMStringExtend(&s.str, 20), ERR_OK);  // already large enough: nothing happens
    EXPECT_EQ(s.str.flags, kInlineFlags);
    EXPECT_EQ(s.text(), "hello");

    EXPECT_EQ(CMStringExtend(&s.str, 100), ERR_OK);
    EXPECT_EQ(s.str.flags, kHeapFlags);
    EXPECT_EQ(s.str.capacity, 100u);
    const char* heap = CMStringText(&s.str);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(heap[i], '\0') << i;  // zeroed: the old text is gone

    const std::string text60(60, 'x');
    // n bounds the text and is no size to reserve: 60 characters and the terminator already fit
    // into the 100 places.
    EXPECT_EQ(CMStringCopy(&s.str, text60.c_str(), 1000), ERR_OK);
    EXPECT_EQ(s.text(), text60);
    EXPECT_EQ(CMStringExtend(&s.str, 200), ERR_OK);  // heap to a larger heap buffer
    EXPECT_EQ(s.str.capacity, 200u);
    EXPECT_EQ(s.text(), "");
    EXPECT_EQ(CMStringCopy(&s.str, "new", 3), ERR_OK);
    EXPECT_EQ(s.text(), "new");
}

TEST(CMString, CopyGrowsToTheTextBoundedByNAndIsCutOnlyByTheCapacity) {
    const std::string text40(40, 'q');
    struct Case {
        const char* text;
        RTS_UI32 n;
        RTS_RESULT result;
        RTS_UI32 capacity;
        std::string stored;
    };
    // The room asked for is the smaller of text length and n, plus the terminator, and a capacity
    // that already suffices stays. With 40 characters, n = 1000 gives 41, and n = 35 gives 36
    // places for 35 characters. With n = 10 the 11 places needed are there already, so the inline
    // buffer stays and takes 31 characters.
    const Case cases[] = {
        {"ten chars!", 10, ERR_OK, 32, "ten chars!"},
        {text40.c_str(), 40, ERR_OK, 41, text40},
        {text40.c_str(), 1000, ERR_OK, 41, text40},
        {text40.c_str(), 10, ERR_BUFFERSIZE, 32, std::string(31, 'q')},  // n below the length
        {text40.c_str(), 35, ERR_BUFFERSIZE, 36, std::string(35, 'q')},
    };
    for (const Case& c : cases) {
        StringScope s;
        ASSERT_EQ(CMStringCreate(&s.str, kOwner, "old"), ERR_OK);
        EXPECT_EQ(CMStringCopy(&s.str, c.text, c.n), c.result) << c.n;
        EXPECT_EQ(s.str.capacity, c.capacity) << c.n;
        EXPECT_EQ(s.text(), c.stored) << c.n;
    }
}

TEST(CMString, NullArgumentsAreRefused) {
    EXPECT_EQ(CMStringCreate(nullptr, kOwner, "a"), ERR_PARAMETER);
    EXPECT_EQ(CMStringCreate2(nullptr, kOwner, "a", 1), ERR_PARAMETER);
    EXPECT_EQ(CMStringDelete(nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMStringExtend(nullptr, 10), ERR_PARAMETER);
    EXPECT_EQ(CMStringCopy(nullptr, "a", 1), ERR_PARAMETER);
    StringScope s;
    ASSERT_EQ(CMStringCreate(&s.str, kOwner, "keep"), ERR_OK);
    EXPECT_EQ(CMStringCopy(&s.str, nullptr, 1), ERR_PARAMETER);
    EXPECT_EQ(s.text(), "keep");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs in a child process whose address space is capped, so the heap really runs out.
int ExtendWithoutMemory() {
    rlimit limit{2ull << 30, 2ull << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
    CMString str;
    // 50 characters start the string on the heap, so the failing extension has an old heap buffer
    // to give up.
    if (CMStringCreate(&str, kOwner, std::string(50, 'h').c_str()) != ERR_OK) return 11;
    // This asks for 16 bytes less than 4 GiB, which cannot fit under the 2 GiB cap.
    if (CMStringExtend(&str, 0xFFFFFFF0u) != ERR_NO_MEMORY) return 12;
    // The string must not keep the freed buffer: it is empty on its inline buffer.
    if (str.flags != kInlineFlags || str.capacity != 32 || CMStringText(&str)[0] != '\0') return 13;
    if (CMStringCopy(&str, "still usable", 100) != ERR_OK || strcmp(CMStringText(&str), "still usable") != 0) {
        return 14;
    }
    if (CMStringDelete(&str) != ERR_OK) return 15;
    return 0;
}

TEST(CMString, FailedExtendLeavesAnEmptyUsableString) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator cannot run with a capped address space";
    // _Exit ends the child without running static destructors or exit handlers under the capped
    // memory.
    EXPECT_EXIT(std::_Exit(ExtendWithoutMemory()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
