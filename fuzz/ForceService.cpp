// Requests of the force service group (19) as a channel delivers them, against an application
// with a data area and a few forces of each kind (no task applies them).
//
// The first byte chooses the service (release all, read, or the byte itself from 0x80 on); odd
// second bytes put the rest inside a tag 129 behind the session tag of the application, even
// ones send the rest as it is. A reply that is sent fits the reply space and reads as tags; the
// data area is never written; the forces are set up afresh for every input.
#include "FuzzRequest.h"
#include "FuzzApplication.h"

#include "CMItf.h"
#include "CmpAppForceItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstring>
#include <string>

extern "C" RTS_RESULT CmpAppForce__Entry(ComponentEntryRecord*);

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kChannel = 3;
constexpr RTS_UI32 kSession = 0x80001234u;
constexpr RTS_UI32 kAppSession = 0x80000042u;
constexpr RTS_UI32 kReplySize = SERVICE_HEADER_SIZE + 512;
constexpr RTS_UI32 kAreaSize = 1024;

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
    {"CmpAppForce", CmpAppForce__Entry, 0},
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

void AddForces(ApplicationRecord* app) {
    static const RTS_UI8 big[40] = {1, 2, 3};
    AppForceVarRef refs[3] = {};
    refs[0] = {0, 1, 16, 4, 0, 0, 0, APP_FORCE_KIND_RANGE};
    refs[1] = {5, 1, 2, 1, 0, 0, 0, APP_FORCE_KIND_BIT};
    refs[2] = {0, 1, 100, 40, 0, 0, 0, APP_FORCE_KIND_RANGE};
    for (AppForceVarRef& r : refs) {
        AppForceValue v{};
        if (r.Size > 8) {
            v.IsPointer = 1;
            v.pValue = big;
        } else {
            v.Value[0] = 1;
        }
        if (AppAddForceValue(app, &r, &v) != ERR_OK) Fail("a force cannot be added");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ApplicationRecord* app = Up();
    for (RTS_UI32 i = 0; i < kAreaSize; ++i) app->AreaAddress[1][i] = static_cast<RTS_UI8>(i * 7);
    AddForces(app);
    velmora::fuzz::Input input(data, size);
    const RTS_UI8 choice = input.Byte();
    const RTS_UI16 service = choice < 0x80 ? (choice % 2 == 0 ? SRV_FORCE_READ : SRV_FORCE_RELEASE_ALL) : choice;
    const bool grouped = (input.Byte() & 1) != 0;
    const std::string_view rest = input.Rest();
    if (rest.size() > 7000) return 0;  // the channel double's request buffer
    const std::string content = grouped ? velmora::fuzz::InApplicationSession(rest, kAppSession) : std::string(rest);
    const fakechannel::Bytes reply =
        velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_FORCE, service, content, kReplySize);
    if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");
    AppReleaseAllForceValues(app, 0);
    if (AppGetFirstForce(app, nullptr) != nullptr) Fail("a force outlived release all");
    for (RTS_UI32 i = 0; i < kAreaSize; ++i) {
        if (app->AreaAddress[1][i] != static_cast<RTS_UI8>(i * 7)) Fail("a write into the data area");
    }
    return 0;
}
