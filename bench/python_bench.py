#!/usr/bin/env python3
"""The Python binding's own costs, each beside a peer timed in the same run.

  batch load   HarborEngine.batch_load_kv_blocks calls per second with no
               blocks (the call attaches the record, finds the instance and
               device, and writes 1), from 1 and from 8 threads on one engine;
               beside the same for select.select([], [], [], 0), a builtin
               that also releases the interpreter lock and does next to
               nothing else: how far 8 threads can go at all when every call
               hands the interpreter lock over twice
  paced calls  the same call from 1 and from 8 threads that each call and
               then sleep 200 us, as a server's threads do: the call's p50
               and the process's CPU per call, 8 threads against 1
  counting     a pure-Python thread counting in a loop beside 8 such paced
               callers, against the same thread alone
  get_state,   ns per call on a PyLoadState, beside int.bit_length (a builtin
  is_ready     method without arguments returning a small int)
  HarborEngine construction time (topology detection and the 30 GiB pool),
               beside one run of the nvidia-smi found on PATH, which the
               detection runs once plus once per GPU

Prints one JSON object. Run it with the interpreter the module was built for
and the simulated platform on the search paths (scripts/run_benchmarks.sh does).

usage: python_bench.py --build-dir DIR [--seconds S] [--rounds N]
"""

import argparse
import ctypes
import json
import pathlib
import select
import statistics
import subprocess
import sys
import threading
import time

THREADS = (1, 8)


def run_together(prepare, threads, seconds):
    """Runs `prepare(i)` on each of `threads` threads, then, on all of them
    released together, what it returned with the time to stop at. Returns
    the wall and the process CPU seconds from the release to the last end."""
    start_line = threading.Barrier(threads + 1)
    stop = [0.0]

    def body(i):
        run = prepare(i)
        start_line.wait()
        run(stop[0])

    workers = [threading.Thread(target=body, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    stop[0] = time.perf_counter() + seconds
    begin, cpu = time.perf_counter(), time.process_time()
    start_line.wait()
    for w in workers:
        w.join()
    return time.perf_counter() - begin, time.process_time() - cpu


def calls_per_second(make_call, threads, seconds):
    """Calls per second of `make_call(i)()` from `threads` threads at once."""
    counts = [0] * threads

    def prepare(i):
        call = make_call(i)

        def run(until):
            n, clock = 0, time.perf_counter
            while clock() < until:
                for _ in range(20):
                    call()
                n += 20
            counts[i] = n
        return run

    wall, _ = run_together(prepare, threads, seconds)
    return sum(counts) / wall


PACE_S = 200e-6


def paced_calls(make_call, threads, seconds):
    """The p50 of a call (us) and the process's CPU per call (us), from
    `threads` threads that each call and then sleep PACE_S."""
    latencies = [[] for _ in range(threads)]

    def prepare(i):
        call, mine = make_call(i), latencies[i]

        def run(until):
            clock, sleep = time.perf_counter, time.sleep
            while clock() < until:
                begin = clock()
                call()
                mine.append(clock() - begin)
                sleep(PACE_S)
        return run

    _, cpu = run_together(prepare, threads, seconds)
    every = [x for mine in latencies for x in mine]
    return statistics.median(every) * 1e6, cpu / len(every) * 1e6


def counting_rate(seconds, beside=None):
    """Loop turns per second of a pure-Python counting loop, alone or while
    `beside()` (a context of other threads) runs."""
    def count():
        n, clock = 0, time.perf_counter
        until = clock() + seconds
        while clock() < until:
            for _ in range(1000):
                n += 1
        return n
    if beside is None:
        return count() / seconds
    with beside():
        return count() / seconds


class PacedCallers:
    """8 threads that call and sleep PACE_S until the context ends."""

    def __init__(self, make_call, threads=8):
        self.make_call, self.threads, self.running = make_call, threads, True

    def __enter__(self):
        def work(i):
            call = self.make_call(i)
            while self.running:
                call()
                time.sleep(PACE_S)
        self.workers = [threading.Thread(target=work, args=(i,)) for i in range(self.threads)]
        for w in self.workers:
            w.start()
        time.sleep(0.05)  # all of them calling before the count starts
        return self

    def __exit__(self, *exc):
        self.running = False
        for w in self.workers:
            w.join()


def ns_per_call(call, calls=200_000, tries=5):
    """The best of `tries` timings of a loop of calls, per call."""
    best = float("inf")
    for _ in range(tries):
        begin = time.perf_counter_ns()
        for _ in range(calls // 10):
            call(); call(); call(); call(); call(); call(); call(); call(); call(); call()  # noqa: E702
        best = min(best, (time.perf_counter_ns() - begin) / calls)
    return best


def seconds_of(work):
    begin = time.perf_counter()
    work()
    return time.perf_counter() - begin


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path, required=True)
    parser.add_argument("--seconds", type=float, default=1.0, help="per thread-count measurement")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sys.path.insert(0, str(args.build_dir / "python"))
    import kvharbor

    engine = kvharbor.HarborEngine()
    # On the simulated GPU a device address is any host address this process owns.
    region = ctypes.create_string_buffer(1 << 20)
    engine.register_context_layer("bench", "bench-ns", 0, "layer.0", ctypes.addressof(region),
                                  1 << 20, 16, 65536, 65536, 1, 0, 1, 1, 1)
    records = [kvharbor.PyLoadState() for _ in range(max(THREADS))]

    def batch_load(i):
        name, call = records[i].shm_name(), engine.batch_load_kv_blocks
        return lambda: call("bench", 0, 0, name, [], [], [])

    def builtin(_):
        return lambda: select.select([], [], [], 0)

    result = {"threads": list(THREADS)}
    # Rounds alternate the thread counts, so that each ratio compares
    # figures taken at nearly the same moment on a shared machine.
    for key, make_call in (("batch_load", batch_load), ("gil_release_builtin", builtin)):
        rounds = [{t: calls_per_second(make_call, t, args.seconds) for t in THREADS}
                  for _ in range(args.rounds)]
        result[key] = {
            "calls_per_s": {str(t): statistics.median(r[t] for r in rounds) for t in THREADS},
            "ratio": statistics.median(r[THREADS[-1]] / r[THREADS[0]] for r in rounds),
        }
    paced = [{t: paced_calls(batch_load, t, args.seconds) for t in THREADS}
             for _ in range(args.rounds)]
    result["paced"] = {
        "p50_us": {str(t): statistics.median(r[t][0] for r in paced) for t in THREADS},
        "cpu_us_per_call": {str(t): statistics.median(r[t][1] for r in paced) for t in THREADS},
        "p50_ratio": statistics.median(r[8][0] / r[1][0] for r in paced),
        "cpu_ratio": statistics.median(r[8][1] / r[1][1] for r in paced),
    }
    counting = [(counting_rate(args.seconds),
                 counting_rate(args.seconds, lambda: PacedCallers(batch_load)))
                for _ in range(args.rounds)]
    result["counting"] = {
        "alone_per_s": statistics.median(alone for alone, _ in counting),
        "beside_per_s": statistics.median(beside for _, beside in counting),
        "ratio": statistics.median(beside / alone for alone, beside in counting),
    }
    if records[0].get_state() != 1:
        raise SystemExit("python_bench: a batch load without blocks did not complete")

    record = records[0]
    number = 12345
    result["get_state_ns"] = ns_per_call(record.get_state)
    result["is_ready_ns"] = ns_per_call(record.is_ready)
    result["builtin_method_ns"] = ns_per_call(number.bit_length)

    del engine
    constructions, tool_runs = [], []
    for _ in range(args.rounds):
        begin = time.perf_counter()
        engine = kvharbor.HarborEngine()
        constructions.append(time.perf_counter() - begin)
        del engine  # not timed
        tool_runs.append(seconds_of(lambda: subprocess.run(["nvidia-smi"], capture_output=True)))
    result["construction_s"] = statistics.median(constructions)
    result["nvidia_smi_s"] = statistics.median(tool_runs)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
