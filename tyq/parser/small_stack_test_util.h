// Runs a piece of a test on a thread with a small stack, for the tests that
// show a text at the nesting bounds leaves room for every pass over its
// trees (the agent's threads have far larger stacks).
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tktest {

inline constexpr size_t kSmallStackBytes = 1024 * 1024;

// The address and thread sanitizers' frames (with an unoptimised build's)
// are several times larger: the stacks given grow by this factor under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kSanitizerStackFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kSanitizerStackFactor = 4;
#else
inline constexpr size_t kSanitizerStackFactor = 1;
#endif
#else
inline constexpr size_t kSanitizerStackFactor = 1;
#endif

// Runs `body` to its end on a new thread with `stack_bytes` of stack (times
// the sanitizer's factor).
inline void RunOnSmallStack(const std::function<void()>& body,
                            size_t stack_bytes = kSmallStackBytes) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes * kSanitizerStackFactor), 0);
  pthread_t thread;
  auto* copy = new std::function<void()>(body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* run = static_cast<std::function<void()>*>(arg);
                  (*run)();
                  delete run;
                  return nullptr;
                },
                copy),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

}  // namespace tktest
