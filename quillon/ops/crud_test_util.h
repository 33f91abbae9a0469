// Test helper: a crud dispatch that keeps every request it is given, pending, so that a test can
// look at it and answer it.
#pragma once

#include <memory>
#include <vector>

#include "quillon/ops/crud.h"

namespace quillon::testutil {

class keepingDispatcher : public crudDispatcher {
 public:
  base::Result<std::shared_ptr<PendingOp>> Dispatch(const std::shared_ptr<memdQRequest>& req) override {
    reqs.push_back(req);
    return req;
  }
  std::vector<std::shared_ptr<memdQRequest>> reqs;
};

}  // namespace quillon::testutil
