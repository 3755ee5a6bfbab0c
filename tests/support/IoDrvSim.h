// The simulation driver of the I/O tests: a component with one native I/O driver object that it
// registers as an instance of its class, so that the I/O manager takes it into its registry.
// It claims the connectors of its module types, copies output channels into its image and input
// channels out of it (what a task writes to its outputs comes back as its inputs), answers scans
// with a module list in pages, reads and writes parameters in the configuration's own values
// (interface 35), and counts every call. It finds every runtime function by name.
//
// Settings, section [IoDrvSim]:
//   Properties          driver properties set after registration (default 0: none)
//   Scan.Modules        modules a scan finds (default 0, at most IODRVSIM_MAX_SCAN_MODULES)
//   Scan.PageSize       modules per answer; 10 (pending) while more follow (default: all at once)
//   Scan.Pending        1: the last page is answered with 10 as well (default 0)
//   SelfConfiguration   1: at CH_INIT_TASKS the driver hands the I/O manager a configuration of
//                       its own (a root and IODRVSIM_SELF_MODULES modules of IODRVSIM_TYPE_IO),
//                       as a configuration application "IoDrvSimConfig" would (default 0)
//   Report              1: identify, nominate, scans, configuration and mapping updates, and the
//                       calls of the first IODRVSIM_REPORT_WRITES cycles are written to stderr
//                       (default 0)
//
// In a test program it is a static component (IoDrvSim__Entry) whose state the test reads with
// IoDrvSimState(); the module "IoDrvSim.dll" is the same component for the runtime program
// ([ComponentManager] Component.<n>=IoDrvSim).
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

#include <atomic>
#include <string>
#include <vector>

inline constexpr RTS_UI32 IODRVSIM_CMPID = 0x7E10;
inline constexpr RTS_UI32 IODRVSIM_CLASSID = 0x7E10;
inline constexpr const char* IODRVSIM_NAME = "IoDrvSim";

// The module types the driver claims.
inline constexpr RTS_UI16 IODRVSIM_TYPE_IO = 40;
inline constexpr RTS_UI16 IODRVSIM_TYPE_IO2 = 41;
// Connectors it serves and bytes of image each.
inline constexpr RTS_UI32 IODRVSIM_MAX_CONNECTORS = 16;
inline constexpr RTS_UI32 IODRVSIM_IMAGE_SIZE = 64;
inline constexpr RTS_UI32 IODRVSIM_MAX_SCAN_MODULES = 256;
// The modules scans report: this type, with two parameters each.
inline constexpr RTS_UI16 IODRVSIM_SCAN_MODULE_TYPE = 4711;
inline constexpr RTS_UI32 IODRVSIM_SELF_MODULES = 2;
inline constexpr const char* IODRVSIM_SELF_CONFIG_APP = "IoDrvSimConfig";
// Reported once, when the writes reach this count.
inline constexpr RTS_UI32 IODRVSIM_REPORT_WRITES = 100;

// One parameter the driver received with an identify or nominate request.
struct IoDrvSimParameter {
    RTS_UI32 id = 0;
    RTS_UI16 bitSize = 0;
    RTS_UI16 type = 0;
    RTS_UI32 flags = 0;
    std::vector<RTS_UI8> value;  // the value's bytes (a string up to its terminator)
};

struct IoDrvSimCall {
    RTS_UI16 moduleType = 0;
    std::vector<IoDrvSimParameter> parameters;
};

// What the driver has seen. Counters are atomic; the rest changes only inside the driver's
// calls, which the tests do not overlap with their reads.
struct IoDrvSimStateRecord {
    ObjectBase* pObject = nullptr;
    std::atomic<RTS_UI32> updateConfigurationCalls{0};
    std::atomic<RTS_UI32> updateMappingCalls{0};
    std::atomic<RTS_UI32> readCalls{0};
    std::atomic<RTS_UI32> writeCalls{0};
    std::atomic<RTS_UI32> readEntries{0};   // entries handled by read calls
    std::atomic<RTS_UI32> writeEntries{0};
    std::atomic<RTS_UI32> scanCalls{0};
    std::atomic<RTS_UI32> watchdogTriggers{0};
    std::atomic<RTS_UI32> diagnosisCalls{0};
    std::atomic<RTS_UI32> busCycles{0};
    std::atomic<RTS_UI32> lastBusCycleType{0};
    // The last configuration: its length (0 after a drop) and the connectors claimed.
    RTS_I32 configurationCount = -1;
    IoConfigConnector* pConfiguration = nullptr;
    RTS_UI32 claimed = 0;
    IoConfigConnector* claimedConnectors[IODRVSIM_MAX_CONNECTORS] = {};
    RTS_UI8 images[IODRVSIM_MAX_CONNECTORS][IODRVSIM_IMAGE_SIZE] = {};
    // The last mapping: its maps (0 after a drop), and per map the run lengths its entries of
    // this driver carried.
    RTS_I32 mappingCount = -1;
    IoTaskMap* pMapping = nullptr;
    std::vector<std::vector<RTS_UI32>> mappingRuns;
    std::vector<IoDrvSimCall> identified;
    std::vector<IoDrvSimCall> nominated;
};

// The driver's state in this process, since the last start of a runtime.
IoDrvSimStateRecord& IoDrvSimState();
// The image of a claimed connector; null when the driver does not serve it.
RTS_UI8* IoDrvSimImage(const IoConfigConnector* pConnector);

extern "C" RTS_RESULT IoDrvSim__Entry(ComponentEntryRecord* pRecord);
