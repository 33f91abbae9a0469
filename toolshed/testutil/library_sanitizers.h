// The sanitizers' settings for test binaries that run gRPC or whose threads use OpenSSL. The
// system's gRPC, Abseil and OpenSSL libraries are not built for the sanitizers:
// - ThreadSanitizer cannot see their own synchronisation. The entries below name the libraries'
//   own calls and the frames of the reports that answer to it, not every stack a library frame
//   is in, so our callbacks that run on the libraries' threads are still checked (gRPC's core
//   also needs the link described below).
// - The leak checker needs no entry: OpenSSL is kept from cleaning up at exit (see the end).
// Read by sanitizer builds only.
//
// It defines the functions the sanitizers look up: include it from exactly one file of a binary.
#pragma once

#include <openssl/crypto.h>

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
// gRPC's core is built against the standard library's own instantiations of std::string, which
// C++23 code instantiates itself, so gRPC's core runs the binary's instrumented copies and hands
// its strings between its threads with no symbol of gRPC's to name:
//   Read of size 8 ... by thread T23: #0 memcpy ... #4 std::__cxx11::basic_string<...>::_M_assign
//     #5 <null> (libgrpc.so.29); Previous write ... by main thread: #4 ...::_M_create
//     #5 <null> (libgrpc.so.29) #6 quillonrpc::DialContext
// So under ThreadSanitizer a binary that includes this header is linked by tw_grpc_test_link
// (cmake/tidewatch.cmake): lld, with library_sanitizers.ver leaving the binary's std::string
// members out of its dynamic symbol table. gRPC's core then binds to the standard library's own
// copies, unseen like the rest of gRPC, and these reports end with no entry. Only those are left
// out: a binary that exported nothing but the sanitizers' callbacks (tried first, with mold,
// which ignores narrower "local:" patterns in an executable) ended them too, but then gRPC's
// share of a shared_ptr's count changes ran unseen as well and gRPC's own channel references
// read as races:
//   Write of size 8 ... by thread T22: #0 operator delete #1 _Sp_counted_base::_M_weak_release
//     #4 std::weak_ptr<grpc::Channel>::~weak_ptr #5 ~Watcher (quillonrpc/routingconn.cc)
//   Previous atomic write of size 4 ... by main thread: #2 _Sp_counted_base::_M_release
//     #5 std::shared_ptr<grpc::Channel>::~shared_ptr #12 quillonrpc::routingConn::~routingConn
// Even so, gRPC holds references of its own to every channel and drops them, and may free the
// channel's count block, out of sight, so the release of a channel reference of ours is seen
// racing with whatever comes after it: the count block's last free on our poller thread, or the
// next object that the allocator puts in the freed block (a report under load read
//   Write of size 8 ... by thread T23: #0 operator delete #1 std::destroy_at<grpc::ClientContext>
//     ... #24 base::detail::ContextState::Cancel; Previous atomic write of size 4 ... by main
//     thread: #2 _Sp_counted_base::_M_release #5 std::shared_ptr<grpc::Channel>::~shared_ptr
//     #15 ~<lambda> (quillonrpc/routingconn.cc) #21 quillonrpc::routingConn::~routingConn
// at the same address; another had the poller's weak reference released on one side, a
// ClientContext freed on the other). Such releases are named by the last two entries.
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
         "race:std::shared_ptr<grpc::Channel>::~shared_ptr\n"
         "race:std::weak_ptr<grpc::Channel>::~weak_ptr\n";
}

#if defined(__SANITIZE_ADDRESS__)
// OpenSSL's exit handler deletes the keys of its per-thread state, so a thread of gRPC's that ends
// after it, as one does while the process exits, can no longer free its state, and the leak
// checker, which runs after every exit handler, finds it. Unwound in full (three times these
// binaries' time) the reports read
//   Direct leak of 904 byte(s) ... #1 CRYPTO_zalloc #2 <null> #3 ERR_clear_error (libcrypto.so.3)
//     ... tsi_ssl_client_handshaker_factory_create_handshaker (libgrpc.so.29)
//   Direct leak of 40 byte(s) ... #2 EVP_RAND_CTX_new #3 <null> #4 RAND_get0_public
// but with the suite's fast unwinding they stop at "#1 CRYPTO_zalloc" (OpenSSL has no frame
// pointers), which every allocation of OpenSSL's shares: no entry could name them alone. Told
// before its first use, OpenSSL leaves the handler out, every thread frees its own state when it
// ends, and what OpenSSL holds at exit stays reachable from its globals. (101: before any static
// initialiser of the binary.)
[[gnu::constructor(101)]] static void libraryNoOpenSSLCleanupAtExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
#endif
