// The rule popups of the tests: RecordingRuleNotifier keeps every popup it
// is given while it is installed (for its scope), then puts the previous
// notifier back. Thread-safe: the engine and the response threads show
// popups at once.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rules/engine/alerts/rule_notification.h"

namespace tktest {

class RecordingRuleNotifier {
 public:
  RecordingRuleNotifier()
      : shown_(std::make_shared<Shown>()),
        previous_(RulesEngine::UseRuleNotifier(std::make_shared<Notifier>(shown_))) {}
  ~RecordingRuleNotifier() { (void)RulesEngine::UseRuleNotifier(previous_); }
  RecordingRuleNotifier(const RecordingRuleNotifier&) = delete;
  RecordingRuleNotifier& operator=(const RecordingRuleNotifier&) = delete;

  std::vector<RulesEngine::RulePopup> Popups() const {
    std::lock_guard<std::mutex> hold(shown_->lock);
    return shown_->popups;
  }
  // What Show answers from now on.
  void Answer(NimboStatus status) {
    std::lock_guard<std::mutex> hold(shown_->lock);
    shown_->answer = status;
  }

 private:
  struct Shown {
    mutable std::mutex lock;
    std::vector<RulesEngine::RulePopup> popups;
    NimboStatus answer = kStatusSuccess;
  };
  class Notifier final : public RulesEngine::RuleNotifier {
   public:
    explicit Notifier(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
    NimboStatus Show(const RulesEngine::RulePopup& popup) override {
      std::lock_guard<std::mutex> hold(shown_->lock);
      shown_->popups.push_back(popup);
      return shown_->answer;
    }

   private:
    const std::shared_ptr<Shown> shown_;
  };
  const std::shared_ptr<Shown> shown_;
  const std::shared_ptr<RulesEngine::RuleNotifier> previous_;
};

}  // namespace tktest
