// Helpers of the document log's tests: identifiers in the log's 24-byte
// form and a walk callback that collects them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/status.h"

namespace tktest {

// "doc-" and n in 20 digits: identifiers that sort as their numbers do.
inline std::string Id(int n) {
  char text[32];
  std::snprintf(text, sizeof(text), "doc-%020d", n);
  return std::string(text, 24);
}

// A walk callback that appends each identifier to the std::vector<std::string>
// it is given.
inline NimboStatus CollectIds(const uint8_t*, uint64_t, const char* id, int*, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(std::string(id, 24));
  return kStatusSuccess;
}

}  // namespace tktest
