// The simulation driver (IoDrvSim.h).
#include "IoDrvSim.h"

#include "CMItf.h"
#include "CmpFrame.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// These signatures are matched by hand to the runtime functions that ImportFunctions looks up by
// name. Bind casts a plain function pointer to them, so the compiler can't notice a parameter that
// differs from the real function.
typedef RTS_RESULT (*PFRegisterInstance)(RTS_UI32 classId, RTS_UI32 instanceId, ObjectBase* pObject);
typedef RTS_RESULT (*PFUnregisterInstance)(ObjectBase* pObject);
typedef RTS_RESULT (*PFSettgGetIntValue)(const char*, const char*, RTS_I32*, RTS_I32, RTS_UI32);
typedef RTS_RESULT (*PFCopy)(IoChannelMap* pChannel, void* pBuffer);
typedef RTS_RESULT (*PFSetDriverProperties)(ObjectBase* pDriver, RTS_UI32 ulProperties);
typedef RTS_UI32 (*PFGetBusCycleType)(IoConfigConnector* pConnector, RTS_RESULT* pResult);

// A slot stays null when the runtime has no function of that name, so each use tests its slot
// first and the driver does without that feature.
struct Bound {
    PFRegisterInstance registerInstance = nullptr;
    PFUnregisterInstance unregisterInstance = nullptr;
    PFSettgGetIntValue getInt = nullptr;
    PFCopy copyInput = nullptr;
    PFCopy copyOutput = nullptr;
    PFSetDriverProperties setProperties = nullptr;
    PFGetBusCycleType getBusCycleType = nullptr;
    IEC_FUNCTION updateConfiguration2 = nullptr;
};

// The hook fills this with a positional initialiser at CH_INIT2, so the order of the fields here
// must match the order of the Setting calls there.
struct Settings {
    RTS_I32 properties = 0;
    RTS_I32 scanModules = 0;
    RTS_I32 scanPageSize = 0;
    RTS_I32 scanPending = 0;
    RTS_I32 selfConfiguration = 0;
    RTS_I32 report = 0;
};

cmpframe::CmLink s_cm;
Bound s_bound;
Settings s_settings;
std::mutex s_lock;  // configuration and mapping against identify/nominate bookkeeping
// True only after CMRegisterInstance succeeded; the driver properties and the unregistration at
// CH_EXIT3 depend on it.
bool s_registered = false;

// The modules scans report, and where the next answer starts.
RTS_UI32 s_scanValue = 0x12345678;
IoConfigParameter s_scanParameters[2];
IoConfigConnector s_scanModules[IODRVSIM_MAX_SCAN_MODULES];
// Kept between calls of ScanModules, and one for the whole driver: the connector passed to a scan
// doesn't select a cursor of its own.
RTS_I32 s_scanCursor = 0;

// The configuration of SelfConfiguration: a root and its modules.
IoConfigParameter s_selfParameters[IODRVSIM_SELF_MODULES][1];
IoConfigConnector s_selfConfiguration[IODRVSIM_SELF_MODULES + 1];
bool s_selfConfigured = false;

// A failed lookup writes null instead of leaving the slot alone, so a pointer from an earlier
// start of the runtime can't survive into the next one.
template <typename T>
void Bind(const char* pszName, T& slot, RTS_UI32 flags = CM_IMPORT_OPTIONAL_FUNCTION) {
    RTS_VOID_FCTPTR f = nullptr;
    slot = s_cm.record.CMGetAPI2 != nullptr && s_cm.record.CMGetAPI2(pszName, &f, flags, 0, 0) == ERR_OK
               ? reinterpret_cast<T>(f)
               : nullptr;
}

// The value is preset with the default, which is therefore also the answer when SettgGetIntValue
// wasn't found.
RTS_I32 Setting(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    if (s_bound.getInt != nullptr) s_bound.getInt(IODRVSIM_NAME, pszKey, &value, iDefault, 0);
    return value;
}

bool Claims(RTS_UI16 type) { return type == IODRVSIM_TYPE_IO || type == IODRVSIM_TYPE_IO2; }

// The index found is valid for both claimedConnectors and images. Connectors are compared by
// address, so a copy of a claimed connector isn't found; null and foreign connectors give -1.
RTS_I32 SlotOf(const IoConfigConnector* pConnector) {
    IoDrvSimStateRecord& s = IoDrvSimState();
    for (RTS_UI32 i = 0; i < s.claimed; ++i) {
        if (s.claimedConnectors[i] == pConnector) return static_cast<RTS_I32>(i);
    }
    return -1;
}

// --- the driver object ----------------------------------------------------------------------------

RTS_I32 AddRef(ObjectBase* p) { return __atomic_add_fetch(&p->RefCount, 1, __ATOMIC_SEQ_CST); }
// Only counts: the object is static, so reaching zero frees nothing.
RTS_I32 Release(ObjectBase* p) { return __atomic_sub_fetch(&p->RefCount, 1, __ATOMIC_SEQ_CST); }
// Declared ahead because s_object stores its address, while its body needs the interface tables
// below, which in turn point to s_object.
void* QueryInterface(ObjectBase* p, RTS_UI32 itfId, RTS_RESULT* pResult);

ObjectBase s_object{0, 1, &s_object, AddRef, Release, QueryInterface, 0};
IoDrvInfo s_info{1, 0, "IoDrvSim"};

RTS_UI32 GetInfo(void*, IoDrvInfo** ppInfo) {
    if (ppInfo == nullptr) return ERR_PARAMETER;
    *ppInfo = &s_info;
    return ERR_OK;
}

RTS_UI32 GetModuleDiagnosis(void*, IoConfigConnector*) {
    IoDrvSimState().diagnosisCalls.fetch_add(1);
    return ERR_OK;
}

// Copies the values out of the connector, so the recorded call stays readable after the caller has
// changed or released its parameters.
IoDrvSimCall Record(const IoConfigConnector* pConnector) {
    IoDrvSimCall call;
    call.moduleType = pConnector->Type;
    for (RTS_UI32 i = 0; pConnector->pParameters != nullptr && i < pConnector->NumParameters; ++i) {
        const IoConfigParameter& p = pConnector->pParameters[i];
        IoDrvSimParameter parameter;
        parameter.id = p.ParameterId;
        parameter.bitSize = p.BitSize;
        parameter.type = p.Type;
        parameter.flags = p.Flags;
        // With the pointer flag, Value holds the address of the data; without it, the data are the
        // bytes of the Value field itself.
        const RTS_UI8* value = (p.Flags & IO_PARAMETER_FLAG_POINTER) != 0
                                   ? reinterpret_cast<const RTS_UI8*>(p.Value)
                                   : reinterpret_cast<const RTS_UI8*>(&p.Value);
        // Bits are rounded up to whole bytes: 1 bit gives 1 byte, 12 bits give 2. A string ignores
        // BitSize and is measured up to and including its terminator.
        size_t size = (p.BitSize + 7u) / 8u;
        if (p.Type == IO_PARAMETER_TYPE_STRING) size = strlen(reinterpret_cast<const char*>(value)) + 1;
        // An in-place value is recorded with at most 4 bytes; a BitSize of 64 would give 8 and is
        // cut to 4.
        if ((p.Flags & IO_PARAMETER_FLAG_POINTER) == 0 && size > 4) size = 4;
        parameter.value.assign(value, value + size);
        call.parameters.push_back(parameter);
    }
    return call;
}

// The line goes out in one piece: the runtime's logger writes to the same stream from its own
// thread, and a line written in parts can be cut by one of its lines.
void Report(const char* pszWhat, const IoDrvSimCall& call) {
    if (s_settings.report == 0) return;
    char part[64];
    snprintf(part, sizeof(part), "IoDrvSim: %s type=%u parameters=%zu", pszWhat, call.moduleType,
             call.parameters.size());
    std::string line = part;
    for (const IoDrvSimParameter& p : call.parameters) {
        snprintf(part, sizeof(part), " [0x%x/%u/%u:", p.id, p.bitSize, p.type);
        line += part;
        // Bytes appear in memory order, so on a little-endian machine a 16-bit 500 (0x01f4) prints
        // as f401.
        for (RTS_UI8 b : p.value) {
            snprintf(part, sizeof(part), "%02x", b);
            line += part;
        }
        line += "]";
    }
    line += "\n";
    fputs(line.c_str(), stderr);
}

// The copy and the output are made before the lock is taken, which then covers only the append to
// the shared list. Nominate works the same way.
RTS_UI32 Identify(void*, IoConfigConnector* pConnector) {
    if (pConnector == nullptr) return ERR_PARAMETER;
    IoDrvSimCall call = Record(pConnector);
    Report("identify", call);
    std::lock_guard<std::mutex> guard(s_lock);
    IoDrvSimState().identified.push_back(call);
    return ERR_OK;
}

RTS_UI32 Nominate(void*, IoConfigConnector* pConnector) {
    if (pConnector == nullptr) return ERR_PARAMETER;
    IoDrvSimCall call = Record(pConnector);
    Report("nominate", call);
    std::lock_guard<std::mutex> guard(s_lock);
    IoDrvSimState().nominated.push_back(call);
    return ERR_OK;
}

// Both directions use the same image of a connector, which is what brings written outputs back as
// inputs. The calls and entries are counted before the checks, so they also count when nothing can
// be copied.
template <bool Input>
RTS_UI32 MoveChannels(IoConnectorMap* pFirst, int32_t nCount) {
    IoDrvSimStateRecord& s = IoDrvSimState();
    // A count of zero or less stands for the single entry at pFirst: 3 handles three entries, 0
    // handles one.
    const int32_t entries = nCount > 0 ? nCount : 1;
    (Input ? s.readCalls : s.writeCalls).fetch_add(1);
    (Input ? s.readEntries : s.writeEntries).fetch_add(static_cast<RTS_UI32>(entries));
    // Once, when a hundred cycles have written (each reads first): what the calls handled.
    if (!Input && s.writeCalls.load() == IODRVSIM_REPORT_WRITES && s_settings.report != 0) {
        fprintf(stderr, "IoDrvSim: %u reads of %u entries, %u writes of %u entries\n", s.readCalls.load(),
                s.readEntries.load(), s.writeCalls.load(), s.writeEntries.load());
    }
    const PFCopy copy = Input ? s_bound.copyInput : s_bound.copyOutput;
    if (copy == nullptr || pFirst == nullptr) return ERR_OK;
    for (int32_t e = 0; e < entries; ++e) {
        IoConnectorMap& entry = pFirst[e];
        const RTS_I32 slot = SlotOf(entry.pConnector);
        // Entries of connectors this driver hasn't claimed are passed over, though they are
        // included in the entry counters.
        if (slot < 0 || entry.pChannelMapList == nullptr) continue;
        for (RTS_UI32 c = 0; c < entry.NumChannels; ++c) copy(&entry.pChannelMapList[c], s.images[slot]);
    }
    return ERR_OK;
}

RTS_UI32 ReadInputs(void*, IoConnectorMap* pFirst, int32_t nCount) { return MoveChannels<true>(pFirst, nCount); }
RTS_UI32 WriteOutputs(void*, IoConnectorMap* pFirst, int32_t nCount) { return MoveChannels<false>(pFirst, nCount); }

// Answers one page and moves the cursor. With 25 modules, a page size of 10 and Scan.Pending 0,
// three calls return 10, 10 and 5 modules with ERR_PENDING, ERR_PENDING and ERR_OK; the cursor is
// then back at 0 and a fourth call starts over. The list points into s_scanModules, so the caller
// must not free it.
RTS_UI32 ScanModules(void*, IoConfigConnector*, IoConfigConnector** ppList, int32_t* pnCount) {
    IoDrvSimState().scanCalls.fetch_add(1);
    if (ppList == nullptr || pnCount == nullptr) return ERR_PARAMETER;
    const RTS_I32 total = s_settings.scanModules;
    // Without a positive page size, one page holds everything.
    const RTS_I32 page = s_settings.scanPageSize > 0 ? s_settings.scanPageSize : total;
    if (s_scanCursor >= total) s_scanCursor = 0;
    const RTS_I32 count = total - s_scanCursor < page ? total - s_scanCursor : page;
    *ppList = count > 0 ? &s_scanModules[s_scanCursor] : nullptr;
    *pnCount = count;
    s_scanCursor += count;
    const bool more = s_scanCursor < total;
    if (!more) s_scanCursor = 0;
    if (s_settings.report != 0) fprintf(stderr, "IoDrvSim: scan answered %d modules\n", count);
    // With Scan.Pending set, even the last page says pending. The cursor has already been reset by
    // then, so a caller that keeps asking gets the first page again.
    return more || s_settings.scanPending != 0 ? ERR_PENDING : ERR_OK;
}

RTS_UI32 StartBusCycle(void*, IoConfigConnector* pConnector) {
    IoDrvSimStateRecord& s = IoDrvSimState();
    s.busCycles.fetch_add(1);
    if (s_bound.getBusCycleType != nullptr) s.lastBusCycleType.store(s_bound.getBusCycleType(pConnector, nullptr));
    return ERR_OK;
}

// Rebuilds the claims from nothing each time, so a null list drops them all. Types 1, 40, 7, 41
// give two claims: the second connector gets slot 0 and the fourth slot 1. Only the pointer to the
// list is kept, so the list must outlive its use here.
RTS_UI32 UpdateConfiguration(void*, IoConfigConnector* pList, int32_t nCount) {
    IoDrvSimStateRecord& s = IoDrvSimState();
    s.updateConfigurationCalls.fetch_add(1);
    std::lock_guard<std::mutex> guard(s_lock);
    s.configurationCount = pList != nullptr ? nCount : 0;
    s.pConfiguration = pList;
    s.claimed = 0;
    for (int32_t i = 0; pList != nullptr && i < nCount; ++i) {
        // Matching connectors beyond IODRVSIM_MAX_CONNECTORS are left unclaimed, which keeps the
        // slot index inside both arrays.
        if (!Claims(pList[i].Type) || s.claimed >= IODRVSIM_MAX_CONNECTORS) continue;
        // Marks the connector as served by this driver; UpdateMapping recognises its own entries
        // by this handle.
        pList[i].hIoDrv = &s_object;
        s.claimedConnectors[s.claimed] = &pList[i];
        // The slot may have belonged to another connector before, whose data must not show up as
        // inputs of this one.
        memset(s.images[s.claimed], 0, IODRVSIM_IMAGE_SIZE);
        ++s.claimed;
    }
    if (s_settings.report != 0) {
        fprintf(stderr, "IoDrvSim: configuration of %d connectors, %u claimed\n", s.configurationCount, s.claimed);
    }
    return ERR_OK;
}

// Records run lengths per task map. The connectors need their hIoDrv from UpdateConfiguration
// first, or their runs aren't counted as this driver's.
RTS_UI32 UpdateMapping(void*, IoTaskMap* pList, int32_t nCount) {
    IoDrvSimStateRecord& s = IoDrvSimState();
    s.updateMappingCalls.fetch_add(1);
    std::lock_guard<std::mutex> guard(s_lock);
    s.mappingCount = pList != nullptr ? nCount : 0;
    s.pMapping = pList;
    s.mappingRuns.clear();
    for (int32_t m = 0; pList != nullptr && m < nCount; ++m) {
        std::vector<RTS_UI32> runs;
        const IoTaskMap& map = pList[m];
        for (RTS_UI32 e = 0; map.pConnectorMaps != nullptr && e < map.NumConnectorMaps;) {
            const IoConnectorMap& entry = map.pConnectorMaps[e];
            // The first entry of a run carries its length, and the loop jumps over the rest: five
            // entries with lengths 3 and 2 at indexes 0 and 3 give the runs 3,2. A length of 0
            // counts as 1, without which the loop would never advance.
            const RTS_UI32 run = entry.NumEntries != 0 ? entry.NumEntries : 1;
            if (entry.pConnector != nullptr && entry.pConnector->hIoDrv == &s_object) runs.push_back(run);
            e += run;
        }
        // Added even when empty, so that an index into mappingRuns equals the index of the task
        // map.
        s.mappingRuns.push_back(runs);
    }
    if (s_settings.report != 0) {
        std::string text;
        for (const std::vector<RTS_UI32>& runs : s.mappingRuns) {
            text += " [";
            // Two maps, the first with runs of 3 and 2 and the second with none of this driver's,
            // print as " [3,2] []".
            for (size_t i = 0; i < runs.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(runs[i]);
            text += "]";
        }
        fprintf(stderr, "IoDrvSim: mapping of %d task maps, runs%s\n", s.mappingCount, text.c_str());
    }
    return ERR_OK;
}

RTS_UI32 WatchdogTrigger(void*, IoConfigConnector*) {
    IoDrvSimState().watchdogTriggers.fetch_add(1);
    return ERR_OK;
}

// Interface 35: the parameter's own value, read and written in place.
RTS_UI32 AccessParameter(IoConfigParameter* pParameter, void* pData, uint32_t ulBitSize, uint32_t ulBitOffset,
                         bool bWrite) {
    if (pParameter == nullptr || pData == nullptr) return ERR_PARAMETER;
    // The same choice as in Record: the address in Value, or the Value field itself.
    RTS_UI8* value = (pParameter->Flags & IO_PARAMETER_FLAG_POINTER) != 0 ? reinterpret_cast<RTS_UI8*>(pParameter->Value)
                                                                           : reinterpret_cast<RTS_UI8*>(&pParameter->Value);
    // The size is rounded up to bytes and the offset counted in whole bytes: 16 bits at offset 16
    // move 2 bytes starting at byte 2. The caller must keep the range within the parameter, as
    // BitSize isn't consulted.
    const size_t bytes = (ulBitSize + 7u) / 8u;
    if (bWrite) {
        memcpy(value + ulBitOffset / 8u, pData, bytes);
    } else {
        memcpy(pData, value + ulBitOffset / 8u, bytes);
    }
    return ERR_OK;
}
RTS_UI32 ReadParameter(void*, IoConfigConnector*, IoConfigParameter* p, void* d, uint32_t size, uint32_t offset) {
    return AccessParameter(p, d, size, offset, false);
}
RTS_UI32 WriteParameter(void*, IoConfigConnector*, IoConfigParameter* p, void* d, uint32_t size, uint32_t offset) {
    return AccessParameter(p, d, size, offset, true);
}

// Filled by position, so the entries must follow the field order of IoDrvInterface. Each interface
// table starts with s_object, the one object behind all three.
IoDrvInterface s_driver{&s_object,         nullptr,      nullptr,       GetInfo,
                        GetModuleDiagnosis, Identify,     ReadInputs,    ScanModules,
                        StartBusCycle,      UpdateConfiguration, UpdateMapping, WatchdogTrigger,
                        WriteOutputs};
IoDrvNominateItf s_nominate{&s_object, Nominate};
IoDrvParameterItf35 s_parameters{&s_object, ReadParameter, WriteParameter};

// A successful query adds a reference that the caller gives back with Release; an unknown
// interface returns null and leaves the count unchanged.
void* QueryInterface(ObjectBase* p, RTS_UI32 itfId, RTS_RESULT* pResult) {
    void* answer = itfId == IO_ITF_DRIVER         ? static_cast<void*>(&s_driver)
                   : itfId == IO_ITF_NOMINATE     ? static_cast<void*>(&s_nominate)
                   : itfId == IO_ITF_PARAMETER_35 ? static_cast<void*>(&s_parameters)
                                                  : nullptr;
    RtsSetResult(pResult, answer != nullptr ? ERR_OK : ERR_NOT_SUPPORTED);
    if (answer != nullptr) AddRef(p);
    return answer;
}

// --- the component --------------------------------------------------------------------------------

void PrepareScanModules() {
    // The first parameter refers to s_scanValue by address and the second carries its value in
    // place. On a little-endian machine, Record would turn them into the bytes 78 56 34 12 and 02
    // 01.
    s_scanParameters[0] = IoConfigParameter{1, reinterpret_cast<uintptr_t>(&s_scanValue), 4, 32,
                                            IO_PARAMETER_FLAG_POINTER, 0};
    s_scanParameters[1] = IoConfigParameter{2, 0x0102, IO_PARAMETER_TYPE_WORD, 16, IO_PARAMETER_FLAG_INPLACE, 0};
    for (IoConfigConnector& m : s_scanModules) {
        // All modules share one parameter array, so a write to a parameter of one module is seen
        // in every other.
        m = IoConfigConnector{IODRVSIM_SCAN_MODULE_TYPE, 0, 0, nullptr, 2, s_scanParameters, nullptr};
    }
    s_scanCursor = 0;
}

// Sets or drops the configuration through the same call. For a drop, the zeroed structure keeps a
// null list and a count of 0, and only the application name is filled in.
void SelfConfigure(bool bConfigure) {
    if (s_bound.updateConfiguration2 == nullptr) return;
    iomgrupdateconfiguration2_struct p{};
    p.pszConfigApplication = IODRVSIM_SELF_CONFIG_APP;
    if (bConfigure) {
        s_selfConfiguration[0] = IoConfigConnector{1, 0, 0, nullptr, 0, nullptr, nullptr};
        for (RTS_UI32 i = 0; i < IODRVSIM_SELF_MODULES; ++i) {
            s_selfParameters[i][0] = IoConfigParameter{1000, 500, IO_PARAMETER_TYPE_WORD, 16, IO_PARAMETER_FLAG_INPLACE, 0};
            // Each module names element 0 as its parent. The arrays are static, so these pointers
            // stay valid after the function returns.
            s_selfConfiguration[i + 1] =
                IoConfigConnector{IODRVSIM_TYPE_IO, 0, 0, nullptr, 1, s_selfParameters[i], &s_selfConfiguration[0]};
        }
        p.pConnectorList = s_selfConfiguration;
        p.nCount = static_cast<int32_t>(IODRVSIM_SELF_MODULES + 1);
    }
    s_bound.updateConfiguration2(&p);
    // Remembered whatever the call answered, so CH_EXIT_TASKS drops the configuration after every
    // attempt to set it.
    s_selfConfigured = bConfigure;
    if (s_settings.report != 0) {
        fprintf(stderr, "IoDrvSim: self configuration %s -> %u\n", bConfigure ? "set" : "dropped",
                p.IoMgrUpdateConfiguration2);
    }
}

RTS_RESULT ImportFunctions() {
    Bind("CMRegisterInstance", s_bound.registerInstance);
    Bind("CMUnregisterInstance", s_bound.unregisterInstance);
    Bind("SettgGetIntValue", s_bound.getInt);
    Bind("IoMgrCopyInputLE", s_bound.copyInput);
    Bind("IoMgrCopyOutputLE", s_bound.copyOutput);
    Bind("IoMgrSetDriverProperties", s_bound.setProperties);
    Bind("IoMgrGetBusCycleType", s_bound.getBusCycleType);
    // This one has the IEC calling form: it takes a single pointer to a parameter structure, and
    // its result is read back from a field of that structure.
    Bind("iomgrupdateconfiguration2", s_bound.updateConfiguration2,
         CM_IMPORT_OPTIONAL_FUNCTION | CM_IMPORT_EXTERNAL_LIB_FUNCTION);
    return ERR_OK;
}

// The start hooks build up in order (settings, registration, own configuration) and the exit hooks
// undo the last two in reverse.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            // Read before CH_INIT3 registers the object, because the driver's calls already use
            // these values.
            s_settings = Settings{Setting("Properties", 0),       Setting("Scan.Modules", 0),
                                  Setting("Scan.PageSize", 0),    Setting("Scan.Pending", 0),
                                  Setting("SelfConfiguration", 0), Setting("Report", 0)};
            // Keeps the pages of ScanModules inside the s_scanModules array.
            if (s_settings.scanModules > static_cast<RTS_I32>(IODRVSIM_MAX_SCAN_MODULES)) {
                s_settings.scanModules = IODRVSIM_MAX_SCAN_MODULES;
            }
            PrepareScanModules();
            return ERR_OK;
        case CH_INIT3:
            if (s_bound.registerInstance != nullptr) {
                s_registered = s_bound.registerInstance(IODRVSIM_CLASSID, 0, &s_object) == ERR_OK;
            }
            if (s_registered && s_settings.properties != 0 && s_bound.setProperties != nullptr) {
                s_bound.setProperties(&s_object, static_cast<RTS_UI32>(s_settings.properties));
            }
            return ERR_OK;
        case CH_INIT_TASKS:
            if (s_settings.selfConfiguration != 0) SelfConfigure(true);
            return ERR_OK;
        case CH_EXIT_TASKS:
            if (s_selfConfigured) SelfConfigure(false);
            return ERR_OK;
        case CH_EXIT3:
            if (s_registered && s_bound.unregisterInstance != nullptr) s_bound.unregisterInstance(&s_object);
            // Cleared so that a repeated exit hook doesn't unregister the object a second time.
            s_registered = false;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

IoDrvSimStateRecord& IoDrvSimState() {
    static IoDrvSimStateRecord state;
    return state;
}

// Points into the driver's state, not to a copy. After the next UpdateConfiguration the same
// memory is zeroed and may serve another connector, so the pointer should be fetched again.
RTS_UI8* IoDrvSimImage(const IoConfigConnector* pConnector) {
    const RTS_I32 slot = SlotOf(pConnector);
    return slot >= 0 ? IoDrvSimState().images[slot] : nullptr;
}

extern "C" RTS_RESULT IoDrvSim__Entry(ComponentEntryRecord* pRecord) {
    // Each start of a runtime counts from zero; nothing calls the driver before CH_INIT3
    // registers it.
    IoDrvSimStateRecord& s = IoDrvSimState();
    // Destroyed and built again in place, since the atomics make the record impossible to assign.
    // The address stays the same, so references returned by IoDrvSimState remain usable.
    s.~IoDrvSimStateRecord();
    new (&s) IoDrvSimStateRecord();
    // Has to follow the rebuild, which resets the pointer to null.
    s.pObject = &s_object;
    const RTS_RESULT result =
        cmpframe::FillEntry(pRecord, s_cm, {IODRVSIM_CMPID, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
    // Makes the class known here, ahead of CH_INIT3, where the object is registered as instance 0
    // of it.
    if (result == ERR_OK && pRecord->CMRegisterClass != nullptr) pRecord->CMRegisterClass(IODRVSIM_CMPID, IODRVSIM_CLASSID);
    return result;
}
