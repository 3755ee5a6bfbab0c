/* The records that an application's I/O configuration, the I/O drivers and the I/O manager hand
 * each other in memory on this host: the configuration tree (connectors and their parameters),
 * the task maps and their entries, the channel description of the copy functions, the driver
 * interfaces as tables of native functions, the parameter blocks with which the runtime calls
 * the methods of a driver written in IEC, and the parameter records of the I/O manager's IEC
 * functions.
 *
 * Part of the host ABI (IecAbi.h includes it): plain C, <stddef.h> and <stdint.h> only, every
 * pointer, handle and table word pointer-sized, natural alignment. Sizes of these records are
 * sizeof on this host: a list of connectors is an array of IoConfigConnector, and the module
 * list a driver hands out from a scan is such an array too.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "IecAbi.h"

#ifdef __cplusplus
extern "C" {
#define IECABIIO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define IECABIIO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ------------------------------------------------------------------------------------------ */
/* The configuration tree                                                                      */

/* IoConfigParameter.Flags */
#define IO_PARAMETER_FLAG_POINTER 0x2u  /* Value holds the address of the value */
#define IO_PARAMETER_FLAG_INPLACE 0x4u  /* Value holds the value itself (at most 32 bits) */
#define IO_PARAMETER_FLAG_ONLINE 0x30u  /* added to the parameters an online request brings */

/* Type classes of parameter values the runtime tells apart. */
#define IO_PARAMETER_TYPE_WORD 3
#define IO_PARAMETER_TYPE_STRING 16
#define IO_PARAMETER_TYPE_WSTRING 17

/* The parameter that carries a driver's watchdog time in milliseconds (a WORD). */
#define IO_PARAMETER_ID_WATCHDOG_TIME 0x70000001u

/* One parameter of a connector. A value held in place lies in the low bytes of Value (this
 * host is little-endian). */
typedef struct IoConfigParameter {
    uint32_t ParameterId;    /* key of the binary search; the array is normally sorted by it */
    uintptr_t Value;         /* IO_PARAMETER_FLAG_POINTER: the value's address; _INPLACE: the value */
    uint16_t Type;           /* type class of the value */
    uint16_t BitSize;        /* size of the value in bits */
    uint32_t Flags;          /* IO_PARAMETER_FLAG_* */
    uintptr_t DriverSpecific; /* the driver's; 0 in the parameters of an online request */
} IoConfigParameter;

/* IoConfigConnector.Flags bits that the I/O manager writes; all others are the drivers'. */
#define IO_CONNECTOR_FLAG_CONFIGURED 0x10u   /* the connector has a driver (after each update) */
#define IO_CONNECTOR_FLAGS_NO_DRIVER 0xF0u   /* a root without driver and its direct children */

/* One connector (device, module, slot) of the configuration tree, laid out by the application;
 * a list of them starts with the root. */
typedef struct IoConfigConnector {
    uint16_t Type;                      /* module type id */
    uint16_t Options;                   /* written by the online scan before a scan */
    uint32_t Flags;
    struct ObjectBase* hIoDrv;          /* the driver that serves it, set by that driver; 0 or -1 none */
    uint32_t NumParameters;
    IoConfigParameter* pParameters;
    struct IoConfigConnector* pFather;  /* null for the root */
} IoConfigConnector;

/* How a driver moves one channel between its process image and the IEC variable (what the copy
 * functions read). */
typedef struct IoChannelMap {
    IoConfigParameter* pParameter;  /* the channel's parameter */
    uint8_t* pIecAddress;           /* the IEC variable */
    uint16_t ParameterBitOffset;    /* bit offset of the channel in the driver's image */
    uint16_t IecAddressBitOffset;   /* bit offset from pIecAddress */
    uint16_t BitSize;
    uint16_t BaseType;              /* low byte: the type class of one element */
    uintptr_t DriverSpecific;       /* the driver's */
} IoChannelMap;

/* One entry of a task map: a connector and what its driver moves for the task. */
typedef struct IoConnectorMap {
    IoConfigConnector* pConnector;
    uint32_t NumEntries;            /* written by the manager: the length of the run of entries of
                                       one driver that begins here (in the run's first entry) */
    IoChannelMap* pChannelMapList;  /* the driver's; the manager neither reads nor writes them */
    uint32_t NumChannels;
} IoConnectorMap;

/* IoTaskMap.Type */
#define IO_TASKMAP_TYPE_INPUTS 1
#define IO_TASKMAP_TYPE_OUTPUTS 2

/* The I/O of one task in one direction. */
typedef struct IoTaskMap {
    uint32_t TaskId;        /* the task's index in the configuration application; the manager
                               replaces it by the task's id */
    uint16_t Type;          /* IO_TASKMAP_TYPE_* */
    uint16_t NumConnectorMaps;
    IoConnectorMap* pConnectorMaps;
} IoTaskMap;

/* ------------------------------------------------------------------------------------------ */
/* Native driver interfaces                                                                    */
/*
 * A driver is an ObjectBase object (CmpStd.h) that answers QueryInterface for the ids below
 * with a table of native functions. Word 0 of every table is pBase, the object; every method
 * gets the hInstance of that object first.
 */
struct ObjectBase;

#define IO_ITF_DRIVER 16u         /* IoDrvInterface */
#define IO_ITF_PARAMETER_35 35u   /* IoDrvParameterItf35: parameters by record */
#define IO_ITF_PARAMETER 57u      /* IoDrvParameterItf: parameters by id */
#define IO_ITF_NOMINATE 62u       /* IoDrvNominateItf */
#define IO_ITF_EXTRA_44 44u       /* answered by the adapter of IEC drivers, never asked for */
#define IO_ITF_EXTRA_153 153u

/* What a driver hands out from IoDrvGetInfo; the runtime reads the name only. */
typedef struct IoDrvInfo {
    uint32_t ulVersion;
    uint32_t ulFlags;
    char szDriverName[32];
} IoDrvInfo;

typedef uint32_t (*PF_IODRV_GETINFO)(void* hInstance, IoDrvInfo** ppInfo);
typedef uint32_t (*PF_IODRV_CONNECTOR)(void* hInstance, IoConfigConnector* pConnector);
typedef uint32_t (*PF_IODRV_CONNECTORMAP)(void* hInstance, IoConnectorMap* pConnectorMapList, int32_t nCount);
typedef uint32_t (*PF_IODRV_SCANMODULES)(void* hInstance, IoConfigConnector* pConnector,
                                         IoConfigConnector** ppConnectorList, int32_t* pnCount);
typedef uint32_t (*PF_IODRV_UPDATECONFIGURATION)(void* hInstance, IoConfigConnector* pConnectorList, int32_t nCount);
typedef uint32_t (*PF_IODRV_UPDATEMAPPING)(void* hInstance, IoTaskMap* pTaskMapList, int32_t nCount);
typedef uint32_t (*PF_IODRV_PARAMETER_35)(void* hInstance, IoConfigConnector* pConnector,
                                          IoConfigParameter* pParameter, void* pData, uint32_t ulBitSize,
                                          uint32_t ulBitOffset);
typedef uint32_t (*PF_IODRV_PARAMETER)(void* hInstance, IoConfigConnector* pConnector, uint32_t ulParameterId,
                                       void* pData, uint32_t ulBitSize, uint32_t ulBitOffset);
typedef uint32_t (*PF_IODRV_ONEARG)(void* hInstance, uintptr_t ulArgument);

/* Interface 16. Words 1 and 2 are not read by the I/O manager. A result of 29 from
 * IoDrvUpdateConfiguration or IoDrvUpdateMapping says that the driver's code raised an
 * exception; IoDrvScanModules answers 10 while further modules follow. */
typedef struct IoDrvInterface {
    struct ObjectBase* pBase;
    void* pReserved1;
    void* pReserved2;
    PF_IODRV_GETINFO IoDrvGetInfo;
    PF_IODRV_CONNECTOR IoDrvGetModuleDiagnosis;  /* null connector: the whole driver */
    PF_IODRV_CONNECTOR IoDrvIdentify;
    PF_IODRV_CONNECTORMAP IoDrvReadInputs;       /* the first entry of a run, its length */
    PF_IODRV_SCANMODULES IoDrvScanModules;
    PF_IODRV_CONNECTOR IoDrvStartBusCycle;
    PF_IODRV_UPDATECONFIGURATION IoDrvUpdateConfiguration;  /* (null, 0): drop the configuration */
    PF_IODRV_UPDATEMAPPING IoDrvUpdateMapping;              /* (null, 0): drop the mapping */
    PF_IODRV_CONNECTOR IoDrvWatchdogTrigger;     /* null connector from the watchdog task */
    PF_IODRV_CONNECTORMAP IoDrvWriteOutputs;
} IoDrvInterface;

/* Interface 35. */
typedef struct IoDrvParameterItf35 {
    struct ObjectBase* pBase;
    PF_IODRV_PARAMETER_35 IoDrvReadParameter;
    PF_IODRV_PARAMETER_35 IoDrvWriteParameter;
} IoDrvParameterItf35;

/* Interface 57. */
typedef struct IoDrvParameterItf {
    struct ObjectBase* pBase;
    PF_IODRV_PARAMETER IoDrvReadParameter;
    PF_IODRV_PARAMETER IoDrvWriteParameter;
} IoDrvParameterItf;

/* Interface 62. */
typedef struct IoDrvNominateItf {
    struct ObjectBase* pBase;
    PF_IODRV_CONNECTOR IoDrvNominate;
} IoDrvNominateItf;

/* Interfaces 153 (four methods) and 44 (five methods) of the adapter: one argument each. */
typedef struct IoDrvExtraItf153 {
    struct ObjectBase* pBase;
    PF_IODRV_ONEARG Method[4];
} IoDrvExtraItf153;
typedef struct IoDrvExtraItf44 {
    struct ObjectBase* pBase;
    PF_IODRV_ONEARG Method[5];
} IoDrvExtraItf44;

/* ------------------------------------------------------------------------------------------ */
/* Drivers written in IEC                                                                      */
/*
 * A driver written as an IEC function block follows the object conventions of IecAbi.h: an
 * interface reference (IecInterfacePart*) points at the place in the instance that holds the
 * interface's method table; entry 0 is that place's offset in the instance, every further entry
 * the cell of one method. The runtime calls a method with SysCpuCallIecFuncWithParams and one of
 * the blocks below: the instance first, then the method's arguments, then its result.
 *
 * Method-table entries the runtime uses: base interface: 1 AddRef, 5 QueryInterface, 6 Release;
 * interface 16: 1 GetInfo, 2 GetModuleDiagnosis, 3 Identify, 4 ReadInputs, 5 ScanModules,
 * 6 StartBusCycle, 7 UpdateConfiguration, 8 UpdateMapping, 9 WatchdogTrigger, 10 WriteOutputs;
 * interfaces 35 and 57: 1 ReadParameter, 2 WriteParameter; interface 62: 1 Nominate;
 * interfaces 153 and 44: four and five methods of one argument.
 */
#define IODRV_IEC_BASE_ADDREF 1
#define IODRV_IEC_BASE_QUERYINTERFACE 5
#define IODRV_IEC_BASE_RELEASE 6

/* AddRef, Release */
typedef struct IoDrvIecRefMethod {
    void* pThis;
    uint32_t Result;
} IoDrvIecRefMethod;

/* QueryInterface: the answer points at a cell that holds the asked interface's reference; null
 * when the instance does not implement it. */
typedef struct IoDrvIecQueryInterfaceMethod {
    void* pThis;
    uint32_t ulItfId;
    uint32_t* pResult;
    IecInterfacePart* const* QueryInterface;
} IoDrvIecQueryInterfaceMethod;

typedef struct IoDrvIecGetInfoMethod {
    void* pThis;
    IoDrvInfo** ppInfo;
    uint32_t Result;
} IoDrvIecGetInfoMethod;

/* GetModuleDiagnosis, Identify, StartBusCycle, WatchdogTrigger, Nominate */
typedef struct IoDrvIecConnectorMethod {
    void* pThis;
    IoConfigConnector* pConnector;
    uint32_t Result;
} IoDrvIecConnectorMethod;

/* ReadInputs, WriteOutputs */
typedef struct IoDrvIecConnectorMapMethod {
    void* pThis;
    IoConnectorMap* pConnectorMapList;
    int32_t nCount;
    uint32_t Result;
} IoDrvIecConnectorMapMethod;

typedef struct IoDrvIecScanModulesMethod {
    void* pThis;
    IoConfigConnector* pConnector;
    IoConfigConnector** ppConnectorList;
    int32_t* pnCount;
    uint32_t Result;
} IoDrvIecScanModulesMethod;

typedef struct IoDrvIecUpdateConfigurationMethod {
    void* pThis;
    IoConfigConnector* pConnectorList;
    int32_t nCount;
    uint32_t Result;
} IoDrvIecUpdateConfigurationMethod;

typedef struct IoDrvIecUpdateMappingMethod {
    void* pThis;
    IoTaskMap* pTaskMapList;
    int32_t nCount;
    uint32_t Result;
} IoDrvIecUpdateMappingMethod;

/* ReadParameter, WriteParameter of interface 35 */
typedef struct IoDrvIecParameter35Method {
    void* pThis;
    IoConfigConnector* pConnector;
    IoConfigParameter* pParameter;
    void* pData;
    uint32_t ulBitSize;
    uint32_t ulBitOffset;
    uint32_t Result;
} IoDrvIecParameter35Method;

/* ReadParameter, WriteParameter of interface 57 */
typedef struct IoDrvIecParameterMethod {
    void* pThis;
    IoConfigConnector* pConnector;
    uint32_t ulParameterId;
    void* pData;
    uint32_t ulBitSize;
    uint32_t ulBitOffset;
    uint32_t Result;
} IoDrvIecParameterMethod;

/* The methods of interfaces 153 and 44 */
typedef struct IoDrvIecOneArgMethod {
    void* pThis;
    uintptr_t ulArgument;
    uint32_t Result;
} IoDrvIecOneArgMethod;

/* ------------------------------------------------------------------------------------------ */
/* IEC functions of the I/O manager                                                            */
/*
 * Driver handles in these records are the objects the registry knows (for a driver written in
 * IEC: the handle its registration returned); where a record carries bIecDriver, a driver
 * written in IEC is named by its IEC interface instead.
 */

typedef struct iomgrregisterinstance_struct {
    struct ObjectBase* pDriver;
    uint32_t* pResult;
    void* IoMgrRegisterInstance;
} iomgrregisterinstance_struct;

/* Registers a driver written in IEC: pItf is its base interface; the handle is what its
 * connectors' hIoDrv must hold. The first word is not read. */
typedef struct iomgrregisterinstance2_struct {
    uint32_t ulClassId;
    IecInterfacePart* pItf;
    uint32_t* pResult;
    void* IoMgrRegisterInstance2;
} iomgrregisterinstance2_struct;

typedef struct iomgrunregisterinstance_struct {
    void* hIoDrv;
    uint32_t IoMgrUnregisterInstance;
} iomgrunregisterinstance_struct;

typedef struct iomgrgetfirstdriverinstance_struct {
    uint32_t* pbIecDriver;
    uint32_t* pResult;
    void* IoMgrGetFirstDriverInstance;
} iomgrgetfirstdriverinstance_struct;

typedef struct iomgrgetnextdriverinstance_struct {
    void* hPrevIoDrv;
    uint32_t* pbIecDriver;  /* in: hPrevIoDrv is an IEC interface; out: the answer is one */
    uint32_t* pResult;
    void* IoMgrGetNextDriverInstance;
} iomgrgetnextdriverinstance_struct;

/* iomgrconfiggetdriver and iomgrconfiggetiodriver */
typedef struct iomgrconfiggetdriver_struct {
    IoConfigConnector* pConnector;
    uint32_t* pbIecDriver;
    uint32_t* pResult;
    void* IoMgrConfigGetDriver;
} iomgrconfiggetdriver_struct;

typedef struct iomgrconfiggetconnectorbydriver_struct {
    void* hIoDrv;
    uint32_t bIecDriver;
    int32_t nIndex;
    uint32_t* pResult;
    IoConfigConnector* IoMgrConfigGetConnectorByDriver;
} iomgrconfiggetconnectorbydriver_struct;

typedef struct iomgrupdateconfiguration_struct {
    IoConfigConnector* pConnectorList;
    int32_t nCount;
    uint32_t IoMgrUpdateConfiguration;
} iomgrupdateconfiguration_struct;

typedef struct iomgrupdateconfiguration2_struct {
    IoConfigConnector* pConnectorList;
    int32_t nCount;
    const char* pszConfigApplication;
    uint32_t IoMgrUpdateConfiguration2;
} iomgrupdateconfiguration2_struct;

typedef struct iomgrupdatemapping_struct {
    IoTaskMap* pTaskMapList;
    int32_t nCount;
    uint32_t IoMgrUpdateMapping;
} iomgrupdatemapping_struct;

typedef struct iomgrupdatemapping2_struct {
    IoTaskMap* pTaskMapList;
    int32_t nCount;
    const char* pszConfigApplication;
    uint32_t IoMgrUpdateMapping2;
} iomgrupdatemapping2_struct;

typedef struct iomgrreconfigure_struct {
    IoConfigConnector* pConnector;
    uint32_t* pStatus;  /* 2 done, 3 failed */
    uint32_t IoMgrReconfigure;
} iomgrreconfigure_struct;

/* iomgrlockenter, iomgrlockleave */
typedef struct iomgrlock_struct {
    void* hIoDrv;
    uint32_t ulFlags;
    uint32_t Result;
} iomgrlock_struct;

/* iomgrregisterconfigapplication, iomgrunregisterconfigapplication */
typedef struct iomgrconfigapplication_struct {
    const char* pszConfigApplication;
    uint32_t Result;
} iomgrconfigapplication_struct;

typedef struct iomgrgetconfigapplication_struct {
    char* pszConfigApplication;
    int32_t* pnLen;
    uint32_t IoMgrGetConfigApplication;
} iomgrgetconfigapplication_struct;

/* iomgrreadinputs, iomgrwriteoutputs: the task's map of that direction */
typedef struct iomgrupdateio_struct {
    IoTaskMap* pTaskMap;
    uint32_t Result;
} iomgrupdateio_struct;

typedef struct iomgrstartbuscycle_struct {
    IoConfigConnector* pConnector;
    uint32_t IoMgrStartBusCycle;
} iomgrstartbuscycle_struct;

typedef struct iomgrstartbuscycle2_struct {
    IoConfigConnector* pConnector;
    uint32_t ulBusCycleType;
    uint32_t IoMgrStartBusCycle2;
} iomgrstartbuscycle2_struct;

typedef struct iomgrgetbuscycletype_struct {
    IoConfigConnector* pConnector;
    uint32_t* pResult;
    uint32_t IoMgrGetBusCycleType;
} iomgrgetbuscycletype_struct;

typedef struct iomgrscanmodules_struct {
    IoConfigConnector* pConnector;
    IoConfigConnector** ppConnectorList;
    int32_t* pnCount;
    uint32_t IoMgrScanModules;
} iomgrscanmodules_struct;

/* iomgrgetmodulediagnosis, iomgridentify, iomgrwatchdogtrigger */
typedef struct iomgrconnector_struct {
    IoConfigConnector* pConnector;
    uint32_t Result;
} iomgrconnector_struct;

typedef struct iomgrsetdriverproperty_struct {
    void* hIoDrv;
    uint32_t ulProperty;
    uint32_t bSet;
    uint32_t IoMgrSetDriverProperty;
} iomgrsetdriverproperty_struct;

typedef struct iomgrsetdriverproperties_struct {
    void* hIoDrv;
    uint32_t ulProperties;
    uint32_t IoMgrSetDriverProperties;
} iomgrsetdriverproperties_struct;

typedef struct iomgrgetdriverproperties_struct {
    void* hIoDrv;
    uint32_t** ppulProperties;
    uint32_t IoMgrGetDriverProperties;
} iomgrgetdriverproperties_struct;

/* iomgrreadparameter, iomgrwriteparameter */
typedef struct iomgrparameter_struct {
    uint16_t wModuleType;
    uint32_t ulInstance;
    uint32_t ulParameterId;
    void* pData;
    uint32_t ulBitSize;
    uint32_t ulBitOffset;
    uint32_t Result;
} iomgrparameter_struct;

/* iomgrcopyinputle, iomgrcopyinputbe (pBuffer: the source), iomgrcopyoutputle,
 * iomgrcopyoutputbe (pBuffer: the destination) */
typedef struct iomgrcopy_struct {
    IoChannelMap* pChannel;
    void* pBuffer;
    uint32_t Result;
} iomgrcopy_struct;

/* iomgrconfigsetdiagnosis, iomgrconfigresetdiagnosis */
typedef struct iomgrconfigdiagnosis_struct {
    IoConfigConnector* pConnector;
    uint32_t ulFlags;
    uint32_t Result;
} iomgrconfigdiagnosis_struct;

typedef struct iomgrconfiggetparameter_struct {
    IoConfigConnector* pConnector;
    uint32_t ulParameterId;
    IoConfigParameter* IoMgrConfigGetParameter;
} iomgrconfiggetparameter_struct;

typedef struct iomgrconfiggetparametervaluedword_struct {
    IoConfigParameter* pParameter;
    uint32_t* pResult;
    uint32_t IoMgrConfigGetParameterValueDword;
} iomgrconfiggetparametervaluedword_struct;

typedef struct iomgrconfiggetparametervalueword_struct {
    IoConfigParameter* pParameter;
    uint32_t* pResult;
    uint16_t IoMgrConfigGetParameterValueWord;
} iomgrconfiggetparametervalueword_struct;

typedef struct iomgrconfiggetparametervaluebyte_struct {
    IoConfigParameter* pParameter;
    uint32_t* pResult;
    uint8_t IoMgrConfigGetParameterValueByte;
} iomgrconfiggetparametervaluebyte_struct;

typedef struct iomgrconfiggetparametervaluepointer_struct {
    IoConfigParameter* pParameter;
    uint32_t* pResult;
    void* IoMgrConfigGetParameterValuePointer;
} iomgrconfiggetparametervaluepointer_struct;

/* iomgrconfiggetfirstconnector; iomgrconfiggetnextconnector passes the connector after which
 * the search goes on in pConnectorList */
typedef struct iomgrconfiggetconnectorbytype_struct {
    IoConfigConnector* pConnectorList;
    int32_t* pnCount;
    uint16_t wType;
    IoConfigConnector* Result;
} iomgrconfiggetconnectorbytype_struct;

/* iomgrconfiggetfirstchild; iomgrconfiggetnextchild passes the child after which the search
 * goes on in pConnectorList */
typedef struct iomgrconfiggetchild_struct {
    IoConfigConnector* pConnectorList;
    int32_t* pnCount;
    IoConfigConnector* pFather;
    IoConfigConnector* Result;
} iomgrconfiggetchild_struct;

typedef struct iomgrconfiggetconnectorlist_struct {
    IoConfigConnector** ppConnectorList;
    int32_t* pnCount;
    uint32_t IoMgrConfigGetConnectorList;
} iomgrconfiggetconnectorlist_struct;

typedef struct iomgrconfiggetconnector_struct {
    IoConfigConnector* pConnectorList;
    int32_t* pnCount;
    uint16_t wType;
    uint32_t ulInstance;
    IoConfigConnector* IoMgrConfigGetConnector;
} iomgrconfiggetconnector_struct;

/* ------------------------------------------------------------------------------------------ */
/* Layout checks (LP64)                                                                        */

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
IECABIIO_STATIC_ASSERT(offsetof(IoConfigParameter, Value) == 8, "IoConfigParameter");
IECABIIO_STATIC_ASSERT(offsetof(IoConfigParameter, Type) == 16, "IoConfigParameter");
IECABIIO_STATIC_ASSERT(offsetof(IoConfigParameter, BitSize) == 18, "IoConfigParameter");
IECABIIO_STATIC_ASSERT(offsetof(IoConfigParameter, Flags) == 20, "IoConfigParameter");
IECABIIO_STATIC_ASSERT(offsetof(IoConfigParameter, DriverSpecific) == 24, "IoConfigParameter");
IECABIIO_STATIC_ASSERT(sizeof(IoConfigParameter) == 32, "IoConfigParameter");
IECABIIO_STATIC_ASSERT(offsetof(IoConfigConnector, Flags) == 4, "IoConfigConnector");
IECABIIO_STATIC_ASSERT(offsetof(IoConfigConnector, hIoDrv) == 8, "IoConfigConnector");
IECABIIO_STATIC_ASSERT(offsetof(IoConfigConnector, NumParameters) == 16, "IoConfigConnector");
IECABIIO_STATIC_ASSERT(offsetof(IoConfigConnector, pParameters) == 24, "IoConfigConnector");
IECABIIO_STATIC_ASSERT(offsetof(IoConfigConnector, pFather) == 32, "IoConfigConnector");
IECABIIO_STATIC_ASSERT(sizeof(IoConfigConnector) == 40, "IoConfigConnector");
IECABIIO_STATIC_ASSERT(offsetof(IoChannelMap, pIecAddress) == 8, "IoChannelMap");
IECABIIO_STATIC_ASSERT(offsetof(IoChannelMap, ParameterBitOffset) == 16, "IoChannelMap");
IECABIIO_STATIC_ASSERT(offsetof(IoChannelMap, BaseType) == 22, "IoChannelMap");
IECABIIO_STATIC_ASSERT(sizeof(IoChannelMap) == 32, "IoChannelMap");
IECABIIO_STATIC_ASSERT(offsetof(IoConnectorMap, NumEntries) == 8, "IoConnectorMap");
IECABIIO_STATIC_ASSERT(offsetof(IoConnectorMap, pChannelMapList) == 16, "IoConnectorMap");
IECABIIO_STATIC_ASSERT(sizeof(IoConnectorMap) == 32, "IoConnectorMap");
IECABIIO_STATIC_ASSERT(offsetof(IoTaskMap, Type) == 4, "IoTaskMap");
IECABIIO_STATIC_ASSERT(offsetof(IoTaskMap, NumConnectorMaps) == 6, "IoTaskMap");
IECABIIO_STATIC_ASSERT(offsetof(IoTaskMap, pConnectorMaps) == 8, "IoTaskMap");
IECABIIO_STATIC_ASSERT(sizeof(IoTaskMap) == 16, "IoTaskMap");
IECABIIO_STATIC_ASSERT(offsetof(IoDrvInfo, szDriverName) == 8, "IoDrvInfo");
IECABIIO_STATIC_ASSERT(offsetof(IoDrvInterface, IoDrvGetInfo) == 3 * 8, "IoDrvInterface");
IECABIIO_STATIC_ASSERT(offsetof(IoDrvInterface, IoDrvWriteOutputs) == 12 * 8, "IoDrvInterface");
IECABIIO_STATIC_ASSERT(offsetof(IoDrvNominateItf, IoDrvNominate) == 8, "IoDrvNominateItf");
IECABIIO_STATIC_ASSERT(offsetof(IoDrvIecQueryInterfaceMethod, QueryInterface) == 24, "QueryInterface block");
IECABIIO_STATIC_ASSERT(offsetof(IoDrvIecConnectorMapMethod, Result) == 20, "ReadInputs block");
IECABIIO_STATIC_ASSERT(offsetof(IoDrvIecParameterMethod, pData) == 24, "ReadParameter block");
IECABIIO_STATIC_ASSERT(offsetof(IoDrvIecParameterMethod, Result) == 40, "ReadParameter block");
IECABIIO_STATIC_ASSERT(offsetof(iomgrregisterinstance2_struct, pItf) == 8, "iomgrregisterinstance2");
IECABIIO_STATIC_ASSERT(offsetof(iomgrregisterinstance2_struct, IoMgrRegisterInstance2) == 24, "iomgrregisterinstance2");
IECABIIO_STATIC_ASSERT(offsetof(iomgrupdateio_struct, Result) == 8, "iomgrreadinputs");
IECABIIO_STATIC_ASSERT(offsetof(iomgrupdateconfiguration2_struct, pszConfigApplication) == 16, "iomgrupdateconfiguration2");
IECABIIO_STATIC_ASSERT(offsetof(iomgrparameter_struct, pData) == 16, "iomgrreadparameter");
IECABIIO_STATIC_ASSERT(offsetof(iomgrparameter_struct, Result) == 32, "iomgrreadparameter");
IECABIIO_STATIC_ASSERT(offsetof(iomgrconfiggetconnector_struct, IoMgrConfigGetConnector) == 24, "iomgrconfiggetconnector");
#endif

#undef IECABIIO_STATIC_ASSERT

#ifdef __cplusplus
}
#endif
