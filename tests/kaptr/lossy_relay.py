#!/usr/bin/python3
"""A lossy wire between two interfaces, for the captures of kaptr's
reassembly: frames that come in on IN (the workstation's side) go out on
OUT with some lost and some held back, so that the next one overtakes them;
frames that come in on OUT go out on IN as they are. The kernel here has no
netem, and a program of a few lines says exactly what the wire does.

  lossy_relay.py IN OUT [--loss P] [--reorder P] [--hold-ms MS] [--seed N]

A held frame goes out right after the next frame that passes, or after
MS milliseconds if none comes (then it is late, not overtaken). SIGTERM
ends it; the counts go to standard error.
"""
import argparse
import random
import select
import signal
import socket
import sys
import time

ETH_P_ALL = 0x0003


def open_raw(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((ifname, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    return s


def main():
    p = argparse.ArgumentParser()
    p.add_argument("inside")
    p.add_argument("outside")
    p.add_argument("--loss", type=float, default=0.05)
    p.add_argument("--reorder", type=float, default=0.25)
    p.add_argument("--hold-ms", type=float, default=30.0)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    rnd = random.Random(a.seed)
    inside, outside = open_raw(a.inside), open_raw(a.outside)
    counts = {"in": 0, "lost": 0, "held": 0, "overtaken": 0, "late": 0, "back": 0}
    held = []          # frames held back, oldest first
    held_until = 0.0

    def report(*_):
        print("lossy_relay: " + " ".join(f"{k}={v}" for k, v in counts.items()),
              file=sys.stderr, flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    signal.signal(signal.SIGINT, report)
    print("lossy_relay: ready", file=sys.stderr, flush=True)
    while True:
        wait = None
        if held:
            wait = max(0.0, held_until - time.monotonic())
        ready, _, _ = select.select([inside, outside], [], [], wait)
        if held and time.monotonic() >= held_until:
            for f in held:
                outside.send(f)
            counts["late"] += len(held)
            held = []
        for s in ready:
            frame, addr = s.recvfrom(65535)
            # A packet socket sees what is sent on its interface too.
            if addr[2] == socket.PACKET_OUTGOING:
                continue
            if s is outside:
                inside.send(frame)
                counts["back"] += 1
                continue
            counts["in"] += 1
            r = rnd.random()
            if r < a.loss:
                counts["lost"] += 1
            elif r < a.loss + a.reorder:
                if not held:
                    held_until = time.monotonic() + a.hold_ms / 1000.0
                held.append(frame)
                counts["held"] += 1
            else:
                outside.send(frame)
                for f in held:
                    outside.send(f)
                counts["overtaken"] += len(held)
                held = []


if __name__ == "__main__":
    main()
