// The adapter of I/O drivers written in IEC: a function block with the IEC object conventions
// (written here in C++) registered through iomgrregisterinstance2 becomes a driver of the I/O
// manager whose calls reach the block's methods, its interfaces are the ones the block's
// QueryInterface knows, and its adapter object stays while a call is inside it.
#include "CmpIoDrvIecItf.h"
#include "IoMgrTestSupport.h"

#include "CmpAppItf.h"
#include "CmpLogTestEntries.h"
#include "PalOwners.h"

#include <cstdint>
#include <cstring>

using namespace iotest;

namespace {

struct Block;

// The instance as IEC code lays it out: a base interface, interface 16 and interface 35.
struct Instance {
    RTS_UI64 reserved = 0;  // the interfaces do not start the instance
    IecInterfacePart base{};
    IecInterfacePart itf16{};
    IecInterfacePart itf35{};
    IecInterfacePart* ref16 = &itf16;
    IecInterfacePart* ref35 = &itf35;
    Block* block = nullptr;
};

// A function block: its instance and what the test watches; interface 35 only when asked to know it.
struct Block {
    Instance inst;
    Block() { inst.block = this; }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    bool knows35 = false;
    RTS_UI32 parameterResult = ERR_FAILED;
    std::atomic<int> refs{0};
    std::atomic<int> reads{0};
    IoConnectorMap* lastMap = nullptr;
    int32_t lastCount = 0;
    std::function<void()> onRead;
};

Block* Of(void* pThis) { return static_cast<Instance*>(pThis)->block; }

void Unused(void*) {}
void AddRef(void* p) {
    auto* m = static_cast<IoDrvIecRefMethod*>(p);
    m->Result = static_cast<RTS_UI32>(++Of(m->pThis)->refs);
}
void Release(void* p) {
    auto* m = static_cast<IoDrvIecRefMethod*>(p);
    m->Result = static_cast<RTS_UI32>(--Of(m->pThis)->refs);
}
void QueryInterface(void* p) {
    auto* m = static_cast<IoDrvIecQueryInterfaceMethod*>(p);
    Block* b = Of(m->pThis);
    m->QueryInterface = m->ulItfId == IO_ITF_DRIVER                       ? &b->inst.ref16
                        : m->ulItfId == IO_ITF_PARAMETER_35 && b->knows35 ? &b->inst.ref35
                                                                          : nullptr;
    if (m->QueryInterface != nullptr) ++b->refs;
    if (m->pResult != nullptr) *m->pResult = m->QueryInterface != nullptr ? ERR_OK : ERR_NO_OBJECT;
}
void ReadInputs(void* p) {
    auto* m = static_cast<IoDrvIecConnectorMapMethod*>(p);
    Block* b = Of(m->pThis);
    b->lastMap = m->pConnectorMapList;
    b->lastCount = m->nCount;
    ++b->reads;
    if (b->onRead) b->onRead();
    m->Result = ERR_OK;
}
void UpdateConfiguration(void* p) { static_cast<IoDrvIecUpdateConfigurationMethod*>(p)->Result = ERR_OK; }
void ReadParameter35(void* p) {
    auto* m = static_cast<IoDrvIecParameter35Method*>(p);
    m->Result = Of(m->pThis)->parameterResult;
}

IEC_FUNCTION_CELL s_base[6] = {AddRef, Unused, Unused, Unused, QueryInterface, Release};
IEC_FUNCTION_CELL s_16[10] = {Unused, Unused, Unused, ReadInputs, Unused, Unused, UpdateConfiguration, Unused, Unused, Unused};
IEC_FUNCTION_CELL s_35[2] = {ReadParameter35, Unused};

#define M(cells, i) IecMethodTableEntry{.pMethod = &cells[i]}
const IecMethodTableEntry s_baseTable[7] = {IecMethodTableEntry{.ulOffset = offsetof(Instance, base)},
                                           M(s_base, 0), M(s_base, 1), M(s_base, 2), M(s_base, 3), M(s_base, 4),
                                           M(s_base, 5)};
const IecMethodTableEntry s_16Table[11] = {IecMethodTableEntry{.ulOffset = offsetof(Instance, itf16)},
                                          M(s_16, 0), M(s_16, 1), M(s_16, 2), M(s_16, 3), M(s_16, 4), M(s_16, 5),
                                          M(s_16, 6), M(s_16, 7), M(s_16, 8), M(s_16, 9)};
const IecMethodTableEntry s_35Table[3] = {IecMethodTableEntry{.ulOffset = offsetof(Instance, itf35)}, M(s_35, 0),
                                         M(s_35, 1)};
#undef M

// Registers the block as iomgrregisterinstance2 does; the handle, or -1.
void* Register(Block& b, RTS_UI32* pResult = nullptr) {
    b.inst.base.pMethodTable = s_baseTable;
    b.inst.itf16.pMethodTable = s_16Table;
    b.inst.itf35.pMethodTable = s_35Table;
    RTS_UI32 result = ERR_FAILED;
    iomgrregisterinstance2_struct p{0, &b.inst.base, pResult != nullptr ? pResult : &result, nullptr};
    iomgrregisterinstance2(&p);
    return p.IoMgrRegisterInstance2;
}

RTS_RESULT Unregister(void* handle) {
    iomgrunregisterinstance_struct p{handle, ERR_FAILED};
    iomgrunregisterinstance(&p);
    return p.IoMgrUnregisterInstance;
}

TEST_F(IoMgrTest, AnIecDriverIsCalledThroughItsMethodsAndHandedOutAsItsInterface) {
    Start();
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<void*> handles;
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(std::make_unique<Block>());
        RTS_UI32 result = ERR_FAILED;
        handles.push_back(Register(*blocks.back(), &result));
        EXPECT_EQ(result, ERR_OK) << "the third grows the adapter's pool";
        EXPECT_NE(handles.back(), RTS_INVALID_HANDLE);
    }
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(IoDrvGetIecInterface(static_cast<ObjectBase*>(handles[1]), &result), &blocks[1]->inst.base);
    EXPECT_EQ(IoDrvGetIecInterface(nullptr, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);

    // The IEC functions hand the drivers out as their interfaces, and take them back so.
    RTS_UI32 bIec = 0;
    RTS_UI32 r = ERR_FAILED;
    iomgrgetfirstdriverinstance_struct first{&bIec, &r, nullptr};
    iomgrgetfirstdriverinstance(&first);
    EXPECT_EQ(first.IoMgrGetFirstDriverInstance, &blocks[0]->inst.base);
    EXPECT_EQ(bIec, 1u);
    iomgrgetnextdriverinstance_struct next{&blocks[0]->inst.base, &bIec, &r, nullptr};
    iomgrgetnextdriverinstance(&next);
    EXPECT_EQ(next.IoMgrGetNextDriverInstance, &blocks[1]->inst.base);

    // A task map's run reaches the block's ReadInputs with the block as its instance.
    Configuration c;
    c.Add(1);
    c.Add(50, static_cast<ObjectBase*>(handles[2]));
    c.Add(50, static_cast<ObjectBase*>(handles[2]));
    c.Map(0, IO_TASKMAP_TYPE_INPUTS, {1, 2});
    c.Link();
    ASSERT_EQ(MapTasks(c), ERR_OK);
    EXPECT_EQ(IoMgrReadInputs(&c.maps[0]), ERR_OK);
    EXPECT_EQ(blocks[2]->reads.load(), 1);
    EXPECT_EQ(blocks[2]->lastMap, &c.entries[0][0]);
    EXPECT_EQ(blocks[2]->lastCount, 2);
    const int refs = blocks[2]->refs.load();

    for (void* h : handles) EXPECT_EQ(Unregister(h), ERR_OK);
    EXPECT_EQ(Unregister(handles[0]), ERR_PARAMETER);
    EXPECT_EQ(IoMgrGetFirstDriverInstance(nullptr, &result), nullptr);
    EXPECT_EQ(blocks[2]->refs.load(), refs) << "the block itself is not released";
}

// IEC code may hand over any value as a driver handle: only an adapter the component registered
// is unregistered; anything else is refused without being read.
TEST_F(IoMgrTest, AnIecUnregisterOfAHandleThatIsNoRegisteredAdapterIsRefused) {
    Start();
    FakeDriver native;
    native.Register();
    for (void* h : {reinterpret_cast<void*>(0x1000), static_cast<void*>(native.object())}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(Unregister(h), ERR_PARAMETER);
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(IoDrvGetIecInterface(static_cast<ObjectBase*>(h), &result), nullptr);
        EXPECT_EQ(result, ERR_PARAMETER);
    }
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(IoMgrGetFirstDriverInstance(nullptr, &result), native.object()) << "the native driver stays";
}

// Without interface 57 a read asks 35; when that fails too the configuration's value is read.
TEST_F(IoMgrTest, AnIecDriverWithoutInterface57FallsBackTo35AndThenToTheStoredValue) {
    Start();
    Block b;
    b.knows35 = true;
    void* h = Register(b);
    RTS_UI32 stored = 0xA1B2C3D4;
    Configuration c;
    c.Add(1);
    c.Add(50, static_cast<ObjectBase*>(h),
          {IoConfigParameter{100, reinterpret_cast<uintptr_t>(&stored), 4, 32, IO_PARAMETER_FLAG_POINTER, 0}});
    c.Link();
    ASSERT_EQ(Configure(c), ERR_OK);
    RTS_UI32 value = 0;
    b.parameterResult = ERR_OK;
    EXPECT_EQ(IoMgrReadParameter(50, 0, 100, &value, 32, 0), ERR_OK);
    EXPECT_EQ(value, 0u) << "interface 35 answered (without writing)";
    b.parameterResult = ERR_FAILED;
    EXPECT_EQ(IoMgrReadParameter(50, 0, 100, &value, 32, 0), ERR_OK);
    EXPECT_EQ(value, stored);
    Unregister(h);
}

// A configuration of one device behind the driver, whose inputs the first map reads.
void ReadThrough(Configuration& c, void* h) {
    c.Add(1);
    c.Add(50, static_cast<ObjectBase*>(h));
    c.Map(0, IO_TASKMAP_TYPE_INPUTS, {1});
    c.Link();
}

// The adapter object of a driver that leaves while a task is inside its call goes back to the
// adapter only once no call can be inside it.
TEST_F(IoMgrTest, AnIecDriversObjectOutlivesTheCallsInsideIt) {
    Start();
    Block first;
    void* h = Register(first);
    Configuration c;
    ReadThrough(c, h);
    std::atomic<bool> inside{false}, release{false};
    first.onRead = [&] {
        inside = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread task([&] { IoMgrReadInputs(&c.maps[0]); });
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    EXPECT_EQ(Unregister(h), ERR_OK);
    Block second;
    void* h2 = Register(second);
    EXPECT_NE(h2, h);
    release = true;
    task.join();
    Unregister(h2);
    Block third;
    EXPECT_EQ(Register(third), h) << "returned once the call had ended";
}

// A call that the I/O manager makes into a driver's method from a thread that runs no
// application's code (its diagnosis and watchdog tasks, the services), or the code of another
// application (its task asks about a driver of this one), is a call into the code of the
// application that holds the method: that application's deletion waits for it to return instead
// of freeing the code under it.
TEST_F(IoMgrTest, AnApplicationsDeletionWaitsForADriverCallInItsCode) {
    Start();
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* other = AppCreateApplication("IoDrvCaller", nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    for (const bool fromAnother : {false, true}) {
        SCOPED_TRACE(fromAnother ? "a task of another application" : "a thread of no application");
        ApplicationRecord* app = AppCreateApplication("IoDrvOwner", nullptr, &result);
        ASSERT_EQ(result, ERR_OK);
        AppSetProgramLoaded(app, 1);
        // The application's code area covers the method (an area obtained in no way: its deletion
        // gives nothing back).
        const auto address = reinterpret_cast<std::uintptr_t>(&ReadInputs);
        app->AreaAddress[0] = reinterpret_cast<RTS_UI8*>(address & ~std::uintptr_t{15});
        app->AreaSize[0] = 16;
        app->AreaType[0] = DA_CODE;
        app->AreaAllocKind[0] = APP_AREA_ALLOC_NONE;

        Block b;
        void* h = Register(b);
        Configuration c;
        ReadThrough(c, h);
        std::atomic<bool> inside{false}, release{false}, deleted{false}, deletedInside{false};
        b.onRead = [&] {
            inside = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            deletedInside = deleted.load();
        };
        const size_t waitsBefore = cmplog::testing::CountLogged(CMPID_CmpApp, "once 1 calls into its code have returned");
        std::thread service([&] {
            pal::OwnerScope caller(fromAnother ? other : nullptr);
            IoMgrReadInputs(&c.maps[0]);
        });
        ASSERT_TRUE(Eventually([&] { return inside.load(); }));
        std::thread deleter([&] {
            AppDeleteApplication(app, APP_STOP_REASON_DELETE);
            deleted = true;
        });
        // The deletion either waits for the call or is over while the call is still in the code.
        EXPECT_TRUE(Eventually([&] {
            return deleted.load() ||
                   cmplog::testing::CountLogged(CMPID_CmpApp, "once 1 calls into its code have returned") > waitsBefore;
        }));
        release = true;
        service.join();
        deleter.join();
        EXPECT_FALSE(deletedInside.load()) << "the application was deleted while its driver's method ran";
        EXPECT_EQ(b.reads.load(), 1);
        EXPECT_EQ(Unregister(h), ERR_OK);
    }
    AppDeleteApplication(other, APP_STOP_REASON_DELETE);
}

}  // namespace

namespace {
int DriversRegistered() {
    int n = 0;
    RTS_RESULT result = ERR_FAILED;
    for (ObjectBase* d = IoMgrGetFirstDriverInstance(nullptr, &result); d != nullptr;
         d = IoMgrGetNextDriverInstance(d, nullptr, &result)) {
        ++n;
    }
    return n;
}
}  // namespace

// An IEC driver block registered a second time (its own FB_Init and the application's code) stays
// one driver, as a native driver object does: called once per update, ended by one unregistration.
TEST_F(IoMgrTest, AnIecDriverRegisteredTwiceIsOneDriver) {
    Start();
    Block b;
    RTS_UI32 result = ERR_FAILED;
    void* first = Register(b, &result);
    ASSERT_EQ(result, ERR_OK);
    result = ERR_FAILED;
    void* second = Register(b, &result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(second, first);
    EXPECT_EQ(DriversRegistered(), 1);
    EXPECT_EQ(Unregister(first), ERR_OK);
    if (second != first) Unregister(second);
    EXPECT_EQ(DriversRegistered(), 0) << "no record outlives the block";
}
