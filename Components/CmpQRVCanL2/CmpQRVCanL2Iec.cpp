// The IEC functions of CmpQRVCanL2 and both export tables.
#include "CmpQRVCanL2Private.h"

#include "CmpAppItf.h"
#include "CmpQRVMemBlockManItf.h"

using namespace cl2;

namespace {
// The application whose code calls: the one holding the record, else that of the calling task.
ApplicationRecord* CallerApp(const void* record) {
    // Both callers, cl2_driveropenh and cl2_createarrayreceiver, pass their own parameter block p
    // as the record, so the place where the arguments lie tells which application is calling. This
    // lookup comes first because it depends on the call itself and not on which task happens to
    // run it. Only the address of the record counts here, its fields are not read, which is why
    // one function serves wrappers with different parameter structs.
    ApplicationRecord* app = qrvframe::ApplicationOf(record);
    // The fallback covers a record that ApplicationOf assigns to no application. Whatever
    // AppGetCurrent returns is handed on without a check: it becomes the application argument of
    // OpenH, where it decides with which application the handle is closed, and of
    // CreateArrayReceiver, where it decides in which application the array must lie. A change to
    // the order of the two lookups would therefore change both the lifetime of handles and the
    // array check.
    return app != nullptr ? app : AppGetCurrent(nullptr);
}
// What application code keeps of a handle or receiver made on the heap: its id, which names
// nothing once it is gone (the next handle or receiver may take its block).
QRV_HANDLE IecId(const void* object) { return Live().IdOf(object); }
}  // namespace

// In these wrappers p is the parameter record of the call, and each one unpacks it into the native
// function of the same purpose. Handles arrive untyped, and static_cast only gives them the type
// the native signature wants; it neither checks nor translates them. A driver or receiver value
// may be an id made by IecId instead of an address, so no wrapper may dereference it. Messages,
// and the handle from cl2_driveropenp, are passed back as plain pointers. When IecMemoryIsOwn
// refuses the memory, cl2_driveropenp returns a null handle and CL2_DriverOpenP is never called,
// so nothing is written into that memory.
QRV_IEC_WRAPPER(cl2_drivergetsize, CL2_DriverGetSize(p->byNet, p->byFlag, p->ulPoolSize, p->pResult))
// The handle and its message pool are written into the memory IEC code gives.
QRV_IEC_WRAPPER(cl2_driveropenp,
                qrvframe::IecMemoryIsOwn(CMPID_CmpQRVCanL2, "cl2_driveropenp", p->pMemory, p->ulMemSize,
                                         CL2_ERR_NO_MEMORY, p->pResult)
                    ? static_cast<QRV_HANDLE>(CL2_DriverOpenP(p->byNet, p->usBaudrate, p->byFlag, p->ulMemSize,
                                                              p->pMemory, p->pResult))
                    : nullptr)
QRV_IEC_WRAPPER(cl2_driverclose, CL2_DriverClose(static_cast<CL2_Driver*>(p->hDriver)))
QRV_IEC_WRAPPER(cl2_getbaudrate, CL2_GetBaudrate(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_createmessage, static_cast<QRV_HANDLE>(CL2_CreateMessage(static_cast<CL2_Driver*>(p->hDriver), p->ulId, p->byLength, p->bRtr, p->b29Bit, p->pResult)))
QRV_IEC_WRAPPER(cl2_freemessage, CL2_FreeMessage(static_cast<CL2_Message*>(p->hMessage)))
QRV_IEC_WRAPPER(cl2_clonemessage, static_cast<QRV_HANDLE>(CL2_CloneMessage(static_cast<CL2_Message*>(p->hMessage), p->pResult)))
QRV_IEC_WRAPPER(cl2_getmessagedatapointer, static_cast<QRV_HANDLE>(CL2_GetMessageDataPointer(static_cast<CL2_Message*>(p->hMessage), p->pResult)))
QRV_IEC_WRAPPER(cl2_getmessageid, CL2_GetMessageId(static_cast<CL2_Message*>(p->hMessage), p->pResult))
QRV_IEC_WRAPPER(cl2_getmessagelength, CL2_GetMessageLength(static_cast<CL2_Message*>(p->hMessage), p->pResult))
QRV_IEC_WRAPPER(cl2_gettimestamp, CL2_GetTimeStamp(static_cast<CL2_Message*>(p->hMessage), p->pResult))
QRV_IEC_WRAPPER(cl2_is29bitidmessage, CL2_Is29BitIdMessage(static_cast<CL2_Message*>(p->hMessage), p->pResult))
QRV_IEC_WRAPPER(cl2_isrtrmessage, CL2_IsRTRMessage(static_cast<CL2_Message*>(p->hMessage), p->pResult))
QRV_IEC_WRAPPER(cl2_istransmitmessage, CL2_IsTransmitMessage(static_cast<CL2_Message*>(p->hMessage), p->pResult))
QRV_IEC_WRAPPER(cl2_getnetid, CL2_GetNetId(static_cast<CL2_Message*>(p->hMessage), p->pResult))
QRV_IEC_WRAPPER(cl2_createsingleidreceiver, IecId(CL2_CreateSingleIdReceiver(static_cast<CL2_Driver*>(p->hDriver), p->ulId, p->bRtr, p->b29Bit, p->bTransmit, p->bLatest, p->iEvent, p->byTag, p->pResult)))
QRV_IEC_WRAPPER(cl2_createmaskreceiver, IecId(CL2_CreateMaskReceiver(static_cast<CL2_Driver*>(p->hDriver), p->ulId, p->ulMask, p->bRtrValue, p->bRtrMask, p->b29BitValue, p->b29BitMask, p->bTransmitValue, p->bTransmitMask, p->bLatest, p->iEvent, p->byTag, p->pResult)))
QRV_IEC_WRAPPER(cl2_createidareareceiver, IecId(CL2_CreateIdAreaReceiver(static_cast<CL2_Driver*>(p->hDriver), p->bFirst, p->iEvent, p->byTag, p->pResult)))
QRV_IEC_WRAPPER(cl2_createidareareceiverex, IecId(CL2_CreateIdAreaReceiverEx(static_cast<CL2_Driver*>(p->hDriver), p->bFirst, p->bFront, p->iEvent, p->byTag, p->pResult)))
QRV_IEC_WRAPPER(cl2_registeridarea, CL2_RegisterIdArea(static_cast<CL2_Receiver*>(p->hReceiver), p->ulFirst, p->ulLast, p->bRtrValue, p->bRtrMask, p->b29BitValue, p->b29BitMask, p->bTransmitValue, p->bTransmitMask))
QRV_IEC_WRAPPER(cl2_unregisteridarea, CL2_UnregisterIdArea(static_cast<CL2_Receiver*>(p->hReceiver), p->ulFirst, p->ulLast, p->bRtrValue, p->bRtrMask, p->b29BitValue, p->b29BitMask, p->bTransmitValue, p->bTransmitMask))
QRV_IEC_WRAPPER(cl2_deletereceiver, CL2_DeleteReceiver(static_cast<CL2_Receiver*>(p->hReceiver)))
QRV_IEC_WRAPPER(cl2_read, static_cast<QRV_HANDLE>(CL2_Read(static_cast<CL2_Receiver*>(p->hReceiver), p->pulCount, p->pResult)))
QRV_IEC_WRAPPER(cl2_readarrayreceiver, static_cast<QRV_HANDLE>(CL2_ReadArrayReceiver(static_cast<CL2_Receiver*>(p->hReceiver), p->ulIndex, p->pulUnread, p->pResult)))
QRV_IEC_WRAPPER(cl2_getmsgcount, CL2_GetMsgCount(static_cast<CL2_Receiver*>(p->hReceiver), p->pResult))
QRV_IEC_WRAPPER(cl2_lostmessages, CL2_LostMessages(static_cast<CL2_Receiver*>(p->hReceiver), p->pResult))
QRV_IEC_WRAPPER(cl2_write, CL2_Write(static_cast<CL2_Driver*>(p->hDriver), static_cast<CL2_Message*>(p->hMessage), p->byPriority, p->bFlag))
QRV_IEC_WRAPPER(cl2_getbusload, CL2_GetBusload(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_getbusstate, CL2_GetBusState(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_getreceivecounter, CL2_GetReceiveCounter(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_gettransmitcounter, CL2_GetTransmitCounter(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_getreceiveerrorcounter, CL2_GetReceiveErrorCounter(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_gettransmiterrorcounter, CL2_GetTransmitErrorCounter(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_getlostcounter, CL2_GetLostCounter(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_getbusalarm, CL2_GetBusAlarm(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_resetbusalarm, CL2_ResetBusAlarm(static_cast<CL2_Driver*>(p->hDriver)))
QRV_IEC_WRAPPER(cl2_issendingactive, CL2_IsSendingActive(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_gettransmitqueuelength, CL2_GetTransmitQueueLength(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_getreceivequeuelength, CL2_GetReceiveQueueLength(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_gettransmitpoolsize, CL2_GetTransmitPoolSize(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_getreceivepoolsize, CL2_GetReceivePoolSize(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_getciastate, CL2_GetCiAState(static_cast<CL2_Driver*>(p->hDriver), p->pResult))
QRV_IEC_WRAPPER(cl2_setciastate, CL2_SetCiAState(static_cast<CL2_Driver*>(p->hDriver), p->byState))
QRV_IEC_WRAPPER(cl2_enablesyncservice, CL2_EnableSyncService(static_cast<CL2_Driver*>(p->hDriver), p->ulSyncId, p->byArg1, p->byArg2, p->ulPeriod, p->ulArg1, p->ulArg2))
QRV_IEC_WRAPPER(cl2_disablesyncservice, CL2_DisableSyncService(static_cast<CL2_Driver*>(p->hDriver)))
QRV_IEC_WRAPPER(cl2_enabletimeservice, CL2_EnableTimeService(static_cast<CL2_Driver*>(p->hDriver), p->ulArg1, p->byArg1, p->byArg2, p->ulArg2, p->ulArg3))
QRV_IEC_WRAPPER(cl2_disabletimeservice, CL2_DisableTimeService(static_cast<CL2_Driver*>(p->hDriver)))
QRV_IEC_WRAPPER(cl2_updatetimeservice, CL2_UpdateTimeService(static_cast<CL2_Driver*>(p->hDriver), p->ulArg1, p->ulArg2))
QRV_IEC_WRAPPER(cl2_cstcycleopen, static_cast<QRV_HANDLE>(CL2_CstCycleOpen(static_cast<CL2_Driver*>(p->hDriver), p->iArg, p->byArg1, p->byArg2, p->ulArg1, p->ulArg2, p->pResult)))
QRV_IEC_WRAPPER(cl2_cstcycleupdate, CL2_CstCycleUpdate(p->ulCycle, p->ulArg, p->pResult))
QRV_IEC_WRAPPER(cl2_cstcyclestart, CL2_CstCycleStart(p->ulCycle))
QRV_IEC_WRAPPER(cl2_cstcyclestop, CL2_CstCycleStop(p->ulCycle))
QRV_IEC_WRAPPER(cl2_cstcycleclose, CL2_CstCycleClose(p->ulCycle, p->pResult))
QRV_IEC_WRAPPER(cl2_getproperty, CL2_GetProperty(p->usProperty))

// Heap handles opened by an application's code are closed with that application.
QRV_IEC_WRAPPER(cl2_driveropenh, IecId(cl2::OpenH(p->byNet, p->usBaudrate, p->byFlag, p->ulPoolSize,
                                                                    CallerApp(p), p->pResult)))
// An array named by an application's code must lie in that application.
QRV_IEC_WRAPPER(cl2_createarrayreceiver,
                IecId(cl2::CreateArrayReceiver(static_cast<CL2_Driver*>(p->hDriver),
                                                                 static_cast<CL2_ArrayEntry*>(p->pArray), p->ulCount,
                                                                 p->iEvent, p->byTag, CallerApp(p),
                                                                 p->pResult)))
QRV_IEC_SUPPLIER_VERSION(cl2_getsupplierversion, CL2_GetSupplierVersion)

namespace cl2 {

// Shorthand for the rows that carry no signature of their own: cl2_read, for example, becomes
// RTS_EXPORT_ROW(cl2_read, 0, qrvframe::kIecVersionAny). The name goes through a second macro, so
// an entry name that was also defined as a macro would be expanded before RTS_EXPORT_ROW sees it.
// The macro is undefined right after the table, which keeps it from being used for native rows,
// whose version argument differs.
#define CL2_IEC_ROW(name) RTS_EXPORT_ROW(name, 0, qrvframe::kIecVersionAny)
// The functions offered to IEC code, one row for each wrapper defined above. A new wrapper needs
// its row here as well: without it the code still compiles, but the table does not list the
// function. cl2_drivergetsize is written out in full because it is the one row with a real
// signature and the library's own version; putting it through CL2_IEC_ROW would replace these with
// 0 and kIecVersionAny. Rows need not follow the order of the definitions: cl2_getsupplierversion
// is defined last and stands sixth. The array states no length, so RTS_EXPORT_END has to stay the
// last row and additions go before it.
const ApiExportRow kIecTable[] = {
    RTS_EXPORT_ROW(cl2_drivergetsize, CL2_SIGNATURE_DRIVERGETSIZE, qrvframe::kLibraryVersion),
    CL2_IEC_ROW(cl2_driveropenh),
    CL2_IEC_ROW(cl2_driveropenp),
    CL2_IEC_ROW(cl2_driverclose),
    CL2_IEC_ROW(cl2_getbaudrate),
    CL2_IEC_ROW(cl2_getsupplierversion),
    CL2_IEC_ROW(cl2_createmessage),
    CL2_IEC_ROW(cl2_freemessage),
    CL2_IEC_ROW(cl2_clonemessage),
    CL2_IEC_ROW(cl2_getmessagedatapointer),
    CL2_IEC_ROW(cl2_getmessageid),
    CL2_IEC_ROW(cl2_getmessagelength),
    CL2_IEC_ROW(cl2_gettimestamp),
    CL2_IEC_ROW(cl2_is29bitidmessage),
    CL2_IEC_ROW(cl2_isrtrmessage),
    CL2_IEC_ROW(cl2_istransmitmessage),
    CL2_IEC_ROW(cl2_getnetid),
    CL2_IEC_ROW(cl2_createsingleidreceiver),
    CL2_IEC_ROW(cl2_createmaskreceiver),
    CL2_IEC_ROW(cl2_createarrayreceiver),
    CL2_IEC_ROW(cl2_createidareareceiver),
    CL2_IEC_ROW(cl2_createidareareceiverex),
    CL2_IEC_ROW(cl2_registeridarea),
    CL2_IEC_ROW(cl2_unregisteridarea),
    CL2_IEC_ROW(cl2_deletereceiver),
    CL2_IEC_ROW(cl2_read),
    CL2_IEC_ROW(cl2_readarrayreceiver),
    CL2_IEC_ROW(cl2_getmsgcount),
    CL2_IEC_ROW(cl2_lostmessages),
    CL2_IEC_ROW(cl2_write),
    CL2_IEC_ROW(cl2_getbusload),
    CL2_IEC_ROW(cl2_getbusstate),
    CL2_IEC_ROW(cl2_getreceivecounter),
    CL2_IEC_ROW(cl2_gettransmitcounter),
    CL2_IEC_ROW(cl2_getreceiveerrorcounter),
    CL2_IEC_ROW(cl2_gettransmiterrorcounter),
    CL2_IEC_ROW(cl2_getlostcounter),
    CL2_IEC_ROW(cl2_getbusalarm),
    CL2_IEC_ROW(cl2_resetbusalarm),
    CL2_IEC_ROW(cl2_issendingactive),
    CL2_IEC_ROW(cl2_gettransmitqueuelength),
    CL2_IEC_ROW(cl2_getreceivequeuelength),
    CL2_IEC_ROW(cl2_gettransmitpoolsize),
    CL2_IEC_ROW(cl2_getreceivepoolsize),
    CL2_IEC_ROW(cl2_getciastate),
    CL2_IEC_ROW(cl2_setciastate),
    CL2_IEC_ROW(cl2_enablesyncservice),
    CL2_IEC_ROW(cl2_disablesyncservice),
    CL2_IEC_ROW(cl2_enabletimeservice),
    CL2_IEC_ROW(cl2_disabletimeservice),
    CL2_IEC_ROW(cl2_updatetimeservice),
    CL2_IEC_ROW(cl2_cstcycleopen),
    CL2_IEC_ROW(cl2_cstcycleupdate),
    CL2_IEC_ROW(cl2_cstcyclestart),
    CL2_IEC_ROW(cl2_cstcyclestop),
    CL2_IEC_ROW(cl2_cstcycleclose),
    CL2_IEC_ROW(cl2_getproperty),
    RTS_EXPORT_END,
};
#undef CL2_IEC_ROW

// Differs from the IEC shorthand in the version argument, which is 0 here and not kIecVersionAny,
// so the two cannot be swapped. CL2_Read, for example, becomes RTS_EXPORT_ROW(CL2_Read, 0, 0). The
// names given to it are the native functions themselves, not the wrappers, and they differ from
// the IEC names in case: CL2_Read takes its arguments directly, while cl2_read takes them from a
// parameter record.
#define CL2_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
// The functions offered to other components under their native names. A driver module depends on
// seven of them through CL2_BindDriverApi: CL2_CmdRegister, CL2_CmdUnRegister, CL2_MsgAlloc,
// CL2_MsgFree, CL2_MsgPutRQueue and the two CL2_MsgSendAckn functions. If one is renamed or
// dropped here, its slot stays unbound and that function returns false; CL2_DriverComponent then
// keeps bound_ false and attaches no net at CH_INIT3, with no error returned from its hook. The
// names must therefore match the strings in CL2_BindDriverApi letter for letter. Callers through
// this table bypass the wrappers, so they get receivers and heap handles as the native functions
// return them, without the step through IecId. RTS_EXPORT_END closes the list.
const ApiExportRow kNativeTable[] = {
    CL2_NATIVE_ROW(CL2_CmdRegister),
    CL2_NATIVE_ROW(CL2_CmdUnRegister),
    CL2_NATIVE_ROW(CL2_MsgAlloc),
    CL2_NATIVE_ROW(CL2_MsgGetData),
    CL2_NATIVE_ROW(CL2_MsgFree),
    CL2_NATIVE_ROW(CL2_MsgClone),
    CL2_NATIVE_ROW(CL2_MsgPutRQueue),
    CL2_NATIVE_ROW(CL2_MsgSendAcknIRQ),
    CL2_NATIVE_ROW(CL2_MsgSendAcknNoIRQ),
    CL2_NATIVE_ROW(CL2_DriverGetSize),
    CL2_NATIVE_ROW(CL2_DriverOpenH),
    CL2_NATIVE_ROW(CL2_DriverOpenP),
    CL2_NATIVE_ROW(CL2_DriverClose),
    CL2_NATIVE_ROW(CL2_GetBaudrate),
    CL2_NATIVE_ROW(CL2_GetSupplierVersion),
    CL2_NATIVE_ROW(CL2_CreateMessage),
    CL2_NATIVE_ROW(CL2_FreeMessage),
    CL2_NATIVE_ROW(CL2_CloneMessage),
    CL2_NATIVE_ROW(CL2_GetMessageDataPointer),
    CL2_NATIVE_ROW(CL2_GetMessageId),
    CL2_NATIVE_ROW(CL2_GetMessageLength),
    CL2_NATIVE_ROW(CL2_GetTimeStamp),
    CL2_NATIVE_ROW(CL2_Is29BitIdMessage),
    CL2_NATIVE_ROW(CL2_IsRTRMessage),
    CL2_NATIVE_ROW(CL2_IsTransmitMessage),
    CL2_NATIVE_ROW(CL2_GetNetId),
    CL2_NATIVE_ROW(CL2_CreateSingleIdReceiver),
    CL2_NATIVE_ROW(CL2_CreateMaskReceiver),
    CL2_NATIVE_ROW(CL2_CreateIdAreaReceiver),
    CL2_NATIVE_ROW(CL2_CreateIdAreaReceiverEx),
    CL2_NATIVE_ROW(CL2_RegisterIdArea),
    CL2_NATIVE_ROW(CL2_UnregisterIdArea),
    CL2_NATIVE_ROW(CL2_CreateArrayReceiver),
    CL2_NATIVE_ROW(CL2_DeleteReceiver),
    CL2_NATIVE_ROW(CL2_Read),
    CL2_NATIVE_ROW(CL2_ReadArrayReceiver),
    CL2_NATIVE_ROW(CL2_GetMsgCount),
    CL2_NATIVE_ROW(CL2_LostMessages),
    CL2_NATIVE_ROW(CL2_Write),
    CL2_NATIVE_ROW(CL2_GetReceiveCounter),
    CL2_NATIVE_ROW(CL2_GetTransmitCounter),
    CL2_NATIVE_ROW(CL2_GetReceiveErrorCounter),
    CL2_NATIVE_ROW(CL2_GetTransmitErrorCounter),
    CL2_NATIVE_ROW(CL2_GetLostCounter),
    CL2_NATIVE_ROW(CL2_GetBusload),
    CL2_NATIVE_ROW(CL2_GetBusState),
    CL2_NATIVE_ROW(CL2_GetBusAlarm),
    CL2_NATIVE_ROW(CL2_ResetBusAlarm),
    CL2_NATIVE_ROW(CL2_IsSendingActive),
    CL2_NATIVE_ROW(CL2_GetTxQueueLength),
    CL2_NATIVE_ROW(CL2_GetTransmitQueueLength),
    CL2_NATIVE_ROW(CL2_GetReceiveQueueLength),
    CL2_NATIVE_ROW(CL2_GetTransmitPoolSize),
    CL2_NATIVE_ROW(CL2_GetReceivePoolSize),
    CL2_NATIVE_ROW(CL2_GetCiAState),
    CL2_NATIVE_ROW(CL2_SetCiAState),
    CL2_NATIVE_ROW(CL2_EnableSyncService),
    CL2_NATIVE_ROW(CL2_DisableSyncService),
    CL2_NATIVE_ROW(CL2_EnableTimeService),
    CL2_NATIVE_ROW(CL2_DisableTimeService),
    CL2_NATIVE_ROW(CL2_UpdateTimeService),
    CL2_NATIVE_ROW(CL2_CstCycleOpen),
    CL2_NATIVE_ROW(CL2_CstCycleUpdate),
    CL2_NATIVE_ROW(CL2_CstCycleStart),
    CL2_NATIVE_ROW(CL2_CstCycleStop),
    CL2_NATIVE_ROW(CL2_CstCycleClose),
    CL2_NATIVE_ROW(CL2_GetProperty),
    RTS_EXPORT_END,
};
#undef CL2_NATIVE_ROW

}  // namespace cl2
