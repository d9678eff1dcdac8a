// The engine services of the tests and benchmarks: the program's, with a
// send of the test's own and, where given, the test's own process cache and
// response pool. Thread-safe as the test's send is.
#pragma once

#include <functional>
#include <utility>

#include "rules/engine/engine/evaluation.h"
#include "rules/engine/responses/response_job.h"

namespace tktest {

class TestEngineServices : public RulesEngine::ProgramEngineServices {
 public:
  using SendRoutine = std::function<NimboStatus(Quorvel::QuorvelMap& alert)>;
  // A null cache or pool is the program's; those given must outlive the
  // services.
  explicit TestEngineServices(SendRoutine send, Events::Cache::ProcessCache* cache = nullptr,
                              ResponseActions::RuleResponsePool* pool = nullptr)
      : send_(std::move(send)), cache_(cache), pool_(pool) {}

  NimboStatus Send(Quorvel::QuorvelMap& alert) override { return send_(alert); }
  Events::Cache::ProcessCache& Cache() override {
    return cache_ != nullptr ? *cache_ : ProgramEngineServices::Cache();
  }
  ResponseActions::RuleResponsePool& Pool() override {
    return pool_ != nullptr ? *pool_ : ProgramEngineServices::Pool();
  }

 private:
  const SendRoutine send_;
  Events::Cache::ProcessCache* const cache_;
  ResponseActions::RuleResponsePool* const pool_;
};

}  // namespace tktest
