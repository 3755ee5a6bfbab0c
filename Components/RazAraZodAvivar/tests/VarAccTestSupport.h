// The variable-access component in a running system: the component manager starts it from a
// static table with the core, the application manager and the event manager. A peer component
// stands in for what the component meets around it: the channel server's channel-closed event,
// a session per channel with a user, the user manager's per-user information, a refusal of
// variable writes through the component manager's operation query, and (when a test asks) the
// "IecVarAccess" library whose version allows shorter writes.
#pragma once

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "FakeSymbols.h"
#include "RazAraZodAvivarItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varacctest {

// Gives the application a data area for the fake's variables: the input segment on
// FakeSymbolData::abyInputs and the memory segment on abyMarkers (for address texts). With an
// input lead the input segment begins that many bytes before abyInputs (an I/O image whose
// addresses need many digits).
velmora::test::FakeSymbolData* GiveSegmentsTo(ApplicationRecord* pApp, RTS_UI32 ulInputLead = 0);

// The user handle the peer's user manager gives the session of a channel.
RTS_HANDLE UserOfChannel(RTS_UI32 ulChannel);

struct StartOptions {
    std::string config;        // extra configuration lines
    bool library = false;      // a component "IecVarAccess" (version 0x03050F00) in the table
};

struct SetValueEvent {
    RTS_UI32 eventId;
    IecVarAccSetValueEventParam param;
};

class VarAccTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void Start(const StartOptions& options = {});
    void Stop();

    ApplicationRecord* CreateApp(const char* name);
    // Gives the application a data area holding `size` bytes at `pData`... for address texts:
    // an area with the fake's variables, the input segment on FakeSymbolData::abyInputs and the
    // memory segment on abyMarkers; the fake's data then lives there.
    velmora::test::FakeSymbolData* GiveSegments(ApplicationRecord* pApp);

    // How often the component's events were posted since the start.
    int SymbolsChangedPosts() const;
    const std::vector<SetValueEvent>& SetValueEvents() const;
    void DenyWrites(bool deny);
    // The keys whose per-user information the user manager was told to drop.
    const std::vector<RTS_UI32>& RemovedUserInfoKeys() const;
    void RefuseWriteOperation(bool refuse);
    void CloseChannel(RTS_UI32 ulChannel);

    velmora::test::TestDir dir_;
    bool running_ = false;
};

// Var infos as the callers of the component keep them.
struct VarInfo {
    IecVarAccVarInfo info{};
    explicit VarInfo(RTS_UI16 size = IECVARACC_VARINFO_SIZE_FULL) { IecVarAccInitVarInfo(&info, size); }
    ~VarInfo() { IecVarAccExitVarInfo(&info); }
    VarInfo(const VarInfo&) = delete;
    VarInfo& operator=(const VarInfo&) = delete;
    IecVarAccVarInfo* get() { return &info; }
};

}  // namespace varacctest
