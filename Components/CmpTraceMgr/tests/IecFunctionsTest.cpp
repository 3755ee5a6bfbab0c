// The IEC functions: records in and results out, the time stamp of the read functions in its own
// place of the record, the store of IEC code in a task left to the comm cycle with its mapped
// file name, and the read holds of an application let go when it exits.
#include "PalFs.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "TestDir.h"
#include "TraceTestSupport.h"

#include <atomic>
#include <fstream>
#include <iterator>

using namespace tracetest;

namespace {

using IecFunctions = TraceTest;

TEST_F(IecFunctions, RecordsInResultsOutAndTheTimeStampInItsOwnPlace) {
    TracePacketConfig config = Config("Iec", 8);
    RTS_UI32 result = ERR_FAILED;
    tracemgrpacketcreate_struct create{&config, &result, nullptr};
    tracemgrpacketcreate(&create);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_TRUE(IsValid(create.hPacket));
    TraceRecordConfig rc = ValueRecord("v", 12, 4);
    tracemgrrecordadd_struct add{create.hPacket, &rc, &result, nullptr};
    tracemgrrecordadd(&add);
    ASSERT_EQ(result, ERR_OK);
    tracemgrpacket_struct step{create.hPacket, ERR_FAILED};
    tracemgrpacketcomplete(&step);
    EXPECT_EQ(step.Result, ERR_OK);
    step.Result = ERR_FAILED;
    tracemgrpacketstart(&step);
    EXPECT_EQ(step.Result, ERR_OK);
    const RTS_UI32 stamps[] = {10, 20, 30, 40, 50};
    const RTS_UI32 values[] = {1, 2, 3, 4, 5};
    tracemgrrecordupdate4_struct update{create.hPacket, add.hRecord, stamps, values, 5, ERR_FAILED};
    tracemgrrecordupdate4(&update);
    ASSERT_EQ(update.Result, ERR_OK);

    RTS_UI8 buffer[64];
    RTS_UI32 size = sizeof(buffer);
    tracemgrpacketreadfirst2_struct first{create.hPacket, 35, buffer, &size, &result, nullptr};
    tracemgrpacketreadfirst2(&first);
    EXPECT_EQ(first.hRecord, add.hRecord);
    EXPECT_EQ(result, ERR_OK);
    const std::vector<Sample> got = Samples(std::vector<RTS_UI8>(buffer, buffer + size), 4);
    EXPECT_EQ(got, (std::vector<Sample>{{40, 4}, {50, 5}})) << "read from time 35 on";

    size = sizeof(buffer);
    tracemgrpacketreadnext2_struct next{create.hPacket, add.hRecord, 0, buffer, &size, &result, nullptr};
    tracemgrpacketreadnext2(&next);
    EXPECT_EQ(next.hNext, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    TracePacketState state{};
    tracemgrpacketgetstate_struct getState{create.hPacket, &state, ERR_FAILED};
    tracemgrpacketgetstate(&getState);
    EXPECT_EQ(getState.Result, ERR_OK);
    EXPECT_EQ(state.State, TRACE_PACKET_STATE_RUNNING);

    tracemgrpacketgetfirst_struct firstPacket{&result, nullptr};
    tracemgrpacketgetfirst(&firstPacket);
    EXPECT_EQ(firstPacket.hPacket, create.hPacket);

    step.Result = ERR_FAILED;
    tracemgrpacketdelete(&step);
    EXPECT_EQ(step.Result, ERR_OK);
    // Handles of IEC code are checked like every other.
    tracemgrpacketdelete(&step);
    EXPECT_EQ(step.Result, ERR_PARAMETER);
    tracemgrrecord_struct stale{create.hPacket, add.hRecord, ERR_OK};
    tracemgrrecordupdate(&stale);
    EXPECT_EQ(stale.Result, ERR_PARAMETER);
    tracemgrpacket_struct garbage{reinterpret_cast<void*>(0x1234), ERR_OK};
    tracemgrpacketstop(&garbage);
    EXPECT_EQ(garbage.Result, ERR_PARAMETER);
}

// A deleted packet's block goes to the next packet created, and a removed record's to the next
// record: a handle that IEC code kept of the gone one must reach neither.
TEST_F(IecFunctions, AKeptHandleOfAGonePacketOrRecordReachesNotTheNextOne) {
    RTS_UI32 result = ERR_FAILED;
    auto create = [&](const char* name) {
        TracePacketConfig config = Config(name, 8);
        tracemgrpacketcreate_struct c{&config, &result, nullptr};
        tracemgrpacketcreate(&c);
        EXPECT_EQ(result, ERR_OK);
        return c.hPacket;
    };
    auto add = [&](RTS_HANDLE packet) {
        TraceRecordConfig rc = ValueRecord("v", 12, 4);
        tracemgrrecordadd_struct a{packet, &rc, &result, nullptr};
        tracemgrrecordadd(&a);
        EXPECT_EQ(result, ERR_OK);
        return a.hRecord;
    };
    const RTS_HANDLE packet = create("KeptA");
    const RTS_HANDLE goneRecord = add(packet);
    tracemgrrecord_struct remove{packet, goneRecord, ERR_FAILED};
    tracemgrrecordremove(&remove);
    ASSERT_EQ(remove.Result, ERR_OK);
    const RTS_HANDLE nextRecord = add(packet);
    tracemgrrecordremove(&remove);
    EXPECT_EQ(remove.Result, ERR_PARAMETER) << "the gone record's handle";
    tracemgrrecordgetfirst_struct first{packet, &result, nullptr};
    tracemgrrecordgetfirst(&first);
    EXPECT_EQ(first.hRecord, nextRecord) << "the next record is still there";

    tracemgrpacket_struct step{packet, ERR_FAILED};
    tracemgrpacketdelete(&step);
    ASSERT_EQ(step.Result, ERR_OK);
    tracemgr::ReclaimQuietly();
    const RTS_HANDLE next = create("KeptB");
    for (auto fn : {tracemgrpacketstop, tracemgrpacketcomplete, tracemgrpacketdelete}) {
        step.Result = ERR_OK;
        fn(&step);
        EXPECT_EQ(step.Result, ERR_PARAMETER);
    }
    TracePacketState state{};
    tracemgrpacketgetstate_struct getState{next, &state, ERR_FAILED};
    tracemgrpacketgetstate(&getState);
    EXPECT_EQ(getState.Result, ERR_OK) << "the next packet is still there";
    step.hPacket = next;
    tracemgrpacketdelete(&step);
    EXPECT_EQ(step.Result, ERR_OK);
}

// IEC code in a cycle of "MainTask": a store with a file name of its own.
std::atomic<RTS_HANDLE> g_storePacket{nullptr};
std::atomic<RTS_UI32> g_storeResult{0xFFFFFFFFu};
const char* const kIecFileName = "$PlcLogic$/Stored.trace.csv";

RTS_RESULT StoreInTheCycle(IecTask*) {
    RTS_HANDLE p = g_storePacket.exchange(nullptr);
    if (p == nullptr) return ERR_OK;
    tracemgrpacketstore_struct store{p, kIecFileName, ERR_FAILED};
    tracemgrpacketstore(&store);
    g_storeResult = store.Result;
    return ERR_OK;
}

TEST_F(IecFunctions, AStoreInATaskIsLeftToTheCommCycleAndAnswersSuccess) {
    auto* app = LoadTestApp();
    ASSERT_NE(app, nullptr);
    const TracePacketConfig config = Config("App1.Stored", 8, "App1", "MainTask");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&config, &result);
    ASSERT_EQ(result, ERR_OK);
    IecTask* task = IecTaskGetHandle("App1", "MainTask", nullptr);
    ASSERT_EQ(IecTaskRegisterSlotCallback(task, 100, reinterpret_cast<RTS_VOID_FCTPTR>(StoreInTheCycle), 0), ERR_OK);
    g_storePacket = p;
    ASSERT_TRUE(Eventually([] { return g_storeResult.load() != 0xFFFFFFFFu; }));
    IecTaskUnregisterSlotCallback(task, 100, reinterpret_cast<RTS_VOID_FCTPTR>(StoreInTheCycle), 0);
    EXPECT_EQ(g_storeResult.load(), ERR_OK) << "pending is success for IEC code";
    auto* packet = static_cast<tracemgr::TracePacket*>(p);
    EXPECT_NE(tracemgr::FlagsOf(packet) & TRACE_PACKET_FLAG_STORE_PENDING, 0u);
    char mapped[TRACE_IEC_PATH_SIZE];
    ASSERT_EQ(SysFileGetIecPath2(kIecFileName, SYSFILE_TYPE_FILE, mapped, sizeof(mapped)), ERR_OK);
    EXPECT_STREQ(tracemgr::NameOf(packet->PendingStorePath), mapped) << "the placeholder is mapped";
    EXPECT_EQ(std::string(mapped).find('$'), std::string::npos);
}

// A name IEC code passes on may be a client's: a store, a restore and a configuration read take
// of the runtime's own files only trace files; the boot project keeps its bytes.
TEST_F(IecFunctions, TheRuntimesOwnFilesAreNoTraceFilesForIecCode) {
    const TracePacketConfig config = Config("Iec", 8);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&config, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    // Where the name of IEC code leads.
    char mapped[TRACE_IEC_PATH_SIZE];
    ASSERT_EQ(SysFileGetIecPath2("Machine.app", SYSFILE_TYPE_FILE, mapped, sizeof(mapped)), ERR_OK);
    char* host = SysFileConvertToOsPath(mapped);
    ASSERT_NE(host, nullptr);
    const std::string bootproject = pal::fs::HostPath(host);
    SysMemFreeData("SysFile", host);
    std::ofstream(bootproject, std::ios::binary) << "the boot project";
    ASSERT_TRUE(std::ifstream(bootproject).good()) << bootproject;
    tracemgrpacketstore_struct store{p, "Machine.app", ERR_FAILED};
    tracemgrpacketstore(&store);
    EXPECT_EQ(store.Result, static_cast<uint32_t>(ERR_PARAMETER));
    uint32_t restored = ERR_FAILED;
    tracemgrpacketrestore_struct restore{"Machine.app", &restored, RTS_INVALID_HANDLE};
    tracemgrpacketrestore(&restore);
    EXPECT_EQ(restored, static_cast<uint32_t>(ERR_PARAMETER));
    TracePacketFileConfig file{};
    uint32_t records = 0;
    tracemgrgetconfigfromfile_struct read{"Machine.crc", &file, nullptr, 0, &records, ERR_FAILED};
    tracemgrgetconfigfromfile(&read);
    EXPECT_EQ(read.Result, static_cast<uint32_t>(ERR_PARAMETER));
    std::ifstream in(bootproject, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "the boot project");
    store.pszFileName = "Iec.trace.csv";
    tracemgrpacketstore(&store);
    EXPECT_EQ(store.Result, static_cast<uint32_t>(ERR_OK));
}

// All applications' files in one folder, beside the program (the shipped layout, which a device
// keeps once a boot project is configured and there; this one is no boot project that loads).
class SharedFolder : public TraceTest {
protected:
    velmora::test::IecRuntimeOptions Options() override {
        std::ofstream(dir_.path() + "/VelmoraControl.cfg", std::ios::trunc)
            << "[SysFile]\nPlcLogicPrefix=0\n[CmpApp]\nApplication.1=Kept\n";
        std::ofstream(dir_.path() + "/Kept.app", std::ios::trunc) << "no boot project";
        velmora::test::IecRuntimeOptions options;
        options.directory = dir_.path();
        return options;
    }
    velmora::test::TestDir dir_;
};

// There a packet's file names neither its application nor a folder of it: a packet of another
// application stores over it neither from IEC code nor by the manager's store, and its bytes stay.
TEST_F(SharedFolder, APacketStoresOverNoPacketFileOfAnotherApplication) {
    ASSERT_NE(BareApp("Other"), nullptr);
    ASSERT_NE(BareApp("Machine"), nullptr);
    RTS_RESULT result = ERR_FAILED;
    const TracePacketConfig theirs = Config("Data", 8, "Other", "NoTask");
    RTS_HANDLE hTheirs = TraceMgrPacketCreate(&theirs, &result);
    ASSERT_EQ(result, ERR_OK);
    const TracePacketConfig mine = Config("Mine", 8, "Machine", "NoTask");
    RTS_HANDLE hMine = TraceMgrPacketCreate(&mine, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(TraceMgrPacketComplete(hTheirs), ERR_OK);
    ASSERT_EQ(TraceMgrPacketComplete(hMine), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStore(hTheirs, nullptr), ERR_OK);
    char path[TRACE_FILE_PATH_SIZE];
    ASSERT_EQ(tracemgr::PacketFilePath("Other", "Data", path, sizeof(path)), ERR_OK);
    ASSERT_EQ(std::string(path).find("Other/"), std::string::npos) << "no folder of the application: " << path;
    char* host = SysFileConvertToOsPath(path);
    ASSERT_NE(host, nullptr);
    const std::string file = pal::fs::HostPath(host);
    SysMemFreeData("SysFile", host);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "their packet";
    EXPECT_EQ(TraceMgrPacketStore(hMine, path), ERR_PARAMETER);
    tracemgrpacketstore_struct store{hMine, path, ERR_FAILED};
    tracemgrpacketstore(&store);
    EXPECT_EQ(store.Result, static_cast<uint32_t>(ERR_PARAMETER));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "their packet");
    // Its own application stores there; a name of no packet's file behaves as before.
    EXPECT_EQ(TraceMgrPacketStore(hTheirs, path), ERR_OK);
    EXPECT_EQ(TraceMgrPacketStore(hMine, "Loose.trace.csv"), ERR_OK);
}

TEST_F(IecFunctions, ReadHoldsOfIecCodeGoWithItsApplication) {
    auto* app = LoadTestApp();
    ASSERT_NE(app, nullptr);
    const TracePacketConfig config = Config("App1.Held", 8, "App1", "NoTask");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&config, &result);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    tracemgrpacket_struct begin{p, ERR_FAILED};
    tracemgrpacketreadbegin(&begin);
    ASSERT_EQ(begin.Result, ERR_OK);
    // The thread's own end does not release the application's hold.
    EXPECT_EQ(TraceMgrPacketReadEnd(p), ERR_NOT_INITIALIZED);
    ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK);
    EXPECT_GT(tracemgr::S().waiting.load(), 0) << "held by the application's code";
    ASSERT_EQ(AppExitApplication(app->Record(), APP_STOP_REASON_DELETE), ERR_OK);
    EXPECT_EQ(tracemgr::S().waiting.load(), 0) << "its exit let the hold go";
}

}  // namespace
