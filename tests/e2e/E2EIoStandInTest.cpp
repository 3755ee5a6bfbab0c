// The I/O stand-in module on its own, loaded as the runtime loads it but with a component manager
// of the test's that counts the resolutions by name. The stand-in's reads run in every cycle of a
// real-time task; a resolution there asks every component for its exports, so it must resolve at
// its import and never again.
#include "CmpStd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

int s_resolutions = 0;
const ApiExportRow* s_iecTable = nullptr;
int s_currentTaskCalls = 0;

void* CurrentTask(RTS_RESULT* pResult) {
    ++s_currentTaskCalls;
    RtsSetResult(pResult, ERR_OK);
    return nullptr;  // no IEC task calls: nothing to note
}

RTS_RESULT RegisterApi(const void* pTableOrName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal, RTS_UI32) {
    if (pfFunction == nullptr && bExternal != 0) s_iecTable = static_cast<const ApiExportRow*>(pTableOrName);
    return ERR_OK;
}

RTS_RESULT GetApi2(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32, RTS_UI32, RTS_UI32) {
    ++s_resolutions;
    *ppfFunction = strcmp(pszName, "IecTaskGetCurrent") == 0 ? reinterpret_cast<RTS_VOID_FCTPTR>(&CurrentTask) : nullptr;
    return ERR_OK;
}

TEST(E2EIoStandIn, ResolvesTheCurrentTaskAtItsImportAndNotInEveryCycle) {
    const std::string path = std::string(VELMORA_BIN_DIR) + "/E2EIoStandIn.dll";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<PF_COMPONENT_ENTRY>(dlsym(module, "ComponentEntry"));
    ASSERT_NE(entry, nullptr);
    ComponentEntryRecord record{};
    record.CMRegisterAPI = RegisterApi;
    record.CMGetAPI2 = GetApi2;
    ASSERT_EQ(entry(&record), ERR_OK);
    ASSERT_EQ(record.ImportFunctions(), ERR_OK);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    ASSERT_NE(s_iecTable, nullptr);

    struct UpdateParams {
        void* pTaskMap;
        RTS_UI32 Result;
    };
    void (*readInputs)(UpdateParams*) = nullptr;
    for (const ApiExportRow* row = s_iecTable; row->pfFunction != nullptr; ++row) {
        if (strcmp(row->pszName, "iomgrreadinputs") == 0) readInputs = reinterpret_cast<void (*)(UpdateParams*)>(row->pfFunction);
    }
    ASSERT_NE(readInputs, nullptr);

    const int atImport = s_resolutions;
    for (int cycle = 0; cycle < 100; ++cycle) {
        UpdateParams params{nullptr, ERR_FAILED};
        readInputs(&params);
        EXPECT_EQ(params.Result, ERR_OK);
    }
    EXPECT_EQ(s_currentTaskCalls, 100);
    EXPECT_EQ(s_resolutions, atImport);
    dlclose(module);
}

}  // namespace
