#include "PalMem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Asks the kernel whether the byte at p (readable) can be written, without risking a fault;
// the byte is written back unchanged.
bool CanWrite(void* p) {
    char byte = *static_cast<volatile char*>(p);
    iovec local{&byte, 1};
    iovec remote{p, 1};
    return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == 1;
}

// Pages of our own with chosen access, unmapped at the end of the test.
struct Pages {
    explicit Pages(size_t count) : length(count * pal::PageSize()) {
        base = static_cast<char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~Pages() { munmap(base, length); }
    char* page(size_t i) const { return base + i * pal::PageSize(); }
    void protect(size_t i, int prot) const { mprotect(page(i), pal::PageSize(), prot); }
    size_t length;
    char* base;
};

#if defined(__x86_64__)
// mov eax, 42 ; ret  and  mov eax, 7 ; ret
const unsigned char kReturn42[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
const unsigned char kReturn7[] = {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3};
#define VELMORA_HAVE_CODE_SAMPLE 1
#elif defined(__aarch64__)
// mov w0, #42 ; ret  and  mov w0, #7 ; ret
const unsigned char kReturn42[] = {0x40, 0x05, 0x80, 0x52, 0xC0, 0x03, 0x5F, 0xD6};
const unsigned char kReturn7[] = {0xE0, 0x00, 0x80, 0x52, 0xC0, 0x03, 0x5F, 0xD6};
#define VELMORA_HAVE_CODE_SAMPLE 1
#endif

TEST(PalMem, CodeIsWholePagesBelow4GiB) {
    void* p = pal::CodeAlloc(pal::PageSize() + 1, pal::CodeAccess::ReadWrite);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(reinterpret_cast<uintptr_t>(p) + 2 * pal::PageSize(), uintptr_t{1} << 32);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % pal::PageSize(), 0u);
    EXPECT_EQ(pal::CodeSize(p), 2 * pal::PageSize());
    // Both pages belong to the reservation and are committed.
    static_cast<char*>(p)[2 * pal::PageSize() - 1] = 1;
    EXPECT_TRUE(pal::CodeFree(p));
    EXPECT_EQ(pal::CodeSize(p), 0u);
    EXPECT_EQ(pal::CodeAlloc(0, pal::CodeAccess::ReadWrite), nullptr);
}

TEST(PalMem, FreeAndProtectRefuseAddressesThatStartNoReservation) {
    void* p = pal::CodeAlloc(2 * pal::PageSize(), pal::CodeAccess::ReadWrite);
    ASSERT_NE(p, nullptr);
    char* inside = static_cast<char*>(p) + pal::PageSize();
    int local = 0;
    EXPECT_FALSE(pal::CodeFree(inside));
    EXPECT_FALSE(pal::CodeFree(&local));
    EXPECT_FALSE(pal::CodeProtect(inside, pal::CodeAccess::ReadExecute));
    // The reservation is untouched by the refused calls.
    EXPECT_TRUE(CanWrite(inside));
    EXPECT_TRUE(pal::CodeFree(p));
    EXPECT_FALSE(pal::CodeFree(p));
}

#if defined(VELMORA_HAVE_CODE_SAMPLE)
TEST(PalMem, WrittenCodeRunsAndReadExecuteIsNotWritable) {
    void* p = pal::CodeAlloc(sizeof(kReturn42), pal::CodeAccess::ReadWrite);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, kReturn42, sizeof(kReturn42));
    ASSERT_TRUE(pal::CodeProtect(p, pal::CodeAccess::ReadExecute));
    auto fn = reinterpret_cast<int (*)()>(p);
    EXPECT_EQ(fn(), 42);
    EXPECT_FALSE(CanWrite(p));
    EXPECT_TRUE(pal::IsReadable(p, sizeof(kReturn42)));

    // Back to writable for a patch, then executable again.
    ASSERT_TRUE(pal::CodeProtect(p, pal::CodeAccess::ReadWrite));
    ASSERT_TRUE(CanWrite(p));
    std::memcpy(p, kReturn7, sizeof(kReturn7));
    ASSERT_TRUE(pal::CodeProtect(p, pal::CodeAccess::ReadExecute));
    EXPECT_EQ(fn(), 7);
    EXPECT_TRUE(pal::CodeFree(p));
}
#endif

TEST(PalMem, IsReadableAsksTheKernel) {
    Pages pages(4);
    pages.protect(1, PROT_NONE);
    munmap(pages.page(3), pal::PageSize());  // a hole; unmapping it again at the end is harmless
    int local = 5;
    const size_t page = pal::PageSize();
    struct Case {
        const char* what;
        const void* p;
        size_t size;
        bool readable;
    };
    const Case cases[] = {
        {"null", nullptr, 4, false},
        {"null, size 0", nullptr, 0, false},
        {"size 0", &local, 0, true},
        {"stack variable", &local, sizeof(local), true},
        {"whole readable page", pages.page(0), page, true},
        {"last byte before the protected page", pages.page(1) - 1, 1, true},
        {"protected page", pages.page(1), 1, false},
        {"range running into the protected page", pages.page(0) + 8, page, false},
        {"unmapped page", pages.page(3), 16, false},
        {"range running into the hole", pages.page(2), page + 1, false},
        {"range that wraps the address space", reinterpret_cast<const void*>(UINTPTR_MAX - 1), 4, false},
    };
    for (const Case& c : cases) EXPECT_EQ(pal::IsReadable(c.p, c.size), c.readable) << c.what;
}

TEST(PalMem, IsReadableCoversLongRanges) {
    // More pages than one kernel request probes, with the only bad page at the very end.
    const size_t count = 600;
    Pages pages(count);
    EXPECT_TRUE(pal::IsReadable(pages.base, pages.length));
    pages.protect(count - 1, PROT_READ);
    EXPECT_TRUE(pal::IsReadable(pages.base, pages.length));
    pages.protect(count - 1, PROT_NONE);
    EXPECT_FALSE(pal::IsReadable(pages.base, pages.length));
    EXPECT_TRUE(pal::IsReadable(pages.base, pages.length - pal::PageSize()));
}

}  // namespace
