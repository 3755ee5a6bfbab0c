// The IEC functions of the I/O manager: each takes its parameter record (IecAbiIo.h), calls the
// native function and stores the answer in the record's last field. A driver written in IEC is
// handed to IEC code as its IEC interface, not as the adapter object the registry knows.
#include "CmpIoMgrInternal.h"

#include "CmpIoDrvIecItf.h"

using namespace iomgr;

namespace {

// The registered driver that IEC code names: an adapter object, or (bIecDriver) an IEC interface.
ObjectBase* DriverFromIec(void* hDriver, bool bIecDriver) {
    // Without the flag the handle is the registry's own key and only needs a cast. The flag
    // decides how the raw pointer is read, so it must describe this very handle and not another
    // driver's.
    if (!bIecDriver) return static_cast<ObjectBase*>(hDriver);
    // An IEC interface is not a key of the registry, so the registered object behind it has to be
    // searched for. The callers pass the outcome on or test it for null themselves.
    return IoDrvFindByIecInterface(static_cast<IecInterfacePart*>(hDriver), nullptr);
}

// What IEC code gets for a registered driver: its IEC interface when it is written in IEC.
void* DriverToIec(ObjectBase* pDriver, RTS_UI32 bIecDriver) {
    // The null test comes first, so callers may pass the outcome of a failed lookup whatever their
    // flag holds. A native driver goes out as the object itself, the same pointer that
    // DriverFromIec takes back with flag 0.
    if (pDriver == nullptr || bIecDriver == 0) return pDriver;
    return IoDrvGetIecInterface(pDriver, nullptr);
}

// Stores an answer in records whose last field is named Result; records that name that field after
// their function assign it directly. C++ evaluates the arguments before the call, so the null test
// in here comes too late for a caller that reads fields of p to build the value. That is why the
// callers below test p once more and choose ERR_PARAMETER, which is then dropped because there is
// no record to hold it.
template <typename Record, typename Value>
void Answer(Record* p, Value value) {
    if (p != nullptr) p->Result = value;
}

}  // namespace

extern "C" {

// Registers nothing, whatever the record holds: the answer is the invalid handle with ERR_FAILED.
// Registration from IEC code goes through iomgrregisterinstance2.
void iomgrregisterinstance(iomgrregisterinstance_struct* p) {
    if (p == nullptr) return;
    if (p->pResult != nullptr) *p->pResult = ERR_FAILED;
    p->IoMgrRegisterInstance = RTS_INVALID_HANDLE;
}

// The record goes on whole and untested, because registering an IEC driver is the adapter's work,
// not the native registry call's.
void iomgrregisterinstance2(iomgrregisterinstance2_struct* p) { IoDrvRegisterInstance2(p); }

void iomgrunregisterinstance(iomgrunregisterinstance_struct* p) { IoDrvUnregisterInstance(p); }

void iomgrgetfirstdriverinstance(iomgrgetfirstdriverinstance_struct* p) {
    if (p == nullptr) return;
    // The flag is required here, unlike in iomgrgetnextdriverinstance: it tells the caller, and
    // DriverToIec below, which kind of pointer the answer is.
    if (p->pbIecDriver == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        p->IoMgrGetFirstDriverInstance = nullptr;
        return;
    }
    ObjectBase* pDriver = IoMgrGetFirstDriverInstance(p->pbIecDriver, p->pResult);
    p->IoMgrGetFirstDriverInstance = DriverToIec(pDriver, *p->pbIecDriver);
}

// One step of a walk in which handle and flag travel as a pair: the flag describes hPrevIoDrv on
// entry and the returned driver on exit. With a native A followed by an IEC driver B, the call
// with A and 0 returns B's IEC interface and sets the flag to 1. Passing both back unchanged lets
// DriverFromIec find B's object again.
void iomgrgetnextdriverinstance(iomgrgetnextdriverinstance_struct* p) {
    if (p == nullptr) return;
    // Without a flag the previous driver counts as native. The local copy still receives the kind
    // of the next driver, so the answer is translated correctly even then.
    RTS_UI32 bIec = p->pbIecDriver != nullptr ? *p->pbIecDriver : 0;
    ObjectBase* pPrevious = DriverFromIec(p->hPrevIoDrv, bIec != 0);
    RTS_RESULT result = ERR_PARAMETER;
    ObjectBase* pNext = pPrevious != nullptr ? IoMgrGetNextDriverInstance(pPrevious, &bIec, &result) : nullptr;
    // An unknown previous driver and the end of the list look the same to the caller: a null
    // answer with ERR_PARAMETER. The caller's flag keeps its old value.
    if (pNext == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        p->IoMgrGetNextDriverInstance = nullptr;
        return;
    }
    if (p->pbIecDriver != nullptr) *p->pbIecDriver = bIec;
    RtsSetResult(p->pResult, result);
    p->IoMgrGetNextDriverInstance = DriverToIec(pNext, bIec);
}

void iomgrconfiggetdriver(iomgrconfiggetdriver_struct* p) {
    if (p == nullptr) return;
    // Set first, so that the early returns below leave a null answer and not what the record held
    // before.
    p->IoMgrConfigGetDriver = nullptr;
    if (p->pConnector == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        return;
    }
    RTS_UI32 bIec = 0;
    ObjectBase* pDriver = nullptr;
    {
        // The pin keeps the driver's record from being reused while it is read. Both fields are
        // copied out inside this block, since the record may go once the pin is released.
        PinGuard pin;
        if (IoDrvInstance* pRecord = FindDriver(p->pConnector->hIoDrv)) {
            pDriver = pRecord->pDriver;
            bIec = pRecord->bIecDriver;
        }
    }
    // Reached when the connector's hIoDrv names no registered driver.
    if (pDriver == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        return;
    }
    if (p->pbIecDriver != nullptr) *p->pbIecDriver = bIec;
    RtsSetResult(p->pResult, ERR_OK);
    p->IoMgrConfigGetDriver = DriverToIec(pDriver, bIec);
}

// A second name for the same function, with the same record.
void iomgrconfiggetiodriver(iomgrconfiggetdriver_struct* p) { iomgrconfiggetdriver(p); }

void iomgrconfiggetconnectorbydriver(iomgrconfiggetconnectorbydriver_struct* p) {
    if (p == nullptr) return;
    // The native function compares registered objects, so an IEC interface must be translated
    // first. A handle that matches no driver goes on as null.
    ObjectBase* pDriver = DriverFromIec(p->hIoDrv, p->bIecDriver != 0);
    p->IoMgrConfigGetConnectorByDriver = IoMgrConfigGetConnectorByDriver(pDriver, p->nIndex, p->pResult);
}

void iomgrupdateconfiguration(iomgrupdateconfiguration_struct* p) {
    if (p == nullptr) return;
    // Takes the internal update instead of IoMgrUpdateConfiguration, because a list from IEC code
    // must also become the stored list. The call can block until other threads have finished
    // reading the list it replaces. The null stands for the application name, which this record
    // does not carry.
    p->IoMgrUpdateConfiguration = UpdateConfigurationStoringList(p->pConnectorList, p->nCount, nullptr);
}

void iomgrupdateconfiguration2(iomgrupdateconfiguration2_struct* p) {
    if (p == nullptr) return;
    // The same path as iomgrupdateconfiguration, but with the name of the application that owns
    // the list.
    p->IoMgrUpdateConfiguration2 =
        UpdateConfigurationStoringList(p->pConnectorList, p->nCount, p->pszConfigApplication);
}

void iomgrreconfigure(iomgrreconfigure_struct* p) {
    if (p != nullptr) p->IoMgrReconfigure = IoMgrReconfigure(p->pConnector, p->pStatus);
}

void iomgrlockenter(iomgrlock_struct* p) {
    // hIoDrv is used as the registry's key without DriverFromIec, since no flag of the record is
    // consulted; it must be the registered object itself. The same holds for the leave call and
    // the property functions below.
    Answer(p, p != nullptr ? IoMgrLockEnter(static_cast<ObjectBase*>(p->hIoDrv), p->ulFlags) : ERR_PARAMETER);
}

void iomgrlockleave(iomgrlock_struct* p) {
    Answer(p, p != nullptr ? IoMgrLockLeave(static_cast<ObjectBase*>(p->hIoDrv), p->ulFlags) : ERR_PARAMETER);
}

void iomgrregisterconfigapplication(iomgrconfigapplication_struct* p) {
    Answer(p, p != nullptr ? IoMgrRegisterConfigApplication(p->pszConfigApplication) : ERR_PARAMETER);
}

void iomgrunregisterconfigapplication(iomgrconfigapplication_struct* p) {
    Answer(p, p != nullptr ? IoMgrUnregisterConfigApplication(p->pszConfigApplication) : ERR_PARAMETER);
}

void iomgrgetconfigapplication(iomgrgetconfigapplication_struct* p) {
    if (p != nullptr) p->IoMgrGetConfigApplication = IoMgrGetConfigApplication(p->pszConfigApplication, p->pnLen);
}

void iomgrupdatemapping(iomgrupdatemapping_struct* p) {
    if (p != nullptr) p->IoMgrUpdateMapping = IoMgrUpdateMapping(p->pTaskMapList, p->nCount);
}

void iomgrupdatemapping2(iomgrupdatemapping2_struct* p) {
    if (p != nullptr) {
        p->IoMgrUpdateMapping2 = IoMgrUpdateMapping2(p->pTaskMapList, p->nCount, p->pszConfigApplication);
    }
}

void iomgrreadinputs(iomgrupdateio_struct* p) { Answer(p, p != nullptr ? IoMgrReadInputs(p->pTaskMap) : ERR_PARAMETER); }

void iomgrwriteoutputs(iomgrupdateio_struct* p) {
    Answer(p, p != nullptr ? IoMgrWriteOutputs(p->pTaskMap) : ERR_PARAMETER);
}

void iomgrstartbuscycle(iomgrstartbuscycle_struct* p) {
    if (p != nullptr) p->IoMgrStartBusCycle = IoMgrStartBusCycle(p->pConnector);
}

void iomgrstartbuscycle2(iomgrstartbuscycle2_struct* p) {
    if (p != nullptr) p->IoMgrStartBusCycle2 = IoMgrStartBusCycle2(p->pConnector, p->ulBusCycleType);
}

void iomgrgetbuscycletype(iomgrgetbuscycletype_struct* p) {
    if (p != nullptr) p->IoMgrGetBusCycleType = IoMgrGetBusCycleType(p->pConnector, p->pResult);
}

void iomgrscanmodules(iomgrscanmodules_struct* p) {
    if (p != nullptr) p->IoMgrScanModules = IoMgrScanModules(p->pConnector, p->ppConnectorList, p->pnCount);
}

void iomgrgetmodulediagnosis(iomgrconnector_struct* p) {
    Answer(p, p != nullptr ? IoMgrGetModuleDiagnosis(p->pConnector) : ERR_PARAMETER);
}

void iomgridentify(iomgrconnector_struct* p) { Answer(p, p != nullptr ? IoMgrIdentify(p->pConnector) : ERR_PARAMETER); }

void iomgrwatchdogtrigger(iomgrconnector_struct* p) {
    Answer(p, p != nullptr ? IoMgrWatchdogTrigger(p->pConnector) : ERR_PARAMETER);
}

void iomgrsetdriverproperty(iomgrsetdriverproperty_struct* p) {
    if (p != nullptr) {
        p->IoMgrSetDriverProperty = IoMgrSetDriverProperty(static_cast<ObjectBase*>(p->hIoDrv), p->ulProperty, p->bSet);
    }
}

void iomgrsetdriverproperties(iomgrsetdriverproperties_struct* p) {
    if (p != nullptr) {
        p->IoMgrSetDriverProperties = IoMgrSetDriverProperties(static_cast<ObjectBase*>(p->hIoDrv), p->ulProperties);
    }
}

void iomgrgetdriverproperties(iomgrgetdriverproperties_struct* p) {
    if (p != nullptr) {
        // The caller gets the address of the live property word, so it must not be used after the
        // driver is unregistered, when the record can be reclaimed.
        p->IoMgrGetDriverProperties = IoMgrGetDriverProperties(static_cast<ObjectBase*>(p->hIoDrv), p->ppulProperties);
    }
}

// Reading and writing share one record, and pData is the target here but the source in
// iomgrwriteparameter. Size and offset count bits: two bytes that start at byte 2 of the value are
// size 16, offset 16.
void iomgrreadparameter(iomgrparameter_struct* p) {
    Answer(p, p != nullptr ? IoMgrReadParameter(p->wModuleType, p->ulInstance, p->ulParameterId, p->pData,
                                                p->ulBitSize, p->ulBitOffset)
                           : ERR_PARAMETER);
}

void iomgrwriteparameter(iomgrparameter_struct* p) {
    Answer(p, p != nullptr ? IoMgrWriteParameter(p->wModuleType, p->ulInstance, p->ulParameterId, p->pData,
                                                 p->ulBitSize, p->ulBitOffset)
                           : ERR_PARAMETER);
}

// The four copy functions share a record in which pBuffer changes its role: the source for inputs,
// the destination for outputs.
void iomgrcopyinputbe(iomgrcopy_struct* p) { Answer(p, p != nullptr ? IoMgrCopyInputBE(p->pChannel, p->pBuffer) : ERR_PARAMETER); }
void iomgrcopyinputle(iomgrcopy_struct* p) { Answer(p, p != nullptr ? IoMgrCopyInputLE(p->pChannel, p->pBuffer) : ERR_PARAMETER); }
void iomgrcopyoutputbe(iomgrcopy_struct* p) {
    Answer(p, p != nullptr ? IoMgrCopyOutputBE(p->pChannel, p->pBuffer) : ERR_PARAMETER);
}
void iomgrcopyoutputle(iomgrcopy_struct* p) {
    Answer(p, p != nullptr ? IoMgrCopyOutputLE(p->pChannel, p->pBuffer) : ERR_PARAMETER);
}

void iomgrconfigsetdiagnosis(iomgrconfigdiagnosis_struct* p) {
    Answer(p, p != nullptr ? IoMgrConfigSetDiagnosis(p->pConnector, p->ulFlags) : ERR_PARAMETER);
}

void iomgrconfigresetdiagnosis(iomgrconfigdiagnosis_struct* p) {
    Answer(p, p != nullptr ? IoMgrConfigResetDiagnosis(p->pConnector, p->ulFlags) : ERR_PARAMETER);
}

void iomgrconfiggetparameter(iomgrconfiggetparameter_struct* p) {
    if (p != nullptr) p->IoMgrConfigGetParameter = IoMgrConfigGetParameter(p->pConnector, p->ulParameterId);
}

// In this and the next three functions the answer field holds the value itself, so an error can
// only be told through pResult.
void iomgrconfiggetparametervaluedword(iomgrconfiggetparametervaluedword_struct* p) {
    if (p != nullptr) p->IoMgrConfigGetParameterValueDword = IoMgrConfigGetParameterValueDword(p->pParameter, p->pResult);
}

void iomgrconfiggetparametervalueword(iomgrconfiggetparametervalueword_struct* p) {
    if (p != nullptr) p->IoMgrConfigGetParameterValueWord = IoMgrConfigGetParameterValueWord(p->pParameter, p->pResult);
}

void iomgrconfiggetparametervaluebyte(iomgrconfiggetparametervaluebyte_struct* p) {
    if (p != nullptr) p->IoMgrConfigGetParameterValueByte = IoMgrConfigGetParameterValueByte(p->pParameter, p->pResult);
}

void iomgrconfiggetparametervaluepointer(iomgrconfiggetparametervaluepointer_struct* p) {
    if (p != nullptr) {
        p->IoMgrConfigGetParameterValuePointer = IoMgrConfigGetParameterValuePointer(p->pParameter, p->pResult);
    }
}

void iomgrconfiggetfirstconnector(iomgrconfiggetconnectorbytype_struct* p) {
    if (p != nullptr) p->Result = IoMgrConfigGetFirstConnector(p->pConnectorList, p->pnCount, p->wType);
}

// Shares its record with iomgrconfiggetfirstconnector, but pConnectorList now has to hold the
// connector found last, not the start of the list.
void iomgrconfiggetnextconnector(iomgrconfiggetconnectorbytype_struct* p) {
    if (p != nullptr) p->Result = IoMgrConfigGetNextConnector(p->pConnectorList, p->pnCount, p->wType);
}

void iomgrconfiggetfirstchild(iomgrconfiggetchild_struct* p) {
    if (p != nullptr) p->Result = IoMgrConfigGetFirstChild(p->pConnectorList, p->pnCount, p->pFather);
}

// As with the connectors, pConnectorList carries the previous child here, while pFather stays the
// same through the walk.
void iomgrconfiggetnextchild(iomgrconfiggetchild_struct* p) {
    if (p != nullptr) p->Result = IoMgrConfigGetNextChild(p->pConnectorList, p->pnCount, p->pFather);
}

void iomgrconfiggetconnectorlist(iomgrconfiggetconnectorlist_struct* p) {
    if (p != nullptr) p->IoMgrConfigGetConnectorList = IoMgrConfigGetConnectorList(p->ppConnectorList, p->pnCount);
}

void iomgrconfiggetconnector(iomgrconfiggetconnector_struct* p) {
    if (p != nullptr) {
        p->IoMgrConfigGetConnector = IoMgrConfigGetConnector(p->pConnectorList, p->pnCount, p->wType, p->ulInstance);
    }
}

}  // extern "C"
