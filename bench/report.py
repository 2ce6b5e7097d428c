#!/usr/bin/env python3
"""Turns the raw figures that bench/run.sh collects into the markdown report:
medians over the rounds, ratios of slp against nginx and against haproxy,
and each target with its verdict.

Before any ratio it checks that going direct is at least twice as fast as
the fastest proxy, measure by measure: otherwise the registry's stand-in or
the load tool (they share the cores with the proxy) may be what sets the
pace, and the ratios would say more about them than about the proxies.
Such a measure keeps its figures and loses its ratios. The checks go to
standard error and into the report.

Targets are judged only when the run was pinned (each proxy, the stand-in and
the load tools on cores of their own); otherwise the cores were shared and the
report gives its figures without verdicts.
"""
import argparse
import csv
import json
import os
import statistics
import sys
from collections import defaultdict

MIB = 1024.0
PROXIES = ("nginx", "haproxy", "slp", "slp300")
TARGETS = ("direct",) + PROXIES
LABEL = {"direct": "direct", "nginx": "nginx", "haproxy": "haproxy", "slp": "slp", "slp300": "slp-300"}
VARIANT = {"plain": "plain HTTP", "https": "HTTPS"}
# The report's end in bench/README.md, so that a later run replaces just it.
END_MARK = "<!-- end of bench/report.py output -->"
# The few lines between these in the top README are the latest run's headline.
SUMMARY_MARK = "<!-- bench summary, written by bench/report.py -->"
SUMMARY_END = "<!-- end of bench summary -->"
SANE = 2.0


def rows(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return [r for r in csv.reader(f, delimiter="\t") if r]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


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


def at_once(a):
    n = int(a.transfer_conns)
    return "one connection" if n == 1 else f"{n} at once, each on its own connection, MB/s of all together"


def size(n):
    n = int(n)
    return f"{n >> 30} GiB" if n >= 1 << 30 and n % (1 << 30) == 0 else f"{n >> 20} MiB"


class Variant:
    """The medians of one variant's rounds."""

    def __init__(self, directory):
        self.name = os.path.basename(directory)
        gets = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
        self.requests = 0
        for name, conns, _round, rps, p50, p90, p99, cpu, requests, *user in rows(
                os.path.join(directory, "gets.tsv")):
            g = gets[name][int(conns)]
            # Rows written before user time was recorded have no such column.
            user = user[0] if user else "-"
            for key, text in (("rps", rps), ("p50", p50), ("p90", p90), ("p99", p99), ("cpu", cpu),
                              ("user", user)):
                g[key].append(num(text))
            self.requests += int(requests)
        self.gets = {t: {c: {k: median(v) for k, v in figs.items()} for c, figs in cs.items()}
                     for t, cs in gets.items()}
        self.conns = sorted({c for t in self.gets.values() for c in t})

        transfers = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
        for name, kind, _round, mbps, cpu, _bytes in rows(os.path.join(directory, "transfers.tsv")):
            transfers[name][kind]["mbps"].append(num(mbps))
            transfers[name][kind]["cpu"].append(num(cpu))
        self.transfers = {t: {k: {f: median(v) for f, v in figs.items()} for k, figs in ks.items()}
                          for t, ks in transfers.items()}

        self.memory = defaultdict(dict)
        for proxy, what, kib in rows(os.path.join(directory, "memory.tsv")):
            self.memory[what][proxy] = int(kib) / MIB

        with open(os.path.join(directory, "startup.txt")) as f:
            self.startup = [float(line) for line in f if line.strip()]

    def get(self, target, conns, key):
        return self.gets.get(target, {}).get(conns, {}).get(key)

    def transfer(self, target, kind, key):
        return self.transfers.get(target, {}).get(kind, {}).get(key)


def sanity(variant, a):
    """measure id -> (label, unit, direct, fastest proxy, its figure, sane)."""
    checks = {}
    for conns in variant.conns:
        figures = {t: variant.get(t, conns, "rps") for t in TARGETS}
        checks[("get", conns)] = (f"small GET, {conns} connection{'s' if conns > 1 else ''}",
                                  "req/s", figures)
    for kind, nbytes in (("download", a.download_bytes), ("upload", a.upload_bytes)):
        figures = {t: variant.transfer(t, kind, "mbps") for t in TARGETS}
        checks[(kind,)] = (f"{size(nbytes)} {kind}", "MB/s", figures)
    out = {}
    for measure, (label, unit, figures) in checks.items():
        proxies = {t: v for t, v in figures.items() if t != "direct" and v is not None}
        fastest = max(proxies, key=proxies.get) if proxies else None
        direct = figures.get("direct")
        sane = (direct is not None and fastest is not None and direct >= SANE * proxies[fastest])
        out[measure] = (label, unit, direct, fastest, proxies.get(fastest), sane)
    return out


def sanity_line(variant_name, check):
    label, unit, direct, fastest, best, sane = check
    verdict = ("ok, ratios shown" if sane else
               "NOT 2×: the registry or the load tool may set the pace, no ratios for this measure")
    return (f"sanity [{variant_name}] {label}: direct {fmt(direct, 0)} {unit}, fastest proxy "
            f"{LABEL.get(fastest, '?')} {fmt(best, 0)} {unit}: "
            f"{fmt_ratio(ratio(direct, best))} — {verdict}")


def ratio_cells(values, sane):
    cells = []
    for reference in ("nginx", "haproxy"):
        for ours in ("slp", "slp300"):
            r = ratio(values.get(ours), values.get(reference)) if sane else None
            cells.append(fmt_ratio(r) if sane else "n/a")
    return cells


RATIO_HEAD = "slp/nginx | slp-300/nginx | slp/haproxy | slp-300/haproxy"


def report_variant(say, name, v, checks, a):
    title = VARIANT[name]
    say(f"#### {title}: is the registry fast enough? (direct ≥ {SANE:g}× the fastest proxy)")
    say("")
    say("| Measure | direct | fastest proxy | direct/fastest | ratios |")
    say("|---|---:|---|---:|---|")
    for label, unit, direct, fastest, best, sane in checks.values():
        say(f"| {label} | {fmt(direct, 0)} {unit} | {LABEL.get(fastest, '—')}: {fmt(best, 0)} {unit} | "
            f"{fmt_ratio(ratio(direct, best))} | {'shown' if sane else '**n/a**: the registry or the load tool may set the pace'} |")
    say("")
    say("The latency and CPU rows of a measure follow its check. Memory and start-up need no fast "
        "registry and always show their ratios.")
    say("")

    say(f"#### {title}: small GET of a 100-byte blob (wrk)")
    say("")
    say(f"| Conns | Figure | direct | nginx | haproxy | slp | slp-300 | {RATIO_HEAD} |")
    say("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    labels = [("rps", "requests/s", 0), ("p50", "p50 latency, ms", 3), ("p90", "p90 latency, ms", 3),
              ("p99", "p99 latency, ms", 3), ("cpu", "proxy CPU per request, µs", 1)]
    for conns in v.conns:
        sane = checks[("get", conns)][5]
        for key, label, digits in labels:
            values = {t: v.get(t, conns, key) for t in TARGETS}
            say(f"| {conns} | {label} | " + " | ".join(fmt(values[t], digits) for t in TARGETS) +
                " | " + " | ".join(ratio_cells(values, sane)) + " |")
    say("")
    say(f"Every answer of the {v.requests:,} requests was 2xx (the bench stops at the first that is not, "
        "and at any socket error).")
    say("")
    if "floor" in v.gets:
        floor(say, title, v, checks)

    tools = ("downloads read by `fetch_discard.py`, which moves the body to /dev/null in the kernel; "
             "uploads sent by curl" if name == "plain" else "curl")
    say(f"#### {title}: large transfers ({tools}; {at_once(a)}; MB = 10⁶ bytes)")
    say("")
    say(f"| Figure | direct | nginx | haproxy | slp | slp-300 | {RATIO_HEAD} |")
    say("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for kind, nbytes in (("download", a.download_bytes), ("upload", a.upload_bytes)):
        sane = checks[(kind,)][5]
        for key, unit, digits in (("mbps", "MB/s", 0), ("cpu", "proxy CPU s per GiB", 3)):
            values = {t: v.transfer(t, kind, key) for t in TARGETS}
            say(f"| {size(nbytes)} {kind}, {unit} | " + " | ".join(fmt(values[t], digits) for t in TARGETS) +
                " | " + " | ".join(ratio_cells(values, sane)) + " |")
    say("")
    say(f"Every download arrived whole ({a.download_bytes:,} bytes; SHA-256 checked once through each "
        f"target before the timed runs) and the registry stored every upload whole ({a.upload_bytes:,} "
        "bytes, compared byte for byte with what was sent).")
    say("")

    say(f"#### {title}: resident memory, MiB (fresh processes; nginx: master and workers summed, "
        "so pages they share count once per process)")
    say("")
    say("| Figure | nginx | haproxy | slp | slp/nginx | slp/haproxy |")
    say("|---|---:|---:|---:|---:|---:|")
    names = {"after start-up": "VmRSS after start-up",
             "peak small GETs": f"VmHWM during small GETs ({a.memory_wrk}, 1 connection)",
             "peak download": f"VmHWM during a {size(a.download_bytes)} download",
             "peak upload": f"VmHWM during a {size(a.upload_bytes)} upload",
             "idle connections": f"VmRSS with {a.idle:,} idle keep-alive connections",
             "after load": "VmRSS of the instances above after all wrk and curl runs"}
    for what, label in names.items():
        m = v.memory.get(what, {})
        say(f"| {label} | {fmt(m.get('nginx'))} | {fmt(m.get('haproxy'))} | {fmt(m.get('slp'))} | "
            f"{fmt_ratio(ratio(m.get('slp'), m.get('nginx')))} | "
            f"{fmt_ratio(ratio(m.get('slp'), m.get('haproxy')))} |")
    say("")

    say(f"#### {title}: start-up")
    say("")
    s = v.startup
    say(f"Exec of slp to the first 200 proxied through it (status check and token exchanges"
        f"{', TLS handshakes' if name == 'https' else ''} included): median "
        f"**{statistics.median(s):.1f} ms** (min {min(s):.1f}, max {max(s):.1f}, {len(s)} runs).")
    say("")


def headline(say, variants, checks, a):
    """One row per variant and connection count, then one per transfer:
    the figures the targets rest on, with the check that lets them count."""
    equal = "at equal cores" if a.pinned else "(not pinned: shared cores)"
    say(f"#### Small GETs {equal}")
    say("")
    say("| Variant | Conns | direct | nginx | haproxy | slp | floor | slp/nginx | "
        "CPU µs/req: nginx / slp / floor | CPU slp/nginx | p99 ms: nginx / slp | p99 slp/nginx | "
        "direct/fastest |")
    say("|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---|---:|---:|")
    for n, v in variants.items():
        for conns in v.conns:
            sane = checks[n][("get", conns)][5]
            g = lambda t, k: v.get(t, conns, k)
            r = lambda k: fmt_ratio(ratio(g("slp", k), g("nginx", k))) if sane else "n/a"
            _, _, direct, _, best, _ = checks[n][("get", conns)]
            check = fmt_ratio(ratio(direct, best)) + ("" if sane else " (< 2×)")
            say(f"| {VARIANT[n]} | {conns} | " +
                " | ".join(fmt(g(t, "rps"), 0) for t in ("direct", "nginx", "haproxy", "slp", "floor")) +
                f" | {r('rps')} | {fmt(g('nginx', 'cpu'), 1)} / {fmt(g('slp', 'cpu'), 1)} / "
                f"{fmt(g('floor', 'cpu'), 1)} | {r('cpu')} | {fmt(g('nginx', 'p99'), 3)} / "
                f"{fmt(g('slp', 'p99'), 3)} | {r('p99')} | {check} |")
    say("")
    say("req/s are medians of the rounds; *floor* is `bench/stack_floor` (plain HTTP only); — where a "
        "target has no such figure. A ratio is n/a where going direct was not twice as fast as the "
        "fastest proxy.")
    say("")
    say(f"#### Large transfers {equal} ({at_once(a)})")
    say("")
    say("| Variant | Transfer | direct MB/s | nginx | haproxy | slp | slp/nginx | "
        "CPU s/GiB: nginx / haproxy / slp | CPU slp/nginx | direct/fastest |")
    say("|---|---|---:|---:|---:|---:|---:|---|---:|---:|")
    for n, v in variants.items():
        for kind, nbytes in (("download", a.download_bytes), ("upload", a.upload_bytes)):
            sane = checks[n][(kind,)][5]
            t = lambda name, k: v.transfer(name, kind, k)
            r = lambda k: fmt_ratio(ratio(t("slp", k), t("nginx", k))) if sane else "n/a"
            _, _, direct, _, best, _ = checks[n][(kind,)]
            check = fmt_ratio(ratio(direct, best)) + ("" if sane else " (< 2×)")
            say(f"| {VARIANT[n]} | {size(nbytes)} {kind} | " +
                " | ".join(fmt(t(name, "mbps"), 0) for name in ("direct", "nginx", "haproxy", "slp")) +
                f" | {r('mbps')} | " + " / ".join(fmt(t(name, "cpu"), 3) for name in ("nginx", "haproxy", "slp")) +
                f" | {r('cpu')} | {check} |")
    say("")


def floor(say, title, v, checks):
    say(f"#### {title}: the stack's floor (`bench/stack_floor`)")
    say("")
    say("The least a forwarder on slp's own stack spends: one io_context on one thread, whose executor "
        "orders each connection's work, a C++20 coroutine per connection, Asio's reactor; it reads a request, adds the bearer line, "
        "writes it on a registry connection of its own and passes the answer back, with no parsing, "
        "header map, pool or liveness check. Its CPU against nginx's bounds what any design on this "
        "stack can reach; slp's against the floor is what slp's own layers cost.")
    say("")
    say("| Conns | floor req/s | floor CPU µs/req | nginx | slp | floor/nginx CPU | slp/floor CPU | "
        "floor/nginx req/s | user µs/req: floor / nginx / slp |")
    say("|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for conns in v.conns:
        sane = checks[("get", conns)][5]
        cpu = {t: v.get(t, conns, "cpu") for t in ("floor", "nginx", "slp")}
        user = " / ".join(fmt(v.get(t, conns, "user"), 1) for t in ("floor", "nginx", "slp"))
        cells = [fmt_ratio(ratio(cpu["floor"], cpu["nginx"])), fmt_ratio(ratio(cpu["slp"], cpu["floor"])),
                 fmt_ratio(ratio(v.get("floor", conns, "rps"), v.get("nginx", conns, "rps")))]
        say(f"| {conns} | {fmt(v.get('floor', conns, 'rps'), 0)} | {fmt(cpu['floor'], 1)} | "
            f"{fmt(cpu['nginx'], 1)} | {fmt(cpu['slp'], 1)} | " + " | ".join(cells if sane else ["n/a"] * 3) +
            f" | {user if sane else 'n/a'} |")
    say("")
    say("User time is what a process spends outside the kernel: its own code and the libraries in it. "
        "The floor's CPU is the stack's share of a request with no HTTP work at all.")
    say("")


def targets(say, variants, checks, a, verdicts):
    """Writes the targets table; each cell's verdict goes into verdicts as
    "met", "missed" or "not judged"."""
    say("#### Targets")
    say("")
    if not a.pinned:
        say(f"Not judged: {a.pinning}. Every process shared the cores, so the proxies did not run at equal "
            "cores and nothing else was kept off theirs.")
        say("")
    names = list(variants)
    say("| Target | " + " | ".join(f"{VARIANT[n]}: measured | verdict" for n in names) + " |")
    say("|---|" + "---|---|" * len(names))
    not_judged = ("n/a", "not judged: the registry or the load tool may set the pace")
    unpinned = "not judged: not pinned"

    def verdict(ok):
        return "met" if ok else "**missed**"

    def row(label, judge):
        cells = []
        for n in names:
            text, said = judge(variants[n], checks[n])
            if not a.pinned:
                said = unpinned
            cells.extend((text, said))
            verdicts.append("not judged" if said.startswith("not judged") else
                            "missed" if "missed" in said else "met")
        say(f"| {label} | " + " | ".join(cells) + " |")

    def versus(v, ours, key, conns=None, kind=None):
        def figure(t):
            return v.get(t, conns, key) if kind is None else v.transfer(t, kind, key)
        return ratio(figure(ours), figure("nginx")), ratio(figure(ours), figure("haproxy"))

    def both(r):
        return f"{fmt_ratio(r[0])} nginx, {fmt_ratio(r[1])} haproxy"

    def at_least(value, need):
        return value is not None and value >= need

    for conns in (1, 16, 256):
        def judge(v, c, conns=conns):
            if not c[("get", conns)][5]:
                return not_judged
            r, r3 = versus(v, "slp", "rps", conns), versus(v, "slp300", "rps", conns)
            return f"{both(r)} (slp-300: {fmt_ratio(r3[0])})", verdict(at_least(r[0], 1.0))
        row(f"req/s ≥ 1.0× nginx at {conns} conn", judge)

    def per_conns(key, limit):
        # Judged at the connection counts whose check passed; the others
        # are named, so that a verdict never rests on figures not shown.
        def judge(v, c):
            judged = [n for n in (1, 16, 256) if c[("get", n)][5]]
            if not judged:
                return not_judged
            r = {n: versus(v, "slp", key, n)[0] for n in judged}
            text = ", ".join(f"{fmt_ratio(r[n])} at {n}" for n in judged)
            skipped = [str(n) for n in (1, 16, 256) if n not in judged]
            if skipped:
                text += f" ({', '.join(skipped)} not judged)"
            ok = all(x is not None and x <= limit for x in r.values())
            if ok and skipped:
                return text, "met where judged"
            return text, verdict(ok)
        return judge
    row("CPU per request ≤ 1.0× nginx", per_conns("cpu", 1.0))
    row("p99 ≤ 1.1× nginx", per_conns("p99", 1.1))

    # Plain: MB/s at least need× nginx's, at less CPU per GiB; HTTPS: MB/s
    # at least nginx's.
    needs = {"plain": {"download": 2.0, "upload": 1.5}, "https": {"download": 1.0, "upload": 1.0}}
    for kind in ("download", "upload"):
        def mbps(v, c, kind=kind):
            if not c[(kind,)][5]:
                return not_judged
            need = needs[v.name][kind]
            r, cpu = versus(v, "slp", "mbps", kind=kind), versus(v, "slp", "cpu", kind=kind)
            text = f"{both(r)}; CPU per GiB {fmt_ratio(cpu[0])} nginx"
            ok = at_least(r[0], need)
            if v.name == "plain":
                ok = ok and cpu[0] is not None and cpu[0] < 1.0
            return text, verdict(ok)
        row(f"{kind} MB/s ≥ {needs['plain'][kind]:g}× nginx at lower CPU per GiB "
            f"(HTTPS: ≥ {needs['https'][kind]:g}×)", mbps)

    def mem(what, limit):
        def judge(v, c):
            m = v.memory.get(what, {}).get("slp")
            return f"{fmt(m)} MiB", verdict(m is not None and m <= limit)
        return judge
    row("memory ≤ 10 MiB after start-up", mem("after start-up", 10))
    row(f"memory ≤ 12 MiB with {a.idle:,} idle connections", mem("idle connections", 12))

    def peaks(v, c):
        small = v.memory.get("peak small GETs", {}).get("slp")
        big = v.memory.get("peak download", {}).get("slp")
        # "The same" within 1 MiB: the kernel's accounting moves by pages and arenas.
        ok = small is not None and big is not None and big - small <= 1.0
        return f"{fmt(big)} vs {fmt(small)} MiB", verdict(ok)
    row("peak during a large download = peak during small GETs", peaks)

    def start(v, c):
        med = statistics.median(v.startup)
        return f"{med:.1f} ms", verdict(med <= 20)
    row("start-up to first 200 ≤ 20 ms", start)
    say("")


def micro(say, path):
    if not (os.path.exists(path) and os.path.getsize(path) > 0):
        return
    with open(path) as f:
        data = json.load(f)
    say("#### Micro-benchmark `client_bench` (`Client::Get`, local Beast server)")
    say("")
    say("| Benchmark | requests/s | connections opened |")
    say("|---|---:|---:|")
    for b in data.get("benchmarks", []):
        say(f"| `{b['name']}` | {fmt(b.get('items_per_second'), 0)} | {fmt(b.get('connections'), 0)} |")
    say("")


def update_page(path, report):
    """Replaces the measured part of bench/README.md: from "### Performance
    measured" to the end mark."""
    with open(path) as f:
        lines = f.read().split("\n")
    start = next((i for i, line in enumerate(lines) if line.startswith("### Performance measured")), None)
    if start is None or END_MARK not in lines[start:]:
        sys.exit(f"report: no '### Performance measured' section ending in '{END_MARK}' in {path}")
    end = lines.index(END_MARK, start) + 1
    text = "\n".join(lines[:start] + report.rstrip("\n").split("\n") + [END_MARK] + lines[end:])
    with open(path, "w") as f:
        f.write(text)


def update_summary(path, summary):
    """Replaces the lines between the summary marks of the top README."""
    with open(path) as f:
        lines = f.read().split("\n")
    if SUMMARY_MARK not in lines or SUMMARY_END not in lines[lines.index(SUMMARY_MARK):]:
        sys.exit(f"report: no '{SUMMARY_MARK}' ... '{SUMMARY_END}' in {path}")
    start = lines.index(SUMMARY_MARK) + 1
    end = lines.index(SUMMARY_END, start)
    with open(path, "w") as f:
        f.write("\n".join(lines[:start] + summary + lines[end:]))


def summary(variants, verdicts, a):
    """Five lines of headline figures, for the top README."""
    plain, https = variants.get("plain"), variants.get("https")
    first = plain or https
    name = "plain HTTP" if plain else "HTTPS"
    machine = a.machine.split(";")[0]
    rounds = f"{a.rounds} round{'s' if int(a.rounds) > 1 else ''}"
    pins = (f"each proxy pinned to {a.proxy_threads} cores" if a.pinned else "not pinned")
    out = [f"Latest full run ({a.date}, {machine}, {pins}, medians of {rounds}; tables and costs in "
           "[bench/README.md](bench/README.md)):", ""]
    g = lambda t, c, k: fmt(first.get(t, c, k), 0 if k == "rps" else 3)
    out.append(f"- Small GETs, {name}, at 1 / 16 / 256 connections: slp "
               + " / ".join(g("slp", c, "rps") for c in (1, 16, 256)) + " req/s, nginx "
               + " / ".join(g("nginx", c, "rps") for c in (1, 16, 256)) + ", haproxy "
               + " / ".join(g("haproxy", c, "rps") for c in (1, 16, 256)) + "; CPU per request slp "
               + " / ".join(fmt(first.get("slp", c, "cpu"), 1) for c in (1, 16, 256)) + " µs, nginx "
               + " / ".join(fmt(first.get("nginx", c, "cpu"), 1) for c in (1, 16, 256)) + ".")
    tr = lambda v, t, k: fmt(v.transfer(t, "download", k), 0 if k == "mbps" else 2)
    line = (f"- {size(a.download_bytes)} downloads ({at_once(a).split(',')[0]}), {name}: slp {tr(first, 'slp', 'mbps')} MB/s at "
            f"{tr(first, 'slp', 'cpu')} s CPU per GiB (nginx {tr(first, 'nginx', 'mbps')} MB/s at "
            f"{tr(first, 'nginx', 'cpu')} s)")
    if plain and https:
        line += f"; HTTPS: slp {tr(https, 'slp', 'mbps')} MB/s (nginx {tr(https, 'nginx', 'mbps')})"
    out.append(line + ".")
    m = lambda what, p: fmt(first.memory.get(what, {}).get(p))
    out.append(f"- Resident memory, {name}: {m('after start-up', 'slp')} MiB after start-up, "
               f"{m('idle connections', 'slp')} MiB with {a.idle:,} idle connections (nginx "
               f"{m('after start-up', 'nginx')} and {m('idle connections', 'nginx')}, haproxy "
               f"{m('after start-up', 'haproxy')} and {m('idle connections', 'haproxy')}).")
    line = f"- Start-up to the first proxied 200: {statistics.median(first.startup):.1f} ms"
    if plain and https:
        line += f" ({statistics.median(https.startup):.1f} ms to an HTTPS registry)"
    out.append(line + ".")
    count = lambda v: sum(1 for x in verdicts if x == v)
    why = ("going direct was not twice as fast as the fastest proxy" if a.pinned else
           f"{a.pinning}, so none is judged")
    out.append(f"- Targets: {count('met')} met, {count('missed')} missed, {count('not judged')} not judged "
               f"({why}).")
    return out


def main():
    p = argparse.ArgumentParser()
    for name in ("work", "variants", "rounds", "duration", "wrk-threads", "download-bytes", "upload-bytes", "idle",
                 "memory-wrk", "micro", "machine", "versions", "date", "out", "pinned", "pinning",
                 "transfer-conns", "proxy-threads"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--page", help="bench/README.md, whose measured part the report replaces")
    p.add_argument("--summary", help="the top README, whose summary lines are replaced")
    a = p.parse_args()
    a.download_bytes, a.upload_bytes, a.idle = int(a.download_bytes), int(a.upload_bytes), int(a.idle)
    a.pinned = a.pinned == "1"

    variants = {n: Variant(os.path.join(a.work, n)) for n in a.variants.split()}
    checks = {n: sanity(v, a) for n, v in variants.items()}
    for n, c in checks.items():
        for check in c.values():
            print(sanity_line(n, check), file=sys.stderr)

    out = []
    say = out.append
    say("### Performance measured " + a.date)
    say("")
    if a.pinned:
        cores = (f"Pinned with taskset, on loopback: {a.pinning.removeprefix('pinned: ')}; nginx has {a.proxy_threads} workers, "
                 f"haproxy {a.proxy_threads} threads, slp {a.proxy_threads} I/O threads "
                 "(`SLP_IO_THREADS`), the floor its one thread.")
    else:
        cores = (f"{a.pinning[0].upper()}{a.pinning[1:]}: everything (load tool, proxies, registry) shares "
                 "these cores on loopback, so no target is judged.")
    threads = (f"{a.proxy_threads} threads" if a.pinned else "one thread per core")
    say(f"Machine: {a.machine}. Versions: {a.versions}. {cores} The registry is played by nginx serving static files and "
        "fixed answers (the small blob from memory, the token exchange included; every content "
        "path demands the session token, 401 otherwise), so that it costs less than any proxy in front of it; uploads are PUTs that it "
        "stores whole in memory. Figures are medians of "
        f"{a.rounds} round{'s' if int(a.rounds) > 1 else ''} that alternate the targets (direct, nginx, "
        f"haproxy, slp, slp-300, direct, ...); wrk runs last {a.duration} ({a.wrk_threads} threads; 1 at 1 connection). "
        "*direct*: wrk/curl to the registry with the bearer header; *nginx*: upstream keep-alive 50, no "
        f"buffering; *haproxy*: `http-reuse always`, {threads}; *slp-300*: "
        "`-max-idle-connection-per-host 300`. CPU is utime+stime of the proxy's processes (all nginx "
        "workers and the master, all haproxy threads).")
    if "https" in variants:
        say("")
        say("HTTPS: the registry has a certificate of a CA made for the run (ECDSA P-256) that every "
            "proxy verifies; the local side stays plain HTTP. nginx and haproxy resume TLS sessions "
            "towards the registry when they open a connection; slp does not, so each connection it "
            "opens costs a full handshake.")
    say("")
    headline(say, variants, checks, a)
    for n, v in variants.items():
        report_variant(say, n, v, checks[n], a)
    micro(say, a.micro)
    verdicts = []
    targets(say, variants, checks, a, verdicts)

    report = "\n".join(out)
    with open(a.out, "w") as f:
        f.write(report + "\n")
    if a.page:
        update_page(a.page, report)
    if a.summary:
        update_summary(a.summary, summary(variants, verdicts, a))


if __name__ == "__main__":
    main()
