/* What a test application written in C and the packer (tests/support/IecPack.h) agree on:
 * the names of the entry points and cells the download points at, how an application declares
 * the runtime functions it calls and the places where a breakpoint may be patched, and the
 * fixup table that the packer builds and the application's relocator walks.
 *
 * Areas: the packer puts code and read-only data into area 0 (type code), the writable data
 * into area 1 (type data) and the sections named IEC_SECTION_RETAIN into area 2 (type retain).
 * The first IEC_CODE_RESERVE bytes of area 0 stay free: the breakpoint layer writes its jump
 * to the runtime's debug entry there.
 */
#pragma once

#include "IecAbi.h"

/* --- symbols the packer looks for (the download's code initialisation points at them) ----- */
#define IEC_SYM_RELOCATE "__iec_relocate"                /* entry, AppRelocationParams (code) */
#define IEC_SYM_CODEINIT "__iec_codeinit"                /* entry, no record (code) */
#define IEC_SYM_GLOBALINIT_CELL "__iec_globalinit_cell"  /* cell of GlobalInit (data) */
#define IEC_SYM_GLOBALEXIT_CELL "__iec_globalexit_cell"  /* cell of GlobalExit (data) */
#define IEC_SYM_DOWNLOADPOU_CELL "__iec_downloadpou_cell" /* cell of DownloadPOU (data) */
#define IEC_SYM_RUNTIME_VERSION "__iec_runtime_version"  /* four u16 the runtime fills (data) */
/* char[IEC_APP_NAME_SIZE] (data): the packer writes the application's name into it. */
#define IEC_SYM_APPLICATION_NAME "__iec_application_name"
#define IEC_APP_NAME_SIZE 64
/* The fixup table; the packer defines it in area 0, the relocator declares it. */
#define IEC_SYM_FIXUPS "__iec_fixups"
/* The start of area 1 (data), which the packer defines: an application finds the area offset of
 * a variable as its distance from it (a compiled application knows it from its layout). */
#define IEC_SYM_DATA_AREA "__iec_data_area"

#define IEC_SECTION_EXTERN ".iecext"
#define IEC_SECTION_BP_SITES ".iecbpsites"
#define IEC_SECTION_RETAIN ".iecretain"
#define IEC_EXTERN_PREFIX "__iecx_"

#define IEC_CODE_RESERVE 16

/* --- declarations inside an application ---------------------------------------------------- */

/* A runtime IEC function the application calls: the download links it by name into the slot
 * __iecx_<name> (a pointer-sized cell in the data area). */
#define IEC_EXTERN(name) \
    IEC_FUNCTION_CELL __iecx_##name __attribute__((section(IEC_SECTION_EXTERN), used)) = 0
#define IEC_CALL(name, pRecord) __iecx_##name(pRecord)

/* A variable of the retain area. Retain areas are not downloaded: such a variable starts at
 * zero and gets its initial value from GlobalInit when retains are initialised. */
#define IEC_RETAIN __attribute__((section(IEC_SECTION_RETAIN)))

/* A place where a breakpoint may be patched: one whole 5-byte instruction (a long NOP that a
 * call to the area start replaces), no jump target inside it, recorded for the packer. Code
 * around it must be compiled without a red zone: the patched call pushes onto the stack. */
#define IEC_BP_SITE()                                                    \
    __asm__ volatile("661:\n\t.byte 0x0f, 0x1f, 0x44, 0x00, 0x00\n\t"    \
                     ".pushsection " IEC_SECTION_BP_SITES ", \"\", @progbits\n\t" \
                     ".long 661b\n\t"                                    \
                     ".popsection" ::: "memory")
#define IEC_BP_SITE_SIZE 5

/* --- the fixup table ------------------------------------------------------------------------ */

/* Every fixup is one 32-bit field at Offset in area Area that refers to area TargetArea. */
#define IEC_FIXUP_ABS32 1   /* zero-extended absolute address (also the low half of a
                                 pointer field, whose high half stays 0 below 4 GiB) */
#define IEC_FIXUP_ABS32S 2  /* sign-extended absolute address: the target lies below 2 GiB */
#define IEC_FIXUP_REL32 3   /* displacement from the field's area to the target area */

typedef struct IecAppFixup {
    uint32_t ulOffset;
    uint8_t byArea;
    uint8_t byTargetArea;
    uint8_t byKind;
    uint8_t byReserved;
} IecAppFixup;

typedef struct IecAppFixupTable {
    uint32_t ulCount;
    uint32_t ulReserved;
    IecAppFixup aFixups[];
} IecAppFixupTable;
