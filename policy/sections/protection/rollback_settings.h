// The settings of one rollback mode (diagnostic or production), two of which
// make up the "rollback" section (PolicyConfig::RollbackSection,
// config_sections.h). The rollback feature restores files, registry keys and
// processes after a detection, within the include and exclude filter
// documents of each kind; it interprets those documents itself.
//
// A filter map is null until the reader finds the remediation-filter map of
// its kind; it then shares the body of that map's "include_filters" or
// "exclude_filters" member (an empty map when the member is absent or not a
// map). Copies copy the flags and share the maps.
//
// Thread-safety: a plain record; the shared filter maps are never written
// after the read.
#pragma once

#include <memory>

#include "document/values/quorvel_map.h"

namespace Rollback {

struct RollbackConfig {
  bool enabled = false;
  bool registryRollbackEnabled = false;
  bool processRollbackEnabled = false;
  std::shared_ptr<Quorvel::QuorvelMap> fileExcludeFilters;
  std::shared_ptr<Quorvel::QuorvelMap> fileIncludeFilters;
  std::shared_ptr<Quorvel::QuorvelMap> registryIncludeFilters;
  std::shared_ptr<Quorvel::QuorvelMap> registryExcludeFilters;
  std::shared_ptr<Quorvel::QuorvelMap> processIncludeFilters;
  std::shared_ptr<Quorvel::QuorvelMap> processExcludeFilters;
};

}  // namespace Rollback
