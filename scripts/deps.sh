#!/usr/bin/env bash
# The Debian packages kvharbor needs, and their installation with apt: only
# what is missing, quietly, and never reported as done unless every package
# is installed afterwards.
#
#   scripts/deps.sh           installs what the build, the tests and the example need
#   scripts/deps.sh --bench   also installs what only the benchmarks need (fio)
#   scripts/deps.sh --list    prints those packages, one a line (with --bench,
#                             the benchmarks' too), and nothing else
#
# The run and test commands source this file and call kvharbor_install_deps.
set -euo pipefail

KVHARBOR_PACKAGES=(
  build-essential cmake ninja-build pkg-config binutils
  python3 python3-dev python3-pytest python3-setuptools python3-pip python3-venv
  libfmt-dev uuid-dev liburing-dev liblz4-dev libibverbs-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libnghttp2-dev libprotobuf-dev protobuf-compiler
  libgrpc++-dev protobuf-compiler-grpc
  python3-grpcio python3-protobuf python3-h2
)

# Only the benchmarks' peers: fio beside the SSD tier.
KVHARBOR_BENCH_PACKAGES=(fio)

kvharbor_deps_fail() {
  echo "deps.sh: $*" >&2
  return 1
}

kvharbor_missing_packages() {
  local pkg
  for pkg in "$@"; do
    if [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null) != "install ok installed" ]]; then
      echo "$pkg"
    fi
  done
}

# kvharbor_install_deps [--bench]: installs whichever of the packages are
# missing; fails with one line that says what to run when it cannot.
kvharbor_install_deps() {
  local wanted=("${KVHARBOR_PACKAGES[@]}")
  if [[ ${1:-} == --bench ]]; then wanted+=("${KVHARBOR_BENCH_PACKAGES[@]}"); fi
  command -v dpkg-query >/dev/null && command -v apt-get >/dev/null ||
    kvharbor_deps_fail "this is not a Debian system (no dpkg-query or apt-get); install the equivalents of: ${wanted[*]}" ||
    return 1
  local missing
  mapfile -t missing < <(kvharbor_missing_packages "${wanted[@]}")
  [[ ${#missing[@]} -eq 0 ]] && return 0

  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null ||
      kvharbor_deps_fail "missing packages and no root rights; as root, run: apt-get update && apt-get install ${missing[*]}" ||
      return 1
    sudo=(sudo)
  fi
  echo "Installing Debian packages: ${missing[*]}"
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/kvharbor-apt.XXXXXX")
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >"$log" 2>&1; then
    # A fresh machine has no package lists yet, and old lists name versions
    # the mirror no longer has. A list that fails to download (apt-get
    # update alone would only warn) is told apart from a failed install.
    local lists=ok
    "${sudo[@]}" apt-get update -qq --error-on=any >"$log" 2>&1 || lists=failed
    if ! "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >>"$log" 2>&1; then
      if [[ $lists == failed ]]; then
        kvharbor_deps_fail "cannot fetch from the Debian mirror (no network? see $log); once it is reachable, run: sudo apt-get update && sudo apt-get install ${missing[*]}"
      else
        kvharbor_deps_fail "apt-get could not install the packages (see $log); run: sudo apt-get install ${missing[*]}"
      fi
      return 1
    fi
  fi
  mapfile -t missing < <(kvharbor_missing_packages "${wanted[@]}")
  if [[ ${#missing[@]} -ne 0 ]]; then
    kvharbor_deps_fail "still not installed after apt-get (see $log): ${missing[*]}; run: sudo apt-get install ${missing[*]}"
    return 1
  fi
  rm -f "$log"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  bench=()
  list=0
  for arg in "$@"; do
    case "$arg" in
      --bench) bench=(--bench) ;;
      --list) list=1 ;;
      *) echo "usage: deps.sh [--bench] [--list]" >&2; exit 2 ;;
    esac
  done
  if [[ $list -eq 1 ]]; then
    printf '%s\n' "${KVHARBOR_PACKAGES[@]}"
    if [[ ${#bench[@]} -ne 0 ]]; then printf '%s\n' "${KVHARBOR_BENCH_PACKAGES[@]}"; fi
    exit 0
  fi
  kvharbor_install_deps "${bench[@]}"
fi
