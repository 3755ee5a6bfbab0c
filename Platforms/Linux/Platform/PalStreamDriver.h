/* The entry points of a stream driver, as the device manager calls them.
 *
 * A stream driver is a shared object that exports its entries by name, each prefixed with
 * the driver's three-character device prefix: "LZS_Init", "LZS_Open", ... The device manager
 * needs Init, Deinit, Open, Close and IOControl; Read, Write, Seek, PowerUp and PowerDown
 * are taken when present. Contexts and open handles are the driver's own values; 0 means
 * failure where a context or handle is returned. The caller's process is the driver's
 * process, so pointers in I/O control records can be used directly.
 *
 * C-compatible so that drivers can be written in either language. */
#ifndef PAL_STREAM_DRIVER_H
#define PAL_STREAM_DRIVER_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define PAL_STREAM_EXPORT extern "C" __attribute__((visibility("default")))
extern "C" {
#else
#define PAL_STREAM_EXPORT __attribute__((visibility("default")))
#endif

/* Access and share flags handed to Open as the caller gave them. */
#define PAL_DEVICE_ACCESS_READ 0x80000000u
#define PAL_DEVICE_ACCESS_WRITE 0x40000000u
#define PAL_DEVICE_SHARE_READ 0x00000001u
#define PAL_DEVICE_SHARE_WRITE 0x00000002u

/* Seek origins. */
#define PAL_DEVICE_SEEK_BEGIN 0u
#define PAL_DEVICE_SEEK_CURRENT 1u
#define PAL_DEVICE_SEEK_END 2u

/* <Prefix>_Init: registryPath is the key the driver was activated from, busContext what the
 * activating caller passed (may be null). Returns the device context, 0 on failure. */
typedef uintptr_t (*PalStreamInitFn)(const char* registryPath, const void* busContext);
/* <Prefix>_Deinit: the device is going away; the library is unloaded after it. */
typedef bool (*PalStreamDeinitFn)(uintptr_t deviceContext);
/* <Prefix>_Open: returns the open handle, 0 on failure. */
typedef uintptr_t (*PalStreamOpenFn)(uintptr_t deviceContext, uint32_t access, uint32_t shareMode);
typedef bool (*PalStreamCloseFn)(uintptr_t openHandle);
/* <Prefix>_IOControl: pBytesReturned may be null. */
typedef bool (*PalStreamIOControlFn)(uintptr_t openHandle, uint32_t code, const void* pIn, uint32_t inSize,
                                     void* pOut, uint32_t outSize, uint32_t* pBytesReturned);
/* Optional entries. Read and Write return the byte count, 0xFFFFFFFF on error; Seek the new
 * position or 0xFFFFFFFF. */
typedef uint32_t (*PalStreamReadFn)(uintptr_t openHandle, void* pBuffer, uint32_t count);
typedef uint32_t (*PalStreamWriteFn)(uintptr_t openHandle, const void* pBuffer, uint32_t count);
typedef uint32_t (*PalStreamSeekFn)(uintptr_t openHandle, int32_t amount, uint32_t origin);
typedef void (*PalStreamPowerUpFn)(uintptr_t deviceContext);
typedef void (*PalStreamPowerDownFn)(uintptr_t deviceContext);

#ifdef __cplusplus
}
#endif

#endif /* PAL_STREAM_DRIVER_H */
