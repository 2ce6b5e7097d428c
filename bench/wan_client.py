#!/usr/bin/env python3
"""The clients of bench/wan.sh: what a build host does to a registry.

Usage: wan_client.py [--cacert FILE] [--token TOKEN] BASE COMMAND ARGS...
  pull PARALLEL PATH...     GETs the paths, PARALLEL at a time, each worker on
                            one keep-alive connection; prints the seconds
  gets N PARALLEL PATH      N GETs, each on a new connection, PARALLEL at a
                            time; prints the seconds
  burst N PATH              N GETs at once, each on a new connection; prints
                            the seconds
  burst-get N SMALL PATH    such a burst of SMALL, then at once a GET of PATH
                            on a new connection; prints its milliseconds
  burst-put N SMALL FILE PATH
                            such a burst, then at once a PUT of FILE to PATH
                            (no "Expect: 100-continue"); prints milliseconds

BASE is http://host:port or https://host:port (then --cacert); --token adds
"Authorization: Bearer TOKEN", for going to the registry directly. Any
answer but 200 (201 for a PUT), or a body of the wrong length, ends the run
with status 1.
"""
import argparse
import http.client
import os
import queue
import ssl
import sys
import threading
import time
import urllib.parse

CHUNK = 256 * 1024


class Target:
    def __init__(self, base, cacert, token):
        url = urllib.parse.urlsplit(base)
        self.host = url.hostname
        self.port = url.port
        self.tls = None
        if url.scheme == "https":
            self.tls = ssl.create_default_context(cafile=cacert)
        self.headers = {"Authorization": f"Bearer {token}"} if token else {}

    def connect(self):
        if self.tls is not None:
            return http.client.HTTPSConnection(self.host, self.port, context=self.tls, timeout=60)
        return http.client.HTTPConnection(self.host, self.port, timeout=60)

    def get(self, conn, path):
        conn.request("GET", path, headers=self.headers)
        response = conn.getresponse()
        buffer = bytearray(CHUNK)
        view = memoryview(buffer)
        got = 0
        while True:
            n = response.readinto(view)
            if not n:
                break
            got += n
        if response.status != 200:
            sys.exit(f"GET {path}: status {response.status}")
        length = response.getheader("Content-Length")
        if length is not None and int(length) != got:
            sys.exit(f"GET {path}: {got} of {length} bytes")
        return got

    def put(self, conn, path, file):
        size = os.path.getsize(file)
        headers = dict(self.headers, **{"Content-Length": str(size),
                                        "Content-Type": "application/octet-stream"})
        with open(file, "rb") as body:
            conn.request("PUT", path, body=body, headers=headers)
            response = conn.getresponse()
            response.read()
        if response.status not in (200, 201, 204):
            sys.exit(f"PUT {path}: status {response.status}")


def run_threads(count, work):
    """Runs work(i) on count threads released together; the first failure
    (a SystemExit or an exception) ends the whole run."""
    gate = threading.Barrier(count + 1)
    failures = []

    def body(i):
        gate.wait()
        try:
            work(i)
        except BaseException as e:  # noqa: BLE001 - reported, then fatal
            failures.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    gate.wait()
    start = time.monotonic()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if failures:
        sys.exit(f"{failures[0]!r}")
    return elapsed


def pull(target, parallel, paths):
    jobs = queue.Queue()
    for p in paths:
        jobs.put(p)

    def worker(_):
        conn = target.connect()
        try:
            while True:
                try:
                    path = jobs.get_nowait()
                except queue.Empty:
                    return
                target.get(conn, path)
        finally:
            conn.close()

    return run_threads(parallel, worker)


def fresh_get(target, path):
    conn = target.connect()
    try:
        target.get(conn, path)
    finally:
        conn.close()


def gets(target, n, parallel, path):
    left = iter(range(n))
    lock = threading.Lock()

    def worker(_):
        while True:
            with lock:
                if next(left, None) is None:
                    return
            fresh_get(target, path)

    return run_threads(parallel, worker)


def burst(target, n, path):
    return run_threads(n, lambda _: fresh_get(target, path))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cacert")
    parser.add_argument("--token")
    parser.add_argument("base")
    parser.add_argument("command")
    parser.add_argument("args", nargs="*")
    a = parser.parse_args()
    target = Target(a.base, a.cacert, a.token)
    args = a.args
    if a.command == "pull":
        print(f"{pull(target, int(args[0]), args[1:]):.3f}")
    elif a.command == "gets":
        print(f"{gets(target, int(args[0]), int(args[1]), args[2]):.3f}")
    elif a.command == "burst":
        print(f"{burst(target, int(args[0]), args[1]):.3f}")
    elif a.command in ("burst-get", "burst-put"):
        burst(target, int(args[0]), args[1])
        # The connection is opened, as a client would, only once the burst is
        # over; the proxy is to pick which registry connection serves it.
        start = time.monotonic()
        conn = target.connect()
        try:
            if a.command == "burst-get":
                target.get(conn, args[2])
            else:
                target.put(conn, args[3], args[2])
        finally:
            conn.close()
        print(f"{(time.monotonic() - start) * 1000:.0f}")
    else:
        sys.exit(f"unknown command {a.command}")


if __name__ == "__main__":
    main()
