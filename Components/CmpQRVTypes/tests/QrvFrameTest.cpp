// The frame of the IEC support libraries, as a table over the library components present: what
// each entry writes, the order and content of the export tables, the supplier versions in both
// record layouts; the global task lock; the live-object registry.
#include "ForcedEnd.h"
#include "CMItf.h"
#include "CmpQRVTypesItf.h"
#include "PalSeh.h"
#include "PalThread.h"
#include "QrvFrame.h"
#include "QrvTestSupport.h"
#include "SysSemItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <sys/mman.h>

namespace {

// What one component offered to a recording CMRegisterAPI.
struct Offer {
    bool external;
    const ApiExportRow* table;
};
std::vector<Offer> g_offers;
RTS_RESULT g_registerAnswer = ERR_OK;

RTS_RESULT RecordRegisterApi(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 bExternal, RTS_UI32) {
    g_offers.push_back({bExternal != 0, static_cast<const ApiExportRow*>(pTable)});
    return g_registerAnswer;
}

std::vector<const ApiExportRow*> Rows(const ApiExportRow* table) {
    std::vector<const ApiExportRow*> rows;
    for (const ApiExportRow* r = table; r->pfFunction != nullptr; ++r) rows.push_back(r);
    return rows;
}

// An IEC row with its own signature id and version.
struct SignedRow {
    const char* name;
    RTS_UI32 signatureId;
    RTS_UI32 version;
};

struct Expected {
    const char* name;
    RTS_UI32 cmpId;
    RTS_UI32 iecVersion;  // of every IEC row without its own
    const char* supplierVersion;  // the IEC supplier-version function, or null (none exported)
    RTS_UI16 supplier;
    bool wordOnlyRecord;  // {WORD} instead of {BOOL, WORD}
    bool nativeFunctions = true;  // the string formatter has IEC functions only
    std::vector<SignedRow> signedRows = {};
    bool iecFunctions = true;  // the behaviour model's IEC table is empty
};

const Expected kLibraries[] = {
    {"CmpIecStringUtils", 0x7F, 0x03050500, nullptr, 0, false, false},
    {"CmpQRVAsyncMan", 0x4007, 0x03050528, "asm_getsupplierversion", 1, true},
    {"CmpQRVBehaviourModel", 0x4015, 0, nullptr, 0, false, true, {}, false},
    {"CmpQRVCallback", 0x4001, 0x03050528, "cb_getsupplierversion", 0x0101, true},
    {"CmpQRVCanL2", 0x4004, 0, "cl2_getsupplierversion", 1, false, true, {{"cl2_drivergetsize", 0x744E99DF, 0x03050F00}}},
    {"CmpQRVDTUtil", 0x4013, 0x03050500, "dtu_getsupplierversion", 2, false, true,
     {{"dtu_getsupplierversion", 0xD6C53158, 0x03050500}}},
    {"CmpQRVFile", 0x4008, 0x03050600, nullptr, 0, false, true,
     {{"file_close", 0xF6BFBE32, 0x03050600}, {"file_dirclose", 0x8C6E5952, 0x03050600}}},
    {"CmpQRVMemBlockMan", 0x4003, 0x03050500, "mbm_getsupplierversion", 1, false},
    {"CmpQRVNetBaseServices", 0x4018, 0, nullptr, 0, false},
    {"CmpQRVRealTimeClock", 0x4014, 0x03050528, "rtclk_getsupplierversion", 1, false},
    {"CmpQRVSdoClient", 0x4011, 0, nullptr, 0, false},
    {"CmpQRVSdoServer", 0x4017, 0, nullptr, 0, false},
    {"CmpQRVSegBufferMan", 0x4019, 0x03050500, "sbm_getsupplierversion", 1, false},
    {"CmpQRVSerialCom", 0x4012, 0x03050600, nullptr, 0, false, true, {{"com_close", 0x14BED712, 0x03050600}}},
    {"CmpQRVTick", 0x4009, 0x03050500, "ticks_getsupplierversion", 1, false},
    {"CmpQRVTickUtil", 0x4010, 0x03050500, "ticku_getsupplierversion", 1, false},
    {"CmpQRVTimer", 0x4016, 0x03050500, "tmr_getsupplierversion", 1, false},
    {"CmpQRVTypes", 0x4006, 0x03050500, "qrv_getsupplierversion", 1, false},
};

bool IsSupplierVersion(const char* name) {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return n.find("getsupplierversion") != std::string::npos;
}

TEST(QrvFrame, EveryLibraryEntryAndItsExportTables) {
    ASSERT_EQ(qrvtest::LibraryComponents().size(), std::size(kLibraries));
    // An entry starts its component afresh (its task and posted events are forgotten): no
    // runtime may run while they are called, or a task it started would run on unseen.
    qrvtest::EndRuntime();
    for (size_t i = 0; i < std::size(kLibraries); ++i) {
        const Expected& want = kLibraries[i];
        const StaticComponentTable& row = qrvtest::LibraryComponents()[i];
        SCOPED_TRACE(want.name);
        ASSERT_STREQ(row.pszName, want.name);
        EXPECT_EQ(row.bSystem, 0u);

        // Without CM's functions the export answers ERR_NOT_INITIALIZED.
        ComponentEntryRecord record{};
        ASSERT_EQ(row.pfEntry(&record), ERR_OK);
        EXPECT_EQ(record.CmpId, want.cmpId);
        EXPECT_EQ(record.ExportFunctions(), ERR_NOT_INITIALIZED);
        EXPECT_EQ(record.ImportFunctions(), ERR_OK);
        EXPECT_EQ(record.GetVersion(), 0x03050F00u);
        EXPECT_EQ(record.CreateInstance(1, nullptr), nullptr);
        EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(record.HookFunction(CH_COMM_CYCLE, 0, 0), ERR_OK);

        // The IEC table first, then the native table; empty tables are offered too.
        record = ComponentEntryRecord{};
        record.CMRegisterAPI = RecordRegisterApi;
        ASSERT_EQ(row.pfEntry(&record), ERR_OK);
        g_offers.clear();
        g_registerAnswer = ERR_OK;
        ASSERT_EQ(record.ExportFunctions(), ERR_OK);
        ASSERT_EQ(g_offers.size(), 2u);
        EXPECT_TRUE(g_offers[0].external);
        EXPECT_FALSE(g_offers[1].external);
        const auto iec = Rows(g_offers[0].table);
        const auto native = Rows(g_offers[1].table);
        EXPECT_EQ(iec.empty(), !want.iecFunctions);
        size_t signedSeen = 0;
        for (const ApiExportRow* r : iec) {
            SignedRow own{r->pszName, 0, want.iecVersion};
            for (const SignedRow& s : want.signedRows) {
                if (strcmp(s.name, r->pszName) == 0) {
                    own = s;
                    ++signedSeen;
                }
            }
            EXPECT_EQ(r->ulVersion, own.version) << r->pszName;
            EXPECT_EQ(r->ulSignatureId, own.signatureId) << r->pszName;
            for (const char* c = r->pszName; *c != '\0'; ++c) EXPECT_FALSE(isupper(*c)) << r->pszName;
            // A library without a supplier version exports none, under any name.
            if (want.supplierVersion == nullptr) {
                EXPECT_FALSE(IsSupplierVersion(r->pszName)) << r->pszName;
            }
        }
        EXPECT_EQ(signedSeen, want.signedRows.size()) << "every row with a signature id is exported";
        EXPECT_EQ(native.empty(), !want.nativeFunctions);
        for (const ApiExportRow* r : native) {
            EXPECT_EQ(r->ulVersion, 0u) << r->pszName;
            EXPECT_EQ(r->ulSignatureId, 0u) << r->pszName;
            if (want.supplierVersion == nullptr) {
                EXPECT_FALSE(IsSupplierVersion(r->pszName)) << r->pszName;
            }
        }

        // A refused IEC table is answered at once, without the native table.
        g_offers.clear();
        g_registerAnswer = ERR_FAILED;
        EXPECT_EQ(record.ExportFunctions(), ERR_FAILED);
        EXPECT_EQ(g_offers.size(), 1u);
        g_registerAnswer = ERR_OK;

        // The component keeps CM's own functions again, as the runtime handed them over.
        ComponentEntryRecord real{};
        real.CMRegisterAPI = CMRegisterAPI;
        real.CMGetAPI = CMGetAPI;
        real.CMCallHook = CMCallHook;
        real.CMRegisterAPI2 = CMRegisterAPI2;
        real.CMGetAPI2 = CMGetAPI2;
        ASSERT_EQ(row.pfEntry(&real), ERR_OK);
    }

    // The supplier versions through a runtime started now, in their record layout: the WORD at
    // byte 0 or behind the BOOL.
    for (const Expected& want : kLibraries) {
        SCOPED_TRACE(want.name);
        if (want.supplierVersion != nullptr) {
            alignas(8) RTS_UI8 rec[8];
            memset(rec, 0xEE, sizeof(rec));
            rec[0] = 0;
            qrvtest::Iec(want.supplierVersion, rec);
            RTS_UI16 version = 0;
            memcpy(&version, rec + (want.wordOnlyRecord ? 0 : 2), sizeof(version));
            EXPECT_EQ(version, want.supplier);
        }
    }
}

TEST(QrvFrame, TypesPlaceholders) {
    QRV_RESULT result = 99;
    EXPECT_EQ(QRV_Dummy(7, &result), 7u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(QRV_Dummy(7, nullptr), 7u);
    EXPECT_EQ(QRV_Dummy2(), 0u);
    qrv_resmanincharge_struct r{1, 1};
    qrvtest::Iec("qrv_resmanincharge", &r);
    EXPECT_EQ(r.Result, 0);
}

// IEC code's global lock is recursive on one thread and keeps other threads out until the last
// unlock; the result is 0 in every case.
TEST(QrvFrame, GlobalTaskLockIsRecursiveAndExclusive) {
    qrvtest::Runtime();
    qrv_tasklock_struct lock{0, 7};
    qrvtest::Iec("qrv_tasklock", &lock);
    EXPECT_EQ(lock.Result, 0);
    qrvtest::Iec("qrv_tasklock", &lock);  // the same thread again

    std::atomic<bool> entered{false};
    std::thread other([&] {
        qrv_tasklock_struct l{0, 7};
        qrvtest::Iec("qrv_tasklock", &l);
        entered = true;
        qrv_taskunlock_struct u{0, 7};
        qrvtest::Iec("qrv_taskunlock", &u);
    });
    qrv_taskunlock_struct unlock{0, 7};
    qrvtest::Iec("qrv_taskunlock", &unlock);
    EXPECT_EQ(unlock.Result, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered) << "still held once";
    qrvtest::Iec("qrv_taskunlock", &unlock);
    other.join();
    EXPECT_TRUE(entered);
}

// IEC code that takes the global task lock and then loops inside it, held (a watchdog) and then
// ended (its application reset): the lock is held across the application's own code, so the end
// is not put off until the lock is left, which would never come.
struct LoopUnderTaskLock {
    std::atomic<int> started{0};
    std::atomic<uint64_t> loops{0};
    std::atomic<bool> release{false};
};

void LoopUnderTaskLockBody(void* arg) {
    auto* loop = static_cast<LoopUnderTaskLock*>(arg);
    qrv_tasklock_struct lock{0, 7};
    qrvtest::Iec("qrv_tasklock", &lock);
    loop->started = 1;
    while (!loop->release) ++loop->loops;
    qrv_taskunlock_struct unlock{0, 7};
    qrvtest::Iec("qrv_taskunlock", &unlock);
}

TEST(QrvFrame, ATaskHeldUnderTheGlobalTaskLockIsEndedWhereItIsHeld) {
    // The lock this test leaves owned by the ended thread cannot be deleted: it is made afresh here,
    // where the leak check accepts it.
    qrvtest::EndRuntime();
    const velmora::test::ForcedEndLeaksAccepted leaksAccepted;
    qrvtest::Runtime();
    LoopUnderTaskLock loop;
    pal::ThreadHandle h = pal::ThreadCreate(LoopUnderTaskLockBody, &loop, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pal::ThreadResume(h), 1);
    for (int i = 0; i < 60000 && loop.started.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(loop.started.load(), 1);
    ASSERT_GE(pal::ThreadSuspend(h), 0);
    const uint64_t heldAt = loop.loops.load();
    const bool ended = pal::ThreadTerminate(h, 50);
    EXPECT_TRUE(ended) << "the end waits for the application to leave the lock";
    EXPECT_EQ(loop.loops.load(), heldAt) << "ran on from where it was held";
    loop.release = true;  // lets a thread that was not ended leave
    EXPECT_TRUE(pal::ThreadTerminate(h, 60000));
    pal::ThreadClose(h);
    // The ended thread still owns the lock; a fresh runtime makes a new one for the next tests.
    qrvtest::EndRuntime();
}

// A bad parameter block makes the lock row fault; the application's try frame takes the fault
// (here a thread filter that jumps back) and the task goes on. It stays endable, and the global
// task lock is not left taken by the fault.
struct FaultInATaskLockRow {
    void (*row)(void* block) = nullptr;
    sigjmp_buf back;
    std::atomic<int> caught{0};
    std::atomic<int> looping{0};
    std::atomic<bool> release{false};
};

void FaultInATaskLockRowBody(void* arg) {
    auto* f = static_cast<FaultInATaskLockRow*>(arg);
    void* block = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    pal::SehSetThreadFilter({[](uint32_t, const pal::CpuContext&, void* user) -> pal::SehAction {
                                 siglongjmp(static_cast<FaultInATaskLockRow*>(user)->back, 1);
                             },
                             f});
    if (sigsetjmp(f->back, 0) == 0) {
        f->row(block);
    } else {
        f->caught = 1;
    }
    pal::SehSetThreadFilter({});
    munmap(block, 4096);
    f->looping = 1;
    while (!f->release) std::this_thread::yield();
}

TEST(QrvFrame, AFaultInATaskLockRowLeavesTheTaskEndableAndTheLockFree) {
    struct Case {
        const char* name;
        void (*row)(void*);
    };
    for (Case c :
         {Case{"qrv_tasklock", [](void* b) { qrv_tasklock(static_cast<qrv_tasklock_struct*>(b)); }},
          Case{"qrv_taskunlock", [](void* b) { qrv_taskunlock(static_cast<qrv_taskunlock_struct*>(b)); }}}) {
        SCOPED_TRACE(c.name);
        qrvtest::Runtime();
        ASSERT_TRUE(pal::SehInstalled());
        FaultInATaskLockRow f;
        f.row = c.row;
        pal::ThreadHandle h = pal::ThreadCreate(FaultInATaskLockRowBody, &f, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(pal::ThreadResume(h), 1);
        for (int i = 0; i < 60000 && f.looping.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(f.looping.load(), 1);
        EXPECT_EQ(f.caught.load(), 1);
        // Not held, the thread only ends once it is given a processor: on a loaded machine that can
        // take far longer than a few milliseconds, and an end put off for good never comes.
        EXPECT_TRUE(pal::ThreadTerminate(h, 10000)) << "the end is put off for good";
        f.release = true;  // lets a thread that was not ended leave
        EXPECT_TRUE(pal::ThreadTerminate(h, 60000));
        pal::ThreadClose(h);
        auto locked = std::make_shared<std::atomic<bool>>(false);  // outlives a thread left waiting
        std::thread other([locked] {
            qrv_tasklock_struct lock{0, 7};
            qrvtest::Iec("qrv_tasklock", &lock);
            *locked = true;
            qrv_taskunlock_struct unlock{0, 7};
            qrvtest::Iec("qrv_taskunlock", &unlock);
        });
        for (int i = 0; i < 60000 && !locked->load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(locked->load()) << "the global task lock was left taken";
        if (!locked->load()) {
            other.detach();  // waits for good; a fresh runtime below makes a new lock
        } else {
            other.join();
        }
        qrvtest::EndRuntime();
    }
}

TEST(QrvFrame, LiveObjectsAreFoundByAddressAndListedByApplication) {
    qrvframe::LiveObjects live;
    alignas(8) static RTS_UI8 a[64];
    alignas(8) static RTS_UI8 chunk[32];
    auto* app = reinterpret_cast<ApplicationRecord*>(0x1000);
    ASSERT_TRUE(live.Add(a, 64, a, 1, app));
    ASSERT_TRUE(live.Add(chunk, 32, a, 2, nullptr));
    EXPECT_TRUE(live.Is(a, 1));
    EXPECT_FALSE(live.Is(a, 2));
    EXPECT_FALSE(live.Is(a + 8, 1));
    qrvframe::LiveObjects::Range r;
    ASSERT_TRUE(live.Find(chunk + 31, &r));
    EXPECT_EQ(r.object, a);
    EXPECT_EQ(r.kind, 2u);
    EXPECT_FALSE(live.Find(chunk + 32, &r) && r.object == a && r.kind == 2u && r.begin == reinterpret_cast<RTS_UINTPTR>(chunk));
    const auto listed = live.ApplicationObjects(app);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].object, a);
    EXPECT_TRUE(live.End(a, nullptr));
    EXPECT_FALSE(live.Find(chunk, nullptr)) << "the chunk went with its object";
    EXPECT_EQ(live.Count(1), 0u);
    EXPECT_FALSE(live.Add(chunk, 32, a, 2, nullptr)) << "no chunk joins an object that has ended";
}

// What a deletion does to an object that calls still hold: its handle is refused at once, it is
// finished once, by whichever of the deletion and the last holding call comes last, and a second
// deletion is refused.
std::atomic<int> g_finished{0};
RTS_RESULT CountFinish(void*, RTS_UI32, bool*) {
    ++g_finished;
    return ERR_OK;
}

TEST(QrvFrame, AHeldObjectIsFinishedByTheLastOfItsDeletionAndItsCalls) {
    qrvframe::LiveObjects live;
    alignas(8) static RTS_UI8 object[32];
    struct Case {
        const char* name;
        bool deleteHolds;  // the deletion takes its own hold (a library's delete function)
    };
    for (const Case& c : {Case{"delete by hold", true}, Case{"delete without hold", false}}) {
        g_finished = 0;
        ASSERT_TRUE(live.Add(object, sizeof(object), object, 1, nullptr)) << c.name;
        {
            auto user = live.Use(object, 1);
            auto block = live.UseAt(object + 20);  // a block or message inside it
            ASSERT_TRUE(user && block) << c.name;
            EXPECT_EQ(block.get<RTS_UI8>(), object);
            if (c.deleteHolds) {
                auto deletion = live.Use(object, 1);
                EXPECT_TRUE(deletion.End(CountFinish)) << c.name;
                EXPECT_FALSE(deletion.End(CountFinish)) << c.name;
            } else {
                EXPECT_TRUE(live.End(object, CountFinish)) << c.name;
            }
            EXPECT_FALSE(live.End(object, CountFinish)) << c.name << ": a second deletion";
            EXPECT_FALSE(live.Use(object, 1)) << c.name << ": refused from the deletion on";
            EXPECT_FALSE(live.UseAt(object + 20)) << c.name;
            EXPECT_FALSE(live.Is(object, 1)) << c.name;
            EXPECT_EQ(g_finished.load(), 0) << c.name << ": finished while held";
            {
                auto moved = std::move(block);
                EXPECT_FALSE(block) << c.name;
            }
            EXPECT_EQ(g_finished.load(), 0) << c.name << ": finished while held";
        }
        EXPECT_EQ(g_finished.load(), 1) << c.name << ": the last hold finishes it, once";
    }
    // With no call holding it, the deletion finishes it at once; the memory may then hold a new
    // object, which old holds never reach.
    ASSERT_TRUE(live.Add(object, sizeof(object), object, 1, nullptr));
    g_finished = 0;
    EXPECT_TRUE(live.End(object, CountFinish));
    EXPECT_EQ(g_finished.load(), 1);
}

}  // namespace

// The rule the libraries check memory of an application by: a range belongs to an application
// only inside one of its areas. Its first and last byte in two areas of one application, with
// another application's area between them, is no range of either.
TEST(QrvFrame, ARangeIsAnApplicationsOnlyInsideOneOfItsAreas) {
    qrvtest::TestApplication app("QrvTwoAreas", 4096);
    qrvtest::TestApplication between("QrvBetween", 64);
    ApplicationRecord* a = app.Record();
    ApplicationRecord* b = between.Record();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const qrvtest::AreaBetween areas(app, between);
    RTS_UI8* const base = app.Memory();
    static RTS_UI8 nobodys[16];
    const struct {
        const char* what;
        const void* address;
        RTS_SIZE size;
        ApplicationRecord* expected;
    } rows[] = {
        {"first area, to its last byte", base, 1024, a},
        {"first area, one byte past it", base + 1, 1024, nullptr},
        {"from the first area into the second", base + 512, 2048, nullptr},
        {"the area between", base + 1024, 1024, b},
        {"second area, to its last byte", base + 2048, 2048, a},
        {"past the second area", base + 2048, 2049, nullptr},
        {"a size that wraps", base + 2048, ~RTS_SIZE{0}, nullptr},
        {"size 0", base + 1024, 0, b},
        {"no application's", nobodys, sizeof(nobodys), nullptr},
        {"null", nullptr, 4, nullptr},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(qrvframe::ApplicationOfRange(row.address, row.size), row.expected) << row.what;
    }
}
