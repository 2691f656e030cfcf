#!/usr/bin/env bash
# Every benchmark, in one table: installs what is missing (fio too, which
# only the benchmarks need), builds kvharbor (Release), runs each benchmark
# against its peer in the same run and prints a row per path with its goal.
# The table is also written to <build>/bench/benchmarks.md and .json.
#
#   scripts/run_benchmarks.sh [--quick] [--only NAME,...]
#
# --quick keeps the whole run (once built) within 3 minutes. A benchmark that
# fails is a row with its error: only a failed build fails this command.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/deps.sh"
source "$here/build.sh"

# fio is the SSD tier's peer; without it that row reports the error.
kvharbor_install_deps --bench || echo "run_benchmarks.sh: the benchmarks' packages are missing; their rows will say so" >&2
kvharbor_prepare_release
/usr/bin/python3 "$KVHARBOR_SOURCE_DIR/bench/run_benchmarks.py" --build-dir "$build_dir" "$@" ||
  echo "run_benchmarks.sh: the table could not be completed (exit status $?)" >&2
exit 0
