#!/usr/bin/env bash
# run_sanitized.sh address|thread: builds the C++ suites under AddressSanitizer
# with UndefinedBehaviorSanitizer, or under ThreadSanitizer, in a build tree of
# their own, and runs them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/deps.sh"
source "$here/build.sh"

kind="${1:?usage: run_sanitized.sh address|thread}"
kvharbor_install_deps
build_dir="$KVHARBOR_SOURCE_DIR/build/$kind"
kvharbor_build "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVHARBOR_SANITIZE="$kind" \
  -DKVHARBOR_BUILD_BENCH=OFF

# The embedded interpreter keeps objects alive until exit by design; leaks are
# not what these runs look for.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cd "$build_dir" && ctest --output-on-failure -j "$(nproc)"
