#!/usr/bin/env bash
# The main job: installs what is missing, builds kvharbor and runs the example
# that imports the module and drives it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/deps.sh"
source "$here/build.sh"
source "$here/platform.sh"

kvharbor_prepare_release
# The real CUDA driver and the real RDMA adapter where this host has them,
# each on its own; the simulated stand-in for whichever it lacks.
kvharbor_select_platform "$build_dir"
PYTHONPATH="$build_dir/python${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 "$KVHARBOR_SOURCE_DIR/examples/demo.py" "$@"
