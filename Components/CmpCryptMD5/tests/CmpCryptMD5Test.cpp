/*
 * Checks the MD5 text function against known digests, at message lengths around the block limits,
 * and with a short buffer and null arguments. The digest cases go through one helper that also
 * expects success, while the error cases call the function directly to see its result code.
 */
#include "CmpCryptMD5Itf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Md5(const std::string& input) {
    char hex[CRYPT_MD5_HEX_SIZE];
    EXPECT_EQ(CryptMD5Calculate(reinterpret_cast<const RTS_UI8*>(input.data()), static_cast<RTS_UI32>(input.size()),
                                hex, sizeof(hex)),
              ERR_OK);
    return hex;
}

TEST(CmpCryptMD5, Rfc1321TestSuite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, digest] : cases) EXPECT_EQ(Md5(input), digest) << '"' << input << '"';
}

// MD5 works on 64-byte blocks and ends the message with the 0x80 byte and an 8-byte bit count. 55
// bytes just fit one block (55 + 1 + 8 = 64); 56 bytes need a second one.
TEST(CmpCryptMD5, PaddingBoundaries) {
    // Where the 0x80 byte and the bit count do or do not fit into the last block.
    const std::pair<size_t, std::string> cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"}, {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const auto& [length, digest] : cases) EXPECT_EQ(Md5(std::string(length, 'a')), digest) << length;
}

TEST(CmpCryptMD5, ShortTextBufferAndBadArguments) {
    const RTS_UI8 abc[] = {'a', 'b', 'c'};
    // Room for seven digits and the terminator, so the digest 900150983cd2... is cut to "9001509".
    char hex[8];
    EXPECT_EQ(CryptMD5Calculate(abc, 3, hex, sizeof(hex)), ERR_BUFFERSIZE);
    EXPECT_STREQ(hex, "9001509");

    EXPECT_EQ(CryptMD5Calculate(abc, 3, nullptr, 33), ERR_PARAMETER);
    EXPECT_EQ(CryptMD5Calculate(nullptr, 3, hex, sizeof(hex)), ERR_PARAMETER);
    char empty[CRYPT_MD5_HEX_SIZE];
    // Null data is accepted with size 0 and gives the digest of the empty message.
    EXPECT_EQ(CryptMD5Calculate(nullptr, 0, empty, sizeof(empty)), ERR_OK);
    EXPECT_STREQ(empty, "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
