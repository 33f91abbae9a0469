// ThreadSanitizer's suppressions for test binaries that run gRPC. The system's gRPC, Abseil and
// OpenSSL libraries are not built for it, so it cannot see their own synchronisation: reports
// with one of their frames are about them; the code under test is still checked. Read by
// ThreadSanitizer builds only.
//
// It defines the function the sanitizer looks up: include it from exactly one file of a binary.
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
