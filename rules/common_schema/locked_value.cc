#include "rules/common_schema/locked_value.h"

namespace Mutex {

LockedString::LockedString(std::string&& text) : value_(std::move(text)) {}

std::string& LockedString::Get(std::string& out) const {
  out.clear();
  SrwSharedGuard hold(lock_);
  out = value_;
  return out;
}

std::string LockedString::Get() const {
  SrwSharedGuard hold(lock_);
  return value_;
}

void LockedString::Set(const std::string& text) {
  SrwExclusiveGuard hold(lock_);
  if (&text != &value_) value_ = text;
}

ArtifactIdentifiers& LockedArtifactIdentifiers::Get(ArtifactIdentifiers& out) const {
  ArtifactIdentifiers copy;
  {
    SrwSharedGuard hold(lock_);
    copy.version = value_.version;
    copy.identifiers = value_.identifiers;
  }
  out = std::move(copy);
  return out;
}

void LockedArtifactIdentifiers::Set(const ArtifactIdentifiers& source) {
  SrwExclusiveGuard hold(lock_);
  if (&source == &value_) return;
  value_.version = source.version;
  value_.identifiers.clear();
  value_.identifiers.insert(source.identifiers.begin(), source.identifiers.end());
}

}  // namespace Mutex
