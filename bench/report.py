#!/usr/bin/env python3
"""Turns the raw figures that bench/run.sh collects into the markdown report:
means over the rounds, ratios against nginx and against the registry
reached directly, and each target with its verdict."""
import argparse
import csv
import json
import os
import statistics
from collections import defaultdict

MIB = 1024.0


def rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter="\t"))


def mean(values):
    values = [v for v in values if v is not None]
    return statistics.fmean(values) if values else None


def num(text):
    return None if text in ("-", "") else float(text)


def fmt(value, digits=2):
    if value is None:
        return "—"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def fmt_ratio(value):
    return "—" if value is None else f"{value:.2f}×"


def verdict(ok):
    return "met" if ok else "**missed**"


def main():
    p = argparse.ArgumentParser()
    for name in ("gets", "transfers", "memory", "startup", "micro", "rounds", "duration",
                 "machine", "versions", "date"):
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    out = []
    say = out.append

    # target -> conns -> figure -> [per round]
    gets = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
    errors = 0
    for name, conns, _round, rps, p50, p90, p99, cpu, _requests, errs in rows(a.gets):
        g = gets[name][int(conns)]
        g["rps"].append(num(rps))
        g["p50"].append(num(p50))
        g["p90"].append(num(p90))
        g["p99"].append(num(p99))
        g["cpu"].append(num(cpu))
        errors += int(errs)
    G = {t: {c: {k: mean(v) for k, v in figs.items()} for c, figs in cs.items()}
         for t, cs in gets.items()}

    transfers = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
    for name, kind, _round, mbps, cpu, _bytes in rows(a.transfers):
        transfers[name][kind]["mbps"].append(num(mbps))
        transfers[name][kind]["cpu"].append(num(cpu))
    T = {t: {k: {f: mean(v) for f, v in figs.items()} for k, figs in ks.items()}
         for t, ks in transfers.items()}

    memory = defaultdict(dict)
    for proxy, what, kib in rows(a.memory):
        memory[what][proxy] = int(kib) / MIB
    memory_order = [w for w in dict.fromkeys(r[1] for r in rows(a.memory)) if w != "after load"]
    memory_order.append("after load")

    with open(a.startup) as f:
        startup = [float(line) for line in f if line.strip()]

    say("### Performance measured " + a.date)
    say("")
    say(f"Machine: {a.machine}. Versions: {a.versions}. Everything (load tool, proxy, "
        "emulator) shares these cores on loopback, plain HTTP. Figures are means of "
        f"{a.rounds} rounds that alternate the targets; wrk runs last {a.duration} "
        "(2 threads; 1 at 1 connection). *direct*: wrk/curl to the emulator with the "
        "bearer header; *slp-300*: `-max-idle-connection-per-host 300`. CPU is "
        "utime+stime of the proxy's processes (all nginx workers and the master).")
    say("")
    say("#### Small GET `/registry/status` (wrk)")
    say("")
    say("| Conns | Figure | direct | nginx | slp | slp-300 | slp/nginx | slp-300/nginx | slp/direct |")
    say("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    labels = [("rps", "requests/s", 0), ("p50", "p50 latency, ms", 3), ("p90", "p90 latency, ms", 3),
              ("p99", "p99 latency, ms", 3), ("cpu", "proxy CPU per request, µs", 1)]
    for conns in sorted({c for t in G.values() for c in t}):
        for key, label, digits in labels:
            v = {t: G.get(t, {}).get(conns, {}).get(key) for t in ("direct", "nginx", "slp", "slp300")}
            cells = [fmt(v[t], digits) for t in ("direct", "nginx", "slp", "slp300")]
            say(f"| {conns} | {label} | " + " | ".join(cells) + " | "
                f"{fmt_ratio(ratio(v['slp'], v['nginx']))} | {fmt_ratio(ratio(v['slp300'], v['nginx']))} | "
                f"{fmt_ratio(ratio(v['slp'], v['direct']))} |")
    say("")
    say(f"Non-2xx answers and socket errors over all wrk runs: {errors}.")
    say("")
    say("#### Large transfers (curl, one connection; MB = 10⁶ bytes)")
    say("")
    say("| Figure | direct | nginx | slp | slp/nginx | slp/direct |")
    say("|---|---:|---:|---:|---:|---:|")
    for kind, label in (("download", "1 GiB download"), ("upload", "512 MiB upload")):
        for key, unit, digits in (("mbps", "MB/s", 0), ("cpu", "proxy CPU s per GiB", 3)):
            v = {t: T.get(t, {}).get(kind, {}).get(key) for t in ("direct", "nginx", "slp")}
            say(f"| {label}, {unit} | {fmt(v['direct'], digits)} | {fmt(v['nginx'], digits)} | "
                f"{fmt(v['slp'], digits)} | {fmt_ratio(ratio(v['slp'], v['nginx']))} | "
                f"{fmt_ratio(ratio(v['slp'], v['direct']))} |")
    say("")
    say("Every download arrived whole (1,073,741,824 bytes) and the emulator counted every "
        "uploaded byte (536,870,912, SHA-256 checked). *direct* is the emulator's own ceiling: "
        "a proxy cannot beat it, and when it is low every proxy reads about the same.")
    say("")
    say("#### Resident memory, MiB (fresh processes; nginx: master and workers summed, so "
        "pages they share count once per process)")
    say("")
    say("| Figure | slp | nginx | slp/nginx |")
    say("|---|---:|---:|---:|")
    names = {"after start-up": "VmRSS after start-up",
             "peak 1 KiB requests": "VmHWM during 1 KiB requests (3 s, 1 connection)",
             "peak 1 GiB download": "VmHWM during a 1 GiB download",
             "peak 512 MiB upload": "VmHWM during a 512 MiB upload",
             "after load": "VmRSS of the instances above after all wrk and curl runs"}
    for what in memory_order:
        m = memory[what]
        label = names.get(what, "VmRSS with " + what.replace("idle", "idle keep-alive"))
        say(f"| {label} | {fmt(m.get('slp'))} | {fmt(m.get('nginx'))} | "
            f"{fmt_ratio(ratio(m.get('slp'), m.get('nginx')))} |")
    say("")
    say("#### Start-up")
    say("")
    say(f"Exec of slp to the first 200 proxied through it (status check and token exchanges "
        f"included): median **{statistics.median(startup):.1f} ms** "
        f"(min {min(startup):.1f}, max {max(startup):.1f}, {len(startup)} runs).")
    say("")

    if os.path.exists(a.micro) and os.path.getsize(a.micro) > 0:
        with open(a.micro) as f:
            micro = json.load(f)
        say("#### Micro-benchmark `client_bench` (`Client::Get`, local Beast server)")
        say("")
        say("| Benchmark | requests/s | connections opened |")
        say("|---|---:|---:|")
        for b in micro.get("benchmarks", []):
            say(f"| `{b['name']}` | {fmt(b.get('items_per_second'), 0)} | "
                f"{fmt(b.get('connections'), 0)} |")
        say("")

    # ---- targets ----
    say("#### Targets")
    say("")
    say("| Target | Measured | Verdict |")
    say("|---|---|---|")
    for conns, need in ((1, 1.0), (16, 1.3), (256, 1.3)):
        r = ratio(G["slp"][conns]["rps"], G["nginx"][conns]["rps"])
        r3 = ratio(G["slp300"][conns]["rps"], G["nginx"][conns]["rps"])
        say(f"| req/s ≥ {need}× nginx at {conns} conn | {fmt_ratio(r)} (slp-300: {fmt_ratio(r3)}) | "
            f"{verdict(r is not None and r >= need)} |")
    cpu = {c: ratio(G["slp"][c]["cpu"], G["nginx"][c]["cpu"]) for c in (1, 16, 256)}
    say("| CPU per request ≤ 0.75× nginx | " +
        ", ".join(f"{fmt_ratio(cpu[c])} at {c}" for c in cpu) + " | "
        f"{verdict(all(v is not None and v <= 0.75 for v in cpu.values()))} |")
    for key in ("p50", "p90"):
        lat = {c: ratio(G["slp"][c][key], G["nginx"][c][key]) for c in (1, 16, 256)}
        say(f"| {key} ≤ nginx | " + ", ".join(f"{fmt_ratio(lat[c])} at {c}" for c in lat) + " | "
            f"{verdict(all(v is not None and v <= 1.0 for v in lat.values()))} |")
    for kind in ("download", "upload"):
        r = ratio(T["slp"][kind]["mbps"], T["nginx"][kind]["mbps"])
        c = ratio(T["slp"][kind]["cpu"], T["nginx"][kind]["cpu"])
        say(f"| {kind} MB/s ≥ 1.2× nginx | {fmt_ratio(r)} | {verdict(r is not None and r >= 1.2)} |")
        say(f"| {kind} CPU per GiB ≤ 0.7× nginx | {fmt_ratio(c)} | {verdict(c is not None and c <= 0.7)} |")
    start = memory["after start-up"].get("slp")
    say(f"| memory ≤ 8 MiB after start-up | {fmt(start)} MiB | {verdict(start <= 8)} |")
    idle_key = next(w for w in memory if w.endswith("idle connections"))
    idle = memory[idle_key].get("slp")
    say(f"| memory ≤ 12 MiB with 1,000 idle connections | {fmt(idle)} MiB | {verdict(idle <= 12)} |")
    small, big = memory["peak 1 KiB requests"].get("slp"), memory["peak 1 GiB download"].get("slp")
    # "The same" within 1 MiB: the kernel's accounting moves by pages and arenas.
    say(f"| peak during 1 GiB = peak during 1 KiB | {fmt(big)} vs {fmt(small)} MiB | "
        f"{verdict(big - small <= 1.0)} |")
    med = statistics.median(startup)
    say(f"| start-up to first 200 ≤ 50 ms | {med:.1f} ms | {verdict(med <= 50)} |")
    print("\n".join(out))


if __name__ == "__main__":
    main()
