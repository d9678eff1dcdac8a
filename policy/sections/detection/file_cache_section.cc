// The "fileCache" section reader: the capacity of the file-object cache.

#include <string>

#include "core/logging/logging.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

namespace {
constexpr uint32_t kMinFileObjects = 1;
constexpr uint32_t kMaxFileObjects = 10000;
}  // namespace

std::string PolicyConfig::FileCacheSection::Name() const { return "fileCache"; }

// The getter's status is dropped: an absent or unusable value leaves maxFileObjects at its default
// of 5000, and the section still reports success.
NimboStatus PolicyConfig::FileCacheSection::Read(const Quorvel::QuorvelMap& policy,
                                                 Quorvel::QuorvelMap& response, PolicyState&,
                                                 ArtifactMap&) {
  (void)PolicyMetadata::GetWindowsU32(policy, response,
                                      "advanced.file_cache.file_object_cache_size", maxFileObjects);
  // Out-of-range numbers are pulled to the nearest bound instead of being refused, so 10001
  // becomes 10000 and 0 becomes 1.
  if (maxFileObjects > kMaxFileObjects) maxFileObjects = kMaxFileObjects;
  if (maxFileObjects < kMinFileObjects) maxFileObjects = kMinFileObjects;

  TK_LOG(kLogInfo, "File Cache config:");
  TK_LOG(kLogInfo, "    Maximum File Objects: %u", maxFileObjects);
  return kStatusSuccess;
}
