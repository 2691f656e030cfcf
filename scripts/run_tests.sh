#!/usr/bin/env bash
# Every test: installs what is missing, builds kvharbor (Release), runs the
# C++ suites with CTest and the Python suites with pytest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/deps.sh"
source "$here/build.sh"
source "$here/platform.sh"

kvharbor_prepare_release
# The suites set up the simulated GPU and RDMA adapter and read what those
# recorded, so they run on both stand-ins even on a host that has the real
# hardware (the main job uses that).
if kvharbor_has_real_cuda; then echo "A CUDA driver is installed; the tests use the simulated GPU."; fi
if kvharbor_has_real_rdma; then echo "An RDMA adapter is present; the tests use the simulated one."; fi
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)") || status=1
# The loader reads its search path at start, so both stand-ins are set for
# the interpreter itself.
(
  kvharbor_use_sim_cuda "$build_dir"
  kvharbor_use_sim_verbs "$build_dir"
  KVHARBOR_BUILD_DIR="$build_dir" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    "$KVHARBOR_SOURCE_DIR/tests/python"
) || status=1
exit $status
