"""The benchmark table's runner: rows, goals and failures (bench/run_benchmarks.py).

The benchmarks themselves are stood in for by small commands, so that these
tests check what the runner makes of their output, not the machine's speed.
"""

import importlib.util
import json
import sys

import pytest

from conftest import SOURCE_DIR

spec = importlib.util.spec_from_file_location("run_benchmarks",
                                              SOURCE_DIR / "bench" / "run_benchmarks.py")
rb = importlib.util.module_from_spec(spec)
spec.loader.exec_module(rb)


def ssd_line(rw, kib, depth, fio_ratio, bare_ratio, inflight_tier):
    """One line of the SSD benchmark: the tier at 1000 MiB/s, fio and the bare
    loop at the rates that give those ratios, fio keeping 10 requests in
    flight."""
    return (f"{rw:<5} {kib:>5} KiB blocks, depth {depth}: tier   1000.0 MiB/s, "
            f"fio {1000 / fio_ratio:8.1f} MiB/s, ratio {fio_ratio:.3f}; "
            f"bare {1000 / bare_ratio:8.1f} MiB/s, ratio {bare_ratio:.3f}; "
            f"inflight tier {inflight_tier} fio 10.0 bare 9.0; "
            f"cpu_us tier 10.0 fio 6.0 bare 5.0; switches tier 0.6 fio 0.1 bare 0.1; "
            f"request_kib tier 512.0 fio 64.0 bare 512.0")


@pytest.mark.parametrize("line, path, fio_met, bare_met, inflight_met", [
    # 1 MiB: at least 0.9 of fio and 0.95 of the bare loop, no depth goal
    (ssd_line("write", 1024, 16, 0.9, 0.94, 5.0), "SSD tier write, 1 MiB blocks, depth 16",
     True, False, True),
    (ssd_line("read", 1024, 16, 0.89, 0.96, 5.0), "SSD tier read-back, 1 MiB blocks, depth 16",
     False, True, True),
    # 64 KiB write: at least 0.9 of fio (exactly 0.9 meets it), no other goal
    (ssd_line("write", 64, 16, 0.9, 0.5, 1.0), "SSD tier write, 64 KiB blocks, depth 16",
     True, True, True),
    # 64 KiB read-back: 0.95 of both, and 0.8 of fio's requests in flight
    (ssd_line("read", 64, 8, 0.94, 0.95, 7.9), "SSD tier read-back, 64 KiB blocks, depth 8",
     False, True, False),
    (ssd_line("read", 64, 16, 0.95, 0.94, 8.0), "SSD tier read-back, 64 KiB blocks, depth 16",
     True, False, True),
])
def test_ssd_lines_become_rows_with_their_goals(line, path, fio_met, bare_met, inflight_met):
    rows = rb.ssd_rows("some other output\n" + line + "\n")
    by_peer = {row.peer_name: row for row in rows}
    fio = by_peer["fio, same file and depth"]
    bare = by_peer["bare io_uring loop into the same pinned pool"]
    [inflight] = [row for row in rows if "requests in flight" in row.path]
    assert fio.path == path and bare.path.startswith(path)
    assert (fio.met, bare.met, inflight.met) == (fio_met, bare_met, inflight_met)
    tier_inflight = float(line.split("inflight tier ")[1].split()[0])
    assert inflight.ratio == pytest.approx(tier_inflight / 10)
    # What the device holds: requests times their size, 512 KiB each for the
    # tier and the bare loop, 64 KiB for fio.
    [held] = [row for row in rows if "KiB in flight" in row.path]
    assert (held.figure, held.peer) == (pytest.approx(tier_inflight * 512), pytest.approx(640))
    assert "(bare loop 4608)" in held.path and held.goal == ()
    assert len(rows) == 7  # beside the two ratios: in flight, CPU, switches, size, KiB held


def test_goals_at_most_and_on_the_figure():
    churn = {"name": "BM_OffsetAllocatorChurn/manual_time", "ns_per_pair": 90.0,
             "map_ns_per_pair": 1000.0, "vs_map": 11.1}
    lifo = dict(churn, name="BM_OffsetAllocatorLifo/manual_time")
    out = json.dumps({"benchmarks": [churn, lifo]})
    rows = rb.allocator_rows(out)
    assert [r.met for r in rows] == [True, True]
    churn["ns_per_pair"] = 101.0  # ten times as fast, but slower than 100 ns a pair
    rows = rb.allocator_rows(json.dumps({"benchmarks": [churn, lifo]}))
    assert rows[0].met is False and rows[0].goal_text() == ">= 10x and <= 100 ns a pair"
    assert rows[1].goal == () and rows[1].as_json()["context"] is True


def test_a_peer_known_by_its_ratio_gets_its_own_rate():
    # vs_memcpy is memcpy's time over ours: 0.5 means memcpy took half as
    # long, so its rate is twice ours.
    gib = 1 << 30
    copies = [{"name": f"BM_BatchCopyToGpu/segment_kib:{kib}/scattered:{s}/manual_time",
               "bytes_per_second": 2.0 * gib, "vs_memcpy": 0.5}
              for kib in (16, 64, 1024) for s in (0, 1)]
    writes = [{"name": f"BM_BatchWrite/range_kib:{kib}/manual_time",
               "run_name": f"BM_BatchWrite/range_kib:{kib}/manual_time",
               "aggregate_name": aggregate, "bytes_per_second": 2.0 * gib,
               "vs_memcpy": 0.5 if aggregate == "median" else 9.0, "wr_per_s": 1000.0}
              for kib in (4, 64) for aggregate in ("mean", "median", "stddev")]
    rows = rb.transfer_rows(json.dumps({"benchmarks": copies}))
    rows += [r for r in rb.rdma_rows(json.dumps({"benchmarks": writes})) if r.peer is not None]
    assert len(rows) == 8
    for row in rows:
        assert (row.figure, row.peer, row.ratio) == (2.0, 4.0, 0.5), row.path
    assert [r.met for r in rows[-2:]] == [True, False]  # no goal below 64 KiB; 0.5 < 0.85


def command(code):
    return lambda build, quick, scratch: [sys.executable, "-c", code]


def fake(name, code, rows, timeout=30):
    return rb.Benchmark(name, f"{name} title", ">= 2x" if name != "plain" else "", command(code),
                        rows, (timeout, timeout))


def test_failed_benchmarks_are_rows_and_the_table_is_written(tmp_path, monkeypatch, capsys):
    good = json.dumps({"benchmarks": [{"name": "BM_OffsetAllocatorChurn", "ns_per_pair": 50.0,
                                       "map_ns_per_pair": 600.0, "vs_map": 12.0},
                                      {"name": "BM_OffsetAllocatorLifo", "ns_per_pair": 40.0,
                                       "map_ns_per_pair": 200.0, "vs_map": 5.0}]})
    monkeypatch.setattr(rb, "BENCHMARKS", [
        fake("fine", f"print({good!r})", rb.allocator_rows),
        fake("crashes", "import sys; print('boom', file=sys.stderr); sys.exit(3)",
             rb.allocator_rows),
        fake("garbled", "print('not json')", rb.allocator_rows),
        fake("errs", "print('{\"benchmarks\": [{\"name\": \"BM_X\", \"error_occurred\": true, "
             "\"error_message\": \"copy failed\"}]}')", rb.allocator_rows),
        fake("hangs", "import time; time.sleep(30)", rb.allocator_rows, timeout=1),
        fake("plain", "print('no lines')", rb.ssd_rows),
    ])
    build = tmp_path / "build"
    assert rb.main(["--build-dir", str(build), "--quick"]) == 0

    rows = json.loads((build / "bench" / "benchmarks.json").read_text())
    for row in rows:
        assert {"path", "figure", "peer", "ratio", "goal", "met"} <= row.keys()
        assert isinstance(row["met"], bool)
    by_bench = {}
    for row in rows:
        by_bench.setdefault(row["benchmark"], []).append(row)
    assert [r["met"] for r in by_bench["fine"]] == [True, True]
    errors = {name: by_bench[name] for name in ("crashes", "garbled", "errs", "hangs", "plain")}
    for name, [row] in errors.items():  # exactly one row each
        assert row["met"] is False and row["figure"] is None, name
        assert row["path"] == f"{name} title"
    assert "exit status 3" in errors["crashes"][0]["error"]
    assert "boom" in errors["crashes"][0]["error"]
    assert "copy failed" in errors["errs"][0]["error"]
    assert "within 1 s" in errors["hangs"][0]["error"]
    assert errors["crashes"][0]["goal"] == ">= 2x"
    assert errors["plain"][0]["goal"] is None

    table = capsys.readouterr().out
    assert "error: exit status 3" in table
    markdown = (build / "bench" / "benchmarks.md").read_text()
    assert markdown.count("\n") == len(rows) + 2  # header, rule, a line per row
