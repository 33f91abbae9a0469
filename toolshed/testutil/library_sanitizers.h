// The sanitizers' suppressions for test binaries that run gRPC or whose threads use OpenSSL. The
// system's gRPC, Abseil and OpenSSL libraries are not built for the sanitizers:
// - ThreadSanitizer cannot see their own synchronisation. The entries below name the libraries'
//   own calls and the frames of the reports that answer to it, not every stack a library frame
//   is in, so our callbacks that run on the libraries' threads are still checked (but for gRPC's
//   core, see below).
// - The leak checker reports allocations with no frame but OpenSSL's (it has no frame pointers to
//   unwind by) that the library frees on its own: a channel's TLS state, which gRPC frees on its
//   threads after the channel goes, and a thread's error state (904 bytes), which OpenSSL frees
//   when the thread ends. A process that exits just then, as on a loaded machine, leaves them.
// Read by sanitizer builds only.
//
// It defines the functions the sanitizers look up: include it from exactly one file of a binary.
#pragma once

// called_from_lib turns off the interceptors (memcpy, memset, malloc, free, locks) when the
// library itself calls them, so the library's own accesses are not reported; code of ours that
// the library calls back is still checked. The libraries named are those whose frames the
// reports showed, e.g.
//   Write of size 8 ... by main thread:
//     #0 memset (libtsan.so.2) #2 CRYPTO_gcm128_finish (libcrypto.so.3)
//   Previous write of size 1 ... by thread T20: #2 CRYPTO_gcm128_finish (libcrypto.so.3)
//   Read of size 8 ... #2 absl::...::GraphCycles::GetId(void*) (libabsl_graphcycles_internal.so)
//   Write ... #0 operator delete #1 (libgrpc++.so.1.51); Previous write ... #0 operator new
//     #1 grpc::Channel::NotifyOnStateChangeImpl (libgrpc++.so.1.51)
// The race: entries name frames of gRPC's header code or of our credential plugins where gRPC
// hands an object from one of its threads to another through its own (unseen) refcounts and
// queues:
//   Read of size 1 ... by main thread: #0 grpc::internal::CallOpClientRecvStatus::FinishOp(bool*)
//     #2 grpc::CompletionQueue::Pluck; Previous write ... by thread T20:
//     #9 absl::CopyCordToString (libabsl_cord.so)
//   Write of size 8 ... by thread T5: #0 operator delete #1 ~BearerPlugin #2 (libgrpc++.so.1.51)
//   Write of size 8 ... by thread T5: #0 operator delete #1 GrpcBasicAuth::~GrpcBasicAuth()
//     #2 (libgrpc++.so.1.51)
//   Read of size 8 ... by thread T5: #2 quillonrpc::GrpcBasicAuth::GetRequestMetadata() const
//     #4 grpc::MetadataCredentialsPluginWrapper::InvokePlugin; Previous write ... by main thread:
//     #2 quillonrpc::NewGrpcBasicAuth (the plugins are immutable once made)
// gRPC's core still hands its own strings between its threads through std::string code built
// into the test binary, with no symbol of gRPC's to name:
//   Read of size 8 ... by thread T1: #0 std::string::_M_data() ... #5 <null> (libgrpc.so.29)
//   Location is heap block ... allocated by main thread: #5 <null> (libgrpc.so.29)
//     #6 quillonrpc::DialContext
// so libgrpc.so keeps a library-wide entry.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libupb.so\n"
         "called_from_lib:libabsl_base.so\n"
         "called_from_lib:libabsl_cord.so\n"
         "called_from_lib:libabsl_graphcycles_internal.so\n"
         // gRPC's call set-up copying through Abseil's random pool on two client threads:
         //   Read of size 8 ... by thread T21: #0 memcpy #2 <null> (libabsl_random_internal_pool_urbg.so)
         //     #3 grpc::internal::CallOpSet<...>::FillOps(grpc::internal::Call*)
         "called_from_lib:libabsl_random_internal_pool_urbg.so\n"
         "called_from_lib:libabsl_status.so\n"
         "called_from_lib:libabsl_strings.so\n"
         "called_from_lib:libabsl_time.so\n"
         "called_from_lib:libabsl_time_zone.so\n"
         "called_from_lib:libcrypto.so\n"
         "called_from_lib:libssl.so\n"
         "race:grpc::internal::CallOpClientRecvStatus::FinishOp\n"
         "race:grpc::MetadataCredentialsPluginWrapper::InvokePlugin\n"
         "race:~BearerPlugin\n"
         "race:GrpcBasicAuth::~GrpcBasicAuth\n"
         "race:libgrpc.so\n";
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgrpc.so\n"
         "leak:libgrpc++.so\n"
         "leak:libcrypto.so\n"
         "leak:libssl.so\n";
}
