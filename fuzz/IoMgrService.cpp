// Requests of the I/O manager's service group (11) as a channel delivers them: scan, identify
// and nominate of the modules of a configuration served by a driver that answers scans with
// modules and records what identify and nominate bring.
//
// The first byte chooses the service (below 0x80: scan, identify or nominate by its value
// modulo 3; else the byte itself); the next two the channel's reply space; the rest is the
// request's content. A reply that is sent fits the reply space and reads as well-formed tags;
// every parameter the driver is given holds its value inside the request it came with. Every
// input ends with the scans in progress dropped.
#include "FuzzRequest.h"

#include "CmpIoMgrInternal.h"
#include "CmpIoMgrItf.h"
#include "CmpSrvItf.h"

#include <cstring>
#include <vector>

extern "C" {
RTS_RESULT CmpMemPool__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSettings__Entry(ComponentEntryRecord*);
RTS_RESULT CmpLog__Entry(ComponentEntryRecord*);
RTS_RESULT SysFile__Entry(ComponentEntryRecord*);
RTS_RESULT SysMem__Entry(ComponentEntryRecord*);
RTS_RESULT CmpEventMgr__Entry(ComponentEntryRecord*);
RTS_RESULT CmpBinTagUtil__Entry(ComponentEntryRecord*);
RTS_RESULT CmpApp__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSrv__Entry(ComponentEntryRecord*);
RTS_RESULT CmpIoDrvIec__Entry(ComponentEntryRecord*);
RTS_RESULT CmpIoMgr__Entry(ComponentEntryRecord*);
}

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kChannel = 3;
constexpr RTS_UI32 kSession = 0x80001234u;
constexpr RTS_UI16 kServices[] = {IOMGR_SRV_SCAN_MODULES, IOMGR_SRV_IDENTIFY, IOMGR_SRV_NOMINATE};

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {"CmpIoDrvIec", CmpIoDrvIec__Entry, 0},
    {"CmpIoMgr", CmpIoMgr__Entry, 0},
    {nullptr, nullptr, 0},
};

// --- the driver ------------------------------------------------------------------------------------

const RTS_UI8* g_requestBegin = nullptr;
const RTS_UI8* g_requestEnd = nullptr;
RTS_UI32 g_scans = 0;
RTS_UI32 g_scanValue = 0x11223344;
IoConfigParameter g_moduleParameters[2] = {
    {1, reinterpret_cast<uintptr_t>(&g_scanValue), 4, 32, IO_PARAMETER_FLAG_POINTER, 0},
    {2, 0x0102, IO_PARAMETER_TYPE_WORD, 16, IO_PARAMETER_FLAG_INPLACE, 0},
};
IoConfigConnector g_modules[24];

// The bytes a parameter's value takes: up to its terminator for strings.
size_t ValueSize(const IoConfigParameter& p) {
    const auto* value = reinterpret_cast<const RTS_UI8*>(p.Value);
    if (p.Type == IO_PARAMETER_TYPE_STRING) return strnlen(reinterpret_cast<const char*>(value), g_requestEnd - value) + 1;
    if (p.Type == IO_PARAMETER_TYPE_WSTRING) {
        size_t n = 0;
        while (value + n + 1 < g_requestEnd && (value[n] != 0 || value[n + 1] != 0)) n += 2;
        return n + 2;
    }
    return (p.BitSize + 7u) / 8u;
}

RTS_UI32 CheckParameters(void*, IoConfigConnector* pConnector) {
    for (RTS_UI32 i = 0; i < pConnector->NumParameters; ++i) {
        const IoConfigParameter& p = pConnector->pParameters[i];
        if ((p.Flags & IO_PARAMETER_FLAG_POINTER) == 0) continue;
        const auto* value = reinterpret_cast<const RTS_UI8*>(p.Value);
        if (value < g_requestBegin || value + ValueSize(p) > g_requestEnd) Fail("a parameter's value outside its request");
    }
    return ERR_OK;
}

RTS_UI32 Scan(void*, IoConfigConnector*, IoConfigConnector** ppList, int32_t* pnCount) {
    // Pages of 24, 24 and 7 modules: pending while more follow.
    const RTS_UI32 page = g_scans++ % 3;
    *ppList = g_modules;
    *pnCount = page < 2 ? 24 : 7;
    return page < 2 ? ERR_PENDING : ERR_OK;
}

RTS_UI32 Ok(void*, IoConfigConnector*) { return ERR_OK; }
RTS_UI32 Configure(void*, IoConfigConnector*, int32_t) { return ERR_OK; }

RTS_I32 AddRef(ObjectBase*) { return 1; }
RTS_I32 Release(ObjectBase*) { return 1; }
void* QueryInterface(ObjectBase* p, RTS_UI32 itfId, RTS_RESULT* pResult);
ObjectBase g_driver{0, 1, &g_driver, AddRef, Release, QueryInterface, 0};
IoDrvInterface g_itf16{&g_driver, nullptr, nullptr, nullptr, Ok, CheckParameters, nullptr, Scan, Ok, Configure,
                       nullptr, Ok, nullptr};
IoDrvNominateItf g_itf62{&g_driver, CheckParameters};
void* QueryInterface(ObjectBase*, RTS_UI32 itfId, RTS_RESULT* pResult) {
    void* answer = itfId == IO_ITF_DRIVER ? static_cast<void*>(&g_itf16) : itfId == IO_ITF_NOMINATE ? &g_itf62 : nullptr;
    RtsSetResult(pResult, answer != nullptr ? ERR_OK : ERR_NOT_SUPPORTED);
    return answer;
}

// A root and two modules of type 40 served by the driver.
IoConfigParameter g_parameters[1] = {{1000, 500, IO_PARAMETER_TYPE_WORD, 16, IO_PARAMETER_FLAG_INPLACE, 0}};
IoConfigConnector g_configuration[3];

void SetUpOnce() {
    static const bool done = [] {
        for (IoConfigConnector& m : g_modules) m = IoConfigConnector{4711, 0, 0, nullptr, 2, g_moduleParameters, nullptr};
        if (IoMgrRegisterInstance(&g_driver, nullptr) == reinterpret_cast<IoDrvInstance*>(RTS_INVALID_HANDLE)) {
            Fail("the driver cannot be registered");
        }
        g_configuration[0] = IoConfigConnector{1, 0, 0, nullptr, 0, nullptr, nullptr};
        for (int i = 1; i < 3; ++i) g_configuration[i] = IoConfigConnector{40, 0, 0, &g_driver, 1, g_parameters, &g_configuration[0]};
        iomgrupdateconfiguration2_struct p{g_configuration, 3, "FuzzConfig", 0};
        iomgrupdateconfiguration2(&p);
        if (p.IoMgrUpdateConfiguration2 != ERR_OK) Fail("the configuration is refused");
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::StartComponents(kTable, "[SysFile]\nPlcLogicPrefix=1\n");
    SetUpOnce();
    velmora::fuzz::Input input(data, size);
    const RTS_UI8 choice = input.Byte();
    const RTS_UI16 service = choice < 0x80 ? kServices[choice % std::size(kServices)] : choice;
    const RTS_UI32 replySize = SERVICE_HEADER_SIZE + input.U16() % 4096;
    const std::string_view content = input.Rest();
    if (content.size() > 8000) return 0;  // the channel double's request buffer
    g_scans = 0;
    const fakechannel::Bytes reply = velmora::fuzz::DeliverRequest(
        kChannel, kSession, SRVGROUP_IOMGR, service, content, replySize, [](const DataUnit& request) {
            g_requestBegin = request.pData + SERVICE_HEADER_SIZE;
            g_requestEnd = request.pData + request.ulCount;
        });
    if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");
    iomgr::DeleteScanPool();
    if (iomgr::CreateScanPool() != ERR_OK) Fail("the scan records cannot be made again");
    return 0;
}
