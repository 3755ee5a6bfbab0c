// Core dumps: the packing of areas into runs, and dumps of the test application stopped by a
// fault in its code in the in-process runtime: the file's header, directory and sections, the
// rules that decide about a dump, the veto of the prepare event, and the service group.
#include "CmpCoreDumpInternal.h"
#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpSettingsItf.h"
#include "SysExceptItf.h"
#include "IecRuntime.h"
#include "FileFaults.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

extern "C" {
RTS_RESULT CmpAppBP__Entry(ComponentEntryRecord*);
RTS_RESULT CmpCoreDump__Entry(ComponentEntryRecord*);
}

namespace {

using Bytes = std::vector<RTS_UI8>;

template <typename Pred>
bool Eventually(Pred pred, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

RTS_UI32 Le32(const RTS_UI8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<RTS_UI32>(p[3]) << 24; }

TEST(CoreDumpPacking, RunsAsTheFileHoldsThem) {
    struct Case {
        const char* what;
        Bytes in;
        Bytes packed;
    };
    const Case cases[] = {
        {"literal then repeat", {0x41, 0x42, 0x43, 0x43, 0x43}, {0x82, 0x41, 0x42, 0x03, 0x43}},
        {"100 zeros", Bytes(100, 0), {0x40, 0x64, 0x00}},
        {"1000 zeros", Bytes(1000, 0), {0x43, 0xE8, 0x00}},
        {"one byte", {0x05}, {0x01, 0x05}},
        {"two different", {1, 2}, {0x82, 1, 2}},
        {"16384 equal bytes", Bytes(16384, 7), {0x7F, 0xFF, 0x07, 0x01, 0x07}},
    };
    for (const Case& c : cases) {
        Bytes out;
        CoreDumpPack(c.in.data(), static_cast<RTS_UI32>(c.in.size()), &out);
        EXPECT_EQ(out, c.packed) << c.what;
        Bytes back;
        ASSERT_TRUE(CoreDumpUnpack(out.data(), static_cast<RTS_UI32>(out.size()), 1u << 20, &back)) << c.what;
        EXPECT_EQ(back, c.in) << c.what;
    }
    // Excluded regions: zero runs of at most 16383 bytes.
    Bytes zeros;
    CoreDumpPackZeros(32, &zeros);
    EXPECT_EQ(zeros, (Bytes{0x20, 0x00}));
    zeros.clear();
    CoreDumpPackZeros(20000, &zeros);
    EXPECT_EQ(zeros, (Bytes{0x7F, 0xFF, 0x00, 0x4E, 0x21, 0x00}));
    // A literal run that claims more bytes than there are, or more than the area holds.
    Bytes out;
    EXPECT_FALSE(CoreDumpUnpack(Bytes{0x85, 1, 2}.data(), 3, 100, &out));
    out.clear();
    EXPECT_FALSE(CoreDumpUnpack(Bytes{0x43, 0xE8, 0x00}.data(), 3, 999, &out));
}

std::atomic<int> g_deny{0};
std::atomic<int> g_done{0};
void PrepareCallback(EventParameter* p) {
    if (p != nullptr && p->pParameter != nullptr && g_deny.load() != 0) static_cast<CoreDumpEventParamPrepare*>(p->pParameter)->Deny = 1;
}
void DoneCallback(EventParameter*) { ++g_done; }

class CoreDumps : public ::testing::Test {
protected:
    void SetUp() override {
        g_deny = 0;
        g_done = 0;
        velmora::test::IecRuntimeOptions options;
        options.components = {{"CmpAppBP", CmpAppBP__Entry, 0}, {"CmpCoreDump", CmpCoreDump__Entry, 0}};
        options.config = Config();
        runtime_ = std::make_unique<velmora::test::IecRuntime>(options);
        ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
        app_ = runtime_->LoadTestApp("App1", {});
        ASSERT_NE(app_, nullptr) << runtime_->Error();
        pApp_ = app_->Record();
        hPrepare_ = EventOpen(COREDUMPEVT_PREPARE, CMPID_CmpCoreDump, nullptr);
        hDone_ = EventOpen(COREDUMPEVT_DONE, CMPID_CmpCoreDump, nullptr);
        EventRegisterCallbackFunction(hPrepare_, PrepareCallback, 0);
        EventRegisterCallbackFunction(hDone_, DoneCallback, 0);
    }
    void TearDown() override {
        if (hPrepare_ != nullptr) {
            EventUnregisterCallbackFunction(hPrepare_, PrepareCallback);
            EventClose(hPrepare_);
        }
        if (hDone_ != nullptr) {
            EventUnregisterCallbackFunction(hDone_, DoneCallback);
            EventClose(hDone_);
        }
        app_.reset();
        runtime_.reset();
    }
    // Lines added to the runtime's configuration.
    virtual std::string Config() const { return ""; }
    void Fault() {
        ASSERT_EQ(app_->Start(), ERR_OK);
        *reinterpret_cast<volatile RTS_UI32*>(app_->Address("TestAppSlowFault")) = 1;
        ASSERT_TRUE(Eventually([&] { return (AppGetOperatingState(pApp_, nullptr) & OS_EXCEPTION) != 0; }));
    }
    std::string DumpPath() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_->Path())) {
            if (entry.path().extension() == ".core") return entry.path().string();
        }
        return {};
    }
    Bytes Dump() const {
        std::ifstream in(DumpPath(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<velmora::test::IecRuntime> runtime_;
    std::unique_ptr<velmora::test::IecLoadedApp> app_;
    ApplicationRecord* pApp_ = nullptr;
    RTS_HANDLE hPrepare_ = nullptr;
    RTS_HANDLE hDone_ = nullptr;
};

TEST_F(CoreDumps, AFaultWritesTheDumpWithItsSections) {
    Fault();
    ASSERT_TRUE(Eventually([] { return g_done.load() == 1; })) << "event 0x10002";
    ASSERT_TRUE(Eventually([&] { return (AppGetOperatingState(pApp_, nullptr) & OS_COREDUMP_CREATING) == 0; }));
    const Bytes file = Dump();
    ASSERT_GE(file.size(), 39u);
    EXPECT_EQ(std::filesystem::path(DumpPath()).filename(), "App1.core");
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 3), (Bytes{0, 1, 0}));
    EXPECT_EQ(memcmp(file.data() + 3, &pApp_->CodeGuid, 16), 0);
    EXPECT_EQ(memcmp(file.data() + 19, &pApp_->DataGuid, 16), 0);
    RTS_UI32 areas = 0;
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        areas += pApp_->AreaAddress[i] != nullptr && (pApp_->AreaType[i] & DA_CODE) == 0 ? 1 : 0;
    }
    const RTS_UI32 sections = Le32(file.data() + 35);
    ASSERT_EQ(sections, areas + 3);
    ASSERT_GE(file.size(), 39u + 13 * sections);
    RTS_UI32 end = 39 + 13 * sections;
    for (RTS_UI32 s = 0; s < sections; ++s) {
        const RTS_UI8* e = file.data() + 39 + 13 * s;
        const RTS_UI32 type = Le32(e + 1), offset = Le32(e + 5), length = Le32(e + 9);
        EXPECT_EQ(type, s < 3 ? s + 1 : 0u) << s;
        EXPECT_EQ(offset, end) << "sections follow each other: " << s;
        ASSERT_LE(RTS_UI64{offset} + length, file.size());
        if (s < 3) {
            EXPECT_EQ(e[0], 0) << "section " << s << " failed";
        }
        if (type == COREDUMP_SECTION_CALLSTACK) {
            EXPECT_EQ(length % 20, 0u);
        }
        if (type == COREDUMP_SECTION_AREA && e[0] == 0) {
            // The packed area expands to the bytes of the stopped application's area.
            const RTS_UI8* p = file.data() + offset;
            const RTS_UI32 area = Le32(p), size = Le32(p + 4);
            ASSERT_LT(area, APP_NUM_AREAS);
            EXPECT_EQ(size, pApp_->AreaSize[area]);
            Bytes expanded;
            ASSERT_TRUE(CoreDumpUnpack(p + 12, length - 12, size, &expanded));
            ASSERT_EQ(expanded.size(), size);
        }
        end = offset + length;
    }
    EXPECT_EQ(end, file.size());
}

// A dump whose last flush the disk refuses is not announced as written.
TEST_F(CoreDumps, ADumpTheDiskDidNotTakeIsNotAnnouncedAsWritten) {
    velmora::test::FileFault refused({"the disk refuses the data", SYSFILE_STEP_FLUSH, ERR_FAILED}, ".core.tmp");
    Fault();
    ASSERT_TRUE(Eventually([&] {
        return refused.hits() > 0 && (AppGetOperatingState(pApp_, nullptr) & OS_COREDUMP_CREATING) == 0;
    }));
    EXPECT_EQ(g_done.load(), 0) << "event 0x10002";
}

// A dump the disk cannot take whole (it fills after the first writes, its flush fails, it cannot
// take its name) leaves the dump written before as it was, the one the service then finds; nothing
// of the failed one stays where a later search would take it for the newest.
TEST_F(CoreDumps, ADumpTheDiskCannotFinishLeavesTheDumpBefore) {
    ASSERT_EQ(CoreDumpWrite(pApp_, 0), ERR_OK);
    const std::string path = DumpPath();
    ASSERT_FALSE(path.empty());
    const Bytes before = Dump();
    const velmora::test::FileFaultCase faults[] = {
        {"the disk fills after the first write", SYSFILE_STEP_WRITE, ERR_DISK_FULL},
        {"its data cannot be synced", SYSFILE_STEP_FLUSH, ERR_FAILED},
        {"it cannot take its name", SYSFILE_STEP_RENAME, ERR_FAILED},
    };
    for (const velmora::test::FileFaultCase& fault : faults) {
        SCOPED_TRACE(fault.what);
        {
            velmora::test::FileFault full(fault, std::string(), fault.step == SYSFILE_STEP_WRITE ? 1 : 0);
            EXPECT_NE(CoreDumpWrite(pApp_, 0), ERR_OK);
        }
        EXPECT_TRUE(Dump() == before);
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_->Path())) {
            if (entry.path().string().find(".core") != std::string::npos) files.push_back(entry.path().string());
        }
        EXPECT_EQ(files, std::vector<std::string>{path});
        char found[256];
        ASSERT_EQ(CoreDumpFindFile(pApp_, found, sizeof(found)), ERR_OK);
    }
}

TEST_F(CoreDumps, TheRulesAndTheVetoDecideAboutADump) {
    EXPECT_EQ(CoreDumpShouldCreate(pApp_, COREDUMP_EXCEPTION_RETAIN_IDENTITY), 0u);
    EXPECT_EQ(CoreDumpShouldCreate(pApp_, 0x10), 1u);
    g_deny = 1;
    EXPECT_EQ(CoreDumpShouldCreate(pApp_, 0x10), 0u) << "vetoed";
    g_deny = 0;
    ASSERT_EQ(AppAddSession(pApp_, 55, 0), ERR_OK);
    EXPECT_EQ(CoreDumpShouldCreate(pApp_, 0x10), 0u) << "a programming system is logged in";
    AppRemoveSession(pApp_, 55);

    // A dump written now; a second watchdog exception of the same application keeps it, another
    // exception replaces it.
    ASSERT_EQ(CoreDumpWrite(pApp_, 0), ERR_OK);
    ASSERT_FALSE(DumpPath().empty());
    EXPECT_EQ(CoreDumpShouldCreate(pApp_, COREDUMP_EXCEPTION_PROCESSOR_LOAD_WATCHDOG), 0u);
    EXPECT_EQ(CoreDumpShouldCreate(pApp_, 0x10), 1u);
    // The sections of a task that cannot be found failed, the others did not.
    const Bytes file = Dump();
    ASSERT_GE(file.size(), 39u + 13 * 3);
    EXPECT_EQ(file[39], COREDUMP_SECTION_FAILED);
    EXPECT_EQ(Le32(file.data() + 39 + 9), 0u);
    EXPECT_EQ(file[39 + 13], COREDUMP_SECTION_FAILED);
    EXPECT_EQ(file[39 + 26], 0);

    // A vetoed exception leaves no dump and posts nothing.
    std::filesystem::remove(DumpPath());
    g_done = 0;
    g_deny = 1;
    Fault();
    std::this_thread::yield();
    EXPECT_TRUE(DumpPath().empty());
    EXPECT_EQ(g_done.load(), 0);
}

TEST_F(CoreDumps, WhileADumpIsWrittenOperationsWait) {
    // The dump's refusal as the operation check answers it, outside a dump and inside one (the
    // done event of a synchronous dump is posted before the refusal ends).
    // CMIsOperationDisabled answers ERR_OK for a refused operation.
    RTS_UI32 denier = 0;
    EXPECT_NE(CMIsOperationDisabled(CMPID_CmpApp, 1, &denier), ERR_OK) << "nothing refused";
    struct Seen {
        RTS_RESULT stop = -1, start = -1;
        RTS_UI32 denier = 0;
    };
    static Seen seen;
    seen = Seen{};
    RTS_HANDLE h = EventOpen(COREDUMPEVT_DONE, CMPID_CmpCoreDump, nullptr);
    auto probe = [](EventParameter*) {
        seen.stop = CMIsOperationDisabled(CMPID_CmpApp, 1, &seen.denier);
        RTS_UI32 other = 0;
        seen.start = CMIsOperationDisabled(CMPID_CmpApp, 8, &other);
    };
    EventRegisterCallbackFunction(h, probe, 0);
    Fault();
    ASSERT_TRUE(Eventually([] { return g_done.load() == 1; }));
    EventUnregisterCallbackFunction(h, probe);
    EventClose(h);
    EXPECT_EQ(seen.stop, ERR_OK) << "a stop waits for the dump";
    EXPECT_EQ(seen.denier, CMPID_CmpCoreDump);
    EXPECT_NE(seen.start, ERR_OK) << "a start does not";
    ASSERT_TRUE(Eventually([&] { return CMIsOperationDisabled(CMPID_CmpApp, 1, &denier) != ERR_OK; }));
}

// A visualisation task's fault stops only that task; its application runs on until a later fault
// of another task stops it. The dump, the stack service and the application's exception event are
// of that later fault, even where the visualisation task comes first (here the application's first
// task is named the visualisation).
class CoreDumpsWithVisu : public CoreDumps {
protected:
    std::string Config() const override { return "[CmpIecTask]\nVisuTask=MainTask\n"; }
};

std::atomic<RTS_HANDLE> g_exceptionTask{nullptr};
void ExceptionCallback(EventParameter* p) {
    if (p != nullptr && p->pParameter != nullptr) g_exceptionTask = static_cast<AppExceptionEventParam*>(p->pParameter)->hTask;
}

TEST_F(CoreDumpsWithVisu, AVisualisationTasksEarlierFaultIsNotTheApplicationsFailedTask) {
    g_deny = 1;  // no dump of its own: the failed task is looked at below
    ASSERT_EQ(app_->Start(), ERR_OK);
    IecTask* visu = IecTaskGetHandle("App1", "MainTask", nullptr);
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    ASSERT_TRUE(visu != nullptr && visu != RTS_INVALID_HANDLE && slow != nullptr && slow != RTS_INVALID_HANDLE);
    ASSERT_TRUE(IecTaskHasFlag(visu, IECTASK_FLAG_VISU));
    ASSERT_LT(visu->Id, slow->Id) << "the visualisation task comes first by index";
    const IecTaskContext visuFault{reinterpret_cast<RTS_UINTPTR>(pApp_->AreaAddress[0]) + 16, 0x2000, 0x1000};
    IecTaskExceptionHandler(visu, RTSEXCPT_ACCESS_VIOLATION, visuFault);
    ASSERT_EQ(AppGetState(pApp_, nullptr), AS_RUN);
    g_exceptionTask = nullptr;
    RTS_HANDLE hException = EventOpen(APPEVT_EXCEPTION, CMPID_CmpApp, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(hException, ExceptionCallback, 0), ERR_OK);
    Fault();
    ASSERT_TRUE(Eventually([&] { return AppGetState(pApp_, nullptr) == AS_STOP; }));
    // The event comes after the stop.
    EXPECT_TRUE(Eventually([&] { return g_exceptionTask.load() != nullptr; }));
    EventUnregisterCallbackFunction(hException, ExceptionCallback);
    EventClose(hException);
    EXPECT_EQ(g_exceptionTask.load(), slow) << "the exception event named the visualisation task";

    IecTask* failed = nullptr;
    IecTaskContext context{};
    ASSERT_TRUE(coredump::FailedTask(pApp_, &failed, &context));
    EXPECT_EQ(failed, slow) << "the visualisation task was taken for the application's failed task";
    IecTaskContext slowContext{};
    ASSERT_EQ(IecTaskGetContext(slow, &slowContext), ERR_OK);
    EXPECT_EQ(context.IP, slowContext.IP);
}

}  // namespace

namespace {

// The service group as the service server calls it; the reply sent through the server's finish.
class CoreDumpServices : public CoreDumps {
protected:
    Bytes Call(RTS_UI16 serviceId, RTS_UI32 session, RTS_RESULT* pResult = nullptr, RTS_UI32 ulReplySize = 4096) {
        Bytes request(64);
        BTagWriter w;
        BTagWriterInit(&w, request.data(), static_cast<RTS_UI32>(request.size()));
        RTS_UI8 id[4] = {static_cast<RTS_UI8>(session), static_cast<RTS_UI8>(session >> 8),
                         static_cast<RTS_UI8>(session >> 16), static_cast<RTS_UI8>(session >> 24)};
        BTagWriteSingleTag(&w, 2, BTAG_ALIGN_4_0, 0, id, sizeof(id));
        RTS_UI32 size = 0;
        BTagWriterFinish(&w, nullptr, &size);
        request.resize(size);
        ServiceHeader header{};
        header.ServiceGroup = SRVGROUP_COREDUMP;
        header.ServiceId = serviceId;
        header.ContentSize = size;
        Bytes reply(ulReplySize);
        const RTS_RESULT result = CoreDumpServiceHandler(kChannel, &header, DataUnit{request.data(), size},
                                                         DataUnit{reply.data(), static_cast<RTS_UI32>(reply.size())});
        if (pResult != nullptr) *pResult = result;
        // Without a service server nothing is sent: the writer's bytes stand in the buffer.
        BTagReader r;
        if (BTagReaderInit(&r, reply.data(), static_cast<RTS_UI32>(reply.size())) != ERR_OK) return {};
        return reply;
    }
    static constexpr RTS_UI32 kChannel = 4;
    static constexpr RTS_UI32 kSession = 0x1234;
};

// The first data tag of an id in a reply (nested ones included), or nothing.
std::optional<Bytes> TagOf(const Bytes& reply, RTS_UI32 wanted) {
    Bytes copy = reply;
    BTagReader r;
    BTagReaderInit(&r, copy.data(), static_cast<RTS_UI32>(copy.size()));
    RTS_UI32 parent = 0, id = 0, size = 0;
    RTS_RESULT result = ERR_OK;
    for (RTS_UI8* c = BTagReaderGetFirstTag(&r, &parent, &id, &size, &result); c != nullptr && result == ERR_OK;
         c = BTagReaderGetNextTag(&r, &parent, &id, &size, &result)) {
        if (id == wanted) return Bytes(c, c + size);
    }
    return std::nullopt;
}

TEST_F(CoreDumpServices, TheNewestDumpAndTheServiceIds) {
    ASSERT_EQ(AppAddSession(pApp_, kSession, kChannel), ERR_OK);
    // No dump: tag 132 with an empty name only.
    Bytes reply = Call(SRV_COREDUMP_NEWEST, kSession);
    auto name = TagOf(reply, 2);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ((*name)[0], 0);
    EXPECT_FALSE(TagOf(reply, 3).has_value());
    // With one: its name and time.
    ASSERT_EQ(CoreDumpWrite(pApp_, 0), ERR_OK);
    reply = Call(SRV_COREDUMP_NEWEST, kSession);
    name = TagOf(reply, 2);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name->data())), "$PlcLogic$/App1/App1.core");
    EXPECT_TRUE(TagOf(reply, 3).has_value());
    // A running application has no failed task: no frames.
    ASSERT_EQ(app_->Start(), ERR_OK);
    EXPECT_FALSE(TagOf(Call(SRV_COREDUMP_STACK, kSession), 4).has_value());
    // A session that ended names nothing, and neither does another service id. (A session of
    // another channel is refused by the application manager's lookup for a request of this
    // channel: CoreDumpE2E has it over a real channel.)
    AppRemoveSession(pApp_, kSession);
    EXPECT_FALSE(TagOf(Call(SRV_COREDUMP_NEWEST, kSession), 2).has_value());
    RTS_RESULT result = ERR_OK;
    Call(3, kSession, &result);
    EXPECT_EQ(result, ERR_SERVICE_NOT_SUPPORTED);
}

TEST_F(CoreDumpServices, TheFailedTasksFramesAfterAFault) {
    ASSERT_EQ(AppAddSession(pApp_, kSession, kChannel), ERR_OK);
    g_deny = 1;  // no dump: the stack alone
    Fault();
    const Bytes reply = Call(SRV_COREDUMP_STACK, kSession);
    const auto size = TagOf(reply, 4);
    const auto memory = TagOf(reply, 5);
    ASSERT_TRUE(size.has_value() && memory.has_value());
    EXPECT_GE(memory->size(), Le32(size->data()));
}

// A damaged stack whose frame chain climbs over memory nobody may read: the frame record
// beyond the hole reads well, but the frame's memory between the two records does not. The
// service sends the frames before the hole and stops; it read the hole and the runtime died.
TEST_F(CoreDumpServices, AFrameOverMemoryThatCannotBeReadEndsTheFrames) {
    ASSERT_EQ(AppAddSession(pApp_, kSession, kChannel), ERR_OK);
    g_deny = 1;  // no dump: the stack alone
    Fault();
    IecTask* failed = nullptr;
    for (RTS_UI32 i = 0; i < 8 && failed == nullptr; ++i) {
        IecTask* t = IecTaskGetByIndex(pApp_, i, nullptr);
        if (t != nullptr && (__atomic_load_n(&t->Flags, __ATOMIC_ACQUIRE) & IECTASK_FLAG_EXCEPTION) != 0) failed = t;
    }
    ASSERT_NE(failed, nullptr);
    // Three pages, the middle one taken away: the stack, the hole, and a frame record behind it.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* stack = static_cast<RTS_UI8*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(stack, MAP_FAILED);
    ASSERT_EQ(munmap(stack + page, page), 0);
    const RTS_UINTPTR code = failed->Context.IP;
    const RTS_UINTPTR first = reinterpret_cast<RTS_UINTPTR>(stack) + 64;
    const RTS_UINTPTR beyond = reinterpret_cast<RTS_UINTPTR>(stack) + 2 * page + 64;
    const RTS_UINTPTR records[][2] = {{beyond, code}, {0, code}};
    memcpy(reinterpret_cast<void*>(first), records[0], sizeof(records[0]));
    memcpy(reinterpret_cast<void*>(beyond), records[1], sizeof(records[1]));
    // The task stands halted with this context (the saved context of a halted task is its own).
    const IecTaskContext saved = failed->Context;
    failed->Context = IecTaskContext{code, first, reinterpret_cast<RTS_UINTPTR>(stack)};
    pApp_->hHaltedTask = failed;
    AppSetState(pApp_, AS_DEBUG_HALT_ON_BP);
    const Bytes reply = Call(SRV_COREDUMP_STACK, kSession, nullptr, 64 * 1024);
    AppSetState(pApp_, AS_STOP);
    pApp_->hHaltedTask = RTS_INVALID_HANDLE;
    failed->Context = saved;
    const auto size = TagOf(reply, 4);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(Le32(size->data()), 64u) << "the frame below the first record only";
    munmap(stack, page);
    munmap(stack + 2 * page, page);
}

}  // namespace

namespace {

// The expanded area of a dump's section for the area, or nothing.
std::optional<Bytes> AreaOf(const Bytes& file, RTS_UI32 area) {
    const RTS_UI32 sections = Le32(file.data() + 35);
    for (RTS_UI32 s = 3; s < sections; ++s) {
        const RTS_UI8* e = file.data() + 39 + 13 * s;
        const RTS_UI8* p = file.data() + Le32(e + 5);
        if (Le32(p) != area) continue;
        Bytes expanded;
        if (!CoreDumpUnpack(p + 12, Le32(e + 9) - 12, Le32(p + 4), &expanded)) return std::nullopt;
        return expanded;
    }
    return std::nullopt;
}

TEST_F(CoreDumps, AnExclusionTableLeavesItsRegionsOutAsZeros) {
    // The table in the application's text variable, its one entry in the wide text: the checksum
    // is left out.
    const auto text = app_->Packed().Symbol("TestAppText");
    const auto wide = app_->Packed().Symbol("TestAppWideText");
    const auto checksum = app_->Packed().Symbol("TestAppChecksum");
    ASSERT_TRUE(text && wide && checksum);
    RTS_UI8* table = app_->Address("TestAppText");
    RTS_UI8* entry = app_->Address("TestAppWideText");
    const RTS_UI32 count = 1;
    memcpy(table + 4, &count, 4);
    memcpy(table + 8, &entry, sizeof(entry));
    const RTS_UI16 area = static_cast<RTS_UI16>(checksum->area);
    const RTS_UI32 offset = checksum->offset, size = 4;
    memcpy(entry, &area, 2);
    memcpy(entry + 4, &offset, 4);
    memcpy(entry + 8, &size, 4);
    *reinterpret_cast<RTS_UI32*>(app_->Address("TestAppChecksum")) = 0xA5A5A5A5;
    pApp_->CoreDumpRef = AppLocationRef{1, static_cast<RTS_UI16>(text->area), text->offset};

    ASSERT_EQ(CoreDumpWrite(pApp_, 0), ERR_OK);
    const Bytes file = Dump();
    ASSERT_GE(file.size(), 39u);
    const auto data = AreaOf(file, area);
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->size(), pApp_->AreaSize[area]);
    EXPECT_EQ(Bytes(data->begin() + offset, data->begin() + offset + 4), Bytes(4, 0));
    EXPECT_EQ(Bytes(data->begin() + text->offset, data->begin() + text->offset + 16),
              Bytes(table, table + 16));
    // With the code area dumped too (the table makes it so): one more section than without.
    RTS_UI32 withCode = 0, plain = 0;
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (pApp_->AreaAddress[i] == nullptr || pApp_->AreaType[i] == DA_CODE) continue;
        ++withCode;
        plain += (pApp_->AreaType[i] & DA_CODE) == 0 ? 1 : 0;
    }
    EXPECT_EQ(Le32(file.data() + 35), withCode + 3);

    // A table whose entry names an area that does not exist counts as none.
    const RTS_UI16 bad = 12;
    memcpy(entry, &bad, 2);
    ASSERT_EQ(CoreDumpWrite(pApp_, 0), ERR_OK);
    const Bytes again = Dump();
    EXPECT_EQ(Le32(again.data() + 35), plain + 3);
    const auto whole = AreaOf(again, area);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(Bytes(whole->begin() + offset, whole->begin() + offset + 4), Bytes(4, 0xA5));
}

TEST_F(CoreDumps, ExcludedRegionsAreZerosForTheirWholeLength) {
    // A large data area in a free slot, filled with a pattern that packs into literal runs.
    RTS_UI32 slot = APP_NUM_AREAS;
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS && slot == APP_NUM_AREAS; ++i) {
        if (pApp_->AreaAddress[i] == nullptr) slot = i;
    }
    ASSERT_LT(slot, APP_NUM_AREAS);
    constexpr RTS_UI32 kSize = 3 * 1024 * 1024 + 777;
    Bytes area(kSize);
    for (RTS_UI32 k = 0; k < kSize; ++k) area[k] = static_cast<RTS_UI8>((k * 7 + (k >> 11)) | 1);
    struct Region {
        RTS_UI32 offset, size;
    };
    // Listed out of order: 1 MiB, one just over a chunk that starts mid-chunk, one that runs past
    // the end of the area, and one inside another.
    const Region regions[] = {{2 * COREDUMP_MAX_CHUNK * 6 + 100, COREDUMP_MAX_CHUNK + 1},
                              {4096, 1024 * 1024},
                              {kSize - 5000, 1u << 30},
                              {8192, 100}};
    Bytes entries(12 * std::size(regions), 0);
    for (size_t e = 0; e < std::size(regions); ++e) {
        const RTS_UI16 a = static_cast<RTS_UI16>(slot);
        memcpy(entries.data() + 12 * e, &a, 2);
        memcpy(entries.data() + 12 * e + 4, &regions[e].offset, 4);
        memcpy(entries.data() + 12 * e + 8, &regions[e].size, 4);
    }
    // The table at the start of the area: 4 bytes not read, the count, the pointer to the entries.
    const RTS_UI32 count = static_cast<RTS_UI32>(std::size(regions));
    const RTS_UI8* pEntries = entries.data();
    memcpy(area.data() + 4, &count, 4);
    memcpy(area.data() + 8, &pEntries, sizeof(pEntries));

    pApp_->AreaAddress[slot] = area.data();
    pApp_->AreaSize[slot] = kSize;
    pApp_->AreaType[slot] = DA_DATA;
    pApp_->CoreDumpRef = AppLocationRef{1, static_cast<RTS_UI16>(slot), 0};
    const RTS_RESULT written = CoreDumpWrite(pApp_, 0);
    pApp_->AreaAddress[slot] = nullptr;
    pApp_->AreaSize[slot] = 0;
    pApp_->AreaType[slot] = 0;
    pApp_->CoreDumpRef = AppLocationRef{};
    ASSERT_EQ(written, ERR_OK);

    const auto dumped = AreaOf(Dump(), slot);
    ASSERT_TRUE(dumped.has_value());
    ASSERT_EQ(dumped->size(), kSize);
    Bytes expected = area;
    for (const Region& r : regions) {
        const RTS_UI64 end = std::min<RTS_UI64>(RTS_UI64{r.offset} + r.size, kSize);
        std::fill(expected.begin() + r.offset, expected.begin() + static_cast<std::ptrdiff_t>(end), 0);
    }
    RTS_UI32 shown = 0, first = kSize;
    for (RTS_UI32 k = 0; k < kSize; ++k) {
        if ((*dumped)[k] != expected[k]) {
            ++shown;
            first = std::min(first, k);
        }
    }
    EXPECT_EQ(shown, 0u) << "bytes that differ from the memory with its regions left out, the first at " << first;
}

class TimestampedCoreDumps : public CoreDumps {};

TEST_F(TimestampedCoreDumps, NamesCarryTheMillisecondCounter) {
    SettgSetIntValue(COREDUMP_SETTINGS_SECTION, COREDUMP_KEY_ADD_TIMESTAMP, 1, 10);
    char name[256];
    ASSERT_EQ(CoreDumpMakeFileName(pApp_, name, sizeof(name)), ERR_OK);
    const std::string n = name;
    ASSERT_EQ(n.rfind("$PlcLogic$/App1/App1.", 0), 0u) << n;
    EXPECT_EQ(n.size(), std::string("$PlcLogic$/App1/App1.0000001234.core").size()) << n;
    EXPECT_EQ(n.substr(n.size() - 5), ".core");
    ASSERT_EQ(CoreDumpWrite(pApp_, 0), ERR_OK);
    char found[256];
    ASSERT_EQ(CoreDumpFindFile(pApp_, found, sizeof(found)), ERR_OK);
    EXPECT_EQ(std::string(found).substr(0, 21), "$PlcLogic$/App1/App1.");
    SettgSetIntValue(COREDUMP_SETTINGS_SECTION, COREDUMP_KEY_ADD_TIMESTAMP, 0, 10);
}

}  // namespace

namespace {

// In a storage directory that all applications share, the dumps of "App1.x" begin with "App1.":
// the newest dump of App1 is one of App1's own, never another application's.
TEST_F(TimestampedCoreDumps, TheNewestDumpInASharedDirectoryIsTheApplicationsOwn) {
    std::filesystem::create_directories(std::filesystem::path(runtime_->Path()) / "dumps");
    SettgSetStringValue(COREDUMP_SETTINGS_SECTION, COREDUMP_KEY_STORAGE_PATH, "dumps", 6);
    SettgSetIntValue(COREDUMP_SETTINGS_SECTION, COREDUMP_KEY_ADD_TIMESTAMP, 1, 10);
    ASSERT_EQ(CoreDumpWrite(pApp_, 0), ERR_OK);
    const std::filesystem::path own = DumpPath();
    ASSERT_FALSE(own.empty());
    // Newer dumps of other applications beside it, and files that are no dumps of App1.
    for (const char* other : {"App1.x.0000009999.core", "App1.core.0000009999.core", "App1.0000009999.core.x.core"}) {
        const std::filesystem::path path = own.parent_path() / other;
        std::ofstream(path) << "not App1's";
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(own) + std::chrono::seconds(100));
    }
    char found[256];
    ASSERT_EQ(CoreDumpFindFile(pApp_, found, sizeof(found)), ERR_OK);
    EXPECT_EQ(std::filesystem::path(found).filename(), own.filename());
    SettgSetIntValue(COREDUMP_SETTINGS_SECTION, COREDUMP_KEY_ADD_TIMESTAMP, 0, 10);
    SettgSetStringValue(COREDUMP_SETTINGS_SECTION, COREDUMP_KEY_STORAGE_PATH, "", 1);
}

}  // namespace
