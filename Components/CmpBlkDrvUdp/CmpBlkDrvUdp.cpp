// The UDP block driver's frame: its hooks, the driver lock and the life of the task.
#include "CmpBlkDrvUdpInternal.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "SysSemItf.h"
#include "SysTimeItf.h"

namespace blkdrvudp {

State g;

namespace {

cmpframe::CmLink s_cm;
// The task could not be stopped and may still work on the sockets: they stay with the tables and
// the lock (a leak at exit; a socket closed under the task would let it reach whatever the process
// opens next under that number).
bool s_taskKept = false;

void ClearState() {
    g.bMultitasking = false;
    g.bRunning = false;
    g.hLock = RTS_INVALID_HANDLE;
    g.hTask = RTS_INVALID_HANDLE;
    g.pSlots = nullptr;
    g.pExcluded = nullptr;
    g.ulSlots = 0;
    g.ulExcluded = 0;
    g.ulConfiguredSlots = 0;
    g.ulSelectFailures = 0;
    g.bInitialized = true;
}

RTS_RESULT HookInit2() {
    g.bMultitasking = true;
    RTS_RESULT result = ERR_FAILED;
    g.hLock = SysSemCreate(&result);
    if (g.hLock == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    ReadConfiguration();
    return ERR_OK;
}

// The adapter list is filled in the socket component's CH_INIT2, which comes after this
// driver's: the interfaces open one hook later.
RTS_RESULT HookInit3() {
    if (g.ulSlots == 0) return ERR_OK;
    DriverLock lock;
    SortAdapters();
    RefreshAdapters();
    return ERR_OK;
}

RTS_RESULT HookInitComm() {
    {
        DriverLock lock;
        g.ulLastRefresh = SysTimeGetMs() - 5001u;
    }
    if (g.ulSlots == 0) return ERR_OK;
    if (g.bMultitasking && StartTask() != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_WARNING, ERR_FAILED, 11,
               "Blockdriver UDP: Could not create the communication thread. Running in singletasking mode");
        g.bMultitasking = false;
    }
    g.bRunning = true;
    return ERR_OK;
}

void HookCommCycle() {
    if (!g.bRunning || g.bMultitasking || g.ulSlots == 0) return;
    {
        DriverLock lock;
        RefreshWhenDue();
    }
    Poll(nullptr);
}

void HookExit2() {
    if (g.hLock == RTS_INVALID_HANDLE) return;
    {
        DriverLock lock;
        UnregisterAll();
        FreeTables();
    }
    SysSemDelete(g.hLock);
    g.hLock = RTS_INVALID_HANDLE;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            s_taskKept = false;
            ClearState();
            return ERR_OK;
        case CH_INIT2:
            return g.bInitialized ? HookInit2() : ERR_NOT_INITIALIZED;
        case CH_INIT3:
            return g.hLock != RTS_INVALID_HANDLE ? HookInit3() : ERR_OK;
        case CH_INIT_COMM:
            return g.hLock != RTS_INVALID_HANDLE ? HookInitComm() : ERR_OK;
        case CH_COMM_CYCLE:
            HookCommCycle();
            return ERR_OK;
        case CH_EXIT_COMM:
            g.bRunning = false;
            s_taskKept = !StopTask();
            return ERR_OK;
        case CH_EXIT2:
            if (!s_taskKept) HookExit2();
            g.bInitialized = false;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {RTS_EXPORT_END};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpBlkDrvUdp; }

}  // namespace

}  // namespace blkdrvudp

extern "C" RTS_RESULT CmpBlkDrvUdp__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, blkdrvudp::s_cm,
                               {CMPID_CmpBlkDrvUdp, blkdrvudp::ExportFunctions, blkdrvudp::GetVersion,
                                blkdrvudp::HookFunction});
}
