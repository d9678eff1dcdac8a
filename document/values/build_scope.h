// Quorvel::BuildScope: while one is open on a thread, the values that the
// document library makes on that thread (maps and their bodies, lists,
// texts, numbers, and the shared-pointer blocks beside them) are carved out
// of one arena instead of costing a heap allocation and a free each. A
// record's conversion opens one around the document it builds: a hundred
// values and more, made in a burst and released together once the document
// is sent.
//
// Each value still lives and dies by its own reference count; the arena's
// blocks go back to the heap with the last value made from them, so a value
// kept after its document (shared into a longer-lived map, say) keeps its
// arena's blocks. Whatever builds values meant to live long inside a scope
// (a cache filled on first use) opens a BuildPause around that work.
//
// Thread-safety: a scope belongs to the thread that opened it and must be
// closed on it (scopes nest: an inner scope uses the outer one's arena);
// values made in it may be used, shared and released on any thread.
#pragma once

#include <cstddef>

namespace Quorvel {

namespace internal {
class ValueArena;
}  // namespace internal

class BuildScope {
 public:
  // Opens an arena sized for a document of about expected_bytes of JSON
  // text, unless a scope is already open on this thread.
  explicit BuildScope(size_t expected_bytes = 2048);
  ~BuildScope();
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

 private:
  internal::ValueArena* opened_ = nullptr;
};

// Values made while a pause is open come from the heap again, whatever
// scope is open around it.
class BuildPause {
 public:
  BuildPause();
  ~BuildPause();
  BuildPause(const BuildPause&) = delete;
  BuildPause& operator=(const BuildPause&) = delete;

 private:
  internal::ValueArena* paused_;
};

}  // namespace Quorvel
