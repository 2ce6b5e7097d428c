#!/usr/bin/env python3
"""fetch_discard.py URL [FIELD ...]: one GET of a plain http URL whose body
is moved to /dev/null inside the kernel (splice through a pipe), so that the
load tool costs next to nothing and cannot set the pace of a download.
FIELDs are extra header lines ("Name: value"). Prints what curl's
-w '%{http_code} %{size_download} %{time_total}' would: status, body bytes
received, seconds from the connect to the last byte.
"""
import fcntl
import os
import socket
import sys
import time
from urllib.parse import urlsplit

from http_head import read_head

PIECE = 1 << 20


def main():
    url = urlsplit(sys.argv[1])
    if url.scheme != "http":
        sys.exit("fetch_discard.py: plain http only")
    extra = "".join(f + "\r\n" for f in sys.argv[2:])
    start = time.monotonic()
    sock = socket.create_connection((url.hostname, url.port or 80))
    target = url.path + ("?" + url.query if url.query else "")
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {url.netloc}\r\n{extra}Connection: close\r\n\r\n".encode())

    try:
        status, fields, early = read_head(sock)
    except ConnectionError as error:
        sys.exit(f"fetch_discard.py: {error}")
    if b"content-length" not in fields:
        sys.exit("fetch_discard.py: the answer declares no Content-Length")
    length = int(fields[b"content-length"])

    received = len(early)
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIECE)
    with open(os.devnull, "wb") as null:
        while received < length:
            moved = os.splice(sock.fileno(), write_end, min(PIECE, length - received))
            if moved == 0:
                break
            received += moved
            while moved > 0:
                moved -= os.splice(read_end, null.fileno(), moved)
    seconds = time.monotonic() - start
    print(f"{status} {received} {seconds:.6f}")


if __name__ == "__main__":
    main()
