// PCI configuration entries and configuration space, the card search, and the IEC functions.
#include "SysPciPrivate.h"

#include "CmpFrame.h"
#include "SysDrvZQCEIoctl.h"

namespace {

// Reads and writes PCI configuration data by bus, device and function, and finds a card by its
// vendor and device numbers. The public functions pass through two helpers that check the
// arguments and then hand the request to SysPciControl_; the card search is built on the entry
// read. IEC code reaches the same functions through wrappers that take one parameter record. The
// component hooks open the driver handle at CH_PREINIT and close it at CH_POSTEXIT, and requests
// depend on that handle.
cmpframe::CmLink s_cm;

// Both limits are inclusive: bus 254 with device 31 passes, bus 255 or device 32 does not.
bool OutOfRange(RTS_UI16 usBus, RTS_UI16 usDevice) { return usBus > SYSPCI_MAX_BUS || usDevice > SYSPCI_MAX_DEVICE; }

// The null check comes first, so a null entry with bus 255 gives ERR_PARAMETER, not ERR_FAILED.
// Offset and length go down as 0, since the whole entry is transferred.
RTS_RESULT EntryControl(RTS_UI32 ulCode, RTS_UI16 usBus, RTS_UI16 usDevice, RTS_UI16 usFunction,
                        SysPciConfigHeader* pEntry) {
    if (pEntry == nullptr) return ERR_PARAMETER;
    if (OutOfRange(usBus, usDevice)) return ERR_FAILED;
    return syspci::SysPciControl_(ulCode, pEntry, nullptr, usBus, usDevice, usFunction, 0, 0);
}

// Counterpart of EntryControl for raw bytes: here the entry pointer is null and the caller's
// buffer, offset and length are passed on. A length of 0 is refused before the bus and device are
// looked at.
RTS_RESULT ConfigControl(RTS_UI32 ulCode, RTS_UI16 usBus, RTS_UI16 usDevice, RTS_UI16 usFunction, RTS_UI16 usOffset,
                         void* pBuffer, RTS_UI16 usLength) {
    if (pBuffer == nullptr || usLength == 0) return ERR_PARAMETER;
    if (OutOfRange(usBus, usDevice)) return ERR_FAILED;
    return syspci::SysPciControl_(ulCode, nullptr, pBuffer, usBus, usDevice, usFunction, usOffset, usLength);
}

}  // namespace

RTS_RESULT SysPciGetConfigEntry(RTS_UI16 usBus, RTS_UI16 usDevice, RTS_UI16 usFunction, SysPciConfigHeader* pEntry) {
    return EntryControl(IOCTL_LZS_GET_PCI_ENTRY, usBus, usDevice, usFunction, pEntry);
}

RTS_RESULT SysPciSetConfigEntry(RTS_UI16 usBus, RTS_UI16 usDevice, RTS_UI16 usFunction, SysPciConfigHeader* pEntry) {
    // The driver answers "not supported" (12), which is ERR_NOT_IMPLEMENTED.
    return EntryControl(IOCTL_LZS_SET_PCI_ENTRY, usBus, usDevice, usFunction, pEntry);
}

RTS_RESULT SysPciReadValue(RTS_UI16 usBus, RTS_UI16 usDevice, RTS_UI16 usFunction, RTS_UI16 usOffset, void* pBuffer,
                           RTS_UI16 usLength) {
    return ConfigControl(IOCTL_LZS_READ_PCI_CONFIG, usBus, usDevice, usFunction, usOffset, pBuffer, usLength);
}

RTS_RESULT SysPciWriteValue(RTS_UI16 usBus, RTS_UI16 usDevice, RTS_UI16 usFunction, RTS_UI16 usOffset,
                            void* pBuffer, RTS_UI16 usLength) {
    return ConfigControl(IOCTL_LZS_WRITE_PCI_CONFIG, usBus, usDevice, usFunction, usOffset, pBuffer, usLength);
}

// Walks the buses in ascending order and the devices within each, asking for function 0 only, so
// usIndex counts matches in that order. A full pass makes 255 * 32 = 8160 requests.
RTS_RESULT SysPciGetCardInfo(RTS_UI16 usVendorId, RTS_UI16 usDeviceId, RTS_UI16 usIndex, SysPciConfigHeader* pEntry) {
    if (pEntry == nullptr) return ERR_PARAMETER;
    RTS_UI32 seen = 0;
    for (RTS_UI16 bus = 0; bus <= SYSPCI_MAX_BUS; ++bus) {
        for (RTS_UI16 device = 0; device <= SYSPCI_MAX_DEVICE; ++device) {
            // Each probe uses the caller's buffer, so after ERR_FAILED its content is no match. A
            // slot whose read fails is skipped and does not end the search.
            if (SysPciGetConfigEntry(bus, device, 0, pEntry) != ERR_OK) continue;
            if (pEntry->VendorID != usVendorId) continue;
            if (usDeviceId != 0 && pEntry->DeviceID != usDeviceId) continue;
            // Compared before counting, which makes the index start at 0: with usIndex 1 and
            // matches at bus 0 device 3 and bus 2 device 0, the first raises seen to 1 and the
            // second is returned.
            if (seen == usIndex) return ERR_OK;
            ++seen;
        }
    }
    return ERR_FAILED;
}

extern "C" {

// The wrapper returns nothing itself; the outcome travels back in the record's field named after
// the function.
void syspcigetcardinfo(syspcigetcardinfo_struct* p) {
    p->SysPciGetCardInfo = SysPciGetCardInfo(p->usVendorId, p->usDeviceId, p->usIndex, p->pEntry);
}
void syspcigetconfigentry(syspcigetconfigentry_struct* p) {
    p->SysPciGetConfigEntry = SysPciGetConfigEntry(p->usBus, p->usDevice, p->usFunction, p->pEntry);
}
void syspcisetconfigentry(syspcisetconfigentry_struct* p) {
    p->SysPciSetConfigEntry = SysPciSetConfigEntry(p->usBus, p->usDevice, p->usFunction, p->pEntry);
}
void syspcireadvalue(syspcireadvalue_struct* p) {
    p->SysPciReadValue = SysPciReadValue(p->usBus, p->usDevice, p->usFunction, p->usOffset, p->pBuffer, p->usLength);
}
void syspciwritevalue(syspciwritevalue_struct* p) {
    p->SysPciWriteValue = SysPciWriteValue(p->usBus, p->usDevice, p->usFunction, p->usOffset, p->pBuffer, p->usLength);
}

}  // extern "C"

namespace {

// Shell commands are registered at CH_INIT3 and removed at CH_EXIT3, inside the span in which the
// device is open. A failed open is returned as the result of CH_PREINIT; hooks not listed succeed
// without doing anything.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_PREINIT: return syspci::SysPciOpenDevice_();
        case CH_INIT3:
            syspci::RegisterShellCommands(s_cm.record.CMGetAPI2);
            return ERR_OK;
        case CH_EXIT3:
            syspci::UnregisterShellCommands();
            return ERR_OK;
        case CH_POSTEXIT: return syspci::SysPciCloseDevice_();
        default: return ERR_OK;
    }
}

// Lists the record-taking wrappers, while s_nativeTable lists the functions with plain arguments.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(syspcigetcardinfo, 0, SYSPCI_IEC_VERSION),
    RTS_EXPORT_ROW(syspcigetconfigentry, 0, SYSPCI_IEC_VERSION),
    RTS_EXPORT_ROW(syspcisetconfigentry, 0, SYSPCI_IEC_VERSION),
    RTS_EXPORT_ROW(syspcireadvalue, 0, SYSPCI_IEC_VERSION),
    RTS_EXPORT_ROW(syspciwritevalue, 0, SYSPCI_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysPciGetConfigEntry, 0, 0), RTS_EXPORT_ROW(SysPciSetConfigEntry, 0, 0),
    RTS_EXPORT_ROW(SysPciReadValue, 0, 0),      RTS_EXPORT_ROW(SysPciWriteValue, 0, 0),
    RTS_EXPORT_ROW(SysPciGetCardInfo, 0, 0),    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysPci; }

}  // namespace

extern "C" RTS_RESULT SysPci__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysPci, ExportFunctions, GetVersion, HookFunction});
}
