#include "SysMemItf.h"

#include "CmpLogTestCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

TEST(SysMemCode, SizeZeroIsRefusedAndCodeLiesBelow4GiB) {
    RTS_RESULT result = 0xBEEF;
    EXPECT_EQ(SysMemAllocCode("Test", 0, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);

    void* code = SysMemAllocCode("Test", 10000, &result);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_LT(reinterpret_cast<uintptr_t>(code) + 10000, uintptr_t{1} << 32);
    EXPECT_EQ(SysMemIsValidPointer(code, 10000, 1), ERR_OK);
    EXPECT_EQ(SysMemFreeCode("Test", code), ERR_OK);
}

TEST(SysMemCode, FreeAndProtectRefuseWhatWasNotAllocatedAsCode) {
    cmplog::testing::EntryCapture capture;
    RTS_RESULT result;
    void* code = SysMemAllocCode("Test", 64, &result);
    ASSERT_NE(code, nullptr);
    void* data = SysMemAllocData("Test", 64, &result);
    ASSERT_NE(data, nullptr);

    EXPECT_EQ(SysMemFreeCode("Test", nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysMemFreeCode("Test", data), ERR_PARAMETER);
    EXPECT_EQ(SysMemFreeCode("Test", static_cast<char*>(code) + 16), ERR_PARAMETER);
    EXPECT_EQ(SysMemProtectCode(data, 1), ERR_PARAMETER);
    EXPECT_EQ(SysMemProtectCode(nullptr, 0), ERR_PARAMETER);
    EXPECT_NE(capture.text().find("was not allocated as code"), std::string::npos);

    // Neither block was harmed by the refused calls.
    std::memset(data, 1, 64);
    std::memset(code, 1, 64);
    EXPECT_EQ(SysMemFreeData("Test", data), ERR_OK);
    EXPECT_EQ(SysMemFreeCode("Test", code), ERR_OK);
    EXPECT_EQ(SysMemFreeCode("Test", code), ERR_PARAMETER);  // the reservation is gone
}

#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
// mov eax, 1234 ; ret
const unsigned char kReturn1234[] = {0xB8, 0xD2, 0x04, 0x00, 0x00, 0xC3};
#else
// mov w0, #1234 ; ret
const unsigned char kReturn1234[] = {0x40, 0x9A, 0x80, 0x52, 0xC0, 0x03, 0x5F, 0xD6};
#endif

TEST(SysMemCode, CodeMemoryRunsWhatIsWrittenIntoIt) {
    RTS_RESULT result;
    void* code = SysMemAllocCode("Test", sizeof(kReturn1234), &result);
    ASSERT_NE(code, nullptr);
    // Written and run in place, as loaders without the protection switch do.
    std::memcpy(code, kReturn1234, sizeof(kReturn1234));
    __builtin___clear_cache(static_cast<char*>(code), static_cast<char*>(code) + sizeof(kReturn1234));
    auto fn = reinterpret_cast<int (*)()>(code);
    EXPECT_EQ(fn(), 1234);
    EXPECT_TRUE(CanWrite(code));

    // A loader that keeps writable and executable apart.
    EXPECT_EQ(SysMemProtectCode(code, 1), ERR_OK);
    EXPECT_FALSE(CanWrite(code));
    EXPECT_EQ(fn(), 1234);
    EXPECT_EQ(SysMemProtectCode(code, 0), ERR_OK);
    EXPECT_TRUE(CanWrite(code));
    EXPECT_EQ(SysMemFreeCode("Test", code), ERR_OK);
}
#endif

}  // namespace
