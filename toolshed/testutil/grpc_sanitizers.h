// The sanitizers' suppressions for test binaries that run gRPC. The system's gRPC, Abseil and
// OpenSSL libraries are not built for the sanitizers:
// - ThreadSanitizer cannot see their own synchronisation, so reports with one of their frames are
//   about them; the code under test is still checked.
// - gRPC frees a channel's TLS state on its own threads after the channel is released; a process
//   that exits just then (a loaded machine) leaves OpenSSL allocations that the leak checker
//   reports with no frame but OpenSSL's (the library has no frame pointers to unwind by).
// Read by sanitizer builds only.
//
// It defines the functions the sanitizers look up: include it from exactly one file of a binary.
#pragma once

extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgpr.so\n";
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgrpc.so\n"
         "leak:libgrpc++.so\n"
         "leak:libcrypto.so\n"
         "leak:libssl.so\n";
}
