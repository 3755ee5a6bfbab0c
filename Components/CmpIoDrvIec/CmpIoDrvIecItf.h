// The adapter for I/O drivers written in IEC: a native driver object per registered function
// block, whose interface tables forward every call to the block's IEC methods, registered with
// the I/O manager as an IEC driver. The IEC object conventions and the methods' parameter blocks
// stand in IecAbiIo.h.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpIoDrvIec = 0x5A;
inline constexpr RTS_UI32 CMP_VERSION_CmpIoDrvIec = RTS_CMP_VERSION;
inline constexpr const char* CMPIODRVIEC_NAME = "CmpIoDrvIec";

// The class id registered with the component manager, and the one id the create-instance
// function accepts (nothing in the system creates either through the component manager).
inline constexpr RTS_UI32 CLASSID_CIoDrvIec = 44;
inline constexpr RTS_UI32 CLASSID_CIoDrvIecObject = 59;

// IoDrvRegisterInstance's record: the result pointer in its fourth word, the handle in its fifth.
struct iodrvregisterinstance_struct {
    RTS_UI32 ulClassId;
    IecInterfacePart* pItf;
    RTS_UINTPTR ulReserved;
    RTS_UI32* pResult;
    void* IoDrvRegisterInstance;
};

// Registers the IEC driver whose base interface is p->pItf; the handle is the adapter object,
// RTS_INVALID_HANDLE on failure.
RTS_RESULT IoDrvRegisterInstance2(iomgrregisterinstance2_struct* p);
// Not supported: result 1 and the handle RTS_INVALID_HANDLE.
RTS_RESULT IoDrvRegisterInstance(iodrvregisterinstance_struct* p);
RTS_RESULT IoDrvUnregisterInstance(iomgrunregisterinstance_struct* p);
// The IEC interface given at registration; null with ERR_PARAMETER for a handle of 0 or -1.
IecInterfacePart* IoDrvGetIecInterface(ObjectBase* hIoDrv, RTS_RESULT* pResult);
// The adapter object of a registered IEC interface; null with ERR_NO_OBJECT when there is none.
ObjectBase* IoDrvFindByIecInterface(IecInterfacePart* pItf, RTS_RESULT* pResult);

extern "C" RTS_RESULT CmpIoDrvIec__Entry(ComponentEntryRecord* pRecord);
