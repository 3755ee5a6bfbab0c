// The interrupt library ("IntLib"): interrupt ids (SYSINTR) requested from the image and
// released, connected to an event, acknowledged, disabled and masked; installable handlers
// loaded and freed. In user mode each kernel service runs through the kernel call with its
// kernel-side entry from the image's kernel function table (KernelCall.h).
//
// Events are event handles of the platform layer (pal::EventHandle, PalSync.h) as words.
#pragma once

#include "KernelCall.h"

#include <cstdint>

// An installable handler of a library of the image; only the IRQ's low byte is passed.
KWord IntLibLoadHandler(const char* dll, const char* function, uint32_t irq);
KWord IntLibFreeHandler(KWord handler);
// Connects the id to the event; the service's result (0 when the connection failed). In user
// mode the event is duplicated into the kernel, the duplicate handed to the connection through
// the kernel call and closed again.
KWord IntLibInitialize(uint32_t sysIntr, KWord event, void* data, uint32_t size);
KWord IntLibDisable(uint32_t sysIntr);
KWord IntLibDone(uint32_t sysIntr);
KWord IntLibMask(uint32_t sysIntr, uint32_t mask);
KWord IntLibKernelLibIoControl(KWord library, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                               uint32_t* returned);
// A new interrupt id for the IRQ (disabled), or 0.
uint32_t RequestSysIntr(uint32_t irq);
uint32_t ReleaseSysIntr(uint32_t sysIntr);
// The image's one-byte queries.
uint8_t IntLibQuery(uint8_t question);
uint32_t IntLibQueryThenCall(uint8_t question);
// 1 in kernel mode; in user mode 0 once the image's function table has fewer than 43 entries
// (reported once: "IntLib: please Update Image Version").
uint32_t IntLibIsImageCurrent();
// The handle of the current process (the kernel's when run in kernel mode).
KWord IntLibCurrentProcess();
void GetIntLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
