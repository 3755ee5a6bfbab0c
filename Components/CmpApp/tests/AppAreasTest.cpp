// Memory areas: allocation by type from a download's area list, the address queries, giving
// areas back by the way they were obtained, re-downloads, segments and the consistency window.
#include "AppTestSupport.h"

#include "CmpEventMgrItf.h"
#include "PalLowHeap.h"
#include "SysCpuHandlingItf.h"

#include <cstring>

using namespace apptest;
using app::HasOpState;

namespace {

class Areas : public AppTest {
protected:
    ApplicationRecord* StartWithApp(const std::string& config = "") {
        Start(config);
        return Create("App");
    }
    RTS_RESULT Alloc(ApplicationRecord* a, std::initializer_list<AppAreaListEntry> list, RTS_UI32 bReplay = 0,
                     std::vector<RTS_UI32>* pResults = nullptr) {
        std::vector<AppAreaListEntry> entries(list);
        std::vector<RTS_UI32> results(entries.size(), 0xFFFF);
        const RTS_RESULT result = AppAllocAreas(a, entries.data(), static_cast<RTS_UI16>(entries.size()), &newGuid_,
                                                bReplay, results.data(), static_cast<RTS_UI32>(results.size() * 4));
        if (pResults != nullptr) *pResults = results;
        return result;
    }
    RTS_GUID newGuid_{0xDA7A, 1, 2, {3}};
};

TEST_F(Areas, AreasComeByTypeAndAreFoundByAddressBelow4GiB) {
    ApplicationRecord* a = StartWithApp();
    alignas(8) static RTS_UI8 supplied[64];
    memset(supplied, 0x77, sizeof(supplied));
    SupplyArea(DA_DATA | DA_PERSISTENT, supplied);  // keeps its content
    std::vector<RTS_UI32> results;
    ASSERT_EQ(Alloc(a, {{100, 0, DA_DATA}, {4096, 2, DA_CODE}, {64, 5, DA_DATA | DA_PERSISTENT}}, 0, &results), ERR_OK);
    EXPECT_EQ(results, (std::vector<RTS_UI32>{0, 0, 0}));
    EXPECT_EQ(a->AreaAllocKind[0], APP_AREA_ALLOC_DATA);
    EXPECT_EQ(a->AreaAllocKind[2], APP_AREA_ALLOC_CODE);
    EXPECT_EQ(a->AreaAllocKind[5], APP_AREA_ALLOC_LISTENER);
    EXPECT_EQ(a->AreaAddress[5], supplied);
    EXPECT_EQ(supplied[10], 0x77);
    for (RTS_UI16 area : {0, 2}) {
        for (RTS_UI32 i = 0; i < a->AreaSize[area]; ++i) ASSERT_EQ(a->AreaAddress[area][i], 0) << area;
    }
    // Application code and data are reached through 32-bit addresses.
    for (RTS_UI16 area : {0, 2}) {
        const auto end = reinterpret_cast<RTS_UINTPTR>(a->AreaAddress[area]) + a->AreaSize[area];
        EXPECT_LE(end, RTS_UINTPTR{1} << 32) << "area " << area << " lies above 4 GiB";
    }

    RTS_UI8* code = a->AreaAddress[2];
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(AppGetApplicationByAreaAddress(code + 4095, &result), a);
    EXPECT_EQ(AppGetApplicationByAreaAddress(code + 4096, &result), code + 4096 == a->AreaAddress[0] ? a : nullptr);
    RTS_UI16 area = 0;
    RTS_UI32 offset = 0;
    EXPECT_EQ(AppGetAreaOffsetByAddress(a, code + 12, &area, &offset), ERR_OK);
    EXPECT_EQ(area, 2);
    EXPECT_EQ(offset, 12u);
    RTS_UI32 outside = 0;
    EXPECT_EQ(AppGetAreaOffsetByAddress(a, &outside, &area, &offset), ERR_FAILED);
    EXPECT_EQ(area, 0xFFFF);
    EXPECT_EQ(offset, 0xFFFFFFFFu);
    EXPECT_EQ(AppGetAreaAddress(a, DA_CODE, &result), code);
    EXPECT_EQ(AppGetAreaSize(a, DA_PERSISTENT, &result), 64u);
    EXPECT_EQ(AppGetAreaAddress(a, DA_RETAIN, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
    RTS_UI8* pointer = nullptr;
    EXPECT_EQ(AppGetAreaPointerByType("App", 2, DA_CODE, &pointer), ERR_OK);
    EXPECT_EQ(pointer, code);
    EXPECT_EQ(AppGetAreaPointerByType("App", 2, DA_DATA, &pointer), ERR_FAILED);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(AppGetAreaPointer2(a, 10, &pointer, nullptr), ERR_PARAMETER);
    EXPECT_EQ(AppGetAreaPointer(a, 3, &pointer), ERR_FAILED);
    RTS_UI8** table = nullptr;
    EXPECT_EQ(AppGetAreaTableByName("App", &table), ERR_OK);
    EXPECT_EQ(table[2], code);

    // An exiting application is not found by its addresses any more.
    AppSetOperatingState(a, OS_EXIT);
    EXPECT_EQ(AppGetApplicationByAreaAddress(code, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
}

TEST_F(Areas, AreasGoBackTheWayTheyCame) {
    ApplicationRecord* a = StartWithApp();
    alignas(8) static RTS_UI8 supplied[64];
    SupplyArea(DA_DATA, supplied, 0);
    ASSERT_EQ(Alloc(a, {{64, 1, DA_DATA}, {256, 2, DA_CODE}}), ERR_OK);
    EXPECT_EQ(a->AreaAllocKind[1], APP_AREA_ALLOC_LISTENER);
    memset(supplied, 0x11, sizeof(supplied));
    // Marker memory that the platform keeps mapped: never handed to a heap function.
    alignas(8) static RTS_UI8 marker[32];
    a->AreaAddress[3] = marker;
    a->AreaSize[3] = sizeof(marker);
    a->AreaType[3] = DA_MARKER;
    a->AreaAllocKind[3] = APP_AREA_ALLOC_AREA;
    AreaEvents().clear();

    ASSERT_EQ(AppFreeAreas(a, 1, 1), ERR_OK);
    // Memory a listener supplied goes back to it and is not touched.
    ASSERT_EQ(AreaEvents().size(), 1u);
    EXPECT_EQ(AreaEvents()[0], (std::pair<RTS_UI32, void*>{0, supplied}));
    EXPECT_EQ(supplied[0], 0x11);
    for (RTS_UI16 area : {1, 2, 3}) {
        EXPECT_EQ(a->AreaAddress[area], nullptr);
        EXPECT_EQ(a->AreaAllocKind[area], APP_AREA_ALLOC_NONE);
        EXPECT_EQ(a->AreaType[area], 0);
    }
    EXPECT_EQ(AppFreeArea(a, 1, 1, 1), ERR_PARAMETER);  // gone already
    EXPECT_EQ(AppFreeArea(a, 10, 1, 1), ERR_PARAMETER);
}

TEST_F(Areas, ADeletionByTheUserGivesBackAPersistentAreaOutsideTheRetainMemory) {
    ApplicationRecord* a = StartWithApp();
    alignas(8) static RTS_UI8 supplied[64];
    SupplyArea(DA_DATA | DA_PERSISTENT, supplied, 0);
    ASSERT_EQ(Alloc(a, {{64, 1, DA_DATA | DA_PERSISTENT}}), ERR_OK);
    AreaEvents().clear();
    ASSERT_EQ(AppDeleteApplication(a, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_EQ(AreaEvents(), (std::vector<std::pair<RTS_UI32, void*>>{{0, supplied}}));
}

TEST_F(Areas, ARedownloadKeepsAreasThatFitAndRemakesTheOthers) {
    ApplicationRecord* a = StartWithApp();
    alignas(8) static RTS_UI8 listenerMemory[2][512];
    SupplyArea(DA_DATA, listenerMemory[0], 0);
    ASSERT_EQ(Alloc(a, {{256, 0, DA_DATA}, {128, 1, DA_CODE}}), ERR_OK);
    RTS_UI8* code = a->AreaAddress[1];
    code[0] = 0xC3;
    AreaEvents().clear();

    // Smaller: both stay (content of a kept plain area starts at zero again).
    ASSERT_EQ(Alloc(a, {{200, 0, DA_DATA}, {64, 1, DA_CODE}}), ERR_OK);
    EXPECT_TRUE(AreaEvents().empty());
    EXPECT_EQ(a->AreaAddress[0], listenerMemory[0]);
    EXPECT_EQ(a->AreaAddress[1], code);
    EXPECT_EQ(a->AreaSize[0], 200u);
    EXPECT_EQ(code[0], 0);

    // Larger, and an area no longer listed: given back and made anew.
    SupplyArea(DA_DATA, listenerMemory[1], 0);
    ASSERT_EQ(Alloc(a, {{400, 0, DA_DATA}}), ERR_OK);
    ASSERT_EQ(AreaEvents().size(), 2u);
    EXPECT_EQ(AreaEvents()[0], (std::pair<RTS_UI32, void*>{0, listenerMemory[0]}));
    EXPECT_EQ(AreaEvents()[1], (std::pair<RTS_UI32, void*>{1, listenerMemory[1]}));
    EXPECT_EQ(a->AreaAddress[1], nullptr);

    // Bad entries: an index beyond the ten areas stops the list with that result.
    std::vector<RTS_UI32> results;
    EXPECT_EQ(Alloc(a, {{16, 12, DA_DATA}, {16, 3, DA_DATA}}, 0, &results), ERR_NO_MEMORY);
    EXPECT_EQ(results[0], ERR_NO_MEMORY);
    EXPECT_EQ(results[1], 0xFFFFu);
    EXPECT_EQ(AppAllocArea("App", 3, 0, DA_DATA, RTS_GUID{}, &newGuid_, 0), ERR_PARAMETER);
    EXPECT_EQ(AppAllocArea("Nobody", 3, 8, DA_DATA, RTS_GUID{}, &newGuid_, 0), ERR_FAILED);
    // No area is larger than 1 GiB: refused before anything is asked for, whatever its type.
    for (AppAreaType type : {AppAreaType{DA_DATA}, AppAreaType{DA_CODE}, AppAreaType{DA_RETAIN},
                             static_cast<AppAreaType>(DA_RETAIN | DA_PERSISTENT)}) {
        EXPECT_EQ(AppAllocArea("App", 3, 0x40000001, type, RTS_GUID{}, &newGuid_, 0), ERR_NO_MEMORY) << type;
        EXPECT_EQ(AppAllocArea("App", 4, 0xFFFFFFF0, type, RTS_GUID{}, &newGuid_, 0), ERR_NO_MEMORY) << type;
        EXPECT_EQ(a->AreaAddress[3], nullptr);
        EXPECT_EQ(a->AreaAddress[4], nullptr);
    }
    EXPECT_EQ(Logged("Area larger than 1 GiB refused: [<app>App</app>], <area>4</area>, <size>4294967280</size>").size(),
              4u);
}

// A list that names an area twice changes nothing; the content of a persistent area that is not
// listed again goes into the first persistent area of the new list, once.
TEST_F(Areas, APersistentAreaThatGrowsKeepsItsContent) {
    // Persistent data outside the retain memory: a download that adds a variable to them makes
    // the area anew, larger, and what it held goes with it.
    ApplicationRecord* a = StartWithApp();
    ASSERT_EQ(Alloc(a, {{64, 1, DA_DATA | DA_PERSISTENT}}), ERR_OK);
    for (RTS_UI32 i = 0; i < 64; ++i) a->AreaAddress[1][i] = static_cast<RTS_UI8>(i + 1);
    ASSERT_EQ(Alloc(a, {{128, 1, DA_DATA | DA_PERSISTENT}}), ERR_OK);
    ASSERT_EQ(a->AreaSize[1], 128u);
    for (RTS_UI32 i = 0; i < 64; ++i) ASSERT_EQ(a->AreaAddress[1][i], i + 1) << i;
}

TEST_F(Areas, AListNamingAnAreaTwiceIsRefusedAndCarriedContentGoesIntoOneArea) {
    ApplicationRecord* a = StartWithApp();
    ASSERT_EQ(Alloc(a, {{64, 1, DA_DATA | DA_PERSISTENT}, {32, 2, DA_DATA}}), ERR_OK);
    RTS_UI8* persistent = a->AreaAddress[1];
    memset(persistent, 0x5A, 64);

    std::vector<RTS_UI32> results;
    EXPECT_EQ(Alloc(a, {{16, 2, DA_DATA}, {128, 3, DA_DATA}, {16, 2, DA_DATA}}, 0, &results), ERR_PARAMETER);
    EXPECT_EQ(results, (std::vector<RTS_UI32>{ERR_PARAMETER, ERR_PARAMETER, ERR_PARAMETER}));
    EXPECT_EQ(a->AreaAddress[1], persistent);
    EXPECT_EQ(a->AreaSize[2], 32u);
    EXPECT_EQ(a->AreaAddress[3], nullptr);
    EXPECT_FALSE(Logged("Area list names an area twice: [<app>App</app>], <area>2</area>").empty());

    ASSERT_EQ(Alloc(a, {{32, 4, DA_DATA | DA_PERSISTENT}, {64, 5, DA_DATA | DA_PERSISTENT}}), ERR_OK);
    EXPECT_EQ(a->AreaAddress[1], nullptr);
    for (RTS_UI32 i = 0; i < 32; ++i) ASSERT_EQ(a->AreaAddress[4][i], 0x5A) << i;
    for (RTS_UI32 i = 0; i < 64; ++i) ASSERT_EQ(a->AreaAddress[5][i], 0) << i;

    // Of two persistent areas not listed again, the later one's content is carried.
    memset(a->AreaAddress[4], 0x11, 32);
    memset(a->AreaAddress[5], 0x22, 64);
    ASSERT_EQ(Alloc(a, {{16, 6, DA_DATA | DA_PERSISTENT}}), ERR_OK);
    for (RTS_UI32 i = 0; i < 16; ++i) ASSERT_EQ(a->AreaAddress[6][i], 0x22) << i;
}

// The content of a large persistent area given up for a small one costs no more heap than the
// small one takes, though a larger persistent area follows in the list.
TEST_F(Areas, CarriedContentTakesNoMoreThanTheAreaThatReceivesIt) {
    ApplicationRecord* a = StartWithApp();
    constexpr RTS_UI32 kOld = 32u << 20;
    ASSERT_EQ(Alloc(a, {{kOld, 1, DA_DATA | DA_PERSISTENT}}), ERR_OK);
    ASSERT_EQ(a->AreaAllocKind[1], APP_AREA_ALLOC_DATA);
    memset(a->AreaAddress[1], 0x5A, 4096);

    // Heap in use while the receiving area is made: the old area is gone by then, the carried
    // content is still held.
    static size_t heldAtReceiver;
    struct Watch {
        static void OnArea(EventParameter* p) {
            const auto* area = static_cast<AppEventParamArea*>(p->pParameter);
            if (area->bAllocate != 0 && area->ulSize == 4096) heldAtReceiver = pal::lowheap::GetStats().usedBytes;
        }
    };
    heldAtReceiver = 0;
    const size_t before = pal::lowheap::GetStats().usedBytes;
    const RTS_HANDLE h = EventOpen(APPEVT_ALLOC_AREA, CMPID_CmpApp, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(h, &Watch::OnArea, 0), ERR_OK);
    const RTS_RESULT result = Alloc(a, {{4096, 7, DA_DATA | DA_PERSISTENT}, {kOld, 8, DA_DATA | DA_PERSISTENT}});
    EventUnregisterCallbackFunction(h, &Watch::OnArea);
    EventClose(h);
    ASSERT_EQ(result, ERR_OK);

    ASSERT_NE(heldAtReceiver, 0u);
    EXPECT_LT(heldAtReceiver + kOld / 2, before);
    for (RTS_UI32 i = 0; i < 4096; ++i) ASSERT_EQ(a->AreaAddress[7][i], 0x5A) << i;
    for (RTS_UI32 i = 0; i < 4096; ++i) ASSERT_EQ(a->AreaAddress[8][i], 0) << i;
}

TEST_F(Areas, ChildrenShareTheirParentsAreas) {
    ApplicationRecord* parent = StartWithApp();
    ASSERT_EQ(Alloc(parent, {{64, 0, DA_DATA}}), ERR_OK);
    ApplicationRecord* child = Create("Child", "App");
    ASSERT_EQ(child->AreaAddress[0], parent->AreaAddress[0]);
    ASSERT_EQ(Alloc(child, {{32, 1, DA_DATA}}), ERR_OK);
    RTS_UI8* inParent = parent->AreaAddress[0] + 8;
    EXPECT_EQ(AppHasAddress2(child, inParent, 0), ERR_NO_OBJECT);
    EXPECT_EQ(AppHasAddress2(child, inParent, 1), ERR_OK);
    EXPECT_EQ(AppHasAddress(child, child->AreaAddress[1]), ERR_OK);
    EXPECT_EQ(AppHasAddress(parent, child->AreaAddress[1]), ERR_NO_OBJECT);
    EXPECT_EQ(AppHasAddress(nullptr, inParent), ERR_PARAMETER);
    // Deleting the child leaves the parent's memory alone.
    ASSERT_EQ(AppDeleteApplication(child, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_NE(parent->AreaAddress[0], nullptr);
    memset(parent->AreaAddress[0], 1, 64);
}

TEST_F(Areas, SegmentsAreReadOnlyInsideTheApplicationsAreas) {
    ApplicationRecord* a = StartWithApp();
    ASSERT_EQ(Alloc(a, {{256, 0, DA_DATA}, {64, 4, DA_DATA}}), ERR_OK);
    RTS_UI8* area = a->AreaAddress[0];
    auto* table = reinterpret_cast<AppSegmentTable*>(area + 16);
    table->ulCount = 3;
    table->pEntries = reinterpret_cast<AppSegment*>(area + 64);
    table->pEntries[0] = AppSegment{APP_SEGMENT_INPUTS, 4, 0, 16, 0};
    table->pEntries[1] = AppSegment{APP_SEGMENT_OUTPUTS, 4, 16, 16, 0};
    table->pEntries[2] = AppSegment{0x120, 0, 200, 40, 0};
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(AppGetSegment(a, APP_SEGMENT_OUTPUTS, &result), nullptr);  // no table yet
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(AppGetSegmentSize(a, APP_SEGMENT_OUTPUTS, &result), 0u);
    EXPECT_EQ(result, ERR_FAILED);

    a->SegmentTableRef = AppLocationRef{1, 0, 16};
    EXPECT_EQ(AppGetSegment(a, APP_SEGMENT_OUTPUTS, &result), &table->pEntries[1]);
    EXPECT_EQ(AppGetSegmentSize(a, APP_SEGMENT_OUTPUTS, &result), 16u);
    EXPECT_EQ(AppGetSegmentAddress(a, APP_SEGMENT_OUTPUTS, &result), a->AreaAddress[4] + 16);
    EXPECT_EQ(AppGetSegmentSize(a, APP_SEGMENT_MEMORY, &result), 0u);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(AppGetSegmentByAddress(a, a->AreaAddress[4] + 20, &result), &table->pEntries[1]);
    EXPECT_EQ(AppGetSegmentByAddress(a, area + 210, &result), nullptr);  // type 0x120 is not searched
    EXPECT_EQ(result, ERR_FAILED);

    // A table whose entries point outside the application is not read.
    table->pEntries = reinterpret_cast<AppSegment*>(0x1000);
    EXPECT_EQ(AppGetSegment(a, APP_SEGMENT_OUTPUTS, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
    table->pEntries = reinterpret_cast<AppSegment*>(area + 250);  // runs past the area's end
    EXPECT_EQ(AppGetSegment(a, APP_SEGMENT_OUTPUTS, &result), nullptr);
    a->SegmentTableRef = AppLocationRef{1, 0, 250};  // the table itself does not fit
    EXPECT_EQ(AppGetSegmentAddress(a, APP_SEGMENT_OUTPUTS, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
}

TEST_F(Areas, TheConsistencyWindowSeesTaskCyclesThatStartedInIt) {
    ApplicationRecord* a = StartWithApp();
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = AppConsistencyCheckBegin(a, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(AppConsistencyCheckBegin(a, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_DUPLICATE);
    EXPECT_EQ(AppConsistencyCheckEnd(h), ERR_OK);
    EXPECT_EQ(AppConsistencyCheckEnd(h), ERR_NOT_INITIALIZED);  // no window open

    h = AppConsistencyCheckBegin(a, &result);
    SysCpuTestAndSetBit(&a->TaskCycleFlags, 4, APP_TASKCYCLE_STARTED_BIT, 1);  // a task cycle starts
    EXPECT_EQ(AppConsistencyCheckEnd(h), ERR_FAILED);
    EXPECT_EQ(a->TaskCycleFlags, 0u);

    AppConsistencyCheckBegin(a, &result);
    EXPECT_EQ(AppConsistencyCheckAll(), ERR_OK);
    AppConsistencyCheckBegin(a, &result);
    SysCpuTestAndSetBit(&a->TaskCycleFlags, 4, APP_TASKCYCLE_STARTED_BIT, 1);
    EXPECT_EQ(AppConsistencyCheckAll(), ERR_FAILED);
    RTS_UI32 notAWindow = 0;
    EXPECT_EQ(AppConsistencyCheckEnd(&notAWindow), ERR_PARAMETER);
    EXPECT_EQ(AppConsistencyCheckEnd(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(AppConsistencyCheckBegin(nullptr, &result), RTS_INVALID_HANDLE);
}

TEST_F(Areas, AddressDataServersAreNotSupported) {
    Start();
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(AppAddAddrDataSrv(nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(AppGetFirstAddrDataSrv(&result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(AppGetNextAddrDataSrv(RTS_INVALID_HANDLE, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

}  // namespace
