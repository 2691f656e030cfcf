#!/usr/bin/env bash
# Build helpers: kvharbor_build DIR [CMAKE_ARGS...] configures DIR and builds it.
set -euo pipefail

KVHARBOR_SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

kvharbor_build() {
  local dir="$1"
  shift
  cmake -S "$KVHARBOR_SOURCE_DIR" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
  cmake --build "$dir"
}

# Installs what is missing and builds the Release tree; sets build_dir.
kvharbor_prepare_release() {
  kvharbor_install_deps
  build_dir="${KVHARBOR_BUILD_DIR:-$KVHARBOR_SOURCE_DIR/build/release}"
  kvharbor_build "$build_dir" -DCMAKE_BUILD_TYPE=Release
}
