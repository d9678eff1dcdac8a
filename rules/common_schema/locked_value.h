// Locked shared values: a value stored together with its own reader/writer
// lock, read and written only as whole copies, so that no caller ever holds a
// reference into shared storage. The agent's identity texts, host facts,
// artifact identifiers and flags are kept in these (rules/common_schema/agent_state.h).
//
// Readers take the lock shared and copy the value out; writers take it
// exclusive and replace the whole value. The lock is released on every path,
// also when a copy throws.
//
// Thread-safety: every member may be called from any thread; readers of one
// value never block each other, a writer excludes the readers and writers of
// that one value only. No operation holds two values' locks at once.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "core/sync/mutex.h"

namespace Mutex {

// A value of any copyable type under its own lock.
template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // A copy of the value.
  T Get() const {
    SrwSharedGuard hold(lock_);
    return value_;
  }
  // Replaces the value.
  void Set(T value) {
    SrwExclusiveGuard hold(lock_);
    value_ = std::move(value);
  }

 private:
  mutable SrwLock lock_;
  T value_ TK_GUARDED_BY(lock_){};
};

// A UTF-8 text under its own lock.
class LockedString {
 public:
  LockedString() = default;
  // The text is moved in (the argument is left empty).
  explicit LockedString(std::string&& text);
  LockedString(const LockedString&) = delete;
  LockedString& operator=(const LockedString&) = delete;

  // out := a copy of the text (out emptied first); returns out.
  std::string& Get(std::string& out) const;
  // A copy of the text.
  std::string Get() const;
  // Replaces the text; setting a record to its own text changes nothing.
  void Set(const std::string& text);

 private:
  mutable SrwLock lock_;
  std::string value_ TK_GUARDED_BY(lock_);
};

// An artifact manifest version with the SHA-256 (hex) of every artifact by
// name.
struct ArtifactIdentifiers {
  std::string version;
  std::map<std::string, std::string> identifiers;
};

// ArtifactIdentifiers under its own lock.
class LockedArtifactIdentifiers {
 public:
  LockedArtifactIdentifiers() = default;
  LockedArtifactIdentifiers(const LockedArtifactIdentifiers&) = delete;
  LockedArtifactIdentifiers& operator=(const LockedArtifactIdentifiers&) = delete;

  // out := a copy of the version and every identifier; returns out.
  ArtifactIdentifiers& Get(ArtifactIdentifiers& out) const;
  // Replaces the version and the whole identifier map (no entries of the old
  // map are left over); setting a record from itself changes nothing.
  void Set(const ArtifactIdentifiers& source);

 private:
  mutable SrwLock lock_;
  ArtifactIdentifiers value_ TK_GUARDED_BY(lock_);
};

}  // namespace Mutex
