// The test servers run on the system's gRPC, Abseil and protobuf libraries,
// which are not built with the thread sanitizer, so the synchronization
// inside them (completion queues, their mutexes, the servers' callback
// threads) is invisible to it, and every hand-off of memory through them
// reads as a race. Reports whose
// stacks run through those libraries are dropped; races between frames of
// our own code are still reported.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libgrpc_unsecure.so\n"
         "race:libgrpc++_unsecure.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libprotobuf\n"
         "race:libupb.so\n"
         "called_from_lib:libgrpc_unsecure.so.29\n"
         "called_from_lib:libgrpc++_unsecure.so.1.51\n"
         "called_from_lib:libgpr.so.29\n"
         "called_from_lib:libabsl_graphcycles_internal.so.20220623\n"
         "called_from_lib:libabsl_synchronization.so.20220623\n";
}
