// Test helpers of the alert builders: a scope that installs a test's own
// alert sources (its private process cache, image facts from a table) and
// puts the previous ones back. Tests only.
#pragma once

#include <memory>
#include <utility>

#include "rules/alerts/internal/alert_sources.h"

namespace tktest {

class AlertSourcesScope {
 public:
  explicit AlertSourcesScope(Alerts::AlertSources sources)
      : previous_(Alerts::InstallSources(
            std::make_shared<const Alerts::AlertSources>(std::move(sources)))) {}
  ~AlertSourcesScope() { (void)Alerts::InstallSources(previous_); }
  AlertSourcesScope(const AlertSourcesScope&) = delete;
  AlertSourcesScope& operator=(const AlertSourcesScope&) = delete;

 private:
  std::shared_ptr<const Alerts::AlertSources> previous_;
};

}  // namespace tktest
