// Test fixture: the crud component's stack (collections component over the real multiplexer)
// against the three-node simulated cluster, and a helper that runs one operation to its callback.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "quillon/kv/kvmux_sim_fixture.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/collections.h"
#include "quillon/ops/crud.h"

namespace quillon::testutil {

template <class R>
using crudOutcome = std::pair<std::optional<R>, base::Error>;

class crudStackSimFixture : public kvMuxSimFixture {
 protected:
  // The multiplexer and the collections dispatch in front of it, bootstrapped.
  void OpenStack(bool collections, helloProps hello) {
    Start(collections, hello);
    disp_ = dispatcherOf(*mux_);
    cids_ = std::make_unique<collectionsComponent>(collectionIDProps{.MaxQueueSize = 64, .DefaultRetryStrategy = nullptr},
                                                   disp_.get(), nullptr, &mgr_);
    front_ = std::make_unique<collectionsDispatch>(cids_.get());
    Bootstrap();
  }

  // Starts one operation (op gets the callback): its outcome once the callback ran, or the error
  // the call returned.
  template <class R>
  static crudOutcome<R> Run(const std::function<OpResult(crudCallback<R>)>& op) {
    auto done = std::make_shared<std::promise<crudOutcome<R>>>();
    auto started = op([done](const R* r, const base::Error& err) {
      done->set_value({r ? std::optional<R>(*r) : std::nullopt, err});
    });
    if (!started) done->set_value({std::nullopt, started.error()});
    auto f = done->get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return {std::nullopt, base::Error::New("no callback in 10 s")};
    }
    return f.get();
  }

  std::unique_ptr<tracerComponent> tracer_ = newTracerComponent(nullptr, {}, "b", false, nullptr, nullptr);
  std::unique_ptr<dispatcher> disp_;
  std::unique_ptr<collectionsComponent> cids_;
  std::unique_ptr<collectionsDispatch> front_;
};

}  // namespace quillon::testutil
