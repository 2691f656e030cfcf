#!/usr/bin/env bash
# Installs the Debian packages kvharbor needs to build and test, quietly and
# only when something is missing. Sourced by the run and test commands.
set -euo pipefail

KVHARBOR_PACKAGES=(
  build-essential cmake ninja-build pkg-config binutils
  python3 python3-dev python3-pytest python3-setuptools python3-pip python3-venv
  libfmt-dev uuid-dev liburing-dev liblz4-dev libibverbs-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  python3-grpcio python3-protobuf python3-h2
)

kvharbor_install_deps() {
  local missing=()
  for pkg in "${KVHARBOR_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null; then
    # A fresh machine may have no package lists yet.
    "${sudo[@]}" apt-get update -qq >/dev/null
    "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
