// The file of changed parameters read line by line: what a data line holds is taken only when
// it holds all of it, and the setting decides whether the file is used at all.
#include "IoMgrTestSupport.h"
#include "FileFaults.h"

#include "CmpIoMgrInternal.h"
#include "SysFileItf.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
             "40, 0, 1005, -1, 0, 01\n" +                 // a bit size whose byte count wraps to 0
             "40, 0, 1006, -7, 0, \n" +
             "65576, 0, 1007, 16, 0, 0001\n" +           // a module type that wraps onto 40 in 16 bits
             good);
    EXPECT_EQ(Logged("IoConfig parameter file [IoConfig.par]. IoConfig parameter is lost!"), 8u);
    EXPECT_EQ(WrittenBack(), good);

    // What the write left out is in the copy kept before it, once: a later damage leaves the first.
    const std::string damaged = runtime_->Dir().read(std::string(kFile) + ".damaged");
    EXPECT_NE(damaged.find("40, 0, 1002, 32, 0, 0102\n"), std::string::npos) << damaged;
    EXPECT_EQ(Logged("IoConfig parameter file [IoConfig.par] is damaged: kept as IoConfig.par.damaged"), 1u);

    ReadFile(std::string(600, '4') + "\n" + good);
    EXPECT_EQ(Logged("IoConfig parameter file [IoConfig.par] line too long. IoConfig parameter may be lost!"), 1u);
    EXPECT_EQ(WrittenBack(), good);
    EXPECT_EQ(runtime_->Dir().read(std::string(kFile) + ".damaged"), damaged);
}

// A full disk at the start refuses the copy of a damaged file as it refuses every write. Once
// there is room, the write that leaves the damaged lines out keeps the file as it was first: the
// copy is made then, never skipped.
TEST_F(IoMgrParams, ADamagedFileWhoseCopyTheDiskRefusedIsKeptBeforeItIsWrittenOver) {
    const std::string body = "40, 0, 1002, 32, 0, 0102\n40, 0, 1000, 16, 0, 01f4\n";
    {
        velmora::test::FileFault full({"disk full", SYSFILE_STEP_OPEN, ERR_DISK_FULL}, "IoConfig.par.damaged.tmp");
        ReadFile(body);
        EXPECT_GE(full.hits(), 1);
    }
    EXPECT_FALSE(runtime_->Dir().exists(std::string(kFile) + ".damaged"));
    const RTS_UI16 two = 2;
    {
        velmora::test::FileFault full({"disk full", SYSFILE_STEP_OPEN, ERR_DISK_FULL}, "IoConfig.par.damaged.tmp");
        EXPECT_NE(iomgr::StoreChangedParameter(40, 0, 1001, &two, 16, 0, true), ERR_OK);
    }
    EXPECT_EQ(runtime_->Dir().read(kFile), std::string(kHead) + body) << "written over without its copy";
    ASSERT_EQ(iomgr::StoreChangedParameter(40, 0, 1001, &two, 16, 0, true), ERR_OK);
    EXPECT_EQ(runtime_->Dir().read(std::string(kFile) + ".damaged"), std::string(kHead) + body);
    EXPECT_EQ(runtime_->Dir().read(kFile).substr(std::string(kHead).size()),
              "40, 0, 1000, 16, 0, 01f4\n40, 0, 1001, 16, 0, 0002\n");
}

// A write of the file that the disk refuses: the caller hears it, the log names the file once for
// the cause, and the file keeps its content until a write succeeds, which the comm cycle and the
// next change try again. A list emptied meanwhile is not written over the file, and the exit's
// last try says when the changes are lost.
TEST_F(IoMgrParams, AWriteTheDiskRefusesIsLoggedAndMadeAgainUntilItSucceeds) {
    ReadFile("");
    const RTS_UI16 one = 1, two = 2;
    ASSERT_EQ(iomgr::StoreChangedParameter(40, 0, 1000, &one, 16, 0, true), ERR_OK);
    const std::string before = runtime_->Dir().read(kFile);
    const std::string logged = "IoConfig parameter file [IoConfig.par] could not be written: the changed parameters";
    // The last try lies this long back: the comm cycle tries again.
    auto retryDue = [] {
        {
            std::lock_guard guard(iomgr::S().parameterFileLock);
            iomgr::S().parameterFileTriedAt -= 2000;
        }
        iomgr::RetryParameterFile();
    };
    {
        velmora::test::FileFault full({"disk full", SYSFILE_STEP_WRITE, ERR_DISK_FULL}, "IoConfig.par.tmp");
        EXPECT_EQ(iomgr::StoreChangedParameter(40, 0, 1000, &two, 16, 0, true), ERR_DISK_FULL);
        EXPECT_EQ(iomgr::StoreChangedParameter(40, 0, 1001, &two, 16, 0, true), ERR_DISK_FULL);
        retryDue();
        EXPECT_EQ(full.hits(), 3);
        iomgr::RetryParameterFile();
        EXPECT_EQ(full.hits(), 3) << "not again within the second";
        EXPECT_EQ(runtime_->Dir().read(kFile), before);
        EXPECT_FALSE(runtime_->Dir().exists(std::string(kFile) + ".tmp"));
        EXPECT_EQ(Logged(logged), 1u);
    }
    retryDue();
    EXPECT_EQ(runtime_->Dir().read(kFile).substr(std::string(kHead).size()),
              "40, 0, 1000, 16, 0, 0002\n40, 0, 1001, 16, 0, 0002\n");
    EXPECT_EQ(Logged("IoConfig parameter file [IoConfig.par] written after 3 failed tries"), 1u);

    const std::string stored = runtime_->Dir().read(kFile);
    {
        velmora::test::FileFault full({"disk full", SYSFILE_STEP_WRITE, ERR_DISK_FULL}, "IoConfig.par.tmp");
        EXPECT_EQ(iomgr::StoreChangedParameter(40, 0, 1002, &two, 16, 0, true), ERR_DISK_FULL);
        EXPECT_EQ(Logged(logged), 2u);
        // The exit (its application deleted at shutdown) tries once more, and says what is lost.
        EXPECT_EQ(iomgr::ClearChangedParametersAndFile(false), ERR_OK);
        EXPECT_EQ(Logged("IoConfig parameter file [IoConfig.par] could not be written: changed parameters are lost"), 1u);
    }
    retryDue();
    EXPECT_EQ(runtime_->Dir().read(kFile), stored) << "the emptied list is not written";
}

// A list emptied after a failed write forgets that failure: the same failure of a later change is
// logged again, not taken for the one already said.
TEST_F(IoMgrParams, AFailureAfterTheListWasEmptiedIsLoggedAgain) {
    ReadFile("");
    const RTS_UI16 one = 1;
    const std::string logged = "IoConfig parameter file [IoConfig.par] could not be written: the changed parameters";
    for (size_t round = 1; round <= 2; ++round) {
        velmora::test::FileFault full({"disk full", SYSFILE_STEP_WRITE, ERR_DISK_FULL}, "IoConfig.par.tmp");
        EXPECT_EQ(iomgr::StoreChangedParameter(40, 0, 1000, &one, 16, 0, true), ERR_DISK_FULL);
        EXPECT_EQ(Logged(logged), round);
        EXPECT_EQ(iomgr::ClearChangedParameters(), ERR_OK);
    }
}

TEST_F(IoMgrParams, WritersOfTheFileTakeTurns) {
    ReadFile("");
    // Two tasks write parameters at once; each write stores the file through the one temporary,
    // and each store of the file succeeds.
    auto writer = [](RTS_UI32 ulParameterId) {
        for (RTS_UI16 value = 1; value <= 40; ++value) {
            EXPECT_EQ(iomgr::StoreChangedParameter(40, 0, ulParameterId, &value, 16, 0, false), ERR_OK);
            EXPECT_EQ(iomgr::WriteParameterFile(), ERR_OK);
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    const std::string file = runtime_->Dir().read(kFile);
    const std::string body = file.substr(std::string(kHead).size());
    const std::string one = "40, 0, 1, 16, 0, 0028\n", two = "40, 0, 2, 16, 0, 0028\n";
    EXPECT_TRUE(body == one + two || body == two + one) << body;
    EXPECT_FALSE(std::filesystem::exists(runtime_->Path() + "/" + kFile + ".tmp"));
}

// A write whose value the file could not give back at the next start is refused before it
// reaches the driver: what is accepted is what is kept.
TEST_F(IoMgrParams, WritesTooLargeForTheFileAreRefused) {
    ReadFile("");
    FakeDriver d;
    d.Register();
    d.offers57 = true;
    std::vector<RTS_UI32> written;
    d.on57 = [&](IoConfigConnector*, RTS_UI32, void*, RTS_UI32 bits, RTS_UI32, bool write) -> RTS_UI32 {
        if (write) written.push_back(bits);
        return ERR_OK;
    };
    Configuration c;
    c.Add(1);
    c.Add(40, d.object());
    c.Link();
    ASSERT_EQ(Configure(c, "Params"), ERR_OK);

    std::vector<RTS_UI8> value(300, 0xAB);
    struct Case {
        RTS_UI32 bits;
        RTS_RESULT result;
    };
    // The line "40, 0, 1000, <bits>, 0, <hex>" of at most 511 characters holds 244 bytes.
    const Case cases[] = {
        {1952, ERR_OK},               // 244 bytes
        {1953, ERR_PARAMETER},        // 245 bytes: a line too long for the reader
        {2049, ERR_PARAMETER},        // 257 bytes: more than any line carries
        {0xFFFFFFF9u, ERR_PARAMETER}, // a byte count that wraps to 0
        {0xFFFFFFFFu, ERR_PARAMETER},
        {0x80000000u, ERR_PARAMETER},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(IoMgrWriteParameter(40, 0, 1000, value.data(), k.bits, 0), k.result) << k.bits;
    }
    EXPECT_EQ(written, std::vector<RTS_UI32>{1952}) << "a refused write never reaches the driver";
    EXPECT_EQ(Logged("cannot be kept in IoConfig.par"), 5u);
    EXPECT_EQ(iomgr::StoreChangedParameter(40, 0, 7, value.data(), 0xFFFFFFF9u, 0, false), ERR_PARAMETER);
    const std::string kept = WrittenBack();
    std::string hex;
    for (int i = 0; i < 244; ++i) hex += "ab";
    EXPECT_EQ(kept, "40, 0, 1000, 1952, 0, " + hex + "\n") << "only the value that fits";
    ReadFile(kept);
    EXPECT_EQ(WrittenBack(), kept) << "and read back whole";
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

// --- a write cut off at each file step ------------------------------------------------------------

constexpr int kKilled = 137;
int g_steps = 0;
int g_cutAt = 0;
std::string g_stepNames;

void OnStep(RTS_UI32 ulStep, const char* pszHostPath, const char*, RTS_UI32) {
    if (++g_steps == g_cutAt) _exit(kKilled);
    const std::string path(pszHostPath);
    g_stepNames += std::to_string(ulStep) + " " + path.substr(path.find_last_of('/') + 1) + "\n";
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "<none>";
}

// In a child process: the runtime of that directory reads the file, gets one more parameter and
// writes the file again, killed before the step (0: not killed). The steps go to "steps" and
// their names to "step-names" in the directory.
int WriteInChild(const std::string& dir, RTS_UI32 ulParameterId, int cutAt) {
    const pid_t pid = fork();
    if (pid == 0) {
        velmora::test::IecRuntimeOptions options;
        options.config = "[CmpIoMgr]\nStoreChangedParameters=1\n";
        options.directory = dir;
        velmora::test::IecRuntime runtime(options);
        if (!runtime.Started() || IoMgrRegisterConfigApplication("Params") != ERR_OK) _exit(2);
        const RTS_UI16 value = 0x01F4;
        if (iomgr::StoreChangedParameter(40, 0, ulParameterId, &value, 16, 0, false) != ERR_OK) _exit(3);
        g_steps = 0;
        g_cutAt = cutAt;
        g_stepNames.clear();
        SysFileSetStepHookForTest(&OnStep);
        const RTS_RESULT result = iomgr::WriteParameterFile();
        SysFileSetStepHookForTest(nullptr);
        std::ofstream(dir + "/steps") << g_steps;
        std::ofstream(dir + "/step-names") << g_stepNames;
        _exit(result == ERR_OK ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(IoMgrParamsCut, AWriteKilledAtAnyFileStepLeavesTheOldOrTheNewFile) {
    namespace fs = std::filesystem;
    velmora::test::TestDir root;
    const std::string old = root.path() + "/old", complete = root.path() + "/complete";
    fs::create_directories(old);
    ASSERT_EQ(WriteInChild(old, 1000, 0), 0);
    fs::copy(old, complete, fs::copy_options::recursive);
    ASSERT_EQ(WriteInChild(complete, 1001, 0), 0);
    const std::string oldFile = Contents(old + "/" + kFile), newFile = Contents(complete + "/" + kFile);
    ASSERT_NE(newFile.find("40, 0, 1000, 16, 0, 01f4\n40, 0, 1001, 16, 0, 01f4\n"), std::string::npos) << newFile;
    ASSERT_EQ(oldFile.find("1001"), std::string::npos);
    const int steps = std::stoi(Contents(complete + "/steps"));
    ASSERT_GE(steps, 5) << "open, write, flush, close, rename";
    // The data are on the disk before the new name points at them.
    const std::string names = Contents(complete + "/step-names");
    const size_t flush = names.find("3 IoConfig.par.tmp\n"), rename = names.find("7 IoConfig.par.tmp\n");
    EXPECT_TRUE(flush != std::string::npos && rename != std::string::npos && flush < rename) << names;

    int seenNew = 0;
    for (int step = 1; step <= steps; ++step) {
        SCOPED_TRACE("killed before step " + std::to_string(step));
        const std::string dir = root.path() + "/kill-" + std::to_string(step);
        fs::copy(old, dir, fs::copy_options::recursive);
        fs::remove(dir + "/steps");
        EXPECT_EQ(WriteInChild(dir, 1001, step), kKilled);
        const std::string file = Contents(dir + "/" + kFile);
        EXPECT_TRUE(file == oldFile || file == newFile) << file;
        seenNew += file == newFile;
    }
    EXPECT_LT(seenNew, steps) << "only a kill after the rename leaves the new file";
}

}  // namespace
