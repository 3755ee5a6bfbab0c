/* Calls a library function that no download provides. */
#include "IecApp.h"

void* memcpy(void* dest, const void* src, unsigned long n);

uint8_t BadUndefinedBuffer[64];

void __iec_relocate(void* pParams) { memcpy(BadUndefinedBuffer, pParams, sizeof(BadUndefinedBuffer)); }
