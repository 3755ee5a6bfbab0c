// The frame of the service group: dispatch, the wait while an application changes and its
// expiry, and the answer of service 7 without any configuration.
#include "ServiceTestSupport.h"

#include "PalTime.h"
#include "SysTimeTestHooks.h"

using namespace varaccsvc;

namespace {

// The fake clock for the tests of long waits, from now on; sleeps move it on. The millisecond
// clock of the runtime never runs backwards: it forgets the fake time afterwards.
struct FakeClock {
    FakeClock() { pal::fakeclock::Enable(pal::ClockNs(), true); }
    ~FakeClock() {
        pal::fakeclock::Disable();
        systime::testing::Reset();
    }
};

}  // namespace

TEST_F(ServiceTest, ServicesOutsideTheGroupAreNotSupported) {
    StartOptions options;
    options.registerFake = false;
    Start(options);
    Login(kChannelA);
    for (RTS_UI16 service : {0, 5, 6, 14}) {
        EXPECT_EQ(Call(kChannelA, service).Error(), 770) << service;
    }
    // Without any configuration service 7 answers 24 in tag 20, and the request succeeds.
    const ServiceReply roots = Call(kChannelA, kRoots);
    ASSERT_EQ(Ids(roots), (std::vector<RTS_UI32>{20}));
    EXPECT_EQ(roots.tags[0].U16(), ERR_NOT_SUPPORTED);
}

TEST_F(ServiceTest, RequestsWaitWhileAnApplicationChanges) {
    Start();
    Login(kChannelA);
    {
        FakeClock clock;
        PostAppEvent(APPEVT_PREPARE_RESET, App());
        // The change does not end within 10 s: the request fails.
        const RTS_UI32 before = pal::TickMs();
        EXPECT_EQ(Call(kChannelA, kRoots).Error(), ERR_FAILED);
        EXPECT_GE(pal::TickMs() - before, VARACC_APP_CHANGE_WAIT_MS);
        // A service the group does not have waits as well, and fails the same way.
        const RTS_UI32 unknownBefore = pal::TickMs();
        EXPECT_EQ(Call(kChannelA, 5).Error(), ERR_FAILED);
        EXPECT_GE(pal::TickMs() - unknownBefore, VARACC_APP_CHANGE_WAIT_MS);
        PostAppEvent(APPEVT_AFTER_RESET, App());
        EXPECT_EQ(Call(kChannelA, 5).Error(), ERR_SERVICE_NOT_SUPPORTED);
        EXPECT_EQ(Ids(Call(kChannelA, kRoots)).size(), 6u);

        // A download that never reports its end holds requests up no longer than 30 s.
        PostAppEvent(APPEVT_CODE_LOADED, App());
        EXPECT_EQ(Call(kChannelA, kRoots).Error(), ERR_FAILED);
        pal::fakeclock::AdvanceMs(VARACC_APP_CHANGING_EXPIRY_MS);
        EXPECT_EQ(Ids(Call(kChannelA, kRoots)).size(), 6u);
        EXPECT_EQ(Logged("Application change not completed"), 1u);
    }
    // Deleting and exiting an application end a change as well.
    for (RTS_UI32 end : {APPEVT_AFTER_DELETE, APPEVT_AFTER_EXIT}) {
        PostAppEvent(APPEVT_PREPARE_DELETE, nullptr);
        PostAppEvent(end, nullptr);
        EXPECT_EQ(Ids(Call(kChannelA, kRoots)).size(), 6u) << std::hex << end;
    }
}
