#!/usr/bin/env python3
"""Milliseconds from exec of slp to the first 200 proxied through it.

Usage: startup.py RUNS LOGDIR SLP [ARGS...]  (-port is added)
Each run picks a free port, starts slp and keeps asking
GET /registry/status until the answer is 200; the span therefore covers
start-up, the status check and both token exchanges. Prints one figure a run.
"""
import os
import socket
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def try_get(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(f"GET /registry/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      "Connection: close\r\n\r\n".encode())
            head = b""
            while b"\r\n" not in head:
                piece = s.recv(4096)
                if not piece:
                    return None
                head += piece
            return int(head.split()[1])
    except OSError:
        return None


def main():
    runs, logdir, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    env = dict(os.environ, TMPDIR=logdir)
    for run in range(runs):
        port = free_port()
        with open(os.path.join(logdir, f"startup-{run}.err"), "wb") as err:
            start = time.monotonic_ns()
            child = subprocess.Popen(command + ["-port", str(port)], stderr=err, env=env)
            status = None
            while status != 200:
                if child.poll() is not None:
                    sys.exit(f"slp exited with {child.returncode} before answering 200")
                if time.monotonic_ns() - start > 10e9:
                    child.terminate()
                    sys.exit("no 200 within 10 s")
                status = try_get(port)
                if status != 200:
                    time.sleep(0.0005)
            elapsed = (time.monotonic_ns() - start) / 1e6
            child.terminate()
            child.wait()
        print(f"{elapsed:.2f}", flush=True)


if __name__ == "__main__":
    main()
