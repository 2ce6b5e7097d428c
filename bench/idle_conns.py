#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT one after another, sends
one GET on each and reads its whole answer, then holds them all open and
idle until SIGTERM. Prints "ready <ok> <n>" once every answer has arrived.
"""
import signal
import socket
import sys

from http_head import read_head


def read_answer(sock):
    status, fields, rest = read_head(sock)
    if b"content-length" in fields:
        need = int(fields[b"content-length"])
        while len(rest) < need:
            piece = sock.recv(65536)
            if not piece:
                raise ConnectionError("closed mid-body")
            rest += piece
    elif fields.get(b"transfer-encoding", b"").lower() == b"chunked":
        while not rest.endswith(b"0\r\n\r\n"):
            piece = sock.recv(65536)
            if not piece:
                raise ConnectionError("closed mid-body")
            rest += piece
    return status


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    path = sys.argv[3] if len(sys.argv) > 3 else "/registry/status"
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    socks, ok = [], 0
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        if read_answer(s) == 200:
            ok += 1
        socks.append(s)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    print(f"ready {ok} {count}", flush=True)
    while not stop:
        signal.pause()
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
