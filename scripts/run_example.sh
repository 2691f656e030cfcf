#!/usr/bin/env bash
# The main job: installs what is missing, builds kvharbor and runs the example
# that imports the module and drives it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/deps.sh"
source "$here/build.sh"

kvharbor_prepare_release
# Without a GPU or an RDMA adapter the simulated platform stands in for
# both (CUDA, nvidia-smi and libibverbs); the loader reads its search path
# at start, so it is set for the interpreter.
if ! command -v nvidia-smi >/dev/null 2>&1 || [ -z "$(ls -A /sys/class/infiniband 2>/dev/null)" ]; then
  echo "No NVIDIA GPU or RDMA adapter found: running on the simulated platform."
  export LD_LIBRARY_PATH="$build_dir/sim/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export PATH="$build_dir/sim/bin:$PATH"
fi
PYTHONPATH="$build_dir/python${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 "$KVHARBOR_SOURCE_DIR/examples/demo.py" "$@"
