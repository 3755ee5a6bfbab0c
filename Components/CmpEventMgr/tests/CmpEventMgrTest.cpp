#include "CmpEventMgrItf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string g_calls;
RTS_HANDLE g_event = RTS_INVALID_HANDLE;

void CallbackX(EventParameter* p) { g_calls += "X" + std::to_string(reinterpret_cast<uintptr_t>(p->pUserParameter)); }
void CallbackY(EventParameter*) { g_calls += "Y"; }
void CallbackSelfRemoving(EventParameter*) {
    g_calls += "S";
    EXPECT_EQ(EventUnregisterCallbackFunction(g_event, CallbackSelfRemoving), ERR_OK);
}

TEST(CmpEventMgr, PostsNewestFirstAndSelfRemovalTakesEffectAtOnce) {
    RTS_RESULT result = ERR_FAILED;
    g_event = EventCreate(0x10001, 7, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(EventCreate(0x10001, 7, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_DUPLICATE);
    EXPECT_EQ(EventOpen(0x10001, 7, &result), g_event);
    EXPECT_EQ(EventOpen(0x10001, 8, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    ASSERT_EQ(EventRegisterCallbackFunction2(g_event, CallbackX, 0, reinterpret_cast<void*>(1)), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(g_event, CallbackSelfRemoving, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(g_event, CallbackY, 0), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction2(g_event, CallbackX, 0, reinterpret_cast<void*>(1)), ERR_DUPLICATE);
    EXPECT_EQ(EventRegisterCallbackFunction2(g_event, CallbackX, 0, reinterpret_cast<void*>(2)), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction(g_event, CallbackY, 1), ERR_NOT_SUPPORTED);

    g_calls.clear();
    RTS_UI32 payload = 0;
    EXPECT_EQ(EventPost2(g_event, 1, 1, &payload), ERR_OK);
    EXPECT_EQ(g_calls, "X2YSX1");
    EXPECT_EQ(EventRegisteredCallbacks(g_event, &result), 3u);

    g_calls.clear();
    EXPECT_EQ(EventPost2(g_event, 1, 1, &payload), ERR_OK);
    EXPECT_EQ(g_calls, "X2YX1");
    EXPECT_EQ(EventUnregisterCallbackFunction(g_event, CallbackSelfRemoving), ERR_NO_OBJECT);

    EXPECT_EQ(EventDelete(g_event), ERR_OK);
    EXPECT_EQ(EventPost2(g_event, 1, 1, &payload), ERR_PARAMETER);
    EXPECT_EQ(EventDelete(g_event), ERR_PARAMETER);
    EXPECT_EQ(EventPost2(RTS_INVALID_HANDLE, 1, 1, &payload), ERR_PARAMETER);
}

TEST(CmpEventMgr, MaxCallbacksBoundsRegistrations) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE event = EventCreate2(0x20001, 7, 1, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction(event, CallbackX, 0), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction(event, CallbackY, 0), ERR_OUT_OF_RANGE);
    EXPECT_EQ(EventDelete(event), ERR_OK);
}

}  // namespace
