// Context, frame-record walks and the IEC caller found through the stack marker.
#include "SysCpuTestSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

// Tests three ways to find a caller: reading the live context, following frame records, and
// searching the stack for the IEC marker. The live test walks from inside a helper function and
// checks the results afterwards. The others build stacks by hand in GuardedPages, whose second
// page cannot be read, so a walk or search that runs too far must end with an error instead of a
// crash. MarkerSearch also sets up the fake application manager, which accepts only addresses
// inside g_code, and its settings are globals that must be reset after each test.
constexpr uintptr_t kWord = sizeof(void*);

// Carries the results out of CaptureContext so that the test can check them later. The results
// start as ERR_FAILED, so one that is never written fails its check.
struct Captured {
    SysCpuContext context{};
    RTS_RESULT result = ERR_FAILED;
    void* returnAddress = nullptr;
    uintptr_t frame = 0;
    // The walk, done while the frames are alive.
    RTS_RESULT firstStep = ERR_FAILED;
    void* firstReturn = nullptr;
    void* nextBp = nullptr;
    RTS_RESULT secondStep = ERR_FAILED;
    RTS_RESULT chainStep = ERR_FAILED;
    void* chainReturn = nullptr;
    SysCpuContext chainContext{};
};

// Must not be inlined: it needs a frame and a return address of its own, or frame address 0 would
// be that of the test.
__attribute__((noinline)) void CaptureContext(Captured* out) {
    out->frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    out->result = SysCpuGetContext(&out->context);
    out->returnAddress = __builtin_return_address(0);

    void* bp = reinterpret_cast<void*>(out->context.BP);
    out->firstStep = SysCpuGetCallstackEntry(&bp, &out->firstReturn);
    out->nextBp = bp;
    void* ignored = nullptr;
    out->secondStep = SysCpuGetCallstackEntry(&bp, &ignored);  // on into the test's caller

    // Works on a copy, because the step moves the context on to the next frame, while the test
    // still compares the original BP with this function's frame.
    out->chainContext = out->context;
    out->chainStep = SysCpuGetCallstackEntry3(1, &out->chainContext, &out->chainReturn);
}

TEST(SysCpuContext, WalksFromTheCallerOfTheContextRoutine) {
    Captured captured;
    CaptureContext(&captured);
    ASSERT_EQ(captured.result, ERR_OK);
    EXPECT_NE(captured.context.IP, 0u);
    EXPECT_LT(captured.context.SP, captured.frame);  // taken deeper down the stack
    EXPECT_EQ(captured.context.BP, captured.frame);

    // The first step gives CaptureContext's return address and the test's frame.
    EXPECT_EQ(captured.firstStep, ERR_OK);
    EXPECT_EQ(captured.firstReturn, captured.returnAddress);
    EXPECT_EQ(captured.nextBp, __builtin_frame_address(0));
    EXPECT_EQ(captured.secondStep, ERR_OK);

    EXPECT_EQ(captured.chainStep, ERR_OK);
    EXPECT_EQ(captured.chainReturn, captured.returnAddress);
    EXPECT_EQ(captured.chainContext.BP, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));

    EXPECT_EQ(SysCpuGetContext(nullptr), ERR_PARAMETER);
}

// Two pages, the second inaccessible.
class GuardedPages {
public:
    GuardedPages() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<uintptr_t*>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        // Any access from the second page on now faults, which gives the tests an exact end of
        // readable memory.
        mprotect(reinterpret_cast<char*>(base_) + page_, page_, PROT_NONE);
    }
    ~GuardedPages() { munmap(base_, 2 * page_); }
    uintptr_t* words() const { return base_; }
    size_t wordCount() const { return page_ / kWord; }
    void* unreadable() const { return reinterpret_cast<char*>(base_) + page_; }

private:
    size_t page_ = 0;
    uintptr_t* base_ = nullptr;
};

// Stands for application code; the tests here use only addresses within these 16 bytes.
const char g_code[16] = {};

TEST(SysCpuCallstack, FollowsFrameRecordsUntilOneCannotBeRead) {
    GuardedPages pages;
    uintptr_t* w = pages.words();
    const uintptr_t code = reinterpret_cast<uintptr_t>(g_code);
    // frame at w[0] -> frame at w[4] -> frame at the unreadable page
    w[0] = reinterpret_cast<uintptr_t>(&w[4]);
    w[1] = code + 1;
    w[4] = reinterpret_cast<uintptr_t>(pages.unreadable());
    w[5] = code + 2;

    void* bp = w;
    void* ret = nullptr;
    ASSERT_EQ(SysCpuGetCallstackEntry(&bp, &ret), ERR_OK);
    EXPECT_EQ(ret, g_code + 1);
    EXPECT_EQ(bp, &w[4]);
    ASSERT_EQ(SysCpuGetCallstackEntry(&bp, &ret), ERR_OK);
    EXPECT_EQ(ret, g_code + 2);
    // The step before succeeded although it left bp at the unreadable page, since only its own
    // record had to be readable. Reading there fails now and clears bp, which is why the next call
    // reports a parameter error.
    EXPECT_EQ(SysCpuGetCallstackEntry(&bp, &ret), ERR_FAILED);
    EXPECT_EQ(bp, nullptr);
    EXPECT_EQ(SysCpuGetCallstackEntry(&bp, &ret), ERR_PARAMETER);
    EXPECT_EQ(ret, nullptr);

    // A return address that cannot be read ends the walk too.
    w[8] = reinterpret_cast<uintptr_t>(&w[0]);
    // The record itself is readable; only the address it gives as the return address is not.
    w[9] = reinterpret_cast<uintptr_t>(pages.unreadable());
    bp = &w[8];
    EXPECT_EQ(SysCpuGetCallstackEntry(&bp, &ret), ERR_FAILED);
    EXPECT_EQ(bp, nullptr);
    // A frame record that straddles into the unreadable page.
    bp = &w[pages.wordCount() - 1];
    // With 4096-byte pages and 8-byte words this is w[511]: the saved frame pointer can be read,
    // but the return address would be the first word of the next page.
    EXPECT_EQ(SysCpuGetCallstackEntry(&bp, &ret), ERR_FAILED);

    bp = w;
    EXPECT_EQ(SysCpuGetCallstackEntry2(0, &bp, &ret), ERR_NOT_IMPLEMENTED);
    // bp is not set again after the refused call, so that call must have left it usable.
    EXPECT_EQ(SysCpuGetCallstackEntry2(1, &bp, &ret), ERR_OK);
    EXPECT_EQ(SysCpuGetCallstackEntry(nullptr, &ret), ERR_PARAMETER);
    bp = w;
    EXPECT_EQ(SysCpuGetCallstackEntry(&bp, nullptr), ERR_PARAMETER);
}

TEST(SysCpuSearchOnStack, FindsTheMarkerOrStopsAtUnreadableMemory) {
    GuardedPages pages;
    uintptr_t* w = pages.words();
    w[5] = 0xFFFFFFFF00000000ull | SYSCPU_IEC_STACK_MARKER;  // only the low half counts
    w[9] = SYSCPU_IEC_STACK_MARKER;
    RTS_RESULT result = ERR_FAILED;
    // Both markers lie above the start; the nearer one is returned, so the search runs upwards and
    // stops at its first match.
    EXPECT_EQ(SysCpuSearchOnStack_(&w[0], SYSCPU_IEC_STACK_MARKER, &result), &w[5]);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysCpuSearchOnStack_(&w[6], SYSCPU_IEC_STACK_MARKER, &result), &w[9]);
    // The rest of the page is zero from mmap, so the search goes on to the inaccessible page and
    // ends there.
    EXPECT_EQ(SysCpuSearchOnStack_(&w[10], SYSCPU_IEC_STACK_MARKER, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    EXPECT_EQ(SysCpuSearchOnStack_(nullptr, SYSCPU_IEC_STACK_MARKER, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_MEMORY);
}

// A stack page as IEC code leaves it when it calls the runtime: return address words below the
// marker, the marker, the IEC frame pointer.
class MarkerSearch : public ::testing::Test {
protected:
    void SetUp() override {
        syscputest::Component();
        syscputest::g_appManagerPresent = true;
        syscputest::g_appBegin = reinterpret_cast<uintptr_t>(g_code);
        syscputest::g_appEnd = syscputest::g_appBegin + sizeof(g_code);
    }
    // Both settings outlive the fixture, so a style chosen by one test would otherwise change
    // which word the next one gets.
    void TearDown() override {
        syscputest::g_appManagerPresent = false;
        syscputest::LoadCodeOfStyle(0);
    }

    // Places the marker at word index m; returns a context whose SP lies below it.
    SysCpuContext Place(size_t m) {
        uintptr_t* w = pages_.words();
        w[m] = SYSCPU_IEC_STACK_MARKER;
        // The word above the marker is what the search has to return as the caller's BP.
        w[m + 1] = 0xB0B0;
        return SysCpuContext{0, 0, reinterpret_cast<uintptr_t>(&w[2])};
    }
    uintptr_t* w() { return pages_.words(); }
    uintptr_t In(int i) const { return reinterpret_cast<uintptr_t>(g_code) + i; }

    GuardedPages pages_;
};

TEST_F(MarkerSearch, ReturnAddressTwoWordsBelowTheMarker) {
    SysCpuContext context = Place(16);
    w()[14] = In(3);
    w()[15] = In(4);
    void* ret = nullptr;
    ASSERT_EQ(SysCpuGetCallstackEntry3(0, &context, &ret), ERR_OK);
    // Both w[14] and w[15] hold valid application addresses, so this shows that 16 - 2 = 14 is
    // tried first. The context then moves to the caller: SP at the marker, BP from the word above
    // it.
    EXPECT_EQ(ret, g_code + 3);
    EXPECT_EQ(context.SP, reinterpret_cast<uintptr_t>(&w()[16]));
    EXPECT_EQ(context.BP, 0xB0B0u);
}

#if defined(__arm__)
// Only 32-bit ARM code comes in the re-entrant style.
TEST_F(MarkerSearch, ReentrantStyleTakesTheWordRightBelow) {
    // Has to come before the search; the stack is the same as in the test above, and only the
    // style makes w[15] win over w[14].
    syscputest::LoadCodeOfStyle(2);
    SysCpuContext context = Place(16);
    w()[14] = In(3);
    w()[15] = In(4);
    void* ret = nullptr;
    ASSERT_EQ(SysCpuGetCallstackEntry3(0, &context, &ret), ERR_OK);
    EXPECT_EQ(ret, g_code + 4);
}
#endif

TEST_F(MarkerSearch, PaddingWordBelowAnOddMarkerAddress) {
    // The page start is aligned, so with 8-byte words w[17] lies at offset 136, which is not a
    // multiple of 16. The first candidate is w[15]; once that is refused, the word below it,
    // w[14], is taken.
    SysCpuContext context = Place(17);  // not aligned to two words
    w()[14] = In(5);
    w()[15] = 0x1234;  // first try: outside every application
    void* ret = nullptr;
    ASSERT_EQ(SysCpuGetCallstackEntry3(0, &context, &ret), ERR_OK);
    EXPECT_EQ(ret, g_code + 5);
}

TEST_F(MarkerSearch, ZeroCandidateFallsBackToTheWordBelowTheMarker) {
    SysCpuContext context = Place(16);
    // The marker is aligned here, so the second try goes up to w[15], not down as with the padding
    // word.
    w()[14] = 0;
    w()[15] = In(6);
    void* ret = nullptr;
    ASSERT_EQ(SysCpuGetCallstackEntry3(0, &context, &ret), ERR_OK);
    EXPECT_EQ(ret, g_code + 6);
}

TEST_F(MarkerSearch, NoApplicationCodeNoMarkerOrNoStackGiveNoMemory) {
    // Starts as a non-null value so that the null check after the failed call proves that the
    // routine cleared it.
    void* ret = reinterpret_cast<void*>(1);
    SysCpuContext context = Place(16);
    w()[14] = 0x1234;
    w()[15] = 0x5678;
    EXPECT_EQ(SysCpuGetCallstackEntry3(0, &context, &ret), ERR_NO_MEMORY);
    EXPECT_EQ(ret, nullptr);

    // The right word, but no application manager to vouch for it.
    context = Place(16);
    w()[14] = In(1);
    syscputest::g_appManagerPresent = false;
    EXPECT_EQ(SysCpuGetCallstackEntry3(0, &context, &ret), ERR_NO_MEMORY);

    // Starts above the marker at w[16], so the upward search can no longer meet it.
    SysCpuContext noMarker{0, 0, reinterpret_cast<uintptr_t>(&w()[18])};
    EXPECT_EQ(SysCpuGetCallstackEntry3(0, &noMarker, &ret), ERR_NO_MEMORY);
    SysCpuContext noStack{0, 0, reinterpret_cast<uintptr_t>(pages_.unreadable())};
    EXPECT_EQ(SysCpuGetCallstackEntry3(0, &noStack, &ret), ERR_NO_MEMORY);

    EXPECT_EQ(SysCpuGetCallstackEntry3(0, nullptr, &ret), ERR_PARAMETER);
    EXPECT_EQ(ret, nullptr);
    EXPECT_EQ(SysCpuGetCallstackEntry3(0, &context, nullptr), ERR_PARAMETER);
}

}  // namespace
