/* What the activating process lends a stream driver of ours: read access to its registry and
 * its debug output. The drivers are shared objects of their own and link nothing of the
 * runtime, so they cannot reach the process's registry or debug-output sink by name; the
 * activating caller hands a filled ZQDriverHost as the bus context of ActivateDevice, and the
 * driver's Init copies it.
 *
 * Without a host (bus context null) a driver reads no registry values and takes its defaults,
 * and its debug lines go to standard error.
 *
 * Both drivers (ZQEthDev "PKT" and SysDrvZQCE "LZS") take this record. C-compatible.
 * ZQDriverHostPal.h builds one over the platform layer's registry for C++ callers. */
#ifndef ZQ_DRIVER_HOST_H
#define ZQ_DRIVER_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZQDriverHost {
    /* sizeof(ZQDriverHost); a driver ignores a record whose size it does not know. */
    uint32_t Size;
    /* Handed back to both functions. Must stay valid until the driver's Deinit. */
    void* Context;
    /* Reads the value `name` of the key `keyPath` (from the registry's root, "\" between
     * names). *pSize holds the size of pData on entry (pData may be null to ask the size)
     * and the size of the value on return; *pType receives the value's type (4 REG_DWORD,
     * 1 REG_SZ with UTF-16LE text and its terminating zero). Returns 0 when the value was
     * read, non-zero when the key or value is missing or the buffer is too small.
     * May be null: the driver then reads nothing. */
    int32_t (*QueryValue)(void* context, const char* keyPath, const char* name, uint32_t* pType, void* pData,
                          uint32_t* pSize);
    /* Writes a text to the host's debug output unchanged. May be null: standard error. */
    void (*DebugOut)(void* context, const char* text);
} ZQDriverHost;

/* Registry value types as the drivers compare them. */
#define ZQ_REG_SZ 1u
#define ZQ_REG_DWORD 4u

#ifdef __cplusplus
}
#endif

#endif /* ZQ_DRIVER_HOST_H */
