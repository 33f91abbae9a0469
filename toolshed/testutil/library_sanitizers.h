// The sanitizers' suppressions for test binaries that run gRPC or whose threads use OpenSSL. The
// system's gRPC, Abseil and OpenSSL libraries are not built for the sanitizers:
// - ThreadSanitizer cannot see their own synchronisation, so reports with one of their frames are
//   about them; the code under test is still checked.
// - The leak checker reports allocations with no frame but OpenSSL's (it has no frame pointers to
//   unwind by) that the library frees on its own: a channel's TLS state, which gRPC frees on its
//   threads after the channel goes, and a thread's error state (904 bytes), which OpenSSL frees
//   when the thread ends. A process that exits just then, as on a loaded machine, leaves them.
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
