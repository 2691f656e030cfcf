#!/usr/bin/env bash
# Chooses, for the GPU and for the RDMA adapter each on its own, the real
# platform or its simulated stand-in from the build tree. Sourced by the run
# and test commands.
#
#   a real GPU:          a libcuda.so.1 that the loader finds (its search path
#                        or its cache), other than the simulated one
#   a real RDMA adapter: a device under /sys/class/infiniband
set -euo pipefail

kvharbor_sim_cuda_lib() { echo "$1/sim/cuda/lib"; }
kvharbor_sim_cuda_bin() { echo "$1/sim/cuda/bin"; }
kvharbor_sim_verbs_lib() { echo "$1/sim/verbs/lib"; }

# True when the loader would find a real CUDA driver library.
kvharbor_has_real_cuda() {
  local dir entries
  IFS=: read -ra entries <<<"${LD_LIBRARY_PATH:-}"
  for dir in "${entries[@]}"; do
    [[ -n $dir && -e $dir/libcuda.so.1 && ! -e $dir/kvharbor-simulated ]] && return 0
  done
  # grep reads the whole listing: with pipefail, one that stopped at the
  # first match would end ldconfig with SIGPIPE and fail the pipeline.
  ldconfig -p 2>/dev/null | grep '^[[:space:]]*libcuda\.so\.1 ' >/dev/null
}

kvharbor_has_real_rdma() {
  [[ -n $(ls -A /sys/class/infiniband 2>/dev/null) ]]
}

# Puts the simulated CUDA platform (libraries and nvidia-smi) first.
kvharbor_use_sim_cuda() {
  local lib
  lib="$(kvharbor_sim_cuda_lib "$1")"
  export LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export PATH="$(kvharbor_sim_cuda_bin "$1"):$PATH"
}

# Puts the simulated libibverbs first.
kvharbor_use_sim_verbs() {
  local lib
  lib="$(kvharbor_sim_verbs_lib "$1")"
  export LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
}

# kvharbor_select_platform BUILD_DIR: the real GPU platform and the real RDMA
# library where this host has them, the stand-ins where it does not; says
# which it chose. The loader reads its search path when a process starts, so
# this runs before the interpreter does.
kvharbor_select_platform() {
  if kvharbor_has_real_cuda; then
    echo "GPU: the CUDA driver found on this host."
  else
    echo "GPU: no CUDA driver found; using the simulated GPU platform."
    kvharbor_use_sim_cuda "$1"
  fi
  if kvharbor_has_real_rdma; then
    echo "RDMA: the adapters under /sys/class/infiniband."
  else
    echo "RDMA: no RDMA adapter found; using the simulated RDMA adapter."
    kvharbor_use_sim_verbs "$1"
  fi
}
