/* The raw Ethernet driver ZQEthDev as its clients see it: the device "PKT0:", its I/O control
 * codes and the codes it answers in the bytes-returned word. Shared with the runtime's
 * SysEthernet; C-compatible.
 *
 * Registration (by the client, under its own key, e.g. "Software\ZQ\ZQEthDev"):
 *   "Dll" "ZQEthDev.dll" (or its full path), "Prefix" "PKT", "Order" 4, "Index" 0.
 *
 * Backend. On Linux an adapter is a network interface ("eth0"), reached through an AF_PACKET
 * socket (needs CAP_NET_RAW). For tests the driver can run on an in-memory loopback adapter
 * instead (ZQEthDevLoopback.h). The backend is chosen once, in PKT_Init:
 *   1. the environment variable ZQETHDEV_BACKEND, when set and not empty;
 *   2. else the REG_SZ value "Backend" of the driver's registry key, read through the
 *      ZQDriverHost given as bus context (ZQDriverHost.h);
 *   3. else "packet".
 * Values: "packet" (AF_PACKET) or "loopback". Any other value makes PKT_Init fail.
 *
 * I/O controls (handle = the open handle PKT_OPEN_HANDLE):
 *   IOCTL_PKT_BIND_ADAPTER    in: the interface name in UTF-16LE, inSize its length in bytes
 *                             (a terminating zero may follow but is not needed); no output.
 *                             TRUE with 0; FALSE with PKT_ERR_NO_NAME, PKT_ERR_ALREADY_BOUND,
 *                             PKT_ERR_NO_MEMORY or PKT_ERR_ADAPTER.
 *   IOCTL_PKT_UNBIND_ADAPTER  no buffers; TRUE with 0.
 *   IOCTL_PKT_RECEIVE_FRAME   out: frame buffer (PKT_FRAME_BUFFER_SIZE bytes take any frame).
 *                             TRUE with the frame length; FALSE with PKT_ERR_BUFFER_TOO_SMALL,
 *                             PKT_ERR_NO_FRAME (nothing waiting; does not wait) or
 *                             PKT_ERR_FRAME_TOO_LONG (the frame is dropped).
 *   IOCTL_PKT_SEND_FRAME      in: one whole Ethernet frame of 1 to PKT_MAX_SEND_FRAME bytes.
 *                             Returns when the frame has been handed to the interface: TRUE
 *                             with the length; FALSE with 0 when it could not be sent. A
 *                             zero length sends nothing: TRUE with 0.
 * While no adapter is bound every code but the bind answers FALSE and leaves bytes-returned
 * untouched; an unknown code while bound answers FALSE with PKT_ERR_UNKNOWN_CODE; any handle
 * other than PKT_OPEN_HANDLE answers FALSE with 0. PKT_Open refuses (answers 0, the device
 * manager's failure value) while an adapter is bound, so the binding client keeps the device. */
#ifndef ZQETHDEV_IOCTL_H
#define ZQETHDEV_IOCTL_H

#include <stdint.h>

#define ZQETHDEV_DLL_NAME "ZQEthDev.dll"
#define ZQETHDEV_PREFIX "PKT"
#define ZQETHDEV_DEVICE_NAME "PKT0:"

#define IOCTL_PKT_BIND_ADAPTER 0x1CFBu
#define IOCTL_PKT_UNBIND_ADAPTER 0x1CFCu
#define IOCTL_PKT_RECEIVE_FRAME 0x2348u
#define IOCTL_PKT_SEND_FRAME 0x2349u

/* The device context of PKT_Init and the one open handle. */
#define PKT_DEVICE_CONTEXT 0x4545u
#define PKT_OPEN_HANDLE 0xA5A5u

/* Codes in the bytes-returned word. */
#define PKT_ERR_ADAPTER 1u          /* the adapter cannot be opened or configured */
#define PKT_ERR_UNKNOWN_CODE 1u     /* unknown I/O control code */
#define PKT_ERR_NO_NAME 2u          /* bind without an adapter name */
#define PKT_ERR_NO_FRAME 4u         /* receive: nothing waiting */
#define PKT_ERR_BUFFER_TOO_SMALL 14u /* receive: output buffer under PKT_MIN_RECEIVE_BUFFER */
#define PKT_ERR_FRAME_TOO_LONG 15u  /* receive: frame longer than the output buffer; dropped */
#define PKT_ERR_NO_MEMORY 17u       /* bind: no memory for the binding or its ring */
#define PKT_ERR_ALREADY_BOUND 18u   /* bind: an adapter is bound already */

#define PKT_RING_FRAMES 400u         /* frames kept; when full the oldest unread one is dropped */
#define PKT_FRAME_BUFFER_SIZE 1600u  /* the largest frame kept (MAC header + packet) */
#define PKT_MIN_RECEIVE_BUFFER 14u   /* a MAC header */
#define PKT_MAX_SEND_FRAME 1514u     /* MAC header + 1500 bytes */

/* Backend selection (see above). */
#define ZQETHDEV_BACKEND_ENV "ZQETHDEV_BACKEND"
#define ZQETHDEV_BACKEND_VALUE "Backend"
#define ZQETHDEV_BACKEND_PACKET "packet"
#define ZQETHDEV_BACKEND_LOOPBACK "loopback"

#endif /* ZQETHDEV_IOCTL_H */
