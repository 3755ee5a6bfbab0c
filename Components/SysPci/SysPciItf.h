// PCI cards for IEC code and native components: the system driver's scan entry of each bus and
// device, and reads and writes of a function's configuration space, all through "LZS0:". The
// PLC-shell command "listpcicards" prints the cards present.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysPci = 268;
inline constexpr RTS_UI32 CMP_VERSION_SysPci = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 SYSPCI_IEC_VERSION = 0x03050500;

inline constexpr RTS_UI16 SYSPCI_MAX_BUS = 254;
inline constexpr RTS_UI16 SYSPCI_MAX_DEVICE = 31;
inline constexpr RTS_UI16 SYSPCI_NO_CARD = 0xFFFF;  // VendorID of an empty slot (0 is none either)

// The driver's scan entry of one bus and device: 240 bytes, filled by the driver.
struct SysPciConfigHeader {
    RTS_UI16 VendorID;
    RTS_UI16 DeviceID;
    RTS_UI16 SubVendorID;  // configuration offset 0x2C
    RTS_UI16 SubSystemID;  // configuration offset 0x2E
    RTS_UI32 Bus;
    RTS_UI32 Slot;         // device in bits 0-4, function in bits 5-7
    RTS_UI32 Function;
    RTS_UI8 BaseAddress[24];
    RTS_UI8 InterruptLine;
    RTS_UI8 DeviceSpecific[108];
    RTS_UI8 Reserved[87];
};
static_assert(sizeof(SysPciConfigHeader) == 240);
static_assert(offsetof(SysPciConfigHeader, Bus) == 8 && offsetof(SysPciConfigHeader, Slot) == 12 &&
              offsetof(SysPciConfigHeader, BaseAddress) == 20 && offsetof(SysPciConfigHeader, InterruptLine) == 44);

inline constexpr RTS_UI32 SysPciSlotDevice(RTS_UI32 ulSlot) { return ulSlot & 0x1F; }
inline constexpr RTS_UI32 SysPciSlotFunction(RTS_UI32 ulSlot) { return (ulSlot >> 5) & 0x7; }

// The shell command.
inline constexpr const char* SYSPCI_CMD_LISTPCICARDS = "listpcicards";
inline constexpr RTS_UI32 SYSPCI_LISTING_SIZE = 2048;

// ERR_PARAMETER for a null buffer (or length 0), ERR_FAILED for a bus above 254 or a device above
// 31 (the driver is not asked), otherwise ERR_OK or the driver's status word.
RTS_RESULT SysPciGetConfigEntry(RTS_UI16 usBus, RTS_UI16 usDevice, RTS_UI16 usFunction, SysPciConfigHeader* pEntry);
// The driver does not support it: ERR_NOT_IMPLEMENTED after the same checks.
RTS_RESULT SysPciSetConfigEntry(RTS_UI16 usBus, RTS_UI16 usDevice, RTS_UI16 usFunction, SysPciConfigHeader* pEntry);
RTS_RESULT SysPciReadValue(RTS_UI16 usBus, RTS_UI16 usDevice, RTS_UI16 usFunction, RTS_UI16 usOffset, void* pBuffer,
                           RTS_UI16 usLength);
RTS_RESULT SysPciWriteValue(RTS_UI16 usBus, RTS_UI16 usDevice, RTS_UI16 usFunction, RTS_UI16 usOffset,
                            void* pBuffer, RTS_UI16 usLength);
// The index-th (from 0) card with this VendorID and DeviceID (0: any DeviceID), left in pEntry;
// ERR_FAILED when there is none.
RTS_RESULT SysPciGetCardInfo(RTS_UI16 usVendorId, RTS_UI16 usDeviceId, RTS_UI16 usIndex, SysPciConfigHeader* pEntry);

// IEC parameter records: host ABI, the result in the last field.
struct syspcigetcardinfo_struct {
    RTS_UI16 usVendorId;
    RTS_UI16 usDeviceId;
    RTS_UI16 usIndex;
    SysPciConfigHeader* pEntry;
    RTS_RESULT SysPciGetCardInfo;
};
struct syspcigetconfigentry_struct {
    RTS_UI16 usBus;
    RTS_UI16 usDevice;
    RTS_UI16 usFunction;
    SysPciConfigHeader* pEntry;
    RTS_RESULT SysPciGetConfigEntry;
};
struct syspcisetconfigentry_struct {
    RTS_UI16 usBus;
    RTS_UI16 usDevice;
    RTS_UI16 usFunction;
    SysPciConfigHeader* pEntry;
    RTS_RESULT SysPciSetConfigEntry;
};
struct syspcireadvalue_struct {
    RTS_UI16 usBus;
    RTS_UI16 usDevice;
    RTS_UI16 usFunction;
    RTS_UI16 usOffset;
    void* pBuffer;
    RTS_UI16 usLength;
    RTS_RESULT SysPciReadValue;
};
struct syspciwritevalue_struct {
    RTS_UI16 usBus;
    RTS_UI16 usDevice;
    RTS_UI16 usFunction;
    RTS_UI16 usOffset;
    void* pBuffer;
    RTS_UI16 usLength;
    RTS_RESULT SysPciWriteValue;
};

extern "C" {
void syspcigetcardinfo(syspcigetcardinfo_struct* p);
void syspcigetconfigentry(syspcigetconfigentry_struct* p);
void syspcisetconfigentry(syspcisetconfigentry_struct* p);
void syspcireadvalue(syspcireadvalue_struct* p);
void syspciwritevalue(syspciwritevalue_struct* p);

RTS_RESULT SysPci__Entry(ComponentEntryRecord* pRecord);
}
