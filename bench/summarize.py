#!/usr/bin/env python3
"""Prints the figures table (markdown) from the raw results of bench/run.sh.

Usage: summarize.py RESULTS_DIR
"""
import json
import pathlib
import re
import sys


def key_values(path):
    """`key value (comment)` lines of the scripts' reports."""
    values = {}
    if path.exists():
        for line in path.read_text().splitlines():
            parts = line.split(None, 1)
            if len(parts) == 2:
                values[parts[0]] = parts[1].split("   ")[0].strip()
    return values


def micro_medians(path):
    """Median real and CPU time (ms) and counters per benchmark run name."""
    runs = {}
    data = json.loads(path.read_text())
    for b in data["benchmarks"]:
        if b.get("aggregate_name") not in (None, "median"):
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        # CPU time of the process: on a shared machine it leaves out time spent waiting for a
        # core. Wall-clock times stay in micro.json.
        runs[b["run_name"]] = dict(b, ms=b["cpu_time"] * scale)
    return runs


def verdict(ok):
    return "yes" if ok else "**no**"


def main():
    results = pathlib.Path(sys.argv[1])
    machine = key_values(results / "machine.txt")
    micro = micro_medians(results / "micro.json")
    service = key_values(results / "service.txt")
    cpu = key_values(results / "cpu.txt")
    peer_text = (results / "peer.txt").read_text() if (results / "peer.txt").exists() else ""

    sizes = [10_000, 100_000, 1_000_000, 3_000_000]
    chart = {n: micro[f"chart_reply/{n}"] for n in sizes}
    joined = {n: micro[f"chart_reply_joined/{n}"] for n in sizes}
    copy = {n: micro[f"memcpy_reference/{n}"] for n in sizes}
    new_pages = {n: micro[f"memcpy_new_pages/{n}"] for n in sizes}
    new_huge = {n: micro[f"memcpy_new_huge_pages/{n}"] for n in sizes}
    latest = {n: micro[f"latest_reply/{n}"] for n in sizes[:3]}
    million = 1_000_000

    rows = []
    ratio = chart[million]["ms"] / copy[million]["ms"]
    rows.append((
        f"Chart reply body, 1,000,000 records ({chart[million]['reply_bytes'] / 1e6:.1f} MB)",
        f"{chart[million]['ms']:.1f} ms",
        f"memcpy of the same bytes: {copy[million]['ms']:.1f} ms; ours is {ratio:.1f}x",
        "at most 3x", verdict(ratio <= 3)))
    rows.append((
        "Same reply joined into one new string, as a body held whole would be",
        f"{joined[million]['ms']:.1f} ms",
        f"memcpy into a new buffer: {new_pages[million]['ms']:.1f} ms (4 KiB pages), "
        f"{new_huge[million]['ms']:.1f} ms (huge pages)",
        "", ""))
    per_record = " / ".join(f"{chart[n]['ms'] * 1e6 / n:.1f}" for n in sizes)
    copy_per_record = " / ".join(f"{copy[n]['ms'] * 1e6 / n:.1f}" for n in sizes)
    # Past the caches a copy itself costs more per byte as the buffers grow, so the chart's growth
    # is judged against the memcpy's growth between the same two sizes.
    growth = chart[3_000_000]["ms"] / chart[million]["ms"]
    copy_growth = copy[3_000_000]["ms"] / copy[million]["ms"]
    rows.append((
        "Chart reply per record at 10k / 100k / 1M / 3M records",
        f"{per_record} ns",
        f"memcpy: {copy_per_record} ns; 1M to 3M records: {growth:.2f}x the time, "
        f"memcpy {copy_growth:.2f}x",
        "linear", verdict(growth <= 1.2 * copy_growth)))
    match = re.search(r"median_ms=([0-9.]+)", peer_text)
    if match:
        peer_ms = float(match.group(1))
        speedup = peer_ms / chart[million]["ms"]
        rows.append((
            "Chart reply, 1,000,000 records, against the scripting-language encoder",
            f"{chart[million]['ms']:.1f} ms",
            f"chart_json_peer.py: {peer_ms:.0f} ms; ours is {speedup:.0f}x faster",
            "at least 30x faster", verdict(speedup >= 30)))
    rows.append((
        "Latest-data reply body at 10k / 100k / 1M records",
        " / ".join(f"{latest[n]['ms'] * 1e3:.2f}" for n in sizes[:3]) + " µs",
        "", "", ""))
    parse = micro["parse_sentences"]["items_per_second"]
    parse_console = micro["parse_sentences_console"]["items_per_second"]
    rows.append((
        "Parser on data sentences",
        f"{parse / 1e3:.0f}k lines/s",
        f"{parse_console / 1e3:.0f}k lines/s with the console line written to /dev/null",
        "", ""))
    split = micro["split_chunk"]
    rows.append((
        "Reader's line splitting of a 1 MiB chunk",
        f"{split['ms'] * 1e3:.0f} µs ({split['bytes_per_second'] / 2**30:.2f} GiB/s)",
        f"ASCII filter of the same chunk: {micro['filter_chunk']['ms'] * 1e3:.0f} µs",
        "", ""))

    drains = {n: micro[f"store_drains/{n}"] for n in (1, 10, 100)}
    rows.append((
        "History: one drain written and on the disk (1 / 10 / 100 sentences)",
        " / ".join(f"{drains[n]['ms']:.2f}" for n in drains) + " ms",
        f"{drains[100]['items_per_second']:,.0f} records/s in drains of 100",
        "", ""))
    load = micro["load_history/1000000/iterations:3"]
    rows.append((
        "History: start-up with 1,000,000 records stored",
        f"{load['ms'] / 1e3:.2f} s",
        f"file {load['file_bytes_per_record']:.0f} bytes per record (sensor output included)",
        "", ""))
    csv = micro["read_run_csv/1000000/iterations:2"]
    rows.append((
        "History: a run of 1,000,000 records read as CSV",
        f"{csv['ms'] / 1e3:.2f} s",
        f"{csv['bytes_per_second'] / 2**20:.0f} MiB/s, in parts of 64 KiB",
        "", ""))

    if service:
        n = int(service["records"])
        rows.append((
            f"Ingest of {n:,} sentences streamed through the pty",
            f"{float(service['ingest_s']):.0f} s ({int(service['ingest_records_per_s']):,} records/s)",
            "", "", ""))
        per_record = float(service["bytes_per_record"])
        rows.append((
            "Resident memory per stored record beyond the raw sensor log",
            f"{per_record:.0f} bytes",
            f"RSS {int(service['rss_before_kib']) // 1024} MiB before, "
            f"{int(service['rss_after_kib']) // 1024} MiB after; raw log "
            f"{int(service['raw_log_bytes']) / 1e6:.0f} MB",
            "at most 120 bytes", verdict(per_record <= 120)))
        rows.append((
            f"GET /v1.0/getChartData over HTTP at {n:,} records, median",
            f"{float(service['chart_median_ms']):.0f} ms",
            f"reply body sent from the stored arrays in {chart[million]['ms']:.1f} ms "
            "(micro-benchmark)",
            "", ""))
        latest_rps = float(service["latest_rps"])
        static_rps = float(service["static_rps"])
        text = (results / "service.txt").read_text()
        p99 = {m.group(1): float(m.group(2))
               for m in re.finditer(r"^(latest|static)_rps\s+\S+\s+p99 ([0-9.]+) ms", text, re.M)}
        static_file = service["static_file"]
        rows.append((
            "GET /v1.0/getLatestData under wrk (4 connections, keep-alive)",
            f"{latest_rps:,.0f} requests/s, p99 {p99['latest']:.2f} ms",
            f"smallest static file {static_file}: {static_rps:,.0f} requests/s, "
            f"p99 {p99['static']:.2f} ms; ours is {100 * latest_rps / static_rps:.0f}%",
            "at least 80%, p99 under 5 ms",
            verdict(latest_rps >= 0.8 * static_rps and p99["latest"] < 5)))
    if cpu:
        percent = float(cpu["cpu_percent"])
        rows.append((
            "CPU at 115,200 baud of continuous sentences, 60 s",
            f"{percent:.2f}% of one core",
            f"{cpu['records_stored']} records stored, console to {cpu['console']}",
            "under 1%", verdict(percent < 1)))

    print(f"Run of {machine.get('date', '?')}: {machine.get('build_type', '?')} build, "
          f"{machine.get('cpu', '?')}, kernel {machine.get('kernel', '?')}, "
          f"load average at start {machine.get('load_at_start', '?')}. Micro-benchmark figures "
          "are medians of 3 repetitions, in CPU time.")
    print()
    print("| Measure | Ours | Reference in the same run | Target | Met |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
