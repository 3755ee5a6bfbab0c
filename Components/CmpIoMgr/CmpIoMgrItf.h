// The I/O manager: the registry of I/O drivers (native objects, and drivers written in IEC
// through the adapter CmpIoDrvIec), the configuration tree of the one application that owns the
// I/O configuration with its parameters, the mapping of the tasks' I/O onto the drivers, the
// read, write and bus-cycle calls of the task cycle, the driver watchdog and diagnosis, the file
// of parameters changed at run time, and the online services of group 11.
//
// The records shared with IEC code (connectors, parameters, task maps, channel maps, the driver
// interfaces and the IEC functions' parameter records) stand in IecAbiIo.h. A driver is named by
// its ObjectBase; the registry's record of it is the handle that registration returns.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpIoMgr = 0x12;
inline constexpr RTS_UI32 CMP_VERSION_CmpIoMgr = RTS_CMP_VERSION;
inline constexpr const char* CMPIOMGR_NAME = "CmpIoMgr";

// The class whose single object answers the manager's interface, and that interface.
inline constexpr RTS_UI32 CLASSID_CIoMgr = 19;
inline constexpr RTS_UI32 ITFID_IIoMgr = 15;

// --- settings of [CmpIoMgr] (read at CH_INIT2) -------------------------------------------------
inline constexpr const char* CMPIOMGR_SETTINGS_SECTION = "CmpIoMgr";
inline constexpr const char* IOMGR_KEY_DISABLE_TASKMAP_SORTING = "DisableTaskMapListSorting";
inline constexpr const char* IOMGR_KEY_STORE_CHANGED_PARAMETERS = "StoreChangedParameters";
inline constexpr const char* IOMGR_KEY_ENABLE_FULL_CONSISTENCY = "EnableFullConsistency";

// The file of changed parameters, in the PlcLogic directory.
inline constexpr const char* IOMGR_PARAMETER_FILE = "IoConfig.par";

// --- drivers -----------------------------------------------------------------------------------
// The registry's record of one driver (opaque to callers).
struct IoDrvInstance;

// Runtime flags of a driver (changed atomically).
inline constexpr RTS_UI32 IODRV_RUNTIME_READING = 0x01;
inline constexpr RTS_UI32 IODRV_RUNTIME_WRITING = 0x02;
inline constexpr RTS_UI32 IODRV_RUNTIME_BUSY = 0x04;  // tested with the two above, never set here
inline constexpr RTS_UI32 IODRV_RUNTIME_BUSY_MASK = 0x07;
inline constexpr RTS_UI32 IODRV_RUNTIME_DISABLED = 0x10;  // updated or reconfigured: I/O calls skip it
inline constexpr RTS_UI32 IODRV_RUNTIME_RESTART = 0x20;   // a walk of a task map starts again

// Properties of a driver.
inline constexpr RTS_UI32 IODRV_PROP_OVERLAP = 0x01;    // calls of two tasks may overlap
inline constexpr RTS_UI32 IODRV_PROP_WATCHDOG = 0x02;   // wants watchdog triggers
inline constexpr RTS_UI32 IODRV_PROP_DIAGNOSIS = 0x40;  // wants diagnosis polling; sticky once set
inline constexpr RTS_UI32 IODRV_PROP_NO_LOCKS = 0x80;   // called without any of the manager's locks
inline constexpr RTS_UI32 IODRV_PROP_ALL = 0xFF;

// IoMgrLockEnter / IoMgrLockLeave flags.
inline constexpr RTS_UI32 IOMGR_USER_LOCK_1 = 0x1;
inline constexpr RTS_UI32 IOMGR_USER_LOCK_2 = 0x2;

// Bus-cycle slots per driver (several at once only for drivers without locks).
inline constexpr RTS_UI32 IOMGR_BUSCYCLE_SLOTS = 3;

// IoMgrReconfigure's status word.
inline constexpr RTS_UI32 IOMGR_RECONFIGURE_DONE = 2;
inline constexpr RTS_UI32 IOMGR_RECONFIGURE_FAILED = 3;

// Configuration-application names keep at most 59 characters.
inline constexpr RTS_SIZE IOMGR_CONFIG_APP_NAME_SIZE = 60;

// The watchdog task's interval unless a driver's watchdog time asks for less.
inline constexpr RTS_UI32 IOMGR_WATCHDOG_INTERVAL_MS = 100;
inline constexpr RTS_UI32 IOMGR_DIAGNOSIS_INTERVAL_MS = 100;
inline constexpr RTS_UI32 IOMGR_TASK_EXIT_TIMEOUT_MS = 1000;
inline constexpr const char* IOMGR_WATCHDOG_TASK_NAME = "IoMgrWatchdogTask";
inline constexpr const char* IOMGR_DIAGNOSIS_TASK_NAME = "IoMgrDiagTask";
inline constexpr RTS_UI32 IOMGR_WATCHDOG_TASK_PRIORITY = 64;
inline constexpr RTS_UI32 IOMGR_DIAGNOSIS_TASK_PRIORITY = 192;

// --- events (provider CMPID_CmpIoMgr, version 1) ------------------------------------------------
inline constexpr RTS_UI32 IOMGREVT_PREPARE_CONFIGURATION = 0x10001;
inline constexpr RTS_UI32 IOMGREVT_AFTER_CONFIGURATION = 0x10002;
inline constexpr RTS_UI32 IOMGREVT_CONFIG_APP_STARTED = 0x10003;
inline constexpr RTS_UI32 IOMGREVT_CONFIG_APP_STOPPING = 0x10004;
inline constexpr RTS_UI32 IOMGREVT_PREPARE_MAPPING = 0x10005;
inline constexpr RTS_UI32 IOMGREVT_AFTER_MAPPING = 0x10006;
inline constexpr RTS_UI32 IOMGREVT_DIAGNOSIS = 0x10007;
inline constexpr RTS_UI32 IOMGREVT_CONFIG_APP_STOPPED = 0x10008;
inline constexpr RTS_UI16 IOMGREVT_PARAMID_Config = 1;
inline constexpr RTS_UI16 IOMGREVT_PARAMID_Mapping = 2;
inline constexpr RTS_UI16 IOMGREVT_PARAMID_Diagnosis = 3;
inline constexpr RTS_UI16 IOMGREVT_VERSION = 1;

struct IoMgrConfigEventParam {
    IoConfigConnector* pConnectorList;
    RTS_UI32 nCount;
};
struct IoMgrMappingEventParam {
    IoTaskMap* pTaskMapList;
    RTS_UI32 nCount;
    const char* pszConfigApplication;
};
struct IoMgrDiagEventParam {
    IoDrvInterface* pIoDrvItf;
};

// --- the manager's interface (id 15 of the class-19 object) ---------------------------------------
// A table of 28 words; those not listed are 0.
inline constexpr RTS_UI32 IOMGR_ITF_WORDS = 28;
inline constexpr RTS_UI32 IOMGR_ITF_REGISTER_INSTANCE = 2;
inline constexpr RTS_UI32 IOMGR_ITF_UNREGISTER_INSTANCE = 4;
inline constexpr RTS_UI32 IOMGR_ITF_UPDATE_CONFIGURATION = 13;
inline constexpr RTS_UI32 IOMGR_ITF_UPDATE_MAPPING = 16;
inline constexpr RTS_UI32 IOMGR_ITF_READ_INPUTS = 21;
inline constexpr RTS_UI32 IOMGR_ITF_WRITE_OUTPUTS = 22;
inline constexpr RTS_UI32 IOMGR_ITF_SCAN_MODULES = 26;
inline constexpr RTS_UI32 IOMGR_ITF_GET_MODULE_DIAGNOSIS = 27;
struct IoMgrInterface {
    void* pBase;  // the manager's object
    RTS_VOID_FCTPTR Words[IOMGR_ITF_WORDS - 1];  // word n is Words[n - 1]
};

// --- services of group 11 -------------------------------------------------------------------------
inline constexpr RTS_UI16 IOMGR_SRV_SCAN_MODULES = 1;
inline constexpr RTS_UI16 IOMGR_SRV_IDENTIFY = 2;
inline constexpr RTS_UI16 IOMGR_SRV_NOMINATE = 3;
inline constexpr RTS_UI32 IOMGR_TAG_RESULT = 1;
inline constexpr RTS_UI32 IOMGR_TAG_MODULE_INFO = 2;
inline constexpr RTS_UI32 IOMGR_TAG_PARAMETER = 3;
inline constexpr RTS_UI32 IOMGR_TAG_MODULE_ADDRESS = 4;
inline constexpr RTS_UI32 IOMGR_TAG_MODULE = 0x81;
// The result of a request for a module the stored configuration does not have.
inline constexpr RTS_RESULT ERR_IOMGR_NO_MODULE = 23;
// The rights object of the group and the rights of its services.
inline constexpr const char* IOMGR_ACCESS_OBJECT = "Device";
inline constexpr RTS_UI32 IOMGR_RIGHTS_SCAN = 0x1;      // view
inline constexpr RTS_UI32 IOMGR_RIGHTS_IDENTIFY = 0x6;  // modify and execute (identify, nominate)

RTS_RESULT IoMgrServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

// ===============================================================================================
// Driver registry

// The record, or RTS_INVALID_HANDLE with ERR_NOT_INITIALIZED (no registry), ERR_PARAMETER or
// ERR_NO_MEMORY.
IoDrvInstance* IoMgrRegisterInstance(ObjectBase* pDriver, RTS_RESULT* pResult);
IoDrvInstance* IoMgrRegisterInstance2(ObjectBase* pDriver, RTS_UI32 bIecDriver, RTS_RESULT* pResult);
// The record leaves the registry at once; its memory is reused only once no I/O call can still
// be inside it. The driver object is neither released nor freed.
RTS_RESULT IoMgrUnregisterInstance(ObjectBase* pDriver);
// As IoMgrUnregisterInstance; pfRelease gets the driver object once no call of the manager can
// still be inside it (at once when none runs).
typedef void (*PFIoMgrReleaseDriver)(ObjectBase* pDriver);
RTS_RESULT IoMgrUnregisterInstanceAndRelease(ObjectBase* pDriver, PFIoMgrReleaseDriver pfRelease);
ObjectBase* IoMgrGetFirstDriverInstance(RTS_UI32* pbIecDriver, RTS_RESULT* pResult);
ObjectBase* IoMgrGetNextDriverInstance(ObjectBase* pPrevDriver, RTS_UI32* pbIecDriver, RTS_RESULT* pResult);
RTS_RESULT IoMgrSetDriverProperties(ObjectBase* pDriver, RTS_UI32 ulProperties);
RTS_RESULT IoMgrSetDriverProperty(ObjectBase* pDriver, RTS_UI32 ulProperty, RTS_UI32 bSet);
// The address of the record's property word: a live reference, not a copy.
RTS_RESULT IoMgrGetDriverProperties(ObjectBase* pDriver, RTS_UI32** ppulProperties);
RTS_RESULT IoMgrLockEnter(ObjectBase* pDriver, RTS_UI32 ulFlags);
RTS_RESULT IoMgrLockLeave(ObjectBase* pDriver, RTS_UI32 ulFlags);
// After an exception of an application: frees the driver whose call the exception interrupted
// (code 21, called from outside IEC tasks). Always 0.
RTS_RESULT IoMgrExceptionHandler(const char* pszApplication, RTS_UI32 ulException);

// ===============================================================================================
// Configuration tree and parameters

RTS_RESULT IoMgrConfigGetConnectorList(IoConfigConnector** ppConnectorList, RTS_I32* pnCount);
IoConfigConnector* IoMgrConfigGetConnector(IoConfigConnector* pConnectorList, RTS_I32* pnCount, RTS_UI16 wType,
                                           RTS_UI32 ulInstance);
IoConfigConnector* IoMgrConfigGetFirstConnector(IoConfigConnector* pConnectorList, RTS_I32* pnCount, RTS_UI16 wType);
IoConfigConnector* IoMgrConfigGetNextConnector(IoConfigConnector* pConnector, RTS_I32* pnCount, RTS_UI16 wType);
IoConfigConnector* IoMgrConfigGetFirstChild(IoConfigConnector* pConnectorList, RTS_I32* pnCount,
                                            IoConfigConnector* pFather);
IoConfigConnector* IoMgrConfigGetNextChild(IoConfigConnector* pChild, RTS_I32* pnCount, IoConfigConnector* pFather);
IoConfigConnector* IoMgrConfigGetConnectorByDriver(ObjectBase* pDriver, RTS_I32 nIndex, RTS_RESULT* pResult);
ObjectBase* IoMgrConfigGetDriver(IoConfigConnector* pConnector, RTS_RESULT* pResult);
RTS_RESULT IoMgrConfigSetDiagnosis(IoConfigConnector* pConnector, RTS_UI32 ulFlags);
RTS_RESULT IoMgrConfigResetDiagnosis(IoConfigConnector* pConnector, RTS_UI32 ulFlags);

IoConfigParameter* IoMgrConfigGetParameter(IoConfigConnector* pConnector, RTS_UI32 ulParameterId);
RTS_UI32 IoMgrConfigGetParameterValueDword(IoConfigParameter* pParameter, RTS_RESULT* pResult);
RTS_UI16 IoMgrConfigGetParameterValueWord(IoConfigParameter* pParameter, RTS_RESULT* pResult);
RTS_UI8 IoMgrConfigGetParameterValueByte(IoConfigParameter* pParameter, RTS_RESULT* pResult);
void* IoMgrConfigGetParameterValuePointer(IoConfigParameter* pParameter, RTS_RESULT* pResult);
RTS_RESULT IoMgrReadParameter(RTS_UI16 wModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId, void* pData,
                              RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset);
RTS_RESULT IoMgrWriteParameter(RTS_UI16 wModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId, void* pData,
                               RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset);

// Copy functions of the drivers: process image <-> IEC variable of one channel.
RTS_RESULT IoMgrCopyInputLE(IoChannelMap* pChannel, void* pSrc);
RTS_RESULT IoMgrCopyInputBE(IoChannelMap* pChannel, void* pSrc);
RTS_RESULT IoMgrCopyOutputLE(IoChannelMap* pChannel, void* pDest);
RTS_RESULT IoMgrCopyOutputBE(IoChannelMap* pChannel, void* pDest);

// ===============================================================================================
// Configuration application, configuration and mapping

RTS_RESULT IoMgrRegisterConfigApplication(const char* pszConfigApplication);
RTS_RESULT IoMgrUnregisterConfigApplication(const char* pszConfigApplication);
// With a buffer, *pnLen is its size; without one *pnLen gets the length the name needs.
RTS_RESULT IoMgrGetConfigApplication(char* pszConfigApplication, RTS_I32* pnLen);
RTS_RESULT IoMgrUpdateConfiguration(IoConfigConnector* pConnectorList, RTS_I32 nCount);
RTS_RESULT IoMgrUpdateConfiguration2(IoConfigConnector* pConnectorList, RTS_I32 nCount,
                                     const char* pszConfigApplication);
RTS_RESULT IoMgrUpdateMapping(IoTaskMap* pTaskMapList, RTS_I32 nCount);
RTS_RESULT IoMgrUpdateMapping2(IoTaskMap* pTaskMapList, RTS_I32 nCount, const char* pszConfigApplication);
RTS_BOOL IoMgrHasTaskIOs(RTS_UI32 ulTaskId, RTS_UI16 wType, RTS_RESULT* pResult);
RTS_RESULT IoMgrReconfigure(IoConfigConnector* pConnector, RTS_UI32* pulStatus);

// ===============================================================================================
// Calls of the task cycle and per connector

RTS_RESULT IoMgrReadInputs(IoTaskMap* pTaskMap);
RTS_RESULT IoMgrWriteOutputs(IoTaskMap* pTaskMap);
RTS_RESULT IoMgrStartBusCycle(IoConfigConnector* pConnector);
RTS_RESULT IoMgrStartBusCycle2(IoConfigConnector* pConnector, RTS_UI32 ulBusCycleType);
RTS_UI32 IoMgrGetBusCycleType(IoConfigConnector* pConnector, RTS_RESULT* pResult);
RTS_RESULT IoMgrScanModules(IoConfigConnector* pConnector, IoConfigConnector** ppConnectorList, RTS_I32* pnCount);
RTS_RESULT IoMgrGetModuleDiagnosis(IoConfigConnector* pConnector);
RTS_RESULT IoMgrIdentify(IoConfigConnector* pConnector);
RTS_RESULT IoMgrNominate(IoConfigConnector* pConnector);
RTS_RESULT IoMgrWatchdogTrigger(IoConfigConnector* pConnector);

// ===============================================================================================
// IEC functions (records in IecAbiIo.h)

extern "C" {
void iomgrregisterinstance(iomgrregisterinstance_struct* p);
void iomgrregisterinstance2(iomgrregisterinstance2_struct* p);
void iomgrunregisterinstance(iomgrunregisterinstance_struct* p);
void iomgrgetfirstdriverinstance(iomgrgetfirstdriverinstance_struct* p);
void iomgrgetnextdriverinstance(iomgrgetnextdriverinstance_struct* p);
void iomgrconfiggetdriver(iomgrconfiggetdriver_struct* p);
void iomgrconfiggetiodriver(iomgrconfiggetdriver_struct* p);
void iomgrconfiggetconnectorbydriver(iomgrconfiggetconnectorbydriver_struct* p);
void iomgrupdateconfiguration(iomgrupdateconfiguration_struct* p);
void iomgrupdateconfiguration2(iomgrupdateconfiguration2_struct* p);
void iomgrreconfigure(iomgrreconfigure_struct* p);
void iomgrlockenter(iomgrlock_struct* p);
void iomgrlockleave(iomgrlock_struct* p);
void iomgrregisterconfigapplication(iomgrconfigapplication_struct* p);
void iomgrunregisterconfigapplication(iomgrconfigapplication_struct* p);
void iomgrgetconfigapplication(iomgrgetconfigapplication_struct* p);
void iomgrupdatemapping(iomgrupdatemapping_struct* p);
void iomgrupdatemapping2(iomgrupdatemapping2_struct* p);
void iomgrreadinputs(iomgrupdateio_struct* p);
void iomgrwriteoutputs(iomgrupdateio_struct* p);
void iomgrstartbuscycle(iomgrstartbuscycle_struct* p);
void iomgrstartbuscycle2(iomgrstartbuscycle2_struct* p);
void iomgrgetbuscycletype(iomgrgetbuscycletype_struct* p);
void iomgrscanmodules(iomgrscanmodules_struct* p);
void iomgrgetmodulediagnosis(iomgrconnector_struct* p);
void iomgridentify(iomgrconnector_struct* p);
void iomgrwatchdogtrigger(iomgrconnector_struct* p);
void iomgrsetdriverproperty(iomgrsetdriverproperty_struct* p);
void iomgrsetdriverproperties(iomgrsetdriverproperties_struct* p);
void iomgrgetdriverproperties(iomgrgetdriverproperties_struct* p);
void iomgrreadparameter(iomgrparameter_struct* p);
void iomgrwriteparameter(iomgrparameter_struct* p);
void iomgrcopyinputbe(iomgrcopy_struct* p);
void iomgrcopyinputle(iomgrcopy_struct* p);
void iomgrcopyoutputbe(iomgrcopy_struct* p);
void iomgrcopyoutputle(iomgrcopy_struct* p);
void iomgrconfigsetdiagnosis(iomgrconfigdiagnosis_struct* p);
void iomgrconfigresetdiagnosis(iomgrconfigdiagnosis_struct* p);
void iomgrconfiggetparameter(iomgrconfiggetparameter_struct* p);
void iomgrconfiggetparametervaluedword(iomgrconfiggetparametervaluedword_struct* p);
void iomgrconfiggetparametervalueword(iomgrconfiggetparametervalueword_struct* p);
void iomgrconfiggetparametervaluebyte(iomgrconfiggetparametervaluebyte_struct* p);
void iomgrconfiggetparametervaluepointer(iomgrconfiggetparametervaluepointer_struct* p);
void iomgrconfiggetfirstconnector(iomgrconfiggetconnectorbytype_struct* p);
void iomgrconfiggetnextconnector(iomgrconfiggetconnectorbytype_struct* p);
void iomgrconfiggetfirstchild(iomgrconfiggetchild_struct* p);
void iomgrconfiggetnextchild(iomgrconfiggetchild_struct* p);
void iomgrconfiggetconnectorlist(iomgrconfiggetconnectorlist_struct* p);
void iomgrconfiggetconnector(iomgrconfiggetconnector_struct* p);

RTS_RESULT CmpIoMgr__Entry(ComponentEntryRecord* pRecord);
}
