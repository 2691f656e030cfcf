#!/usr/bin/env python3
"""Runs every benchmark and prints one table: a row per path.

Each row gives what was measured, its figure, the peer measured in the same
run, their ratio, the goal (when the path has one) and whether it is met. The
table is also written as Markdown and as JSON (a list of rows, each with at
least path, figure, peer, ratio, goal and met) into the build tree's bench/
folder. A benchmark that fails, times out or prints what cannot be read
becomes one row that carries its error; the run goes on, and the script exits
0 all the same: benchmarks never fail a build.

The benchmarks run on the simulated GPU and RDMA platforms of the build tree
(the C++ ones find them by their run path, the Python ones through the
search paths this script sets), and the SSD tier's on a scratch directory in
the build tree, which lies on a disk file system.

usage: run_benchmarks.py --build-dir DIR [--quick] [--only NAME[,NAME...]]
"""

import argparse
import dataclasses
import json
import math
import operator
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
# The interpreter the module is built for (CMakeLists.txt) and that has the
# Debian packages (grpcio) the RPC benchmark uses.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


# ---------------------------------------------------------------------------
# Goals and rows

@dataclasses.dataclass(frozen=True)
class Bound:
    """One condition on a row: its ratio or its figure against a bound."""
    on: str     # "ratio" or "figure"
    op: str     # ">=" or "<="
    value: float
    text: str   # as the table shows it: ">= 0.9", "<= 100 ns"

    def holds(self, row):
        value = getattr(row, self.on)
        compare = operator.ge if self.op == ">=" else operator.le
        return value is not None and not math.isnan(value) and compare(value, self.value)


def at_least(value, text=None, on="ratio"):
    return Bound(on, ">=", value, text or f">= {value:g}x")


def at_most(value, text=None, on="ratio"):
    return Bound(on, "<=", value, text or f"<= {value:g}x")


@dataclasses.dataclass
class Row:
    path: str                   # what was measured
    figure: float = None        # the path's own figure, in `unit`
    unit: str = ""
    peer: float = None          # the peer's figure, in `peer_unit` (default `unit`)
    peer_name: str = ""
    ratio: float = None
    ratio_means: str = ""       # how the ratio is formed
    goal: tuple = ()            # Bounds; empty: the row is context
    error: str = None           # why the benchmark gave no figure
    goal_label: str = ""        # a failed benchmark's goals, as text
    peer_unit: str = None
    benchmark: str = ""         # the benchmark that produced the row

    @property
    def met(self):
        if self.error is not None:
            return False
        return all(b.holds(self) for b in self.goal)

    def goal_text(self):
        return " and ".join(b.text for b in self.goal) or self.goal_label

    def as_json(self):
        return {
            "path": self.path,
            "figure": self.figure,
            "unit": self.unit,
            "peer": self.peer,
            "peer_unit": self.peer_unit or self.unit,
            "peer_name": self.peer_name,
            "ratio": self.ratio,
            "ratio_means": self.ratio_means,
            "goal": self.goal_text() or None,
            "met": self.met,
            "context": not self.goal_text(),
            "error": self.error,
            "benchmark": self.benchmark,
        }


class BenchmarkError(Exception):
    """A benchmark ran but its output lacks what a row needs."""


# ---------------------------------------------------------------------------
# Reading the benchmarks' output

def google_benchmarks(output):
    """The entries of Google Benchmark's JSON output, by name; an entry that
    reports an error raises."""
    try:
        doc = json.loads(output)
    except json.JSONDecodeError as e:
        raise BenchmarkError(f"output is not Google Benchmark JSON ({e})") from None
    entries = {}
    for entry in doc.get("benchmarks", []):
        if entry.get("error_occurred"):
            raise BenchmarkError(f"{entry['name']}: {entry.get('error_message', 'error')}")
        # Of repeated runs only the median (of every counter) is kept.
        if entry.get("aggregate_name", "median") != "median":
            continue
        entries[entry.get("run_name", entry["name"])] = entry
    if not entries:
        raise BenchmarkError("no benchmark results in the output")
    return entries


def find(entries, pattern):
    """The one entry whose name matches `pattern` (a regular expression)."""
    found = [e for name, e in entries.items() if re.search(pattern, name)]
    if len(found) != 1:
        raise BenchmarkError(f"expected one result matching {pattern!r}, found {len(found)}")
    return found[0]


def counter(entry, name):
    if name not in entry:
        raise BenchmarkError(f"{entry['name']}: no counter {name!r}")
    return float(entry[name])


SSD_LINE = re.compile(
    r"^(?P<rw>write|read)\s+(?P<kib>\d+) KiB blocks, depth (?P<depth>\d+): "
    r"tier\s+(?P<tier>[\d.]+) MiB/s, fio\s+(?P<fio>[\d.]+) MiB/s, ratio (?P<ratio>[\d.]+); "
    r"bare\s+(?P<bare>[\d.]+) MiB/s, ratio (?P<bare_ratio>[\d.]+); "
    r"inflight tier (?P<q_tier>[\d.]+) fio (?P<q_fio>[\d.]+) bare (?P<q_bare>[\d.]+); "
    r"cpu_us tier (?P<cpu_tier>[\d.]+) fio (?P<cpu_fio>[\d.]+) bare (?P<cpu_bare>[\d.]+); "
    r"switches tier (?P<cs_tier>[\d.]+) fio (?P<cs_fio>[\d.]+) bare (?P<cs_bare>[\d.]+); "
    r"request_kib tier (?P<kib_tier>[\d.]+) fio (?P<kib_fio>[\d.]+) bare (?P<kib_bare>[\d.]+)")


def ssd_rows(output):
    """Per case: the tier against fio (the device) and against a bare io_uring
    loop into the same pinned pool (the memory), then the mechanism figures
    beside fio's: device requests in flight and their mean size (the block
    layer merges adjacent reads handed over together) and their product, the
    KiB the device holds, CPU and context switches per block."""
    rows = []
    for line in output.splitlines():
        m = SSD_LINE.match(line.strip())
        if not m:
            continue
        kib, rw = int(m["kib"]), m["rw"]
        size = "1 MiB" if kib == 1024 else f"{kib} KiB"
        what = (f"SSD tier {'write' if rw == 'write' else 'read-back'}, {size} blocks, "
                f"depth {m['depth']}")
        big = kib >= 1024
        read = rw == "read"
        vs_fio = (at_least(0.9),) if big or not read else (at_least(0.95),) if kib == 64 else ()
        vs_bare = (at_least(0.95),) if big or (read and kib == 64) else ()
        rows.append(Row(what, float(m["tier"]), "MiB/s", float(m["fio"]),
                        "fio, same file and depth", float(m["ratio"]), "tier / fio", vs_fio))
        rows.append(Row(what + ", against the memory", float(m["tier"]), "MiB/s",
                        float(m["bare"]), "bare io_uring loop into the same pinned pool",
                        float(m["bare_ratio"]), "tier / bare loop", vs_bare))
        for key, label, unit, goal in (
                ("q", "device requests in flight (mean)", "requests",
                 (at_least(0.8),) if read and kib == 64 else ()),
                ("cpu", "CPU per block", "us", ()),
                ("cs", "context switches per block", "switches", ()),
                ("kib", "device request size (mean)", "KiB", ())):
            ours, fio_figure = float(m[f"{key}_tier"]), float(m[f"{key}_fio"])
            rows.append(Row(f"{what}: {label} (bare loop {m[f'{key}_bare']})", ours, unit,
                            fio_figure, "fio", ours / fio_figure if fio_figure else None,
                            "tier / fio", goal))
        # What the device holds: merged requests count several blocks each.
        held = {who: float(m[f"q_{who}"]) * float(m[f"kib_{who}"])
                for who in ("tier", "fio", "bare")}
        rows.append(Row(f"{what}: device KiB in flight, requests x mean size "
                        f"(bare loop {held['bare']:.0f})", held["tier"], "KiB", held["fio"],
                        "fio", held["tier"] / held["fio"] if held["fio"] else None,
                        "tier / fio", ()))
    if not rows:
        raise BenchmarkError("no result lines in the output")
    return rows


# ---------------------------------------------------------------------------
# The rows of each benchmark

GIB = 1 << 30


def load_rows(out):
    entries = google_benchmarks(out)
    e = find(entries, r"^BM_EmptyLoadCalls")
    rows = [Row("Engine batch loads without blocks (C++, no interpreter), 8 threads",
                counter(e, "calls_per_s_8_threads") / 1e3, "k calls/s",
                counter(e, "calls_per_s_1_thread") / 1e3, "the same from 1 thread",
                counter(e, "ratio"), "8 threads / 1 thread", (at_least(4),))]
    for split in (1, 0):
        for kib in (16, 128):
            e = find(entries, rf"^BM_LoadPath/segment_kib:{kib}/split:{split}(/|$)")
            layout = "split" if split else "contiguous"
            what = f"Load path end to end, 32 layers x 256 blocks, {kib} KiB segments, {layout}"
            ours = counter(e, "bytes_per_s") / GIB
            pieces = counter(e, "memcpy_pieces_bytes_per_s") / GIB
            rows.append(Row(what, ours, "GiB/s", pieces, "memcpy of the same pieces, one thread",
                            counter(e, "vs_memcpy_pieces"), "memcpy time / load time",
                            (at_least(0.9),)))
            rows.append(Row(what + ", beside one memcpy", ours, "GiB/s",
                            ours / counter(e, "vs_memcpy"), "one memcpy of the same bytes",
                            counter(e, "vs_memcpy"), "memcpy time / load time"))
    return rows


def allocator_rows(out):
    entries = google_benchmarks(out)
    rows = []
    for case, what, goal in (
            ("Churn", "Offset allocator, churn (random sizes and frees, 70-90 % full)",
             (at_least(10), at_most(100, "<= 100 ns a pair", on="figure"))),
            ("Lifo", "Offset allocator, last-in-first-out", ())):
        e = find(entries, rf"^BM_OffsetAllocator{case}")
        rows.append(Row(what, counter(e, "ns_per_pair"), "ns per alloc+free pair",
                        counter(e, "map_ns_per_pair"), "best fit on std::map",
                        counter(e, "vs_map"), "map time / offset allocator time", goal))
    return rows


def cache_rows(out):
    entries = google_benchmarks(out)
    rows = []
    for length in (8, 32, 128):
        e = find(entries, rf"^BM_BlockKeyHash/hash_bytes:{length}(/|$)")
        rows.append(Row(f"Block-key hash, {length}-byte block hash", counter(e, "ns_per_key"),
                        "ns per key", counter(e, "plain_ns_per_key"),
                        "plain SipHash-1-3 of the same message", counter(e, "vs_plain"),
                        "ours / plain time", (at_most(1.2),)))
    e = find(entries, r"^BM_TinyLfuInsert")
    rows.append(Row("TinyLFU cache inserts with admission", counter(e, "inserts_per_s") / 1e6,
                    "M offers/s", counter(e, "plain_inserts_per_s") / 1e6,
                    "the same without admission", counter(e, "vs_plain"),
                    "with / without admission", (at_least(0.8, ">= 0.8 M/s", on="figure"),)))
    e = find(entries, r"^BM_TinyLfuLookup")
    rows.append(Row("TinyLFU cache look-ups (offers of cached keys) with admission",
                    counter(e, "lookups_per_s") / 1e6, "M offers/s",
                    counter(e, "plain_lookups_per_s") / 1e6, "the same without admission",
                    counter(e, "vs_plain"), "with / without admission"))
    rows.append(Row("TinyLFU sketch estimates", counter(e, "estimates_per_s") / 1e6,
                    "M estimates/s"))
    return rows


def insert_worker_rows(out):
    e = find(google_benchmarks(out), r"^BM_InsertWorkerSeal")
    plain = counter(e, "plain_slots_per_s")
    return [
        Row("Insert worker, save batches sealed (256 blocks x 32 slots of 128 KiB)",
            counter(e, "slots_per_s") / 1e6, "M slots/s", plain / 1e6,
            "grouping the same slots by hash in a std::unordered_map, one thread",
            counter(e, "vs_plain"), "worker / plain grouping rate"),
        Row("Insert worker, bytes of the slots sealed", counter(e, "bytes_per_s") / GIB, "GiB/s"),
    ]


def transfer_rows(out):
    entries = google_benchmarks(out)
    rows = []
    for kib in (16, 64, 1024):
        for scattered in (0, 1):
            e = find(entries, rf"^BM_BatchCopyToGpu/segment_kib:{kib}/scattered:{scattered}(/|$)")
            ours = counter(e, "bytes_per_second") / GIB
            rows.append(Row(
                f"Copy path, batch_copy_segments_to_gpu, 1000 x {kib} KiB, "
                f"{'scattered' if scattered else 'contiguous'}", ours, "GiB/s",
                ours / counter(e, "vs_memcpy"), "one memcpy of the same bytes",
                counter(e, "vs_memcpy"), "memcpy time / copy time"))
    return rows


def zero_cost_rows(count, e):
    """The rows of one BM_ZeroCostAdapter entry: a batch of `count` ranges
    against the bare post-and-poll loop on the same adapter, then the
    mechanism beside it: CPU and context switches per batch of the
    requesting thread, with the session worker's in the label."""
    what = f"Batched RDMA writes, zero-cost adapter, {count:,} range{'s' if count != 1 else ''}"
    batch, bare = counter(e, "batch_us"), counter(e, "bare_us")
    return [
        Row(f"{what}, time per batch", batch, "us", bare, "bare post-and-poll loop", bare / batch,
            "bare loop time / batch time", (at_least(0.1),) if count == 1 else ()),
        Row(f"{what}, work requests", counter(e, "wr_per_s") / 1e6, "M work requests/s",
            counter(e, "bare_wr_per_s") / 1e6, "bare post-and-poll loop",
            counter(e, "wr_per_s") / counter(e, "bare_wr_per_s"), "batch / bare loop",
            (at_least(0.7),) if count == 1000 else ()),
    ] + [
        Row(f"{what}: {label} per batch, requester (session worker "
            f"{counter(e, f'worker_{key}'):.3g})", counter(e, f"caller_{key}"), unit)
        for key, label, unit in (("cpu_us", "CPU", "us"),
                                 ("switches", "context switches", "switches"))
    ]


def rdma_rows(out):
    rows = []
    for name, e in google_benchmarks(out).items():
        zero_cost = re.match(r"BM_ZeroCostAdapter/ranges:(\d+)", name)
        if zero_cost:
            rows += zero_cost_rows(int(zero_cost[1]), e)
            continue
        size = re.search(r"range_kib:(\d+)", name)
        kib = int(size[1]) if size else None
        ours = counter(e, "bytes_per_second") / GIB
        in_one_process = name.startswith("BM_BatchWrite/")
        goal = (at_least(0.85),) if in_one_process and kib is not None and kib >= 64 else ()
        label = re.sub(r"/(min_time|manual_time|real_time)[^/]*", "", name)
        rows.append(Row(f"Batched RDMA writes, {label}" + (", one process" if in_one_process
                                                           else ""),
                        ours, "GiB/s", ours / counter(e, "vs_memcpy"), "memcpy of the same ranges",
                        counter(e, "vs_memcpy"), "memcpy time / write time", goal))
        if "wr_per_s" in e:
            rows.append(Row(f"Batched RDMA writes, {label}, work requests",
                            counter(e, "wr_per_s") / 1e3, "k work requests/s"))
    return rows


def python_rows(out):
    try:
        r = json.loads(out.strip().splitlines()[-1])
    except (json.JSONDecodeError, IndexError) as e:
        raise BenchmarkError(f"output is not JSON ({e})") from None
    load, builtin = r["batch_load"], r["gil_release_builtin"]
    paced, counting = r["paced"], r["counting"]
    return [
        Row("Python batch_load_kv_blocks (no blocks), 1 thread",
            load["calls_per_s"]["1"] / 1e3, "k calls/s", builtin["calls_per_s"]["1"] / 1e3,
            "select.select([], [], [], 0), 1 thread",
            load["calls_per_s"]["1"] / builtin["calls_per_s"]["1"], "ours / select.select",
            (at_least(0.25),)),
        Row("Python batch_load_kv_blocks (no blocks), 8 threads back to back on one engine",
            load["calls_per_s"]["8"] / 1e3, "k calls/s", load["calls_per_s"]["1"] / 1e3,
            "the same from 1 thread", load["ratio"], "8 threads / 1 thread", (at_least(1.5),)),
        Row("Python batch_load_kv_blocks (no blocks), 8 threads each calling then sleeping "
            "200 us: call p50", paced["p50_us"]["8"], "us", paced["p50_us"]["1"],
            "the same from 1 thread", paced["p50_ratio"], "8 threads / 1 thread",
            (at_most(1.5),)),
        Row("Python batch_load_kv_blocks (no blocks), 8 threads each calling then sleeping "
            "200 us: process CPU per call", paced["cpu_us_per_call"]["8"], "us",
            paced["cpu_us_per_call"]["1"], "the same from 1 thread", paced["cpu_ratio"],
            "8 threads / 1 thread", (at_most(1.4),)),
        Row("Pure-Python counting thread beside 8 threads calling batch_load_kv_blocks and "
            "sleeping 200 us", counting["beside_per_s"] / 1e6, "M turns/s",
            counting["alone_per_s"] / 1e6, "the same thread alone", counting["ratio"],
            "beside / alone", (at_least(0.9),)),
        Row("Python select.select([], [], [], 0) (releases the interpreter lock), 8 threads",
            builtin["calls_per_s"]["8"] / 1e3, "k calls/s", builtin["calls_per_s"]["1"] / 1e3,
            "the same from 1 thread", builtin["ratio"], "8 threads / 1 thread"),
        Row("PyLoadState.get_state", r["get_state_ns"], "ns per call", r["builtin_method_ns"],
            "int.bit_length()", r["get_state_ns"] / r["builtin_method_ns"], "ours / builtin"),
        Row("PyLoadState.is_ready", r["is_ready_ns"], "ns per call", r["builtin_method_ns"],
            "int.bit_length()", r["is_ready_ns"] / r["builtin_method_ns"], "ours / builtin"),
        Row("HarborEngine() construction", r["construction_s"] * 1e3, "ms",
            r["nvidia_smi_s"] * 1e3, "one run of nvidia-smi",
            r["construction_s"] / r["nvidia_smi_s"], "construction / one nvidia-smi run"),
    ]


def rpc_rows(out):
    try:
        r = json.loads(out.strip().splitlines()[-1])
    except (json.JSONDecodeError, IndexError) as e:
        raise BenchmarkError(f"output is not JSON ({e})") from None
    runs = {(x["server"], x["threads"], x["client"]): x for x in r["runs"]}
    rows = []
    for server, goals in (("c++ server", True), ("python server", False)):
        ratios = r["ratios"][server]
        for suffix, peer, peer_name, ratio, means, goal in (
                ("", "grpcio", "Python grpcio stub", "calls_16_threads_vs_grpcio", "ours / grpcio",
                 3),
                (" vs C++", "c++", "bare C++ gRPC client", "calls_16_threads_vs_cpp", "ours / C++",
                 0.9)):
            rows.append(Row(
                f"RPC health calls, 16 threads, EngineRpcClient{suffix}, {server}",
                runs[server, 16, "kvharbor"]["calls_per_s"] / 1e3, "k calls/s",
                runs[server, 16, peer]["calls_per_s"] / 1e3, f"{peer_name}, 16 threads",
                ratios[ratio], means, (at_least(goal),) if goals else ()))
        rows.append(Row(
            f"RPC health p50 latency, 1 thread, EngineRpcClient, {server}",
            runs[server, 1, "kvharbor"]["p50_us"], "us", runs[server, 1, "c++"]["p50_us"],
            "bare C++ gRPC client", ratios["p50_1_thread_vs_cpp"], "ours / C++",
            (at_most(1.05),) if goals else ()))
        for threads in (1, 16):
            rows.append(Row(
                f"RPC health context switches per call, {threads} thread"
                f"{'s' if threads > 1 else ''}, EngineRpcClient, {server}",
                runs[server, threads, "kvharbor"]["switches_per_call"], "per call",
                runs[server, threads, "c++"]["switches_per_call"], "bare C++ gRPC client"))
    return rows


# ---------------------------------------------------------------------------
# The benchmarks

@dataclasses.dataclass
class Benchmark:
    name: str
    title: str          # names the failure row
    goals: str          # the goals its rows carry, for the failure row
    command: object     # (build, quick, scratch) -> argv
    rows: object        # stdout -> [Row]
    timeout: tuple      # seconds: (quick, full)


# A full run repeats every Google Benchmark case and keeps the medians, so
# that a moment of load elsewhere on a shared machine does not make a row.
GBENCH_REPEATS = ["--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"]


def gbench(binary, full_min_time=None):
    def command(build, quick, scratch):
        argv = [str(build / "bench" / binary), "--benchmark_format=json"]
        if full_min_time is not None:
            argv.append(f"--benchmark_min_time={0.05 if quick else full_min_time}")
        return argv + ([] if quick else GBENCH_REPEATS)
    return command


BENCHMARKS = [
    Benchmark("load", "Load path end to end", ">= 0.9",
              gbench("kvharbor_load_bench", 1.0), load_rows, (150, 900)),
    Benchmark("allocator", "Offset allocator", ">= 10x and <= 100 ns a pair",
              gbench("kvharbor_allocator_bench", 1.0), allocator_rows, (60, 300)),
    Benchmark("cache", "Block-key hash and TinyLFU", "<= 1.2x; >= 0.8 M/s",
              gbench("kvharbor_cache_bench", 1.0), cache_rows, (60, 300)),
    Benchmark("insert_worker", "Insert worker", "",
              gbench("kvharbor_insert_worker_bench", 1.0), insert_worker_rows, (60, 300)),
    Benchmark("transfer", "Copy path", "",
              gbench("kvharbor_transfer_bench", 0.1), transfer_rows, (120, 600)),
    Benchmark("rdma", "Batched RDMA writes", ">= 0.85; zero-cost adapter >= 0.1 and >= 0.7",
              gbench("kvharbor_rdma_transfer_bench"), rdma_rows, (120, 600)),
    Benchmark("ssd", "SSD tier vs fio and a bare io_uring loop",
              ">= 0.95 (64 KiB read-back), >= 0.9 (fio), >= 0.95 (bare loop)",
              lambda build, quick, scratch: [
                  str(build / "bench" / "kvharbor_ssd_bench"), str(scratch)] +
              (["64", "16", "2"] if quick else ["512", "16", "11"]), ssd_rows, (120, 900)),
    Benchmark("python", "Python binding", ">= 0.25x; >= 1.5x; <= 1.5x; <= 1.4x; >= 0.9x",
              lambda build, quick, scratch: [
                  PYTHON, str(SOURCE_DIR / "bench" / "python_bench.py"), "--build-dir",
                  str(build)] + (["--seconds", "0.3", "--rounds", "1"] if quick else []),
              python_rows, (60, 300)),
    Benchmark("rpc", "RPC health calls", ">= 3x; >= 0.9x; <= 1.05x",
              lambda build, quick, scratch: [
                  PYTHON, str(SOURCE_DIR / "bench" / "rpc" / "health_bench.py"), "--build-dir",
                  str(build), "--json", "--seconds", "0.5" if quick else "3"],
              rpc_rows, (120, 300)),
]


def platform_env(build):
    """The environment of the benchmarks: the simulated GPU (libraries and
    nvidia-smi) and RDMA adapter of the build tree first on the search paths."""
    env = dict(os.environ)
    libs = [str(build / "sim" / "cuda" / "lib"), str(build / "sim" / "verbs" / "lib")]
    env["LD_LIBRARY_PATH"] = os.pathsep.join(libs + [p for p in [env.get("LD_LIBRARY_PATH")] if p])
    env["PATH"] = os.pathsep.join([str(build / "sim" / "cuda" / "bin"), env.get("PATH", "")])
    return env


def last_lines(text, n=3):
    lines = [line for line in (text or "").strip().splitlines() if line.strip()]
    return " | ".join(lines[-n:])


def run(benchmark, build, quick, scratch, env):
    """The benchmark's rows, or one row that carries its error."""
    argv = benchmark.command(build, quick, scratch)
    timeout = benchmark.timeout[0 if quick else 1]
    try:
        done = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=timeout)
        if done.returncode != 0:
            raise BenchmarkError(f"exit status {done.returncode}: {last_lines(done.stderr)}")
        rows = benchmark.rows(done.stdout)
    except subprocess.TimeoutExpired:
        rows = None
        error = f"no result within {timeout} s"
    except (OSError, BenchmarkError, KeyError, ValueError, TypeError, ZeroDivisionError) as e:
        rows = None
        error = str(e) or type(e).__name__
    if rows is None:
        rows = [Row(benchmark.title, error=error, goal_label=benchmark.goals)]
    for row in rows:
        row.benchmark = benchmark.name
    return rows


# ---------------------------------------------------------------------------
# The table

def number(value):
    if value is None:
        return "-"
    if math.isnan(value) or math.isinf(value):
        return str(value)
    magnitude = abs(value)
    if magnitude >= 1000:
        return f"{value:,.0f}"
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def cells(row):
    figure = f"{number(row.figure)} {row.unit}" if row.figure is not None else "-"
    if row.error is not None:
        figure = f"error: {row.error}"
    peer = "-"
    if row.peer is not None:
        peer = f"{number(row.peer)} {row.peer_unit or row.unit} ({row.peer_name})"
    ratio = f"{number(row.ratio)} ({row.ratio_means})" if row.ratio is not None else "-"
    goal = row.goal_text() or "-"
    met = ("yes" if row.met else "NO") if row.goal or row.error is not None else "-"
    return [row.path, figure, peer, ratio, goal, met]


HEADER = ["Path", "Figure", "Peer (same run)", "Ratio", "Goal", "Met"]


def markdown(rows):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for row in rows:
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells(row)) + " |")
    return "\n".join(lines) + "\n"


def text_table(rows):
    table = [HEADER] + [cells(row) for row in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(HEADER))]
    out = []
    for i, r in enumerate(table):
        out.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if i == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path,
                        default=SOURCE_DIR / "build" / "release")
    parser.add_argument("--quick", action="store_true",
                        help="shorter runs: the whole table within 3 minutes")
    parser.add_argument("--only", help="comma-separated benchmark names: " +
                        ", ".join(b.name for b in BENCHMARKS))
    args = parser.parse_args(argv)
    build = args.build_dir.resolve()
    chosen = BENCHMARKS
    if args.only:
        names = set(args.only.split(","))
        chosen = [b for b in BENCHMARKS if b.name in names]
    scratch = build / "bench" / "scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    env = platform_env(build)

    rows = []
    started = time.monotonic()
    for benchmark in chosen:
        print(f"running {benchmark.name} ...", file=sys.stderr, flush=True)
        began = time.monotonic()
        rows += run(benchmark, build, args.quick, scratch, env)
        print(f"  {time.monotonic() - began:.0f} s", file=sys.stderr, flush=True)
    shutil.rmtree(scratch, ignore_errors=True)

    md_path, json_path = build / "bench" / "benchmarks.md", build / "bench" / "benchmarks.json"
    md_path.write_text(markdown(rows))
    json_path.write_text(json.dumps([row.as_json() for row in rows], indent=2) + "\n")
    print(text_table(rows), end="")
    unmet = [row.path for row in rows if (row.goal or row.error is not None) and not row.met]
    print(f"\n{len(rows)} rows, {sum(1 for r in rows if r.goal and r.met)} goals met, "
          f"{len(unmet)} not met or failed; {time.monotonic() - started:.0f} s "
          f"({'quick' if args.quick else 'full'} run). Written to {md_path} and {json_path}.")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
