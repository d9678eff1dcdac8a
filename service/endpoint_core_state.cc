// The plugin map's key order and its destructor.
#include <cstring>

#include "service/endpoint_core.h"

namespace EndpointCore {

bool PluginNameLess::operator()(const std::string& a, const std::string& b) const {
  const size_t shorter = a.size() < b.size() ? a.size() : b.size();
  const int order = std::memcmp(a.data(), b.data(), shorter);
  if (order != 0) return order < 0;
  return a.size() < b.size();
}

PluginMap::~PluginMap() { Shutdown(*this); }

}  // namespace EndpointCore
