#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets that start from packets and
messages: the kaptr targets from the captures in tests/kaptr/captures,
the console and web targets from messages and requests written here.
Run from anywhere; it rewrites corpus/<target>/seed_* only."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURES = os.path.join(HERE, '..', 'kaptr', 'captures')
MAX_FRAMES = 16      # frames of a capture kept in an engine seed
MAX_STREAM = 1024    # bytes of a client stream kept in a parser seed


def frames(path):
    data = open(path, 'rb').read()
    magic = struct.unpack('<I', data[:4])[0]
    end = '<' if magic in (0xa1b2c3d4, 0xa1b23c4d) else '>'
    link = struct.unpack(end + 'I', data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(end + 'IIII', data[at:at + 16])
        yield link, data[at + 16:at + 16 + caplen]
        at += 16 + caplen


def ip_of(link, frame):
    if link == 1:
        at = 12
        while frame[at:at + 2] in (b'\x81\x00', b'\x88\xa8'):
            at += 4
        return frame[at + 2:] if frame[at:at + 2] == b'\x08\x00' else None
    if link == 113:
        return frame[16:] if frame[14:16] == b'\x08\x00' else None
    if link in (12, 101):
        return frame
    return None


def transport(link, frame):
    ip = ip_of(link, frame)
    if not ip or len(ip) < 20 or ip[0] >> 4 != 4:
        return None
    ihl = (ip[0] & 15) * 4
    total = struct.unpack('>H', ip[2:4])[0]
    proto = ip[9]
    seg = ip[ihl:total]
    if proto == 6 and len(seg) >= 20:
        sport, dport, seq = struct.unpack('>HHI', seg[:8])
        off = (seg[12] >> 4) * 4
        return 'tcp', sport, dport, seq, seg[13], seg[off:]
    if proto == 17 and len(seg) >= 8:
        sport, dport = struct.unpack('>HH', seg[:4])
        return 'udp', sport, dport, 0, 0, seg[8:]
    return None


def client_stream(path):
    """The first TCP connection's client bytes, in sequence order."""
    first = None
    parts = {}
    for link, frame in frames(path):
        t = transport(link, frame)
        if not t or t[0] != 'tcp':
            continue
        _, sport, dport, seq, flags, payload = t
        if first is None and flags & 0x02 and not flags & 0x10:
            first = (sport, dport, seq + 1)
        if first and (sport, dport) == first[:2] and payload:
            parts[seq] = payload
    if not first:
        return b''
    out = b''
    nxt = first[2]
    while nxt in parts:
        out += parts[nxt]
        nxt += len(parts[nxt])
    return out[:MAX_STREAM]


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'seed_' + name), 'wb') as f:
        f.write(data)


def engine_seeds():
    link_bits = {1: 0, 12: 2, 113: 3}
    for name in sorted(os.listdir(CAPTURES)):
        if not name.endswith('.pcap'):
            continue
        seed = b''
        # Each frame a chunk; a tick every few frames so idle ends run too.
        for i, (link, frame) in enumerate(frames(os.path.join(CAPTURES, name))):
            if i == MAX_FRAMES:
                break
            seed += bytes([link_bits.get(link, 0) << 2]) + struct.pack('>H', len(frame)) + frame
            if i % 5 == 4:
                seed += bytes([3 | (1 << 2)]) + b'\0\0'
        # The monitor blocks the server: code, address, value as sent.
        seed += bytes([2]) + struct.pack('>H', 10) + struct.pack('<H', 1) + \
            bytes([203, 0, 113, 5, 0, 0]) + struct.pack('<H', 1)
        seed += bytes([3 | (63 << 2) | 0x80]) + b'\0\0'
        write('fuzz_kaptr_engine', name[:-5], seed)


def apps_seeds():
    # The first byte picks the parser, as fuzz_kaptr_apps.cpp orders them.
    stream_parsers = {'http': 0, 'http_proxy': 0, 'demo': 0, 'https': 1, 'ftp': 2,
                      'gopher': 3, 'nntp': 4, 'socks4': 5, 'socks4a': 5}
    for name, pick in stream_parsers.items():
        stream = client_stream(os.path.join(CAPTURES, name + '.pcap'))
        if stream:
            write('fuzz_kaptr_apps', name, bytes([pick, 0]) + stream)
            write('fuzz_kaptr_apps', name + '_classify', bytes([7, 0]) + stream[:64])
    n = 0
    for link, frame in frames(os.path.join(CAPTURES, 'radius.pcap')):
        t = transport(link, frame)
        if t and t[0] == 'udp' and n < 4:
            write('fuzz_kaptr_apps', 'radius%d' % n, bytes([6, 0]) + t[5])
            n += 1
    # The DNS answers of the host names capture (a CNAME chain among them).
    n = 0
    for link, frame in frames(os.path.join(CAPTURES, 'hosts.pcap')):
        t = transport(link, frame)
        if t and t[0] == 'udp' and t[1] == 53 and n < 3:
            write('fuzz_kaptr_apps', 'dns%d' % n, bytes([8, 0]) + t[5])
            n += 1


def console_seeds():
    def le32(v):
        return struct.pack('<i', v)
    messages = {
        'groups': b'3', 'words': b'4GAMES', 'add_word': b'6GAMES\npoker',
        'del_word': b'5GAMES\n\npoker', 'block': b'7203.0.113.5', 'open': b'8example.org',
        'cap_query': b'=s3cret', 'nomon': b'C203.0.113.5', 'noauto': b'E203.0.113.5',
        'auto_on': b'F203.0.113.5', 'flush_site': b'G203.0.113.5',
        'flush_client': b'H198.51.100.7', 'params': b'I', 'reload_groups': b'd',
        'reload_local': b'f', 'login': bytes([200, 198, 51, 100, 7]) + b'ann\0',
        'logout': bytes([201, 198, 51, 100, 7]),
        'rule': bytes([230, 0, 0, 0]) + le32(1) + le32(2),
    }
    for name, m in messages.items():
        write('fuzz_console_command', name + '_pipe', b'\x01' + m)
        write('fuzz_console_command', name + '_queue', b'\x00' + m)


def web_seeds():
    pages = ['dashboard', 'live', 'policy', 'site', 'workstation', 'user', 'sites',
             'workstations', 'users', 'pages', 'blocked', 'days', 'hours']
    args = {'site': '203.0.113.5', 'workstation': '198.51.100.7', 'user': '1'}
    for i, page in enumerate(pages):
        body = args.get(page, 'site-block') + '\n'
        body += 'a=1; vantrel_session=00112233445566778899aabbccddeeff\n'
        body += 'from=2024-05-01\nto=20240502\ntop=10\n'
        if page in ('sites', 'pages', 'blocked', 'days', 'hours'):
            body += 'workstation=198.51.100.7\n'
        write('fuzz_web_request', page, bytes([i]) + body.encode())
    # The IPv6 rows, by their pages and as a report's filter.
    v6 = {'site': '2001:DB8:0::5', 'workstation': '2001:db8::7', 'pages': 'site-block'}
    for page, arg in v6.items():
        body = arg + '\n' + 'a=1; vantrel_session=00112233445566778899aabbccddeeff\n'
        if page == 'pages':
            body += 'site=2001:db8::5\n'
        write('fuzz_web_request', page + '_v6', bytes([pages.index(page)]) + body.encode())


engine_seeds()
apps_seeds()
console_seeds()
web_seeds()
