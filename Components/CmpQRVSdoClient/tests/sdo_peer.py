#!/usr/bin/python3
# An SDO server of CiA 301 over python3-can's slcan interface, the outside peer of the SDO client's
# tests (Debian has no CANopen package): one object whose content uploads read and downloads
# replace; expedited, segmented and block transfers with the CRC-16 of CiA 301. Prints "ready",
# then one line per transfer ("download <hex>" or "upload <size>"); ends after COUNT transfers or
# after 20 s without a frame for it (a loaded machine may be slow, but goes on).
import os
import sys
import time

import can

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from sdo_common import crc16, open_bus  # noqa: E402

channel, node, count, initial = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])



bus = open_bus(channel)


def send(*payload):
    data = bytes(payload) + bytes(8 - len(payload))
    bus.send(can.Message(arbitration_id=0x580 + node, is_extended_id=False, data=data[:8]))


obj = bytearray(initial)
done = 0
mode = "idle"
received = bytearray()
pos = 0
block = 127
deadline = time.monotonic() + 20
while done < count and time.monotonic() < deadline:
    msg = bus.recv(0.2)
    if msg is None or msg.arbitration_id != 0x600 + node or len(msg.data) != 8:
        continue
    deadline = time.monotonic() + 20
    d = bytes(msg.data)
    c = d[0]
    head = d[1:4]
    if c == 0x80:
        mode = "idle"
        continue
    if mode == "idle":
        if c & 0xE0 == 0x20:
            if c & 0x02:
                n = 4 - ((c >> 2) & 3) if c & 0x01 else 4
                obj = bytearray(d[4:4 + n])
                send(0x60, *head)
                print("download " + obj.hex(), flush=True)
                done += 1
            else:
                received = bytearray()
                mode = "segdown"
                send(0x60, *head)
        elif c & 0xE1 == 0xC0:
            received = bytearray()
            mode = "blockdown"
            send(0xA4, *head, block)
        elif c == 0x40:
            if 1 <= len(obj) <= 4:
                send(0x43 | ((4 - len(obj)) << 2), *head, *obj)
                print("upload %d" % len(obj), flush=True)
                done += 1
            else:
                send(0x41, *head, *len(obj).to_bytes(4, "little"))
                mode = "segup"
                pos = 0
        elif c & 0xE3 == 0xA0:
            block = d[4]
            send(0xC6, *head, *len(obj).to_bytes(4, "little"))
            mode = "blockup"
            pos = 0
    elif mode == "segdown":
        n = 7 - ((c >> 1) & 7)
        received += d[1:1 + n]
        send(0x20 | (c & 0x10))
        if c & 1:
            obj = received
            print("download " + obj.hex(), flush=True)
            done += 1
            mode = "idle"
    elif mode == "blockdown":
        if c & 0xE3 == 0xC1:
            del received[len(received) - ((c >> 2) & 7):]
            if int.from_bytes(d[1:3], "little") != crc16(received):
                send(0x80, 0, 0, 0, 0x04, 0x00, 0x04, 0x05)
            else:
                send(0xA1)
                obj = received
                print("download " + obj.hex(), flush=True)
                done += 1
            mode = "idle"
            continue
        received += d[1:8]
        if c & 0x80 or (c & 0x7F) == 127:
            send(0xA2, c & 0x7F, 127)
    elif mode == "segup":
        n = min(7, len(obj) - pos)
        last = pos + n >= len(obj)
        send((c & 0x10) | ((7 - n) << 1) | (1 if last else 0), *obj[pos:pos + n])
        pos += n
        if last:
            print("upload %d" % len(obj), flush=True)
            done += 1
            mode = "idle"
    elif mode == "blockup":
        if c & 0xE3 == 0xA1:
            print("upload %d" % len(obj), flush=True)
            done += 1
            mode = "idle"
        elif c == 0xA3 or (c & 0xE3 == 0xA2 and pos < len(obj)):
            if c & 0xE3 == 0xA2:
                block = d[2]
            for seq in range(1, block + 1):
                n = min(7, len(obj) - pos)
                last = pos + n >= len(obj)
                send(seq | (0x80 if last else 0), *obj[pos:pos + n])
                pos += n
                if last:
                    break
        elif c & 0xE3 == 0xA2:
            unused = 0 if len(obj) % 7 == 0 else 7 - len(obj) % 7
            send(0xC1 | (unused << 2), *crc16(obj).to_bytes(2, "little"))
bus.shutdown()
