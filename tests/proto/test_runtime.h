// The RPC runtime every proto suite's clients run on: one for the whole
// test program, never shut down, as the module keeps its SHARED_RUNTIME.
#pragma once

#include "proto/runtime.h"

namespace kvharbor::rpc::testing {

inline RpcRuntime& runtime() {
  static RpcRuntime* const runtime = RpcRuntime::create(4).value().release();
  return *runtime;
}

}  // namespace kvharbor::rpc::testing
