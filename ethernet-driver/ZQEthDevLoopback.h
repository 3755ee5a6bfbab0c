/* The in-memory loopback adapter of ZQEthDev (backend "loopback", see ZQEthDevIoctl.h).
 *
 * It stands in for a network interface: any adapter name opens (unless a failure is set
 * up), the OID requests of the bind are answered from the setup below, and every frame
 * sent through the driver is looped back into the driver's receive path whole, as if the
 * interface were wired onto itself. Tests drive the receive path through the functions
 * below, which the driver library exports by name (look them up with dlsym on the loaded
 * "ZQEthDev.dll"). C-compatible. */
#ifndef ZQETHDEV_LOOPBACK_H
#define ZQETHDEV_LOOPBACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How the loopback adapter answers. Kept until changed; ZQEthDevLoopbackSetup(NULL)
 * restores the defaults given here. */
typedef struct ZQEthDevLoopbackConfig {
    uint32_t FailOpen;       /* non-zero: opening the adapter fails (default 0) */
    uint32_t FailOid;        /* an OID whose request fails, 0 for none (default 0) */
    uint32_t MaxLookahead;   /* answer to the maximum look-ahead query (default 1500) */
    uint32_t MacOptions;     /* answer to the MAC options query (default 1: copy look-ahead) */
    uint32_t FailTransfer;   /* non-zero: transfers of the rest of a packet fail (default 0) */
} ZQEthDevLoopbackConfig;

/* What the driver did to the loopback adapter. */
typedef struct ZQEthDevLoopbackState {
    uint32_t Open;             /* 1 while the driver has the adapter open */
    char Name[64];             /* the adapter name of the last open (UTF-8) */
    uint32_t PacketFilter;     /* last packet filter set */
    uint32_t CurrentLookahead; /* last look-ahead set */
    uint32_t FramesSent;       /* frames sent since the last open */
    uint32_t Transfers;        /* transfers of packet rest since the last open */
} ZQEthDevLoopbackState;

/* NDIS-style answers of ZQEthDevLoopbackIndicate. */
#define ZQETHDEV_STATUS_SUCCESS 0x00000000u
#define ZQETHDEV_STATUS_NOT_ACCEPTED 0x00010003u
#define ZQETHDEV_STATUS_FAILURE 0xC0000001u

void ZQEthDevLoopbackSetup(const ZQEthDevLoopbackConfig* config);
void ZQEthDevLoopbackInspect(ZQEthDevLoopbackState* state);
/* Indicates a received frame to the driver as the adapter would: the first headerSize bytes
 * of the frame are the MAC header, the rest the packet; the first lookaheadSize bytes of the
 * packet come as look-ahead and the driver transfers the rest when it needs it. A negative
 * lookaheadSize is passed on as it is. Returns the driver's answer, or
 * ZQETHDEV_STATUS_FAILURE when the adapter is not open. */
uint32_t ZQEthDevLoopbackIndicate(const void* frame, uint32_t frameSize, uint32_t headerSize, int32_t lookaheadSize);

typedef void (*ZQEthDevLoopbackSetupFn)(const ZQEthDevLoopbackConfig*);
typedef void (*ZQEthDevLoopbackInspectFn)(ZQEthDevLoopbackState*);
typedef uint32_t (*ZQEthDevLoopbackIndicateFn)(const void*, uint32_t, uint32_t, int32_t);

#ifdef __cplusplus
}
#endif

#endif /* ZQETHDEV_LOOPBACK_H */
