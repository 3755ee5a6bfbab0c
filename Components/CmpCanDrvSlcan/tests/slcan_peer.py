#!/usr/bin/python3
# The outside peer of the serial-line CAN driver: python3-can's slcan interface on the other end
# of a pseudo-terminal. Echoes every frame it receives back unchanged and writes one line per
# frame to stdout: "<id hex> <ext> <rtr> <dlc> <data hex>". Ends after COUNT frames, or after
# 90 s without one: the runtime at the other end may take long to start on a loaded machine.
import sys
import time

import can

channel, count = sys.argv[1], int(sys.argv[2])
bus = can.Bus(interface="slcan", channel=channel, bitrate=250000, sleep_after_open=0)
print("ready", flush=True)
got = 0
deadline = time.monotonic() + 90
while got < count and time.monotonic() < deadline:
    msg = bus.recv(0.2)
    if msg is None:
        continue
    deadline = time.monotonic() + 90
    print(f"{msg.arbitration_id:x} {int(msg.is_extended_id)} {int(msg.is_remote_frame)} {msg.dlc} {bytes(msg.data).hex()}",
          flush=True)
    bus.send(can.Message(arbitration_id=msg.arbitration_id, is_extended_id=msg.is_extended_id,
                         is_remote_frame=msg.is_remote_frame, dlc=msg.dlc, data=msg.data))
    got += 1
bus.shutdown()
