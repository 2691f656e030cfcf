#!/usr/bin/env bash
# The main job: installs what is missing, builds kvharbor and runs the example
# that imports the module and drives it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/deps.sh"
source "$here/build.sh"

kvharbor_prepare_release
if ! command -v nvidia-smi >/dev/null 2>&1; then
  echo "No NVIDIA GPU found (no nvidia-smi): running on the simulated GPU platform."
  export LD_LIBRARY_PATH="$build_dir/sim/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export PATH="$build_dir/sim/bin:$PATH"
fi
PYTHONPATH="$build_dir/python${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 "$KVHARBOR_SOURCE_DIR/examples/demo.py" "$@"
