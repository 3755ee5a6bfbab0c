// The file of changed parameters read line by line: what a data line holds is taken only when
// it holds all of it, and the setting decides whether the file is used at all.
#include "IoMgrTestSupport.h"

#include "CmpIoMgrInternal.h"

using namespace iotest;

namespace {

constexpr const char* kFile = "PlcLogic/IoConfig.par";
constexpr const char* kHead =
    ";ConfigApplication=Params\n;DataGuid=00000000-0000-0000-0000-000000000000\n\n"
    "ModuleType, Instance, ParameterId, BitSize, BitOffset, Value\n";

class IoMgrParams : public IoMgrTest {
protected:
    void SetUp() override { Start("[CmpIoMgr]\nStoreChangedParameters=1\n"); }
    // Registers the configuration application, which reads the file.
    void ReadFile(const std::string& body) {
        runtime_->Dir().write(kFile, std::string(kHead) + body);
        IoMgrUnregisterConfigApplication("Params");
        ASSERT_EQ(IoMgrRegisterConfigApplication("Params"), ERR_OK);
    }
    std::string WrittenBack() {
        EXPECT_EQ(iomgr::WriteParameterFile(), ERR_OK);
        const std::string file = runtime_->Dir().read(kFile);
        return file.substr(std::string(kHead).size());
    }
};

TEST_F(IoMgrParams, ValuesAreWrittenMostSignificantByteFirstAndReadBackTheSame) {
    ReadFile("");
    const RTS_UI8 bit = 1;
    const RTS_UI64 lword = 0x0102030405060708ull;
    const RTS_UI8 wide[5] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
    ASSERT_EQ(iomgr::StoreChangedParameter(40, 0, 7, &bit, 1, 3, false), ERR_OK);
    ASSERT_EQ(iomgr::StoreChangedParameter(40, 1, 0x70000001, &lword, 64, 0, false), ERR_OK);
    ASSERT_EQ(iomgr::StoreChangedParameter(41, 2, 9, wide, 40, 8, false), ERR_OK);
    const std::string lines = "40, 0, 7, 1, 3, 01\n40, 1, 1879048193, 64, 0, 0102030405060708\n41, 2, 9, 40, 8, e5d4c3b2a1\n";
    EXPECT_EQ(WrittenBack(), lines);
    // The same five numbers replace the value.
    const RTS_UI8 cleared = 0;
    ASSERT_EQ(iomgr::StoreChangedParameter(40, 0, 7, &cleared, 1, 3, false), ERR_OK);
    EXPECT_EQ(WrittenBack(), "40, 0, 7, 1, 3, 00\n40, 1, 1879048193, 64, 0, 0102030405060708\n41, 2, 9, 40, 8, e5d4c3b2a1\n");

    ReadFile(lines);
    EXPECT_EQ(WrittenBack(), lines) << "read back into the same bytes";
}

TEST_F(IoMgrParams, LinesThatDoNotHoldTheirValueAreLost) {
    const std::string good = "40, 0, 1000, 16, 0, 01f4\n";
    ReadFile("40, 0, 1000, 16\n" +                         // four fields
             std::string("40, 0, 1001, 4096, 0, 00\n") +  // a value of 512 bytes
             "40, 0, 1002, 32, 0, 0102\n" +               // fewer digits than 32 bits need
             "40, 0, 1003, 16, 0, zz01\n" +               // no hex digits
             "40, x, 1004, 16, 0, 0001\n" +               // no number
             good);
    EXPECT_EQ(Logged("IoConfig parameter file [IoConfig.par]. IoConfig parameter is lost!"), 5u);
    EXPECT_EQ(WrittenBack(), good);

    ReadFile(std::string(600, '4') + "\n" + good);
    EXPECT_EQ(Logged("IoConfig parameter file [IoConfig.par] line too long. IoConfig parameter may be lost!"), 1u);
    EXPECT_EQ(WrittenBack(), good);
}

TEST_F(IoMgrTest, WithoutTheSettingTheFileIsNeitherReadNorWritten) {
    Start();
    runtime_->Dir().write(kFile, std::string(kHead) + "40, 0, 1000, 16, 0, 01f4\n");
    ASSERT_EQ(IoMgrRegisterConfigApplication("Params"), ERR_OK);
    const RTS_UI16 value = 5;
    EXPECT_EQ(iomgr::StoreChangedParameter(40, 0, 1000, &value, 16, 0, true), ERR_NOT_SUPPORTED);
    EXPECT_EQ(iomgr::WriteParameterFile(), ERR_NOT_SUPPORTED);
    EXPECT_EQ(iomgr::ReadParameterFile(), ERR_NOT_SUPPORTED);
    EXPECT_EQ(runtime_->Dir().read(kFile), std::string(kHead) + "40, 0, 1000, 16, 0, 01f4\n");
}

}  // namespace
