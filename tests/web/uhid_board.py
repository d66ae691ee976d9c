#!/usr/bin/env python3
"""A virtual bridge board through /dev/uhid (needs root and the uhid module): the kernel gives it a hidraw
node, so quarn-server reaches it through the real hidraw library. It answers the report protocol like the
fake hidapi (SET_GPIO sets an output, GET_GPIO reads them back with the LEDs) and logs every output report
as "W <CLOCK_MONOTONIC ns> <serial> <64 bytes in hex>". Prints "ready" once the device exists; ends on
SIGTERM. Run: uhid_board.py SERIAL LOG_FILE"""

import os
import select
import signal
import struct
import sys
import time

UHID_DESTROY = 1
UHID_OUTPUT = 6
UHID_GET_REPORT = 9
UHID_GET_REPORT_REPLY = 10
UHID_CREATE2 = 11
UHID_INPUT2 = 12
UHID_SET_REPORT = 13
UHID_SET_REPORT_REPLY = 14
BUS_USB = 0x03
EVENT_SIZE = 4 + 128 + 64 + 64 + 2 + 2 + 4 + 4 + 4 + 4 + 4096

# Usage page 0x0006, report 1: 63 bytes in, 63 bytes out.
DESCRIPTOR = bytes([
    0x05, 0x06, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01,
    0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x3F, 0x81, 0x02,
    0x09, 0x01, 0x91, 0x02, 0xC0,
])


def event(kind, payload):
    data = struct.pack("<I", kind) + payload
    return data + bytes(EVENT_SIZE - len(data))


def main():
    serial, log = sys.argv[1], sys.argv[2]
    fd = os.open("/dev/uhid", os.O_RDWR | os.O_CLOEXEC)
    create = struct.pack("<128s64s64sHHIIII4096s", b"Ostrel Bridge", b"quarn-uhid", serial.encode(), len(DESCRIPTOR),
                         BUS_USB, 0x5354, 0x0A10, 0x0100, 0, DESCRIPTOR)
    os.write(fd, event(UHID_CREATE2, create))
    lines = [0] * 8
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    print("ready", flush=True)
    while not stop:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        raw = os.read(fd, EVENT_SIZE)
        kind = struct.unpack_from("<I", raw)[0]
        if kind in (UHID_GET_REPORT, UHID_SET_REPORT):
            request_id = struct.unpack_from("<I", raw, 4)[0]
            reply_kind = UHID_GET_REPORT_REPLY if kind == UHID_GET_REPORT else UHID_SET_REPORT_REPLY
            os.write(fd, event(reply_kind, struct.pack("<IH", request_id, 5)))  # EIO: not supported
            continue
        if kind != UHID_OUTPUT:
            continue
        size = struct.unpack_from("<H", raw, 4 + 4096)[0]
        report = bytes(raw[4:4 + size]).ljust(64, b"\0")[:64]
        with open(log, "a") as f:
            f.write(f"W {time.clock_gettime_ns(time.CLOCK_MONOTONIC)} {serial} {report.hex()}\n")
        reply = bytearray(64)
        reply[0], reply[1] = 0x01, report[1]
        if report[1] == 5 and report[2] < 8:
            lines[report[2]] = 1 if report[3] else 0
        if report[1] == 4:
            reply[3] = lines[0] | lines[1] << 1 | lines[2] << 5 | (0 if lines[0] else 1) << 6 | lines[1] << 7
        os.write(fd, event(UHID_INPUT2, struct.pack("<H", 64) + bytes(reply).ljust(4096, b"\0")))
    os.write(fd, event(UHID_DESTROY, b""))
    os.close(fd)


if __name__ == "__main__":
    main()
