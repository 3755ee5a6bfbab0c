// The IEC functions of CmpQRVMemBlockMan and both export tables.
#include "CmpQRVMemBlockManPrivate.h"

using qrvframe::IecBool;

// Makes the pools, exchanges, messages, flat tables and ready lists callable from IEC code and
// lists the functions for export. A wrapper takes its arguments from the parameter record p,
// passes them to the native function and hands back its answer, so the checks on handles and
// values stay in the native code. The create functions that work in caller memory first have that
// memory checked and answer null when it is refused, without reaching the native call. Boolean
// answers go through IecBool. Two tables at the end publish the wrappers and the native functions
// separately.
QRV_IEC_WRAPPER(mbm_poolgetsize, MBM_PoolGetSize(p->ulBlocks, p->ulBlockSize))
QRV_IEC_WRAPPER(mbm_poolcreateh, MBM_PoolCreateH(p->ulBlocks, p->ulBlockSize, p->EventOnEmpty, p->pResult))

// The header and links of these objects are written all over the memory IEC code gives.
#define MBM_IEC_IN_MEMORY(name) \
    qrvframe::IecMemoryIsOwn(CMPID_CmpQRVMemBlockMan, #name, p->pMemory, p->ulMemSize, MBM_ERR_INVALID_HANDLE, p->pResult)
QRV_IEC_WRAPPER(mbm_poolcreatep, MBM_IEC_IN_MEMORY(mbm_poolcreatep)
                                     ? MBM_PoolCreateP(p->ulBlockSize, p->ulMemSize, p->pMemory, p->EventOnEmpty, p->pResult)
                                     : nullptr)
QRV_IEC_WRAPPER(mbm_poolextendh, MBM_PoolExtendH(p->hObject, p->ulCount))
QRV_IEC_WRAPPER(mbm_pooldelete, MBM_PoolDelete(p->hObject))
QRV_IEC_WRAPPER(mbm_poolgetblock, MBM_PoolGetBlock(p->hObject, p->pResult))
QRV_IEC_WRAPPER(mbm_poolputblock, MBM_PoolPutBlock(p->hObject))
QRV_IEC_WRAPPER(mbm_blockgetdata, MBM_BlockGetData(p->hObject, p->pResult))
QRV_IEC_WRAPPER(mbm_xchggetsize, MBM_XChgGetSize(p->ulMessages, p->ulMessageSize, p->usPriorities))
QRV_IEC_WRAPPER(mbm_xchgcreateh, MBM_XChgCreateH(p->ulMessages, p->ulMessageSize, p->usPriorities, p->EventOnSend,
                                                 p->EventOnReceive, p->EventOnEmpty, p->pResult))
QRV_IEC_WRAPPER(mbm_xchgcreatep, MBM_IEC_IN_MEMORY(mbm_xchgcreatep)
                                     ? MBM_XChgCreateP(p->ulMessageSize, p->usPriorities, p->ulMemSize, p->pMemory,
                                                       p->EventOnSend, p->EventOnReceive, p->EventOnEmpty, p->pResult)
                                     : nullptr)
QRV_IEC_WRAPPER(mbm_xchgextendh, MBM_XChgExtendH(p->hObject, p->ulCount))
// There is no IEC form of the forced delete.
QRV_IEC_WRAPPER(mbm_xchgdelete, MBM_XChgDelete2(p->hObject, 0))
QRV_IEC_WRAPPER(mbm_xchgisempty, IecBool(MBM_XChgIsEmpty(p->hObject, p->pResult)))
QRV_IEC_WRAPPER(mbm_xchgmsgleft, MBM_XChgMsgLeft(p->hExchange, p->pResult))
QRV_IEC_WRAPPER(mbm_msgreceive, MBM_MsgReceive(p->hExchange, p->pulCountLeft, p->pResult))
QRV_IEC_WRAPPER(mbm_msggetdata, MBM_MsgGetData(p->hObject, p->pResult))
QRV_IEC_WRAPPER(mbm_msgsend, MBM_MsgSend(p->hMessage, p->byPriority, p->hExchange))
QRV_IEC_WRAPPER(mbm_msgaddref, MBM_MsgAddRef(p->hObject))
QRV_IEC_WRAPPER(mbm_msgrelease, MBM_MsgRelease(p->hObject))
QRV_IEC_WRAPPER(mbm_msgreleaseex, MBM_MsgReleaseEx(p->hMessage, p->hExchange))
QRV_IEC_WRAPPER(mbm_msgclone, MBM_MsgClone(p->hObject, p->pResult))
QRV_IEC_SUPPLIER_VERSION(mbm_getsupplierversion, MBM_GetSupplierVersion)

QRV_IEC_WRAPPER(mbm_flatgetsize, MBM_FlatGetSize(p->ulEntries))
QRV_IEC_WRAPPER(mbm_flatcreateh, MBM_FlatCreateH(p->ulLo, p->ulHi, p->ulEntries, p->EventOnEnable, p->EventOnDisable,
                                                 p->EventOnUpdate, p->EventOnRead, p->pResult))
QRV_IEC_WRAPPER(mbm_flatcreatep, MBM_IEC_IN_MEMORY(mbm_flatcreatep)
                                     ? MBM_FlatCreateP(p->ulLo, p->ulHi, p->ulEntries, p->ulMemSize, p->pMemory,
                                                       p->EventOnEnable, p->EventOnDisable, p->EventOnUpdate,
                                                       p->EventOnRead, p->pResult)
                                     : nullptr)
QRV_IEC_WRAPPER(mbm_flatenable, MBM_FlatEnable(p->hFlat, p->ulId))
QRV_IEC_WRAPPER(mbm_flatdisable, MBM_FlatDisable(p->hFlat, p->ulId, p->pResult))
QRV_IEC_WRAPPER(mbm_flattest, IecBool(MBM_FlatTest(p->hFlat, p->ulId, p->pResult)))
QRV_IEC_WRAPPER(mbm_flatupdate, MBM_FlatUpdate(p->hFlat, p->ulId, p->hMessage, p->pResult))
QRV_IEC_WRAPPER(mbm_flatread, MBM_FlatRead(p->hFlat, p->ulId, p->pResult))
QRV_IEC_WRAPPER(mbm_flatdelete, MBM_FlatDelete(p->hObject))
QRV_IEC_WRAPPER(mbm_rlstgetsize, MBM_RLstGetSize(p->bDummy))
QRV_IEC_WRAPPER(mbm_rlstcreateh, MBM_RLstCreateH(p->pResult))
QRV_IEC_WRAPPER(mbm_rlstcreatep, MBM_IEC_IN_MEMORY(mbm_rlstcreatep) ? MBM_RLstCreateP(p->ulMemSize, p->pMemory, p->pResult)
                                                                     : nullptr)
#undef MBM_IEC_IN_MEMORY
QRV_IEC_WRAPPER(mbm_rlstaddprio, MBM_RLstAddPrio(p->hList, p->byPriority))
QRV_IEC_WRAPPER(mbm_rlstremoveprio, MBM_RLstRemovePrio(p->hList, p->byPriority))
QRV_IEC_WRAPPER(mbm_rlstgethighestprio, MBM_RLstGetHighestPrio(p->hList, p->pResult))
QRV_IEC_WRAPPER(mbm_rlstcheckprio, IecBool(MBM_RLstCheckPrio(p->hList, p->byPriority, p->pResult)))
QRV_IEC_WRAPPER(mbm_rlstdelete, MBM_RLstDelete(p->hObject))

namespace mbm {

// Each row carries the interface version kIecVersion_0500, which the native rows do not: they pass
// 0 in that place. The macro keeps this value in one spot and is undefined right after the table,
// so it cannot be used by accident further down.
#define MBM_IEC_ROW(name) RTS_EXPORT_ROW(name, 0, qrvframe::kIecVersion_0500)
// Every wrapper defined above has one row here, and a new wrapper needs one too, or it is compiled
// but not listed. The forced delete has no row, because mbm_xchgdelete passes a fixed 0 for it.
// RTS_EXPORT_END closes the list and has to stay last, since the array carries no separate count.
// A const array in a namespace has internal linkage unless an earlier declaration makes it extern,
// so other source files can reach it only through such a declaration.
const ApiExportRow kIecTable[] = {
    MBM_IEC_ROW(mbm_poolgetsize),     MBM_IEC_ROW(mbm_poolcreateh),    MBM_IEC_ROW(mbm_poolcreatep),
    MBM_IEC_ROW(mbm_poolextendh),     MBM_IEC_ROW(mbm_pooldelete),     MBM_IEC_ROW(mbm_poolgetblock),
    MBM_IEC_ROW(mbm_poolputblock),    MBM_IEC_ROW(mbm_blockgetdata),   MBM_IEC_ROW(mbm_xchggetsize),
    MBM_IEC_ROW(mbm_xchgcreateh),     MBM_IEC_ROW(mbm_xchgcreatep),    MBM_IEC_ROW(mbm_xchgextendh),
    MBM_IEC_ROW(mbm_xchgdelete),      MBM_IEC_ROW(mbm_xchgisempty),    MBM_IEC_ROW(mbm_xchgmsgleft),
    MBM_IEC_ROW(mbm_msgreceive),      MBM_IEC_ROW(mbm_msggetdata),     MBM_IEC_ROW(mbm_msgsend),
    MBM_IEC_ROW(mbm_msgaddref),       MBM_IEC_ROW(mbm_msgrelease),     MBM_IEC_ROW(mbm_msgreleaseex),
    MBM_IEC_ROW(mbm_msgclone),        MBM_IEC_ROW(mbm_getsupplierversion),
    MBM_IEC_ROW(mbm_flatgetsize),     MBM_IEC_ROW(mbm_flatcreateh),    MBM_IEC_ROW(mbm_flatcreatep),
    MBM_IEC_ROW(mbm_flatenable),      MBM_IEC_ROW(mbm_flatdisable),    MBM_IEC_ROW(mbm_flattest),
    MBM_IEC_ROW(mbm_flatupdate),      MBM_IEC_ROW(mbm_flatread),       MBM_IEC_ROW(mbm_flatdelete),
    MBM_IEC_ROW(mbm_rlstgetsize),     MBM_IEC_ROW(mbm_rlstcreateh),    MBM_IEC_ROW(mbm_rlstcreatep),
    MBM_IEC_ROW(mbm_rlstaddprio),     MBM_IEC_ROW(mbm_rlstremoveprio), MBM_IEC_ROW(mbm_rlstgethighestprio),
    MBM_IEC_ROW(mbm_rlstcheckprio),   MBM_IEC_ROW(mbm_rlstdelete),
    RTS_EXPORT_END,
};
#undef MBM_IEC_ROW

// Same form as the IEC row macro, but with 0 as the version argument. The name is passed on
// unchanged, so a row must spell the function exactly as it is declared in the interface header.
#define MBM_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
// The native list follows the order of the IEC one, which makes the two easy to compare when a
// function is added. It has one row more: both MBM_XChgDelete and MBM_XChgDelete2 are here, so
// native callers can choose the forced delete that IEC code is not offered. MBM_MsgGetDataSize is
// left out on purpose, as its declaration says; code that needs it calls it directly. As above,
// the end row must stay last.
const ApiExportRow kNativeTable[] = {
    MBM_NATIVE_ROW(MBM_PoolGetSize),    MBM_NATIVE_ROW(MBM_PoolCreateH),    MBM_NATIVE_ROW(MBM_PoolCreateP),
    MBM_NATIVE_ROW(MBM_PoolExtendH),    MBM_NATIVE_ROW(MBM_PoolDelete),     MBM_NATIVE_ROW(MBM_PoolGetBlock),
    MBM_NATIVE_ROW(MBM_PoolPutBlock),   MBM_NATIVE_ROW(MBM_BlockGetData),   MBM_NATIVE_ROW(MBM_XChgGetSize),
    MBM_NATIVE_ROW(MBM_XChgCreateH),    MBM_NATIVE_ROW(MBM_XChgCreateP),    MBM_NATIVE_ROW(MBM_XChgExtendH),
    MBM_NATIVE_ROW(MBM_XChgDelete),     MBM_NATIVE_ROW(MBM_XChgDelete2),    MBM_NATIVE_ROW(MBM_XChgIsEmpty),
    MBM_NATIVE_ROW(MBM_XChgMsgLeft),    MBM_NATIVE_ROW(MBM_MsgReceive),     MBM_NATIVE_ROW(MBM_MsgGetData),
    MBM_NATIVE_ROW(MBM_MsgSend),        MBM_NATIVE_ROW(MBM_MsgAddRef),      MBM_NATIVE_ROW(MBM_MsgRelease),
    MBM_NATIVE_ROW(MBM_MsgReleaseEx),   MBM_NATIVE_ROW(MBM_MsgClone),       MBM_NATIVE_ROW(MBM_GetSupplierVersion),
    MBM_NATIVE_ROW(MBM_FlatGetSize),    MBM_NATIVE_ROW(MBM_FlatCreateH),    MBM_NATIVE_ROW(MBM_FlatCreateP),
    MBM_NATIVE_ROW(MBM_FlatEnable),     MBM_NATIVE_ROW(MBM_FlatDisable),    MBM_NATIVE_ROW(MBM_FlatTest),
    MBM_NATIVE_ROW(MBM_FlatUpdate),     MBM_NATIVE_ROW(MBM_FlatRead),       MBM_NATIVE_ROW(MBM_FlatDelete),
    MBM_NATIVE_ROW(MBM_RLstGetSize),    MBM_NATIVE_ROW(MBM_RLstCreateH),    MBM_NATIVE_ROW(MBM_RLstCreateP),
    MBM_NATIVE_ROW(MBM_RLstAddPrio),    MBM_NATIVE_ROW(MBM_RLstRemovePrio), MBM_NATIVE_ROW(MBM_RLstGetHighestPrio),
    MBM_NATIVE_ROW(MBM_RLstCheckPrio),  MBM_NATIVE_ROW(MBM_RLstDelete),
    RTS_EXPORT_END,
};
#undef MBM_NATIVE_ROW

}  // namespace mbm
