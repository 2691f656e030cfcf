#!/usr/bin/env bash
# kvharbor_build DIR [CMAKE_ARGS...]: configures DIR (once) and builds it.
set -euo pipefail

KVHARBOR_SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

kvharbor_build() {
  local dir="$1"
  shift
  cmake -S "$KVHARBOR_SOURCE_DIR" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
  cmake --build "$dir"
}
