#include "plover/transaction_hooks.h"

#include <utility>

#include "base/executor.h"

namespace plover {

namespace {

// A hook may hold its task as long as it likes (to delay a stage), so the bound is generous;
// idle workers end, and an executor without hooks configured never starts one.
constexpr int kHookTaskWorkers = 64;

// Process-wide, and never destroyed before exit: a hook task may drop the last reference to the
// adapter that started it, which must not destroy an executor on one of its own workers.
base::Executor& hookTasks() {
  static base::Executor* tasks = new base::Executor(kHookTaskWorkers);
  return *tasks;
}

void startHookTask(const hookTaskStarter& start, std::function<void()> fn) {
  if (start) {
    start(std::move(fn));
    return;
  }
  hookTasks().Go(std::move(fn));
}

// std::function needs a copyable callable; the engine's continuation is move-only.
template <class Cont>
std::shared_ptr<Cont> hold(Cont cb) {
  return std::make_shared<Cont>(std::move(cb));
}

}  // namespace

const std::shared_ptr<TransactionHooks>& sharedTransactionsDefaultHooks() {
  static const std::shared_ptr<TransactionHooks> hooks = std::make_shared<transactionsDefaultHooks>();
  return hooks;
}

std::shared_ptr<coreTxnsHooksWrapper> coreTxnsHooksWrapper::New(std::shared_ptr<::plover::TransactionHooks> hooks,
                                                                hookTaskStarter start) {
  return std::shared_ptr<coreTxnsHooksWrapper>(new coreTxnsHooksWrapper(std::move(hooks), std::move(start)));
}

std::shared_ptr<quillon::TransactionHooks> coreTxnsHooksWrapper::engineHooks() {
  std::shared_ptr<coreTxnsHooksWrapper> self = shared_from_this();
  return std::shared_ptr<quillon::TransactionHooks>(self, static_cast<quillon::TransactionHooks*>(this));
}

void coreTxnsHooksWrapper::point(base::Error (H::*hook)(TransactionHookContext), Cb cb) {
  startHookTask(start_, [self = shared_from_this(), hook, cb = hold(std::move(cb))] {
    (*cb)((*self->hooks_.*hook)(self->ctx_.load()));
  });
}

void coreTxnsHooksWrapper::point(base::Error (H::*hook)(TransactionHookContext, K), K key, Cb cb) {
  startHookTask(start_, [self = shared_from_this(), hook, id = key, cb = hold(std::move(cb))] {
    (*cb)((*self->hooks_.*hook)(self->ctx_.load(), id));
  });
}

void coreTxnsHooksWrapper::HasExpiredClientSideHook(K stage, K key, quillon::Continuation<bool, base::Error> cb) {
  startHookTask(start_, [self = shared_from_this(), stage, id = key, cb = hold(std::move(cb))] {
    base::Result<bool> expired = self->hooks_->HasExpiredClientSideHook(self->ctx_.load(), stage, id);
    if (!expired) {
      (*cb)(false, expired.error());
      return;
    }
    (*cb)(*expired, {});
  });
}

void coreTxnsHooksWrapper::RandomATRIDForVbucket(quillon::Continuation<std::string, base::Error> cb) {
  startHookTask(start_, [self = shared_from_this(), cb = hold(std::move(cb))] {
    base::Result<std::string> id = self->hooks_->RandomATRIDForVbucket(self->ctx_.load());
    if (!id) {
      (*cb)(std::string(), id.error());
      return;
    }
    (*cb)(std::move(*id), {});
  });
}

std::shared_ptr<quillon::TransactionHooks> noopHooksWrapper::engineHooks() {
  return quillon::defaultTransactionHooks();
}

void coreTxnsCleanupHooksWrapper::point(base::Error (H::*hook)(K), K key, Cb cb) {
  startHookTask(start_, [hooks = CleanupHooks, hook, id = key, cb = hold(std::move(cb))] {
    (*cb)((*hooks.*hook)(id));
  });
}

void coreTxnsClientRecordHooksWrapper::point(base::Error (H::*hook)(), Cb cb) {
  startHookTask(start_, [hooks = ClientRecordHooks, hook, cb = hold(std::move(cb))] { (*cb)((*hooks.*hook)()); });
}

}  // namespace plover
