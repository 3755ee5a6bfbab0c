/* Position-independent code reaching a global through the global offset table. */
#include "IecApp.h"

uint32_t BadGotCounter;

void __iec_relocate(void* pParams) {
    (void)pParams;
    BadGotCounter++;
}
