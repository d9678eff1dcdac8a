/*
 * Opens and closes arenas by setting the pointer that ValueArena::Building() returns by reference;
 * a nested scope finds it set and leaves opened_ null, so its destructor does not close the outer
 * arena.
 */
#include "document/values/build_scope.h"

#include "document/internal/value_arena.h"

namespace Quorvel {

BuildScope::BuildScope(size_t expected_bytes) {
  internal::ValueArena*& building = internal::ValueArena::Building();
  if (building != nullptr) return;
  opened_ = internal::ValueArena::Create(expected_bytes);
  building = opened_;
}

BuildScope::~BuildScope() {
  if (opened_ == nullptr) return;
  internal::ValueArena::Building() = nullptr;
  opened_->Close();
}

BuildPause::BuildPause() : paused_(internal::ValueArena::Building()) {
  internal::ValueArena::Building() = nullptr;
}

BuildPause::~BuildPause() { internal::ValueArena::Building() = paused_; }

}  // namespace Quorvel
