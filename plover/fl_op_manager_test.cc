/*
 * Checks the gRPC-path op managers without a server. A provider built by the fixture opens its
 * spans through a recording tracer, and the tests read back names, parents, attributes and end
 * counts from that log. Managers come from NewManager, except where a case needs one without a
 * span. Timeout and strategy fallbacks, the readiness check, Finish and retry classification are
 * tested on managers; the identifier rule is tested on retry records alone.
 */
#include "plover/fl_op_manager.h"

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plover/errors.h"

namespace plover {
namespace {

using Attrs = std::vector<std::pair<std::string, SpanAttributeValue>>;

// Spans that keep their name, parent, attributes in the order set, and whether they ended.
class SpanLog final : public RequestTracer {
 public:
  // The base is written with its namespace because SpanLog's own member function RequestSpan hides
  // the type of the same name inside this class.
  struct Span final : plover::RequestSpan {
    std::string name;
    const Span* parent = nullptr;
    Attrs attrs;
    // A count rather than a flag, so that a span ended twice shows up as 2.
    int ended = 0;

    void AddEvent(std::string_view, base::Time) override {}
    // The cast fixes the type stored in the context: the any_cast in RequestSpan asks for exactly
    // const Span*, and a Span* without const would make it throw.
    RequestSpanContext Context() override { return static_cast<const Span*>(this); }
    void End() override { ++ended; }
    void SetAttribute(std::string_view key, SpanAttributeValue value) override {
      attrs.emplace_back(std::string(key), std::move(value));
    }
  };

  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext& parent, std::string_view name) override {
    auto span = std::make_shared<Span>();
    span->name = std::string(name);
    if (parent.has_value()) span->parent = std::any_cast<const Span*>(parent);
    spans.push_back(span);
    return span;
  }

  // In the order opened, so tests find a span by index. The log shares ownership, which keeps the
  // raw parent pointers valid while it lives.
  std::vector<std::shared_ptr<Span>> spans;
};

class FlOpManagerTest : public ::testing::Test {
 protected:
  flOpManagerProvider Provider(base::Duration defaultTimeout, std::string service = "management") {
    return flOpManagerProvider(strategy_, std::make_shared<tracerWrapper>(spans_), defaultTimeout,
                               std::make_shared<meterWrapper>(std::make_shared<NoopMeter>()), std::move(service));
  }

  // GoogleTest builds a new fixture for each test, so span indexes start at 0 in each of them.
  std::shared_ptr<SpanLog> spans_ = std::make_shared<SpanLog>();
  // Kept as one object because the tests compare strategies by pointer.
  std::shared_ptr<const RetryStrategy> strategy_ = NewBestEffortRetryStrategy();
};

TEST_F(FlOpManagerTest, NewManagerOpensTheSpanAndTakesTheProvidersDefaults) {
  auto provider = Provider(75 * base::kSecond, "query");
  auto parent = spans_->RequestSpan({}, "caller");
  auto m = provider.NewManager(parent, "query", {{"db.statement", std::string("SELECT 1")}});

  // Index 0 is the caller's span opened above, index 1 the one NewManager opened.
  ASSERT_EQ(spans_->spans.size(), 2u);
  const SpanLog::Span& span = *spans_->spans[1];
  EXPECT_EQ(m->TraceSpan().get(), &span);
  EXPECT_EQ(span.name, "query");
  EXPECT_EQ(span.parent, spans_->spans[0].get());
  // Vector equality also checks order: the system and service attributes come before the caller's
  // own.
  EXPECT_EQ(span.attrs, (Attrs{{"db.system", std::string("orvelle")},
                               {"db.orvelle.service", std::string("query")},
                               {"db.statement", std::string("SELECT 1")}}));
  EXPECT_EQ(m->OpName(), "query");
  EXPECT_EQ(m->Timeout(), 75 * base::kSecond);
  EXPECT_EQ(m->RetryStrategy(), strategy_);

  m->SetTimeout(-base::kSecond);
  EXPECT_EQ(m->Timeout(), 75 * base::kSecond) << "a timeout below zero takes the default";
  m->SetTimeout(3 * base::kSecond);
  EXPECT_EQ(m->Timeout(), 3 * base::kSecond);

  // A separate object of the same kind, so pointer equality tells the operation's own strategy
  // from the provider's default.
  auto own = NewBestEffortRetryStrategy();
  m->SetRetryStrategy(own);
  EXPECT_EQ(m->RetryStrategy(), own);
  m->SetRetryStrategy(nullptr);
  EXPECT_EQ(m->RetryStrategy(), strategy_);

  auto child = m->NewSpan("request_encoding");
  EXPECT_EQ(spans_->spans.back()->parent, &span);
  EXPECT_EQ(spans_->spans.back()->attrs[1], (std::pair<std::string, SpanAttributeValue>{
                                                "db.orvelle.service", std::string("query")}));
}

TEST_F(FlOpManagerTest, CheckReadyForOpNeedsATimeoutThenASpan) {
  struct Case {
    const char* name;
    base::Duration timeout;
    base::Duration defaultTimeout;
    bool span;
    const base::Error* want;  // null: ready
  };
  // An empty duration is zero. The third row lacks both timeout and span and expects the timeout
  // error, which pins the order of the two checks.
  const std::vector<Case> cases = {
      {"neither timeout", {}, {}, true, &ErrOpManagerNoTimeout},
      {"negative timeout, no default", -base::kSecond, {}, true, &ErrOpManagerNoTimeout},
      {"no timeout before no span", {}, {}, false, &ErrOpManagerNoTimeout},
      {"own timeout only", 2 * base::kSecond, {}, true, nullptr},
      {"default only", {}, 75 * base::kSecond, true, nullptr},
      {"no span", {}, 75 * base::kSecond, false, &ErrOpManagerNoSpan},
  };
  for (const Case& c : cases) {
    auto provider = Provider(c.defaultTimeout);
    std::shared_ptr<RequestSpan> span = c.span ? spans_->RequestSpan({}, "op") : nullptr;
    // Built directly rather than by NewManager, which opens a span itself and so could not give
    // the case without one.
    flOpManagerDefault m(provider, flOpManager::clock::now(), span, "op");
    m.SetTimeout(c.timeout);
    base::Error err = m.CheckReadyForOp();
    if (c.want) {
      EXPECT_TRUE(base::Is(err, *c.want)) << c.name << ": " << err.Message();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
  EXPECT_EQ(ErrOpManagerNoTimeout.Message(), "op manager had no timeout specified");
  EXPECT_EQ(ErrOpManagerNoSpan.Message(), "op manager had no span specified");
}

TEST_F(FlOpManagerTest, FinishPutsTheRetryCountOnTheSpanAndEndsIt) {
  auto provider = Provider(75 * base::kSecond);
  auto m = provider.NewManager(nullptr, "manager_bucket_drop_bucket", {});
  auto req = newRetriableRequestFL(m->OpName(), m->IsIdempotent(), m->TraceSpan(), m->OperationID(), m->RetryStrategy());
  m->SetRetryRequest(req);
  // The same reason twice: the attempts count to 2 while the list of distinct reasons keeps one
  // entry.
  req->recordRetryAttempt(ServiceNotAvailableRetryReason);
  req->recordRetryAttempt(ServiceNotAvailableRetryReason);
  m->Finish();

  const SpanLog::Span& span = *spans_->spans.at(0);
  EXPECT_EQ(span.ended, 1);
  ASSERT_FALSE(span.attrs.empty());
  EXPECT_EQ(span.attrs.back(), (std::pair<std::string, SpanAttributeValue>{"db.orvelle.retries", uint32_t{2}}));
  ASSERT_NE(m->RetryInfo(), nullptr);
  EXPECT_EQ(m->RetryInfo()->RetryAttempts(), 2u);
  EXPECT_EQ(m->RetryInfo()->RetryReasons(), (std::vector<const RetryReason*>{&ServiceNotAvailableRetryReason}));

  // No retry record is attached here, so Finish has to write 0 instead of reading through a null
  // record.
  auto unsent = provider.NewManager(nullptr, "manager_bucket_get_all_buckets", {});
  unsent->Finish();
  EXPECT_EQ(spans_->spans.at(1)->attrs.back(),
            (std::pair<std::string, SpanAttributeValue>{"db.orvelle.retries", uint32_t{0}}))
      << "an operation that never reached the runner finishes with no retries";
}

TEST_F(FlOpManagerTest, OnlyAnUnavailableServiceIsRetriable) {
  auto provider = Provider(75 * base::kSecond);
  auto m = provider.NewManager(nullptr, "op", {});
  // The error is wrapped, so the match has to look through the chain rather than compare the
  // outermost error.
  EXPECT_EQ(m->RetryReasonFor(base::Wrap("call failed", ErrServiceNotAvailable)), &ServiceNotAvailableRetryReason);
  EXPECT_EQ(m->RetryReasonFor(ErrDocumentLocked), nullptr);
  EXPECT_EQ(m->RetryReasonFor(ErrTimeout), nullptr);
}

TEST(RetriableRequestFlTest, IdentifierIsTheOperationIdOrSixRandomCharacters) {
  auto named = newRetriableRequestFL("op", true, nullptr, "my-op-id", nullptr);
  EXPECT_EQ(named->Identifier(), "my-op-id");
  auto a = newRetriableRequestFL("op", true, nullptr, "", nullptr);
  auto b = newRetriableRequestFL("op", true, nullptr, "", nullptr);
  EXPECT_EQ(a->Identifier().size(), 6u);
  // Two random identifiers could in principle match, but six hexadecimal digits give about 16.7
  // million values, so a chance failure is very rare.
  EXPECT_NE(a->Identifier(), b->Identifier());
  // The generated identifier serves the log only; the trace identifier stays empty as given.
  EXPECT_EQ(a->traceIdentifier(), "");
}

}  // namespace
}  // namespace plover
