/*
 * Puts a kvMux behind the five small interfaces that the key-value operations use. Each adapter
 * keeps nothing but a reference to the multiplexer, and the factory functions at the end hand it
 * out as its interface, so the adapter types stay private here. Calls pass straight through with
 * their results and errors unchanged, except that the snapshot adapter reshapes the callback's
 * result.
 */
#include "quillon/kv/dispatch.h"

#include <utility>

#include "quillon/kv/kvmux.h"

namespace quillon {
namespace {

class kvMuxDispatcher final : public dispatcher {
 public:
  // Holds a non-const reference, unlike the three read-only adapters below, because dispatching,
  // requeueing and setting the handler go through non-const methods.
  explicit kvMuxDispatcher(kvMux& mux) : mux_(mux) {}
  bool CollectionsEnabled() const override { return mux_.CollectionsEnabled(); }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirect(const std::shared_ptr<memdQRequest>& req) override {
    return mux_.DispatchDirect(req);
  }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(const std::shared_ptr<memdQRequest>& req,
                                                                   const std::string& address) override {
    return mux_.DispatchDirectToAddress(req, address);
  }
  base::Result<pipelineSnapshot> PipelineSnapshot() const override { return mux_.PipelineSnapshot(); }
  void RequeueDirect(const std::shared_ptr<memdQRequest>& req, bool isRetry) override {
    mux_.RequeueDirect(req, isRetry);
  }
  void SetPostCompleteErrorHandler(postCompleteErrorHandler handler) override {
    mux_.SetPostCompleteErrorHandler(std::move(handler));
  }
  bool SupportsCollections() const override { return mux_.SupportsCollections(); }

 private:
  kvMux& mux_;
};

class muxSnapshotProvider final : public configSnapshotProvider {
 public:
  explicit muxSnapshotProvider(kvMux& mux) : mux_(mux) {}
  base::Result<std::shared_ptr<PendingOp>> WaitForConfigSnapshot(std::chrono::steady_clock::time_point deadline,
                                                                 snapshotCallback cb) override {
    // The wrapper owns the caller's callback, since it may run after this method has returned. It
    // captures nothing of the adapter, so a pending wait does not need the adapter to stay alive.
    return mux_.WaitForConfigSnapshot(
        deadline, [cb = std::move(cb)](std::optional<kvMux::WaitForConfigSnapshotResult> r, base::Error err) {
          // A result is narrowed to its snapshot; without one the callback gets nullopt. The error
          // is passed on in both cases, so the callback has to check for the snapshot before using
          // it.
          cb(r ? std::optional<ConfigSnapshot>(std::move(r->Snapshot)) : std::nullopt, std::move(err));
        });
  }

 private:
  kvMux& mux_;
};

class muxClientProvider final : public clientProvider {
 public:
  explicit muxClientProvider(const kvMux& mux) : mux_(mux) {}
  base::Result<std::shared_ptr<memdPipelineConn>> GetByConnID(const std::string& connID) const override {
    return mux_.GetByConnID(connID);
  }

 private:
  const kvMux& mux_;
};

class muxBucketUtils final : public bucketUtilsProvider {
 public:
  explicit muxBucketUtils(const kvMux& mux) : mux_(mux) {}
  bucketType BucketType() const override { return mux_.BucketType(); }
  base::Result<uint16_t> KeyToVbucket(std::string_view key) const override { return mux_.KeyToVbucket(key); }

 private:
  const kvMux& mux_;
};

class muxCapabilityVerifier final : public bucketCapabilityVerifier {
 public:
  explicit muxCapabilityVerifier(const kvMux& mux) : mux_(mux) {}
  bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const override {
    return mux_.HasBucketCapabilityStatus(cap, status);
  }

 private:
  const kvMux& mux_;
};

}  // namespace

// The caller owns the adapter, but not the multiplexer behind it; the same holds for the four
// functions below.
std::unique_ptr<dispatcher> dispatcherOf(kvMux& mux) { return std::make_unique<kvMuxDispatcher>(mux); }

std::unique_ptr<configSnapshotProvider> snapshotProviderOf(kvMux& mux) {
  return std::make_unique<muxSnapshotProvider>(mux);
}

std::unique_ptr<clientProvider> clientProviderOf(const kvMux& mux) { return std::make_unique<muxClientProvider>(mux); }

std::unique_ptr<bucketUtilsProvider> bucketUtilsOf(const kvMux& mux) { return std::make_unique<muxBucketUtils>(mux); }

std::unique_ptr<bucketCapabilityVerifier> capabilityVerifierOf(const kvMux& mux) {
  return std::make_unique<muxCapabilityVerifier>(mux);
}

}  // namespace quillon
