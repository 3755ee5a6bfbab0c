// Requests of the monitoring service group (27) as a channel delivers them, with the programs
// they carry run against an application that has memory.
//
// The first byte is the service id (1-3 the group's services, others its refusals), the second
// whether a valid tag 1 naming the application's session and data GUID goes in front of the
// rest (odd: it does); the rest is the request's content. Every input finds the application's
// data area filled with a known pattern whose first word holds the address of a canary block
// below 4 GiB that belongs to no application, so that programs can follow it. Afterwards the
// canary must be untouched (a program reaches nothing but the application's areas and its own
// arena, whatever it computes), and a reply that is sent fits the reply space and reads as tags.
#include "FuzzRequest.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpIecTaskItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "DovUruvuvi2Itf.h"
#include "PalLowMap.h"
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
constexpr RTS_UI32 kAreaSize = 4096;
constexpr RTS_UI32 kCanarySize = 4096;
constexpr RTS_UI8 kCanaryByte = 0xC5;
constexpr RTS_GUID kDataGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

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
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {"DovUruvuvi2", DovUruvuvi2__Entry, 0},
    {nullptr, nullptr, 0},
};

struct Target {
    ApplicationRecord* app = nullptr;
    RTS_UI8* canary = nullptr;
};

// The application with one data area and its session on the channel, made once.
Target& Up() {
    static Target target = [] {
        Target t;
        velmora::fuzz::StartComponents(kTable, "[SysFile]\nPlcLogicPrefix=1\n");
        t.app = AppCreateApplication("App1", nullptr, nullptr);
        if (t.app == nullptr) Fail("the application cannot be made");
        const AppAreaListEntry area{kAreaSize, 1, DA_DATA};
        if (AppAllocAreas(t.app, &area, 1, &kDataGuid, 0, nullptr, 0) != ERR_OK || t.app->AreaAddress[1] == nullptr) {
            Fail("the application's area cannot be allocated");
        }
        AppSetDataGuid(t.app, &kDataGuid);
        if (AppAddSession2(t.app, kAppSession, kChannel, kSession) != ERR_OK) Fail("no session");
        t.canary = static_cast<RTS_UI8*>(
            pal::MapLow(kCanarySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS));
        if (t.canary == nullptr) Fail("no memory below 4 GiB");
        return t;
    }();
    return target;
}

void Prepare(const Target& t) {
    memset(t.canary, kCanaryByte, kCanarySize);
    RTS_UI8* area = t.app->AreaAddress[1];
    for (RTS_UI32 i = 0; i < kAreaSize; ++i) area[i] = static_cast<RTS_UI8>(i * 7);
    // Word 0 names the canary, word 1 the area itself.
    const RTS_UI32 canary = static_cast<RTS_UI32>(reinterpret_cast<uintptr_t>(t.canary));
    const RTS_UI32 self = static_cast<RTS_UI32>(reinterpret_cast<uintptr_t>(area));
    memcpy(area, &canary, 4);
    memcpy(area + 4, &self, 4);
}

std::string AppTag() {
    RTS_UI8 content[20];
    for (int i = 0; i < 4; ++i) content[i] = static_cast<RTS_UI8>(kAppSession >> (8 * i));
    for (int i = 0; i < 4; ++i) content[4 + i] = static_cast<RTS_UI8>(kDataGuid.Data1 >> (8 * i));
    content[8] = static_cast<RTS_UI8>(kDataGuid.Data2);
    content[9] = static_cast<RTS_UI8>(kDataGuid.Data2 >> 8);
    content[10] = static_cast<RTS_UI8>(kDataGuid.Data3);
    content[11] = static_cast<RTS_UI8>(kDataGuid.Data3 >> 8);
    memcpy(content + 12, kDataGuid.Data4, 8);
    // Tag 1, length 20, the content 4-aligned.
    std::string tag = {'\x01', static_cast<char>(0x94), static_cast<char>(0x80), '\x00'};
    tag.append(reinterpret_cast<const char*>(content), sizeof(content));
    return tag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Target& t = Up();
    Prepare(t);
    velmora::fuzz::Input input(data, size);
    const RTS_UI16 service = input.Byte();
    const bool named = (input.Byte() & 1) != 0;
    std::string content = named ? AppTag() : std::string();
    const std::string_view rest = input.Rest();
    content.append(rest.data(), rest.size());
    if (content.size() > 8000) return 0;  // the channel double's request buffer

    const fakechannel::Bytes reply =
        velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_MONITOR, service, content, kReplySize);
    if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");
    for (RTS_UI32 i = 0; i < kCanarySize; ++i) {
        if (t.canary[i] != kCanaryByte) Fail("a program wrote memory outside the application");
    }
    return 0;
}
