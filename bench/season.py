#!/usr/bin/env python3
"""The measuring half of bench/season-bench.sh.

  season.py run --binary B --static DIR --file F --records N --first T --interval S --out J
      starts one service on a copy of history file F and writes what it measured to J (JSON)
  season.py table J... > season.md
      the side-by-side table of those runs

Every measurement stops after a bounded time; what did not finish is reported as "> N s". The
bulk of the bytes is read by curl, so that the harness itself costs little CPU beside the service.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HEAVY_ROUTES = ["/v1.0/getChartData", "/v1.0/getSensorOutput", "/v1.1/getChartSeries"]
SINGLE_ROUTES = ["/v1.1/getChartSeries", "/v1.0/getChartData", "/v1.0/getSensorOutput"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak(pid):
    """Starts VmHWM again from the current RSS (Linux 4.0 and later); False where refused."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def get(port, path, timeout):
    """(status, body) of one GET on a connection of its own, or (None, error text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, reply.read()
    except (OSError, http.client.HTTPException) as e:
        return None, str(e).encode()
    finally:
        conn.close()


def curl(port, path, max_time, extra=()):
    """One GET with curl, the body dropped: {status, bytes, seconds} or {error}."""
    cmd = ["curl", "-s", "-o", "/dev/null", "--max-time", str(max_time),
           "-w", "%{http_code} %{size_download} %{time_total}", *extra,
           f"http://127.0.0.1:{port}{path}"]
    done = subprocess.run(cmd, capture_output=True, text=True)
    parts = done.stdout.split()
    result = {"status": int(parts[0]) if parts else 0,
              "bytes": int(parts[1]) if len(parts) > 1 else 0,
              "seconds": float(parts[2]) if len(parts) > 2 else max_time}
    if done.returncode == 28:
        result["timed_out"] = max_time
    elif done.returncode != 0:
        result["error"] = f"curl exit {done.returncode}"
    return result


class service:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.port = free_port()
        self.proc = None

    def start(self):
        a = self.args
        lines = [f"listen_port={self.port}", "listen_address=127.0.0.1",
                 f"data_file={os.path.join(self.work, 'data.sqlite')}"]
        if a.auto_connect_key:
            lines.append("auto_connect=false")
        with open(os.path.join(self.work, "qel.properties"), "w") as f:
            f.write("\n".join(lines) + "\n")
        static = os.path.join(self.work, "static")
        if not os.path.exists(static):
            os.symlink(a.static, static)
        console = open(os.path.join(self.work, "console.log"), "wb")
        self.proc = subprocess.Popen([a.binary, "-nobrowser"], cwd=self.work,
                                     stdin=subprocess.DEVNULL, stdout=console, stderr=console)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def rss(self):
        return proc_kib(self.proc.pid, "VmRSS")

    def peak(self):
        return proc_kib(self.proc.pid, "VmHWM")


def measure_start(svc, a, out):
    launched = time.monotonic()
    svc.start()
    pid = svc.proc.pid
    rss_cap_kib = a.rss_cap_mb * 1024
    while True:
        elapsed = time.monotonic() - launched
        if svc.proc.poll() is not None:
            out["start_failed"] = f"exited with {svc.proc.returncode} after {elapsed:.1f} s"
            return False
        if elapsed > a.start_cap:
            out["start_timed_out"] = a.start_cap
            out["start_rss_kib"] = svc.rss()
            return False
        rss = proc_kib(pid, "VmRSS") or 0
        if rss > rss_cap_kib:
            out["start_rss_capped_mb"] = a.rss_cap_mb
            out["start_rss_cap_at_s"] = round(elapsed, 1)
            return False
        status, body = get(svc.port, "/health", 2)
        if status is not None:
            out["start_s"] = time.monotonic() - launched
            out["health_status"] = status
            try:
                out["health_records"] = json.loads(body).get("records")
            except ValueError:
                pass
            break
        time.sleep(0.02)
    out["rss_ready_kib"] = svc.rss()
    time.sleep(2)
    out["rss_idle_kib"] = svc.rss()
    out["peak_start_kib"] = svc.peak()
    return True


def measure_routes(svc, a, out):
    for path in SINGLE_ROUTES:
        runs = []
        peaks = []
        for attempt in range(3):
            reset_peak(svc.proc.pid)
            r = curl(svc.port, path, a.request_cap)
            r["peak_kib"] = svc.peak()
            runs.append(r)
            peaks.append(r["peak_kib"] or 0)
            # Long replies are measured once: the year's would take minutes three times.
            if r["seconds"] > 2 or "timed_out" in r or "error" in r:
                break
        best = sorted(runs, key=lambda r: r["seconds"])[len(runs) // 2]
        best = dict(best)
        best["peak_kib"] = max(peaks)
        best["runs"] = len(runs)
        out["route " + path] = best


def view_query(a, first, last):
    if a.view_time == "text":
        def text(t):
            return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t))
        first, last = text(first), text(last)
    return f"/v1.1/getChartView?from={first}&to={last}&width=1000"


def measure_view(svc, a, out):
    last = a.first + (a.records - 1) * a.interval
    middle = a.first + (a.records // 2) * a.interval
    for name, lo, hi in [("whole", a.first, last), ("minute", middle, middle + 59)]:
        path = view_query(a, lo, hi)
        runs = []
        for _ in range(5):
            r = curl(svc.port, path, 30)
            runs.append(r)
            if r["status"] != 200:
                break
        times = [r["seconds"] for r in runs]
        out["view " + name] = {"path": path, "status": runs[-1]["status"],
                               "bytes": runs[-1]["bytes"], "seconds": statistics.median(times),
                               "runs": len(runs),
                               **({"timed_out": 30} if any("timed_out" in r for r in runs) else {})}


class loopers:
    """Clients that each GET their routes back to back with curl until stopped."""

    def __init__(self, port, routes_of, max_time, extra=()):
        self.port = port
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.procs = {}
        self.done = []
        self.threads = [threading.Thread(target=self.loop, args=(k, routes, max_time, extra))
                        for k, routes in enumerate(routes_of)]

    def loop(self, k, routes, max_time, extra):
        i = 0
        while not self.stopping.is_set():
            path = routes[i % len(routes)]
            i += 1
            cmd = ["curl", "-s", "-o", "/dev/null", "--max-time", str(max_time),
                   "-w", "%{http_code} %{size_download}", *extra,
                   f"http://127.0.0.1:{self.port}{path}"]
            with self.lock:
                if self.stopping.is_set():
                    return
                p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
                self.procs[k] = p
            text, _ = p.communicate()
            if p.returncode == 0:
                parts = text.split()
                with self.lock:
                    self.done.append((path, int(parts[0]), int(parts[1])))

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        with self.lock:
            self.stopping.set()
            for p in self.procs.values():
                if p.poll() is None:
                    p.terminate()
        for t in self.threads:
            t.join()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def measure_health_under_load(svc, a, out):
    routes_of = [[HEAVY_ROUTES[(k + j) % 3] for j in range(3)] for k in range(16)]
    load = loopers(svc.port, routes_of, a.request_cap)
    reset_peak(svc.proc.pid)
    load.start()
    time.sleep(1)
    latencies = []
    failures = 0
    ends = time.monotonic() + a.load_seconds
    while time.monotonic() < ends:
        began = time.monotonic()
        status, _ = get(svc.port, "/health", 10)
        took = time.monotonic() - began
        if status == 200:
            latencies.append(took * 1000)
        else:
            failures += 1
            latencies.append(max(took, 10) * 1000)
        time.sleep(max(0.0, 0.05 - took))
    peak = svc.peak()
    load.stop()
    out["health_under_load"] = {
        "probes": len(latencies), "failures": failures,
        "p50_ms": percentile(latencies, 0.5), "p99_ms": percentile(latencies, 0.99),
        "max_ms": max(latencies), "replies": len(load.done),
        "bytes": sum(b for _, _, b in load.done), "seconds": a.load_seconds,
        "peak_kib": peak}


def measure_slow_readers(svc, a, out):
    time.sleep(1)
    idle = svc.rss()
    routes_of = [["/v1.0/getSensorOutput"]] * 8 + [["/v1.0/getChartData"]] * 8
    slow = loopers(svc.port, routes_of, a.slow_seconds + 30, extra=("--limit-rate", "1K"))
    reset_peak(svc.proc.pid)
    slow.start()
    highest = 0
    health = []
    ends = time.monotonic() + a.slow_seconds
    while time.monotonic() < ends:
        time.sleep(1)
        highest = max(highest, svc.rss() or 0)
        began = time.monotonic()
        status, _ = get(svc.port, "/health", 10)
        health.append((time.monotonic() - began) * 1000 if status == 200 else None)
    peak = svc.peak()
    slow.stop()
    answered = [h for h in health if h is not None]
    out["slow_readers"] = {"idle_kib": idle, "highest_kib": highest, "peak_kib": peak,
                           "seconds": a.slow_seconds,
                           "health_max_ms": max(answered) if answered else None,
                           "health_failed": len(health) - len(answered)}


def run(a):
    out = {"label": a.label, "records": a.records, "file": a.file_kind}
    size = sum(os.path.getsize(a.file + c) for c in ("", "-wal") if os.path.exists(a.file + c))
    out["disk_bytes"] = size
    out["disk_per_record"] = size / a.records
    os.makedirs(a.work, exist_ok=True)
    copy = os.path.join(a.work, "data.sqlite")
    began = time.monotonic()
    shutil.copyfile(a.file, copy)
    if os.path.exists(a.file + "-wal"):
        shutil.copyfile(a.file + "-wal", copy + "-wal")
    out["copy_s"] = time.monotonic() - began
    svc = service(a, a.work)
    began = time.monotonic()
    try:
        if measure_start(svc, a, out):
            measure_routes(svc, a, out)
            measure_view(svc, a, out)
            measure_health_under_load(svc, a, out)
            measure_slow_readers(svc, a, out)
    finally:
        svc.stop()
        out["run_s"] = time.monotonic() - began
        shutil.rmtree(a.work, ignore_errors=True)
    with open(a.out, "w") as f:
        json.dump(out, f, indent=1)


# --- The table

def mb(kib):
    return "?" if kib is None else f"{kib / 1024:.0f} MB"


def size_text(n):
    return f"{n / 1e9:.2f} GB" if n >= 1e9 else f"{n / 1e6:.1f} MB"


def start_cell(r):
    if "start_s" in r:
        return f"{r['start_s']:.2f} s"
    if "start_timed_out" in r:
        return f"> {r['start_timed_out']} s (RSS then {mb(r.get('start_rss_kib'))})"
    if "start_rss_capped_mb" in r:
        return (f"not served: RSS passed {r['start_rss_capped_mb']} MB after "
                f"{r['start_rss_cap_at_s']} s")
    return r.get("start_failed", "did not start")


def route_cell(r, path):
    m = r.get("route " + path)
    if m is None:
        return "-"
    if "timed_out" in m:
        return f"> {m['timed_out']} s ({size_text(m['bytes'])} by then), peak {mb(m['peak_kib'])}"
    if m["status"] != 200:
        return f"HTTP {m['status']}" if m["status"] else m.get("error", "failed")
    rate = m["bytes"] / m["seconds"] / 1e6 if m["seconds"] > 0 else 0
    return (f"{size_text(m['bytes'])} in {m['seconds'] * 1000:.0f} ms ({rate:.0f} MB/s), "
            f"peak RSS {mb(m['peak_kib'])}")


def view_cell(r, name):
    m = r.get("view " + name)
    if m is None:
        return "-"
    if m["status"] == 404:
        return "n/a"
    if "timed_out" in m:
        return "> 30 s"
    if m["status"] != 200:
        return f"HTTP {m['status']}"
    return f"{m['seconds'] * 1000:.1f} ms ({m['bytes'] / 1000:.0f} kB), median of {m['runs']}"


def load_cell(r):
    m = r.get("health_under_load")
    if m is None:
        return "-"
    failed = f", {m['failures']} unanswered within 10 s" if m["failures"] else ""
    return (f"{m['p50_ms']:.1f} / {m['p99_ms']:.1f} ms (max {m['max_ms']:.0f} ms, "
            f"{m['probes']} probes{failed}); {m['replies']} long replies completed, "
            f"{m['bytes'] / m['seconds'] / 1e6:.0f} MB/s in all; peak RSS {mb(m['peak_kib'])}")


def slow_cell(r):
    m = r.get("slow_readers")
    if m is None:
        return "-"
    grow = (m["highest_kib"] - m["idle_kib"]) / 1024
    health = (f"; /health slowest {m['health_max_ms']:.0f} ms"
              if m["health_max_ms"] is not None else "")
    failed = f", {m['health_failed']} unanswered" if m["health_failed"] else ""
    return (f"{mb(m['highest_kib'])} ({grow:+.0f} MB on idle {mb(m['idle_kib'])}; "
            f"peak {mb(m['peak_kib'])}){health}{failed}")


def rows(r):
    idle = (f"{mb(r['rss_idle_kib'])} (peak during start {mb(r['peak_start_kib'])})"
            if "rss_idle_kib" in r else "-")
    records = r.get("health_records")
    start = start_cell(r)
    if records is not None and records != r["records"]:
        start += f" ({records} records said by /health)"
    return [
        ("Start-up: launch until /health answers", start, "within 1 s"),
        ("Resident memory 2 s after start", idle, "<= 150 MB, flat from 1M to 31.5M"),
        *[(f"GET {p}: bytes, time, service's peak RSS", route_cell(r, p),
           ">= 200 MB/s (getChartData), memory flat" if p.endswith("getChartData") else "")
          for p in SINGLE_ROUTES],
        ("GET /v1.1/getChartView, whole history at 1000 px", view_cell(r, "whole"), "50 ms"),
        ("GET /v1.1/getChartView, one minute at 1000 px", view_cell(r, "minute"), "20 ms"),
        ("/health p50 / p99 while 16 clients loop the heavy reads", load_cell(r),
         "p99 <= 100 ms"),
        ("Resident memory with 16 slow readers (1 KiB/s each)", slow_cell(r),
         "within 64 MB of idle"),
        ("Bytes on disk per record (file + wal)",
         f"{r['disk_per_record']:.0f} B ({size_text(r['disk_bytes'])}, {r['file']})", "<= 150"),
    ]


def table(paths, machine):
    runs = []
    for p in paths:
        with open(p) as f:
            runs.append(json.load(f))
    labels = []
    for r in runs:
        if r["label"] not in labels:
            labels.append(r["label"])
    sizes = sorted({r["records"] for r in runs})
    lines = ["# A season of data", ""]
    if machine:
        with open(machine) as f:
            lines += [f.read().strip(), ""]
    for n in sizes:
        lines += [f"## {n:,} records", "",
                  "| Measure | " + " | ".join(labels) + " | Goal |",
                  "|---" * (len(labels) + 2) + "|"]
        by_label = {r["label"]: r for r in runs if r["records"] == n}
        table_rows = {}
        for label in labels:
            r = by_label.get(label)
            for measure, cell, goal in (rows(r) if r else []):
                table_rows.setdefault(measure, [goal, {}])[1][label] = cell
        for measure, (goal, cells) in table_rows.items():
            lines.append(f"| {measure} | " +
                         " | ".join(cells.get(label, "not run") for label in labels) +
                         f" | {goal} |")
        lines.append("")
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--binary", required=True)
    r.add_argument("--static", required=True)
    r.add_argument("--file", required=True)
    r.add_argument("--file-kind", default="")
    r.add_argument("--work", required=True)
    r.add_argument("--records", type=int, required=True)
    r.add_argument("--first", type=int, required=True, help="first record's sensor time")
    r.add_argument("--interval", type=int, default=1)
    r.add_argument("--label", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--auto-connect-key", action="store_true")
    r.add_argument("--start-cap", type=float, default=300)
    r.add_argument("--rss-cap-mb", type=int, default=12000)
    r.add_argument("--request-cap", type=float, default=120)
    r.add_argument("--load-seconds", type=float, default=20)
    r.add_argument("--slow-seconds", type=float, default=15)
    r.add_argument("--view-time", choices=["seconds", "text"], default="seconds")
    t = sub.add_parser("table")
    t.add_argument("--machine")
    t.add_argument("runs", nargs="+")
    a = parser.parse_args()
    if a.command == "run":
        run(a)
    else:
        table(a.runs, a.machine)


if __name__ == "__main__":
    sys.exit(main())
