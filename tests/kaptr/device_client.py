#!/usr/bin/env python3
"""A monitor's side of the device socket, for the live tests of kaptr that
need what the monitor does not ask for (the IPv6 forms).

    device_client.py SOCKET RECORDS

It opens a session as the monitor does (the filter on, DEV_INIT asking for
the IPv6 forms, DEV_LOCAL_ADDRESS 0.0.0.0, DEV_READY), then writes every
record it gets to RECORDS as one line in kaptr's --print form (TYPE STATUS
CLIENT SITE MAC PORT TEXT; 'N' lines give '-' as their text, 'U' lines are
left out), flushed line by line. Its standard input takes commands, one a
line:

    block ADDRESS    the site block of ADDRESS (level 2), then DEV_TICK
    open ADDRESS     the site open of ADDRESS, then DEV_TICK
    restrict ADDRESS the workstation ADDRESS restricted (level 2), then DEV_TICK
    free ADDRESS     the workstation's restriction lifted, then DEV_TICK
    quit             the filter off, the connection closed, exit 0

and each command done is acknowledged on standard output ("blocked
ADDRESS", "opened ADDRESS", "restricted ADDRESS", "freed ADDRESS"). An IPv6 address goes in the 20-byte record,
an IPv4 one in the 10-byte record. Exit status 1 when the driver refuses
the filter or closes the connection first.
"""
import ipaddress
import os
import select
import socket
import struct
import sys

FILTER = 0x80000338
DEV_SITE_BLOCK, DEV_SITE_OPEN, DEV_CLIENT_RESTRICT, DEV_CLIENT_OPEN = 4, 5, 8, 9
COMMANDS = {  # word: (code, value, acknowledgement)
    "block": (DEV_SITE_BLOCK, 2, "blocked"),
    "open": (DEV_SITE_OPEN, 0, "opened"),
    "restrict": (DEV_CLIENT_RESTRICT, 2, "restricted"),
    "free": (DEV_CLIENT_OPEN, 0, "freed"),
}
DEV_LOCAL_ADDRESS, DEV_INIT, DEV_READY, DEV_TICK = 6, 11, 20, 22
DEV_FORM_IPV6 = 1
IPV6_WORD = 0x0600


def command(code, argument=0):
    return struct.pack("<HI", code, argument)


def address_record(code, text, value):
    addr = ipaddress.ip_address(text)
    if addr.version == 6:
        return struct.pack("<H", code | IPV6_WORD) + addr.packed + struct.pack("<H", value)
    return struct.pack("<H", code) + addr.packed + b"\0\0" + struct.pack("<H", value)


def text_of(raw):
    raw = raw.split(b"\0", 1)[0]
    if not raw:
        return "-"
    return "".join(chr(b) if 0x21 <= b <= 0x7E and b != 0x5C else "\\x%02x" % b for b in raw)


def line_of(rec):
    if len(rec) < 11:
        return None
    rec = rec + bytes(208 - len(rec)) if len(rec) < 208 else rec
    word, status = struct.unpack_from("<HH", rec, 0)
    letter = chr(word & 0xFF)
    if word & 0xFF00 == IPV6_WORD:
        client = str(ipaddress.IPv6Address(rec[4:20]))
        site = str(ipaddress.IPv6Address(rec[20:36]))
        mac, (port,), text = rec[36:42], struct.unpack_from("<H", rec, 42), rec[44:]
    elif word & 0xFF00 == 0:
        client = str(ipaddress.IPv4Address(rec[4:8]))
        site = str(ipaddress.IPv4Address(rec[8:12]))
        mac, (port,), text = rec[18:24], struct.unpack_from("<H", rec, 24), rec[26:]
    else:
        return "? %04x" % word
    if letter == "U":
        return None
    shown = "-" if letter == "N" else text_of(text)
    return "%s %d %s %s %s %d %s" % (letter, status, client, site,
                                     ":".join("%02x" % b for b in mac), port, shown)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: device_client.py SOCKET RECORDS\n")
        return 2
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(sys.argv[1])
    out = open(sys.argv[2], "w", buffering=1)

    def filter_request(value):
        sock.send(struct.pack("<II", FILTER, value))
        while True:  # records may come before the answer
            packet = sock.recv(4096)
            if not packet:
                return None
            if len(packet) == 4:
                return struct.unpack("<I", packet)[0]
            line = line_of(packet)
            if line:
                out.write(line + "\n")

    if filter_request(0x20) != 1:
        sys.stderr.write("device_client: the filter request was refused\n")
        return 1
    sock.send(command(DEV_INIT, DEV_FORM_IPV6))
    sock.send(command(DEV_LOCAL_ADDRESS))
    sock.send(command(DEV_READY))
    pending = b""  # what standard input gave beyond the last whole line
    while True:
        ready = select.select([sock, 0], [], [])[0]
        if sock in ready:
            packet = sock.recv(4096)
            if not packet:
                sys.stderr.write("device_client: the driver closed the connection\n")
                return 1
            line = line_of(packet)
            if line:
                out.write(line + "\n")
        if 0 not in ready:
            continue
        got = os.read(0, 4096)
        pending += got if got else b"quit\n"
        while b"\n" in pending:
            text, pending = pending.split(b"\n", 1)
            words = text.decode().split()
            if not words:
                continue
            if words[0] == "quit":
                filter_request(0)
                sock.close()
                return 0
            code = COMMANDS.get(words[0])
            if code is None or len(words) != 2:
                sys.stderr.write("device_client: unknown command %r\n" % text.decode())
                continue
            sock.send(address_record(code[0], words[1], code[1]))
            sock.send(command(DEV_TICK))
            print("%s %s" % (code[2], words[1]), flush=True)

if __name__ == "__main__":
    sys.exit(main())
