// Shared between the files of SysCpuHandling.
#pragma once

#include "SysCpuHandlingItf.h"

#include <bit>

namespace syscpu {

static_assert(std::endian::native == std::endian::little, "stack words and bit positions assume little-endian");

// One stack word / frame-record word of this host.
inline constexpr RTS_UINTPTR kWordSize = sizeof(void*);

// The process-wide frame style of downloaded code.
RTS_UI32 FrameStyle();

// A function of another component found by name through CM, or null when no component offers
// it (yet): the application manager is optional for this component.
RTS_VOID_FCTPTR ResolveOptional(const char* pszName);

// Whether an application's memory area holds the address (false without an application manager).
bool InApplicationArea(RTS_UINTPTR address);

// Binds the breakpoint component's AppDebugHandler for the debug entry (at every import pass;
// without the component the entry logs once and lets the code stand at the breakpoint).
void BindDebugHandler();

// Reads a word that may lie anywhere in the process: false (and 0) when it cannot be read.
bool ReadWord(RTS_UINTPTR address, RTS_UINTPTR* pWord);

// Reads raw memory whose owner is unknown (stack words, frame records). The sanitizer must not
// judge these reads: they are checked against the page tables instead.
__attribute__((no_sanitize_address)) inline RTS_UINTPTR ReadRawWord(RTS_UINTPTR address) {
    if (address % kWordSize == 0) return *reinterpret_cast<const volatile RTS_UINTPTR*>(address);
    RTS_UINTPTR word = 0;
    const volatile RTS_UI8* bytes = reinterpret_cast<const volatile RTS_UI8*>(address);
    for (RTS_UINTPTR i = kWordSize; i-- > 0;) word = (word << 8) | bytes[i];  // little-endian
    return word;
}

}  // namespace syscpu
