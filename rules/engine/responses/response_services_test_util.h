// The response services of the tests and benchmarks: the program's, with
// the test's own process cache and a send of the test's own. Thread-safe as
// the test's send is.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "rules/engine/responses/response_job.h"

namespace tktest {

class TestResponseServices : public ResponseActions::ProgramResponseServices {
 public:
  using SendRoutine = std::function<NimboStatus(Quorvel::QuorvelMap& alert)>;
  // `cache` must outlive the services.
  TestResponseServices(Events::Cache::ProcessCache& cache, SendRoutine send)
      : cache_(cache), send_(std::move(send)) {}

  Events::Cache::ProcessCache& Cache() override { return cache_; }
  NimboStatus Send(Quorvel::QuorvelMap& alert) override { return send_(alert); }

 private:
  Events::Cache::ProcessCache& cache_;
  const SendRoutine send_;
};

}  // namespace tktest
