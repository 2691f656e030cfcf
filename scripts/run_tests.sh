#!/usr/bin/env bash
# Every test: installs what is missing, builds kvharbor (Release), runs the
# C++ suites with CTest and the Python suites with pytest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/deps.sh"
source "$here/build.sh"

kvharbor_prepare_release
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)") || status=1
# The simulated GPU platform stands in for CUDA and nvidia-smi; the loader
# reads its search path at start, so it is set for the interpreter itself.
LD_LIBRARY_PATH="$build_dir/sim/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  PATH="$build_dir/sim/bin:$PATH" \
  KVHARBOR_BUILD_DIR="$build_dir" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  "$KVHARBOR_SOURCE_DIR/tests/python" || status=1
exit $status
