# What the Python SDO peers of the tests share: the CRC-16 of CiA 301 block transfers and the bus
# on python3-can's slcan interface.
import can


def crc16(data):
    """CRC-16 with polynomial 0x1021, initial value 0, no reflection ("123456789" gives 0x31C3)."""
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def open_bus(channel):
    """The slcan bus on the pseudo-terminal; prints "ready" once it is open."""
    bus = can.Bus(interface="slcan", channel=channel, bitrate=250000, sleep_after_open=0)
    print("ready", flush=True)
    return bus
