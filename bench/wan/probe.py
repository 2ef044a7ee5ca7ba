#!/usr/bin/env python3
"""Measures a link the way TCP sees it, for check.sh.

    probe.py serve PORT              # answers the two below, one at a time
    probe.py rtt HOST PORT COUNT     # connect time and request/reply time
    probe.py rate HOST PORT SECONDS  # one bulk stream, rate seen by the receiver

The receiver measures the stream, not the sender: what the sender has
written includes what still waits in its own buffer.
"""

import socket
import statistics
import sys
import time

TIMEOUT_S = 30
CHUNK = 65536


def serve(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(64)
    print("listening", flush=True)
    while True:
        conn, _ = listener.accept()
        conn.settimeout(TIMEOUT_S)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            kind = conn.recv(1)
            if kind == b"E":
                # One byte back for each byte, until the other side ends.
                while True:
                    data = conn.recv(1)
                    if not data:
                        break
                    conn.sendall(data)
            elif kind == b"S":
                sink(conn)
        except OSError as error:
            print("probe: %s" % error, file=sys.stderr, flush=True)
        finally:
            conn.close()


def sink(conn):
    # Samples of (time, bytes so far), to tell the rate once slow start is
    # over from the rate of the whole stream.
    samples = []
    total = 0
    first = None
    # Each read takes all that waits (up to the largest receive buffer), so
    # that a sample's count holds what had arrived by its time, also after
    # the receiver was kept from running for a while.
    buffer = bytearray(32 * 1024 * 1024)
    while True:
        count = conn.recv_into(buffer)
        now = time.monotonic()
        if not count:
            break
        if first is None:
            first = now
        total += count
        samples.append((now, total))
    if first is None:
        conn.sendall(b"0 0 0\n")
        return
    last = samples[-1][0]
    whole = total * 8 / max(last - first, 1e-9) / 1e6
    # The second half of the stream's time.
    middle = first + (last - first) / 2
    start = next(s for s in samples if s[0] >= middle)
    late = (total - start[1]) * 8 / max(last - start[0], 1e-9) / 1e6
    conn.sendall(("%d %.2f %.2f\n" % (total, whole, late)).encode())


def connect(host, port, kind):
    conn = socket.create_connection((host, port), timeout=TIMEOUT_S)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall(kind)
    return conn


def rtt(host, port, count):
    connects = []
    for _ in range(count):
        start = time.monotonic()
        conn = socket.create_connection((host, port), timeout=TIMEOUT_S)
        connects.append((time.monotonic() - start) * 1e3)
        # The server takes one connection at a time; an empty one ends at once.
        conn.close()
    replies = []
    conn = connect(host, port, b"E")
    for _ in range(count):
        start = time.monotonic()
        conn.sendall(b"x")
        if conn.recv(1) != b"x":
            raise SystemExit("probe: the echo ended early")
        replies.append((time.monotonic() - start) * 1e3)
    conn.close()
    print("connect ms: median %.2f min %.2f max %.2f" %
          (statistics.median(connects), min(connects), max(connects)))
    print("request/reply ms: median %.2f min %.2f max %.2f" %
          (statistics.median(replies), min(replies), max(replies)))


def rate(host, port, seconds):
    conn = connect(host, port, b"S")
    buffer = bytes(CHUNK)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        conn.sendall(buffer)
    conn.shutdown(socket.SHUT_WR)
    conn.settimeout(TIMEOUT_S + seconds)
    reply = conn.makefile().readline().split()
    conn.close()
    total, whole, late = int(reply[0]), float(reply[1]), float(reply[2])
    print("bytes %d, Mbit/s whole stream %.2f, second half %.2f" % (total, whole, late))


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "serve":
        serve(int(args[1]))
    elif len(args) == 4 and args[0] == "rtt":
        rtt(args[1], int(args[2]), int(args[3]))
    elif len(args) == 4 and args[0] == "rate":
        rate(args[1], int(args[2]), float(args[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
