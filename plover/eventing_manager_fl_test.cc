// The eventing managers over "orvelle2": there is no eventing service there, so every operation
// of both managers is refused before anything is sent.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plover/errors.h"
#include "plover/eventing_manager.h"
#include "plover/fl_sim_test_util.h"

namespace plover {
namespace {

class EventingManagerFlTest : public testing::mgmtFlSimTest {};

// Wraps each operation as a callable returning just its error, so one loop can run them all. The
// callables hold m by reference: the manager must outlive the returned vector.
template <class M>
std::vector<std::function<base::Error()>> eventingFlCalls(const M& m) {
  // Reduces a Result to an Error; a success becomes the empty Error, which the test then reports
  // as a missing refusal.
  auto fails = [](auto r) { return r ? base::Error() : r.error(); };
  return {
      [&m] { return m.UpsertFunction(EventingFunction{}); },
      [&m] { return m.DropFunction("f"); },
      [&m] { return m.DeployFunction("f"); },
      [&m] { return m.UndeployFunction("f"); },
      [&m, fails] { return fails(m.GetAllFunctions()); },
      [&m, fails] { return fails(m.GetFunction("f")); },
      [&m] { return m.PauseFunction("f"); },
      [&m] { return m.ResumeFunction("f"); },
      [&m, fails] { return fails(m.FunctionsStatus()); },
  };
}

TEST_F(EventingManagerFlTest, EveryOperationIsRefusedAndNothingSent) {
  // Taken as a baseline since the fixture may already have made calls; only the difference counts.
  const std::size_t before = sim_.calls("").size();
  const EventingFunctionManager cluster = cluster_->EventingFunctions();
  const ScopeEventingFunctionManager scope = cluster_->Bucket("b")->Scope("s").EventingFunctions();
  std::vector<std::function<base::Error()>> calls = eventingFlCalls(cluster);
  for (auto& c : eventingFlCalls(scope)) calls.push_back(std::move(c));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    base::Error err = calls[i]();
    // The index tells which call failed: 0 to 8 are the cluster manager's, 9 to 17 the scope's in
    // the same order.
    EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << i << ": " << err.Message();
  }
  EXPECT_EQ(sim_.calls("").size(), before);
  // The refusal also comes before any span for the operation is recorded.
  for (const auto& s : spans_->spans) EXPECT_FALSE(s->name.starts_with("manager_eventing_")) << s->name;
}

}  // namespace
}  // namespace plover
