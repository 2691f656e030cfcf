#!/usr/bin/env python3
"""Unary Health round trips: kvharbor's EngineRpcClient beside grpcio and C++.

Runs, in one go and each in a process of its own, three clients calling
Health from 1 and from 16 threads against two servers (the Python test server
of tests/python/engine_server.py and the minimal C++ server of health_peer):

  kvharbor  EngineRpcClient.health()
  grpcio    Python grpcio's generated stub, Health()
  c++       a bare C++ client: the generated stub, synchronous Health()

and prints calls per second, p50 and p99 latency and the client process's
context switches per call, then the ratios the client aims at against the
C++ server: kvharbor at least 3x grpcio's calls per second from 16 threads
and at least 0.9x the bare C++ client's, and a p50 from 1 thread within
1.05x of the bare C++ client's. Against the Python server every client
meets the same ceiling (the server's), so its ratios are context. With
--json it prints one JSON object instead: "runs" (server, threads, client,
calls_per_s, p50_us, p99_us, switches_per_call) and, per server, the three
ratios.

usage: health_bench.py [--build-dir DIR] [--seconds S] [--json]
"""

import argparse
import json
import os
import resource
import pathlib
import subprocess
import sys
import threading
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
CLIENTS = ("kvharbor", "grpcio", "c++")
THREADS = (1, 16)


def measure(kind, endpoint, threads, seconds):
    """One measurement in this process: prints "calls seconds p50_us p99_us"."""
    if kind == "kvharbor":
        import kvharbor
        client = kvharbor.EngineRpcClient(endpoint)
        call = client.health
    else:
        import grpc
        import engine_pb2
        import engine_pb2_grpc
        channel = grpc.insecure_channel(endpoint.removeprefix("http://"))
        stub = engine_pb2_grpc.EngineStub(channel)
        request = engine_pb2.HealthRequest()
        call = lambda: stub.Health(request)  # noqa: E731
    for _ in range(200):  # warm up the connection and the code paths
        call()
    latencies = [[] for _ in range(threads)]
    switches_before = context_switches()
    start = time.perf_counter()
    end = start + seconds

    def work(mine):
        clock = time.perf_counter_ns
        while time.perf_counter() < end:
            t0 = clock()
            call()
            mine.append(clock() - t0)

    workers = [threading.Thread(target=work, args=(latencies[t],)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    switches = context_switches() - switches_before
    every = sorted(x for mine in latencies for x in mine)
    at = lambda q: every[int(q * (len(every) - 1))] / 1000  # noqa: E731
    print(f"{len(every)} {elapsed:.3f} {at(0.50):.1f} {at(0.99):.1f} "
          f"{switches / len(every):.3f}")


def context_switches():
    """This process's context switches so far, voluntary and not."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw


def start_server(command, env=None):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env)
    port = int(process.stdout.readline())
    return process, f"http://127.0.0.1:{port}"


def run(command, env):
    out = subprocess.run(command, capture_output=True, text=True, env=env, check=True).stdout
    calls, elapsed, p50, p99, switches = out.split()
    return int(calls) / float(elapsed), float(p50), float(p99), float(switches)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path, default=SOURCE_DIR / "build" / "release")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--measure", choices=("kvharbor", "grpcio"), help=argparse.SUPPRESS)
    parser.add_argument("--endpoint", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure(args.measure, args.endpoint, args.threads, args.seconds)
        return 0

    build = args.build_dir.resolve()
    peer = build / "bench" / "rpc" / "kvharbor_rpc_health_peer"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(build / "python"), str(build / "proto" / "python"), str(SOURCE_DIR / "tests" / "python")])
    env.pop("KVHARBOR_LOG", None)
    servers = {
        "python server": start_server([sys.executable, str(SOURCE_DIR / "tests" / "python" /
                                                           "engine_server.py"), "--workers", "64"],
                                      env),
        "c++ server": start_server([str(peer), "server", "0"]),
    }
    results = {}
    try:
        for server, (_, endpoint) in servers.items():
            for threads in THREADS:
                for client in CLIENTS:
                    if client == "c++":
                        command = [str(peer), "client", endpoint.removeprefix("http://"),
                                   str(threads), str(args.seconds)]
                    else:
                        command = [sys.executable, __file__, "--measure", client, "--endpoint",
                                   endpoint, "--threads", str(threads), "--seconds",
                                   str(args.seconds)]
                    results[server, threads, client] = run(command, env)
    finally:
        for process, _ in servers.values():
            process.kill()
            process.wait()

    ratios = {
        server: {
            "calls_16_threads_vs_grpcio":
                results[server, 16, "kvharbor"][0] / results[server, 16, "grpcio"][0],
            "calls_16_threads_vs_cpp":
                results[server, 16, "kvharbor"][0] / results[server, 16, "c++"][0],
            "p50_1_thread_vs_cpp": results[server, 1, "kvharbor"][1] / results[server, 1, "c++"][1],
        }
        for server in servers
    }
    if args.json:
        runs = [{"server": server, "threads": threads, "client": client, "calls_per_s": rate,
                 "p50_us": p50, "p99_us": p99, "switches_per_call": switches}
                for (server, threads, client), (rate, p50, p99, switches) in results.items()]
        print(json.dumps({"runs": runs, "ratios": ratios}))
        return 0
    print(f"{'server':<14}{'threads':>8}  {'client':<9}{'calls/s':>10}{'p50 us':>9}{'p99 us':>9}"
          f"{'cs/call':>9}")
    for (server, threads, client), (rate, p50, p99, switches) in results.items():
        print(f"{server:<14}{threads:>8}  {client:<9}{rate:>10.0f}{p50:>9.1f}{p99:>9.1f}"
              f"{switches:>9.2f}")
    print()
    for server, r in ratios.items():
        print(f"{server}: calls/s from 16 threads, kvharbor / grpcio = "
              f"{r['calls_16_threads_vs_grpcio']:.2f}, kvharbor / c++ = "
              f"{r['calls_16_threads_vs_cpp']:.2f}; p50 from 1 thread, kvharbor / c++ = "
              f"{r['p50_1_thread_vs_cpp']:.2f} (goals, against the c++ server: >= 3.00, "
              f">= 0.90, <= 1.05)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
