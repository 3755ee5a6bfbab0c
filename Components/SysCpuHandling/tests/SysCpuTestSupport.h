// The component entered once per test program, with CM's lookup replaced by one that offers a
// fake application manager, and the frame style set the way the runtime sets it: by posting
// the application manager's "code loaded" event with a code block.
#pragma once

#include "SysCpuHandlingItf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace syscputest {

// The address range that the fake application manager owns; empty: no application.
inline RTS_UINTPTR g_appBegin = 0;
inline RTS_UINTPTR g_appEnd = 0;
inline bool g_appManagerPresent = false;
inline int g_appApplication = 1;

inline void* FakeAppGetApplicationByAreaAddress(RTS_UINTPTR address, RTS_RESULT* pResult) {
    const bool inside = address >= g_appBegin && address < g_appEnd;
    if (pResult != nullptr) *pResult = inside ? ERR_OK : ERR_FAILED;
    return inside ? &g_appApplication : nullptr;
}

// The breakpoint component's handler that the debug entry binds at the import step; null: none.
inline PF_SYSCPU_DEBUG_HANDLER g_debugHandler = nullptr;

inline RTS_RESULT FakeGetApi2(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32, RTS_UI32, RTS_UI32) {
    *ppfFunction = nullptr;
    if (g_appManagerPresent && std::string(pszName) == "AppGetApplicationByAreaAddress") {
        *ppfFunction = reinterpret_cast<RTS_VOID_FCTPTR>(&FakeAppGetApplicationByAreaAddress);
        return ERR_OK;
    }
    if (g_debugHandler != nullptr && std::string(pszName) == "AppDebugHandler") {
        *ppfFunction = reinterpret_cast<RTS_VOID_FCTPTR>(g_debugHandler);
        return ERR_OK;
    }
    return ERR_FAILED;
}

inline RTS_RESULT FakeRegisterApi(const void*, RTS_VOID_FCTPTR, RTS_UI32, RTS_UI32) { return ERR_OK; }

// Enters the component (once) and runs its CH_INIT3 with the code-loaded event in place.
inline ComponentEntryRecord& Component() {
    static ComponentEntryRecord record = [] {
        ComponentEntryRecord r{};
        r.CMRegisterAPI = FakeRegisterApi;
        r.CMGetAPI2 = FakeGetApi2;
        EXPECT_EQ(SysCpuHandling__Entry(&r), ERR_OK);
        RTS_RESULT result = ERR_FAILED;
        EventCreate(SYSCPU_EVT_CODE_LOADED, SYSCPU_CMPID_APP, &result);
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(r.HookFunction(CH_INIT3, 0, 0), ERR_OK);
        return r;
    }();
    return record;
}

inline RTS_RESULT PostCodeLoaded(const void* pCode, RTS_UI16 paramId = SYSCPU_EVTPARAMID_CODE_LOADED,
                                 RTS_UI16 version = 2) {
    Component();
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hEvent = EventOpen(SYSCPU_EVT_CODE_LOADED, SYSCPU_CMPID_APP, &result);
    SysCpuCodeLoadedParam param{nullptr, pCode};
    return EventPost2(hEvent, paramId, version, &param);
}

// Loads a code block whose first words select the style.
inline void LoadCodeOfStyle(RTS_UI32 style) {
    static const RTS_UI32 plain[2] = {0xE1A00000u, 0};
    static const RTS_UI32 standard[2] = {SYSCPU_INSTR_PUSH_R10_LR, SYSCPU_INSTR_MOV_LR_R7};
    static const RTS_UI32 reentrant[2] = {SYSCPU_INSTR_PUSH_R7_LR, 0};
    const RTS_UI32* code = style == 2 ? reentrant : style == 1 ? standard : plain;
    ASSERT_EQ(PostCodeLoaded(code), ERR_OK);
}

}  // namespace syscputest
