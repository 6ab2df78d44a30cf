#!/usr/bin/python3
"""A small DNS server for the golden captures: answers A queries from a
fixed table on one UDP address, port 53, and nothing else.

Usage: dns_responder.py ADDRESS NAME=ADDRESS|NAME=CNAME:TARGET ...

A query for a name in the table gets its address, or its CNAME and what
the target resolves to (one answer each, TTL 300); a query of another
type for a known name gets no answer (NOERROR); an unknown name NXDOMAIN.
"""
import socket
import struct
import sys

TTL = 300


def read_name(msg, at):
    labels = []
    while msg[at]:
        n = msg[at]
        labels.append(msg[at + 1:at + 1 + n].decode('ascii').lower())
        at += 1 + n
    return '.'.join(labels), at + 1


def wire_name(name):
    out = b''
    for label in name.split('.'):
        out += bytes([len(label)]) + label.encode('ascii')
    return out + b'\0'


def answer(query, table):
    ident, flags = struct.unpack('!HH', query[:4])
    name, end = read_name(query, 12)
    qtype, qclass = struct.unpack('!HH', query[end:end + 4])
    question = query[12:end + 4]
    records = []
    rcode = 0 if name in table else 3
    owner = name
    while qtype == 1 and owner in table:
        value = table[owner]
        if value.startswith('CNAME:'):
            target = value[6:]
            records.append(wire_name(owner) + struct.pack('!HHIH', 5, 1, TTL, len(wire_name(target)))
                           + wire_name(target))
            owner = target
        else:
            records.append(wire_name(owner) + struct.pack('!HHIH', 1, 1, TTL, 4)
                           + socket.inet_aton(value))
            break
    head = struct.pack('!HHHHHH', ident, 0x8180 | (flags & 0x0100) | rcode, 1, len(records), 0, 0)
    return head + question + b''.join(records)


def main():
    table = dict(arg.split('=', 1) for arg in sys.argv[2:])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], 53))
    while True:
        query, peer = s.recvfrom(4096)
        try:
            s.sendto(answer(query, table), peer)
        except (IndexError, struct.error, UnicodeDecodeError):
            pass


if __name__ == '__main__':
    main()
