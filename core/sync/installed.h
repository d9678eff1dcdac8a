// Mutex::Installed<T>: the one object a lower library asks through an
// interface T that the program (or a test, for its scope) installs: Get
// hands out the object in use, Use replaces it whole and gives back the one
// it replaced, so a test can put it back. The interfaces' installers
// (a library's GetXHost/UseXHost pair) keep one in a static that is never
// destroyed.
// An installer whose library has an object of its own to run on until
// another is installed (a standalone or program host) gives it as the
// fallback: it is then the object in use whenever none is installed, Use
// with null puts it back, and neither Get nor Use ever hands out null.
// Thread-safety: Get and Use may be called from any thread at once; a
// caller that took the object keeps it alive for as long as it holds it,
// also across a Use.
#pragma once

#include <memory>
#include <utility>

#include "core/sync/mutex.h"

namespace Mutex {

template <typename T>
class Installed {
 public:
  Installed() = default;
  // `fallback` is in use until another object is installed and again after
  // Use(null).
  explicit Installed(std::shared_ptr<T> fallback)
      : fallback_(std::move(fallback)), object_(fallback_) {}
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  // The object in use; null when none is installed and there is no
  // fallback.
  std::shared_ptr<T> Get() const {
    const SrwSharedGuard hold(lock_);
    return object_;
  }
  // Installs `object` (null: none, that is the fallback); returns the
  // previous one.
  std::shared_ptr<T> Use(std::shared_ptr<T> object) {
    if (object == nullptr) object = fallback_;
    const SrwExclusiveGuard hold(lock_);
    std::swap(object_, object);
    return object;
  }

 private:
  const std::shared_ptr<T> fallback_;
  mutable SrwLock lock_;
  std::shared_ptr<T> object_ TK_GUARDED_BY(lock_);
};

}  // namespace Mutex
