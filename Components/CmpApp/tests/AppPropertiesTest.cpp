// Properties: the project information read through the property accessors an application
// registered, the getters and setters of function-block properties with their shared call
// buffers, and the queries and exceptions of an application from outside its tasks.
#include "AppDownloadSupport.h"

#include "SysExceptItf.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace apptest;

namespace {

constexpr RTS_UI32 kAreaSize = 256;
constexpr RTS_UI32 kGetterCell = 0;
constexpr RTS_UI32 kSetterCell = 8;
constexpr RTS_UI32 kVersionCell = 16;

void VersionOnly(void* pParams) {
    auto* p = static_cast<AppVersionPropertyParams*>(pParams);
    const RTS_UI16 version[4] = {2, 0, 7, 1};
    memcpy(p->usVersion, version, sizeof(version));
}

// A getter of an 8-byte value, or of 4 bytes at offset 12: the instance's address plus one.
void LongGetter(void* pParams) {
    void* instance = nullptr;
    memcpy(&instance, pParams, sizeof(instance));
    const RTS_UI64 value = reinterpret_cast<RTS_UINTPTR>(instance) + 1;
    memcpy(static_cast<RTS_UI8*>(pParams) + 8, &value, sizeof(value));
}
void GetterAt12(void* pParams) {
    const RTS_UI32 value = 0xFEEDu;
    memcpy(static_cast<RTS_UI8*>(pParams) + 12, &value, sizeof(value));
}
std::vector<RTS_UI8> g_setterSaw;
size_t g_setterValueSize = 0;  // what the test's call hands over
void Setter(void* pParams) {
    const auto* record = static_cast<const RTS_UI8*>(pParams);
    g_setterSaw.assign(record + sizeof(void*), record + sizeof(void*) + g_setterValueSize);
}

int g_faultingCalls = 0;
void FaultingText(void*) {
    ++g_faultingCalls;
    __builtin_trap();
}

class Properties : public DownloadTest {
protected:
    // An application with a data area whose cells hold the functions.
    ApplicationRecord* App(IEC_FUNCTION getter) {
        ApplicationRecord* app = Create("App1");
        const AppAreaListEntry list[] = {{kAreaSize, kDataArea, DA_DATA}};
        EXPECT_EQ(AppAllocAreas(app, list, 1, nullptr, 0, nullptr, 0), ERR_OK);
        Put(app, kGetterCell, getter);
        Put(app, kSetterCell, &Setter);
        Put(app, kVersionCell, &VersionOnly);
        return app;
    }
    static void Put(ApplicationRecord* app, RTS_UI32 offset, IEC_FUNCTION f) {
        memcpy(app->AreaAddress[kDataArea] + offset, &f, sizeof(f));
    }
    static RTS_VOID_FCTPTR* Cell(ApplicationRecord* app, RTS_UI32 offset) {
        return reinterpret_cast<RTS_VOID_FCTPTR*>(app->AreaAddress[kDataArea] + offset);
    }
};

TEST_F(Properties, ProjectInformationComesFromTheAccessorsThereAre) {
    Start();
    ApplicationRecord* app = App(&LongGetter);
    AppProjectInformation info{};
    EXPECT_EQ(AppGetProjectInformation(app, &info), ERR_FAILED) << "no accessor";
    EXPECT_EQ(AppGetProjectInformation(nullptr, &info), ERR_PARAMETER);
    AppTextPropertyParams text{};
    EXPECT_EQ(AppGetTextProperty(app, &text), ERR_FAILED);

    ASSERT_EQ(AppRegisterPropAccessFunctions(app, nullptr, nullptr, nullptr, Cell(app, kVersionCell)), ERR_OK);
    strcpy(info.szProject, "left over");
    EXPECT_EQ(AppGetProjectInformation(app, &info), ERR_OK);
    EXPECT_STREQ(info.szVersion, "2.0.7.1");
    for (const char* empty : {info.szProject, info.szTitle, info.szAuthor, info.szDescription}) EXPECT_STREQ(empty, "");
    // A null accessor leaves the registered one.
    ASSERT_EQ(AppRegisterPropAccessFunctions(app, nullptr, nullptr, nullptr, nullptr), ERR_OK);
    AppVersionPropertyParams version{};
    EXPECT_EQ(AppGetVersionProperty(app, &version), ERR_OK);
    EXPECT_EQ(version.usVersion[2], 7);
}

// An accessor that faulted is application code in an unknown state: the query that met the
// fault says so, and neither the rest of that query nor a later one calls it again (each call
// would raise, log and post the exception once more for every key a client asks for).
TEST_F(Properties, AnAccessorThatFaultedIsNotCalledAgain) {
    Start();
    ApplicationRecord* app = App(&LongGetter);
    constexpr RTS_UI32 kTextCell = 24;
    Put(app, kTextCell, &FaultingText);
    ASSERT_EQ(AppRegisterPropAccessFunctions(app, nullptr, Cell(app, kTextCell), nullptr, Cell(app, kVersionCell)),
              ERR_OK);
    g_faultingCalls = 0;
    ClearEvents();
    AppProjectInformation info{};
    EXPECT_EQ(AppGetProjectInformation(app, &info), ERR_EXCEPTION) << "a fault is not an answer";
    EXPECT_EQ(g_faultingCalls, 1);
    EXPECT_TRUE(app::HasOpState(app, OS_EXCEPTION));

    EXPECT_EQ(AppGetProjectInformation(app, &info), ERR_OK) << "the version accessor still answers";
    EXPECT_STREQ(info.szVersion, "2.0.7.1");
    EXPECT_STREQ(info.szProject, "");
    AppTextPropertyParams text{};
    EXPECT_EQ(AppGetTextProperty(app, &text), ERR_FAILED);
    EXPECT_EQ(g_faultingCalls, 1);
    EXPECT_EQ(Logged("*EXCEPTION* [Property]").size(), 1u);
    EXPECT_EQ(EventIds({APPEVT_EXCEPTION}).size(), 1u);

    // A new registration (the next download) is called again.
    Put(app, kTextCell, &VersionOnly);
    ASSERT_EQ(AppRegisterPropAccessFunctions(app, nullptr, Cell(app, kTextCell), nullptr, nullptr), ERR_OK);
    EXPECT_EQ(AppGetTextProperty(app, &text), ERR_OK);
}

TEST_F(Properties, GettersAndSettersOfFunctionBlockPropertiesUseSharedBuffers) {
    Start();
    ApplicationRecord* app = App(&LongGetter);
    int instance = 0;
    // An 8-byte value without an offset lies 8 bytes behind the instance pointer.
    void* value = nullptr;
    ASSERT_EQ(AppCallGetProperty2(&instance, Cell(app, kGetterCell), &value, 8), ERR_OK);
    void* stored = nullptr;
    memcpy(&stored, static_cast<RTS_UI8*>(value) - 8, sizeof(stored));
    EXPECT_EQ(stored, &instance);
    RTS_UI64 got = 0;
    memcpy(&got, value, sizeof(got));
    EXPECT_EQ(got, reinterpret_cast<RTS_UINTPTR>(&instance) + 1);
    EXPECT_EQ(AppCallGetProperty2Release(value), ERR_OK);
    EXPECT_EQ(AppCallGetProperty2Release(value), ERR_NO_OBJECT) << "released already";
    EXPECT_EQ(AppCallGetProperty2Release(&instance), ERR_NO_OBJECT);
    EXPECT_EQ(AppCallGetProperty2Release(nullptr), ERR_PARAMETER);

    // Reserved buffers are never handed out twice; the pool grows past its first ones.
    std::vector<void*> held;
    for (int i = 0; i < 8; ++i) {
        void* v = nullptr;
        ASSERT_EQ(AppCallGetProperty2(&instance, Cell(app, kGetterCell), &v, 8), ERR_OK);
        EXPECT_EQ(std::count(held.begin(), held.end(), v), 0);
        held.push_back(v);
    }
    for (void* v : held) EXPECT_EQ(AppCallGetProperty2Release(v), ERR_OK);

    // A given offset; the copying call releases its buffer itself.
    Put(app, kGetterCell, &GetterAt12);
    void* at = nullptr;
    ASSERT_EQ(AppCallGetProperty3(&instance, Cell(app, kGetterCell), &at, 4, 12), ERR_OK);
    RTS_UI32 small = 0;
    memcpy(&small, at, sizeof(small));
    EXPECT_EQ(small, 0xFEEDu);
    EXPECT_EQ(AppCallGetProperty2Release(at), ERR_OK);
    Put(app, kGetterCell, &LongGetter);
    got = 0;
    EXPECT_EQ(AppCallGetProperty(&instance, Cell(app, kGetterCell), &got, 8), ERR_OK);
    EXPECT_EQ(got, reinterpret_cast<RTS_UINTPTR>(&instance) + 1);

    // Setters: small records on the stack, larger ones in a buffer; the value follows the pointer.
    const RTS_UI32 four = 0x01020304;
    g_setterValueSize = sizeof(four);
    ASSERT_EQ(AppCallSetProperty(&instance, Cell(app, kSetterCell), &four, 4), ERR_OK);
    EXPECT_EQ(memcmp(g_setterSaw.data(), &four, 4), 0);
    const RTS_UI8 sixteen[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    g_setterValueSize = sizeof(sixteen);
    ASSERT_EQ(AppCallSetProperty(&instance, Cell(app, kSetterCell), sixteen, 16), ERR_OK);
    EXPECT_EQ(memcmp(g_setterSaw.data(), sixteen, 16), 0);

    // Bad calls.
    RTS_VOID_FCTPTR* none = nullptr;
    EXPECT_EQ(AppCallGetProperty2(&instance, none, &value, 8), ERR_PARAMETER);
    EXPECT_EQ(AppCallGetProperty2(&instance, Cell(app, kGetterCell), &value, 0), ERR_PARAMETER);
    RTS_VOID_FCTPTR outside = reinterpret_cast<RTS_VOID_FCTPTR>(&LongGetter);
    EXPECT_NE(AppCallGetProperty2(&instance, &outside, &value, 8), ERR_OK) << "a getter in no application";
}

TEST_F(Properties, QueriesAndExceptionsOfAnApplicationFromOutsideItsTasks) {
    Start();
    ApplicationRecord* app = App(&LongGetter);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(AppGetCurrent(&result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(AppGetApplicationInfo(app, &result), &app->ApplicationInfo);
    EXPECT_EQ(AppGetApplicationInfo(nullptr, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    app->ApplicationFlags = APP_FLAG_CODE_SIGNED;
    EXPECT_EQ(AppGetApplicationFlags(app, nullptr), APP_FLAG_CODE_SIGNED);

    EXPECT_EQ(AppGenerateException(nullptr, RTSEXCPT_WATCHDOG), ERR_FAILED) << "no task, no application";
    ClearEvents();
    EXPECT_EQ(AppGenerateException(app, RTSEXCPT_WATCHDOG), ERR_OK);
    EXPECT_TRUE(app::HasOpState(app, OS_EXCEPTION));
    EXPECT_EQ(app->ExceptionCode, RTSEXCPT_WATCHDOG);
    EXPECT_EQ(AppGenerateException(app, RTSEXCPT_WATCHDOG), ERR_DONE_BY_LISTENER);
    EXPECT_EQ(Logged("*EXCEPTION* [<excpt>").size(), 1u) << "logged once";
    EXPECT_EQ(EventIds({APPEVT_EXCEPTION}).size(), 1u);
    EXPECT_EQ(AppGenerateException(app, RTSEXCPT_DIVIDEBYZERO), ERR_OK);
    EXPECT_EQ(app->ExceptionCode, RTSEXCPT_DIVIDEBYZERO);
}

// Application code names an application by its record's address, which it may have kept from a
// walk: a value that is no record on the list (made up, or of an application deleted since) must
// give an error, never a read or write through it.
// The exit code a deletion runs (after the record left the list) still asks about its own
// application, e.g. to store its retains: the record of a running deletion is served.
ApplicationRecord* g_exiting = nullptr;
RTS_RESULT g_flagsInExit = ERR_FAILED;
void ExitAskingItsFlags() {
    appgetapplicationflags_struct flags{g_exiting, &g_flagsInExit, 0};
    appgetapplicationflags(&flags);
}

TEST_F(Properties, IecCallsServeTheRecordOfARunningDeletion) {
    Start();
    g_exiting = Create("Exiting");
    AppSetProgramLoaded(g_exiting, 1);
    AppSetGlobalExit(g_exiting, reinterpret_cast<RTS_VOID_FCTPTR>(&ExitAskingItsFlags));
    g_flagsInExit = ERR_FAILED;
    ASSERT_EQ(AppDeleteApplication(g_exiting, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_EQ(g_flagsInExit, ERR_OK);
}

TEST_F(Properties, IecCallsRefuseAnApplicationThatIsNoRecordOnTheList) {
    Start();
    ApplicationRecord* app = App(&LongGetter);
    ApplicationRecord* gone = Create("Gone");
    ASSERT_EQ(AppDeleteApplication(gone, APP_STOP_REASON_DELETE), ERR_OK);
    auto fake = std::make_unique<ApplicationRecord>();
    RTS_VOID_FCTPTR* variable = Cell(app, kVersionCell);
    for (ApplicationRecord* bad : {fake.get(), gone}) {
        const std::vector<RTS_UI8> before(reinterpret_cast<RTS_UI8*>(bad),
                                          reinterpret_cast<RTS_UI8*>(bad) + sizeof(ApplicationRecord));
        RTS_RESULT result = ERR_OK;
        appstartapplication_struct start{bad, ERR_OK};
        appstartapplication(&start);
        EXPECT_EQ(start.Result, ERR_PARAMETER);
        appregisterpropaccessfunctions_struct reg{bad, variable, variable, variable, variable, ERR_OK};
        appregisterpropaccessfunctions(&reg);
        EXPECT_EQ(reg.Result, ERR_PARAMETER);
        appgenerateexception_struct raise{bad, RTSEXCPT_WATCHDOG, ERR_OK};
        appgenerateexception(&raise);
        EXPECT_EQ(raise.Result, ERR_PARAMETER);
        AppProjectInformation info{};
        appgetprojectinformation_struct project{bad, &info, ERR_OK};
        appgetprojectinformation(&project);
        EXPECT_EQ(project.Result, ERR_PARAMETER);
        appgetapplicationinfo_struct appInfo{bad, &result, nullptr};
        appgetapplicationinfo(&appInfo);
        EXPECT_EQ(appInfo.Result, nullptr);
        EXPECT_EQ(result, ERR_PARAMETER);
        appgetapplicationflags_struct flags{bad, &result, 7};
        appgetapplicationflags(&flags);
        EXPECT_EQ(flags.Result, 0u);
        appgetsegmentsize_struct segment{bad, APP_SEGMENT_OUTPUTS, 0, &result, 7};
        appgetsegmentsize(&segment);
        EXPECT_EQ(result, ERR_PARAMETER);
        RTS_UI8* area = nullptr;
        appgetareapointer_struct pointer{bad, 0, &area, ERR_OK};
        appgetareapointer(&pointer);
        EXPECT_EQ(pointer.Result, ERR_PARAMETER);
        if (bad == fake.get()) {
            EXPECT_TRUE(std::equal(before.begin(), before.end(), reinterpret_cast<RTS_UI8*>(bad)))
                << "nothing written through a made-up record";
        }
    }
    // The live one is served.
    ASSERT_EQ(AppRegisterPropAccessFunctions(app, nullptr, nullptr, nullptr, variable), ERR_OK);
    AppProjectInformation info{};
    appgetprojectinformation_struct project{app, &info, ERR_FAILED};
    appgetprojectinformation(&project);
    EXPECT_EQ(project.Result, ERR_OK);
    EXPECT_STREQ(info.szVersion, "2.0.7.1");
}

// Application code names the variables of its accessors through the IEC function: one outside
// the application's areas (another application's memory, a stack) is refused. Registered, it
// outlived that memory: a freed area drops only the accessors it held for its own application,
// and a project-information request read and called through the freed memory.
TEST_F(Properties, IecRegistrationRefusesAccessorsOutsideTheApplicationsAreas) {
    Start();
    ApplicationRecord* app = App(&LongGetter);
    ApplicationRecord* other = Create("Other");
    const AppAreaListEntry list[] = {{kAreaSize, kDataArea, DA_DATA}};
    ASSERT_EQ(AppAllocAreas(other, list, 1, nullptr, 0, nullptr, 0), ERR_OK);
    Put(other, kVersionCell, &VersionOnly);
    RTS_VOID_FCTPTR onStack = reinterpret_cast<RTS_VOID_FCTPTR>(&VersionOnly);
    // The last bytes of the area with the first of what follows it.
    auto* straddling = reinterpret_cast<RTS_VOID_FCTPTR*>(app->AreaAddress[kDataArea] + kAreaSize - 4);
    for (RTS_VOID_FCTPTR* variable : {Cell(other, kVersionCell), &onStack, straddling}) {
        appregisterpropaccessfunctions_struct reg{app, nullptr, nullptr, nullptr, variable, ERR_OK};
        appregisterpropaccessfunctions(&reg);
        EXPECT_EQ(reg.Result, ERR_PARAMETER);
        AppProjectInformation info{};
        EXPECT_EQ(AppGetProjectInformation(app, &info), ERR_FAILED) << "no accessor registered";
    }
    // The application's own variable is taken.
    appregisterpropaccessfunctions_struct own{app, nullptr, nullptr, nullptr, Cell(app, kVersionCell), ERR_FAILED};
    appregisterpropaccessfunctions(&own);
    EXPECT_EQ(own.Result, ERR_OK);
    ASSERT_EQ(AppDeleteApplication(other, APP_STOP_REASON_USER), ERR_OK);
    AppProjectInformation info{};
    EXPECT_EQ(AppGetProjectInformation(app, &info), ERR_OK);
    EXPECT_STREQ(info.szVersion, "2.0.7.1");
}

}  // namespace
