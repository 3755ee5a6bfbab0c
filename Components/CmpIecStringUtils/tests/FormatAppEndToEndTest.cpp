// End to end: the task of the libraries' test application (tests/apps/TestAppQrv.c) calls
// stusprintfw as compiled IEC code does: with room the call answers 0; with a buffer too small
// for the text behind the conversion the overflow is logged and exception 0x103 leaves the
// task's code and stops its application.
#include "CmpAppItf.h"
#include "CmpIecStringUtilsItf.h"
#include "QrvTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(QrvAppFormat, AnOverflowStopsTheApplicationWithException0x103) {
    auto app = qrvtest::StartQrvApp();
    ASSERT_NE(app, nullptr);
    auto* go = reinterpret_cast<RTS_UI32*>(const_cast<RTS_UI8*>(app->Address("QrvAppFormatGo")));
    ASSERT_NE(go, nullptr);
    __atomic_store_n(go, 1u, __ATOMIC_SEQ_CST);

    ApplicationRecord* a = app->Record();
    ASSERT_TRUE(qrvtest::Eventually([&] {
        return AppGetState(a, nullptr) == AS_STOP && (AppGetOperatingState(a, nullptr) & OS_EXCEPTION) != 0;
    }));
    EXPECT_EQ(a->ExceptionCode, STU_EXCEPTION_BUFFER_OVERFLOW);
    const auto* results = reinterpret_cast<const RTS_I16*>(app->Address("QrvAppFormatResults"));
    EXPECT_EQ(results[0], 0) << "the call with room";
    EXPECT_EQ(app->Read<RTS_UI32>("QrvAppFormatAfterOverflow"), 0u) << "the exception left the task's code";
    const auto* text = reinterpret_cast<const RTS_WCHAR*>(app->Address("QrvAppFormatText"));
    EXPECT_EQ(std::u16string(text), u"12 i") << "cut to the buffer";
    EXPECT_FALSE(qrvtest::Logged(CMPID_CmpIecStringUtils, "*EXCEPTION* Buffer overflow after printf detected").empty());
    AppResetOperatingState(a, OS_EXCEPTION);
    ASSERT_EQ(app->Delete(), ERR_OK);
}

}  // namespace
