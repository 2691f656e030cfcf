#!/usr/bin/env bash
# The main job: installs what is missing, builds kvharbor and runs the example
# that imports the module and drives it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/deps.sh"
source "$here/build.sh"

kvharbor_prepare_release
# The simulated platform stands in for the GPU and the RDMA adapter; the
# loader reads its search path at start, so it is set for the interpreter.
LD_LIBRARY_PATH="$build_dir/sim/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  PYTHONPATH="$build_dir/python${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 "$KVHARBOR_SOURCE_DIR/examples/demo.py" "$@"
