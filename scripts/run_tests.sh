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
KVHARBOR_BUILD_DIR="$build_dir" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  "$KVHARBOR_SOURCE_DIR/tests/python" || status=1
exit $status
