/* The system driver SysDrvZQCE as its clients see it: the device "LZS0:", its I/O control
 * codes, the status word and the records of the runtime's SysShm, SysInt and SysPci.
 * C-compatible.
 *
 * Registration (the runtime's start-up shell): key "Software\ZQ\ZQDriver" with "Dll"
 * "SysDrvZQCE.dll" (or its full path), "Prefix" "LZS", "Order" 4, "Index" 0. The bus context
 * of the activation may be a ZQDriverHost (ZQDriverHost.h); through it the driver reads these
 * values of its key in LZS_Init (without it, the defaults hold):
 *   "DisablePciScan"       REG_DWORD  1 (exactly: a 4-byte REG_DWORD of 1) skips the PCI scan
 *   "MemorySource"         REG_SZ     where physical windows come from:
 *                                     "file" (default): the memory file below; a physical
 *                                       address is an offset in it. Nothing touches hardware.
 *                                     "hardware": the physical memory device below for plain
 *                                       windows, the PCI device's sysfs "resource<N>" for
 *                                       names with "_PCIBusNr<n>".
 *   "MemoryFile"           REG_SZ     the memory file (default "SysDrvZQCE.mem" next to the
 *                                     driver); created and grown (sparse) as windows need
 *   "PhysicalMemoryDevice" REG_SZ     default "/dev/mem"
 *   "SysfsRoot"            REG_SZ     root of the sysfs tree for the PCI scan, configuration
 *                                     access and PCI windows; default "/sys"
 *   "UioDirectory"         REG_SZ     where "uio<n>" devices are looked for, default "/dev";
 *                                     empty: never
 *
 * Records. They hold pointers: their sizes follow the host's pointer size (on a 32-bit host
 * they are the 40, 16 and 20 bytes of the original layout); pass sizeof(record) as inSize.
 * The driver answers status 2 for a record shorter than that.
 *
 * Status word: the first 32-bit word of the output buffer (when one of 4 bytes or more is
 * given): LZS_STATUS_OK, _FAILED, _BAD_ARGUMENT, _NOT_SUPPORTED, or an errno value of the
 * failing system call. IOControl returns true only on success; bytes-returned is never written.
 *
 * Interrupts. Connecting interrupt n (the system interrupt number) uses "<UioDirectory>/uio<n>"
 * when that device exists: a wait ends when the device reports an interrupt, the interrupt-done
 * control re-enables it (writes 1). Otherwise the interrupt comes from the driver's event
 * source: LZS_RaiseInterrupt(n), exported by name, signals the interrupt as the hardware would.
 * A disconnect wakes a waiter in either case. The HAL translation of an IRQ into a system
 * interrupt (RequestSysIntr) is the identity here. */
#ifndef SYSDRVZQCE_IOCTL_H
#define SYSDRVZQCE_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SYSDRVZQCE_DLL_NAME "SysDrvZQCE.dll"
#define SYSDRVZQCE_PREFIX "LZS"
#define SYSDRVZQCE_DEVICE_NAME "LZS0:"
#define SYSDRVZQCE_REGISTRY_KEY "Software\\ZQ\\ZQDriver"

#define IOCTL_LZS_MAP_PHYSICAL 0x80002000u
#define IOCTL_LZS_UNMAP_PHYSICAL 0x80002004u
#define IOCTL_LZS_RESERVED_2020 0x80002020u
#define IOCTL_LZS_CONNECT_INTERRUPT 0x80002024u
#define IOCTL_LZS_DISCONNECT_INTERRUPT 0x80002028u
#define IOCTL_LZS_GET_PCI_ENTRY 0x8000202Cu
#define IOCTL_LZS_SET_PCI_ENTRY 0x80002030u
#define IOCTL_LZS_WRITE_PCI_CONFIG 0x80002034u
#define IOCTL_LZS_READ_PCI_CONFIG 0x80002038u
#define IOCTL_LZS_NOP_203C 0x8000203Cu
#define IOCTL_LZS_NOP_2040 0x80002040u
#define IOCTL_LZS_INTERRUPT_DONE 0x80002044u
#define IOCTL_LZS_WAIT_INTERRUPT 0x80002048u
#define IOCTL_LZS_CUSTOM_FIRST 0x800020F0u
#define IOCTL_LZS_CUSTOM_LAST 0x80002118u

#define LZS_STATUS_OK 0u
#define LZS_STATUS_FAILED 1u
#define LZS_STATUS_BAD_ARGUMENT 2u
#define LZS_STATUS_NOT_SUPPORTED 12u
#define LZS_WAIT_FAILED 0xFFFFFFFFu /* status of a wait that could not wait */

#define LZS_DEVICE_CONTEXT 1u
#define LZS_OPEN_CONTEXT 1u

/* Registry values of the driver's key (see above). */
#define LZS_VALUE_DISABLE_PCI_SCAN "DisablePciScan"
#define LZS_VALUE_MEMORY_SOURCE "MemorySource"
#define LZS_VALUE_MEMORY_FILE "MemoryFile"
#define LZS_VALUE_PHYSICAL_MEMORY_DEVICE "PhysicalMemoryDevice"
#define LZS_VALUE_SYSFS_ROOT "SysfsRoot"
#define LZS_VALUE_UIO_DIRECTORY "UioDirectory"
#define LZS_MEMORY_SOURCE_FILE "file"
#define LZS_MEMORY_SOURCE_HARDWARE "hardware"
#define LZS_PCI_BUS_MARK "_PCIBusNr"

/* The caller's record of a mapping (SysShm's entry); the driver writes UserAddress and
 * KernelAddress only. Unmapping sets them to null and LZS_NO_KERNEL_ADDRESS. */
typedef struct LZS_MapDescriptor {
    const char* Name;
    uint32_t PhysicalAddress;
    void* UserAddress;
    uint32_t Size;
    int32_t RefCount;
    uintptr_t KernelAddress;
} LZS_MapDescriptor;
#define LZS_NO_KERNEL_ADDRESS UINTPTR_MAX

typedef struct LZS_MapRequest {
    const char* Name;               /* may be null; "_PCIBusNr<n>" in it: a bus address on PCI bus n */
    LZS_MapDescriptor* Descriptor;  /* receives the addresses */
    uint32_t PhysAddr;
    uint32_t Size;
    uint32_t MapPhysical;           /* non-zero: PhysAddr is physical; its page is divided by AddressDivisor */
    uint32_t AddressDivisor;
    uint32_t CallerProcess;         /* the caller's process id (the driver's own process here) */
    uint32_t NoPhysicalFlag;
    uint32_t Cached;                /* zero: the window is mapped uncached */
    uint32_t DirectKernelAccess;    /* non-zero: UserAddress is the kernel view itself */
} LZS_MapRequest;

struct LZS_InterruptBlock; /* the driver's own */

typedef struct LZS_InterruptThreadRecord {
    void* Thread;                     /* the caller's; not touched */
    struct LZS_InterruptBlock* Block; /* written on connect, cleared on disconnect */
    uint32_t Stop;                    /* set to 1 by a disconnect before it wakes the waiter */
} LZS_InterruptThreadRecord;

typedef struct LZS_InterruptObject {
    uint32_t Reserved;                        /* the caller's; not read */
    LZS_InterruptThreadRecord* ThreadRecord;
    void* HandlerPool;                        /* the caller's; not read */
    uint32_t Interrupt;                       /* IRQ or system interrupt number */
} LZS_InterruptObject;

typedef struct LZS_InterruptRequest {
    uint32_t RequestSysIntr;              /* non-zero: Interrupt is an IRQ to translate */
    uint32_t DoneBeforeWait;              /* wait: acknowledge the previous interrupt first */
    LZS_InterruptObject* InterruptObject;
    uint32_t Reserved;                    /* not read */
} LZS_InterruptRequest;

typedef struct LZS_PciRequest {
    void* EntryBuffer;   /* receives one LZS_PciScanEntry (get entry) */
    void* ConfigBuffer;  /* data to write or room for the data read */
    uint16_t Bus;        /* below 255 */
    uint16_t Device;     /* below 32 */
    uint16_t Function;   /* below 8 */
    uint16_t Offset;
    uint16_t Length;
    uint16_t Reserved;
} LZS_PciRequest;

/* One entry of the driver's PCI scan table: 240 bytes, little-endian, copied whole. */
#define LZS_PCI_ENTRY_SIZE 240u
#define LZS_PCI_BUSES 255u
#define LZS_PCI_DEVICES 32u
typedef struct LZS_PciScanEntry {
    uint16_t VendorId;  /* 0xFFFF: empty slot; 0: never scanned */
    uint16_t DeviceId;
    uint16_t SubsystemVendorId;
    uint16_t SubsystemId;
    uint32_t Bus;
    uint32_t SlotNumber; /* device in bits 0-4, function in bits 5-7 */
    uint32_t Function;
    uint8_t BaseAddress[24];      /* configuration bytes 0x10-0x27 */
    uint8_t InterruptLine;        /* configuration byte 0x3C */
    uint8_t DeviceSpecific[108];  /* configuration bytes 0x94-0xFF */
    uint8_t Zero[87];
} LZS_PciScanEntry;

/* The driver's event source: signals system interrupt n as the hardware would. Returns 1 when
 * an interrupt connected to n took it, 0 when none is connected. */
uint32_t LZS_RaiseInterrupt(uint32_t sysIntr);
typedef uint32_t (*LZS_RaiseInterruptFn)(uint32_t sysIntr);

#ifdef __cplusplus
}
static_assert(sizeof(LZS_PciScanEntry) == LZS_PCI_ENTRY_SIZE);
static_assert(offsetof(LZS_PciScanEntry, Bus) == 8 && offsetof(LZS_PciScanEntry, BaseAddress) == 20);
static_assert(offsetof(LZS_PciScanEntry, InterruptLine) == 44 && offsetof(LZS_PciScanEntry, DeviceSpecific) == 45);
static_assert(offsetof(LZS_PciScanEntry, Zero) == 153);
static_assert(sizeof(void*) != 4 || (sizeof(LZS_MapRequest) == 40 && sizeof(LZS_InterruptRequest) == 16 &&
                                     sizeof(LZS_PciRequest) == 20));
/* The words the driver writes keep their places: third and sixth word on a 32-bit host. */
static_assert(offsetof(LZS_MapDescriptor, UserAddress) == 2 * sizeof(void*));
static_assert(offsetof(LZS_MapDescriptor, KernelAddress) == (sizeof(void*) == 4 ? 20 : 32));
static_assert(offsetof(LZS_InterruptObject, ThreadRecord) == sizeof(void*));
static_assert(offsetof(LZS_InterruptObject, Interrupt) == 3 * sizeof(void*));
#endif

#endif /* SYSDRVZQCE_IOCTL_H */
