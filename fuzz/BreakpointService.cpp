// Requests of the breakpoint service group (18) as a channel delivers them, against an
// application with a code area and a data area and no running task.
//
// The first byte chooses the service (one of the group's nine ids, or the byte itself from 0x80
// on); odd second bytes put the rest inside a tag 129 behind the session tag of the application,
// even ones send the rest as it is. Every input finds the code area filled with a known pattern
// and the data area with another. Afterwards, once every breakpoint is deleted, both read as
// before (the jump to the debug entry in the code's reserved first bytes aside): no position of
// a request writes outside the code, and deleting puts back what was patched. A reply that is
// sent fits the reply space and reads as tags, and flow control ends with the last position.
#include "FuzzRequest.h"
#include "FuzzApplication.h"

#include "CMItf.h"
#include "CmpAppBPItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpIecTaskItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstring>
#include <vector>

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kChannel = 3;
constexpr RTS_UI32 kSession = 0x80001234u;
constexpr RTS_UI32 kAppSession = 0x80000042u;
constexpr RTS_UI32 kReplySize = SERVICE_HEADER_SIZE + 4096;
constexpr RTS_UI32 kAreaSize = 1024;
constexpr RTS_UI16 kServices[] = {SRV_BP_SET,         SRV_BP_DELETE,      SRV_BP_CALLSTACK,
                                  SRV_BP_MOVE_IP,     SRV_BP_SINGLE_CYCLE, SRV_BP_FLOW_CONFIG,
                                  SRV_BP_FLOW_READ,   SRV_BP_KEEP_EXECPOINTS, SRV_BP_ADOPT_EXECPOINTS};

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {"CmpAppBP", CmpAppBP__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {nullptr, nullptr, 0},
};

ApplicationRecord* Up() {
    static ApplicationRecord* app = [] {
        velmora::fuzz::StartComponents(kTable, "[SysFile]\nPlcLogicPrefix=1\n");
        ApplicationRecord* a = velmora::fuzz::MakeFuzzApplication(kAreaSize);
        if (AppAddSession2(a, kAppSession, kChannel, kSession) != ERR_OK) Fail("no session");
        return a;
    }();
    return app;
}

RTS_UI8 CodeByte(RTS_UI32 i) { return static_cast<RTS_UI8>(i * 13 + 1); }
RTS_UI8 DataByte(RTS_UI32 i) { return static_cast<RTS_UI8>(i * 7); }

void Prepare(ApplicationRecord* app) {
    for (RTS_UI32 i = SYSCPU_BREAKPOINT_STUB_SIZE; i < kAreaSize; ++i) app->AreaAddress[0][i] = CodeByte(i);
    for (RTS_UI32 i = 0; i < kAreaSize; ++i) app->AreaAddress[1][i] = DataByte(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ApplicationRecord* app = Up();
    Prepare(app);
    velmora::fuzz::Input input(data, size);
    const RTS_UI8 choice = input.Byte();
    const RTS_UI16 service = choice < 0x80 ? kServices[choice % std::size(kServices)] : choice;
    const bool grouped = (input.Byte() & 1) != 0;
    const std::string_view rest = input.Rest();
    if (rest.size() > 7000) return 0;  // the channel double's request buffer
    const std::string content = grouped ? velmora::fuzz::InApplicationSession(rest, kAppSession) : std::string(rest);

    const fakechannel::Bytes reply =
        velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_BREAKPOINT, service, content, kReplySize);
    if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");

    // The session's own breakpoints and flow positions, then everything else.
    AppBPDeleteAll(app, kAppSession);
    AppBPDeleteAllWithExecutionpoints(app, 0);
    app->ExecPointOwner = 0;
    if (app->FlowFlags != 0 || app->FlowEnabled != 0) Fail("flow control outlived its positions");
    AppResetOperatingState(app, OS_EXECUTIONPOINTS_ACTIVE);
    for (RTS_UI32 i = SYSCPU_BREAKPOINT_STUB_SIZE; i < kAreaSize; ++i) {
        if (app->AreaAddress[0][i] != CodeByte(i)) Fail("a code byte not put back");
    }
    for (RTS_UI32 i = 0; i < kAreaSize; ++i) {
        if (app->AreaAddress[1][i] != DataByte(i)) Fail("a write outside the code");
    }
    return 0;
}
