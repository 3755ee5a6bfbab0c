// A process in which OpenSSL allocated memory before the component's first start: OpenSSL then
// refuses the runtime's memory functions, the start fails, and the component stays failed for
// the rest of its life. A process of its own, since only the first start can fail this way.
#include "CMItf.h"
#include "CmpLogTestEntries.h"
#include "OpenSSLTestSupport.h"
#include "PalFs.h"
#include "PalProgram.h"

#include <openssl/crypto.h>

namespace {

using cmplog::testing::CountLogged;

TEST(OpenSSLStartFailure, RefusedMemoryFunctionsFailTheStartForGood) {
    OPENSSL_free(OPENSSL_malloc(16));
    velmora::test::TestDir dir;
    pal::SetProgramDirectoryForTest(dir.path());
    pal::fs::SetDeviceRoot(dir.path());
    dir.write("VelmoraControl.cfg", "[CmpLog]\n");
    CMInit3(dir.file("VelmoraControl.cfg").c_str(), ossltest::RuntimeTable(), 0);

    EXPECT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_FAILED);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "CmpOpenSSLInitMemory: Failed to init the memorysystem of OpenSSL"), 1u);
    EXPECT_EQ(CmpOpenSSLCheckState("TlsRead", CMPOPENSSL_ALLOW_USE), ERR_FAILED);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "TlsRead: CmpOpenSSL in error state. Not allowed to call this function."), 1u);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(X509CertStoreOpen(0x7E51, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    ossltest::Bytes buffer;
    RtsByteString out = ossltest::Out(buffer, 16);
    EXPECT_EQ(CryptoGenerateRandomNumber(4, &out), ERR_FAILED) << "the library never ran";

    CMExit();
    EXPECT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_FAILED) << "failed is final";
    pal::fs::SetDeviceRoot("");
}

}  // namespace
