/*
 * Splits the text of a WMI binding into its filter and consumer instances with one shared regex,
 * which is compiled under a lock on first use and kept for later splits.
 */
#include "events/api/api_wmi_binding.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/sync/mutex.h"

namespace ApiWmiBinding {

// The first group ends at the "};" just before "Perm. Consumer:". The second needs a whitespace
// character after its closing "};" and keeps it.
const char16_t kPattern[] =
    uR"re(^Binding EventFilter:\s*instance of (__EventFilter\s*\{[\s\S]*?\};)\s*Perm\. Consumer:\s*instance of ([\w]+EventConsumer\s*\{[\s\S]*?\s\};\s))re";

namespace {

struct Shared {
  Mutex::CriticalSectionLock lock;
  const char16_t* text = kPattern;
  std::unique_ptr<Regex::CompiledWidePattern> pattern =
      std::make_unique<Regex::CompiledWidePattern>();
};

Shared& Binding() {
  static Shared* shared = new Shared();
  return *shared;
}

// The compiled pattern, compiling it when it is not yet; null when it
// does not compile.
const Regex::CompiledWidePattern* Compiled() {
  Shared& shared = Binding();
  Mutex::LockGuard hold(shared.lock);
  if (!shared.pattern->IsCompiled() &&
      shared.pattern->Compile(WString(shared.text)) != kStatusSuccess) {
    return nullptr;
  }
  // The caller uses this pointer after the lock is released; it stays valid until
  // SetPatternForTesting replaces the holder.
  return shared.pattern.get();
}

}  // namespace

NimboStatus Split(WStringView command, WString& filter, WString& consumer) {
  const Regex::CompiledWidePattern* pattern = Compiled();
  if (pattern == nullptr) return kStatusInvalidInput;
  std::vector<WString> groups;
  // Three groups are the whole match and the two captures. On failure filter and consumer stay
  // untouched.
  if (Regex::MatchGroupsWide(*pattern, command, groups, kLimits) != kStatusSuccess ||
      groups.size() != 3) {
    return kStatusNotFound;
  }
  filter = std::move(groups[1]);
  consumer = std::move(groups[2]);
  return kStatusSuccess;
}

void SetPatternForTesting(const char16_t* pattern) {
  Shared& shared = Binding();
  Mutex::LockGuard hold(shared.lock);
  shared.text = pattern != nullptr ? pattern : kPattern;
  // A fresh holder: the next split compiles the new text.
  shared.pattern = std::make_unique<Regex::CompiledWidePattern>();
}

}  // namespace ApiWmiBinding
