/*
 * Runs operations through autoOpControl and its error-only form against a fake connection manager,
 * and checks results, metrics and the active count together. FakeManager supplies the parts of a
 * controller: the getter, the counter, the meter and the keyspace. Each test also checks that
 * active() is back at 0, since an operation that began without completing would leave
 * waitUntilZero blocked.
 */
#include "plover/runner.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/context.h"
#include "plover/errors.h"
#include "plover/meter_test_util.h"

namespace plover {
namespace {

const base::Context kRunnerCtx = base::Context::Background();

// What a provider getter hands out in these tests.
struct fakeProvider {
  std::string name = "provider";
};

// A connection manager as the runner sees it: the counter, a getter that fails once closed, and
// the manager's meter.
class FakeManager {
 public:
  // The controller points into this manager, so the manager must outlive it. A closed manager
  // answers ErrShutdown even if getErr_ is set, as the flag is tested first.
  providerController<fakeProvider*> Controller(std::string service = "query") {
    return {[this]() -> base::Result<fakeProvider*> {
              if (closed_.load()) return std::unexpected(ErrShutdown);
              if (getErr_) return std::unexpected(getErr_);
              return &provider_;
            },
            &ops_, wrapper_, &ks_, std::move(service)};
  }

  void Close() {
    // The flag goes up before the wait, so operations whose getter runs from now on get no
    // provider and end at once, which lets the count reach zero.
    closed_.store(true);
    ops_.waitUntilZero();
  }

  activeOpCounter ops_;
  std::shared_ptr<RecordingMeter> meter_ = std::make_shared<RecordingMeter>();
  std::shared_ptr<meterWrapper> wrapper_ = std::make_shared<meterWrapper>(meter_);
  keyspace ks_{"travel", "", ""};
  fakeProvider provider_;
  base::Error getErr_;
  std::atomic<bool> closed_{false};
};

TEST(AutoOpControl, PassesResultAndErrorThroughWithOneMetric) {
  FakeManager m;
  auto c = m.Controller();

  base::Result<int> ok = autoOpControl<int>(c, "query", [](fakeProvider* p) -> base::Result<int> {
    return static_cast<int>(p->name.size());
  });
  ASSERT_TRUE(ok);
  // The name "provider" has 8 letters, which shows that the body got the manager's provider.
  EXPECT_EQ(*ok, 8);

  base::Error bodyErr = base::Wrap("query failed", ErrIndexNotFound);
  base::Result<int> failed =
      autoOpControl<int>(c, "query", [&](fakeProvider*) -> base::Result<int> { return std::unexpected(bodyErr); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), bodyErr);  // the very object

  std::vector<RecordingMeter::Call> calls = m.meter_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tags.at("outcome"), "Success");
  EXPECT_EQ(calls[1].tags.at("outcome"), "IndexNotFound");
  EXPECT_EQ(calls[1].tags.at("db.orvelle.service"), "query");
  EXPECT_EQ(calls[1].tags.at("db.name"), "travel");
  EXPECT_EQ(m.meter_->Values().size(), 2u);
  EXPECT_EQ(m.ops_.active(), 0);
}

TEST(AutoOpControl, UnnamedOrUnmeteredOperationsRecordNothing) {
  FakeManager m;
  auto c = m.Controller("");
  // Here the meter is set and the empty name alone prevents the record; below, the name is set and
  // the meter is missing.
  EXPECT_FALSE(autoOpControlErrorOnly(c, "", [](fakeProvider*) { return base::Error{}; }));
  auto unmetered = m.Controller();
  unmetered.meter = nullptr;
  base::Error err = base::Error::New("ping failed");
  EXPECT_EQ(autoOpControlErrorOnly(unmetered, "ping", [&](fakeProvider*) { return err; }), err);
  EXPECT_TRUE(m.meter_->Calls().empty());
  EXPECT_EQ(m.ops_.active(), 0);
}

TEST(AutoOpControl, GetterErrorRunsNoBody) {
  FakeManager m;
  m.getErr_ = base::Error::New("cluster not yet connected");
  bool ran = false;
  base::Result<int> r = autoOpControl<int>(m.Controller(), "query", [&](fakeProvider*) -> base::Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), m.getErr_);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(m.meter_->Calls().empty());
  EXPECT_EQ(m.ops_.active(), 0);
}

TEST(AutoOpControl, ThrowingBodyIsStillCompleted) {
  FakeManager m;
  EXPECT_THROW(autoOpControlErrorOnly(m.Controller(), "query",
                                      [](fakeProvider*) -> base::Error { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The count drops during unwinding, through the destructor of the local object in autoOpControl.
  EXPECT_EQ(m.ops_.active(), 0);
  EXPECT_TRUE(m.meter_->Calls().empty());
}

TEST(AutoOpControl, CloseWaitsForRunningBody) {
  FakeManager m;
  auto c = m.Controller();
  auto entered = base::Channel<std::monostate>::New(1);
  auto release = base::Channel<std::monostate>::New();
  std::atomic<bool> bodyReturned{false};

  std::thread op([&] {
    EXPECT_FALSE(autoOpControlErrorOnly(c, "query", [&](fakeProvider*) {
      (void)entered.Send(kRunnerCtx, {});
      (void)release.Receive(kRunnerCtx);
      bodyReturned.store(true);
      return base::Error{};
    }));
  });
  // Once this succeeds, the body is running and the count is at least 1, so Close can't finish
  // before the body is released.
  ASSERT_TRUE(entered.Receive(kRunnerCtx));

  std::atomic<bool> closeSawBody{false};
  std::thread closer([&] {
    m.Close();
    // Read right after Close returns: true means the body had ended by then.
    closeSawBody.store(bodyReturned.load());
  });

  // Operations that begin while close waits fail in their getter and end at once.
  base::Error late;
  // The closer thread may not have set the flag yet, so early rounds can succeed and leave late
  // empty. Leaving the loop with ErrShutdown means the flag is up while the first body is still
  // held.
  do {
    late = autoOpControlErrorOnly(c, "query", [](fakeProvider*) { return base::Error{}; });
  } while (!late);
  EXPECT_EQ(late, ErrShutdown);

  ASSERT_FALSE(release.Send(kRunnerCtx, {}));
  op.join();
  closer.join();
  EXPECT_TRUE(closeSawBody.load());
  EXPECT_EQ(m.ops_.active(), 0);
}

}  // namespace
}  // namespace plover
