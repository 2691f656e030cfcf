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


@pytest.mark.parametrize("line, path, ratio, met", [
    ("write  1024 KiB blocks, depth 16: tier    900.0 MiB/s, fio   1000.0 MiB/s, ratio 0.900",
     "SSD tier write, 1 MiB blocks, depth 16", 0.9, False),  # the 1 MiB goal is 0.95
    ("read   1024 KiB blocks, depth 16: tier    960.0 MiB/s, fio   1000.0 MiB/s, ratio 0.960",
     "SSD tier read-back, 1 MiB blocks, depth 16", 0.96, True),
    ("write    64 KiB blocks, depth 16: tier    900.0 MiB/s, fio   1000.0 MiB/s, ratio 0.900",
     "SSD tier write, 64 KiB blocks, depth 16", 0.9, True),  # 0.9 exactly meets ">= 0.9"
    ("read     64 KiB blocks, depth 8: tier    890.0 MiB/s, fio   1000.0 MiB/s, ratio 0.890",
     "SSD tier read-back, 64 KiB blocks, depth 8", 0.89, False),
])
def test_ssd_lines_become_rows_with_their_goals(line, path, ratio, met):
    [row] = rb.ssd_rows("some other output\n" + line + "\n")
    assert (row.path, row.ratio, row.met) == (path, ratio, met)
    assert row.peer_name.startswith("fio")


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
