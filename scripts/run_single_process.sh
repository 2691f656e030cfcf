#!/usr/bin/env bash
# run_single_process.sh [BUILD_DIR]: runs each C++ test program of a built
# tree once as a single process, with the environment its CTest entries use
# (CTest runs every case in a process of its own, so a test that passes only
# when it runs alone, or that leaves something behind for the next, fails
# here). BUILD_DIR defaults to the Release tree of scripts/run_tests.sh. A
# program's whole output is shown when it fails, its summary otherwise.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/build.sh"

build_dir="${1:-${KVHARBOR_BUILD_DIR:-$KVHARBOR_SOURCE_DIR/build/release}}"
programs="$build_dir/tests/programs"
if [[ ! -d $programs ]]; then
  echo "no test programs under $build_dir (build it first)" >&2
  exit 2
fi
output="$(mktemp)"
trap 'rm -f "$output"' EXIT
status=0
for listing in "$programs"/*; do
  mapfile -t lines <"$listing"
  program="${lines[0]}"
  echo "== $(basename "$program"), as one process"
  if env "${lines[@]:1}" "$program" --gtest_brief=1 >"$output" 2>&1; then
    grep -E '^\[(==========|  PASSED  |  SKIPPED )\]' "$output" || true
  else
    cat "$output"
    status=1
  fi
done
exit $status
