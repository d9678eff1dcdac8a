// Mutex::Installed<T>: the one object a lower library asks through an
// interface T that the program (or a test, for its scope) installs: Get
// hands out the object in use, Use replaces it whole and gives back the one
// it replaced, so a test can put it back. The interfaces' installers
// (a library's GetXHost/UseXHost pair) keep one in a static that is never
// destroyed.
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
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  // The object in use; null when none is installed.
  std::shared_ptr<T> Get() const {
    const SrwSharedGuard hold(lock_);
    return object_;
  }
  // Installs `object` (null: none); returns the previous one.
  std::shared_ptr<T> Use(std::shared_ptr<T> object) {
    const SrwExclusiveGuard hold(lock_);
    std::swap(object_, object);
    return object;
  }

 private:
  mutable SrwLock lock_;
  std::shared_ptr<T> object_ TK_GUARDED_BY(lock_);
};

}  // namespace Mutex
