#!/usr/bin/python3
# An SDO client of CiA 301 over python3-can's slcan interface, the outside peer of the SDO
# server's tests: against object 0x2000 sub-index 1 of NODE it downloads expedited, segmented
# and block (with the CRC-16 of CiA 301), reading each back (expedited, segmented, block), and
# prints one line per transfer ("download <n>", "upload <hex>", or "abort <code>").
import os
import sys
import time

import can

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from sdo_common import crc16, open_bus  # noqa: E402

channel, node = sys.argv[1], int(sys.argv[2])
INDEX = (0x00, 0x20, 0x01)



bus = open_bus(channel)
# The server under test listens only once the test has opened it; a request sent before is lost
# on the bus (CAN has no retries) and its answer never comes. The test creates "<device>.go" then.
deadline = time.monotonic() + 60
while not os.path.exists(channel + ".go") and time.monotonic() < deadline:
    time.sleep(0.01)


class Aborted(Exception):
    pass


def send(*payload):
    data = bytes(payload) + bytes(8 - len(payload))
    bus.send(can.Message(arbitration_id=0x600 + node, is_extended_id=False, data=data[:8]))


def answer():
    # A hang guard: the server answers within its cycle, which a loaded machine may delay by seconds.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        msg = bus.recv(0.2)
        if msg is not None and msg.arbitration_id == 0x580 + node and len(msg.data) == 8:
            d = bytes(msg.data)
            if d[0] == 0x80:
                raise Aborted("%08x" % int.from_bytes(d[4:8], "little"))
            return d
    raise Aborted("timeout")


def download(data, kind):
    if kind == "expedited":
        send(0x23 | ((4 - len(data)) << 2), *INDEX, *data)
        answer()
    elif kind == "segmented":
        send(0x21, *INDEX, *len(data).to_bytes(4, "little"))
        answer()
        toggle, pos = 0, 0
        while True:
            chunk = data[pos:pos + 7]
            last = pos + 7 >= len(data)
            send((toggle << 4) | ((7 - len(chunk)) << 1) | (1 if last else 0), *chunk)
            a = answer()
            if (a[0] >> 4) & 1 != toggle:
                raise Aborted("toggle")
            toggle ^= 1
            pos += 7
            if last:
                break
    else:
        send(0xC6, *INDEX, *len(data).to_bytes(4, "little"))
        block = answer()[4]
        pos = 0
        while True:
            last = False
            for seq in range(1, block + 1):
                chunk = data[pos:pos + 7]
                last = pos + 7 >= len(data)
                send(seq | (0x80 if last else 0), *chunk)
                pos += 7
                if last:
                    break
            block = answer()[2]
            if last:
                break
        used = len(data) - (pos - 7)
        send(0xC1 | ((7 - used) << 2), *crc16(data).to_bytes(2, "little"))
        answer()
    print("download %d" % len(data), flush=True)


def upload(kind):
    if kind != "block":
        send(0x40, *INDEX)
        a = answer()
        if a[0] & 0x02:
            data = a[4:4 + 4 - ((a[0] >> 2) & 3)]
        else:
            data, toggle = b"", 0
            while True:
                send(0x60 | (toggle << 4))
                a = answer()
                data += a[1:1 + 7 - ((a[0] >> 1) & 7)]
                toggle ^= 1
                if a[0] & 1:
                    break
    else:
        send(0xA4, *INDEX, 127, 0)
        size = int.from_bytes(answer()[4:8], "little")
        send(0xA3)
        data = b""
        while True:
            a = answer()
            data += a[1:8]
            if a[0] & 0x80 or (a[0] & 0x7F) == 127:
                send(0xA2, a[0] & 0x7F, 127)
            if a[0] & 0x80:
                break
        end = answer()
        data = data[:len(data) - ((end[0] >> 2) & 7)]
        if len(data) != size or int.from_bytes(end[1:3], "little") != crc16(data):
            raise Aborted("crc")
        send(0xA1)
    print("upload " + data.hex(), flush=True)


steps = [
    (download, bytes([1, 2, 3]), "expedited"), (upload, None, "expedited"),
    (download, bytes(range(20)), "segmented"), (upload, None, "segmented"),
    (download, bytes((i * 5 + 1) & 0xFF for i in range(300)), "block"), (upload, None, "block"),
]
for fn, data, kind in steps:
    try:
        fn(data, kind) if data is not None else fn(kind)
    except Aborted as e:
        print("abort " + str(e), flush=True)
bus.shutdown()
