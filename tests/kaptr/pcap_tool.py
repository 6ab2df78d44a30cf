#!/usr/bin/python3
"""Small tools on the golden captures (pcap files as tcpdump writes them),
standard library only.

  pcap_tool.py cut IN OUT SRC N   write IN to OUT without the Nth TCP frame
                                  from address SRC that carries data: a
                                  capture that missed one segment
  pcap_tool.py flows FILE         each TCP connection's frames and bytes, as
                                  the 'N' records count them: from its first
                                  frame (the client's SYN, or data) to the
                                  second FIN or a reset, frame lengths as on
                                  the wire with the link header
  pcap_tool.py requests FILE [PORT]
                                  the HTTP request lines the clients' streams
                                  hold, in order of sequence number (copies
                                  and reordering do not count twice)

The flows and requests are aids for writing NAME.records from what a
capture holds; tcpdump -nn -e -X -r shows the same frames.
"""
import ipaddress
import struct
import sys

LINK_HEADER = {1: 14, 113: 16, 276: 20}


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    if magic == b"\xd4\xc3\xb2\xa1":
        end = "<"
    elif magic == b"\xa1\xb2\xc3\xd4":
        end = ">"
    else:
        sys.exit(f"{path}: not a microsecond pcap file")
    linktype = struct.unpack(end + "I", data[20:24])[0]
    frames = []
    off = 24
    while off + 16 <= len(data):
        sec, usec, caplen, wirelen = struct.unpack(end + "IIII", data[off:off + 16])
        frames.append((data[off:off + 16], data[off + 16:off + 16 + caplen], wirelen))
        off += 16 + caplen
    return data[:24], linktype, frames, end


def tcp_of(linktype, frame):
    """(src, sport, dst, dport, seq, flags, payload) of a TCP frame over
    IPv4, or over IPv6 with TCP straight after the fixed header (as the
    clients of the captures send it; addresses in RFC 5952 form)."""
    h = LINK_HEADER.get(linktype)
    if h is None:
        sys.exit(f"link type {linktype} not known here")
    # SLL2 puts the protocol first; Ethernet and SLL last.
    at = 0 if linktype == 276 else h - 2
    proto = struct.unpack(">H", frame[at:at + 2])[0]
    ip = frame[h:]
    if proto == 0x86DD:
        if len(ip) < 40 or ip[6] != 6:
            return None
        tcp = ip[40:40 + struct.unpack(">H", ip[4:6])[0]]
        src = str(ipaddress.IPv6Address(ip[8:24]))
        dst = str(ipaddress.IPv6Address(ip[24:40]))
    elif proto == 0x0800:
        if len(ip) < 20 or ip[9] != 6:
            return None
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[ihl:total]
        src = ".".join(str(b) for b in ip[12:16])
        dst = ".".join(str(b) for b in ip[16:20])
    else:
        return None
    if len(tcp) < 20:
        return None
    sport, dport, seq = struct.unpack(">HHI", tcp[:8])
    doff = (tcp[12] >> 4) * 4
    return src, sport, dst, dport, seq, tcp[13], tcp[doff:]


FIN, SYN, RST, ACK = 1, 2, 4, 16


def cut(src_path, out_path, addr, nth):
    header, linktype, frames, _ = read_pcap(src_path)
    seen = 0
    kept = []
    for rec, frame, wirelen in frames:
        t = tcp_of(linktype, frame)
        if t and t[0] == addr and t[6]:
            seen += 1
            if seen == nth:
                print(f"left out: {t[0]}.{t[1]} > {t[2]}.{t[3]} seq {t[4]} "
                      f"{len(t[6])} bytes: {t[6][:60]!r}")
                continue
        kept.append(rec + frame)
    if seen < nth:
        sys.exit(f"only {seen} data frames from {addr}")
    with open(out_path, "wb") as f:
        f.write(header)
        for k in kept:
            f.write(k)


def flows(path):
    _, linktype, frames, _ = read_pcap(path)
    open_flows = {}   # (client, cport, server, sport) -> dict
    order = 0
    out = []
    for n, (_, frame, wirelen) in enumerate(frames, 1):
        t = tcp_of(linktype, frame)
        if not t:
            continue
        src, sp, dst, dp, seq, flags, payload = t
        key = (src, sp, dst, dp)
        rkey = (dst, dp, src, sp)
        if key in open_flows:
            c, side = open_flows[key], 0
        elif rkey in open_flows:
            c, side = open_flows[rkey], 1
        else:
            if flags & RST or (flags & SYN and flags & ACK) or (not flags & SYN and not payload):
                continue
            if flags & SYN:
                client_first = sp != 20 or dp == 20
            else:
                client_first = sp >= dp
            k = key if client_first else rkey
            c = {"key": k, "frames": 0, "bytes": 0, "fin": [False, False], "first": n}
            open_flows[k] = c
            side = 0 if client_first else 1
        c["frames"] += 1
        c["bytes"] += wirelen
        c["last"] = order = order + 1
        if flags & FIN:
            c["fin"][side] = True
        if flags & RST or all(c["fin"]):
            out.append((n, c))
            del open_flows[c["key"]]
    for c in sorted(open_flows.values(), key=lambda c: c["last"]):
        out.append(("end", c))
    for n, c in out:
        cl, cp, sv, sp = c["key"]
        print(f"frame {c['first']}-{n}: {cl}.{cp} > {sv}.{sp} frames={c['frames']} bytes={c['bytes']}")


def requests(path, port=None):
    _, linktype, frames, _ = read_pcap(path)
    streams = {}   # (client, cport, server, sport) -> {isn, segs}
    for _, frame, _ in frames:
        t = tcp_of(linktype, frame)
        if not t:
            continue
        src, sp, dst, dp, seq, flags, payload = t
        if port is not None and dp != port:
            continue
        s = streams.setdefault((src, sp, dst, dp), {"isn": None, "segs": {}})
        if flags & SYN:
            s["isn"] = (seq + 1) & 0xffffffff
        if payload:
            s["segs"].setdefault(seq, payload)
    for key, s in streams.items():
        if s["isn"] is None or not s["segs"]:
            continue
        data = bytearray()
        for seq in sorted(s["segs"], key=lambda q: (q - s["isn"]) & 0xffffffff):
            off = (seq - s["isn"]) & 0xffffffff
            seg = s["segs"][seq]
            if off + len(seg) > len(data):
                if off > len(data):
                    data.extend(b"\0" * (off - len(data)))
                data[off:off + len(seg)] = seg
        for line in bytes(data).split(b"\r\n"):
            words = line.split(b" ")
            if len(words) == 3 and words[2].startswith(b"HTTP/1.") and words[0].isalpha():
                print(f"{key[0]}.{key[1]} {words[0].decode()} {words[1].decode('latin-1')}")


if __name__ == "__main__":
    a = sys.argv[1:]
    if len(a) == 5 and a[0] == "cut":
        cut(a[1], a[2], a[3], int(a[4]))
    elif len(a) == 2 and a[0] == "flows":
        flows(a[1])
    elif len(a) in (2, 3) and a[0] == "requests":
        requests(a[1], int(a[2]) if len(a) == 3 else None)
    else:
        sys.exit(__doc__)
