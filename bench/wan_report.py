#!/usr/bin/env python3
"""The far-registry benchmark's report (bench/wan.sh): a markdown table of
medians, every round's figures, and which registry connection each proxy
chose for the transfer right after a burst, from ss snapshots.

Input: --results, lines of "rtt measure target round value"; --pings, lines
of "rtt ping-summary"; --ss, the snapshots "<rtt>-<put|get>-<target>-<round>-
<before|after>", each ss -tinH output under "# clients" (the proxy's side,
what it sends) and "# registry" (what the registry sends).
"""
import argparse
import collections
import os
import re
import statistics

TARGETS = ("direct", "nginx", "slp")
ROWS = (
    ("pull", "pull of 8 blobs (1 KiB–64 MiB), 3 in parallel, s", "{:.2f}"),
    ("gets-opened", "200 GETs, a new local connection each: registry connections opened", "{:.0f}"),
    ("burst-put", "32 MiB PUT right after a 64-wide burst of small GETs, ms", "{:.0f}"),
    ("burst-get", "64 MiB GET right after such a burst, ms", "{:.0f}"),
)


def median(values):
    # The lower median, a figure that was measured, for an even count too.
    return sorted(values)[(len(values) - 1) // 2]


def load(path):
    data = collections.defaultdict(list)  # (rtt, measure, target) -> [(round, value)]
    with open(path) as f:
        for line in f:
            rtt, measure, target, rnd, value = line.rstrip("\n").split("\t")
            data[(rtt, measure, target)].append((rnd, value))
    return data


def cell(data, rtt, measure, fmt):
    parts = []
    for target in TARGETS:
        values = [float(v) for _, v in data.get((rtt, measure, target), [])]
        parts.append(fmt.format(median(values)) if values else "–")
    return " / ".join(parts)


def bursts_text(data, rtt, target):
    rows = data.get((rtt, "bursts", target))
    if not rows:
        return "–"
    counts = rows[0][1].split(",")
    if len(set(counts)) == 1:
        return f"{counts[0]}×{len(counts)}"
    return ",".join(counts)


def parse_ss(path):
    """{section: {(local, peer): {"cwnd": int, "acked": int}}} of the proxy's
    connections alone: on the clients' side those of its processes, on the
    registry's those whose peer is one of them."""
    sections = {}
    section = None
    key = None
    pids = set()
    with open(path) as f:
        for line in f:
            if line.startswith("# pids"):
                pids = set(line.split()[2:])
                continue
            if line.startswith("# "):
                section = sections.setdefault(line[2:].strip(), {})
                continue
            if not line.strip():
                continue
            if not line[0].isspace():
                fields = line.split()
                key = (fields[2], fields[3])
                section[key] = {"cwnd": 0, "acked": 0, "pids": set(re.findall(r"pid=(\d+)", line))}
                continue
            if key is None:
                continue
            m = re.search(r"\bcwnd:(\d+)", line)
            if m:
                section[key]["cwnd"] = int(m.group(1))
            m = re.search(r"\bbytes_acked:(\d+)", line)
            if m:
                section[key]["acked"] = int(m.group(1))
    clients = {k: v for k, v in sections.get("clients", {}).items() if v["pids"] & pids}
    ours = {local for local, _ in clients}
    registry = {k: v for k, v in sections.get("registry", {}).items() if k[1] in ours}
    return {"clients": clients, "registry": registry}


def ordinal(n):
    suffix = "th" if 10 <= n % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"


def served_by(before_path, after_path, kind):
    """Which registry connection carried the transfer, from the side that sent it."""
    section = "clients" if kind == "put" else "registry"
    before = parse_ss(before_path).get(section, {})
    after = parse_ss(after_path).get(section, {})
    if not after:
        return "no connection seen"
    key, sent = max(((k, v["acked"] - before.get(k, {}).get("acked", 0)) for k, v in after.items()),
                    key=lambda kv: kv[1])
    if key not in before:
        return f"a connection opened in the burst (cwnd {after[key]['cwnd']} at the end)"
    by_sent = sorted(before, key=lambda k: before[k]["acked"], reverse=True)
    return (f"one open before the burst, the {ordinal(by_sent.index(key) + 1)} of {len(before)} by bytes "
            f"carried that way until then (cwnd {before[key]['cwnd']} before the burst, "
            f"{after[key]['cwnd']} at the end)")


def main():
    p = argparse.ArgumentParser()
    for name in ("tcp", "link", "results", "pings", "ss", "rounds", "versions", "machine", "date", "seconds", "out"):
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    data = load(a.results)
    pings = {}
    with open(a.pings) as f:
        for line in f:
            rtt, text = line.rstrip("\n").split("\t", 1)
            pings[rtt] = text
    rtts = sorted(pings, key=float)
    link = {}
    with open(a.link) as f:
        for line in f:
            rtt, down, up, retrans, probes = line.split()
            link[rtt] = (down, up, retrans, probes)

    out = []
    out.append("# slp with a far registry")
    out.append("")
    out.append(f"`bench/wan.sh` ({a.date}): the registry emulator over HTTPS behind a link delayed "
               "by a vde hub and wirefilter, in a network namespace of its own; clients, nginx and slp "
               "in another. Each cell is direct / nginx / slp, the median of "
               f"{a.rounds} round{'s' if a.rounds != '1' else ''} (the targets taken in turn), but "
               "for the bursts: one figure a burst, in order, from proxies started afresh that have "
               "served one pull. *direct*: the clients with the session token, a new connection "
               "for each client connection (its 200 GETs go 8 at a time, the proxies' one at a "
               "time); *nginx*: 4 workers, upstream keep-alive 50, HTTP/1.1, TLS sessions reused; "
               "*slp*: its defaults (-max-idle-connection-per-host 50). Registry connections are "
               "SYNs counted where the link enters the registry's namespace.")
    out.append("")
    out.append("| measure | " + " | ".join(f"{r} ms" for r in rtts) + " |")
    out.append("| --- |" + " --- |" * len(rtts))
    for measure, title, fmt in ROWS:
        out.append(f"| {title} | " + " | ".join(cell(data, r, measure, fmt) for r in rtts) + " |")
    out.append("| 64 concurrent GETs: new TLS connections per burst, bursts 1/2/3 | " + " | ".join(
        " / ".join(bursts_text(data, r, t) for t in TARGETS) for r in rtts) + " |")
    out.append("| the same, slp with -max-idle-connection-per-host 100 | " + " | ".join(
        f"– / – / {bursts_text(data, r, 'slp100')}" for r in rtts) + " |")
    curl = []
    for r in rtts:
        parts = []
        for t in TARGETS:
            w = [float(v) for _, v in data.get((r, "curl-with", t), [])]
            wo = [float(v) for _, v in data.get((r, "curl-without", t), [])]
            parts.append(f"{median(w):.0f}/{median(wo):.0f}" if w and wo else "–")
        curl.append(" · ".join(parts))
    out.append("| curl -T 32 MiB with/without \"Expect: 100-continue\", ms | " + " | ".join(curl) + " |")
    starts = []
    for r in rtts:
        v = data.get((r, "startup", "slp"))
        starts.append(f"– / – / {float(v[0][1]):.0f}" if v else "–")
    out.append("| start-up: slp's exec to its first proxied 200, ms | " + " | ".join(starts) + " |")
    out.append("")
    out.append("The link: round trips by ping (10 pings), and over the whole run its frames lost "
               "and TCP's retransmissions in both namespaces:")
    out.append("")
    for r in rtts:
        down, up, retrans, probes = link.get(r, ("?",) * 4)
        out.append(f"- {r} ms: {pings[r]}; frames lost registry to clients {down}, clients to "
                   f"registry {up}; TCP segments retransmitted {retrans}, of which tail-loss "
                   f"probes {probes}")
    out.append("")
    out.append("Every round (round: value):")
    out.append("")
    for r in rtts:
        for measure in ("pull", "gets-opened", "burst-put", "burst-get", "curl-with", "curl-without"):
            line = "; ".join(
                f"{t} " + ", ".join(v for _, v in data.get((r, measure, t), []))
                for t in TARGETS)
            out.append(f"- {r} ms, {measure}: {line}")
    out.append("")
    out.append("The registry connection that carried the transfer right after the burst: the "
               "proxy's connection whose acknowledged bytes grew most, from ss -ti on the sending "
               "side (the proxy's for the PUT, the registry's for the GET) before the burst and "
               "after the transfer:")
    out.append("")
    for r in rtts:
        for kind, what in (("put", "32 MiB PUT"), ("get", "64 MiB GET")):
            for t in TARGETS[1:]:
                rounds = sorted({m.group(1) for m in (re.match(rf"{re.escape(r)}-{kind}-{t}-(\d+)-after$", n)
                                                      for n in os.listdir(a.ss)) if m}, key=int)
                for rnd in rounds:
                    stem = os.path.join(a.ss, f"{r}-{kind}-{t}-{rnd}")
                    out.append(f"- {r} ms, {what}, {t}, round {rnd}: "
                               f"{served_by(stem + '-before', stem + '-after', kind)}")
    out.append("")
    out.append(f"TCP: {a.tcp}. Machine: {a.machine}. Versions: {a.versions}. "
               f"The run took {int(a.seconds) // 60} min {int(a.seconds) % 60} s.")
    with open(a.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
