// The handler's helpers for the visualisation code: vishstartvisu against the web server's and the
// target visualisation's exports, file transfers with their completion event, the formatting
// functions over the IEC string formatter, the frame of the component.
#include "VisuTestSupport.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpAppItf.h"
#include "PalOwners.h"
#include "SysFileItf.h"

#include <zlib.h>

#include <cstring>
#include <thread>

using namespace visutest;
using velmora::test::FakeIecVisu;

namespace {

RTS_I16 StartVisu(RTS_UI32 mode, void* pArgument, void** phTargetVisu = nullptr) {
    vishstartvisu_struct p{mode, pArgument, phTargetVisu, -99};
    vishstartvisu(&p);
    return p.VishStartVisu;
}

VishStartVisuInfo Info(int16_t size, int16_t width, int16_t height) {
    VishStartVisuInfo info{};
    info.Size = size;
    info.X = 10;
    info.Y = 20;
    info.Width = width;
    info.Height = height;
    info.pszApplication = kApp;
    info.AntiAliasingMode = 3;
    info.wReserved1 = 4;
    info.wReserved2 = 5;
    info.OptionFlags = 6;
    return info;
}

class VisuStartVisu : public VisuTest {
protected:
    void SetUp() override {
        VisuTest::SetUp();
        P().webServer = true;
        P().targetVisu = true;
        Start();
    }
};

class VisuFiles : public VisuTest {
protected:
    void SetUp() override {
        VisuTest::SetUp();
        StartWithClient();
    }
    // The completion events waiting for the application: {transfer id, result, attached name}.
    std::vector<std::tuple<RTS_UI32, RTS_UI32, std::string>> Completions() {
        std::vector<std::tuple<RTS_UI32, RTS_UI32, std::string>> events;
        for (;;) {
            vishgetcurrentevent2_struct current{kApp, nullptr};
            vishgetcurrentevent2(&current);
            const VisuEvent2* e = current.VishGetCurrentEvent2;
            if (e == nullptr) return events;
            EXPECT_EQ(e->EventType, VISU_EVENT_FILE_TRANSFER_DONE);
            EXPECT_EQ(e->ClientId, client_);
            EXPECT_EQ(e->byInput, 1);
            std::string name;
            if ((e->EventExtensionSize & VISU_EVENT_EXTENSION_OWNED) != 0) {
                name.assign(static_cast<const char*>(e->pEventExtension),
                            (e->EventExtensionSize & VISU_EVENT_EXTENSION_SIZE_MASK) - 1);
            }
            events.emplace_back(e->Param1, e->Param2, name);
            vishremovecurrentevent_struct remove{};
            CMUtlSafeStrCpy(remove.szApplication, sizeof(remove.szApplication), kApp);
            vishremovecurrentevent(&remove);
        }
    }
};

class VisuFormat : public VisuTest {};

}  // namespace

TEST_F(VisuStartVisu, EachModeCallsTheRightExportWithTheStartDescription) {
    // Modes 1, 3 and 5: the short and the extended record; no rectangle when width or height is 0.
    VishStartVisuInfo shortInfo = Info(VISH_START_VISU_INFO_SIZE_SHORT, 0, 300);
    EXPECT_EQ(StartVisu(VISH_START_TARGETVISU, &shortInfo), 0);
    VishStartVisuInfo extended = Info(VISH_START_VISU_INFO_SIZE_EXTENDED, 640, 480);
    void* handle = nullptr;
    EXPECT_EQ(StartVisu(VISH_RESTART_TARGETVISU, &extended, &handle), 0);
    EXPECT_EQ(handle, reinterpret_cast<void*>(0x2222));
    EXPECT_EQ(StartVisu(VISH_RESTART_TARGETVISU2, &shortInfo, &handle), 0);
    EXPECT_EQ(handle, reinterpret_cast<void*>(0x1111));
    EXPECT_EQ(StartVisu(VISH_STOP_TARGETVISU, handle), 0);
    EXPECT_EQ(P().calls, (std::vector<std::string>{"Create:VisuApp:none", "Create2:VisuApp:10,20,650,500:3,4,5,6",
                                                   "Destroy:8738", "Create:VisuApp:none", "Destroy:4369"}));
    P().calls.clear();

    // Modes 2 and 6: the web server's running count, with the default page when one is given.
    EXPECT_EQ(StartVisu(VISH_START_WEBVISU, const_cast<char*>("start")), 0);
    EXPECT_EQ(StartVisu(VISH_START_WEBVISU, nullptr), 0);
    P().webResult = ERR_DUPLICATE;
    EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), ERR_DUPLICATE);
    EXPECT_EQ(P().calls, (std::vector<std::string>{"Request", "Page:start", "Request", "Release"}));
    P().calls.clear();

    // What is refused before anything is called.
    VishStartVisuInfo tooShort = Info(VISH_START_VISU_INFO_SIZE_SHORT - 1, 1, 1);
    EXPECT_EQ(StartVisu(VISH_START_TARGETVISU, &tooShort), ERR_PARAMETER);
    VishStartVisuInfo noName = Info(VISH_START_VISU_INFO_SIZE_SHORT, 1, 1);
    noName.pszApplication = nullptr;
    EXPECT_EQ(StartVisu(VISH_START_TARGETVISU, &noName), ERR_PARAMETER);
    EXPECT_EQ(StartVisu(VISH_START_TARGETVISU, nullptr), ERR_PARAMETER);
    EXPECT_EQ(StartVisu(VISH_STOP_TARGETVISU, RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(StartVisu(VISH_STOP_TARGETVISU, nullptr), ERR_PARAMETER);
    EXPECT_EQ(StartVisu(VISH_RESTART_TARGETVISU, &extended, nullptr), ERR_PARAMETER);
    EXPECT_EQ(StartVisu(7, nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(P().calls.empty());
    // A creation that fails passes its result on.
    P().createResult = ERR_NO_MEMORY;
    EXPECT_EQ(StartVisu(VISH_START_TARGETVISU, &extended), ERR_NO_MEMORY);
}

// The start record names an application and the web server counts every user alike: the code of
// another application starts and stops none of this one's visualisations. A child's code, which
// runs over its parent's memory, acts for the parent.
TEST_F(VisuStartVisu, TheCodeOfAnotherApplicationStartsAndStopsNoneOfThisOnesVisualisations) {
    const auto [pApp, pOther, pChild] = DownloadWithOtherAndChild();
    ASSERT_TRUE(pApp != nullptr && pOther != nullptr && pChild != nullptr);
    VishStartVisuInfo shortInfo = Info(VISH_START_VISU_INFO_SIZE_SHORT, 0, 0);
    VishStartVisuInfo extended = Info(VISH_START_VISU_INFO_SIZE_EXTENDED, 0, 0);

    {
        const pal::OwnerScope owner(pOther);
        EXPECT_EQ(StartVisu(VISH_START_TARGETVISU, &shortInfo), ERR_OPERATION_DENIED);
        void* handle = reinterpret_cast<void*>(0x2222);
        EXPECT_EQ(StartVisu(VISH_RESTART_TARGETVISU, &extended, &handle), ERR_OPERATION_DENIED);
        EXPECT_EQ(handle, reinterpret_cast<void*>(0x2222)) << "its instance is not destroyed";
        // Nor does it stop the web visualisation this application's code asked for.
        EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), ERR_OPERATION_DENIED);
    }
    EXPECT_TRUE(P().calls.empty());
    EXPECT_FALSE(Logged("vishstartvisu: refused to the code of another application").empty());
    EXPECT_FALSE(Logged("vishstartvisu: web visualisation not stopped").empty());

    {
        const pal::OwnerScope owner(pApp);
        EXPECT_EQ(StartVisu(VISH_START_TARGETVISU, &shortInfo), 0);
        EXPECT_EQ(StartVisu(VISH_START_WEBVISU, nullptr), 0);
    }
    {
        const pal::OwnerScope owner(pOther);
        EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), ERR_OPERATION_DENIED) << "the request is this application's";
    }
    {
        const pal::OwnerScope owner(pChild);
        EXPECT_EQ(StartVisu(VISH_START_TARGETVISU, &shortInfo), 0);
        EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), 0) << "the parent's request, released by its child";
        EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), ERR_OPERATION_DENIED) << "one release a request";
    }
    // A request the server did not count is not held.
    P().webResult = ERR_FAILED;
    {
        const pal::OwnerScope owner(pApp);
        EXPECT_EQ(StartVisu(VISH_START_WEBVISU, nullptr), ERR_FAILED);
        EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), ERR_OPERATION_DENIED);
    }
    EXPECT_EQ(P().calls, (std::vector<std::string>{"Create:VisuApp:none", "Request", "Create:VisuApp:none", "Release",
                                                   "Request"}));
}

// Two tasks of one application: a start whose request is under way while the other task stops
// the application's only earlier request. The server counts both; so must the application, or
// its code can never stop what it started.
TEST_F(VisuStartVisu, AStartUnderWayWhileTheOtherRequestIsStoppedStaysTheApplications) {
    const auto [pApp, pOther, pChild] = DownloadWithOtherAndChild();
    ASSERT_TRUE(pApp != nullptr);
    const pal::OwnerScope owner(pApp);
    EXPECT_EQ(StartVisu(VISH_START_WEBVISU, nullptr), 0);
    RTS_I16 stoppedMeanwhile = -99;
    P().duringRequest = [&] {
        P().duringRequest = nullptr;
        stoppedMeanwhile = StartVisu(VISH_STOP_WEBVISU, nullptr);
    };
    EXPECT_EQ(StartVisu(VISH_START_WEBVISU, nullptr), 0);
    EXPECT_EQ(stoppedMeanwhile, 0);
    EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), 0) << "the second start's request";
    EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), ERR_OPERATION_DENIED);
    EXPECT_EQ(P().calls, (std::vector<std::string>{"Request", "Request", "Release", "Release"}));
}

// An application's web requests stay with the name across its replacement: the application then
// listed under it releases what the code before it asked for. While an application is deleted,
// though, another channel may list a new one of the name before the old code's exit runs: that
// exit releases its own request, never the new application's.
TEST_F(VisuStartVisu, TheCodeOfADeletedApplicationReleasesNoWebRequestOfTheNextOfItsName) {
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    RTS_RESULT result = ERR_OK;
    {
        const pal::OwnerScope owner(AppFindApplicationByName(kApp, &result));
        ASSERT_EQ(StartVisu(VISH_START_WEBVISU, nullptr), 0);
    }
    ApplicationRecord* pNew = nullptr;
    RTS_I16 oldStops[2] = {-99, -99};
    ASSERT_EQ(FakeIecVisu::DeleteRunning(kApp,
                                         [&](ApplicationRecord*) {
                                             {
                                                 // the other channel's download, and the new code's start
                                                 const pal::OwnerScope channel(nullptr);
                                                 if (!FakeIecVisu::PrepareDownload(kApp)) return;
                                                 RTS_RESULT found = ERR_OK;
                                                 pNew = AppFindApplicationByName(kApp, &found);
                                                 const pal::OwnerScope code(pNew);
                                                 if (StartVisu(VISH_START_WEBVISU, nullptr) != 0) return;
                                             }
                                             oldStops[0] = StartVisu(VISH_STOP_WEBVISU, nullptr);
                                             oldStops[1] = StartVisu(VISH_STOP_WEBVISU, nullptr);
                                         }),
              ERR_OK);
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(oldStops[0], 0) << "the old code's own request";
    EXPECT_EQ(oldStops[1], ERR_OPERATION_DENIED) << "the new application's request";
    {
        const pal::OwnerScope owner(pNew);
        EXPECT_EQ(StartVisu(VISH_START_WEBVISU, nullptr), 0);
    }
    // Replaced without a stop: the next application of the name releases both.
    ASSERT_EQ(FakeIecVisu::DeleteRunning(kApp, [](ApplicationRecord*) {}), ERR_OK);
    ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
    {
        const pal::OwnerScope owner(AppFindApplicationByName(kApp, &result));
        EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), 0);
        EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), 0);
        EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), ERR_OPERATION_DENIED);
    }
    EXPECT_EQ(P().calls, (std::vector<std::string>{"Request", "Request", "Release", "Request", "Release", "Release"}));
}

TEST_F(VisuTest, ModesWhoseComponentIsMissingAreNotImplemented) {
    Start();
    VishStartVisuInfo info = Info(VISH_START_VISU_INFO_SIZE_EXTENDED, 1, 1);
    void* handle = reinterpret_cast<void*>(0x55);
    EXPECT_EQ(StartVisu(VISH_START_TARGETVISU, &info), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(StartVisu(VISH_RESTART_TARGETVISU, &info, &handle), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(StartVisu(VISH_STOP_TARGETVISU, handle), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(StartVisu(VISH_START_WEBVISU, nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(StartVisu(VISH_STOP_WEBVISU, nullptr), ERR_NOT_IMPLEMENTED);
}

TEST_F(VisuFiles, ATransferCopiesInEitherDirectionCreatingDirectoriesAndReportsToTheClient) {
    dir_.write("client.txt", "from the client");
    VishFileTransferInfo info{client_, 7, VISH_TRANSFER_FIRST_TO_SECOND, "client.txt", "deep/new/dir/copy.txt", 0};
    EXPECT_EQ(VishInitiateFileTransfer(&info), ERR_OK);
    EXPECT_EQ(dir_.read("deep/new/dir/copy.txt"), "from the client");

    dir_.write("controller.txt", "from the controller");
    info = {client_, 8, VISH_TRANSFER_SECOND_TO_FIRST, "back/there.txt", "controller.txt",
            VISH_TRANSFER_ATTACH_FIRST_NAME};
    EXPECT_EQ(VishInitiateFileTransfer(&info), ERR_OK);
    EXPECT_EQ(dir_.read("back/there.txt"), "from the controller");

    // Any other direction copies nothing (the second file stays as it is) and says so.
    info = {client_, 9, 2, "client.txt", "controller.txt", 0};
    EXPECT_EQ(VishInitiateFileTransfer(&info), ERR_PARAMETER);
    EXPECT_EQ(dir_.read("controller.txt"), "from the controller");
    info = {client_, 10, VISH_TRANSFER_FIRST_TO_SECOND, "missing.txt", "x.txt", 0};
    EXPECT_NE(VishInitiateFileTransfer(&info), ERR_OK);

    const auto events = Completions();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], std::make_tuple(7u, 0u, std::string()));
    EXPECT_EQ(events[1], std::make_tuple(8u, 0u, std::string("back/there.txt")));
    EXPECT_EQ(events[2], std::make_tuple(9u, static_cast<RTS_UI32>(ERR_PARAMETER), std::string()));
    EXPECT_NE(std::get<1>(events[3]), 0u);

    // The name of a transfer whose client is gone is not left behind.
    info = {4242, 11, VISH_TRANSFER_FIRST_TO_SECOND, "client.txt", "y.txt", VISH_TRANSFER_ATTACH_FIRST_NAME};
    EXPECT_EQ(VishInitiateFileTransfer(&info), ERR_OK);
    EXPECT_TRUE(Completions().empty());
}

TEST_F(VisuFiles, FileInfoGivesSizeAndCrcAndTheChunkSizeIsFixed) {
    const std::string content = "The quick brown fox";
    dir_.write("info.txt", content);
    VishFileInfo info{};
    EXPECT_EQ(VishFileTransferGetFileInfo("info.txt", &info), ERR_OK);
    EXPECT_EQ(info.ulSize, content.size());
    EXPECT_EQ(info.ulCrc, crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    EXPECT_NE(VishFileTransferGetFileInfo("nothing.txt", &info), ERR_OK);
    EXPECT_EQ(VishFileTransferGetFileInfo(nullptr, &info), ERR_PARAMETER);
    EXPECT_EQ(VishGetFileStreamingChunkSize(), 50000u);
}

TEST_F(VisuFormat, FormatsThroughTheFormatterWithMappedTypeClassesIntoOneBufferPerTask) {
    P().formatter = true;
    Start();
    const RTS_I32 value = 5;
    vishprintf_struct p{"%d", &value, VISU_TYPE_REAL, nullptr};
    vishprintf(&p);
    ASSERT_NE(p.VishPrintf, nullptr);
    EXPECT_STREQ(p.VishPrintf, "%d|14");
    EXPECT_EQ(P().lastBufferSize, 1024u);
    p.TypeClass = 40;
    vishprintf(&p);
    EXPECT_STREQ(p.VishPrintf, "%d|29");
    const char* first = p.VishPrintf;
    std::thread other([&] {
        vishprintf_struct q{"other", &value, VISU_TYPE_INT, nullptr};
        vishprintf(&q);
        EXPECT_STREQ(q.VishPrintf, "other|7");
        EXPECT_NE(q.VishPrintf, first) << "each task has its own result buffer";
    });
    other.join();
    EXPECT_STREQ(first, "%d|29");

    // A failure still gives a text: empty for STRING, "0" for the rest.
    p.pszFormat = "fail";
    vishprintf(&p);
    EXPECT_STREQ(p.VishPrintf, "0");
    p.TypeClass = VISU_TYPE_STRING;
    vishprintf(&p);
    EXPECT_STREQ(p.VishPrintf, "");
    vishprintfw_struct w{"x", &value, VISU_TYPE_BOOL, nullptr};
    vishprintfw(&w);
    EXPECT_EQ(w.VishPrintfW[0], u'w');
    EXPECT_EQ(w.VishPrintfW[1], 0);

    char buffer[32];
    vishbufferprintf_struct b{"%d", &value, 32, buffer, sizeof(buffer), -1};
    vishbufferprintf(&b);
    EXPECT_EQ(b.VishBufferPrintf, 0);
    EXPECT_STREQ(buffer, "%d|29");
    EXPECT_EQ(P().lastBufferSize, 32u);
}

TEST_F(VisuFormat, WithoutAFormatterEveryCallAnswersAsAFailure) {
    Start();
    const RTS_I32 value = 5;
    vishprintf_struct p{"%d", &value, VISU_TYPE_DINT, nullptr};
    vishprintf(&p);
    EXPECT_STREQ(p.VishPrintf, "0");
    char buffer[8] = "keep";
    vishbufferprintf_struct b{"%d", &value, VISU_TYPE_DINT, buffer, sizeof(buffer), -1};
    vishbufferprintf(&b);
    EXPECT_EQ(b.VishBufferPrintf, static_cast<RTS_I16>(ERR_NOT_IMPLEMENTED));
    EXPECT_STREQ(buffer, "keep");
    vishprintfw_struct w{"x", &value, VISU_TYPE_STRING, nullptr};
    vishprintfw(&w);
    EXPECT_EQ(w.VishPrintfW[0], 0);
}

// The component as the component manager sees it: its id, version and both tables with their
// signatures and versions.
TEST_F(VisuTest, TheComponentOffersItsTablesToTheComponentManager) {
    Start();
    RTS_UI32 cmpId = 0;
    ASSERT_EQ(CMGetCmpId("CmpVisuHandler", &cmpId), ERR_OK);
    EXPECT_EQ(cmpId, CMPID_CmpVisuHandler);
    RTS_RESULT result = ERR_FAILED;
    auto* pDesc = static_cast<ComponentDescriptor*>(CMGetComponentByName("CmpVisuHandler", &result));
    ASSERT_NE(pDesc, nullptr);
    EXPECT_EQ(pDesc->pfGetVersion(), 0x03050000u);

    RTS_VOID_FCTPTR function = nullptr;
    RTS_UI32 signature = VISH_SIGNATURE_CONFIGUREEVENTBUFFER, version = 0x03050E00;
    EXPECT_EQ(CMGetAPI3("vishconfigureeventbuffer", &function, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version),
              ERR_OK);
    EXPECT_EQ(function, reinterpret_cast<RTS_VOID_FCTPTR>(&vishconfigureeventbuffer));
    signature = 0x12345678;
    EXPECT_EQ(CMGetAPI3("vishgetcurrentevent2", &function, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version),
              ERR_SIGNATURE_MISMATCH);
    for (const char* name : {"vishwritevalueifvalid", "vishstartvisu", "vishsetclientdata", "vishremovecurrentevent",
                             "vishprintfw", "vishprintf", "vishhavetomanageclients2", "vishhavetomanageclients",
                             "vishgetcurrentevent", "vishgetclientid", "vishfillcurrentevent", "vishbufferprintfw",
                             "vishbufferprintf", "VishRegisterClient", "VishGetPaintData2", "VishInitiateFileTransfer",
                             "VishFileTransferGetFileInfo", "VishSetupPaintBuffer"}) {
        EXPECT_EQ(CMGetAPI2(name, &function, CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0), ERR_OK) << name;
    }
    EXPECT_EQ(VishSetupPaintBuffer(1, "x"), ERR_NOT_SUPPORTED);
}
