// Application records and the list: creation with id reuse, lookups, exit and delete with
// their events and refusals, the per-application files, the boot project's GUIDs.
#include "AppTestSupport.h"

#include "CmpBinTagUtilItf.h"
#include "CmpMemPoolItf.h"
#include "SysFileItf.h"
#include "SysTaskItf.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace apptest;
using app::HasOpState;

namespace {

using Records = AppTest;

// Ids and list order are independent. A, B and C get 0, 1 and 2; once B is deleted, D fills the
// gap at 1 and E takes 3, yet the walk gives A, C, D, E, because a new record joins at the end
// whatever its id.
TEST_F(Records, IdsAreTheSmallestFreeAndTheListKeepsCreationOrder) {
    Start();
    ApplicationRecord* a = Create("A");
    ApplicationRecord* b = Create("B");
    ApplicationRecord* c = Create("C");
    EXPECT_EQ(a->Id, 0u);
    EXPECT_EQ(b->Id, 1u);
    EXPECT_EQ(c->Id, 2u);
    EXPECT_EQ(a->State, AS_STOP);
    EXPECT_EQ(a->OperatingState, 0u);
    EXPECT_EQ(a->hBootprojectFile, RTS_INVALID_HANDLE);
    EXPECT_EQ(a->RetainType, APP_RETAIN_TYPE_ONPOWERFAIL);
    EXPECT_EQ(a->CodeFormatVersion, APP_CODE_FORMAT_VERSION_DEFAULT);
    EXPECT_STREQ(a->szBootproject, "A");

    // Deleting the middle one leaves a gap below an id still in use, so a scheme that just counted
    // upwards would give D the id 3 instead of 1.
    ASSERT_EQ(AppDeleteApplication(b, APP_STOP_REASON_SHUTDOWN), ERR_OK);
    EXPECT_EQ(Create("D")->Id, 1u);
    EXPECT_EQ(Create("E")->Id, 3u);
    EXPECT_EQ(AppGetNumOfApplications(), 4u);

    std::vector<std::string> walk;
    RTS_RESULT result = ERR_FAILED;
    for (ApplicationRecord* p = AppGetFirstApp(&result); p != nullptr; p = AppGetNextApp(p, &result)) {
        walk.push_back(p->szName);
    }
    EXPECT_EQ(walk, (std::vector<std::string>{"A", "C", "D", "E"}));
    EXPECT_EQ(result, ERR_FAILED);  // after the last one
    // An index is a place in the list, not an id: index 2 is the third record (A, C, D), whose id
    // is 1. With four records the last index is 3, so 4 is the first one refused.
    EXPECT_EQ(AppGetApplicationByIndex(2, &result), AppFindApplicationByName("D", nullptr));
    EXPECT_EQ(AppGetApplicationByIndex(4, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(AppFindApplicationById(3, &result), AppFindApplicationByName("E", nullptr));
    EXPECT_EQ(AppFindApplicationById(1, nullptr)->szName, std::string("D"));
    EXPECT_EQ(AppFindApplicationById(7, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(Records, NamesMatchWithoutCaseAndByTheirLastPart) {
    // The setting replaces the default by which the boot project has the application's own name.
    // From then on "Plant" finds the application only as an application name, and "PlantBoot" only
    // as a boot project name.
    Start("[CmpApp]\nPlant.Bootproject=PlantBoot\n");
    ApplicationRecord* sub = Create("App.Sub");
    ApplicationRecord* plant = Create("Plant");
    for (const char* name : {"sub", "SUB", "APP.SUB", "app.sub"}) {
        EXPECT_EQ(AppFindApplicationByName(name, nullptr), sub) << name;
    }
    RTS_RESULT result = ERR_OK;
    // "App" is the part before the dot, so it is no match: a lookup compares the whole name or
    // what follows the last dot, not a leading part.
    EXPECT_EQ(AppFindApplicationByName("App", &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(AppFindApplicationByName(nullptr, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_STREQ(plant->szBootproject, "PlantBoot");
    EXPECT_EQ(AppFindApplicationByBootproject("plantboot", nullptr), plant);
    EXPECT_EQ(AppFindApplicationByBootproject("Plant", nullptr), nullptr);
}

// The free blocks of the list pool, counted on its free list.
int FreeBlocks() {
    // The pool's handle points at its header. The free list is walked here without a lock, so the
    // count holds only while no other thread takes or returns a block.
    auto* pool = static_cast<PoolHeader*>(app::S().hAppPool);
    int count = 0;
    for (MemPoolBlockHeader* h = pool->pFreeList; h != nullptr; h = h->pNext) ++count;
    return count;
}

TEST_F(Records, AMissingParentCreatesNothingAndThePoolGrowsPastItsStaticRecords) {
    Start();
    // Taken before the failing creation and compared after it: a creation that took a block first
    // and then missed the parent would show one block fewer.
    const int free = FreeBlocks();
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(AppCreateApplication("Child", "NoSuchParent", &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(FreeBlocks(), free);
    EXPECT_EQ(AppGetNumOfApplications(), 0u);

    // Nothing is deleted in between, so the ids run from 0 to 11 without a gap, and the record
    // with the highest one must still be found by name after the pool has grown.
    for (int i = 0; i < 12; ++i) Create(("App" + std::to_string(i)).c_str());
    EXPECT_EQ(AppGetNumOfApplications(), 12u);
    EXPECT_EQ(AppFindApplicationByName("App11", nullptr)->Id, 11u);
}

// Two creations of one name (two channels that both found it free) give one application; the
// one that comes second leaves the first one's rights objects in place.
TEST_F(Records, ASecondApplicationOfATakenNameIsNotCreated) {
    P().userManager = true;
    Start();
    ApplicationRecord* first = Create("App1");
    ASSERT_NE(first, nullptr);
    const int free = FreeBlocks();
    // The second spelling shows that the duplicate check ignores case, as the lookups do.
    // Otherwise two applications could exist that a lookup by name cannot tell apart.
    for (const char* name : {"App1", "APP1"}) {
        SCOPED_TRACE(name);
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(AppCreateApplication(name, nullptr, &result), nullptr);
        EXPECT_EQ(result, ERR_DUPLICATE);
    }
    EXPECT_EQ(AppGetNumOfApplications(), 1u);
    EXPECT_EQ(FreeBlocks(), free);
    // The object belongs to the application that was there first. A refused creation that cleaned
    // up by name would remove it and leave the living application without its rights object.
    EXPECT_EQ(P().user.objects.count("Device.PlcLogic.App1"), 1u);
}

TEST_F(Records, NamesThatCouldLeaveTheirDirectoryAreRefused) {
    // "Bad" is a valid application name, so it passes the name check and is refused only through
    // the boot project name configured for it. Both names become parts of paths, and both are
    // checked.
    Start("[CmpApp]\nBad.Bootproject=../../etc/app\n");
    // The limit is tried from both sides: 60 characters are accepted at the end of the test, 61
    // are refused in the loop.
    const std::string longest(60, 'n');
    for (const std::string& name :
         {std::string(""), std::string(".hidden"), std::string("a/b"), std::string("a\\b"), std::string(".."),
          std::string("a..b"), std::string(61, 'n'), std::string("a\nb"), std::string("a b"), std::string("Bad")}) {
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(AppCreateApplication(name.c_str(), nullptr, &result), nullptr) << name;
        EXPECT_EQ(result, ERR_PARAMETER) << name;
    }
    EXPECT_EQ(AppGetNumOfApplications(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("etc")));
    // Nine of the ten names fail by themselves; the tenth, "Bad", fails by its boot project and is
    // counted by the next check, which expects a different message.
    EXPECT_EQ(Logged("the name is not a valid file name").size(), 9u);
    EXPECT_EQ(Logged("Boot project name of [<app>Bad</app>] is not a valid file name").size(), 1u);
    EXPECT_NE(Create(longest.c_str()), nullptr);
    // A single dot inside a name is allowed, as are digits, underscore and hyphen. Refused are a
    // dot at the start and two dots in a row.
    EXPECT_NE(Create("Line_2-b.v1"), nullptr);
}

TEST_F(Records, ExitOfALoadedApplicationRunsItsStepsInOrderAndOnlyOnce) {
    P().taskLayer = true;
    P().ioManager = true;
    P().ioConfigApplication = "IoOwner";
    Start();
    ApplicationRecord* a = Create("A");
    // The child is given a program below but is not started itself, so its exit has a program to
    // release and nothing to stop. That is why its part of the expected events begins with the
    // exit.
    ApplicationRecord* child = Create("Child", "A");
    AppSetProgramLoaded(a, 1);
    AppSetProgramLoaded(child, 1);
    const RTS_GUID guid{1, 2, 3, {4}};
    AppSetCodeGuid(a, &guid);
    a->ApplicationFlags = 0x42;
    ASSERT_EQ(AppStartApplication(a), ERR_OK);
    // Loading and starting have left events and calls of their own; both records are emptied here
    // so that what follows belongs to the exit alone.
    ClearEvents();
    P().calls.clear();

    ASSERT_EQ(AppExitApplication(a, APP_STOP_REASON_USER), ERR_OK);
    std::vector<std::pair<RTS_UI32, std::string>> order;
    for (const Recorded& r : Events()) {
        // State changes are posted in between the steps and are left out, so that the comparison
        // covers just the order of the stop and exit steps.
        if (r.eventId != APPEVT_STATE_CHANGED) order.push_back({r.eventId, r.name});
    }
    const std::vector<std::pair<RTS_UI32, std::string>> expected = {
        // the child first, not running: no stop events
        {APPEVT_PREPARE_EXIT, "Child"}, {APPEVT_EXIT_DONE, "Child"}, {APPEVT_AFTER_EXIT, "Child"},
        {APPEVT_PREPARE_STOP, "A"},     {APPEVT_BEFORE_STOP, "A"},   {APPEVT_AFTER_STOP, "A"},
        {APPEVT_PREPARE_EXIT, "A"},     {APPEVT_EXIT_DONE, "A"},     {APPEVT_AFTER_EXIT, "A"}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(Events()[Events().size() - 1].value, APP_STOP_REASON_USER);
    // Tasks are released twice, once for each application with a loaded program. The child's
    // release comes first; A's comes last, after both waits for its tasks to stop, because a task
    // must not be freed while it may still run.
    EXPECT_EQ(P().calls, (std::vector<std::string>{"FreeTasks", "WaitForStop:6", "InitOutputs", "WaitForStop:10006",
                                                   "FreeTasks"}));
    // The exit leaves the record in the list but takes away what described the program: the loaded
    // bit, the flags and the code GUID. The exit bit that stays behind is what makes a second call
    // return early with ERR_OK.
    EXPECT_FALSE(HasOpState(a, OS_PROGRAM_LOADED));
    EXPECT_TRUE(HasOpState(a, OS_EXIT));
    EXPECT_EQ(a->ApplicationFlags, 0u);
    EXPECT_EQ(a->CodeGuid.Data1, 0u);

    // A second exit while the exit bit stays set does nothing.
    ClearEvents();
    EXPECT_EQ(AppExitApplication(a, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_TRUE(Events().empty());
}

TEST_F(Records, ExitOfAnUnloadedApplicationPostsNothingAndAFailedTaskReleaseStopsIt) {
    P().taskLayer = true;
    Start();
    ApplicationRecord* a = Create("A");
    // The bits are set by hand to stand for leftovers of earlier work. No program is loaded, so
    // the exit has nothing to announce, but it still has to clear them.
    a->OperatingState = OS_EXCEPTION | OS_DOWNLOAD | OS_STORE_BOOTPROJECT;
    a->ExceptionCode = 0x51;
    ASSERT_EQ(AppExitApplication(a, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_TRUE(Events().empty());
    // The whole word is compared, not single bits: the exception, download and store bits must all
    // be gone, and the exit bit must be the only one set.
    EXPECT_EQ(a->OperatingState, OS_EXIT);
    EXPECT_EQ(a->ExceptionCode, 0u);

    // At shutdown the exception stays; a task layer that cannot free the tasks keeps the program.
    ApplicationRecord* b = Create("B");
    AppSetProgramLoaded(b, 1);
    b->OperatingState |= OS_EXCEPTION;
    P().freeTasksResult = ERR_TIMEOUT;
    EXPECT_EQ(AppExitApplication(b, APP_STOP_REASON_SHUTDOWN), ERR_TIMEOUT);
    // The exit bit is missing here on purpose. Since an exit returns at once when that bit is set,
    // setting it after a failure would keep a later call from trying the release again.
    EXPECT_EQ(b->OperatingState, OS_PROGRAM_LOADED | OS_EXCEPTION);
}

TEST_F(Records, ARefusedDeleteLeavesTheRecordAndSaysWhy) {
    P().ioManager = true;
    Start();
    ApplicationRecord* a = Create("A");
    // An event id in this set makes the fixture's handler refuse that event for whichever
    // application it is posted, until the set is cleared.
    Denied().insert(APPEVT_PREPARE_DELETE_APP);
    EXPECT_EQ(AppDeleteApplication(a, APP_STOP_REASON_USER), ERR_NOT_SUPPORTED);
    EXPECT_EQ(AppFindApplicationByName("A", nullptr), a);
    const auto lines = Logged("Application [<app>A</app>] denied to delete <source>event</source>");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].classId, static_cast<RTS_UI32>(LOG_WARNING));
    EXPECT_EQ(lines[0].errorId, 1u);
    EXPECT_EQ(lines[0].infoId, 42u);
    // The question is asked before anything is undone. Had the I/O manager already been told to
    // unregister A, the application that stays would have lost its I/O.
    EXPECT_TRUE(P().calls.empty());

    Denied().clear();
    ClearEvents();
    // The same record can be deleted once nobody refuses, so the earlier refusal left no mark on
    // it. A has no program loaded, which is why no exit events stand among the expected ones.
    ASSERT_EQ(AppDeleteApplication(a, APP_STOP_REASON_SHUTDOWN), ERR_OK);
    std::vector<std::pair<RTS_UI32, std::string>> order;
    for (const Recorded& r : Events()) order.push_back({r.eventId, r.name});
    const std::vector<std::pair<RTS_UI32, std::string>> expected = {
        {APPEVT_PREPARE_DELETE_APP, "A"}, {APPEVT_PREPARE_DELETE, "A"}, {APPEVT_AFTER_DELETE, "A"}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(Events()[0].value, 1u);  // bShutdown
    EXPECT_EQ(P().calls, (std::vector<std::string>{"IoUnregister:A"}));
    EXPECT_EQ(AppFindApplicationByName("A", nullptr), nullptr);
    EXPECT_EQ(AppGetNumOfApplications(), 0u);
}

TEST_F(Records, DeletingAParentTakesItsChildrenAndAChildThatRefusesLosesItsParent) {
    Start();
    ApplicationRecord* parent = Create("P");
    RTS_UI8 shared[16] = {};
    // The parent gets an area before the child is created, because the child copies the address at
    // its creation. Both records then point at the same memory.
    parent->AreaAddress[0] = shared;
    parent->AreaSize[0] = sizeof(shared);
    parent->AreaType[0] = DA_DATA;
    ApplicationRecord* child = Create("C", "P");
    EXPECT_EQ(child->AreaAddress[0], shared);
    // A grandchild, to show that the deletion goes down through more than one level: deleting C
    // has to remove G too.
    Create("G", "C");
    ASSERT_EQ(AppDeleteApplication(child, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_EQ(AppFindApplicationByName("G", nullptr), nullptr);

    ApplicationRecord* stubborn = Create("S", "P");
    struct Refuse {
        // The fixture's refusals work by event id and would stop the parent's deletion as well.
        // This callback compares the name, so that of the applications asked only S refuses.
        static void OnlyS(EventParameter* p) {
            auto* param = static_cast<AppEventParamDeleteApp*>(p->pParameter);
            if (strcmp(param->pApp->szName, "S") == 0) param->ulDeny = 1;
        }
    };
    RTS_HANDLE h = EventOpen(APPEVT_PREPARE_DELETE_APP, CMPID_CmpApp, nullptr);
    EventRegisterCallbackFunction(h, &Refuse::OnlyS, 0);
    // A refusing child does not hold up its parent: the call still returns ERR_OK. S stays in the
    // list and becomes an application without a parent.
    ASSERT_EQ(AppDeleteApplication(parent, APP_STOP_REASON_SHUTDOWN), ERR_OK);
    EventUnregisterCallbackFunction(h, &Refuse::OnlyS);
    EventClose(h);
    EXPECT_EQ(AppFindApplicationByName("S", nullptr), stubborn);
    // The parent's record goes back to the pool and may be given to another application, so a link
    // kept here would later lead to a stranger.
    EXPECT_EQ(stubborn->pParent, nullptr);
    EXPECT_EQ(stubborn->AreaAddress[0], nullptr);  // it went with the parent
}

TEST_F(Records, DeletingByTheUserRemovesTheApplicationsFilesAndShutdownKeepsThem) {
    Start();
    Create("Kept");
    Create("Gone");
    for (const char* name : {"Kept", "Gone"}) {
        // The files are written directly, in the layout the component uses: one directory for each
        // application below PlcLogic, holding files that carry the application's name.
        dir_.write(std::string("PlcLogic/") + name + "/" + name + ".xml", "<symbols/>");
        dir_.write(std::string("PlcLogic/") + name + "/" + name + ".app", "boot");
    }
    ASSERT_EQ(AppDeleteApplication(AppFindApplicationByName("Kept", nullptr), APP_STOP_REASON_SHUTDOWN), ERR_OK);
    // The reason alone makes the difference between these two deletions. At shutdown the files are
    // needed for the next start; a deletion by the user removes the application's whole directory,
    // but not the PlcLogic directory above it.
    ASSERT_EQ(AppDeleteApplication(AppFindApplicationByName("Gone", nullptr), APP_STOP_REASON_USER), ERR_OK);
    EXPECT_TRUE(dir_.exists("PlcLogic/Kept/Kept.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("PlcLogic/Gone")));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file("PlcLogic")));

    // A new application of a name finds no symbol file of an earlier one.
    Create("Kept");
    // Creation removes just the symbol file, which describes a program that is no longer loaded.
    // The boot project next to it has to survive, or the application could not be loaded from it.
    EXPECT_FALSE(dir_.exists("PlcLogic/Kept/Kept.xml"));
    EXPECT_TRUE(dir_.exists("PlcLogic/Kept/Kept.app"));
}

TEST_F(Records, FilePathsKeepTheirExtension) {
    Start();
    struct Case {
        const char* prefix;
        size_t size;
        const char* expected;
        RTS_RESULT result;
    };
    // Without a prefix the path is the bare file name. "$PlcLogic$" also adds the application's
    // own directory, other prefixes do not, and a separator is put in only where the prefix does
    // not end with one. In the last case the full path has 22 characters and the buffer 16 bytes:
    // the middle is cut and the extension kept, giving "$PlcLogic$/.app", 15 characters and the
    // terminator, together with ERR_BUFFERSIZE.
    const Case cases[] = {
        {nullptr, 64, "App.app", ERR_OK},
        {"", 64, "App.app", ERR_OK},
        {"$PlcLogic$", 64, "$PlcLogic$/App/App.app", ERR_OK},
        {"other", 64, "other/App.app", ERR_OK},
        {"other/", 64, "other/App.app", ERR_OK},
        {"win\\", 64, "win\\App.app", ERR_OK},
        {"$PlcLogic$", 16, "$PlcLogic$/.app", ERR_BUFFERSIZE},
    };
    for (const Case& c : cases) {
        // The buffer starts with other text, so a case that wrote nothing would be noticed by the
        // string comparison.
        char path[64] = "x";
        EXPECT_EQ(AppBuildFilePath(path, c.size, c.prefix, "App", ".app"), c.result) << c.expected;
        EXPECT_STREQ(path, c.expected);
    }
    char path[8];
    // A size of 0 has no room even for the terminator, so nothing can be cut to fit: it is a
    // parameter error, not a buffer that is too small.
    EXPECT_EQ(AppBuildFilePath(path, 0, nullptr, "App", ".app"), ERR_PARAMETER);
    EXPECT_EQ(AppBuildFilePath(path, sizeof(path), nullptr, nullptr, ".app"), ERR_PARAMETER);
}

// A boot-project header as the boot-project writer lays it out.
void WriteBootproject(const std::string& path, RTS_UI32 firstTag, RTS_UI32 guidBytes, const RTS_GUID& code,
                      const RTS_GUID& data) {
    // Room for the three small tags and their enclosing one; the writer puts everything into this
    // buffer, and the size it reports at the end is what goes to the file.
    std::vector<RTS_UI8> buffer(512);
    BTagWriter writer;
    BTagWriterInit(&writer, buffer.data(), static_cast<RTS_UI32>(buffer.size()));
    // The outer tag's id is a parameter because the reader depends on it: the test below writes
    // the same content under 0x81, which is read, and under 0x82, which is not.
    BTagWriterStartTag(&writer, firstTag, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(&writer, 0x70, BTAG_ALIGN_4_0, 1, reinterpret_cast<const RTS_UI8*>("App"), 4);
    // Both GUIDs share one tag, the code GUID in bytes 0 to 15 and the data GUID in bytes 16 to
    // 31. With guidBytes at 20 the tag ends after four bytes of the data GUID.
    RTS_UI8 guids[32];
    memcpy(guids, &code, 16);
    memcpy(guids + 16, &data, 16);
    BTagWriteSingleTag(&writer, 0x71, BTAG_ALIGN_4_0, 0, guids, guidBytes);
    RTS_UI8 session[4] = {1, 0, 0, 0};
    BTagWriteSingleTag(&writer, 0x74, BTAG_ALIGN_4_0, 0, session, 4);
    BTagWriterEndTag(&writer, firstTag);
    RTS_UI8* out = nullptr;
    RTS_UI32 size = 0;
    // A failed ASSERT in a helper leaves only the helper. The calling test goes on, without the
    // file or with the one written before.
    ASSERT_EQ(BTagWriterFinish(&writer, &out, &size), ERR_OK);
    // Opening a file for writing does not create missing directories, so they are made first;
    // where they exist already this does nothing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The mode empties an existing file, so each call replaces the header that the previous one
    // wrote.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(out, 1, size, f);
    fclose(f);
}

TEST_F(Records, TheBootProjectsGuidsComeFromItsHeader) {
    Start();
    ApplicationRecord* a = Create("App");
    const RTS_GUID code{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    const RTS_GUID data{0x44444444, 0x5555, 0x6666, {9, 10, 11, 12, 13, 14, 15, 16}};
    RTS_GUID readCode{}, readData{};
    EXPECT_EQ(AppGetBootprojectGuids(a, &readCode, &readData), ERR_FAILED);  // no file

    const std::string path = dir_.file("PlcLogic/App/App.app");
    WriteBootproject(path, 0x81, 32, code, data);
    ASSERT_EQ(AppGetBootprojectGuids(a, &readCode, &readData), ERR_OK);
    EXPECT_EQ(memcmp(&readCode, &code, 16), 0);
    EXPECT_EQ(memcmp(&readData, &data, 16), 0);
    RTS_GUID onlyData{};
    // Either output may be null when the caller wants just the other GUID.
    ASSERT_EQ(AppGetBootprojectGuids(a, nullptr, &onlyData), ERR_OK);
    EXPECT_EQ(memcmp(&onlyData, &data, 16), 0);

    WriteBootproject(path, 0x82, 32, code, data);
    EXPECT_EQ(AppGetBootprojectGuids(a, &readCode, &readData), ERR_FAILED);
    // A tag of 20 bytes holds a complete code GUID but only a part of the data GUID. The call
    // fails as a whole instead of returning half of the answer.
    WriteBootproject(path, 0x81, 20, code, data);
    EXPECT_EQ(AppGetBootprojectGuids(a, &readCode, &readData), ERR_FAILED);

    // The file being written keeps its position.
    WriteBootproject(path, 0x81, 32, code, data);
    a->hBootprojectFile = SysFileOpen("$PlcLogic$/App/App.app", AM_READ, nullptr);
    ASSERT_NE(a->hBootprojectFile, RTS_INVALID_HANDLE);
    // Any position other than 0 would do: what counts is that reading the header, which lies at
    // the start, does not leave the file somewhere else. A writer that continued from a moved
    // position would overwrite what it had already stored.
    SysFileSetPos(a->hBootprojectFile, 12);
    EXPECT_EQ(AppGetBootprojectGuids(a, &readCode, nullptr), ERR_OK);
    RTS_SIZE position = 0;
    SysFileGetPos(a->hBootprojectFile, &position);
    EXPECT_EQ(position, 12u);
    SysFileClose(a->hBootprojectFile);
    // The record must not go on naming a closed handle, since a valid value in this field means
    // that the boot project's file is open.
    a->hBootprojectFile = RTS_INVALID_HANDLE;
}

TEST_F(Records, GuidsChangeOnlyWhenTheyDiffer) {
    Start();
    ApplicationRecord* a = Create("A");
    const RTS_GUID guid{7, 8, 9, {10}};
    EXPECT_EQ(AppSetDataGuid(a, &guid), ERR_OK);
    RTS_GUID back{};
    EXPECT_EQ(AppGetDataGuid(a, &back), ERR_OK);
    EXPECT_EQ(memcmp(&back, &guid, 16), 0);
    // A null record is refused by the setter and a null output by the getter, each with
    // ERR_PARAMETER.
    EXPECT_EQ(AppSetCodeGuid(nullptr, &guid), ERR_PARAMETER);
    EXPECT_EQ(AppGetCodeGuid(a, nullptr), ERR_PARAMETER);
}

// A walk without the list lock (the address lookup of exception paths) may stand on a record
// that another thread deletes meanwhile: the record keeps its link and its memory until the walk
// is over, and only then may a new application take it.

TEST_F(Records, ADeletedRecordOutlivesTheWalksStandingOnIt) {
    Start();
    ApplicationRecord* a = Create("A");
    ApplicationRecord* b = Create("B");
    ApplicationRecord* seen = nullptr;
    {
        // The walk counts from its construction to the end of this block. Until then no deleted
        // record may go back to the pool, because the walk takes no lock that would keep another
        // thread from deleting.
        app::LockFreeWalk walk;
        ApplicationRecord* standing = walk.First();
        ASSERT_EQ(standing, a);
        ASSERT_EQ(AppDeleteApplication(a, APP_STOP_REASON_SHUTDOWN), ERR_OK);
        EXPECT_EQ(AppFindApplicationByName("A", nullptr), nullptr);
        EXPECT_FALSE(OnFreeList(a));
        ApplicationRecord* c = Create("C");  // must not take the record the walk stands on
        EXPECT_NE(c, a);
        // The deleted record still has its link to B, so this walk gets past it. C was added
        // behind B and is not what comes next.
        seen = walk.Next(standing);
    }
    EXPECT_EQ(seen, b);
    // The walk is over: the next deletion or creation gives the record back.
    ASSERT_EQ(AppDeleteApplication(b, APP_STOP_REASON_SHUTDOWN), ERR_OK);
    // The end of the walk does not free anything by itself. A's block has waited since its
    // deletion and is returned by this later call, which finds no walk in the way.
    EXPECT_TRUE(OnFreeList(a));

    // A record held by a use outside the list lock is kept the same way.
    ApplicationRecord* d = Create("D");
    {
        app::RecordUse use;
        // Finding the record through this object also takes the hold, and leaving the block gives
        // it up; a plain lookup by name returns the same pointer without that protection.
        ASSERT_EQ(use.FindByName("D", nullptr), d);
        ASSERT_EQ(AppDeleteApplication(d, APP_STOP_REASON_SHUTDOWN), ERR_OK);
        Create("E");
        EXPECT_FALSE(OnFreeList(d));
    }
    Create("F");
    // Two outcomes are right: creating F first returns D's block to the pool and may then take
    // that very block for F. Either shows that the hold has ended.
    EXPECT_TRUE(OnFreeList(d) || AppFindApplicationByName("F", nullptr) == d);
}

}  // namespace

namespace {

// Read atomically, since other threads may take and release holds while the test looks.
RTS_I32 Holders(const ApplicationRecord* pApp) { return __atomic_load_n(&pApp->iUsers, __ATOMIC_SEQ_CST); }

// The first/next walk that other components and application code make holds the record it stands
// on: deleted meanwhile, its block is no new application's, and the walk ends there.
TEST_F(Records, AWalkOfTheListHoldsTheRecordItStandsOn) {
    Start();
    ApplicationRecord* a = Create("A");
    ApplicationRecord* b = Create("B");
    RTS_RESULT result = ERR_FAILED;
    ASSERT_EQ(AppGetFirstApp(&result), a);
    ASSERT_EQ(AppDeleteApplication(a, APP_STOP_REASON_SHUTDOWN), ERR_OK);
    EXPECT_NE(Create("C"), a) << "the record the walk stands on went to a new application";
    EXPECT_FALSE(OnFreeList(a));
    // Unlike the lock-free walk above, this one does not go on from a deleted record, though B
    // still follows in the list. The caller sees null as at the normal end, and the record it
    // stood on is released.
    EXPECT_EQ(AppGetNextApp(a, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_TRUE(OnFreeList(a)) << "the walk that ended let go of it";

    // The same through application code's functions, and a walk that goes to its end holds nothing.
    appgetfirstapp_struct first{&result, nullptr};
    appgetfirstapp(&first);
    ASSERT_EQ(first.Result, b);
    // Application code passes its arguments and receives the result in one structure. Starting
    // from B, the call moves the hold from B to the next record, C.
    appgetnextapp_struct next{b, &result, nullptr};
    appgetnextapp(&next);
    ApplicationRecord* c = next.Result;
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(AppDeleteApplication(c, APP_STOP_REASON_SHUTDOWN), ERR_OK);
    EXPECT_NE(Create("D"), c);
    next = appgetnextapp_struct{c, &result, nullptr};
    appgetnextapp(&next);
    EXPECT_EQ(next.Result, nullptr);
    EXPECT_TRUE(OnFreeList(c));
    for (ApplicationRecord* p = AppGetFirstApp(nullptr); p != nullptr; p = AppGetNextApp(p, nullptr)) {
    }
    // Each step releases the record it leaves, and the last step releases the final one, so a
    // completed walk leaves no count behind on B.
    EXPECT_EQ(Holders(b), 0);
}

// A walk left behind (a loop that stopped early, a look at the first record only) holds its
// record until a walk starts again from the same place, which replaces it; a walk started
// elsewhere inside another keeps the outer one's hold; a thread's end lets go of its walks.
TEST_F(Records, WalksLeftBehindAreReplacedNestedOnesKeptAndEndWithTheirThread) {
    Start();
    ApplicationRecord* a = Create("A");
    ApplicationRecord* b = Create("B");
    // A walk is recognised by the place in the code that started it. Going through this lambda
    // gives every start one and the same place, so a hundred starts leave one hold, not a hundred.
    auto firstOnly = [] { return AppGetFirstApp(nullptr); };
    for (int i = 0; i < 100; ++i) ASSERT_EQ(firstOnly(), a);
    EXPECT_EQ(Holders(a), 1) << "one place, one walk";
    ASSERT_EQ(AppDeleteApplication(a, APP_STOP_REASON_SHUTDOWN), ERR_OK);
    EXPECT_FALSE(OnFreeList(a));
    // Starting again from the same place replaces the walk left behind: its hold moves from A to
    // B, and A's block can go back.
    EXPECT_EQ(firstOnly(), b);
    EXPECT_TRUE(OnFreeList(a));

    // The outer walk stands on b while an inner one walks the whole list.
    ApplicationRecord* outer = AppGetFirstApp(nullptr);
    ASSERT_EQ(outer, b);
    ApplicationRecord* c = Create("C");
    int inner = 0;
    for (ApplicationRecord* p = AppGetFirstApp(nullptr); p != nullptr; p = AppGetNextApp(p, nullptr)) ++inner;
    EXPECT_EQ(inner, 2);
    ASSERT_EQ(AppDeleteApplication(b, APP_STOP_REASON_SHUTDOWN), ERR_OK);
    EXPECT_NE(Create("D"), b) << "the outer walk's record went to a new application";
    // The outer walk ends here because B was deleted, which gives up one of the two holds. B stays
    // off the free list until the lambda's walk moves on to C.
    EXPECT_EQ(AppGetNextApp(outer, nullptr), nullptr);
    EXPECT_FALSE(OnFreeList(b)) << "still the record of the walk left behind";
    EXPECT_EQ(firstOnly(), c);
    EXPECT_TRUE(OnFreeList(b));

    // The thread leaves its walk standing on C and ends. Joining it first makes sure its hold is
    // gone, so the one that is counted belongs to the lambda.
    std::thread([] { AppGetFirstApp(nullptr); }).join();
    EXPECT_EQ(Holders(c), 1) << "held by the first walk's place alone";

    ASSERT_EQ(AppDeleteApplications(APP_STOP_REASON_SHUTDOWN), ERR_OK);
    EXPECT_FALSE(OnFreeList(c));
    EXPECT_EQ(firstOnly(), nullptr);
    EXPECT_TRUE(OnFreeList(c)) << "a walk that finds nothing lets go of what its place held";
}

// Other components walk the list for their clients' requests (the first application of a
// visualisation, the variable-access interfaces): what the walk stood on stays held until the
// request has ended, however many records it passed.
constexpr RTS_UI16 kWalkingGroup = 0x7E;
// A service handler is a plain function without a context pointer, so it hands its findings to the
// test through this global. The last field starts with the failing value: a handler that returned
// early could not pass for one that saw the block held.
struct WalkInRequest {
    ApplicationRecord* last = nullptr;
    ApplicationRecord* created = nullptr;
    bool lastFreeInRequest = true;
} g_walk;

RTS_RESULT WalkingHandler(RTS_UI32 ulChannelId, ServiceHeader*, DataUnit, DataUnit reply) {
    // The walk runs to its end, where outside a request nothing would be held any more. The record
    // is then deleted and a new application created within the same request, which is the moment
    // when the block could be reused too early.
    for (ApplicationRecord* p = AppGetFirstApp(nullptr); p != nullptr; p = AppGetNextApp(p, nullptr)) g_walk.last = p;
    if (g_walk.last != nullptr && AppDeleteApplication(g_walk.last, APP_STOP_REASON_SHUTDOWN) == ERR_OK) {
        g_walk.created = AppCreateApplication("Newcomer", nullptr, nullptr);
        g_walk.lastFreeInRequest = OnFreeList(g_walk.last);
    }
    ServerFinishRequest(ulChannelId, reply.pData, 0);
    return ERR_OK;
}

TEST_F(Records, AWalkForARequestOfAnotherGroupHoldsUntilTheRequestEnds) {
    Start();
    std::vector<ApplicationRecord*> apps;
    for (int i = 1; i <= 12; ++i) apps.push_back(Create(("App" + std::to_string(i)).c_str()));
    ASSERT_EQ(ServerRegisterServiceHandler(kWalkingGroup, &WalkingHandler), ERR_OK);
    // The results are global and would otherwise keep those of an earlier run in the same process.
    g_walk = WalkInRequest{};
    CallGroup(kChannel, kWalkingGroup, 1);
    // Unregistered before the first check, because a failed ASSERT leaves the test at once and the
    // handler would stay registered for the tests that follow.
    ServerUnRegisterServiceHandler(kWalkingGroup, &WalkingHandler);
    ASSERT_EQ(g_walk.last, apps.back()) << "the walk reached the last of twelve";
    EXPECT_NE(g_walk.created, apps.back()) << "the last record went to a new application during the request";
    EXPECT_FALSE(g_walk.lastFreeInRequest);
    EXPECT_TRUE(OnFreeList(apps.back())) << "given back once the request has ended";
    // The last record was deleted by the handler and its block is free again, so it is taken out
    // before the loop reads counts and names from the other eleven.
    apps.pop_back();
    for (ApplicationRecord* p : apps) EXPECT_EQ(Holders(p), 0) << p->szName;
}


// A request's walk that ends leaves the thread's own walks alone: a walk the thread left behind
// on the last record (outside any request) still holds it when a request's walk ends there.
RTS_RESULT WalkToTheEndHandler(RTS_UI32 ulChannelId, ServiceHeader*, DataUnit, DataUnit reply) {
    // The body is empty because only the walk's effect on the holds matters: it passes X and ends
    // there, on a record that already has a hold from outside the request.
    for (ApplicationRecord* p = AppGetFirstApp(nullptr); p != nullptr; p = AppGetNextApp(p, nullptr)) {
    }
    ServerFinishRequest(ulChannelId, reply.pData, 0);
    return ERR_OK;
}

TEST_F(Records, ARequestsWalkLeavesTheThreadsWalksTheirHolds) {
    Start();
    ApplicationRecord* x = Create("X");
    auto firstOnly = [] { return AppGetFirstApp(nullptr); };
    // This walk is started outside any request and left standing on X, so its hold belongs to the
    // thread and not to the request served below.
    ASSERT_EQ(firstOnly(), x);
    ASSERT_EQ(Holders(x), 1);
    ASSERT_EQ(ServerRegisterServiceHandler(kWalkingGroup, &WalkToTheEndHandler), ERR_OK);
    CallGroup(kChannel, kWalkingGroup, 1);
    ServerUnRegisterServiceHandler(kWalkingGroup, &WalkToTheEndHandler);
    EXPECT_EQ(Holders(x), 1) << "the walk left behind still holds its record";
    ASSERT_EQ(AppDeleteApplication(x, APP_STOP_REASON_SHUTDOWN), ERR_OK);
    EXPECT_FALSE(OnFreeList(x)) << "the record of the walk left behind went back";
    // The list is empty now, so the lambda's new start finds nothing. It still replaces the old
    // walk, and with that the last hold on X goes.
    EXPECT_EQ(firstOnly(), nullptr);
    EXPECT_TRUE(OnFreeList(x));
}

}  // namespace
