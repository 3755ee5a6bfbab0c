/* The application's relocator: the first entry the runtime calls, before any address in the
 * areas is right. Compiled position-independent with hidden symbols, so it reaches its fixup
 * table and itself only relative to the instruction pointer and holds no address that would
 * need relocating.
 *
 * Each fixup is one 32-bit field; the runtime says by how much each area moved (pDelta). A
 * field whose moved value no longer fits its form stops the load with an invalid instruction,
 * which the runtime reports as an exception of "Relocate", instead of running with a wrong
 * address.
 */
#include "IecApp.h"

extern const IecAppFixupTable __iec_fixups __attribute__((visibility("hidden")));

typedef uint32_t __attribute__((aligned(1), may_alias)) UnalignedU32;

void __iec_relocate(void* pParams) {
    const AppRelocationParams* params = (const AppRelocationParams*)pParams;
    if (params == 0 || params->ulVersion != APP_RELOCATION_VERSION) __builtin_trap();

    for (uint32_t i = 0; i < __iec_fixups.ulCount; ++i) {
        const IecAppFixup* fixup = &__iec_fixups.aFixups[i];
        if (fixup->byArea >= IEC_NUM_AREAS || fixup->byTargetArea >= IEC_NUM_AREAS) __builtin_trap();
        UnalignedU32* field = (UnalignedU32*)((uint8_t*)params->pAreas[fixup->byArea] + fixup->ulOffset);
        /* Differences of addresses as signed 64-bit numbers: exact on a 64-bit host. */
        const int64_t targetMoved = (int64_t)params->pDelta[fixup->byTargetArea];
        int64_t value;
        if (fixup->byKind == IEC_FIXUP_ABS32) {
            value = (int64_t)*field + targetMoved;
            if (value < 0 || value > (int64_t)0xFFFFFFFF) __builtin_trap();
        } else if (fixup->byKind == IEC_FIXUP_ABS32S) {
            value = (int64_t)(int32_t)*field + targetMoved;
            if (value < 0 || value > (int64_t)0x7FFFFFFF) __builtin_trap();
        } else if (fixup->byKind == IEC_FIXUP_REL32) {
            value = (int64_t)(int32_t)*field + targetMoved - (int64_t)params->pDelta[fixup->byArea];
            if (value < -(int64_t)0x80000000 || value > (int64_t)0x7FFFFFFF) __builtin_trap();
        } else {
            __builtin_trap();
        }
        *field = (uint32_t)value;
    }
}
